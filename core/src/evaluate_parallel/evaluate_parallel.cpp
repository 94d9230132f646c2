#include "core/src/evaluate_parallel/evaluate_parallel.hpp"

#include <algorithm>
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

EvalGrid scatter_cells(ThreadPool* pool, const EvalContext& ctx, EvaluatedImages&& ev) {
  const std::size_t K = ctx.n_categories();
  const std::size_t A = ctx.n_area_ranges();
  const std::size_t N = ev.images.size();
  if (ev.positions.size() != N) throw std::logic_error("scatter_cells: one result per image position expected");
  // A counting sort of the pairs by category, in fixed pieces of images so
  // that both passes run on the pool: counts per (piece, category), their
  // running sums in category-major, piece order (which keeps images
  // ascending within a category), then each piece places its images' pairs
  // from its own cursors. The cells stay in the blocks their workers filled;
  // the grid only points each pair at its A cells.
  const std::size_t P = std::max<std::size_t>(1, std::min(N, pool ? pool->num_threads() * 4 : 1));
  auto piece_begin = [&](std::size_t q) { return N * q / P; };
  std::vector<std::size_t> at(P * K, 0);
  parallel_for(pool, 0, P, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t q = lo; q < hi; ++q) {
      std::size_t* count = at.data() + q * K;
      for (std::size_t j = piece_begin(q); j < piece_begin(q + 1); ++j) {
        const ImageCells& c = ev.images[j];
        if (c.cells.size() != c.n_pairs() * A || c.metas.size() != (ctx.meta_retained ? c.cells.size() : 0) ||
            c.ious.size() != (ctx.params.retain_iou ? c.n_pairs() : 0))
          throw std::logic_error("scatter_cells: image with the wrong number of cells");
        for (std::uint32_t k : c.categories) {
          if (k >= K) throw std::logic_error("scatter_cells: category beyond the axis");
          ++count[k];
        }
      }
    }
  });
  std::vector<std::size_t> start(K + 1, 0);
  std::size_t run = 0;
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t q = 0; q < P; ++q) {
      const std::size_t n = at[q * K + k];
      at[q * K + k] = run;
      run += n;
    }
    start[k + 1] = run;
  }

  EvalGridBuilder b(K, A, ctx.n_images(), ctx.meta_retained, ctx.params.retain_iou);
  b.presize(std::move(start), N);
  parallel_for(pool, 0, P, 1, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::size_t> pairs;
    for (std::size_t q = lo; q < hi; ++q) {
      std::size_t* cursor = at.data() + q * K;
      for (std::size_t j = piece_begin(q); j < piece_begin(q + 1); ++j) {
        ImageCells& c = ev.images[j];
        pairs.resize(c.n_pairs());
        for (std::size_t r = 0; r < pairs.size(); ++r) pairs[r] = cursor[c.categories[r]]++;
        b.place_block(j, pairs, ev.positions[j], std::move(c.cells), std::move(c.metas), std::move(c.ious));
      }
    }
  });
  b.adopt_storage(std::move(ev.storage));
  return std::move(b).finish_presized();
}

}  // namespace tolmark
