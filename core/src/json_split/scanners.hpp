// Byte scanners over the outer structure of a JSON document: where a string
// ends, where an array or object closes, the byte ranges of the elements of
// an array of objects, and where an unrecognised member's value ends. They
// accept only the regular layout; none means "not regular", and the caller
// then hands the whole document to a sequential loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmark {

// One array element: [start, end), start at its `{`, end after its `}`.
struct ElementRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end < start ? 0 : end - start; }
  friend bool operator==(const ElementRange&, const ElementRange&) = default;
};

// Consecutive elements of one array: [start, end) spans them and the
// separators between them.
struct ElementChunk {
  std::size_t count = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ElementChunk&, const ElementChunk&) = default;
};

class ThreadPool;

inline bool is_json_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline std::size_t skip_json_ws(std::string_view b, std::size_t i) {
  while (i < b.size() && is_json_ws(static_cast<unsigned char>(b[i]))) ++i;
  return i;
}

// `q` holds an opening double quote: the index after the closing one.
// Escapes are passed over, not decoded.
std::optional<std::size_t> skip_json_string(std::string_view b, std::size_t q);
// `s` holds `[` or `{`: the index after the matching bracket (strings
// skipped; only the container's own bracket kind counted).
std::optional<std::size_t> skip_json_container(std::string_view b, std::size_t s);
// `s` holds `[`: the ranges of its elements, all objects, and the index
// after the closing `]`.
inline std::optional<std::pair<std::vector<ElementRange>, std::size_t>> split_array_elements(
    std::string_view b, std::size_t s);
// `split_array_elements` with the elements grouped by byte range: the bytes
// from the first element on are cut into about `pieces` ranges (64-byte
// multiples, at most 1 GiB), scanned at once on `pool`, and a chunk holds the elements that
// start in one range (ranges where none starts give none). The elements, the
// end and the irregular documents are `split_array_elements`'s.
inline std::optional<std::pair<std::vector<ElementChunk>, std::size_t>> split_array_by_ranges(
    ThreadPool* pool, std::string_view b, std::size_t s, std::size_t pieces);
// The end of an unrecognised member's value: its key (at `key_start`) and its
// value (at `value_start`, inside `depth` open containers) must read as JSON.
std::optional<std::size_t> skip_json_value(std::string_view b, std::size_t key_start,
                                           std::size_t value_start, std::uint32_t depth = 1);

namespace scanners_detail {
// The bytes of a 64-byte block (bit i: byte i) that follow an odd run of
// backslashes, `carry` (bit 0) marking the first byte so on the way in and
// the next block's first byte on the way out. Backslashes escaped within a
// run may or may not be marked: only the other bytes are the answer.
std::uint64_t escaped_bits(std::uint64_t backslash, std::uint64_t& carry);
// The block scans' loads: `Best` takes 32 bytes where the processor has
// AVX2 (and PCLMUL, POPCNT, BMI1), else 16; `Narrow` takes 16 everywhere, so
// that tests check both forms on one machine. The public functions above
// are these with `Best`.
enum class ScanWidth : std::uint8_t { Best, Narrow };
// Whether `Best` is the 32-byte form on this processor.
bool wide_scan_available();
std::optional<std::pair<std::vector<ElementRange>, std::size_t>> split_array_elements(ScanWidth width,
                                                                                      std::string_view b,
                                                                                      std::size_t s);
std::optional<std::pair<std::vector<ElementChunk>, std::size_t>> split_array_by_ranges(ScanWidth width,
                                                                                       ThreadPool* pool,
                                                                                       std::string_view b,
                                                                                       std::size_t s,
                                                                                       std::size_t pieces);
}  // namespace scanners_detail

inline std::optional<std::pair<std::vector<ElementRange>, std::size_t>> split_array_elements(std::string_view b,
                                                                                             std::size_t s) {
  return scanners_detail::split_array_elements(scanners_detail::ScanWidth::Best, b, s);
}
inline std::optional<std::pair<std::vector<ElementChunk>, std::size_t>> split_array_by_ranges(
    ThreadPool* pool, std::string_view b, std::size_t s, std::size_t pieces) {
  return scanners_detail::split_array_by_ranges(scanners_detail::ScanWidth::Best, pool, b, s, pieces);
}

}  // namespace tolmark
