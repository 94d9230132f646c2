// The caller-owned output matrix of the similarity kernels: a mutable
// two-dimensional f64 view with strides counted in elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolmark::similarity {

// The work of a kernel between looks at a stop (a pair, an interval bound
// or a keypoint term a unit): about a millisecond.
inline constexpr std::uint64_t kWorkPerCheck = std::uint64_t{1} << 20;

struct MatrixView {
  double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  // A dense row-major rows x cols view of `data`.
  static MatrixView row_major(double* data, std::size_t rows, std::size_t cols) {
    return MatrixView{data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
  // A dense column-major rows x cols view of `data`.
  static MatrixView col_major(double* data, std::size_t rows, std::size_t cols) {
    return MatrixView{data, rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
  }

  double* ptr(std::size_t r, std::size_t c) const {
    return data + static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride;
  }
  double& operator()(std::size_t r, std::size_t c) const { return *ptr(r, c); }
  bool has_shape(std::size_t r, std::size_t c) const { return rows == r && cols == c; }
};

// "{what} output is {rows}x{cols}, expected {r}x{c}": the shape-check detail
// shared by every kernel.
std::string shape_mismatch_detail(const char* what, const MatrixView& out, std::size_t r, std::size_t c);

}  // namespace tolmark::similarity
