// The six similarity kinds of the streaming evaluator and their builders:
// bbox, segm, boundary and keypoints, and segm and boundary reading a
// dataset handle's ground-truth caches. The cached kinds share their type
// with the plain ones and differ only in the cache their similarity holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/src/evaluate/internal/kinds.hpp"
#include "core/src/evaluate/internal/mask_kinds.hpp"
#include "core/src/stream/internal/streaming.hpp"

namespace tolmark {

using BboxStreamingEvaluator = StreamingEvaluator<BboxKind>;
// The mask kinds keep a similarity object for its per-thread workspaces,
// with no cache in the plain kinds.
using SegmStreamingEvaluator = StreamingEvaluator<SegmKind, SegmCachedSimilarity>;
using BoundaryStreamingEvaluator = StreamingEvaluator<BoundaryKind, BoundaryCachedSimilarity>;
using KeypointsStreamingEvaluator = StreamingEvaluator<KeypointsKind, SigmaTable>;

// Instantiated once, in streaming_kinds.cpp: each is a large template over
// the kernel, and every unit that names one would otherwise compile it again.
extern template class StreamingEvaluator<BboxKind>;
extern template class StreamingEvaluator<SegmKind, SegmCachedSimilarity>;
extern template class StreamingEvaluator<BoundaryKind, BoundaryCachedSimilarity>;
extern template class StreamingEvaluator<KeypointsKind, SigmaTable>;

Result<BboxStreamingEvaluator, EvalError> make_bbox_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                              ParityMode parity, std::uint64_t budget,
                                                              double soft_warn_fraction = 0.8);
Result<SegmStreamingEvaluator, EvalError> make_segm_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                              ParityMode parity, std::uint64_t budget,
                                                              double soft_warn_fraction = 0.8);
Result<BoundaryStreamingEvaluator, EvalError> make_boundary_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                                      ParityMode parity, std::uint64_t budget,
                                                                      double dilation_ratio,
                                                                      double soft_warn_fraction = 0.8);
// A keypoints evaluator that owns its sigma table (empty: the kernel's default).
Result<KeypointsStreamingEvaluator, EvalError> make_keypoints_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                                       ParityMode parity, std::uint64_t budget,
                                                                       SigmaTable sigmas,
                                                                       double soft_warn_fraction = 0.8);

// The cached kinds, built for a background evaluator over a dataset handle:
// the handle's cache is shared (a null cache evaluates without one) and the
// rank is set at construction.
Result<SegmStreamingEvaluator, EvalError> make_segm_cached_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                                     ParityMode parity, std::uint64_t budget,
                                                                     std::shared_ptr<SegmGtCache> cache,
                                                                     std::optional<std::uint32_t> rank_id,
                                                                     double soft_warn_fraction = 0.8);
Result<BoundaryStreamingEvaluator, EvalError> make_boundary_cached_evaluator(
    Dataset dataset, OwnedEvaluateParams params, ParityMode parity, std::uint64_t budget,
    std::shared_ptr<BoundaryGtCache> cache, double dilation_ratio, std::optional<std::uint32_t> rank_id,
    double soft_warn_fraction = 0.8);

}  // namespace tolmark
