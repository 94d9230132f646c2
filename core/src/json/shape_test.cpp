#include "core/src/json/shape.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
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
  for (const char* doc : {"{}", "[1]", "{\"a\": null}", "{\"a\": []}", "{\"a\": [[1]]}", "{\"a\": {}}",
                          "{\"a\": [\"s\"]}", "{\"a\": \"s}", "{\"a\": {\"b\": 1}", "{\"a\": {\"b\": 1,}}",
                          "{\"a\\n\": 1}", "{\"\xc3\xa9\": 1}", "{\"a\": 1,}", "{\"a\" 1}",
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

TEST(ObjectShape, LearnsStringsAndNestedObjects) {
  // A segm result record: a string and a list inside an object.
  const std::string doc =
      "{\"image_id\": 1, \"segmentation\": {\"counts\": \"ab\\\\c\", \"size\": [4, 5]}, \"score\": 0.5}";
  ObjectShape s;
  ASSERT_TRUE(s.learn(doc.data(), doc.data() + doc.size()));
  EXPECT_EQ(s.depth(), 3u);
  ASSERT_EQ(s.member_count(), 5u);
  EXPECT_EQ(s.member(1).key, "segmentation");
  EXPECT_TRUE(s.member(1).object);
  EXPECT_EQ(s.member(1).first, 1);
  EXPECT_EQ(s.member(1).count, 3);
  EXPECT_EQ(s.member(2).key, "counts");
  EXPECT_EQ(s.member(2).parent, 1);
  EXPECT_EQ(s.member(3).key, "size");
  EXPECT_TRUE(s.member(3).list);
  EXPECT_EQ(s.member(3).parent, 1);
  EXPECT_EQ(s.member(4).key, "score");
  EXPECT_EQ(s.member(4).parent, ObjectShape::kTop);
  EXPECT_EQ(s.kind(1), ObjectShape::Kind::Str);
  s.set_kind(1, ObjectShape::Kind::I64);  // not for a string
  EXPECT_EQ(s.kind(1), ObjectShape::Kind::Str);
  ObjectShape::Values v;
  const std::string other =
      "{\"image_id\": 7, \"segmentation\": {\"counts\": \"\\\\x\\/y\\\"z\", \"size\": [4, 5]}, \"score\": 0.5}";
  // Far from the end a string matches; near it the general reader takes
  // the object.
  const std::vector<char> far = exact(other + std::string(900, ' '));
  const char* q = match_in(s, far, v);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q - far.data(), static_cast<long>(other.size()));
  EXPECT_EQ(std::string(v.s[1].p, v.s[1].len), "\\\\x\\/y\\\"z");
  EXPECT_EQ(v.s[1].escapes, 3u);
  EXPECT_EQ(match_in(s, exact(other), v), nullptr);
  // Escapes other than \\, \" and \/, control and non-ASCII bytes, and an
  // unterminated string are refused.
  for (const char* bad : {"\\n", "\\u0041", "\x01", "\xc3\xa9", "\\"}) {
    const std::string d = "{\"image_id\": 7, \"segmentation\": {\"counts\": \"a" + std::string(bad) +
                          "b\", \"size\": [4, 5]}, \"score\": 0.5}" + std::string(900, ' ');
    EXPECT_EQ(match_in(s, exact(d), v), nullptr) << bad;
  }
  const std::string open = "{\"image_id\": 7, \"segmentation\": {\"counts\": \"" + std::string(2000, 'a');
  EXPECT_EQ(match_in(s, exact(open), v), nullptr);
}

TEST(ObjectShape, StringsAgreeWithTheGeneralReader) {
  // Random strings of RLE bytes, escapes, control and non-ASCII bytes: a
  // match's bytes, each escape replaced by the byte after its backslash,
  // are the string the general reader gives, and only for strings it
  // takes.
  std::mt19937_64 rng(7);
  const std::string learned = "{\"v\": \"x\", \"n\": 1}";
  ObjectShape s;
  ASSERT_TRUE(s.learn(learned.data(), learned.data() + learned.size()));
  const char* const pieces[] = {"\\\\", "\\\"", "\\/", "\\n", "\\u0041", "\\", "\x01", "\x7f", "\xc3\xa9", "\xff", "\"", "a", "0", "O"};
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string body;
    const std::size_t n = rng() % 40;
    for (std::size_t k = 0; k < n; ++k)
      body += rng() % 3 == 0 ? std::string(pieces[rng() % std::size(pieces)]) : std::string(1, static_cast<char>(48 + rng() % 64));
    const std::string lit = "\"" + body + "\"";
    const std::string doc = "{\"v\": " + lit + ", \"n\": 1}" + std::string(900, ' ');
    ObjectShape::Values v;
    const std::vector<char> bytes = exact(doc);
    const char* q = match_in(s, bytes, v);
    if (q == nullptr) continue;
    ++matched;
    auto want = read_document<std::string>(lit);
    ASSERT_TRUE(want.ok()) << lit;
    std::string got;
    for (std::uint32_t k = 0; k < v.s[0].len; ++k) {
      if (v.s[0].p[k] == '\\') ++k;
      got += v.s[0].p[k];
    }
    EXPECT_EQ(got, *want) << lit;
    EXPECT_EQ(got.size(), v.s[0].len - v.s[0].escapes) << lit;
  }
  EXPECT_GT(matched, 2000);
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
  // Both forms of the number-only match (the wide one where the CPU has it).
  std::mt19937_64 rng(5);
  const std::string learned = "{\"v\": 1}";
  for (bool wide : {false, true})
  for (ObjectShape::Kind kind : {ObjectShape::Kind::I64, ObjectShape::Kind::F64}) {
    SCOPED_TRACE(wide ? "wide" : "plain");
    ObjectShape s;
    ASSERT_TRUE(s.learn(learned.data(), learned.data() + learned.size()));
    s.use_wide(wide);
    s.set_kind(0, kind);
    for (int i = 0; i < 20000; ++i) {
      std::string lit = rng() % 4 == 0 ? "-" : "";
      lit += rng() % 12 == 0 ? std::string(1 + rng() % 2, '0') : digits(rng, 1 + rng() % 20);
      if (rng() % 3 == 0)
        lit += "." + std::string(rng() % 3 == 0 ? rng() % 6 : 0, '0') + std::to_string(rng()).substr(0, 1 + rng() % 19);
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
        // Every spelling without an exponent (no leading zero, a point
        // followed by one or more digits) is taken with up to 19 digits,
        // or up to 22 after "0." when the fraction's leading zeros leave
        // at most 19 (and, past 2^53, at most 19 after the point).
        const std::size_t sign = lit[0] == '-', point = lit.find('.');
        const std::size_t ni = (point == std::string::npos ? lit.size() : point) - sign;
        const std::size_t nf = point == std::string::npos ? 0 : lit.size() - point - 1;
        const bool plain = lit.find('e') == std::string::npos && ni >= 1 && (ni == 1 || lit[sign] != '0') &&
                           (point == std::string::npos || nf >= 1);
        bool taken = plain && ni + nf <= 19;
        if (plain && !taken && ni == 1 && lit[sign] == '0' && ni + nf <= 22) {
          const std::string frac = lit.substr(point + 1);
          const std::size_t zeros = std::min(frac.find_first_not_of('0'), frac.size());
          if (frac.size() - zeros <= 19) {
            const std::uint64_t m = frac.size() == zeros ? 0 : std::stoull(frac.substr(zeros));
            taken = nf <= 19 || m <= (std::uint64_t{1} << 53);
          }
        }
        EXPECT_EQ(q != nullptr, taken) << lit;
      }
    }
  }
}

TEST(ObjectShape, LongLiteralRunsInBothForms) {
  // Runs past the plain form's 24-byte head (28 bytes) and the wide form's
  // 32 (44 bytes): a difference in any byte, the last ones included, fails
  // the match.
  const std::string k28(22, 'k'), k44(38, 'q');
  const std::string doc = "{\"" + k28 + "\": 1, \"" + k44 + "\": [2.5, 3]}";
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "plain");
    ObjectShape s;
    ASSERT_TRUE(s.learn(doc.data(), doc.data() + doc.size()));
    s.use_wide(wide);
    ObjectShape::Values v;
    const std::string other = "{\"" + k28 + "\": 7, \"" + k44 + "\": [0.125, 4]}";
    ASSERT_NE(match_in(s, exact(other + std::string(300, ' ')), v), nullptr);
    EXPECT_EQ(v.f[0], 7.0);
    EXPECT_EQ(v.f[1], 0.125);
    EXPECT_EQ(v.f[2], 4.0);
    for (std::size_t at = 0; at < other.size(); ++at) {
      const char c = other[at];
      if (c >= '0' && c <= '9') continue;
      std::string bad = other;
      bad[at] = c == 'k' || c == 'q' ? 'x' : 'k';
      EXPECT_EQ(match_in(s, exact(bad + std::string(300, ' ')), v), nullptr) << at;
    }
  }
}

TEST(ObjectShape, LongDecimalsRoundCorrectly) {
  // 16 to 19 digits with the point anywhere, past 2^53 as an integer (the
  // exact quotient rounded in integers), and midpoints between doubles
  // ("t.0" for t an odd multiple of half an ulp past 2^53): bit for bit the
  // general reader's double, ties to even.
  std::mt19937_64 rng(11);
  std::vector<std::string> lits;
  for (int i = 0; i < 100000; ++i) {
    std::string d = digits(rng, 16 + rng() % 4);
    const std::size_t at = 1 + rng() % (d.size() - 1);
    lits.push_back((rng() % 5 == 0 ? "-" : "") + d.substr(0, at) + "." + d.substr(at));
  }
  // Small values after "0.", their leading zeros not counted (as
  // "0.0034595374017953873" prints).
  for (int i = 0; i < 50000; ++i) {
    // 1 to 4 zeros, then 15 to 19 - zeros significant digits: at most 19
    // after the point, up to 20 digits in all.
    const std::size_t zeros = 1 + rng() % 4;
    lits.push_back("0." + std::string(zeros, '0') + digits(rng, 15 + rng() % (5 - zeros)));
  }
  for (int i = 0; i < 20000; ++i) {
    const unsigned binade = 53 + static_cast<unsigned>(rng() % 10);  // [2^b, 2^(b+1))
    const std::uint64_t half_ulp = std::uint64_t{1} << (binade - 53);
    const std::uint64_t t = (std::uint64_t{1} << binade) + half_ulp * (2 * (rng() % (std::uint64_t{1} << 40)) + 1);
    std::string lit = std::to_string(t) + "." + std::string(1 + rng() % 2, '0');
    if (lit.size() - 1 <= 19) lits.push_back(lit);
  }
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "plain");
    ObjectShape s;
    const std::string learned = "{\"v\": 1}";
    ASSERT_TRUE(s.learn(learned.data(), learned.data() + learned.size()));
    s.use_wide(wide);
    // At the limits: 22 digits in all, 19 significant, 19 after the point
    // past 2^53 (10^20 has no 64-bit integer).
    const std::pair<const char*, bool> limits[] = {
        {"0.000000000000000000001", true},     // 22 digits, the value below 2^53
        {"0.0000000000000000000001", false},   // 23 digits
        {"0.0009007199254740993", true},       // 19 after the point, past 2^53
        {"0.00009007199254740993", false},     // 20 after the point, past 2^53
        {"0.00009007199254740992", true},      // 20 after the point, 2^53
        {"0.01234567890123456789", false},     // 19 significant, 20 after the point
        {"1.234567890123456789", true},        // 19 digits
        {"1.2345678901234567891", false},      // 20 digits after a nonzero integer part
    };
    for (const auto& [lit, ok] : limits) {
      ObjectShape::Values v;
      const std::string doc = std::string("{\"v\": ") + lit + "}";
      const char* q = match_in(s, exact(doc), v);
      ASSERT_EQ(q != nullptr, ok) << lit;
      if (ok) {
        auto want = read_document<double>(lit);
        ASSERT_TRUE(want.ok()) << lit;
        ASSERT_EQ(std::memcmp(&v.f[0], &*want, sizeof(double)), 0) << lit;
      }
    }
    for (const std::string& lit : lits) {
      ObjectShape::Values v;
      const std::string doc = "{\"v\": " + lit + "}";
      ASSERT_NE(match_in(s, exact(doc), v), nullptr) << lit;
      auto want = read_document<double>(lit);
      ASSERT_TRUE(want.ok()) << lit;
      ASSERT_EQ(std::memcmp(&v.f[0], &*want, sizeof(double)), 0) << lit;
    }
  }
}

}  // namespace
}  // namespace tolmark::json
