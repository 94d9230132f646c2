/*
 * Computes IoU and overlap-mask matrices between ground-truth rows and detection columns of x, y,
 * w, h boxes. The public functions hand over to the `_on` variants, which check the output shape,
 * settle on one kernel path for the whole matrix and run it over pieces of the detection columns.
 * Scalar, SSE2 and AVX2 kernels carry out the same operations in the same order, so the path
 * changes speed but not results. The vector kernels leave their last odd columns to the scalar
 * ones, which makes the scalar pair functions the reference for any change to the arithmetic.
 */
#include "core/src/similarity/bbox.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/src/base/cancel.hpp"
#include "core/src/base/cpu_features.hpp"

namespace tolmark::similarity {
namespace {

// Fewest pairs for which Auto picks a vector kernel: 5 x 6 = 30 pairs run direct, 4 x 8 = 32 do
// not.
constexpr std::size_t kKernelMinPairs = 32;

// NaN-ignoring max and min with the exact semantics of the vector forms below
// (maxpd returns its second operand unless the first is greater; the NaN fix-up
// then picks the first when the second is NaN), so every path agrees bit for
// bit, signed zeros included.
inline double nan_max(double a, double b) {
  // A comparison with NaN is false, so a NaN in `a` already yields `b`; only a NaN in `b` needs
  // the second line. (NaN, 3) and (3, NaN) both give 3, and (+0, -0) gives the second operand, -0.
  // Swapping arguments at a call can therefore change the sign of a zero.
  double m = a > b ? a : b;
  return std::isnan(b) ? a : m;
}
inline double nan_min(double a, double b) {
  double m = a < b ? a : b;
  return std::isnan(b) ? a : m;
}

// The ground-truth side of a pair, derived once per row.
struct GtBox {
  // x2 and y2 are the far corners, and area is w * h as given, not recomputed from the rounded
  // corners.
  double x, y, x2, y2, area;
  bool crowd;
};
inline GtBox gt_box(const BoxRow& g) {
  GtBox b;
  b.x = g.x;
  b.y = g.y;
  b.x2 = g.x + g.w;
  b.y2 = g.y + g.h;
  b.area = g.w * g.h;
  b.crowd = g.crowd != 0;
  return b;
}

// `Overlap`: BoxIouRule::Overlap, else PositiveDenominator.
template <bool Overlap>
inline double pair_iou(const GtBox& g, const BoxRow& d) {
  // For a ground truth (0, 0, 10, 10) and a detection (5, 0, 10, 10), ix1 = 5 and ix2 = 10, so iw
  // = 5, ih = 10 and inter = 50. The denominator is 100 + 100 - 50 = 150 and the IoU 1/3; against
  // a crowd it is the detection's 100, giving 0.5.
  const double dx2 = d.x + d.w;
  const double dy2 = d.y + d.h;
  const double ix1 = nan_max(g.x, d.x);
  const double iy1 = nan_max(g.y, d.y);
  const double ix2 = nan_min(g.x2, dx2);
  const double iy2 = nan_min(g.y2, dy2);
  double iw = ix2 - ix1;
  // The comparison is also false for a NaN extent, which then becomes 0 like a negative one.
  const bool ox = iw > 0.0;
  iw = ox ? iw : 0.0;
  double ih = iy2 - iy1;
  const bool oy = ih > 0.0;
  ih = oy ? ih : 0.0;
  const double inter = iw * ih;
  const double da = d.w * d.h;
  // Keep the grouping (area + da) - inter: the vector kernels add and subtract in this order, and
  // another order could round differently.
  const double den = g.crowd ? da : (g.area + da) - inter;
  // The rules part when the denominator is not positive. A detection (5, 0, NaN, 10) on (0, 0, 10,
  // 10) has its NaN corner ignored, so inter is 50 but the denominator is NaN: Overlap returns
  // NaN, the other rule 0.
  if constexpr (Overlap) return ox && oy ? inter / den : 0.0;
  return den > 0.0 ? inter / den : 0.0;
}

inline double pair_overlap(const GtBox& g, const BoxRow& d) {
  const double dx2 = d.x + d.w;
  const double dy2 = d.y + d.h;
  // Strict comparison, so boxes that only touch do not overlap: a ground truth ending at 10 and a
  // detection starting at 10 give 0.
  const bool ox = nan_max(g.x, d.x) < nan_min(g.x2, dx2);
  const bool oy = nan_max(g.y, d.y) < nan_min(g.y2, dy2);
  return (ox && oy) ? 1.0 : 0.0;
}

template <bool Overlap>
void iou_direct(std::span<const BoxRow> gt, std::span<const BoxRow> dt, const MatrixView& out) {
  // Serves both as the direct path and as the tail of the vector kernels, which pass a view
  // starting at their first unprocessed column.
  for (std::size_t g = 0; g < gt.size(); ++g) {
    const GtBox gb = gt_box(gt[g]);
    for (std::size_t d = 0; d < dt.size(); ++d) out(g, d) = pair_iou<Overlap>(gb, dt[d]);
  }
}

void overlap_direct(std::span<const BoxRow> gt, std::span<const BoxRow> dt, const MatrixView& out) {
  for (std::size_t g = 0; g < gt.size(); ++g) {
    const GtBox gb = gt_box(gt[g]);
    for (std::size_t d = 0; d < dt.size(); ++d) out(g, d) = pair_overlap(gb, dt[d]);
  }
}

// Detections are taken in blocks of lanes: each block is transposed into
// registers once and swept down every ground-truth row, so the gathering
// costs nothing per pair. Columns past the last full block go through the
// scalar pair procedure, which performs the same operations.

// ---- baseline: SSE2, two columns per step --------------------------------

inline __m128d sse_nan_max(__m128d a, __m128d b) {
  const __m128d m = _mm_max_pd(a, b);
  const __m128d bn = _mm_cmpunord_pd(b, b);
  // Selects by mask, since SSE2 has no blend instruction: lanes where b is NaN take a, the others
  // take m.
  return _mm_or_pd(_mm_and_pd(bn, a), _mm_andnot_pd(bn, m));
}
inline __m128d sse_nan_min(__m128d a, __m128d b) {
  const __m128d m = _mm_min_pd(a, b);
  const __m128d bn = _mm_cmpunord_pd(b, b);
  return _mm_or_pd(_mm_and_pd(bn, a), _mm_andnot_pd(bn, m));
}

inline void store2(const MatrixView& out, std::size_t g, std::size_t d, __m128d v) {
  double* p = out.ptr(g, d);
  // Adjacent columns are written with one unaligned store, as a row may start at any address. With
  // another stride each lane goes to its own column, so the elements between them stay untouched.
  if (out.col_stride == 1) {
    _mm_storeu_pd(p, v);
  } else {
    _mm_storel_pd(p, v);
    _mm_storeh_pd(p + out.col_stride, v);
  }
}

template <bool Overlap>
void iou_baseline(std::span<const BoxRow> gt, std::span<const BoxRow> dt, const MatrixView& out) {
  // Rounds down to whole pairs: 7 detections give 6 here and one for the scalar tail, and a single
  // detection goes entirely to the tail.
  const std::size_t full = dt.size() - dt.size() % 2;
  const __m128d zero = _mm_setzero_pd();
  for (std::size_t d = 0; d < full; d += 2) {
    const BoxRow& a = dt[d];
    const BoxRow& b = dt[d + 1];
    // _mm_set_pd takes the high lane first, so `a` ends up in lane 0, which store2 writes to
    // column d.
    const __m128d dx = _mm_set_pd(b.x, a.x);
    const __m128d dy = _mm_set_pd(b.y, a.y);
    const __m128d dw = _mm_set_pd(b.w, a.w);
    const __m128d dh = _mm_set_pd(b.h, a.h);
    const __m128d dx2 = _mm_add_pd(dx, dw);
    const __m128d dy2 = _mm_add_pd(dy, dh);
    const __m128d da = _mm_mul_pd(dw, dh);
    for (std::size_t g = 0; g < gt.size(); ++g) {
      const GtBox gb = gt_box(gt[g]);
      const __m128d ix1 = sse_nan_max(_mm_set1_pd(gb.x), dx);
      const __m128d iy1 = sse_nan_max(_mm_set1_pd(gb.y), dy);
      const __m128d ix2 = sse_nan_min(_mm_set1_pd(gb.x2), dx2);
      const __m128d iy2 = sse_nan_min(_mm_set1_pd(gb.y2), dy2);
      __m128d iw = _mm_sub_pd(ix2, ix1);
      const __m128d ox = _mm_cmpgt_pd(iw, zero);
      // The mask is all ones or all zeros per lane, so the AND keeps the extent or gives +0.0,
      // matching the scalar ternary.
      iw = _mm_and_pd(ox, iw);
      __m128d ih = _mm_sub_pd(iy2, iy1);
      const __m128d oy = _mm_cmpgt_pd(ih, zero);
      ih = _mm_and_pd(oy, ih);
      const __m128d inter = _mm_mul_pd(iw, ih);
      __m128d den;
      // Crowd belongs to the ground-truth row, so one branch serves both lanes.
      if (gb.crowd) {
        den = da;
      } else {
        den = _mm_sub_pd(_mm_add_pd(_mm_set1_pd(gb.area), da), inter);
      }
      const __m128d taken = Overlap ? _mm_and_pd(ox, oy) : _mm_cmpgt_pd(den, zero);
      // The division runs in each lane, even where it is 0/0. The AND afterwards turns lanes that
      // are not taken into +0.0, so such a NaN does not reach the output.
      const __m128d res = _mm_and_pd(taken, _mm_div_pd(inter, den));
      store2(out, g, d, res);
    }
  }
  // The tail view begins at column `full` and keeps both strides, so its column 0 lines up with
  // the first detection of the subspan.
  if (full < dt.size()) iou_direct<Overlap>(gt, dt.subspan(full), MatrixView{out.ptr(0, full), out.rows, dt.size() - full, out.row_stride, out.col_stride});
}

void overlap_baseline(std::span<const BoxRow> gt, std::span<const BoxRow> dt, const MatrixView& out) {
  const std::size_t full = dt.size() - dt.size() % 2;
  const __m128d one = _mm_set1_pd(1.0);
  for (std::size_t d = 0; d < full; d += 2) {
    const BoxRow& a = dt[d];
    const BoxRow& b = dt[d + 1];
    const __m128d dx = _mm_set_pd(b.x, a.x);
    const __m128d dy = _mm_set_pd(b.y, a.y);
    const __m128d dx2 = _mm_add_pd(dx, _mm_set_pd(b.w, a.w));
    const __m128d dy2 = _mm_add_pd(dy, _mm_set_pd(b.h, a.h));
    for (std::size_t g = 0; g < gt.size(); ++g) {
      const GtBox gb = gt_box(gt[g]);
      const __m128d ox = _mm_cmplt_pd(sse_nan_max(_mm_set1_pd(gb.x), dx), sse_nan_min(_mm_set1_pd(gb.x2), dx2));
      const __m128d oy = _mm_cmplt_pd(sse_nan_max(_mm_set1_pd(gb.y), dy), sse_nan_min(_mm_set1_pd(gb.y2), dy2));
      // ANDing the mask with the bits of 1.0 gives exactly 1.0 or 0.0.
      store2(out, g, d, _mm_and_pd(_mm_and_pd(ox, oy), one));
    }
  }
  if (full < dt.size()) overlap_direct(gt, dt.subspan(full), MatrixView{out.ptr(0, full), out.rows, dt.size() - full, out.row_stride, out.col_stride});
}

// ---- wide: AVX2, four columns per step ------------------------------------
// No FMA instruction is ever emitted: every product and sum stays separate.

#define TOLMARK_WIDE __attribute__((target("avx2")))

TOLMARK_WIDE inline __m256d avx_nan_max(__m256d a, __m256d b) {
  const __m256d m = _mm256_max_pd(a, b);
  // blendv takes its second operand where the mask is set, so a NaN in b yields a, as in the
  // scalar form.
  return _mm256_blendv_pd(m, a, _mm256_cmp_pd(b, b, _CMP_UNORD_Q));
}
TOLMARK_WIDE inline __m256d avx_nan_min(__m256d a, __m256d b) {
  const __m256d m = _mm256_min_pd(a, b);
  return _mm256_blendv_pd(m, a, _mm256_cmp_pd(b, b, _CMP_UNORD_Q));
}

TOLMARK_WIDE inline void store4(const MatrixView& out, std::size_t g, std::size_t d, __m256d v) {
  double* p = out.ptr(g, d);
  if (out.col_stride == 1) {
    _mm256_storeu_pd(p, v);
  } else {
    // _mm256_store_pd requires 32-byte alignment, hence the aligned buffer before the lanes are
    // spread over the columns.
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, v);
    for (int j = 0; j < 4; ++j) p[j * out.col_stride] = lanes[j];
  }
}

// Same steps as iou_baseline on four detections: of 10, 8 are done here and 2 by iou_direct. The
// target attribute lets the compiler emit AVX2 in this function alone, so it must be reached only
// on a CPU that has it; resolve() sees to that.
template <bool Overlap>
TOLMARK_WIDE void iou_wide(std::span<const BoxRow> gt, std::span<const BoxRow> dt, const MatrixView& out) {
  const std::size_t full = dt.size() - dt.size() % 4;
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t d = 0; d < full; d += 4) {
    const BoxRow* b = &dt[d];
    // Arguments run from the highest lane to the lowest, which puts b[0] in lane 0 and so in
    // column d.
    const __m256d dx = _mm256_set_pd(b[3].x, b[2].x, b[1].x, b[0].x);
    const __m256d dy = _mm256_set_pd(b[3].y, b[2].y, b[1].y, b[0].y);
    const __m256d dw = _mm256_set_pd(b[3].w, b[2].w, b[1].w, b[0].w);
    const __m256d dh = _mm256_set_pd(b[3].h, b[2].h, b[1].h, b[0].h);
    const __m256d dx2 = _mm256_add_pd(dx, dw);
    const __m256d dy2 = _mm256_add_pd(dy, dh);
    const __m256d da = _mm256_mul_pd(dw, dh);
    for (std::size_t g = 0; g < gt.size(); ++g) {
      const GtBox gb = gt_box(gt[g]);
      const __m256d ix1 = avx_nan_max(_mm256_set1_pd(gb.x), dx);
      const __m256d iy1 = avx_nan_max(_mm256_set1_pd(gb.y), dy);
      const __m256d ix2 = avx_nan_min(_mm256_set1_pd(gb.x2), dx2);
      const __m256d iy2 = avx_nan_min(_mm256_set1_pd(gb.y2), dy2);
      __m256d iw = _mm256_sub_pd(ix2, ix1);
      // The ordered comparison is false for NaN, as the scalar `>` is.
      const __m256d ox = _mm256_cmp_pd(iw, zero, _CMP_GT_OQ);
      iw = _mm256_and_pd(ox, iw);
      __m256d ih = _mm256_sub_pd(iy2, iy1);
      const __m256d oy = _mm256_cmp_pd(ih, zero, _CMP_GT_OQ);
      ih = _mm256_and_pd(oy, ih);
      const __m256d inter = _mm256_mul_pd(iw, ih);
      __m256d den;
      if (gb.crowd) {
        den = da;
      } else {
        den = _mm256_sub_pd(_mm256_add_pd(_mm256_set1_pd(gb.area), da), inter);
      }
      const __m256d taken = Overlap ? _mm256_and_pd(ox, oy) : _mm256_cmp_pd(den, zero, _CMP_GT_OQ);
      const __m256d res = _mm256_and_pd(taken, _mm256_div_pd(inter, den));
      store4(out, g, d, res);
    }
  }
  if (full < dt.size()) iou_direct<Overlap>(gt, dt.subspan(full), MatrixView{out.ptr(0, full), out.rows, dt.size() - full, out.row_stride, out.col_stride});
}

// Four-column form of overlap_baseline, with the same CPU requirement as iou_wide.
TOLMARK_WIDE void overlap_wide(std::span<const BoxRow> gt, std::span<const BoxRow> dt, const MatrixView& out) {
  const std::size_t full = dt.size() - dt.size() % 4;
  const __m256d one = _mm256_set1_pd(1.0);
  for (std::size_t d = 0; d < full; d += 4) {
    const BoxRow* b = &dt[d];
    const __m256d dx = _mm256_set_pd(b[3].x, b[2].x, b[1].x, b[0].x);
    const __m256d dy = _mm256_set_pd(b[3].y, b[2].y, b[1].y, b[0].y);
    const __m256d dx2 = _mm256_add_pd(dx, _mm256_set_pd(b[3].w, b[2].w, b[1].w, b[0].w));
    const __m256d dy2 = _mm256_add_pd(dy, _mm256_set_pd(b[3].h, b[2].h, b[1].h, b[0].h));
    for (std::size_t g = 0; g < gt.size(); ++g) {
      const GtBox gb = gt_box(gt[g]);
      const __m256d ox = _mm256_cmp_pd(avx_nan_max(_mm256_set1_pd(gb.x), dx),
                                       avx_nan_min(_mm256_set1_pd(gb.x2), dx2), _CMP_LT_OQ);
      const __m256d oy = _mm256_cmp_pd(avx_nan_max(_mm256_set1_pd(gb.y), dy),
                                       avx_nan_min(_mm256_set1_pd(gb.y2), dy2), _CMP_LT_OQ);
      store4(out, g, d, _mm256_and_pd(_mm256_and_pd(ox, oy), one));
    }
  }
  if (full < dt.size()) overlap_direct(gt, dt.subspan(full), MatrixView{out.ptr(0, full), out.rows, dt.size() - full, out.row_stride, out.col_stride});
}

// Calls f(detections, out columns) on pieces of about 2^20 pairs, a
// multiple of four detections each, looking for a stop between them: one
// image of 3,000 ground truths and 40,000 detections is 120 million pairs.
template <class F>
void in_column_pieces(std::size_t n_gt, std::span<const BoxRow> dt, const MatrixView& out, F&& f) {
  constexpr std::size_t kPairsPerCheck = std::size_t{1} << 20;
  // With 3,000 ground truths, 2^20 / 3,000 = 349 rounds down to 348 detections, so 40,000 take 115
  // pieces. Above 2^18 ground truths the rounding gives 0, and the minimum of 4 keeps the loop
  // advancing. n_gt must not be 0 because it is the divisor; callers return early on empty input.
  // Multiples of four leave scalar columns only in the last piece.
  const std::size_t per = std::max<std::size_t>(4, kPairsPerCheck / n_gt / 4 * 4);
  for (std::size_t lo = 0; lo < dt.size(); lo += per) {
    // Skipped before the first piece. If this throws, the columns before `lo` have already been
    // written, so the output is then partly filled.
    if (lo != 0) throw_if_cancelled();
    const std::size_t n = std::min(per, dt.size() - lo);
    f(dt.subspan(lo, n), lo == 0 && n == dt.size()
                             ? out
                             : MatrixView{out.ptr(0, lo), out.rows, n, out.row_stride, out.col_stride});
  }
}

BoxKernelPath resolve(BoxKernelPath path, std::size_t pairs) {
  // Only Auto looks at the pair count; a path named by the caller is kept even for a tiny matrix.
  if (path == BoxKernelPath::Auto) {
    if (pairs < kKernelMinPairs) return BoxKernelPath::Direct;
    return bbox_simd_available() ? BoxKernelPath::Wide : BoxKernelPath::Baseline;
  }
  // A request for Wide on a CPU without the needed features drops to Baseline, which gives the
  // same values.
  if (path == BoxKernelPath::Wide && !bbox_simd_available()) return BoxKernelPath::Baseline;
  return path;
}

}  // namespace

// All eight features must be present together, so a CPU with AVX2 but without FMA, for example,
// counts as not available.
bool probe_simd_features() {
  const CpuFeatures& f = cpu_features();
  return f.sse42 && f.popcnt && f.avx && f.avx2 && f.bmi && f.bmi2 && f.fma && f.lzcnt;
}

bool bbox_simd_available() {
  // Probed on the first call and kept; initialization of a function-local static is thread-safe in
  // C++.
  static const bool available = probe_simd_features();
  return available;
}

namespace bbox_testing {

Status<EvalError> bbox_iou_on(BoxKernelPath path, std::span<const BoxRow> gt, std::span<const BoxRow> dt,
                              MatrixView out, BoxIouRule rule) {
  // Checked before the early return for empty input, so a view of the wrong shape is an error even
  // when there is nothing to compute.
  if (!out.has_shape(gt.size(), dt.size()))
    return err(EvalError::dimension_mismatch(shape_mismatch_detail("bbox IoU", out, gt.size(), dt.size())));
  if (gt.empty() || dt.empty()) return Unit{};
  const bool overlap = rule == BoxIouRule::Overlap;
  // Resolved once from the full pair count, before the split into pieces, so a small last piece
  // does not switch to another path.
  const BoxKernelPath resolved = resolve(path, gt.size() * dt.size());
  in_column_pieces(gt.size(), dt, out, [&](std::span<const BoxRow> d, const MatrixView& o) {
    switch (resolved) {
      case BoxKernelPath::Wide:
        overlap ? iou_wide<true>(gt, d, o) : iou_wide<false>(gt, d, o);
        break;
      case BoxKernelPath::Baseline:
        overlap ? iou_baseline<true>(gt, d, o) : iou_baseline<false>(gt, d, o);
        break;
      // Covers Direct; resolve() does not return Auto.
      default:
        overlap ? iou_direct<true>(gt, d, o) : iou_direct<false>(gt, d, o);
        break;
    }
  });
  return Unit{};
}

Status<EvalError> bbox_overlap_mask_on(BoxKernelPath path, std::span<const BoxRow> gt,
                                       std::span<const BoxRow> dt, MatrixView out) {
  if (!out.has_shape(gt.size(), dt.size()))
    return err(EvalError::dimension_mismatch(
        shape_mismatch_detail("bbox overlap-mask", out, gt.size(), dt.size())));
  // Besides saving work, this keeps a zero ground-truth count out of the division in
  // in_column_pieces.
  if (gt.empty() || dt.empty()) return Unit{};
  const BoxKernelPath resolved = resolve(path, gt.size() * dt.size());
  in_column_pieces(gt.size(), dt, out, [&](std::span<const BoxRow> d, const MatrixView& o) {
    switch (resolved) {
      case BoxKernelPath::Wide:
        overlap_wide(gt, d, o);
        break;
      case BoxKernelPath::Baseline:
        overlap_baseline(gt, d, o);
        break;
      default:
        overlap_direct(gt, d, o);
        break;
    }
  });
  return Unit{};
}

}  // namespace bbox_testing

Status<EvalError> bbox_iou(std::span<const BoxRow> gt, std::span<const BoxRow> dt, MatrixView out,
                           BoxIouRule rule) {
  return bbox_testing::bbox_iou_on(BoxKernelPath::Auto, gt, dt, out, rule);
}

Status<EvalError> bbox_overlap_mask(std::span<const BoxRow> gt, std::span<const BoxRow> dt, MatrixView out) {
  return bbox_testing::bbox_overlap_mask_on(BoxKernelPath::Auto, gt, dt, out);
}

// Tells whether bbox_iou could have produced `v` under the given rule. NaN and values from +0
// upward pass for both rules, +infinity included; -0 fails because pairs without a result are
// written as +0.
bool bbox_iou_value_possible(BoxIouRule rule, double v) {
  if (std::isnan(v) || (v >= 0.0 && !std::signbit(v))) return true;
  // Rounded corners can make inter exceed both areas. Two equal boxes at x = y = 1e16 with sides
  // 1.1 get far corners 2 away, so inter = 4 while the areas are 1.21 each; the denominator is
  // 2.42 - 4 = -1.58 and the IoU about -2.53. With positive areas the denominator stays above
  // -inter, so a negative quotient is at most -1, and -0.5 is impossible. PositiveDenominator
  // writes 0 in this case.
  return rule == BoxIouRule::Overlap && v <= -1.0 && std::isfinite(v);
}

}  // namespace tolmark::similarity
