#include "panoptic/src/label_storage.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "panoptic/src/image.hpp"

namespace tolmark::panoptic {
namespace {

// Maps of a slab fill its 16 MiB blocks in turn, a map of half a block or
// more gets a block of its own, copies go to the heap, and the blocks live
// until the last map in them is freed.
TEST(LabelSlab, MapsShareBlocksBigOnesGetTheirOwnCopiesGoToTheHeap) {
  release_kept_blocks();
  auto slab = std::make_shared<LabelSlab>();
  auto alloc = std::make_unique<SlabAllocator<std::uint32_t>>(slab);
  std::vector<LabelIds> maps;
  const std::size_t small = 307200;  // 640 x 480: 13 to a block
  for (std::size_t k = 0; k < 30; ++k) {
    maps.emplace_back(*alloc);
    maps.back().resize(small);
    std::iota(maps.back().begin(), maps.back().end(), static_cast<std::uint32_t>(k));
    EXPECT_TRUE(slab->owns(maps.back().data())) << k;
  }
  // Neighbours within a block, 64-byte aligned.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(maps[1].data()) - reinterpret_cast<std::uintptr_t>(maps[0].data()),
            small * 4);
  for (const LabelIds& m : maps) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.data()) % 64, 0u);
  LabelIds big(*alloc);
  big.resize(LabelSlab::BLOCK_BYTES / 8);  // half a block
  EXPECT_TRUE(slab->owns(big.data()));
  LabelIds copy = maps[3];
  EXPECT_FALSE(slab->owns(copy.data()));
  EXPECT_EQ(copy, maps[3]);
  LabelIds moved = std::move(maps[4]);
  EXPECT_TRUE(slab->owns(moved.data()));
  for (std::size_t k = 0; k < 30; ++k) {
    if (k != 4) {
      EXPECT_EQ(maps[k][small - 1], small - 1 + k);
    }
  }
  // The blocks go back when the last map goes: the slab itself is held by
  // the maps.
  const std::size_t kept = kept_block_bytes();
  slab.reset();
  alloc.reset();
  maps.clear();
  big = LabelIds();
  EXPECT_EQ(kept_block_bytes(), kept);
  moved = LabelIds();
  copy = LabelIds();
  EXPECT_GE(kept_block_bytes(), kept + 3 * LabelSlab::BLOCK_BYTES);
  release_kept_blocks();
}

// The slabs of the process stay within what the cache can keep; past it
// the maps come from the heap, and still read and free right.
TEST(LabelSlab, PastTheCacheCapacityMapsComeFromTheHeap) {
  release_kept_blocks();
  auto slab = std::make_shared<LabelSlab>();
  const SlabAllocator<std::uint32_t> alloc(slab);
  std::vector<LabelIds> maps;
  const std::size_t n = LabelSlab::BLOCK_BYTES / 4 / 2;  // half a block each: a block of its own
  const std::size_t fit = kBlockCacheBytes / (LabelSlab::BLOCK_BYTES / 2);
  std::size_t in_slab = 0;
  for (std::size_t k = 0; k < fit + 3; ++k) {
    maps.emplace_back(alloc);
    maps.back().assign(n, static_cast<std::uint32_t>(k));
    in_slab += slab->owns(maps.back().data());
  }
  EXPECT_EQ(in_slab, fit);
  for (std::size_t k = 0; k < maps.size(); ++k) EXPECT_EQ(maps[k][n - 1], k);
  maps.clear();
  slab.reset();
  release_kept_blocks();
}

TEST(LabelSlab, ImagesBuiltOnASlabEqualHeapOnes) {
  auto slab = std::make_shared<LabelSlab>();
  std::vector<std::uint32_t> plain = {5, 5, 0, 7, 7, 7};
  LabelIds ids(plain.begin(), plain.end(), SlabAllocator<std::uint32_t>(slab));
  auto a = PanopticImage::from_label_ids(1, 2, 3, std::move(ids), {{5, 1, false, 0}, {7, 2, false, 0}}, "dt");
  auto b = PanopticImage::from_label_map(1, 2, 3, plain, {{5, 1, false, 0}, {7, 2, false, 0}}, "dt");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(slab->owns(a->label_map().data()));
  EXPECT_FALSE(slab->owns(b->label_map().data()));
  EXPECT_EQ(a->label_map(), b->label_map());
  EXPECT_EQ(a->codes(), b->codes());
  PanopticImage copy = *a;  // a deep copy, on the heap
  EXPECT_FALSE(slab->owns(copy.label_map().data()));
  EXPECT_EQ(copy.label_map(), a->label_map());
}

}  // namespace
}  // namespace tolmark::panoptic
