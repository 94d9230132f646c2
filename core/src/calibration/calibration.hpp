// Score calibration of one instance evaluation: reliability bins with a
// Wilson interval per bin, the expected and maximum calibration errors, and
// the same errors per class. Pure functions over the cells of an evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"

namespace tolmark {

enum class CalibrationBinning : std::uint8_t { Quantile = 0, EqualWidth = 1 };
enum class ConfidenceMethod : std::uint8_t { Wilson = 0, ClopperPearson = 1 };
// Carried for the caller; no step of the calibration reads it.
enum class PerClassAggregation : std::uint8_t { Macro = 0, Micro = 1 };

struct CalibrationConfig {
  std::uint64_t iou_index = 0;
  std::uint64_t n_bins = 10;
  double min_score = 0.0;
  CalibrationBinning binning = CalibrationBinning::Quantile;
  ConfidenceMethod confidence = ConfidenceMethod::Wilson;
  bool per_class = false;
  PerClassAggregation per_class_aggregation = PerClassAggregation::Macro;
};

// One kept detection. `cls` is the category index of its cell (a position on
// the category axis, not a category id).
struct CalibrationSample {
  double score = 0.0;
  double is_tp = 0.0;  // exactly 1.0 or 0.0
  std::uint32_t cls = 0;
};

// The nine columns of the reliability table, row b being bin b.
struct ReliabilityColumns {
  std::vector<std::uint32_t> bin_id;
  std::vector<double> score_lo;
  std::vector<double> score_hi;
  std::vector<double> mean_score;  // NaN when the bin is empty, as the four below
  std::vector<double> accuracy;
  std::vector<std::uint64_t> count;
  std::vector<double> gap;
  std::vector<double> ci_lo;
  std::vector<double> ci_hi;

  std::size_t size() const { return bin_id.size(); }
};

struct ReliabilityBins {
  ReliabilityColumns bins;
  double ece = 0.0;  // NaN when no bin received a sample
  double mce = 0.0;
};

// One row per class with at least one kept sample, ascending class index.
struct PerClassCalibration {
  std::vector<std::uint32_t> class_id;
  std::vector<double> ece;
  std::vector<double> mce;
  std::vector<std::uint64_t> n;
};

struct CalibrationSummary {
  ReliabilityColumns bins;
  std::optional<PerClassCalibration> per_class;
  double ece = 0.0;
  double mce = 0.0;
  std::uint64_t n_detections = 0;
  std::uint64_t effective_n_bins = 0;
};

// The largest bin count accepted. Every bin costs its edge and a row of nine
// columns (about 80 bytes), so 2^24 bins already take 1.3 GB; anything
// larger is refused before a single edge is allocated.
inline constexpr std::uint64_t kMaxCalibrationBins = std::uint64_t{1} << 24;

// Bins `samples` (their `cls` unread) by the edges: n_bins + 1 edges bound
// n_bins bins, the last closed on both ends. Fewer than two edges or no bins
// give an empty table with NaN errors.
Result<ReliabilityBins, EvalError> reliability_bins(std::span<const CalibrationSample> samples,
                                                    std::span<const double> edges, std::uint64_t n_bins,
                                                    ConfidenceMethod confidence);

// Calibration of the cells of one evaluation: `slots` holds K·A·I cells
// (null = not evaluated) at k·A·I + a·I + i; only area range 0 is binned.
Result<CalibrationSummary, EvalError> calibrate(std::span<const PerImageEval* const> slots,
                                                std::uint64_t n_categories, std::uint64_t n_area_ranges,
                                                const CalibrationConfig& config);
// The same over the occupied slots only: `cells[j]` fills slot `slots[j]`
// (ascending, distinct, each below `n_slots`) of a K·A·I list of `n_slots`
// slots. Memory grows with the occupied cells, not with the slot count.
Result<CalibrationSummary, EvalError> calibrate(std::uint64_t n_slots, std::span<const std::uint64_t> slots,
                                                std::span<const PerImageEval> cells, std::uint64_t n_categories,
                                                std::uint64_t n_area_ranges, const CalibrationConfig& config);
// The same over the cells of an evaluation grid, read in place (a dense
// slot array of a large-vocabulary grid would not fit).
Result<CalibrationSummary, EvalError> calibrate(const EvalGrid& grid, const CalibrationConfig& config);
// The same over slots held by value.
Result<CalibrationSummary, EvalError> calibrate(std::span<const std::optional<PerImageEval>> slots,
                                                std::uint64_t n_categories, std::uint64_t n_area_ranges,
                                                const CalibrationConfig& config);

}  // namespace tolmark
