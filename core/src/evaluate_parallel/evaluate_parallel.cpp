#include "core/src/evaluate_parallel/evaluate_parallel.hpp"

namespace tolmark {

EvalGrid scatter_cells(ThreadPool* pool, const EvalContext& ctx, std::vector<ImageCells>&& images) {
  const std::size_t K = ctx.n_categories();
  const std::size_t A = ctx.n_area_ranges();
  // Counting sort of the entries by category; images stay ascending within
  // a category because they are visited in order. Entry order = pair index.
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
  std::vector<CellEntry*> order(total);
  std::vector<std::uint32_t> pair_images(total);
  std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < images.size(); ++i) {
    for (auto& e : images[i]) {
      std::size_t p = cursor[e.category]++;
      order[p] = &e;
      pair_images[p] = static_cast<std::uint32_t>(i);
    }
  }

  EvalGridBuilder b(K, A, ctx.n_images(), ctx.meta_retained, ctx.params.retain_iou);
  b.presize(std::move(start), std::move(pair_images));
  // Moves only: each pair goes to its own slots.
  parallel_for(pool, 0, total, 256, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
      PairResult& r = order[p]->result;
      if (r.cells.size() != A || (ctx.meta_retained && r.metas.size() != A))
        throw std::logic_error("scatter_cells: pair with the wrong number of cells");
      for (std::size_t a = 0; a < A; ++a) {
        b.place_cell(p, a, std::move(r.cells[a]));
        if (ctx.meta_retained) b.place_meta(p, a, std::move(r.metas[a]));
      }
      if (ctx.params.retain_iou) {
        if (!r.iou) throw std::logic_error("scatter_cells: pair without its retained matrix");
        b.place_retained_iou(p, std::move(*r.iou));
      }
      r = PairResult{};
    }
  });
  return std::move(b).finish_presized();
}

}  // namespace tolmark
