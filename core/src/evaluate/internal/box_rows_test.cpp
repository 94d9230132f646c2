/*
 * Runs both overloads of collect_boxes on small hand-made records and checks row order, repeats,
 * box values and crowd flags.
 */
#include "core/src/evaluate/internal/box_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolmark {
namespace {

TEST(BoxRows, CrowdFromTheGroundTruthOnlyAndBoxesCopiedUnchanged) {
  std::vector<CocoAnnotation> anns(2);
  anns[0].bbox = {1, 2, -3, NAN};
  anns[0].iscrowd = true;
  anns[0].ignore = false;  // the row carries iscrowd, not the corrected ignore flag
  anns[1].bbox = {5, 6, 7, 8};
  anns[1].ignore = true;
  // Out of order with a repeat: rows 0 and 2 come from annotation 1, row 1 from annotation 0.
  const std::size_t pos[] = {1, 0, 1};
  auto rows = collect_boxes(std::span<const CocoAnnotation>(anns), pos).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].x, 5.0);
  EXPECT_EQ(rows[0].crowd, 0);
  EXPECT_EQ(rows[1].w, -3.0);
  // NaN is unequal even to itself, so EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(rows[1].h));
  EXPECT_EQ(rows[1].crowd, 1);
  EXPECT_EQ(rows[2].y, rows[0].y);

  DetectionList dets(1);
  dets[0].bbox = {1, 1, 2, 2};
  const std::size_t one[] = {0};
  auto drows = collect_boxes(std::span<const CocoDetection>(dets), one).value();
  ASSERT_EQ(drows.size(), 1u);
  EXPECT_EQ(drows[0].crowd, 0);
  // Empty positions give no rows, though one detection exists.
  EXPECT_TRUE(collect_boxes(std::span<const CocoDetection>(dets), {}).value().empty());
}

}  // namespace
}  // namespace tolmark
