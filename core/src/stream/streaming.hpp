// StreamingEvaluator: incremental instance evaluation by batches under a
// memory budget, finalized into the one-shot summary or written as a
// partial blob that a merge folds into a fresh evaluator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/accumulate.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/eval_error.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/evaluate/evaluate.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/pair.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/stream/cell_key.hpp"
#include "core/src/stream/instance_merge.hpp"
#include "core/src/summarize.hpp"

namespace tolmark {

struct UpdateStats {
  std::uint64_t new_detections = 0;
  std::uint64_t new_images = 0;
  std::uint64_t new_cells = 0;
  bool soft_warn_triggered = false;
};

// Memory components of the budget, with their names in OutOfBudget.
inline constexpr std::string_view MEM_CELLS_STORE = "cells_store";
inline constexpr std::string_view MEM_SCORES = "scores";
inline constexpr std::string_view MEM_MATCH_FLAGS = "match_flags";

// The accounting charge of one stored cell of D detections under T
// thresholds: 176 bytes, 8·D and 2·T·D (2^64 − 1 when T·D passes 2^63 − 1).
struct CellCharge {
  std::uint64_t cells_store = 0;
  std::uint64_t scores = 0;
  std::uint64_t match_flags = 0;
};
CellCharge cell_charge(std::uint64_t n_thresholds, std::uint64_t n_dets);

// Sums that stop at 2^64 − 1: a huge batch can never wrap below the budget.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}

// budget × fraction, truncated toward zero; NaN and negatives give 0, values
// of 2^64 or more 2^64 − 1.
std::uint64_t soft_warn_threshold(std::uint64_t budget, double fraction);

// Positions of ids in ascending order; K = 1 without categories.
struct StreamingIndex {
  std::unordered_map<std::int64_t, std::uint64_t, IdHash> category_index;
  std::unordered_map<std::int64_t, std::uint64_t, IdHash> image_index;
  std::uint64_t n_categories = 0;
  std::uint64_t n_area_ranges = 0;
  std::uint64_t n_images = 0;
};
StreamingIndex build_image_index(const Dataset& dataset, const OwnedEvaluateParams& params);

// The state shared by every similarity kind.
class StreamingState {
 public:
  using CellMap = std::unordered_map<CellKey, PerImageEval, CellKeyHash>;
  using MetaMap = std::unordered_map<CellKey, CellMeta, CellKeyHash>;
  using IouMap = std::unordered_map<PairKey, OwnedMatrix<double>, PairKeyHash>;

  const OwnedEvaluateParams& params() const { return params_; }
  const Dataset& dataset() const { return dataset_; }
  ParityMode parity_mode() const { return parity_; }
  std::uint64_t n_categories() const { return index_.n_categories; }
  std::uint64_t n_area_ranges() const { return index_.n_area_ranges; }
  std::uint64_t n_images() const { return index_.n_images; }
  const StreamingIndex& index() const { return index_; }
  std::optional<std::uint32_t> rank_id() const { return rank_id_; }

  std::uint64_t images_seen() const { return seen_image_ids_.size(); }
  std::uint64_t detections_seen() const { return detections_seen_; }
  std::int64_t detection_tally() const { return detection_tally_; }
  std::uint64_t memory_used_bytes() const { return sat_add(sat_add(cells_store_, scores_), match_flags_); }
  std::uint64_t memory_budget_bytes() const { return memory_budget_bytes_; }
  bool soft_warn_triggered() const { return soft_warn_triggered_; }

  const CellMap& cells() const { return cells_; }
  const MetaMap& cell_meta() const { return cell_meta_; }
  const std::optional<IouMap>& retained_ious() const { return retained_ious_; }
  const std::vector<CocoDetection>& retained_detections() const { return retained_detections_; }
  const std::unordered_set<std::int64_t, IdHash>& seen_image_ids() const { return seen_image_ids_; }
  const std::unordered_set<std::uint64_t>& stored_image_indices() const { return stored_image_indices_; }

  // Stores the batch's cells under the budget (all or nothing).
  Result<UpdateStats, EvalError> append_cells(const CocoDetections& batch,
                                              const std::unordered_set<std::int64_t, IdHash>& batch_ids,
                                              const EvalGrid& grid);

  // The body and header of this state's partial.
  InstancePartialBody partial_body() const;
  PartialHeader partial_header(KernelKind kind) const;
  // Replaces the fresh state with what a merge read.
  void install(InstanceMergeState&& merged);

 protected:
  StreamingState(Dataset dataset, OwnedEvaluateParams params, ParityMode parity, std::uint64_t budget,
                 double soft_warn_fraction);
  // The batch's distinct image ids; refuses an image of an earlier batch.
  Result<std::unordered_set<std::int64_t, IdHash>, EvalError> batch_image_ids(const CocoDetections& batch) const;
  // The cell list: stored cells of submitted images, ground-truth-only cells
  // of the others, read by accumulation in place.
  Result<Summary, EvalError> summarize_cells(const EvalGrid* gt_only, bool keypoints,
                                             Accumulated* accumulated_out) const;

  OwnedEvaluateParams params_;
  Dataset dataset_;
  StreamingIndex index_;
  CellMap cells_;
  MetaMap cell_meta_;
  std::unordered_set<std::int64_t, IdHash> seen_image_ids_;
  std::unordered_set<std::uint64_t> stored_image_indices_;
  std::optional<IouMap> retained_ious_;
  std::vector<CocoDetection> retained_detections_;
  std::optional<EvalGrid> gt_only_;
  std::optional<std::uint32_t> rank_id_;
  std::uint64_t detections_seen_ = 0;
  std::int64_t detection_tally_ = 1;
  std::uint64_t cells_store_ = 0;
  std::uint64_t scores_ = 0;
  std::uint64_t match_flags_ = 0;
  std::uint64_t memory_budget_bytes_ = 0;
  double soft_warn_fraction_ = 0.8;
  ParityMode parity_ = ParityMode::Strict;
  bool soft_warn_triggered_ = false;
};

// `Kind` is a similarity kind of the instance kernel (BboxKind, …); `State`
// is whatever it points at and must outlive it (keypoint sigmas), kept here.
template <class Kind, class State = std::monostate>
class StreamingEvaluator : public StreamingState {
 public:
  static Result<StreamingEvaluator, EvalError> create(Dataset dataset, OwnedEvaluateParams params,
                                                      ParityMode parity, std::uint64_t memory_budget_bytes,
                                                      KernelKind kernel_kind, Kind kind = Kind{},
                                                      std::shared_ptr<const State> state = nullptr,
                                                      double soft_warn_fraction = 0.8) {
    if (params.area_ranges.empty())
      return err(EvalError::invalid_config("OwnedEvaluateParams.area_ranges must be non-empty"));
    return StreamingEvaluator(std::move(dataset), std::move(params), parity, memory_budget_bytes, kernel_kind,
                              std::move(kind), std::move(state), soft_warn_fraction);
  }

  static Result<StreamingEvaluator, EvalError> with_rank(StreamingEvaluator ev, std::optional<std::uint32_t> rank) {
    if (!rank) return ev;
    if (ev.detections_seen_ != 0)
      return err(EvalError::invalid_config(
          "with_rank must be called before any update; rank identity is fixed at construction"));
    ev.rank_id_ = rank;
    return ev;
  }

  KernelKind kernel_kind() const { return kernel_kind_; }

  // One batch, evaluated on the calling thread. Only the batch's images are
  // evaluated: the cells that the store keeps are the same as for the whole
  // dataset.
  Result<UpdateStats, EvalError> update(CocoDetections batch) {
    auto ids = TOLMARK_TRY(batch_image_ids(batch));
    std::vector<std::uint64_t> images;
    images.reserve(ids.size());
    for (std::int64_t id : ids)
      if (auto it = index_.image_index.find(id); it != index_.image_index.end()) images.push_back(it->second);
    std::sort(images.begin(), images.end());
    const EvaluateParams p = params_.view();
    EvalContext ctx = TOLMARK_TRY(make_eval_context(dataset_, batch, p, parity_));
    EvalGridBuilder b(ctx.n_categories(), ctx.n_area_ranges(), ctx.n_images(), ctx.meta_retained, p.retain_iou);
    PairScratch<Kind> scratch;
    for (std::size_t k = 0; k < ctx.n_categories(); ++k) {
      for (std::uint64_t i : images) {
        auto r = evaluate_pair(ctx, kind_, scratch, k, i);
        if (!r.ok()) return err(std::move(r).error());
        if (r.value()) push_pair(b, k, i, std::move(*r.value()));
      }
    }
    EvalGrid grid = std::move(b).finish();
    return append_cells(batch, ids, grid);
  }

  // The ground-truth-only evaluation of the whole dataset, once.
  Status<EvalError> ensure_gt_only() {
    if (gt_only_ || stored_image_indices_.size() >= index_.n_images) return Unit{};
    auto empty = TOLMARK_TRY(validate_detections({}, DtArea::Bbox));
    gt_only_ = TOLMARK_TRY(evaluate_with(dataset_, empty, params_.view(), parity_, kind_));
    return Unit{};
  }

  Result<std::pair<Summary, Accumulated>, EvalError> accumulate_and_summarize() {
    TOLMARK_TRY(ensure_gt_only());
    Accumulated acc;
    Summary s = TOLMARK_TRY(summarize_cells(gt_only_ ? &*gt_only_ : nullptr,
                                            kernel_kind_ == KernelKind::Keypoints, &acc));
    return std::pair<Summary, Accumulated>(std::move(s), std::move(acc));
  }

  Result<Summary, EvalError> finalize() && {
    auto r = TOLMARK_TRY(accumulate_and_summarize());
    return std::move(r.first);
  }

  // Folds partial blobs into this fresh evaluator (no batch, no rank):
  // every blob must carry this evaluator's header values.
  Status<EvalError> merge_partials(std::span<const std::span<const std::uint8_t>> blobs) {
    const PartialExpectation expect = instance_partial_expectation(dataset_, params_, kernel_kind_, parity_);
    const InstanceMergeShape shape = InstanceMergeShape::of(dataset_, params_);
    InstanceMergeState merged(parity_ == ParityMode::Strict);
    TOLMARK_TRY(merge_instance_blobs(merged, blobs, expect, shape));
    install(std::move(merged));
    return Unit{};
  }

  Result<std::vector<std::uint8_t>, EvalError> to_partial() && {
    return write_instance_partial(partial_header(kernel_kind_), partial_body());
  }

 private:
  StreamingEvaluator(Dataset dataset, OwnedEvaluateParams params, ParityMode parity, std::uint64_t budget,
                     KernelKind kernel_kind, Kind kind, std::shared_ptr<const State> state, double soft)
      : StreamingState(std::move(dataset), std::move(params), parity, budget, soft),
        kernel_kind_(kernel_kind),
        kind_(std::move(kind)),
        state_(std::move(state)) {}

  KernelKind kernel_kind_;
  Kind kind_;
  std::shared_ptr<const State> state_;
};

}  // namespace tolmark
