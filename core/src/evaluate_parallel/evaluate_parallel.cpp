#include "core/src/evaluate_parallel/evaluate_parallel.hpp"

#include <limits>
#include <numeric>

namespace tolmark {

std::vector<std::uint32_t> all_image_positions(const EvalContext& ctx) {
  if (ctx.n_images() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("evaluate: more images than grid positions");
  std::vector<std::uint32_t> v(ctx.n_images());
  std::iota(v.begin(), v.end(), std::uint32_t{0});
  return v;
}

EvalGrid scatter_cells(ThreadPool*, const EvalContext& ctx, EvaluatedImages&& ev) {
  const std::size_t K = ctx.n_categories();
  const std::size_t A = ctx.n_area_ranges();
  const std::size_t N = ev.images.size();
  if (ev.positions.size() != N) throw std::logic_error("scatter_cells: one result per image position expected");
  // Counting sort of the pairs by category; images stay ascending within a
  // category because they are visited in order. `first[j]` is where result
  // j's pairs start in `pair_of`, which maps each to its grid pair index.
  std::vector<std::size_t> start(K + 1, 0);
  std::vector<std::size_t> first(N + 1, 0);
  for (std::size_t j = 0; j < N; ++j) {
    const ImageCells& c = ev.images[j];
    if (c.cells.size() != c.n_pairs() * A || (ctx.meta_retained && c.metas.size() != c.cells.size()) ||
        (ctx.params.retain_iou && c.ious.size() != c.n_pairs()))
      throw std::logic_error("scatter_cells: image with the wrong number of cells");
    for (std::uint32_t k : c.categories) {
      if (k >= K) throw std::logic_error("scatter_cells: category beyond the axis");
      ++start[k + 1];
    }
    first[j + 1] = first[j] + c.n_pairs();
  }
  const std::size_t total = first[N];
  for (std::size_t k = 0; k < K; ++k) start[k + 1] += start[k];
  std::vector<std::size_t> pair_of(total);
  std::vector<std::uint32_t> pair_images(total);
  {
    std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
    for (std::size_t j = 0; j < N; ++j) {
      const auto& cats = ev.images[j].categories;
      const std::uint32_t i = ev.positions[j];
      for (std::size_t q = 0; q < cats.size(); ++q) {
        const std::size_t p = cursor[cats[q]]++;
        pair_of[first[j] + q] = p;
        pair_images[p] = i;
      }
    }
  }

  EvalGridBuilder b(K, A, ctx.n_images(), ctx.meta_retained, ctx.params.retain_iou);
  b.presize(std::move(start), std::move(pair_images));
  // The cells stay in the blocks their workers filled: the grid takes each
  // image's block whole and points every pair at its A cells, so no cell is
  // moved and nothing is freed here.
  for (std::size_t j = 0; j < N; ++j) {
    ImageCells& c = ev.images[j];
    const std::span<const std::size_t> pairs(pair_of.data() + first[j], c.n_pairs());
    b.adopt_cells(pairs, std::move(c.cells));
    if (ctx.meta_retained) b.adopt_metas(pairs, std::move(c.metas));
    if (ctx.params.retain_iou)
      for (std::size_t q = 0; q < pairs.size(); ++q) b.place_retained_iou(pairs[q], std::move(c.ious[q]));
  }
  b.adopt_storage(std::move(ev.storage));
  return std::move(b).finish_presized();
}

}  // namespace tolmark
