#include "core/src/evaluate_parallel/evaluate_parallel.hpp"

namespace tolmark {

EvalGrid scatter_cells(const EvalContext& ctx, std::vector<ImageCells>&& images) {
  const std::size_t K = ctx.n_categories();
  // Counting sort of (image, entry) by category; images stay ascending
  // within a category because they are visited in order.
  std::vector<std::size_t> start(K + 1, 0);
  std::size_t total = 0;
  for (const auto& cells : images) {
    for (const auto& e : cells) {
      if (e.category >= K) throw std::logic_error("scatter_cells: category beyond the axis");
      ++start[e.category + 1];
      ++total;
    }
  }
  for (std::size_t k = 0; k < K; ++k) start[k + 1] += start[k];
  std::vector<std::pair<std::uint32_t, CellEntry*>> order(total);
  std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < images.size(); ++i)
    for (auto& e : images[i]) order[cursor[e.category]++] = {static_cast<std::uint32_t>(i), &e};

  EvalGridBuilder b(K, ctx.n_area_ranges(), ctx.n_images(), ctx.meta_retained, ctx.params.retain_iou);
  b.reserve_pairs(total);
  for (auto& [i, e] : order) push_pair(b, e->category, i, std::move(e->result));
  return std::move(b).finish();
}

}  // namespace tolmark
