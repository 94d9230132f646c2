// The segm (mask IoU) and boundary (Boundary IoU) kinds of the evaluation
// driver, with and without the dataset's ground-truth caches, and the
// similarity objects the cached forms share across the workers of one
// evaluation.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/internal/cell_masks.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/internal/pair.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/evaluate/internal/per_thread.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/segm.hpp"

namespace tolmark {

using similarity::BoundaryGtCache;
using similarity::SegmGtCache;

// How a similarity object holds a ground-truth cache: borrowed for one
// evaluation, shared (kept alive by the holder), or none.
template <class Cache>
class CacheHandle {
 public:
  enum class Tag : std::uint8_t { Borrowed = 0, Shared = 1, None = 2 };

  static CacheHandle none() { return CacheHandle(); }
  static CacheHandle borrowed(Cache& c) {
    CacheHandle h;
    h.v_ = &c;
    return h;
  }
  static CacheHandle shared(std::shared_ptr<Cache> c) {
    CacheHandle h;
    if (c) h.v_ = std::move(c);
    return h;
  }

  Tag tag() const {
    if (std::holds_alternative<Cache*>(v_)) return Tag::Borrowed;
    if (std::holds_alternative<std::shared_ptr<Cache>>(v_)) return Tag::Shared;
    return Tag::None;
  }
  // The cache, or null for none.
  Cache* get() const {
    if (auto* p = std::get_if<Cache*>(&v_)) return *p;
    if (auto* s = std::get_if<std::shared_ptr<Cache>>(&v_)) return s->get();
    return nullptr;
  }

 private:
  std::variant<std::monostate, Cache*, std::shared_ptr<Cache>> v_;
};

// Mask IoU through one workspace per thread and an optional cache.
class SegmCachedSimilarity {
 public:
  explicit SegmCachedSimilarity(CacheHandle<SegmGtCache> cache = CacheHandle<SegmGtCache>::none())
      : cache_(std::move(cache)) {}

  // Fills the G x D view; safe from any number of threads at once.
  Status<EvalError> compute(std::span<const MaskRow> gts, std::span<const MaskRow> dts,
                            similarity::MatrixView out) const;

  const CacheHandle<SegmGtCache>& cache() const { return cache_; }
  // Workspaces created so far (one per thread that computed a cell).
  std::size_t n_scratches() const { return scratch_.size(); }

 private:
  CacheHandle<SegmGtCache> cache_;
  mutable PerThread<ScratchSlot<similarity::SegmScratch>> scratch_;
};

// Boundary IoU at one dilation ratio through one workspace per thread and an
// optional cache of ground-truth bands.
class BoundaryCachedSimilarity {
 public:
  // No cache.
  explicit BoundaryCachedSimilarity(double dilation_ratio)
      : cache_(CacheHandle<BoundaryGtCache>::none()), ratio_(dilation_ratio) {}
  // A borrowed cache, first brought to the ratio (its entries of another
  // ratio are dropped).
  static std::unique_ptr<BoundaryCachedSimilarity> borrowed(BoundaryGtCache& cache, double dilation_ratio);
  // A shared cache, first brought to the ratio.
  static std::unique_ptr<BoundaryCachedSimilarity> shared(std::shared_ptr<BoundaryGtCache> cache,
                                                          double dilation_ratio);

  Status<EvalError> compute(std::span<const MaskRow> gts, std::span<const MaskRow> dts,
                            similarity::MatrixView out) const;

  const CacheHandle<BoundaryGtCache>& cache() const { return cache_; }
  double dilation_ratio() const { return ratio_; }
  std::size_t n_scratches() const { return scratch_.size(); }

 private:
  BoundaryCachedSimilarity(CacheHandle<BoundaryGtCache> cache, double ratio)
      : cache_(std::move(cache)), ratio_(ratio) {}
  CacheHandle<BoundaryGtCache> cache_;
  double ratio_;
  mutable PerThread<ScratchSlot<similarity::BoundaryScratch>> scratch_;
};

// The rows of one cell, reused from cell to cell.
struct MaskRowsScratch {
  std::vector<MaskRow> gt, dt;
  std::vector<mask::RunArray> dt_runs;  // what the detections' rows borrow
  mask::RunArray check_runs;            // room of the strings only checked
};

// Both mask kinds convert the cell's ground truths, then its detections, and
// compute only when both sides are present.
struct SegmKind {
  const SegmCachedSimilarity* cached = nullptr;  // null: fresh workspace per cell, no cache
  using Scratch = MaskRowsScratch;
  bool extra_gt_ignore(const CocoAnnotation&) const { return false; }
  Status<EvalError> similarity(Scratch& s, const PairInput& in, std::span<double> buf) const;
  // Asks for the polygons of an image's ground truths and the counts strings
  // of its detections (positions inside `anns` and `dets`) before its cells
  // read them, category by category.
  void prefetch_image(const std::vector<CocoAnnotation>& anns, std::span<const std::uint64_t> gt_positions,
                      const DetectionList& dets, std::span<const std::uint64_t> dt_positions) const;
};

struct BoundaryKind {
  const BoundaryCachedSimilarity* cached = nullptr;  // null: plain, at `dilation_ratio`
  double dilation_ratio = 0.0;
  using Scratch = MaskRowsScratch;
  bool extra_gt_ignore(const CocoAnnotation&) const { return false; }
  Status<EvalError> similarity(Scratch& s, const PairInput& in, std::span<double> buf) const;
};

// The grids of the mask kinds on `pool` (null: the calling thread) through
// the given cached similarity.
Result<EvalGrid, EvalError> evaluate_segm_cached(ThreadPool* pool, const Dataset& dataset,
                                                 const CocoDetections& detections, const EvaluateParams& params,
                                                 ParityMode parity, const SegmCachedSimilarity& sim);
Result<EvalGrid, EvalError> evaluate_boundary_cached(ThreadPool* pool, const Dataset& dataset,
                                                     const CocoDetections& detections, const EvaluateParams& params,
                                                     ParityMode parity, const BoundaryCachedSimilarity& sim);

}  // namespace tolmark
