// The sequential per-image evaluation driver: dataset + detections +
// parameters -> EvalGrid, on the calling thread, generic over the similarity
// kind (see pair.hpp for the kind policy).
#pragma once

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/cell_occupancy/cell_occupancy.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/pair.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

// The occupancy by category (rows) of the context's grid.
CellOccupancy occupancy_by_category(const EvalContext& ctx);
// The occupancy by image (rows), for the parallel and streaming jobs.
CellOccupancy occupancy_by_image(const EvalContext& ctx, const CocoDetections& detections);
// The same rows, built image by image on `pool` (null: the calling thread).
CellOccupancy occupancy_by_image(ThreadPool* pool, const EvalContext& ctx, const CocoDetections& detections);

template <class Kind>
Result<EvalGrid, EvalError> evaluate_with(const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity, const Kind& kind) {
  EvalContext ctx = TOLMARK_TRY(make_eval_context(dataset, detections, params, parity));
  CellOccupancy occ = occupancy_by_category(ctx);
  EvalGridBuilder b(ctx.n_categories(), ctx.n_area_ranges(), ctx.n_images(), ctx.meta_retained,
                    params.retain_iou);
  b.reserve_pairs(occ.n_cells());
  PairScratch<Kind> scratch;
  PairResult pair;  // reused: its vectors keep their capacity
  for (std::size_t k = 0; k < ctx.n_categories(); ++k) {
    for (std::uint32_t i : occ.row(k)) {
      const bool evaluated = TOLMARK_TRY(evaluate_pair_into(ctx, kind, scratch, k, i, pair));
      if (evaluated) push_pair(b, k, i, std::move(pair));
    }
  }
  return std::move(b).finish();
}

}  // namespace tolmark
