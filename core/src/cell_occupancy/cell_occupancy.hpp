// Which (category, image) pairs of a grid hold a ground truth or a detection,
// as a compressed row index built before any cell is evaluated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolmark {

// Grid positions are u32 and saturate rather than wrap.
inline std::uint32_t saturate_u32(std::size_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// Category id -> position(s) on the category axis. The category-free form
// (one axis entry without an id) maps every id to position 0.
class CategoryIndex {
 public:
  explicit CategoryIndex(std::span<const std::optional<std::int64_t>> axis);

  bool category_free() const { return category_free_; }
  // Calls fn(position) for every position of `id`: the first one, then the
  // repeats in axis order.
  template <class F>
  void for_each_position(std::int64_t id, F&& fn) const {
    if (category_free_) {
      fn(std::uint32_t{0});
      return;
    }
    auto it = first_.find(id);
    if (it != first_.end()) fn(it->second);
    if (!overflow_.empty()) {
      for (const auto& [oid, pos] : overflow_)
        if (oid == id) fn(pos);
    }
  }

 private:
  bool category_free_ = false;
  std::unordered_map<std::int64_t, std::uint32_t> first_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> overflow_;
};

// Rows of sorted, distinct column positions.
class CellOccupancy {
 public:
  CellOccupancy() : offsets_{0} {}
  // Pairs are (row, column); every row must be below n_rows.
  static CellOccupancy from_pairs(std::size_t n_rows, std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs);

  std::size_t n_rows() const { return offsets_.size() - 1; }
  std::span<const std::uint32_t> row(std::size_t r) const {
    if (r + 1 >= offsets_.size()) throw std::logic_error("CellOccupancy: row beyond the index");
    std::uint32_t lo = offsets_[r], hi = offsets_[r + 1];
    if (lo > hi || hi > columns_.size()) throw std::logic_error("CellOccupancy: offsets out of order");
    return std::span<const std::uint32_t>(columns_).subspan(lo, hi - lo);
  }
  std::span<const std::uint32_t> offsets() const { return offsets_; }
  std::span<const std::uint32_t> columns() const { return columns_; }
  std::size_t n_cells() const { return columns_.size(); }

 private:
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> columns_;
};

// (image position, category position) for every ground truth and detection
// of the grid's images; repeats allowed. `Gt` needs `annotations()` and
// `by_image()` (id -> positions); `Dt` needs `detections()` and `by_image()`.
template <class Gt, class Dt>
std::vector<std::pair<std::uint32_t, std::uint32_t>> occupied_cells(std::span<const std::int64_t> image_ids,
                                                                    const Gt& gt, const Dt& dt,
                                                                    const CategoryIndex& cats) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  const auto& anns = gt.annotations();
  const auto& dets = dt.detections();
  pairs.reserve(anns.size() + dets.size());
  const auto& gt_index = gt.by_image();
  const auto& dt_index = dt.by_image();
  for (std::size_t i = 0; i < image_ids.size(); ++i) {
    const std::uint32_t ip = saturate_u32(i);
    auto add = [&](std::int64_t category_id) {
      cats.for_each_position(category_id, [&](std::uint32_t k) { pairs.emplace_back(ip, k); });
    };
    if (auto it = gt_index.find(image_ids[i]); it != gt_index.end()) {
      for (auto pos : it->second) {
        if (pos >= anns.size()) throw std::logic_error("occupied_cells: annotation position beyond the list");
        add(anns[pos].category_id);
      }
    }
    if (auto it = dt_index.find(image_ids[i]); it != dt_index.end()) {
      for (auto pos : it->second) {
        if (pos >= dets.size()) throw std::logic_error("occupied_cells: detection position beyond the list");
        add(dets[pos].category_id);
      }
    }
  }
  return pairs;
}

}  // namespace tolmark
