#include "core/src/evaluate/notices.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/src/evaluate/entry.hpp"

namespace tolmark {
namespace {

Dataset three_categories() {
  return Dataset::from_parts({ImageMeta{1, 0, 0, std::nullopt}, ImageMeta{2, 0, 0, std::nullopt}}, {},
                             {CategoryMeta{1, "a", std::nullopt}, CategoryMeta{3, "b", std::nullopt},
                              CategoryMeta{18, "c", std::nullopt}})
      .value();
}

CocoDetections detections(const std::vector<std::pair<std::int64_t, std::int64_t>>& image_category) {
  DetectionList list;
  for (const auto& [image, category] : image_category)
    list.push_back(CocoDetection{static_cast<std::int64_t>(list.size()) + 1, image, category, 0.5, {0, 0, 1, 1}, 1.0});
  return CocoDetections(std::move(list));
}

DetectionNotices notices_of(const Dataset& ds, const CocoDetections& dets, ParityMode parity, bool use_cats = true) {
  DetectionNotices n;
  EXPECT_TRUE(check_evaluation_inputs(ds, dets, parity, use_cats, &n).ok());
  return n;
}

TEST(DetectionNotices, ZeroBasedLabelsLookShiftedByOne) {
  const Dataset ds = three_categories();
  const CocoDetections dets = detections({{1, 0}, {1, 2}, {2, 17}, {2, 0}, {1, 3}});
  for (ParityMode parity : {ParityMode::Strict, ParityMode::Corrected}) {
    const DetectionNotices n = notices_of(ds, dets, parity);
    EXPECT_EQ(n.categories.detections, 4u);
    EXPECT_EQ(n.categories.smallest, (std::vector<std::int64_t>{0, 2, 17}));
    EXPECT_FALSE(n.categories.more);
    EXPECT_TRUE(n.one_below_known);
    EXPECT_FALSE(n.one_above_known);
    EXPECT_EQ(n.images.detections, 0u);
    EXPECT_EQ(n.text(),
              "tolmark: 4 detections name a category the ground truth does not have (category_ids 0, 2, 17); "
              "such detections match nothing and count nowhere, so the categories they were meant for lose "
              "their recall (the reference's numbers are kept). The ids look shifted by one: each id plus 1 is "
              "a ground-truth category id (labels counted from 0 against ids counted from 1?).");
  }
  // Without categories every detection takes part: nothing to say.
  EXPECT_TRUE(notices_of(ds, dets, ParityMode::Strict, false).empty());
  EXPECT_TRUE(notices_of(ds, detections({{1, 1}, {2, 18}}), ParityMode::Strict).empty());
}

TEST(DetectionNotices, OtherIdsAndUnknownImages) {
  const Dataset ds = three_categories();
  // 9 is no neighbour of a ground-truth id; the extreme ids do not wrap.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  const DetectionNotices n = notices_of(ds, detections({{1, 2}, {1, 9}, {2, lo}, {2, hi}}), ParityMode::Strict);
  EXPECT_EQ(n.categories.smallest, (std::vector<std::int64_t>{lo, 2, 9, hi}));
  EXPECT_FALSE(n.one_below_known || n.one_above_known);
  // Seven distinct ids: the five smallest are shown.
  const DetectionNotices many =
      notices_of(ds, detections({{1, 40}, {1, 30}, {1, 70}, {2, 60}, {2, 10}, {2, 50}, {1, 20}}), ParityMode::Strict);
  EXPECT_EQ(many.categories.smallest, (std::vector<std::int64_t>{10, 20, 30, 40, 50}));
  EXPECT_TRUE(many.categories.more);
  EXPECT_NE(many.text().find("(category_ids 10, 20, 30, 40, 50 and others)"), std::string::npos);
  // One below each: 2 + 1 = 3, 17 + 1 = 18; one above: 4 - 1 = 3, 19 - 1 = 18.
  EXPECT_TRUE(notices_of(ds, detections({{1, 4}, {1, 19}}), ParityMode::Strict).one_above_known);
  // Corrected parity leaves out detections on images the ground truth lacks
  // (strict refuses them); their categories are not looked at.
  const CocoDetections stray = detections({{1, 1}, {9, 0}, {9, 0}, {7, 1}});
  EXPECT_FALSE(check_evaluation_inputs(ds, stray, ParityMode::Strict, true, nullptr).ok());
  const DetectionNotices c = notices_of(ds, stray, ParityMode::Corrected);
  EXPECT_EQ(c.images.detections, 3u);
  EXPECT_EQ(c.images.smallest, (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(c.categories.detections, 0u);
  EXPECT_EQ(c.text(),
            "tolmark: 3 detections name an image the ground truth does not have (image_ids 7, 9); corrected "
            "parity leaves such detections out (strict parity refuses them, as the reference's loadRes does).");
}

TEST(DetectionNotices, BatchesMergeIntoTheWholeList) {
  const Dataset ds = three_categories();
  const CocoDetections all = detections({{1, 0}, {1, 2}, {1, 40}, {2, 17}, {2, 30}, {2, 50}, {2, 60}});
  const CocoDetections first = detections({{1, 0}, {1, 2}, {1, 40}});
  const CocoDetections second = detections({{2, 17}, {2, 30}, {2, 50}, {2, 60}});
  DetectionNotices merged = notices_of(ds, first, ParityMode::Corrected);
  merged.merge(notices_of(ds, second, ParityMode::Corrected));
  EXPECT_EQ(merged.text(), notices_of(ds, all, ParityMode::Corrected).text());
  // A batch without notices leaves the shift as the others found it.
  DetectionNotices shifted = notices_of(ds, detections({{1, 0}}), ParityMode::Strict);
  shifted.merge(notices_of(ds, detections({{1, 1}}), ParityMode::Strict));
  EXPECT_TRUE(shifted.one_below_known);
  shifted.merge(notices_of(ds, detections({{2, 9}}), ParityMode::Strict));
  EXPECT_FALSE(shifted.one_below_known);
}

TEST(CategoryIdTest, TableAndSearchAgree) {
  const std::vector<std::int64_t> dense = {1, 3, 18};
  const std::vector<std::int64_t> sparse = {-5, 7, std::int64_t{1} << 40};
  const CategoryIdTest a(dense), b(sparse);
  for (std::int64_t id : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-5}, std::int64_t{0},
                          std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{7}, std::int64_t{18},
                          std::int64_t{19}, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(a(id), std::binary_search(dense.begin(), dense.end(), id)) << id;
    EXPECT_EQ(b(id), std::binary_search(sparse.begin(), sparse.end(), id)) << id;
  }
  EXPECT_FALSE(CategoryIdTest(std::vector<std::int64_t>{})(0));
}

}  // namespace
}  // namespace tolmark
