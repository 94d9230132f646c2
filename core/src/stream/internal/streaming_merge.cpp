/*
 * Turns the partial blobs of several ranks into one evaluator ready to finalize. The overload that
 * owns its blobs makes views of them and hands over to the overload taking views, which resolves
 * the kind name, refuses an empty list, builds an evaluator for that kind and lets fill apply the
 * ladder and merge. Any failing step returns its error at once, so a caller gets either a fully
 * merged evaluator or none.
 */
#include "core/src/stream/internal/streaming_merge.hpp"

#include <memory>

namespace tolmark {

// Takes the cap and both flags from the caller and fixes the rest, so ranks that build their
// evaluators from these same parameters match the merge. Area ranges differ by kind: only
// keypoints has its own set.
OwnedEvaluateParams merge_params(KernelKind kind, std::uint64_t max_dets_per_image, bool use_cats, bool retain_iou) {
  OwnedEvaluateParams p;
  const auto t = default_iou_thresholds();
  p.iou_thresholds.assign(t.begin(), t.end());
  p.area_ranges = kind == KernelKind::Keypoints ? default_keypoint_area_ranges() : default_area_ranges();
  p.max_dets_per_image = max_dets_per_image;
  p.use_cats = use_cats;
  p.retain_iou = retain_iou;
  return p;
}

std::vector<std::uint64_t> default_ladder(KernelKind kind) {
  if (kind == KernelKind::Keypoints) return {20};
  return {1, 10, 100};
}

namespace {

// GCC 12 reports the moved-from shared_ptr inside the variant as maybe
// uninitialized when the variant moves into the Result; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class Ev>
Result<MergedInstanceEvaluator, EvalError> fill(Ev ev, std::span<const std::span<const std::uint8_t>> views,
                                                std::span<const std::uint64_t> ladder) {
  // An empty ladder skips the call, which leaves the evaluator's own default in force.
  if (!ladder.empty()) TOLMARK_RETURN_IF_ERROR(ev.set_summary_ladder(ladder));
  TOLMARK_RETURN_IF_ERROR(ev.merge_partials(views));
  return MergedInstanceEvaluator(std::in_place_type<Ev>, std::move(ev));
}

#pragma GCC diagnostic pop

}  // namespace

Result<MergedInstanceEvaluator, EvalError> merge_instance_partials_core(InstanceMergeRequest r) {
  // The blobs move into a local because the views point into their buffers and must stay valid
  // until the inner call returns, while the request itself is moved on.
  const std::vector<std::vector<std::uint8_t>> partials = std::move(r.partials);
  const std::vector<std::span<const std::uint8_t>> views(partials.begin(), partials.end());
  return merge_instance_partials_core(std::move(r), views);
}

Result<MergedInstanceEvaluator, EvalError> merge_instance_partials_core(
    InstanceMergeRequest r, std::span<const std::span<const std::uint8_t>> blobs) {
  // The name is resolved before the list is looked at, so a request with a bad name and no blobs
  // reports the name. Matching is exact: "BBOX" is refused.
  const auto kind = kernel_kind_from_name(r.iou_type);
  if (!kind)
    return err(EvalError::invalid_config("invalid iou_type " + r.iou_type +
                                         "; expected 'bbox', 'segm', 'boundary', or 'keypoints'"));
  if (blobs.empty()) return err(EvalError::invalid_config(nothing_to_merge_message("merge_instance_partials")));
  OwnedEvaluateParams params = merge_params(*kind, r.max_dets_per_image, r.use_cats, r.retain_iou);
  switch (*kind) {
    case KernelKind::Bbox: {
      // Dataset and parameters can be moved in every case since just one case runs per call.
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_bbox_evaluator(std::move(r.dataset), std::move(params), r.parity_mode,
                                                r.memory_budget_bytes, r.soft_warn_fraction));
      return fill(std::move(ev), blobs, r.ladder);
    }
    case KernelKind::Segm: {
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_segm_evaluator(std::move(r.dataset), std::move(params), r.parity_mode,
                                                r.memory_budget_bytes, r.soft_warn_fraction));
      return fill(std::move(ev), blobs, r.ladder);
    }
    case KernelKind::Boundary: {
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_boundary_evaluator(std::move(r.dataset), std::move(params), r.parity_mode,
                                                    r.memory_budget_bytes, r.dilation_ratio,
                                                    r.soft_warn_fraction));
      return fill(std::move(ev), blobs, r.ladder);
    }
    case KernelKind::Keypoints: {
      // Only this kind consumes the sigmas, as only boundary reads the dilation ratio; the other
      // kinds ignore both.
      TOLMARK_ASSIGN_OR_RETURN(auto ev, make_keypoints_evaluator(std::move(r.dataset), std::move(params), r.parity_mode,
                                                     r.memory_budget_bytes, std::move(r.sigmas),
                                                     r.soft_warn_fraction));
      return fill(std::move(ev), blobs, r.ladder);
    }
  }
  // Reached only if the kind matches no case above; iou_type has not been moved from, so the
  // message can still quote it.
  return err(EvalError::invalid_config("invalid iou_type " + r.iou_type +
                                       "; expected 'bbox', 'segm', 'boundary', or 'keypoints'"));
}

}  // namespace tolmark
