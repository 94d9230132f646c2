/*
 * Maps a batch's image ids to positions on the dataset's image axis, and carries one evaluation
 * context from batch to batch. Binding compares the call's inputs with a stored key, rebuilds
 * context and key together on a mismatch, then points the context at the current arguments. The
 * returned pointer refers to that held context, so a later bind changes what it shows.
 */
#include "core/src/evaluate/internal/streaming_cells.hpp"

#include <algorithm>

#include "core/src/cell_occupancy/cell_occupancy.hpp"

namespace tolmark {

std::vector<std::uint32_t> image_positions_of(const EvalContext& ctx, std::span<const std::int64_t> image_ids) {
  std::vector<std::int64_t> wanted(image_ids.begin(), image_ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::uint32_t> positions;
  positions.reserve(wanted.size());
  auto from = ctx.image_ids.begin();
  for (std::int64_t id : wanted) {
    // Both lists ascend, so each search resumes where the last ended. With axis 3, 5, 5, 9, wanted
    // ids 5 and 9 give positions 1, 2, 3; an absent id yields an empty range.
    auto [lo, hi] = std::equal_range(from, ctx.image_ids.end(), id);
    for (auto it = lo; it != hi; ++it)
      positions.push_back(saturate_u32(static_cast<std::size_t>(it - ctx.image_ids.begin())));
    from = hi;
  }
  return positions;
}

bool StreamingBatchContext::matches(const Dataset& dataset, const EvaluateParams& params, ParityMode parity) const {
  // Lists are compared by address, so equal copies stored elsewhere force a rebuild.
  return key_ && &key_->dataset.images() == &dataset.images() &&
         &key_->dataset.categories() == &dataset.categories() && key_->dataset.federated() == dataset.federated() &&
         key_->parity == parity && key_->use_cats == params.use_cats &&
         key_->retain_iou == params.retain_iou && key_->retain_meta == params.retain_meta &&
         key_->max_dets_per_image == params.max_dets_per_image && key_->n_area_ranges == params.area_ranges.size() &&
         key_->n_iou_thresholds == params.iou_thresholds.size();
}

Result<const EvalContext*, EvalError> StreamingBatchContext::bind(const Dataset& dataset, const CocoDetections& batch,
                                                                  const EvaluateParams& params, ParityMode parity) {
  if (!matches(dataset, params, parity)) {
    // Cleared first, so after a failed build the next call cannot match.
    key_.reset();
    ctx_.reset();
    TOLMARK_ASSIGN_OR_RETURN(EvalContext built, make_eval_context(dataset, batch, params, parity));
    ++builds_;
    ctx_.emplace(std::move(built));
    key_.emplace(Key{dataset, parity, params.use_cats, params.retain_iou, params.retain_meta,
                     params.max_dets_per_image, params.area_ranges.size(), params.iou_thresholds.size()});
  }
  // This batch's references; every other field follows from the key.
  ctx_->dataset = &dataset;
  // Needed on reuse too, because unbind nulls this pointer.
  ctx_->detections = &batch;
  ctx_->params = params;
  return &*ctx_;
}

}  // namespace tolmark
