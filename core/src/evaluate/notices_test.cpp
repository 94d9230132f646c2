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
  const CocoDetections dets = detections({{1, 0}, {1, 2}, {2, 17}, {2, 0}});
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
              "their recall (the reference's numbers are kept). The ids look shifted by one: each detection's "
              "category_id plus 1 is a ground-truth category id (labels counted from 0 against ids counted "
              "from 1?).");
  }
  // Indices into the id list (0, 1, 2 for 1, 3, 18): the unknown 0 and 2
  // are one below known ids, but adding 1 turns the known 1 into 2 and 2
  // into 3, the wrong category. No shift is offered.
  const DetectionNotices indices = notices_of(ds, detections({{1, 0}, {1, 1}, {2, 2}}), ParityMode::Strict);
  EXPECT_EQ(indices.categories.smallest, (std::vector<std::int64_t>{0, 2}));
  EXPECT_FALSE(indices.one_below_known || indices.one_above_known);
  EXPECT_EQ(indices.text().find("shifted"), std::string::npos);
  // A known id among shifted ones is shifted too.
  EXPECT_FALSE(notices_of(ds, detections({{1, 0}, {1, 2}, {1, 3}}), ParityMode::Strict).one_below_known);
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
  // A batch without notices keeps the shift when its ids are shifted too
  // (2 is one below 3), and ends it when they are not (1 is not one below
  // a ground-truth id): the merged list is tested as the whole list is.
  DetectionNotices shifted = notices_of(ds, detections({{1, 0}}), ParityMode::Strict);
  shifted.merge(notices_of(ds, detections({{1, 2}, {2, 17}}), ParityMode::Strict));
  EXPECT_TRUE(shifted.one_below_known);
  EXPECT_TRUE(notices_of(ds, detections({{1, 0}, {1, 2}, {2, 17}}), ParityMode::Strict).one_below_known);
  DetectionNotices broken = shifted;
  broken.merge(notices_of(ds, detections({{1, 1}}), ParityMode::Strict));
  EXPECT_FALSE(broken.one_below_known);
  EXPECT_FALSE(notices_of(ds, detections({{1, 0}, {1, 2}, {2, 17}, {1, 1}}), ParityMode::Strict).one_below_known);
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
