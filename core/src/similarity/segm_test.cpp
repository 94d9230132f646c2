#include "core/src/similarity/segm.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <random>
#include <thread>
#include <vector>

namespace tolmark::similarity {
namespace {

MaskRow row(std::uint32_t h, std::uint32_t w, std::vector<std::uint32_t> runs, bool crowd = false,
            std::int64_t id = 0, std::uint64_t position = kNoPosition) {
  return MaskRow{mask::Rle::from_counts(h, w, std::move(runs)), id, crowd, position};
}

// A dense column-major raster as a mask.
MaskRow dense(std::uint32_t h, std::uint32_t w, const std::vector<std::uint8_t>& px, bool crowd = false,
              std::uint64_t position = kNoPosition) {
  auto r = mask::Rle::from_raster(px, h, w);
  EXPECT_TRUE(r.ok());
  return MaskRow{std::move(r).value(), 0, crowd, position};
}

double iou1(const MaskRow& g, const MaskRow& d) {
  double v = -1.0;
  EXPECT_TRUE(segm_iou(std::span(&g, 1), std::span(&d, 1), MatrixView::row_major(&v, 1, 1)).ok());
  return v;
}

TEST(SegmIou, PairTable) {
  const MaskRow gt = row(6, 6, {7, 3, 3, 3, 3, 3, 14});
  const MaskRow dt = row(6, 6, {14, 3, 3, 3, 3, 3, 7});
  EXPECT_EQ(iou1(gt, dt), 0.2857142857142857);
  EXPECT_EQ(iou1(row(6, 6, {7, 3, 3, 3, 3, 3, 14}, true), dt), 0.4444444444444444);
  EXPECT_EQ(iou1(gt, gt), 1.0);
  // A crowd region holding the whole detection.
  EXPECT_EQ(iou1(row(6, 6, {0, 36}, true), dt), 1.0);
  // No foreground: zero extent, overlaps nothing.
  EXPECT_EQ(iou1(gt, row(6, 6, {36})), 0.0);
  EXPECT_EQ(iou1(row(6, 6, {36}, true), row(6, 6, {36})), 0.0);
  // Diagonal pixels: extents overlap, pixels do not.
  EXPECT_EQ(iou1(row(2, 2, {0, 1, 2, 1}), row(2, 2, {1, 2, 1})), 0.0);
  // Extents touching along an edge: column 0..1 against column 2.
  EXPECT_EQ(iou1(row(3, 3, {0, 6, 3}), row(3, 3, {6, 3})), 0.0);
}

TEST(SegmIou, Errors) {
  std::vector<double> buf(6, -2.0);
  std::vector<MaskRow> two = {row(6, 6, {36}), row(6, 6, {36})};
  auto r = segm_iou(two, two, MatrixView::row_major(buf.data(), 2, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dimension mismatch: segm IoU output is 2x3, expected 2x2");

  std::vector<MaskRow> gts = {row(480, 640, {307200}), row(480, 640, {307200})};
  std::vector<MaskRow> dts = {row(480, 640, {307200}), row(480, 641, {307680})};
  r = segm_iou(gts, dts, MatrixView::row_major(buf.data(), 2, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dimension mismatch: segm IoU expects all RLEs at [480, 640]; got [480, 641]");
  gts[1] = row(479, 640, {306560});
  r = segm_iou(gts, dts, MatrixView::row_major(buf.data(), 2, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dimension mismatch: segm IoU expects all RLEs at [480, 640]; got [479, 640]");
  for (double v : buf) EXPECT_EQ(v, -2.0);

  // Empty sides with the right shape: success, nothing written.
  EXPECT_TRUE(segm_iou({}, dts, MatrixView::row_major(buf.data(), 0, 2)).ok());
  EXPECT_TRUE(segm_iou(gts, {}, MatrixView::row_major(buf.data(), 2, 0)).ok());
  for (double v : buf) EXPECT_EQ(v, -2.0);
}

std::vector<std::uint8_t> random_blob(std::mt19937_64& rng, std::uint32_t h, std::uint32_t w) {
  std::vector<std::uint8_t> px(std::size_t{h} * w, 0);
  std::uniform_int_distribution<std::uint32_t> ux(0, w - 1), uy(0, h - 1);
  const int kind = static_cast<int>(rng() % 4);
  if (kind == 0) return px;  // empty
  const std::uint32_t x0 = ux(rng), y0 = uy(rng);
  const std::uint32_t x1 = std::min(w, x0 + 1 + ux(rng) / 2), y1 = std::min(h, y0 + 1 + uy(rng) / 2);
  for (std::uint32_t x = x0; x < x1; ++x)
    for (std::uint32_t y = y0; y < y1; ++y)
      if (kind == 1 || (kind == 2 && (x + y) % 3 != 0) || (kind == 3 && rng() % 4 != 0))
        px[std::size_t{x} * h + y] = 1;
  return px;
}

// Dense reference of one pair.
double brute(const std::vector<std::uint8_t>& g, const std::vector<std::uint8_t>& d, bool crowd) {
  std::uint64_t inter = 0, ga = 0, da = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    inter += g[i] & d[i];
    ga += g[i];
    da += d[i];
  }
  const std::uint64_t den = crowd ? da : ga + da - inter;
  return (inter == 0 || den == 0) ? 0.0 : double(inter) / double(den);
}

struct RandomCell {
  std::vector<std::vector<std::uint8_t>> gpx, dpx;
  std::vector<MaskRow> gts, dts;
};

RandomCell random_cell(std::mt19937_64& rng, std::uint32_t h, std::uint32_t w, std::size_t G, std::size_t D) {
  RandomCell c;
  for (std::size_t g = 0; g < G; ++g) {
    c.gpx.push_back(random_blob(rng, h, w));
    c.gts.push_back(dense(h, w, c.gpx.back(), rng() % 4 == 0, g));
    c.gts.back().id = 7;  // ids repeat; positions do not
  }
  for (std::size_t d = 0; d < D; ++d) {
    c.dpx.push_back(random_blob(rng, h, w));
    c.dts.push_back(dense(h, w, c.dpx.back()));
  }
  return c;
}

TEST(SegmIou, MatchesDenseReferenceWithAndWithoutCache) {
  std::mt19937_64 rng(17);
  SegmGtCache cache;
  SegmScratch scratch;
  for (int trial = 0; trial < 40; ++trial) {
    const std::uint32_t h = 1 + rng() % 30, w = 1 + rng() % 30;
    RandomCell c = random_cell(rng, h, w, rng() % 6 + 1, rng() % 7 + 1);
    // Cache entries are per position; start each trial with a fresh cache
    // since positions restart at 0.
    cache.clear();
    for (int pass = 0; pass < 3; ++pass) {  // no cache, cold cache, warm cache
      std::vector<double> out(c.gts.size() * c.dts.size(), -1.0);
      auto view = MatrixView::col_major(out.data(), c.gts.size(), c.dts.size());
      ASSERT_TRUE(segm_iou_with(c.gts, c.dts, view, scratch, pass == 0 ? nullptr : &cache).ok());
      for (std::size_t g = 0; g < c.gts.size(); ++g)
        for (std::size_t d = 0; d < c.dts.size(); ++d)
          ASSERT_EQ(view(g, d), brute(c.gpx[g], c.dpx[d], c.gts[g].crowd)) << trial << " " << pass;
      for (const double v : out) ASSERT_TRUE(mask_iou_value_possible(v)) << v;
    }
    EXPECT_EQ(cache.size(), c.gts.size());
  }
}

TEST(SegmIou, PossibleValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, bool> cases[] = {{0.0, true},   {1.0, true},  {1.0 / 3.0, true},
                                           {-0.0, false}, {nan, false}, {1.0000000000000002, false},
                                           {-0.25, false}, {std::numeric_limits<double>::infinity(), false}};
  for (const auto& [v, possible] : cases) EXPECT_EQ(mask_iou_value_possible(v), possible) << v;
}

TEST(SegmGtCache, KeyedByPositionNotId) {
  // Two ground truths with one id but different masks, evaluated through one
  // cache: each keeps its own derivation.
  SegmGtCache cache;
  SegmScratch scratch;
  const MaskRow a = row(4, 4, {0, 4, 12}, false, 5, 10);   // column 0
  const MaskRow b = row(4, 4, {12, 4}, false, 5, 11);      // column 3
  const MaskRow dt = row(4, 4, {12, 4});
  std::vector<MaskRow> gts = {a, b};
  double out[2];
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(segm_iou_with(gts, std::span(&dt, 1), MatrixView::row_major(out, 2, 1), scratch, &cache).ok());
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 1.0);
  }
  EXPECT_EQ(cache.size(), 2u);
  // Rows without a position are never cached.
  MaskRow loose = b;
  loose.position = kNoPosition;
  ASSERT_TRUE(segm_iou_with(std::span(&loose, 1), std::span(&dt, 1), MatrixView::row_major(out, 1, 1), scratch,
                            &cache).ok());
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(cache.size(), 2u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SegmGtCache, ConcurrentEvaluationsAgree) {
  std::mt19937_64 rng(3);
  RandomCell c = random_cell(rng, 40, 50, 12, 15);
  std::vector<double> want(12 * 15);
  ASSERT_TRUE(segm_iou(c.gts, c.dts, MatrixView::row_major(want.data(), 12, 15)).ok());
  SegmGtCache cache;
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SegmScratch scratch;
      std::vector<double> out(12 * 15);
      bool good = true;
      for (int rep = 0; rep < 20; ++rep) {
        good &= segm_iou_with(c.gts, c.dts, MatrixView::row_major(out.data(), 12, 15), scratch, &cache).ok();
        good &= out == want;
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_TRUE(v);
  EXPECT_EQ(cache.size(), 12u);
}

}  // namespace
}  // namespace tolmark::similarity

namespace tolmark::similarity {
namespace {

// Run lists from outside need not add up to h*w: pixels past the image are
// dropped, so areas and intersections stay consistent and in bounds.
TEST(SegmIou, RunTotalsOtherThanImageSize) {
  const MaskRow over = row(4, 4, {2, 30, 5});  // 37 > 16: foreground clipped to pixels 2..15
  const MaskRow under = row(4, 4, {2, 6});     // 8 < 16
  const MaskRow full = row(4, 4, {2, 14});
  EXPECT_EQ(iou1(over, full), 1.0);
  EXPECT_EQ(iou1(full, over), 1.0);
  EXPECT_EQ(iou1(under, full), 6.0 / 14.0);
  EXPECT_EQ(iou1(row(4, 4, {100, 7}), full), 0.0);  // foreground wholly past the image
  const MaskRow huge = row(4, 4, {0, 4294967295u, 4294967295u, 4294967295u});
  EXPECT_EQ(iou1(huge, row(4, 4, {0, 16})), 1.0);
}

// Strict parity's rows read the runs as they stand, past the image too, as
// the reference's run arithmetic does; the lists stay as long as the runs.
TEST(SegmIou, RunsReadPastTheImage) {
  const auto past = [](std::uint32_t h, std::uint32_t w, std::vector<std::uint32_t> runs, bool crowd = false) {
    MaskRow r = row(h, w, std::move(runs), crowd);
    r.past_image = true;
    return r;
  };
  EXPECT_EQ(iou1(past(4, 4, {0, 32}), past(4, 4, {16, 16})), 0.5);
  EXPECT_EQ(iou1(past(4, 4, {0, 32}), past(4, 4, {0, 32})), 1.0);
  EXPECT_EQ(iou1(past(4, 4, {20, 12}), past(4, 4, {20, 12})), 1.0);  // wholly past the image
  EXPECT_EQ(iou1(past(4, 4, {0, 32}, true), past(4, 4, {16, 16})), 1.0);  // crowd: over the detection
  // Totals that differ: the shorter list is background past its end.
  EXPECT_EQ(iou1(past(4, 4, {0, 32}), past(4, 4, {0, 16})), 0.5);
  // 2^40 pixels in 256 runs: columns past u32 end the extent, not the walk.
  std::vector<std::uint32_t> runs(512, 1u << 31);
  runs[0] = 0;
  EXPECT_EQ(iou1(past(1, 1, runs), past(1, 1, runs)), 1.0);
  runs.back() = 0;
  EXPECT_DOUBLE_EQ(iou1(past(1, 1, runs), past(1, 1, std::vector<std::uint32_t>(runs.begin(), runs.end() - 4))),
                   254.0 / 255.0);
}

}  // namespace
}  // namespace tolmark::similarity
