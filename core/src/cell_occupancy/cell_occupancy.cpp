/*
 * Builds two lookup structures for a grid: one from category ids to axis positions, and one from
 * rows to their occupied columns. Pairs are first grouped by row with a counting sort, then each
 * group is sorted and copied without repeats into one flat column list. Offsets mark where each
 * row starts and ends in that list, so a row without pairs is an empty range.
 */
#include "core/src/cell_occupancy/cell_occupancy.hpp"

#include <algorithm>

namespace tolmark {

CategoryIndex::CategoryIndex(std::span<const std::optional<std::int64_t>> axis) {
  if (axis.size() == 1 && !axis[0].has_value()) {
    category_free_ = true;
    return;
  }
  first_.reserve(axis.size());
  for (std::size_t k = 0; k < axis.size(); ++k) {
    if (!axis[k]) continue;
    auto [it, inserted] = first_.try_emplace(*axis[k], saturate_u32(k));
    // Later repeats go here in axis order: for 2, 5, 9, 5, the second 5 is kept with position 3.
    if (!inserted) overflow_.emplace_back(*axis[k], saturate_u32(k));
  }
}

CellOccupancy CellOccupancy::from_pairs(std::size_t n_rows,
                                        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  // Counting sort by row, then sort and de-duplicate inside each row.
  std::vector<std::size_t> counts(n_rows + 1, 0);
  for (const auto& [r, c] : pairs) {
    if (r >= n_rows) throw std::logic_error("CellOccupancy: row beyond n_rows");
    // Counting one slot ahead lets the running sum turn counts[r] into the start of row r: row
    // sizes 2, 4, 1, 0 become 0, 2, 6, 7, 7.
    ++counts[r + 1];
  }
  for (std::size_t r = 0; r < n_rows; ++r) counts[r + 1] += counts[r];
  std::vector<std::uint32_t> values(pairs.size());
  std::vector<std::size_t> cursor(counts.begin(), counts.end() - 1);
  for (const auto& [r, c] : pairs) values[cursor[r]++] = c;
  pairs.clear();
  pairs.shrink_to_fit();

  CellOccupancy out;
  out.offsets_.assign(n_rows + 1, 0);
  out.columns_.reserve(values.size());
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto first = values.begin() + static_cast<std::ptrdiff_t>(counts[r]);
    auto last = values.begin() + static_cast<std::ptrdiff_t>(counts[r + 1]);
    if (last - first >= 2) std::sort(first, last);
    // Without this mark, a row whose first column equals the last column of the row before would
    // lose it.
    const std::size_t row_start = out.columns_.size();
    for (auto it = first; it != last; ++it)
      if (out.columns_.size() == row_start || *it != out.columns_.back()) out.columns_.push_back(*it);
    out.offsets_[r + 1] = saturate_u32(out.columns_.size());
  }
  return out;
}

}  // namespace tolmark
