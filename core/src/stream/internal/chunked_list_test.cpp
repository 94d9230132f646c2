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
  EXPECT_EQ(l.chunks().size(), (n + 3) / 4);
}

INSTANTIATE_TEST_SUITE_P(AroundChunks, ChunkedListSizes, ::testing::Values(0, 1, 3, 4, 5, 8, 9, 33));

TEST(ChunkedList, AdoptedVectorFillsItsSpareRoomOnly) {
  std::vector<int> v{1, 2, 3};
  v.reserve(5);
  const int* first = v.data();
  List l(std::move(v));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(&*l.begin(), first);  // adopted in place
  for (int x = 4; x <= 7; ++x) l.emplace_back(x);
  EXPECT_EQ(contents(l), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(&*l.begin(), first);  // never regrown
  EXPECT_EQ(l.chunks().size(), 2u);
  EXPECT_EQ(l.chunks()[0].size(), l.chunks()[0].capacity());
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
  List c = l;
  c.emplace_back(6);
  *l.begin() = 42;
  EXPECT_EQ(contents(c), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(contents(l), (std::vector<int>{42, 1, 2, 3, 4, 5}));
  auto it = std::find(c.begin(), c.end(), 5);
  ASSERT_TRUE(it != c.end());
  EXPECT_EQ(*it, 5);
}

}  // namespace
}  // namespace tolmark
