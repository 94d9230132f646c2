/*
 * Checks an evaluation grid from its default parameters down to raw storage, as GoogleTest cases.
 * Cells of scores and flags are laid out in owned memory or in an arena, then handed to a builder
 * that assembles them pair by pair, from placed blocks, or from counted runs of image blocks. The
 * pair-by-pair grid serves as the reference: the counted form must compare equal to it. Much of
 * the rest concerns lifetime, since cells and lists in an arena stay readable only while something
 * holds that arena, so tests destroy or move the source before reading.
 */
#include "core/src/evaluate/grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/src/base/block_cache.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {
namespace {

TEST(DefaultGrids, IouThresholdsAreNumpyLinspace) {
  auto v = default_iou_thresholds();
  ASSERT_EQ(v.size(), 10u);
  // The comparison is exact, not within a tolerance. Entry 8 is the double just below 0.9, so a
  // table typed in as decimal literals would fail here and in the inequality below.
  const double want[10] = {0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.8999999999999999, 0.95};
  for (int j = 0; j < 10; ++j) EXPECT_EQ(v[j], want[j]) << j;
  EXPECT_NE(v[8], 0.9);
}

TEST(DefaultGrids, RecallThresholdsAreNumpyLinspace) {
  auto v = default_recall_thresholds();
  ASSERT_EQ(v.size(), 101u);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[35], 0.35000000000000003);
  EXPECT_EQ(v[70], 0.7000000000000001);
  EXPECT_EQ(v[95], 0.9500000000000001);
  EXPECT_EQ(v[100], 1.0);
  // Each entry must equal the index times 0.01 in double arithmetic, so 35 gives
  // 0.35000000000000003 and not 0.35. The loop stops before 100 because the endpoint is pinned on
  // its own above.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(v[i], static_cast<double>(i) * 0.01) << i;
}

TEST(DefaultGrids, ConcurrentFirstUseSeesOneList) {
  std::vector<const double*> seen(8);
  std::vector<std::thread> ts;
  // Each thread writes only its own element of the presized vector, so the writes need no lock,
  // and the joins below order them before the reads. Equal data pointers show that all eight
  // callers were given the same storage.
  for (int t = 0; t < 8; ++t) ts.emplace_back([&, t] { seen[t] = default_recall_thresholds().data(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(DefaultGrids, AreaRanges) {
  auto a = default_area_ranges();
  ASSERT_EQ(a.size(), 4u);
  // Bounds are area values in squared pixels: 1024 is 32 squared and 9216 is 96 squared. The
  // keypoint list has one range less, so there the range from 1024 to 9216 sits at index 1.
  EXPECT_EQ(a[1], (AreaRange{1, 0.0, 1024.0}));
  EXPECT_EQ(a[3], (AreaRange{3, 9216.0, 10000000000.0}));
  auto k = default_keypoint_area_ranges();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[1], (AreaRange{1, 1024.0, 9216.0}));
}

TEST(OwnedParams, ViewNeverRetainsMeta) {
  // The two trailing flags are given opposite values, so a view that swapped them would fail the
  // checks on both.
  OwnedEvaluateParams o{{0.5, 0.75}, default_area_ranges(), 20, false, true};
  EvaluateParams p = o.view();
  EXPECT_EQ(p.iou_thresholds.size(), 2u);
  EXPECT_EQ(p.area_ranges.size(), 4u);
  EXPECT_EQ(p.max_dets_per_image, 20u);
  EXPECT_FALSE(p.use_cats);
  EXPECT_TRUE(p.retain_iou);
  EXPECT_FALSE(p.retain_meta);
}

TEST(PerImageEval, LayoutAndCopies) {
  // The arguments are thresholds, detections and ground truths. With 2, 3 and 4 the scores have
  // one entry per detection (3), the ground-truth flags one per ground truth (4), and each
  // detection flag table one per threshold and detection (2 * 3 = 6).
  PerImageEval c(2, 3, 4);
  EXPECT_EQ(c.dt_scores().size(), 3u);
  EXPECT_EQ(c.gt_ignore().size(), 4u);
  EXPECT_EQ(c.dt_matched().size(), 6u);
  EXPECT_EQ(c.dt_ignore_row(1).size(), 3u);
  for (auto v : c.dt_matched()) EXPECT_EQ(v, 0);
  c.dt_scores()[0] = 0.9;
  // Setting row 1 and then asking about row 0 as well catches an accessor that mixes up threshold
  // and detection or ignores the row.
  c.dt_matched_row(1)[2] = 1;
  c.dt_ignore_row(0)[1] = 1;
  c.gt_ignore()[3] = 1;
  EXPECT_TRUE(c.is_matched(1, 2));
  EXPECT_FALSE(c.is_matched(0, 2));
  EXPECT_TRUE(c.is_ignored(0, 1));
  PerImageEval d = c;
  EXPECT_EQ(d, c);
  // The write goes to the copy, so the original must both differ from it afterwards and still read
  // false at the same position. Shared storage would break both checks.
  d.dt_ignore_row(1)[0] = 1;
  EXPECT_FALSE(d == c);
  EXPECT_FALSE(c.is_ignored(1, 0));
  PerImageEval e(0, 0, 0);
  EXPECT_EQ(e.heap_bytes(), 0u);
  EXPECT_EQ(e, PerImageEval());
  // Half of SIZE_MAX times 4 does not fit in size_t. The size helper reports that as an empty
  // optional, while the constructor turns the same condition into an exception before any storage
  // could be sized from a wrapped product.
  EXPECT_FALSE(PerImageEval::byte_size(SIZE_MAX / 2, 4, 0).has_value());
  EXPECT_THROW(PerImageEval(SIZE_MAX / 2, 4, 0), std::length_error);
}

TEST(PerImageEval, CountsPastThirtyTwoBitsAreRefused) {
  // The cell keeps its three counts in 32 bits: one past the largest is
  // refused like an overflowing size, even when the cell holds no bytes.
  constexpr std::size_t kMax = 0xFFFFFFFFu;
  struct Case {
    std::size_t t, d, g;
    std::optional<std::size_t> bytes;
  };
  // The expected size is 8 * D + G + 2 * T * D. For T = kMax, D = 1, G = 0 that is 8 + 2 * kMax,
  // and for T = 1, D = kMax, G = 1 it is 8 * kMax + 1 + 2 * kMax = 10 * kMax + 1.
  const Case cases[] = {
      {0, kMax, 0, kMax * 8},      {0, kMax + 1, 0, std::nullopt}, {kMax, 0, 0, 0},
      {kMax + 1, 0, 0, std::nullopt}, {0, 0, kMax, kMax},          {0, 0, kMax + 1, std::nullopt},
      {kMax, 1, 0, 8 + 2 * kMax},  {1, kMax, 1, kMax * 10 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PerImageEval::byte_size(c.t, c.d, c.g), c.bytes) << c.t << " " << c.d << " " << c.g;
    // Only refused cases are constructed. Building an accepted one such as D = kMax would ask for
    // about 32 GiB, so those are checked through the size helper alone.
    if (!c.bytes) {
      EXPECT_THROW(PerImageEval(c.t, c.d, c.g), std::length_error);
    }
  }
  // The largest count that holds no bytes is kept whole.
  PerImageEval wide(kMax, 0, 0);
  EXPECT_EQ(wide.n_thresholds(), kMax);
  EXPECT_EQ(wide.heap_bytes(), 0u);
  EXPECT_EQ(wide.dt_matched().size(), 0u);
}

TEST(PerImageEval, SpansOfAWideCellUseFullProducts) {
  // T·D past 16 bits and flags behind scores: each span starts where the
  // previous one ends.
  PerImageEval c(300, 300, 7);
  // 2400 bytes of scores, 7 ground-truth flags and two tables of 90000 flags make 182407 bytes
  // with no padding. The scores come first, which lets the byte arrays follow them directly
  // without upsetting the alignment of the doubles.
  EXPECT_EQ(c.heap_bytes(), 300u * 8u + 7u + 2u * 300u * 300u);
  EXPECT_EQ(c.dt_matched().size(), 90000u);
  EXPECT_EQ(c.dt_ignore().data(), c.dt_matched().data() + 90000);
  EXPECT_EQ(c.dt_matched().data(), c.gt_ignore().data() + 7);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(c.dt_scores().data() + 300), c.gt_ignore().data());
  // Row 299, column 299 is flag 299 * 300 + 299 = 89999, the last of the ignore table and so the
  // last byte of the cell. An index cut to 16 bits would land elsewhere.
  c.dt_ignore_row(299)[299] = 1;
  EXPECT_TRUE(c.is_ignored(299, 299));
  EXPECT_FALSE(c.is_matched(299, 299));
  PerImageEval moved = std::move(c);
  EXPECT_EQ(moved.n_dets(), 300u);
  EXPECT_TRUE(moved.is_ignored(299, 299));
  // A moved-from cell reports zero detections, so its spans are empty and do not reach into
  // storage that now belongs to the target.
  EXPECT_EQ(c.n_dets(), 0u);
}

TEST(GridSlotCount, OverflowIsReported) {
  // The product is 95320908, well inside 32 bits; the next line needs a factor that overflows
  // size_t itself. A zero axis yields a count of 0, which is a valid answer and distinct from the
  // empty optional.
  EXPECT_EQ(grid_slot_count(1203, 4, 19809), 1203u * 4u * 19809u);
  EXPECT_FALSE(grid_slot_count(SIZE_MAX / 2, 4, 2).has_value());
  EXPECT_EQ(grid_slot_count(0, 4, 5), 0u);
}

// Makes the smallest cell that can carry a value: one threshold, one detection, no ground truth.
// The score acts as a label, so a test can tell which cell ended up in which slot.
PerImageEval tagged(double score) {
  PerImageEval c(1, 1, 0);
  c.dt_scores()[0] = score;
  return c;
}

TEST(EvalGrid, SlotsFollowCategoryAreaImageLayout) {
  // K = 3, A = 2, I = 4; pairs (0, 1), (0, 3), (2, 0).
  EvalGridBuilder b(3, 2, 4, false, true);
  // Each pair is opened, given exactly one cell per area range in ascending order, and then its
  // matrix. The pairs themselves arrive by category first and image second.
  b.begin_pair(0, 1);
  b.push_cell(tagged(1.0));
  b.push_cell(tagged(1.5));
  b.set_retained_iou(OwnedMatrix<double>(2, 0));
  b.begin_pair(0, 3);
  b.push_cell(tagged(2.0));
  b.push_cell(tagged(2.5));
  b.set_retained_iou(OwnedMatrix<double>(1, 1, 0.25));
  b.begin_pair(2, 0);
  b.push_cell(tagged(3.0));
  b.push_cell(tagged(3.5));
  b.set_retained_iou(OwnedMatrix<double>(0, 3));
  EvalGrid g = std::move(b).finish();

  EXPECT_EQ(g.n_categories(), 3u);
  EXPECT_EQ(g.n_area_ranges(), 2u);
  EXPECT_EQ(g.n_images(), 4u);
  EXPECT_EQ(g.n_slots(), 24u);
  EXPECT_EQ(g.n_pairs(), 3u);
  EXPECT_FALSE(g.meta_retained());
  EXPECT_TRUE(g.has_retained_ious());

  std::size_t filled = 0;
  for (std::size_t s = 0; s < g.n_slots(); ++s) {
    const PerImageEval* c = g.eval_img(s);
    if (c) ++filled;
    EXPECT_EQ(g.meta(s), nullptr);
  }
  // Three pairs with two area ranges each fill 6 of the 24 slots; the others must answer with a
  // null pointer.
  EXPECT_EQ(filled, 6u);
  // slot = k*A*I + a*I + i
  ASSERT_NE(g.eval_img(0 * 8 + 0 * 4 + 1), nullptr);
  EXPECT_EQ(g.eval_img(0 * 8 + 0 * 4 + 1)->dt_scores()[0], 1.0);
  EXPECT_EQ(g.eval_img(0 * 8 + 1 * 4 + 3)->dt_scores()[0], 2.5);
  // Category 2, area 1, image 0 is slot 2 * 8 + 1 * 4 + 0 = 20, where 8 is the number of slots per
  // category (A * I).
  EXPECT_EQ(g.eval_img(2 * 8 + 1 * 4 + 0)->dt_scores()[0], 3.5);
  EXPECT_EQ(g.eval_img(1 * 8 + 0 * 4 + 1), nullptr);
  // Slot 24 is one past the last, and area index 2 below is past A = 2. Both are answered with
  // null instead of being a precondition on the caller.
  EXPECT_EQ(g.eval_img(24), nullptr);
  EXPECT_EQ(g.cell(2, 0, 0)->dt_scores()[0], 3.0);
  EXPECT_EQ(g.cell(0, 2, 1), nullptr);

  EXPECT_EQ(g.category_images(0).size(), 2u);
  EXPECT_EQ(g.category_images(1).size(), 0u);
  // Pairs are numbered in build order without gaps, so pair 2 follows the two pairs of category 0
  // directly. The lookup has to step over category 1, which has no pairs, to arrive at category 2.
  EXPECT_EQ(g.pair_category(2), 2u);
  EXPECT_EQ(g.pair_category(0), 0u);
  EXPECT_EQ(g.pair_image(1), 3u);

  ASSERT_NE(g.retained_iou(0, 3), nullptr);
  EXPECT_EQ((*g.retained_iou(0, 3))(0, 0), 0.25);
  // A matrix without elements keeps its shape: two rows by zero columns is still returned as a
  // matrix, whereas null means that the pair does not exist.
  EXPECT_EQ(g.retained_iou(0, 1)->rows(), 2u);
  EXPECT_EQ(g.retained_iou(0, 1)->cols(), 0u);
  EXPECT_EQ(g.retained_iou(1, 1), nullptr);

  std::vector<std::size_t> imgs;
  // The walk is fixed to one category and one area and yields only images that have a cell, in
  // ascending order, here 1 and 3 out of 0 to 3.
  g.for_each_cell(0, 1, [&](std::size_t i, const PerImageEval& c) {
    imgs.push_back(i);
    EXPECT_EQ(c.n_dets(), 1u);
  });
  EXPECT_EQ(imgs, (std::vector<std::size_t>{1, 3}));

  EvalGrid copy = g;
  EXPECT_EQ(copy, g);
}

TEST(EvalGrid, MetadataSlotsMirrorCells) {
  EvalGridBuilder b(1, 1, 2, true, false);
  b.begin_pair(0, 1);
  CellMeta m;
  m.image_id = 42;
  b.push_cell(PerImageEval(1, 0, 0), std::move(m));
  EvalGrid g = std::move(b).finish();
  EXPECT_TRUE(g.meta_retained());
  EXPECT_FALSE(g.has_retained_ious());
  // Image 0 has no pair, so its metadata is null even though retention is on. The metadata lookup
  // uses the same slot numbers as the cells.
  EXPECT_EQ(g.meta(0), nullptr);
  ASSERT_NE(g.meta(1), nullptr);
  EXPECT_EQ(g.meta(1)->image_id, 42);
  EXPECT_EQ(g.retained_iou(0, 1), nullptr);
}

TEST(EvalGrid, EmptyAxes) {
  EvalGrid g = EvalGridBuilder(0, 4, 0, false, true).finish();
  EXPECT_EQ(g.n_slots(), 0u);
  EXPECT_EQ(g.eval_img(0), nullptr);
  // The answer reflects the setting given to the builder, not whether a matrix is present, so it
  // holds for a grid with no pairs.
  EXPECT_TRUE(g.has_retained_ious());
  // No area ranges: pairs exist (with their matrices) but hold no cells.
  EvalGridBuilder b(2, 0, 3, false, true);
  b.begin_pair(1, 2);
  b.set_retained_iou(OwnedMatrix<double>(1, 1, 0.5));
  EvalGrid h = std::move(b).finish();
  EXPECT_EQ(h.n_slots(), 0u);
  EXPECT_EQ(h.n_pairs(), 1u);
  EXPECT_EQ((*h.retained_iou(1, 2))(0, 0), 0.5);
}

TEST(EvalGridBuilder, RejectsBrokenOrder) {
  EvalGridBuilder b(2, 1, 3, false, false);
  b.begin_pair(1, 1);
  b.push_cell(PerImageEval());
  // The category goes back from 1 to 0, which is refused although the image rises from 1 to 2.
  // Category takes precedence in the order.
  EXPECT_THROW(b.begin_pair(0, 2), std::logic_error);
  EvalGridBuilder c(2, 1, 3, false, false);
  c.begin_pair(0, 1);
  EXPECT_THROW(c.begin_pair(0, 2), std::logic_error);  // previous pair incomplete
  EvalGridBuilder d(2, 1, 3, false, false);
  d.begin_pair(0, 1);
  d.push_cell(PerImageEval());
  // The pair is complete here, so the refusal comes from the repetition alone: the order must rise
  // strictly.
  EXPECT_THROW(d.begin_pair(0, 1), std::logic_error);
  // The slot count is computed at construction, so an overflowing product of the axes is refused
  // before any pair is opened.
  EXPECT_THROW(EvalGridBuilder(SIZE_MAX, 2, 2, false, false), std::length_error);
}

TEST(CellArena, BlocksAreAlignedDistinctAndOutliveNothingButTheArena) {
  CellArena arena;
  std::vector<std::byte*> blocks;
  // Odd sizes, a block larger than any chunk, and enough blocks to need
  // several chunks.
  for (std::size_t n : {1u, 13u, 8u, 100000u, 3u}) blocks.push_back(arena.allocate(n));
  for (int j = 0; j < 5000; ++j) blocks.push_back(arena.allocate(57));
  EXPECT_EQ(arena.allocate(0), nullptr);
  for (std::byte* b : blocks) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(double), 0u);
  std::vector<std::byte*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, equal addresses would be neighbours, so finding no adjacent pair shows that all
  // blocks are distinct.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  const std::size_t held = arena.capacity_bytes();
  // Each 57-byte block takes 64 bytes once the next one must start on a multiple of 8, so the
  // capacity is at least 100000 + 5000 * 64 = 420000.
  EXPECT_GE(held, 100000u + 5000u * 64u);
  CellArena other;
  // Adopting moves the chunks over whole: the receiver reports the same capacity and the source
  // drops to zero, so the storage has one owner.
  other.adopt(std::move(arena));
  EXPECT_EQ(other.capacity_bytes(), held);
  EXPECT_EQ(arena.capacity_bytes(), 0u);
}

// Filled on the calling thread and on a pool's worker (whose mapped chunks
// are faulted in as written, not made present up front).
TEST(CellArena, LargeArenasKeepBlocksApartAcrossChunkSizes) {
  // Enough to pass through every chunk size, with blocks of odd sizes, some
  // past the last heap chunk and a few that get chunks of their own.
  auto fill = [] {
    CellArena arena;
    std::vector<std::pair<std::byte*, std::size_t>> blocks;
    std::size_t total = 0;
    for (std::size_t j = 0; total < (std::size_t{12} << 20); ++j) {
      // Most blocks take 1 to 300 bytes. Every 997th index, starting with 0, asks for at least
      // 70000 and every 1499th for at least 200000, which puts large requests between small ones
      // while a chunk is partly filled.
      const std::size_t n = j % 997 == 0 ? 70000 + j : j % 1499 == 0 ? 200000 + j : 1 + (j * 37) % 300;
      std::byte* b = arena.allocate(n);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(double), 0u);
      std::memset(b, static_cast<int>(j & 0xff), n);
      blocks.emplace_back(b, n);
      total += n;
    }
    EXPECT_GE(arena.capacity_bytes(), total);
    // In address order each block must start at or after the end of the one before it, so
    // comparing neighbours is enough to rule out overlap between any two blocks.
    std::sort(blocks.begin(), blocks.end());
    for (std::size_t j = 1; j < blocks.size(); ++j)
      ASSERT_GE(blocks[j].first, blocks[j - 1].first + blocks[j - 1].second) << j;
  };
  fill();
  ThreadPool pool(2, [](std::size_t n) { return "arena-test-" + std::to_string(n); });
  pool.install(fill);
}

TEST(CellArena, RandomBlockSizesUpToSeveralLargestChunksKeepTheirBytes) {
  // Sizes from 0 to four times the largest chunk, in random order: every
  // block must lie inside storage of its own and keep what was written to it
  // (a block larger than the next chunk must not be given that smaller chunk).
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    CellArena arena;
    struct Block {
      std::byte* at;
      std::size_t n;
      unsigned char fill;
    };
    std::vector<Block> blocks;
    constexpr std::size_t kLargest = 256 * 1024;
    for (int j = 0; j < 400; ++j) {
      std::size_t n = 0;
      // The four classes are equally likely, so tiny blocks and blocks of up to just under 1 MiB
      // follow each other in no pattern. Seeds are fixed, which makes a failing sequence
      // repeatable.
      switch (rng() % 4) {
        case 0: n = rng() % 64; break;
        case 1: n = rng() % 8192; break;
        case 2: n = rng() % (kLargest / 2); break;
        default: n = rng() % (4 * kLargest); break;
      }
      std::byte* b = arena.allocate(n);
      // A size of 0 can come from any class. The arena is still asked, but there are no bytes to
      // write or compare, so the block is not recorded.
      if (n == 0) continue;
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(double), 0u);
      const auto fill = static_cast<unsigned char>(rng());
      std::memset(b, fill, n);
      blocks.push_back({b, n, fill});
    }
    // The bytes are read back only after all allocations are done, so a later block written over
    // an earlier one shows up as a wrong fill value. A stride of 97 keeps the pass cheap and still
    // includes the first byte.
    for (const Block& b : blocks)
      for (std::size_t i = 0; i < b.n; i += 97)
        ASSERT_EQ(static_cast<unsigned char>(b.at[i]), b.fill) << "seed " << seed;
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.at < b.at; });
    for (std::size_t j = 1; j < blocks.size(); ++j)
      ASSERT_GE(blocks[j].at, blocks[j - 1].at + blocks[j - 1].n) << "seed " << seed;
  }
}

// Chunks from the block cache (2 MiB on) and blocks of their own up to past
// twice the largest chunk keep their bytes and lie apart, in a fresh arena
// and in one whose chunks come back from the cache holding an earlier
// arena's bytes.
TEST(CellArena, MappedChunksKeepBlocksApartAndTheirBytes) {
  // Empties the cache so that round 0 starts with nothing kept. The arena of round 0 is destroyed
  // at the end of the loop body, which is what gives round 1 chunks to take back.
  release_kept_blocks();
  for (std::uint32_t round = 0; round < 2; ++round) {
    if (round == 1) {
      EXPECT_GT(kept_block_count(), 0u) << "the first arena's chunks are kept";
    }
    std::mt19937_64 rng(round + 1);
    CellArena arena;
    struct Block {
      std::byte* at;
      std::size_t n;
      unsigned char fill;
    };
    std::vector<Block> blocks;
    std::size_t total = 0;
    for (std::size_t j = 0; total < (std::size_t{14} << 20); ++j) {
      // Every 40th block, starting with the first, is between 400 KiB and almost 5.4 MiB; the
      // others are at most 4000 bytes and fill the space between.
      const std::size_t n = j % 40 == 0 ? (std::size_t{400} << 10) + rng() % (std::size_t{5} << 20) : 1 + rng() % 4000;
      std::byte* b = arena.allocate(n);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(double), 0u);
      const auto fill = static_cast<unsigned char>(rng());
      std::memset(b, fill, n);
      blocks.push_back({b, n, fill});
      total += n;
    }
    EXPECT_GE(arena.capacity_bytes(), total);
    for (const Block& b : blocks) {
      ASSERT_EQ(static_cast<unsigned char>(b.at[0]), b.fill);
      ASSERT_EQ(static_cast<unsigned char>(b.at[b.n - 1]), b.fill);
      // A stride just under 4096 puts at least one sample in every 4 KiB stretch. The last byte is
      // checked separately above because the stride usually steps past it.
      for (std::size_t i = 0; i < b.n; i += 4093) ASSERT_EQ(static_cast<unsigned char>(b.at[i]), b.fill);
    }
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.at < b.at; });
    for (std::size_t j = 1; j < blocks.size(); ++j) ASSERT_GE(blocks[j].at, blocks[j - 1].at + blocks[j - 1].n);
  }
  // Gives the kept chunks back, so tests that run later do not start with blocks from this one.
  release_kept_blocks();
}

TEST(PerImageEval, ArenaCellsCopyIntoOwnedOnes) {
  std::optional<PerImageEval> copy;
  PerImageEval moved;
  {
    CellArena arena;
    PerImageEval c(2, 3, 1, arena);
    // All four arrays are written before the cell is copied or compared, so the equality checks do
    // not depend on what the arena's bytes held before.
    for (auto& v : c.dt_scores()) v = 0.5;
    for (auto& v : c.gt_ignore()) v = 1;
    for (auto& v : c.dt_matched()) v = 1;
    for (auto& v : c.dt_ignore()) v = 0;
    // Three scores take 24 bytes, then come 1 ground-truth flag and two tables of 2 * 3 flags, 37
    // bytes in all, the same formula as for a cell that owns its memory.
    EXPECT_EQ(c.heap_bytes(), 3 * sizeof(double) + 1 + 2 * 6);
    copy.emplace(c);
    EXPECT_EQ(*copy, c);
    PerImageEval other = std::move(c);
    EXPECT_EQ(c.n_dets(), 0u);
    EXPECT_EQ(other, *copy);
    // Copied from the owned copy, not from the arena cell, and before the next line changes the
    // flag. After the scope ends both targets must still be readable.
    moved = *copy;
    copy->dt_ignore_row(1)[2] = 1;
    EXPECT_FALSE(other.is_ignored(1, 2));
  }
  // The arena is gone; the copies own their values.
  EXPECT_TRUE(copy->is_ignored(1, 2));
  EXPECT_TRUE(moved.is_matched(1, 2));
  EXPECT_EQ(moved.dt_scores()[2], 0.5);
  EXPECT_THROW(([] {
                 CellArena a;
                 PerImageEval(SIZE_MAX / 2, 4, 0, a);
               })(),
               std::length_error);
}

TEST(EvalGrid, TakenCellsAndStorageOutliveTheirGrid) {
  // 3,000 pairs of A = 2 cells of 20 detections under 10 thresholds: about
  // 3.4 MB of values, past the first chunk and many of the largest.
  constexpr std::size_t K = 3, A = 2, I = 1000, T = 10, D = 20;
  std::vector<PerImageEval> want;
  std::vector<PerImageEval> taken;
  std::optional<CellArena> storage;
  {
    CellArena arena;
    EvalGridBuilder b(K, A, I, false, false);
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t i = 0; i < I; ++i) {
        b.begin_pair(k, i);
        for (std::size_t a = 0; a < A; ++a) {
          PerImageEval c(T, D, 1, arena);
          // The tag is the running number of the cell, for example (1 * 1000 + 2) * 2 + 1 = 2005
          // for category 1, image 2, area 1. The steps of 0.001 add at most 0.019, so no two cells
          // share a score.
          const double tag = static_cast<double>((k * I + i) * A + a);
          for (std::size_t d = 0; d < D; ++d) c.dt_scores()[d] = tag + 0.001 * static_cast<double>(d);
          c.gt_ignore()[0] = static_cast<std::uint8_t>(i & 1);
          for (std::size_t j = 0; j < T * D; ++j) {
            c.dt_matched()[j] = static_cast<std::uint8_t>((j + i) % 3 == 0);
            c.dt_ignore()[j] = static_cast<std::uint8_t>((j + k) % 5 == 0);
          }
          // Copies the cell into memory of its own before the next line moves the original into
          // the builder. These copies are the reference once the grid and arena are gone.
          want.emplace_back(c);
          b.push_cell(std::move(c));
        }
      }
    // Cells pushed earlier point into the arena's chunks. Moving the arena hands over those chunks
    // without relocating them, so the pointers stay valid and the storage now lives as long as the
    // builder and its grid.
    b.adopt_storage(std::move(arena));
    EvalGrid g = std::move(b).finish();
    for (std::size_t p = 0; p < g.n_pairs(); ++p)
      for (std::size_t a = 0; a < A; ++a) taken.push_back(g.take_pair_cell(p, a));
    // A taken cell leaves an empty one behind in its slot: the slot is still found, but it holds
    // zero detections.
    EXPECT_EQ(g.pair_cell(0, 0).n_dets(), 0u);
    EXPECT_EQ(g.cell(K - 1, A - 1, I - 1)->n_dets(), 0u);
    // The storage must be taken as well, because the moved cells still read from the arena and the
    // grid would otherwise destroy it at the end of this scope.
    storage.emplace(g.take_storage());
    EXPECT_GT(storage->capacity_bytes(), 256u * 1024u * 4u);
  }
  // The grid is gone; the taken cells read the adopted storage.
  ASSERT_EQ(taken.size(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) ASSERT_EQ(taken[j], want[j]) << j;
}

TEST(EvalGridBuilder, PlacedBlocksAndCopiesThatOutliveTheirGrid) {
  // K = 2, A = 2, I = 3: pairs (0, 0), (0, 2), (1, 2); image 2's block holds
  // both of its pairs.
  CellArena arena;
  auto cells = [&](std::initializer_list<double> scores) {
    std::vector<PerImageEval> v;
    for (double s : scores) {
      PerImageEval c(1, 1, 0, arena);
      c.dt_scores()[0] = s;
      c.dt_matched()[0] = 0;
      c.dt_ignore()[0] = 0;
      v.push_back(std::move(c));
    }
    return v;
  };
  auto metas = [](std::size_t n) { return std::vector<CellMeta>(n); };
  const std::size_t img0[] = {0}, img2[] = {1, 2};
  {
    // Wrong record counts, and a pair placed twice (so another never is),
    // are internal failures.
    EvalGridBuilder c(2, 2, 3, true, false);
    // The first argument holds offsets into the pairs, so category 0 owns pairs 0 and 1 and
    // category 1 owns pair 2. The second is the number of blocks that will be placed.
    c.presize({0, 2, 3}, 2);
    // One pair needs two cells and, with metadata on, two records. The next calls vary one thing
    // each: a metadata record short, block 2 where only 0 and 1 exist, and image 3 where the axis
    // ends at 2.
    EXPECT_THROW(c.place_block(0, img0, 0, cells({1.0}), metas(2), {}), std::logic_error);
    EXPECT_THROW(c.place_block(0, img0, 0, cells({1.0, 1.5}), metas(1), {}), std::logic_error);
    EXPECT_THROW(c.place_block(2, img0, 0, cells({1.0, 1.5}), metas(2), {}), std::logic_error);
    EXPECT_THROW(c.place_block(0, img0, 3, cells({1.0, 1.5}), metas(2), {}), std::logic_error);
    // Placing pair 0 again leaves pair 2 without cells. Each call is consistent in itself, so the
    // error only comes to light when the grid is finished.
    const std::size_t twice[] = {0, 1};
    c.place_block(0, img0, 0, cells({1.0, 1.5}), metas(2), {});
    c.place_block(1, twice, 2, cells({2.0, 2.5, 3.0, 3.5}), metas(4), {});
    EXPECT_THROW(std::move(c).finish_presized(), std::logic_error);
    // Images out of order within a category.
    EvalGridBuilder d(1, 1, 3, false, false);
    d.presize({0, 2}, 2);
    const std::size_t first[] = {0}, second[] = {1};
    // Pair 0 gets image 2 and pair 1 gets image 1, so the images fall within category 0. This too
    // is detected at the finish, since blocks may be placed in any order.
    d.place_block(0, first, 2, cells({1.0}), {}, {});
    d.place_block(1, second, 1, cells({1.0}), {}, {});
    EXPECT_THROW(std::move(d).finish_presized(), std::logic_error);
  }
  EvalGridBuilder b(2, 2, 3, true, false);
  b.presize({0, 2, 3}, 2);
  // Block 1 goes in before block 0, as placement is by index and not by arrival. Its cells are
  // grouped by pair, so 2.0 and 2.5 belong to pair 1 and 3.0 and 3.5 to pair 2.
  b.place_block(1, img2, 2, cells({2.0, 2.5, 3.0, 3.5}), metas(4), {});
  b.place_block(0, img0, 0, cells({1.0, 1.5}), metas(2), {});
  b.adopt_storage(std::move(arena));
  std::optional<EvalGrid> g(std::move(b).finish_presized());
  EXPECT_EQ(g->cell(0, 1, 0)->dt_scores()[0], 1.5);
  EXPECT_EQ(g->cell(0, 0, 2)->dt_scores()[0], 2.0);
  EXPECT_EQ(g->cell(1, 1, 2)->dt_scores()[0], 3.5);
  EXPECT_NE(g->meta(1, 1, 2), nullptr);
  EvalGrid copy = *g;
  EvalGrid moved = std::move(*g);
  // Destroys the source grid after one copy and one move have been made from it. The copy must
  // hold its own values, while the moved grid must have taken the arena along.
  g.reset();
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(copy.cell(1, 0, 2)->dt_scores()[0], 3.0);
  EvalGrid assigned;
  assigned = copy;
  EXPECT_EQ(assigned, moved);
}

// Blocks of random (category, image) pairs, as the cell job leaves them:
// image j's block holds its pairs ascending by category.
struct CountedCase {
  std::size_t k, a, i;
  bool meta, ious;
  std::vector<ImageCells> blocks;
  // Runs parallel to the blocks: entry j is the image position of block j. The positions rise
  // strictly but may skip values.
  std::vector<std::uint32_t> images;
};

// The cells point into the arena passed in, so that arena has to outlive the returned case.
// Records are stored per pair in blocks of `a`, and an image may end up with a block that has no
// pairs.
CountedCase random_blocks(std::mt19937& rng, std::size_t k, std::size_t a, std::size_t i, bool meta, bool ious,
                          CellArena& arena) {
  CountedCase c{k, a, i, meta, ious, {}, {}};
  for (std::size_t img = 0; img < i; ++img) {
    if (rng() % 4 == 0) continue;  // an image position the pass left out
    ImageCells b;
    for (std::size_t cat = 0; cat < k; ++cat) {
      if (rng() % 3 == 0) continue;
      b.categories.push_back(static_cast<std::uint32_t>(cat));
      for (std::size_t r = 0; r < a; ++r) {
        const std::size_t d = rng() % 3;
        PerImageEval e(2, d, 1, arena);
        for (std::size_t p = 0; p < d; ++p) e.dt_scores()[p] = static_cast<double>(rng() % 100) / 7.0;
        for (auto& v : e.gt_ignore()) v = rng() & 1;
        for (auto& v : e.dt_matched()) v = rng() & 1;
        for (auto& v : e.dt_ignore()) v = rng() & 1;
        b.cells.push_back(std::move(e));
        if (meta) {
          CellMeta m;
          m.image_id = static_cast<std::int64_t>(img);
          m.category_id = static_cast<std::int64_t>(cat);
          m.max_det = r;
          b.metas.push_back(std::move(m));
        }
      }
      // The value names its pair, for example 42 for image 4 and category 2, so a matrix attached
      // to the wrong pair makes the grids differ.
      if (ious) b.ious.emplace_back(1, 1, static_cast<double>(img * 10 + cat));
    }
    c.blocks.push_back(std::move(b));
    c.images.push_back(static_cast<std::uint32_t>(img));
  }
  return c;
}

// The same pairs built one by one in category-major order.
EvalGrid built_pair_by_pair(const CountedCase& c) {
  EvalGridBuilder b(c.k, c.a, c.i, c.meta, c.ious);
  for (std::size_t cat = 0; cat < c.k; ++cat) {
    for (std::size_t j = 0; j < c.blocks.size(); ++j) {
      const ImageCells& blk = c.blocks[j];
      for (std::size_t r = 0; r < blk.n_pairs(); ++r) {
        // Scanning all blocks once per category turns image-major blocks into the category-major
        // order that the builder demands; images rise because the blocks do. The records of pair r
        // start at r * A.
        if (blk.categories[r] != cat) continue;
        b.begin_pair(cat, c.images[j]);
        for (std::size_t x = 0; x < c.a; ++x) {
          if (c.meta)
            b.push_cell(PerImageEval(blk.cells[r * c.a + x]), CellMeta(blk.metas[r * c.a + x]));
          else
            b.push_cell(PerImageEval(blk.cells[r * c.a + x]));
        }
        if (c.ious) b.set_retained_iou(OwnedMatrix<double>(blk.ious[r]));
      }
    }
  }
  return std::move(b).finish();
}

// Produces one row per run of consecutive blocks and one column per category, holding the number
// of pairs. The last run may be short: 9 blocks in runs of 2 give (9 + 1) / 2 = 5 rows, and block
// 5 counts in row 2. A run length of zero is not allowed here.
std::vector<std::size_t> counts_of(const CountedCase& c, std::size_t run) {
  const std::size_t runs = (c.blocks.size() + run - 1) / run;
  std::vector<std::size_t> out(runs * c.k, 0);
  for (std::size_t j = 0; j < c.blocks.size(); ++j)
    for (std::uint32_t cat : c.blocks[j].categories) ++out[(j / run) * c.k + cat];
  return out;
}

// Works on a copy of the blocks because placement consumes them, which lets the same case be
// placed again with another run length, pool or set of counts.
EvalGrid counted(const CountedCase& c, ThreadPool* pool, std::size_t run, std::span<const std::size_t> counts) {
  std::vector<ImageCells> blocks = c.blocks;
  EvalGridBuilder b(c.k, c.a, c.i, c.meta, c.ious);
  return std::move(b).place_counted(pool, std::move(blocks), c.images, run, counts);
}

TEST(EvalGridBuilder, CountedPlacementEqualsPairByPair) {
  ThreadPool pool(3, [](std::size_t n) { return "grid-test-" + std::to_string(n); });
  std::mt19937 rng(7);
  struct Shape {
    std::size_t k, a, i;
    bool meta, ious;
  };
  // The shapes cover each mix of metadata and matrices, plus two edge cases: no images at all, and
  // no area ranges, where pairs exist without any cell.
  const Shape shapes[] = {{3, 2, 9, false, false}, {5, 4, 40, true, false}, {1, 1, 6, false, true},
                          {4, 3, 17, true, true},  {6, 2, 0, false, false}, {2, 0, 5, true, false}};
  for (const Shape& sh : shapes) {
    CellArena arena;
    const CountedCase c = random_blocks(rng, sh.k, sh.a, sh.i, sh.meta, sh.ious, arena);
    const EvalGrid want = built_pair_by_pair(c);
    // Run length 1 gives each block its own row of counts, while 64 exceeds the largest image axis
    // here (40) and puts all blocks into a single run. The result must not depend on the choice.
    for (std::size_t run : {1, 2, 3, 7, 64}) {
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        const auto counts = counts_of(c, run);
        const EvalGrid got = counted(c, p, run, counts);
        EXPECT_EQ(got, want) << sh.k << "x" << sh.a << "x" << sh.i << " run " << run;
        EXPECT_EQ(got.n_pairs(), want.n_pairs());
        for (std::size_t cat = 0; cat < sh.k; ++cat) EXPECT_EQ(got.pair_end(cat), want.pair_end(cat));
        // A copy owns its cells and equals the original.
        EXPECT_EQ(EvalGrid(got), want);
      }
    }
  }
}

// Blocks whose lists lie in an arena the grid takes over, as the cell job
// leaves them: the grid equals the pair-by-pair one, moved, moved over a
// grid holding lists of its own, and copied; a refused placement drops
// them too (the sanitizers watch the lists outlive the blocks).
TEST(EvalGridBuilder, ListsHeldInAnArenaLiveAsLongAsTheGrid) {
  std::mt19937 rng(5);
  CellArena values;
  const CountedCase c = random_blocks(rng, 5, 3, 60, false, false, values);
  const EvalGrid want = built_pair_by_pair(c);
  const std::size_t run = 4;
  const auto counts = counts_of(c, run);
  auto arena_listed = [&](CellArena& lists) {
    std::vector<ImageCells> blocks;
    for (const ImageCells& b : c.blocks) {
      // Constructing the block with the arena makes its lists grow there. The capacity check below
      // confirms this, as otherwise the test would pass without exercising the arena.
      ImageCells& to = blocks.emplace_back(&lists);
      for (std::size_t r = 0; r < b.n_pairs(); ++r) {
        to.categories.push_back(b.categories[r]);
        for (std::size_t x = 0; x < c.a; ++x) to.cells.push_back(b.cells[r * c.a + x]);
      }
    }
    EXPECT_GT(lists.capacity_bytes(), 0u);
    return blocks;
  };
  auto grid = [&](std::span<const std::size_t> with_counts) {
    CellArena lists;
    std::vector<ImageCells> blocks = arena_listed(lists);
    EvalGridBuilder b(c.k, c.a, c.i, false, false);
    // The builder must own the list arena before the lambda returns, because the local arena dies
    // there while the grid still refers to lists inside it.
    b.adopt_lists(std::move(lists));
    return std::move(b).place_counted(nullptr, std::move(blocks), c.images, run, with_counts);
  };
  EvalGrid held = grid(counts);
  EXPECT_EQ(held, want);
  EvalGrid moved = std::move(held);
  EXPECT_EQ(moved, want);
  // Assigns over a grid that already holds an arena of lists, so the old cells and lists must be
  // dropped while the new ones are taken in.
  moved = grid(counts);
  EXPECT_EQ(moved, want);
  const EvalGrid copy(moved);
  // Replaces the source with an empty grid, which releases its lists, so the copy compared next
  // must not refer to them.
  moved = EvalGrid{};
  EXPECT_EQ(copy, want);
  auto bad = counts;
  // Every run now claims one more pair per category than it has. The exception leaves the lambda
  // after the arena was adopted, which exercises the cleanup on the failure path.
  for (auto& n : bad) n += 1;
  EXPECT_THROW(grid(bad), std::logic_error);
}

TEST(EvalGridBuilder, CountedPlacementRefusesInconsistentLayouts) {
  ThreadPool pool(2, [](std::size_t n) { return "grid-test-" + std::to_string(n); });
  std::mt19937 rng(11);
  CellArena arena;
  CountedCase c = random_blocks(rng, 4, 2, 30, true, false, arena);
  ASSERT_GE(c.blocks.size(), 4u);
  const std::size_t run = 3;
  auto counts = counts_of(c, run);
  // Finds an entry that is at least 1, so that subtracting one below gives a believable smaller
  // count and does not wrap around.
  std::size_t nonzero = 0;
  while (counts[nonzero] == 0) ++nonzero;
  for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
    // A run that claims a pair less or more than it holds.
    for (int delta : {-1, 1}) {
      auto bad = counts;
      bad[nonzero] = static_cast<std::size_t>(static_cast<long long>(bad[nonzero]) + delta);
      EXPECT_THROW(counted(c, p, run, bad), std::logic_error) << delta;
    }
    // Counts of another run length, and no run length at all.
    EXPECT_THROW(counted(c, p, run + 1, counts), std::logic_error);
    EXPECT_THROW(counted(c, p, 0, counts), std::logic_error);
    // Images out of order, or beyond the axis.
    CountedCase swapped = c;
    // Swaps only the positions and leaves the blocks where they are, so the image sequence falls
    // at one point. The assertion on at least 4 blocks guarantees that both entries exist.
    std::swap(swapped.images[1], swapped.images[2]);
    EXPECT_THROW(counted(swapped, p, run, counts), std::logic_error);
    CountedCase beyond = c;
    // The axis has length 30, so this position is one past the last valid 29. Changing the final
    // entry keeps the sequence ascending, which isolates the range check.
    beyond.images.back() = static_cast<std::uint32_t>(c.i);
    EXPECT_THROW(counted(beyond, p, run, counts), std::logic_error);
    // A block with a record missing.
    CountedCase short_block = c;
    for (auto& b : short_block.blocks) {
      if (b.n_pairs() > 0) {
        // The first block that has pairs loses one metadata record, so its count no longer equals
        // pairs times area ranges. Blocks without pairs are skipped because they have nothing to
        // remove.
        b.metas.pop_back();
        break;
      }
    }
    EXPECT_THROW(counted(short_block, p, run, counts), std::logic_error);
  }
}

// The stored-pair walk visits every pair once, with the records of the
// pair view, images ascending within each category; `image_major`: the
// visits also come image by image (a grid placed from image blocks).
void expect_stored_walk(const EvalGrid& g, bool image_major, const std::string& what) {
  std::vector<int> seen(g.n_pairs(), 0);
  // SIZE_MAX marks a category that has not been visited yet, so its first image is accepted
  // whatever its position.
  std::vector<std::size_t> last_image(g.n_categories(), SIZE_MAX);
  std::size_t prev_image = 0;
  g.for_each_stored_pair([&](std::size_t k, std::size_t image, const PerImageEval* cells, const CellMeta* metas,
                             const OwnedMatrix<double>* iou) {
    const auto p = g.find_pair(k, image);
    // A failed assertion leaves only this callback, not the whole walk. The pair then goes
    // uncounted and is reported again by the final loop.
    ASSERT_TRUE(p.has_value()) << what << " (" << k << ", " << image << ")";
    ++seen[*p];
    EXPECT_TRUE(last_image[k] == SIZE_MAX || last_image[k] < image) << what;
    last_image[k] = image;
    if (image_major) {
      EXPECT_GE(image, prev_image) << what;
    }
    prev_image = image;
    if (g.n_area_ranges() > 0) {
      // Compares addresses, not values: the walk must hand out the grid's own records. Without
      // area ranges a pair has no cell 0 to refer to, hence the condition around it.
      EXPECT_EQ(cells, &g.pair_cell(*p, 0)) << what;
      EXPECT_EQ(metas, g.pair_meta(*p, 0)) << what;
    }
    if (!g.meta_retained()) {
      EXPECT_EQ(metas, nullptr) << what;
    }
    EXPECT_EQ(iou, g.pair_iou(*p)) << what;
  });
  for (std::size_t p = 0; p < g.n_pairs(); ++p) EXPECT_EQ(seen[p], 1) << what << " pair " << p;
}

TEST(EvalGrid, StoredPairWalkCoversEveryPairInEachForm) {
  ThreadPool pool(3, [](std::size_t n) { return "grid-test-" + std::to_string(n); });
  std::mt19937 rng(23);
  struct Shape {
    std::size_t k, a, i;
    bool meta, ious;
  };
  const Shape shapes[] = {{3, 2, 9, false, false}, {5, 4, 40, true, true}, {1, 1, 6, false, true},
                          {6, 2, 0, false, false}, {2, 0, 5, true, true},  {7, 4, 300, true, true}};
  for (const Shape& sh : shapes) {
    CellArena arena;
    const CountedCase c = random_blocks(rng, sh.k, sh.a, sh.i, sh.meta, sh.ious, arena);
    const std::string what = std::to_string(sh.k) + "x" + std::to_string(sh.a) + "x" + std::to_string(sh.i);
    const EvalGrid seq = built_pair_by_pair(c);
    expect_stored_walk(seq, false, what + " pair by pair");
    expect_stored_walk(EvalGrid(seq), false, what + " copy");
    for (std::size_t run : {1, 4, 64}) {
      const EvalGrid got = counted(c, &pool, run, counts_of(c, run));
      // Only a grid placed directly from image blocks is held to image order. Pair-by-pair grids
      // and copies are checked just for full coverage and for rising images within each category.
      expect_stored_walk(got, true, what + " counted, run " + std::to_string(run));
      expect_stored_walk(EvalGrid(got), false, what + " copy of counted");
    }
  }
}

TEST(EvalGridBuilder, PlacedBlocksKeepTheirMatricesAndWalkInImageOrder) {
  // K = 2, A = 1, I = 4: image 3's block is placed first, image 1's last,
  // image 2 holds no pair; pair (k, i) carries a matrix holding 10k + i.
  CellArena arena;
  auto cells = [&](std::size_t n) {
    std::vector<PerImageEval> v;
    for (std::size_t j = 0; j < n; ++j) v.emplace_back(1, 0, 0, arena);
    return v;
  };
  auto mats = [](std::initializer_list<double> vs) {
    std::vector<OwnedMatrix<double>> v;
    for (double x : vs) v.emplace_back(1, 1, x);
    return v;
  };
  EvalGridBuilder b(2, 1, 4, true, true);
  // Category 0: images 1, 3; category 1: images 0, 1, 3.
  b.presize({0, 2, 5}, 4);
  // These are pair positions under the offsets above: 0 and 1 are category 0 with images 1 and 3,
  // and 2, 3 and 4 are category 1 with images 0, 1 and 3. Image 3 therefore fills positions 1 and
  // 4.
  const std::size_t img3[] = {1, 4}, img0[] = {2}, empty[] = {0}, img1[] = {0, 3};
  b.place_block(0, img3, 3, cells(2), std::vector<CellMeta>(2), mats({3.0, 13.0}));
  b.place_block(1, img0, 0, cells(1), std::vector<CellMeta>(1), mats({10.0}));
  // An image without pairs still takes up one of the four announced blocks. The span has length
  // zero over a one-element array, since C++ has no arrays of length zero.
  b.place_block(2, std::span<const std::size_t>(empty, 0), 2, {}, {}, {});
  b.place_block(3, img1, 1, cells(2), std::vector<CellMeta>(2), mats({1.0, 11.0}));
  b.adopt_storage(std::move(arena));
  const EvalGrid g = std::move(b).finish_presized();
  expect_stored_walk(g, true, "placed");
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i : {0, 1, 3})
      if (const OwnedMatrix<double>* m = g.retained_iou(k, i)) {
        EXPECT_EQ((*m)(0, 0), static_cast<double>(10 * k + i));
      }
  // The loop above passes over a missing matrix, so the one combination that has no pair, category
  // 0 with image 0, is pinned here.
  EXPECT_EQ(g.retained_iou(0, 0), nullptr);
  EvalGrid copy = g;
  EXPECT_EQ(copy, g);
  // A matrix taken out leaves an empty one behind, in both walks.
  auto taken = copy.take_pair_iou(*copy.find_pair(1, 3));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)(0, 0), 13.0);
  // The pair keeps its entry, so the lookup returns an empty matrix and not null. Equality takes
  // the matrices into account, which is why the copy now differs from its source.
  EXPECT_TRUE(copy.retained_iou(1, 3)->empty());
  EXPECT_FALSE(copy == g);
}

}  // namespace
}  // namespace tolmark
