/*
 * Checks that array elements are grouped into chunks by byte size, and that parsing those chunks
 * on a pool keeps document order and fails on a bad element.
 */
#include "core/src/json_split/json_split.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmark {
namespace {

// Starts at 1, as if after a `[`, and leaves one byte between elements for a comma: {500, 10}
// gives [1, 501) and [502, 512).
std::vector<ElementRange> ranges_of_sizes(std::initializer_list<std::size_t> sizes) {
  std::vector<ElementRange> out;
  std::size_t pos = 1;
  for (std::size_t s : sizes) {
    out.push_back(ElementRange{pos, pos + s});
    pos += s + 1;
  }
  return out;
}

TEST(JsonSplit, ChunkPlan) {
  auto ten = ranges_of_sizes({100, 100, 100, 100, 100, 100, 100, 100, 100, 100});
  auto plan = chunk_elements(ten, 8);  // target 125
  // One 100-byte element is short of 125 and two pass it, so the ten pair up.
  ASSERT_EQ(plan.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(plan[k].count, 2u);
    EXPECT_EQ(plan[k].start, ten[2 * k].start);
    EXPECT_EQ(plan[k].end, ten[2 * k + 1].end);
  }
  auto uneven = ranges_of_sizes({500, 10, 10, 10});
  auto p2 = chunk_elements(uneven, 8);  // target 67
  // The 500-byte element passes 67 alone; the other three total 30 and still form a last chunk.
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[0].count, 1u);
  EXPECT_EQ(p2[1].count, 3u);
  EXPECT_EQ(chunk_elements(ranges_of_sizes({7}), 8).size(), 1u);
  EXPECT_TRUE(chunk_elements({}, 8).empty());
}

TEST(JsonSplit, ElementsComeOutInDocumentOrder) {
  std::string doc = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) doc += ", ";
    doc += R"({"id":)" + std::to_string(i) + R"(,"name":")" + std::string(i % 17, 'n') + "\"}";
  }
  doc += "]";
  auto split = split_array_elements(doc, 0);
  ASSERT_TRUE(split);
  ThreadPool pool(3, [](std::size_t i) { return std::to_string(i); });
  // 1000 asks for more chunks than there are elements.
  for (std::size_t chunks : {1u, 2u, 7u, 32u, 1000u}) {
    auto recs = parse_elements<CategoryMeta>(&pool, doc, split->first, chunks);
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ((*recs)[i].id, i);
  }
  auto bad = doc;
  // Only element 150 matches, and its braces stay intact, so the split still succeeds and the
  // failure must come from parsing.
  bad.replace(bad.find("\"id\":150"), 8, "\"id\":1.5");
  auto split_bad = split_array_elements(bad, 0);
  ASSERT_TRUE(split_bad);
  EXPECT_FALSE(parse_elements<CategoryMeta>(&pool, bad, split_bad->first, 16).ok());
}

}  // namespace
}  // namespace tolmark
