// The records of the TIDE-style error analysis: its parameters, the
// per-image cross-category similarities, the error kinds and the labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/owned_matrix.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

struct TideConfig {
  std::span<const double> iou_thresholds;  // the ten COCO thresholds from the analysis interface
  std::span<const AreaRange> area_ranges;  // all, small, medium, large
  double t_f = 0.5;                        // foreground threshold
  double t_b = 0.1;                        // background threshold
  std::size_t max_dets_per_image = 100;
  bool use_cats = true;
};

enum class ErrorKind : std::uint8_t { Cls = 0, Loc = 1, Both = 2, Dupe = 3, Bkg = 4, Missed = 5 };
inline constexpr ErrorKind kErrorKinds[] = {ErrorKind::Cls,  ErrorKind::Loc, ErrorKind::Both,
                                            ErrorKind::Dupe, ErrorKind::Bkg, ErrorKind::Missed};

// "cls", "loc", "both", "dupe", "bkg", "missed".
constexpr std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Cls: return "cls";
    case ErrorKind::Loc: return "loc";
    case ErrorKind::Both: return "both";
    case ErrorKind::Dupe: return "dupe";
    case ErrorKind::Bkg: return "bkg";
    case ErrorKind::Missed: return "missed";
  }
  return "?";
}

// The false-positive outcomes are their ErrorKind plus 2.
enum class DtOutcome : std::uint8_t { Tp = 0, Ignore = 1, Cls = 2, Loc = 3, Both = 4, Dupe = 5, Bkg = 6 };

constexpr bool is_error_outcome(DtOutcome o) { return static_cast<std::uint8_t>(o) > 1; }
constexpr DtOutcome outcome_of(ErrorKind k) { return static_cast<DtOutcome>(static_cast<std::uint8_t>(k) + 2); }

inline constexpr std::uint32_t kNoTarget = 0xFFFFFFFFu;

struct DtLabel {
  double iou_same = 0.0;   // best similarity to a ground truth of its own category
  double iou_cross = 0.0;  // best similarity to a ground truth of another category
  std::uint32_t target_gt_local_idx = kNoTarget;  // position in the image's ground-truth list
  DtOutcome outcome = DtOutcome::Tp;

  friend bool operator==(const DtLabel&, const DtLabel&) = default;
};

// Per image position (images by ascending id), the D x G similarity of the
// image's capped detections (all categories, score order) to its ground
// truths (all categories, dataset order); no entry for an image with
// neither.
struct CrossClassIous {
  std::vector<std::optional<OwnedMatrix<double>>> by_image;
  // Per image position, the capped detection order the rows follow (the
  // error assignment reads it rather than sorting again); empty when not
  // kept.
  std::vector<std::vector<std::size_t>> orders;

  const OwnedMatrix<double>* find(std::size_t position) const {
    return position < by_image.size() && by_image[position] ? &*by_image[position] : nullptr;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& m : by_image) n += m.has_value();
    return n;
  }
};

struct ErrorAssignment {
  // (image id, annotation index) of every missed ground truth, image-id
  // order, then ground-truth list order.
  std::vector<std::pair<std::int64_t, std::size_t>> missed;
  // By detection index: the label of each detection inside its image's cap;
  // the others have none. (A detection index names one image, so the index
  // alone is the key.)
  std::vector<std::optional<DtLabel>> labels;

  const DtLabel* label(std::size_t det_index) const {
    return det_index < labels.size() && labels[det_index] ? &*labels[det_index] : nullptr;
  }
  std::size_t n_labels() const {
    std::size_t n = 0;
    for (const auto& l : labels) n += l.has_value();
    return n;
  }
};

// What a rewrite fixes: the six error kinds, and every false positive at once.
enum class FixKind : std::uint8_t { Cls = 0, Loc = 1, Both = 2, Dupe = 3, Bkg = 4, Missed = 5, AllFp = 6 };

constexpr FixKind fix_of(ErrorKind k) { return static_cast<FixKind>(static_cast<std::uint8_t>(k)); }

struct ErrorDecomposition {
  double t_f = 0.5;
  double t_b = 0.1;
  KernelKind kernel = KernelKind::Bbox;
  std::map<ErrorKind, double> delta;  // the kinds that occurred
  double baseline_map = 0.0;
  double delta_all_fp_removed = 0.0;
};

struct FpIouHistogram {
  std::vector<double> iou_same;
  std::vector<double> iou_cross;
  double t_f = 0.5;
  std::size_t n_total_dts = 0;
  std::size_t n_fps = 0;
  KernelKind kernel = KernelKind::Bbox;
};

}  // namespace tolmark
