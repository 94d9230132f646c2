#include "core/src/evaluate_parallel/streaming_cells.hpp"

namespace tolmark {

CellOccupancy occupancy_of_images(const EvalContext& ctx, const CocoDetections& detections,
                                  std::span<const std::int64_t> image_ids) {
  // The listed images that the dataset holds, as (id, axis position),
  // ascending and distinct.
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> positions;
  std::vector<std::int64_t> wanted(image_ids.begin(), image_ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (std::int64_t id : wanted) {
    auto it = std::lower_bound(ctx.image_ids.begin(), ctx.image_ids.end(), id);
    if (it == ctx.image_ids.end() || *it != id) continue;
    ids.push_back(id);
    positions.push_back(saturate_u32(static_cast<std::size_t>(it - ctx.image_ids.begin())));
  }
  CategoryIndex idx(ctx.categories);
  auto pairs = occupied_cells(std::span<const std::int64_t>(ids), *ctx.dataset, detections, idx);
  for (auto& p : pairs) p.first = positions[p.first];
  return CellOccupancy::from_pairs(ctx.n_images(), std::move(pairs));
}

}  // namespace tolmark
