// The parallel evaluation driver: the occupied cells are visited image by
// image on a worker pool, each worker with its own scratch, and the per-image
// results are scattered into the category-major grid. The grid equals the
// sequential driver's slot for slot, for any worker count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/cell_occupancy/cell_occupancy.hpp"
#include "core/src/dataset/eval_error.hpp"
#include "core/src/evaluate/evaluate.hpp"
#include "core/src/evaluate/pair.hpp"

namespace tolmark {

// The evaluated pairs of one image, ascending by category position, stored
// flat so that an image costs a few allocations, not a few per pair.
struct ImageCells {
  std::vector<std::uint32_t> categories;       // one per evaluated pair
  std::vector<PerImageEval> cells;             // A per pair
  std::vector<CellMeta> metas;                 // A per pair when metadata is retained
  std::vector<OwnedMatrix<double>> ious;       // one per pair when IoUs are retained

  void add_iou(OwnedMatrix<double>&& m) { ious.push_back(std::move(m)); }
  std::size_t n_pairs() const { return categories.size(); }
};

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

// Evaluates the occupied cells of every image row of `occ` (rows = image
// positions of `ctx`) on `pool` (null: the calling thread). Either every
// image has its entry or the first error is returned.
template <class Kind>
Result<std::vector<ImageCells>, EvalError> evaluate_cells_job(ThreadPool* pool, const EvalContext& ctx,
                                                              const Kind& kind, const CellOccupancy& occ) {
  const std::size_t I = occ.n_rows();
  std::vector<ImageCells> out(I);
  const std::size_t n_slots = (pool ? pool->num_threads() : 0) + 1;
  std::vector<std::unique_ptr<PairScratch<Kind>>> scratch(n_slots);
  RunControl run;
  std::atomic<std::size_t> done{0};
  parallel_for(pool, 0, I, 1, [&](std::size_t lo, std::size_t hi) {
    std::size_t slot = 0;
    if (auto w = current_worker(); w && w->pool == pool) slot = w->index + 1;
    auto& sp = scratch[slot];
    if (!sp) sp = std::make_unique<PairScratch<Kind>>();
    for (std::size_t i = lo; i < hi; ++i) {
      if (run.stopped()) return;
      ImageCells cells;
      const auto row = occ.row(i);
      cells.categories.reserve(row.size());
      cells.cells.reserve(row.size() * ctx.n_area_ranges());
      for (std::uint32_t k : row) {
        auto r = evaluate_pair_into(ctx, kind, *sp, k, i, cells);
        if (!r.ok()) {
          run.fail(std::move(r).error());
          return;
        }
        if (r.value()) cells.categories.push_back(k);
      }
      out[i] = std::move(cells);
      done.fetch_add(1, std::memory_order_relaxed);
    }
  });
  if (auto e = run.take_error()) return err(std::move(*e));
  if (done.load() != I) throw std::logic_error("evaluate_cells_job: an image was left unevaluated");
  return out;
}

// Moves the per-image results into a category-major grid, on `pool`.
EvalGrid scatter_cells(ThreadPool* pool, const EvalContext& ctx, std::vector<ImageCells>&& images);

template <class Kind>
Result<EvalGrid, EvalError> evaluate_parallel_with(ThreadPool* pool, const Dataset& dataset,
                                                   const CocoDetections& detections, const EvaluateParams& params,
                                                   ParityMode parity, const Kind& kind) {
  EvalContext ctx = TOLMARK_TRY(make_eval_context(dataset, detections, params, parity));
  CellOccupancy occ = occupancy_by_image(pool, ctx, detections);
  std::vector<ImageCells> cells = TOLMARK_TRY(evaluate_cells_job(pool, ctx, kind, occ));
  return scatter_cells(pool, ctx, std::move(cells));
}

}  // namespace tolmark
