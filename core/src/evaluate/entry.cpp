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
CacheHandle<SegmGtCache> segm_handle(SegmGtCache* c) {
  return c ? CacheHandle<SegmGtCache>::borrowed(*c) : CacheHandle<SegmGtCache>::none();
}
std::unique_ptr<BoundaryCachedSimilarity> boundary_state(BoundaryGtCache* c, double ratio) {
  return c ? BoundaryCachedSimilarity::borrowed(*c, ratio) : std::make_unique<BoundaryCachedSimilarity>(ratio);
}
}  // namespace

Status<EvalError> check_detection_images(const Dataset& dataset, const CocoDetections& detections) {
  if (detections.empty()) return Unit{};
  std::vector<std::int64_t> ids;
  ids.reserve(dataset.images().size());
  for (const ImageMeta& im : dataset.images()) ids.push_back(im.id);
  std::sort(ids.begin(), ids.end());
  // One lookup per image the detections name; positions ascend within one.
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [image_id, positions] : detections.by_image()) {
    if (positions.empty() || std::binary_search(ids.begin(), ids.end(), image_id)) continue;
    first = std::min(first, positions.front());
  }
  if (first == std::numeric_limits<std::uint64_t>::max()) return Unit{};
  const CocoDetection& d = detections.detections()[first];
  return err(EvalError::invalid_annotation(
      "DT id=" + std::to_string(d.id) + " on image " + std::to_string(d.image_id) + ": detection " +
      std::to_string(first) +
      " names an image the ground truth lacks; strict parity refuses such results, as the reference's "
      "loadRes does (\"Results do not correspond to current coco set\")"));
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
                                               ParityMode parity, const KindOptions& o) {
  static const SigmaTable kNoSigmas;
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
  return err(EvalError::invalid_config("unknown kernel kind"));
}

Result<EvalGrid, EvalError> evaluation_pool_failure(std::string text) {
  return err(EvalError::invalid_config(std::move(text)));
}

}  // namespace tolmark
