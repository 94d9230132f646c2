// The pool driver: the occupied cells are visited image by image on a worker
// pool, each worker with its own scratch and cell arena, and the per-image
// results are scattered into the category-major grid. The grid equals the
// in-order driver's slot for slot, for any worker count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/src/base/cancel.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/internal/pair.hpp"

namespace tolmark {

// The results of one pass over some image positions of a context.
struct EvaluatedImages {
  std::vector<std::uint32_t> positions;  // ascending, distinct
  CellArena lists;                       // holds the images' lists; outlives them
  std::vector<ImageCells> images;        // one per position
  CellArena storage;                     // holds the values of every cell
  // The pairs of each category in each run of `run` consecutive images:
  // run_counts[q·K + k]. Left empty (run 0) by a pass that did not count.
  std::size_t run = 0;
  NoInitVector<std::size_t> run_counts;
};

// The images per run of a pass over n images on `pool`: a few runs per
// thread, so that stealing evens out uneven images.
std::size_t images_per_run(const ThreadPool* pool, std::size_t n);

// Counts the pairs of run q of `ev` by category into its run_counts row q.
void count_run(const EvalContext& ctx, EvaluatedImages& ev, std::size_t q);

// Every image position of the context, ascending.
std::vector<std::uint32_t> all_image_positions(const EvalContext& ctx);

// Run control of one parallel job: the first error is claimed by a
// compare-and-swap and every worker stops picking up images after it.
class RunControl {
 public:
  bool stopped() const { return state_.load(std::memory_order_acquire) != 0; }
  // Stores `e` when no error was claimed before; later errors are dropped.
  void fail(EvalError e) {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      error_.emplace(std::move(e));
      state_.store(2, std::memory_order_release);
    }
  }
  // After the job: the claimed error, if any.
  std::optional<EvalError> take_error() {
    if (state_.load(std::memory_order_acquire) == 0) return std::nullopt;
    return std::move(error_);
  }

 private:
  std::atomic<int> state_{0};  // 0 running, 1 claiming, 2 failed
  std::optional<EvalError> error_;
};

// Evaluates the occupied cells of the listed image positions (ascending,
// distinct, each below the context's image count) on `pool` (null: the
// calling thread). Either every listed image has its entry or the first
// error is returned.
template <class Kind>
Result<EvaluatedImages, EvalError> evaluate_cells_job(ThreadPool* pool, const EvalContext& ctx, const Kind& kind,
                                                      std::vector<std::uint32_t> positions) {
  const std::size_t n = positions.size();
  for (std::size_t j = 0; j < n; ++j)
    if (positions[j] >= ctx.n_images() || (j > 0 && positions[j - 1] >= positions[j]))
      throw std::logic_error("evaluate_cells_job: image positions out of order or beyond the axis");
  // One scratch and two arenas (the cells' values, the images' lists) per
  // thread of the pass; a worker reuses them from piece to piece, so cells of
  // neighbouring images sit together. Declared before `out`, whose images
  // they hold until `out` takes them over, so that they outlive it on every
  // way out.
  struct Worker {
    PairScratch<Kind> scratch;
    CellArena arena;
    CellArena lists;
  };
  const std::size_t n_slots = (pool ? pool->num_threads() : 0) + 1;
  std::vector<std::unique_ptr<Worker>> workers(n_slots);
  EvaluatedImages out;
  out.positions = std::move(positions);
  out.images.resize(n);
  const std::size_t K = ctx.n_categories();
  out.run = images_per_run(pool, n);
  const std::size_t n_runs = n == 0 ? 0 : (n + out.run - 1) / out.run;
  out.run_counts.resize(n_runs * K);
  RunControl run;
  std::atomic<std::size_t> done{0};
  auto evaluate_images = [&](std::size_t lo, std::size_t hi) {
    std::size_t slot = 0;
    if (auto w = current_worker(); w && w->pool == pool) slot = w->index + 1;
    auto& wp = workers[slot];
    if (!wp) wp = std::make_unique<Worker>();
    std::size_t evaluated = 0;
    for (std::size_t j = lo; j < hi; ++j) {
      if (run.stopped()) break;
      throw_if_cancelled();
      std::size_t failed_k = 0;
      out.images[j] = ImageCells(&wp->lists);
      auto st = evaluate_image_into(ctx, kind, wp->scratch, out.positions[j], K, out.images[j], &wp->arena, failed_k);
      if (!st.ok()) {
        run.fail(std::move(st).error());
        break;
      }
      ++evaluated;
    }
    done.fetch_add(evaluated, std::memory_order_relaxed);
  };
  // Each run is cut again into pieces of a few images that idle workers can
  // take over, so a worker that the system pauses holds back only the images
  // it is evaluating, not the rest of its run. The thread that owns a run
  // counts its pairs once they are all in, which spares the scatter a pass.
  parallel_for(pool, 0, n_runs, 1, [&](std::size_t q_lo, std::size_t q_hi) {
    for (std::size_t q = q_lo; q < q_hi; ++q) {
      const std::size_t lo = q * out.run, hi = std::min(n, lo + out.run);
      if (pool == nullptr || hi - lo <= 2) {
        evaluate_images(lo, hi);
      } else {
        parallel_for(pool, lo, hi, 1, evaluate_images);
      }
      if (!run.stopped()) count_run(ctx, out, q);
    }
  });
  if (auto e = run.take_error()) return err(std::move(*e));
  if (done.load() != n) throw std::logic_error("evaluate_cells_job: an image was left unevaluated");
  for (auto& w : workers) {
    if (!w) continue;
    out.storage.adopt(std::move(w->arena));
    out.lists.adopt(std::move(w->lists));
  }
  return out;
}

// Hands the per-image results to a category-major grid, on `pool` (null: the
// calling thread); the cells stay where their workers put them.
EvalGrid scatter_cells(ThreadPool* pool, const EvalContext& ctx, EvaluatedImages&& images);

// The grid of every image evaluated by `evaluate_cells_job` on `pool` (null:
// the calling thread).
template <class Kind>
Result<EvalGrid, EvalError> evaluate_image_jobs_with(ThreadPool* pool, const Dataset& dataset,
                                                   const CocoDetections& detections, const EvaluateParams& params,
                                                   ParityMode parity, const Kind& kind) {
  TOLMARK_ASSIGN_OR_RETURN(EvalContext ctx, make_eval_context(dataset, detections, params, parity));
  TOLMARK_ASSIGN_OR_RETURN(EvaluatedImages cells, evaluate_cells_job(pool, ctx, kind, all_image_positions(ctx)));
  return scatter_cells(pool, ctx, std::move(cells));
}

}  // namespace tolmark
