#include "core/src/json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/src/json/record.hpp"

namespace tolmark::json {
namespace {

std::string value_outcome(const std::string& in) {
  auto r = read_document<Value>(in);
  return r.ok() ? "ok" : r.error().text();
}

// The value a literal stands for when read as f64: integers as their u64 or
// i64 (so "-0" is +0.0), the rest correctly rounded.
double expected_f64(const std::string& s) {
  if (s.find_first_of(".eE") == std::string::npos) {
    if (s[0] == '-') {
      long long v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc()) return static_cast<double>(v);
    } else {
      unsigned long long v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc()) return static_cast<double>(v);
    }
  }
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) v = s[0] == '-' ? -0.0 : 0.0;  // underflow
  return v;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// NaN, Infinity and -Infinity where only finite numbers go: refused by name,
// placed after the literal, marked non-finite, wherever the reader meets
// them (a typed number, a skipped value, a generic value); taken when
// Python's numbers are accepted.
TEST(JsonReader, NonFiniteLiteralsRefusedByName) {
  const std::string tail = ", expected a finite number (JSON has no NaN or Infinity, though Python's json.dump writes them)";
  struct Case {
    std::string input;
    int route;  // 0 a double, 1 skipped, 2 a generic value, 3 an integer
    std::string expected;
  };
  const Case cases[] = {
      {"NaN", 0, "non-finite number `NaN`" + tail + " at line 1 column 3"},
      {"  Infinity", 0, "non-finite number `Infinity`" + tail + " at line 1 column 10"},
      {"-Infinity", 0, "non-finite number `-Infinity`" + tail + " at line 1 column 9"},
      {"[1, {\"a\": -Infinity}]", 1, "non-finite number `-Infinity`" + tail + " at line 1 column 19"},
      {"\n[NaN]", 1, "non-finite number `NaN`" + tail + " at line 2 column 4"},
      {"{\"a\": [Infinity]}", 2, "non-finite number `Infinity`" + tail + " at line 1 column 15"},
      // In an integer field, the float it is.
      {"-Infinity", 3, "invalid type: floating point `-Infinity`, expected an integer at line 1 column 9"},
      {"NaN", 3, "invalid type: floating point `NaN`, expected an integer at line 1 column 3"},
      // Neither spelled as Python writes them nor numbers: what JSON says.
      {"nan", 0, "expected ident at line 1 column 2"},
      {"-NaN", 0, "invalid number at line 1 column 2"},
      {"Infinit", 1, "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    Reader r(c.input);
    Status s = ok();
    double d = 0;
    if (c.route == 0) s = read_into(r, d);
    if (c.route == 1) s = r.skip_value();
    std::uint64_t u = 0;
    if (c.route == 3) s = read_into(r, u);
    if (c.route == 2) {
      auto v = r.value();
      if (!v.ok()) s = err(std::move(v).error());
    }
    ASSERT_FALSE(s.ok()) << c.input;
    const JsonError e = r.to_json_error(std::move(s).error());
    EXPECT_EQ(e.text(), c.expected) << c.input;
    EXPECT_EQ(e.non_finite, c.expected.find("Inf") != std::string::npos || c.expected.find("NaN") != std::string::npos)
        << c.input;
  }
  // With Python's numbers accepted the same literals are values.
  for (const char* in : {"NaN", "Infinity", "-Infinity"}) {
    Reader r(in);
    r.set_python_numbers(true);
    double d = 0;
    EXPECT_TRUE(read_into(r, d).ok()) << in;
    EXPECT_FALSE(std::isfinite(d)) << in;
    Reader skip(in);
    skip.set_python_numbers(true);
    EXPECT_TRUE(skip.skip_value().ok()) << in;
  }
}

TEST(JsonReader, SyntaxTable) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {"\f1", "expected value at line 1 column 1"},
      // A byte-order mark is refused by name, with the way to drop it.
      {"\xEF\xBB\xBF{}", std::string(kByteOrderMarkText)},
      {"\xEF\xBB\xBF", std::string(kByteOrderMarkText)},
      // Only at the start: inside a string it is text, elsewhere a stray byte.
      {"\"\xEF\xBB\xBF\"", "ok"},
      {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud83d\\ude00\"", "ok"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "ok"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "ok"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[1] [", "trailing characters at line 1 column 5"},
      {"{\"a\":[1,{\"b\":null}],\"a\":2}", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_outcome(c.input), c.expected) << c.input;
}

TEST(JsonReader, NumbersKeepTheirKinds) {
  auto v = read_document<Value>(
      "[0, 18446744073709551615, -1, -9223372036854775808, 0.1, 1e300, -0.0, "
      "18446744073709551616, 2.2250738585072011e-308]");
  ASSERT_TRUE(v.ok());
  const Array& a = *v->as_array();
  EXPECT_EQ(*a[0].as_u64(), 0u);
  EXPECT_EQ(*a[1].as_u64(), 18446744073709551615u);
  EXPECT_EQ(*a[2].as_i64(), -1);
  EXPECT_EQ(*a[3].as_i64(), INT64_MIN);
  EXPECT_EQ(*a[4].as_f64(), 0.1);
  EXPECT_EQ(*a[5].as_f64(), 1e300);
  EXPECT_TRUE(std::signbit(*a[6].as_f64()));
  EXPECT_EQ(*a[7].as_f64(), 18446744073709551616.0);
  // Correctly rounded, also near the subnormal boundary.
  EXPECT_EQ(*a[8].as_f64(), 2.2250738585072011e-308);
}

TEST(JsonReader, StringsDecode) {
  auto v = read_document<Value>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // Long strings take the fast path; escapes and quotes past it still count.
  std::string long_text(100, 'x');
  auto w = read_document<Value>("\"" + long_text + "\\\"" + long_text + "\"");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w->as_string(), long_text + "\"" + long_text);
}

TEST(JsonReader, SortMembersKeepsTheLastOfEqualNames) {
  auto v = read_document<Value>(R"({"b":1,"a":{"z":1,"y":2},"b":3})");
  ASSERT_TRUE(v.ok());
  sort_members(*v);
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "a");
  EXPECT_EQ((*o[0].second.as_object())[0].first, "y");
  EXPECT_EQ(o[1].first, "b");
  EXPECT_EQ(*o[1].second.as_u64(), 3u);
}

TEST(JsonReader, ValueAtReportsTheEndOffset) {
  std::string doc = R"(  [1, {"a": "b"}] , 5)";
  std::size_t end = 0;
  auto v = read_value_at<Value>(doc, 0, doc.size(), 0, end);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(end, 17u);
}


TEST(JsonReader, DoublesRoundCorrectly) {
  // The exact fast path and the general conversion agree with from_chars on
  // every literal: short and long mantissas, exponents near the fast limits.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::string s = rng() % 3 == 0 ? "-" : "";
    int int_digits = 1 + static_cast<int>(rng() % 22);
    s += static_cast<char>('1' + rng() % 9);
    for (int k = 1; k < int_digits; ++k) s += static_cast<char>('0' + rng() % 10);
    s += '.';
    int frac_digits = 1 + static_cast<int>(rng() % 22);
    for (int k = 0; k < frac_digits; ++k) s += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) s += (rng() % 2 ? "e-" : "e") + std::to_string(rng() % 40);
    double want = 0.0;
    std::from_chars(s.data(), s.data() + s.size(), want);
    Reader r(s);
    auto n = r.number();
    ASSERT_TRUE(n.ok()) << s;
    ASSERT_EQ(std::memcmp(&want, &n->f, sizeof want), 0) << s;
    // The f64 reader's one-pass forms, with and without room after.
    const std::string padded = s + "                ";
    for (std::string_view in : {std::string_view(s), std::string_view(padded)}) {
      Reader q(in);
      double got = 0.0;
      ASSERT_TRUE(read_into(q, got).ok()) << s;
      ASSERT_EQ(q.offset(), s.size()) << s;
      ASSERT_TRUE(same_bits(got, want)) << s;
    }
  }
}

TEST(JsonReader, NumberSpellingsReadAsF64) {
  // Short literals take the one-pass conversion (eight digits at a time when
  // 16 bytes follow, byte by byte near the end of the input), the others the
  // general one; every spelling must give the same double either way.
  const char* spellings[] = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "7", "10", "0.5", "123.45", "-286.55", "0.1", "0.2",
      "0.3", "0.30000000000000004", "1.5", "2.675", "1234567.1234567", "12345678.1",
      "1.12345678", "1234567.12345678", "9999999.9999999", "0.0000001", "0.00000001",
      "100000000000000000000.5", "9007199254740992", "9007199254740993", "9007199254740993.0",
      "900719925474099.3", "9007199254740.9931", "0.9876543283462524", "123.45678710937500",
      "1234567890123456789", "12345678901234567890", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "0.1234567890123456789", "1.234567890123456789", "1e0", "1E5", "1e+5", "1.5e-3",
      "-1.0e0", "1e22", "1e23", "1.7976931348623157e308", "1.7976931348623158e308", "1e308",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324",
      "5e-324", "3e-324", "2.5e-324", "2.4703282292062328e-324", "1e-324", "-1e-324",
      "1e-400", "0.000000000000000000000000000001", "179769313486231570000000000000000000000"};
  for (const char* lit : spellings) {
    const std::string s = lit;
    const double want = expected_f64(s);
    // Alone (the end of the input right after it) and padded.
    for (const std::string& doc : {"[" + s + "]", "[" + s + " ,  " + s + "                ]"}) {
      auto v = read_document<std::vector<double>>(doc);
      ASSERT_TRUE(v.ok()) << doc;
      for (double got : *v) EXPECT_TRUE(same_bits(got, want)) << s << " gave " << got;
    }
    double alone = 0.0;
    Reader r(s);
    ASSERT_TRUE(read_into(r, alone).ok()) << s;
    EXPECT_TRUE(same_bits(alone, want)) << s;
  }
  EXPECT_EQ(value_outcome("[1.7976931348623159e308]"),
            "number out of range at line 1 column 23");
  auto big = read_document<std::vector<double>>("[-1e309]");
  EXPECT_EQ(big.ok() ? std::string("ok") : big.error().text(),
            "number out of range at line 1 column 7");
}

TEST(JsonReader, ShortIntegersKeepTheirRules) {
  auto text = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().text(); };
  EXPECT_EQ(text(read_document<std::uint64_t>("-0")),
            "invalid value: integer `0`, expected an integer from 0 to 18446744073709551615 at line 1 column 2");
  EXPECT_EQ(text(read_document<std::uint32_t>("4294967296                  ")),
            "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at line 1 column 10");
  EXPECT_EQ(*read_document<std::uint32_t>("4294967295                  "), 4294967295u);
  EXPECT_EQ(*read_document<std::int64_t>("-0                  "), 0);
  EXPECT_EQ(*read_document<std::int64_t>("-9223372036854775808               "), INT64_MIN);
  EXPECT_EQ(text(read_document<std::int64_t>("9223372036854775808")),
            "invalid value: integer `9223372036854775808`, expected an integer from -9223372036854775808 to "
            "9223372036854775807 at line 1 column 19");
  EXPECT_EQ(text(read_document<std::int64_t>("1.0                 ")),
            "invalid type: floating point `1.0`, expected an integer at line 1 column 3");
  EXPECT_EQ(text(read_document<std::int64_t>("012                 ")),
            "invalid number at line 1 column 2");
  EXPECT_EQ(text(read_document<double>("1.                  ")),
            "invalid number at line 1 column 3");
}

TEST(JsonReader, IntegersAgreeWithFromChars) {
  // Random integers of 1 to 20 digits, some signed, some with a leading
  // zero, a point or an exponent after them, alone and with room after:
  // i64, u64 and u32 take exactly the literals from_chars gives whole.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    std::string s = rng() % 3 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % (rng() % 2 ? 8 : 20));
    for (int k = 0; k < digits; ++k) s += static_cast<char>('0' + rng() % 10);
    const bool plain = rng() % 8 != 0;
    if (!plain) s += rng() % 2 ? ".5" : "e3";
    const std::string body = s[0] == '-' ? s.substr(1) : s;
    const bool leading_zero = body.size() > 1 && body[0] == '0';
    for (const std::string& doc : {s, s + std::string(17, ' ')}) {
      long long i64 = 0;
      const bool i64_ok = plain && !leading_zero &&
                          std::from_chars(s.data(), s.data() + s.size(), i64).ec == std::errc();
      auto gi = read_document<std::int64_t>(doc);
      ASSERT_EQ(gi.ok(), i64_ok) << doc;
      if (i64_ok) {
        ASSERT_EQ(*gi, i64) << doc;
      }
      unsigned long long u64 = 0;
      const bool u64_ok = plain && !leading_zero && s[0] != '-' &&
                          std::from_chars(s.data(), s.data() + s.size(), u64).ec == std::errc();
      auto gu = read_document<std::uint64_t>(doc);
      ASSERT_EQ(gu.ok(), u64_ok) << doc;
      if (u64_ok) {
        ASSERT_EQ(*gu, u64) << doc;
      }
      auto g32 = read_document<std::uint32_t>(doc);
      ASSERT_EQ(g32.ok(), u64_ok && u64 <= UINT32_MAX) << doc;
      if (g32.ok()) {
        ASSERT_EQ(*g32, u64) << doc;
      }
    }
  }
}

TEST(JsonReader, IntegersAtTheWidthLimits) {
  auto v = read_document<Value>("[9999999999999999999, 10000000000000000000, 18446744073709551615]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*(*v->as_array())[0].as_u64(), 9999999999999999999u);
  EXPECT_EQ(*(*v->as_array())[1].as_u64(), 10000000000000000000u);
  EXPECT_EQ(*(*v->as_array())[2].as_u64(), 18446744073709551615u);
  Reader r("18446744073709551616");
  EXPECT_EQ(r.number()->kind, Number::Kind::BigInt);
}

TEST(JsonReader, PowersOfTenAreExact) {
  // Every scale of the conversions is the power itself, not a rounding of it.
  const auto& f = detail::kPow10<double>;
  const auto& u = detail::kPow10<std::uint64_t>;
  ASSERT_EQ(f.size(), 23u);
  ASSERT_EQ(u.size(), 20u);
  for (std::size_t k = 0; k < f.size(); ++k) {
    const std::string s = "1e" + std::to_string(k);
    double want = 0;
    std::from_chars(s.data(), s.data() + s.size(), want);
    EXPECT_EQ(f[k], want) << s;
  }
  for (std::size_t k = 0; k < u.size(); ++k) {
    const std::string s = "1" + std::string(k, '0');
    std::uint64_t want = 0;
    std::from_chars(s.data(), s.data() + s.size(), want);
    EXPECT_EQ(u[k], want) << s;
  }
}

TEST(JsonReader, WindowClassesAgreeByteByByte) {
  // Windows of the bytes the number lists are made of, their neighbours in
  // the byte order ('/' and ':' beside the digits), high bytes, and bytes
  // whose low nibble is a whitespace byte's (')', '=', 0x19, 0x8A, 0xA0):
  // every class bit is the byte's own, from the 16-, 32- and 64-byte loads.
  const unsigned char alphabet[] = {'0', '1', '5', '9', '.', '-', ',', ' ', '\n', '\t', '\r', ']',
                                    'e', '"', '/', ':', '+', 0x00, 0x0B, 0x7F, 0x80, 0xB0, 0xFF,
                                    ')', '=', 0x19, 0x1A, 0x89, 0x8A, 0x8D, 0xA0};
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    unsigned char w[64];
    for (unsigned char& b : w) b = alphabet[rng() % std::size(alphabet)];
    detail::WindowClasses want{};
    for (unsigned i = 0; i < 64; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const unsigned char b = w[i];
      if (b >= '0' && b <= '9') want.digit |= bit;
      if (b == '0') want.zero |= bit;
      if (b == '.') want.dot |= bit;
      if (b == '-') want.minus |= bit;
      if (b == ',') want.comma |= bit;
      if (b == ' ' || b == '\n' || b == '\t' || b == '\r') want.ws |= bit;
    }
    auto same = [&](const detail::WindowClasses& got) {
      return got.digit == want.digit && got.zero == want.zero && got.dot == want.dot &&
             got.minus == want.minus && got.comma == want.comma && got.ws == want.ws;
    };
    const char* p = reinterpret_cast<const char*>(w);
#if defined(__SSE2__)
    ASSERT_TRUE(same(detail::classify_window_sse2(p))) << round;
#endif
#ifdef TOLMARK_WINDOW_AVX2
    if (detail::window_avx2()) {
      ASSERT_TRUE(same(detail::classify_window_avx2(p))) << round;
    }
    if (detail::window_avx512()) {
      ASSERT_TRUE(same(detail::classify_window_avx512(p))) << round;
    }
#endif
  }
}

// Seven fields whose names straddle the word sizes of the key match (1, 7,
// 8, 9, 15 and 16 bytes, and 17, past them), each an i64 at its slot.
struct Keyed {
  std::int64_t v[7] = {-1, -1, -1, -1, -1, -1, -1};
};
template <std::size_t I>
Status read_keyed(Reader& r, void* o) {
  return read_into(r, static_cast<Keyed*>(o)->v[I]);
}
constexpr std::string_view kKeyNames[] = {"a", "abcdefg", "abcdefgh", "abcdefghi",
                                          "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopq"};
const FieldDesc kKeyedFields[] = {
    {kKeyNames[0], false, read_keyed<0>, nullptr, nullptr, name_word(kKeyNames[0], 0), name_word(kKeyNames[0], 8)},
    {kKeyNames[1], false, read_keyed<1>, nullptr, nullptr, name_word(kKeyNames[1], 0), name_word(kKeyNames[1], 8)},
    {kKeyNames[2], false, read_keyed<2>, nullptr, nullptr, name_word(kKeyNames[2], 0), name_word(kKeyNames[2], 8)},
    {kKeyNames[3], false, read_keyed<3>, nullptr, nullptr, name_word(kKeyNames[3], 0), name_word(kKeyNames[3], 8)},
    {kKeyNames[4], false, read_keyed<4>, nullptr, nullptr, name_word(kKeyNames[4], 0), name_word(kKeyNames[4], 8)},
    // Without its words: matched byte by byte.
    {kKeyNames[5], false, read_keyed<5>},
    {kKeyNames[6], false, read_keyed<6>, nullptr, nullptr, name_word(kKeyNames[6], 0), name_word(kKeyNames[6], 8)},
};
const RecordDesc kKeyedDesc{"struct Keyed", "struct Keyed with 7 elements", kKeyedFields};

TEST(Record, KeysMatchWholeNamesOnly) {
  // Every name, an extension of each and each with its last byte changed
  // (both skipped as unknown), in
  // every order; the padding puts the last keys within 18 bytes of the end
  // and the first ones far from it.
  std::mt19937 rng(3);
  std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5, 6};
  for (int round = 0; round < 50; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    std::string doc = "{";
    std::size_t k = 0;
    for (std::size_t i : order) {
      const std::string n(kKeyNames[i]);
      doc += (k++ ? ", \"" : "\"") + n + "x\": 100, \"" + n.substr(0, n.size() - 1) + "Z\": 200, \"" + n +
             "\": " + std::to_string(i);
    }
    doc += round % 2 ? "}" : "}" + std::string(40, ' ');
    Keyed out;
    Reader r(doc);
    ASSERT_TRUE(read_record(r, kKeyedDesc, &out).ok()) << doc;
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(out.v[i], static_cast<std::int64_t>(i)) << doc;
  }
  // A key that ends the document, and one twice.
  for (const std::string& doc : {std::string("{\"abcdefgh\":8}"), std::string("{\"a\":1,\"abcdefghijklmnop\":5}")}) {
    Keyed out;
    Reader r(doc);
    ASSERT_TRUE(read_record(r, kKeyedDesc, &out).ok()) << doc;
  }
  Keyed twice;
  Reader r("{\"abcdefghi\": 1, \"abcdefghi\": 2}                 ");
  auto s = read_record(r, kKeyedDesc, &twice);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "duplicate field `abcdefghi`");
}

}  // namespace
}  // namespace tolmark::json

namespace tolmark::json {
namespace {

#ifdef TOLMARK_WINDOW_AVX2
TEST(JsonReader, QuotientByFmaEqualsTheDivision) {
  if (!detail::run_fma()) GTEST_SKIP() << "no FMA on this CPU";
  for (unsigned k = 0; k < detail::kInvPow10.size(); ++k) {
    const std::string s = "1e-" + std::to_string(k);
    double want = 0.0;
    std::from_chars(s.data(), s.data() + s.size(), want);
    ASSERT_TRUE(same_bits(detail::kInvPow10[k], want)) << k;
  }
  // Every mantissa of the literals a window converts in bulk (at most 7
  // digits with a point, so at most 6 after it; 7 after it in the one-pass
  // reader), then random ones up to 2^53 for every power the proof covers.
  for (unsigned k = 1; k <= 7; ++k) {
    const double p = detail::kPow10<double>[k];
    for (std::uint64_t m = 0; m < 10'000'000; ++m) {
      const double d = static_cast<double>(m);
      const double got = detail::pow10_quotient_fma(d, k), want = d / p;
      if (!same_bits(got, want)) FAIL() << m << " / 10^" << k;
    }
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2'000'000; ++i) {
    const unsigned k = static_cast<unsigned>(rng() % 16);
    const std::uint64_t m = rng() >> (11 + rng() % 50);
    const double d = static_cast<double>(m);
    ASSERT_TRUE(same_bits(detail::pow10_quotient_fma(d, k), d / detail::kPow10<double>[k])) << m << " " << k;
  }
}
#endif

// A literal of the spellings a window meets: mostly short ones (1 to 8
// bytes after the sign, a point or not), some "0", "-0", "-0.0", and a few
// the bulk conversions hand back to the loop (longer ones, exponents, two
// points).
std::string window_literal(std::mt19937_64& rng) {
  const std::uint64_t kind = rng() % 100;
  std::string lit = rng() % 4 == 0 ? "-" : "";
  if (kind < 3) return lit + "0";
  if (kind < 5) return lit + "0.0";
  if (kind < 7) return lit + std::to_string(rng() % 1000000) + "." + std::to_string(rng() % 100000);
  if (kind == 7) return lit + "12.5e3";
  if (kind == 8) return "1.2.3";
  const std::size_t body = 1 + rng() % 8;
  const bool point = body >= 3 && rng() % 4 != 0;
  const std::size_t ni = point ? 1 + rng() % (body - 2) : body;
  lit += ni > 1 || rng() % 8 ? static_cast<char>('1' + rng() % 9) : '0';
  for (std::size_t k = 1; k < ni; ++k) lit += static_cast<char>('0' + rng() % 10);
  if (point) {
    lit += ".";
    for (std::size_t k = ni + 1; k < body; ++k) lit += static_cast<char>('0' + rng() % 10);
  }
  return lit;
}

TEST(JsonReader, WindowRunFormsAgree) {
  // Each form of the window conversion on the same lists: the same count,
  // position and value bits as the plain form, whose values are those of
  // the general reader; windows of 1 to 32 literals, so every group of four
  // is full or partial, with the long and refused spellings that send a
  // window back to the scalar loop at every place; and room for one window
  // up to several, so runs stop on a refused value and on the room alike.
  using Run = std::size_t (*)(const char*&, const char*, double*, std::size_t);
  std::vector<std::pair<const char*, Run>> forms;
#ifdef TOLMARK_WINDOW_AVX2
  if (detail::run_fma()) forms.emplace_back("avx2", detail::short_f64_run_avx2);
  if (detail::run_fma() && detail::window_avx512()) forms.emplace_back("avx512", detail::short_f64_run_avx512);
#endif
  forms.emplace_back("chosen", detail::short_f64_run);
  std::mt19937_64 rng(31);
  const char* const kSep[] = {",", ", ", ",  ", " , ", ",\n"};
  constexpr std::size_t kMaxRoom = 4 * detail::kShortRunMax + 3;
  for (int doc_no = 0; doc_no < 20000; ++doc_no) {
    std::string doc;
    const bool tiny = doc_no % 4 == 0;  // "1," everywhere: 32 a window
    const std::size_t n = 1 + rng() % 240;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) doc += tiny ? "," : kSep[rng() % std::size(kSep)];
      doc += tiny ? std::to_string(rng() % 10) : window_literal(rng);
    }
    doc += "]" + std::string(100, ' ');
    const char* const end = doc.data() + doc.size();
    const char* p = doc.data();
    std::vector<const char*> at(forms.size(), doc.data());
    for (;;) {
      // Below one window's room nothing is taken.
      const std::size_t room = rng() % 8 == 0 ? rng() % detail::kShortRunMax
                                              : detail::kShortRunMax + rng() % (kMaxRoom - detail::kShortRunMax + 1);
      double want[kMaxRoom];
      const char* before = p;
      const std::size_t taken = detail::short_f64_run_plain(p, end, want, room);
      ASSERT_LE(taken, room);
      if (room < detail::kShortRunMax) {
        ASSERT_EQ(taken, 0u);
        ASSERT_EQ(p, before);
      }
      for (std::size_t k = 0; k < taken; ++k) {
        Reader r(std::string_view(before, static_cast<std::size_t>(end - before)));
        auto num = r.number();
        ASSERT_TRUE(num.ok()) << before;
        ASSERT_TRUE(same_bits(want[k], num->as_f64())) << std::string_view(before, 20);
        before = r.rest().data();
        while (*before == ' ' || *before == ',' || *before == '\n') ++before;
      }
      ASSERT_EQ(before, p) << doc;
      for (std::size_t f = 0; f < forms.size(); ++f) {
        double got[kMaxRoom];
        ASSERT_EQ(forms[f].second(at[f], end, got, room), taken) << forms[f].first << " " << doc;
        ASSERT_EQ(at[f], p) << forms[f].first << " " << doc;
        for (std::size_t k = 0; k < taken; ++k)
          ASSERT_TRUE(same_bits(got[k], want[k])) << forms[f].first << " " << k << " " << doc;
      }
      if (room < detail::kShortRunMax) continue;
      // A run that ran out of room goes on from where it stopped.
      if (taken != 0 && room - taken < detail::kShortRunMax) continue;
      // Past a literal no window took, as the polygon reader does: a window
      // starting there takes nothing.
      {
        const char* again = p;
        double none[detail::kShortRunMax];
        ASSERT_EQ(detail::short_f64_run_plain(again, end, none, detail::kShortRunMax), 0u) << doc;
      }
      const char* q = p;
      while (q != end && *q != ',' && *q != ']') ++q;
      if (q == end || *q == ']') break;
      ++q;
      while (*q == ' ' || *q == '\n') ++q;
      p = q;
      for (const char*& a : at) a = q;
    }
  }
}

}  // namespace
}  // namespace tolmark::json

namespace tolmark::json {
namespace {

TEST(JsonReader, WindowLanesAgreeWithFromChars) {
  // The lane conversion of the AVX2 form takes literals of up to 7 bytes with
  // their sign: every length, every point place, leading "0." and "-0.",
  // "0", and the ones it hands back ("-0", 8 bytes and more), about two
  // million literals in lists that span many windows. Every value taken is
  // `std::from_chars`'s, and every form stops where the plain one does.
  using Run = std::size_t (*)(const char*&, const char*, double*, std::size_t);
  std::vector<Run> forms = {detail::short_f64_run};
#ifdef TOLMARK_WINDOW_AVX2
  if (detail::run_fma()) forms.push_back(detail::short_f64_run_avx2);
#endif
  std::mt19937_64 rng(77);
  auto literal = [&] {
    std::string lit = rng() % 5 == 0 ? "-" : "";
    const std::size_t kind = rng() % 50;
    if (kind == 0) return lit + "0";
    if (kind == 1) return lit + "0." + std::to_string(rng() % 100000);
    const std::size_t body = 1 + rng() % (kind == 2 ? 12 : 7);
    const std::size_t point = body >= 3 && rng() % 5 != 0 ? 1 + rng() % (body - 2) : 0;
    lit += static_cast<char>('1' + rng() % 9);
    for (std::size_t k = 1; k < body; ++k) lit += k == point ? '.' : static_cast<char>('0' + rng() % 10);
    return lit;
  };
  const char* const kSep[] = {",", ", ", " ,", ",\n  "};
  std::vector<std::string> lits;
  for (int doc_no = 0; doc_no < 16000; ++doc_no) {
    lits.clear();
    std::string doc;
    const std::size_t n = 1 + rng() % 250;
    const char* sep = kSep[rng() % std::size(kSep)];
    for (std::size_t i = 0; i < n; ++i) {
      if (i) doc += sep;
      lits.push_back(literal());
      doc += lits.back();
    }
    doc += "]" + std::string(100, ' ');
    const char* const end = doc.data() + doc.size();
    std::vector<double> want;
    for (const std::string& s : lits) {
      double v = 0.0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      want.push_back(s == "-0" ? 0.0 : v);  // an integer converts as its i64
    }
    std::vector<double> first;
    const char* first_end = nullptr;
    for (std::size_t f = 0; f < forms.size(); ++f) {
      std::vector<double> got(n + 4 * detail::kShortRunMax);
      const char* p = doc.data();
      std::size_t k = 0;
      // Run after run as the polygon reader calls them; a value no window
      // takes is stepped over by hand and its place left unchecked.
      std::vector<bool> taken(n + 4 * detail::kShortRunMax, false);
      while (k < n) {
        const std::size_t t = forms[f](p, end, got.data() + k, got.size() - k);
        for (std::size_t i = k; i < k + t; ++i) taken[i] = true;
        k += t;
        if (t != 0) continue;
        while (p != end && *p != ',' && *p != ']') ++p;
        if (p == end || *p == ']') break;
        ++p;
        while (detail::is_json_ws(*p)) ++p;
        ++k;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (taken[i]) {
          ASSERT_TRUE(same_bits(got[i], want[i])) << lits[i] << " in " << doc;
        }
      }
      got.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (!taken[i]) got[i] = -1.0;
      }
      if (f == 0) {
        first = got;
        first_end = p;
      } else {
        ASSERT_EQ(p, first_end) << doc;
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(got[i], first[i])) << i << " " << doc;
      }
    }
  }
}

}  // namespace
}  // namespace tolmark::json
