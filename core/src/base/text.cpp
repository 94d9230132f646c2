/*
 * Renders numbers, bytes and strings as text for messages and JSON. Numbers get their digits from
 * std::to_chars and are then laid out by hand. Debug quoting decodes one UTF-8 scalar at a time,
 * checks it against the Unicode property tables and encodes it again, while JSON strings are
 * escaped byte by byte without decoding. Nothing mutable is kept between calls.
 */
#include "core/src/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/src/base/unicode_tables.hpp"

namespace tolmark {

void append_f64(std::string& out, double v) {
  // Handled before the sign is looked at, so a NaN with its sign bit set prints the same.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest digits first (scientific form), then laid out positionally.
  char buf[64];
  // The longest output, such as -1.7976931348623157e+308, has 24 characters, so the buffer cannot
  // run out and the error code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp10 = 0;
  // std::from_chars rejects a leading plus, so it is stepped over, while a minus is left for it to
  // parse. For 123.456 the text is 1.23456e+02, giving exp10 = 2 and the digits 123456.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out.push_back('-');
  // The value is 0.d1d2d3… × 10^(exp10 + 1).
  const long point = static_cast<long>(exp10) + 1;
  const long n = static_cast<long>(digits.size());
  if (digits != "0" && (exp10 < -7 || exp10 > 20)) {
    out += digits[0];
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    const int mag = exp10 < 0 ? -exp10 : exp10;
    // Exponents have at least two digits: 1e-8 becomes 1e-08, and 1e300 keeps its three.
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
  } else if (digits == "0") {
    out.push_back('0');
  } else if (point <= 0) {
    // For 1e-7 point is -6, so six zeros come between the decimal point and the digit 1.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // For 1e10 point is 11 and there is one digit, so ten zeros follow it.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // For 123.456 point is 3, so the split falls after 123.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string hex_byte_list(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  out.push_back(']');
  return out;
}

namespace {

// Decodes one UTF-8 scalar at `i`; returns false (consuming one maximal
// invalid prefix) when the bytes there are not valid UTF-8.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  int len = 0;
  char32_t cp = 0;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only:
  // after E0 or F0 to refuse overlong forms, after ED to refuse surrogates, after F4 to refuse
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return false;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return false;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      // The offending byte is not consumed, so it is decoded afresh as a possible lead: E2 82 41
      // gives one failure and then the letter A.
      i = j;
      return false;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  out = cp;
  return true;
}


}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top five bits go in the lead byte, the low six in the
    // continuation.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string debug_quoted(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    // A failed decode still advances i by at least one byte, so the loop ends on malformed input.
    if (!decode_utf8(bytes, i, cp)) cp = 0xFFFD;
    switch (cp) {
      // Here continue moves on to the next scalar in the while loop, skipping the property check
      // and the append below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // Combining marks are escaped too, so that they never attach to the
    // quote or the previous character.
    if (is_grapheme_extend(cp) || !is_printable(cp)) {
      out += "\\u{";
      bool started = false;
      // Six nibbles reach U+10FFFF. Leading zeros are dropped, so U+007F is written as 7f.
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned nib = (cp >> shift) & 0xF;
        if (nib != 0 || started || shift == 0) {
          out.push_back(kHex[nib]);
          started = true;
        }
      }
      out.push_back('}');
      continue;
    }
    append_utf8(out, cp);
  }
  out.push_back('"');
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the
    // control-character branch below; the unsigned copy keeps UTF-8 bytes intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tolmark
