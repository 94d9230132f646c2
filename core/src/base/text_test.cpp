/*
 * Pins the exact text the helpers produce, mostly with tables of inputs and expected strings, and
 * parses some formatted numbers back to check that no precision is lost. Each table loop streams
 * its case into the failure message, so a broken row can be identified.
 */
#include "core/src/base/text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tolmark {
namespace {

TEST(FormatF64, Table) {
  struct Case {
    double v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0.55, "0.55"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {1e10, "10000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.want) << c.want;
}

// Positional only while the text stays short (1e300 written positionally
// runs to 301 digits).
TEST(FormatF64, ExponentOnlyAtExtremes) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows sit on both sides of each switch of form: 1e20 against 1e21, and 1e-7 against 1e-8.
  // The row for 2^63 shows that only the shortest digits are kept, with zeros filling the
  // remaining places.
  const std::vector<Case> cases = {
      {1e20, "100000000000000000000"},
      {9223372036854775808.0, "9223372036854776000"},
      {1e16, "10000000000000000"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {1e308, "1e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {1e-7, "0.0000001"},
      {1e-8, "1e-08"},
      {1.5e-10, "1.5e-10"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.want) << c.want;
}

TEST(FormatF64, RoundTrips) {
  // Covers both forms: 3.0e-5 is written positionally, 5e-324 with an exponent. The comparison
  // below is exact, not within a tolerance.
  for (double v : {0.123456789012345678, 5e-324, 1.7976931348623157e308, 3.0e-5, 2.0 / 3.0}) {
    std::string s = format_f64(v);
    double back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    EXPECT_EQ(back, v) << s;
  }
}

TEST(HexByteList, Formats) {
  const std::uint8_t b[] = {0x0a, 0xff, 0x00};
  EXPECT_EQ(hex_byte_list(b), "[0a, ff, 00]");
  EXPECT_EQ(hex_byte_list({}), "[]");
}

TEST(DebugQuoted, EscapesAndLossyUtf8) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The row with a NUL passes its length, since a plain literal would end there. FF FE yields two
  // replacement characters because neither byte can start a sequence, while the cut-off E2 82
  // counts as one invalid prefix and yields one.
  const std::vector<Case> cases = {
      {"dltensor", "\"dltensor\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ny\tz\r", "\"x\\ny\\tz\\r\""},
      {std::string("\0\x01\x7f", 3), "\"\\0\\u{1}\\u{7f}\""},
      {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolmark
