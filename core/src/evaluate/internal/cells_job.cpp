#include "core/src/evaluate/internal/cells_job.hpp"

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

std::size_t images_per_run(const ThreadPool* pool, std::size_t n) {
  const std::size_t target = pool ? pool->num_threads() * 8 : 1;
  return std::max<std::size_t>(1, (n + target - 1) / target);
}

void count_run(const EvalContext& ctx, EvaluatedImages& ev, std::size_t q) {
  const std::size_t K = ctx.n_categories();
  const std::size_t N = ev.images.size();
  std::size_t* count = ev.run_counts.data() + q * K;
  std::fill_n(count, K, std::size_t{0});
  for (std::size_t j = q * ev.run; j < std::min(N, (q + 1) * ev.run); ++j) {
    for (std::uint32_t k : ev.images[j].categories) {
      if (k >= K) throw std::logic_error("scatter_cells: category beyond the axis");
      ++count[k];
    }
  }
}

EvalGrid scatter_cells(ThreadPool* pool, const EvalContext& ctx, EvaluatedImages&& ev) {
  const std::size_t K = ctx.n_categories();
  const std::size_t N = ev.images.size();
  if (ev.positions.size() != N) throw std::logic_error("scatter_cells: one result per image position expected");
  // A counting sort of the pairs by category over runs of images: the
  // counts per (run, category), usually made by the cell job as each run
  // finished, fix where each run's pairs of each category go, and each run
  // then places its own. The cells stay in the blocks their workers filled;
  // the grid only points each pair at its A cells.
  const std::size_t n_runs = ev.run == 0 ? 0 : (N + ev.run - 1) / ev.run;
  if (ev.run == 0 || ev.run_counts.size() != n_runs * K) {
    ev.run = images_per_run(pool, N);
    const std::size_t runs = (N + ev.run - 1) / ev.run;
    ev.run_counts.resize(runs * K);
    parallel_for(pool, 0, runs, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t q = lo; q < hi; ++q) count_run(ctx, ev, q);
    });
  }
  EvalGridBuilder b(K, ctx.n_area_ranges(), ctx.n_images(), ctx.meta_retained, ctx.params.retain_iou);
  b.adopt_storage(std::move(ev.storage));
  b.adopt_lists(std::move(ev.lists));
  return std::move(b).place_counted(pool, std::move(ev.images), ev.positions, ev.run, ev.run_counts);
}

}  // namespace tolmark
