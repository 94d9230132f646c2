/*
 * Checks the occupancy index, the category lookup, the gathering of occupied cells and the ranking
 * of detections by score. Small hand-written inputs pin exact results, including empty shapes,
 * repeated ids, unknown ids and positions out of range. The gathering test chains the pieces: fake
 * ground truths and detections pass through the category index into pairs, which then become rows.
 * The ranking tests reuse their output and scratch vectors between calls, so leftovers from an
 * earlier call must not show in a later result.
 */
#include "core/src/cell_occupancy/cell_occupancy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/src/parity/ordering.hpp"

namespace tolmark {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Ids = std::vector<std::optional<std::int64_t>>;

// Copies the span into a vector, because std::span has no equality operator for EXPECT_EQ to use.
std::vector<std::uint32_t> row(const CellOccupancy& o, std::size_t r) {
  auto s = o.row(r);
  return {s.begin(), s.end()};
}

TEST(CellOccupancy, RowsAreSortedAndDistinct) {
  Pairs p = {{1, 5}, {0, 3}, {1, 2}, {1, 5}, {0, 3}, {2, 0}, {1, 2}};
  CellOccupancy o = CellOccupancy::from_pairs(4, p);
  EXPECT_EQ(row(o, 0), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(row(o, 1), (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(row(o, 2), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(row(o, 3).empty());
  EXPECT_EQ(o.n_cells(), 4u);
  // Shuffled input gives the same rows.
  std::mt19937 rng(3);
  // from_pairs takes its vector by value and empties only its own copy, so p still holds all seven
  // pairs here.
  std::shuffle(p.begin(), p.end(), rng);
  CellOccupancy q = CellOccupancy::from_pairs(4, p);
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(row(q, r), row(o, r));
}

TEST(CellOccupancy, EmptyShapes) {
  // Three rows need four offsets even when no pair exists; zero rows still keep the single leading
  // offset.
  CellOccupancy a = CellOccupancy::from_pairs(3, {});
  EXPECT_EQ(std::vector<std::uint32_t>(a.offsets().begin(), a.offsets().end()),
            (std::vector<std::uint32_t>{0, 0, 0, 0}));
  CellOccupancy b = CellOccupancy::from_pairs(0, {});
  EXPECT_EQ(b.offsets().size(), 1u);
  // Rows count from 0, so row 2 of 2 is the first invalid one and tests the boundary itself.
  EXPECT_THROW(CellOccupancy::from_pairs(2, Pairs{{2, 0}}), std::logic_error);
  EXPECT_THROW(a.row(3), std::logic_error);
}

TEST(CategoryIndex, Lookups) {
  // Id 5 sits at positions 1 and 3, so the lookup has to report both, in that order.
  Ids axis = {2, 5, 9, 5};
  CategoryIndex idx(axis);
  std::vector<std::uint32_t> got;
  idx.for_each_position(5, [&](std::uint32_t k) { got.push_back(k); });
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 3}));
  got.clear();
  idx.for_each_position(4, [&](std::uint32_t k) { got.push_back(k); });
  EXPECT_TRUE(got.empty());
  Ids free_axis = {std::nullopt};
  CategoryIndex f(free_axis);
  EXPECT_TRUE(f.category_free());
  // got is still empty from the failed lookup of 4, so the single 0 comes from this call alone.
  // Any id would map there on an axis without categories.
  f.for_each_position(1234, [&](std::uint32_t k) { got.push_back(k); });
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0}));
}

struct Ann {
  std::int64_t category_id;
  double score;
};
// Stands in for either side of occupied_cells: both accessors return the same list, and index maps
// an image id to positions in it.
struct FakeSide {
  std::vector<Ann> list;
  std::unordered_map<std::int64_t, std::vector<std::uint64_t>> index;
  const std::vector<Ann>& annotations() const { return list; }
  const std::vector<Ann>& detections() const { return list; }
  const std::unordered_map<std::int64_t, std::vector<std::uint64_t>>& by_image() const { return index; }
};

TEST(OccupiedCells, GroundTruthsAndDetectionsOfGridImages) {
  // Image 10: five gts of category 1, two dets of category 1 -> one cell;
  // image 20: gt of category 1, det of category 2 -> two cells;
  // a det on image 30 (not on the axis) and one of unknown category 7.
  FakeSide gt{{{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, {{10, {0, 1, 2, 3, 4}}, {20, {5}}}};
  FakeSide dt{{{1, .5}, {1, .5}, {2, .5}, {1, .5}, {7, .5}}, {{10, {0, 1}}, {20, {2, 4}}, {30, {3}}}};
  Ids axis = {1, 2};
  CategoryIndex idx(axis);
  std::vector<std::int64_t> images = {10, 20};
  auto pairs = occupied_cells(std::span<const std::int64_t>(images), gt, dt, idx);
  // Image 10 gives 5 + 2 pairs and image 20 gives 1 + 1. Category 7 has no axis position and image
  // 30 is never looked up, so neither adds a pair. Repeats are still present at this stage.
  EXPECT_EQ(pairs.size(), 9u);
  // The pairs arrive as (image, category), while the rows checked below are categories, so each
  // pair is flipped first. Category 1 then becomes row 0 with images 0 and 1, and category 2
  // becomes row 1 with image 1 only.
  for (auto& [i, k] : pairs) std::swap(i, k);
  CellOccupancy o = CellOccupancy::from_pairs(2, pairs);
  EXPECT_EQ(row(o, 0), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(row(o, 1), (std::vector<std::uint32_t>{1}));
}

TEST(TopDetections, ScoreOrderTiesAndCap) {
  std::vector<Ann> dets(12, Ann{0, 0.0});
  dets[4].score = 0.5;
  dets[7].score = 0.9;
  dets[9].score = 0.7;
  std::vector<std::size_t> out, order;
  std::vector<double> scores;
  std::vector<std::uint64_t> pos = {4, 7, 9};
  top_detections(out, scores, order, dets, std::span<const std::uint64_t>(pos), 100);
  // The results are positions in dets, not in pos: scores 0.9, 0.7 and 0.5 belong to 7, 9 and 4.
  EXPECT_EQ(out, (std::vector<std::size_t>{7, 9, 4}));
  top_detections(out, scores, order, dets, std::span<const std::uint64_t>(pos), 0);
  EXPECT_TRUE(out.empty());
  // Ties keep input order, also around a higher score; -0.0 equals 0.0.
  dets[0].score = 0.3;
  dets[1].score = 0.8;
  dets[2].score = 0.3;
  dets[3].score = -0.0;
  dets[5].score = 0.0;
  // In this order the scores are 0.0, -0.0, 0.3, 0.8, 0.3. Position 1 leads, 0 and 2 tie at 0.3,
  // and 5 stays ahead of 3 because the two zeros compare equal.
  std::vector<std::uint64_t> p2 = {5, 3, 0, 1, 2};
  top_detections(out, scores, order, dets, std::span<const std::uint64_t>(p2), 100);
  EXPECT_EQ(out, (std::vector<std::size_t>{1, 0, 2, 5, 3}));
  // Cap after sorting.
  dets[0].score = 0.1;
  dets[1].score = 0.8;
  dets[2].score = 0.9;
  std::vector<std::uint64_t> p3 = {0, 1, 2};
  top_detections(out, scores, order, dets, std::span<const std::uint64_t>(p3), 2);
  EXPECT_EQ(out, (std::vector<std::size_t>{2, 1}));
  // dets holds 12 records, so 12 is the first position past the end.
  std::vector<std::uint64_t> bad = {12};
  EXPECT_THROW(top_detections(out, scores, order, dets, std::span<const std::uint64_t>(bad), 2), std::logic_error);
}

TEST(TopDetections, LongCellsWithManyTiesMatchAStableSort) {
  // Around the insertion-sort run length and across several merge passes,
  // with few distinct scores (0.0 and -0.0 among them) so that ties abound.
  std::mt19937 rng(3);
  const double values[] = {0.0, -0.0, 0.25, 0.5, 0.75, 1.0};
  std::vector<Ann> dets(3000, Ann{0, 0.0});
  for (auto& d : dets) d.score = values[rng() % 6];
  std::vector<std::size_t> out, order;
  std::vector<double> scores;
  for (std::size_t n : {2u, 31u, 32u, 33u, 64u, 65u, 100u, 257u, 1000u}) {
    std::vector<std::uint64_t> pos;
    // Steps of 1 to 3 leave gaps, so a position differs from its place in the list. The longest
    // list ends at 999 * 3 = 2997 at most, which stays inside the 3000 records.
    for (std::uint64_t p = 0; pos.size() < n; p += 1 + rng() % 3) pos.push_back(p);
    std::vector<std::uint64_t> want = pos;
    std::stable_sort(want.begin(), want.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return dets[a].score > dets[b].score; });
    for (std::size_t cap : {n, n / 2, std::size_t{1}, std::size_t{0}}) {
      top_detections(out, scores, order, dets, std::span<const std::uint64_t>(pos), cap);
      // Stops the test on a wrong size before the loop below indexes out.
      ASSERT_EQ(out.size(), cap) << n;
      for (std::size_t j = 0; j < cap; ++j) ASSERT_EQ(out[j], want[j]) << n << " cap " << cap << " at " << j;
    }
  }
}

}  // namespace
}  // namespace tolmark
