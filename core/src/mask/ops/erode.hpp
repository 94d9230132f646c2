// Square (Chebyshev) erosion of a window raster, the basis of boundary bands.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolmark::mask {

// Reusable workspace of `erode`: every buffer is resized and overwritten on
// each use and keeps its capacity, so a warmed-up thread erodes without
// allocating.
struct ErodeScratch {
  std::vector<std::uint8_t> window;  // input: cols x rows, column-major, 0/1
  std::vector<std::uint8_t> eroded;  // output: cols x rows, column-major, 0/1
  std::vector<std::uint8_t> padded_a;  // (rows+2) x (cols+2) with a background ring
  std::vector<std::uint8_t> padded_b;
  std::vector<std::uint8_t> line_in;
  std::vector<std::uint8_t> line_out;
  std::vector<std::uint8_t> line_table;
  std::vector<std::uint64_t> words_in;  // eight padded rows per 64-bit word
  std::vector<std::uint64_t> words_out;
  std::vector<std::uint64_t> words_table;
};

// The radius of a boundary band: round-half-even(ratio * sqrt(w^2 + h^2)),
// 1 when that is below 1, NaN or infinite, at most 4294967295.
std::uint32_t dilation_radius(double ratio, std::uint32_t h, std::uint32_t w);

// eroded[c*rows + k] = 1 exactly when every pixel of the square c-r..c+r x
// k-r..k+r lies inside the window and is nonzero in `window` (r = 0 copies).
// `scratch.window` must hold cols*rows bytes. A radius that no square of the
// window can fit (2r+1 > cols or rows) gives all zeros at once.
void erode(ErodeScratch& scratch, std::uint32_t cols, std::uint32_t rows, std::uint32_t r);

// One-dimensional erosion clamped at both ends: out[i] = AND of
// in[max(0, i-r) ..= min(n-1, i+r)]. Costs O(n log r); `table` is workspace.
// `in` and `out` must have the same length and must not overlap.
void erode_rows(std::span<const std::uint8_t> in, std::uint32_t r, std::span<std::uint8_t> out,
                std::vector<std::uint8_t>& table);
void erode_rows(std::span<const std::uint64_t> in, std::uint32_t r, std::span<std::uint64_t> out,
                std::vector<std::uint64_t>& table);

}  // namespace tolmark::mask
