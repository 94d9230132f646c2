#include "core/src/json_split/scanners.hpp"

#include <cstring>

#include "core/src/json/reader.hpp"

namespace tolmark {

namespace {

// Index of the first byte in [pos, end) equal to one of the N targets, or
// end. Eight bytes per step.
template <std::size_t N>
std::size_t find_any(std::string_view b, std::size_t pos, const unsigned char (&t)[N]) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const char* d = b.data();
  const std::size_t end = b.size();
  while (pos + 8 <= end) {
    std::uint64_t w;
    std::memcpy(&w, d + pos, 8);
    std::uint64_t hit = 0;
    for (unsigned char c : t) {
      std::uint64_t x = w ^ (ones * c);
      hit |= (x - ones) & ~x & highs;
    }
    if (hit != 0) break;
    pos += 8;
  }
  for (; pos < end; ++pos) {
    unsigned char c = static_cast<unsigned char>(d[pos]);
    for (unsigned char x : t)
      if (c == x) return pos;
  }
  return end;
}

}  // namespace

std::optional<std::size_t> skip_json_string(std::string_view b, std::size_t q) {
  const std::size_t len = b.size();
  std::size_t pos = q + 1;
  const std::size_t limit = std::min(len, q + 33);
  while (pos < limit) {
    char c = b[pos];
    if (c == '\\') {
      pos += 2;
    } else if (c == '"') {
      return pos + 1;
    } else {
      pos += 1;
    }
  }
  if (pos > len) return std::nullopt;
  static constexpr unsigned char targets[] = {'\\', '"'};
  for (;;) {
    std::size_t j = find_any(b, pos, targets);
    if (j >= len) return std::nullopt;
    if (b[j] == '"') return j + 1;
    pos = j + 2;
    if (pos > len) return std::nullopt;
  }
}

std::optional<std::size_t> skip_json_container(std::string_view b, std::size_t s) {
  const std::size_t len = b.size();
  if (s >= len) return std::nullopt;
  unsigned char open = static_cast<unsigned char>(b[s]);
  unsigned char close;
  if (open == '[') {
    close = ']';
  } else if (open == '{') {
    close = '}';
  } else {
    return std::nullopt;
  }
  const unsigned char targets[] = {'"', open, close};
  std::size_t depth = 0;
  std::size_t pos = s;
  for (;;) {
    std::size_t j = find_any(b, pos, targets);
    if (j >= len) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(b[j]);
    if (c == '"') {
      auto k = skip_json_string(b, j);
      if (!k) return std::nullopt;
      pos = *k;
    } else if (c == open) {
      ++depth;
      pos = j + 1;
    } else {
      if (depth == 1) return j + 1;
      --depth;
      pos = j + 1;
    }
  }
}

std::optional<std::pair<std::vector<ElementRange>, std::size_t>> split_array_elements(
    std::string_view b, std::size_t s) {
  const std::size_t len = b.size();
  if (s >= len || b[s] != '[') return std::nullopt;
  std::size_t pos = skip_json_ws(b, s + 1);
  if (pos >= len) return std::nullopt;
  std::vector<ElementRange> out;
  if (b[pos] == ']') return std::make_pair(std::move(out), pos + 1);
  for (;;) {
    if (b[pos] != '{') return std::nullopt;
    auto e = skip_json_container(b, pos);
    if (!e) return std::nullopt;
    out.push_back(ElementRange{pos, *e});
    if (*e >= len) return std::nullopt;
    pos = skip_json_ws(b, *e);
    if (pos >= len) return std::nullopt;
    if (b[pos] == ']') return std::make_pair(std::move(out), pos + 1);
    if (b[pos] != ',') return std::nullopt;
    pos = skip_json_ws(b, pos + 1);
    if (pos >= len) return std::nullopt;
  }
}

std::optional<std::size_t> skip_json_value(std::string_view b, std::size_t key_start,
                                           std::size_t value_start, std::uint32_t depth) {
  const std::size_t len = b.size();
  if (key_start > len) return std::nullopt;
  {
    json::Reader r(b, key_start, depth);
    if (r.peek_ws() != '"') return std::nullopt;
    std::string scratch;
    if (!r.string(scratch).ok()) return std::nullopt;
  }
  if (value_start > len) return std::nullopt;
  json::Reader r(b, value_start, depth);
  int first = r.peek_ws();
  if (first == -1) return std::nullopt;
  if (!r.skip_value().ok()) return std::nullopt;
  const std::size_t end = r.offset();
  if (first != '"' && first != '[' && first != '{' && end < len) {
    switch (b[end]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '"':
      case ',':
      case ':':
      case '[':
      case ']':
      case '{':
      case '}':
        break;
      default:
        return std::nullopt;
    }
  }
  return end;
}

}  // namespace tolmark
