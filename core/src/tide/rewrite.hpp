// Error-fixing rewrites: new inputs in which one kind of error is fixed (or
// every false positive removed), and the mean AP they score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/tide/types.hpp"

namespace tolmark {

// The new ground truth (without federated metadata) and detections with
// `fix` applied; the inputs are unchanged.
Result<std::pair<Dataset, CocoDetections>, EvalError> apply_rewrite(const Dataset& dataset,
                                                                   const CocoDetections& detections,
                                                                   const ErrorAssignment& assignment, FixKind fix);

// The ground truth at `target_gt_local_idx` (read as a signed 32-bit value)
// of the detection's image in `dataset`.
Result<const CocoAnnotation*, EvalError> validate_rewrite_target(const Dataset& dataset, std::int64_t det_id,
                                                                 std::int64_t image_id,
                                                                 std::int32_t target_gt_local_idx);

// Whether `fix` drops a detection of outcome `o`.
bool fix_removes(FixKind fix, DtOutcome o);

// Detection `d` with `fix` applied, given its label (null: none): nullopt
// when the fix removes it. Targets are read from `dataset`.
Result<std::optional<DetectionInput>, EvalError> rewrite_detection(const Dataset& dataset, const CocoDetection& d,
                                                                   const DtLabel* label, FixKind fix);

// The 101-point AP of area range 0 at the single cap `max_dets_per_image`
// for every (threshold, category), threshold-major (t·K + k); nullopt where
// the category has no ground truth. The accumulation runs on `pool`; it
// merges from the orders of `reuse` when given (`accumulate_reusing`) and
// keeps its own in `keep` when given.
Result<std::vector<std::optional<double>>, EvalError> ap_table(const CellSource& cells, std::size_t n_categories,
                                                               std::size_t n_area_ranges, std::size_t n_images,
                                                               std::span<const double> iou_thresholds,
                                                               std::size_t max_dets_per_image, ParityMode parity,
                                                               ThreadPool* pool, const PreparedCells* reuse = nullptr,
                                                               KeptPreparation* keep = nullptr);
// The parameters `ap_table` accumulates with: the default recall
// thresholds and the one-entry `ladder`, which must outlive them.
AccumulateParams ap_params(std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
                           std::span<const double> iou_thresholds, std::span<const std::size_t> ladder,
                           ParityMode parity);
// `ap_table` of accumulated tensors.
Result<std::vector<std::optional<double>>, EvalError> ap_table_of(const Accumulated& acc, std::size_t n_thresholds,
                                                                  std::size_t n_categories,
                                                                  std::size_t n_area_ranges);
// The mean of the present entries, summed in table order; 0.0 without any.
double mean_ap(std::span<const std::optional<double>> table);

// Mean over (threshold, category with ground truth) of the 101-point AP of
// area range 0 at the single cap `max_dets_per_image`. The accumulation runs
// on `pool` (null: the calling thread).
Result<double, EvalError> ap_at_threshold(const EvalGrid& grid, std::span<const double> iou_thresholds,
                                          std::size_t max_dets_per_image, ParityMode parity = ParityMode::Strict,
                                          ThreadPool* pool = nullptr);

// The evaluation the analysis scores: the configuration's thresholds, its
// first area range (the only one scored), cap and use_cats, nothing
// retained.
Result<EvalGrid, EvalError> tide_evaluate(const Dataset& dataset, const CocoDetections& detections,
                                          const TideConfig& config, ParityMode parity, const KindOptions& kind,
                                          ThreadPool* pool);

// Mean AP after `fix`, minus `baseline`.
Result<double, EvalError> ap_after_rewrite(double baseline, const Dataset& dataset, const CocoDetections& detections,
                                           const ErrorAssignment& assignment, FixKind fix, const TideConfig& config,
                                           ParityMode parity, const KindOptions& kind, ThreadPool* pool = nullptr);

// Whether some label has the kind's outcome (for Missed: whether any ground
// truth was missed).
bool has_error_kind(const ErrorAssignment& assignment, ErrorKind kind);

}  // namespace tolmark
