// The cell job of a streaming batch update: the batch's detections against
// the evaluator's whole dataset, evaluated for the batch's images only. The
// grid keeps the whole dataset's axes (image position i is the image's place
// among all dataset images by ascending id), so the evaluator's append step
// finds a batch image's cells at its usual slots; the cells of images outside
// the batch are left unevaluated rather than recomputed on every update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/evaluate/internal/cells_job.hpp"

namespace tolmark {

// The image positions of `ctx` that hold the listed ids, ascending and
// distinct (every position of an id the dataset lists twice); ids the
// dataset does not hold are skipped.
std::vector<std::uint32_t> image_positions_of(const EvalContext& ctx, std::span<const std::int64_t> image_ids);

// The part of a batch's context that no batch changes: the image and
// category axes of the dataset, its federated entries and the flags. It
// costs O(K + I) to build (sorting the images dominates) while a batch of a
// few images costs microseconds, so an evaluator builds it once and keeps
// it. Only the dataset's images, categories and federated metadata, the
// parity and the parameters' switches and list lengths enter it; any change
// to one of them rebuilds it. The dataset, detection and parameter
// references are set anew for every batch, so the cache survives a move of
// its owner.
class StreamingBatchContext {
 public:
  // The context of one batch: built or reused, bound to `dataset`, `batch`
  // and `params`, which must outlive its use. Fails as the kernel's context
  // does (K·A·I that cannot be addressed); a failed build keeps nothing.
  Result<const EvalContext*, EvalError> bind(const Dataset& dataset, const CocoDetections& batch,
                                             const EvaluateParams& params, ParityMode parity);
  // Drops the detection reference after a batch.
  void unbind() {
    if (ctx_) ctx_->detections = nullptr;
  }
  // True once a context is held (for tests).
  bool built() const { return ctx_.has_value(); }
  // How often a context was built (for tests and benchmarks).
  std::size_t builds() const { return builds_; }

 private:
  // What the cached axes were built from. The dataset copy keeps the lists
  // alive, so their addresses cannot be reused by another dataset.
  struct Key {
    Dataset dataset;
    ParityMode parity = ParityMode::Strict;
    bool use_cats = true;
    bool retain_iou = false;
    bool retain_meta = false;
    std::size_t max_dets_per_image = 0;
    std::size_t n_area_ranges = 0;
    std::size_t n_iou_thresholds = 0;
  };
  bool matches(const Dataset& dataset, const EvaluateParams& params, ParityMode parity) const;

  std::optional<Key> key_;
  std::optional<EvalContext> ctx_;
  std::size_t builds_ = 0;
};

// One batch update's grid on `pool` (null: the calling thread), with the
// context taken from `context`. Retained metadata and IoUs follow `params`
// (metadata is kept exactly when IoUs are). The first error of any cell is
// returned and no grid.
template <class Kind>
Result<EvalGrid, EvalError> evaluate_streaming_batch(ThreadPool* pool, StreamingBatchContext& context,
                                                     const Dataset& dataset, const CocoDetections& batch,
                                                     const OwnedEvaluateParams& params, ParityMode parity,
                                                     const Kind& kind, std::span<const std::int64_t> batch_image_ids) {
  TOLMARK_ASSIGN_OR_RETURN(const EvalContext* bound, context.bind(dataset, batch, params.view(), parity));
  const EvalContext& ctx = *bound;
  struct Unbind {
    StreamingBatchContext& c;
    ~Unbind() { c.unbind(); }
  } unbind{context};
  TOLMARK_ASSIGN_OR_RETURN(EvaluatedImages cells,
                           evaluate_cells_job(pool, ctx, kind, image_positions_of(ctx, batch_image_ids)));
  return scatter_cells(pool, ctx, std::move(cells));
}

// The same with a context built for this batch alone.
template <class Kind>
Result<EvalGrid, EvalError> evaluate_streaming_batch(ThreadPool* pool, const Dataset& dataset,
                                                     const CocoDetections& batch, const OwnedEvaluateParams& params,
                                                     ParityMode parity, const Kind& kind,
                                                     std::span<const std::int64_t> batch_image_ids) {
  StreamingBatchContext context;
  return evaluate_streaming_batch(pool, context, dataset, batch, params, parity, kind, batch_image_ids);
}

}  // namespace tolmark
