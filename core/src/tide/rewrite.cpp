/*
 * Applies one error fix to a copy of the ground truth and detections, evaluates the copy and
 * reports how far the mean AP moves from a given baseline. ap_after_rewrite runs the whole chain:
 * apply_rewrite builds the copy, tide_evaluate matches it, ap_at_threshold accumulates and
 * averages. Annotations are rewritten before detections, because rewrite_detection looks its
 * targets up in the rewritten dataset. The functions share no state between calls, and the first
 * step that fails ends the chain with its error.
 */
#include "core/src/tide/rewrite.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/cancel.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {
namespace {

// Goes back from a stored detection to the input form, since a rewritten record has to pass
// through validate_detections again.
DetectionInput input_of(const CocoDetection& d) {
  DetectionInput in;
  in.id = d.id;
  in.image_id = d.image_id;
  in.category_id = d.category_id;
  in.score = d.score;
  in.bbox = d.bbox;
  if (d.segmentation) in.segmentation = *d.segmentation;
  if (d.keypoints) in.keypoints = *d.keypoints;
  in.num_keypoints = d.num_keypoints;
  return in;
}

}  // namespace

// Cls and Loc alter a detection and Missed drops ground truth, so all three fall to the default
// and remove no detection.
bool fix_removes(FixKind fix, DtOutcome o) {
  switch (fix) {
    case FixKind::Both: return o == DtOutcome::Both;
    case FixKind::Dupe: return o == DtOutcome::Dupe;
    case FixKind::Bkg: return o == DtOutcome::Bkg;
    case FixKind::AllFp: return is_error_outcome(o);
    default: return false;
  }
}

// The index is a position in the image's own annotation list, not in the dataset: with a list of
// {4, 9, 12}, target 1 is annotation 9. The returned pointer is borrowed from `dataset`.
Result<const CocoAnnotation*, EvalError> validate_rewrite_target(const Dataset& dataset, std::int64_t det_id,
                                                                 std::int64_t image_id,
                                                                 std::int32_t target_gt_local_idx) {
  // Tested before the cast below, which would turn -1 into a huge index and report it as out of
  // range.
  if (target_gt_local_idx < 0)
    return err(EvalError::invalid_annotation("rewrite: invalid target_gt_local_idx=" +
                                             std::to_string(target_gt_local_idx) + " for DT id=" +
                                             std::to_string(det_id) + " on image " + std::to_string(image_id)));
  // No category filter: the target of a class fix can have another category than the detection,
  // and the index counts across all of them.
  const auto list = dataset.ann_indices(image_id, std::nullopt);
  if (static_cast<std::size_t>(target_gt_local_idx) >= list.size())
    return err(EvalError::invalid_annotation("rewrite: target_gt_local_idx=" + std::to_string(target_gt_local_idx) +
                                             " out of range for image " + std::to_string(image_id) + " (have " +
                                             std::to_string(list.size()) + " GTs)"));
  return &dataset.annotations()[list[static_cast<std::size_t>(target_gt_local_idx)]];
}

Result<std::optional<DetectionInput>, EvalError> rewrite_detection(const Dataset& dataset, const CocoDetection& d,
                                                                   const DtLabel* l, FixKind fix) {
  // Removal comes first, so the target of a removed detection is never validated.
  if (l && fix_removes(fix, l->outcome)) return std::optional<DetectionInput>{};
  DetectionInput in = input_of(d);
  // Only a label of the fix's own outcome changes the record; an unlabelled detection, or a Loc
  // one under a Cls fix, passes through as it is.
  if (l && ((fix == FixKind::Cls && l->outcome == DtOutcome::Cls) ||
            (fix == FixKind::Loc && l->outcome == DtOutcome::Loc))) {
    // The cast makes an index such as 4294967295 come out as -1, which validation refuses.
    TOLMARK_ASSIGN_OR_RETURN(const CocoAnnotation* target, validate_rewrite_target(
        dataset, d.id, d.image_id, static_cast<std::int32_t>(l->target_gt_local_idx)));
    if (fix == FixKind::Cls) {
      in.category_id = target->category_id;
    } else {
      // Box and segmentation move together; with the box alone, a mask comparison would still see
      // the old shape.
      in.bbox = target->bbox;
      in.segmentation = target->segmentation;
    }
  }
  return std::optional<DetectionInput>(std::move(in));
}

Result<std::pair<Dataset, CocoDetections>, EvalError> apply_rewrite(const Dataset& dataset,
                                                                   const CocoDetections& detections,
                                                                   const ErrorAssignment& assignment, FixKind fix) {
  const auto& anns = dataset.annotations();
  // Every record copied counts down to a checkpoint: a rewrite of a million
  // detections takes a fifth of a second.
  CheckpointCountdown countdown(kCheckWork);
  std::vector<CocoAnnotation> kept_anns;
  if (fix == FixKind::Missed) {
    // An annotation index names one image, so the index alone is the key.
    std::unordered_set<std::size_t> missed;
    // Entries whose index is out of range or belongs to another image are ignored, and duplicates
    // collapse in the set.
    for (const auto& [image_id, index] : assignment.missed)
      if (index < anns.size() && anns[index].image_id == image_id) missed.insert(index);
    // The set holds only distinct valid indices, so this cannot underflow: 10 annotations with 3,
    // 3 and 12 listed as missed reserve 9.
    kept_anns.reserve(anns.size() - missed.size());
    for (std::size_t a = 0; a < anns.size(); ++a) {
      countdown.spend(kRecordWork);
      if (!missed.count(a)) kept_anns.push_back(anns[a]);
    }
  } else {
    kept_anns.reserve(anns.size());
    for (const CocoAnnotation& a : anns) {
      countdown.spend(kRecordWork);
      kept_anns.push_back(a);
    }
  }
  // Images and categories are passed on whole, so an image that loses its last annotation still
  // has its detections scored.
  TOLMARK_ASSIGN_OR_RETURN(Dataset rewritten, Dataset::from_parts(dataset.images(), std::move(kept_anns), dataset.categories()));

  const auto& dets = detections.detections();
  std::vector<DetectionInput> inputs;
  inputs.reserve(dets.size());
  for (std::size_t j = 0; j < dets.size(); ++j) {
    countdown.spend(kRecordWork);
    // Local target indices stay valid against the rewritten dataset: Cls and Loc fixes copy every
    // annotation in order, and the Missed fix, which shifts positions, reads no target.
    TOLMARK_ASSIGN_OR_RETURN(auto in, rewrite_detection(rewritten, dets[j], assignment.label(j), fix));
    // A removed detection leaves no gap, so later ones move up: dropping detection 1 of three puts
    // detection 2 at position 1.
    if (in) inputs.push_back(std::move(*in));
  }
  // Areas come from the boxes, so a detection moved by a Loc fix gets the area of its new box.
  TOLMARK_ASSIGN_OR_RETURN(CocoDetections rewritten_dets, validate_detections(std::move(inputs), DtArea::Bbox));
  return std::pair<Dataset, CocoDetections>(std::move(rewritten), std::move(rewritten_dets));
}

AccumulateParams ap_params(std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
                           std::span<const double> iou_thresholds, std::span<const std::size_t> ladder,
                           ParityMode parity) {
  AccumulateParams p;
  p.iou_thresholds = iou_thresholds;
  p.recall_thresholds = default_recall_thresholds();
  p.max_dets = ladder;
  p.n_categories = n_categories;
  p.n_area_ranges = n_area_ranges;
  p.n_images = n_images;
  p.stop_at_first_unreached = parity == ParityMode::Strict;
  return p;
}

Result<std::vector<std::optional<double>>, EvalError> ap_table_of(const Accumulated& acc, std::size_t n_thresholds,
                                                                  std::size_t n_categories,
                                                                  std::size_t n_area_ranges) {
  const std::size_t R = default_recall_thresholds().size();
  const std::size_t T = n_thresholds, K = n_categories, A = n_area_ranges;
  std::vector<std::optional<double>> table;
  // Without categories or thresholds the table is empty, whatever the tensors hold, and mean_ap
  // turns it into 0.0.
  if (K == 0 || T == 0) return table;
  // The loops below index the raw tensors unchecked and read area range 0, so the sizes must fit
  // exactly and one range must exist.
  if (A == 0 || acc.recall.data.size() != T * K * A || acc.precision.data.size() != T * R * K * A)
    return err(EvalError::dimension_mismatch("rewrite: accumulated tensors do not fit " + std::to_string(T) +
                                             " thresholds, " + std::to_string(K) + " categories and " +
                                             std::to_string(A) + " area ranges"));
  table.resize(T * K);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t k = 0; k < K; ++k) {
      // Negative recall marks a category without ground truth; its entry stays nullopt and mean_ap
      // leaves it out.
      if (acc.recall.data[(t * K + k) * A] < 0.0) continue;
      double ps = 0.0;
      bool any = false;
      for (std::size_t r = 0; r < R; ++r) {
        // Layout is threshold, recall point, category, area range. With R = 101, K = 80 and A = 1,
        // the entry for t = 1, r = 2, k = 3 is (1·101 + 2)·80 + 3 = 8243.
        const double v = acc.precision.data[((t * R + r) * K + k) * A];
        if (v >= 0.0) {
          ps += v;
          any = true;
        }
      }
      // Skipped negative points still count in the divisor: 50 points at 1.0 out of 101 give about
      // 0.495. A category with ground truth but no valid point scores 0.0 and so lowers the mean.
      table[t * K + k] = any && R > 0 ? ps / static_cast<double>(R) : 0.0;
    }
  }
  return table;
}

Result<std::vector<std::optional<double>>, EvalError> ap_table(const CellSource& cells, std::size_t n_categories,
                                                               std::size_t n_area_ranges, std::size_t n_images,
                                                               std::span<const double> iou_thresholds,
                                                               std::size_t max_dets_per_image, ParityMode parity,
                                                               ThreadPool* pool, const PreparedCells* reuse,
                                                               KeptPreparation* keep) {
  // The parameters only borrow this array, so it has to live until the accumulation is done.
  const std::size_t ladder[1] = {max_dets_per_image};
  const AccumulateParams p = ap_params(n_categories, n_area_ranges, n_images, iou_thresholds, ladder, parity);
  // `keep` wins when both pointers are given, and `reuse` is then ignored.
  TOLMARK_ASSIGN_OR_RETURN(const Accumulated acc, keep    ? accumulate_keeping(cells, p, *keep, pool)
                                                   : reuse ? accumulate_reusing(*reuse, cells, p, pool)
                                                           : accumulate(cells, p, pool));
  return ap_table_of(acc, iou_thresholds.size(), n_categories, n_area_ranges);
}

// Absent entries count in neither sum nor divisor: {0.5, nullopt, 0.7} gives 1.2 / 2 = 0.6.
double mean_ap(std::span<const std::optional<double>> table) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& v : table) {
    if (!v) continue;
    sum += *v;
    ++n;
  }
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

// Passes neither `reuse` nor `keep`, so the whole grid is accumulated afresh. The thresholds and
// cap should be the ones the grid was evaluated with, as ap_after_rewrite ensures by taking both
// from one configuration.
Result<double, EvalError> ap_at_threshold(const EvalGrid& grid, std::span<const double> iou_thresholds,
                                          std::size_t max_dets_per_image, ParityMode parity, ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(const auto table, ap_table(GridCellSource(grid), grid.n_categories(), grid.n_area_ranges(),
                                                      grid.n_images(), iou_thresholds, max_dets_per_image, parity,
                                                      pool));
  return mean_ap(table);
}

// The min around the area ranges keeps an empty list empty, as taking the first element of an
// empty span is undefined.
Result<EvalGrid, EvalError> tide_evaluate(const Dataset& dataset, const CocoDetections& detections,
                                          const TideConfig& config, ParityMode parity, const KindOptions& kind,
                                          ThreadPool* pool) {
  EvaluateParams params;
  params.iou_thresholds = config.iou_thresholds;
  // Only the first area range is scored; the cells of a range never
  // depend on the others, so the rest are not evaluated.
  params.area_ranges = config.area_ranges.first(std::min<std::size_t>(1, config.area_ranges.size()));
  params.max_dets_per_image = config.max_dets_per_image;
  params.use_cats = config.use_cats;
  params.retain_iou = false;
  params.retain_meta = false;
  return evaluate_instances(pool, dataset, detections, params, parity, kind);
}

// `baseline` has to be the mean AP of the unchanged inputs under the same configuration, parity
// and kind, or the difference mixes in more than the fix. The result is not clamped and can be
// negative.
Result<double, EvalError> ap_after_rewrite(double baseline, const Dataset& dataset, const CocoDetections& detections,
                                           const ErrorAssignment& assignment, FixKind fix, const TideConfig& config,
                                           ParityMode parity, const KindOptions& kind, ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(auto rewritten, apply_rewrite(dataset, detections, assignment, fix));
  // These names refer into `rewritten`, which owns both copies until the function returns.
  auto& [ds, dets] = rewritten;
  TOLMARK_ASSIGN_OR_RETURN(const EvalGrid grid, tide_evaluate(ds, dets, config, parity, kind, pool));
  TOLMARK_ASSIGN_OR_RETURN(const double ap,
                           ap_at_threshold(grid, config.iou_thresholds, config.max_dets_per_image, parity, pool));
  return ap - baseline;
}

bool has_error_kind(const ErrorAssignment& assignment, ErrorKind kind) {
  // Missed ground truths have their own list and no detection label, so they are answered before
  // the label scan.
  if (kind == ErrorKind::Missed) return !assignment.missed.empty();
  const DtOutcome o = outcome_of(kind);
  for (const auto& l : assignment.labels)
    if (l && l->outcome == o) return true;
  return false;
}

}  // namespace tolmark
