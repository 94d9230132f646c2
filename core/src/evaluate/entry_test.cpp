#include "core/src/evaluate/entry.hpp"

#include <gtest/gtest.h>

namespace tolmark {
namespace {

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

TEST(EvaluationEntry, PoolThatCannotBeBuiltIsInvalidConfigWithTheBuildersText) {
  Dataset ds = one_box_dataset();
  CocoDetections dt = one_detection();
  auto ranges = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = ranges;
  bool called = false;
  PoolBuilder failing = [&](std::size_t) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    called = true;
    return err(std::string("no threads today"));
  };
  KindOptions o;
  auto r = evaluate_instances_on(4, failing, ds, dt, p, ParityMode::Strict, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(called);
  EXPECT_NE(r.error().fmt().find("no threads today"), std::string::npos);
  // Zero workers never asks for a pool.
  called = false;
  EXPECT_TRUE(evaluate_instances_on(0, failing, ds, dt, p, ParityMode::Strict, o).ok());
  EXPECT_FALSE(called);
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
    EXPECT_TRUE(seq.cell(0, 0, 0)->is_matched(9, 0)) << kernel_kind_name(k);  // IoU 1 at 0.95
  }
  EXPECT_EQ(segm_cache.size(), 1u);
  EXPECT_EQ(boundary_cache.size(), 1u);
  EXPECT_EQ(boundary_cache.dilation_ratio(), 0.02);
}

}  // namespace
}  // namespace tolmark
