/*
 * Decodes the archive's 8-byte string fields and checks that their text is UTF-8. Short text sits
 * in the field and longer text is reached through an offset, but both end as one span that is
 * validated before it is copied out. A failure is kept in the reader and yields an empty string,
 * so ok() is what tells it from empty text.
 */
#include "core/src/stream/archive.hpp"

namespace tolmark::archive {

bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t j = 1; j < len; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      // The bytes E2 82 AC build 2, then 130, then 8364, which is U+20AC.
      cp = (cp << 6) | (s[i + j] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The field's 8 bytes must already lie in a checked record, since the in-place branch indexes them
// directly.
std::string Reader::str(std::size_t field, const char* what) {
  if (!ok()) return {};
  const std::uint8_t b0 = get<std::uint8_t>(field);
  std::span<const std::uint8_t> text;
  if ((b0 & 0xC0) == 0x80) {
    // Out of line: a UTF-8 text never starts with a continuation byte, which
    // is how the length word is told apart from text kept in place.
    const std::uint32_t word = get<std::uint32_t>(field);
    // Bits 6 and 7 hold the marker, so the length is split around them: 100 is stored as 36 | 0x80
    // | (1 << 8) and read back as 36 + (1 << 6).
    const std::uint64_t len = (word & 63u) | (std::uint64_t{word >> 8} << 6);
    const std::int64_t start = static_cast<std::int64_t>(field) + get<std::int32_t>(field + 4);
    if (start < 0 || static_cast<std::uint64_t>(start) > buf_.size() ||
        len > buf_.size() - static_cast<std::uint64_t>(start)) {
      fail(std::string(what) + ": string of " + std::to_string(len) + " bytes at offset " +
           std::to_string(start) + " lies outside the " + std::to_string(buf_.size()) +
           "-byte archive");
      return {};
    }
    if (!claim(len, what)) return {};
    text = buf_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
  } else {
    // 0xff never occurs in UTF-8, so the first one ends the text; 8 bytes of text leave no
    // padding.
    std::size_t len = 0;
    while (len < 8 && buf_[field + len] != 0xFF) ++len;
    for (std::size_t j = len; j < 8; ++j) {
      if (buf_[field + j] != 0xFF) {
        fail(std::string(what) + ": inline string at " + std::to_string(field) +
             " is not padded with 0xff");
        return {};
      }
    }
    text = buf_.subspan(field, len);
  }
  if (!valid_utf8(text)) {
    fail(std::string(what) + ": string is not valid UTF-8");
    return {};
  }
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace tolmark::archive
