/*
 * Transposes a panoptic summary into parallel columns: each class entry appends one value to every
 * column, so index i means the same class throughout, and rows keep the iteration order of the
 * summary.
 */
#include "panoptic/src/tables.hpp"

namespace tolmark::panoptic {

PerClassTable PerClassTable::from_panoptic_summary(const PanopticSummary& summary) {
  PerClassTable t;
  const std::size_t n = summary.per_class.size();
  for (auto* v : {&t.pq, &t.sq, &t.rq, &t.iou_sum}) v->reserve(n);
  for (auto* v : {&t.n_tp, &t.n_fp, &t.n_fn}) v->reserve(n);
  t.category_id.reserve(n);
  for (const auto& [id, s] : summary.per_class) {
    t.category_id.push_back(id);
    t.pq.push_back(s.pq);
    t.sq.push_back(s.sq);
    t.rq.push_back(s.rq);
    t.n_tp.push_back(s.n_tp);
    t.n_fp.push_back(s.n_fp);
    t.n_fn.push_back(s.n_fn);
    t.iou_sum.push_back(s.iou_sum);
  }
  return t;
}

}  // namespace tolmark::panoptic
