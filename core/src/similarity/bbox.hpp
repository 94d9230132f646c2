// Box IoU with the COCO crowd rule, and the box-overlap prefilter that the
// mask and boundary kernels run before any mask work.
#pragma once

#include <cstdint>
#include <span>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/similarity/matrix.hpp"

namespace tolmark::similarity {

// One box: top-left corner, width, height, and a nonzero `crowd` for a crowd
// region (read on ground-truth rows only).
struct BoxRow {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  std::uint8_t crowd = 0;
};

// When a pair's quotient is taken.
enum class BoxIouRule : std::uint8_t {
  // Where the denominator is positive; 0 elsewhere.
  PositiveDenominator,
  // Where the boxes overlap with positive width and height, whatever the
  // quotient: the reference's arithmetic, so areas that overflow to
  // infinity or underflow to 0 give NaN (which the reference's matching
  // takes as a match). 0 where they do not overlap.
  Overlap,
};

// out[g, d] = IoU of gt[g] and dt[d]; against a crowd ground truth the
// intersection over the detection's area. min and max ignore a NaN operand
// (fmin/fmax); `rule` says where the quotient is taken. The only error is
// an output that is not G x D ("bbox IoU output is {}x{}, expected {}x{}").
Status<EvalError> bbox_iou(std::span<const BoxRow> gt, std::span<const BoxRow> dt, MatrixView out,
                           BoxIouRule rule = BoxIouRule::PositiveDenominator);

// Whether bbox_iou under `rule` can give `v` for finite boxes; a reader of
// retained matrices refuses any other value. Boxes overlap only with a
// positive width and height, so both areas are at least +0 and the
// intersection is +0 or more; a sum x + w past the double range makes a
// width inf, an area inf, and inf / inf or inf * 0 is NaN.
// - PositiveDenominator: the intersection over a positive union (or a
//   crowd's positive detection area), so NaN or [+0, inf]. Far from the
//   origin the rounded corners make the intersection exceed either area, so
//   values past 1 are real: [1e15, 10, 0.33, 20] against itself is 1.3158.
// - Overlap: the union (areas' sum minus the intersection) is not kept
//   positive. When it is negative the intersection exceeds the areas' sum,
//   itself at least 0, so the union lies in [-intersection, 0) and the
//   quotient at or below -1 ([1e15, 1e15, 0.0626, 0.0626] against itself is
//   -2.006). It stays finite there: with the sum above half the
//   intersection the difference is exact and a whole number of the smaller
//   operand's spacings, at least 2^-54 of the intersection, and below half
//   it the union exceeds half the intersection. An infinite intersection
//   leaves the union -inf or NaN, and the quotient NaN; a zero union gives
//   +inf. So NaN, [+0, inf] or a finite value at most -1: never -0, never
//   in (-1, 0), never -inf.
bool bbox_iou_value_possible(BoxIouRule rule, double v);

// out[g, d] = 1.0 where the boxes overlap with positive width and height
// (strict comparisons, so touching boxes do not), else 0.0. `crowd` is not
// read. Error as bbox_iou ("bbox overlap-mask output is {}x{}, expected {}x{}").
Status<EvalError> bbox_overlap_mask(std::span<const BoxRow> gt, std::span<const BoxRow> dt,
                                    MatrixView out);

// True when the processor reports SSE4.2, POPCNT, AVX, AVX2, BMI1, BMI2, FMA
// and LZCNT (read once, by cpu_features).
bool probe_simd_features();
// The first answer of probe_simd_features, computed once per process on the
// first call that needs it. Results never depend on it.
bool bbox_simd_available();

// Which kernel computes a matrix. `Auto` is what the public functions do:
// `Direct` below 32 pairs, else `Wide` when bbox_simd_available(), else
// `Baseline`. Every path gives bit-identical results.
enum class BoxKernelPath : std::uint8_t { Auto, Direct, Baseline, Wide };

namespace bbox_testing {
// The public functions on a forced path (tests only). `Wide` on a processor
// without the features falls back to `Baseline`.
Status<EvalError> bbox_iou_on(BoxKernelPath path, std::span<const BoxRow> gt, std::span<const BoxRow> dt,
                              MatrixView out, BoxIouRule rule = BoxIouRule::PositiveDenominator);
Status<EvalError> bbox_overlap_mask_on(BoxKernelPath path, std::span<const BoxRow> gt,
                                       std::span<const BoxRow> dt, MatrixView out);
}  // namespace bbox_testing

}  // namespace tolmark::similarity
