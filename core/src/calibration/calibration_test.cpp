/*
 * Checks calibrate and reliability_bins against hand-worked tables, a closed-form Wilson interval
 * and an independent computation of the bin edges. Scores are written as Det lists, make_cell
 * turns each list into an evaluation cell, and the cells are placed in a Slots list at k·A·I + a·I
 * + i before calibrate bins them. Refusals are compared by message through error_text, and results
 * with nothing kept go through expect_empty. The grid and sparse-slot overloads are held to the
 * results of the dense list built from the same detections. Each test builds its own data and
 * random sequences start from fixed seeds, so the tests share no state and need no order.
 */
#include "core/src/calibration/calibration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/src/parity/parity.hpp"

namespace tolmark {
namespace {

// One detection as a test writes it. An ignored detection must leave no trace in the result,
// whatever its score or match.
struct Det {
  double score;
  bool tp;
  bool ignored = false;
};

// A cell of T thresholds whose detections match (and are ignored) alike at
// every threshold.
PerImageEval make_cell(const std::vector<Det>& dets, std::size_t t = 1) {
  PerImageEval c(t, dets.size(), 0);
  for (std::size_t d = 0; d < dets.size(); ++d) {
    c.dt_scores()[d] = dets[d].score;
    for (std::size_t r = 0; r < t; ++r) {
      c.dt_matched_row(r)[d] = dets[d].tp;
      c.dt_ignore_row(r)[d] = dets[d].ignored;
    }
  }
  return c;
}

using Slots = std::vector<std::optional<PerImageEval>>;

// Fields not set here keep the struct defaults: iou_index 0, min_score 0.0, Wilson intervals and
// no per-class rows. Negative scores are therefore dropped unless a test lowers min_score.
CalibrationConfig config(std::uint64_t n_bins, CalibrationBinning b = CalibrationBinning::Quantile) {
  CalibrationConfig c;
  c.n_bins = n_bins;
  c.binning = b;
  return c;
}

std::string error_text(const Result<CalibrationSummary, EvalError>& r) {
  // EXPECT_FALSE records the failure but does not return, so the conditional below keeps error()
  // from being called on a successful result.
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().text();
}

// The closed form of the Wilson score interval at z = 1.959963984540054.
std::pair<double, double> wilson(double p, double n) {
  // n must be above zero. For p = 0.5 and n = 2 the centre is (0.5 + 0.9604) / 2.9207 = 0.5 and
  // the half width is 0.4055, giving 0.0945 to 0.9055.
  const double z = 1.959963984540054;
  const double c = (p + z * z / (2 * n)) / (1 + z * z / n);
  const double h = z / (1 + z * z / n) * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n));
  return {c - h, c + h};
}

// With m = 3 as the last index, the middle quantile sits at position 1.5, halfway between 0.4 and
// 0.6, so the edges are 0.2, 0.5 and 0.8.
TEST(Calibration, FourDetectionsInTwoQuantileBins) {
  Slots slots;
  slots.emplace_back(make_cell({{0.2, false}, {0.4, true}, {0.6, true}, {0.8, true}}));
  auto r = calibrate(slots, 1, 1, config(2));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& b = r->bins;
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.score_lo[0], 0.2);
  EXPECT_EQ(b.score_hi[0], 0.5);
  EXPECT_EQ(b.score_hi[1], 0.8);
  EXPECT_EQ(b.count[0], 2u);
  EXPECT_EQ(b.count[1], 2u);
  EXPECT_NEAR(b.mean_score[0], 0.3, 1e-15);
  EXPECT_EQ(b.accuracy[0], 0.5);
  // The gap is accuracy minus mean score: 0.5 - 0.3 here, and 1.0 - 0.7 = 0.3 in the second bin.
  EXPECT_NEAR(b.gap[0], 0.2, 1e-15);
  EXPECT_NEAR(b.ci_lo[0], 0.0945, 1e-4);
  EXPECT_NEAR(b.ci_hi[0], 0.9055, 1e-4);
  EXPECT_NEAR(b.mean_score[1], 0.7, 1e-15);
  EXPECT_EQ(b.accuracy[1], 1.0);
  EXPECT_NEAR(b.ci_lo[1], 0.3424, 1e-4);
  EXPECT_NEAR(b.ci_hi[1], 1.0, 1e-12);
  for (std::size_t j = 0; j < 2; ++j) {
    auto [lo, hi] = wilson(b.accuracy[j], 2.0);
    EXPECT_NEAR(b.ci_lo[j], lo, 1e-14);
    EXPECT_NEAR(b.ci_hi[j], hi, 1e-14);
  }
  // Each bin holds 2 of the 4 samples, so ece is 0.5 * 0.2 + 0.5 * 0.3 = 0.25, while mce is the
  // larger gap.
  EXPECT_NEAR(r->ece, 0.25, 1e-15);
  EXPECT_NEAR(r->mce, 0.3, 1e-15);
  EXPECT_EQ(r->n_detections, 4u);
  EXPECT_EQ(r->effective_n_bins, 2u);
  EXPECT_FALSE(r->per_class.has_value());
}

// With one sample the accuracy is exactly 1 or 0, where the interval must touch that end and still
// reach well inward: 0.2065 to 1 for a hit, 0 to 0.7935 for a miss.
TEST(Calibration, SingleSampleIntervals) {
  Slots slots;
  // Equal-width bins over [0.1, 1.0]: 0.1 alone in bin 0, 0.95 alone in bin 1.
  slots.emplace_back(make_cell({{0.1, true}, {0.95, false}}));
  auto r = calibrate(slots, 1, 1, config(2, CalibrationBinning::EqualWidth));
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r->bins.ci_lo[0], 0.2065, 1e-4);
  EXPECT_NEAR(r->bins.ci_hi[0], 1.0, 1e-12);
  EXPECT_NEAR(r->bins.ci_lo[1], 0.0, 1e-12);
  EXPECT_NEAR(r->bins.ci_hi[1], 0.7935, 1e-4);
  for (std::size_t j = 0; j < 2; ++j) {
    auto [lo, hi] = wilson(r->bins.accuracy[j], 1.0);
    EXPECT_NEAR(r->bins.ci_lo[j], lo, 1e-14);
    EXPECT_NEAR(r->bins.ci_hi[j], hi, 1e-14);
  }
}

// Many samples in one bin: past the 128-value pairwise block, with p strictly
// inside (0, 1).
TEST(Calibration, WilsonMatchesClosedFormOnLargeBins) {
  std::vector<Det> dets;
  // Every third detection is a hit, so each of the three bins, about 333 samples wide, has an
  // accuracy near 1/3.
  for (int i = 0; i < 1000; ++i) dets.push_back({0.5 + 0.0004 * i, i % 3 == 0});
  Slots slots;
  slots.emplace_back(make_cell(dets));
  auto r = calibrate(slots, 1, 1, config(3));
  ASSERT_TRUE(r.ok());
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < r->bins.size(); ++j) {
    auto [lo, hi] = wilson(r->bins.accuracy[j], static_cast<double>(r->bins.count[j]));
    EXPECT_NEAR(r->bins.ci_lo[j], lo, 1e-13);
    EXPECT_NEAR(r->bins.ci_hi[j], hi, 1e-13);
    total += r->bins.count[j];
  }
  // The lowest and highest scores are themselves edges, so no sample may fall outside the bins or
  // be counted in two of them.
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(r->n_detections, 1000u);
}

// Bounds of n_bins and iou_index, each tried on both sides. The largest 64-bit n_bins matters
// because n_bins + 1 would wrap to 0, so the limit has to be tested on n_bins itself.
TEST(Calibration, RefusedConfigurations) {
  Slots slots;
  slots.emplace_back(make_cell({{0.5, true}}, 2));
  EXPECT_EQ(error_text(calibrate(slots, 1, 1, config(0))), "invalid config: calibration n_bins must be > 0");
  // Checked before allocating n_bins + 1 edges.
  for (std::uint64_t n : {kMaxCalibrationBins + 1, ~std::uint64_t{0}})
    EXPECT_EQ(calibrate(slots, 1, 1, config(n)).error().kind(), EvalError::Kind::InvalidConfig);
  // The limit itself is accepted. The cell has a single score, so all the quantile edges coincide
  // and the table comes out empty.
  EXPECT_TRUE(calibrate(slots, 1, 1, config(kMaxCalibrationBins)).ok());
  auto c = config(2);
  // The cell has two thresholds, so 2 is the first index out of range and 1 the last valid one.
  c.iou_index = 2;
  EXPECT_EQ(error_text(calibrate(slots, 1, 1, c)), "invalid config: calibration iou_index 2 out of range for T=2");
  c.iou_index = 1;
  EXPECT_TRUE(calibrate(slots, 1, 1, c).ok());
}

TEST(Calibration, IouIndexCheckedInEveryAreaRange) {
  // K = 1, A = 2, I = 1: area range 1 has a cell of one threshold.
  Slots slots;
  slots.emplace_back(make_cell({{0.5, true}}, 3));
  slots.emplace_back(make_cell({{0.5, true}}, 1));
  auto c = config(2);
  c.iou_index = 1;
  // Index 1 is valid for the three thresholds of area range 0. The refusal comes from the cell of
  // range 1, although its detections would never be binned.
  EXPECT_EQ(error_text(calibrate(slots, 1, 2, c)), "invalid config: calibration iou_index 1 out of range for T=1");
}

TEST(Calibration, SlotCountMismatch) {
  // The image count is derived by whole division, 7 / (2 * 1) = 3, and the product 2 * 1 * 3 = 6
  // then exposes the leftover slot.
  Slots slots(7);
  EXPECT_EQ(error_text(calibrate(slots, 2, 1, config(2))),
            "dimension mismatch: eval_imgs len 7 != n_categories(2) * n_area_ranges(1) * n_images(3) = 6");
  // Zero categories must not lead to a division by zero: the image count is taken as 0, and the
  // product 0 differs from 7. An empty list with zero axes agrees with its product and passes.
  EXPECT_EQ(error_text(calibrate(slots, 0, 1, config(2))),
            "dimension mismatch: eval_imgs len 7 != n_categories(0) * n_area_ranges(1) * n_images(0) = 0");
  EXPECT_TRUE(calibrate(Slots{}, 0, 0, config(2)).ok());
}

// A fatal assertion needs a void function and leaves only this helper, so the calling test goes on
// to its next case.
void expect_empty(const Result<CalibrationSummary, EvalError>& r) {
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(std::isnan(r->ece));
  EXPECT_TRUE(std::isnan(r->mce));
  EXPECT_EQ(r->n_detections, 0u);
  EXPECT_EQ(r->effective_n_bins, 0u);
  EXPECT_EQ(r->bins.size(), 0u);
  EXPECT_FALSE(r->per_class.has_value());
}

// Per-class rows and Clopper-Pearson are both requested on purpose: with no sample kept, the
// result must carry no per-class table and must not reach the refusal of that interval method.
TEST(Calibration, NothingKept) {
  auto c = config(4);
  c.per_class = true;
  c.confidence = ConfidenceMethod::ClopperPearson;
  c.min_score = 0.5;
  Slots empty(4);
  expect_empty(calibrate(empty, 2, 1, c));
  Slots ignored;
  // The NaN score belongs to an ignored detection, so it must be skipped before scores are checked
  // for being finite.
  ignored.emplace_back(make_cell({{0.9, true, true}, {std::nan(""), false, true}}));
  expect_empty(calibrate(ignored, 1, 1, c));
  Slots below;
  below.emplace_back(make_cell({{0.2, true}, {0.49, false}}));
  expect_empty(calibrate(below, 1, 1, c));
  // Only area range 0 is binned.
  Slots other_range;
  // With K = 1, A = 2 and I = 1, slot 0 is area range 0, left unevaluated, and slot 1 is area
  // range 1.
  other_range.emplace_back(std::nullopt);
  other_range.emplace_back(make_cell({{0.9, true}}));
  expect_empty(calibrate(other_range, 1, 2, c));
}

TEST(Calibration, NonFiniteScores) {
  Slots slots;
  slots.emplace_back(make_cell({{std::nan(""), false, true}, {0.7, true}}));
  EXPECT_TRUE(calibrate(slots, 1, 1, config(2)).ok());
  auto c = config(2);
  c.min_score = 0.5;
  // Minus infinity lies below min_score and would be filtered out, yet it is refused. The finite
  // check therefore has to come before the score filter.
  for (double bad : {std::nan(""), -std::numeric_limits<double>::infinity()}) {
    Slots s2;
    s2.emplace_back(make_cell({{0.7, true}, {bad, false}}));
    EXPECT_EQ(error_text(calibrate(s2, 1, 1, c)), "non-finite value in calibration::dt_scores");
  }
}

TEST(Calibration, MinScoreIsInclusiveAndNaNKeepsAll) {
  Slots slots;
  slots.emplace_back(make_cell({{0.3, true}, {0.5, false}, {0.8, true}}));
  auto c = config(1);
  c.min_score = 0.5;
  auto r = calibrate(slots, 1, 1, c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n_detections, 2u);
  EXPECT_EQ(r->bins.score_lo[0], 0.5);
  // Every ordered comparison with NaN is false, so a NaN limit drops nothing and all three
  // detections stay.
  c.min_score = std::nan("");
  EXPECT_EQ(calibrate(slots, 1, 1, c)->n_detections, 3u);
}

// All quantile edges equal 0.4 and merge into one, which bounds no bin. The samples are kept but
// not binned, so n_detections is 0.
TEST(Calibration, QuantileWithOneDistinctScore) {
  for (const auto& dets : {std::vector<Det>{{0.4, true}}, std::vector<Det>{{0.4, true}, {0.4, false}, {0.4, true}}}) {
    Slots slots;
    slots.emplace_back(make_cell(dets));
    auto c = config(5);
    c.per_class = true;
    auto r = calibrate(slots, 1, 1, c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->effective_n_bins, 0u);
    EXPECT_EQ(r->bins.size(), 0u);
    EXPECT_EQ(r->n_detections, 0u);
    EXPECT_TRUE(std::isnan(r->ece));
    // Unlike the case where nothing is kept, the class did have kept samples, so its row exists
    // with NaN errors and a count of 0.
    ASSERT_TRUE(r->per_class.has_value());
    ASSERT_EQ(r->per_class->class_id.size(), 1u);
    EXPECT_TRUE(std::isnan(r->per_class->ece[0]));
    EXPECT_TRUE(std::isnan(r->per_class->mce[0]));
    EXPECT_EQ(r->per_class->n[0], 0u);
  }
}

// The edges run from the smallest score to 1.0: 0.2, 0.4, 0.6, 0.8, 1.0. The 1.5 lies past the top
// edge and is neither binned nor counted; 0.6 lies at an inner edge, and its bin is not asserted.
TEST(Calibration, EqualWidthDropsScoresAboveOne) {
  Slots slots;
  slots.emplace_back(make_cell({{0.2, true}, {1.0, true}, {1.5, false}, {0.6, false}}));
  auto r = calibrate(slots, 1, 1, config(4, CalibrationBinning::EqualWidth));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bins.score_lo[0], 0.2);
  EXPECT_EQ(r->bins.score_hi[3], 1.0);
  EXPECT_EQ(r->n_detections, 3u);
  EXPECT_EQ(r->bins.count[0], 1u);
  EXPECT_EQ(r->bins.count[3], 1u);  // the top edge lands in the last bin
  // Weights of ece count only the binned detections.
  double ece = 0.0;
  // The gaps are signed, hence the absolute value. The hit at 0.2 gives 0.8, the miss at 0.6 gives
  // -0.6 and the hit at 1.0 gives 0, so ece is 1.4 / 3. Empty bins are skipped because their gap
  // is NaN.
  for (std::size_t j = 0; j < 4; ++j)
    if (r->bins.count[j]) ece += (static_cast<double>(r->bins.count[j]) / 3.0) * std::fabs(r->bins.gap[j]);
  EXPECT_DOUBLE_EQ(r->ece, ece);
  // Every kept score above 1.0: a descending grid that bins nothing.
  Slots high;
  high.emplace_back(make_cell({{1.5, true}, {2.0, false}}));
  auto h = calibrate(high, 1, 1, config(2, CalibrationBinning::EqualWidth));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->n_detections, 0u);
  EXPECT_TRUE(std::isnan(h->ece));
}

TEST(Calibration, InnerEdgeGoesToUpperBin) {
  // 0.0 falls in bin 0, 0.5 goes up to bin 1, and 1.0 joins it because the last bin is closed at
  // its top. The last two samples lie just outside the edges and are dropped, giving counts 1 and
  // 2.
  std::vector<CalibrationSample> s = {{0.5, 1.0, 0}, {1.0, 0.0, 0}, {0.0, 1.0, 0}, {1.0000001, 1.0, 0}, {-0.1, 1.0, 0}};
  const std::vector<double> edges = {0.0, 0.5, 1.0};
  auto r = reliability_bins(s, edges, 2, ConfidenceMethod::Wilson);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bins.count[0], 1u);
  EXPECT_EQ(r->bins.count[1], 2u);
  // Fewer than two edges, or no bins: nothing.
  auto none = reliability_bins(s, std::vector<double>{0.5}, 0, ConfidenceMethod::Wilson);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->bins.size(), 0u);
  EXPECT_TRUE(std::isnan(none->ece));
  // More bins than the edges bound is refused, never read past the edges.
  EXPECT_FALSE(reliability_bins(s, edges, 3, ConfidenceMethod::Wilson).ok());
}

TEST(Calibration, ClopperPearsonRefusedAtFirstNonEmptyBin) {
  Slots slots;
  slots.emplace_back(make_cell({{0.2, true}, {0.9, false}}));
  auto c = config(2);
  c.confidence = ConfidenceMethod::ClopperPearson;
  // The edges are 0.2, 0.55 and 0.9, so bin 0 already holds a sample and needs an interval.
  EXPECT_EQ(error_text(calibrate(slots, 1, 1, c)),
            "invalid config: Clopper-Pearson CI not yet implemented; use Wilson");
  // Every bin empty: no refusal.
  std::vector<CalibrationSample> s = {{5.0, 1.0, 0}};
  EXPECT_TRUE(reliability_bins(s, std::vector<double>{0.0, 0.5, 1.0}, 2, ConfidenceMethod::ClopperPearson).ok());
}

TEST(Calibration, EmptyInnerBinsLeaveErrorsAlone) {
  std::vector<CalibrationSample> s = {{0.05, 0.0, 0}, {0.95, 1.0, 0}};
  const std::vector<double> edges = {0.0, 0.25, 0.5, 0.75, 1.0};
  auto r = reliability_bins(s, edges, 4, ConfidenceMethod::Wilson);
  ASSERT_TRUE(r.ok());
  // The NaN columns of the two empty bins must not enter ece or mce. The filled bins have gaps
  // -0.05 and 0.05 at weight one half each, so both errors are 0.05.
  EXPECT_EQ(r->bins.count, (std::vector<std::uint64_t>{1, 0, 0, 1}));
  EXPECT_TRUE(std::isnan(r->bins.mean_score[1]) && std::isnan(r->bins.ci_hi[2]));
  EXPECT_EQ(r->bins.bin_id, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_NEAR(r->ece, 0.05, 1e-15);
  EXPECT_NEAR(r->mce, 0.05, 1e-15);
}

TEST(Calibration, PerClassRows) {
  // K = 3, A = 1, I = 2. Category 1 has only ignored or low detections.
  Slots slots(6);
  // Slots 2k and 2k + 1 hold the two images of category k. Slots 3 and 5 stay null, which stands
  // for pairs that were not evaluated.
  slots[0].emplace(make_cell({{0.9, true}, {0.3, false}}));
  slots[1].emplace(make_cell({{0.7, true}}));
  slots[2].emplace(make_cell({{0.8, true, true}, {0.05, true}}));
  slots[4].emplace(make_cell({{0.2, false}, {0.6, true}, {0.4, false}}));
  auto c = config(3);
  c.per_class = true;
  c.min_score = 0.1;
  auto macro = calibrate(slots, 3, 1, c);
  ASSERT_TRUE(macro.ok());
  ASSERT_TRUE(macro->per_class.has_value());
  const auto& pc = *macro->per_class;
  // Category 1 keeps nothing, as 0.8 is ignored and 0.05 is below 0.1, so it gets no row. The ids
  // are category positions and may skip values, so a row number cannot serve as a class index.
  EXPECT_EQ(pc.class_id, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(pc.n, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_EQ(macro->n_detections, 6u);
  // The per-class rows use the pooled edges: recompute class 2 by hand.
  std::vector<CalibrationSample> c2 = {{0.2, 0.0, 2}, {0.6, 1.0, 2}, {0.4, 0.0, 2}};
  // The lower edges plus the last upper edge give back the n + 1 pooled edges. Edges computed from
  // class 2 alone would start and end at other scores.
  std::vector<double> edges(macro->bins.score_lo);
  edges.push_back(macro->bins.score_hi.back());
  auto rb = reliability_bins(c2, edges, macro->effective_n_bins, ConfidenceMethod::Wilson);
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(pc.ece[1], rb->ece);
  EXPECT_EQ(pc.mce[1], rb->mce);
  // The aggregation setting is not read, so switching it must leave every compared number the
  // same.
  c.per_class_aggregation = PerClassAggregation::Micro;
  auto micro = calibrate(slots, 3, 1, c);
  ASSERT_TRUE(micro.ok());
  EXPECT_EQ(micro->per_class->ece, pc.ece);
  EXPECT_EQ(micro->per_class->n, pc.n);
  EXPECT_EQ(micro->ece, macro->ece);
  EXPECT_EQ(micro->bins.count, macro->bins.count);
}

TEST(Calibration, GridCellsReadInPlace) {
  // K = 2, A = 2, I = 3, pairs (0, 0), (0, 2), (1, 1); one more threshold in
  // every cell, so iou_index 1 is in range.
  EvalGridBuilder b(2, 2, 3, false, false);
  Slots slots(12);
  // Stores the same pair twice: in the builder, range 0 before range 1, and in the dense list at k
  // * 6 + a * 3 + i. The cells are built separately for each side.
  auto put = [&](std::size_t k, std::size_t i, const std::vector<Det>& a0, const std::vector<Det>& a1) {
    b.begin_pair(k, i);
    b.push_cell(make_cell(a0, 2));
    b.push_cell(make_cell(a1, 2));
    slots[k * 6 + i].emplace(make_cell(a0, 2));
    slots[k * 6 + 3 + i].emplace(make_cell(a1, 2));
  };
  put(0, 0, {{0.9, true}, {0.2, false}}, {{0.5, true}});
  put(0, 2, {{0.6, false}, {0.4, true, true}}, {});
  put(1, 1, {{0.8, true}, {0.7, true}, {0.1, false}}, {{0.3, false}});
  const EvalGrid grid = std::move(b).finish();
  for (std::uint64_t iou : {0u, 1u}) {
    auto c = config(3);
    c.iou_index = iou;
    c.per_class = true;
    auto a = calibrate(grid, c);
    auto e = calibrate(slots, 2, 2, c);
    ASSERT_TRUE(a.ok() && e.ok());
    EXPECT_EQ(a->bins.count, e->bins.count);
    EXPECT_EQ(a->bins.score_lo, e->bins.score_lo);
    EXPECT_EQ(a->ece, e->ece);
    EXPECT_EQ(a->per_class->class_id, e->per_class->class_id);
    // Seven detections lie in area range 0 and one of them is ignored, which leaves 6. The 0.5 and
    // 0.3 of range 1 must not count.
    EXPECT_EQ(a->n_detections, 6u);
  }
  auto c = config(3);
  c.iou_index = 2;
  EXPECT_EQ(calibrate(grid, c).error().text(), "invalid config: calibration iou_index 2 out of range for T=2");
}

// The occupied slots alone give the dense list's summary and errors; a slot
// axis far too long for a dense list costs nothing beyond its cells.
TEST(Calibration, SparseSlotsEqualTheDenseList) {
  const std::uint64_t K = 3, A = 2, I = 40;
  Slots dense(K * A * I);
  std::vector<std::uint64_t> slot_ids;
  std::vector<PerImageEval> cells;
  std::uint32_t state = 7;
  auto next = [&] {
    // Unsigned arithmetic wraps, so the sequence is the same on every platform. The values are
    // multiples of 0.001 from 0 to 0.999, coarse enough for scores to tie.
    state = state * 1103515245u + 12345u;
    return (state >> 8) % 1000 / 1000.0;
  };
  for (std::uint64_t slot = 0; slot < K * A * I; ++slot) {
    // About four slots in ten stay null. Walking the slots upwards makes slot_ids ascending and
    // distinct, as the sparse overload requires.
    if (next() < 0.4) continue;
    std::vector<Det> dets;
    // A braced list evaluates from left to right, so score, match and ignore flag take their draws
    // in a fixed order. Each cell gets 0 to 5 detections.
    for (int d = 0, n = static_cast<int>(next() * 6); d < n; ++d) dets.push_back({next(), next() < 0.5, next() < 0.1});
    dense[slot].emplace(make_cell(dets, 2));
    slot_ids.push_back(slot);
    cells.push_back(make_cell(dets, 2));
  }
  for (auto binning : {CalibrationBinning::Quantile, CalibrationBinning::EqualWidth}) {
    auto c = config(7, binning);
    c.per_class = true;
    c.iou_index = 1;
    auto want = calibrate(dense, K, A, c);
    auto got = calibrate(K * A * I, slot_ids, cells, K, A, c);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(got->bins.count, want->bins.count);
    EXPECT_EQ(got->bins.mean_score, want->bins.mean_score);
    EXPECT_EQ(got->bins.score_hi, want->bins.score_hi);
    EXPECT_EQ(got->ece, want->ece);
    EXPECT_EQ(got->mce, want->mce);
    EXPECT_EQ(got->per_class->class_id, want->per_class->class_id);
    EXPECT_EQ(got->per_class->ece, want->per_class->ece);
    EXPECT_EQ(got->n_detections, want->n_detections);
    // Guards against a comparison that would pass merely because both sides are nearly empty.
    EXPECT_GT(got->n_detections, 50u);
  }
  // The same errors: the slot count, then iou_index in an area range past 0.
  auto c = config(4);
  // 241 / (3 * 2) gives 40 images, and their product of 240 leaves one slot over.
  EXPECT_EQ(error_text(calibrate(K * A * I + 1, slot_ids, cells, K, A, c)),
            "dimension mismatch: eval_imgs len 241 != n_categories(3) * n_area_ranges(2) * n_images(40) = 240");
  // Slot 239 is category 2, area range 1, image 39. Its cell has one threshold, so index 1 must be
  // refused although range 1 is not binned.
  std::vector<std::uint64_t> one_slot = {K * A * I - 1};
  std::vector<PerImageEval> one_cell;
  one_cell.push_back(make_cell({{0.5, true}}, 1));
  c.iou_index = 1;
  EXPECT_EQ(error_text(calibrate(K * A * I, one_slot, one_cell, K, A, c)),
            "invalid config: calibration iou_index 1 out of range for T=1");
  // Slots out of order are refused, not read.
  std::vector<std::uint64_t> swapped = {slot_ids[1], slot_ids[0]};
  std::vector<PerImageEval> two;
  two.push_back(make_cell({{0.5, true}}, 2));
  two.push_back(make_cell({{0.5, true}}, 2));
  EXPECT_FALSE(calibrate(K * A * I, swapped, two, K, A, config(4)).ok());
  // An LVIS-sized axis (1203 categories, 4 ranges, 20,000 images: 96 million
  // slots) with three occupied cells, one of them outside range 0.
  const std::uint64_t LK = 1203, LA = 4, LI = 20000;
  // One category spans 4 * 20,000 = 80,000 slots. The ids are category 0, range 0, image 5;
  // category 700, range 0, image 123; and category 700, range 1, image 9. The last one's 0.4 is
  // left out, so 3 detections remain.
  std::vector<std::uint64_t> far = {5, LA * LI * 700 + 123, LA * LI * 700 + LI + 9};
  std::vector<PerImageEval> far_cells;
  far_cells.push_back(make_cell({{0.9, true}, {0.1, false}}));
  far_cells.push_back(make_cell({{0.6, true}}));
  far_cells.push_back(make_cell({{0.4, true}}));
  auto lvis = calibrate(LK * LA * LI, far, far_cells, LK, LA, config(2));
  ASSERT_TRUE(lvis.ok()) << lvis.error().text();
  EXPECT_EQ(lvis->n_detections, 3u);
}

// Comparing the bits tells 0.0 from -0.0, which compare equal as doubles. Copying the bytes avoids
// reading a double through an integer pointer.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The edges of stable-sorted scores, equal neighbours merged: NumPy's
// linear quantiles, or n_bins + 1 points from the smallest score to 1.0.
// Calibration's edges must be these, bit for bit.
std::vector<double> reference_edges(std::vector<double> s, std::uint64_t n_bins, CalibrationBinning binning) {
  std::stable_sort(s.begin(), s.end());
  // The list must not be empty, or this subtraction wraps.
  const std::size_t m = s.size() - 1;
  std::vector<double> all;
  if (binning == CalibrationBinning::EqualWidth) {
    all = linspace(static_cast<std::size_t>(n_bins) + 1, s.front(), 1.0);
  } else {
    for (std::uint64_t j = 0; j <= n_bins; ++j) {
      // The order of these operations fixes the rounding, and the results are compared bit for
      // bit, so rearranging them can break the match. For 0.2, 0.4, 0.6, 0.8 in two bins, j = 1
      // gives position 1.5 and the edge 0.2 * 0.5 + 0.4 = 0.5.
      const double pos = static_cast<double>(j) / static_cast<double>(n_bins) * static_cast<double>(m);
      const std::size_t lo = std::min(m, static_cast<std::size_t>(std::floor(pos)));
      const std::size_t hi = std::min(m, static_cast<std::size_t>(std::ceil(pos)));
      all.push_back((s[hi] - s[lo]) * (pos - static_cast<double>(lo)) + s[lo]);
    }
  }
  std::vector<double> edges;
  // 0.0 and -0.0 compare equal and merge, and the first one's sign survives. That is why the sort
  // has to be stable: the input order of the zeros decides the bits of the edge.
  for (const double e : all)
    if (edges.empty() || !(e == edges.back())) edges.push_back(e);
  return edges;
}

// Scores full of ties (zeros of both signs, negatives, scores above 1) mixed
// with scores of random bits over most exponents, so that every byte of the
// sort's keys varies; lists past the 65,536-entry look interval and the
// 262,144-entry blocks of the former sort.
TEST(Calibration, EdgesAreThoseOfAStableSortBitForBit) {
  const std::vector<double> tied = {0.0,  -0.0, 0.5, 0.25, 1.0, 1.5, -0.25, 0.1, 0.3, 0.7, 0.9, 1e-300, -1e300,
                                    0.05, 0.0,  0.5, 0.95, 0.2, 0.6, 0.4,   0.8};
  // The standard fixes this generator's output, and taking remainders avoids the distributions,
  // whose results differ between libraries.
  std::mt19937_64 rng(7);
  for (const std::size_t n : {std::size_t{2}, std::size_t{1000}, std::size_t{65537}, std::size_t{262145 * 2 + 11}}) {
    SCOPED_TRACE(n);
    std::vector<Det> dets(n);
    std::vector<double> scores(n);
    for (std::size_t i = 0; i < n; ++i) {
      double v = tied[rng() % tied.size()];
      // About one score in three is replaced by random bits. The negated test below also rejects
      // NaN, for which the comparison is false, along with the infinities.
      if (rng() % 3 == 0) {
        do {
          const std::uint64_t b = rng();
          std::memcpy(&v, &b, sizeof v);
        } while (!(std::fabs(v) < 1e300));  // differences stay finite
      }
      scores[i] = v;
      dets[i] = {v, rng() % 2 == 0};
    }
    Slots slots;
    slots.emplace_back(make_cell(dets));
    for (const auto binning : {CalibrationBinning::Quantile, CalibrationBinning::EqualWidth})
    for (const std::uint64_t n_bins : {std::uint64_t{7}, std::uint64_t{1000}}) {
      CalibrationConfig c = config(n_bins, binning);
      // The default limit of 0.0 would drop the negative scores, while the reference edges are
      // computed from all of them.
      c.min_score = -std::numeric_limits<double>::infinity();
      auto r = calibrate(slots, 1, 1, c);
      ASSERT_TRUE(r.ok()) << r.error().text();
      const std::vector<double> want = reference_edges(scores, n_bins, binning);
      // Fatal, because the loop below indexes want by bin. There is one more edge than bins, and
      // the last edge is checked separately as the upper bound of the last bin.
      ASSERT_EQ(r->bins.size() + 1, want.size());
      for (std::size_t j = 0; j < r->bins.size(); ++j) EXPECT_EQ(bits(r->bins.score_lo[j]), bits(want[j])) << j;
      EXPECT_EQ(bits(r->bins.score_hi.back()), bits(want.back()));
    }
  }
}

}  // namespace
}  // namespace tolmark
