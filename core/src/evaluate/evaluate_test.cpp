/*
 * Checks the evaluation end to end on small hand-made datasets and on seeded random ones. A test
 * builds a dataset and detections, sets parameters, evaluates with a plain box similarity, and
 * looks at cells, metadata and retained matrices by axis position. The tests cover the axes, the
 * differences between strict and corrected parity, federated rules, error reporting, and equality
 * of pooled and sequential runs. The last test leaves the evaluator aside and compares two ways of
 * grouping an image's records by category.
 */
#include "core/src/evaluate/internal/evaluate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/src/base/cancel.hpp"
#include "core/src/dataset/test_util.hpp"
#include "core/src/evaluate/internal/cells_job.hpp"

namespace tolmark {
namespace {

// Plain box IoU (no crowd rule needed here), and a failure on one image.
struct TestKind {
  // The tests use positive image ids, so -1 means that no image fails.
  std::int64_t fail_image = -1;
  // (image id, category id) pairs that fail, each with its own message.
  std::vector<std::pair<std::int64_t, std::int64_t>> fail_pairs;
  struct Scratch {};
  bool extra_gt_ignore(const CocoAnnotation&) const { return false; }
  // Fills buf row by row, with ground truths as rows and detections as columns: entry (g, d) is at
  // g * D + d. The failure checks come first, so a failing pair writes nothing.
  Status<EvalError> similarity(Scratch&, const PairInput& in, std::span<double> buf) const {
    if (in.image->id == fail_image) return err(EvalError::invalid_annotation("boom"));
    const auto& anns = in.ctx->dataset->annotations();
    const auto& dets = in.ctx->detections->detections();
    // The pair's category is read from its first ground truth, or from its first detection if it
    // has none. A pooled pair can mix categories, so fail_pairs is meaningful only when categories
    // are kept apart.
    const std::int64_t cat = !in.gt_positions.empty() ? anns[in.gt_positions[0]].category_id
                             : !in.dt_positions.empty() ? dets[in.dt_positions[0]].category_id
                                                        : -1;
    for (const auto& [img, c] : fail_pairs)
      if (img == in.image->id && c == cat)
        return err(EvalError::invalid_annotation("boom " + std::to_string(img) + "/" + std::to_string(c)));
    const std::size_t D = in.dt_positions.size();
    for (std::size_t g = 0; g < in.gt_positions.size(); ++g) {
      const auto& a = anns[in.gt_positions[g]].bbox;
      for (std::size_t d = 0; d < D; ++d) {
        const auto& b = dets[in.dt_positions[d]].bbox;
        // Boxes are x, y, width, height. {0, 0, 10, 10} against {5, 0, 10, 10} overlaps 5 by 10,
        // so inter is 50, the union 150 and the result 1/3. The clamp to 0 matters for boxes that
        // are apart on both axes: two negative sides would multiply to a positive overlap.
        double iw = std::max(0.0, std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]));
        double ih = std::max(0.0, std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]));
        double inter = iw * ih, u = a[2] * a[3] + b[2] * b[3] - inter;
        // Two boxes without area have a union of 0, and the division would give NaN.
        buf[g * D + d] = u > 0 ? inter / u : 0.0;
      }
    }
    return Unit{};
  }
};

using testing::dt;
using testing::gt;

Dataset make_ds(std::vector<std::int64_t> image_ids, std::vector<std::int64_t> cat_ids,
                std::vector<CocoAnnotation> anns) {
  return testing::make_ds(std::move(image_ids), std::move(cat_ids), std::move(anns), 100, 100);
}

// Common starting point: two thresholds, the default area ranges, and both kinds of retention on.
// A test that needs something else changes p afterwards.
struct Params {
  std::vector<double> thr{0.5, 0.75};
  std::vector<AreaRange> ranges = default_area_ranges();
  EvaluateParams p;
  Params(bool use_cats = true, std::size_t max_det = 100) {
    p.iou_thresholds = thr;
    p.area_ranges = ranges;
    p.max_dets_per_image = max_det;
    p.use_cats = use_cats;
    p.retain_iou = true;
    p.retain_meta = true;
  }
};

// For runs that are expected to succeed. Tests of failures call evaluate_with themselves to look
// at the error.
EvalGrid run(const Dataset& ds, const CocoDetections& dets, const EvaluateParams& p,
             ParityMode m = ParityMode::Strict) {
  auto r = evaluate_with(nullptr, ds, dets, p, m, TestKind{});
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(EvaluateWith, AxesAreAscendingIds) {
  // Both id lists are out of order, so a position taken from the listing instead of the sorted ids
  // would show up as a wrong id in the metadata.
  Dataset ds = make_ds({7, 3, 5}, {9, 2}, {gt(1, 7, 9, {0, 0, 10, 10}), gt(2, 3, 2, {0, 0, 10, 10})});
  CocoDetections dets({dt(1, 5, 9, {0, 0, 10, 10}, 0.9)});
  Params P;
  EvalGrid g = run(ds, dets, P.p);
  EXPECT_EQ(g.n_categories(), 2u);
  EXPECT_EQ(g.n_images(), 3u);
  // Category 2 is position 0, image 3 is position 0; category 9 at 1, image 7 at 2.
  ASSERT_NE(g.cell(0, 0, 0), nullptr);
  EXPECT_EQ(g.meta(0, 0, 0)->image_id, 3);
  EXPECT_EQ(g.meta(0, 0, 0)->category_id, 2);
  ASSERT_NE(g.cell(1, 0, 2), nullptr);
  EXPECT_EQ(g.meta(1, 0, 2)->image_id, 7);
  ASSERT_NE(g.cell(1, 3, 1), nullptr);  // detection-only pair
  // With no ground truth the pair still keeps a matrix, of 0 rows and 1 column.
  EXPECT_EQ(g.retained_iou(1, 1)->rows(), 0u);
  EXPECT_EQ(g.retained_iou(1, 1)->cols(), 1u);
  // Category 2 has nothing on image 5, so there is no cell rather than an empty one.
  EXPECT_EQ(g.cell(0, 0, 1), nullptr);
  // The pairs are category 2 on image 3, and category 9 on images 5 and 7.
  EXPECT_EQ(g.n_pairs(), 3u);
}

TEST(EvaluateWith, UnknownImagesAndCategoriesTakeNoPart) {
  Dataset ds = make_ds({1}, {1}, {gt(1, 1, 1, {0, 0, 10, 10})});
  // The first detection names an image outside the dataset, the second a category outside it. Only
  // the ground truth is left, which makes a matrix of 1 row and 0 columns.
  CocoDetections dets({dt(1, 2, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 5, {0, 0, 10, 10}, 0.9)});
  Params P;
  EvalGrid g = run(ds, dets, P.p);
  EXPECT_EQ(g.n_pairs(), 1u);
  EXPECT_EQ(g.cell(0, 0, 0)->n_dets(), 0u);
  EXPECT_EQ(g.retained_iou(0, 0)->rows(), 1u);
  EXPECT_EQ(g.retained_iou(0, 0)->cols(), 0u);
}

TEST(EvaluateWith, PooledCategoriesStrictVersusCorrected) {
  // One image; gts of categories 5 then 2 in dataset order; a detection of
  // unknown category 8 and two known ones.
  Dataset ds = make_ds({1}, {2, 5}, {gt(10, 1, 5, {0, 0, 10, 10}), gt(11, 1, 2, {50, 50, 10, 10})});
  CocoDetections dets({dt(1, 1, 8, {0, 0, 10, 10}, 0.9), dt(2, 1, 5, {0, 0, 10, 10}, 0.5),
                       dt(3, 1, 2, {50, 50, 10, 10}, 0.5)});
  Params P(false);
  EvalGrid s = run(ds, dets, P.p, ParityMode::Strict);
  EXPECT_EQ(s.n_categories(), 1u);
  const CellMeta* m = s.meta(0, 0, 0);
  ASSERT_NE(m, nullptr);
  // A pooled cell belongs to no single category, which its metadata shows as -1.
  EXPECT_EQ(m->category_id, -1);
  // Category 2 first, then 5; detection of category 8 dropped; the tie
  // keeps category order (3 before 2).
  EXPECT_EQ(m->gt_ids, (std::vector<std::int64_t>{11, 10}));
  EXPECT_EQ(m->dt_ids, (std::vector<std::int64_t>{3, 2}));
  // Corrected parity pools in listing order and keeps the unknown category: ground truths stay 10,
  // 11; detection 1 leads with 0.9, and the tie at 0.5 leaves 2 before 3.
  EvalGrid c = run(ds, dets, P.p, ParityMode::Corrected);
  const CellMeta* n = c.meta(0, 0, 0);
  EXPECT_EQ(n->gt_ids, (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(n->dt_ids, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(EvaluateWith, StrictPooledPairWithOnlyUnknownCategoriesIsSkipped) {
  // Image 1 has no ground truth, and its one detection has a category that is not listed. Strict
  // parity drops that detection and has nothing left to evaluate; corrected parity keeps it, so
  // the cell exists.
  Dataset ds = make_ds({1, 2}, {2}, {gt(10, 2, 2, {0, 0, 10, 10})});
  CocoDetections dets({dt(1, 1, 8, {0, 0, 10, 10}, 0.9)});
  Params P(false);
  EXPECT_EQ(run(ds, dets, P.p, ParityMode::Strict).cell(0, 0, 0), nullptr);
  EXPECT_NE(run(ds, dets, P.p, ParityMode::Corrected).cell(0, 0, 0), nullptr);
}

TEST(EvaluateWith, CapZeroStillEvaluatesAndIgnoreFieldByParity) {
  CocoAnnotation a = gt(1, 1, 1, {0, 0, 10, 10});
  a.ignore = true;
  Dataset ds = make_ds({1}, {1}, {a});
  CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9)});
  // A cap of 0 removes the detection, but the ground truth must still produce a cell, since it
  // counts as missed.
  Params P(true, 0);
  EvalGrid g = run(ds, dets, P.p);
  EXPECT_EQ(g.cell(0, 0, 0)->n_dets(), 0u);
  Params Q;
  EvalGrid s = run(ds, dets, Q.p, ParityMode::Strict);
  // Strict parity takes no notice of the ignore field, so the ground truth counts and so does its
  // match. Corrected parity honours it, and the detection matched to the ignored ground truth is
  // ignored as well.
  EXPECT_EQ(s.cell(0, 0, 0)->gt_ignore()[0], 0);
  EXPECT_FALSE(s.cell(0, 0, 0)->is_ignored(0, 0));
  EvalGrid c = run(ds, dets, Q.p, ParityMode::Corrected);
  EXPECT_EQ(c.cell(0, 0, 0)->gt_ignore()[0], 1);
  EXPECT_TRUE(c.cell(0, 0, 0)->is_ignored(0, 0));
}

TEST(EvaluateWith, FederatedRulesAndStrictAreaFilter) {
  CocoAnnotation zero = gt(2, 1, 1, {0, 0, 10, 10});
  // Only the area field is zero while the box stays 10 by 10, so the test shows that the filter
  // goes by the field.
  zero.area = 0.0;
  Dataset ds = make_ds({1, 2}, {1, 2, 3}, {gt(1, 1, 1, {20, 20, 10, 10}), zero});
  FederatedMeta fed;
  // Image 1 is in both maps, so its rules apply: category 2 is known to be absent, and category 1
  // is not fully annotated.
  fed.neg_category_ids[1] = {2};
  fed.not_exhaustive_category_ids[1] = {1};
  fed.neg_category_ids[2] = {};  // image 2: not in the other map, no rule
  DatasetBuilderAccess::attach_federated(ds, std::move(fed));
  CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 2, {0, 0, 10, 10}, 0.9),
                       dt(3, 1, 3, {0, 0, 10, 10}, 0.9), dt(4, 2, 3, {0, 0, 10, 10}, 0.9)});
  Params P;
  EvalGrid s = run(ds, dets, P.p, ParityMode::Strict);
  // Category 1, image 1: the area-0 gt leaves; not exhaustive: the
  // unmatched detection is ignored.
  EXPECT_EQ(s.meta(0, 0, 0)->gt_ids, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(s.cell(0, 0, 0)->is_ignored(0, 0));
  EXPECT_NE(s.cell(1, 0, 0), nullptr);  // category 2 negative on image 1
  EXPECT_EQ(s.cell(2, 0, 0), nullptr);  // category 3 not negative: skipped
  EXPECT_NE(s.cell(2, 0, 1), nullptr);  // image 2 has no federated entry
  EvalGrid c = run(ds, dets, P.p, ParityMode::Corrected);
  // Corrected parity has no such area filter, so both ground truths of category 1 stay.
  EXPECT_EQ(c.meta(0, 0, 0)->gt_ids.size(), 2u);
}

TEST(EvaluateWith, StrictFederatedLeavesDetectionsWithoutAreaOut) {
  Dataset ds = make_ds({1}, {1}, {gt(1, 1, 1, {20, 20, 10, 10})});
  FederatedMeta fed;
  // Both sets are empty but present. No category is marked as not exhaustive, so an unmatched
  // detection counts as a false positive instead of being ignored.
  fed.neg_category_ids[1] = {};
  fed.not_exhaustive_category_ids[1] = {};
  DatasetBuilderAccess::attach_federated(ds, std::move(fed));
  // Detection 1 has no width and detection 3 no height. Strict parity leaves both out, so
  // detection 2 moves up to position 0, where its box equals the ground truth and matches.
  CocoDetections dets({dt(1, 1, 1, {40, 40, 0, 10}, 0.9), dt(2, 1, 1, {20, 20, 10, 10}, 0.6),
                       dt(3, 1, 1, {50, 50, 10, 0}, 0.5), dt(4, 1, 1, {60, 60, 5, 5}, 0.4)});
  Params P;
  EvalGrid s = run(ds, dets, P.p, ParityMode::Strict);
  EXPECT_EQ(s.meta(0, 0, 0)->dt_ids, (std::vector<std::int64_t>{2, 4}));
  EXPECT_TRUE(s.cell(0, 0, 0)->is_matched(0, 0));
  // Corrected keeps them, as false positives; so does strict without
  // federated metadata.
  EvalGrid c = run(ds, dets, P.p, ParityMode::Corrected);
  EXPECT_EQ(c.meta(0, 0, 0)->dt_ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(c.cell(0, 0, 0)->is_ignored(0, 0));
  Dataset plain = make_ds({1}, {1}, {gt(1, 1, 1, {20, 20, 10, 10})});
  EXPECT_EQ(run(plain, dets, P.p, ParityMode::Strict).meta(0, 0, 0)->dt_ids.size(), 4u);
}

// Ids run from 1 to n and are therefore distinct. The order in which function arguments draw from
// rng is not fixed by the language, so data can differ between compilers; callers compare runs
// over the same data, not against fixed results.
std::vector<CocoAnnotation> random_gts(std::mt19937& rng, int n_images, int n_cats, int n) {
  std::uniform_int_distribution<int> img(1, n_images), cat(1, n_cats);
  std::uniform_real_distribution<double> pos(0, 80), size(1, 40);
  std::vector<CocoAnnotation> out;
  for (int j = 0; j < n; ++j)
    out.push_back(gt(j + 1, img(rng), cat(rng), {pos(rng), pos(rng), size(rng), size(rng)}, j % 13 == 0));
  return out;
}

CocoDetections random_dts(std::mt19937& rng, int n_images, int n_cats, int n) {
  // Images are drawn up to n_images + 1, so some detections can fall on an image that the dataset
  // lacks.
  std::uniform_int_distribution<int> img(1, n_images + 1), cat(1, n_cats);
  std::uniform_real_distribution<double> pos(0, 80), size(1, 40), score(0, 1);
  DetectionList out;
  // Scores are rounded to steps of 0.05, which leaves 21 values. With 400 detections ties are
  // certain, so the order among equal scores is tested too.
  for (int j = 0; j < n; ++j)
    out.push_back(dt(j + 1, img(rng), cat(rng), {pos(rng), pos(rng), size(rng), size(rng)},
                     std::round(score(rng) * 20) / 20));
  return CocoDetections(std::move(out));
}

TEST(EvaluateParallel, EqualsSequentialForAnyWorkerCount) {
  std::mt19937 rng(11);
  // Images and categories are listed out of order, so every path has to agree on the sorted axes.
  Dataset ds = make_ds({4, 1, 3, 2, 6, 5, 9, 8, 7, 10}, {3, 1, 2, 4}, random_gts(rng, 10, 4, 120));
  CocoDetections dets = random_dts(rng, 10, 4, 400);
  for (bool use_cats : {true, false}) {
    for (ParityMode m : {ParityMode::Strict, ParityMode::Corrected}) {
      // 400 detections over 11 image ids and 4 categories average about 9 a pair, or 36 an image
      // when pooled, so a cap of 7 cuts many lists.
      Params P(use_cats, 7);
      EvalGrid seq = run(ds, dets, P.p, m);
      // Runs the image jobs without a pool, which separates a fault in how jobs are joined from
      // one in threading.
      auto nopool = evaluate_image_jobs_with(nullptr, ds, dets, P.p, m, TestKind{});
      ASSERT_TRUE(nopool.ok());
      EXPECT_TRUE(nopool.value() == seq);
      // 16 workers outnumber the 10 images, so some may find nothing to do.
      for (std::size_t n : {1u, 2u, 4u, 16u}) {
        ThreadPool pool(n, [](std::size_t i) { return "kt-" + std::to_string(i); });
        auto par = evaluate_with(&pool, ds, dets, P.p, m, TestKind{});
        ASSERT_TRUE(par.ok());
        // Equality covers cells, metadata and matrices, because Params retains them all.
        EXPECT_TRUE(par.value() == seq) << n << " workers, use_cats " << use_cats;
      }
    }
  }
}

TEST(EvaluateParallel, AnErrorReturnsNoGrid) {
  std::mt19937 rng(5);
  Dataset ds = make_ds({1, 2, 3, 4, 5, 6}, {1, 2}, random_gts(rng, 6, 2, 40));
  CocoDetections dets = random_dts(rng, 6, 2, 60);
  Params P;
  TestKind failing;
  // Every pair on image 4 fails with the same text, so the expected message does not depend on
  // which pair a worker reaches first.
  failing.fail_image = 4;
  auto s = evaluate_with(nullptr, ds, dets, P.p, ParityMode::Strict, failing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "invalid annotation: boom");
  ThreadPool pool(4, [](std::size_t i) { return "kt-" + std::to_string(i); });
  auto p = evaluate_with(&pool, ds, dets, P.p, ParityMode::Strict, failing);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "invalid annotation: boom");
}

TEST(EvaluateWith, RetentionFlags) {
  Dataset ds = make_ds({1}, {1}, {gt(1, 1, 1, {0, 0, 10, 10})});
  CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9)});
  Params P;
  P.p.retain_iou = false;
  P.p.retain_meta = false;
  EvalGrid a = run(ds, dets, P.p);
  EXPECT_FALSE(a.meta_retained());
  EXPECT_FALSE(a.has_retained_ious());
  EXPECT_EQ(a.meta(0), nullptr);
  // retain_meta is still false here: asking for the matrices alone brings the metadata along.
  P.p.retain_iou = true;
  EvalGrid b = run(ds, dets, P.p);
  EXPECT_TRUE(b.meta_retained());
  EXPECT_NE(b.meta(0), nullptr);
  // Identical boxes give 100 / 100, which is exactly 1.0, so no tolerance is needed.
  EXPECT_EQ((*b.retained_iou(0, 0))(0, 0), 1.0);
  // No area ranges: matrices are still kept.
  std::vector<AreaRange> none;
  // Without ranges there are no slots, but a matrix belongs to a category and image pair, not to
  // an area range.
  P.p.area_ranges = none;
  EvalGrid c = run(ds, dets, P.p);
  EXPECT_EQ(c.n_slots(), 0u);
  EXPECT_NE(c.retained_iou(0, 0), nullptr);
}

// The retained matrix of one crowded pair is copied in pieces of 2^20
// entries, a look at a stop between: 40 x 60,000 entries are three pieces,
// so retaining adds two checkpoints to the call's.
TEST(EvaluateWith, RetainedMatrixIsCopiedInPieces) {
  std::vector<CocoAnnotation> anns;
  for (int g = 0; g < 40; ++g) anns.push_back(gt(g + 1, 1, 1, {1.0 * g, 0, 10, 10}));
  Dataset ds = make_ds({1}, {1}, anns);
  DetectionList list;
  // 40 x 60,000 is 2,400,000 entries: two full pieces of 1,048,576 and a rest of 302,848. Scores
  // repeat every 1000 detections.
  for (int d = 0; d < 60000; ++d) list.push_back(dt(d + 1, 1, 1, {0.001 * d, 0, 10, 10}, 0.5 + 1e-6 * (d % 1000)));
  CocoDetections dets(std::move(list));
  auto checkpoints = [&](bool retain) {
    // The cap lies above 60,000, so no detection is cut and the matrix keeps its full width.
    Params P(true, 100000);
    P.p.retain_iou = retain;
    CancelToken token;
    CancelScope scope(&token);
    // The counter is read before and after, as only the difference belongs to this run.
    const std::uint64_t before = cancel_checkpoints();
    EvalGrid grid = run(ds, dets, P.p);
    EXPECT_EQ(grid.has_retained_ious(), retain);
    return cancel_checkpoints() - before;
  };
  const std::uint64_t without = checkpoints(false);
  // A lower bound is enough: retention may add other checkpoints besides the two between pieces.
  EXPECT_GE(checkpoints(true), without + 2);
}

TEST(EvaluateWith, TheFirstFailingPairInCategoryOrderIsReported) {
  // Every image holds a detection of every category. Failing pairs as
  // (image, category); category-major order meets the last of each list
  // first, image-major order the first.
  DetectionList d;
  for (std::int64_t img = 1; img <= 4; ++img)
    for (std::int64_t c = 1; c <= 3; ++c) d.push_back(dt(img * 10 + c, img, c, {0, 0, 10, 10}, 0.5));
  // There are no ground truths, so the test kind reads each pair's category from its detection.
  Dataset ds = make_ds({1, 2, 3, 4}, {1, 2, 3}, {});
  CocoDetections dets(d);
  Params P;
  struct Case {
    std::vector<std::pair<std::int64_t, std::int64_t>> fail;
    std::string first;
  };
  // In the first case category 1 fails on image 3 and category 2 on image 1; category 1 is visited
  // first, so 3/1 is reported. In the third case images 2 and 3 both fail in category 2, and the
  // lower image position decides.
  const Case cases[] = {
      {{{1, 2}, {3, 1}}, "invalid annotation: boom 3/1"},
      {{{1, 3}, {2, 2}, {4, 1}}, "invalid annotation: boom 4/1"},
      {{{2, 2}, {3, 2}, {4, 3}}, "invalid annotation: boom 2/2"},
      {{{4, 3}}, "invalid annotation: boom 4/3"},
  };
  for (const Case& c : cases) {
    TestKind k;
    k.fail_pairs = c.fail;
    auto r = evaluate_with(nullptr, ds, dets, P.p, ParityMode::Strict, k);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.first);
  }
}

TEST(EvaluateWith, EvaluatedPairsAreTheOccupiedCells) {
  // Repeated category ids, detections of unknown images and categories:
  // with no rule that skips a pair, the grid holds exactly the occupied
  // cells, a repeated category id at each of its positions.
  std::mt19937 rng(21);
  std::vector<CocoAnnotation> gts = random_gts(rng, 9, 3, 80);
  // Together with the next line this leaves ground truths only on images 1, 2, 5, 7 and 9, the
  // ones the dataset lists. The detections are not thinned out and still name other images.
  std::erase_if(gts, [](const CocoAnnotation& a) { return a.image_id % 2 == 0 && a.image_id != 2; });
  std::erase_if(gts, [](const CocoAnnotation& a) { return a.image_id == 3; });
  // Guarantees category 2 on image 2 whatever the random draw, which the cell checks at the end
  // depend on.
  gts.push_back(gt(1000, 2, 2, {1, 1, 20, 20}));
  Dataset ds = make_ds({5, 2, 7, 1, 9}, {3, 1, 2, 2}, gts);
  CocoDetections dets = random_dts(rng, 9, 4, 150);
  Params P;
  auto ctx = make_eval_context(ds, dets, P.p, ParityMode::Corrected);
  ASSERT_TRUE(ctx.ok());
  CellOccupancy occ = occupancy_by_category(*ctx);
  EvalGrid g = run(ds, dets, P.p, ParityMode::Corrected);
  ASSERT_EQ(g.n_categories(), 4u);
  std::size_t n = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    // Compares image positions, not just counts, for each category row.
    auto want = occ.row(k);
    auto got = g.category_images(k);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), std::vector<std::uint32_t>(want.begin(), want.end()))
        << "category position " << k;
    n += got.size();
  }
  // Guards against passing on empty lists. The grid has at most 4 x 5 = 20 pairs.
  EXPECT_GT(n, 15u);
  // Category id 2 sits at positions 1 and 2: both pairs with image id 2
  // (position 1) are alike.
  EXPECT_EQ(g.category_images(1).size(), g.category_images(2).size());
  ASSERT_NE(g.cell(1, 0, 1), nullptr);
  EXPECT_EQ(*g.cell(1, 0, 1), *g.cell(2, 0, 1));
  EXPECT_EQ(*g.meta(1, 0, 1), *g.meta(2, 0, 1));
}

TEST(EvaluateWith, RepeatedImageIdsAreEvaluatedOnceOrRefused) {
  // The reference indexes its images by id: an id listed twice is one image
  // in strict parity; corrected parity refuses the list.
  std::mt19937 rng(22);
  std::vector<CocoAnnotation> gts = random_gts(rng, 3, 2, 30);
  CocoDetections dets = random_dts(rng, 3, 2, 60);
  Params P;
  EvalGrid once = run(make_ds({1, 2, 3}, {1, 2}, gts), dets, P.p, ParityMode::Strict);
  EvalGrid twice = run(make_ds({3, 2, 1, 2, 2}, {1, 2}, gts), dets, P.p, ParityMode::Strict);
  ASSERT_EQ(twice.n_images(), 3u);
  // Slot numbers mean the same cell in both grids only if the axes are equally long, hence the
  // check of the image count before this loop.
  for (std::size_t slot = 0; slot < once.n_slots(); ++slot) {
    ASSERT_EQ(once.eval_img(slot) == nullptr, twice.eval_img(slot) == nullptr) << slot;
    if (once.eval_img(slot) != nullptr) {
      EXPECT_EQ(*once.eval_img(slot), *twice.eval_img(slot)) << slot;
    }
  }
  auto refused = make_eval_context(make_ds({3, 2, 1, 2}, {1, 2}, gts), dets, P.p, ParityMode::Corrected);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "invalid annotation: image id=2 is listed more than once in the ground truth (images[1] and "
            "images[3]); corrected parity refuses duplicate image ids, strict evaluates each id once");
}

TEST(ImageGroups, LookupGroupsEqualRegroupedRecordsAndOtherLayoutsAreRefused) {
  std::mt19937 rng(8);
  std::vector<CocoAnnotation> anns = random_gts(rng, 6, 5, 90);
  Dataset ds = make_ds({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}, anns);
  std::vector<std::pair<std::int64_t, std::uint64_t>> keyed, tmp;
  std::vector<std::uint64_t> flat;
  // Both outputs are reused from image to image, so each call has to replace the previous groups,
  // not add to them.
  pair_detail::CategoryGroups from_lookup, from_records;
  for (std::int64_t img = 1; img <= 6; ++img) {
    auto positions = ds.ann_indices(img, std::nullopt);
    // The next call reads positions[0], so an image without annotations must stop the test here.
    ASSERT_FALSE(positions.empty());
    // The category of the image's first record serves as the key for entering the index; the
    // record count tells whether the groups found are complete.
    ASSERT_TRUE(pair_detail::lookup_groups(ds.by_image_category(), img, ds.annotations()[positions[0]].category_id,
                                           positions.size(), from_lookup));
    pair_detail::regroup_records(positions, ds.annotations(), keyed, tmp, flat, from_records);
    ASSERT_EQ(from_lookup.size(), from_records.size());
    for (std::size_t j = 0; j < from_lookup.size(); ++j) {
      EXPECT_EQ(from_lookup[j].first, from_records[j].first);
      EXPECT_TRUE(std::ranges::equal(from_lookup[j].second, from_records[j].second));
      EXPECT_TRUE(std::ranges::equal(from_lookup[j].second, ds.ann_indices(img, from_lookup[j].first)));
    }
  }
  // A lookup that keeps an image's groups apart, out of category order, or
  // short of the image's records is not used.
  struct FakeIndex {
    std::vector<ImageCategoryPositions::Entry> entries;
    const ImageCategoryPositions::Entry* begin() const { return entries.data(); }
    const ImageCategoryPositions::Entry* end() const { return entries.data() + entries.size(); }
    const ImageCategoryPositions::Entry* find(const IdPair& k) const {
      for (const auto& e : entries)
        if (e.first == k) return &e;
      return end();
    }
  };
  const std::uint64_t pos[] = {0, 1, 2, 3};
  auto span = [&](std::size_t a, std::size_t n) { return std::span<const std::uint64_t>(pos + a, n); };
  // Image 2 sits between the two groups of image 1. The sizes 1 + 2 do add up to the 3 records
  // asked for, so the gap alone causes the refusal.
  FakeIndex apart{{{IdPair{1, 1}, span(0, 1)}, {IdPair{2, 1}, span(1, 1)}, {IdPair{1, 2}, span(2, 2)}}};
  EXPECT_FALSE(pair_detail::lookup_groups(apart, 1, 1, 3, from_lookup));
  EXPECT_TRUE(from_lookup.empty());
  // Here the groups are adjacent and 1 + 3 = 4 matches, but category 2 comes before category 1.
  FakeIndex unordered{{{IdPair{1, 2}, span(0, 1)}, {IdPair{1, 1}, span(1, 3)}}};
  EXPECT_FALSE(pair_detail::lookup_groups(unordered, 1, 1, 4, from_lookup));
  FakeIndex together{{{IdPair{1, 1}, span(0, 1)}, {IdPair{1, 2}, span(1, 3)}, {IdPair{2, 1}, span(0, 1)}}};
  // Image 1 has 1 + 3 = 4 records, so asking for 5 is refused. The next call fails because
  // category 7 has no entry to start from.
  EXPECT_FALSE(pair_detail::lookup_groups(together, 1, 2, 5, from_lookup));
  EXPECT_FALSE(pair_detail::lookup_groups(together, 1, 7, 4, from_lookup));
  // The search enters at category 2, the second group, and must also pick up category 1 before it.
  // The entry of image 2 stays out, which leaves two groups.
  EXPECT_TRUE(pair_detail::lookup_groups(together, 1, 2, 4, from_lookup));
  EXPECT_EQ(from_lookup.size(), 2u);
}

}  // namespace
}  // namespace tolmark
