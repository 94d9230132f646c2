#include "background/src/instance_worker.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "background/src/instance_evaluator.hpp"
#include "background/src/worker_thread.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/stream/cell_key.hpp"

namespace tolmark::background {

namespace {

// The per-detection and per-pair tables read a grid: the final cells laid
// out pair by pair (category-major, images ascending), with the stored
// metadata and matrices copied in when the evaluator keeps them.
template <class Ev>
EvalGrid assemble_grid(const Ev& ev, StreamCellList&& cells) {
  const std::uint64_t K = cells.n_categories(), A = cells.n_area_ranges(), I = cells.n_images();
  const bool retain = ev.params().retain_iou;
  std::unordered_map<CellKey, const CellMeta*, CellKeyHash> metas;
  std::unordered_map<PairKey, const OwnedMatrix<double>*, PairKeyHash> ious;
  if (retain) {
    metas.reserve(ev.cell_meta().size());
    for (const auto& [key, meta] : ev.cell_meta()) metas.emplace(key, &meta);
    if (ev.retained_ious()) {
      ious.reserve(ev.retained_ious()->size());
      for (const auto& [key, m] : *ev.retained_ious()) ious.emplace(key, &m);
    }
  }
  const EvalGrid* gt_only = ev.gt_only_grid();
  auto by_ka = std::move(cells).take_entries();
  EvalGridBuilder b(K, A, I, retain, retain);
  std::vector<std::size_t> at(A);
  for (std::uint64_t k = 0; k < K; ++k) {
    // Merge the A image lists of category k: every evaluated pair holds a
    // cell in each area range.
    std::fill(at.begin(), at.end(), 0);
    for (;;) {
      std::optional<std::uint64_t> next;
      for (std::uint64_t a = 0; a < A; ++a) {
        const auto& list = by_ka[k * A + a];
        if (at[a] < list.size() && (!next || list[at[a]].first < *next)) next = list[at[a]].first;
      }
      if (!next) break;
      const std::uint64_t i = *next;
      b.begin_pair(k, i);
      for (std::uint64_t a = 0; a < A; ++a) {
        auto& list = by_ka[k * A + a];
        PerImageEval cell;
        if (at[a] < list.size() && list[at[a]].first == i) cell = std::move(list[at[a]++].second);
        if (retain) {
          // Submitted images have their stored record; the others that of
          // the ground-truth-only evaluation.
          auto it = metas.find(CellKey{k, a, i});
          const CellMeta* meta = it != metas.end() ? it->second : nullptr;
          if (meta == nullptr && gt_only != nullptr) meta = gt_only->meta(k, a, i);
          b.push_cell(std::move(cell), meta != nullptr ? CellMeta(*meta) : CellMeta{});
        } else {
          b.push_cell(std::move(cell));
        }
      }
      if (retain) {
        auto it = ious.find(PairKey{k, i});
        b.set_retained_iou(it != ious.end() ? OwnedMatrix<double>(*it->second) : OwnedMatrix<double>{});
      }
    }
  }
  return std::move(b).finish();
}

template <class Ev>
Result<TablesReply, EvalError> finalize_with_tables(Ev& ev, const WorkerMessage::FinalizeWithTables& m) {
  if ((m.flags.per_detection || m.flags.per_pair) && !ev.params().retain_iou)
    return err(EvalError::invalid_config(kRetainIouRequired));
  TOLMARK_ASSIGN_OR_RETURN(StreamCellList cells, ev.gt_only_cells());
  EvalGrid grid = assemble_grid(ev, std::move(cells));
  GridCellSource source(grid);
  TOLMARK_ASSIGN_OR_RETURN(auto summarized, ev.accumulate_and_summarize(source));
  std::optional<CocoDetections> dets;
  if (m.flags.per_detection) dets.emplace(DetectionList(ev.retained_detections()));
  const auto& thresholds = ev.params().iou_thresholds;
  TOLMARK_ASSIGN_OR_RETURN(TableSet tables,
                           build_tables(grid, summarized.second, ev.dataset(), dets ? &*dets : nullptr,
                                        std::span<const double>(thresholds), ev.accumulated_ladder(),
                                        m.flags, m.options, ev.parity_mode()));
  return TablesReply{std::move(summarized.first), std::move(tables)};
}

template <class Ev>
Result<CellsReply, EvalError> finalize_with_cells(Ev& ev) {
  TOLMARK_ASSIGN_OR_RETURN(StreamCellList cells, ev.gt_only_cells());
  TOLMARK_ASSIGN_OR_RETURN(auto summarized, ev.accumulate_and_summarize(cells));
  FinalCells out;
  out.n_categories = cells.n_categories();
  out.n_area_ranges = cells.n_area_ranges();
  out.n_images = cells.n_images();
  out.by_ka = std::move(cells).take_entries();
  out.iou_thresholds = ev.params().iou_thresholds;
  out.parity = ev.parity_mode();
  return CellsReply{std::move(summarized.first), std::move(out)};
}

// Runs a finalize request under its token. A finalize only reads the
// evaluator (what it builds on the way, the ground-truth-only cells, is
// kept whole or not at all), so a request stopped part way leaves it as it
// was: nothing is sent, what the request filled of shared caches is undone,
// and the worker goes on serving. A finalize that ran is sent, a result or
// a failure; the requester then closes the queue on a result, which ends
// the worker, or (a failure, or stopped in the meantime) leaves it serving
// with the evaluator open.
template <class T, class Run>
void answer(Reply<T>& to, const std::shared_ptr<CancelToken>& cancel, ThreadPool* pool, Run run) {
  std::optional<Result<T, EvalError>> out;
  {
    CancelScope scope(cancel.get());
    try {
      out.emplace(pool != nullptr ? pool->install(run) : run());
    } catch (const Cancelled&) {
    }
  }
  if (cancel) cancel->end(!out.has_value());
  if (out) (void)to.send(std::move(*out));  // a requester that left releases it here
}

// Frees a spent evaluator on a thread of its own: a COCO-sized store holds
// over a million separately allocated cells, and freeing them takes about a
// quarter of a second, which the finalize waiting for this worker to end
// would otherwise wait through.
// Without a thread the evaluator is freed here.
void release_later(std::unique_ptr<InstanceEvaluatorBox> evaluator) {
  if (!evaluator) return;
  auto held = std::make_shared<std::unique_ptr<InstanceEvaluatorBox>>(std::move(evaluator));
  auto t = WorkerThread::start(kReleaseThreadName, [held] { held->reset(); });
  if (!t.ok()) held->reset();
  // The handle detaches as it goes.
}

struct WorkerStart {
  std::unique_ptr<InstanceEvaluatorBox> evaluator;
  UpdateReceiver rx;
  std::shared_ptr<WorkerShared> shared;
  WorkerOptions options;
};

// The distinct images of a batch, ascending: what its refusal names.
std::vector<std::int64_t> batch_images(const CocoDetections& batch) {
  std::vector<std::int64_t> ids;
  ids.reserve(batch.by_image().size());
  for (const auto& e : batch.by_image()) ids.push_back(e.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

template <class Ev>
void serve(Ev& ev_ref, UpdateReceiver& rx, WorkerShared& shared, ThreadPool* pool) {
  for (;;) {
    std::optional<WorkerMessage> msg = rx.recv();
    if (!msg) return;  // closed and drained, or abandoned (the queue dropped unserved)
    auto& v = msg->value;
    if (auto* u = std::get_if<WorkerMessage::Update>(&v)) {
      shared.queue_depth.fetch_sub(1, std::memory_order_relaxed);
      std::vector<std::int64_t> images = batch_images(u->batch);
      auto r = pool != nullptr ? ev_ref.update_in_pool(*pool, std::move(u->batch)) : ev_ref.update(std::move(u->batch));
      if (r.ok()) {
        if (u->area_rule != DtArea::FirstRecord) ev_ref.set_area_rule(partial_area_rule(u->area_rule));
        shared.images_seen.store(ev_ref.images_seen(), std::memory_order_relaxed);
        shared.detections_seen.store(ev_ref.detections_seen(), std::memory_order_relaxed);
        shared.memory_used_bytes.store(ev_ref.memory_used_bytes(), std::memory_order_relaxed);
      } else {
        shared.store_error(std::move(r).error(), std::move(images));
      }
      continue;
    }
    if (auto* b = std::get_if<WorkerMessage::Barrier>(&v)) {
      (void)b->reply.send(std::monostate{});
      continue;
    }
    // A finalize that fails or is stopped leaves the evaluator as it was
    // (an option the tables refuse, a per_pair table past its row cap): the
    // worker serves on until its requester closes the queue. The finalize
    // that succeeds reads the notices after its reply.
    shared.notices = ev_ref.input_notices();
    if (auto* f = std::get_if<WorkerMessage::Finalize>(&v)) {
      answer<Summary>(f->reply, msg->cancel, pool, [&] { return ev_ref.summarize(); });
      continue;
    }
    if (auto* t = std::get_if<WorkerMessage::FinalizeWithTables>(&v)) {
      answer<TablesReply>(t->reply, msg->cancel, pool, [&] { return finalize_with_tables(ev_ref, *t); });
      continue;
    }
    if (auto* c = std::get_if<WorkerMessage::FinalizeWithCells>(&v)) {
      answer<CellsReply>(c->reply, msg->cancel, pool, [&] { return finalize_with_cells(ev_ref); });
      continue;
    }
    if (auto* p = std::get_if<WorkerMessage::FinalizeToPartial>(&v)) {
      answer<std::vector<std::uint8_t>>(p->reply, msg->cancel, nullptr, [&] { return ev_ref.partial(); });
      continue;
    }
    return;  // Shutdown
  }
}

void run_instance_worker(WorkerStart& start) {
  WorkerShared& shared = *start.shared;
  std::unique_ptr<ThreadPool> pool =
      start_worker(shared.report, start.options.nice, start.options.affinity, start.options.pool_threads);
  std::visit([&](auto& ev) { serve(ev, start.rx, shared, pool.get()); }, start.evaluator->ev);
  // End: the pool, the shared record, the queue, then the evaluator.
  pool.reset();
  start.shared.reset();
  start.rx.reset();
  release_later(std::move(start.evaluator));
}

}  // namespace

std::function<void()> instance_worker_body(std::unique_ptr<InstanceEvaluatorBox> evaluator, UpdateReceiver rx,
                                           std::shared_ptr<WorkerShared> shared, WorkerOptions options) {
  auto start = std::make_shared<WorkerStart>(
      WorkerStart{std::move(evaluator), std::move(rx), std::move(shared), std::move(options)});
  return [start] { run_instance_worker(*start); };
}

}  // namespace tolmark::background
