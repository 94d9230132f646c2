// The stages of an instance evaluation, run with the interpreter lock
// released: parse, evaluate, accumulate (and summarize). Each stage with a
// worker count of 2 or more builds its own pool and drops it when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/accumulate.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/segm.hpp"
#include "core/src/summarize.hpp"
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
// ground-truth error hides a detection error.
PyResult<ParsedInputs> parse_gt_and_detections(std::string_view gt_json, DetectionsSource source,
                                               DtArea dt_area, std::size_t workers);

// Stage 2 without ground-truth caches. A pool that cannot be built is an
// InvalidConfig error.
Result<EvalGrid, EvalError> run_evaluation(const KernelSpec& spec, const Dataset& dataset,
                                           const CocoDetections& detections, const EvaluateParams& params,
                                           ParityMode parity, std::size_t workers);

// Stage 2 reading and filling a dataset handle's caches (segm, boundary).
Result<EvalGrid, EvalError> run_evaluation_cached(const KernelSpec& spec, const Dataset& dataset,
                                                  const CocoDetections& detections,
                                                  const EvaluateParams& params, ParityMode parity,
                                                  similarity::BoundaryGtCache* boundary_cache,
                                                  similarity::SegmGtCache* segm_cache, std::size_t workers);

// Accumulation on a pool of `workers` (sequential for 0, or when the pool
// cannot be built). `meanwhile`, when given, runs beside it on the pool (on
// the calling thread afterwards without one): the release of values that
// the accumulation does not read.
Result<Accumulated, EvalError> accumulate_in_pool(const EvalGrid& grid, const AccumulateParams& params,
                                                  std::size_t workers,
                                                  const std::function<void()>& meanwhile = {});

// Stage 3: default grids, the ladder, and the detection or keypoints plan.
Result<Summary, EvalError> accumulate_and_summarize(const EvalGrid& grid, bool keypoints, ParityMode parity,
                                                    std::span<const std::uint64_t> ladder,
                                                    std::size_t workers,
                                                    const std::function<void()>& meanwhile = {});

// The release of a call's grid, the last large value it holds: with 2 or
// more workers on a thread of its own, so that the call returns without
// waiting for millions of cells to be freed; otherwise at once, on the
// calling thread. One such release runs at a time: the next waits for it.
void release_grid(EvalGrid&& grid, std::size_t workers);

// Waits until the release handed over by an earlier call has finished, so
// that a call never holds its inputs beside an earlier call's grid.
void wait_for_released_grid();

// The evaluation parameters of the summary paths: default IoU grid, the
// kind's default area rows, the largest ladder entry as cap, no retention.
struct SummaryParams {
  std::vector<AreaRange> area_ranges;
  EvaluateParams params;
};
SummaryParams summary_params(const KernelSpec& spec, std::span<const std::uint64_t> ladder, bool use_cats);

}  // namespace tolmark::ffi
