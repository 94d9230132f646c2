// The category index of the cross-category analyses: every detection and
// ground truth they visit must name a category of the dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <map>
#include <utility>

#include "core/src/base/result.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/errors/eval_error.hpp"

namespace tolmark {

// The dataset's category ids, ascending; an id's position is its index.
class CategoryIndex {
 public:
  explicit CategoryIndex(const Dataset& dataset);
  // The position of `category_id`, or -1 when it is not a dataset category.
  std::ptrdiff_t find(std::int64_t category_id) const {
    if (table_.empty()) return find_slow(category_id);
    // Unsigned: an id below the range wraps past the table.
    const std::uint64_t at = static_cast<std::uint64_t>(category_id) - static_cast<std::uint64_t>(low_);
    return at < table_.size() ? table_[at] : -1;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  static constexpr std::int64_t kTableSpan = 1 << 16;
  std::ptrdiff_t find_slow(std::int64_t category_id) const;
  std::vector<std::int64_t> ids_;
  std::int64_t low_ = 0;
  std::vector<std::int32_t> table_;  // position of id low_ + x, or -1
};

// The position of `category_id`, or the InvalidAnnotation error naming the
// record: `side` is "DT" for a detection and "GT" for a ground truth.
Result<std::size_t, EvalError> unknown_category_error(const CategoryIndex& index, std::int64_t category_id,
                                                      std::string_view side, std::int64_t annotation_id,
                                                      std::int64_t image_id);

// The class side "none" of a confusion cell: a detection that paired with no
// ground truth, or a ground truth no detection took. It sorts after every
// class, which is the order the cells are reported in.
inline constexpr std::size_t kNoClass = static_cast<std::size_t>(-1);

// How detections pair with ground truths across categories at one threshold:
// (ground-truth class, detection class) -> count, counts of 1 or more only.
struct InstanceConfusionCells {
  std::vector<std::int64_t> class_ids;  // the dataset's category ids, ascending
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> cells;
};

// The cross-class pass of the kind, then a greedy pairing per image: each
// capped detection in score order takes the free ground truth (any category)
// of highest similarity when it reaches `iou_threshold` (inclusive, no
// clamp); a crowd or ignored ground truth absorbs it without being used.
// `kind` is bbox, segm or boundary; `max_dets_per_image` at least 1. Strict
// parity first refuses detections on images the ground truth lacks.
Result<InstanceConfusionCells, EvalError> compute_confusion_cells(const Dataset& dataset,
                                                                  const CocoDetections& detections, KernelKind kind,
                                                                  ParityMode parity, double dilation_ratio,
                                                                  double iou_threshold,
                                                                  std::uint64_t max_dets_per_image);

}  // namespace tolmark
