// Label maps of any integer type read as u32 ids: the element types a map
// may come in (NumPy dtypes, DLPack tensors), the check that a value is an
// id (not negative, not past 2^32 - 1) and the strided walks that widen or
// search a map. Touches no Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace tolmark {

// 1, 2, 4 or 8 bytes, signed or not. The unsigned ones up to 4 bytes hold
// ids as they are; the others are read with the check.
struct IntElem {
  std::uint8_t bytes = 1;
  bool is_signed = false;
  bool native() const { return !is_signed && bytes <= 4; }
};

// Nonzero when v is no u32: negative (sign-extended into the high half) or
// past 2^32 - 1. Always zero for the unsigned types up to 32 bits.
template <class S>
inline std::uint64_t beyond_u32(S v) {
  using W = std::conditional_t<std::is_signed_v<S>, std::int64_t, std::uint64_t>;
  return static_cast<std::uint64_t>(static_cast<W>(v)) >> 32;
}

template <class S>
inline S load_int(const char* p) {
  S v;
  std::memcpy(&v, p, sizeof(S));
  return v;
}

// fn(S{}) with S the element type of `e`.
template <class F>
decltype(auto) with_int_type(IntElem e, F&& fn) {
  switch (e.bytes * 2 + (e.is_signed ? 1 : 0)) {
    case 2: return fn(std::uint8_t{});
    case 3: return fn(std::int8_t{});
    case 4: return fn(std::uint16_t{});
    case 5: return fn(std::int16_t{});
    case 8: return fn(std::uint32_t{});
    case 9: return fn(std::int32_t{});
    case 16: return fn(std::uint64_t{});
    default: return fn(std::int64_t{});
  }
}

// A strided map in the producer's memory: the first element and the byte
// steps between rows and between columns.
struct StridedInts {
  const char* base = nullptr;
  std::ptrdiff_t row_step = 0;
  std::ptrdiff_t col_step = 0;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  IntElem elem;
};

// The first value (row-major) that is no u32, in decimal, and where it is.
struct ValueBeyondU32 {
  std::string value;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  // "{value} at ({row}, {col})"
  std::string where() const { return value + " at (" + std::to_string(row) + ", " + std::to_string(col) + ")"; }
};

// An error path: the scan that names what a widening found.
inline std::optional<ValueBeyondU32> first_beyond_u32(const StridedInts& m) {
  return with_int_type(m.elem, [&](auto zero) -> std::optional<ValueBeyondU32> {
    using S = decltype(zero);
    for (std::uint32_t r = 0; r < m.rows; ++r)
      for (std::uint32_t c = 0; c < m.cols; ++c) {
        const S v = load_int<S>(m.base + static_cast<std::ptrdiff_t>(r) * m.row_step +
                                static_cast<std::ptrdiff_t>(c) * m.col_step);
        if (beyond_u32(v) != 0) return ValueBeyondU32{std::to_string(v), r, c};
      }
    return std::nullopt;
  });
}

// Widens the map row-major into `out` (rows * cols ids); false when a value
// was no u32 (the check is an OR in the same pass; first_beyond_u32 names it).
inline bool widen_to_u32(const StridedInts& m, std::uint32_t* out) {
  return with_int_type(m.elem, [&](auto zero) {
    using S = decltype(zero);
    std::uint64_t beyond = 0;
    for (std::uint32_t r = 0; r < m.rows; ++r) {
      const char* row = m.base + static_cast<std::ptrdiff_t>(r) * m.row_step;
      if (m.col_step == static_cast<std::ptrdiff_t>(sizeof(S))) {
        for (std::uint32_t c = 0; c < m.cols; ++c) {
          const S v = load_int<S>(row + static_cast<std::ptrdiff_t>(c) * sizeof(S));
          beyond |= beyond_u32(v);
          out[c] = static_cast<std::uint32_t>(v);
        }
      } else {
        for (std::uint32_t c = 0; c < m.cols; ++c) {
          const S v = load_int<S>(row + static_cast<std::ptrdiff_t>(c) * m.col_step);
          beyond |= beyond_u32(v);
          out[c] = static_cast<std::uint32_t>(v);
        }
      }
      out += m.cols;
    }
    return beyond == 0;
  });
}

}  // namespace tolmark
