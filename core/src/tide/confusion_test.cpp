/*
 * Checks the confusion cells on small box datasets whose overlaps can be worked out by hand, and
 * the category lookup against a plain binary search. The cell tests compare the whole map, so an
 * extra cell fails them as much as a missing one. Cell keys are positions in the sorted category
 * ids, with kNoClass for an absent side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/src/dataset/test_util.hpp"
#include "core/src/tide/confusion.hpp"

namespace tolmark {
namespace {

using testing::dt;
using testing::gt;
using testing::make_small_ds;
using Key = std::pair<std::size_t, std::size_t>;

InstanceConfusionCells cells_of(const Dataset& ds, const CocoDetections& dets, double thr = 0.5,
                                std::uint64_t cap = 100, ParityMode parity = ParityMode::Strict) {
  // The dilation ratio of 0.0 has no effect for boxes.
  auto r = compute_confusion_cells(ds, dets, KernelKind::Bbox, parity, 0.0, thr, cap);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(r).value();
}

TEST(ConfusionCells, PairsAcrossCategoriesInImageOrder) {
  // Class axis -4, 2, 9 (indices 0, 1, 2). Image 20 comes before image 30.
  const Dataset ds = make_small_ds(
      {30, 20}, {9, -4, 2},
      {gt(1, 30, 9, {0, 0, 10, 10}), gt(2, 20, 2, {0, 0, 10, 10}), gt(3, 20, -4, {50, 50, 10, 10})});
  const CocoDetections dets({dt(1, 30, -4, {0, 0, 10, 10}, 0.9),   // (9, -4)
                             dt(2, 30, -4, {0, 0, 10, 10}, 0.95),  // higher score: takes it first
                             dt(3, 20, 2, {0, 0, 10, 10}, 0.5),    // (2, 2)
                             dt(4, 77, 99, {0, 0, 1, 1}, 0.5)});   // an image not in the dataset
  // Strict parity refuses the last, as the reference's loadRes does; corrected
  // parity never looks at it.
  auto strict = compute_confusion_cells(ds, dets, KernelKind::Bbox, ParityMode::Strict, 0.0, 0.5, 100);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().kind(), EvalError::Kind::InvalidAnnotation);
  const InstanceConfusionCells c = cells_of(ds, dets, 0.5, 100, ParityMode::Corrected);
  EXPECT_EQ(c.class_ids, (std::vector<std::int64_t>{-4, 2, 9}));
  // On image 30 the 0.95 detection takes the ground truth of category 9, giving (2, 0), and the
  // 0.9 one finds nothing free. On image 20 categories 2 and 2 pair as (1, 1), and the ground
  // truth of category -4 is missed.
  const std::map<Key, std::uint64_t> want = {
      {{2, 0}, 1}, {{kNoClass, 0}, 1}, {{1, 1}, 1}, {{0, kNoClass}, 1}};
  EXPECT_EQ(c.cells, want);
}

TEST(ConfusionCells, CrowdAndIgnoredAbsorbEveryDetection) {
  // The first two detections overlap the crowd region by 1.0 and ground truth 2 by only 90 / 100 =
  // 0.9, so both go to the crowd, which is never used up. The third goes to the ignored box.
  // Ground truth 2 is left as the only cell, a miss.
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1, {0, 0, 10, 10}, true), gt(2, 1, 1, {0, 0, 10, 9}),
                                        gt(3, 1, 1, {50, 50, 10, 10}, false, true)});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 1, {0, 0, 10, 10}, 0.8),
                             dt(3, 1, 1, {50, 50, 10, 10}, 0.7)});
  const InstanceConfusionCells c = cells_of(ds, dets);
  const std::map<Key, std::uint64_t> want = {{{0, kNoClass}, 1}};
  EXPECT_EQ(c.cells, want);
}

TEST(ConfusionCells, ThresholdInclusiveAndUnclamped) {
  const Dataset ds = make_small_ds({1}, {1, 2}, {gt(1, 1, 1, {0, 0, 10, 10}), gt(2, 1, 2, {0, 0, 10, 10})});
  // This box overlaps neither ground truth, so both similarities are 0 and the first one wins the
  // tie.
  const CocoDetections far({dt(1, 1, 2, {50, 50, 10, 10}, 0.9)});
  // At 0 a similarity of 0 pairs, with the earlier of two equal ground truths.
  EXPECT_EQ(cells_of(ds, far, 0.0).cells,
            (std::map<Key, std::uint64_t>{{{0, 1}, 1}, {{1, kNoClass}, 1}}));
  // Both similarities are 1.0, which just reaches the threshold. The earlier ground truth is taken
  // although the later one has the detection's own category, since categories play no part in the
  // pairing.
  const CocoDetections exact({dt(1, 1, 2, {0, 0, 10, 10}, 0.9)});
  EXPECT_EQ(cells_of(ds, exact, 1.0).cells,
            (std::map<Key, std::uint64_t>{{{0, 1}, 1}, {{1, kNoClass}, 1}}));
}

TEST(ConfusionCells, CapCountsAllCategoriesAndUnknownPastItIsNeverRead) {
  const Dataset ds = make_small_ds({1}, {1}, {gt(1, 1, 1)});
  const CocoDetections dets({dt(1, 1, 1, {0, 0, 10, 10}, 0.9), dt(2, 1, 42, {0, 0, 10, 10}, 0.1)});
  // A cap of 1 keeps only the 0.9 detection, so category 42 is not met and the call succeeds.
  EXPECT_EQ(cells_of(ds, dets, 0.5, 1).cells, (std::map<Key, std::uint64_t>{{{0, 0}, 1}}));
  // A cap of 2 lets the second detection in, and its category makes the whole call fail instead of
  // being left out of the counts.
  auto r = compute_confusion_cells(ds, dets, KernelKind::Bbox, ParityMode::Strict, 0.0, 0.5, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::InvalidAnnotation);
  EXPECT_NE(r.error().text().find("DT id=2 on image 1 references category_id=42"), std::string::npos);
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

// Short id ranges are looked up in a table, long ones searched: both give
// the first position of a repeated id and -1 outside, also for ids far
// below or above the range.
TEST(CategoryIndex, TableAndSearchAgree) {
  // The first two lists span less than 65,536 and use the table; 0 to 70000 and the full 64-bit
  // range go to the search. The last also checks that the span is computed without signed
  // overflow.
  const std::vector<std::vector<std::int64_t>> cases = {
      {-5, 3, 3, 90}, {1, 2, 80}, {0, 70000}, {std::numeric_limits<std::int64_t>::min(), 7,
                                               std::numeric_limits<std::int64_t>::max()}};
  for (const auto& ids : cases) {
    const Dataset ds = make_small_ds({1}, ids, {});
    const CategoryIndex index(ds);
    std::vector<std::int64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // The probes include ids just outside the first list (-6 and 91), a gap inside it (4) and both
    // 64-bit extremes, where the table offset wraps or is far too large.
    for (std::int64_t probe : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-6}, std::int64_t{-5},
                               std::int64_t{0}, std::int64_t{3}, std::int64_t{4}, std::int64_t{7},
                               std::int64_t{90}, std::int64_t{91}, std::int64_t{70000},
                               std::numeric_limits<std::int64_t>::max()}) {
      // The expected answer is worked out from the sorted ids alone; for the repeated id 3 in the
      // first list it is position 1.
      const auto it = std::lower_bound(sorted.begin(), sorted.end(), probe);
      const std::ptrdiff_t want = it != sorted.end() && *it == probe ? it - sorted.begin() : -1;
      EXPECT_EQ(index.find(probe), want) << probe;
    }
  }
}

}  // namespace
}  // namespace tolmark
