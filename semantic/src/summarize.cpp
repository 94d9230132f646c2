/*
 * Turns a confusion matrix of pixel counts into IoU, accuracy and precision per class, and into
 * means over the classes. One pass over the matrix yields ground-truth, prediction and
 * true-positive totals per class, and everything after it works from those three arrays. A class
 * filter or class groups send the same arrays through summarize_group, so a subset is still
 * measured against its full rows and columns.
 */
#include "semantic/src/summarize.hpp"

#include <algorithm>
#include <limits>

namespace tolmark {
namespace {

// Callers check that `b` is not zero. Counts above 2^53 are rounded in the conversion.
double ratio(std::uint64_t a, std::uint64_t b) {
  return static_cast<double>(a) / static_cast<double>(b);
}

}  // namespace

// Ids at or above n_classes are skipped; an id listed twice weighs twice. The second loop needs
// the finished group_gt for its weights.
SemanticGroupMetrics summarize_group(std::span<const std::uint32_t> members,
                                     std::uint32_t n_classes, std::span<const std::uint64_t> tp,
                                     std::span<const std::uint64_t> gt,
                                     std::span<const std::uint64_t> dt) {
  double iou_sum = 0.0, acc_sum = 0.0;
  std::uint64_t iou_count = 0, acc_count = 0, group_gt = 0, group_tp = 0;
  for (std::uint32_t m : members) {
    if (m >= n_classes) continue;
    // Matched pixels are in both totals, so they come off once: gt 10, dt 8, tp 6 give a union of
    // 12 and an IoU of 0.5.
    const std::uint64_t uni = gt[m] + dt[m] - tp[m];
    if (uni > 0) {
      iou_sum += ratio(tp[m], uni);
      ++iou_count;
    }
    // A class that is predicted but absent from the ground truth adds an IoU of 0 to that mean,
    // yet stays out of the accuracy mean.
    if (gt[m] > 0) {
      acc_sum += ratio(tp[m], gt[m]);
      ++acc_count;
    }
    group_gt += gt[m];
    group_tp += tp[m];
  }
  SemanticGroupMetrics out;
  if (group_gt > 0) {
    out.pixel_accuracy = ratio(group_tp, group_gt);
    for (std::uint32_t m : members) {
      if (m >= n_classes) continue;
      const std::uint64_t uni = gt[m] + dt[m] - tp[m];
      // Weights are shares of the group's own ground truth: with 30 and 10 pixels and IoUs of 0.5
      // and 1, 0.75 * 0.5 + 0.25 * 1 = 0.625.
      if (gt[m] > 0 && uni > 0) out.fwiou += ratio(gt[m], group_gt) * ratio(tp[m], uni);
    }
  }
  out.miou = iou_count > 0 ? iou_sum / static_cast<double>(iou_count) : 0.0;
  out.mean_accuracy = acc_count > 0 ? acc_sum / static_cast<double>(acc_count) : 0.0;
  return out;
}

SemanticSummary summarize_confusion(ConfusionAccumulator confusion, ParityMode parity,
                                    const std::optional<std::vector<std::uint32_t>>& class_filter,
                                    const std::optional<std::vector<SemanticClassGroup>>& groups) {
  const std::uint32_t n = confusion.n_classes;
  const std::uint64_t* c = confusion.counts.data();
  std::vector<std::uint64_t> gt(n, 0), dt(n, 0), tp(n, 0);
  for (std::uint32_t g = 0; g < n; ++g) {
    // Widened before multiplying, so the row offset does not wrap at 32 bits.
    const std::uint64_t* row = c + std::size_t{g} * n;
    for (std::uint32_t d = 0; d < n; ++d) {
      gt[g] += row[d];
      dt[d] += row[d];
    }
    tp[g] = row[g];
  }
  std::uint64_t total = 0, correct = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    total += gt[k];
    correct += tp[k];
  }
  // Stands in for a per-class ratio with a zero denominator. The guards below keep it out of the
  // sums, so a NaN does not reach the means.
  const double z = parity == ParityMode::Strict ? std::numeric_limits<double>::quiet_NaN() : 0.0;

  SemanticSummary s;
  s.pixel_accuracy = total > 0 ? ratio(correct, total) : 0.0;
  s.per_class.reserve(n);
  double iou_sum = 0.0, acc_sum = 0.0, fw = 0.0;
  std::uint64_t iou_count = 0, acc_count = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint64_t uni = gt[k] + dt[k] - tp[k];
    ClassSemanticStats cs;
    cs.class_id = k;
    cs.iou = uni > 0 ? ratio(tp[k], uni) : z;
    cs.accuracy = gt[k] > 0 ? ratio(tp[k], gt[k]) : z;
    cs.precision = dt[k] > 0 ? ratio(tp[k], dt[k]) : z;
    cs.n_gt_pixels = gt[k];
    cs.n_dt_pixels = dt[k];
    if (uni > 0) {
      iou_sum += cs.iou;
      ++iou_count;
    }
    if (gt[k] > 0) {
      acc_sum += cs.accuracy;
      ++acc_count;
      if (total > 0) fw += ratio(gt[k], total) * cs.iou;
    }
    s.per_class.push_back(cs);
  }
  // Replaces the four overall figures only; per_class still lists all n classes. An empty filter
  // is not the same as none: it selects no class.
  if (class_filter) {
    const SemanticGroupMetrics m = summarize_group(*class_filter, n, tp, gt, dt);
    s.miou = m.miou;
    s.mean_accuracy = m.mean_accuracy;
    s.fwiou = m.fwiou;
    s.pixel_accuracy = m.pixel_accuracy;
  } else {
    s.miou = iou_count > 0 ? iou_sum / static_cast<double>(iou_count) : 0.0;
    s.mean_accuracy = acc_count > 0 ? acc_sum / static_cast<double>(acc_count) : 0.0;
    s.fwiou = fw;
  }
  if (groups) {
    for (const SemanticClassGroup& g : *groups) {
      const SemanticGroupMetrics m = summarize_group(g.class_ids, n, tp, gt, dt);
      GroupSemanticStats gs;
      gs.label = g.label;
      for (std::uint32_t id : g.class_ids)
        if (id < n) gs.member_class_ids.push_back(id);
      // unique drops only adjacent repeats, hence the sort first.
      std::sort(gs.member_class_ids.begin(), gs.member_class_ids.end());
      gs.member_class_ids.erase(std::unique(gs.member_class_ids.begin(), gs.member_class_ids.end()),
                                gs.member_class_ids.end());
      gs.miou = m.miou;
      gs.mean_accuracy = m.mean_accuracy;
      gs.pixel_accuracy = m.pixel_accuracy;
      gs.fwiou = m.fwiou;
      // A later group with the same label replaces the earlier one.
      s.per_group.insert_or_assign(g.label, std::move(gs));
    }
  }
  // Moved last, because `c` points into these counts.
  s.confusion_matrix = std::move(confusion);
  return s;
}

}  // namespace tolmark
