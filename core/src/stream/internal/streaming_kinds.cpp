/*
 * Builds the streaming evaluators for boxes, masks, boundaries and keypoints, and holds the single
 * instantiation of their class template. Each builder makes a kind object for the kernel and, for
 * all but boxes, a shared similarity object or sigma table that the kind refers to by raw pointer.
 * The same shared pointer goes into create next to the kind, so the evaluator can own what its
 * kind points at. Plain and cached mask builders meet in segm_with and boundary_with, and the
 * cached ones then set the rank on the finished evaluator.
 */
#include "core/src/stream/internal/streaming_kinds.hpp"

#include <utility>

namespace tolmark {

// These definitions answer the extern template declarations in the header: a unit that includes it
// links to the code emitted here. A new kind needs a line in both places, or its users either
// compile it themselves or fail to link.
template class StreamingEvaluator<BboxKind>;
template class StreamingEvaluator<SegmKind, SegmCachedSimilarity>;
template class StreamingEvaluator<BoundaryKind, BoundaryCachedSimilarity>;
template class StreamingEvaluator<KeypointsKind, SigmaTable>;

Result<BboxStreamingEvaluator, EvalError> make_bbox_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                              ParityMode parity, std::uint64_t budget,
                                                              double soft_warn_fraction) {
  return BboxStreamingEvaluator::create(std::move(dataset), std::move(params), parity, budget, KernelKind::Bbox,
                                        BboxKind{}, nullptr, soft_warn_fraction);
}

namespace {

Result<SegmStreamingEvaluator, EvalError> segm_with(Dataset dataset, OwnedEvaluateParams params, ParityMode parity,
                                                    std::uint64_t budget, CacheHandle<SegmGtCache> cache,
                                                    double soft_warn_fraction) {
  auto sim = std::make_shared<const SegmCachedSimilarity>(std::move(cache));
  // The raw pointer has to be taken before sim is moved into create. Written inside that call,
  // sim.get() could run after the move and yield null, since C++ leaves the order of arguments
  // open.
  SegmKind kind{sim.get()};
  return SegmStreamingEvaluator::create(std::move(dataset), std::move(params), parity, budget, KernelKind::Segm,
                                        kind, std::move(sim), soft_warn_fraction);
}

Result<BoundaryStreamingEvaluator, EvalError> boundary_with(Dataset dataset, OwnedEvaluateParams params,
                                                            ParityMode parity, std::uint64_t budget,
                                                            std::shared_ptr<const BoundaryCachedSimilarity> sim,
                                                            double soft_warn_fraction) {
  // The ratio is read back from the similarity, so the kind and the similarity cannot disagree on
  // it. As with segm, this must come before sim is moved.
  BoundaryKind kind{sim.get(), sim->dilation_ratio()};
  return BoundaryStreamingEvaluator::create(std::move(dataset), std::move(params), parity, budget,
                                            KernelKind::Boundary, kind, std::move(sim), soft_warn_fraction);
}

}  // namespace

Result<SegmStreamingEvaluator, EvalError> make_segm_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                              ParityMode parity, std::uint64_t budget,
                                                              double soft_warn_fraction) {
  return segm_with(std::move(dataset), std::move(params), parity, budget, CacheHandle<SegmGtCache>::none(),
                   soft_warn_fraction);
}

Result<BoundaryStreamingEvaluator, EvalError> make_boundary_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                                      ParityMode parity, std::uint64_t budget,
                                                                      double dilation_ratio,
                                                                      double soft_warn_fraction) {
  return boundary_with(std::move(dataset), std::move(params), parity, budget,
                       std::make_shared<const BoundaryCachedSimilarity>(dilation_ratio), soft_warn_fraction);
}

Result<KeypointsStreamingEvaluator, EvalError> make_keypoints_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                                       ParityMode parity, std::uint64_t budget,
                                                                       SigmaTable sigmas, double soft_warn_fraction) {
  // The table moves to the heap, so its address stays the same when the evaluator that shares it
  // is moved or copied, and the raw pointer in the kind stays valid as long as one owner is left.
  auto table = std::make_shared<const SigmaTable>(std::move(sigmas));
  KeypointsKind kind{table.get()};
  return KeypointsStreamingEvaluator::create(std::move(dataset), std::move(params), parity, budget,
                                             KernelKind::Keypoints, kind, std::move(table), soft_warn_fraction);
}

Result<SegmStreamingEvaluator, EvalError> make_segm_cached_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                                     ParityMode parity, std::uint64_t budget,
                                                                     std::shared_ptr<SegmGtCache> cache,
                                                                     std::optional<std::uint32_t> rank_id,
                                                                     double soft_warn_fraction) {
  // A failed build returns its error here, so with_rank receives only a finished evaluator.
  TOLMARK_ASSIGN_OR_RETURN(auto ev, segm_with(std::move(dataset), std::move(params), parity, budget,
                                  CacheHandle<SegmGtCache>::shared(std::move(cache)), soft_warn_fraction));
  return SegmStreamingEvaluator::with_rank(std::move(ev), rank_id);
}

Result<BoundaryStreamingEvaluator, EvalError> make_boundary_cached_evaluator(
    Dataset dataset, OwnedEvaluateParams params, ParityMode parity, std::uint64_t budget,
    std::shared_ptr<BoundaryGtCache> cache, double dilation_ratio, std::optional<std::uint32_t> rank_id,
    double soft_warn_fraction) {
  std::shared_ptr<const BoundaryCachedSimilarity> sim =
      BoundaryCachedSimilarity::shared(std::move(cache), dilation_ratio);
  TOLMARK_ASSIGN_OR_RETURN(auto ev, boundary_with(std::move(dataset), std::move(params), parity, budget, std::move(sim),
                                      soft_warn_fraction));
  return BoundaryStreamingEvaluator::with_rank(std::move(ev), rank_id);
}

}  // namespace tolmark
