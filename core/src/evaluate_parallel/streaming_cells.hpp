// The cell job of a streaming batch update: the batch's detections against
// the evaluator's whole dataset, evaluated for the batch's images only. The
// grid keeps the whole dataset's axes (image position i is the image's place
// among all dataset images by ascending id), so the evaluator's append step
// finds a batch image's cells at its usual slots; the cells of images outside
// the batch are left unevaluated rather than recomputed on every update.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/evaluate_parallel/evaluate_parallel.hpp"

namespace tolmark {

// The image positions of `ctx` that hold the listed ids, ascending and
// distinct (every position of an id the dataset lists twice); ids the
// dataset does not hold are skipped.
std::vector<std::uint32_t> image_positions_of(const EvalContext& ctx, std::span<const std::int64_t> image_ids);

// One batch update's grid, on `pool` (null: the calling thread). Metadata is
// never retained; retained IoUs follow `params`. The first error of any cell
// is returned and no grid.
template <class Kind>
Result<EvalGrid, EvalError> evaluate_streaming_batch(ThreadPool* pool, const Dataset& dataset,
                                                     const CocoDetections& batch, const OwnedEvaluateParams& params,
                                                     ParityMode parity, const Kind& kind,
                                                     std::span<const std::int64_t> batch_image_ids) {
  const EvaluateParams view = params.view();
  EvalContext ctx = TOLMARK_TRY(make_eval_context(dataset, batch, view, parity));
  EvaluatedImages cells =
      TOLMARK_TRY(evaluate_cells_job(pool, ctx, kind, image_positions_of(ctx, batch_image_ids)));
  return scatter_cells(pool, ctx, std::move(cells));
}

}  // namespace tolmark
