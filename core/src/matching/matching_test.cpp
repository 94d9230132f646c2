/*
 * Runs the greedy matcher on small hand-built similarity matrices and compares its index matrices,
 * ignore flags and errors with expected values. Single-threshold rules go through one case table,
 * while orders, back references, crowd reuse, empty shapes and strides have tests of their own. A
 * plain rewrite of the matching loop serves as the yardstick for random cells large enough to
 * matter for the precheck. Expected ground-truth numbers are match positions, counted after the
 * non-ignored ground truths have been moved to the front, so they can differ from row numbers in
 * the matrix.
 */
#include "core/src/matching/matching.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace tolmark {
namespace {

using U8 = std::vector<std::uint8_t>;

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// sim is given row-major G × D.
MatchResult run(const std::vector<double>& sim, std::size_t G, std::size_t D, const U8& ig, const U8& crowd,
                std::vector<double> thr) {
  // Detections are served in column order here, so order position p and column p are the same in
  // tests that use this helper.
  auto r = greedy_match(SimilarityView::row_major(sim.data(), G, D), ig, crowd, iota(D), thr);
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // MatchResult; a failure is recorded and the run goes on.
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(GreedyMatch, TableOfRules) {
  struct Case {
    const char* name;
    std::size_t G, D;
    std::vector<double> sim;
    U8 ig, crowd;
    double thr;
    std::vector<std::int64_t> want_dt_to_gt;  // match positions
    std::vector<std::uint8_t> want_dt_ignore;
  };
  const double nan = std::nan("");
  // At threshold 1.0 the bar is min(1.0, 1 - 1e-10) = 0.9999999999, so 0.99999999995 passes and
  // 0.9999999998 does not. In the fallback case the match order is row 1, row 0, so the expected 0
  // names row 1, and the 1 in the case after it names the ignored row 0.
  std::vector<Case> cases = {
      {"tie goes to the later ground truth", 2, 1, {0.6, 0.6}, {0, 0}, {0, 0}, 0.5, {1}, {0}},
      {"similarity equal to the threshold matches", 1, 1, {0.5}, {0}, {0}, 0.5, {0}, {0}},
      {"below the threshold stays unmatched", 1, 1, {0.4999999}, {0}, {0}, 0.5, {-1}, {0}},
      {"1.0 matches at threshold 1.0 (cap)", 1, 1, {1.0}, {0}, {0}, 1.0, {0}, {0}},
      {"NaN threshold yields the cap", 1, 1, {1.0}, {0}, {0}, nan, {0}, {0}},
      {"a similarity above the cap matches at threshold 1.0", 1, 1, {0.99999999995}, {0}, {0}, 1.0, {0}, {0}},
      {"0.9999999998 is below the cap", 1, 1, {0.9999999998}, {0}, {0}, 1.0, {-1}, {0}},
      {"earlier detection takes the non-crowd", 1, 2, {0.6, 0.9}, {0}, {0}, 0.5, {0, -1}, {0, 0}},
      {"crowd is reused", 1, 2, {0.6, 0.9}, {1}, {1}, 0.5, {0, 0}, {1, 1}},
      // gt 0 ignored (0.9), gt 1 not ignored (0.6): the non-ignored one wins.
      {"ignored ground truth only as fallback", 2, 1, {0.9, 0.6}, {1, 0}, {0, 0}, 0.5, {0}, {0}},
      {"ignored ground truth taken when nothing else reaches", 2, 1, {0.9, 0.3}, {1, 0}, {0, 0}, 0.5, {1}, {1}},
      {"later ignored with equal similarity replaces", 2, 1, {0.7, 0.7}, {1, 1}, {0, 0}, 0.5, {1}, {1}},
      {"NaN similarity is taken", 1, 1, {nan}, {0}, {0}, 0.5, {0}, {0}},
      {"after NaN the next available replaces it", 2, 1, {nan, 0.1}, {0, 0}, {0, 0}, 0.5, {1}, {0}},
  };
  for (const auto& c : cases) {
    MatchResult r = run(c.sim, c.G, c.D, c.ig, c.crowd, {c.thr});
    // One threshold must give one row; the check stops the test before row 0 is read from a matrix
    // of another shape.
    ASSERT_EQ(r.dt_to_gt.rows(), 1u) << c.name;
    for (std::size_t p = 0; p < c.D; ++p) {
      EXPECT_EQ(r.dt_to_gt(0, p), c.want_dt_to_gt[p]) << c.name << " p=" << p;
      EXPECT_EQ(r.dt_ignore(0, p), c.want_dt_ignore[p]) << c.name << " p=" << p;
    }
  }
}

TEST(GreedyMatch, OrdersAndBackReferences) {
  // gt 0 ignored, gt 1 and 2 not: match order 1, 2, 0.
  std::vector<double> sim = {0.9, 0.0,  // gt 0
                             0.8, 0.0,  // gt 1
                             0.0, 0.7}; // gt 2
  // Detection 0 overlaps the ignored gt 0 most (0.9), yet has to take gt 1 (0.8), because an
  // ignored ground truth cannot displace a non-ignored match.
  MatchResult r = run(sim, 3, 2, {1, 0, 0}, {0, 0, 0}, {0.5, 0.75});
  EXPECT_EQ(r.gt_order, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(r.dt_order, (std::vector<std::size_t>{0, 1}));
  // t = 0.5: det 0 -> gt 1 (position 0), det 1 -> gt 2 (position 1).
  EXPECT_EQ(r.dt_to_gt(0, 0), 0);
  EXPECT_EQ(r.dt_to_gt(0, 1), 1);
  EXPECT_EQ(r.gt_to_dt(0, 0), 0);
  EXPECT_EQ(r.gt_to_dt(0, 1), 1);
  // Match position 2 is the ignored gt 0, which stays free: both detections already hold a
  // non-ignored match when the search reaches it.
  EXPECT_EQ(r.gt_to_dt(0, 2), -1);
  // t = 0.75: det 0 -> gt 1 (0.8); det 1 unmatched (0.7 < 0.75).
  EXPECT_EQ(r.dt_to_gt(1, 0), 0);
  EXPECT_EQ(r.dt_to_gt(1, 1), -1);
}

TEST(GreedyMatch, CrowdKeepsItsLastDetection) {
  MatchResult r = run({0.6, 0.9, 0.7}, 1, 3, {1}, {1}, {0.5});
  // Each new match overwrites the back reference, so it ends at detection 2, the last one served,
  // and not at detection 1 with the highest similarity, 0.9.
  EXPECT_EQ(r.gt_to_dt(0, 0), 2);
  for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(r.dt_to_gt(0, p), 0);
}

TEST(GreedyMatch, CountedCrowdMatchedOnceWithoutReuse) {
  std::vector<double> sim = {0.6, 0.9, 0.7};
  // Detection 0 takes the crowd with 0.6 because it is served first; the later 0.9 does not win it
  // back. The crowd is not ignored, so the false flag closes it after that one match.
  auto r = greedy_match_with(SimilarityView::row_major(sim.data(), 1, 3), U8{0}, U8{1}, iota(3),
                             std::vector<double>{0.5}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dt_to_gt(0, 0), 0);
  EXPECT_EQ(r->dt_to_gt(0, 1), -1);
  EXPECT_EQ(r->dt_to_gt(0, 2), -1);
  // An ignored crowd stays reusable.
  auto s = greedy_match_with(SimilarityView::row_major(sim.data(), 1, 3), U8{1}, U8{1}, iota(3),
                             std::vector<double>{0.5}, false);
  ASSERT_TRUE(s.ok());
  for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(s->dt_to_gt(0, p), 0);
}

TEST(GreedyMatch, EmptyShapes) {
  // Without ground truths the T × D matrix keeps its full 2 × 3 shape and is filled with -1, so
  // callers can index it as usual.
  MatchResult a = run({}, 0, 3, {}, {}, {0.5, 0.6});
  EXPECT_EQ(a.dt_to_gt.rows(), 2u);
  EXPECT_EQ(a.dt_to_gt.cols(), 3u);
  for (auto v : a.dt_to_gt.values()) EXPECT_EQ(v, -1);
  EXPECT_EQ(a.gt_to_dt.cols(), 0u);
  // Without detections the back references still have one column for each ground truth, all -1.
  MatchResult b = run({}, 2, 0, {0, 0}, {0, 0}, {0.5});
  EXPECT_EQ(b.dt_to_gt.cols(), 0u);
  EXPECT_EQ(b.gt_to_dt.cols(), 2u);
  for (auto v : b.gt_to_dt.values()) EXPECT_EQ(v, -1);
  // An empty threshold list is not an error; it gives matrices with no rows.
  MatchResult c = run({0.9}, 1, 1, {0}, {0}, {});
  EXPECT_EQ(c.dt_to_gt.rows(), 0u);
}

TEST(GreedyMatch, ShapeErrors) {
  // Eight values back both the 2 × 3 and the 2 × 4 view below.
  std::vector<double> sim(8, 0.0);
  // The view agrees with gt_ignore and the three detections, so the extra gt_iscrowd flag is the
  // only mismatch and decides the message.
  auto a = greedy_match(SimilarityView::row_major(sim.data(), 2, 3), U8{0, 0}, U8{0, 0, 0}, iota(3),
                        std::vector<double>{0.5});
  ASSERT_FALSE(a.ok());
  ASSERT_NE(a.error().get_if<EvalError::DimensionMismatch>(), nullptr);
  EXPECT_EQ(a.error().get_if<EvalError::DimensionMismatch>()->detail,
            "gt_iscrowd len 3 does not match gt_ignore len 2");
  // The expected column count comes from the length of dt_order, 3, and not from the view, which
  // has 4.
  auto b = greedy_match(SimilarityView::row_major(sim.data(), 2, 4), U8{0, 0}, U8{0, 0}, iota(3),
                        std::vector<double>{0.5});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().get_if<EvalError::DimensionMismatch>()->detail, "iou_matrix is 2x4, expected 2x3");
}

TEST(GreedyMatch, StridedViewAndExplicitOrder) {
  // Column-major 2 × 2 storage: sim(g, c) = data[c * 2 + g].
  std::vector<double> data = {0.9, 0.1, 0.2, 0.8};
  // Row stride 1 and column stride 2 make v(1, 0) = data[1] = 0.1 and v(0, 1) = data[2] = 0.2.
  SimilarityView v{data.data(), 2, 2, 1, 2};
  auto r = greedy_match(v, U8{0, 0}, U8{0, 0}, std::vector<std::size_t>{1, 0}, std::vector<double>{0.5});
  ASSERT_TRUE(r.ok());
  // Order position 0 is column 1 (best: gt 1), position 1 is column 0 (gt 0).
  EXPECT_EQ(r->dt_to_gt(0, 0), 1);
  // Columns of dt_to_gt follow the serving order, so a caller goes through dt_order to get back to
  // a similarity column.
  EXPECT_EQ(r->dt_to_gt(0, 1), 0);
  EXPECT_EQ(r->dt_order, (std::vector<std::size_t>{1, 0}));
}

// The loop of the reference evaluator, without the precheck.
std::vector<std::int64_t> reference_match(const std::vector<double>& sim, std::size_t G, std::size_t D,
                                          const U8& ig, const U8& crowd, double t) {
  // Two passes put the non-ignored ground truths first and keep row order within each group; the
  // early break below depends on that.
  std::vector<std::size_t> order;
  for (std::size_t g = 0; g < G; ++g)
    if (!ig[g]) order.push_back(g);
  for (std::size_t g = 0; g < G; ++g)
    if (ig[g]) order.push_back(g);
  std::vector<std::int64_t> gtm(G, -1), dtm(D, -1);
  for (std::size_t d = 0; d < D; ++d) {
    // The bar starts again at the capped threshold for each detection and rises to the similarity
    // of the best candidate so far.
    double iou = std::min(t, 1 - 1e-10);
    std::int64_t m = -1;
    for (std::size_t j = 0; j < G; ++j) {
      std::size_t g = order[j];
      // gtm is indexed by match position but crowd by row, hence both j and g. A taken crowd stays
      // open to later detections.
      if (gtm[j] >= 0 && !crowd[g]) continue;
      // From the first ignored ground truth on, all the rest are ignored too, so a non-ignored
      // match in hand ends the search.
      if (m > -1 && !ig[order[m]] && ig[g]) break;
      // The strict comparison lets an equal similarity through, so of two at 0.6 the later wins.
      // It is also false for NaN, so a NaN is taken, becomes the bar, and then lets even 0.1
      // replace it.
      if (sim[g * D + d] < iou) continue;
      iou = sim[g * D + d];
      m = static_cast<std::int64_t>(j);
    }
    if (m == -1) continue;
    dtm[d] = m;
    gtm[m] = static_cast<std::int64_t>(d);
  }
  return dtm;
}

TEST(GreedyMatch, PrecheckNeverChangesAResult) {
  // The fixed seed repeats the same cells on each run of a build, so a failing rep can be
  // reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int rep = 0; rep < 40; ++rep) {
    std::size_t G = 8 + rep % 9, D = 32 + rep % 7;  // G·D >= 256
    std::vector<double> sim(G * D);
    for (auto& s : sim) {
      double x = u(rng);
      // About 30% zeros, 5% exactly 0.5, 2% NaN, 3% exactly 0.95 and the rest uniform. The fixed
      // values produce ties and similarities equal to a threshold, where a wrong comparison would
      // show.
      s = x < 0.3 ? 0.0 : x < 0.35 ? 0.5 : x < 0.37 ? std::nan("") : x < 0.4 ? 0.95 : u(rng);
    }
    U8 ig(G), crowd(G);
    for (std::size_t g = 0; g < G; ++g) {
      crowd[g] = u(rng) < 0.15;
      // Each crowd is also ignored, so the random cells do not cover counted crowds.
      ig[g] = crowd[g] || u(rng) < 0.1;
    }
    std::vector<double> thr = {0.5, 0.75, 0.95, 1.0};
    MatchResult r = run(sim, G, D, ig, crowd, thr);
    for (std::size_t t = 0; t < thr.size(); ++t) {
      auto want = reference_match(sim, G, D, ig, crowd, thr[t]);
      // The reference loop works on one threshold at a time, so its result is compared with one
      // row of the matrix.
      for (std::size_t p = 0; p < D; ++p) ASSERT_EQ(r.dt_to_gt(t, p), want[p]) << rep << " " << t << " " << p;
    }
  }
}

}  // namespace
}  // namespace tolmark
