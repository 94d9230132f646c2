#include "core/src/mask/polygon_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tolmark::mask {
namespace {

using Nested = std::vector<std::vector<double>>;

TEST(PolygonList, ShapesReadBackAsGiven) {
  const PolygonList none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.coordinates().empty());
  EXPECT_EQ(none.begin(), none.end());

  // Empty polygons keep their place, also first and last.
  const Nested given{{}, {1, 2, 3, 4, 5, 6}, {}, {-0.0, 7.5}, {}};
  const PolygonList list(given);
  ASSERT_EQ(list.size(), given.size());
  EXPECT_EQ(list.to_vectors(), given);
  EXPECT_EQ(list.coordinates().size(), 8u);
  std::size_t k = 0;
  for (std::span<const double> p : list) EXPECT_EQ(p.size(), given[k++].size());
  EXPECT_TRUE(std::signbit(list[3][0]));

  // A list of empty polygons only is not the empty list.
  const PolygonList blanks(Nested{{}, {}});
  EXPECT_EQ(blanks.size(), 2u);
  EXPECT_TRUE(blanks.coordinates().empty());
  EXPECT_FALSE(blanks == none);
  EXPECT_EQ(PolygonList({{1, 2}, {3}}), PolygonList(Nested{{1, 2}, {3}}));
  EXPECT_FALSE(PolygonList({{1, 2}, {3}}) == PolygonList({{1}, {2, 3}}));
}

TEST(PolygonList, PackerAcrossChunksAndAbandonedLists) {
  // Lists packed one after another cross chunk boundaries mid-polygon; one
  // past the chunk size gets a chunk of its own and the next list starts a
  // fresh one; an abandoned list leaves the next one intact. Every list
  // reads back its values after the packer has moved on.
  std::mt19937_64 rng(3);
  PolygonPacker pk;
  std::vector<Nested> want;
  std::vector<PolygonList> got;
  for (std::size_t big : {0u, 0u, 40000u, 0u, 100000u, 0u}) {
    for (int rep = 0; rep < 200; ++rep) {
      Nested polys(big != 0 && rep == 0 ? 1 : 1 + rng() % 3);
      pk.begin();
      for (auto& p : polys) {
        const std::size_t n = big != 0 && rep == 0 ? big : rng() % 400;
        double* at = pk.cursor();
        for (std::size_t i = 0; i < n; ++i) {
          if (at == pk.limit()) at = pk.grow(at, 1 + rng() % 40);
          const double v = static_cast<double>(rng() % 1000000) / 64.0;
          *at++ = v;
          p.push_back(v);
        }
        pk.end_polygon(at);
      }
      if (rep % 17 == 5) {
        pk.abandon();
        continue;
      }
      want.push_back(polys);
      got.push_back(pk.finish());
    }
  }
  for (std::size_t s = 0; s < got.size(); ++s) ASSERT_EQ(got[s].to_vectors(), want[s]) << s;
  // Copies share the block; the original may go first.
  PolygonList copy = got[7];
  got.clear();
  EXPECT_EQ(copy.to_vectors(), want[7]);
}

}  // namespace
}  // namespace tolmark::mask
