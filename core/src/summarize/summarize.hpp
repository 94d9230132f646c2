// Summary statistics read off accumulated tensors: the request model, its
// resolution against the tensor axes, the fixed detection and keypoints
// plans, and the printed summary lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/records.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

// Which IoU thresholds enter a statistic.
struct IouSelector {
  enum class Kind : std::uint8_t { All, Single };
  Kind kind = Kind::All;
  double threshold = 0.0;  // Single only

  static IouSelector all() { return {Kind::All, 0.0}; }
  static IouSelector single(double x) { return {Kind::Single, x}; }
};

// Which ladder position a statistic reads.
struct MaxDetsSelector {
  enum class Kind : std::uint8_t { Last, ByValue, ByIndex, ByValueIfPresent };
  Kind kind = Kind::Last;
  std::size_t n = 0;  // the cap (ByValue, ByValueIfPresent) or the position (ByIndex)

  static MaxDetsSelector last() { return {Kind::Last, 0}; }
  static MaxDetsSelector by_value(std::size_t cap) { return {Kind::ByValue, cap}; }
  static MaxDetsSelector by_index(std::size_t i) { return {Kind::ByIndex, i}; }
  // A cap missing from the ladder gives -1.0 instead of an error, as the
  // reference evaluator does.
  static MaxDetsSelector by_value_if_present(std::size_t cap) {
    return {Kind::ByValueIfPresent, cap};
  }
};

// The area range of a statistic: its printed label and its axis position.
struct AreaSelector {
  // The position of a label no area range carries: the line reads nothing.
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  std::string label;
  std::size_t index = 0;
};

// Which categories enter the mean.
struct CategoryFilter {
  enum class Kind : std::uint8_t { All, Frequency, ByIds, ByGrouping };
  Kind kind = Kind::All;
  LvisFrequency frequency = LvisFrequency::R;  // Frequency
  std::vector<std::int64_t> ids;               // ByIds
  std::string label;                           // ByGrouping

  static CategoryFilter all() { return {}; }
  static CategoryFilter by_frequency(LvisFrequency f) {
    CategoryFilter c;
    c.kind = Kind::Frequency;
    c.frequency = f;
    return c;
  }
  static CategoryFilter by_ids(std::vector<std::int64_t> ids) {
    CategoryFilter c;
    c.kind = Kind::ByIds;
    c.ids = std::move(ids);
    return c;
  }
  static CategoryFilter by_grouping(std::string label) {
    CategoryFilter c;
    c.kind = Kind::ByGrouping;
    c.label = std::move(label);
    return c;
  }
};

enum class StatMetric : std::uint8_t { Ap, Ar };

// One requested statistic.
struct StatRequest {
  IouSelector iou;
  MaxDetsSelector max_dets;
  AreaSelector area;
  CategoryFilter categories;
  StatMetric metric = StatMetric::Ap;
  // Every position holding the selected threshold or cap enters the mean,
  // not only the first: the reference averages a repeated entry again,
  // which rounds differently (ladder [100, 100, 100]).
  bool every_match = false;
  // A threshold or area range the settings lack gives -1.0 instead of an
  // error, as the reference prints for its fixed lines.
  bool absent_is_missing = false;

  // The ten COCO keypoints statistics (area axis: all, medium, large).
  static std::vector<StatRequest> coco_keypoints_default();
};

// Optional LVIS context: the category ids of the K axis in axis order and,
// when the ground truth carries them, the categories' frequency groups.
struct LvisSummaryContext {
  std::span<const std::int64_t> category_ids;
  // Empty when the ground truth has no frequency metadata; otherwise the
  // group of a category id, or nullopt for an id without one.
  std::function<std::optional<LvisFrequency>(std::int64_t)> frequency;
};

// Each request's area position from its label, as the reference's summary
// finds a line's area range by name: the position of the one range of
// `labels` (the accumulation's, in axis order) carrying the request's label.
// A label none carries leaves a request with `absent_is_missing` at
// `AreaSelector::kAbsent` (its line -1) and refuses any other; a label two
// ranges carry is refused, the line having no one range to read.
// `plan_name` ("detection") names the plan in the messages.
Status<EvalError> place_areas_by_label(std::span<StatRequest> requests, std::span<const std::string> labels,
                                       std::string_view plan_name);

// One computed statistic.
struct SummaryLine {
  IouSelector iou;
  std::string area_label;
  std::size_t area_index = 0;
  std::size_t max_dets = 0;
  double value = -1.0;
  StatMetric metric = StatMetric::Ap;
  // Printed after the cap as " catIds=" (the LVIS API's lines); empty for
  // the COCO shape.
  std::string category_label{};
  // The first and last IoU thresholds, printed for a line over all of them
  // as the references do ("0.50:0.95" for the default thresholds).
  double iou_first = 0.5;
  double iou_last = 0.95;
};

struct Summary {
  std::vector<SummaryLine> lines;
};

// A request resolved against the axes: which positions enter the mean.
struct ResolvedRequest {
  // A ByValueIfPresent cap absent from the ladder, or (absent_is_missing)
  // a threshold or area range absent from the settings.
  bool missing = false;
  std::size_t area = 0;
  std::vector<std::size_t> ms;  // ladder positions, in ladder order
  std::size_t max_dets = 0;     // the cap shown on the line
  std::vector<std::size_t> ts;  // IoU positions, in threshold order
  std::vector<std::uint8_t> categories;  // one flag per category of the K axis
};

Result<ResolvedRequest, EvalError> resolve_stat_request(const StatRequest& req,
                                                        const Accumulated& acc,
                                                        std::span<const double> iou_thresholds,
                                                        std::span<const std::size_t> max_dets,
                                                        const LvisSummaryContext* ctx);

// The ladder step of resolving each request, which needs no accumulation:
// the summary's own error for a ladder it cannot read (a position past its
// end, a cap it lacks), so that a route can refuse that ladder before any
// work.
Status<EvalError> check_plan_ladder(std::span<const StatRequest> requests, std::span<const std::size_t> max_dets);

// With a pool, the lines are computed side by side (same values).
Result<Summary, EvalError> summarize(const Accumulated& acc, std::span<const StatRequest> requests,
                                     std::span<const double> iou_thresholds,
                                     std::span<const std::size_t> max_dets, ThreadPool* pool = nullptr);

Result<Summary, EvalError> summarize_with_lvis(const Accumulated& acc,
                                               std::span<const StatRequest> requests,
                                               std::span<const double> iou_thresholds,
                                               std::span<const std::size_t> max_dets,
                                               const LvisSummaryContext& ctx);

// The twelve COCO detection statistics; line 0 differs by parity mode.
std::vector<StatRequest> detection_requests(ParityMode mode);
// With `area_labels` (the accumulation's, one per area range) each line
// reads the range of its label (`place_areas_by_label`); without, the
// default positions (all, small, medium, large).
Result<Summary, EvalError> summarize_detection(const Accumulated& acc,
                                               std::span<const double> iou_thresholds,
                                               std::span<const std::size_t> max_dets,
                                               ParityMode mode, ThreadPool* pool = nullptr,
                                               std::span<const std::string> area_labels = {});
// What summarize_detection would say of this ladder, before any work.
Status<EvalError> check_detection_ladder(std::span<const std::size_t> max_dets, ParityMode mode);

// The ten keypoints statistics: strict parity reads the cap 20 on every
// line (-1 when the ladder lacks it), corrected the largest cap.
std::vector<StatRequest> keypoints_requests(ParityMode mode);

struct StatPlan {
  enum class Kind : std::uint8_t { Detection, Keypoints, Custom };
  Kind kind = Kind::Detection;
  std::span<const StatRequest> requests;  // Custom only
  std::span<const std::size_t> max_dets;  // Custom only
  // The accumulation's area labels, one per range: the lines find their
  // ranges by label. Empty: the requests' own positions.
  std::span<const std::string> area_labels;

  static StatPlan detection() { return {Kind::Detection, {}, {}, {}}; }
  static StatPlan keypoints() { return {Kind::Keypoints, {}, {}, {}}; }
  static StatPlan custom(std::span<const StatRequest> r, std::span<const std::size_t> m) {
    return {Kind::Custom, r, m, {}};
  }
  StatPlan with_area_labels(std::span<const std::string> labels) const {
    StatPlan p = *this;
    p.area_labels = labels;
    return p;
  }
};

// Detection: ladder [1, 10, 100]; keypoints: ladder [20]; custom: its own.
Result<Summary, EvalError> summarize_with_plan(const StatPlan& plan, const Accumulated& acc,
                                               std::span<const double> iou_thresholds,
                                               ParityMode mode);

// One printed line per summary line, in the reference evaluator's shape.
std::vector<std::string> format_summary_lines(const Summary& summary);
std::string format_summary_line(const SummaryLine& line);

}  // namespace tolmark
