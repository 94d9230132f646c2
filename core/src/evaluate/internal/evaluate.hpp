// The evaluation driver: dataset + detections + parameters -> EvalGrid, on a
// pool or on the calling thread, generic over the similarity kind (see
// pair.hpp for the kind policy).
#pragma once

#include "core/src/base/cancel.hpp"
#include "core/src/base/result.hpp"
#include "core/src/cell_occupancy/cell_occupancy.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/internal/pair.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/evaluate/internal/cells_job.hpp"

namespace tolmark {

// The occupancy by category (rows) of the context's grid: the pairs the
// drivers visit.
CellOccupancy occupancy_by_category(const EvalContext& ctx);

// The grid is defined pair by pair in category-major order, and the first
// failing pair in that order is the error reported. The pairs are evaluated
// image by image, as the pool driver does, because an image's records
// lie together in memory; after a failure the later images are searched for
// a failing pair of a lower category, which would come first.
template <class Kind>
Result<EvalGrid, EvalError> evaluate_in_order_with(const Dataset& dataset, const CocoDetections& detections,
                                                   const EvaluateParams& params, ParityMode parity, const Kind& kind) {
  TOLMARK_ASSIGN_OR_RETURN(EvalContext ctx, make_eval_context(dataset, detections, params, parity));
  EvaluatedImages ev;
  ev.positions = all_image_positions(ctx);
  ev.images.resize(ev.positions.size());
  PairScratch<Kind> scratch;
  const std::size_t K = ctx.n_categories();
  for (std::size_t i = 0; i < ev.images.size(); ++i) {
    throw_if_cancelled();
    std::size_t failed_k = 0;
    ev.images[i] = ImageCells(&ev.lists);
    auto st = evaluate_image_into(ctx, kind, scratch, i, K, ev.images[i], &ev.storage, failed_k);
    if (st.ok()) continue;
    EvalError first = std::move(st).error();
    ImageCells discard;
    for (std::size_t later = i + 1; later < ev.images.size() && failed_k > 0; ++later) {
      discard = ImageCells{};
      std::size_t k = 0;
      auto again = evaluate_image_into(ctx, kind, scratch, later, failed_k, discard, &ev.storage, k);
      if (!again.ok()) {
        first = std::move(again).error();
        failed_k = k;
      }
    }
    return err(std::move(first));
  }
  return scatter_cells(nullptr, ctx, std::move(ev));
}

// The grid of one evaluation on `pool` (null: in order on the calling
// thread). The grid is the same either way.
template <class Kind>
Result<EvalGrid, EvalError> evaluate_with(ThreadPool* pool, const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity, const Kind& kind) {
  if (pool == nullptr) return evaluate_in_order_with(dataset, detections, params, parity, kind);
  return evaluate_image_jobs_with(pool, dataset, detections, params, parity, kind);
}

}  // namespace tolmark
