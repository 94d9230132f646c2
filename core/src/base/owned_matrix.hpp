// OwnedMatrix: a dense row-major matrix that owns its values.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/src/base/checked.hpp"

namespace tolmark {

// A rows × cols matrix stored row by row.
template <class T>
class OwnedMatrix {
 public:
  OwnedMatrix() = default;
  // The element count is checked before the vector allocates, so an overflowing shape throws
  // std::length_error instead of wrapping to a small buffer.
  OwnedMatrix(std::size_t rows, std::size_t cols, T fill = T{})
      : rows_(rows), cols_(cols), data_(checked_size(rows, cols), fill) {}
  OwnedMatrix(std::size_t rows, std::size_t cols, std::vector<T> data)
      : rows_(rows), cols_(cols), data_(std::move(data)) {
    // Tests data_, since the parameter has already been moved from; a 2 × 3 shape needs exactly 6
    // values.
    if (data_.size() != checked_size(rows, cols))
      throw std::logic_error("OwnedMatrix: data length does not match its shape");
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return data_.size(); }
  // A 0 × 5 matrix is empty too, though cols() still gives 5.
  bool empty() const { return data_.empty(); }
  // Unchecked: r and c must be in range. With 4 columns, (2, 1) is element 2 * 4 + 1 = 9.
  T& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
  const T& operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
  std::span<T> row(std::size_t r) { return std::span<T>(data_).subspan(r * cols_, cols_); }
  std::span<const T> row(std::size_t r) const {
    return std::span<const T>(data_).subspan(r * cols_, cols_);
  }
  std::span<T> values() { return data_; }
  std::span<const T> values() const { return data_; }

  // Bitwise equality of the values, so that NaNs compare equal to themselves.
  friend bool operator==(const OwnedMatrix& a, const OwnedMatrix& b) {
    // Shapes are compared first, so 2 × 3 and 3 × 2 matrices holding the same values differ.
    // Comparing bytes also makes 0.0 and -0.0 unequal.
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ &&
           (a.data_.empty() || std::memcmp(a.data_.data(), b.data_.data(), a.data_.size() * sizeof(T)) == 0);
  }

 private:
  static std::size_t checked_size(std::size_t rows, std::size_t cols) {
    const auto n = checked_mul(rows, cols);
    if (!n) throw std::length_error("OwnedMatrix: shape overflows");
    return *n;
  }
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<T> data_;
};

}  // namespace tolmark
