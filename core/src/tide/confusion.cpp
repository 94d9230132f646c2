/*
 * Turns category ids into positions in the sorted id list, and counts how detections pair with
 * ground truths across categories. compute_confusion_cells checks the inputs, builds the
 * similarity matrices for the chosen kind, then walks the images and lets assign_image add to one
 * shared map of cells. The matrix pass must come first, because the counting loop uses category
 * positions without checking them for -1.
 */
#include "core/src/tide/confusion.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/parity/ordering.hpp"
#include "core/src/tide/cross_class.hpp"

namespace tolmark {

CategoryIndex::CategoryIndex(const Dataset& dataset) {
  ids_.reserve(dataset.categories().size());
  for (const auto& c : dataset.categories()) ids_.push_back(c.id);
  // Sorting makes a position the class index, and compute_confusion_cells sorts its class_ids the
  // same way so that cell indices point into it. Repeated ids are kept and take up positions.
  std::sort(ids_.begin(), ids_.end());
  // Ids in a short range (COCO's 1 to 90) are looked up in a table: the
  // passes ask once per record, and a search costs 3 ms on the 1,000-image
  // generated set. A repeated id keeps its first position, as the search.
  if (!ids_.empty() &&
      static_cast<std::uint64_t>(ids_.back()) - static_cast<std::uint64_t>(ids_.front()) < kTableSpan) {
    low_ = ids_.front();
    table_.assign(static_cast<std::size_t>(ids_.back() - low_ + 1), -1);
    // Walking backwards lets the lowest position overwrite the later ones: ids -5, 3, 3, 90 give a
    // table of 96 entries in which id 3 ends at position 1, not 2.
    for (std::size_t k = ids_.size(); k-- > 0;)
      table_[static_cast<std::size_t>(ids_[k] - low_)] = static_cast<std::int32_t>(k);
  }
}

std::ptrdiff_t CategoryIndex::find_slow(std::int64_t category_id) const {
  // lower_bound lands on the first of equal ids, which the table must agree with.
  auto it = std::lower_bound(ids_.begin(), ids_.end(), category_id);
  return it != ids_.end() && *it == category_id ? it - ids_.begin() : -1;
}

Result<std::size_t, EvalError> unknown_category_error(const CategoryIndex& index, std::int64_t category_id,
                                                      std::string_view side, std::int64_t annotation_id,
                                                      std::int64_t image_id) {
  const std::ptrdiff_t k = index.find(category_id);
  // A known category is not an error: its position is returned, so a caller can use this as a
  // checked lookup.
  if (k >= 0) return static_cast<std::size_t>(k);
  return err(EvalError::invalid_annotation(
      std::string(side) + " id=" + std::to_string(annotation_id) + " on image " + std::to_string(image_id) +
      " references category_id=" + std::to_string(category_id) +
      " not present in the GT dataset's category list; the cross-class IoU side pass needs every "
      "annotation's category to be known."));
}

namespace {

bool exempt(const CocoAnnotation& a) { return a.iscrowd || a.ignore.value_or(false); }

// One image's greedy pairing; `m` is D x G, detections in score order.
void assign_image(const OwnedMatrix<double>& m, std::span<const std::size_t> dt_classes,
                  std::span<const std::size_t> gt_classes, std::span<const std::uint64_t> gts,
                  const std::vector<CocoAnnotation>& anns, double iou_threshold, std::vector<char>& used,
                  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t>& cells, CheckpointCountdown& countdown) {
  used.assign(gts.size(), 0);
  for (std::size_t d = 0; d < dt_classes.size(); ++d) {
    countdown.spend(kRecordWork + gts.size());
    // Starting below every real similarity lets a similarity of 0 pair when the threshold is 0.
    double best = -std::numeric_limits<double>::infinity();
    std::size_t arg = kNoClass;
    for (std::size_t g = 0; g < gts.size(); ++g) {
      if (used[g] == 0 && m(d, g) > best) {  // NaN never wins; ties keep the earlier ground truth
        best = m(d, g);
        arg = g;
      }
    }
    // arg stays kNoClass when the image has no ground truth left free or the row holds only NaN;
    // it is tested before it is used as an index.
    if (arg != kNoClass && best >= iou_threshold) {
      // The exemption is looked at only after the best overlap is chosen, so a crowd region can
      // win over an ordinary ground truth. The detection then adds to no cell.
      if (exempt(anns[gts[arg]])) continue;  // absorbed, and the ground truth stays free
      used[arg] = 1;
      ++cells[{gt_classes[arg], dt_classes[d]}];
    } else {
      ++cells[{kNoClass, dt_classes[d]}];
    }
  }
  for (std::size_t g = 0; g < gts.size(); ++g)
    if (used[g] == 0 && !exempt(anns[gts[g]])) ++cells[{gt_classes[g], kNoClass}];
}

}  // namespace

Result<InstanceConfusionCells, EvalError> compute_confusion_cells(const Dataset& dataset,
                                                                  const CocoDetections& detections, KernelKind kind,
                                                                  ParityMode parity, double dilation_ratio,
                                                                  double iou_threshold,
                                                                  std::uint64_t max_dets_per_image) {
  // Clamped rather than just cast: where size_t has 32 bits, a cap of 2^32 would otherwise become
  // 0.
  const std::size_t cap = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_dets_per_image, std::numeric_limits<std::size_t>::max()));
  TOLMARK_RETURN_IF_ERROR(check_evaluation_inputs(dataset, detections, parity));
  // The pass resolves every visited category (an unknown one is its error)
  // and builds every image's matrix before any cell is counted.
  CrossClassIous ious;
  switch (kind) {
    case KernelKind::Segm: {
      TOLMARK_ASSIGN_OR_RETURN(ious, cross_class_ious_segm(dataset, detections, parity, cap, nullptr, CrowdForm::Crowd));
      break;
    }
    case KernelKind::Boundary: {
      TOLMARK_ASSIGN_OR_RETURN(ious, cross_class_ious_boundary(dataset, detections, dilation_ratio, parity, cap,
                                                               nullptr, CrowdForm::Crowd));
      break;
    }
    // Bbox and any kind not named above end here; neither parity nor the dilation ratio plays a
    // part in these overlaps.
    default: {
      TOLMARK_ASSIGN_OR_RETURN(ious, cross_class_ious_bbox(dataset, detections, cap));
      break;
    }
  }
  const CategoryIndex index(dataset);
  InstanceConfusionCells out;
  out.class_ids.reserve(index.size());
  for (const auto& c : dataset.categories()) out.class_ids.push_back(c.id);
  std::sort(out.class_ids.begin(), out.class_ids.end());

  const auto& anns = dataset.annotations();
  const auto& dets = detections.detections();
  const std::vector<std::int64_t> order = tide_image_order(dataset);
  std::vector<std::size_t> dt_classes, gt_classes;
  std::vector<char> used;
  // Each image's records and each detection's scan of its ground truths,
  // counted down to a checkpoint.
  CheckpointCountdown countdown(kCheckWork);
  for (std::size_t p = 0; p < order.size(); ++p) {
    // Matrices are looked up by position, not by image id, so the loop must follow
    // tide_image_order.
    const OwnedMatrix<double>* m = ious.find(p);
    if (m == nullptr) continue;
    const auto gts = dataset.ann_indices(order[p], std::nullopt);
    countdown.spend(kRecordWork * (1 + gts.size()));
    // Row d of the matrix belongs to the d-th detection of this order, so the cap must be the one
    // given to the pass. No category is passed, so the cap counts the whole image.
    const std::vector<std::size_t> dt_order =
        cell_detection_order(detections, order[p], std::optional<std::int64_t>{}, cap);
    dt_classes.clear();
    gt_classes.clear();
    // A -1 from find would turn into kNoClass here and be counted as a missing side; the pass has
    // already refused such categories.
    for (std::size_t d : dt_order) dt_classes.push_back(static_cast<std::size_t>(index.find(dets[d].category_id)));
    for (std::uint64_t g : gts) gt_classes.push_back(static_cast<std::size_t>(index.find(anns[g].category_id)));
    assign_image(*m, dt_classes, gt_classes, gts, anns, iou_threshold, used, out.cells, countdown);
  }
  return out;
}

}  // namespace tolmark

