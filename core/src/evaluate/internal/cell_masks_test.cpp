#include "core/src/evaluate/internal/cell_masks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/src/evaluate/internal/mask_kinds.hpp"
#include "core/src/evaluate/internal/per_thread.hpp"

namespace tolmark {
namespace {

ImageMeta image(std::uint32_t h, std::uint32_t w) {
  ImageMeta m;
  m.id = 7;
  m.height = h;
  m.width = w;
  return m;
}

Segmentation runs_seg(std::uint32_t h, std::uint32_t w, std::vector<std::uint32_t> runs) {
  SegmentationRle r;
  r.size = {h, w};
  r.counts.value = RunList(std::make_shared<const std::vector<std::uint32_t>>(std::move(runs)));
  return Segmentation{std::move(r)};
}

TEST(CellMasks, DeclaredSizeIsComparedPerDimension) {
  // 4 x 6 and 6 x 4 hold as many pixels; the swapped size is still refused.
  auto r = check_segmentation_size(runs_seg(6, 4, {0, 24}), 4, 6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dimension mismatch: segmentation declares size [6, 4] but image is [4, 6]");
}

TEST(CellMasks, RunListIsSharedNotCopiedAndNotChecked) {
  Segmentation s = runs_seg(4, 6, {3, 5});  // runs add up to 8, not 24: kept as they are
  auto r = check_segmentation_size(s, 4, 6);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().shared_counts().get(), s.rle()->counts.runs()->get());
  EXPECT_EQ(r.value().h(), 4u);
  EXPECT_EQ(r.value().w(), 6u);
}

TEST(CellMasks, StrictRectangleForABoxOnlyDetection) {
  CocoDetection d;
  d.id = 5;
  d.bbox = {1, 2, 3, 4};
  auto strict = dt_segmentation_to_rle(d, image(10, 10), ParityMode::Strict);
  ASSERT_TRUE(strict.ok());
  // The same rectangle given as a polygon.
  const PolygonList rect{{1, 2, 1, 6, 4, 6, 4, 2}};
  auto want = mask::Rle::from_polygons(rect, 10, 10);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(std::vector<std::uint32_t>(strict.value().rle.counts().begin(), strict.value().rle.counts().end()),
            std::vector<std::uint32_t>(want.value().counts().begin(), want.value().counts().end()));
  EXPECT_FALSE(strict.value().crowd);
  auto corrected = dt_segmentation_to_rle(d, image(10, 10), ParityMode::Corrected);
  ASSERT_FALSE(corrected.ok());
  EXPECT_NE(corrected.error().text().find("DT id=5 on image 7 has no `segmentation` field"), std::string::npos);
}

TEST(CellMasks, GroundTruthRowCarriesCrowdAndPositionAndFirstFailureWins) {
  std::vector<CocoAnnotation> anns(3);
  anns[0].id = 1;
  anns[0].iscrowd = true;
  anns[0].ignore = false;
  anns[0].segmentation = runs_seg(4, 6, {0, 24});
  anns[1].id = 2;  // no segmentation
  anns[2].id = 3;
  anns[2].segmentation = runs_seg(5, 6, {0, 30});
  std::vector<MaskRow> rows;
  const std::uint64_t first[] = {0};
  ASSERT_TRUE(cell_gt_rles(anns, first, image(4, 6), ParityMode::Strict, rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].crowd);
  EXPECT_EQ(rows[0].position, 0u);
  const std::uint64_t all[] = {0, 2, 1};
  auto st = cell_gt_rles(anns, all, image(4, 6), ParityMode::Strict, rows);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("declares size [5, 6]"), std::string::npos);
  EXPECT_TRUE(rows.empty());
}

Segmentation string_seg(std::uint32_t h, std::uint32_t w, std::string counts) {
  SegmentationRle r;
  r.size = {h, w};
  r.counts.value = std::move(counts);
  return Segmentation{std::move(r)};
}

std::vector<std::uint32_t> counts_of(const MaskRow& row) {
  return std::vector<std::uint32_t>(row.rle.counts().begin(), row.rle.counts().end());
}

// Rows decoded into reused arrays equal the rows that own their runs, cell
// after cell with more and fewer detections (the arrays grow and are
// reused), compressed strings mixed with run lists and box-only results; a
// malformed string fails the same way and leaves no row.
TEST(CellMasks, BorrowedRunsEqualOwnedRows) {
  DetectionList dets(6);
  const char* strings[] = {"52203", ":d0n0KK", "", "04", "1"};
  for (std::size_t j = 0; j < dets.size(); ++j) {
    dets[j].id = static_cast<std::int64_t>(j + 1);
    dets[j].bbox = {1, 1, 2, 2};
    if (j < 5) dets[j].segmentation = string_seg(8, 8, strings[j]);
  }
  dets[2].segmentation = runs_seg(8, 8, {3, 5, 56});
  std::vector<mask::RunArray> runs;
  std::vector<MaskRow> owned, borrowed;
  const std::vector<std::vector<std::size_t>> cells = {{0, 1}, {4, 3, 2, 1, 0, 5}, {1}, {3, 0, 5}};
  for (const auto& cell : cells) {
    ASSERT_TRUE(cell_dt_rles(dets, cell, image(8, 8), ParityMode::Strict, owned).ok());
    ASSERT_TRUE(cell_dt_rles(dets, cell, image(8, 8), ParityMode::Strict, borrowed, runs).ok());
    ASSERT_EQ(owned.size(), borrowed.size());
    for (std::size_t j = 0; j < owned.size(); ++j) {
      EXPECT_EQ(counts_of(borrowed[j]), counts_of(owned[j])) << j;
      EXPECT_EQ(borrowed[j].id, owned[j].id);
      EXPECT_EQ(borrowed[j].rle.h(), 8u);
    }
  }
  dets[1].segmentation = string_seg(8, 8, "P");
  const std::size_t bad[] = {0, 1};
  auto st = cell_dt_rles(dets, bad, image(8, 8), ParityMode::Strict, borrowed, runs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), cell_dt_rles(dets, bad, image(8, 8), ParityMode::Strict, owned).error().text());
  EXPECT_TRUE(borrowed.empty());
}

// Checking a cell's detections without building their rows fails exactly
// as building them does (the first failing detection in cell order, the
// same text), or passes when building passes: every kind of segmentation,
// both parity modes, a scratch reused from a long string to short ones and
// back, and strings past the decoder's sixteen-character blocks.
TEST(CellMasks, CheckedDetectionsFailAsTheirRows) {
  std::string long_ok(1000, '1');  // a thousand one-pixel runs
  std::string long_bad = long_ok;
  long_bad.replace(700, 3, "PPK");  // a delta of -5120, taking its chain below zero
  std::string long_mid(40, '1');
  long_mid += 'P';
  std::vector<Segmentation> segs = {
      string_seg(8, 8, "52203"),     // 0 good
      string_seg(8, 8, long_ok),     // 1 good, long
      string_seg(8, 9, "52203"),     // 2 size refused before the string
      string_seg(8, 8, "P"),         // 3 ended mid-run
      string_seg(8, 8, long_bad),    // 4 run out of range deep in the string
      string_seg(8, 8, long_mid),    // 5 ended mid-run after a wide block
      string_seg(8, 8, "\x2f"),     // 6 byte outside the alphabet
      runs_seg(8, 8, {3, 5, 56}),    // 7 good run list
      runs_seg(7, 8, {3, 5, 48}),    // 8 run list of another size
      Segmentation{PolygonList{{1, 1, 5, 1, 5, 5}}},  // 9 good polygon
      Segmentation{PolygonList{{1, 1, 5, 1}}},        // 10 too few vertices
      string_seg(8, 8, ""),          // 11 good, empty
  };
  DetectionList dets(segs.size() + 1);
  for (std::size_t j = 0; j < segs.size(); ++j) {
    dets[j].id = static_cast<std::int64_t>(j + 1);
    dets[j].bbox = {1, 1, 2, 2};
    dets[j].segmentation = segs[j];
  }
  dets.back().id = 99;  // box only: a rectangle in strict parity, refused in corrected
  dets.back().bbox = {1, 1, 2, 2};
  const std::size_t box = segs.size();
  const std::vector<std::vector<std::size_t>> cells = {
      {0, 1, 7, 9, 11, box}, {1, 4},  {0, 3},    {2, 3},  {5},        {6, 0},     {8, 3},
      {10, 4},               {11, 1}, {box, 3}, {0, 1, 11}, {4, 2}, {9, 10, 5}, {1, 5, 1}};
  mask::RunArray scratch;
  std::vector<MaskRow> rows;
  for (ParityMode parity : {ParityMode::Strict, ParityMode::Corrected}) {
    for (const auto& cell : cells) {
      auto built = cell_dt_rles(dets, cell, image(8, 8), parity, rows);
      auto checked = check_cell_dts(dets, cell, image(8, 8), parity, scratch);
      ASSERT_EQ(checked.ok(), built.ok()) << cell.size() << " " << cell[0];
      if (!built.ok()) {
        EXPECT_EQ(checked.error().text(), built.error().text()) << cell[0];
      }
    }
  }
  EXPECT_FALSE(check_cell_dts(dets, std::vector<std::size_t>{box}, image(8, 8), ParityMode::Corrected, scratch).ok());
}

TEST(PerThread, OneValuePerThreadDroppedWithTheTable) {
  auto table = std::make_unique<PerThread<int>>();
  int* mine = &table->local();
  EXPECT_EQ(&table->local(), mine);
  std::vector<std::thread> ts;
  std::vector<int*> seen(4);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      seen[static_cast<std::size_t>(t)] = &table->local();
      *seen[static_cast<std::size_t>(t)] = t;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(table->size(), 5u);
  for (int t = 0; t < 4; ++t) EXPECT_NE(seen[static_cast<std::size_t>(t)], mine);
  // A new table on this thread gets its own value, even at a reused address.
  table = std::make_unique<PerThread<int>>();
  EXPECT_EQ(table->size(), 0u);
  table->local() = 42;
  EXPECT_EQ(table->size(), 1u);
}

TEST(CachedSimilarity, SlotsAreCreatedLazilyAndBoundaryCacheTakesTheRatio) {
  SegmCachedSimilarity segm;
  EXPECT_EQ(segm.n_scratches(), 0u);
  EXPECT_EQ(segm.cache().tag(), CacheHandle<SegmGtCache>::Tag::None);
  auto cache = std::make_shared<BoundaryGtCache>();
  auto b1 = BoundaryCachedSimilarity::shared(cache, 0.02);
  EXPECT_EQ(b1->cache().tag(), CacheHandle<BoundaryGtCache>::Tag::Shared);
  EXPECT_EQ(cache->dilation_ratio(), 0.02);
  auto b2 = BoundaryCachedSimilarity::borrowed(*cache, 0.008);
  EXPECT_EQ(b2->cache().get(), cache.get());
  EXPECT_EQ(cache->dilation_ratio(), 0.008);
  EXPECT_EQ(b2->n_scratches(), 0u);
}

}  // namespace
}  // namespace tolmark
