/*
 * Checks that the chunked list behaves like a plain sequence while its entries stay at fixed
 * addresses. The cases append across chunk boundaries, adopt a vector, clear and copy, then
 * compare order, positions and chunk counts.
 */
#include "core/src/stream/internal/chunked_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tolmark {
namespace {

// A small chunk, so that the cases cross several chunk boundaries.
using List = ChunkedList<int, 4>;

std::vector<int> contents(const List& l) { return std::vector<int>(l.begin(), l.end()); }

class ChunkedListSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkedListSizes, KeepsOrderAndAddresses) {
  const std::size_t n = GetParam();
  List l;
  std::vector<const int*> where;
  for (std::size_t j = 0; j < n; ++j) where.push_back(&l.emplace_back(static_cast<int>(j)));
  ASSERT_EQ(l.size(), n);
  EXPECT_EQ(l.empty(), n == 0);
  std::vector<int> want(n);
  for (std::size_t j = 0; j < n; ++j) want[j] = static_cast<int>(j);
  EXPECT_EQ(contents(l), want);
  // Nothing moved while the list grew.
  std::size_t j = 0;
  for (const int& x : l) EXPECT_EQ(&x, where[j++]);
  // Four entries fit a chunk, so this rounds up: 0 entries need no chunk, 4 need one and 5 need
  // two.
  EXPECT_EQ(l.n_chunks(), (n + 3) / 4);
  for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(&l[j], where[j]);
}

INSTANTIATE_TEST_SUITE_P(AroundChunks, ChunkedListSizes, ::testing::Values(0, 1, 3, 4, 5, 8, 9, 33));

TEST(ChunkedList, TakesAVectorOverInChunks) {
  std::vector<int> v{1, 2, 3, 4, 5, 6};
  // The spare capacity must not be carried over. The six items are moved into chunks of 4 and 2,
  // then 7 and 8 fill the second chunk and 9 opens a third.
  v.reserve(64);
  List l(std::move(v));
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l.n_chunks(), 2u);
  for (int x = 7; x <= 9; ++x) l.emplace_back(x);
  EXPECT_EQ(contents(l), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (std::size_t j = 0; j < l.size(); ++j) EXPECT_EQ(l[j], static_cast<int>(j + 1));
  EXPECT_EQ(l.n_chunks(), 3u);
}

TEST(ChunkedList, EmptyAdoptionAndClear) {
  List l{std::vector<int>{}};
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(l.begin() == l.end());
  l.emplace_back(9);
  l.clear();
  EXPECT_TRUE(l.begin() == l.end());
  EXPECT_EQ(l.size(), 0u);
}

TEST(ChunkedList, CopyIsIndependent) {
  List l;
  for (int x = 0; x < 6; ++x) l.emplace_back(x);
  // The copy owns its own chunks, so appending to one and writing to the other must not show
  // across them.
  List c = l;
  c.emplace_back(6);
  *l.begin() = 42;
  EXPECT_EQ(contents(c), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(contents(l), (std::vector<int>{42, 1, 2, 3, 4, 5}));
  EXPECT_EQ(c[6], 6);
  auto it = std::find(c.begin(), c.end(), 5);
  ASSERT_TRUE(it != c.end());
  EXPECT_EQ(*it, 5);
}

}  // namespace
}  // namespace tolmark
