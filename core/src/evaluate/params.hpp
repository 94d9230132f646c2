// Parameters of one instance evaluation and the parity switch beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolmark {

// "strict" reproduces the reference evaluator quirk for quirk; "corrected"
// departs from it wherever a quirk is named and corrected.
enum class ParityMode : std::uint8_t { Strict = 0, Corrected = 1 };

constexpr std::string_view parity_mode_name(ParityMode m) {
  return m == ParityMode::Strict ? "strict" : "corrected";
}

// One area bucket, closed at both ends. `index` is the builder's ordinal of
// the range; the kernel never reads it.
struct AreaRange {
  std::uint64_t index = 0;
  double lo = 0.0;
  double hi = 0.0;
  friend bool operator==(const AreaRange&, const AreaRange&) = default;
};

// The borrowed parameters of one kernel call. The caller owns the lists and
// keeps them alive for the whole evaluation; the kernel does not validate them.
struct EvaluateParams {
  std::span<const double> iou_thresholds;
  std::span<const AreaRange> area_ranges;
  std::size_t max_dets_per_image = 100;
  bool use_cats = true;
  bool retain_iou = false;
  bool retain_meta = false;
};

// The owned form kept by long-lived evaluators. It has no `retain_meta`:
// every kernel call made from it passes false.
struct OwnedEvaluateParams {
  std::vector<double> iou_thresholds;
  std::vector<AreaRange> area_ranges;
  std::uint64_t max_dets_per_image = 100;
  bool use_cats = true;
  bool retain_iou = false;

  EvaluateParams view() const {
    EvaluateParams p;
    p.iou_thresholds = iou_thresholds;
    p.area_ranges = area_ranges;
    p.max_dets_per_image = static_cast<std::size_t>(max_dets_per_image);
    p.use_cats = use_cats;
    p.retain_iou = retain_iou;
    p.retain_meta = false;
    return p;
  }
};

// The four COCO area buckets (all, small, medium, large), numbered 0..3.
std::vector<AreaRange> default_area_ranges();
// The three keypoint buckets (all, medium, large), numbered 0..2.
std::vector<AreaRange> default_keypoint_area_ranges();

// linspace(0.5, 0.95, 10) and linspace(0.0, 1.0, 101), built once per process.
std::span<const double> default_iou_thresholds();
std::span<const double> default_recall_thresholds();

}  // namespace tolmark
