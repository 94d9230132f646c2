// Optimal LRP of one category: the sweep of the score thresholds over its
// matched detections, the validation of the LRP configuration, the default
// threshold grid, and the report over all categories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

// The LRP configuration; the lists are borrowed from the caller.
struct DetectionNotices;

struct LrpConfig {
  std::span<const double> tau_grid;        // ascending score thresholds
  std::span<const double> iou_thresholds;  // for the kernel: the single tp_threshold
  std::span<const AreaRange> area_ranges;  // for the kernel; only row 0 is read here
  double tp_threshold = 0.5;
  std::uint64_t max_dets_per_image = 100;
  bool use_cats = true;
  // Given, receives what the detections name that the ground truth lacks
  // (the evaluation's check fills it), for the caller's warning.
  DetectionNotices* notices = nullptr;
};

// The optimal LRP of one category. Every optional is absent for a category
// without matchable ground truth.
struct ClassLrp {
  std::int64_t category_id = -1;  // the category index until build_lrp_report
  std::optional<double> olrp;
  std::optional<double> olrp_loc;
  std::optional<double> olrp_fp;
  std::optional<double> olrp_fn;
  std::optional<double> tau;

  friend bool operator==(const ClassLrp&, const ClassLrp&) = default;
};

struct LrpReport {
  std::vector<ClassLrp> per_class;  // ascending category id
  double olrp = 0.0;                // means of the present per-class values
  double loc = 0.0;
  double fp = 0.0;
  double fn = 0.0;
  std::uint32_t n_empty_classes = 0;
  double tp_threshold = 0.5;
  std::uint64_t tau_grid_len = 0;
  KernelKind kernel = KernelKind::Bbox;

  friend bool operator==(const LrpReport&, const LrpReport&) = default;
};

// One collected detection of a category.
struct LrpEntry {
  double score = 0.0;
  double iou = 0.0;  // the matched similarity of a true positive, else 0.0
  bool is_tp = false;
};

// The grid i / 100 for i = 0..99 and exactly 1.0: 101 values, built once per
// process. (np.linspace(0, 1, 101) differs from it in the last bit at ten
// points.)
std::span<const double> default_tau_grid();

// Refuses an empty or unsorted tau grid, a grid with a non-finite value, and
// a tp_threshold that is not finite or lies outside [0, 1].
Status<EvalError> validate_tp_threshold(const LrpConfig& config);

// The optimum over `tau_grid` of `entries` (taken over and sorted here) for a
// category with `n_gt` matchable ground truths; `index` goes into
// `category_id`. Every field is absent when n_gt is 0.
ClassLrp lrp_tau_search(std::vector<LrpEntry>& entries, std::uint64_t n_gt, std::span<const double> tau_grid,
                        double tp_threshold, std::int64_t index);

// Replaces each record's category index by its id (the dataset's ids
// ascending with categories, -1 without) and takes the means.
LrpReport build_lrp_report(const Dataset& dataset, std::vector<ClassLrp> records, bool use_cats,
                           std::uint64_t tau_grid_len, KernelKind kernel, double tp_threshold);

}  // namespace tolmark
