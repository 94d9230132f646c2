// The instance result tables: per image, per class, per detection and per
// (detection, ground truth) pair, as column vectors, and the builder that
// makes any subset of them in one call.
//
// Counters are u32 and saturate at 4294967295 instead of wrapping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

struct PerImageTable {
  std::vector<std::int64_t> image_id;
  std::vector<std::uint32_t> n_gt, n_dt;
  std::vector<std::uint32_t> tp_at_50, fp_at_50, fn_at_50;
  std::vector<std::uint32_t> tp_at_75, fp_at_75, fn_at_75;
  std::vector<std::uint32_t> tp_mean_iou;  // true positives per IoU threshold, integer part
  std::size_t size() const { return image_id.size(); }
};

struct PerClassTable {
  std::vector<std::int64_t> category_id;
  std::vector<std::string> category_name;
  // Absent where the category has no valid entry; never -1.0.
  std::vector<std::optional<double>> ap, ap50, ap75, ap_s, ap_m, ap_l;
  std::vector<std::optional<double>> ar_max_1, ar_max_10, ar_max_100;
  std::vector<std::uint32_t> n_gt, n_dt;
  std::size_t size() const { return category_id.size(); }
};

// Per grid category: non-ignored ground truths and detections of one area range.
struct SupportCounts {
  std::vector<std::uint32_t> n_gt, n_dt;
};

enum class MatchStatus : std::uint8_t { Tp = 0, Fp = 1, Ignored = 2 };

struct PerDetectionTable {
  std::vector<std::int64_t> detection_id, image_id, category_id;
  std::vector<double> score, area;
  std::vector<std::uint8_t> match_status_at_50;  // MatchStatus codes
  std::vector<std::optional<std::int64_t>> matched_gt_id_at_50;
  std::vector<std::optional<double>> best_iou;
  // Present exactly when built with geometry.
  std::optional<std::vector<std::array<double, 4>>> bbox_xywh;
  std::size_t size() const { return detection_id.size(); }
};

struct PerPairTable {
  std::vector<std::int64_t> detection_id, ground_truth_id, image_id, category_id;
  std::vector<double> iou;
  std::size_t size() const { return detection_id.size(); }
};

struct TableRequest {
  bool per_image = false;
  bool per_class = false;
  bool per_detection = false;
  bool per_pair = false;
};

struct TableOptions {
  double iou_floor = 0.1;           // per pair: smallest similarity that yields a row
  std::uint64_t max_rows = 10000000;  // per pair: largest number of rows
  bool with_geometry = false;       // per detection: add bbox_xywh
};

struct TableSet {
  std::optional<PerImageTable> per_image;
  std::optional<PerClassTable> per_class;
  std::optional<PerDetectionTable> per_detection;
  std::optional<PerPairTable> per_pair;
};

// ---- Helpers shared by the builders.

// Position of the first threshold within 1e-12 of v.
Result<std::size_t, EvalError> require_iou_threshold(std::span<const double> thresholds, double v);
// Position of the first ladder entry equal to v.
Result<std::size_t, EvalError> require_max_dets(std::span<const std::size_t> ladder, std::size_t v);
// Mean of precision[t, r, k, a, m] > -1 over t in [t_begin, t_end) and every
// r; absent when no value qualifies (or an index is outside the tensor).
std::optional<double> mean_valid_precision(const Accumulated& acc, std::size_t t_begin,
                                           std::size_t t_end, std::size_t k, std::size_t a,
                                           std::size_t m);
// Mean of recall[t, k, 0, m] > -1 over t in [0, n).
std::optional<double> mean_valid_recall(const Accumulated& acc, std::size_t n, std::size_t k,
                                        std::size_t m);
SupportCounts support_counts(const EvalGrid& grid, std::size_t a);

// ---- Builders. The grids' IoU thresholds are the ones they were evaluated with.

Result<PerImageTable, EvalError> build_per_image_table(const EvalGrid& grid, const Dataset& dataset,
                                                       std::span<const double> iou_thresholds);

Result<PerClassTable, EvalError> build_per_class_table(const Accumulated& acc, const Dataset& dataset,
                                                       std::span<const double> iou_thresholds,
                                                       std::span<const std::size_t> max_dets,
                                                       const SupportCounts& support);

// `use_retained_ious`: read the grid's retained matrices for best_iou.
Result<PerDetectionTable, EvalError> build_per_detection_table(
    const EvalGrid& grid, const CocoDetections& detections, std::span<const double> iou_thresholds,
    bool use_retained_ious, const TableOptions& options);

// ---- Per-detection rows written straight into caller-owned columns, so
// that an exporter fills its final buffers with no intermediate table.

// The columns of one per-detection build: room for `rows()` values each
// (bbox_xywh: four a row, null without geometry). Validity bitmaps are LSB
// first and zero-filled by the caller; a null slot's value is written as 0.
struct PerDetectionColumns {
  std::int64_t* detection_id = nullptr;
  std::int64_t* image_id = nullptr;
  std::int64_t* category_id = nullptr;
  double* score = nullptr;
  double* area = nullptr;
  std::int32_t* match_status_at_50 = nullptr;  // MatchStatus codes
  std::int64_t* matched_gt_id_at_50 = nullptr;
  std::uint8_t* matched_gt_id_valid = nullptr;
  double* best_iou = nullptr;
  std::uint8_t* best_iou_valid = nullptr;
  double* bbox_xywh = nullptr;
};

// A checked and counted per-detection build: the arguments are validated
// and the rows counted; `fill` then checks the cells and writes them. It
// borrows the grid and the detections, which must outlive it.
class PerDetectionRows {
 public:
  struct Plan;
  explicit PerDetectionRows(std::unique_ptr<const Plan> plan);
  PerDetectionRows(PerDetectionRows&&) noexcept;
  PerDetectionRows& operator=(PerDetectionRows&&) noexcept;
  ~PerDetectionRows();

  std::size_t rows() const;
  bool with_geometry() const;
  // Writes every row into `out`; sequential, allocates one cursor a
  // category. A cell whose shape disagrees with its metadata fails the
  // fill (the first in row order is reported); `out` is then unspecified.
  Status<EvalError> fill(const PerDetectionColumns& out) const;

 private:
  std::unique_ptr<const Plan> plan_;
};

// The checks and rows of `build_per_detection_table`, without the table.
Result<PerDetectionRows, EvalError> plan_per_detection_rows(const EvalGrid& grid, const CocoDetections& detections,
                                                            std::span<const double> iou_thresholds,
                                                            bool use_retained_ious, const TableOptions& options);

// Reads the grid's retained matrices. Each matrix row is one ground truth
// of the (image, category) pair in the order the kernel computed them; the
// grid keeps only the match-ordered ids, so the row ids are recovered from
// the dataset the grid was evaluated against, under the same parity mode.
Result<PerPairTable, EvalError> build_per_pair_table(const EvalGrid& grid, const Dataset& dataset,
                                                     ParityMode mode, const TableOptions& options);

// Builds the requested tables in the order per class, per image, per
// detection, per pair; the first error ends the call. The retained matrices
// are the grid's own.
Result<TableSet, EvalError> build_tables(const EvalGrid& grid, const Accumulated& acc,
                                         const Dataset& dataset, const CocoDetections* detections,
                                         std::span<const double> iou_thresholds,
                                         std::span<const std::size_t> max_dets,
                                         const TableRequest& request, const TableOptions& options,
                                         ParityMode mode);

}  // namespace tolmark
