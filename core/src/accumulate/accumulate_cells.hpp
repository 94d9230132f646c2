// Read-only views of evaluated cells, as accumulation consumes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"

namespace tolmark {

// A rows x cols matrix of flags stored as bytes (non-zero = true), any strides.
struct FlagMatrixView {
  const std::uint8_t* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 1;

  bool at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride +
                static_cast<std::ptrdiff_t>(c) * col_stride] != 0;
  }
};

// One evaluated cell: scores in ranking order, the number of ground truths
// that are not ignored, and the matched / ignored flags (one row per IoU
// threshold, one column per detection).
struct CellView {
  std::span<const double> dt_scores;
  std::size_t gt_not_ignored = 0;
  FlagMatrixView dt_matched;
  FlagMatrixView dt_ignore;
};

// The K*A*I cell list of a grid (cell (k, a, i) at slot k*A*I + a*I + i), as
// accumulation reads it: the present cells of one (category, area range) in
// image order. Lets any cell storage be accumulated without copying.
class CellSource {
 public:
  virtual ~CellSource() = default;
  // Number of slots of the list, present or not.
  virtual std::size_t size() const = 0;
  // Replaces `out` with the present cells of (k, a), in image order.
  virtual void gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const = 0;
  // Replaces out[a] with the present cells of (k, a) for every area range a
  // below out.size(): one gather each, unless the storage can do better.
  virtual void gather_areas(std::size_t k, std::span<std::vector<CellView>* const> out) const {
    for (std::size_t a = 0; a < out.size(); ++a) gather(k, a, *out[a]);
  }
};

// A dense list of optional views, read with the given axis lengths.
class DenseCellSource final : public CellSource {
 public:
  DenseCellSource(std::span<const std::optional<CellView>> cells, std::size_t n_area_ranges,
                  std::size_t n_images)
      : cells_(cells), a_(n_area_ranges), i_(n_images) {}
  std::size_t size() const override { return cells_.size(); }
  void gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const override {
    out.clear();
    const std::size_t base = k * a_ * i_ + a * i_;
    for (std::size_t i = 0; i < i_ && base + i < cells_.size(); ++i)
      if (cells_[base + i]) out.push_back(*cells_[base + i]);
  }

 private:
  std::span<const std::optional<CellView>> cells_;
  std::size_t a_;
  std::size_t i_;
};

// The cells of an evaluation grid, read in place.
class GridCellSource final : public CellSource {
 public:
  explicit GridCellSource(const EvalGrid& grid) : grid_(grid) {}
  std::size_t size() const override { return grid_.n_slots(); }
  void gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const override;
  // The A cells of a pair lie together: one pass over the category's pairs.
  void gather_areas(std::size_t k, std::span<std::vector<CellView>* const> out) const override;

  static CellView view(const PerImageEval& cell);
  const EvalGrid& grid() const { return grid_; }

 private:
  const EvalGrid& grid_;
};

}  // namespace tolmark
