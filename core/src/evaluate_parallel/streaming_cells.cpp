/*
 * Turns a batch's image ids into ascending grid positions by searching the context's sorted id
 * list once per distinct id.
 */
#include "core/src/evaluate_parallel/streaming_cells.hpp"

#include <algorithm>

#include "core/src/cell_occupancy/cell_occupancy.hpp"

namespace tolmark {

std::vector<std::uint32_t> image_positions_of(const EvalContext& ctx, std::span<const std::int64_t> image_ids) {
  std::vector<std::int64_t> wanted(image_ids.begin(), image_ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::uint32_t> positions;
  positions.reserve(wanted.size());
  auto from = ctx.image_ids.begin();
  for (std::int64_t id : wanted) {
    // Both lists ascend, so each search starts where the last ended. With dataset ids 3, 5, 5, 9,
    // a wanted 5 yields positions 1 and 2.
    auto [lo, hi] = std::equal_range(from, ctx.image_ids.end(), id);
    for (auto it = lo; it != hi; ++it)
      positions.push_back(saturate_u32(static_cast<std::size_t>(it - ctx.image_ids.begin())));
    from = hi;
  }
  return positions;
}

}  // namespace tolmark
