// The panoptic per-class table: eight equal-length columns, one row per
// class of a summary in ascending category id.
#pragma once

#include <cstdint>
#include <vector>

#include "panoptic/src/summary.hpp"

namespace tolmark::panoptic {

// The per-class table: one row per per_class entry, ascending category id.
struct PerClassTable {
  std::vector<std::int64_t> category_id;
  std::vector<double> pq, sq, rq;
  std::vector<std::uint64_t> n_tp, n_fp, n_fn;
  std::vector<double> iou_sum;
  std::size_t rows() const { return category_id.size(); }
  static PerClassTable from_panoptic_summary(const PanopticSummary& summary);
};

}  // namespace tolmark::panoptic
