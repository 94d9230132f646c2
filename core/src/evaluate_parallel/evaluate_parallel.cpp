#include "core/src/evaluate_parallel/evaluate_parallel.hpp"

namespace tolmark {

EvalGrid scatter_cells(ThreadPool* pool, const EvalContext& ctx, std::vector<ImageCells>&& images) {
  const std::size_t K = ctx.n_categories();
  const std::size_t A = ctx.n_area_ranges();
  const std::size_t I = images.size();
  // Counting sort of the pairs by category; images stay ascending within a
  // category because they are visited in order. `first[i]` is where image
  // i's pairs start in `pair_of`, which maps each to its grid pair index.
  std::vector<std::size_t> start(K + 1, 0);
  std::vector<std::size_t> first(I + 1, 0);
  for (std::size_t i = 0; i < I; ++i) {
    const ImageCells& c = images[i];
    if (c.cells.size() != c.n_pairs() * A || (ctx.meta_retained && c.metas.size() != c.cells.size()) ||
        (ctx.params.retain_iou && c.ious.size() != c.n_pairs()))
      throw std::logic_error("scatter_cells: image with the wrong number of cells");
    for (std::uint32_t k : c.categories) {
      if (k >= K) throw std::logic_error("scatter_cells: category beyond the axis");
      ++start[k + 1];
    }
    first[i + 1] = first[i] + c.n_pairs();
  }
  const std::size_t total = first[I];
  for (std::size_t k = 0; k < K; ++k) start[k + 1] += start[k];
  std::vector<std::size_t> pair_of(total);
  std::vector<std::uint32_t> pair_images(total);
  {
    std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < I; ++i) {
      const auto& cats = images[i].categories;
      for (std::size_t j = 0; j < cats.size(); ++j) {
        const std::size_t p = cursor[cats[j]]++;
        pair_of[first[i] + j] = p;
        pair_images[p] = static_cast<std::uint32_t>(i);
      }
    }
  }

  EvalGridBuilder b(K, A, ctx.n_images(), ctx.meta_retained, ctx.params.retain_iou);
  b.presize(std::move(start), std::move(pair_images));
  // Moves only, image by image: each pair goes to its own slots, and each
  // image's storage is released by the worker that emptied it.
  parallel_for(pool, 0, I, 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      ImageCells& c = images[i];
      for (std::size_t j = 0; j < c.n_pairs(); ++j) {
        const std::size_t p = pair_of[first[i] + j];
        for (std::size_t a = 0; a < A; ++a) {
          b.place_cell(p, a, std::move(c.cells[j * A + a]));
          if (ctx.meta_retained) b.place_meta(p, a, std::move(c.metas[j * A + a]));
        }
        if (ctx.params.retain_iou) b.place_retained_iou(p, std::move(c.ious[j]));
      }
      c = ImageCells{};
    }
  });
  return std::move(b).finish_presized();
}

}  // namespace tolmark
