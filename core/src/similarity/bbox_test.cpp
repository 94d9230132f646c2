#include "core/src/similarity/bbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tolmark::similarity {
namespace {

using bbox_testing::bbox_iou_on;
using bbox_testing::bbox_overlap_mask_on;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double iou1(BoxRow g, BoxRow d, BoxIouRule rule = BoxIouRule::PositiveDenominator) {
  double v = -1.0;
  auto r = bbox_iou(std::span(&g, 1), std::span(&d, 1), MatrixView::row_major(&v, 1, 1), rule);
  EXPECT_TRUE(r.ok());
  return v;
}
double overlap1(BoxRow g, BoxRow d) {
  double v = -1.0;
  auto r = bbox_overlap_mask(std::span(&g, 1), std::span(&d, 1), MatrixView::row_major(&v, 1, 1));
  EXPECT_TRUE(r.ok());
  return v;
}

TEST(BboxIou, PairTable) {
  struct Case {
    BoxRow g, d;
    double iou, overlap;
  };
  const std::vector<Case> cases = {
      {{0, 0, 10, 10, 0}, {0, 0, 10, 10, 0}, 1.0, 1.0},
      {{0, 0, 10, 10, 0}, {5, 0, 10, 10, 0}, 50.0 / 150.0, 1.0},
      {{0, 0, 10, 10, 0}, {10, 0, 10, 10, 0}, 0.0, 0.0},  // shared edge
      {{0, 0, 10, 10, 0}, {10, 10, 5, 5, 0}, 0.0, 0.0},   // shared corner
      {{0, 0, 100, 100, 1}, {10, 10, 20, 20, 0}, 1.0, 1.0},  // crowd: over the detection only
      {{0, 0, 100, 100, 1}, {10, 10, 0, 20, 0}, 0.0, 0.0},   // crowd, zero-area detection
      {{3, 3, 0, 0, 0}, {3, 3, 0, 0, 0}, 0.0, 0.0},          // union 0
      {{0, 0, 10, 10, 0}, {kNan, 0, 10, 10, 0}, 1.0, 1.0},   // NaN x spans the ground truth
      {{0, 0, 10, 10, 0}, {0, 0, kNan, 10, 0}, 0.0, 1.0},    // NaN width: da NaN
      {{0, 0, 10, 10, 1}, {0, 0, 10, kNan, 0}, 0.0, 1.0},
      {{0, 0, -10, 10, 0}, {-5, 0, 10, 10, 0}, 0.0, 0.0},    // negative width
      {{0, 0, 10, 10, 0}, {2, 2, 4, 4, 0}, 16.0 / 100.0, 1.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(iou1(cases[i].g, cases[i].d), cases[i].iou) << i;
    EXPECT_EQ(overlap1(cases[i].g, cases[i].d), cases[i].overlap) << i;
  }
}

// The overlap rule takes the quotient wherever the boxes overlap, so areas
// past the double range (inf - inf) or below it (0 / 0) give NaN; the
// default rule gives 0 there. Elsewhere the two agree.
TEST(BboxIou, OverlapRuleKeepsTheQuotient) {
  struct Case {
    BoxRow g, d;
    double by_denominator, by_overlap;  // NaN: a NaN
  };
  const std::vector<Case> cases = {
      {{0, 0, 1e200, 1e200, 0}, {0, 0, 1e200, 1e200, 0}, 0.0, kNan},      // areas overflow
      {{0, 0, 1e-200, 1e-200, 0}, {0, 0, 1e-200, 1e-200, 0}, 0.0, kNan},  // areas underflow
      {{0, 0, 1e-200, 1e-200, 1}, {0, 0, 1e-200, 1e-200, 0}, 0.0, kNan},  // crowd over a vanishing area
      {{0, 0, 1e200, 1e200, 1}, {0, 0, 1e200, 1e200, 0}, kNan, kNan},     // crowd: inf / inf either way
      {{0, 0, 1e200, 1e200, 0}, {5, 5, 1e200, 1e-200, 0}, 0.0, 0.0},      // intersection below the range
      {{3, 3, 0, 0, 0}, {3, 3, 0, 0, 0}, 0.0, 0.0},                       // no overlap: 0
      {{0, 0, 10, 10, 0}, {10, 0, 10, 10, 0}, 0.0, 0.0},                  // shared edge
      {{0, 0, 10, 10, 0}, {5, 0, 10, 10, 0}, 50.0 / 150.0, 50.0 / 150.0},
      {{0, 0, 100, 100, 1}, {10, 10, 20, 20, 0}, 1.0, 1.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (auto [rule, want] : {std::pair{BoxIouRule::PositiveDenominator, c.by_denominator},
                              std::pair{BoxIouRule::Overlap, c.by_overlap}}) {
      const double got = iou1(c.g, c.d, rule);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << i << " " << got;
      } else {
        EXPECT_EQ(got, want) << i;
      }
    }
  }
}

TEST(BboxIou, ShapeErrors) {
  std::vector<BoxRow> two(2), three(3);
  std::vector<double> buf(16, -7.0);
  struct Case {
    std::size_t g, d, rows, cols;
    const char* iou_text;
    const char* mask_text;
  };
  const std::vector<Case> cases = {
      {0, 3, 1, 3, "dimension mismatch: bbox IoU output is 1x3, expected 0x3",
       "dimension mismatch: bbox overlap-mask output is 1x3, expected 0x3"},
      {2, 2, 2, 3, "dimension mismatch: bbox IoU output is 2x3, expected 2x2",
       "dimension mismatch: bbox overlap-mask output is 2x3, expected 2x2"},
  };
  for (const auto& c : cases) {
    std::span<const BoxRow> g(three.data(), c.g), d(three.data(), c.d);
    auto view = MatrixView::row_major(buf.data(), c.rows, c.cols);
    for (auto path : {BoxKernelPath::Auto, BoxKernelPath::Direct, BoxKernelPath::Baseline, BoxKernelPath::Wide}) {
      auto r = bbox_iou_on(path, g, d, view);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), EvalError::Kind::DimensionMismatch);
      EXPECT_EQ(r.error().text(), c.iou_text);
      auto m = bbox_overlap_mask_on(path, g, d, view);
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().text(), c.mask_text);
    }
  }
  for (double v : buf) EXPECT_EQ(v, -7.0);
  // Empty inputs with the right shape: success, nothing written.
  auto ok = bbox_iou(std::span<const BoxRow>(), three, MatrixView::row_major(buf.data(), 0, 3));
  EXPECT_TRUE(ok.ok());
  auto ok2 = bbox_overlap_mask(two, std::span<const BoxRow>(), MatrixView::row_major(buf.data(), 2, 0));
  EXPECT_TRUE(ok2.ok());
  for (double v : buf) EXPECT_EQ(v, -7.0);
}

std::vector<BoxRow> random_boxes(std::mt19937_64& rng, std::size_t n, bool wild) {
  std::uniform_real_distribution<double> pos(-5.0, 60.0), size(0.0, 30.0), u(0.0, 1.0);
  std::uniform_int_distribution<int> small(0, 12);
  std::vector<BoxRow> v(n);
  const double specials[] = {kNan, kInf, -kInf, 0.0, -0.0, -3.0, 1e300, 1e200, 1e-200};
  for (auto& b : v) {
    if (u(rng) < 0.3) {  // integer boxes: many exact ties and touching edges
      b = {double(small(rng)), double(small(rng)), double(small(rng)), double(small(rng)), 0};
    } else {
      b = {pos(rng), pos(rng), size(rng), size(rng), 0};
    }
    b.crowd = u(rng) < 0.25 ? 1 : 0;
    if (wild && u(rng) < 0.2) {
      double* f[] = {&b.x, &b.y, &b.w, &b.h};
      *f[rng() % 4] = specials[rng() % std::size(specials)];
    }
  }
  return v;
}

bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every path, every stride layout, equals the pair computed alone, under
// either rule. 700 x 1503 is past the million pairs after which the kernels
// run on pieces of columns (1,496 and then 7 here).
TEST(BboxIou, PathsAreBitIdentical) {
  std::mt19937_64 rng(42);
  const std::size_t shapes[][2] = {{4, 8},  {1, 31}, {31, 1},  {3, 11},  {7, 13},
                                   {1, 1},  {16, 2}, {5, 33},  {40, 40}, {700, 1503}};
  for (int wild = 0; wild < 4; ++wild) {
    const BoxIouRule rule = wild < 2 ? BoxIouRule::PositiveDenominator : BoxIouRule::Overlap;
    for (const auto& s : shapes) {
      const auto gt = random_boxes(rng, s[0], wild % 2);
      const auto dt = random_boxes(rng, s[1], wild % 2);
      std::vector<double> want_iou(s[0] * s[1]), want_ov(s[0] * s[1]);
      for (std::size_t g = 0; g < s[0]; ++g)
        for (std::size_t d = 0; d < s[1]; ++d) {
          want_iou[g * s[1] + d] = iou1(gt[g], dt[d], rule);
          want_ov[g * s[1] + d] = overlap1(gt[g], dt[d]);
        }
      for (auto path : {BoxKernelPath::Auto, BoxKernelPath::Direct, BoxKernelPath::Baseline, BoxKernelPath::Wide}) {
        for (int layout = 0; layout < 2; ++layout) {
          std::vector<double> a(s[0] * s[1], -1.0), b(s[0] * s[1], -1.0);
          auto view = [&](std::vector<double>& buf) {
            return layout == 0 ? MatrixView::row_major(buf.data(), s[0], s[1])
                               : MatrixView::col_major(buf.data(), s[0], s[1]);
          };
          ASSERT_TRUE(bbox_iou_on(path, gt, dt, view(a), rule).ok());
          ASSERT_TRUE(bbox_overlap_mask_on(path, gt, dt, view(b)).ok());
          for (std::size_t g = 0; g < s[0]; ++g)
            for (std::size_t d = 0; d < s[1]; ++d) {
              ASSERT_TRUE(same_bits(view(a)(g, d), want_iou[g * s[1] + d]))
                  << int(path) << " " << layout << " " << g << "," << d;
              ASSERT_EQ(view(b)(g, d), want_ov[g * s[1] + d]) << int(path) << " " << g << "," << d;
            }
        }
      }
    }
  }
}

// Finite boxes far from the origin (sizes below a coordinate's spacing),
// past the double range and below it, crowd or not: every quotient either
// rule gives is one bbox_iou_value_possible takes, and the values past
// [0, 1] it has to take do occur.
TEST(BboxIou, EveryQuotientIsAPossibleValue) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto boxes = [&](std::size_t n) {
    std::vector<BoxRow> v(n);
    for (auto& b : v) {
      const double r = u(rng);
      if (r < 0.5) {  // at 1e15 a coordinate's spacing is 0.125
        b = {1e15 + 0.125 * double(rng() % 3), 1e15 * double(rng() % 2) + 0.125 * double(rng() % 3),
             0.5 * u(rng), r < 0.25 ? 20.0 * u(rng) : 0.5 * u(rng), 0};
      } else if (r < 0.7) {
        b = {1e300 * u(rng), 1e300 * u(rng), 1.7e308 * u(rng), 1.7e308 * u(rng), 0};
      } else if (r < 0.85) {
        b = {1e-200 * double(rng() % 3), 1e-200 * double(rng() % 3), 1e-160 * u(rng), 1e-170 * u(rng), 0};
      } else {
        b = {10.0 * u(rng), 10.0 * u(rng), 10.0 * u(rng) - 1.0, 10.0 * u(rng), 0};
      }
      b.crowd = u(rng) < 0.3 ? 1 : 0;
    }
    return v;
  };
  // Each against itself: 1.3158 in both rules; -2.006 under Overlap (0
  // otherwise); a zero union, +inf under Overlap; inf / inf over a crowd.
  const std::vector<BoxRow> fixed = {
      {1e15, 10, 0.33, 20, 0}, {1e15, 1e15, 0.0626, 0.0626, 0}, {1e15 + 0.125, 10, 0.0625, 20, 0}, {0, 0, 1e200, 1e200, 1}};
  auto gt = boxes(64);
  auto dt = boxes(64);
  std::copy(fixed.begin(), fixed.end(), gt.begin());
  std::copy(fixed.begin(), fixed.end(), dt.begin());
  for (const BoxIouRule rule : {BoxIouRule::PositiveDenominator, BoxIouRule::Overlap}) {
    std::vector<double> out(gt.size() * dt.size());
    ASSERT_TRUE(bbox_iou(gt, dt, MatrixView::row_major(out.data(), gt.size(), dt.size()), rule).ok());
    bool above_one = false, negative = false, nan = false, inf = false;
    for (const double v : out) {
      ASSERT_TRUE(bbox_iou_value_possible(rule, v)) << int(rule) << ": " << v;
      above_one = above_one || (std::isfinite(v) && v > 1.0);
      negative = negative || v < 0.0;
      nan = nan || std::isnan(v);
      inf = inf || std::isinf(v);
    }
    EXPECT_TRUE(above_one);
    EXPECT_TRUE(nan);
    EXPECT_EQ(negative, rule == BoxIouRule::Overlap);
    if (rule == BoxIouRule::Overlap) {
      EXPECT_TRUE(inf);
    }
  }
  struct Case {
    double v;
    bool corrected, strict;
  };
  const Case cases[] = {
      {0.0, true, true},      {1.0, true, true},     {1.3157894736842102, true, true}, {kInf, true, true},
      {kNan, true, true},     {-kNan, true, true},   {-2.006425698685583, false, true}, {-1.0, false, true},
      {-0x1p54, false, true}, {-0.0, false, false},  {-0.5, false, false},             {-1e-300, false, false},
      {-kInf, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bbox_iou_value_possible(BoxIouRule::PositiveDenominator, c.v), c.corrected) << c.v;
    EXPECT_EQ(bbox_iou_value_possible(BoxIouRule::Overlap, c.v), c.strict) << c.v;
  }
}

// With finite boxes the prefilter says 1.0 exactly where the IoU procedure
// finds a positive intersection width and height.
TEST(BboxOverlapMask, AgreesWithPositiveIntersection) {
  std::mt19937_64 rng(5);
  const auto gt = random_boxes(rng, 50, false);
  const auto dt = random_boxes(rng, 60, false);
  for (const auto& g : gt)
    for (const auto& d : dt) {
      const double iw = std::fmin(g.x + g.w, d.x + d.w) - std::fmax(g.x, d.x);
      const double ih = std::fmin(g.y + g.h, d.y + d.h) - std::fmax(g.y, d.y);
      EXPECT_EQ(overlap1(g, d), (iw > 0 && ih > 0) ? 1.0 : 0.0);
    }
}

TEST(BboxSimd, ProbeIsStable) {
  const bool a = probe_simd_features();
  EXPECT_EQ(probe_simd_features(), a);
  EXPECT_EQ(bbox_simd_available(), a);
}

}  // namespace
}  // namespace tolmark::similarity
