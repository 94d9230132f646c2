#include "core/src/mask/polygon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tolmark::mask {
namespace {

using Runs = std::vector<std::uint32_t>;

Runs runs_of(const Rle& m) { return Runs(m.counts().begin(), m.counts().end()); }

// The reference's conversion step by step: every traced point stored, then
// the crossings collected from consecutive points. Memory grows with the
// outline's length on the x5 grid; only fit for small coordinates.
namespace literal {

std::int32_t sat(double v) {
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

Runs rasterize(const std::vector<double>& xy, std::uint32_t h, std::uint32_t w) {
  const std::size_t k = xy.size() / 2;
  std::vector<std::int32_t> X(k + 1), Y(k + 1);
  for (std::size_t j = 0; j < k; ++j) {
    X[j] = std::clamp(sat(5.0 * xy[2 * j] + 0.5), -536870911, 536870911);
    Y[j] = std::clamp(sat(5.0 * xy[2 * j + 1] + 0.5), -536870911, 536870911);
  }
  X[k] = X[0];
  Y[k] = Y[0];
  std::uint64_t m = 0;
  for (std::size_t j = 0; j < k; ++j) {
    m += static_cast<std::uint64_t>(std::max(std::abs(std::int64_t{X[j + 1]} - X[j]),
                                             std::abs(std::int64_t{Y[j + 1]} - Y[j]))) + 1;
  }
  std::vector<std::int32_t> u, v;
  u.reserve(m);
  v.reserve(m);
  for (std::size_t j = 0; j < k; ++j) {
    std::int32_t xs = X[j], xe = X[j + 1], ys = Y[j], ye = Y[j + 1];
    const std::int32_t dx = std::abs(xe - xs), dy = std::abs(ys - ye);
    if (dx >= dy) {
      const bool flip = xs > xe;
      if (flip) {
        std::swap(xs, xe);
        std::swap(ys, ye);
      }
      const double s = dx == 0 ? 0.0 : static_cast<double>(ye - ys) / dx;
      for (std::int32_t d = 0; d <= dx; ++d) {
        const std::int32_t t = flip ? dx - d : d;
        u.push_back(xs + t);
        v.push_back(sat(ys + s * t + 0.5));
      }
    } else {
      const bool flip = ys > ye;
      if (flip) {
        std::swap(xs, xe);
        std::swap(ys, ye);
      }
      const double s = static_cast<double>(xe - xs) / dy;
      for (std::int32_t d = 0; d <= dy; ++d) {
        const std::int32_t t = flip ? dy - d : d;
        v.push_back(ys + t);
        u.push_back(sat(xs + s * t + 0.5));
      }
    }
  }
  std::vector<std::uint64_t> pos;
  for (std::size_t j = 1; j < u.size(); ++j) {
    if (u[j] == u[j - 1]) continue;
    double xd = u[j] < u[j - 1] ? u[j] : u[j] - 1;
    xd = (xd + 0.5) / 5 - 0.5;
    if (std::floor(xd) != xd || xd < 0 || xd > w - 1.0) continue;
    double yd = std::min(v[j], v[j - 1]);
    yd = (yd + 0.5) / 5 - 0.5;
    if (yd < 0) yd = 0;
    if (yd > h) yd = h;
    yd = std::ceil(yd);
    pos.push_back(static_cast<std::uint64_t>(yd) + static_cast<std::uint64_t>(xd) * h);
  }
  pos.push_back(std::uint64_t{h} * w);
  std::sort(pos.begin(), pos.end());
  std::vector<std::uint64_t> len(pos.size());
  len[0] = pos[0];
  for (std::size_t i = 1; i < pos.size(); ++i) len[i] = pos[i] - pos[i - 1];
  Runs out{static_cast<std::uint32_t>(len[0])};
  for (std::size_t i = 1; i < len.size(); ++i) {
    if (len[i] > 0) {
      out.push_back(static_cast<std::uint32_t>(len[i]));
    } else if (++i < len.size()) {
      out.back() += static_cast<std::uint32_t>(len[i]);
    }
  }
  return out;
}

}  // namespace literal

TEST(Polygon, KnownShapes) {
  const struct {
    std::vector<double> xy;
    std::uint32_t h, w;
    Runs runs;
  } cases[] = {
      {{1, 1, 4, 1, 4, 4, 1, 4}, 6, 6, {7, 3, 3, 3, 3, 3, 14}},
      {{0, 0, 3, 0, 0, 3}, 4, 4, {0, 2, 2, 1, 11}},
      {{0.5, 0.5, 2.5, 0.5, 2.5, 2.5, 0.5, 2.5}, 4, 4, {5, 2, 2, 2, 5}},
      {{-2, -2, 8, -2, 8, 8, -2, 8}, 6, 6, {0, 36}},
      {{-9, 1, -5, 1, -5, 4, -9, 4}, 6, 6, {36}},
      {{1, 1, 1, 1, 1, 1}, 5, 7, {35}},
  };
  for (const auto& c : cases) {
    auto r = rasterize_polygon(c.xy, c.h, c.w);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(runs_of(*r), c.runs);
    EXPECT_EQ(literal::rasterize(c.xy, c.h, c.w), c.runs);
  }
}

TEST(Polygon, ValidationOrderAndTexts) {
  const double nan = std::nan("");
  const struct {
    std::vector<double> xy;
    const char* text;
  } cases[] = {
      {{1, 2, 3, 4, 5}, "malformed polygon: vertex slice length must be even (got 5)"},
      {{1, nan, 3, 4, 5}, "malformed polygon: vertex slice length must be even (got 5)"},
      {{1, 2, 3, 4}, "malformed polygon: polygon needs at least 3 vertices (got 2)"},
      {{1, 2, 3, nan, 5, 6}, "malformed polygon: coordinate at index 3 is not finite"},
      {{1, 2, 3, 4, 5, INFINITY}, "malformed polygon: coordinate at index 5 is not finite"},
  };
  for (const auto& c : cases) {
    for (std::uint32_t h : {0u, 5u}) {  // a zero-size image still validates
      auto r = rasterize_polygon(c.xy, h, 5);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  auto zero = rasterize_polygon(std::vector<double>{1, 1, 4, 1, 4, 4}, 0, 9);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->shared_counts(), shared_empty_runs());
  EXPECT_EQ(zero->w(), 9u);
}

TEST(Polygon, FromPolygonsCases) {
  auto none = Rle::from_polygons({}, 4, 5);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(runs_of(*none), (Runs{20}));
  auto none0 = Rle::from_polygons({}, 0, 5);
  ASSERT_TRUE(none0.ok());
  EXPECT_EQ(none0->shared_counts(), shared_empty_runs());
  auto huge = Rle::from_polygons({}, 65536, 65536);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), "malformed RLE counts string: decoded run length outside 0 to 4294967295");

  const std::vector<double> a{1, 1, 4, 1, 4, 4, 1, 4}, b{2, 2, 5, 2, 5, 5, 2, 5};
  // A rasterized run beyond u32 (h*w > 4294967295) is refused, not wrapped.
  const std::vector<std::vector<double>> small_square{{-9, 1, -5, 1, -5, 4, -9, 4}};  // one run of h*w
  auto wide = Rle::from_polygons(small_square, 65536, 65536);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().text(), "malformed RLE counts string: decoded run length outside 0 to 4294967295");
  for (const auto& polys : {std::vector<std::vector<double>>{a, b}, std::vector<std::vector<double>>{b, a}}) {
    auto u = Rle::from_polygons(polys, 6, 6);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(runs_of(*u), (Runs{7, 3, 3, 4, 2, 4, 3, 3, 7}));
  }
  const std::vector<std::vector<double>> bad{a, {1, 2, 3, 4}};
  auto e = Rle::from_polygons(bad, 6, 6);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "malformed polygon: polygon needs at least 3 vertices (got 2)");
}

TEST(Merge, PairsAndSizes) {
  const struct {
    Runs a, b, want;
  } cases[] = {
      {{0, 5}, {0, 5}, {0, 5}},
      {{5}, {5}, {5}},
      {{1, 2, 6}, {3, 2, 4}, {1, 4, 4}},
      {{0, 5}, {5}, {0, 5}},
      {{2, 3}, {0, 1, 4}, {0, 1, 1, 3}},
      // Different totals: pixels past the shorter list are background there.
      {{3}, {2, 4}, {2, 4}},
      {{1, 1}, {4, 2, 1}, {1, 1, 2, 2, 1}},
      {{}, {2, 3}, {2, 3}},
      // Zero-length runs inside a list only shift the parity.
      {{2, 0, 0, 3}, {5}, {2, 3}},
      {{2, 0, 1, 2}, {5}, {3, 2}},
  };
  for (const auto& c : cases) {
    auto r = rle_merge_pair(c.a, c.b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
    auto s = rle_merge_pair(c.b, c.a);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want);
  }
  const Rle x = Rle::from_counts(4, 4, {16});
  const Rle y = Rle::from_counts(4, 5, {20});
  const Rle z = Rle::from_counts(3, 4, {12});
  const std::vector<Rle> masks{x, x, y, z};
  auto m = Rle::merge(masks);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "mask dimension mismatch: expected (4, 4), got (4, 5)");
  const Rle e0 = Rle::from_counts(0, 4, {});
  const std::vector<Rle> zeros{e0, Rle::from_counts(0, 4, {3})};
  auto mz = Rle::merge(zeros);
  ASSERT_TRUE(mz.ok());
  EXPECT_EQ(mz->shared_counts(), e0.shared_counts());
  // A merged run beyond u32 (h*w > 4294967295) is refused.
  const Rle big = Rle::from_counts(65536, 65536, {4294967295u, 0, 1});
  const std::vector<Rle> bigs{big, big};
  auto mb = Rle::merge(bigs);
  ASSERT_FALSE(mb.ok());
  EXPECT_EQ(mb.error().text(), "malformed RLE counts string: decoded run length outside 0 to 4294967295");
}

std::vector<double> random_polygon(std::mt19937_64& rng, std::uint32_t h, std::uint32_t w) {
  std::uniform_int_distribution<int> nv(3, 12);
  std::uniform_int_distribution<int> style(0, 5);
  const int k = nv(rng);
  const int st = style(rng);
  std::vector<double> xy;
  const double span = st == 5 ? 60.0 : 1.5;
  std::uniform_real_distribution<double> ux(-span * w - 3, (1 + span) * w + 3);
  std::uniform_real_distribution<double> uy(-span * h - 3, (1 + span) * h + 3);
  for (int j = 0; j < k; ++j) {
    double x = ux(rng), y = uy(rng);
    switch (st) {
      case 0: x = std::round(x); y = std::round(y); break;       // integers
      case 1: x = std::round(x * 2) / 2; y = std::round(y * 2) / 2; break;  // halves
      case 2: x = std::round(x * 10) / 10; y = std::round(y * 10) / 10; break;
      case 3:
        if (j > 0 && rng() % 3 == 0) {  // repeated vertex
          x = xy[xy.size() - 2];
          y = xy[xy.size() - 1];
        }
        break;
      default: break;
    }
    xy.push_back(x);
    xy.push_back(y);
  }
  return xy;
}

TEST(Polygon, MatchesLiteralTracingOnRandomPolygons) {
  std::mt19937_64 rng(12345);
  for (int it = 0; it < 8000; ++it) {
    const std::uint32_t h = 1 + rng() % 40, w = 1 + rng() % 40;
    const auto xy = random_polygon(rng, h, w);
    auto r = rasterize_polygon(xy, h, w);
    ASSERT_TRUE(r.ok());
    const Runs want = literal::rasterize(xy, h, w);
    ASSERT_EQ(runs_of(*r), want) << "iteration " << it;
    std::uint64_t total = 0;
    for (auto c : r->counts()) total += c;
    ASSERT_EQ(total, std::uint64_t{h} * w);
  }
}

TEST(Polygon, MatchesLiteralTracingOnLargerImages) {
  // Images whose polygons give more crossings than the insertion sort
  // takes (48) and columns holding more than two; each edge's rows taken
  // once a column and the keys turned into runs as they are differenced.
  const struct {
    std::uint32_t h, w;
    int trials;
  } sizes[] = {{64, 64, 400}, {200, 120, 200}, {480, 640, 60}, {7, 900, 100}};
  std::mt19937_64 rng(777);
  for (const auto& sz : sizes) {
    for (int it = 0; it < sz.trials; ++it) {
      const auto xy = random_polygon(rng, sz.h, sz.w);
      auto r = rasterize_polygon(xy, sz.h, sz.w);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(runs_of(*r), literal::rasterize(xy, sz.h, sz.w)) << sz.h << "x" << sz.w << " trial " << it;
    }
  }
}

TEST(Polygon, SteepNearDiagonalEdgesMatchLiteral) {
  // Edges with slopes just below 1 on long spans stress the step search.
  std::mt19937_64 rng(99);
  for (int it = 0; it < 300; ++it) {
    const double L = 2000 + rng() % 20000;
    const double off = (rng() % 1000) / 997.0;
    const std::vector<double> xy{-5.3, -7.1, L - off, L, L - off - 3, L + 40, -9.7, 30.2};
    const std::uint32_t h = 1 + rng() % 300, w = 1 + rng() % 300;
    auto r = rasterize_polygon(xy, h, w);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(runs_of(*r), literal::rasterize(xy, h, w)) << it;
  }
}

// The polygon written straight into intervals gives the list, extent and
// area of its rasterised mask's intervals.
void expect_intervals_of_mask(IntervalArena& arena, const std::vector<double>& xy, std::uint32_t h,
                              std::uint32_t w, int trial) {
  auto r = rasterize_polygon(xy, h, w);
  ASSERT_TRUE(r.ok());
  arena.reset();
  const ExtentArea want = push_foreground_with_extent(arena, *r);
  const ExtentArea got = push_polygon_with_extent(arena, xy, h, w);
  ASSERT_EQ(arena.size(), 2u);
  ASSERT_EQ(std::vector<std::uint64_t>(arena.list(1).begin(), arena.list(1).end()),
            std::vector<std::uint64_t>(arena.list(0).begin(), arena.list(0).end()))
      << h << "x" << w << " trial " << trial;
  EXPECT_EQ(got.area, want.area) << h << "x" << w << " trial " << trial;
  EXPECT_EQ(got.extent, want.extent) << h << "x" << w << " trial " << trial;
}

// A polygon written straight into intervals: the list, extent and area of
// its rasterised mask's intervals, on small images, on larger ones past the
// insertion sort's 48 crossings and the counting sort's 4n columns, with
// coordinates far outside the image, repeated vertices and near-diagonal
// edges; images without pixels append an empty list.
TEST(Polygon, IntervalsEqualThoseOfTheRasterisedMask) {
  const struct {
    std::uint32_t h, w;
    int trials;
  } sizes[] = {{1, 1, 300}, {3, 40, 500}, {40, 3, 500}, {40, 40, 3000}, {64, 64, 400},
               {200, 120, 200}, {480, 640, 100}, {7, 900, 100}, {900, 7, 100}};
  std::mt19937_64 rng(4242);
  IntervalArena arena;
  const auto expect_same = [&](const std::vector<double>& xy, std::uint32_t h, std::uint32_t w, int trial) {
    expect_intervals_of_mask(arena, xy, h, w, trial);
  };
  for (const auto& sz : sizes) {
    for (int it = 0; it < sz.trials; ++it) expect_same(random_polygon(rng, sz.h, sz.w), sz.h, sz.w, it);
  }
  for (int it = 0; it < 100; ++it) {
    const double L = 2000 + rng() % 20000;
    const double off = (rng() % 1000) / 997.0;
    expect_same({-5.3, -7.1, L - off, L, L - off - 3, L + 40, -9.7, 30.2}, 1 + rng() % 300, 1 + rng() % 300, it);
  }
  expect_same({-1e8, -1e8, 1e8, -1e8, 1e8, 1e8, -1e8, 1e8}, 100, 120, 0);
  expect_same({3, 4, 1e300, 5, 7, 1e12}, 50, 60, 0);
  for (const auto& [h, w] : {std::pair<std::uint32_t, std::uint32_t>{0, 5}, {5, 0}, {0, 0}}) {
    arena.reset();
    const ExtentArea e = push_polygon_with_extent(arena, std::vector<double>{0, 0, 3, 0, 3, 3}, h, w);
    EXPECT_EQ(arena.size(), 1u);
    EXPECT_TRUE(arena.last().empty());
    EXPECT_EQ(e.area, 0u);
    EXPECT_EQ(e.extent, MaskExtent{});
  }
}

TEST(Polygon, ValidatePolygonsInListOrder) {
  EXPECT_TRUE(validate_polygons(PolygonList{}).ok());
  EXPECT_TRUE(validate_polygons(PolygonList{{0, 0, 1, 0, 1, 1}}).ok());
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    PolygonList polys;
    const char* text;
  } cases[] = {
      {PolygonList{{0, 0, 1, 0, 1, 1}, {0, 0, 1}}, "malformed polygon: vertex slice length must be even (got 3)"},
      {PolygonList{{0, 0, 1, 0}, {0, 0, 1}}, "malformed polygon: polygon needs at least 3 vertices (got 2)"},
      {PolygonList{{0, 0, 1, inf, 1, 1}, {0, 0}}, "malformed polygon: coordinate at index 3 is not finite"},
  };
  for (const auto& c : cases) {
    auto v = validate_polygons(c.polys);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), c.text);
    auto r = Rle::from_polygons(c.polys, 4, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Polygon, HugeCoordinatesCostNothing) {
  // Tracing this outline point by point would store billions of points.
  const std::vector<double> xy{-1e8, -1e8, 1e8, -1e8, 1e8, 1e8, -1e8, 1e8};
  auto r = rasterize_polygon(xy, 100, 120);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(runs_of(*r), (Runs{0, 12000}));
  const std::vector<double> far{3, 4, 1e300, 5, 7, 1e12};  // saturating grid values
  auto f = rasterize_polygon(far, 50, 60);
  ASSERT_TRUE(f.ok());
  std::uint64_t total = 0;
  for (auto c : f->counts()) total += c;
  EXPECT_EQ(total, 3000u);
}

// Outlines whose edges cross the same columns again and again, as a long
// zigzag or a dense star does: each column's crossings pass the insertion
// sort's 32 and are sorted by counting their rows (at most 4 times as many
// rows as crossings) or by comparison (a taller image); with 65,536
// crossings or more the keys are placed by column straight from the walk,
// unless the outline has at most 64 vertices (its key list then grows).
// Coordinates snap to the x5 grid's ties (tenths, fifths, halves) or lie
// outside the image.
std::vector<double> zigzag(std::mt19937_64& rng, int k, std::uint32_t h, std::uint32_t w, double snap) {
  std::uniform_real_distribution<double> jitter(-0.7, 0.7);
  std::vector<double> xy;
  for (int j = 0; j < k; ++j) {
    double x = (j % 2 == 0 ? -1.3 : w + 1.1) + jitter(rng);
    double y = (static_cast<double>(j) + jitter(rng)) * h / k;
    if (snap > 0) {
      x = std::round(x / snap) * snap;
      y = std::round(y / snap) * snap;
    }
    xy.push_back(x);
    xy.push_back(y);
  }
  return xy;
}

std::vector<double> star(std::mt19937_64& rng, int k, std::uint32_t h, std::uint32_t w, double snap) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> ang(k);
  for (double& a : ang) a = unit(rng) * 2 * M_PI;
  std::sort(ang.begin(), ang.end());
  const double cx = w * unit(rng), cy = h * unit(rng), r = 0.6 * std::max(h, w);
  std::vector<double> xy;
  for (int j = 0; j < k; ++j) {
    const double rad = r * (0.05 + 0.95 * unit(rng));
    double x = cx + rad * std::cos(ang[j]), y = cy + rad * std::sin(ang[j]);
    if (snap > 0) {
      x = std::round(x / snap) * snap;
      y = std::round(y / snap) * snap;
    }
    xy.push_back(x);
    xy.push_back(y);
  }
  return xy;
}

std::vector<double> scatter(std::mt19937_64& rng, int k, std::uint32_t h, std::uint32_t w, double snap) {
  std::uniform_real_distribution<double> ux(-0.2 * w, 1.2 * w), uy(-0.2 * h, 1.2 * h);
  std::vector<double> xy;
  for (int j = 0; j < k; ++j) {
    double x = ux(rng), y = uy(rng);
    if (snap > 0) {
      x = std::round(x / snap) * snap;
      y = std::round(y / snap) * snap;
    }
    xy.push_back(x);
    xy.push_back(y);
  }
  return xy;
}

TEST(Polygon, ManyCrossingsAColumnMatchLiteral) {
  using Shape = std::vector<double> (*)(std::mt19937_64&, int, std::uint32_t, std::uint32_t, double);
  const struct {
    const char* name;
    Shape shape;
    int k;
    std::uint32_t h, w;
  } cases[] = {
      {"zigzag, 20 a column", zigzag, 20, 30, 25},
      {"zigzag, 40 a column, counted rows", zigzag, 40, 30, 25},
      {"zigzag, 40 a column, tall image", zigzag, 40, 3000, 25},
      {"zigzag, few vertices, keys past 65,536", zigzag, 60, 50, 3000},
      {"zigzag, keys placed, counted rows", zigzag, 700, 400, 120},
      {"zigzag, keys placed, tall image", zigzag, 1400, 9000, 50},
      {"zigzag, one column", zigzag, 3000, 200, 1},
      {"zigzag, one row", zigzag, 3000, 1, 60},
      {"star, keys placed", star, 3000, 480, 640},
      {"star, small", star, 300, 60, 80},
      {"scatter, keys placed", scatter, 500, 480, 640},
      {"scatter, tall image", scatter, 100, 5000, 40},
      {"scatter, few", scatter, 60, 40, 40},
  };
  std::mt19937_64 rng(2024);
  IntervalArena arena;
  for (const auto& c : cases) {
    for (const double snap : {0.0, 0.1, 0.2, 0.5, 1.0}) {
      const auto xy = c.shape(rng, c.k, c.h, c.w, snap);
      auto r = rasterize_polygon(xy, c.h, c.w);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(runs_of(*r), literal::rasterize(xy, c.h, c.w)) << c.name << " snap " << snap;
      expect_intervals_of_mask(arena, xy, c.h, c.w, 0);
    }
  }
}

TEST(Polygon, RowCountsLeftCleanBetweenColumnsAndPolygons) {
  // Heavy columns one after another in one thread's workspace, at one
  // height and then at others: each must start from zero counts.
  std::mt19937_64 rng(31);
  for (const std::uint32_t h : {20u, 20u, 21u, 9u, 20u}) {
    const auto xy = zigzag(rng, 60, h, 12, 0.0);
    auto r = rasterize_polygon(xy, h, 12);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(runs_of(*r), literal::rasterize(xy, h, 12)) << h;
  }
}

TEST(Merge, ManyMasksMergeAsLeftToRight) {
  // Any number of masks, paired level by level, gives the left-to-right
  // union: odd counts at each level, one mask covering all, empty ones.
  std::mt19937_64 rng(8);
  const std::uint32_t h = 37, w = 41;
  std::uniform_real_distribution<double> ux(-3, w + 3), uy(-3, h + 3), step(-6, 6);
  for (const std::size_t count : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 31u, 100u, 1001u}) {
    std::vector<Rle> masks;
    for (std::size_t i = 0; i < count; ++i) {
      // Small shapes, each adding pixels of its own; now and then one
      // outside the image, and one covering it all.
      std::vector<double> xy;
      const double x = ux(rng), y = uy(rng);
      for (int j = 0; j < 4; ++j) {
        xy.push_back(x + step(rng));
        xy.push_back(y + step(rng));
      }
      if (rng() % 9 == 0) xy = {-9, 1, -5, 1, -5, 4, -9, 4};
      if (count == 9 && i == 4) xy = {-5, -5, 60, -5, 60, 60, -5, 60};
      auto r = rasterize_polygon(xy, h, w);
      ASSERT_TRUE(r.ok());
      masks.push_back(std::move(r).value());
    }
    Runs want = runs_of(masks[0]);
    for (std::size_t i = 1; i < count; ++i) {
      auto next = rle_merge_pair(want, masks[i].counts());
      ASSERT_TRUE(next.ok());
      want = std::move(next).value();
    }
    auto got = Rle::merge(masks);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(runs_of(*got), want) << count << " masks";
  }
}

TEST(Merge, RunPastU32RefusedWhereverItForms) {
  // At 65536 x 65536 a mask's runs fit u32 while the union of two covering
  // halves is one run of 2^32: refused however many masks lie between them.
  const std::uint32_t n = 65536;
  const std::vector<double> left{-1, -1, 32768, -1, 32768, 65537, -1, 65537};
  const std::vector<double> right{32767, -1, 65537, -1, 65537, 65537, 32767, 65537};
  const std::vector<double> dot{100, 100, 101, 100, 101, 101, 100, 101};
  for (const std::size_t between : {0u, 1u, 2u, 5u}) {
    std::vector<std::vector<double>> polys{left};
    for (std::size_t i = 0; i < between; ++i) polys.push_back(dot);
    polys.push_back(right);
    auto u = Rle::from_polygons(polys, n, n);
    ASSERT_FALSE(u.ok()) << between;
    EXPECT_EQ(u.error().text(), "malformed RLE counts string: decoded run length outside 0 to 4294967295");
    polys.pop_back();
    if (polys.size() < 2) continue;
    auto part = Rle::from_polygons(polys, n, n);
    ASSERT_TRUE(part.ok()) << between;
  }
}

}  // namespace
}  // namespace tolmark::mask
