// Test hooks for the streaming evaluator: feed a detection result file to an
// evaluator batch by batch (sequentially or on a pool), or to several ranks
// whose partial blobs are then merged, and hand back the summary values, so
// that Python can compare them with the reference evaluator.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/internal/cells_job.hpp"
#include "core/src/evaluate/internal/streaming_cells.hpp"
#include "core/src/stream/internal/streaming_kinds.hpp"
#include "core/src/stream/internal/streaming_merge.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

// Everything run needs for one stream_summary call, copied out of the Python arguments before the
// interpreter lock is released. With ranks at 0, one evaluator takes the batches in order and
// merge_order is not read. Otherwise the batches are dealt out over the ranks, and merge_order
// names their blobs by rank index.
struct Plan {
  std::vector<std::vector<std::int64_t>> batches;  // image ids per batch
  std::size_t ranks = 0;                           // 0: one evaluator, finalized
  std::vector<std::size_t> merge_order;            // blob order of the merge
  std::size_t num_threads = 0;
  ParityMode parity = ParityMode::Strict;
  KernelKind kind = KernelKind::Bbox;
  bool retain_iou = false;
  bool use_cats = true;
  double dilation_ratio = 0.02;
};

using ById = std::unordered_map<std::int64_t, DetectionList, IdHash>;

// Copies the detections of the listed images into one batch, in the order of ids. An id with no
// detections adds nothing, so a batch may come out empty and is still fed. An id listed twice adds
// its detections twice.
CocoDetections batch_of(const ById& by_image, const std::vector<std::int64_t>& ids) {
  DetectionList out;
  for (std::int64_t id : ids)
    if (auto it = by_image.find(id); it != by_image.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return CocoDetections(std::move(out));
}

// The overloads of make give run one name for four factory functions. The unnamed last pointer
// picks the overload by its type alone; run passes null and nothing reads it. A new evaluator type
// needs an overload here and a case in the switch of stream_summary.
Result<SegmStreamingEvaluator, EvalError> make(const Dataset& ds, const OwnedEvaluateParams& p, const Plan& plan,
                                               SegmStreamingEvaluator*) {
  return make_segm_evaluator(ds, p, plan.parity, 8589934592ull);
}
Result<BboxStreamingEvaluator, EvalError> make(const Dataset& ds, const OwnedEvaluateParams& p, const Plan& plan,
                                               BboxStreamingEvaluator*) {
  return make_bbox_evaluator(ds, p, plan.parity, 8589934592ull);
}
Result<BoundaryStreamingEvaluator, EvalError> make(const Dataset& ds, const OwnedEvaluateParams& p,
                                                   const Plan& plan, BoundaryStreamingEvaluator*) {
  return make_boundary_evaluator(ds, p, plan.parity, 8589934592ull, plan.dilation_ratio);
}
Result<KeypointsStreamingEvaluator, EvalError> make(const Dataset& ds, const OwnedEvaluateParams& p,
                                                    const Plan& plan, KeypointsStreamingEvaluator*) {
  return make_keypoints_evaluator(ds, p, plan.parity, 8589934592ull, {});
}

template <class Ev>
Result<Summary, EvalError> run(const Dataset& ds, const ById& by_image, const Plan& plan) {
  // Keypoints use a cap of 20 detections per image, as COCO does, the other kinds 100. The merge
  // request below reads the cap back from p, so ranks and merge work with the same number.
  const OwnedEvaluateParams p =
      merge_params(plan.kind, plan.kind == KernelKind::Keypoints ? 20 : 100, plan.use_cats, plan.retain_iou);
  std::optional<ThreadPool> pool;
  if (plan.num_threads >= 2) pool.emplace(plan.num_threads, [](std::size_t i) { return "sh-" + std::to_string(i); });
  // The macros return from this lambda and not from run, so feed gives back a status of its own,
  // which its callers have to check.
  auto feed = [&](Ev& ev, const std::vector<std::int64_t>& ids) -> Status<EvalError> {
    if (pool)
      TOLMARK_RETURN_IF_ERROR(ev.update_in_pool(*pool, batch_of(by_image, ids)));
    else
      TOLMARK_RETURN_IF_ERROR(ev.update(batch_of(by_image, ids)));
    return Unit{};
  };
  if (plan.ranks == 0) {
    TOLMARK_ASSIGN_OR_RETURN(Ev ev, make(ds, p, plan, static_cast<Ev*>(nullptr)));
    for (const auto& b : plan.batches) TOLMARK_RETURN_IF_ERROR(feed(ev, b));
    return std::move(ev).finalize();
  }
  std::vector<Ev> ranks;
  // with_rank takes the evaluator over and gives back one for rank r. Storing it at index r keeps
  // rank number, position in ranks and position in blobs the same.
  for (std::size_t r = 0; r < plan.ranks; ++r) {
    TOLMARK_ASSIGN_OR_RETURN(Ev ev, make(ds, p, plan, static_cast<Ev*>(nullptr)));
    TOLMARK_ASSIGN_OR_RETURN(auto item, Ev::with_rank(std::move(ev), static_cast<std::uint32_t>(r)));
    ranks.push_back(std::move(item));
  }
  // Round robin: with 5 batches and 2 ranks, rank 0 gets batches 0, 2 and 4, and rank 1 gets 1 and
  // 3. The divisor is not zero, since 0 ranks returned above. With fewer batches than ranks, the
  // last ranks are fed nothing but are still asked for a blob.
  for (std::size_t j = 0; j < plan.batches.size(); ++j) TOLMARK_RETURN_IF_ERROR(feed(ranks[j % plan.ranks], plan.batches[j]));
  std::vector<std::vector<std::uint8_t>> blobs;
  for (auto& ev : ranks) {
    TOLMARK_ASSIGN_OR_RETURN(auto item, std::move(ev).to_partial());
    blobs.push_back(std::move(item));
  }
  InstanceMergeRequest req{{}, std::string(kernel_kind_name(plan.kind)), ds, {}};
  // A merge order of 2, 0, 1 puts blobs[2] first, then blobs[0] and blobs[1]. A rank left out of
  // merge_order is missing from the merge, and one named twice goes in twice.
  for (std::size_t j : plan.merge_order) req.partials.push_back(blobs.at(j));
  req.max_dets_per_image = p.max_dets_per_image;
  req.parity_mode = plan.parity;
  req.retain_iou = plan.retain_iou;
  req.use_cats = plan.use_cats;
  req.dilation_ratio = plan.dilation_ratio;
  TOLMARK_ASSIGN_OR_RETURN(auto merged, merge_instance_partials_core(std::move(req)));
  // The kind reaches the merge as a string at run time, so the result is a variant; visit
  // finalizes whichever evaluator it holds.
  return std::visit([](auto&& ev) { return std::move(ev).finalize(); }, std::move(merged));
}

// Reads a Python sequence of integer sequences into out; on failure it returns false with a Python
// exception set, and out may hold part of the lists. Items of a PySequence_Fast result are
// borrowed, so owned_outer and owned_inner must outlive the loops that read them.
bool id_lists(PyObject* o, std::vector<std::vector<std::int64_t>>& out) {
  PyRef owned_outer = PyRef::steal(PySequence_Fast(o, "batches must be a sequence"));
  PyObject* outer = owned_outer.get();
  if (!outer) return false;
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(outer); ++j) {
    PyRef owned_inner = PyRef::steal(PySequence_Fast(PySequence_Fast_GET_ITEM(outer, j), "a batch must be a sequence"));
    PyObject* inner = owned_inner.get();
    if (!inner) {
      return false;
    }
    std::vector<std::int64_t> ids;
    for (Py_ssize_t q = 0; q < PySequence_Fast_GET_SIZE(inner); ++q)
      ids.push_back(PyLong_AsLongLong(PySequence_Fast_GET_ITEM(inner, q)));
    out.push_back(std::move(ids));
  }
  // A failed PyLong_AsLongLong stores -1 and leaves its exception pending. Since -1 is also a
  // valid integer, the value alone can't show the failure; this check turns it into false.
  return !PyErr_Occurred();
}

// stream_summary(gt_json, dt_json, iou_type, parity, batches, ranks, merge_order,
//                num_threads, retain_iou, dilation_ratio, use_cats=True) -> list of the summary values
PyObject* stream_summary(PyObject*, PyObject* args) {
  const char *gt = nullptr, *dt = nullptr, *iou_type = nullptr, *parity = nullptr;
  Py_ssize_t gt_len = 0, dt_len = 0;
  PyObject *batches = nullptr, *order = nullptr;
  Py_ssize_t ranks = 0, threads = 0;
  int retain = 0, use_cats = 1;
  double ratio = 0.02;
  // y# lends pointers into the argument objects, which args keeps alive for the whole call, so the
  // JSON can be read later without the interpreter lock. Only use_cats is optional and stays 1
  // when left out.
  if (!PyArg_ParseTuple(args, "y#y#ssOnOnpd|p", &gt, &gt_len, &dt, &dt_len, &iou_type, &parity, &batches, &ranks,
                        &order, &threads, &retain, &ratio, &use_cats))
    return nullptr;
  Plan plan;
  const auto kind = kernel_kind_from_name(iou_type);
  if (!kind) {
    PyErr_SetString(PyExc_ValueError, "unknown iou_type");
    return nullptr;
  }
  plan.kind = *kind;
  plan.parity = std::string_view(parity) == "strict" ? ParityMode::Strict : ParityMode::Corrected;
  plan.ranks = static_cast<std::size_t>(ranks);
  plan.num_threads = static_cast<std::size_t>(threads);
  plan.retain_iou = retain != 0;
  plan.use_cats = use_cats != 0;
  plan.dilation_ratio = ratio;
  if (!id_lists(batches, plan.batches)) return nullptr;
  std::vector<std::vector<std::int64_t>> order_lists;
  // id_lists expects two levels, so the flat order is wrapped in a tuple of one: [2, 0, 1] becomes
  // ([2, 0, 1],) and comes back as a single list. That is why order_lists.at(0) exists once the
  // call has succeeded.
  const PyRef wrapped = PyRef::steal(Py_BuildValue("(O)", order));
  if (!wrapped || !id_lists(wrapped.get(), order_lists)) return nullptr;
  for (std::int64_t j : order_lists.at(0)) plan.merge_order.push_back(static_cast<std::size_t>(j));

  // Filled while the interpreter lock is released and read after it is taken back. Python objects
  // must not be touched in between, so an error is kept here as a value and becomes an exception
  // further down.
  std::optional<Result<Summary, EvalError>> out;
  Py_BEGIN_ALLOW_THREADS;
  auto ds = Dataset::from_coco_json(std::string_view(gt, static_cast<std::size_t>(gt_len)));
  auto dets = load_detections_json(std::string_view(dt, static_cast<std::size_t>(dt_len)), DtArea::Bbox);
  if (!ds.ok()) {
    out.emplace(err(std::move(ds).error()));
  } else if (!dets.ok()) {
    out.emplace(err(std::move(dets).error()));
  } else {
    ById by_image;
    for (const auto& d : dets->detections()) by_image[d.image_id].push_back(d);
    switch (plan.kind) {
      case KernelKind::Bbox: out.emplace(run<BboxStreamingEvaluator>(*ds, by_image, plan)); break;
      case KernelKind::Segm: out.emplace(run<SegmStreamingEvaluator>(*ds, by_image, plan)); break;
      case KernelKind::Boundary: out.emplace(run<BoundaryStreamingEvaluator>(*ds, by_image, plan)); break;
      case KernelKind::Keypoints: out.emplace(run<KeypointsStreamingEvaluator>(*ds, by_image, plan)); break;
    }
  }
  Py_END_ALLOW_THREADS;
  if (!out->ok()) {
    PyErr_SetString(PyExc_ValueError, out->error().text().c_str());
    return nullptr;
  }
  const Summary& s = out->value();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(s.lines.size())));
  if (!list) return nullptr;
  for (std::size_t j = 0; j < s.lines.size(); ++j) {
    PyObject* v = PyFloat_FromDouble(s.lines[j].value);
    if (v == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to v. If PyFloat_FromDouble fails partway, list
    // frees what was filled so far; a list may be deallocated with empty slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), v);
  }
  return list.release();
}

TOLMARK_TEST_HOOK("stream_summary", stream_summary, METH_VARARGS);

// What one timed run of stream_timing measured.
struct Timing {
  double seconds = 0.0;           // the updates, or the one-shot evaluation
  double finalize_seconds = 0.0;  // accumulation and summary
  std::size_t batches = 0;
  std::size_t context_builds = 0;
  std::vector<double> summary;
};

// Feeds the prepared batches to a bbox evaluator in one of three ways:
// "cached" (its own updates, which keep the batch context), "rebuilt" (the
// same cell job and append with a context built for every batch, what the
// kept context spares) or "oneshot" (every detection at once
// through the kernel's pool driver, then the same summary).
Result<Timing, EvalError> time_stream(const Dataset& ds, std::vector<CocoDetections> batches,
                                      const CocoDetections& all, std::string_view mode, std::size_t threads) {
  using Clock = std::chrono::steady_clock;
  const OwnedEvaluateParams p = merge_params(KernelKind::Bbox, 300, true, false);
  std::optional<ThreadPool> pool;
  if (threads >= 2) pool.emplace(threads, [](std::size_t i) { return "st-" + std::to_string(i); });
  ThreadPool* pl = pool ? &*pool : nullptr;
  auto on_pool = [&](auto&& fn) { return pl ? pl->install(fn) : fn(); };
  // Built in every mode and before the clock starts, so its construction is not in the timings.
  // The oneshot mode feeds it nothing and uses it only to summarize a grid made elsewhere.
  TOLMARK_ASSIGN_OR_RETURN(BboxStreamingEvaluator ev, make_bbox_evaluator(ds, p, ParityMode::Strict, ~std::uint64_t{0}));
  Timing t;
  t.batches = batches.size();
  const auto t0 = Clock::now();
  if (mode == "oneshot") {
    TOLMARK_ASSIGN_OR_RETURN(EvalGrid grid, on_pool([&] {
      return evaluate_image_jobs_with(pl, ds, all, p.view(), ParityMode::Strict, BboxKind{});
    }));
    const auto t1 = Clock::now();
    TOLMARK_ASSIGN_OR_RETURN(auto r, ev.accumulate_and_summarize(GridCellSource(grid)));
    t.seconds = std::chrono::duration<double>(t1 - t0).count();
    t.finalize_seconds = std::chrono::duration<double>(Clock::now() - t1).count();
    for (const auto& line : r.first.lines) t.summary.push_back(line.value);
    return t;
  }
  const bool rebuilt = mode == "rebuilt";
  for (CocoDetections& b : batches) {
    if (!rebuilt) {
      TOLMARK_RETURN_IF_ERROR(pl ? ev.update_in_pool(*pl, std::move(b)) : ev.update(std::move(b)));
      continue;
    }
    // The distinct images of the batch: detections on images 7, 7 and 9 give 7 and 9. append_cells
    // takes the set, while the span below needs contiguous memory, hence the copy in id_list. Both
    // are made while the clock runs and count towards seconds.
    std::unordered_set<std::int64_t, IdHash> ids;
    for (const auto& d : b.detections()) ids.insert(d.image_id);
    const std::vector<std::int64_t> id_list(ids.begin(), ids.end());
    TOLMARK_ASSIGN_OR_RETURN(EvalGrid grid, on_pool([&] {
      return evaluate_streaming_batch(pl, ds, b, p, ParityMode::Strict, BboxKind{},
                                      std::span<const std::int64_t>(id_list));
    }));
    TOLMARK_RETURN_IF_ERROR(ev.append_cells(b, ids, std::move(grid)));
  }
  const auto t1 = Clock::now();
  TOLMARK_ASSIGN_OR_RETURN(auto r, ev.accumulate_and_summarize());
  t.seconds = std::chrono::duration<double>(t1 - t0).count();
  t.finalize_seconds = std::chrono::duration<double>(Clock::now() - t1).count();
  t.context_builds = ev.batch_context_builds();
  for (const auto& line : r.first.lines) t.summary.push_back(line.value);
  return t;
}

// stream_timing(lvis_gt_json, dt_json, images_per_batch, modes, threads) ->
// one dict per mode: seconds, finalize_seconds, batches, context_builds,
// summary. The batches take the detections' images in ascending id order;
// building them is not timed.
PyObject* stream_timing(PyObject*, PyObject* args) {
  const char *gt = nullptr, *dt = nullptr;
  Py_ssize_t gt_len = 0, dt_len = 0, per_batch = 0, threads = 0;
  PyObject* modes_obj = nullptr;
  if (!PyArg_ParseTuple(args, "y#y#nOn", &gt, &gt_len, &dt, &dt_len, &per_batch, &modes_obj, &threads)) return nullptr;
  std::vector<std::string> modes;
  PyRef owned_seq = PyRef::steal(PySequence_Fast(modes_obj, "modes must be a sequence"));
  PyObject* seq = owned_seq.get();
  if (!seq) return nullptr;
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq); ++j) {
    const char* m = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(seq, j));
    if (!m) {
      return nullptr;
    }
    modes.emplace_back(m);
  }
  // Checked before any parsing, so a misspelt mode fails at once. time_stream relies on this, as
  // it would run an unknown mode like cached.
  for (const auto& m : modes)
    if (m != "cached" && m != "rebuilt" && m != "oneshot") {
      PyErr_SetString(PyExc_ValueError, "modes are 'cached', 'rebuilt' or 'oneshot'");
      return nullptr;
    }
  std::optional<EvalError> failure;
  std::vector<Timing> out;
  Py_BEGIN_ALLOW_THREADS;
  // The work sits in a lambda so that an early return leaves only the lambda. Returning straight
  // from the function would skip Py_END_ALLOW_THREADS and go back to Python without the
  // interpreter lock.
  [&] {
    auto ds = Dataset::from_lvis_json(std::string_view(gt, static_cast<std::size_t>(gt_len)));
    if (!ds.ok()) return void(failure = ds.error());
    auto all = load_detections_json(std::string_view(dt, static_cast<std::size_t>(dt_len)), DtArea::Bbox);
    if (!all.ok()) return void(failure = all.error());
    std::map<std::int64_t, DetectionList> by_image;
    for (const auto& d : all->detections()) by_image[d.image_id].push_back(d);
    std::vector<CocoDetections> batches;
    DetectionList cur;
    std::size_t images = 0;
    for (auto& [id, dets] : by_image) {
      (void)id;
      cur.insert(cur.end(), dets.begin(), dets.end());
      // A per_batch of 0 or less counts as 1. With 5 images and per_batch 2 the batches hold 2, 2
      // and 1 images, the last one added after the loop. Images without detections are not in
      // by_image and don't count.
      if (++images == static_cast<std::size_t>(std::max<Py_ssize_t>(per_batch, 1))) {
        batches.emplace_back(std::move(cur));
        cur.clear();
        images = 0;
      }
    }
    if (!cur.empty()) batches.emplace_back(std::move(cur));
    for (const auto& m : modes) {
      // batches is passed by value, so time_stream can move from its elements and the next mode
      // still finds them whole; the copy is made before its clock starts. The first mode to fail
      // ends the loop, and timings collected so far are not returned.
      auto t = time_stream(*ds, batches, *all, m, static_cast<std::size_t>(threads));
      if (!t.ok()) return void(failure = t.error());
      out.push_back(std::move(t).value());
    }
  }();
  Py_END_ALLOW_THREADS;
  if (failure) {
    PyErr_SetString(PyExc_ValueError, failure->text().c_str());
    return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Timing& t : out) {
    PyRef summary = PyRef::steal(PyList_New(0));
    if (!summary) return nullptr;
    for (double v : t.summary) {
      const PyRef f = PyRef::steal(PyFloat_FromDouble(v));
      if (!f || PyList_Append(summary.get(), f.get()) < 0) return nullptr;
    }
    // The N format hands the summary reference over to the dict, hence release; with O the dict
    // would add a reference of its own and the list would leak.
    const PyRef d = PyRef::steal(
        Py_BuildValue("{s:d,s:d,s:n,s:n,s:N}", "seconds", t.seconds, "finalize_seconds", t.finalize_seconds,
                      "batches", static_cast<Py_ssize_t>(t.batches), "context_builds",
                      static_cast<Py_ssize_t>(t.context_builds), "summary", summary.release()));
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

TOLMARK_TEST_HOOK("stream_timing", stream_timing, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
