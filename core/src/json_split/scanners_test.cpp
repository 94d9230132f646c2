#include "core/src/json_split/scanners.hpp"

#include <gtest/gtest.h>

#include "core/src/base/pool.hpp"

#include <iterator>
#include <random>
#include <string>
#include <vector>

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


// The splitting rule written out byte by byte, as the reference for the
// block scan.
std::optional<std::pair<std::vector<ElementRange>, std::size_t>> split_bytewise(
    const std::string& b, std::size_t s) {
  const std::size_t len = b.size();
  auto ws = [&](std::size_t i) {
    while (i < len && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
    return i;
  };
  if (s >= len || b[s] != '[') return std::nullopt;
  std::size_t pos = ws(s + 1);
  if (pos >= len) return std::nullopt;
  std::vector<ElementRange> out;
  if (b[pos] == ']') return std::make_pair(out, pos + 1);
  for (;;) {
    if (b[pos] != '{') return std::nullopt;
    std::size_t depth = 0, i = pos, end = 0;
    for (;;) {
      if (i >= len) return std::nullopt;
      const char c = b[i];
      if (c == '"') {
        ++i;
        for (;;) {
          if (i >= len) return std::nullopt;
          if (b[i] == '\\') {
            i += 2;
          } else if (b[i] == '"') {
            ++i;
            break;
          } else {
            ++i;
          }
        }
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) {
        end = i + 1;
        break;
      }
      ++i;
    }
    out.push_back(ElementRange{pos, end});
    if (end >= len) return std::nullopt;
    pos = ws(end);
    if (pos >= len) return std::nullopt;
    if (b[pos] == ']') return std::make_pair(out, pos + 1);
    if (b[pos] != ',') return std::nullopt;
    pos = ws(pos + 1);
    if (pos >= len) return std::nullopt;
  }
}

// Arrays of objects whose strings hold quotes, backslash runs, braces and
// brackets, with strings across 64-byte blocks, then byte edits (stray
// backslashes and quotes outside strings among them), after `lead` spaces.
struct SplitCase {
  std::string doc;
  std::size_t start = 0;
};

std::vector<SplitCase> mutated_arrays(unsigned seed, int count, int max_elements) {
  std::mt19937 rng(seed);
  const std::string pieces[] = {"\"a\"", "\"\\\"\"", "\"\\\\\"", "\"\\\\\\\"}\"", "\"{\"",
                                "\"}]\"", "[1,{\"x\":2}]", "{}", "{\"k\":{\"z\":[]}}", " ",
                                "\n", "12.5", "\"" + std::string(70, 'q') + "\\\"\"",
                                "\"\\u00e9\"", "null"};
  const std::string edits = "{}[]\",\\ x";
  std::vector<SplitCase> out;
  for (int doc_i = 0; doc_i < count; ++doc_i) {
    std::string d = "[";
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_elements + 1));
    for (int e = 0; e < n; ++e) {
      if (e) d += rng() % 3 ? ", " : ",\n";
      d += "{\"v\": ";
      const int parts = static_cast<int>(rng() % 6);
      for (int k = 0; k < parts; ++k) {
        if (k) d += ", \"w\": ";
        d += pieces[rng() % std::size(pieces)];
      }
      if (parts == 0) d += "0";
      d += "}";
    }
    d += "]";
    if (rng() % 2) {
      const int edit_count = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edit_count; ++k) {
        const std::size_t at = rng() % d.size();
        const char c = edits[rng() % edits.size()];
        if (rng() % 2) d.insert(at, 1, c); else d[at] = c;
      }
    }
    const std::string lead(rng() % 70, ' ');
    // Some arrays sit inside a document that goes on after them.
    const std::string tail = rng() % 3 ? "" : rng() % 2 ? std::string(100, ' ') : ", \"n\": {\"x\": \"\\\\\"}}";
    out.push_back(SplitCase{lead + d + tail, lead.size()});
  }
  return out;
}

// Runs `body` with the 16-byte block scan, then with the 32-byte one where
// the processor has it.
template <class F>
void for_each_scan_width(F&& body) {
  body(scanners_detail::ScanWidth::Narrow, "narrow");
  if (scanners_detail::wide_scan_available()) body(scanners_detail::ScanWidth::Best, "wide");
}

TEST(JsonScanners, EscapedBitsMatchTheRunWalk) {
  // The walk the masks replace: each backslash not itself escaped escapes
  // the byte after it. Dense and sparse backslashes, runs across blocks.
  auto walk = [](std::uint64_t backslash, std::uint64_t& carry) {
    std::uint64_t escaped = carry;
    carry = 0;
    for (int i = 0; i < 64; ++i) {
      if (!((backslash >> i) & 1u) || ((escaped >> i) & 1u)) continue;
      if (i == 63) carry = 1;
      else escaped |= std::uint64_t{1} << (i + 1);
    }
    return escaped;
  };
  std::mt19937_64 rng(5);
  std::uint64_t carry_walk = 0, carry_masks = 0;
  const std::uint64_t fixed[] = {0, ~std::uint64_t{0}, std::uint64_t{1} << 63, 1, 0x5555555555555555ULL,
                                 0xAAAAAAAAAAAAAAAAULL, 0x8000000000000001ULL, 0x7FFFFFFFFFFFFFFFULL};
  for (int n = 0; n < 200000; ++n) {
    std::uint64_t bs = n < 64 ? fixed[n % std::size(fixed)] : rng();
    if (n >= 64 && n % 3 == 0) bs &= rng();  // sparser
    if (n >= 64 && n % 5 == 0) bs |= rng() | rng();  // denser, long runs
    const std::uint64_t want = walk(bs, carry_walk);
    const std::uint64_t got = scanners_detail::escaped_bits(bs, carry_masks);
    ASSERT_EQ(want & ~bs, got & ~bs) << n << " " << std::hex << bs;
    ASSERT_EQ(want & 1u, got & 1u) << n;
    ASSERT_EQ(carry_walk, carry_masks) << n << " " << std::hex << bs;
  }
}

TEST(JsonScanners, SplitMatchesTheByteRule) {
  for_each_scan_width([](scanners_detail::ScanWidth width, const char* name) {
  SCOPED_TRACE(name);
  int fast_agreed = 0;
  for (const SplitCase& c : mutated_arrays(11, 4000, 5)) {
    auto want = split_bytewise(c.doc, c.start);
    auto got = scanners_detail::split_array_elements(width, c.doc, c.start);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.doc;
    if (want) {
      EXPECT_EQ(got->first, want->first) << c.doc;
      EXPECT_EQ(got->second, want->second) << c.doc;
      ++fast_agreed;
    }
  }
  EXPECT_GT(fast_agreed, 1000);
  });
}

// `chunks` group `elements` in order: each a nonempty run of consecutive
// elements, from the first one's start to the last one's end.
bool groups_in_order(const std::vector<ElementChunk>& chunks, const std::vector<ElementRange>& elements) {
  std::size_t i = 0;
  for (const ElementChunk& c : chunks) {
    if (c.count == 0 || i + c.count > elements.size()) return false;
    if (c.start != elements[i].start || c.end != elements[i + c.count - 1].end) return false;
    i += c.count;
  }
  return i == elements.size();
}

TEST(JsonScanners, RangeSplitMatchesTheByteRule) {
  // Ranges as short as one block, so strings, escapes and elements cross
  // range boundaries everywhere; every worker count and range count gives
  // the byte rule's elements and end, or none where it gives none.
  auto name = [](std::size_t i) { return "split-" + std::to_string(i); };
  ThreadPool two(2, name), three(3, name), eight(8, name);
  ThreadPool* pools[] = {nullptr, &two, &three, &eight};
  const std::size_t range_counts[] = {1, 2, 3, 7, 64};
  for_each_scan_width([&](scanners_detail::ScanWidth width, const char* name) {
  SCOPED_TRACE(name);
  int agreed = 0, multi = 0;
  for (const SplitCase& c : mutated_arrays(23, 1000, 40)) {
    auto want = split_bytewise(c.doc, c.start);
    for (ThreadPool* pool : pools) {
      for (std::size_t ranges : range_counts) {
        auto got = scanners_detail::split_array_by_ranges(width, pool, c.doc, c.start, ranges);
        ASSERT_EQ(got.has_value(), want.has_value()) << ranges << " ranges: " << c.doc;
        if (!want) continue;
        EXPECT_EQ(got->second, want->second) << c.doc;
        EXPECT_TRUE(groups_in_order(got->first, want->first)) << ranges << " ranges: " << c.doc;
        ++agreed;
        multi += got->first.size() > 1;
      }
    }
  }
  EXPECT_GT(agreed, 12000) << agreed;
  EXPECT_GT(multi, 9000) << multi;
  });
}

TEST(JsonScanners, RangeSplitOfALongArrayOfEscapedStrings) {
  // Past the loaders' 1 MiB range-split threshold: 2.3 MB of RLE-like
  // strings thick with backslash runs of every length, some ending a string
  // at a block's last byte; then the same with one stray backslash and one
  // stray quote, late in the array.
  std::mt19937 rng(9);
  std::string doc = "[";
  for (int e = 0; e < 12000; ++e) {
    if (e) doc += ",";
    doc += "{\"segmentation\": {\"size\": [480, 640], \"counts\": \"";
    const int len = 60 + static_cast<int>(rng() % 200);
    for (int k = 0; k < len; ++k) {
      const unsigned r = rng() % 10;
      if (r < 2) doc += std::string(1 + rng() % 6, '\\') + (r == 0 ? "\\" : "");
      else doc += static_cast<char>('0' + rng() % 70);
    }
    if (doc.back() == '\\') {
      // An odd run would escape the closing quote.
      std::size_t run = 0;
      while (doc[doc.size() - 1 - run] == '\\') ++run;
      if (run % 2) doc += '\\';
    }
    while (doc.size() % 64 != 62 && rng() % 4 == 0) doc += 'x';
    doc += "\"}, \"score\": 0.5}";
  }
  doc += "]";
  ASSERT_GT(doc.size(), std::size_t{1} << 21);
  std::string stray_backslash = doc, stray_quote = doc;
  const std::size_t late = doc.rfind("{\"segmentation");
  stray_backslash.insert(late, "\\");
  stray_quote.insert(late + 1, "\"");
  auto name = [](std::size_t i) { return "long-" + std::to_string(i); };
  ThreadPool eight(8, name);
  ThreadPool* pools[] = {nullptr, &eight};
  for_each_scan_width([&](scanners_detail::ScanWidth width, const char* name) {
    SCOPED_TRACE(name);
    for (const std::string* d : {&doc, &stray_backslash, &stray_quote}) {
      auto want = split_bytewise(*d, 0);
      if (d == &doc) {
        ASSERT_TRUE(want.has_value());
      }
      auto blocks = scanners_detail::split_array_elements(width, *d, 0);
      ASSERT_EQ(blocks.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(blocks->first, want->first);
      }
      for (ThreadPool* pool : pools) {
        for (std::size_t ranges : {std::size_t{8}, std::size_t{32}, std::size_t{1000}}) {
          auto got = scanners_detail::split_array_by_ranges(width, pool, *d, 0, ranges);
          ASSERT_EQ(got.has_value(), want.has_value()) << ranges;
          if (!want) continue;
          EXPECT_EQ(got->second, want->second);
          EXPECT_TRUE(groups_in_order(got->first, want->first)) << ranges;
          EXPECT_GT(got->first.size(), std::min<std::size_t>(ranges, 12000) / 2);
        }
      }
    }
  });
}

}  // namespace
}  // namespace tolmark
