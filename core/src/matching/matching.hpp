// Greedy score-ordered matching of one cell's detections to its ground
// truths, at every IoU threshold, as the reference COCO evaluator does it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/base/owned_matrix.hpp"

namespace tolmark {

// A read-only rows × cols view of f64 with strides counted in elements.
struct SimilarityView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  static SimilarityView row_major(const double* data, std::size_t rows, std::size_t cols) {
    return {data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
  double operator()(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// The result of greedy_match. Positions in dt_to_gt are match positions
// (indices into gt_order); positions in gt_to_dt are order positions (indices
// into dt_order); -1 means no match.
struct MatchResult {
  std::vector<std::size_t> gt_order;  // G: cell position at match position j
  std::vector<std::size_t> dt_order;  // D: the detection order as passed in
  OwnedMatrix<std::int64_t> dt_to_gt; // T × D
  OwnedMatrix<std::int64_t> gt_to_dt; // T × G; a reused crowd keeps its last detection
  OwnedMatrix<std::uint8_t> dt_ignore;  // T × D: matched to an ignored ground truth
};

// The matching threshold: min(t, 1 - 1e-10), a NaN threshold giving the cap.
double match_threshold(double t);

// Matches the detections, served in `dt_order`, to the ground truths (rows of
// `similarity`) at every threshold. Ground truths are tried non-ignored first;
// ties go to the later ground truth; crowds may be matched many times.
// Errors: DimensionMismatch when the flag lengths differ or the view is not
// G × D.
Result<MatchResult, EvalError> greedy_match(const SimilarityView& similarity,
                                            std::span<const std::uint8_t> gt_ignore,
                                            std::span<const std::uint8_t> gt_iscrowd,
                                            std::vector<std::size_t> dt_order,
                                            std::span<const double> iou_thresholds);

// Like greedy_match, but a crowd ground truth that is not ignored is matched
// at most once (`reuse_unignored_crowds` false). With true it is greedy_match.
// The corrected evaluation passes false: one crowd region would otherwise
// count several detections as true positives.
Result<MatchResult, EvalError> greedy_match_with(const SimilarityView& similarity,
                                                 std::span<const std::uint8_t> gt_ignore,
                                                 std::span<const std::uint8_t> gt_iscrowd,
                                                 std::vector<std::size_t> dt_order,
                                                 std::span<const double> iou_thresholds,
                                                 bool reuse_unignored_crowds);

}  // namespace tolmark
