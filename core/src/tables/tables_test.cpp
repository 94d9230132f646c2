/*
 * Runs small hand-made scenes through evaluation and compares the tables built from the resulting
 * grid with values worked out by hand. A scene goes through evaluate, which returns the grid
 * together with its inputs; per-class tests also pass the grid through accumulate_grid. The
 * builders then receive the grid or the accumulated tensors with the same thresholds and ladder,
 * since they check those against the axis sizes. Error tests break one input at a time and compare
 * the full message, which also pins the order of the checks when several would fail.
 */
#include "core/src/tables/tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/src/dataset/test_util.hpp"
#include "core/src/evaluate/entry.hpp"

namespace tolmark {
namespace {

using testing::dt;
using testing::gt;
using testing::make_ds;

// Keeps the dataset and detections beside the grid made from them, because the builders need them
// again: per-pair rows recover their ground truth ids from the dataset, and per-detection rows
// take area and box from the detection records.
struct Evaluated {
  Dataset ds;
  CocoDetections dets;
  EvalGrid grid;
};

// Evaluates boxes with the default thresholds, the default area ranges and at most 100 detections
// per image. With retain false the grid lacks what the per-detection and per-pair builders read;
// with use_cats false all categories are pooled into one.
Evaluated evaluate(Dataset ds, DetectionList d, bool retain = true, bool use_cats = true,
                   ParityMode mode = ParityMode::Strict) {
  const auto areas = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = areas;
  p.max_dets_per_image = 100;
  p.use_cats = use_cats;
  p.retain_iou = retain;
  CocoDetections dets(std::move(d));
  // The evaluation reads ds and dets, so it has to run before the return statement moves them into
  // the result.
  auto g = evaluate_bbox(nullptr, ds, dets, p, mode);
  EXPECT_TRUE(g.ok()) << g.error().text();
  return Evaluated{std::move(ds), std::move(dets), std::move(g).value()};
}

// The default ladder, so position 2 on the M axis is the limit of 100 detections. The per-class
// builder refuses a ladder whose length differs from that axis.
const std::vector<std::size_t> kLadder = {1, 10, 100};

// Takes the category, area and image counts from the grid itself, so the tensors fit any grid a
// test passes in, including the pooled and the three-area ones. The ladder sets the length of the
// M axis.
Accumulated accumulate_grid(const EvalGrid& g, std::span<const std::size_t> ladder = kLadder) {
  AccumulateParams ap;
  ap.iou_thresholds = default_iou_thresholds();
  ap.recall_thresholds = default_recall_thresholds();
  ap.max_dets = ladder;
  ap.n_categories = g.n_categories();
  ap.n_area_ranges = g.n_area_ranges();
  ap.n_images = g.n_images();
  return accumulate(g, ap).value();
}

TEST(PerImageTable, MeanTruePositivesAndCounts) {
  // Image 1: three detections of IoU 0.72 (true positives at 0.50 to 0.70)
  // and one exact detection (true positive at all ten thresholds).
  // Image 2: a detection on a crowd region. Image 3: nothing at all.
  std::vector<CocoAnnotation> anns;
  DetectionList dets;
  for (int j = 0; j < 4; ++j) {
    const double x = 200.0 * j;
    // Objects stand 200 apart and are 100 wide, so a detection overlaps its own ground truth and
    // no other. A 100 by 72 box inside a 100 by 100 one gives 7200 / 10000 = 0.72.
    anns.push_back(gt(10 + j, 1, 1, {x, 0, 100, 100}));
    dets.push_back(dt(100 + j, 1, 1, {x, 0, 100, j == 3 ? 100.0 : 72.0}, 0.9 - 0.1 * j));
  }
  // A crowd region does not count as a ground truth, and the detection on it is neither a true nor
  // a false positive. Image 2 therefore shows one detection and zeros in the other counters.
  anns.push_back(gt(20, 2, 1, {0, 0, 100, 100}, /*crowd=*/true));
  dets.push_back(dt(200, 2, 1, {10, 10, 50, 50}, 0.8));
  // Images are passed as 3, 1, 2 to show that the rows come out in ascending id order, and that
  // image 3 keeps its row although it has no objects.
  Evaluated e = evaluate(make_ds({3, 1, 2}, {1}, anns), dets);
  auto t = build_per_image_table(e.grid, e.ds, default_iou_thresholds());
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->image_id, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(t->n_gt, (std::vector<std::uint32_t>{4, 0, 0}));
  EXPECT_EQ(t->n_dt, (std::vector<std::uint32_t>{4, 1, 0}));
  EXPECT_EQ(t->tp_at_50, (std::vector<std::uint32_t>{4, 0, 0}));
  EXPECT_EQ(t->fp_at_50, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(t->fn_at_50, (std::vector<std::uint32_t>{0, 0, 0}));
  // At 0.75 the three boxes of IoU 0.72 fail to match. Each one counts twice, as a false positive
  // and through its unmatched ground truth as a false negative, which leaves one true positive.
  EXPECT_EQ(t->tp_at_75, (std::vector<std::uint32_t>{1, 0, 0}));
  EXPECT_EQ(t->fp_at_75, (std::vector<std::uint32_t>{3, 0, 0}));
  EXPECT_EQ(t->fn_at_75, (std::vector<std::uint32_t>{3, 0, 0}));
  // (3 · 5 + 10) / 10 = 2.5 -> 2.
  EXPECT_EQ(t->tp_mean_iou, (std::vector<std::uint32_t>{2, 0, 0}));
}

TEST(PerImageTable, Errors) {
  Evaluated e = evaluate(make_ds({1}, {1}, {gt(1, 1, 1, {0, 0, 10, 10})}), {});
  struct Case {
    std::vector<double> ious;
    std::string text;
  };
  // An empty list has its own error. Otherwise both 0.5 and 0.75 must be present, and 0.50001 is
  // refused because it lies 1e-5 from 0.5, far outside the tolerance of 1e-12.
  const std::vector<Case> cases = {
      {{}, "dimension mismatch: iou_thresholds empty"},
      {{0.55, 0.75}, "invalid config: iou_thresholds missing required value 0.5"},
      {{0.5, 0.7}, "invalid config: iou_thresholds missing required value 0.75"},
      {{0.50001, 0.75}, "invalid config: iou_thresholds missing required value 0.5"},
  };
  for (const Case& c : cases) {
    auto t = build_per_image_table(e.grid, e.ds, c.ious);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), c.text);
  }
  // An offset of 1e-13 is within the tolerance, so a threshold that carries rounding error is
  // still found.
  EXPECT_TRUE(build_per_image_table(e.grid, e.ds, std::vector<double>{0.5 + 1e-13, 0.75}).ok());
  Dataset five = make_ds({1, 2, 3, 4, 5}, {1}, {});
  Evaluated four = evaluate(make_ds({1, 2, 3, 4}, {1}, {}), {});
  auto mismatch = build_per_image_table(four.grid, five, default_iou_thresholds());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "invalid config: dataset image count 5 disagrees with grid I-axis 4");
  // The keypoints grid has three area ranges.
  const auto kp = default_keypoint_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = kp;
  auto g3 = evaluate_bbox(nullptr, e.ds, e.dets, p, ParityMode::Strict).value();
  EXPECT_EQ(build_per_image_table(g3, e.ds, default_iou_thresholds()).error().text(),
            "dimension mismatch: per_image requires the COCO detection area grid (4 buckets); got 3");
  // accumulate_grid copies the area count from g3, so the tensors have three area ranges as well
  // and the per-class builder meets the same mismatch as the per-image one.
  EXPECT_EQ(build_per_class_table(accumulate_grid(g3), e.ds, default_iou_thresholds(), kLadder,
                                  support_counts(g3, 0))
                .error()
                .text(),
            "dimension mismatch: per_class requires the COCO detection area grid (4 buckets); got 3");
}

TEST(PerClassTable, MatchesTheAccumulatedMeans) {
  // Category 1 has data; category 2 only a detection; category 3 nothing.
  std::vector<CocoAnnotation> anns = {gt(1, 1, 1, {0, 0, 50, 50}), gt(2, 2, 1, {0, 0, 200, 200}),
                                      gt(3, 2, 1, {300, 300, 10, 10})};
  // In category 1, detection 1 has IoU 2000 / 2500 = 0.8 and detection 2 has 38000 / 40000 = 0.95.
  // Detection 3 covers only 400 / 40000 = 0.01 of the large object, yet has the highest score, so
  // a false positive leads the ranking. Ground truth 3 is never found. The expected mean is thus
  // not a trivial 0 or 1.
  DetectionList dets = {dt(1, 1, 1, {0, 0, 50, 40}, 0.9), dt(2, 2, 1, {0, 0, 200, 190}, 0.7),
                                     dt(3, 2, 1, {50, 50, 20, 20}, 0.95), dt(4, 1, 2, {0, 0, 5, 5}, 0.5)};
  // Categories are passed as 3, 2, 1, while the table is expected to list them in ascending id
  // order.
  Evaluated e = evaluate(make_ds({1, 2}, {3, 2, 1}, anns), dets);
  Accumulated acc = accumulate_grid(e.grid);
  const SupportCounts support = support_counts(e.grid, 0);
  auto t = build_per_class_table(acc, e.ds, default_iou_thresholds(), kLadder, support);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->category_id, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(t->category_name, (std::vector<std::string>{"cat1", "cat2", "cat3"}));
  EXPECT_EQ(t->n_gt, (std::vector<std::uint32_t>{3, 0, 0}));
  EXPECT_EQ(t->n_dt, (std::vector<std::uint32_t>{3, 1, 0}));
  // ap: mean of precision[:, :, 0, 0, -1] over entries > -1.
  const auto& s = acc.precision.shape;
  std::vector<double> kept;
  for (std::size_t ti = 0; ti < s[0]; ++ti)
    for (std::size_t r = 0; r < s[1]; ++r) {
      // Row-major offset of [t, r, 0, 0, 2]: first category, first area range, ladder entry 100.
      // With shape [10, 101, 3, 4, 3], t = 1 and r = 5 give (1 * 101 + 5) * 3 * 4 * 3 + 2 = 3818.
      // Entries of -1 mark undefined precision and must stay out of the mean.
      const double v = acc.precision.data[(((ti * s[1] + r) * s[2] + 0) * s[3] + 0) * s[4] + 2];
      if (v > -1.0) kept.push_back(v);
    }
  ASSERT_FALSE(kept.empty());
  double sum = 0;
  for (double v : kept) sum += v;
  ASSERT_TRUE(t->ap[0].has_value());
  EXPECT_NEAR(*t->ap[0], sum / kept.size(), 1e-12);
  ASSERT_TRUE(t->ar_max_100[0].has_value());
  EXPECT_GT(*t->ar_max_100[0], 0.0);
  // No ground truth: every statistic absent, never -1.
  for (std::size_t k : {1u, 2u}) {
    for (const auto* col : {&t->ap, &t->ap50, &t->ap75, &t->ap_s, &t->ap_m, &t->ap_l, &t->ar_max_1,
                            &t->ar_max_10, &t->ar_max_100})
      EXPECT_FALSE((*col)[k].has_value());
  }
  // A longer ladder: AP read at its last entry, AR at 1, 10, 100.
  const std::vector<std::size_t> long_ladder = {1, 10, 100, 300};
  // The same support counts serve both ladders, because they are taken from the grid and do not
  // depend on the accumulation.
  Accumulated acc4 = accumulate_grid(e.grid, long_ladder);
  auto t4 = build_per_class_table(acc4, e.ds, default_iou_thresholds(), long_ladder, support);
  ASSERT_TRUE(t4.ok());
  // With four entries the last position is 3, so AP is read at 300 detections and not at 100. The
  // AR columns are tied to ladder values instead, and the one for 10 stays at position 1.
  EXPECT_EQ(t4->ap[0], mean_valid_precision(acc4, 0, 10, 0, 0, 3));
  EXPECT_EQ(t4->ar_max_10[0], mean_valid_recall(acc4, 10, 0, 1));
}

TEST(PerClassTable, CollapsedCategoriesAndErrors) {
  std::vector<std::int64_t> cats;
  for (std::int64_t c = 1; c <= 80; ++c) cats.push_back(c);
  // The ground truth is of category 5 and the detection of category 7. They can match only because
  // the categories are pooled, and the identical boxes then give an AP of 1.
  Evaluated pooled = evaluate(make_ds({1}, cats, {gt(1, 1, 5, {0, 0, 10, 10})}),
                              {dt(1, 1, 7, {0, 0, 10, 10}, 0.5)}, true, /*use_cats=*/false);
  ASSERT_EQ(pooled.grid.n_categories(), 1u);
  Accumulated acc = accumulate_grid(pooled.grid);
  auto t = build_per_class_table(acc, pooled.ds, default_iou_thresholds(), kLadder,
                                 support_counts(pooled.grid, 0));
  ASSERT_TRUE(t.ok()) << t.error().text();
  // One pooled K entry against 80 dataset categories has no category of its own, so the row gets
  // id -1 and a fixed label instead of a size error.
  EXPECT_EQ(t->category_id, (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(t->category_name, (std::vector<std::string>{"(all categories)"}));
  EXPECT_EQ(t->n_gt, (std::vector<std::uint32_t>{1}));
  ASSERT_TRUE(t->ap[0].has_value());
  EXPECT_NEAR(*t->ap[0], 1.0, 1e-12) << *t->ap[0] - 1.0;

  // When the dataset has exactly one category, a K axis of 1 fits it directly. The row then
  // carries that category's id and name, even though these tensors came from a pooled grid.
  Dataset one = make_ds({1}, {42}, {gt(1, 1, 42, {0, 0, 10, 10})});
  auto t1 = build_per_class_table(acc, one, default_iou_thresholds(), kLadder, support_counts(pooled.grid, 0));
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(t1->category_id, (std::vector<std::int64_t>{42}));
  EXPECT_EQ(t1->category_name, (std::vector<std::string>{"cat42"}));

  Evaluated e = evaluate(make_ds({1}, cats, {gt(1, 1, 5, {0, 0, 10, 10})}), {});
  Accumulated a80 = accumulate_grid(e.grid);
  const SupportCounts s80 = support_counts(e.grid, 0);
  std::vector<std::int64_t> cats79(cats.begin(), cats.end() - 1);
  auto k79 = build_per_class_table(a80, make_ds({1}, cats79, {}), default_iou_thresholds(), kLadder, s80);
  // The support vectors (80) are checked before the categories.
  EXPECT_EQ(k79.error().text(), "invalid config: K-axis size 80 disagrees with dataset.categories().len() 79");
  // The data is resized along with the shape, so the tensor agrees with itself and the K axis, 79
  // against 80, is the only thing wrong with it.
  Accumulated bad_recall = a80;
  bad_recall.recall.shape = {10, 79, 4, 3};
  bad_recall.recall.data.resize(10 * 79 * 4 * 3);
  EXPECT_EQ(build_per_class_table(bad_recall, e.ds, default_iou_thresholds(), kLadder, s80).error().text(),
            "dimension mismatch: recall [10, 79, 4, 3] disagrees with precision [10, 101, 80, 4, 3]");
  // The list also lacks 0.75, but the length check against the T axis comes first and decides the
  // message.
  EXPECT_EQ(build_per_class_table(a80, e.ds, std::vector<double>{0.5}, kLadder, s80).error().text(),
            "dimension mismatch: precision T-axis 10 != iou_thresholds len 1");
  EXPECT_EQ(build_per_class_table(a80, e.ds, default_iou_thresholds(), std::vector<std::size_t>{1, 10}, s80)
                .error()
                .text(),
            "dimension mismatch: precision M-axis 3 != max_dets len 2");
  const std::vector<std::size_t> l2 = {1, 10};
  // Accumulating with the short ladder makes the M axis agree with it, so the shape check passes
  // and the search for the required value 100 is what fails.
  Accumulated a2 = accumulate_grid(e.grid, l2);
  EXPECT_EQ(build_per_class_table(a2, e.ds, default_iou_thresholds(), l2, s80).error().text(),
            "invalid config: max_dets missing required value 100");
  SupportCounts short_support = s80;
  short_support.n_dt.pop_back();
  EXPECT_EQ(build_per_class_table(a80, e.ds, default_iou_thresholds(), kLadder, short_support).error().text(),
            "dimension mismatch: support counts (n_gt=80, n_dt=79) disagree with K-axis 80");
  // Area index 7 is outside the four ranges. The result is not an error but zeros, still one per
  // category, so the vectors keep the length of the K axis.
  const SupportCounts far = support_counts(e.grid, 7);
  EXPECT_EQ(far.n_gt, std::vector<std::uint32_t>(80, 0));
  EXPECT_EQ(far.n_dt, std::vector<std::uint32_t>(80, 0));
}

TEST(PerDetectionTable, StatusesIdsAndGeometry) {
  // Image 1: a true positive and a false positive. Image 2: a detection on
  // a crowd region. Detection 4 is not in the list handed to the table;
  // detection 1 appears twice there, the copy on another image: the row
  // keeps its own record.
  std::vector<CocoAnnotation> anns = {gt(11, 1, 1, {0, 0, 100, 100}), gt(21, 2, 1, {0, 0, 100, 100}, true)};
  // Detection 1 has IoU 9000 / 10000 = 0.9 and matches. Detection 2 touches nothing. Detections 3
  // and 4 lie inside the crowd region of image 2 and are ignored, which gives the status codes 0,
  // 1, 2, 2.
  DetectionList dets = {dt(1, 1, 1, {0, 0, 100, 90}, 0.9), dt(2, 1, 1, {300, 300, 10, 10}, 0.8),
                                     dt(3, 2, 1, {10, 10, 20, 20}, 0.7), dt(4, 2, 1, {0, 0, 5, 5}, 0.1)};
  Evaluated e = evaluate(make_ds({1, 2}, {1}, anns), dets);
  DetectionList listed = {dets[0], dets[1], dets[2]};
  // The copy differs in image, area and box, so a lookup by id alone that picked it would show 123
  // instead of 9000 in the first row.
  listed.push_back(dets[0]);
  listed.back().image_id = 2;
  listed.back().area = 123.0;
  listed.back().bbox = {1, 2, 3, 4};
  CocoDetections given(listed);
  TableOptions opt;
  opt.with_geometry = true;
  auto t = build_per_detection_table(e.grid, given, default_iou_thresholds(), true, opt);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->detection_id, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(t->image_id, (std::vector<std::int64_t>{1, 1, 2, 2}));
  EXPECT_EQ(t->match_status_at_50, (std::vector<std::uint8_t>{0, 1, 2, 2}));
  EXPECT_EQ(t->matched_gt_id_at_50[0], std::optional<std::int64_t>(11));
  EXPECT_FALSE(t->matched_gt_id_at_50[1].has_value());
  EXPECT_FALSE(t->matched_gt_id_at_50[2].has_value());  // crowd match: ignored
  EXPECT_EQ(t->area[0], 9000.0);
  // A detection without a record still gets its row, because the rows come from the grid. Its area
  // and box are NaN, as the area column has no way to mark a value absent.
  EXPECT_TRUE(std::isnan(t->area[3]));
  ASSERT_TRUE(t->bbox_xywh.has_value());
  EXPECT_EQ((*t->bbox_xywh)[0], (std::array<double, 4>{0, 0, 100, 90}));
  EXPECT_TRUE(std::isnan((*t->bbox_xywh)[3][0]));
  EXPECT_NEAR(*t->best_iou[0], 0.9, 1e-12);
  // Zero and absent mean different things here: the matrix exists and holds no overlap for this
  // detection. Without the retained matrices, as in the next build, the value is absent.
  EXPECT_EQ(*t->best_iou[1], 0.0);
  auto plain = build_per_detection_table(e.grid, given, default_iou_thresholds(), false, TableOptions{});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->bbox_xywh.has_value());
  for (const auto& b : plain->best_iou) EXPECT_FALSE(b.has_value());
  EXPECT_EQ(plain->match_status_at_50, t->match_status_at_50);

  // A grid without images gives zero rows, and the geometry column is still present, because its
  // presence follows the option and not the row count.
  Evaluated empty = evaluate(make_ds({}, {1}, {}), {});
  auto te = build_per_detection_table(empty.grid, given, default_iou_thresholds(), true, opt);
  ASSERT_TRUE(te.ok());
  EXPECT_EQ(te->size(), 0u);
  EXPECT_TRUE(te->bbox_xywh.has_value());

  // Both builders need the cell metadata, and its absence is reported by name. The per-pair
  // builder names the metadata here, although the retained matrices are missing as well.
  Evaluated bare = evaluate(make_ds({1, 2}, {1}, anns), dets, /*retain=*/false);
  EXPECT_EQ(build_per_detection_table(bare.grid, given, default_iou_thresholds(), true, opt).error().text(),
            "invalid config: per_detection requires per-cell metadata; build the grid with "
            "retain_iou=True (or retain_meta=True)");
  EXPECT_EQ(build_per_pair_table(bare.grid, bare.ds, ParityMode::Strict, opt).error().text(),
            "invalid config: per_pair requires per-cell metadata; build the grid with "
            "retain_iou=True (or retain_meta=True)");
  EXPECT_EQ(build_per_detection_table(e.grid, given, std::vector<double>{0.6}, true, opt).error().text(),
            "invalid config: iou_thresholds missing required value 0.5");
}

// Rows follow the categories, then the images, whatever order the table
// walks the grid in; ids far apart take the hashed lookup, a record of
// another image with a row's id leaves the row its own record, and an id
// without a record has NaNs.
TEST(PerDetectionTable, RowOrderAcrossImagesAndSparseIds) {
  std::vector<CocoAnnotation> anns;
  DetectionList dets;
  // Twelve detections are made from six ids: the second round adds n / 6 = 1, so -7 is followed by
  // -6 and all twelve ids differ. The largest and smallest values stay within 64 bits after the
  // addition.
  const std::int64_t ids[] = {-7, 1000000000000, 3, 5000000000000000000, 42, -9000000000000000000};
  std::size_t n = 0;
  for (std::int64_t img : {30, 10, 20}) {
    for (std::int64_t cat : {2, 1}) {
      anns.push_back(gt(100 * img + cat, img, cat, {0, 0, 50.0 + cat, 50}));
      for (int j = 0; j < 2; ++j, ++n)
        dets.push_back(dt(ids[n % 6] + static_cast<std::int64_t>(n / 6), img, cat,
                          {static_cast<double>(j * 20), 0, 50, 50}, 0.9 - 0.1 * j));
    }
  }
  Evaluated e = evaluate(make_ds({30, 10, 20}, {2, 1}, anns), dets);
  DetectionList listed(dets.begin(), dets.end() - 1);  // the last has no record
  // A second record with the id of the first detection but on image 999, which the grid does not
  // have. Its area of -1 would show up in the rows if the image were left out of the lookup.
  listed.push_back(dets[0]);
  listed.back().image_id = 999;
  listed.back().area = -1.0;
  TableOptions opt;
  opt.with_geometry = true;
  auto t = build_per_detection_table(e.grid, CocoDetections(listed), default_iou_thresholds(), true, opt);
  ASSERT_TRUE(t.ok()) << t.error().text();
  std::vector<std::int64_t> want_ids, want_images, want_cats;
  // The expected order is read from the grid's metadata, category outermost and then image, with
  // the detections of a cell in their stored order.
  for (std::size_t k = 0; k < e.grid.n_categories(); ++k)
    for (std::size_t i = 0; i < e.grid.n_images(); ++i)
      if (const CellMeta* m = e.grid.meta(k, 0, i))
        for (std::int64_t id : m->dt_ids) {
          want_ids.push_back(id);
          want_images.push_back(m->image_id);
          want_cats.push_back(m->category_id);
        }
  ASSERT_EQ(want_ids.size(), 12u);
  EXPECT_EQ(t->detection_id, want_ids);
  EXPECT_EQ(t->image_id, want_images);
  EXPECT_EQ(t->category_id, want_cats);
  // Image 30 and category 2 come first in the input, so starting at image 10 and category 1 shows
  // that rows follow sorted ids and not insertion order.
  EXPECT_EQ(t->image_id.front(), 10);
  EXPECT_EQ(t->category_id.front(), 1);
  for (std::size_t r = 0; r < t->size(); ++r) {
    const std::int64_t id = t->detection_id[r];
    if (id == dets.back().id) {
      EXPECT_TRUE(std::isnan(t->area[r]));
      EXPECT_TRUE(std::isnan((*t->bbox_xywh)[r][2]));
    } else {
      EXPECT_EQ(t->area[r], 2500.0);
      EXPECT_EQ((*t->bbox_xywh)[r][2], 50.0);
    }
    // The best IoU comes from the grid's matrices, so even the row without a record has one.
    ASSERT_TRUE(t->best_iou[r].has_value());
  }
}

// Result files of several workers numbered from 1 each: ids repeat across
// images, within a cell and across the categories of a pooled cell. Each row
// keeps its own detection's area and box, found by its pair, id and score;
// equal scores of one id keep list order, as the cell does.
TEST(PerDetectionTable, RepeatedIdsKeepTheirOwnRecords) {
  const std::vector<CocoAnnotation> anns = {gt(1, 1, 1, {0, 0, 50, 50}), gt(2, 2, 1, {0, 0, 50, 50}),
                                            gt(3, 2, 2, {0, 0, 50, 50})};
  // Id 7 occurs once in each of three pairs, and id 8 four times in a single one. The widths are
  // all different, so the width in a row tells which record it was given.
  const DetectionList dets = {dt(7, 1, 1, {0, 0, 10, 10}, 0.9), dt(7, 2, 1, {0, 0, 50, 50}, 0.9),
                              dt(8, 2, 1, {0, 0, 20, 1}, 0.5),  dt(8, 2, 1, {0, 0, 30, 1}, 0.7),
                              dt(8, 2, 1, {0, 0, 40, 1}, 0.6),  dt(8, 2, 1, {0, 0, 45, 1}, 0.6),
                              dt(7, 2, 2, {0, 0, 5, 5}, 0.8)};
  TableOptions opt;
  opt.with_geometry = true;
  struct Want {
    std::int64_t id, image;
    double area, width;
  };
  auto check = [&](bool use_cats, const std::vector<Want>& want) {
    SCOPED_TRACE(use_cats ? "by category" : "pooled");
    Evaluated e = evaluate(make_ds({1, 2}, {1, 2}, anns), dets, true, use_cats);
    auto t = build_per_detection_table(e.grid, e.dets, default_iou_thresholds(), true, opt);
    ASSERT_TRUE(t.ok()) << t.error().text();
    ASSERT_EQ(t->size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ(t->detection_id[r], want[r].id);
      EXPECT_EQ(t->image_id[r], want[r].image);
      EXPECT_EQ(t->area[r], want[r].area);
      EXPECT_EQ((*t->bbox_xywh)[r][2], want[r].width);
    }
  };
  // Within image 2 the order is by falling score: 0.9, 0.7, 0.6, 0.6, 0.5, hence widths 50, 30,
  // 40, 45, 20. The two equal scores stay in list order, 40 before 45. The detection of category 2
  // follows in its own cell.
  check(true, {{7, 1, 100, 10}, {7, 2, 2500, 50}, {8, 2, 30, 30}, {8, 2, 40, 40}, {8, 2, 45, 45}, {8, 2, 20, 20},
               {7, 2, 25, 5}});
  // Pooled, the category 2 detection joins the same cell of image 2, and its score of 0.8 puts it
  // second there, between 0.9 and 0.7.
  check(false, {{7, 1, 100, 10}, {7, 2, 2500, 50}, {7, 2, 25, 5}, {8, 2, 30, 30}, {8, 2, 40, 40}, {8, 2, 45, 45},
                {8, 2, 20, 20}});
}

// The table reads the grid in the order its records are stored; a copy,
// which holds them in pair order, gives the same rows.
TEST(PerDetectionTable, EveryStorageOrderGivesTheSameRows) {
  std::vector<CocoAnnotation> anns;
  DetectionList dets;
  std::int64_t next_id = 1;
  for (std::int64_t img = 1; img <= 40; ++img) {
    for (std::int64_t cat = 1; cat <= 3; ++cat) {
      // Skipping some pairs leaves empty cells, and the modulus below gives the others 0 to 3
      // detections, so cells differ in size and some have ground truths alone. Every four images
      // yield 3 + 4 + 3 + 0 = 10 detections, 100 in total.
      if ((img + cat) % 4 == 0) continue;
      anns.push_back(gt(1000 * img + cat, img, cat, {0, 0, 40, 40}));
      for (std::int64_t j = 0; j < (img * cat) % 4; ++j)
        dets.push_back(dt(next_id++, img, cat, {static_cast<double>(5 * j), 0, 40, 40}, 0.9 - 0.1 * j));
    }
  }
  std::vector<std::int64_t> images(40);
  for (std::size_t i = 0; i < images.size(); ++i) images[i] = static_cast<std::int64_t>(i + 1);
  Evaluated e = evaluate(make_ds(images, {1, 2, 3}, anns), dets);
  const EvalGrid copy(e.grid);
  TableOptions opt;
  opt.with_geometry = true;
  auto a = build_per_detection_table(e.grid, e.dets, default_iou_thresholds(), true, opt);
  auto b = build_per_detection_table(copy, e.dets, default_iou_thresholds(), true, opt);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), dets.size());
  EXPECT_EQ(a->detection_id, b->detection_id);
  EXPECT_EQ(a->image_id, b->image_id);
  EXPECT_EQ(a->category_id, b->category_id);
  EXPECT_EQ(a->match_status_at_50, b->match_status_at_50);
  EXPECT_EQ(a->matched_gt_id_at_50, b->matched_gt_id_at_50);
  EXPECT_EQ(a->best_iou, b->best_iou);
  EXPECT_EQ(a->bbox_xywh, b->bbox_xywh);
  auto pa = build_per_pair_table(e.grid, e.ds, ParityMode::Strict, opt);
  auto pb = build_per_pair_table(copy, e.ds, ParityMode::Strict, opt);
  ASSERT_TRUE(pa.ok() && pb.ok());
  // Each detection shares its cell with one ground truth. Even the largest shift of 10 leaves an
  // IoU of 30 / 50 = 0.6, above the default floor of 0.1, so no pair is dropped.
  EXPECT_GT(pa->size(), 40u);
  EXPECT_EQ(pa->detection_id, pb->detection_id);
  EXPECT_EQ(pa->ground_truth_id, pb->ground_truth_id);
  EXPECT_EQ(pa->image_id, pb->image_id);
  EXPECT_EQ(pa->category_id, pb->category_id);
  EXPECT_EQ(pa->iou, pb->iou);
  for (std::size_t r = 1; r < pa->size(); ++r)
    EXPECT_LE(pa->category_id[r - 1], pa->category_id[r]) << "rows are category-major";
}

// Of two cells whose metadata lacks ids, the first in row order (category,
// then image) is reported, though the grid stores the other first.
TEST(PerDetectionTable, FirstBadCellInRowOrderIsReported) {
  const std::size_t T = default_iou_thresholds().size();
  // Builds one image's block with a single cell whose metadata lists n_ids ids for n_dets
  // detections. The match matrix has the full size, so the id count is the only disagreement.
  auto block = [&](std::uint32_t k, std::size_t n_dets, std::size_t n_ids) {
    ImageCells b;
    b.categories.push_back(k);
    b.cells.emplace_back(T, n_dets, 0);
    CellMeta m;
    m.dt_ids.assign(n_ids, 7);
    m.dt_matches = OwnedMatrix<std::int64_t>(T, n_dets, 0);
    b.metas.push_back(std::move(m));
    return b;
  };
  std::vector<ImageCells> blocks;
  blocks.push_back(block(1, 2, 0));  // image 0, category 1
  blocks.push_back(block(0, 3, 1));  // image 1, category 0
  const std::uint32_t positions[] = {0, 1};
  const std::size_t counts[] = {0, 1, 1, 0};  // runs of one block, K = 2
  EvalGrid g = EvalGridBuilder(2, 1, 2, true, false).place_counted(nullptr, std::move(blocks), positions, 1, counts);
  auto t = build_per_detection_table(g, CocoDetections(DetectionList{}), default_iou_thresholds(), false, TableOptions{});
  ASSERT_FALSE(t.ok());
  // The cell of category 0 is the one with 1 id for 3 detections. Reporting the block stored first
  // would have given 0 ids for 2 detections instead.
  EXPECT_EQ(t.error().text(), "dimension mismatch: cell metadata holds 1 detection ids for 3 detections");
}

TEST(PerPairTable, RowOrderIdsFloorAndCap) {
  // The crowd ground truth (id 10) comes first in the dataset: it is matrix
  // row 0 although the cell lists it last in match order.
  std::vector<CocoAnnotation> anns = {gt(10, 1, 1, {5, 0, 10, 10}, true), gt(11, 1, 1, {0, 0, 10, 10})};
  DetectionList dets = {dt(1, 1, 1, {0, 0, 10, 10}, 0.9)};
  Evaluated e = evaluate(make_ds({1}, {1}, anns), dets);
  // The match order puts the ignored crowd region last. The ids in the metadata therefore cannot
  // label the matrix rows directly, and the builder has to recover the row order from the dataset.
  ASSERT_EQ(e.grid.meta(0, 0, 0)->gt_ids, (std::vector<std::int64_t>{11, 10}));
  TableOptions opt;
  // The floor is inclusive. The crowd overlap is 50 / 100 = 0.5 and keeps its row at exactly this
  // floor, then loses it at 0.5000001. A plain IoU would be 50 / 150 and would fail both.
  opt.iou_floor = 0.5;
  auto t = build_per_pair_table(e.grid, e.ds, ParityMode::Strict, opt);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->ground_truth_id, (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(t->detection_id, (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(t->iou, (std::vector<double>{0.5, 1.0}));  // crowd: intersection over the detection
  opt.iou_floor = 0.5000001;
  EXPECT_EQ(build_per_pair_table(e.grid, e.ds, ParityMode::Strict, opt)->ground_truth_id,
            (std::vector<std::int64_t>{11}));

  // Five qualifying pairs against a cap of 3.
  std::vector<CocoAnnotation> many;
  DetectionList many_dt;
  for (int j = 0; j < 5; ++j) {
    many.push_back(gt(100 + j, 1 + j, 1, {0, 0, 10, 10}));
    many_dt.push_back(dt(200 + j, 1 + j, 1, {0, 0, 10, 10}, 0.5));
  }
  Evaluated m = evaluate(make_ds({1, 2, 3, 4, 5}, {1}, many), many_dt);
  TableOptions cap;
  // The build gives up at the first row beyond the cap, so the message says at least 4 although
  // five pairs qualify. A cap equal to the number of rows, as with 5 below, is still accepted.
  cap.max_rows = 3;
  auto over = build_per_pair_table(m.grid, m.ds, ParityMode::Strict, cap);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "per_pair table exceeded cap: would emit at least 4 rows, cap 3");
  cap.max_rows = 0;
  EXPECT_EQ(build_per_pair_table(m.grid, m.ds, ParityMode::Strict, cap).error().text(),
            "per_pair table exceeded cap: would emit at least 1 rows, cap 0");
  cap.max_rows = 5;
  EXPECT_EQ(build_per_pair_table(m.grid, m.ds, ParityMode::Strict, cap)->size(), 5u);
}

TEST(PerPairTable, PooledStrictRowsFollowCategoryGroups) {
  // Without categories, strict pairs list ground truths category by category.
  std::vector<CocoAnnotation> anns = {gt(1, 1, 2, {0, 0, 10, 10}), gt(2, 1, 1, {0, 0, 10, 9})};
  DetectionList dets = {dt(5, 1, 1, {0, 0, 10, 10}, 0.9)};
  Evaluated s = evaluate(make_ds({1}, {1, 2}, anns), dets, true, false, ParityMode::Strict);
  // The mode must be the one the grid was evaluated with, because it decides which ground truth a
  // matrix row stands for. In strict mode row 0 is ground truth 2, with IoU 90 / 100 = 0.9; in
  // corrected mode that is row 1.
  auto ts = build_per_pair_table(s.grid, s.ds, ParityMode::Strict, TableOptions{});
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->ground_truth_id, (std::vector<std::int64_t>{2, 1}));
  EXPECT_NEAR(ts->iou[0], 0.9, 1e-12);
  Evaluated c = evaluate(make_ds({1}, {1, 2}, anns), dets, true, false, ParityMode::Corrected);
  auto tc = build_per_pair_table(c.grid, c.ds, ParityMode::Corrected, TableOptions{});
  ASSERT_TRUE(tc.ok());
  EXPECT_EQ(tc->ground_truth_id, (std::vector<std::int64_t>{1, 2}));
  EXPECT_NEAR(tc->iou[1], 0.9, 1e-12);
  EXPECT_EQ(tc->category_id, (std::vector<std::int64_t>{-1, -1}));
}

TEST(BuildTables, OrderAndErrors) {
  std::vector<CocoAnnotation> anns = {gt(11, 1, 1, {0, 0, 100, 100})};
  DetectionList dets = {dt(1, 1, 1, {0, 0, 100, 90}, 0.9)};
  Evaluated e = evaluate(make_ds({1}, {1}, anns), dets);
  Accumulated acc = accumulate_grid(e.grid);
  const TableRequest all{true, true, true, true};
  auto set = build_tables(e.grid, acc, e.ds, &e.dets, default_iou_thresholds(), kLadder, all,
                          TableOptions{}, ParityMode::Strict);
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_TRUE(set->per_image && set->per_class && set->per_detection && set->per_pair);
  EXPECT_EQ(set->per_pair->size(), 1u);
  // A null detections pointer is accepted as long as the per-detection table is not requested; the
  // next call requests it and fails.
  auto none = build_tables(e.grid, acc, e.ds, nullptr, default_iou_thresholds(), kLadder, TableRequest{},
                           TableOptions{}, ParityMode::Strict);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->per_image || none->per_class || none->per_detection || none->per_pair);
  auto no_dets = build_tables(e.grid, acc, e.ds, nullptr, default_iou_thresholds(), kLadder, all,
                              TableOptions{}, ParityMode::Strict);
  EXPECT_EQ(no_dets.error().text(),
            "invalid config: per_detection requires the detections the grid was evaluated with");
  // The per-class failure (ladder) is reported before the per-image one (thresholds).
  const std::vector<double> no75 = {0.5, 0.55, 0.6, 0.65, 0.7, 0.8, 0.85, 0.9, 0.95, 0.96};
  auto first = build_tables(e.grid, acc, e.ds, &e.dets, no75, std::vector<std::size_t>{1, 10}, all,
                            TableOptions{}, ParityMode::Strict);
  EXPECT_EQ(first.error().text(), "dimension mismatch: precision M-axis 3 != max_dets len 2");
  // Called through build_tables, a grid without retained matrices is refused with a message about
  // the matrices, whereas the per-pair builder called directly on such a grid names the metadata.
  Evaluated meta_only = evaluate(make_ds({1}, {1}, anns), dets, false);
  const TableRequest pairs{false, false, false, true};
  EXPECT_EQ(build_tables(meta_only.grid, acc, e.ds, &e.dets, default_iou_thresholds(), kLadder, pairs,
                         TableOptions{}, ParityMode::Strict)
                .error()
                .text(),
            "invalid config: per_pair requires retained IoU matrices; evaluate with retain_iou=True");
}

}  // namespace
}  // namespace tolmark
