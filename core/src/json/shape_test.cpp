#include "core/src/json/shape.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/src/json/record.hpp"

namespace tolmark::json {
namespace {

const char* match_in(const ObjectShape& s, const std::vector<char>& bytes, ObjectShape::Values& v) {
  return s.match(bytes.data(), bytes.data() + bytes.size(), v);
}

std::vector<char> exact(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

TEST(ObjectShape, LearnsMembersAndValuePlaces) {
  const std::string doc = "{ \"a\" :1,\"bb\": [2.5, -3 ,4],\n\"c\":-0.125 }";
  ObjectShape s;
  ASSERT_TRUE(s.learn(doc.data(), doc.data() + doc.size()));
  ASSERT_EQ(s.member_count(), 3u);
  EXPECT_EQ(s.member(0).key, "a");
  EXPECT_EQ(s.member(1).key, "bb");
  EXPECT_TRUE(s.member(1).list);
  EXPECT_EQ(s.member(1).first, 1);
  EXPECT_EQ(s.member(1).count, 3);
  EXPECT_EQ(s.member(2).key, "c");
  ASSERT_EQ(s.value_count(), 5u);
  s.set_kind(0, ObjectShape::Kind::I64);
  s.set_kind(2, ObjectShape::Kind::I64);
  ObjectShape::Values v;
  // The same layout with other literals matches, in a buffer of exactly
  // its size too (the copy taken near the end).
  const std::string other = "{ \"a\" :12,\"bb\": [0, 7 ,4.75],\n\"c\":3 }";
  for (const std::string& tail : {std::string(), std::string(900, ' ')}) {
    const std::vector<char> b = exact(other + tail);
    const char* q = match_in(s, b, v);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q - b.data(), static_cast<long>(other.size()));
    EXPECT_EQ(v.i[0], 12);
    EXPECT_EQ(v.f[1], 0.0);
    EXPECT_EQ(v.i[2], 7);
    EXPECT_EQ(v.f[3], 4.75);
    EXPECT_EQ(v.f[4], 3.0);
  }
  // Other spacing, a longer list, another key, a float where an integer
  // belongs, and a cut-short object do not.
  for (const char* no : {"{ \"a\":12,\"bb\": [0, 7 ,4.75],\n\"c\":3 }", "{ \"a\" :12,\"bb\": [0, 7 ,4.75, 1],\n\"c\":3 }",
                         "{ \"x\" :12,\"bb\": [0, 7 ,4.75],\n\"c\":3 }", "{ \"a\" :12,\"bb\": [0, 7.5 ,4.75],\n\"c\":3 }",
                         "{ \"a\" :12,\"bb\": [0, 7 ,4.75],\n\"c\":3 ", "{ \"a\" :12,\"bb\": [0, 7 ,4.75],\n\"c\":3"}) {
    EXPECT_EQ(match_in(s, exact(no), v), nullptr) << no;
  }
}

TEST(ObjectShape, RefusesOtherObjects) {
  for (const char* doc : {"{}", "[1]", "{\"a\": \"s\"}", "{\"a\": null}", "{\"a\": []}", "{\"a\": [[1]]}",
                          "{\"a\": {\"b\": 1}}", "{\"a\\n\": 1}", "{\"\xc3\xa9\": 1}", "{\"a\": 1,}", "{\"a\" 1}",
                          "{\"a\": 1", "{\"a\": [1, 2}", "{\"a\": true}"}) {
    ObjectShape s;
    EXPECT_FALSE(s.learn(doc, doc + std::strlen(doc))) << doc;
    EXPECT_FALSE(s.learned());
  }
  // Past the bounds: more values or literal bytes than a layout holds.
  std::string many = "{\"a\": [1";
  for (std::size_t i = 1; i < ObjectShape::kMaxValues + 1; ++i) many += ", 1";
  many += "]}";
  ObjectShape s;
  EXPECT_FALSE(s.learn(many.data(), many.data() + many.size()));
  const std::string long_key = "{\"" + std::string(ObjectShape::kMaxLiteralBytes, 'k') + "\": 1}";
  EXPECT_FALSE(s.learn(long_key.data(), long_key.data() + long_key.size()));
  const std::string fits = "{\"" + std::string(ObjectShape::kMaxLiteralBytes - 8, 'k') + "\": 1}";
  EXPECT_TRUE(s.learn(fits.data(), fits.data() + fits.size()));
}

std::string digits(std::mt19937_64& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
  return s;
}

TEST(ObjectShape, ValuesAgreeWithTheGeneralReaders) {
  // Random literals of 1 to 20 digits, with or without a fraction, sign or
  // exponent: a match gives exactly the value the i64 or f64 reader gives,
  // and only for literals that reader takes.
  std::mt19937_64 rng(5);
  const std::string learned = "{\"v\": 1}";
  for (ObjectShape::Kind kind : {ObjectShape::Kind::I64, ObjectShape::Kind::F64}) {
    ObjectShape s;
    ASSERT_TRUE(s.learn(learned.data(), learned.data() + learned.size()));
    s.set_kind(0, kind);
    for (int i = 0; i < 20000; ++i) {
      std::string lit = rng() % 4 == 0 ? "-" : "";
      lit += rng() % 12 == 0 ? std::string(1 + rng() % 2, '0') : digits(rng, 1 + rng() % 20);
      if (rng() % 3 == 0) lit += "." + std::to_string(rng() % 100000000).substr(0, 1 + rng() % 8);
      if (rng() % 20 == 0) lit += "e" + std::to_string(rng() % 30);
      const std::string doc = "{\"v\": " + lit + "}";
      ObjectShape::Values v;
      const char* q = match_in(s, exact(doc), v);
      if (kind == ObjectShape::Kind::I64) {
        auto want = read_document<std::int64_t>(lit);
        if (q != nullptr) {
          ASSERT_TRUE(want.ok()) << lit;
          EXPECT_EQ(v.i[0], *want) << lit;
        } else {
          // Refused: only literals past 16 digits may be refused and still
          // be integers.
          EXPECT_TRUE(!want.ok() || lit.size() - (lit[0] == '-') > 16) << lit;
        }
      } else {
        auto want = read_document<double>(lit);
        if (q != nullptr) {
          ASSERT_TRUE(want.ok()) << lit;
          EXPECT_EQ(std::memcmp(&v.f[0], &*want, sizeof(double)), 0) << lit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolmark::json
