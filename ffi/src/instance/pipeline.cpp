#include "ffi/src/instance/pipeline.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/src/evaluate/entry.hpp"
#include "ffi/src/lib/args.hpp"
#include "core/src/json_split/json_split.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/json_documents.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/result_ingest/convert.hpp"

namespace tolmark::ffi {

namespace {

// Ground-truth errors carry the note of their argument, as detection errors do.
PyResult<Dataset> parse_gt(std::string_view gt_json, ThreadPool* pool) {
  auto r = load_coco_json(gt_json, pool);
  if (!r.ok()) return err(json_argument_error(std::move(r).error(), gt_json, "gt_json", JsonDocument::GroundTruth));
  return std::move(r).value();
}

PyResult<ParsedInputs> combine(PyResult<Dataset> gt, PyResult<CocoDetections> dets) {
  TOLMARK_RETURN_IF_ERROR(gt);
  TOLMARK_RETURN_IF_ERROR(dets);
  return ParsedInputs{std::move(gt).value(), std::move(dets).value()};
}

// Both inputs at once on `pool`, or one after the other on this thread.
PyResult<ParsedInputs> parse_both(ThreadPool* pool, std::string_view gt_json, DetectionsSource source,
                                  DtArea dt_area, DtIds ids) {
  if (pool == nullptr) {
    auto gt = parse_gt(gt_json, nullptr);
    TOLMARK_RETURN_IF_ERROR(gt);  // the source is dropped unconverted
    auto dets = into_coco_detections(std::move(source), dt_area, nullptr, nullptr, "dt", ids);
    TOLMARK_RETURN_IF_ERROR(dets);
    return ParsedInputs{std::move(gt).value(), std::move(dets).value()};
  }
  std::optional<PyResult<Dataset>> gt;
  std::optional<PyResult<CocoDetections>> dets;
  // Both arms always run to completion; the ground truth is parsed inline
  // while the detection arm may be stolen by another worker.
  pool->join([&] { gt.emplace(parse_gt(gt_json, pool)); },
             [&] { dets.emplace(into_coco_detections(std::move(source), dt_area, pool, nullptr, "dt", ids)); });
  return combine(std::move(*gt), std::move(*dets));
}

// The kernel entry of a kind, on `pool` (null: this thread).
Result<EvalGrid, EvalError> evaluate_kind(ThreadPool* pool, const KernelSpec& spec, const Dataset& dataset,
                                          const CocoDetections& detections, const EvaluateParams& params,
                                          ParityMode parity, similarity::BoundaryGtCache* boundary_cache,
                                          similarity::SegmGtCache* segm_cache, DetectionNotices& notices) {
  KindOptions options;
  options.kind = spec.kind;
  options.sigmas = &spec.sigmas;
  options.dilation_ratio = spec.dilation_ratio;
  options.segm_cache = segm_cache;
  options.boundary_cache = boundary_cache;
  TOLMARK_ASSIGN_OR_RETURN(EvalGrid grid, evaluate_instances(pool, dataset, detections, params, parity, options, &notices));
  note_corrected_departures(notices, dataset, parity, spec.kind == KernelKind::Keypoints, params.use_cats);
  return grid;
}

// The summary of an accumulation, its lines computed on `pool` when given.
Result<Summary, EvalError> summarize_accumulated(const Accumulated& acc, bool keypoints, ParityMode parity,
                                                 std::span<const std::uint64_t> ladder, ThreadPool* pool) {
  if (keypoints) {
    const std::vector<StatRequest> plan = keypoints_requests(parity);
    return summarize(acc, plan, default_iou_thresholds(), ladder, pool);
  }
  return summarize_detection(acc, default_iou_thresholds(), ladder, parity, pool);
}

}  // namespace

// Each stage runs on a per-call pool of its own (`on_stage_pool`). A pool
// that cannot be built fails the evaluation stage; the parse and the
// accumulation run on the calling thread instead.

PyResult<ParsedInputs> parse_gt_and_detections(std::string_view gt_json, DetectionsSource source,
                                               DtArea dt_area, DtIds ids, std::size_t workers) {
  return on_stage_pool(workers, build_thread_pool,
                       [&](ThreadPool* p) { return parse_both(p, gt_json, std::move(source), dt_area, ids); });
}

PyResult<CocoDetections> parse_detections(DetectionsSource source, DtArea dt_area, DtIds ids,
                                          std::size_t workers) {
  return on_stage_pool(workers, build_thread_pool, [&](ThreadPool* p) {
    return into_coco_detections(std::move(source), dt_area, p, nullptr, "dt", ids);
  });
}

Result<EvalGrid, EvalError> run_evaluation(const KernelSpec& spec, const Dataset& dataset,
                                           const CocoDetections& detections, const EvaluateParams& params,
                                           ParityMode parity, std::size_t workers, DetectionNotices& notices) {
  return run_evaluation_cached(spec, dataset, detections, params, parity, nullptr, nullptr, workers, notices);
}

Result<EvalGrid, EvalError> run_evaluation_cached(const KernelSpec& spec, const Dataset& dataset,
                                                  const CocoDetections& detections,
                                                  const EvaluateParams& params, ParityMode parity,
                                                  similarity::BoundaryGtCache* boundary_cache,
                                                  similarity::SegmGtCache* segm_cache, std::size_t workers,
                                                  DetectionNotices& notices) {
  return on_stage_pool(
      workers, build_thread_pool,
      [&](ThreadPool* p) {
        return evaluate_kind(p, spec, dataset, detections, params, parity, boundary_cache, segm_cache, notices);
      },
      evaluation_pool_failure);
}

Result<Accumulated, EvalError> accumulate_in_pool(const EvalGrid& grid, const AccumulateParams& params,
                                                  std::size_t workers) {
  return on_stage_pool(workers, build_thread_pool, [&](ThreadPool* p) { return accumulate(grid, params, p); });
}

Result<Summary, EvalError> accumulate_and_summarize(const EvalGrid& grid, bool keypoints, ParityMode parity,
                                                    std::span<const std::uint64_t> ladder,
                                                    std::size_t workers) {
  AccumulateParams ap;
  ap.iou_thresholds = default_iou_thresholds();
  ap.recall_thresholds = default_recall_thresholds();
  ap.max_dets = ladder;
  ap.n_categories = grid.n_categories();
  ap.n_area_ranges = grid.n_area_ranges();
  ap.n_images = grid.n_images();
  ap.stop_at_first_unreached = parity == ParityMode::Strict;
  // The summary lines read precision and recall only.
  ap.with_scores = false;
  // The summary lines run on the accumulation's pool, before it is released;
  // pooled, the tensors are freed after the call returns, as its inputs are.
  return on_stage_pool(workers, build_thread_pool, [&](ThreadPool* p) -> Result<Summary, EvalError> {
    TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, accumulate(grid, ap, p));
    auto s = summarize_accumulated(acc, keypoints, parity, ladder, p);
    release_after(std::move(acc), p != nullptr ? workers : 0);
    return s;
  });
}

namespace {

// The releases in flight.
struct Releases {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

// Never destroyed: a release may still run while the process exits. A
// child made by fork() starts with a fresh one: the releasing threads, and
// whatever they held, stayed in the parent.
std::atomic<Releases*> g_releases{nullptr};

void fresh_releases_in_child() { g_releases.store(new Releases, std::memory_order_release); }

Releases& releases() {
  static const bool registered = [] {
    g_releases.store(new Releases, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, &fresh_releases_in_child);
    return true;
  }();
  (void)registered;
  return *g_releases.load(std::memory_order_acquire);
}

}  // namespace

void wait_for_releases() {
  Releases& r = releases();
  std::unique_lock<std::mutex> lk(r.mu);
  r.cv.wait(lk, [&] { return r.running == 0; });
}

namespace pipeline_detail {

void start_release(std::unique_ptr<Releasable> held) {
  Releases& r = releases();
  {
    std::lock_guard<std::mutex> g(r.mu);
    ++r.running;
  }
  auto done = [&r] {
    {
      std::lock_guard<std::mutex> g(r.mu);
      --r.running;
    }
    r.cv.notify_all();
  };
  try {
    std::thread([held = std::move(held), done]() mutable {
      held.reset();
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the value went with the closure, on this thread.
    done();
  }
}

}  // namespace pipeline_detail

SummaryParams summary_params(const KernelSpec& spec, std::span<const std::uint64_t> ladder, bool use_cats) {
  SummaryParams out;
  out.area_ranges = default_area_ranges(spec.kind);
  out.params.iou_thresholds = default_iou_thresholds();
  out.params.area_ranges = out.area_ranges;
  out.params.max_dets_per_image = ladder.empty() ? 0 : ladder.back();
  out.params.use_cats = use_cats;
  out.params.retain_iou = false;
  out.params.retain_meta = false;
  return out;
}

}  // namespace tolmark::ffi
