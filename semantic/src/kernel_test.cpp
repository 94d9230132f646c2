#include "semantic/src/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>

#include "semantic/src/test_util.hpp"

namespace tolmark {
namespace {

using semantic_testing::random_pair;
using semantic_testing::reference_counts;
using semantic_testing::reference_skipped;

using Ignore = std::optional<std::uint32_t>;

TEST(ConfusionKernel, CountsPairsAndSkipsIgnoredOrOutOfRangeGroundTruth) {
  ConfusionAccumulator acc(3);
  std::vector<std::uint32_t> gt = {0, 1, 255}, dt = {0, 2, 1};
  accumulate_confusion_u32(gt, dt, std::nullopt, acc);
  EXPECT_EQ(acc.counts, (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 1, 0, 0, 0}));

  // The ignore label applies to the ground truth only.
  ConfusionAccumulator ig(3);
  std::vector<std::uint8_t> g8 = {255, 2, 0}, d8 = {1, 0, 0};
  accumulate_confusion_u8(g8, d8, 255u, ig);
  EXPECT_EQ(ig.at(2, 0), 1u);
  EXPECT_EQ(ig.at(0, 0), 1u);
  ConfusionAccumulator ig0(3);
  accumulate_confusion_u8(g8, d8, 0u, ig0);
  EXPECT_EQ(ig0.at(2, 0), 1u);  // a predicted 0 still counts
  EXPECT_EQ(ig0.at(0, 0), 0u);

  // Sixteen identical pixels of class 4: two uniform words.
  ConfusionAccumulator u(5);
  std::vector<std::uint8_t> four(16, 4);
  accumulate_confusion_u8(four, four, std::nullopt, u);
  EXPECT_EQ(u.counts[4 * 6], 16u);

  // Empty sequences change nothing.
  ConfusionAccumulator e(2);
  accumulate_confusion_u8({}, {}, std::nullopt, e);
  EXPECT_EQ(e, ConfusionAccumulator(2));
}

TEST(ConfusionKernel, WideIgnoreLabelsNeverMatchNarrowData) {
  std::vector<std::uint8_t> g = {44, 44, 44, 44, 44, 44, 44, 44, 44, 1};
  std::vector<std::uint8_t> d = {44, 44, 44, 44, 44, 44, 44, 44, 44, 1};
  ConfusionAccumulator a(256), b(256);
  accumulate_confusion_u8(g, d, 300u, a);  // 300 = 44 + 256: must not wrap to 44
  accumulate_confusion_u8(g, d, std::nullopt, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.at(44, 44), 9u);
  std::vector<std::uint16_t> g16 = {4464, 7}, d16 = {4464, 7};
  ConfusionAccumulator c(8);
  accumulate_confusion_u16(g16, d16, 4464u + 65536u, c);
  EXPECT_EQ(c.at(7, 7), 1u);
}

class WordKernel : public ::testing::TestWithParam<std::tuple<std::uint32_t, Ignore>> {};

INSTANTIATE_TEST_SUITE_P(ClassesAndIgnore, WordKernel,
                         ::testing::Combine(::testing::Values(1u, 3u, 256u),
                                            ::testing::Values(Ignore{}, Ignore{0u}, Ignore{255u},
                                                              Ignore{300u})));

// The word kernel equals the rule on lengths 0 to 40 (every tail length, up
// to five words) and on long maps, with values above n in both maps.
TEST_P(WordKernel, EqualsTheRule) {
  const auto [n, ignore] = GetParam();
  std::mt19937 rng(n * 7 + ignore.value_or(999));
  std::vector<std::size_t> lengths;
  for (std::size_t l = 0; l <= 40; ++l) lengths.push_back(l);
  lengths.insert(lengths.end(), {1000, 4099, 65543});
  for (std::size_t len : lengths) {
    for (std::uint32_t hi : {std::min(n + 2, 256u), 256u}) {
      for (int rep = 0; rep < (n == 256 ? 1 : 3); ++rep) {
        auto [gt, dt] = random_pair<std::uint8_t>(len, hi, rng);
        ConfusionAccumulator acc(n);
        accumulate_confusion_u8(gt, dt, ignore, acc);
        ASSERT_EQ(acc.counts, reference_counts(gt, dt, ignore, n)) << "len " << len;
        ASSERT_EQ(acc.skipped, reference_skipped(gt, dt, ignore, n)) << "len " << len;
        // The dispatcher and a widened u32 count give the same.
        ConfusionAccumulator via(n), wide(n);
        accumulate_confusion(LabelView(std::span<const std::uint8_t>(gt)),
                             LabelView(std::span<const std::uint8_t>(dt)), ignore, via);
        auto g32 = widen_label_map(std::span<const std::uint8_t>(gt));
        auto d32 = widen_label_map(std::span<const std::uint8_t>(dt));
        accumulate_confusion_u32(g32, d32, ignore, wide);
        ASSERT_EQ(via, acc);
        ASSERT_EQ(wide, acc);
      }
    }
  }
}

class TableKernel : public ::testing::TestWithParam<std::tuple<std::uint32_t, Ignore>> {};

// n 31 keeps four copies of its table, 32 one; 19 is the Cityscapes count,
// 300 a matrix wider than any byte; ignore 300 ignores nothing in bytes.
INSTANTIATE_TEST_SUITE_P(ClassesAndIgnore, TableKernel,
                         ::testing::Combine(::testing::Values(1u, 19u, 31u, 32u, 256u, 300u),
                                            ::testing::Values(Ignore{}, Ignore{0u}, Ignore{18u},
                                                              Ignore{255u}, Ignore{300u})));

// Around the length at which the counting moves to the narrow table, and
// with the narrow counters summed every word, every few words (an interval
// not a whole number of words) or a few times a call rather than once, the kernel still equals the rule.
TEST_P(TableKernel, EqualsTheRuleAcrossTheSwitchAndTheSums) {
  const auto [n, ignore] = GetParam();
  std::mt19937 rng(n * 31 + ignore.value_or(77));
  const std::size_t at = u8_table_min_pixels(n);
  ASSERT_GT(at, 8u);
  for (std::size_t len : {at - 1, at, at + 13, 3 * at + 5}) {
    for (std::uint32_t hi : {std::min(n + 2, 256u), 256u}) {
      auto [gt, dt] = random_pair<std::uint8_t>(len, hi, rng);
      const auto want = reference_counts(gt, dt, ignore, n);
      ConfusionAccumulator acc(n);
      accumulate_confusion_u8(gt, dt, ignore, acc);
      ASSERT_EQ(acc.counts, want) << "len " << len;
      ASSERT_EQ(acc.skipped, reference_skipped(gt, dt, ignore, n)) << "len " << len;
      for (std::size_t chunk : {std::size_t{8}, at / 64 + 3, at / 3 + 8}) {
        if (chunk == 8 && at > 40000) continue;  // a sum of 66049 cells every word: too slow
        ConfusionAccumulator part(n);
        accumulate_confusion_u8_chunked(gt, dt, ignore, part, chunk);
        ASSERT_EQ(part.counts, want) << "len " << len << " chunk " << chunk;
        ASSERT_EQ(part.skipped, acc.skipped) << "len " << len << " chunk " << chunk;
      }
    }
  }
}

// Long uniform runs of one pair (whole words added at once) and runs of one
// mixed pair, where the copies of the table share the increments.
TEST(ConfusionKernel, TableCountsRunsOfOnePair) {
  const std::size_t len = u8_table_min_pixels(19) + 4101;
  std::vector<std::uint8_t> g(len, 7), d(len, 7);
  for (std::size_t i = len / 2; i < len; ++i) d[i] = 3;
  g[5] = 200;  // out of range: not counted
  ConfusionAccumulator acc(19);
  accumulate_confusion_u8(g, d, 255u, acc);
  EXPECT_EQ(acc.at(7, 7), len / 2 - 1);
  EXPECT_EQ(acc.at(7, 3), len - len / 2);
  EXPECT_EQ(std::accumulate(acc.counts.begin(), acc.counts.end(), std::uint64_t{0}), len - 1);
}

// Maps of runs of a chosen length each, on both sides independently.
std::vector<std::uint8_t> runs_of(std::size_t len, int lo, int hi, std::uint32_t values, std::mt19937& rng) {
  std::vector<std::uint8_t> v(len);
  std::uniform_int_distribution<int> run(lo, hi);
  std::uniform_int_distribution<std::uint32_t> val(0, values - 1);
  for (std::size_t i = 0; i < len;) {
    const auto x = static_cast<std::uint8_t>(val(rng));
    for (int k = run(rng); k > 0 && i < len; --k, ++i) v[i] = x;
  }
  return v;
}

// copy_byte_pairs copies the pairs exactly and its masks count as the
// counter's own: from the first pixel and from a few pixels in (the copy of
// a piece of a map), and through the counter's own masks when the counter's
// next sum falls inside the pairs.
void expect_copied_and_counted(const std::vector<std::uint8_t>& gt, const std::vector<std::uint8_t>& dt,
                               Ignore ignore, std::uint32_t n, bool portable) {
  const KernelChoice kernels = portable ? KernelChoice::Portable : KernelChoice::Best;
  for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
    if (from > gt.size()) continue;
    const std::size_t len = gt.size() - from;
    std::vector<std::uint8_t> gc(len + 1, 0xAB), dc(len + 1, 0xCD);
    std::vector<std::uint64_t> starts(byte_pair_start_words(len) + 1, 0x5A5A);
    copy_byte_pairs(gt.data() + from, dt.data() + from, len, gc.data(), dc.data(), starts.data(), kernels);
    ASSERT_TRUE(std::equal(gc.begin(), gc.end() - 1, gt.begin() + static_cast<std::ptrdiff_t>(from)));
    ASSERT_TRUE(std::equal(dc.begin(), dc.end() - 1, dt.begin() + static_cast<std::ptrdiff_t>(from)));
    ASSERT_EQ(gc.back(), 0xAB);
    ASSERT_EQ(dc.back(), 0xCD);
    ASSERT_EQ(starts.back(), 0x5A5Au) << "a mask past the last block";
    const std::vector<std::uint8_t> g(gc.begin(), gc.end() - 1), d(dc.begin(), dc.end() - 1);
    const auto want = reference_counts(g, d, ignore, n);
    for (std::size_t chunk : {U8_CHUNK_PIXELS, std::size_t{100}}) {
      if (chunk == 100 && (len <= 100 || n > 32)) continue;  // a sum of a wide table every 100 pixels: too slow
      ConfusionAccumulator acc(n);
      U8Counter c(acc, ignore, chunk, kernels);
      c.add_with_starts(gc.data(), dc.data(), starts.data(), len);
      c.finish();
      ASSERT_EQ(acc.counts, want) << "portable " << portable << " len " << len << " chunk " << chunk;
      ASSERT_EQ(acc.skipped, reference_skipped(g, d, ignore, n)) << "portable " << portable << " len " << len;
    }
  }
}

// copy_pairs_as_cells writes each pair's cell and masks that count as the
// rule, from the first pixel and from a few in, with the counter summing
// inside the pairs too; nothing past the last pixel or mask is written.
template <class G, class D>
void expect_cells_counted(const std::vector<G>& gt, const std::vector<D>& dt, Ignore ignore, std::uint32_t n,
                          bool portable) {
  const KernelChoice kernels = portable ? KernelChoice::Portable : KernelChoice::Best;
  const auto code = pair_cell_code(n, ignore);
  ASSERT_EQ(code.has_value(), n <= MAX_CELL_CLASSES);
  if (!code) return;
  for (std::size_t from : {std::size_t{0}, std::size_t{3}}) {
    if (from > gt.size()) continue;
    const std::size_t len = gt.size() - from;
    std::vector<std::uint16_t> cells(len + 1, 0xABCD);
    std::vector<std::uint64_t> starts(byte_pair_start_words(len) + 1, 0x5A5A);
    copy_pairs_as_cells(gt.data() + from, dt.data() + from, len, *code, cells.data(), starts.data(), kernels);
    ASSERT_EQ(cells.back(), 0xABCD);
    ASSERT_EQ(starts.back(), 0x5A5Au) << "a mask past the last block";
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint32_t g = gt[from + i], d = dt[from + i];
      // Ignored pixels in row n + 1, other ground truths out of range in row n.
      const std::uint32_t row = ignore && *ignore == g ? n + 1 : g < n ? g : n;
      ASSERT_EQ(cells[i], row * (n + 1) + std::min(d, n)) << "pixel " << i << " portable " << portable;
    }
    const std::vector<std::uint32_t> g(gt.begin() + static_cast<std::ptrdiff_t>(from), gt.end());
    const std::vector<std::uint32_t> d(dt.begin() + static_cast<std::ptrdiff_t>(from), dt.end());
    const auto want = reference_counts(g, d, ignore, n);
    for (std::size_t chunk : {U8_CHUNK_PIXELS, std::size_t{100}}) {
      if (chunk == 100 && (len <= 100 || n > 32)) continue;  // a sum of a wide table every 100 pixels: too slow
      ConfusionAccumulator acc(n);
      U8Counter c(acc, ignore, chunk, kernels);
      c.add_cells(cells.data(), starts.data(), len);
      c.finish();
      ASSERT_EQ(acc.counts, want) << "portable " << portable << " len " << len << " chunk " << chunk;
      ASSERT_EQ(acc.skipped, reference_skipped(g, d, ignore, n)) << "portable " << portable << " len " << len;
    }
  }
}

// The u8 kernel finds run starts 64 pixels at a time and counts a block of
// more than 24 starts pixel by pixel: every run length from noise to
// runs longer than a block, lengths around the block and every tail, and
// blocks of exactly 23 to 26 starts, on the machine's code and the portable
// one, equal the rule.
TEST(U8Runs, EveryRunShapeAndBlockDensityEqualsTheRule) {
  for (bool portable : {false, true}) {
    const KernelChoice kernels = portable ? KernelChoice::Portable : KernelChoice::Best;
    std::mt19937 rng(portable ? 5 : 6);
    std::vector<std::size_t> lengths;
    for (std::size_t l = 0; l <= 200; l += (l < 70 ? 1 : 7)) lengths.push_back(l);
    lengths.insert(lengths.end(), {4095, 4096, 4097, 65536 + 13});
    const std::pair<int, int> shapes[] = {{1, 1}, {1, 3}, {2, 3}, {5, 30}, {40, 90}, {64, 64}, {63, 65}, {200, 700}};
    for (std::uint32_t n : {19u, 255u, 256u})
      for (Ignore ignore : {Ignore{}, Ignore{255u}, Ignore{3u}})
        for (auto [lo, hi] : shapes)
          for (std::size_t len : lengths) {
            // The wide tables on fewer lengths: each is a 256 KiB matrix.
            if (n != 19 && len % 64 > 2 && len % 64 < 62 && len < 4000) continue;
            const auto gt = runs_of(len, lo, hi, n == 19 ? 21 : 256, rng);
            const auto dt = runs_of(len, std::max(1, lo / 2), hi, n == 19 ? 21 : 256, rng);
            ConfusionAccumulator acc(n);
            accumulate_confusion_u8(gt, dt, ignore, acc, kernels);
            ASSERT_EQ(acc.counts, reference_counts(gt, dt, ignore, n))
                << "portable " << portable << " runs " << lo << "-" << hi << " len " << len;
            U8Counter c(acc, ignore, U8_CHUNK_PIXELS, kernels);
            c.add(gt.data(), dt.data(), len);
            c.add(gt.data(), dt.data(), len);
            c.finish();
            auto thrice = reference_counts(gt, dt, ignore, n);
            for (auto& x : thrice) x *= 3;
            ASSERT_EQ(acc.counts, thrice) << "counter, len " << len;
            // The wide tables on the long maps only.
            if (n == 19 || len > 4000) expect_copied_and_counted(gt, dt, ignore, n, portable);
            if (n == 19) expect_cells_counted(gt, dt, ignore, n, portable);
          }
    // Blocks of exactly k starts: the prediction constant, the ground truth
    // changing at k chosen pixels of each 64-pixel block after the first.
    for (int k : {0, 1, 23, 24, 25, 26, 63, 64})
      for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{37}}) {
        const std::size_t len = 1 + offset + 64 * 9;
        std::vector<std::uint8_t> gt(len, 0), dt(len, 4);
        std::uint8_t v = 0;
        std::vector<int> at(64);
        std::iota(at.begin(), at.end(), 0);
        for (std::size_t b = 0; b < 9; ++b) {
          std::shuffle(at.begin(), at.end(), rng);
          std::vector<bool> starts(64, false);
          for (int j = 0; j < k; ++j) starts[static_cast<std::size_t>(at[static_cast<std::size_t>(j)])] = true;
          for (std::size_t j = 0; j < 64; ++j) {
            const std::size_t p = 1 + offset + 64 * b + j;
            if (starts[j]) v = static_cast<std::uint8_t>((v + 1) % 19);
            gt[p] = v;
          }
        }
        ConfusionAccumulator acc(19);
        accumulate_confusion_u8(gt, dt, 18u, acc, kernels);
        ASSERT_EQ(acc.counts, reference_counts(gt, dt, Ignore{18u}, 19)) << "starts " << k;
        expect_copied_and_counted(gt, dt, Ignore{18u}, 19, portable);
        expect_cells_counted(gt, dt, Ignore{18u}, 19, portable);
      }
  }
}

// 16- and 32-bit maps narrowed to bytes when n <= 255 (values at and past
// 255 all count as out of range), read as they are at 256; blocks of 4096
// and their tails, on the machine's code and the portable one.
TEST(WideMaps, NarrowedOrNotEqualTheRule) {
  for (bool portable : {false, true}) {
    const KernelChoice kernels = portable ? KernelChoice::Portable : KernelChoice::Best;
    std::mt19937 rng(portable ? 9 : 10);
    const std::uint32_t odd[] = {0, 1, 254, 255, 256, 257, 4464, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};
    for (std::uint32_t n : {19u, 254u, 255u, 256u, 300u})
      for (Ignore ignore : {Ignore{}, Ignore{254u}, Ignore{255u}, Ignore{65535u}, Ignore{4464u + 65536u}})
        for (std::size_t len : {std::size_t{1}, std::size_t{31}, std::size_t{4095}, std::size_t{4096},
                                std::size_t{4097}, std::size_t{8193}, std::size_t{20011}}) {
          auto [g8, d8] = random_pair<std::uint8_t>(len, std::min(n + 2, 256u), rng);
          std::vector<std::uint32_t> g32(g8.begin(), g8.end()), d32(d8.begin(), d8.end());
          for (std::size_t i = 0; i < len; i += 1 + rng() % 29) g32[i] = odd[rng() % 11];
          for (std::size_t i = 0; i < len; i += 1 + rng() % 31) d32[i] = odd[rng() % 11];
          std::vector<std::uint16_t> g16(len), d16(len);
          for (std::size_t i = 0; i < len; ++i) {
            g16[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(g32[i], 65535));
            d16[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(d32[i], 65535));
          }
          const auto want32 = reference_counts(g32, d32, ignore, n);
          ConfusionAccumulator a32(n), a16(n), mixed(n);
          accumulate_confusion(LabelView(std::span<const std::uint32_t>(g32)),
                               LabelView(std::span<const std::uint32_t>(d32)), ignore, a32, kernels);
          ASSERT_EQ(a32.counts, want32) << "u32 n " << n << " len " << len;
          ASSERT_EQ(a32.skipped, reference_skipped(g32, d32, ignore, n)) << "u32 n " << n << " len " << len;
          accumulate_confusion(LabelView(std::span<const std::uint16_t>(g16)),
                               LabelView(std::span<const std::uint16_t>(d16)), ignore, a16, kernels);
          ASSERT_EQ(a16.counts, reference_counts(g16, d16, ignore, n)) << "u16 n " << n << " len " << len;
          ASSERT_EQ(a16.skipped, reference_skipped(g16, d16, ignore, n)) << "u16 n " << n << " len " << len;
          accumulate_confusion(LabelView(std::span<const std::uint8_t>(g8)),
                               LabelView(std::span<const std::uint32_t>(d32)), ignore, mixed, kernels);
          std::vector<std::uint32_t> g8w(g8.begin(), g8.end());
          ASSERT_EQ(mixed.counts, reference_counts(g8w, d32, ignore, n)) << "u8/u32 n " << n << " len " << len;
          ASSERT_EQ(mixed.skipped, reference_skipped(g8w, d32, ignore, n)) << "u8/u32 n " << n << " len " << len;
          expect_cells_counted(g32, d32, ignore, n, portable);
          expect_cells_counted(g16, d16, ignore, n, portable);
          expect_cells_counted(g8, d32, ignore, n, portable);
          expect_cells_counted(g16, d8, ignore, n, portable);
          std::vector<std::uint8_t> narrow(len);
          narrow_labels(g32.data(), len, narrow.data(), kernels);
          for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(narrow[i], std::min<std::uint32_t>(g32[i], 255));
          narrow_labels(g16.data(), len, narrow.data(), kernels);
          for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(narrow[i], std::min<std::uint16_t>(g16[i], 255));
        }
  }
}

TEST(ConfusionKernel, UnequalLengthsCountTheCommonPrefix) {
  std::vector<std::uint8_t> g(21, 1), d(13, 1);
  ConfusionAccumulator a(2);
  accumulate_confusion_u8(g, d, std::nullopt, a);
  EXPECT_EQ(a.at(1, 1), 13u);
}

TEST(ConfusionKernel, MixedWidthsEqualTheU32Path) {
  std::mt19937 rng(5);
  for (std::size_t len : {0u, 1u, 9u, 333u}) {
    auto [g16, d16] = random_pair<std::uint16_t>(len, 70000 % 65536, rng);
    auto [g32, d32] = random_pair<std::uint32_t>(len, 300, rng);
    auto [g8, d8] = random_pair<std::uint8_t>(len, 256, rng);
    const std::vector<LabelView> gts = {std::span<const std::uint8_t>(g8),
                                        std::span<const std::uint16_t>(g16),
                                        std::span<const std::uint32_t>(g32)};
    const std::vector<LabelView> dts = {std::span<const std::uint8_t>(d8),
                                        std::span<const std::uint16_t>(d16),
                                        std::span<const std::uint32_t>(d32)};
    for (const auto& g : gts)
      for (const auto& d : dts)
        for (Ignore ig : {Ignore{}, Ignore{7u}, Ignore{65543u}}) {
          ConfusionAccumulator got(300), want(300);
          accumulate_confusion(g, d, ig, got);
          auto wg = widen_label_map(g), wd = widen_label_map(d);
          ASSERT_EQ(wg.size(), label_size(g));
          accumulate_confusion_u32(wg, wd, ig, want);
          ASSERT_EQ(got, want) << label_bits(g) << " x " << label_bits(d);
          ASSERT_EQ(got.counts, reference_counts(wg, wd, ig, 300));
        }
  }
}

TEST(ConfusionKernel, OwnedLabelMapsCarryTheirWidth) {
  SemanticLabelMap g{std::vector<std::uint16_t>{1, 2, 2}};
  SemanticLabelMap d{std::vector<std::uint32_t>{1, 2, 0}};
  SemanticLabelMap b{std::vector<std::uint8_t>{}};
  EXPECT_EQ(g.bits(), 16u);
  EXPECT_EQ(d.bits(), 32u);
  EXPECT_EQ(b.bits(), 8u);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(label_bits(g.view()), 16u);
  ConfusionAccumulator acc(3);
  accumulate_confusion(g.view(), d.view(), std::nullopt, acc);
  EXPECT_EQ(acc.counts, (std::vector<std::uint64_t>{0, 0, 0, 0, 1, 0, 1, 0, 1}));
}

TEST(ConfusionKernel, ClassCountIsCheckedBeforeAllocating) {
  EXPECT_TRUE(check_n_classes(1).ok());
  EXPECT_TRUE(check_n_classes(8192).ok());
  for (std::uint32_t n : {0u, 8193u, 65536u, 4294967295u}) {
    auto r = ConfusionAccumulator::create(n);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind(), SemanticError::Kind::InvalidConfig);
  }
  EXPECT_EQ(check_n_classes(100000).error().text(),
            "invalid semantic configuration: n_classes=100000 needs 10000000000 confusion "
            "counters, more than the 67108864 (n_classes <= 8192) a confusion matrix may hold");
  EXPECT_EQ(check_n_classes(0).error().text(),
            "invalid semantic configuration: n_classes must be at least 1");
}

template <class T>
struct Items {
  std::vector<std::pair<std::vector<T>, std::vector<T>>> maps;
  std::vector<PairItem<T>> pairs;
  std::vector<BatchItem<T>> batch;
  std::vector<CollectItem> collect;
  std::vector<std::uint64_t> total;
};

template <class T>
Items<T> make_items(std::size_t count, std::uint32_t n, Ignore ig, std::mt19937& rng) {
  Items<T> it;
  std::uniform_int_distribution<std::size_t> len(0, 3000);
  for (std::size_t i = 0; i < count; ++i) it.maps.push_back(random_pair<T>(len(rng), n + 3, rng));
  it.total.assign(std::size_t{n} * n, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [g, d] = it.maps[i];
    it.pairs.push_back({g, d});
    it.batch.push_back({static_cast<std::int64_t>(i) - 5, g, d});
    it.collect.push_back({static_cast<std::int64_t>(i) * 3, std::span<const T>(g), std::span<const T>(d)});
    auto r = reference_counts(g, d, ig, n);
    for (std::size_t k = 0; k < r.size(); ++k) it.total[k] += r[k];
  }
  return it;
}

template <class T>
void check_folds(ThreadPool* pool, std::size_t count) {
  std::mt19937 rng(static_cast<std::uint32_t>(count * 13 + sizeof(T)));
  const std::uint32_t n = 11;
  const Ignore ig = 2u;
  Items<T> it = make_items<T>(count, n, ig, rng);
  ConfusionAccumulator pf = confusion_pair_fold(pool, std::span<const PairItem<T>>(it.pairs), ig, n);
  EXPECT_EQ(pf.counts, it.total);
  EXPECT_EQ(pf.n_classes, n);
  ConfusionAccumulator cb = count_batch(pool, std::span<const BatchItem<T>>(it.batch), ig, n);
  EXPECT_EQ(cb.counts, it.total);
  EXPECT_TRUE(validate_batch(std::span<const BatchItem<T>>(it.batch)).ok());
  auto per = collect_confusion(pool, it.collect, ig, n);
  ASSERT_EQ(per.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(per[i].first, static_cast<std::int64_t>(i) * 3);
    EXPECT_EQ(per[i].second.counts,
              reference_counts(it.maps[i].first, it.maps[i].second, ig, n));
  }
}

TEST(ConfusionFolds, PooledEqualsSequentialAcrossSplitCounts) {
  ThreadPool pool(3, [](std::size_t i) { return "sem-test-" + std::to_string(i); });
  // 1 item (no split), fewer items than splits, and more than 8 per worker.
  for (std::size_t count : {0u, 1u, 2u, 5u, 24u, 61u}) {
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
      check_folds<std::uint8_t>(p, count);
      check_folds<std::uint16_t>(p, count);
      check_folds<std::uint32_t>(p, count);
    }
  }
  std::mt19937 rng(3);
  Items<std::uint32_t> it = make_items<std::uint32_t>(40, 6, std::nullopt, rng);
  ConfusionAccumulator acc(6);
  acc.counts[0] = 1000;  // counts are added to what is there
  count_confusion_parallel(&pool, it.pairs, std::nullopt, acc);
  it.total[0] += 1000;
  EXPECT_EQ(acc.counts, it.total);
}

TEST(ConfusionFolds, SplitsStayWithinTheMatrixBudget) {
  ThreadPool pool(4, [](std::size_t i) { return "sem-split-" + std::to_string(i); });
  EXPECT_EQ(fold_splits(nullptr, 100, 19), 1u);
  EXPECT_EQ(fold_splits(&pool, 100, 19), 32u);
  EXPECT_EQ(fold_splits(&pool, 5, 19), 5u);
  EXPECT_EQ(fold_splits(&pool, 100, 8192), 2u);  // 512 MiB matrices
  EXPECT_EQ(fold_splits(&pool, 100, 4096), 8u);
}

TEST(ConfusionFolds, BatchValidationNamesTheFirstBadItem) {
  std::vector<std::uint8_t> a(5), b(4), c(3);
  std::vector<BatchItem<std::uint8_t>> items = {{1, a, a}, {9, a, b}, {-4, c, a}};
  auto st = validate_batch(std::span<const BatchItem<std::uint8_t>>(items));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "semantic shape mismatch on image_id=9: gt=(1, 5), dt=(1, 4)");
}

// The refusal names the first prediction out of range under a counted
// ground truth and counts them; ignored and out-of-range ground truths
// do not take part.
TEST(ConfusionKernel, PredictionOutOfRangeNamesTheFirstValueAndCounts) {
  const std::vector<std::uint8_t> gt = {0, 255, 1, 9, 1, 2, 0};
  const std::vector<std::uint16_t> dt = {0, 300, 7, 300, 4, 2, 300};
  auto e = prediction_out_of_range(5, LabelView(std::span<const std::uint8_t>(gt)),
                                   LabelView(std::span<const std::uint16_t>(dt)), 255u, 3);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, SemanticError(SemanticError::PredictionOutOfRange{5, 7, 3, 3}));
  const std::vector<std::uint16_t> fine = {0, 300, 1, 300, 1, 2, 0};
  EXPECT_FALSE(prediction_out_of_range(5, LabelView(std::span<const std::uint8_t>(gt)),
                                       LabelView(std::span<const std::uint16_t>(fine)), 255u, 3));
  ConfusionAccumulator acc(3);
  accumulate_confusion(LabelView(std::span<const std::uint8_t>(gt)), LabelView(std::span<const std::uint16_t>(dt)),
                       255u, acc);
  EXPECT_EQ(acc.skipped, (SkippedPixels{3, 1}));
}

TEST(SemanticErrorText, EveryKind) {
  using E = SemanticError;
  EXPECT_EQ(E::flat_shape_mismatch(-4, 1, std::uint64_t{1} << 32 | 7).text(),
            "semantic shape mismatch on image_id=-4: gt=(1, 1), dt=(1, 7)");
  EXPECT_EQ(E(E::ShapeMismatch{3, {480, 640}, {480, 641}}).text(),
            "semantic shape mismatch on image_id=3: gt=(480, 640), dt=(480, 641)");
  EXPECT_EQ(E(E::MissingPrediction{-2}).text(), "missing prediction for image_id=-2");
  EXPECT_EQ(E(E::EmptyDataset{}).text(), "semantic dataset is empty: no images to evaluate");
  EXPECT_EQ(E::png_decode(12, "bad signature").text(),
            "PNG decode failed for image_id=12: bad signature");
  EXPECT_EQ(E(E::Io{"/x/y.png", "No such file or directory"}).text(),
            "I/O error reading /x/y.png: No such file or directory");
  EXPECT_EQ(E(E::UnsupportedPngFormat{"Indexed/Eight", 5}).text(),
            "image_id=5: unsupported PNG format Indexed/Eight; evaluate_from_pngs requires 8-bit "
            "grayscale label maps");
  EXPECT_EQ(E(E::PredictionOutOfRange{7, 255, 40, 19}).text(),
            "image_id=7: 40 pixels are predicted at or above n_classes=19 (the first as 255); "
            "parity_mode=\"corrected\" counts every prediction: map such values to class ids below 19 "
            "(label_remap on the array paths), or pass parity_mode=\"strict\" to leave these pixels out");
  PartialMergeError pm(PartialMergeError::RankCollision{3});
  E partial(pm);
  EXPECT_EQ(partial.kind(), E::Kind::Partial);
  EXPECT_EQ(partial.text(), pm.text());
}

}  // namespace
}  // namespace tolmark
