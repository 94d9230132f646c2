// Optimal LRP per category from one evaluation whose similarity matrices
// were retained: each category's detections are matched once at the
// true-positive threshold, then swept over the tau grid (tau_search.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/lrp/tau_search.hpp"
#include "core/src/partition/partition.hpp"

namespace tolmark {

// What the decomposition reads, borrowed.
struct LrpContext {
  const EvalGrid* grid = nullptr;
  const Dataset* dataset = nullptr;
  std::vector<std::int64_t> image_ids;                   // I, ascending
  std::vector<std::optional<std::int64_t>> categories;   // K: ids ascending, or one nullopt without categories
};

// The context of `grid` over `dataset`: its images by ascending id and its
// categories by ascending id (or the single all-categories entry).
LrpContext make_lrp_context(const EvalGrid& grid, const Dataset& dataset, bool use_cats);

// One record per category, in category order, its index in `category_id`.
// `filter`, when given, keeps only the images whose index it holds (indices
// beyond the image list are ignored). Categories run on `pool` (null: the
// calling thread); the records never depend on the worker count.
Result<std::vector<ClassLrp>, EvalError> lrp_decompose(const LrpContext& ctx, ParityMode parity,
                                                       const LrpConfig& config,
                                                       const ImagePositionSet* filter = nullptr,
                                                       ThreadPool* pool = nullptr);

}  // namespace tolmark
