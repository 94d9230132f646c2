/*
 * Checks the optimal LRP computation one layer at a time, with expected values worked out by hand.
 * The first tests feed entries straight to the tau search; the next build small grids with chosen
 * similarity matrices, so that matching, crowd and ignore handling and image filters can be tested
 * without a kernel. The report tests cover the step from category positions to ids and means. The
 * last group runs the drivers on real boxes, masks and keypoints and compares pooled, sequential
 * and partitioned runs for exact equality.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/test_util.hpp"
#include "core/src/lrp/decompose.hpp"
#include "core/src/lrp/drivers.hpp"
#include "core/src/lrp/tau_search.hpp"
#include "core/src/parity/parity.hpp"

namespace tolmark {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::dt;
using testing::gt;
using testing::make_small_ds;

// One hand-made cell of a hand-made grid: scores in detection order and the
// G x D similarity matrix, row by row.
struct HandCell {
  // Zero-based positions of the category and the image in the grid, not their ids.
  std::size_t k = 0, i = 0;
  std::vector<double> scores;
  // Given on its own because sims cannot tell it when there are no detections: a cell with one
  // ground truth and no scores has an empty matrix of 1 x 0.
  std::size_t rows = 0;
  std::vector<double> sims;
};

// Builds a grid with one area range and one cell per entry; pairs that are not listed get no cell.
// Only the scores are filled in, no match results, so what a test sees comes from the
// decomposition's own matching over the retained matrix. begin_pair opens the pair that the
// following push_cell and set_retained_iou belong to.
EvalGrid hand_grid(std::size_t K, std::size_t I, const std::vector<HandCell>& cells) {
  EvalGridBuilder b(K, 1, I, true, true);
  for (const HandCell& c : cells) {
    b.begin_pair(c.k, c.i);
    PerImageEval cell(1, c.scores.size(), c.rows);
    for (std::size_t d = 0; d < c.scores.size(); ++d) cell.dt_scores()[d] = c.scores[d];
    b.push_cell(std::move(cell), CellMeta{});
    b.set_retained_iou(OwnedMatrix<double>(c.rows, c.scores.size(), c.sims));
  }
  return std::move(b).finish();
}

// Keeps the arrays of a config next to the config itself. The evaluation gets a single IoU
// threshold, the same value as tp_threshold.
struct Cfg {
  std::vector<double> taus{default_tau_grid().begin(), default_tau_grid().end()};
  std::vector<double> thr{0.5};
  std::vector<AreaRange> ranges = default_area_ranges();
  LrpConfig c;
  explicit Cfg(double tp = 0.5, bool use_cats = true) {
    thr = {tp};
    c.tp_threshold = tp;
    c.use_cats = use_cats;
    bind();
  }
  // Has to run again after taus, thr or ranges change, because c gets them only through these
  // assignments.
  void bind() {
    c.tau_grid = taus;
    c.iou_thresholds = thr;
    c.area_ranges = ranges;
  }
  void set_taus(std::vector<double> t) {
    taus = std::move(t);
    bind();
  }
};

// Runs context and decomposition in one go. EXPECT is used since a fatal ASSERT needs a void
// function; a failure is recorded and an empty vector returned.
std::vector<ClassLrp> decompose(const Dataset& ds, const EvalGrid& g, const LrpConfig& c,
                                ParityMode parity = ParityMode::Strict, const ImagePositionSet* filter = nullptr) {
  const LrpContext ctx = make_lrp_context(g, ds, c.use_cats);
  auto r = lrp_decompose(ctx, parity, c, filter);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : std::vector<ClassLrp>{};
}

// The record of a category with nothing to find: the index is set and the optional fields stay
// absent, so one == checks them all.
ClassLrp empty_class(std::int64_t index) {
  ClassLrp c;
  c.category_id = index;
  return c;
}

// A status that is unexpectedly ok gives an empty string, which then shows up as a text mismatch
// instead of a read of an error that is not there.
std::string error_text(const Status<EvalError>& s) { return s.ok() ? std::string() : s.error().text(); }

TEST(LrpTauGrid, DefaultGridBits) {
  const auto g = default_tau_grid();
  ASSERT_EQ(g.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g[i], static_cast<double>(i) / 100.0) << i;
  EXPECT_EQ(g[100], 1.0);
  // Exact bits for 7/100, 29/100 and 57/100, so a grid built by adding up steps of 0.01 cannot
  // pass by being merely close.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(g[7]), 0x3FB1EB851EB851ECull);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(g[29]), 0x3FD28F5C28F5C28Full);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(g[57]), 0x3FE23D70A3D70A3Dull);
  // It is not linspace(0, 1, 101): the two differ in the last bit at ten points.
  const auto lin = linspace(101, 0.0, 1.0);
  int differ = 0;
  for (int i = 0; i <= 100; ++i) differ += lin[i] != g[i];
  EXPECT_EQ(differ, 10);
  EXPECT_EQ(default_tau_grid().data(), g.data());  // built once
}

TEST(LrpValidate, RefusedConfigurations) {
  struct Case {
    std::vector<double> taus;
    double tp;
    const char* text;
  };
  // The first row has both an empty grid and a NaN threshold and expects the grid message, which
  // pins the order of the checks. In the last row 1e-300 is lost in rounding, so the threshold is
  // exactly -1.0 and prints as -1.
  const Case cases[] = {
      {{}, kNaN, "invalid config: lrp: tau_grid must contain at least one value"},
      {{0.5, 0.4}, 0.5, "invalid config: lrp: tau_grid must be ascending and finite"},
      {{0.1, kNaN, 0.9}, 0.5, "invalid config: lrp: tau_grid must be ascending and finite"},
      {{0.1, std::numeric_limits<double>::infinity()}, 0.5, "invalid config: lrp: tau_grid must be ascending and finite"},
      {{0.5}, kNaN, "invalid config: lrp: tp_threshold must be finite; got NaN"},
      {{0.5}, -std::numeric_limits<double>::infinity(), "invalid config: lrp: tp_threshold must be finite; got -inf"},
      {{0.5}, 1.5, "invalid config: lrp: tp_threshold must lie in [0.0, 1.0]; got 1.5"},
      {{0.5}, -0.1, "invalid config: lrp: tp_threshold must lie in [0.0, 1.0]; got -0.1"},
      {{0.5}, 1e-300 - 1.0, "invalid config: lrp: tp_threshold must lie in [0.0, 1.0]; got -1"},
  };
  for (const Case& c : cases) {
    LrpConfig cfg;
    cfg.tau_grid = c.taus;
    cfg.tp_threshold = c.tp;
    EXPECT_EQ(error_text(validate_tp_threshold(cfg)), c.text);
  }
  // Equal neighbours are allowed: ascending here means not descending. Among the thresholds below,
  // -0.0 passes because it does not compare less than 0.0.
  const std::vector<double> ok_grid = {0.0, 0.5, 0.5, 1.0};
  for (double tp : {-0.0, 0.0, 1.0, 0.5}) {
    LrpConfig cfg;
    cfg.tau_grid = ok_grid;
    cfg.tp_threshold = tp;
    EXPECT_TRUE(validate_tp_threshold(cfg).ok()) << tp;
  }
}

TEST(LrpTauSearch, OptimumAndComponents) {
  // n_gt 3; entries (score, iou, tp).
  std::vector<LrpEntry> e = {{0.9, 0.8, true}, {0.8, 0.0, false}, {0.6, 0.6, true}, {0.3, 0.0, false}};
  const std::vector<double> grid = {0.0, 0.5, 0.85};
  // The index 4 must come back as it is: turning positions into category ids is left to the
  // report.
  ClassLrp r = lrp_tau_search(e, 3, grid, 0.5, 4);
  // tau 0.85: TP1 FP0 FN2: (2 + 0.2/0.5)/3 = 0.8; tau 0.5: TP2 FP1 FN1: (2 + 0.6/0.5)/4 = 0.8;
  // tau 0.0: TP2 FP2 FN1: (3 + 1.2)/5 = 0.84. Equal values: the larger position stays.
  EXPECT_EQ(r.category_id, 4);
  EXPECT_DOUBLE_EQ(*r.olrp, 0.8);
  // tau is the grid value at the optimum, not a score: 0.85 lies between the scores 0.9 and 0.8.
  EXPECT_EQ(*r.tau, 0.85);
  EXPECT_DOUBLE_EQ(*r.olrp_loc, 0.2 / 0.5);
  EXPECT_EQ(*r.olrp_fp, 0.0);
  EXPECT_DOUBLE_EQ(*r.olrp_fn, 2.0 / 3.0);
}

// Without a true positive at the optimum, tau and the localisation part are absent and the miss
// rate is 1. The false positive rate depends on where the best value was first reached.
TEST(LrpTauSearch, NoTruePositive) {
  const std::vector<double> zero = {0.0};
  std::vector<LrpEntry> fps = {{0.4, 0.0, false}, {0.2, 0.0, false}};
  // The single step at tau 0.0 takes both false positives: (2 + 2) / 4 = 1.0. With 2 false
  // positives at that optimum, olrp_fp stays absent.
  ClassLrp a = lrp_tau_search(fps, 2, zero, 0.5, 0);
  EXPECT_EQ(a.olrp, 1.0);
  EXPECT_EQ(a.olrp_fn, 1.0);
  EXPECT_FALSE(a.olrp_fp.has_value());
  EXPECT_FALSE(a.tau.has_value());
  EXPECT_FALSE(a.olrp_loc.has_value());
  // The default grid first visits tau 1.0, where nothing is taken: FP 0 there.
  ClassLrp b = lrp_tau_search(fps, 2, default_tau_grid(), 0.5, 0);
  EXPECT_EQ(b.olrp, 1.0);
  EXPECT_EQ(b.olrp_fp, 0.0);
  EXPECT_FALSE(b.tau.has_value());
  std::vector<LrpEntry> none;
  // With no entries each step gives 1 miss out of 1, so the value is 1.0 with no false positive
  // taken.
  ClassLrp c = lrp_tau_search(none, 1, default_tau_grid(), 0.5, 0);
  EXPECT_EQ(c.olrp, 1.0);
  EXPECT_EQ(c.olrp_fn, 1.0);
  EXPECT_EQ(c.olrp_fp, 0.0);
  EXPECT_FALSE(c.olrp_loc.has_value());
  // No matchable ground truth: every field absent, whatever the detections.
  EXPECT_EQ(lrp_tau_search(fps, 0, zero, 0.5, 3), empty_class(3));
}

// At threshold 1.0 the usual divisor 1 - threshold would be 0, so 1.0 is used and a perfect
// overlap costs 0. Above tau 0.9 nothing is taken and the value is 4/4; at 0.9 it drops to 3
// misses out of 4, 0.75.
TEST(LrpTauSearch, PerfectAndThresholdOne) {
  std::vector<LrpEntry> e = {{0.9, 1.0, true}};
  ClassLrp r = lrp_tau_search(e, 4, default_tau_grid(), 1.0, 0);
  EXPECT_EQ(r.olrp_loc, 0.0);
  EXPECT_EQ(r.olrp, 0.75);
  EXPECT_EQ(r.olrp_fn, 0.75);
  EXPECT_EQ(r.tau, 0.9);
}

TEST(LrpDecompose, TiesLastOfEqualMaximaWins) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1), gt(2, 1, 1)});
  // Detection 0 sees both rows at 0.7 and takes row 1; detection 1 then
  // takes row 0 at 0.6 (row 1, at 0.9, is matched).
  const EvalGrid g = hand_grid(1, 1, {{0, 0, {0.9, 0.8}, 2, {0.7, 0.6, 0.7, 0.9}}});
  Cfg c;
  // A single tau of 0.0 takes all the detections in one step, so the components describe the whole
  // matching and not a chosen cut.
  c.set_taus({0.0});
  const auto r = decompose(ds, g, c.c);
  ASSERT_EQ(r.size(), 1u);
  // The localisation errors are 0.3 and 0.4; their mean 0.35 over the divisor 0.5 gives 0.7. Had
  // detection 0 taken row 0, detection 1 would have got row 1 at 0.9 and the result would be
  // lower.
  EXPECT_DOUBLE_EQ(*r[0].olrp_loc, ((0.3 + 0.4) / 2) / 0.5);
  EXPECT_EQ(r[0].olrp_fp, 0.0);
  EXPECT_EQ(r[0].olrp_fn, 0.0);
}

TEST(LrpDecompose, NaNNeverMatchesNorAbsorbs) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1), gt(2, 1, 1, {0, 0, 10, 10}, true)});
  // Column 0: NaN to the free row and to the crowd row: a false positive.
  // Column 1: 0.6 to the free row: a true positive.
  const EvalGrid g = hand_grid(1, 1, {{0, 0, {0.9, 0.8}, 2, {kNaN, 0.6, kNaN, 0.0}}});
  Cfg c;
  c.set_taus({0.0});
  const auto r = decompose(ds, g, c.c);
  // One false positive beside one true positive gives 1/2. If NaN counted as overlap with the
  // crowd row, detection 0 would be dropped and this would be 0.
  EXPECT_DOUBLE_EQ(*r[0].olrp_fp, 0.5);
  EXPECT_EQ(r[0].olrp_fn, 0.0);
}

// A crowd row is never counted as something to find, and a detection it absorbs is neither a true
// nor a false positive. Parity decides whether the ignore flag has the same effect.
TEST(LrpDecompose, CrowdAndIgnoreRules) {
  // Row 0 ordinary, row 1 crowd, row 2 flagged ignore but not crowd.
  const Dataset ds = make_small_ds(
      {1}, {1}, {gt(1, 1, 1), gt(2, 1, 1, {0, 0, 10, 10}, true), gt(3, 1, 1, {0, 0, 10, 10}, false, true)});
  // Detection 0 overlaps only the crowd row: dropped. Detection 1 overlaps
  // only the ignore-flagged row. Detection 2 overlaps row 0.
  const EvalGrid g = hand_grid(1, 1, {{0, 0, {0.9, 0.8, 0.7}, 3, {0.0, 0.0, 0.8, 0.9, 0.0, 0.0, 0.0, 0.75, 0.0}}});
  Cfg c;
  c.set_taus({0.0});
  // Strict: the ignore flag is unread; n_gt 2, TP 2 (0.75 and 0.8), FP 0.
  const auto s = decompose(ds, g, c.c, ParityMode::Strict);
  EXPECT_EQ(s[0].olrp_fn, 0.0);
  // Were detection 0 counted instead of dropped, this would be 1 false positive out of 3.
  EXPECT_EQ(s[0].olrp_fp, 0.0);
  EXPECT_DOUBLE_EQ(*s[0].olrp_loc, ((0.25 + 0.2) / 2) / 0.5);
  // Corrected: row 2 is not counted and absorbs detection 1; n_gt 1.
  const auto k = decompose(ds, g, c.c, ParityMode::Corrected);
  EXPECT_EQ(k[0].olrp_fn, 0.0);
  EXPECT_EQ(k[0].olrp_fp, 0.0);
  EXPECT_DOUBLE_EQ(*k[0].olrp_loc, 0.2 / 0.5);
  // One true positive with error 0.2 and nothing else: (0 + 0.2/0.5) / 1 = 0.4, equal to the
  // localisation part.
  EXPECT_DOUBLE_EQ(*k[0].olrp, 0.4);
}

// Covers both ends of the allowed range. Detection 0 has similarity 1.0 and 0.999 to the two rows,
// detection 1 has 0.0 to both.
TEST(LrpDecompose, ThresholdsZeroAndOne) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1), gt(2, 1, 1)});
  const EvalGrid g = hand_grid(1, 1, {{0, 0, {0.9, 0.8}, 2, {1.0, 0.0, 0.999, 0.0}}});
  Cfg one(1.0);
  one.set_taus({0.0});
  const auto a = decompose(ds, g, one.c);
  // Only exactly 1.0 matches; the divisor is 1.0.
  EXPECT_EQ(a[0].olrp_loc, 0.0);
  // Detection 0 takes row 0 at 1.0 and detection 1 matches nothing: 1 false positive out of 2.
  EXPECT_EQ(a[0].olrp_fp, 0.5);
  Cfg zero(0.0);
  zero.set_taus({0.0});
  const auto b = decompose(ds, g, zero.c);
  // Similarity 0.0 still matches a free row at threshold 0.
  EXPECT_EQ(b[0].olrp_fp, 0.0);
  EXPECT_EQ(b[0].olrp_fn, 0.0);
  // Detection 0 has error 0 and detection 1 error 1. The divisor is 1 - 0 = 1, so the mean 0.5
  // stays as it is.
  EXPECT_DOUBLE_EQ(*b[0].olrp_loc, (0.0 + 1.0) / 2);
}

// The dataset has one ground truth for this cell but the matrix has two rows, so rows cannot be
// paired with annotations and the call must fail. It goes to lrp_decompose directly because the
// helper above expects success.
TEST(LrpDecompose, RefusesAMatrixThatDoesNotFitTheCell) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1)});
  const EvalGrid g = hand_grid(1, 1, {{0, 0, {0.9}, 2, {0.7, 0.6}}});
  Cfg c;
  const LrpContext ctx = make_lrp_context(g, ds, true);
  auto r = lrp_decompose(ctx, ParityMode::Strict, c.c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::DimensionMismatch);
}

TEST(LrpDecompose, FilterAndEmptyCategories) {
  const Dataset ds = make_small_ds({1, 2}, {1, 2, 3}, {gt(1, 1, 1), gt(2, 2, 1), gt(3, 2, 2, {0, 0, 10, 10}, true)});
  // By position: category 0 has a hit on image 0 and an undetected ground truth on image 1;
  // category 1 has a crowd row only; category 2 has a detection but no ground truth.
  const EvalGrid g = hand_grid(3, 2,
                               {{0, 0, {0.9}, 1, {0.8}},
                                {0, 1, {}, 1, {}},
                                {1, 1, {0.5}, 1, {0.9}},
                                {2, 0, {0.4}, 0, {}}});
  Cfg c;
  const auto all = decompose(ds, g, c.c);
  ASSERT_EQ(all.size(), 3u);
  // Two ground truths, one found: 1/2 missed.
  EXPECT_EQ(all[0].olrp_fn, 0.5);
  EXPECT_EQ(all[1], empty_class(1));  // crowd only
  EXPECT_EQ(all[2], empty_class(2));  // detections only
  // The filter holds image positions, so 1 is the image with id 2. Position 7 names no image of
  // this dataset and must have no effect.
  const ImagePositionSet second = {1, 7};
  const auto f = decompose(ds, g, c.c, ParityMode::Strict, &second);
  // Image 2 only: its ground truth of category 1 is missed.
  EXPECT_EQ(f[0].olrp, 1.0);
  EXPECT_EQ(f[0].olrp_fp, 0.0);
  // No image is left, so no category has ground truth and no value is set.
  const ImagePositionSet none = {5};
  for (const ClassLrp& r : decompose(ds, g, c.c, ParityMode::Strict, &none)) EXPECT_FALSE(r.olrp.has_value());

  LrpReport rep = build_lrp_report(ds, all, true, c.taus.size(), KernelKind::Segm, 0.5);
  // Position 2 has become category id 3.
  EXPECT_EQ(rep.per_class[2].category_id, 3);
  EXPECT_EQ(rep.n_empty_classes, 2u);
  // Only category 1 has a value, so the mean over categories is that value itself; the two empty
  // categories do not pull it down.
  EXPECT_EQ(rep.olrp, *all[0].olrp);
  EXPECT_EQ(rep.kernel, KernelKind::Segm);
  EXPECT_EQ(rep.tau_grid_len, 101u);
}

// Each mean divides by the number of categories that have that component. olrp is (0.5 + 1.0) / 2,
// fp (0.1 + 0.0) / 2 and fn (0.3 + 1.0) / 2, while loc is 0.2 / 1 because the second record has
// none.
TEST(LrpReport, MeansOverTheirOwnCategories) {
  const Dataset ds = make_small_ds({1}, {5, 7, 9}, {});
  std::vector<ClassLrp> recs(3);
  recs[0] = {0, 0.5, 0.2, 0.1, 0.3, 0.4};
  recs[1] = {1, 1.0, std::nullopt, 0.0, 1.0, std::nullopt};  // ground truth, no detections
  recs[2] = empty_class(2);
  LrpReport r = build_lrp_report(ds, recs, true, 3, KernelKind::Bbox, 0.5);
  EXPECT_EQ(r.per_class[0].category_id, 5);
  EXPECT_EQ(r.per_class[1].category_id, 7);
  EXPECT_EQ(r.olrp, 0.75);
  EXPECT_EQ(r.loc, 0.2);
  EXPECT_EQ(r.fp, 0.05);
  EXPECT_EQ(r.fn, 0.65);
  EXPECT_EQ(r.n_empty_classes, 1u);
  LrpReport e = build_lrp_report(ds, {empty_class(0), empty_class(1), empty_class(2)}, true, 3, KernelKind::Bbox, 0.5);
  // With no value at all the means are 0.0, the same as for a perfect result; n_empty_classes is
  // what tells the two apart.
  EXPECT_EQ(e.olrp, 0.0);
  EXPECT_EQ(e.fn, 0.0);
  EXPECT_EQ(e.n_empty_classes, 3u);
  // Without categories the one record gets -1, although the dataset has the ids 5, 7 and 9.
  LrpReport one = build_lrp_report(ds, {empty_class(0)}, false, 3, KernelKind::Bbox, 0.5);
  EXPECT_EQ(one.per_class[0].category_id, -1);
}

// ---- End to end over the kernel.

TEST(LrpDrivers, BboxEndToEnd) {
  const Dataset ds = make_small_ds({1, 2}, {1, 2},
                             {gt(1, 1, 1, {0, 0, 10, 10}), gt(2, 1, 1, {20, 20, 10, 10}), gt(3, 2, 2, {0, 0, 10, 10})});
  // Detection 1 covers 80 of the 100 units of its ground truth, IoU 0.8. Detections 2 and 4 are
  // false positives of category 1, the latter on an image without ground truth of that category.
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 8}, 0.9), dt(2, 1, 1, {50, 50, 5, 5}, 0.7),
                             dt(3, 2, 2, {0, 0, 10, 10}, 0.6), dt(4, 2, 1, {0, 0, 5, 5}, 0.3)});
  Cfg c;
  auto r = compute_lrp_bbox(ds, dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->per_class.size(), 2u);
  // Category 1: TP 1 (IoU 0.8) and FN 1 from tau 0.9 down to 0.71; the
  // first visited of the equal optima is kept.
  EXPECT_EQ(r->per_class[0].category_id, 1);
  EXPECT_DOUBLE_EQ(*r->per_class[0].olrp, (1.0 + 0.2 / 0.5) / 2.0);
  // At tau 0.7 the stray detection joins in and the value rises from 0.7 to (2 + 0.4) / 3 = 0.8,
  // so the optimum stays above it.
  EXPECT_EQ(r->per_class[0].tau, 0.9);
  // Category 2: perfect from tau 0.6 down; the first visited of the equal optima.
  EXPECT_EQ(r->per_class[1].olrp, 0.0);
  EXPECT_EQ(r->per_class[1].tau, 0.6);
  EXPECT_EQ(r->kernel, KernelKind::Bbox);
  EXPECT_EQ(r->tau_grid_len, 101u);

  // The three refusals come before any evaluation.
  Cfg bad(1.5);
  EXPECT_EQ(compute_lrp_bbox(ds, dets, bad.c, ParityMode::Strict).error().text(),
            "invalid config: lrp: tp_threshold must lie in [0.0, 1.0]; got 1.5");
  c.set_taus({});
  EXPECT_EQ(compute_lrp_bbox(ds, dets, c.c, ParityMode::Strict).error().text(),
            "invalid config: lrp: tau_grid must contain at least one value");

  // Without categories: one entry, -1.
  Cfg nc(0.5, false);
  auto n = compute_lrp_bbox(ds, dets, nc.c, ParityMode::Strict);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n->per_class.size(), 1u);
  EXPECT_EQ(n->per_class[0].category_id, -1);
  EXPECT_EQ(n->n_empty_classes, 0u);
}

TEST(LrpDrivers, DetectionsPastTheCapAreNotSwept) {
  // 120 strays above the one detection that finds the ground truth: under
  // the default cap of 100 it is cut, with a cap of 121 it is swept.
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1, {0, 0, 10, 10})});
  DetectionList dets;
  // The strays' scores run from 0.9 down to 0.781, all above 0.5, so the true match ranks 121st.
  for (int j = 0; j < 120; ++j) dets.push_back(dt(j + 1, 1, 1, {50, 50, 5, 5}, 0.9 - j * 0.001));
  dets.push_back(dt(200, 1, 1, {0, 0, 10, 10}, 0.5));
  const CocoDetections all(std::move(dets));
  Cfg c;
  auto capped = compute_lrp_bbox(ds, all, c.c, ParityMode::Strict);
  ASSERT_TRUE(capped.ok());
  // The hundred detections kept are all false positives, so no tau gives a true positive.
  EXPECT_EQ(capped->per_class[0].olrp, 1.0);
  EXPECT_FALSE(capped->per_class[0].tau.has_value());
  // Set on the config itself; bind() does not touch this field.
  c.c.max_dets_per_image = 121;
  auto wide = compute_lrp_bbox(ds, all, c.c, ParityMode::Strict);
  ASSERT_TRUE(wide.ok());
  // At tau 0.5 there are 1 true positive, 120 false positives and no miss: 120/121, just below the
  // 1.0 of the higher taus.
  EXPECT_EQ(wide->per_class[0].olrp, 120.0 / 121.0);
  EXPECT_EQ(wide->per_class[0].tau, 0.5);
}

TEST(LrpDrivers, PooledRowsFollowTheKernelsCategoryGrouping) {
  // Without categories a strict run pools the image's ground truths grouped
  // by category: the crowd box of category 2 comes first in the dataset but
  // second in the cell's rows.
  const Dataset ds = make_small_ds({1}, {1, 2}, {gt(1, 1, 2, {40, 40, 10, 10}, true), gt(2, 1, 1, {0, 0, 10, 10})});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9)});
  for (ParityMode mode : {ParityMode::Strict, ParityMode::Corrected}) {
    Cfg nc(0.5, false);
    auto r = compute_lrp_bbox(ds, dets, nc.c, mode);
    ASSERT_TRUE(r.ok());
    // Taking the rows in dataset order would put the crowd flag on the row the detection overlaps:
    // the detection would be absorbed, the other row missed, and the value 1.0 instead of 0.0.
    EXPECT_EQ(r->per_class[0].olrp, 0.0) << parity_mode_name(mode);
  }
}

TEST(LrpDrivers, FederatedStrictLeavesOutAreaZeroRows) {
  // The first ground truth has area 0: a strict evaluation of federated data
  // gives the cell one row, for the second; corrected keeps both.
  std::vector<CocoAnnotation> anns = {gt(1, 1, 1, {30, 30, 10, 10}), gt(2, 1, 1, {0, 0, 10, 10})};
  // Only the area field becomes 0; the box keeps its size, so the row is left out because of the
  // field and not the box.
  anns[0].area = 0.0;
  Dataset ds = make_small_ds({1}, {1}, anns);
  FederatedMeta fed;
  fed.pos_category_ids[1] = {1};
  fed.neg_category_ids[1] = {};
  fed.not_exhaustive_category_ids[1] = {};
  fed.category_frequency[1] = LvisFrequency::F;
  // Attached after the dataset is built, which is why ds is not const here.
  DatasetBuilderAccess::attach_federated(ds, std::move(fed));
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9)});
  Cfg c;
  auto s = compute_lrp_bbox(ds, dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // One ground truth, matched at IoU 1.
  EXPECT_EQ(s->per_class[0].olrp, 0.0);
  EXPECT_EQ(s->per_class[0].olrp_fn, 0.0);
  auto k = compute_lrp_bbox(ds, dets, c.c, ParityMode::Corrected);
  ASSERT_TRUE(k.ok());
  // Both rows count and the detection finds the second: 1 of 2 missed.
  EXPECT_EQ(k->per_class[0].olrp_fn, 0.5);
}

TEST(LrpDrivers, MaskAndKeypointKinds) {
  // One square ground truth with its polygon and 17 visible keypoints; the
  // detection is the same square (strict mode rasterises its box).
  CocoAnnotation a = gt(1, 1, 1, {10, 10, 20, 20});
  a.segmentation = Segmentation{std::vector<Polygon>{{10, 10, 30, 10, 30, 30, 10, 30}}};
  std::vector<double> kps;
  // Each keypoint is x, y and a visibility flag; the points lie on a line inside the box.
  for (int j = 0; j < 17; ++j) kps.insert(kps.end(), {12.0 + j, 15.0, 2.0});
  a.keypoints = kps;
  a.num_keypoints = 17;
  const Dataset ds = make_small_ds({1}, {1}, {a});
  CocoDetection d = dt(1, 1, 1, {10, 10, 20, 20}, 0.8);
  d.keypoints = Boxed<std::vector<double>>(kps);
  const CocoDetections dets({d});
  Cfg c;
  auto segm = compute_lrp_segm(ds, dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(segm.ok()) << segm.error().text();
  EXPECT_EQ(segm->kernel, KernelKind::Segm);
  EXPECT_EQ(segm->per_class[0].olrp_fn, 0.0);
  auto boundary = compute_lrp_boundary(ds, dets, c.c, ParityMode::Strict, 0.02);
  ASSERT_TRUE(boundary.ok()) << boundary.error().text();
  EXPECT_EQ(boundary->kernel, KernelKind::Boundary);
  EXPECT_EQ(boundary->per_class[0].olrp_fn, 0.0);
  // The empty table selects the 17 default sigmas, matching the 17 keypoints. Detection and ground
  // truth share the same points, so the value is exactly 0.
  auto kp = compute_lrp_keypoints(ds, dets, c.c, ParityMode::Strict, SigmaTable{});
  ASSERT_TRUE(kp.ok()) << kp.error().text();
  EXPECT_EQ(kp->kernel, KernelKind::Keypoints);
  EXPECT_EQ(kp->per_class[0].olrp, 0.0);
  // With no slices a partitioned run has to give exactly the report of the plain call, which is
  // checked for three kinds.
  Partition part;
  auto pk = partitioned_lrp_keypoints(ds, dets, c.c, ParityMode::Strict, part, SigmaTable{});
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(pk->overall, *kp);
  auto ps = partitioned_lrp_segm(ds, dets, c.c, ParityMode::Strict, part);
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->overall, *segm);
  auto pb = partitioned_lrp_boundary(ds, dets, c.c, ParityMode::Strict, part, 0.02);
  ASSERT_TRUE(pb.ok());
  EXPECT_EQ(pb->overall, *boundary);
}

// Reports are compared with exact equality, so even a different order of adding floating-point
// values between worker counts would show.
TEST(LrpDrivers, ReportsDoNotDependOnTheWorkerCount) {
  const testing::Scene rs = testing::random_scene(7, 60, 9, 20);
  Cfg c;
  auto seq = compute_lrp_bbox(rs.ds, rs.dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(seq.ok());
  // Guards against a scene with nothing to score, where equal reports would prove little.
  EXPECT_GT(seq->olrp, 0.0);
  for (std::size_t n : {1u, 3u, 8u}) {
    ThreadPool pool(n, [](std::size_t i) { return "lrp-" + std::to_string(i); });
    auto par = compute_lrp_bbox(rs.ds, rs.dets, c.c, ParityMode::Strict, &pool);
    ASSERT_TRUE(par.ok());
    EXPECT_EQ(*par, *seq) << n;
  }
}

// Uses three slices: the images with even ids, all images and no image. The first two overlap, so
// each slice must be computed on its own.
TEST(LrpPartitioned, OverallAndSlices) {
  const testing::Scene rs = testing::random_scene(11, 30, 4, 20);
  Cfg c;
  ImageIndex index = image_index_map(rs.ds.images());
  Partition part;
  ImageIdSet evens, all, none;
  for (const ImageMeta& im : rs.ds.images()) {
    all.insert(im.id);
    if (im.id % 2 == 0) evens.insert(im.id);
  }
  part.slices.push_back(build_slice("parity", "even", evens, index));
  part.slices.push_back(build_slice("all", "all", all, index));
  part.slices.push_back(build_slice("none", "none", none, index));
  // Detections on an image outside the dataset count only overall (strict
  // parity refuses them, as the reference's loadRes does).
  DetectionList with_stray = rs.dets.detections();
  // Image 4242 is not in the scene. Its id is even, so a slice that went by parity instead of by
  // its images would wrongly count this detection.
  with_stray.push_back(dt(99999, 4242, 3, {0, 0, 10, 10}, 0.5));
  const CocoDetections dets(std::move(with_stray));
  EXPECT_EQ(partitioned_lrp_bbox(rs.ds, dets, c.c, ParityMode::Strict, part).error().kind(),
            EvalError::Kind::InvalidAnnotation);
  ThreadPool pool(3, [](std::size_t i) { return "lrp-" + std::to_string(i); });
  auto r = partitioned_lrp_bbox(rs.ds, dets, c.c, ParityMode::Corrected, part, &pool);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto whole = compute_lrp_bbox(rs.ds, dets, c.c, ParityMode::Corrected);
  ASSERT_TRUE(whole.ok());
  // The partitioned run uses a pool and the plain one does not, so this also checks that the pool
  // leaves the result alone.
  EXPECT_EQ(r->overall, *whole);
  ASSERT_EQ(r->slices.size(), 3u);
  // A slice of all images matches the whole report, as the stray detection adds nothing to any
  // category's score.
  EXPECT_EQ(r->slices[1].report, *whole);
  EXPECT_EQ(r->overall_n_detections, dets.size());
  EXPECT_EQ(r->slices[1].n_detections, dets.size() - 1);
  EXPECT_EQ(r->overall_n_images, 30u);
  EXPECT_EQ(r->slices[0].n_images, 15u);
  std::uint64_t even_dets = 0;
  // The bound of 30 leaves out the stray detection, whose even id would otherwise be counted.
  for (const CocoDetection& d : dets.detections()) even_dets += d.image_id % 2 == 0 && d.image_id <= 30;
  EXPECT_EQ(r->slices[0].n_detections, even_dets);
  EXPECT_EQ(r->slices[2].n_detections, 0u);
  // No images means no ground truth, so all 4 categories of the scene are empty.
  EXPECT_EQ(r->slices[2].report.n_empty_classes, 4u);
  Partition empty;
  auto z = partitioned_lrp_bbox(rs.ds, dets, c.c, ParityMode::Corrected, empty);
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->slices.empty());
  EXPECT_EQ(z->overall, *whole);
  Cfg bad(kNaN);
  // The stray detection would be refused under strict parity too; getting the threshold message
  // shows that the config is checked first.
  EXPECT_EQ(partitioned_lrp_bbox(rs.ds, dets, bad.c, ParityMode::Strict, part).error().text(),
            "invalid config: lrp: tp_threshold must be finite; got NaN");
}

}  // namespace
}  // namespace tolmark
