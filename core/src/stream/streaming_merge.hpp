// The instance merge entry: checks the similarity kind, builds the fresh
// evaluator with the fixed thresholds and area ranges, and folds the blobs
// into it. The caller finalizes the result.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/src/evaluate/kinds.hpp"
#include "core/src/stream/streaming.hpp"

namespace tolmark {

using BboxStreamingEvaluator = StreamingEvaluator<BboxKind>;
using KeypointsStreamingEvaluator = StreamingEvaluator<KeypointsKind, SigmaTable>;

// A keypoints evaluator that owns its sigma table (empty: the kernel's default).
Result<KeypointsStreamingEvaluator, EvalError> make_keypoints_evaluator(Dataset dataset, OwnedEvaluateParams params,
                                                                       ParityMode parity, std::uint64_t budget,
                                                                       SigmaTable sigmas,
                                                                       double soft_warn_fraction = 0.8);

struct InstanceMergeRequest {
  std::vector<std::vector<std::uint8_t>> partials;
  std::string iou_type;
  Dataset dataset;
  SigmaTable sigmas;
  std::uint64_t max_dets_per_image = 100;
  std::uint64_t memory_budget_bytes = 8589934592ull;
  double soft_warn_fraction = 0.8;
  double dilation_ratio = 0.02;
  bool use_cats = true;
  bool retain_iou = false;
  ParityMode parity_mode = ParityMode::Corrected;
};

// One evaluator of the kind the merge asked for; its kernel_kind() is the
// tag that selects the finalize. The segm and boundary evaluators join when
// their similarity kinds do.
using MergedInstanceEvaluator = std::variant<BboxStreamingEvaluator, KeypointsStreamingEvaluator>;

Result<MergedInstanceEvaluator, EvalError> merge_instance_partials_core(InstanceMergeRequest request);

// The fixed parameters of a merge: the ten default IoU thresholds and the
// default area ranges of the kind.
OwnedEvaluateParams merge_params(KernelKind kind, std::uint64_t max_dets_per_image, bool use_cats, bool retain_iou);

}  // namespace tolmark
