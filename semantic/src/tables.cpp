/*
 * Turns a summary into parallel columns, one row per per_class entry in the same order, copying
 * the ratios and supports and deriving the pixel counts from the matrix diagonal.
 */
#include "semantic/src/tables.hpp"

namespace tolmark {

SemanticPerClassTable SemanticPerClassTable::from_semantic_summary(const SemanticSummary& s) {
  SemanticPerClassTable t;
  const std::size_t rows = s.per_class.size();
  const std::uint32_t n = s.confusion_matrix.n_classes;
  for (auto* col : {&t.n_gt_pixels, &t.n_dt_pixels, &t.tp_pixels, &t.fp_pixels, &t.fn_pixels})
    col->reserve(rows);
  t.category_id.reserve(rows);
  t.iou.reserve(rows);
  t.accuracy.reserve(rows);
  t.precision.reserve(rows);
  for (const ClassSemanticStats& c : s.per_class) {
    // In row-major order id * n + id equals id * (n + 1), so class 2 of 3 reads entry 8.
    const std::size_t diag = std::size_t{c.class_id} * (std::size_t{n} + 1);
    const std::uint64_t tp =
        c.class_id < n && diag < s.confusion_matrix.counts.size() ? s.confusion_matrix.counts[diag] : 0;
    t.category_id.push_back(c.class_id);
    t.iou.push_back(c.iou);
    t.accuracy.push_back(c.accuracy);
    t.precision.push_back(c.precision);
    t.n_gt_pixels.push_back(c.n_gt_pixels);
    t.n_dt_pixels.push_back(c.n_dt_pixels);
    t.tp_pixels.push_back(tp);
    // The counts are unsigned, so a plain subtraction would wrap if tp were larger.
    t.fp_pixels.push_back(c.n_dt_pixels > tp ? c.n_dt_pixels - tp : 0);
    t.fn_pixels.push_back(c.n_gt_pixels > tp ? c.n_gt_pixels - tp : 0);
  }
  return t;
}

}  // namespace tolmark
