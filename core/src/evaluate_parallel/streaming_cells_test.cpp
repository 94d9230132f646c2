/*
 * Checks that evaluating a batch of images on its own produces cells only for those images, and
 * that they equal the cells of a whole evaluation. A three-image dataset and a two-detection batch
 * go through evaluate_streaming_batch, first with no pool and then with a pool of three threads,
 * and the cells are compared with evaluate_with_bbox.
 */
#include "core/src/evaluate_parallel/streaming_cells.hpp"

#include <gtest/gtest.h>

#include "core/src/evaluate/evaluate.hpp"
#include "core/src/evaluate/kinds.hpp"

namespace tolmark {
namespace {

// Boxes are x, y, width, height, so the area is b[2] * b[3]: {0, 0, 10, 10} gives 100.
CocoAnnotation box_gt(std::int64_t id, std::int64_t img, Bbox b) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = img;
  a.category_id = 1;
  a.bbox = b;
  a.area = b[2] * b[3];
  return a;
}
CocoDetection box_dt(std::int64_t id, std::int64_t img, Bbox b, double score) {
  CocoDetection d;
  d.id = id;
  d.image_id = img;
  d.category_id = 1;
  d.bbox = b;
  d.area = b[2] * b[3];
  d.score = score;
  return d;
}

TEST(StreamingCells, OnlyTheBatchImagesAreEvaluatedAtTheirDatasetSlots) {
  std::vector<ImageMeta> images(3);
  for (int i = 0; i < 3; ++i) images[static_cast<std::size_t>(i)].id = 30 - 10 * i;  // 30, 20, 10
  std::vector<CategoryMeta> cats(1);
  cats[0].id = 1;
  std::vector<CocoAnnotation> anns = {box_gt(1, 10, {0, 0, 10, 10}), box_gt(2, 20, {0, 0, 10, 10}),
                                      box_gt(3, 30, {0, 0, 10, 10})};
  Dataset ds = Dataset::from_parts(images, anns, cats).value();
  // The second detection sits on image 99, which the dataset does not have.
  CocoDetections batch({box_dt(1, 20, {0, 0, 10, 10}, 0.9), box_dt(2, 99, {0, 0, 10, 10}, 0.5)});
  OwnedEvaluateParams p;
  p.iou_thresholds.assign(default_iou_thresholds().begin(), default_iou_thresholds().end());
  p.area_ranges = default_area_ranges();
  // Image 20 is listed twice and 99 is unknown, yet exactly one pair is expected below.
  const std::int64_t ids[] = {20, 99, 20};
  ThreadPool pool(3, [](std::size_t i) { return "st-" + std::to_string(i); });
  for (ThreadPool* pl : {static_cast<ThreadPool*>(nullptr), &pool}) {
    auto g = evaluate_streaming_batch(pl, ds, batch, p, ParityMode::Strict, BboxKind{}, ids).value();
    EXPECT_EQ(g.n_images(), 3u);
    EXPECT_EQ(g.n_pairs(), 1u);
    // Image 20 sits at position 1 of the ascending axis 10, 20, 30.
    ASSERT_NE(g.cell(0, 0, 1), nullptr);
    EXPECT_EQ(g.cell(0, 0, 0), nullptr);
    EXPECT_EQ(g.cell(0, 0, 2), nullptr);
    // The same cells as the whole evaluation has for that image.
    auto full = evaluate_with_bbox(ds, batch, p.view(), ParityMode::Strict).value();
    EXPECT_EQ(*g.cell(0, 0, 1), *full.cell(0, 0, 1));
  }
  // An empty batch of no images evaluates nothing.
  auto none = evaluate_streaming_batch(nullptr, ds, CocoDetections(), p, ParityMode::Strict, BboxKind{}, {}).value();
  EXPECT_EQ(none.n_pairs(), 0u);
}

}  // namespace
}  // namespace tolmark
