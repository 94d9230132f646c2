/*
 * Checks the boundary IoU kernel against pairs worked out by hand, exact error texts and a slow
 * reference on dense pixels, then checks the ground-truth band cache. Random cells keep a mask
 * twice, as a raster for the reference and as the run-length row built from it for the kernel.
 * Scores are compared as exact doubles, which works because both sides divide the same integer
 * pixel counts. The cache tests compare cached scores with uncached ones and count the entries,
 * since a wrong or superfluous entry need not change a score.
 */
#include "core/src/similarity/boundary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace tolmark::similarity {
namespace {

// Runs go down the columns and alternate between off and on, starting with off. On 6x6, {7, 3, 3,
// 3, 3, 3, 14} skips column 0 and one pixel, then sets rows 1-3 of columns 1, 2 and 3. The runs
// must add up to h * w.
MaskRow row(std::uint32_t h, std::uint32_t w, std::vector<std::uint32_t> runs, bool crowd = false,
            std::uint64_t position = kNoPosition) {
  return MaskRow{mask::Rle::from_counts(h, w, std::move(runs)), 0, crowd, position};
}

// Scores one pair through a 1x1 view of a local. The start value -1 is no possible IoU, so a cell
// left unwritten shows up in the caller's comparison.
double biou1(const MaskRow& g, const MaskRow& d, double ratio) {
  double v = -1.0;
  EXPECT_TRUE(boundary_iou(std::span(&g, 1), std::span(&d, 1), MatrixView::row_major(&v, 1, 1), ratio).ok());
  return v;
}

TEST(BoundaryIou, PairTable) {
  const MaskRow gt = row(6, 6, {7, 3, 3, 3, 3, 3, 14});
  const MaskRow dt = row(6, 6, {14, 3, 3, 3, 3, 3, 7});
  // Radius 1: bands of 8 pixels sharing 2, band IoU 2/14 under mask IoU 4/14.
  EXPECT_EQ(biou1(gt, dt, 0.02), 0.14285714285714285);
  // For a crowd the overlap is divided by the detection's own area, 4 shared pixels of 9, and
  // bands play no part. The same value must therefore come back at ratio 0.5 below.
  EXPECT_EQ(biou1(row(6, 6, {7, 3, 3, 3, 3, 3, 14}, true), dt, 0.02), 0.4444444444444444);
  EXPECT_EQ(biou1(row(6, 6, {7, 3, 3, 3, 3, 3, 14}, true), dt, 0.5), 0.4444444444444444);
  EXPECT_EQ(biou1(gt, gt, 0.02), 1.0);
  EXPECT_EQ(biou1(gt, row(6, 6, {36}), 0.02), 0.0);
}

TEST(BoundaryIou, Errors) {
  // The fill value -2 is checked again at the end: neither the failing calls nor the one with zero
  // rows may write to the buffer.
  std::vector<double> buf(6, -2.0);
  std::vector<MaskRow> two = {row(6, 6, {36}), row(6, 6, {36})};
  auto r = boundary_iou(two, two, MatrixView::row_major(buf.data(), 2, 3), 0.02);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dimension mismatch: boundary IoU output is 2x3, expected 2x2");
  // One off run of 480 * 640 = 307200 pixels is an empty mask that still carries its size, which
  // is what the second shape check compares.
  std::vector<MaskRow> gts = {row(480, 640, {307200})};
  std::vector<MaskRow> dts = {row(480, 641, {307680})};
  r = boundary_iou(gts, dts, MatrixView::row_major(buf.data(), 1, 1), 0.02);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dimension mismatch: boundary IoU expects all RLEs at [480, 640]; got [480, 641]");
  // Without a ground truth there is no size to compare with, so the call succeeds on a 0x1 output.
  EXPECT_TRUE(boundary_iou({}, dts, MatrixView::row_major(buf.data(), 0, 1), 0.02).ok());
  for (double v : buf) EXPECT_EQ(v, -2.0);
}

// ---- brute-force reference on dense rasters ----

using Raster = std::vector<std::uint8_t>;  // column-major, x*h + y

// Band radius in pixels: the ratio times the image diagonal, rounded to the nearest integer and at
// least 1. On 30x40 the diagonal is 50, so 0.02 gives 1; on 6x6 the product is about 0.17 and is
// raised to 1. Converting to double before multiplying keeps w * w from wrapping in 32 bits.
std::uint32_t radius(double ratio, std::uint32_t h, std::uint32_t w) {
  const double x = std::nearbyint(ratio * std::sqrt(double(w) * w + double(h) * h));
  if (!std::isfinite(x) || x < 1.0) return 1;
  return static_cast<std::uint32_t>(std::min(x, 4294967295.0));
}

// A set pixel belongs to the band if the square window of side 2r + 1 around it holds an unset
// pixel or leaves the image. At r = 1 a 3x3 block inside the image thus gives 8 band pixels, with
// its centre left out. The coordinates are signed so that x + dx can go below zero.
Raster brute_band(const Raster& m, std::uint32_t h, std::uint32_t w, std::int64_t r) {
  Raster band(m.size(), 0);
  for (std::int64_t x = 0; x < w; ++x)
    for (std::int64_t y = 0; y < h; ++y) {
      if (!m[x * h + y]) continue;
      bool edge = false;
      for (std::int64_t dx = -r; dx <= r && !edge; ++dx)
        for (std::int64_t dy = -r; dy <= r && !edge; ++dy) {
          const std::int64_t xx = x + dx, yy = y + dy;
          // The bounds tests come first, so the raster is indexed only with coordinates inside the
          // image.
          edge = xx < 0 || yy < 0 || xx >= w || yy >= h || !m[xx * h + yy];
        }
      band[x * h + y] = edge;
    }
  return band;
}

// The bitwise operators count pixels only because rasters hold just 0 and 1. Two empty masks give
// 0 here instead of 0 / 0.
double iou_of(const Raster& a, const Raster& b) {
  std::uint64_t i = 0, u = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    i += a[k] & b[k];
    u += a[k] | b[k];
  }
  return (i == 0 || u == 0) ? 0.0 : double(i) / double(u);
}

// Expected score of one pair. A crowd takes the shared pixels over the detection's area and
// returns before any band is built.
double brute(const Raster& g, const Raster& d, bool crowd, std::uint32_t h, std::uint32_t w, double ratio) {
  if (crowd) {
    std::uint64_t i = 0, da = 0;
    for (std::size_t k = 0; k < g.size(); ++k) {
      i += g[k] & d[k];
      da += d[k];
    }
    return (i == 0 || da == 0) ? 0.0 : double(i) / double(da);
  }
  // Pairs whose extents do not overlap score 0 (the prefilter); otherwise
  // overlapping extents imply nothing, so compute.
  const std::uint32_t r = radius(ratio, h, w);
  // Disjoint extents need no case of their own: the mask IoU is then 0, and so is the minimum.
  return std::min(iou_of(g, d), iou_of(brute_band(g, h, w, r), brute_band(d, h, w, r)));
}

// Draws one of five shapes: empty, a full rectangle, a rectangle with a regular pattern of holes,
// one with about a third of its pixels dropped at random, or the part of a disc centred on the
// rectangle's first corner. The generator is seeded by the caller, so a failing cell can be
// reproduced.
Raster random_mask(std::mt19937_64& rng, std::uint32_t h, std::uint32_t w) {
  Raster px(std::size_t{h} * w, 0);
  const int kind = static_cast<int>(rng() % 5);
  if (kind == 0) return px;
  std::uniform_int_distribution<std::uint32_t> ux(0, w - 1), uy(0, h - 1);
  const std::uint32_t x0 = ux(rng), y0 = uy(rng);
  // The added 1 makes the rectangle at least one pixel wide and high. Clamping to w and h often
  // leaves it touching the image border, where the band rule for pixels outside the image applies.
  const std::uint32_t x1 = std::min(w, x0 + 1 + ux(rng)), y1 = std::min(h, y0 + 1 + uy(rng));
  for (std::uint32_t x = x0; x < x1; ++x)
    for (std::uint32_t y = y0; y < y1; ++y) {
      bool on = true;
      if (kind == 2) on = (x * 7 + y * 3) % 5 != 0;
      if (kind == 3) on = rng() % 3 != 0;
      if (kind == 4) on = (x - x0) * (x - x0) + (y - y0) * (y - y0) < (x1 - x0) * (y1 - y0);
      px[std::size_t{x} * h + y] = on;
    }
  return px;
}

MaskRow from_raster(const Raster& px, std::uint32_t h, std::uint32_t w, bool crowd, std::uint64_t pos) {
  auto r = mask::Rle::from_raster(px, h, w);
  EXPECT_TRUE(r.ok());
  return MaskRow{std::move(r).value(), 0, crowd, pos};
}

// gpx[g] and gts[g] describe the same mask, as do dpx[d] and dts[d]. A test that edits a raster
// must rebuild its row, or the reference and the kernel score different masks. The crowd flag
// lives only in the row.
struct Cell {
  std::uint32_t h, w;
  std::vector<Raster> gpx, dpx;
  std::vector<MaskRow> gts, dts;
};

Cell random_cell(std::mt19937_64& rng, std::uint32_t h, std::uint32_t w, std::size_t G, std::size_t D) {
  Cell c{h, w, {}, {}, {}, {}};
  for (std::size_t g = 0; g < G; ++g) {
    c.gpx.push_back(random_mask(rng, h, w));
    // About one ground truth in five is a crowd. The index g serves as the dataset position, under
    // which the cache keeps its bands; detections get kNoPosition.
    c.gts.push_back(from_raster(c.gpx.back(), h, w, rng() % 5 == 0, g));
  }
  for (std::size_t d = 0; d < D; ++d) {
    c.dpx.push_back(random_mask(rng, h, w));
    c.dts.push_back(from_raster(c.dpx.back(), h, w, false, kNoPosition));
  }
  return c;
}

// ASSERT_EQ in a helper returns from the helper alone, so a mismatch ends this cell's comparison
// while the calling test goes on.
void expect_brute(const Cell& c, const MatrixView& v, double ratio, const char* what) {
  for (std::size_t g = 0; g < c.gts.size(); ++g)
    for (std::size_t d = 0; d < c.dts.size(); ++d)
      ASSERT_EQ(v(g, d), brute(c.gpx[g], c.dpx[d], c.gts[g].crowd, c.h, c.w, ratio))
          << what << " ratio " << ratio << " pair " << g << "," << d << " size " << c.h << "x" << c.w;
}

TEST(BoundaryIou, MatchesBruteForce) {
  std::mt19937_64 rng(2024);
  // One scratch serves all 60 trials, whose sizes and counts vary, so values left over from an
  // earlier cell would surface as wrong scores.
  BoundaryScratch scratch;
  for (int trial = 0; trial < 60; ++trial) {
    // Heights around the eight-row packing of the erosion, radii from 1 past
    // the window size.
    const std::uint32_t h = 1 + rng() % 20, w = 1 + rng() % 20;
    // 0.0 falls back to radius 1, while 2.0 on a 20x20 image gives 57, far more than the image
    // holds.
    const double ratios[] = {0.0, 0.02, 0.08, 0.15, 0.3, 2.0};
    const double ratio = ratios[rng() % 6];
    Cell c = random_cell(rng, h, w, 1 + rng() % 5, 1 + rng() % 5);
    std::vector<double> out(c.gts.size() * c.dts.size(), -1.0);
    auto view = MatrixView::row_major(out.data(), c.gts.size(), c.dts.size());
    ASSERT_TRUE(boundary_iou_with(c.gts, c.dts, view, scratch, nullptr, ratio).ok());
    expect_brute(c, view, ratio, "uncached");
  }
}

TEST(BoundaryGtCache, CachedEqualsUncachedAndHoldsNeededNonCrowd) {
  std::mt19937_64 rng(8);
  Cell c = random_cell(rng, 30, 40, 8, 6);
  c.gts[2].crowd = true;
  // Ground truth 5 is one pixel in a corner that no detection's extent reaches.
  c.gpx[5].assign(c.gpx[5].size(), 0);
  c.gpx[5][0] = 1;
  c.gts[5] = from_raster(c.gpx[5], 30, 40, false, 5);
  for (std::size_t d = 0; d < c.dts.size(); ++d) {
    // Index x * 30 is the top pixel of column x. With that row cleared, detection extents start at
    // row 1 or lower and cannot meet the single pixel of ground truth 5.
    for (std::uint32_t x = 0; x < 40; ++x) c.dpx[d][x * 30] = 0;  // row 0
    c.dts[d] = from_raster(c.dpx[d], 30, 40, false, kNoPosition);
  }
  std::size_t expected = 0;
  for (std::size_t g = 0; g < 8; ++g) {
    const auto ge = mask::mask_extent(c.gts[g].rle).extent;
    bool needed = false;
    for (const auto& d : c.dts) {
      const auto de = mask::mask_extent(d.rle).extent;
      // Extents are half-open ranges, so ones that merely touch do not overlap. The tests on cols
      // rule out empty masks.
      needed |= ge.cols > 0 && de.cols > 0 && std::max(ge.x0, de.x0) < std::min(ge.x0 + ge.cols, de.x0 + de.cols) &&
                std::max(ge.y0, de.y0) < std::min(ge.y0 + ge.rows, de.y0 + de.rows);
    }
    // Crowds are scored by whole masks and need no band, so they must not add to the cache.
    if (needed && !c.gts[g].crowd) ++expected;
  }
  ASSERT_GT(expected, 0u);

  BoundaryGtCache cache;
  BoundaryScratch scratch;
  std::vector<double> want(8 * 6), got(8 * 6);
  ASSERT_TRUE(boundary_iou(c.gts, c.dts, MatrixView::row_major(want.data(), 8, 6), 0.02).ok());
  expect_brute(c, MatrixView::row_major(want.data(), 8, 6), 0.02, "reference");
  cache.ensure_ratio(0.02);
  // The first pass fills the cache and the second finds its entries there; scores and entry count
  // must be the same after both.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(boundary_iou_with(c.gts, c.dts, MatrixView::row_major(got.data(), 8, 6), scratch, &cache, 0.02).ok());
    EXPECT_EQ(got, want) << pass;
    EXPECT_EQ(cache.size(), expected);
  }
  EXPECT_EQ(cache.dilation_ratio(), 0.02);
  cache.ensure_ratio(0.02);
  EXPECT_EQ(cache.size(), expected);
  cache.ensure_ratio(0.008);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.dilation_ratio(), 0.008);
  cache.clear();
  EXPECT_EQ(cache.dilation_ratio(), std::nullopt);
}

// Two evaluations at different ratios through one cache never read each
// other's bands, whatever the order of ensure_ratio and kernel calls.
TEST(BoundaryGtCache, RatioCheckedOnEveryLookupAndInsert) {
  std::mt19937_64 rng(31);
  Cell c = random_cell(rng, 64, 64, 6, 6);
  for (auto& g : c.gts) g.crowd = false;
  for (std::size_t i = 0; i < 6; ++i) {
    c.gpx[i].assign(c.gpx[i].size(), 0);
    // The rectangles all overlap heavily, so each ground truth needs a band and the cache ends
    // with 6 entries. The image diagonal is about 90.5, which makes the radius 2 at ratio 0.02 and
    // 9 at 0.1.
    for (std::uint32_t x = 5 + i; x < 50; ++x)
      for (std::uint32_t y = 3; y < 40 + i; ++y) c.gpx[i][x * 64 + y] = 1;
    c.gts[i] = from_raster(c.gpx[i], 64, 64, false, i);
    c.dpx[i] = c.gpx[(i + 1) % 6];
    c.dts[i] = from_raster(c.dpx[i], 64, 64, false, kNoPosition);
  }
  std::vector<double> at02(36), at2(36), got(36);
  ASSERT_TRUE(boundary_iou(c.gts, c.dts, MatrixView::row_major(at02.data(), 6, 6), 0.02).ok());
  ASSERT_TRUE(boundary_iou(c.gts, c.dts, MatrixView::row_major(at2.data(), 6, 6), 0.1).ok());
  // If both ratios gave equal scores, bands taken from the wrong ratio would go unnoticed below.
  ASSERT_NE(at02, at2);

  BoundaryScratch scratch;
  BoundaryGtCache cache;  // no ratio yet: the first inserting call records its own
  ASSERT_TRUE(boundary_iou_with(c.gts, c.dts, MatrixView::row_major(got.data(), 6, 6), scratch, &cache, 0.02).ok());
  EXPECT_EQ(got, at02);
  EXPECT_EQ(cache.dilation_ratio(), 0.02);
  EXPECT_EQ(cache.size(), 6u);
  // A call at another ratio without ensure_ratio neither hits nor inserts.
  ASSERT_TRUE(boundary_iou_with(c.gts, c.dts, MatrixView::row_major(got.data(), 6, 6), scratch, &cache, 0.1).ok());
  EXPECT_EQ(got, at2);
  EXPECT_EQ(cache.size(), 6u);
  ASSERT_TRUE(boundary_iou_with(c.gts, c.dts, MatrixView::row_major(got.data(), 6, 6), scratch, &cache, 0.02).ok());
  EXPECT_EQ(got, at02);

  // Concurrent evaluations at two ratios with ensure_ratio racing them.
  std::vector<std::thread> threads;
  // Threads write to separate elements without a lock. That holds for int but not for
  // vector<bool>, whose packed elements can share a byte.
  std::vector<int> good(6, 1);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      BoundaryScratch local;
      std::vector<double> out(36);
      const double ratio = t % 2 ? 0.1 : 0.02;
      const auto& want = t % 2 ? at2 : at02;
      for (int rep = 0; rep < 30; ++rep) {
        // The condition staggers the threads, so entries are dropped and the ratio switched while
        // other threads are scoring. Their results must not change.
        if (rep % 7 == t) cache.ensure_ratio(ratio);
        if (!boundary_iou_with(c.gts, c.dts, MatrixView::row_major(out.data(), 6, 6), local, &cache, ratio).ok() ||
            out != want)
          good[t] = 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : good) EXPECT_TRUE(v);
}

TEST(BoundaryGtCache, KeyedByPosition) {
  BoundaryGtCache cache;
  BoundaryScratch scratch;
  MaskRow a = row(8, 8, {0, 16, 48}, false, 0);  // columns 0-1
  MaskRow b = row(8, 8, {48, 16}, false, 1);     // columns 6-7
  // Both rows carry the same id, so only the position tells them apart.
  a.id = b.id = 3;
  const MaskRow dt = row(8, 8, {48, 16});
  std::vector<MaskRow> gts = {a, b};
  double out[2];
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(boundary_iou_with(gts, std::span(&dt, 1), MatrixView::row_major(out, 2, 1), scratch, &cache, 0.02).ok());
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 1.0);
  }
  // Only b met the detection.
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tolmark::similarity
