#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <cmath>
#include <limits>
#include <random>

#include "core/src/evaluate/params.hpp"
#include "core/src/dataset/test_util.hpp"
#include "core/src/tide/assignment.hpp"
#include "core/src/tide/confusion.hpp"
#include "core/src/tide/cross_class.hpp"
#include "core/src/tide/decomposition.hpp"
#include "core/src/tide/fix_scorer.hpp"
#include "core/src/tide/rewrite.hpp"

namespace tolmark {
namespace {

using testing::dt;
using testing::gt;
using testing::make_small_ds;
using testing::random_scene;
using testing::Scene;

struct Cfg {
  std::vector<double> thr{default_iou_thresholds().begin(), default_iou_thresholds().end()};
  std::vector<AreaRange> ranges = default_area_ranges();
  TideConfig c;
  explicit Cfg(double t_f = 0.5, double t_b = 0.1, std::size_t cap = 100, bool use_cats = true) {
    c.iou_thresholds = thr;
    c.area_ranges = ranges;
    c.t_f = t_f;
    c.t_b = t_b;
    c.max_dets_per_image = cap;
    c.use_cats = use_cats;
  }
};

ErrorAssignment assign(const Dataset& ds, const CocoDetections& dets, const TideConfig& c) {
  auto ious = cross_class_ious_bbox(ds, dets, c.max_dets_per_image);
  EXPECT_TRUE(ious.ok()) << ious.error().text();
  auto a = assign_errors(ds, dets, *ious, c);
  EXPECT_TRUE(a.ok()) << a.error().text();
  return std::move(a).value();
}

DtOutcome outcome(const ErrorAssignment& a, std::size_t j) {
  const DtLabel* l = a.label(j);
  EXPECT_NE(l, nullptr) << j;
  return l ? l->outcome : DtOutcome::Tp;
}

// ---- Cross-class pass.

TEST(CrossClass, ShapesKeysAndCategories) {
  // Images 30, 10, 20 are keyed 2, 0, 1. Image 10: ground truth only;
  // image 20: detections only; image 30: a category-3 ground truth and a
  // category-7 detection on it; image 40: nothing.
  const Dataset ds = make_small_ds({30, 10, 20, 40}, {3, 7}, {gt(1, 10, 3), gt(2, 30, 3, {0, 0, 10, 10})});
  const CocoDetections dets({dt(1, 20, 3, {0, 0, 5, 5}, 0.5), dt(2, 20, 7, {0, 0, 5, 5}, 0.6),
                             dt(3, 30, 7, {0, 0, 10, 5}, 0.9)});
  auto r = cross_class_ious_bbox(ds, dets, 100);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->find(0), nullptr);
  EXPECT_EQ(r->find(0)->rows(), 0u);
  EXPECT_EQ(r->find(0)->cols(), 1u);
  EXPECT_EQ(r->find(1)->rows(), 2u);
  EXPECT_EQ(r->find(1)->cols(), 0u);
  EXPECT_EQ((*r->find(2))(0, 0), 0.5);
  EXPECT_EQ(r->find(3), nullptr);
  EXPECT_EQ(r->size(), 3u);
}

TEST(CrossClass, CapIsPerImageAndTiesKeepInputOrder) {
  const Dataset ds = make_small_ds({1}, {1, 2, 3}, {gt(1, 1, 1, {0, 0, 10, 10})});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.5), dt(2, 1, 2, {0, 0, 10, 5}, 0.5),
                             dt(3, 1, 3, {0, 0, 10, 2}, 0.9)});
  auto r = cross_class_ious_bbox(ds, dets, 2);
  ASSERT_TRUE(r.ok());
  const auto& m = *r->find(0);
  ASSERT_EQ(m.rows(), 2u);
  EXPECT_DOUBLE_EQ(m(0, 0), 0.2);  // the 0.9 detection first
  EXPECT_DOUBLE_EQ(m(1, 0), 1.0);  // then the first of the two at 0.5
  auto a = assign(ds, dets, Cfg(0.5, 0.1, 2).c);
  EXPECT_EQ(a.label(1), nullptr);  // beyond the cap: no label
  EXPECT_EQ(a.n_labels(), 2u);
}

TEST(CrossClass, UnknownCategoriesNameTheDetectionFirst) {
  std::vector<CocoAnnotation> anns = {gt(5, 1, 1)};
  Dataset ds = make_small_ds({1}, {1}, anns);
  const CocoDetections dets({dt(9, 1, 4, {0, 0, 5, 5}, 0.5)});
  auto r = cross_class_ious_bbox(ds, dets, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid annotation: DT id=9 on image 1 references category_id=4 not present in the GT dataset's "
            "category list; the cross-class IoU side pass needs every annotation's category to be known.");
  // Detections on images outside the dataset are never visited.
  const CocoDetections stray({dt(9, 77, 4, {0, 0, 5, 5}, 0.5)});
  EXPECT_TRUE(cross_class_ious_bbox(ds, stray, 100).ok());
  const CategoryIndex index(ds);
  EXPECT_EQ(unknown_category_error(index, 2, "GT", 5, 1).error().text(),
            "invalid annotation: GT id=5 on image 1 references category_id=2 not present in the GT dataset's "
            "category list; the cross-class IoU side pass needs every annotation's category to be known.");
  EXPECT_EQ(*unknown_category_error(index, 1, "GT", 5, 1), 0u);
}

TEST(CrossClass, CrowdRuleInBoxesOnly) {
  CocoAnnotation crowd = gt(1, 1, 1, {0, 0, 20, 20}, true);
  crowd.segmentation = Segmentation{std::vector<Polygon>{{0, 0, 20, 0, 20, 20, 0, 20}}};
  const Dataset ds = make_small_ds({1}, {1}, {crowd});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.5)});
  auto b = cross_class_ious_bbox(ds, dets, 100);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b->find(0))(0, 0), 1.0);  // inside the crowd region
  auto s = cross_class_ious_segm(ds, dets, ParityMode::Strict, 100);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_DOUBLE_EQ((*s->find(0))(0, 0), 0.25);  // plain mask IoU
  auto bd = cross_class_ious_boundary(ds, dets, 0.02, ParityMode::Strict, 100);
  ASSERT_TRUE(bd.ok()) << bd.error().text();
  EXPECT_LT((*bd->find(0))(0, 0), 1.0);
  // Corrected parity refuses a detection without a mask.
  EXPECT_FALSE(cross_class_ious_segm(ds, dets, ParityMode::Corrected, 100).ok());
}

// ---- Error assignment.

TEST(Assignment, ClassifyTable) {
  EXPECT_EQ(classify_false_positive(0.3, 0.4, 0.5, 0.1), DtOutcome::Both);
  EXPECT_EQ(classify_false_positive(0.4, 0.3, 0.5, 0.1), DtOutcome::Loc);
  EXPECT_EQ(classify_false_positive(0.05, 0.08, 0.5, 0.1), DtOutcome::Bkg);
  EXPECT_EQ(classify_false_positive(0.6, 0.9, 0.5, 0.1), DtOutcome::Dupe);
  EXPECT_EQ(classify_false_positive(0.2, 0.7, 0.5, 0.1), DtOutcome::Cls);
  EXPECT_EQ(classify_false_positive(0.0, 0.0, 0.5, 0.0), DtOutcome::Loc);
  EXPECT_EQ(classify_false_positive(0.0, 0.0, 0.0, 0.1), DtOutcome::Dupe);
}

TEST(Assignment, LabelsAndMissed) {
  // Image 1: category 1 ground truth A, crowd region B; category 2 ground
  // truth C. Image 2: ground truth only. Image 3: detection only.
  const Dataset ds = make_small_ds({1, 2, 3}, {1, 2},
                             {gt(1, 1, 1, {0, 0, 10, 10}), gt(2, 1, 1, {50, 50, 30, 30}, true),
                              gt(3, 1, 2, {20, 0, 10, 10}), gt(4, 2, 1), gt(5, 2, 1, {0, 0, 5, 5}, false, true)});
  const CocoDetections dets({
      dt(1, 1, 1, {0, 0, 10, 10}, 0.9),   // Tp on A
      dt(2, 1, 1, {0, 0, 10, 9}, 0.8),    // Dupe on A
      dt(3, 1, 1, {50, 50, 30, 28}, 0.7), // on the crowd region: Ignore
      dt(4, 1, 1, {20, 0, 10, 7}, 0.6),   // over C of the other category at 0.7: Cls
      dt(5, 1, 1, {0, 0, 10, 3}, 0.5),    // 0.3 on A: Loc
      dt(6, 3, 1, {0, 0, 10, 10}, 0.4),   // no ground truth on image 3: Bkg
  });
  const ErrorAssignment a = assign(ds, dets, Cfg().c);
  EXPECT_EQ(outcome(a, 0), DtOutcome::Tp);
  EXPECT_EQ(outcome(a, 1), DtOutcome::Dupe);
  EXPECT_EQ(a.label(1)->target_gt_local_idx, 0u);
  EXPECT_EQ(outcome(a, 2), DtOutcome::Ignore);
  EXPECT_EQ(outcome(a, 3), DtOutcome::Cls);
  EXPECT_EQ(a.label(3)->target_gt_local_idx, 2u);
  EXPECT_DOUBLE_EQ(a.label(3)->iou_cross, 0.7);
  EXPECT_EQ(outcome(a, 4), DtOutcome::Loc);
  EXPECT_EQ(a.label(4)->target_gt_local_idx, 0u);
  EXPECT_EQ(outcome(a, 5), DtOutcome::Bkg);
  EXPECT_EQ(a.label(5)->target_gt_local_idx, kNoTarget);
  EXPECT_EQ(*a.label(0), DtLabel{});
  // Missed: C (nothing of category 2 matched it) and image 2's ordinary
  // ground truth; never the crowd region or the ignore-flagged one.
  const std::vector<std::pair<std::int64_t, std::size_t>> missed = {{1, 2}, {2, 3}};
  EXPECT_EQ(a.missed, missed);
  // Without categories the detection over C matches it.
  const ErrorAssignment n = assign(ds, dets, Cfg(0.5, 0.1, 100, false).c);
  EXPECT_EQ(outcome(n, 3), DtOutcome::Tp);
  EXPECT_EQ(n.label(4)->iou_cross, 0.0);
  EXPECT_EQ(n.missed, (std::vector<std::pair<std::int64_t, std::size_t>>{{2, 3}}));
}

// COCO ignores what lies inside a same-class crowd region at every
// threshold, by the share of the detection inside it; the labelling match
// follows it, so such a detection is not a duplicate blamed on the region.
TEST(Assignment, InsideASameClassCrowdRegionIsIgnored) {
  const Dataset ds = make_small_ds({1}, {1, 2},
                                   {gt(1, 1, 1, {0, 0, 100, 100}, true), gt(2, 1, 1, {200, 200, 10, 10}),
                                    gt(3, 1, 2, {300, 0, 100, 100}, true)});
  const CocoDetections dets({
      dt(1, 1, 1, {10, 10, 20, 20}, 0.9),    // wholly inside the crowd region: plain IoU 0.04
      dt(2, 1, 1, {95, 0, 20, 20}, 0.8),     // a quarter of it inside
      dt(3, 1, 1, {200, 200, 10, 10}, 0.7),  // on the ordinary ground truth
      dt(4, 1, 1, {310, 10, 20, 20}, 0.6),   // inside the other category's crowd region
  });
  const ErrorAssignment a = assign(ds, dets, Cfg().c);
  EXPECT_EQ(*a.label(0), (DtLabel{0.0, 0.0, kNoTarget, DtOutcome::Ignore}));
  EXPECT_EQ(outcome(a, 1), DtOutcome::Loc);
  EXPECT_DOUBLE_EQ(a.label(1)->iou_same, 0.25);
  EXPECT_EQ(a.label(1)->target_gt_local_idx, 0u);
  EXPECT_EQ(outcome(a, 2), DtOutcome::Tp);
  EXPECT_EQ(outcome(a, 3), DtOutcome::Cls);
  EXPECT_EQ(a.label(3)->target_gt_local_idx, 2u);
  EXPECT_TRUE(a.missed.empty());
  // The share reaching t_f decides: a quarter inside is enough at 0.25.
  EXPECT_EQ(outcome(assign(ds, dets, Cfg(0.25).c), 1), DtOutcome::Ignore);
  EXPECT_EQ(outcome(assign(ds, dets, Cfg(0.26).c), 1), DtOutcome::Loc);
  // Without categories every crowd region is the detection's own.
  EXPECT_EQ(outcome(assign(ds, dets, Cfg(0.5, 0.1, 100, false).c), 3), DtOutcome::Ignore);
}

// Matching is per category: the true positives, ignored detections and
// missed ground truths of a many-category scene are those of each category
// alone. Images with ground truths of one category only, detections of
// another only, and categories interleaved in both lists are all met.
TEST(Assignment, MatchesEachCategoryAlone) {
  const Scene scene = random_scene(21, 60, 6);
  std::vector<CocoAnnotation> anns = scene.ds.annotations();
  for (std::size_t a = 0; a < anns.size(); a += 9) anns[a].iscrowd = true;
  std::vector<std::int64_t> images;
  for (std::int64_t i = 1; i <= 60; ++i) images.push_back(i);
  const std::vector<std::int64_t> cats = {3, 6, 9, 12, 15, 18};
  const Dataset ds = make_small_ds(images, cats, anns);
  const Cfg c;
  const ErrorAssignment all = assign(ds, scene.dets, c.c);
  std::size_t tps = 0, missed = 0;
  for (std::int64_t cat : cats) {
    std::vector<CocoAnnotation> a1;
    std::vector<std::size_t> ann_of;  // into the full list
    for (std::size_t a = 0; a < anns.size(); ++a)
      if (anns[a].category_id == cat) {
        a1.push_back(anns[a]);
        ann_of.push_back(a);
      }
    DetectionList d1;
    std::vector<std::size_t> det_of;
    for (std::size_t j = 0; j < scene.dets.detections().size(); ++j)
      if (scene.dets.detections()[j].category_id == cat) {
        d1.push_back(scene.dets.detections()[j]);
        det_of.push_back(j);
      }
    const Dataset ds1 = make_small_ds(images, cats, a1);
    const CocoDetections dets1(std::move(d1));
    const ErrorAssignment one = assign(ds1, dets1, c.c);
    for (std::size_t j = 0; j < det_of.size(); ++j) {
      const DtLabel* l = one.label(j);
      const DtLabel* m = all.label(det_of[j]);
      ASSERT_EQ(l == nullptr, m == nullptr) << cat << " " << j;
      if (l == nullptr) continue;
      const bool l_fp = is_error_outcome(l->outcome), m_fp = is_error_outcome(m->outcome);
      EXPECT_EQ(l_fp, m_fp) << cat << " " << j;
      if (!l_fp) {
        EXPECT_EQ(l->outcome, m->outcome) << cat << " " << j;
      }
      tps += l->outcome == DtOutcome::Tp;
    }
    for (const auto& [image, index] : one.missed) {
      const auto want = std::make_pair(image, ann_of[index]);
      EXPECT_NE(std::find(all.missed.begin(), all.missed.end(), want), all.missed.end()) << cat;
    }
    missed += one.missed.size();
  }
  EXPECT_EQ(missed, all.missed.size());
  EXPECT_GT(tps, 20u);
  EXPECT_GT(missed, 5u);
}

// Category ids only group the records: negative ids and ids past 32 bits
// (matched through another sort) give the labels of small positive ones.
TEST(Assignment, LabelsDoNotDependOnHowCategoryIdsAreWritten) {
  const Scene scene = random_scene(23, 40, 5);
  std::vector<std::int64_t> images;
  for (std::int64_t i = 1; i <= 40; ++i) images.push_back(i);
  const std::vector<std::int64_t> base = {3, 6, 9, 12, 15};
  const Cfg c;
  const ErrorAssignment want = assign(make_small_ds(images, base, scene.ds.annotations()), scene.dets, c.c);
  ASSERT_GT(want.n_labels(), 50u);
  const std::vector<std::vector<std::int64_t>> renamings = {
      {-9, -4, -1, 0, 7}, {INT32_MIN, -1, 0, 1, INT32_MAX}, {-(std::int64_t{1} << 40), 6, 9, 12, std::int64_t{1} << 33}};
  for (const auto& to : renamings) {
    auto rename = [&](std::int64_t id) { return to[std::find(base.begin(), base.end(), id) - base.begin()]; };
    std::vector<CocoAnnotation> anns = scene.ds.annotations();
    for (auto& a : anns) a.category_id = rename(a.category_id);
    DetectionList dets = scene.dets.detections();
    for (auto& d : dets) d.category_id = rename(d.category_id);
    const ErrorAssignment got = assign(make_small_ds(images, to, std::move(anns)), CocoDetections(std::move(dets)), c.c);
    EXPECT_EQ(got.labels, want.labels) << to[0];
    EXPECT_EQ(got.missed, want.missed) << to[0];
  }
}

TEST(Assignment, ThresholdsAtOrBelowZero) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1)});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 1, {80, 80, 5, 5}, 0.5)});
  const ErrorAssignment loc = assign(ds, dets, Cfg(0.5, 0.0).c);
  EXPECT_EQ(outcome(loc, 1), DtOutcome::Loc);
  EXPECT_EQ(loc.label(1)->target_gt_local_idx, kNoTarget);
  const ErrorAssignment dupe = assign(ds, dets, Cfg(0.0, 0.1).c);
  EXPECT_EQ(outcome(dupe, 1), DtOutcome::Dupe);
}

TEST(Assignment, SegmDecidesTruePositivesByBox) {
  // A thin L-shaped detection mask over the ground-truth square: its box
  // IoU with the ground truth is below 0.5 but its mask IoU is 0.6.
  CocoAnnotation g = gt(1, 1, 1, {0, 0, 10, 10});
  g.segmentation = Segmentation{std::vector<Polygon>{{0, 0, 10, 0, 10, 10, 0, 10}}};
  const Dataset ds = make_small_ds({1}, {1}, {g});
  CocoDetection d = dt(1, 1, 1, {0, 0, 10, 22.2222222222}, 0.9);  // box IoU 100 / 222.2 = 0.45
  d.segmentation = Boxed<Segmentation>(Segmentation{std::vector<Polygon>{{0, 0, 10, 0, 10, 6, 0, 6}}});
  const CocoDetections dets({d});
  auto ious = cross_class_ious_segm(ds, dets, ParityMode::Strict, 100);
  ASSERT_TRUE(ious.ok()) << ious.error().text();
  auto a = assign_errors(ds, dets, *ious, Cfg().c);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(outcome(*a, 0), DtOutcome::Dupe);
  EXPECT_NEAR(a->label(0)->iou_same, 0.6, 1e-12);
}

// ---- Rewrites.

Scene mixed_scene() {
  return {make_small_ds({1, 2}, {1, 2},
                  {gt(1, 1, 1, {0, 0, 10, 10}), gt(2, 1, 2, {20, 0, 10, 10}), gt(3, 2, 1, {0, 0, 10, 10}),
                   gt(4, 1, 1, {40, 40, 10, 10})}),
          CocoDetections({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 1, {0, 0, 10, 9}, 0.8),
                          dt(3, 1, 1, {20, 0, 10, 7}, 0.7), dt(4, 1, 1, {40, 40, 10, 3}, 0.6),
                          dt(5, 2, 2, {70, 70, 10, 10}, 0.5)})};
}

TEST(Rewrite, EachFix) {
  const Scene s = mixed_scene();
  const ErrorAssignment a = assign(s.ds, s.dets, Cfg().c);
  ASSERT_EQ(outcome(a, 1), DtOutcome::Dupe);
  ASSERT_EQ(outcome(a, 2), DtOutcome::Cls);
  ASSERT_EQ(outcome(a, 3), DtOutcome::Loc);
  ASSERT_EQ(outcome(a, 4), DtOutcome::Bkg);
  auto cls = apply_rewrite(s.ds, s.dets, a, FixKind::Cls);
  ASSERT_TRUE(cls.ok()) << cls.error().text();
  EXPECT_EQ(cls->second.detections()[2].category_id, 2);
  EXPECT_EQ(cls->second.detections()[2].bbox, s.dets.detections()[2].bbox);
  auto loc = apply_rewrite(s.ds, s.dets, a, FixKind::Loc);
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->second.detections()[3].bbox, (Bbox{40, 40, 10, 10}));
  EXPECT_EQ(loc->second.detections()[3].area, 100.0);
  for (auto [fix, gone] : {std::pair{FixKind::Dupe, 2}, std::pair{FixKind::Bkg, 5}}) {
    auto r = apply_rewrite(s.ds, s.dets, a, fix);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->second.size(), 4u);
    for (const auto& d : r->second.detections()) EXPECT_NE(d.id, gone);
  }
  auto all = apply_rewrite(s.ds, s.dets, a, FixKind::AllFp);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->second.size(), 1u);
  auto missed = apply_rewrite(s.ds, s.dets, a, FixKind::Missed);
  ASSERT_TRUE(missed.ok());
  EXPECT_EQ(missed->first.annotations().size(), s.ds.annotations().size() - a.missed.size());
  EXPECT_EQ(missed->second.size(), s.dets.size());
  EXPECT_FALSE(has_error_kind(a, ErrorKind::Both));
  EXPECT_TRUE(has_error_kind(a, ErrorKind::Missed));
  auto both = apply_rewrite(s.ds, s.dets, a, FixKind::Both);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->second.size(), s.dets.size());
  for (std::size_t j = 0; j < s.dets.size(); ++j) {
    EXPECT_EQ(both->second.detections()[j].id, s.dets.detections()[j].id);
    EXPECT_EQ(both->second.detections()[j].bbox, s.dets.detections()[j].bbox);
  }
}

TEST(Rewrite, AllFpKeepsDetectionsBeyondTheCap) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1)});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 1, {50, 50, 10, 10}, 0.8),
                             dt(3, 1, 1, {60, 60, 10, 10}, 0.1)});
  const ErrorAssignment a = assign(ds, dets, Cfg(0.5, 0.1, 2).c);
  auto r = apply_rewrite(ds, dets, a, FixKind::AllFp);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->second.size(), 2u);
  EXPECT_EQ(r->second.detections()[1].id, 3);
}

TEST(Rewrite, TargetChecks) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1)});
  EXPECT_EQ(validate_rewrite_target(ds, 7, 1, -1).error().text(),
            "invalid annotation: rewrite: invalid target_gt_local_idx=-1 for DT id=7 on image 1");
  EXPECT_EQ(validate_rewrite_target(ds, 7, 1, 1).error().text(),
            "invalid annotation: rewrite: target_gt_local_idx=1 out of range for image 1 (have 1 GTs)");
  EXPECT_EQ(validate_rewrite_target(ds, 7, 9, 0).error().text(),
            "invalid annotation: rewrite: target_gt_local_idx=0 out of range for image 9 (have 0 GTs)");
  EXPECT_EQ((*validate_rewrite_target(ds, 7, 1, 0))->id, 1);
  // A Loc label without target (t_b 0, an overlap with nothing) fails the fix.
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(5, 1, 1, {80, 80, 5, 5}, 0.5)});
  Cfg c(0.5, 0.0);
  const ErrorAssignment a = assign(ds, dets, c.c);
  EXPECT_EQ(apply_rewrite(ds, dets, a, FixKind::Loc).error().text(),
            "invalid annotation: rewrite: invalid target_gt_local_idx=-1 for DT id=5 on image 1");
  auto d = decompose_errors_bbox(ds, dets, c.c, ParityMode::Strict);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "invalid annotation: rewrite: invalid target_gt_local_idx=-1 for DT id=5 on image 1");
  // The histogram is not affected.
  auto h = collect_fp_ious_bbox(ds, dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->n_fps, 1u);
}

TEST(Rewrite, ApAtThreshold) {
  Cfg c;
  // No ground truth: 0.0.
  const Dataset empty = make_small_ds({1}, {1, 2}, {});
  const CocoDetections one({dt(1, 1, 1, {0, 0, 10, 10}, 0.9)});
  auto g0 = tide_evaluate(empty, one, c.c, ParityMode::Strict, KindOptions{}, nullptr);
  ASSERT_TRUE(g0.ok());
  EXPECT_EQ(*ap_at_threshold(*g0, c.thr, 100), 0.0);
  // One perfect category and one without detections: (1 + 0) / 2 per threshold.
  const Dataset ds = make_small_ds({1}, {1, 2}, {gt(1, 1, 1), gt(2, 1, 2, {30, 30, 10, 10})});
  auto g = tide_evaluate(ds, one, c.c, ParityMode::Strict, KindOptions{}, nullptr);
  ASSERT_TRUE(g.ok());
  EXPECT_DOUBLE_EQ(*ap_at_threshold(*g, c.thr, 100), 0.5);
}

// ---- Decomposition and histogram.

TEST(Decomposition, EdgeCases) {
  Cfg c;
  // Every detection a true positive.
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1), gt(2, 1, 1, {30, 30, 10, 10})});
  const CocoDetections perfect({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 1, {30, 30, 10, 10}, 0.8)});
  auto p = decompose_errors_bbox(ds, perfect, c.c, ParityMode::Strict);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->delta.empty());
  EXPECT_EQ(p->delta_all_fp_removed, 0.0);
  EXPECT_EQ(p->baseline_map, 1.0);
  // No annotations: everything background, no gain.
  const Dataset none = make_small_ds({1}, {1}, {});
  auto b = decompose_errors_bbox(none, perfect, c.c, ParityMode::Strict);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->baseline_map, 0.0);
  ASSERT_EQ(b->delta.size(), 1u);
  EXPECT_EQ(b->delta.at(ErrorKind::Bkg), 0.0);
  EXPECT_EQ(b->delta_all_fp_removed, 0.0);
  // Only a missed ground truth.
  const CocoDetections half({dt(1, 1, 1, {0, 0, 10, 10}, 0.9)});
  auto m = decompose_errors_bbox(ds, half, c.c, ParityMode::Strict);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->delta.size(), 1u);
  EXPECT_GT(m->delta.at(ErrorKind::Missed), 0.0);
  EXPECT_DOUBLE_EQ(m->baseline_map + m->delta.at(ErrorKind::Missed), 1.0);
  // A duplicate and nothing else: its gain is the gain of removing every
  // false positive.
  const CocoDetections dupe({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 1, {30, 30, 10, 10}, 0.8),
                             dt(3, 1, 1, {0, 0, 10, 9}, 0.95)});
  auto d = decompose_errors_bbox(ds, dupe, c.c, ParityMode::Strict);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->delta.size(), 1u);
  EXPECT_GT(d->delta.at(ErrorKind::Dupe), 0.0);
  EXPECT_EQ(d->delta.at(ErrorKind::Dupe), d->delta_all_fp_removed);
  // Thresholds come back unchanged, in range or not.
  Cfg wild(1.5, -0.25);
  auto w = decompose_errors_bbox(ds, perfect, wild.c, ParityMode::Strict);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->t_f, 1.5);
  EXPECT_EQ(w->t_b, -0.25);
  EXPECT_EQ(w->kernel, KernelKind::Bbox);
}

TEST(Decomposition, RepeatableAndIndependentOfTheWorkerCount) {
  const Scene s = random_scene(3, 80, 5);
  Cfg c(0.5, 0.1, 6);
  auto seq = decompose_errors_bbox(s.ds, s.dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(seq.ok()) << seq.error().text();
  EXPECT_GE(seq->delta.size(), 4u);
  auto again = decompose_errors_bbox(s.ds, s.dets, c.c, ParityMode::Strict);
  EXPECT_EQ(again->delta, seq->delta);
  auto h = collect_fp_ious_bbox(s.ds, s.dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(h.ok());
  for (std::size_t n : {2u, 5u}) {
    ThreadPool pool(n, [](std::size_t i) { return "tide-" + std::to_string(i); });
    auto par = decompose_errors_bbox(s.ds, s.dets, c.c, ParityMode::Strict, &pool);
    ASSERT_TRUE(par.ok());
    EXPECT_EQ(par->baseline_map, seq->baseline_map);
    EXPECT_EQ(par->delta, seq->delta);
    EXPECT_EQ(par->delta_all_fp_removed, seq->delta_all_fp_removed);
    auto hp = collect_fp_ious_bbox(s.ds, s.dets, c.c, ParityMode::Strict, &pool);
    ASSERT_TRUE(hp.ok());
    EXPECT_EQ(hp->iou_same, h->iou_same);
    EXPECT_EQ(hp->iou_cross, h->iou_cross);
  }
  // The cap: detections beyond it count nowhere.
  std::size_t capped = 0;
  for (std::int64_t img = 1; img <= 80; ++img) capped += std::min<std::size_t>(6, s.dets.det_indices(img, std::nullopt).size());
  EXPECT_EQ(h->n_total_dts, capped);
  EXPECT_EQ(h->n_fps, h->iou_same.size());
  EXPECT_LT(h->n_fps, h->n_total_dts);
}

TEST(Decomposition, MaskKinds) {
  CocoAnnotation g = gt(1, 1, 1, {0, 0, 10, 10});
  g.segmentation = Segmentation{std::vector<Polygon>{{0, 0, 10, 0, 10, 10, 0, 10}}};
  const Dataset ds = make_small_ds({1}, {1}, {g});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 1, {0, 0, 10, 9}, 0.8)});
  Cfg c;
  auto s = decompose_errors_segm(ds, dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->kernel, KernelKind::Segm);
  EXPECT_TRUE(s->delta.count(ErrorKind::Dupe));
  auto b = decompose_errors_boundary(ds, dets, c.c, ParityMode::Strict, 0.02);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->kernel, KernelKind::Boundary);
  auto hs = collect_fp_ious_segm(ds, dets, c.c, ParityMode::Strict);
  ASSERT_TRUE(hs.ok());
  EXPECT_EQ(hs->n_fps, 1u);
  EXPECT_EQ(hs->kernel, KernelKind::Segm);
  auto hb = collect_fp_ious_boundary(ds, dets, c.c, ParityMode::Strict, 0.02);
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->kernel, KernelKind::Boundary);
}

// Every fix scored from its touched pairs equals the full rewrite scored
// from scratch, bit for bit; inputs the shortcut cannot serve take the full
// path and agree too.
struct ScorerCase {
  const char* name;
  std::uint32_t seed;
  ParityMode parity;
  bool use_cats;
  std::size_t cap;
  int score_steps;
  bool supplied_areas;  // detection areas unlike their boxes: full path
  bool repeated_category;  // a category listed twice: full path
  bool crowded_pair = false;  // 40 detections of one category on one image (past the insertion sort)
};

class FixScorerTest : public ::testing::TestWithParam<ScorerCase> {};

TEST_P(FixScorerTest, EqualsTheFullRewrite) {
  const ScorerCase& p = GetParam();
  const Scene scene = random_scene(p.seed, 80, 5, p.score_steps);
  std::vector<CocoAnnotation> anns = scene.ds.annotations();
  for (std::size_t a = 0; a < anns.size(); a += 7) anns[a].ignore = true;
  std::vector<std::int64_t> cats = {3, 6, 9, 12, 15};
  if (p.repeated_category) cats.push_back(9);
  std::vector<std::int64_t> images;
  for (std::int64_t i = 1; i <= 80; ++i) images.push_back(i);
  const Dataset ds = make_small_ds(images, cats, std::move(anns));
  DetectionList raw = scene.dets.detections();
  if (p.crowded_pair) {
    std::int64_t id = 100000;
    for (int j = 0; j < 40; ++j)
      raw.push_back(dt(id++, 2, 6, {10.0 + (j % 7), 12.0 + (j % 5), 20.0 + (j % 3), 18.0}, (j % 9) / 8.0));
  }
  if (p.supplied_areas)
    for (std::size_t j = 0; j < raw.size(); j += 5) raw[j].area *= 0.5;
  const CocoDetections dets(std::move(raw));
  Cfg c(0.5, 0.1, p.cap, p.use_cats);
  const ErrorAssignment a = assign(ds, dets, c.c);

  auto scorer = FixScorer::make(ds, dets, c.c, p.parity, KindOptions{}, nullptr);
  ASSERT_TRUE(scorer.ok()) << scorer.error().text();
  auto baseline = scorer->score_baseline();
  ASSERT_TRUE(baseline.ok());
  auto grid = tide_evaluate(ds, dets, c.c, p.parity, KindOptions{}, nullptr);
  ASSERT_TRUE(grid.ok());
  EXPECT_EQ(*baseline, *ap_at_threshold(*grid, c.thr, p.cap, p.parity));
  EXPECT_EQ(scorer->incremental(), !p.supplied_areas && !p.repeated_category);
  std::size_t dropping = 0;
  for (FixKind fix : {FixKind::Cls, FixKind::Loc, FixKind::Both, FixKind::Dupe, FixKind::Bkg, FixKind::Missed,
                      FixKind::AllFp}) {
    auto got = scorer->gain(a, fix);
    dropping += scorer->dropping_pairs();
    auto want = ap_after_rewrite(*baseline, ds, dets, a, fix, c.c, p.parity, KindOptions{});
    ASSERT_TRUE(want.ok()) << want.error().text();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want))
        << "fix " << static_cast<int>(fix) << ": " << *got << " vs " << *want;
  }
  // Per-category cells of the shortcut drop columns; pooled ones never do.
  EXPECT_EQ(dropping > 0, scorer->incremental() && p.use_cats);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixScorerTest,
    ::testing::Values(ScorerCase{"strict", 4, ParityMode::Strict, true, 100, 0, false, false},
                      ScorerCase{"strict_ties_cap3", 5, ParityMode::Strict, true, 3, 4, false, false},
                      ScorerCase{"corrected", 6, ParityMode::Corrected, true, 100, 0, false, false},
                      ScorerCase{"pooled_strict", 7, ParityMode::Strict, false, 6, 10, false, false},
                      ScorerCase{"pooled_corrected", 8, ParityMode::Corrected, false, 100, 0, false, false},
                      ScorerCase{"supplied_areas", 9, ParityMode::Strict, true, 100, 0, true, false},
                      ScorerCase{"repeated_category", 10, ParityMode::Strict, true, 100, 0, false, true},
                      ScorerCase{"crowded_pair", 11, ParityMode::Strict, true, 100, 8, false, false, true},
                      ScorerCase{"crowded_pair_cut", 12, ParityMode::Strict, true, 30, 8, false, false, true},
                      ScorerCase{"crowded_pair_corrected", 13, ParityMode::Corrected, true, 100, 0, false, false,
                                 true}),
    [](const ::testing::TestParamInfo<ScorerCase>& i) { return std::string(i.param.name); });

// A removed detection that is matched at a higher threshold hands its
// ground truth to another one there: its pair is evaluated again. Here the
// Dupe (IoU 0.8) loses the ground truth to a 0.6 box at 0.5 but takes it
// at 0.75, where the box of IoU 0.77 gets it once the Dupe is gone.
TEST(FixScorer, DupeMatchedAtAHigherThresholdIsEvaluatedAgain) {
  Cfg c;
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1, {0, 0, 10, 10}), gt(2, 1, 1, {0, 3, 10, 9})});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 6}, 0.9), dt(2, 1, 1, {0, 0, 10, 8}, 0.8),
                             dt(3, 1, 1, {0, 2.3, 10, 7.7}, 0.7)});
  const ErrorAssignment a = assign(ds, dets, c.c);
  ASSERT_EQ(a.label(1)->outcome, DtOutcome::Dupe);
  ASSERT_EQ(a.label(2)->outcome, DtOutcome::Tp);
  auto scorer = FixScorer::make(ds, dets, c.c, ParityMode::Strict, KindOptions{}, nullptr);
  ASSERT_TRUE(scorer.ok());
  auto baseline = scorer->score_baseline();
  ASSERT_TRUE(baseline.ok());
  auto got = scorer->gain(a, FixKind::Dupe);
  auto want = ap_after_rewrite(*baseline, ds, dets, a, FixKind::Dupe, c.c, ParityMode::Strict, KindOptions{});
  ASSERT_TRUE(got.ok() && want.ok());
  EXPECT_EQ(scorer->dropping_pairs(), 1u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want));
}

// Records evaluated again are copied, not validated again, unless one is
// one that validation refuses: then the fix fails as the full rewrite does.
// Here an infinite score or box sits in the pair that the class error
// (detection 1, of category 1 on the category-2 ground truth) joins.
TEST(FixScorer, ARecordValidationRefusesFailsAsTheFullRewrite) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double score;
    Bbox box;
    const char* error;
  };
  const Case cases[] = {
      {"score", inf, {40, 40, 10, 10}, "non-finite value in detection score"},
      {"box", 0.5, {40, 40, inf, 10}, "non-finite value in detection bbox[2] (inf) of DT id=2 on image 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cfg c;
    const Dataset ds = make_small_ds({1}, {1, 2}, {gt(1, 1, 2, {0, 0, 10, 10})});
    const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 2, k.box, k.score)});
    const ErrorAssignment a = assign(ds, dets, c.c);
    ASSERT_EQ(outcome(a, 0), DtOutcome::Cls);
    auto scorer = FixScorer::make(ds, dets, c.c, ParityMode::Strict, KindOptions{}, nullptr);
    ASSERT_TRUE(scorer.ok());
    auto baseline = scorer->score_baseline();
    ASSERT_TRUE(baseline.ok());
    ASSERT_TRUE(scorer->incremental());
    auto got = scorer->gain(a, FixKind::Cls);
    auto want = ap_after_rewrite(*baseline, ds, dets, a, FixKind::Cls, c.c, ParityMode::Strict, KindOptions{});
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(want.ok());
    EXPECT_EQ(got.error().text(), want.error().text());
    EXPECT_EQ(got.error().text(), k.error);
  }
}

TEST(FixScorer, LocWithoutTargetFailsAsTheFullRewrite) {
  Cfg c(0.5, 0.0);
  const Dataset ds = make_small_ds({1, 2}, {1}, {gt(1, 1, 1), gt(2, 2, 1)});
  const CocoDetections dets({dt(4, 1, 1, {0, 0, 10, 10}, 0.9), dt(5, 1, 1, {50, 50, 5, 5}, 0.8),
                             dt(6, 2, 1, {60, 60, 5, 5}, 0.7)});
  const ErrorAssignment a = assign(ds, dets, c.c);
  auto scorer = FixScorer::make(ds, dets, c.c, ParityMode::Strict, KindOptions{}, nullptr);
  ASSERT_TRUE(scorer.ok());
  ASSERT_TRUE(scorer->score_baseline().ok());
  ASSERT_TRUE(scorer->incremental());
  auto got = scorer->gain(a, FixKind::Loc);
  auto want = ap_after_rewrite(scorer->score_baseline().value(), ds, dets, a, FixKind::Loc, c.c, ParityMode::Strict,
                               KindOptions{});
  ASSERT_FALSE(got.ok());
  ASSERT_FALSE(want.ok());
  EXPECT_EQ(got.error().text(), want.error().text());
  EXPECT_EQ(got.error().text(), "invalid annotation: rewrite: invalid target_gt_local_idx=-1 for DT id=5 on image 1");
  // The scorer is left usable.
  EXPECT_TRUE(scorer->gain(a, FixKind::Bkg).ok());
}

}  // namespace
}  // namespace tolmark
