/*
 * Checks the inputs of an evaluation and hands them to the driver of the requested kind.
 * `evaluate_instances` runs the checks first, so no driver starts on refused input, then switches
 * on the kind; the segm and boundary routes wrap an optional caller's cache in a similarity object
 * that lives for that one call. The image checks share one pattern: collect the ground truth's
 * image ids, sort them, and look each detection's image up by binary search.
 */
#include "core/src/evaluate/entry.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/src/evaluate/internal/kinds.hpp"
#include "core/src/evaluate/internal/mask_kinds.hpp"

namespace tolmark {

namespace {
// A given cache is only borrowed, so the caller keeps ownership and it must outlive the
// evaluation.
CacheHandle<SegmGtCache> segm_handle(SegmGtCache* c) {
  return c ? CacheHandle<SegmGtCache>::borrowed(*c) : CacheHandle<SegmGtCache>::none();
}
// Without a cache the state is built from the ratio alone; both cases come back as a `unique_ptr`,
// so the caller treats them alike.
std::unique_ptr<BoundaryCachedSimilarity> boundary_state(BoundaryGtCache* c, double ratio) {
  return c ? BoundaryCachedSimilarity::borrowed(*c, ratio) : std::make_unique<BoundaryCachedSimilarity>(ratio);
}
}  // namespace

EvalError unknown_image_error(const std::string& subject) {
  return EvalError::invalid_annotation(
      subject +
      " names an image the ground truth lacks; strict parity refuses such results, as the reference's "
      "loadRes does (\"Results do not correspond to current coco set\")");
}

// The order is what the binary searches in this code rely on; repeated ids are kept and do no harm
// to a lookup.
std::vector<std::int64_t> sorted_image_ids(const Dataset& dataset) {
  std::vector<std::int64_t> ids;
  ids.reserve(dataset.images().size());
  for (const ImageMeta& im : dataset.images()) ids.push_back(im.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// `known_ids` must be ascending, or the binary search can miss an id that is present and refuse a
// valid detection.
Status<EvalError> check_detection_images(std::span<const std::int64_t> known_ids,
                                         const CocoDetections& detections, ParityMode parity) {
  return check_detection_images_by(detections, parity, [&](std::int64_t id) {
    return std::binary_search(known_ids.begin(), known_ids.end(), id);
  });
}

Status<EvalError> check_detection_images(const Dataset& dataset, const CocoDetections& detections,
                                         ParityMode parity) {
  // Repeats the test made further down so that the ids are not collected and sorted when there is
  // nothing to check.
  if (parity != ParityMode::Strict || detections.empty()) return Unit{};
  const std::vector<std::int64_t> ids = sorted_image_ids(dataset);
  return check_detection_images(ids, detections, parity);
}

Status<EvalError> check_evaluation_inputs(const Dataset& dataset, const CocoDetections& detections,
                                          ParityMode parity, bool use_cats, DetectionNotices* notices) {
  // Comes before the early return for empty detections, so the ground truth is refused even when
  // there is nothing to evaluate against it.
  if (parity == ParityMode::Corrected) TOLMARK_RETURN_IF_ERROR(refuse_for_corrected_parity(dataset));
  // On this return, as on a refusal, `*notices` is left as the caller passed it. Corrected parity
  // goes on only when notices are wanted.
  if (detections.empty() || (parity != ParityMode::Strict && notices == nullptr)) return Unit{};
  const std::vector<std::int64_t> images = sorted_image_ids(dataset);
  // Passes at once under corrected parity; the unknown images then show up in the notices instead.
  TOLMARK_RETURN_IF_ERROR(check_detection_images(images, detections, parity));
  if (notices != nullptr) {
    const std::vector<std::int64_t> categories = sorted_category_ids(dataset);
    const CategoryIdTest known_category(categories);
    *notices = gather_detection_notices(
        detections, parity, use_cats,
        [&](std::int64_t id) { return std::binary_search(images.begin(), images.end(), id); }, known_category);
  }
  return Unit{};
}

Result<EvalGrid, EvalError> run_evaluate_segm_cached(ThreadPool* pool, const Dataset& dataset,
                                                     const CocoDetections& detections, const EvaluateParams& params,
                                                     ParityMode parity, SegmGtCache* cache) {
  const SegmCachedSimilarity sim(segm_handle(cache));
  return evaluate_segm_cached(pool, dataset, detections, params, parity, sim);
}

Result<EvalGrid, EvalError> run_evaluate_boundary_cached(ThreadPool* pool, const Dataset& dataset,
                                                         const CocoDetections& detections,
                                                         const EvaluateParams& params, ParityMode parity,
                                                         BoundaryGtCache* cache, double dilation_ratio) {
  // `sim` owns the similarity state, which must stay alive until the driver returns.
  auto sim = boundary_state(cache, dilation_ratio);
  return evaluate_boundary_cached(pool, dataset, detections, params, parity, *sim);
}

Result<EvalGrid, EvalError> run_evaluate_keypoints(ThreadPool* pool, const Dataset& dataset,
                                                   const CocoDetections& detections, const EvaluateParams& params,
                                                   ParityMode parity, SigmaTable sigmas) {
  return evaluate_keypoints(pool, dataset, detections, params, parity, sigmas);
}

Result<EvalGrid, EvalError> evaluate_instances(ThreadPool* pool, const Dataset& dataset,
                                               const CocoDetections& detections, const EvaluateParams& params,
                                               ParityMode parity, const KindOptions& o,
                                               DetectionNotices* notices) {
  // Stands in when the caller gives no sigmas; being static, it is built once and shared by later
  // calls.
  static const SigmaTable kNoSigmas;
  TOLMARK_RETURN_IF_ERROR(check_evaluation_inputs(dataset, detections, parity, params.use_cats, notices));
  switch (o.kind) {
    case KernelKind::Bbox:
      return evaluate_bbox(pool, dataset, detections, params, parity);
    case KernelKind::Keypoints:
      return run_evaluate_keypoints(pool, dataset, detections, params, parity, o.sigmas ? *o.sigmas : kNoSigmas);
    case KernelKind::Segm:
      return run_evaluate_segm_cached(pool, dataset, detections, params, parity, o.segm_cache);
    case KernelKind::Boundary:
      return run_evaluate_boundary_cached(pool, dataset, detections, params, parity, o.boundary_cache,
                                          o.dilation_ratio);
  }
  // Reached only when `kind` holds a value outside the cases above. With no `default`, a compiler
  // can warn about an enumerator the switch does not handle.
  return err(EvalError::invalid_config("unknown kernel kind"));
}

Result<EvalGrid, EvalError> evaluation_pool_failure(std::string text) {
  return err(EvalError::invalid_config(std::move(text)));
}

}  // namespace tolmark
