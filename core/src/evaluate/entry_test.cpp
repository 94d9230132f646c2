/*
 * Tests the evaluation entry points from the outside, through `evaluate_instances` and the image
 * checks. A fixed one-box dataset serves the cases with a known answer: a pool that fails to
 * build, detections on unknown images, and cache contents after a run. A larger random set, built
 * from a seed, serves the comparison of grids across kinds, parity modes and worker counts, where
 * the run on the calling thread is the reference.
 */
#include "core/src/evaluate/entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tolmark {
namespace {

// The polygon traces the same 10 by 10 square as the box, so the mask kinds work on the same shape
// as the box kind.
Dataset one_box_dataset() {
  std::vector<ImageMeta> images(1);
  images[0].id = 1;
  images[0].width = 20;
  images[0].height = 20;
  std::vector<CategoryMeta> cats(1);
  cats[0].id = 1;
  std::vector<CocoAnnotation> anns(1);
  anns[0].id = 1;
  anns[0].image_id = 1;
  anns[0].category_id = 1;
  anns[0].bbox = {0, 0, 10, 10};
  anns[0].area = 100;
  anns[0].segmentation = Segmentation{std::vector<Polygon>{Polygon{0, 0, 10, 0, 10, 10, 0, 10}}};
  return Dataset::from_parts(images, anns, cats).value();
}

// Equals the ground-truth box exactly, giving an IoU of 1, which passes even the strictest
// threshold.
CocoDetections one_detection() {
  CocoDetection d;
  d.id = 1;
  d.image_id = 1;
  d.category_id = 1;
  d.score = 0.5;
  d.bbox = {0, 0, 10, 10};
  d.area = 100;
  return CocoDetections({d});
}

// The evaluation stage as the module runs it: on a pool of `n_workers` built
// for the call (0: the calling thread), a pool that cannot be built being
// the stage's error.
Result<EvalGrid, EvalError> evaluate_instances_on(std::size_t n_workers, const PoolBuilder& build,
                                                  const Dataset& dataset, const CocoDetections& detections,
                                                  const EvaluateParams& params, ParityMode parity,
                                                  const KindOptions& options) {
  return on_stage_pool(
      n_workers, build,
      [&](ThreadPool* pool) { return evaluate_instances(pool, dataset, detections, params, parity, options); },
      evaluation_pool_failure);
}

TEST(EvaluationEntry, PoolThatCannotBeBuiltIsInvalidConfigWithTheBuildersText) {
  Dataset ds = one_box_dataset();
  CocoDetections dt = one_detection();
  auto ranges = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = ranges;
  bool called = false;
  // Records that it was asked, so the test can tell a failed build from a build that was never
  // tried.
  PoolBuilder failing = [&](std::size_t) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    called = true;
    return err(std::string("no threads today"));
  };
  // The default options select the box kind, which needs no cache or sigmas.
  KindOptions o;
  auto r = evaluate_instances_on(4, failing, ds, dt, p, ParityMode::Strict, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(called);
  EXPECT_NE(r.error().text().find("no threads today"), std::string::npos);
  // Zero workers never asks for a pool.
  called = false;
  EXPECT_TRUE(evaluate_instances_on(0, failing, ds, dt, p, ParityMode::Strict, o).ok());
  EXPECT_FALSE(called);
}

// Every kind refuses, under strict parity, detections on images the ground
// truth lacks, naming the first in input order; corrected parity leaves them
// out of every cell.
TEST(EvaluationEntry, StrictParityRefusesDetectionsOnUnknownImages) {
  Dataset ds = one_box_dataset();
  // Four copies of one detection with ids 10 to 13. Id 11 goes on image 9 and id 13 on image 5, so
  // the first offender in input order has the higher image id; a check that reported the lowest
  // unknown image would name id 13 and fail here.
  DetectionList list(4, one_detection().detections().front());
  for (std::size_t j = 0; j < list.size(); ++j) list[j].id = static_cast<std::int64_t>(10 + j);
  list[1].image_id = 9;
  list[3].image_id = 5;
  const CocoDetections dets(list);
  auto ranges = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = ranges;
  for (KernelKind kind : {KernelKind::Bbox, KernelKind::Segm, KernelKind::Boundary, KernelKind::Keypoints}) {
    SCOPED_TRACE(static_cast<int>(kind));
    KindOptions o;
    o.kind = kind;
    auto strict = evaluate_instances(nullptr, ds, dets, p, ParityMode::Strict, o);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().kind(), EvalError::Kind::InvalidAnnotation);
    // `rfind` with position 0 can only match at the start, so this tests for a prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(strict.error().text().rfind("invalid annotation: DT id=11 on image 9 names an image the "
                                         "ground truth lacks; ",
                                         0),
              0u)
        << strict.error().text();
  }
  EXPECT_TRUE(evaluate_instances(nullptr, ds, dets, p, ParityMode::Corrected, KindOptions{}).ok());
  // Listing 5 and 9 as known makes the same detections pass under strict parity, which shows that
  // the given ids decide and not the dataset. The list is ascending, as the lookup requires.
  const std::vector<std::int64_t> known = {1, 5, 9};
  EXPECT_TRUE(check_detection_images(known, dets, ParityMode::Strict).ok());
  EXPECT_TRUE(check_detection_images(ds, dets, ParityMode::Corrected).ok());
  // With no detections there is nothing to refuse, even under strict parity.
  EXPECT_TRUE(check_detection_images(ds, CocoDetections(), ParityMode::Strict).ok());
}

TEST(EvaluationEntry, EveryKindOnAPoolEqualsItsSequentialDriver) {
  Dataset ds = one_box_dataset();
  CocoDetections dt = one_detection();  // no segmentation: the strict rectangle
  auto ranges = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = ranges;
  PoolBuilder build = [](std::size_t n) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    return std::make_unique<ThreadPool>(n, [](std::size_t i) { return "ent-" + std::to_string(i); });
  };
  // Shared by the sequential and the pooled run of each kind, so the second run meets a cache the
  // first has already used.
  similarity::SegmGtCache segm_cache;
  similarity::BoundaryGtCache boundary_cache;
  for (KernelKind k : {KernelKind::Bbox, KernelKind::Segm, KernelKind::Boundary}) {
    KindOptions o;
    o.kind = k;
    o.segm_cache = &segm_cache;
    o.boundary_cache = &boundary_cache;
    auto seq = evaluate_instances_on(0, build, ds, dt, p, ParityMode::Strict, o).value();
    auto par = evaluate_instances_on(3, build, ds, dt, p, ParityMode::Strict, o).value();
    EXPECT_EQ(seq, par) << kernel_kind_name(k);
    ASSERT_NE(seq.cell(0, 0, 0), nullptr);
    // Index 9 is the last of the ten default thresholds. This also keeps the comparison above from
    // passing on two grids that both lack the match.
    EXPECT_TRUE(seq.cell(0, 0, 0)->is_matched(9, 0)) << kernel_kind_name(k);  // IoU 1 at 0.95
  }
  // One entry for the single annotation after two runs of each mask kind: the second run added
  // none.
  EXPECT_EQ(segm_cache.size(), 1u);
  EXPECT_EQ(boundary_cache.size(), 1u);
  // The ratio is the default of `KindOptions`, which the boundary runs passed on to the cache.
  EXPECT_EQ(boundary_cache.dilation_ratio(), 0.02);
}

// Boxes with their polygon outlines and 17 keypoints inside, so that every
// kind evaluates the same records; a few crowds, score ties and records of
// unknown images and categories (`dt`; `dt_known` without those of unknown
// images, which strict parity refuses).
struct AllKindsSet {
  Dataset ds;
  CocoDetections dt;
  CocoDetections dt_known;
};

// The same seed repeats the same data within a build, so a failing comparison can be run again.
AllKindsSet all_kinds_set(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pos(0, 40), size(2, 24), unit(0, 1);
  // Generic because annotations and detections are different types that share these field names.
  auto fill = [&](auto& r, std::int64_t id, std::int64_t img, std::int64_t cat) {
    const double x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
    r.id = id;
    r.image_id = img;
    r.category_id = cat;
    r.bbox = {x, y, w, h};
    r.area = w * h;
    // The last corner sits at 0.8 of the height, so the outline is not the box: a 10 by 10 box has
    // a polygon of area 90. Mask and box overlaps therefore differ, and a kind that used the wrong
    // shape would not go unnoticed as easily.
    r.segmentation = Segmentation{std::vector<Polygon>{Polygon{x, y, x + w, y, x + w, y + h, x, y + h * 0.8}}};
    std::vector<double> k;
    std::uint32_t visible = 0;
    for (int j = 0; j < 17; ++j) {
      const bool v = unit(rng) < 0.7;
      visible += v;
      // Three numbers a keypoint: x, y and a flag of 2 or 0. Hidden points keep real coordinates,
      // and `visible` counts only the others.
      k.insert(k.end(), {x + unit(rng) * w, y + unit(rng) * h, v ? 2.0 : 0.0});
    }
    r.keypoints = std::move(k);
    r.num_keypoints = visible;
  };
  std::vector<ImageMeta> images;
  // Image ids run 3, 6, up to 42, so an id never equals its position and mixing the two up would
  // show.
  for (std::int64_t i = 1; i <= 14; ++i) images.push_back(ImageMeta{i * 3, 64, 48, std::nullopt});
  std::vector<CategoryMeta> cats;
  for (std::int64_t c = 1; c <= 3; ++c) cats.push_back(CategoryMeta{c, "c", std::nullopt});
  std::vector<CocoAnnotation> anns(60);
  for (std::size_t j = 0; j < anns.size(); ++j) {
    fill(anns[j], static_cast<std::int64_t>(j + 1), 3 * static_cast<std::int64_t>(1 + rng() % 14),
         static_cast<std::int64_t>(1 + rng() % 3));
    // Marks annotations 0, 11, 22, 33, 44 and 55, six crowds out of 60.
    anns[j].iscrowd = j % 11 == 0;
  }
  DetectionList dets(220);
  for (std::size_t j = 0; j < dets.size(); ++j) {
    // One step beyond the annotations' ranges on both counts: image 45 and category 4 can be
    // drawn, and the dataset has neither.
    fill(dets[j], static_cast<std::int64_t>(j + 1), 3 * static_cast<std::int64_t>(1 + rng() % 15),
         static_cast<std::int64_t>(1 + rng() % 4));
    // Rounding to tenths leaves eleven possible scores for 220 detections, so ties are certain and
    // their order must not depend on the worker count.
    dets[j].score = std::round(unit(rng) * 10) / 10;
  }
  DetectionList known;
  // 42 is the highest image id in the dataset. Detections of the unknown category 4 stay in, since
  // strict parity refuses only unknown images.
  for (const CocoDetection& d : dets)
    if (d.image_id <= 42) known.push_back(d);
  return {Dataset::from_parts(images, anns, cats).value(), CocoDetections(std::move(dets)),
          CocoDetections(std::move(known))};
}

TEST(EvaluationEntry, AllKindsOnAnyWorkerCountEqualTheSequentialDriver) {
  const AllKindsSet set = all_kinds_set(4);
  auto ranges = default_area_ranges();
  PoolBuilder build = [](std::size_t n) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    return std::make_unique<ThreadPool>(n, [](std::size_t i) { return "ent-" + std::to_string(i); });
  };
  const std::pair<bool, ParityMode> settings[] = {{true, ParityMode::Strict},
                                                  {true, ParityMode::Corrected},
                                                  {false, ParityMode::Strict},
                                                  {false, ParityMode::Corrected}};
  for (const auto& [use_cats, m] : settings) {
    EvaluateParams p;
    p.iou_thresholds = default_iou_thresholds();
    p.area_ranges = ranges;
    // 220 detections on at most 15 images put at least 15 on one of them, more than this cap.
    p.max_dets_per_image = 12;
    p.use_cats = use_cats;
    // Tied to `use_cats` so that grids with and without retained IoUs are both compared.
    p.retain_iou = use_cats;
    for (KernelKind k : {KernelKind::Bbox, KernelKind::Segm, KernelKind::Boundary, KernelKind::Keypoints}) {
      KindOptions o;
      o.kind = k;
      const CocoDetections& dt = m == ParityMode::Strict ? set.dt_known : set.dt;
      // Makes sure the seed did draw an unknown image; otherwise the corrected runs would not
      // cover detections that are left out.
      ASSERT_LT(set.dt_known.size(), set.dt.size());
      auto seq = evaluate_instances_on(0, build, set.ds, dt, p, m, o);
      ASSERT_TRUE(seq.ok()) << kernel_kind_name(k) << ": " << seq.error().text();
      // Two nearly empty grids would compare equal and prove little, so the reference must hold
      // some pairs.
      EXPECT_GT(seq->n_pairs(), 10u);
      // One worker still goes through a pool, unlike the reference run with zero; 16 is more than
      // the 14 images of the dataset.
      for (std::size_t n : {1u, 2u, 4u, 16u}) {
        auto par = evaluate_instances_on(n, build, set.ds, dt, p, m, o);
        ASSERT_TRUE(par.ok());
        EXPECT_EQ(*par, *seq) << kernel_kind_name(k) << " on " << n << " workers, use_cats " << use_cats << ", "
                              << parity_mode_name(m);
      }
    }
  }
}

}  // namespace
}  // namespace tolmark
