// Checked size arithmetic and the exact decimal text of wide products, for
// the sizes that untrusted counts and shapes multiply into.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace tolmark {

// a * b, or none when it does not fit in T.
template <class T>
[[nodiscard]] std::optional<T> checked_mul(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b, or none when it does not fit in T.
template <class T>
[[nodiscard]] std::optional<T> checked_add(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The exact a - b of two integers of any types, or none when it does not
// fit in T (a signed span taken as an unsigned width, say).
template <class T, class A, class B>
[[nodiscard]] std::optional<T> checked_sub_as(A a, B b) {
  static_assert(std::is_integral_v<T> && std::is_integral_v<A> && std::is_integral_v<B>);
  T out;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a + b and a * b stopping at the largest T instead of wrapping.
template <class T>
[[nodiscard]] T saturating_add(T a, T b) {
  auto s = checked_add(a, b);
  return s ? *s : std::numeric_limits<T>::max();
}
template <class T>
[[nodiscard]] T saturating_mul(T a, T b) {
  auto s = checked_mul(a, b);
  return s ? *s : std::numeric_limits<T>::max();
}

// The product of a shape's extents, or none when it does not fit in T.
template <class T, class Extents>
[[nodiscard]] std::optional<T> checked_product(const Extents& extents) {
  T n = 1;
  for (auto d : extents) {
    auto next = checked_mul<T>(n, static_cast<T>(d));
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

// The decimal digits of an unsigned 128-bit value (a product of three
// 64-bit lengths is printed exactly even where it exceeds 64 bits).
inline std::string decimal_u128(unsigned __int128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

}  // namespace tolmark
