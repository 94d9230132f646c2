// The semantic per-class table: one row per class in ascending id, the
// columns that the Arrow export hands out.
#pragma once

#include <cstdint>
#include <vector>

#include "semantic/src/summarize.hpp"

namespace tolmark {

struct SemanticPerClassTable {
  std::vector<std::uint32_t> category_id;
  std::vector<double> iou;
  std::vector<double> accuracy;
  std::vector<double> precision;
  std::vector<std::uint64_t> n_gt_pixels;
  std::vector<std::uint64_t> n_dt_pixels;
  std::vector<std::uint64_t> tp_pixels;  // the diagonal entry
  std::vector<std::uint64_t> fp_pixels;  // n_dt - tp, never below 0
  std::vector<std::uint64_t> fn_pixels;  // n_gt - tp, never below 0

  static SemanticPerClassTable from_semantic_summary(const SemanticSummary& s);
  std::size_t rows() const { return category_id.size(); }
};

}  // namespace tolmark
