// The stages of an instance evaluation, run with the interpreter lock
// released: parse, evaluate, accumulate (and summarize). Each stage with a
// worker count of 2 or more builds its own pool and drops it when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/notices.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/segm.hpp"
#include "core/src/summarize/summarize.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {

struct ParsedInputs {
  Dataset dataset;
  CocoDetections detections;
};

// Stage 1: the ground truth and the detections, at once on a pool when the
// count allows (a pool that cannot be built: one after the other here). A
// ground-truth error hides a detection error. The detections' ids are read
// as `ids` says.
PyResult<ParsedInputs> parse_gt_and_detections(std::string_view gt_json, DetectionsSource source,
                                               DtArea dt_area, DtIds ids, std::size_t workers);

// Stage 1 against a parsed ground truth: the detections alone, on a pool
// when the count allows (a pool that cannot be built: here).
PyResult<CocoDetections> parse_detections(DetectionsSource source, DtArea dt_area, DtIds ids,
                                          std::size_t workers);

// Stage 2 without ground-truth caches. A pool that cannot be built is an
// InvalidConfig error. In strict parity a detection on an image the ground
// truth lacks is refused first, as the reference's result loader does; in
// corrected parity a category or annotation id the ground truth repeated.
// `notices` receives what the detections name that the ground truth lacks
// (`warn_detection_notices` once the lock is back).
Result<EvalGrid, EvalError> run_evaluation(const KernelSpec& spec, const Dataset& dataset,
                                           const CocoDetections& detections, const EvaluateParams& params,
                                           ParityMode parity, std::size_t workers, DetectionNotices& notices);

// Stage 2 reading and filling a dataset handle's caches (segm, boundary).
Result<EvalGrid, EvalError> run_evaluation_cached(const KernelSpec& spec, const Dataset& dataset,
                                                  const CocoDetections& detections,
                                                  const EvaluateParams& params, ParityMode parity,
                                                  similarity::BoundaryGtCache* boundary_cache,
                                                  similarity::SegmGtCache* segm_cache, std::size_t workers,
                                                  DetectionNotices& notices);

// Accumulation on a pool of `workers` (sequential for 0, or when the pool
// cannot be built).
Result<Accumulated, EvalError> accumulate_in_pool(const EvalGrid& grid, const AccumulateParams& params,
                                                  std::size_t workers);

// Stage 3: default grids, the ladder, and the detection or keypoints plan.
Result<Summary, EvalError> accumulate_and_summarize(const EvalGrid& grid, bool keypoints, ParityMode parity,
                                                    std::span<const std::uint64_t> ladder,
                                                    std::size_t workers);

namespace pipeline_detail {
struct Releasable {
  virtual ~Releasable() = default;
};
template <class T>
struct Held final : Releasable {
  explicit Held(T&& v) : value(std::move(v)) {}
  T value;
};
void start_release(std::unique_ptr<Releasable> held);
}  // namespace pipeline_detail

// Frees `value`, large values the call no longer reads (its inputs and its
// grid, once accumulated). With 2 or more workers this runs on a thread of
// its own, after the call returns, so that the call does not wait for
// millions of small blocks to be freed; otherwise at once, on the calling
// thread.
template <class T>
void release_after(T&& value, std::size_t workers) {
  static_assert(!std::is_lvalue_reference_v<T>, "the value is taken over");
  if (workers < 2) {
    T gone = std::move(value);
    return;
  }
  pipeline_detail::start_release(std::make_unique<pipeline_detail::Held<T>>(std::move(value)));
}

// Waits until the releases handed over by earlier calls have finished, so
// that a call never holds its inputs beside an earlier call's leftovers.
void wait_for_releases();

// The evaluation parameters of the summary paths: default IoU grid, the
// kind's default area rows, the largest ladder entry as cap, no retention.
struct SummaryParams {
  std::vector<AreaRange> area_ranges;
  EvaluateParams params;
};
SummaryParams summary_params(const KernelSpec& spec, std::span<const std::uint64_t> ladder, bool use_cats);

}  // namespace tolmark::ffi
