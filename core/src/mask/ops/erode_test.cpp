#include "core/src/mask/ops/erode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/src/mask/ops/mod.hpp"

namespace tolmark::mask {
namespace {

// Square erosion by definition: the whole square must be inside and set.
std::vector<std::uint8_t> brute_erode(const std::vector<std::uint8_t>& win, std::uint32_t cols,
                                      std::uint32_t rows, std::uint64_t r) {
  std::vector<std::uint8_t> out(std::size_t{cols} * rows, 0);
  for (std::int64_t c = 0; c < cols; ++c) {
    for (std::int64_t k = 0; k < rows; ++k) {
      bool all = true;
      for (std::int64_t dc = -static_cast<std::int64_t>(r); all && dc <= static_cast<std::int64_t>(r); ++dc) {
        for (std::int64_t dk = -static_cast<std::int64_t>(r); dk <= static_cast<std::int64_t>(r); ++dk) {
          const std::int64_t cc = c + dc, kk = k + dk;
          if (cc < 0 || kk < 0 || cc >= cols || kk >= rows || !win[cc * rows + kk]) {
            all = false;
            break;
          }
        }
      }
      out[c * rows + k] = all ? 1 : 0;
    }
  }
  return out;
}

TEST(Erode, MatchesBruteForceOnRandomWindows) {
  std::mt19937 rng(2024);
  ErodeScratch s;
  for (int it = 0; it < 3000; ++it) {
    // Heights around the eight-row grouping of the horizontal pass.
    const std::uint32_t rows = 1 + rng() % 20;
    const std::uint32_t cols = 1 + rng() % 20;
    const std::uint32_t r = rng() % (std::max(rows, cols) + 3);
    s.window.resize(std::size_t{cols} * rows);
    const unsigned fill = 2 + rng() % 9;  // mostly foreground, with holes
    for (auto& b : s.window) b = (rng() % fill) != 0;
    const auto input = s.window;
    erode(s, cols, rows, r);
    ASSERT_EQ(s.eroded, brute_erode(input, cols, rows, r))
        << "cols " << cols << " rows " << rows << " r " << r;
  }
}

TEST(Erode, RowErosionMatchesDefinition) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> table;
  std::vector<std::uint64_t> wtable;
  for (int it = 0; it < 3000; ++it) {
    const std::size_t n = rng() % 70;
    const std::uint32_t r = rng() % 80;
    std::vector<std::uint8_t> in(n), out(n, 7);
    std::vector<std::uint64_t> win(n), wout(n, 7);
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = (rng() % 6) != 0;
      win[i] = (std::uint64_t{rng()} << 32 | rng()) | (rng() % 3 ? 0xFFFF0000FFFF0000ull : 0);
    }
    erode_rows(in, r, out, table);
    erode_rows(win, r, wout, wtable);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t lo = i >= r ? i - r : 0, hi = std::min<std::size_t>(n - 1, i + r);
      std::uint8_t a = 1;
      std::uint64_t wa = ~0ull;
      for (std::size_t j = lo; j <= hi; ++j) {
        a &= in[j];
        wa &= win[j];
      }
      ASSERT_EQ(out[i], a) << n << " " << r << " " << i;
      ASSERT_EQ(wout[i], wa) << n << " " << r << " " << i;
    }
  }
}

TEST(Erode, HugeRadiusIsImmediate) {
  ErodeScratch s;
  const std::uint32_t cols = 3000, rows = 3000;
  s.window.assign(std::size_t{cols} * rows, 1);
  erode(s, cols, rows, 4294967295u);  // no square fits
  EXPECT_EQ(s.eroded, std::vector<std::uint8_t>(std::size_t{cols} * rows, 0));
  // Row erosion with a radius past the row length is linear too.
  std::vector<std::uint8_t> in(1 << 20, 1), out(1 << 20), table;
  in[12345] = 0;
  erode_rows(in, 4000000000u, out, table);
  EXPECT_EQ(out, std::vector<std::uint8_t>(1 << 20, 0));
  erode(s, 4, 0, 1);
  EXPECT_TRUE(s.eroded.empty());
}

TEST(Erode, DilationRadius) {
  const struct {
    double ratio;
    std::uint32_t h, w, r;
  } cases[] = {
      {0.02, 480, 640, 16}, {0.008, 480, 640, 6}, {0.02, 100, 100, 3}, {0.5, 3, 4, 2},
      {0.3, 3, 4, 2},       {0.7, 3, 4, 4},       {0.0, 480, 640, 1},  {-1.0, 480, 640, 1},
      {std::nan(""), 480, 640, 1}, {1e300, 480, 640, 4294967295u}, {INFINITY, 5, 5, 1},
      {0.5, 0, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(dilation_radius(c.ratio, c.h, c.w), c.r) << c.ratio;
}

// Expands one interval list into a dense h*w raster.
std::vector<std::uint8_t> dense_of(std::span<const std::uint64_t> list, std::uint64_t n) {
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t i = 0; i < list.size(); i += 2) {
    for (std::uint64_t p = list[i]; p < list[i + 1]; ++p) out[p] = 1;
  }
  return out;
}

TEST(Band, MatchesBruteForceOnRandomMasks) {
  std::mt19937 rng(77);
  ErodeScratch s;
  IntervalArena band;
  for (int it = 0; it < 1500; ++it) {
    const std::uint32_t h = 1 + rng() % 24, w = 1 + rng() % 24;
    std::vector<std::uint8_t> dense(std::size_t{h} * w, 0);
    // A random blob: a rectangle with holes, sometimes touching the borders.
    const std::uint32_t x0 = rng() % w, y0 = rng() % h;
    const std::uint32_t x1 = x0 + rng() % (w - x0), y1 = y0 + rng() % (h - y0);
    for (std::uint32_t x = x0; x <= x1; ++x)
      for (std::uint32_t y = y0; y <= y1; ++y) dense[std::size_t{x} * h + y] = (rng() % 7) != 0;
    if (rng() % 5 == 0) std::fill(dense.begin(), dense.end(), 0);
    auto m = Rle::from_raster(dense, h, w);
    ASSERT_TRUE(m.ok());
    const double ratio = (rng() % 40) / 100.0;
    const std::uint32_t r = dilation_radius(ratio, h, w);
    const std::size_t before = band.size();
    const std::uint64_t count = boundary_band(*m, s, band, ratio);
    ASSERT_EQ(band.size(), before + 1);
    const auto eroded = brute_erode(dense, w, h, r);  // whole image as the window
    std::vector<std::uint8_t> want(dense.size());
    std::uint64_t want_count = 0;
    for (std::size_t i = 0; i < dense.size(); ++i) {
      want[i] = dense[i] && !eroded[i];
      want_count += want[i];
    }
    const auto list = band.last();
    for (std::size_t i = 2; i < list.size(); i += 2) ASSERT_LT(list[i - 1], list[i]);
    ASSERT_EQ(dense_of(list, dense.size()), want) << it;
    ASSERT_EQ(count, want_count);
  }
}

// A mask of whole columns is scanned as one run of the image, in pieces of
// 4 MiB: a stretch across the end of a piece (the bottom pixel of column
// 2047 and the top one of column 2048 here) stays one interval.
TEST(Band, WholeColumnsPastOnePiece) {
  ErodeScratch s;
  IntervalArena band;
  const std::uint32_t h = 2048, w = 2100;
  const std::uint64_t n = std::uint64_t{h} * w;
  auto full = Rle::from_counts(h, w, {0, n});
  const std::uint64_t count = boundary_band(full, s, band, 0.0);  // radius 1
  std::vector<std::uint8_t> want(n, 0);
  for (std::uint64_t c = 0; c < w; ++c)
    for (std::uint64_t r = 0; r < h; ++r)
      want[c * h + r] = c == 0 || c == w - 1 || r == 0 || r == h - 1;
  const auto list = band.last();
  for (std::size_t i = 2; i < list.size(); i += 2) ASSERT_LT(list[i - 1], list[i]);
  EXPECT_EQ(dense_of(list, n), want);
  EXPECT_EQ(count, 2u * h + 2u * (w - 2));
  const std::uint64_t piece_end = std::uint64_t{1} << 22;
  bool across = false;
  for (std::size_t i = 0; i < list.size(); i += 2) across |= list[i] < piece_end && list[i + 1] > piece_end;
  EXPECT_TRUE(across);
}

TEST(Band, KnownShapes) {
  ErodeScratch s;
  IntervalArena band;
  // A 5x5 square in a 10x10 image at radii 1, 2, 3.
  std::vector<std::uint8_t> dense(100, 0);
  for (int x = 2; x < 7; ++x)
    for (int y = 3; y < 8; ++y) dense[x * 10 + y] = 1;
  auto sq = Rle::from_raster(dense, 10, 10);
  const double diag = std::sqrt(200.0);
  EXPECT_EQ(boundary_band(*sq, s, band, 1.0 / diag), 16u);
  EXPECT_EQ(boundary_band(*sq, s, band, 2.0 / diag), 24u);
  EXPECT_EQ(boundary_band(*sq, s, band, 3.0 / diag), 25u);
  // A full 4x6 image with r = 1: the border counts as background.
  auto full = Rle::from_counts(4, 6, {0, 24});
  EXPECT_EQ(boundary_band(full, s, band, 0.0), 16u);
  // One pixel.
  auto one = Rle::from_counts(4, 6, {9, 1, 14});
  EXPECT_EQ(boundary_band(one, s, band, 0.02), 1u);
  const std::vector<std::uint64_t> one_list{9, 10};
  EXPECT_EQ(std::vector<std::uint64_t>(band.last().begin(), band.last().end()), one_list);
  // Empty masks still append a list.
  const std::size_t n = band.size();
  EXPECT_EQ(boundary_band(Rle::from_counts(4, 6, {24}), s, band, 0.02), 0u);
  EXPECT_EQ(boundary_band(Rle::from_counts(0, 6, {}), s, band, 0.02), 0u);
  EXPECT_EQ(boundary_band(Rle::from_counts(4, 6, {}), s, band, 0.02), 0u);
  EXPECT_EQ(band.size(), n + 3);
  EXPECT_TRUE(band.last().empty());
}

TEST(Band, RunsPastTheImageAreClipped) {
  ErodeScratch s;
  IntervalArena band;
  // Runs adding up to far more than h*w: the foreground past the image is not
  // part of the mask, and the extent stays inside the image.
  const Rle over = Rle::from_counts(3, 4, {10, 4000000000u, 5});
  const ExtentArea ea = mask_extent(over);
  EXPECT_EQ(ea.extent, (MaskExtent{3, 1, 1, 2}));
  EXPECT_EQ(ea.area, 2u);
  EXPECT_EQ(boundary_band(over, s, band, 0.0), 2u);
  const std::vector<std::uint64_t> want{10, 12};
  EXPECT_EQ(std::vector<std::uint64_t>(band.last().begin(), band.last().end()), want);
  // Entirely past the image: nothing.
  const Rle beyond = Rle::from_counts(3, 4, {12, 7});
  EXPECT_EQ(mask_extent(beyond).area, 0u);
  EXPECT_EQ(boundary_band(beyond, s, band, 0.0), 0u);
  // A huge radius on a large image erodes everything at once.
  const Rle big = Rle::from_counts(4000, 4000, {0, 16000000});
  EXPECT_EQ(boundary_band(big, s, band, 1e300), 16000000u);
}

// Random masks, sparse or dense, with runs that skip one column, several
// or none, and totals past h*w, at h*w or short of it (each list also cut
// after a random run): the extent and area of the intervals equal those
// counted pixel by pixel.
TEST(Intervals, ExtentsOfRandomMasksEqualPixelCounts) {
  std::mt19937_64 rng(29);
  IntervalArena a;
  for (int trial = 0; trial < 6000; ++trial) {
    const std::uint32_t h = 1 + rng() % 12, w = 1 + rng() % 12;
    const std::uint64_t total = std::uint64_t{h} * w;
    RunArray runs;
    std::uint64_t sum = 0;
    const std::uint64_t spread = 1 + rng() % (3 * h);
    const std::uint64_t target = total + (rng() % 4 == 0 ? h : 0);
    while (sum < target) {
      const auto run = static_cast<std::uint32_t>(rng() % 5 == 0 ? 0 : 1 + rng() % spread);
      runs.push_back(run);
      sum += run;
    }
    if (trial % 2 == 1) runs.resize(rng() % (runs.size() + 1));
    const Rle m = Rle::from_counts(h, w, runs);
    std::uint64_t area = 0, x0 = w, x1 = 0, y0 = h, y1 = 0;
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < runs.size(); ++i)
      for (std::uint32_t j = 0; j < runs[i]; ++j, ++p) {
        if (i % 2 == 0 || p >= total) continue;
        ++area;
        x0 = std::min(x0, p / h);
        x1 = std::max(x1, p / h);
        y0 = std::min(y0, p % h);
        y1 = std::max(y1, p % h);
      }
    const ExtentArea got = push_foreground_with_extent(a, m);
    ASSERT_EQ(got.area, area) << trial;
    // The same intervals as the plain list.
    const std::vector<std::uint64_t> with_extent(a.last().begin(), a.last().end());
    push_foreground_intervals(a, m);
    EXPECT_EQ(with_extent, std::vector<std::uint64_t>(a.last().begin(), a.last().end())) << trial;
    if (area == 0) {
      EXPECT_EQ(got.extent, MaskExtent{}) << trial;
      continue;
    }
    // A run across columns widens the rows to the whole column height.
    std::uint64_t r0 = y0, r1 = y1;
    p = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::uint64_t end = std::min(p + runs[i], total);
      if (i % 2 == 1 && end > p && p / h != (end - 1) / h) r0 = 0, r1 = h - 1;
      p = std::min(p + runs[i], total);
    }
    EXPECT_EQ(got.extent, (MaskExtent{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(r0),
                                      static_cast<std::uint32_t>(x1 - x0 + 1), static_cast<std::uint32_t>(r1 - r0 + 1)}))
        << trial;
    EXPECT_EQ(mask_extent(m).extent, got.extent) << trial;
    if (a.bounds.size() > 100000) a.reset();
  }
}

TEST(Intervals, ExtentsAreasAndIntersections) {
  IntervalArena a;
  // 6x6: columns 1-3 rows 1-3, and columns 2-4 rows 2-4.
  const Rle g = Rle::from_counts(6, 6, {7, 3, 3, 3, 3, 3, 14});
  const Rle d = Rle::from_counts(6, 6, {14, 3, 3, 3, 3, 3, 7});
  const ExtentArea eg = push_foreground_with_extent(a, g);
  const ExtentArea ed = push_foreground_with_extent(a, d);
  EXPECT_EQ(eg.extent, (MaskExtent{1, 1, 3, 3}));
  EXPECT_EQ(ed.extent, (MaskExtent{2, 2, 3, 3}));
  EXPECT_EQ(eg.area, 9u);
  EXPECT_EQ(intersection_len(a.list(0), a.list(1)), 4u);
  // A run spanning columns covers every row of the extent.
  const ExtentArea span = mask_extent(Rle::from_counts(6, 6, {10, 4, 22}));
  EXPECT_EQ(span.extent, (MaskExtent{1, 0, 2, 6}));
  EXPECT_EQ(mask_extent(Rle::from_counts(6, 6, {36})).extent, MaskExtent{});
  push_intervals(a, std::vector<std::uint64_t>{3, 5});
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(std::vector<std::uint64_t>(a.last().begin(), a.last().end()), (std::vector<std::uint64_t>{3, 5}));
  push_foreground_intervals(a, Rle::from_counts(0, 6, {0, 5}));
  EXPECT_TRUE(a.last().empty());
  a.reset();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_TRUE(a.last().empty());
  EXPECT_EQ(intersection_len({}, std::vector<std::uint64_t>{0, 4}), 0u);
  // Random lists against a dense count; every other pair with its
  // foreground inside its own window of pixels, so that one list may begin
  // or end long before the other, or not meet it at all.
  std::mt19937 rng(3);
  for (int it = 0; it < 1000; ++it) {
    const std::uint32_t h = 1 + rng() % 30, w = 1 + rng() % 30;
    std::vector<std::uint8_t> x(std::size_t{h} * w), y(x.size());
    const bool windows = it % 2 == 1;
    const std::size_t n = x.size();
    const std::size_t x0 = windows ? rng() % n : 0, x1 = windows ? x0 + rng() % (n - x0 + 1) : n;
    const std::size_t y0 = windows ? rng() % n : 0, y1 = windows ? y0 + rng() % (n - y0 + 1) : n;
    std::uint64_t both = 0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = i >= x0 && i < x1 && rng() % 2;
      y[i] = i >= y0 && i < y1 && rng() % 2;
      both += x[i] && y[i];
    }
    IntervalArena b;
    push_foreground_intervals(b, *Rle::from_raster(x, h, w));
    push_foreground_intervals(b, *Rle::from_raster(y, h, w));
    ASSERT_EQ(intersection_len(b.list(0), b.list(1)), both);
    ASSERT_EQ(dense_of(b.list(0), x.size()), x);
  }
}

}  // namespace
}  // namespace tolmark::mask
