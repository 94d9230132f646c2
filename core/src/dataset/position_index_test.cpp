#include "core/src/dataset/position_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolmark {
namespace {

std::vector<std::uint64_t> v(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

template <class Index>
void expect_same(const Index& got, const Index& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got.begin()[i].first, want.begin()[i].first) << what << " entry " << i;
    ASSERT_EQ(v(got.begin()[i].second), v(want.begin()[i].second)) << what << " entry " << i;
  }
}

// Keys listed image by image (as result files are), scattered, with one image
// spread over the whole list, with few records an image, and with ids beyond
// 32 bits: every way an image's categories are sorted.
std::vector<IdPair> key_table(int layout, std::size_t n) {
  std::vector<IdPair> keys(n);
  std::uint64_t x = 99 + static_cast<std::uint64_t>(layout);
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>(x >> 40);
  };
  for (std::size_t p = 0; p < n; ++p) {
    const std::int64_t r = next();
    switch (layout) {
      case 0:  // grouped by image
        keys[p] = {static_cast<std::int64_t>(p / 97), r % 80 - 3};
        break;
      case 1:  // scattered over few images
        keys[p] = {r % 300, (r >> 9) % 90};
        break;
      case 2:  // one image everywhere, the others grouped
        keys[p] = {p % 3 == 0 ? -7 : static_cast<std::int64_t>(p / 50), r % 5};
        break;
      case 5:  // a few records an image, each category a run of one to three
        keys[p] = {static_cast<std::int64_t>(p / 11), r % 4};
        break;
      case 3:  // categories spread far within 32 bits
        keys[p] = {static_cast<std::int64_t>(p / 200), r % 2000001 - 1000000};
        break;
      default:  // wide ids
        keys[p] = {(r % 40) << 35, ((r >> 7) % 9 - 4) * (std::int64_t{1} << 33)};
        break;
    }
  }
  return keys;
}

// Every position once, under its own key, ascending within a pair; an
// image's pairs in ascending category order.
void expect_sound(const ImageCategoryPositions& ix, const std::vector<IdPair>& keys, const std::string& what) {
  std::vector<int> seen(keys.size(), 0);
  for (std::size_t i = 0; i < ix.size(); ++i) {
    const auto& e = ix.begin()[i];
    if (i > 0 && ix.begin()[i - 1].first.first == e.first.first) {
      ASSERT_LT(ix.begin()[i - 1].first.second, e.first.second) << what;
    }
    for (std::size_t j = 0; j < e.second.size(); ++j) {
      ASSERT_EQ(keys[e.second[j]], e.first) << what;
      if (j > 0) {
        ASSERT_LT(e.second[j - 1], e.second[j]) << what;
      }
      ++seen[e.second[j]];
    }
  }
  for (int c : seen) ASSERT_EQ(c, 1) << what;
}

TEST(PositionIndex, PooledBuildMatchesOneThread) {
  // The groups, their order (first appearance) and their positions do not
  // depend on the pool; large enough lists that the pieces really split.
  auto name = [](std::size_t i) { return "index-" + std::to_string(i); };
  ThreadPool two(2, name), three(3, name), eight(8, name);
  ThreadPool* pools[] = {&two, &three, &eight};
  for (int layout = 0; layout < 6; ++layout) {
    for (std::size_t n : {std::size_t{1000}, std::size_t{70001}, std::size_t{200000}}) {
      const auto keys = key_table(layout, n);
      const auto want = ImageCategoryPositions::from_keys(keys);
      expect_sound(want, keys, "layout " + std::to_string(layout));
      for (ThreadPool* pool : pools) {
        const std::string what = "layout " + std::to_string(layout) + ", n " + std::to_string(n) + ", " +
                                 std::to_string(pool->num_threads()) + " threads";
        const auto got = ImageCategoryPositions::from_keys(keys, pool);
        expect_same(got.images(), want.images(), what + " (images)");
        expect_same(got, want, what);
        const auto by_image = ImagePositions::build(n, [&](std::size_t p) { return keys[p].first; }, pool);
        expect_same(by_image, want.images(), what + " (build)");
        EXPECT_EQ(v(got.positions(keys[n / 2])), v(want.positions(keys[n / 2]))) << what;
      }
    }
  }
}

// Keys in runs take the build's shortcut; a key that comes back after
// another, at the start, in the middle or as the very last record, sends it
// to the general build. Both give the groups in first appearance with their
// positions ascending.
TEST(PositionIndex, RunsAndKeysThatComeBack) {
  const std::vector<std::vector<std::int64_t>> cases = {
      {},
      {5},
      {5, 5, 5},
      {1, 1, 2, 2, 2, 3, 9, 9},
      {1, 2, 1},
      {1, 1, 2, 2, 3, 3, 1},
      {4, 3, 3, 4, 4, 3},
      {-1, 0, 1 << 20, (std::int64_t{1} << 40), -1},
  };
  for (const auto& keys : cases) {
    std::vector<std::int64_t> order;
    std::vector<std::vector<std::uint64_t>> want;
    for (std::size_t p = 0; p < keys.size(); ++p) {
      std::size_t g = 0;
      while (g < order.size() && order[g] != keys[p]) ++g;
      if (g == order.size()) {
        order.push_back(keys[p]);
        want.emplace_back();
      }
      want[g].push_back(p);
    }
    const auto ix = ImagePositions::build(keys.size(), [&](std::size_t p) { return keys[p]; });
    ASSERT_EQ(ix.size(), order.size());
    for (std::size_t g = 0; g < order.size(); ++g) {
      EXPECT_EQ(ix.begin()[g].first, order[g]);
      EXPECT_EQ(v(ix.begin()[g].second), want[g]);
      EXPECT_EQ(v(ix.positions(order[g])), want[g]);
    }
    EXPECT_TRUE(ix.positions(12345).empty());
  }
  // Long runs, past the table's growth and the block cache's threshold,
  // with and without one key back at the end.
  for (bool back : {false, true}) {
    const std::size_t n = 400001;
    std::vector<std::int64_t> keys(n);
    for (std::size_t p = 0; p < n; ++p) keys[p] = static_cast<std::int64_t>(p / 37) * 3 - 1000;
    if (back) keys[n - 1] = keys[0];
    const auto ix = ImagePositions::build(n, [&](std::size_t p) { return keys[p]; });
    ASSERT_EQ(ix.size(), (n - 1) / 37 + 1);
    std::vector<int> seen(n, 0);
    for (const auto& e : ix)
      for (std::uint64_t p : e.second) {
        ASSERT_EQ(keys[p], e.first);
        ++seen[p];
      }
    for (int c : seen) ASSERT_EQ(c, 1);
    EXPECT_EQ(ix.positions(keys[0]).back(), back ? n - 1 : 36u);
  }
}

// The pooled build's pieces find runs on their own: a run cut by a piece
// boundary, runs that end exactly on one, a key that comes back in a later
// piece, and runs too short for the shortcut all give what one thread
// gives. 2^19 keys on eight threads make 32
// pieces of 2^14.
TEST(PositionIndex, PooledRunsAcrossPieces) {
  constexpr std::size_t n = std::size_t{1} << 19, piece = std::size_t{1} << 14;
  auto name = [](std::size_t i) { return "runs-" + std::to_string(i); };
  ThreadPool eight(8, name), three(3, name);
  const std::vector<std::pair<const char*, std::function<std::int64_t(std::size_t)>>> layouts = {
      {"runs of 37", [](std::size_t p) { return static_cast<std::int64_t>(p / 37); }},
      {"a run a piece", [](std::size_t p) { return static_cast<std::int64_t>(p / piece) * 7; }},
      {"runs over two pieces", [](std::size_t p) { return static_cast<std::int64_t>((p + piece / 2) / (2 * piece)); }},
      {"first key back in the last piece",
       [](std::size_t p) { return p >= n - 3 ? std::int64_t{0} : static_cast<std::int64_t>(p / 101); }},
      {"a run of one at a boundary",
       [](std::size_t p) { return p == 5 * piece ? std::int64_t{-1} : static_cast<std::int64_t>(p / piece); }},
      {"an earlier piece's key after a boundary",
       [](std::size_t p) { return p == 5 * piece ? std::int64_t{3} : static_cast<std::int64_t>(p / piece); }},
      {"key back at a boundary", [](std::size_t p) { return static_cast<std::int64_t>((p / piece) % 2); }},
      {"runs of three", [](std::size_t p) { return static_cast<std::int64_t>(p / 3); }},
      {"runs of four", [](std::size_t p) { return static_cast<std::int64_t>(p / 4); }},
  };
  for (const auto& [what, key] : layouts) {
    const auto want = ImagePositions::build(n, key);
    for (ThreadPool* pool : {&eight, &three})
      expect_same(ImagePositions::build(n, key, pool), want,
                  std::string(what) + ", " + std::to_string(pool->num_threads()) + " threads");
  }
}

}  // namespace
}  // namespace tolmark
