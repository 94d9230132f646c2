#include "ffi/src/background_classes/py_background_evaluator.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "background/src/instance_evaluator.hpp"
#include "background/src/instance_worker.hpp"
#include "background/src/worker_thread.hpp"
#include "core/src/base/text.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/stream/internal/streaming_merge.hpp"
#include "ffi/src/analysis/frame.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/background_classes/py_worker_common.hpp"
#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/instance/eval_cells.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/instance/tables.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/json_documents.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/result_ingest/convert.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {

namespace {

using background::Clock;
using background::ReplySlot;
using background::SendStatus;
using background::Span;
using background::WorkerMessage;
using background::WorkerShared;
using background::WorkerThread;

constexpr std::uint64_t kDefaultBudget = std::uint64_t{1} << 33;  // 8 GiB
constexpr double kSoftWarnFraction = 0.8;

constexpr const char kAlreadyFinalized[] = "BackgroundEvaluator has already been finalized";
constexpr const char kNoSubmissions[] = "background worker is no longer accepting submissions";
constexpr const char kNoFinalize[] = "background worker is no longer accepting finalize requests";
constexpr const char kDroppedReply[] = "background worker dropped finalize reply channel";
// A panic's payload is opaque: its debug rendering is all there is to print.
constexpr const char kPanicked[] = "background worker panicked: Any { .. }";

// The running half of an evaluator: everything its methods need while the
// worker lives. Guarded by the object's state mutex; the join handle is
// touched only under it, so it needs no lock of its own.
struct RunningState {
  background::WorkerOptions options;
  background::UpdateSender tx;
  std::shared_ptr<WorkerShared> shared;
  WorkerThread handle;
  // Detections without an id (strict parity: every detection) are numbered
  // across the batches sent, as the one-shot evaluation numbers their
  // concatenation (1..N in order).
  std::int64_t next_auto_id = 1;
  // The rule the batches' areas are read by: strict parity reads the whole
  // stream the way its first record asks, as the one-shot reads the whole
  // list, so the first record of the first batch sent decides (FirstRecord
  // until a batch with a record is sent); corrected parity's box rule.
  DtArea area_rule = DtArea::Bbox;
};

// The send-leg durations of `record_latency_samples`, under their own
// mutex, held only to append or swap: a drain never waits for a submit.
struct LatencySamples {
  std::mutex mu;
  std::vector<std::uint64_t> values;
};

struct Native {
  std::timed_mutex state_mu;  // timed: a stopped call stops waiting for it
  std::optional<RunningState> state;  // empty once finalized
  // Read by the getters and the drain without the state mutex, which a
  // submit waiting for room or a finalize holds for as long as the worker
  // takes: the running state's record and whether it is still there.
  std::shared_ptr<WorkerShared> shared;
  std::atomic<bool> running{true};
  std::optional<LatencySamples> samples;  // with record_latency_samples
  KernelKind kernel_kind = KernelKind::Bbox;
  CastContext cast;
  // Strict parity: the ground truth's image ids, ascending, so that a batch
  // naming another image is refused at submit, as the one-shot refuses it.
  ParityMode parity = ParityMode::Corrected;
  std::vector<std::int64_t> image_ids;
  // The per-detection and per-pair tables need the retained matrices: a
  // request for them is refused before the worker is asked.
  bool retain_iou = false;
  // The process that started the worker: a forked child inherits the
  // object but neither the thread nor a consistent state mutex.
  pid_t owner_pid = 0;
  // A committed finalize's result not handed over yet (lock held).
  std::optional<bg::KeptResult> kept;

  bool forked() const { return getpid() != owner_pid; }
};

struct Object {
  std::unique_ptr<Native> native;
};

Native& native_of(PyObject* self) { return *value_of<Object>(self).native; }

PyError invalid_config(std::string text) { return eval_error_to_pyerr(EvalError::invalid_config(std::move(text))); }

// The finalize `call`'s result when it was kept for it (bg::take_kept).
std::optional<PyResult<PyRef>> take_kept(Native& n, std::string_view call) {
  return bg::take_kept(n.kept, call, [] { return bg::finalized_error(kAlreadyFinalized); });
}

// ---------------------------------------------------------------------------
// Construction.

constexpr const char* kNewNames[] = {"gt",
                                     "iou_type",
                                     "parity_mode",
                                     "max_dets",
                                     "use_cats",
                                     "memory_budget_bytes",
                                     "dilation_ratio",
                                     "sigmas",
                                     "queue_capacity",
                                     "worker_affinity",
                                     "worker_nice",
                                     "shutdown_timeout_seconds",
                                     "retain_iou",
                                     "cast_inputs",
                                     "rank_id",
                                     "record_latency_samples",
                                     "num_threads"};
const Params kNewParams{"BackgroundEvaluator", kNewNames, 1, 1};

struct NewArgs {
  PyObject* gt = nullptr;
  std::string iou_type = "bbox";
  std::string parity_mode = "corrected";
  std::optional<std::vector<std::uint64_t>> max_dets;  // none: the kind's ladder
  bool use_cats = true;
  std::optional<std::uint64_t> memory_budget_bytes;
  double dilation_ratio = 0.02;
  PyObject* sigmas = nullptr;  // a dict, or null
  std::uint64_t queue_capacity = 8;
  std::optional<std::uint64_t> worker_affinity;
  std::int32_t worker_nice = 5;
  double shutdown_timeout_seconds = 5.0;
  bool retain_iou = false;
  bool cast_inputs = false;
  std::optional<std::uint32_t> rank_id;
  bool record_latency_samples = false;
  std::optional<std::uint64_t> num_threads;
};

PyResult<NewArgs> read_new_args(const BoundArgs& b) {
  NewArgs a;
  a.gt = b[0];
  TOLMARK_ASSIGN_OR_RETURN(a.iou_type, arg_or<std::string>(b, 1, a.iou_type));
  TOLMARK_ASSIGN_OR_RETURN(a.parity_mode, arg_or<std::string>(b, 2, a.parity_mode));
  TOLMARK_ASSIGN_OR_RETURN(a.max_dets, optional_ladder_arg(b, 3, a.iou_type == "keypoints"));
  TOLMARK_ASSIGN_OR_RETURN(a.use_cats, arg_or<bool>(b, 4, true));
  TOLMARK_ASSIGN_OR_RETURN(a.memory_budget_bytes, arg<std::optional<std::uint64_t>>(b, 5));
  TOLMARK_ASSIGN_OR_RETURN(a.dilation_ratio, arg_or<double>(b, 6, 0.02, NanRule::CheckedByCaller));
  if (b.given(7) && b[7] != Py_None) { TOLMARK_ASSIGN_OR_RETURN(a.sigmas, extract_sigmas_arg(b, 7)); }
  TOLMARK_ASSIGN_OR_RETURN(a.queue_capacity, arg_or<std::uint64_t>(b, 8, 8));
  TOLMARK_ASSIGN_OR_RETURN(a.worker_affinity, arg<std::optional<std::uint64_t>>(b, 9));
  TOLMARK_ASSIGN_OR_RETURN(a.worker_nice, bg::i32_arg(b, 10, 5));
  TOLMARK_ASSIGN_OR_RETURN(a.shutdown_timeout_seconds, arg_or<double>(b, 11, 5.0, NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(a.retain_iou, arg_or<bool>(b, 12, false));
  TOLMARK_ASSIGN_OR_RETURN(a.cast_inputs, arg_or<bool>(b, 13, false));
  TOLMARK_ASSIGN_OR_RETURN(a.rank_id, arg<std::optional<std::uint32_t>>(b, 14));
  TOLMARK_ASSIGN_OR_RETURN(a.record_latency_samples, arg_or<bool>(b, 15, false));
  TOLMARK_ASSIGN_OR_RETURN(a.num_threads, num_threads_arg(b, 16));
  return a;
}

enum class WorkerKind { Bbox, Segm, SegmCached, Boundary, BoundaryCached, Keypoints };

// The ground truth of a constructor: its own copy of the dataset and, from
// a handle, the handle's caches.
struct GroundTruth {
  std::optional<Dataset> dataset;
  std::shared_ptr<similarity::SegmGtCache> segm_cache;
  std::shared_ptr<similarity::BoundaryGtCache> boundary_cache;
  bool from_handle = false;
};

PyResult<GroundTruth> read_ground_truth(PyObject* gt) {
  GroundTruth out;
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* handle_type, PyDataset::type_object());
  if (PyObject_TypeCheck(gt, handle_type)) {
    const PyDataset& h = value_of<PyDataset>(gt);
    out.dataset.emplace(*h.dataset);
    out.segm_cache = h.segm_cache;
    out.boundary_cache = h.boundary_cache;
    out.from_handle = true;
    return out;
  }
  if (PyBytes_Check(gt)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(gt, &data, &len) < 0) return err(PyError::fetch());
    // Bytes never change, and the caller's argument holds them.
    std::optional<Result<Dataset, EvalError>> ds;
    const std::string_view doc(data, static_cast<std::size_t>(len));
    auto parse = [&] { ds.emplace(Dataset::from_coco_json(doc)); };
    TOLMARK_RETURN_IF_ERROR(run_unlocked(parse));
    if (!ds->ok()) return err(json_argument_error(std::move(*ds).error(), doc, "gt", JsonDocument::GroundTruth));
    out.dataset.emplace(std::move(*ds).value());
    return out;
  }
  return err(type_error("BackgroundEvaluator(...) gt must be `bytes` or a `CocoDataset`; got " +
                        type_name(gt) + bytes_slip_hint(gt)));
}

Result<background::InstanceEvaluatorBox, EvalError> build_evaluator(WorkerKind kind, GroundTruth gt,
                                                                      OwnedEvaluateParams params, ParityMode parity,
                                                                      std::uint64_t budget, double dilation,
                                                                      similarity::SigmaTable sigmas,
                                                                      std::optional<std::uint32_t> rank,
                                                                      std::span<const std::uint64_t> ladder) {
  Dataset ds = std::move(*gt.dataset);
  auto ranked = [&](auto built) -> Result<background::InstanceEvaluatorBox, EvalError> {
    TOLMARK_ASSIGN_OR_RETURN(auto ev, std::move(built));
    using E = std::decay_t<decltype(ev)>;
    TOLMARK_RETURN_IF_ERROR(ev.set_summary_ladder(ladder));
    // Strict: no record has decided the area rule yet.
    if (parity == ParityMode::Strict) ev.set_area_rule(PartialAreaRule::NoRecords);
    TOLMARK_ASSIGN_OR_RETURN(auto with, E::with_rank(std::move(ev), rank));
    return background::InstanceEvaluatorBox{std::move(with)};
  };
  switch (kind) {
    case WorkerKind::Bbox:
      return ranked(make_bbox_evaluator(std::move(ds), std::move(params), parity, budget, kSoftWarnFraction));
    case WorkerKind::Segm:
      return ranked(make_segm_evaluator(std::move(ds), std::move(params), parity, budget, kSoftWarnFraction));
    case WorkerKind::SegmCached:
      return ranked(make_segm_cached_evaluator(std::move(ds), std::move(params), parity, budget,
                                               std::move(gt.segm_cache), std::nullopt, kSoftWarnFraction));
    case WorkerKind::Boundary:
      return ranked(make_boundary_evaluator(std::move(ds), std::move(params), parity, budget, dilation,
                                            kSoftWarnFraction));
    case WorkerKind::BoundaryCached:
      return ranked(make_boundary_cached_evaluator(std::move(ds), std::move(params), parity, budget,
                                                   std::move(gt.boundary_cache), dilation, std::nullopt,
                                                   kSoftWarnFraction));
    case WorkerKind::Keypoints:
      return ranked(make_keypoints_evaluator(std::move(ds), std::move(params), parity, budget, std::move(sigmas),
                                             kSoftWarnFraction));
  }
  return err(EvalError::invalid_config("unknown worker kind"));
}

PyResult<PyRef> bg_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  TOLMARK_ASSIGN_OR_RETURN(bg::NewCallArgs fast, bg::as_fast_args(args, kwargs));
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kNewParams, fast.fast()));
  TOLMARK_ASSIGN_OR_RETURN(NewArgs a, read_new_args(b));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(a.parity_mode));
  if (a.max_dets && a.max_dets->empty()) return err(value_error("max_dets must contain at least one entry"));
  TOLMARK_ASSIGN_OR_RETURN(GroundTruth gt, read_ground_truth(a.gt));
  const bool lvis_read_as_coco = !gt.from_handle && gt.dataset->lvis_read_as_coco();
  // An LVIS handle is warned about once, here: the rules and the cap are
  // fixed for the evaluator's life, and no submit should pay for the notice.
  const bool lvis_handle = gt.dataset->is_federated();
  std::vector<std::int64_t> image_ids;
  if (parity == ParityMode::Strict) image_ids = sorted_image_ids(*gt.dataset);
  TOLMARK_ASSIGN_OR_RETURN(const Span shutdown_timeout, bg::check_shutdown_timeout(a.shutdown_timeout_seconds));
  TOLMARK_ASSIGN_OR_RETURN(
      const std::size_t pool_threads,
      resolve_num_threads(a.num_threads ? std::optional<std::size_t>(static_cast<std::size_t>(*a.num_threads))
                                        : std::nullopt));

  WorkerKind kind;
  KernelKind kernel;
  similarity::SigmaTable sigmas;
  if (a.iou_type == "segm") {
    kind = gt.from_handle ? WorkerKind::SegmCached : WorkerKind::Segm;
    kernel = KernelKind::Segm;
  } else if (a.iou_type == "bbox") {
    kind = WorkerKind::Bbox;
    kernel = KernelKind::Bbox;
  } else if (a.iou_type == "boundary") {
    TOLMARK_RETURN_IF_ERROR(check_dilation_ratio(a.dilation_ratio));
    kind = gt.from_handle ? WorkerKind::BoundaryCached : WorkerKind::Boundary;
    kernel = KernelKind::Boundary;
  } else if (a.iou_type == "keypoints") {
    if (a.sigmas != nullptr) { TOLMARK_ASSIGN_OR_RETURN(sigmas, sigma_table_from_dict(a.sigmas)); }
    kind = WorkerKind::Keypoints;
    kernel = KernelKind::Keypoints;
  } else {
    return err(value_error("invalid iou_type " + debug_quoted(a.iou_type) +
                           "; expected 'bbox', 'segm', 'boundary', or 'keypoints'"));
  }
  // The summaries read the whole ladder, the one-shot's; the stored cells
  // are cut at its largest entry (100 without a ladder given).
  const std::uint64_t cap = a.max_dets ? *std::max_element(a.max_dets->begin(), a.max_dets->end()) : 100;
  const std::vector<std::uint64_t> ladder = a.max_dets ? std::move(*a.max_dets) : default_ladder(kernel);
  OwnedEvaluateParams params = merge_params(kernel, cap, a.use_cats, a.retain_iou);
  auto built = build_evaluator(kind, std::move(gt), std::move(params), parity,
                               a.memory_budget_bytes.value_or(kDefaultBudget), a.dilation_ratio, std::move(sigmas),
                               a.rank_id, ladder);
  if (!built.ok()) return err(eval_error_to_pyerr(std::move(built).error()));
  auto box = std::make_unique<background::InstanceEvaluatorBox>(std::move(built).value());

  const background::WorkerOptions options{a.worker_affinity, shutdown_timeout, a.queue_capacity, pool_threads,
                                          a.worker_nice};

  auto shared = std::make_shared<WorkerShared>();
  shared->memory_used_bytes.store(std::visit([](const auto& e) { return e.memory_used_bytes(); }, box->ev));
  auto [tx, rx] = background::make_channel<WorkerMessage>(a.queue_capacity);
  auto thread = WorkerThread::start(background::kInstanceWorkerName,
                                    background::instance_worker_body(std::move(box), std::move(rx), shared, options));
  if (!thread.ok()) return err(invalid_config("failed to spawn background worker: " + thread.error()));

  auto native = std::make_unique<Native>();
  native->kernel_kind = kernel;
  native->cast.cast_inputs = a.cast_inputs;
  native->parity = parity;
  native->retain_iou = a.retain_iou;
  native->image_ids = std::move(image_ids);
  native->owner_pid = getpid();
  if (a.record_latency_samples) native->samples.emplace();
  native->shared = shared;
  native->state.emplace(RunningState{options, std::move(tx), std::move(shared), std::move(thread).value(), 1,
                                     dt_area_for(DtArea::Bbox, parity)});
  // A failure from here drops the running state: the queue closes and the
  // worker, detached, ends on its own. Nobody else sees the object yet.
  auto& report = native->shared->report;
  TOLMARK_RETURN_IF_ERROR(bg::wait_for_scheduling_report(
      "BackgroundEvaluator",
      [&]() -> PyResult<std::optional<background::SchedulingReport>> { return report.take(); }));
  TOLMARK_RETURN_IF_ERROR(warn_lvis_read_as_coco(lvis_read_as_coco));
  TOLMARK_RETURN_IF_ERROR(warn_lvis_handle_on_coco_route(lvis_handle, "BackgroundEvaluator"));
  return make_instance(cls, Object{std::move(native)});
}

// ---------------------------------------------------------------------------
// submit, counters, samples.

struct QueueFull {
  std::uint64_t capacity;
  Span timeout;
};
using Failure = bg::CallFailure<EvalError>;
// Sent (monostate), queue full, a core error, or an ingest error (deferred).
using SendOutcome = std::variant<std::monostate, QueueFull, Failure, PyError>;

PyError failure_to_pyerr(Failure f) {
  return bg::call_failure_to_pyerr(std::move(f), [](EvalError e) { return eval_error_to_pyerr(std::move(e)); });
}

// The result a finalize's `prepare` makes of a reply of type T.
template <class R>
struct ResultValue;
template <class T, class E>
struct ResultValue<Result<T, E>> {
  using type = T;
};
template <class Prepare, class T>
using Prepared = typename ResultValue<std::invoke_result_t<Prepare&, T&&>>::type;

// A finalize's failure: the worker's or the sequence's, or one of turning
// the reply into the result (deferred, made without the lock).
using StepFailure = std::variant<Failure, PyError>;

PyError failure_to_pyerr(StepFailure f) {
  if (auto* e = std::get_if<PyError>(&f)) return std::move(*e);
  return failure_to_pyerr(std::get<Failure>(std::move(f)));
}

// The send leg of `submit`: a stored worker error first, then the message,
// blocking without a time-out, else waiting for room until the deadline (a
// deadline past the clock's range is none).
SendOutcome send_with_timeout(RunningState& st, LatencySamples* samples, CocoDetections batch, DtArea area_rule,
                              std::optional<Span> timeout) {
  if (auto e = bg::take_stored_error(*st.shared)) return Failure::refused(std::move(*e), bg::kEarlierSubmitOnSubmit);
  std::optional<Clock::time_point> started;
  if (samples != nullptr) started = Clock::now();
  WorkerMessage msg{WorkerMessage::Update{std::move(batch), area_rule}};
  const SendStatus sent = bg::send_leg(st.tx, msg, timeout, st.shared->queue_depth);
  if (sent == SendStatus::Gone) return Failure{EvalError::invalid_config(kNoSubmissions)};
  if (sent == SendStatus::Full) return QueueFull{st.options.queue_capacity, *timeout};
  if (started) {
    const auto elapsed = Clock::now() - *started;
    std::lock_guard<std::mutex> g(samples->mu);
    samples->values.push_back(elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0);
  }
  return std::monostate{};
}

// A batch's detections, validated. Records fail with the typed error of
// their rule (a NaN score is NonFiniteError), as the other streaming paths
// raise it; JSON fails as the loaders do.
std::variant<CocoDetections, Failure, PyError> validated_batch(DetectionsSource source, DtArea area_rule,
                                                               std::int64_t* next_auto_id, DtIds ids) {
  if (auto* records = std::get_if<std::vector<DetectionInput>>(&source.value)) {
    auto r = validate_detections(std::move(*records), area_rule, next_auto_id, ids);
    if (!r.ok()) return Failure{std::move(r).error()};
    return std::move(r).value();
  }
  auto r = into_coco_detections(std::move(source), area_rule, nullptr, next_auto_id, "detections", ids);
  if (!r.ok()) return std::move(r).error();
  return std::move(r).value();
}

constexpr const char* kSubmitNames[] = {"detections", "timeout"};
const Params kSubmitParams{"submit", kSubmitNames, 1, 1};

PyResult<PyRef> bg_submit(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSubmitParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<Span> timeout, bg::read_timeout(b.given(1) ? b[1] : nullptr));
  Native& n = native_of(self);
  TOLMARK_ASSIGN_OR_RETURN(DetectionsSource source, ingest_detections(b[0], n.kernel_kind, n.cast));
  if (n.forked()) return err(bg::forked_error(kNoSubmissions));
  SendOutcome outcome;
  // Interruptible while it waits for the state or for room; nothing is
  // queued or numbered then.
  auto send = [&] {
    auto g = lock_cancellable(n.state_mu);
    if (!n.state) {
      outcome = Failure{EvalError::invalid_config(kAlreadyFinalized)};
    } else {
      // JSON is parsed here, without the interpreter lock; its bytes object
      // goes to the deferred-release queue.
      std::int64_t next_auto_id = n.state->next_auto_id;
      const DtArea area_rule = resolve_source_dt_area(source, n.state->area_rule);
      auto dets = validated_batch(std::move(source), area_rule, &next_auto_id, dt_ids_for(n.parity));
      if (auto* f = std::get_if<Failure>(&dets)) {
        outcome = std::move(*f);
      } else if (auto* e = std::get_if<PyError>(&dets)) {
        outcome = std::move(*e);
      } else if (auto known = check_detection_images(n.image_ids, std::get<CocoDetections>(dets), n.parity);
                 !known.ok()) {
        outcome = Failure{std::move(known).error()};
      } else {
        outcome = send_with_timeout(*n.state, n.samples ? &*n.samples : nullptr,
                                    std::move(std::get<CocoDetections>(dets)), area_rule, timeout);
        if (std::holds_alternative<std::monostate>(outcome)) {
          n.state->next_auto_id = next_auto_id;
          n.state->area_rule = area_rule;
        }
      }
    }
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(send));
  if (auto* full = std::get_if<QueueFull>(&outcome))
    return err(queue_full_error(full->capacity, Timeout{full->timeout.secs, full->timeout.nanos}));
  if (auto* f = std::get_if<Failure>(&outcome)) return err(failure_to_pyerr(std::move(*f)));
  if (auto* e = std::get_if<PyError>(&outcome)) return err(std::move(*e));
  return none_ref();
}

// Advisory: read without the state mutex; 0 once finalized.
template <std::atomic<std::uint64_t> WorkerShared::*Field>
PyResult<PyRef> bg_counter(PyObject* self) {
  Native& n = native_of(self);
  if (n.forked() || !n.running.load(std::memory_order_relaxed)) return new_uint(0);
  return new_uint(((*n.shared).*Field).load(std::memory_order_relaxed));
}

PyResult<PyRef> bg_drain(PyObject* self) {
  Native& n = native_of(self);
  std::vector<std::uint64_t> taken;
  if (!n.forked() && n.samples && n.running.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> g(n.samples->mu);
    taken.swap(n.samples->values);
  }
  PyRef list = new_list();
  for (std::uint64_t v : taken) TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_uint(v)));
  return list;
}

// Takes the running state out (the object reads as finalized from here on;
// samples never drained are dropped). State mutex held.
RunningState take_running(Native& n) {
  RunningState st = std::move(*n.state);
  n.state.reset();
  n.running.store(false, std::memory_order_relaxed);
  if (n.samples) {
    std::vector<std::uint64_t> dropped;
    std::lock_guard<std::mutex> g(n.samples->mu);
    dropped.swap(n.samples->values);
  }
  return st;
}

// ---------------------------------------------------------------------------
// Finalize.

// The common sequence: let the worker apply every batch queued so far; an
// error it stored for one of them is raised and the evaluator stays
// running, so nothing accepted is dropped without a word. Otherwise send
// the request and wait for the reply: a failed finalize leaves the worker
// serving and the evaluator open, a result takes the running state
// (leaving it finalized), closes the queue and joins the worker. Runs with
// the lock released. `notices` receives what the evaluator's batches named
// that the ground truth lacks: the one warning of the evaluator's life,
// raised by the finalize that succeeds.
// `prepare(reply)` turns a reply into the result before the commit, so
// that its failure (a deferred error or an exception) leaves the evaluator
// open as an error reply does, and the result can still be asked for.
// Interruptible up to the reply and its preparation: the worker, which
// only read its evaluator for the request, stops it (its token) and goes on
// serving, and the object stays open with everything submitted. An
// interrupt after that is raised by the finalize itself once its result is
// kept (hand_over).
template <class T, class MakeRequest, class Prepare>
auto finalize_steps(Native& n, MakeRequest& make_request, DetectionNotices& notices, Prepare& prepare)
    -> Result<Prepared<Prepare, T>, StepFailure> {
  auto g = lock_cancellable(n.state_mu);
  if (!n.state) return err(Failure{EvalError::invalid_config(kAlreadyFinalized)});
  const bool drained = background::drain_queue(n.state->tx);
  if (drained) {
    if (auto e = bg::take_stored_error(*n.state->shared))
      return err(Failure::refused(std::move(*e), bg::kEarlierSubmitOnFinalize));
  }
  // Returning early after take_running drops `st`: its sender closes the
  // queue and the handle still in it detaches the worker.
  if (!drained) {
    commit_call();
    RunningState st = take_running(n);
    if (auto e = st.shared->take_error()) return err(Failure::refused(std::move(*e), bg::kEarlierSubmit));
    return err(Failure{EvalError::invalid_config(kNoFinalize)});
  }
  auto [reply, slot] = ReplySlot<Result<T, EvalError>>::make();
  auto cancel = std::make_shared<CancelToken>();
  WorkerMessage msg{make_request(std::move(reply))};
  msg.cancel = cancel;
  std::optional<Result<T, EvalError>> got;
  std::optional<std::invoke_result_t<Prepare&, T&&>> prepared;
  try {
    // A rendezvous send waits for the worker to take the request: stopped
    // then, the request may still reach it, and its token stops it there.
    if (n.state->tx.send(msg) == SendStatus::Gone) {
      commit_call();
      RunningState st = take_running(n);
      return err(Failure{EvalError::invalid_config(kNoFinalize)});
    }
    got = slot->recv();
    if (got && got->ok()) prepared.emplace(prepare(std::move(*got).value()));
    commit_call();
  } catch (const Cancelled&) {
    slot->abandon();
    cancel->request();
    throw;
  }
  if (got && !got->ok()) return err(Failure{std::move(*got).error()});
  if (prepared && !prepared->ok()) return err(std::move(*prepared).error());
  RunningState st = take_running(n);
  st.tx.reset();  // the worker ends once it sees the queue closed
  WorkerThread handle = std::move(st.handle);
  if (handle && handle.join()) return err(Failure{EvalError::invalid_config(kPanicked)});
  if (!got) return err(Failure{EvalError::invalid_config(kDroppedReply)});
  notices = st.shared->notices;
  bg::committed_checkpoint();
  return std::move(*prepared).value();
}

// The reply as it came, for the finalize variants that prepare nothing.
struct AsReplied {
  template <class T>
  Result<T, PyError> operator()(T&& reply) const {
    return std::move(reply);
  }
};

template <class T, class MakeRequest, class Prepare = AsReplied>
auto finalize_sequence(Native& n, MakeRequest make_request, DetectionNotices& notices, Prepare prepare = {})
    -> PyResult<Prepared<Prepare, T>> {
  if (n.forked()) return err(bg::forked_error(kNoFinalize));
  std::optional<decltype(finalize_steps<T>(n, make_request, notices, prepare))> out;
  auto steps = [&] { out.emplace(finalize_steps<T>(n, make_request, notices, prepare)); };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(steps));
  if (!out->ok()) return err(failure_to_pyerr(std::move(*out).error()));
  return std::move(*out).value();
}

// The committed end of every finalize: `out` is kept until the notices
// are raised and the pending signals run (bg::hand_over).
PyResult<PyRef> hand_over(Native& n, std::string call, PyRef out, const DetectionNotices& notices) {
  return bg::hand_over(n.kept, std::move(call), std::move(out), [&] { return warn_detection_notices(notices); });
}

PyResult<PyRef> bg_finalize(PyObject* self) {
  Native& n = native_of(self);
  if (auto kept = take_kept(n, "finalize()")) return std::move(*kept);
  DetectionNotices notices;
  TOLMARK_ASSIGN_OR_RETURN(
      Summary summary,
      finalize_sequence<Summary>(
          n, [](auto reply) { return WorkerMessage{WorkerMessage::Finalize{std::move(reply)}}; }, notices));
  TOLMARK_ASSIGN_OR_RETURN(PyRef out, create_summary_object(std::move(summary)));
  return hand_over(n, "finalize()", std::move(out), notices);
}

EvalCells to_eval_cells(background::FinalCells&& c) {
  EvalCells out;
  out.n_slots = c.n_categories * c.n_area_ranges * c.n_images;
  out.iou_thresholds = std::move(c.iou_thresholds);
  out.n_categories = c.n_categories;
  out.n_area_ranges = c.n_area_ranges;
  out.parity_mode = c.parity;
  std::size_t total = 0;
  for (const auto& list : c.by_ka) total += list.size();
  out.slots.reserve(total);
  out.cells.reserve(total);
  // (k, a)-major with images ascending: the slots come out ascending.
  for (std::size_t ka = 0; ka < c.by_ka.size(); ++ka)
    for (auto& [i, cell] : c.by_ka[ka]) {
      out.slots.push_back(static_cast<std::uint64_t>(ka) * c.n_images + i);
      out.cells.push_back(std::move(cell));
    }
  return out;
}

PyResult<PyRef> bg_finalize_with_cells(PyObject* self) {
  Native& n = native_of(self);
  if (auto kept = take_kept(n, "finalize_with_cells()")) return std::move(*kept);
  DetectionNotices notices;
  TOLMARK_ASSIGN_OR_RETURN(
      background::CellsReply reply,
      finalize_sequence<background::CellsReply>(
          n, [](auto reply) { return WorkerMessage{WorkerMessage::FinalizeWithCells{std::move(reply)}}; }, notices));
  EvalCells cells = to_eval_cells(std::move(reply.cells));
  TOLMARK_ASSIGN_OR_RETURN(PyRef summary, create_summary_object(std::move(reply.summary)));
  TOLMARK_ASSIGN_OR_RETURN(PyRef cells_obj, create_eval_cells_object(std::move(cells)));
  return hand_over(n, "finalize_with_cells()", tuple_of({std::move(summary), std::move(cells_obj)}), notices);
}

constexpr const char* kTablesNames[] = {"per_image",          "per_class",         "per_detection",
                                        "per_pair",           "per_pair_iou_floor", "per_pair_max_rows",
                                        "per_detection_with_geometry"};
const Params kTablesParams{"finalize_with_tables", kTablesNames, 0, 0};

PyResult<bool> flag_arg(const BoundArgs& b, std::size_t i) {
  if (!b.given(i)) return false;
  return analysis::bool_arg(b, i);
}

// The worker's tables as record batches, with the summary.
struct TablesResult {
  Summary summary;
  std::optional<arrow::RecordBatch> per_image, per_class, per_detection, per_pair;
};

// A core table as a record batch; the table is released right after.
// Touches no Python object: the batches are built before the finalize
// commits, so that a failure leaves the evaluator open.
template <class Table, class Build>
Status<PyError> table_batch(std::optional<Table>& table, std::optional<arrow::RecordBatch>& out, Build build) {
  if (!table) return Unit{};
  auto batch = build(std::move(*table));
  table.reset();
  if (!batch.ok()) return err(value_error(batch.error().text()));
  out.emplace(std::move(batch).value());
  return Unit{};
}

Result<TablesResult, PyError> record_batches(background::TablesReply&& reply) {
  TablesResult out{std::move(reply.summary), {}, {}, {}, {}};
  TableSet& t = reply.tables;
  TOLMARK_RETURN_IF_ERROR(
      table_batch(t.per_image, out.per_image, [](PerImageTable&& x) { return per_image_table(std::move(x)); }));
  TOLMARK_RETURN_IF_ERROR(
      table_batch(t.per_class, out.per_class, [](PerClassTable&& x) { return per_class_table(x); }));
  TOLMARK_RETURN_IF_ERROR(table_batch(t.per_detection, out.per_detection,
                                      [](PerDetectionTable&& x) { return per_detection_table(std::move(x)); }));
  TOLMARK_RETURN_IF_ERROR(
      table_batch(t.per_pair, out.per_pair, [](PerPairTable&& x) { return per_pair_table(std::move(x)); }));
  return out;
}

// A record batch object, or None for a table not asked for (lock held).
PyResult<PyRef> batch_object(const std::optional<arrow::RecordBatch>& batch) {
  if (!batch) return none_ref();
  return create_arrow_record_batch_object(*batch);
}

// The call as the user writes it, with the arguments that differ from
// their defaults: a result kept for it is kept for these tables only.
std::string tables_call(const TableRequest& flags, const TableOptions& options) {
  const TableOptions defaults;
  std::string args;
  auto add = [&](const char* name, const std::string& value) {
    if (!args.empty()) args += ", ";
    args += std::string(name) + "=" + value;
  };
  const std::pair<const char*, bool> given[] = {{"per_image", flags.per_image},
                                                {"per_class", flags.per_class},
                                                {"per_detection", flags.per_detection},
                                                {"per_pair", flags.per_pair}};
  for (const auto& [name, on] : given)
    if (on) add(name, "True");
  if (options.iou_floor != defaults.iou_floor)
    add("per_pair_iou_floor", format_f64(options.iou_floor));
  if (options.max_rows != defaults.max_rows) add("per_pair_max_rows", std::to_string(options.max_rows));
  if (options.with_geometry) add("per_detection_with_geometry", "True");
  return "finalize_with_tables(" + args + ")";
}

PyResult<PyRef> bg_finalize_with_tables(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kTablesParams, fa));
  TableRequest flags;
  TableOptions options;
  TOLMARK_ASSIGN_OR_RETURN(flags.per_image, flag_arg(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(flags.per_class, flag_arg(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(flags.per_detection, flag_arg(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(flags.per_pair, flag_arg(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(options.iou_floor, arg_or<double>(b, 4, options.iou_floor));
  TOLMARK_ASSIGN_OR_RETURN(options.max_rows, arg_or<std::uint64_t>(b, 5, 10000000));
  TOLMARK_ASSIGN_OR_RETURN(options.with_geometry, flag_arg(b, 6));
  Native& n = native_of(self);
  std::string call = tables_call(flags, options);
  if (auto kept = take_kept(n, call)) return std::move(*kept);
  if ((flags.per_detection || flags.per_pair) && !n.retain_iou)
    return err(invalid_config(background::kRetainIouRequired));
  DetectionNotices notices;
  TOLMARK_ASSIGN_OR_RETURN(TablesResult result,
                           finalize_sequence<background::TablesReply>(
                               n,
                               [&](auto reply) {
                                 return WorkerMessage{
                                     WorkerMessage::FinalizeWithTables{flags, options, std::move(reply)}};
                               },
                               notices, &record_batches));
  TOLMARK_ASSIGN_OR_RETURN(PyRef image, batch_object(result.per_image));
  TOLMARK_ASSIGN_OR_RETURN(PyRef klass, batch_object(result.per_class));
  TOLMARK_ASSIGN_OR_RETURN(PyRef det, batch_object(result.per_detection));
  TOLMARK_ASSIGN_OR_RETURN(PyRef pair, batch_object(result.per_pair));
  TOLMARK_ASSIGN_OR_RETURN(PyRef summary, create_summary_object(std::move(result.summary)));
  return hand_over(
      n, std::move(call),
      tuple_of({std::move(summary), std::move(image), std::move(klass), std::move(det), std::move(pair)}), notices);
}

PyResult<PyRef> bg_finalize_to_partial(PyObject* self) {
  Native& n = native_of(self);
  if (auto kept = take_kept(n, "finalize_to_partial()")) return std::move(*kept);
  DetectionNotices notices;
  TOLMARK_ASSIGN_OR_RETURN(
      const std::vector<std::uint8_t> blob,
      finalize_sequence<std::vector<std::uint8_t>>(
          n, [](auto reply) { return WorkerMessage{WorkerMessage::FinalizeToPartial{std::move(reply)}}; }, notices));
  return hand_over(n, "finalize_to_partial()", new_bytes(blob.data(), blob.size()), notices);
}

// ---------------------------------------------------------------------------
// Shutdown.

// Best effort: abandon what is queued, wait up to the shutdown timeout in
// 10 ms steps, join a finished worker, detach a late one.
void shutdown(Native& n) {
  if (n.forked()) return;
  ReleaseLock unlocked;
  std::lock_guard<std::timed_mutex> g(n.state_mu);
  if (!n.state) return;
  RunningState st = take_running(n);
  bg::shutdown_worker(st.tx, std::move(st.handle), st.options.shutdown_timeout);
}

PyResult<PyRef> bg_enter(PyObject* self) { return PyRef::borrow(self); }

constexpr const char* kExitNames[] = {"exc_type", "exc", "tb"};
const Params kExitParams{"__exit__", kExitNames, 3, 0};

PyResult<PyRef> bg_exit(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kExitParams, fa));
  (void)b;
  shutdown(native_of(self));
  return none_ref();
}

PyResult<PyRef> bg_del(PyObject* self) {
  shutdown(native_of(self));
  return none_ref();
}

void bg_dealloc(PyObject* self) noexcept {
  run_dealloc([&] {
    Object& o = value_of<Object>(self);
    // A forked child owns no worker and cannot trust the state mutex: the
    // native half is left untouched.
    if (o.native && o.native->forked()) (void)o.native.release();
    // Still running: nobody can ask for the results, so the worker drops
    // what is queued instead of evaluating it.
    if (o.native && o.native->state) o.native->state->tx.abandon();
    o.~Object();
  });
  free_instance(self);
}

constexpr const char kClassDoc[] =
    "BackgroundEvaluator(gt, *, iou_type='bbox', parity_mode='corrected', max_dets=None, use_cats=True, "
    "memory_budget_bytes=None, dilation_ratio=0.02, sigmas=None, queue_capacity=8, worker_affinity=None, "
    "worker_nice=5, shutdown_timeout_seconds=5.0, retain_iou=False, cast_inputs=False, rank_id=None, "
    "record_latency_samples=False, num_threads=None)\n--\n\n"
    "Instance evaluation on a dedicated worker thread fed through a bounded queue.\n\n"
    "`gt` is ground-truth JSON bytes or a `CocoDataset`. " TOLMARK_LVIS_HANDLE_DOC "\n"
    TOLMARK_PARITY_MODE_DOC
    "`max_dets` is the summary's ladder, as the one-shot summary's (None: [1, 10, 100], [20] for\n"
    "keypoints, cells kept up to 100 detections an image).\n"
    TOLMARK_USE_CATS_DOC "\n"
    TOLMARK_USE_CATS_TIES_DOC "\n" TOLMARK_WORKER_ARGS_DOC;

constexpr const char kSubmitDoc[] =
    "submit($self, detections, *, timeout=None)\n--\n\n"
    "Queue one batch: loadRes-shaped JSON `bytes`, a `Detections` dict or a sequence of them.\n"
    "`timeout` None blocks until the queue has room, 0.0 tries once, t > 0 waits up to t seconds;\n"
    "a full queue then raises `QueueFullError`." TOLMARK_SUBMIT_INTERRUPT_DOC("`images_seen` and `detections_seen`");

constexpr const char kDrainDoc[] =
    "drain_latency_samples_ns($self)\n--\n\n"
    "Each sample is the wall time, in nanoseconds, one `submit` call took to hand its batch to the queue.\n"
    "The buffer is reset on each call; the list is empty when `record_latency_samples` was not\n"
    "set or after finalize.";

// What the next call does, after each way a finalize can end.
#define TOLMARK_FINALIZE_AGAIN_DOC                                                                      \
  "\n\nOnce a finalize has returned its result, every finalize and `submit` raise\n"                    \
  "InvalidConfigError \"BackgroundEvaluator has already been finalized\". A finalize that raises\n"      \
  "leaves the evaluator open with every batch accepted when a batch submitted earlier was refused,\n"   \
  "the result could not be made (an error of the evaluation or of a table) or it was interrupted\n"     \
  "before the result was ready: call a finalize again. One that raises after its result was made\n"    \
  "(Ctrl-C at its end, a warning turned into an error) keeps the result: the same call, with the\n"    \
  "same arguments, returns it, and any other finalize is refused with a note naming that call. A\n"    \
  "worker that is gone (ended or crashed) leaves the evaluator finalized."

constexpr const char kFinalizeDoc[] =
    "finalize($self)\n--\n\n"
    "Drain the queue, finalize the evaluator, and join the worker." TOLMARK_FINALIZE_AGAIN_DOC;

constexpr const char kCellsDoc[] =
    "finalize_with_cells($self)\n--\n\n"
    "Drain the queue, finalize the evaluator, and\n"
    "return both the :class:`Summary` and the\n"
    ":class:`EvalCells` handle whose `calibrate` scores the calibration.\n"
    "\n"
    "The summary is bit-identical to :meth:`finalize`'s; this\n"
    "variant only keeps the cells as well." TOLMARK_FINALIZE_AGAIN_DOC;

constexpr const char kTablesDoc[] =
    "finalize_with_tables($self, *, per_image=False, per_class=False, per_detection=False, per_pair=False, "
    "per_pair_iou_floor=0.1, per_pair_max_rows=10000000, per_detection_with_geometry=False)\n--\n\n"
    "Drain the queue, finalize the evaluator and join the worker. Returns the tuple (summary,\n"
    "per_image, per_class, per_detection, per_pair): the `Summary` and each table as an Arrow\n"
    "record batch, None for a table not asked for. The tables are built before the evaluator\n"
    "is finalized: a table that cannot be built leaves it open." TOLMARK_FINALIZE_AGAIN_DOC;

constexpr const char kPartialDoc[] =
    "finalize_to_partial($self)\n--\n\n"
    "Drain the queue, serialize the worker's\n"
    "final state as a partial blob, and shut the worker down." TOLMARK_FINALIZE_AGAIN_DOC;

constexpr const char kEnterDoc[] =
    "__enter__($self)\n--\n\n"
    "Returns `self`, so that the target of a `with` statement is the instance the user constructed.";

constexpr const char kExitDoc[] =
    "__exit__($self, exc_type=None, exc=None, tb=None)\n--\n\n"
    "Best-effort shutdown: batches still queued are dropped unevaluated. Errors raised\n"
    "inside the `with` block propagate; errors of the shutdown itself are silenced.";

constexpr const char kDelDoc[] =
    "__del__($self)\n--\n\n"
    "Best-effort clean-up for an evaluator dropped without `finalize()` or `__exit__`:\n"
    "batches still queued are dropped unevaluated; silences all errors. It releases the interpreter lock because the shutdown polls the\n"
    "worker for up to the shutdown timeout (5 s by default), which would otherwise freeze\n"
    "garbage collection on the main thread for seconds.";

ClassDef make_def() {
  ClassDef d;
  d.name = "BackgroundEvaluator";
  d.doc = kClassDoc;
  d.basicsize = sizeof(Instance<Object>);
  d.dealloc = &bg_dealloc;
  d.new_fn = &new_entry<&bg_new>;
  d.methods = {
      fastcall_method<&bg_submit>("submit", kSubmitDoc),
      noargs_method<&bg_drain>("drain_latency_samples_ns", kDrainDoc),
      noargs_method<&bg_finalize>("finalize", kFinalizeDoc),
      noargs_method<&bg_finalize_with_cells>("finalize_with_cells", kCellsDoc),
      noargs_method<&bg_enter>("__enter__", kEnterDoc),
      fastcall_method<&bg_exit>("__exit__", kExitDoc),
      noargs_method<&bg_del>("__del__", kDelDoc),
      fastcall_method<&bg_finalize_with_tables>("finalize_with_tables", kTablesDoc),
      noargs_method<&bg_finalize_to_partial>("finalize_to_partial", kPartialDoc),
  };
  d.getters = {
      getter_def("images_seen", &bg_counter<&WorkerShared::images_seen>,
                 "Number of images the worker has evaluated so far. Advisory \xe2\x80\x94 updated\n"
                 "by the worker after each successful submit."),
      getter_def("detections_seen", &bg_counter<&WorkerShared::detections_seen>,
                 "Number of detections the worker has evaluated so far. Advisory."),
      getter_def("queue_depth", &bg_counter<&WorkerShared::queue_depth>,
                 "Approximate count of submitted batches waiting in the queue."),
      getter_def("memory_used_bytes", &bg_counter<&WorkerShared::memory_used_bytes>,
                 "Bytes of evaluation state the worker holds so far (counted against `memory_budget_bytes`). Advisory."),
  };
  return d;
}

}  // namespace

PyResult<PyTypeObject*> PyBackgroundEvaluator::type_object() {
  static TypeCell cell(&make_def);
  return cell.get();
}

}  // namespace tolmark::ffi
