// The semantic result: per-class IoU, accuracy and precision with their
// supports, mean IoU, frequency-weighted IoU, pixel accuracy and mean
// accuracy, optional per-group numbers, and the matrix they came from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/evaluate/params.hpp"
#include "semantic/src/kernel.hpp"

namespace tolmark {

struct ClassSemanticStats {
  std::uint32_t class_id = 0;
  double iou = 0.0;
  double accuracy = 0.0;
  double precision = 0.0;
  std::uint64_t n_gt_pixels = 0;  // row sum
  std::uint64_t n_dt_pixels = 0;  // column sum
};

struct GroupSemanticStats {
  std::string label;
  std::vector<std::uint32_t> member_class_ids;  // below n_classes, ascending, unique
  double miou = 0.0;
  double mean_accuracy = 0.0;
  double pixel_accuracy = 0.0;
  double fwiou = 0.0;
};

struct SemanticSummary {
  double miou = 0.0;
  double fwiou = 0.0;
  double pixel_accuracy = 0.0;
  double mean_accuracy = 0.0;
  // One entry per class, index = class id.
  std::vector<ClassSemanticStats> per_class;
  // By label in ascending byte order.
  std::map<std::string, GroupSemanticStats> per_group;
  ConfusionAccumulator confusion_matrix;
};

struct SemanticClassGroup {
  std::string label;
  std::vector<std::uint32_t> class_ids;
};

// The four headline numbers of a class list.
struct SemanticGroupMetrics {
  double miou = 0.0;
  double mean_accuracy = 0.0;
  double fwiou = 0.0;
  double pixel_accuracy = 0.0;
};

// Per-class ratios with a zero denominator are NaN under strict parity and
// 0.0 under corrected parity; the means leave such classes out in both.
// With a class filter (an empty one included) the headline numbers are
// those of summarize_group over it. Never fails.
SemanticSummary summarize_confusion(ConfusionAccumulator confusion, ParityMode parity,
                                    const std::optional<std::vector<std::uint32_t>>& class_filter = {},
                                    const std::optional<std::vector<SemanticClassGroup>>& groups = {});

// Members >= n_classes are skipped; a member listed twice counts twice.
SemanticGroupMetrics summarize_group(std::span<const std::uint32_t> members,
                                     std::uint32_t n_classes, std::span<const std::uint64_t> tp,
                                     std::span<const std::uint64_t> gt,
                                     std::span<const std::uint64_t> dt);

}  // namespace tolmark
