// Random untrusted inputs through every mask entry point: nothing may crash,
// read out of bounds or hang (run under ASan/UBSan by the sanitizer build).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/src/mask/ops/erode.hpp"
#include "core/src/mask/ops/mod.hpp"
#include "core/src/mask/polygon.hpp"
#include "core/src/mask/rle.hpp"

namespace tolmark::mask {
namespace {

// The fixed seed repeats the same strings from run to run. Rejected strings need the right error
// kind and a message; decoded ones go on through the readers.
TEST(Fuzz, CompressedCountsStrings) {
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> raster;
  ErodeScratch scratch;
  IntervalArena arena;
  int decoded = 0;
  for (int it = 0; it < 20000; ++it) {
    std::string s(rng() % 40, '\0');
    // Mode 0 draws any byte, mode 1 the range 0x30 to 0x6f, and mode 2 just 0x30 to 0x3f, where
    // each character is a complete small count with no continuation bit.
    const int mode = static_cast<int>(rng() % 3);
    for (auto& c : s) {
      // Mostly legal characters, so decoding gets deep.
      c = static_cast<char>(mode == 0 ? rng() % 256 : 0x30 + rng() % (mode == 1 ? 0x40 : 0x10));
    }
    // Sides run from 0 to 19, so images without pixels are covered too.
    const std::uint32_t h = rng() % 20, w = rng() % 20;
    auto r = Rle::from_coco_string(s, h, w);
    if (!r) {
      EXPECT_EQ(r.error().kind(), MaskError::Kind::MalformedRleString);
      EXPECT_FALSE(r.error().text().empty());
      continue;
    }
    ++decoded;
    // Any total: every reader must stay inside the image.
    const ExtentArea ea = push_foreground_with_extent(arena, *r);
    // Widened to 64 bits before adding, so that a bad extent cannot wrap round and pass.
    EXPECT_LE(std::uint64_t{ea.extent.x0} + ea.extent.cols, w);
    EXPECT_LE(std::uint64_t{ea.extent.y0} + ea.extent.rows, h);
    EXPECT_LE(ea.area, std::uint64_t{h} * w);
    for (auto v : arena.last()) EXPECT_LE(v, std::uint64_t{h} * w);
    boundary_band(*r, scratch, arena, (rng() % 100) / 50.0);
    // Each of the window's numbers reaches 24 while image sides stop at 19, so windows also begin
    // past the edge or hang over it.
    r->to_raster(raster, RasterWindow{static_cast<std::uint32_t>(rng() % 25), static_cast<std::uint32_t>(rng() % 25),
                                      static_cast<std::uint32_t>(rng() % 25), static_cast<std::uint32_t>(rng() % 25)});
    // These runs are drawn without regard to h * w, so the merge below meets masks whose totals
    // disagree.
    const Rle other = Rle::from_counts(h, w, RunArray(rng() % 5, static_cast<std::uint32_t>(rng() % 30)));
    const std::vector<Rle> pair{*r, other};
    (void)Rle::merge(pair);
    // Lists pile up in the arena across iterations; the reset bounds its memory.
    if (arena.bounds.size() > 100000) arena.reset();
  }
  // Guards against an empty test: if nearly every string were rejected, the checks after decoding
  // would hardly run.
  EXPECT_GT(decoded, 1000);
}

TEST(Fuzz, PolygonLists) {
  std::mt19937_64 rng(2);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e300, -1e300, 1e9, -1e9, 4.29e8, -0.5, 0.0, -0.0,
                             std::numeric_limits<double>::denorm_min(), 2147483647.0};
  int drawn = 0;
  for (int it = 0; it < 20000; ++it) {
    std::vector<std::vector<double>> polys(rng() % 4);
    for (auto& p : polys) {
      // Lengths 0 to 13 include odd ones and outlines too short to enclose anything.
      p.resize(rng() % 14);
      for (auto& c : p) {
        const int pick = static_cast<int>(rng() % 20);
        // About one coordinate in twenty is special, few enough that many lists still get drawn.
        c = pick == 0 ? specials[rng() % std::size(specials)]
                      : std::uniform_real_distribution<double>(-50, 150)(rng);
      }
    }
    const std::uint32_t h = rng() % 64 == 0 ? 0 : 1 + rng() % 100;
    const std::uint32_t w = rng() % 64 == 0 ? 0 : 1 + rng() % 100;
    auto r = Rle::from_polygons(polys, h, w);
    if (!r) {
      const auto k = r.error().kind();
      EXPECT_TRUE(k == MaskError::Kind::MalformedPolygon || k == MaskError::Kind::MalformedRleString);
      continue;
    }
    ++drawn;
    std::uint64_t total = 0;
    for (auto c : r->counts()) total += c;
    // Background and foreground runs together must cover each pixel once.
    EXPECT_EQ(total, std::uint64_t{h} * w);
  }
  EXPECT_GT(drawn, 1000);
}

TEST(Fuzz, LargePolygonsWithHostileCoordinates) {
  // Outlines past 64 vertices and 65,536 crossings, with far-away, huge and
  // snapped coordinates, on thin, tall and wide images: the mask covers the
  // image exactly and its intervals, written straight from the outline, stay
  // inside it and equal the mask's.
  std::mt19937_64 rng(3);
  // Finite values only, because this test requires each outline to rasterize.
  const double far[] = {1e300, -1e300, 1e9, -1e9, 4.29e8, -4.29e8, 2147483647.0, -0.5, 0.0};
  IntervalArena arena;
  for (int it = 0; it < 300; ++it) {
    const std::uint32_t h = rng() % 8 == 0 ? 1 + rng() % 3 : 1 + rng() % (rng() % 4 == 0 ? 20000 : 300);
    const std::uint32_t w = rng() % 8 == 0 ? 1 + rng() % 3 : 1 + rng() % 300;
    // Between 65 and 3064 vertices, as x and y pairs.
    std::vector<double> xy(2 * (65 + rng() % 3000));
    // A third of the outlines snap to a grid of 0.1 to 1.0, which makes vertices share
    // coordinates.
    const double snap = (rng() % 3 == 0) ? 0.1 * static_cast<double>(1 + rng() % 10) : 0.0;
    for (std::size_t i = 0; i < xy.size(); ++i) {
      // Even places hold x and scale with the width, odd ones hold y and scale with the height.
      const double extent = (i % 2 == 0 ? w : h);
      double c = rng() % 50 == 0 ? far[rng() % std::size(far)]
                                 : std::uniform_real_distribution<double>(-0.5 * extent, 1.5 * extent)(rng);
      if (snap > 0 && std::abs(c) < 1e6) c = std::round(c / snap) * snap;
      xy[i] = c;
    }
    auto r = rasterize_polygon(xy, h, w);
    ASSERT_TRUE(r.ok());
    std::uint64_t total = 0;
    for (auto c : r->counts()) total += c;
    ASSERT_EQ(total, std::uint64_t{h} * w);
    // Emptied so that list 0 is this mask's intervals and list 1 the outline's; the order of the
    // two pushes below matters.
    arena.reset();
    const ExtentArea want = push_foreground_with_extent(arena, *r);
    const ExtentArea got = push_polygon_with_extent(arena, xy, h, w);
    ASSERT_EQ(std::vector<std::uint64_t>(arena.list(1).begin(), arena.list(1).end()),
              std::vector<std::uint64_t>(arena.list(0).begin(), arena.list(0).end()))
        << it;
    for (auto v : arena.list(1)) ASSERT_LE(v, std::uint64_t{h} * w);
    EXPECT_EQ(got.area, want.area);
    EXPECT_EQ(got.extent, want.extent);
  }
}

}  // namespace
}  // namespace tolmark::mask
