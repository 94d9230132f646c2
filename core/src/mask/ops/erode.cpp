#include "core/src/mask/ops/erode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/src/base/cancel.hpp"

namespace tolmark::mask {

std::uint32_t dilation_radius(double ratio, std::uint32_t h, std::uint32_t w) {
  const double fw = static_cast<double>(w);
  const double fh = static_cast<double>(h);
  const double d = std::sqrt(fw * fw + fh * fh);
  const double x = std::nearbyint(ratio * d);  // ties to even in the default mode
  if (!std::isfinite(x) || x < 1.0) return 1;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

namespace {

// Window bytes eroded between checkpoints: a few milliseconds of either
// pass. One mask of a 16000 x 16000 image takes seconds.
constexpr std::uint64_t kBytesPerCheck = std::uint64_t{1} << 21;

template <class T>
void erode_rows_impl(std::span<const T> in, std::uint32_t radius, std::span<T> out,
                     std::vector<T>& table) {
  const std::size_t n = in.size();
  if (n == 0) return;
  const std::uint64_t r = radius;
  if (r == 0) {
    std::copy(in.begin(), in.end(), out.begin());
    return;
  }
  constexpr T kAll = static_cast<T>(~T{0});
  // Positions i <= r start their range at 0: a running prefix AND, O(n) for
  // any radius (this also covers the whole row when n <= 2r + 1).
  const std::size_t left_end = static_cast<std::size_t>(std::min<std::uint64_t>(r, n - 1));
  {
    T acc = kAll;
    std::size_t j = 0;
    for (std::size_t i = 0; i <= left_end; ++i) {
      const std::size_t hi = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, i + r));
      while (j <= hi) acc &= in[j++];
      out[i] = acc;
    }
  }
  if (left_end == n - 1) return;
  // Positions i > r whose range reaches n - 1: a running suffix AND.
  // right_begin = max(r + 1, n - 1 - r).
  const std::size_t right_begin = static_cast<std::size_t>(
      std::max<std::uint64_t>(r + 1, n - 1 >= r ? n - 1 - r : 0));
  {
    T acc = kAll;
    std::size_t j = n;  // in[j..n-1] folded
    for (std::size_t i = n - 1; i >= right_begin; --i) {
      const std::size_t lo = static_cast<std::size_t>(i - r);
      while (j > lo) acc &= in[--j];
      out[i] = acc;
      if (i == right_begin) break;
    }
  }
  // Interior r+1 .. right_begin-1: two overlapping windows of 2^K from a
  // doubling table built in place.
  if (right_begin <= r + 1) return;
  const std::uint64_t span_len = 2 * r + 1;
  const unsigned K = static_cast<unsigned>(std::bit_width(span_len) - 1);
  const std::size_t L = std::size_t{1} << K;
  table.assign(in.begin(), in.end());
  for (unsigned lvl = 1; lvl <= K; ++lvl) {
    const std::size_t half = std::size_t{1} << (lvl - 1);
    const std::size_t len = n - (std::size_t{1} << lvl) + 1;
    T* t = table.data();
    for (std::size_t i = 0; i < len; ++i) t[i] &= t[i + half];
  }
  const T* t = table.data();
  for (std::size_t i = static_cast<std::size_t>(r + 1); i < right_begin; ++i) {
    out[i] = t[i - r] & t[i + r + 1 - L];
  }
}

}  // namespace

void erode_rows(std::span<const std::uint8_t> in, std::uint32_t r, std::span<std::uint8_t> out,
                std::vector<std::uint8_t>& table) {
  erode_rows_impl<std::uint8_t>(in, r, out, table);
}

void erode_rows(std::span<const std::uint64_t> in, std::uint32_t r, std::span<std::uint64_t> out,
                std::vector<std::uint64_t>& table) {
  erode_rows_impl<std::uint64_t>(in, r, out, table);
}

void erode(ErodeScratch& s, std::uint32_t cols_u, std::uint32_t rows_u, std::uint32_t r) {
  const std::size_t cols = cols_u;
  const std::size_t rows = rows_u;
  assign_in_pieces(s.eroded, cols * rows, kBytesPerCheck);
  if (cols == 0 || rows == 0) return;
  if (r == 0) {
    std::copy_n(s.window.begin(), cols * rows, s.eroded.begin());
    return;
  }
  // No (2r+1)-square fits inside the window: nothing survives.
  const std::uint64_t side = 2 * std::uint64_t{r} + 1;
  if (side > cols || side > rows) return;

  const std::size_t pr = rows + 2;  // padded column stride
  const std::size_t pc = cols + 2;
  assign_in_pieces(s.padded_a, pr * pc, kBytesPerCheck);
  assign_in_pieces(s.padded_b, pr * pc, kBytesPerCheck);
  std::uint8_t* A = s.padded_a.data();
  std::uint8_t* B = s.padded_b.data();
  CheckpointCountdown countdown(kBytesPerCheck);
  for (std::size_t c = 0; c < cols; ++c) {
    countdown.spend(rows);
    std::memcpy(A + (c + 1) * pr + 1, s.window.data() + c * rows, rows);
  }

  // Horizontal pass, eight padded rows per 64-bit word (each byte a lane).
  const std::size_t groups = pr / 8;
  s.words_in.resize(pc);
  s.words_out.resize(pc);
  for (std::size_t g = 0; g < groups; ++g) {
    countdown.spend(8 * pc);
    const std::size_t y = g * 8;
    for (std::size_t x = 0; x < pc; ++x) std::memcpy(&s.words_in[x], A + x * pr + y, 8);
    erode_rows(std::span<const std::uint64_t>(s.words_in), r, std::span<std::uint64_t>(s.words_out),
               s.words_table);
    for (std::size_t x = 0; x < pc; ++x) std::memcpy(B + x * pr + y, &s.words_out[x], 8);
  }
  s.line_in.resize(pc);
  s.line_out.resize(pc);
  for (std::size_t y = groups * 8; y < pr; ++y) {
    for (std::size_t x = 0; x < pc; ++x) s.line_in[x] = A[x * pr + y];
    erode_rows(std::span<const std::uint8_t>(s.line_in), r, std::span<std::uint8_t>(s.line_out),
               s.line_table);
    for (std::size_t x = 0; x < pc; ++x) B[x * pr + y] = s.line_out[x];
  }

  // Vertical pass, column by column, back into A.
  for (std::size_t x = 0; x < pc; ++x) {
    countdown.spend(pr);
    erode_rows(std::span<const std::uint8_t>(B + x * pr, pr), r, std::span<std::uint8_t>(A + x * pr, pr),
               s.line_table);
  }
  for (std::size_t c = 0; c < cols; ++c) {
    countdown.spend(rows);
    std::memcpy(s.eroded.data() + c * rows, A + (c + 1) * pr + 1, rows);
  }
}

}  // namespace tolmark::mask
