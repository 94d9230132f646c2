// Object keypoint similarity of one evaluation cell, step for step as the
// reference evaluator computes it, after validating every record of the cell.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/similarity/matrix.hpp"

namespace tolmark::similarity {

// One annotation or detection as the keypoint similarity takes it.
struct KeypointRecord {
  std::vector<double> keypoints;  // flat (x, y, v) triplets
  std::int64_t category_id = 0;
  std::array<double, 4> bbox{};  // x, y, w, h (ground truths only)
  double area = 0.0;             // ground truths only
  std::uint64_t visible = 0;     // the caller's own count; `oks` does not read it
};

// Category id -> per-keypoint sigmas, already scaled (used unchanged).
using SigmaTable = std::unordered_map<std::int64_t, std::vector<double>>;

// The reference's person sigmas: the double quotients of .26, .25, ... by 10.0
// (four of them differ from the nearest short decimal).
inline constexpr std::array<double, 17> COCO_PERSON_SIGMAS = {
    0.26 / 10.0, 0.25 / 10.0, 0.25 / 10.0, 0.35 / 10.0, 0.35 / 10.0, 0.79 / 10.0,
    0.79 / 10.0, 0.72 / 10.0, 0.72 / 10.0, 0.62 / 10.0, 0.62 / 10.0, 1.07 / 10.0,
    1.07 / 10.0, 0.87 / 10.0, 0.87 / 10.0, 0.89 / 10.0, 0.89 / 10.0};

// out[g, d] = OKS of ground truth g against detection d. Errors (out is then
// untouched): an output that is not G x D, sigma counts that differ within the
// cell, keypoint lists that are not 3 x the sigma count
// (DimensionMismatch); non-finite or beyond-2^25 coordinates and non-finite
// ground-truth boxes (InvalidAnnotation). exp is the C library's.
Status<EvalError> oks(const SigmaTable& sigmas, std::span<const KeypointRecord> gt,
                      std::span<const KeypointRecord> dt, MatrixView out);

// Whether oks can give `v`: a mean of exp terms, each +0 or more, so NaN or
// [+0, inf]. The ground truth's area is taken as given, as the reference
// takes it: a negative one makes a term exceed 1 (an area of -0.5 gives
// 518.01 for a keypoint half a pixel off), one of minus the area guard
// gives 0 / 0, NaN.
bool oks_value_possible(double v);

}  // namespace tolmark::similarity
