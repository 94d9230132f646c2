#include "core/src/json_split/scanners.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmark {
namespace {

TEST(JsonScanners, SkipString) {
  EXPECT_EQ(skip_json_string(R"("abc" x)", 0), 5u);
  EXPECT_EQ(skip_json_string(R"("a\"b")", 0), 6u);
  // Past the first 32 bytes the search takes over; escapes still count.
  std::string long_s = "\"" + std::string(40, 'x') + "\\\"" + std::string(40, 'y') + "\"";
  EXPECT_EQ(skip_json_string(long_s, 0), long_s.size());
  EXPECT_EQ(skip_json_string("\"abc", 0), std::nullopt);
  EXPECT_EQ(skip_json_string("\"abc\\", 0), std::nullopt);
  std::string long_open = "\"" + std::string(50, 'x') + "\\";
  EXPECT_EQ(skip_json_string(long_open, 0), std::nullopt);
}

TEST(JsonScanners, SkipContainer) {
  EXPECT_EQ(skip_json_container(R"({"a":"}"} ,)", 0), 9u);
  EXPECT_EQ(skip_json_container(R"([[1],[2,[3]]])", 0), 13u);
  // Only the container's own bracket kind is counted.
  EXPECT_EQ(skip_json_container(R"({"a":[}])", 0), 7u);
  EXPECT_EQ(skip_json_container(R"({"a":1)", 0), std::nullopt);
  EXPECT_EQ(skip_json_container("x", 0), std::nullopt);
  EXPECT_EQ(skip_json_container("{}", 2), std::nullopt);
}

TEST(JsonScanners, SplitArrayElements) {
  auto empty = split_array_elements("[ \n ]x", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, 5u);
  EXPECT_TRUE(split_array_elements("[]", 0));

  std::string two = R"([{}, {"a":[{"b":"]}\""}]}])";
  auto r = split_array_elements(two, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first.size(), 2u);
  EXPECT_EQ(r->first[0], (ElementRange{1, 3}));
  EXPECT_EQ(r->first[1], (ElementRange{5, two.size() - 1}));
  EXPECT_EQ(r->second, two.size());

  // A long string holding an escaped quote and brackets keeps the boundaries.
  std::string tricky = R"([{"s":")" + std::string(40, 'x') + R"(\"}]{[\""},{"t":1}])";
  auto t = split_array_elements(tricky, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first.size(), 2u);

  EXPECT_FALSE(split_array_elements("[{},]", 0));
  EXPECT_FALSE(split_array_elements("[{}, 1]", 0));
  EXPECT_FALSE(split_array_elements("[1]", 0));
  EXPECT_FALSE(split_array_elements("[{}", 0));
  EXPECT_FALSE(split_array_elements("[", 0));
  EXPECT_FALSE(split_array_elements("{}", 0));
  EXPECT_FALSE(split_array_elements("[{} {}]", 0));
}

TEST(JsonScanners, SkipValue) {
  std::string doc = R"({"info": {"a": [1, "x"]}, "n": 12, "t":true})";
  EXPECT_EQ(skip_json_value(doc, 1, 9), 24u);
  EXPECT_EQ(skip_json_value(doc, 26, 31), 33u);
  EXPECT_EQ(skip_json_value(doc, 35, 39), 43u);
  // The key must read as a JSON string, escapes checked.
  EXPECT_FALSE(skip_json_value(R"({"a\q": 1})", 1, 8));
  // The value must read, and a number or literal must end at a delimiter.
  EXPECT_FALSE(skip_json_value(R"({"a": [1,]})", 1, 6));
  EXPECT_FALSE(skip_json_value(R"({"a": 1x})", 1, 6));
  EXPECT_FALSE(skip_json_value(R"({"a": )", 1, 6));
  // Nesting counts from the document: the member's value is one level in.
  std::string deep = R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(skip_json_value(deep, 1, 5));
  std::string ok = R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(skip_json_value(ok, 1, 5), ok.size() - 1);
}

}  // namespace
}  // namespace tolmark
