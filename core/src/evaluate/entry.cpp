#include "core/src/evaluate/entry.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

Result<EvalGrid, EvalError> run_evaluate_segm_cached(const Dataset& dataset, const CocoDetections& detections,
                                                     const EvaluateParams& params, ParityMode parity,
                                                     SegmGtCache* cache) {
  const SegmCachedSimilarity sim(segm_handle(cache));
  return evaluate_with_segm_cached(dataset, detections, params, parity, sim);
}

Result<EvalGrid, EvalError> run_evaluate_parallel_segm_cached(ThreadPool* pool, const Dataset& dataset,
                                                              const CocoDetections& detections,
                                                              const EvaluateParams& params, ParityMode parity,
                                                              SegmGtCache* cache) {
  const SegmCachedSimilarity sim(segm_handle(cache));
  return evaluate_parallel_segm_cached(pool, dataset, detections, params, parity, sim);
}

Result<EvalGrid, EvalError> run_evaluate_boundary_cached(const Dataset& dataset, const CocoDetections& detections,
                                                         const EvaluateParams& params, ParityMode parity,
                                                         BoundaryGtCache* cache, double dilation_ratio) {
  auto sim = boundary_state(cache, dilation_ratio);
  return evaluate_with_boundary_cached(dataset, detections, params, parity, *sim);
}

Result<EvalGrid, EvalError> run_evaluate_parallel_boundary_cached(ThreadPool* pool, const Dataset& dataset,
                                                                  const CocoDetections& detections,
                                                                  const EvaluateParams& params,
                                                                  ParityMode parity, BoundaryGtCache* cache,
                                                                  double dilation_ratio) {
  auto sim = boundary_state(cache, dilation_ratio);
  return evaluate_parallel_boundary_cached(pool, dataset, detections, params, parity, *sim);
}

Result<EvalGrid, EvalError> run_evaluate_keypoints(const Dataset& dataset, const CocoDetections& detections,
                                                   const EvaluateParams& params, ParityMode parity,
                                                   SigmaTable sigmas) {
  return evaluate_with_keypoints(dataset, detections, params, parity, sigmas);
}

Result<EvalGrid, EvalError> run_evaluate_parallel_keypoints(ThreadPool* pool, const Dataset& dataset,
                                                            const CocoDetections& detections,
                                                            const EvaluateParams& params, ParityMode parity,
                                                            SigmaTable sigmas) {
  return evaluate_parallel_keypoints(pool, dataset, detections, params, parity, sigmas);
}

Result<EvalGrid, EvalError> evaluate_instances(ThreadPool* pool, const Dataset& dataset,
                                               const CocoDetections& detections, const EvaluateParams& params,
                                               ParityMode parity, const KindOptions& o) {
  static const SigmaTable kNoSigmas;
  switch (o.kind) {
    case KernelKind::Bbox:
      return pool ? evaluate_parallel_bbox(pool, dataset, detections, params, parity)
                  : evaluate_with_bbox(dataset, detections, params, parity);
    case KernelKind::Keypoints: {
      SigmaTable copy = o.sigmas ? *o.sigmas : kNoSigmas;
      return pool ? run_evaluate_parallel_keypoints(pool, dataset, detections, params, parity, std::move(copy))
                  : run_evaluate_keypoints(dataset, detections, params, parity, std::move(copy));
    }
    case KernelKind::Segm:
      return pool ? run_evaluate_parallel_segm_cached(pool, dataset, detections, params, parity, o.segm_cache)
                  : run_evaluate_segm_cached(dataset, detections, params, parity, o.segm_cache);
    case KernelKind::Boundary:
      return pool ? run_evaluate_parallel_boundary_cached(pool, dataset, detections, params, parity,
                                                          o.boundary_cache, o.dilation_ratio)
                  : run_evaluate_boundary_cached(dataset, detections, params, parity, o.boundary_cache,
                                                 o.dilation_ratio);
  }
  return err(EvalError::invalid_config("unknown kernel kind"));
}

Result<EvalGrid, EvalError> evaluate_instances_on(std::size_t n_workers, const PoolBuilder& build_pool,
                                                  const Dataset& dataset, const CocoDetections& detections,
                                                  const EvaluateParams& params, ParityMode parity,
                                                  const KindOptions& options) {
  if (n_workers == 0) return evaluate_instances(nullptr, dataset, detections, params, parity, options);
  auto built = build_pool(n_workers);
  if (!built.ok()) return err(EvalError::invalid_config(std::move(built).error()));
  std::unique_ptr<ThreadPool> pool = std::move(built).value();
  if (!pool) return err(EvalError::invalid_config("no pool was built"));
  ThreadPool* p = pool.get();
  return p->install([&] { return evaluate_instances(p, dataset, detections, params, parity, options); });
}

}  // namespace tolmark
