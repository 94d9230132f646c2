// The instance merge entry: checks the similarity kind, builds the fresh
// evaluator with the fixed thresholds and area ranges, and folds the blobs
// into it. The caller finalizes the result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/stream/internal/streaming_kinds.hpp"

namespace tolmark {

struct InstanceMergeRequest {
  std::vector<std::vector<std::uint8_t>> partials;
  std::string iou_type;
  Dataset dataset;
  SigmaTable sigmas;
  std::uint64_t max_dets_per_image = 100;
  // The summary's ladder (largest entry max_dets_per_image); empty: the
  // kind's default.
  std::vector<std::uint64_t> ladder{};
  std::uint64_t memory_budget_bytes = 8589934592ull;
  double soft_warn_fraction = 0.8;
  double dilation_ratio = 0.02;
  bool use_cats = true;
  bool retain_iou = false;
  ParityMode parity_mode = ParityMode::Corrected;
};

// One evaluator of the kind the merge asked for; the variant index (and its
// kernel_kind()) is the tag that selects the finalize: bbox 0, segm 1,
// boundary 2, keypoints 3. The cached kinds are never built here: their
// blobs merge into a segm or boundary merge like any other.
using MergedInstanceEvaluator = std::variant<BboxStreamingEvaluator, SegmStreamingEvaluator,
                                             BoundaryStreamingEvaluator, KeypointsStreamingEvaluator>;

Result<MergedInstanceEvaluator, EvalError> merge_instance_partials_core(InstanceMergeRequest request);
// The same merge over blobs the caller keeps alive (`request.partials` is not
// read): nothing is copied before the blobs are read in place.
Result<MergedInstanceEvaluator, EvalError> merge_instance_partials_core(
    InstanceMergeRequest request, std::span<const std::span<const std::uint8_t>> blobs);

// The fixed parameters of a merge: the ten default IoU thresholds and the
// default area ranges of the kind.
OwnedEvaluateParams merge_params(KernelKind kind, std::uint64_t max_dets_per_image, bool use_cats, bool retain_iou);

// The reference's ladder of a kind: {20} for keypoints, {1, 10, 100} else.
// Without a ladder given the detection cap is 100 for every kind.
std::vector<std::uint64_t> default_ladder(KernelKind kind);

}  // namespace tolmark
