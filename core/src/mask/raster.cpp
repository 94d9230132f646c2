// Filling a rectangular window of an image from a mask's runs.
#include <algorithm>
#include <cstring>

#include "core/src/base/cancel.hpp"
#include "core/src/mask/rle.hpp"

namespace tolmark::mask {

void Rle::to_raster(std::vector<std::uint8_t>& out, RasterWindow window) const {
  const std::uint64_t rows = window.rows;
  const std::uint64_t cols = window.cols;
  // A window of 16000 x 16000 pixels is a quarter gigabyte of fresh pages.
  assign_in_pieces(out, static_cast<std::size_t>(rows * cols), std::size_t{1} << 22);
  const std::uint64_t h = h_;
  const RunArray& runs = *runs_;
  if (h == 0 || cols == 0 || rows == 0 || runs.empty()) return;

  const std::uint64_t x_lo = window.x0;
  const std::uint64_t x_hi = x_lo + cols;  // exclusive
  const std::uint64_t y_lo = window.y0;
  const std::uint64_t y_hi = y_lo + rows;  // exclusive
  // Nothing at or past this pixel index can reach the window.
  const std::uint64_t stop = x_hi * h;
  std::uint8_t* const dst = out.data();

  std::uint64_t p = 0;
  for (std::size_t i = 0; i < runs.size() && p < stop; ++i) {
    const std::uint64_t n = runs[i];
    if ((i & 1) != 0 && n != 0) {
      const std::uint64_t last = p + n - 1;
      const std::uint64_t first_col = p / h;
      const std::uint64_t last_col = last / h;
      const std::uint64_t c_begin = std::max(first_col, x_lo);
      const std::uint64_t c_end = std::min(last_col + 1, x_hi);
      for (std::uint64_t x = c_begin; x < c_end; ++x) {
        const std::uint64_t r0 = std::max(x == first_col ? p % h : 0, y_lo);
        const std::uint64_t r1 = std::min(x == last_col ? last % h + 1 : h, y_hi);
        if (r0 < r1) {
          std::memset(dst + (x - x_lo) * rows + (r0 - y_lo), 1, static_cast<std::size_t>(r1 - r0));
        }
      }
    }
    p += n;
  }
}

}  // namespace tolmark::mask
