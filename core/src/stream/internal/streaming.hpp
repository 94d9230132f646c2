// StreamingEvaluator: incremental instance evaluation by batches under a
// memory budget, finalized into the one-shot summary or written as a
// partial blob that a merge folds into a fresh evaluator.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/accumulate/accumulate_cells.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/evaluate/internal/evaluate.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/notices.hpp"
#include "core/src/evaluate/internal/pair.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/evaluate/internal/streaming_cells.hpp"
#include "core/src/stream/cell_key.hpp"
#include "core/src/stream/internal/chunked_list.hpp"
#include "core/src/stream/instance_merge.hpp"
#include "core/src/summarize/summarize.hpp"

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
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }

// budget × fraction, truncated toward zero; NaN and negatives give 0, values
// of 2^64 or more 2^64 − 1.
std::uint64_t soft_warn_threshold(std::uint64_t budget, double fraction);

// The notice of the batch that first reaches the soft-warn threshold, as the
// Python layers raise it (MemoryBudgetWarning).
struct SoftWarning {
  std::uint64_t used_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t threshold_bytes = 0;
  std::string message;
};
// "evaluation memory use crossed the soft-warn threshold of memory_budget_bytes ({} bytes used)"
std::string soft_warn_message(std::uint64_t used_bytes);
// Called once per evaluator, on the thread that runs the update, after the
// batch that crossed the threshold has been stored. It must not call back
// into the evaluator.
using SoftWarnHook = std::function<void(const SoftWarning&)>;

// A K·A·I cell list that holds its present cells only (for each category and
// area range, ascending by image): what the finalize variants hand to their
// callers. Memory follows the cells, never K·A·I.
class StreamCellList final : public CellSource {
 public:
  StreamCellList(std::uint64_t n_categories, std::uint64_t n_area_ranges, std::uint64_t n_images);

  std::uint64_t n_categories() const { return k_; }
  std::uint64_t n_area_ranges() const { return a_; }
  std::uint64_t n_images() const { return i_; }
  // Number of present cells.
  std::size_t n_cells() const;
  // The cell at (k, a, i), or null.
  const PerImageEval* cell(std::uint64_t k, std::uint64_t a, std::uint64_t i) const;

  // The present cells of (k, a), ascending by image.
  using Entries = std::vector<std::pair<std::uint64_t, PerImageEval>>;
  const Entries& entries(std::uint64_t k, std::uint64_t a) const { return by_ka_[k * a_ + a]; }
  // Moves every present cell out, (k, a)-major: a finalize hands them on
  // without copying.
  std::vector<Entries> take_entries() && { return std::move(by_ka_); }

  std::size_t size() const override { return static_cast<std::size_t>(k_ * a_ * i_); }
  void gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const override;

  friend bool operator==(const StreamCellList& x, const StreamCellList& y) {
    return x.k_ == y.k_ && x.a_ == y.a_ && x.i_ == y.i_ && x.by_ka_ == y.by_ka_;
  }

 private:
  friend class StreamingState;
  std::uint64_t k_ = 0, a_ = 0, i_ = 0;
  std::vector<std::vector<std::pair<std::uint64_t, PerImageEval>>> by_ka_;  // K·A, ascending by image
};

// Positions of ids in ascending order; K = 1 without categories.
struct StreamingIndex {
  std::unordered_map<std::int64_t, std::uint64_t, IdHash> category_index;
  std::unordered_map<std::int64_t, std::uint64_t, IdHash> image_index;
  std::uint64_t n_categories = 0;
  std::uint64_t n_area_ranges = 0;
  std::uint64_t n_images = 0;
};
StreamingIndex build_image_index(const Dataset& dataset, const OwnedEvaluateParams& params);

// One stored cell of a (category, area range) block: its image index and its
// position in the store.
struct StoredCellRef {
  std::uint64_t image;
  std::uint64_t at;
};

// The state shared by every similarity kind.
class StreamingState {
 public:
  // The stored cells in the order they were accepted, each key once (an
  // image is stored by one batch only). Every reader sorts what it needs, so
  // a batch appends its cells instead of inserting them into a table that
  // grows with the whole stream.
  using CellList = ChunkedList<std::pair<CellKey, PerImageEval>>;
  // Kept with retain_iou, in the same way.
  using MetaList = std::vector<std::pair<CellKey, CellMeta>>;
  using IouList = std::vector<std::pair<PairKey, OwnedMatrix<double>>>;

  const OwnedEvaluateParams& params() const { return params_; }
  const Dataset& dataset() const { return dataset_; }
  ParityMode parity_mode() const { return parity_; }
  std::uint64_t n_categories() const { return index_.n_categories; }
  std::uint64_t n_area_ranges() const { return index_.n_area_ranges; }
  std::uint64_t n_images() const { return index_.n_images; }
  const StreamingIndex& index() const { return index_; }
  std::optional<std::uint32_t> rank_id() const { return rank_id_; }
  // How the detections got their areas, as the partial blob records it
  // (the box rule until set).
  PartialAreaRule area_rule() const { return area_rule_; }
  void set_area_rule(PartialAreaRule rule) { area_rule_ = rule; }
  // The ladder of the accumulation the finalize steps hand out (the tables
  // read it): the summary's, and {1, 10, 100} for keypoints, whose summary
  // is accumulated on its own.
  std::span<const std::size_t> accumulated_ladder() const;
  // Sets the ladder of per-image caps the summaries read (sorted here):
  // refused when empty or past the detection cap of the parameters (the
  // cells hold the top detections up to it, and an accumulation at a
  // smaller cap reads the same top ones a one-shot evaluation at that cap
  // matches).
  Status<EvalError> set_summary_ladder(std::span<const std::uint64_t> ladder);

  std::uint64_t images_seen() const { return seen_image_ids_.size(); }
  std::uint64_t detections_seen() const { return detections_seen_; }
  std::int64_t detection_tally() const { return detection_tally_; }
  std::uint64_t memory_used_bytes() const { return sat_add(sat_add(cells_store_, scores_), match_flags_); }
  std::uint64_t memory_budget_bytes() const { return memory_budget_bytes_; }
  bool soft_warn_triggered() const { return soft_warn_triggered_; }
  // What the accepted batches named that the ground truth lacks and the
  // evaluation left out, for the caller's warning.
  const DetectionNotices& input_notices() const { return input_notices_; }
  // How often the updates built their batch context (once, unless the
  // first build failed).
  std::size_t batch_context_builds() const { return batch_context_.builds(); }

  const CellList& cells() const { return cells_; }
  const MetaList& cell_meta() const { return cell_meta_; }
  const std::optional<IouList>& retained_ious() const { return retained_ious_; }
  const DetectionList& retained_detections() const { return retained_detections_; }
  // The ground-truth-only evaluation once built (by the finalize steps), or
  // null: the metadata of the cells of images never submitted.
  const EvalGrid* gt_only_grid() const { return gt_only_ ? &*gt_only_ : nullptr; }
  const std::unordered_set<std::int64_t, IdHash>& seen_image_ids() const { return seen_image_ids_; }

  // Stores the batch's cells under the budget (all or nothing). The cells,
  // the metadata and matrices of the stored pairs are moved out and the
  // grid's arena adopted, so the grid is spent.
  Result<UpdateStats, EvalError> append_cells(const CocoDetections& batch,
                                              const std::unordered_set<std::int64_t, IdHash>& batch_ids,
                                              EvalGrid&& grid);

  // Called once, by the update whose batch first reaches the soft-warn
  // threshold (none by default; a merge never calls it).
  void set_soft_warn_hook(SoftWarnHook hook) { soft_warn_hook_ = std::move(hook); }

  // Copies of the stored cells that lie inside K, A, I, laid out by key.
  StreamCellList build_cell_grid() const;

  // The body and header of this state's partial.
  InstancePartialBody partial_body() const;
  PartialHeader partial_header(KernelKind kind) const;
  // Replaces the fresh state with what a merge read.
  void install(InstanceMergeState&& merged);

 protected:
  StreamingState(Dataset dataset, OwnedEvaluateParams params, ParityMode parity, std::uint64_t budget,
                 double soft_warn_fraction, bool keypoints);
  // The batch's distinct image ids; refuses an image of an earlier batch
  // and, under strict parity, an image the ground truth lacks. `notices`
  // receives what the batch names that the ground truth lacks.
  Result<std::unordered_set<std::int64_t, IdHash>, EvalError> batch_image_ids(const CocoDetections& batch,
                                                                              DetectionNotices& notices) const;
  // The cell list: stored cells of submitted images, ground-truth-only cells
  // of the others, read by accumulation in place.
  Result<Summary, EvalError> summarize_cells(const EvalGrid* gt_only, bool keypoints,
                                             Accumulated* accumulated_out) const;
  // Accumulates and summarizes any cell list with the fixed plan of the kind.
  Result<Summary, EvalError> summarize_source(const CellSource& cells, bool keypoints,
                                              Accumulated* accumulated_out) const;
  // Orders every block of the cell index by image, on `pool` (null: this
  // thread); nothing to do while every batch came in ascending image order.
  void sort_cell_index(ThreadPool* pool);
  // Files the cell just appended to cells_ under `key`.
  void index_cell(const CellKey& key);
  // The stored cells plus, for images never submitted, copies of the
  // ground-truth-only cells.
  StreamCellList cells_with_gt_only(const EvalGrid* gt_only) const;

  OwnedEvaluateParams params_;
  Dataset dataset_;
  StreamingIndex index_;
  // The storage of the stored cells: the arenas of the batch grids and of
  // a merge (declared before `cells_`, which dies first). A copy of the
  // state copies its cells into owned storage, so the copy starts with an
  // empty arena.
  struct CellsArena {
    CellArena arena;
    CellsArena() = default;
    CellsArena(CellsArena&&) noexcept = default;
    CellsArena& operator=(CellsArena&&) noexcept = default;
    CellsArena(const CellsArena&) {}
    CellsArena& operator=(const CellsArena&) { return *this; }  // keeps its blocks for its old cells
  };
  CellsArena cells_arena_;
  CellList cells_;
  // For each (category, area range), block k·A + a, the stored cells as
  // (image index, position in cells_), kept as they are appended: the
  // finalize reads the store through it instead of laying a million cells
  // out on one thread (30 ms of an 8-thread finalize of a COCO-val stream).
  std::vector<std::vector<StoredCellRef>> cell_index_;
  bool cell_index_sorted_ = true;
  MetaList cell_meta_;
  std::unordered_set<std::int64_t, IdHash> seen_image_ids_;
  std::unordered_set<std::uint64_t> stored_image_indices_;
  std::optional<IouList> retained_ious_;
  DetectionList retained_detections_;
  std::optional<EvalGrid> gt_only_;
  // The batch-independent context of the updates, built by the first one.
  StreamingBatchContext batch_context_;
  std::optional<std::uint32_t> rank_id_;
  // {1, 10, 100}, or {20} for keypoints, until set: the reference's ladders.
  std::vector<std::size_t> ladder_;
  bool keypoints_ = false;
  PartialAreaRule area_rule_ = PartialAreaRule::Box;
  std::uint64_t detections_seen_ = 0;
  std::int64_t detection_tally_ = 1;
  std::uint64_t cells_store_ = 0;
  std::uint64_t scores_ = 0;
  std::uint64_t match_flags_ = 0;
  std::uint64_t memory_budget_bytes_ = 0;
  double soft_warn_fraction_ = 0.8;
  ParityMode parity_ = ParityMode::Strict;
  bool soft_warn_triggered_ = false;
  SoftWarnHook soft_warn_hook_;
  DetectionNotices input_notices_;
};

// `Kind` is a similarity kind of the instance kernel (BboxKind, …); `State`
// is whatever it points at and must outlive it (keypoint sigmas, the mask
// kinds' per-thread workspaces and ground-truth caches), kept here.
template <class Kind, class State = std::monostate>
class StreamingEvaluator : public StreamingState {
 public:
  static Result<StreamingEvaluator, EvalError> create(Dataset dataset, OwnedEvaluateParams params,
                                                      ParityMode parity, std::uint64_t memory_budget_bytes,
                                                      KernelKind kernel_kind, Kind kind = Kind{},
                                                      std::shared_ptr<const State> state = nullptr,
                                                      double soft_warn_fraction = 0.8) {
    if (params.area_ranges.empty())
      return err(EvalError::invalid_config("area_ranges must be non-empty"));
    // Before any batch: a finalize without one evaluates the ground truth too.
    if (parity == ParityMode::Corrected) TOLMARK_RETURN_IF_ERROR(refuse_for_corrected_parity(dataset));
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
  Result<UpdateStats, EvalError> update(CocoDetections batch) { return update_on(nullptr, std::move(batch)); }

  // The same update with the batch's images spread over the pool the caller
  // runs on (sequential when it runs on none). Equal to `update` for any
  // worker count.
  Result<UpdateStats, EvalError> update_in_pool(CocoDetections batch) {
    return update_on(calling_pool(), std::move(batch));
  }

  // Hands the update to `pool` and waits for it (in place when the caller is
  // one of its workers).
  Result<UpdateStats, EvalError> update_in_pool(ThreadPool& pool, CocoDetections batch) {
    return pool.install([&] { return update_in_pool(std::move(batch)); });
  }

  // The ground-truth-only evaluation of the whole dataset, once, on the
  // pool the caller runs on (a finalize inside a pool: the whole dataset's
  // images, serial otherwise); skipped while every image has been submitted.
  Status<EvalError> ensure_gt_only() {
    if (gt_only_ || stored_image_indices_.size() >= index_.n_images) return Unit{};
    TOLMARK_ASSIGN_OR_RETURN(auto empty, validate_detections({}, DtArea::Bbox));
    TOLMARK_ASSIGN_OR_RETURN(auto grid, evaluate_with(calling_pool(), dataset_, empty, params_.view(), parity_, kind_));
    gt_only_.emplace(std::move(grid));
    return Unit{};
  }

  // The full cell list of the dataset, the caller's to keep: the stored
  // cells of submitted images and the ground-truth-only cells of the others.
  // The evaluator stays usable.
  Result<StreamCellList, EvalError> gt_only_cells() {
    TOLMARK_RETURN_IF_ERROR(ensure_gt_only());
    return cells_with_gt_only(gt_only_ ? &*gt_only_ : nullptr);
  }

  // Accumulates and summarizes a cell list with the kind's fixed plan.
  Result<std::pair<Summary, Accumulated>, EvalError> accumulate_and_summarize(const CellSource& cells) const {
    Accumulated acc;
    TOLMARK_ASSIGN_OR_RETURN(Summary s, summarize_source(cells, kernel_kind_ == KernelKind::Keypoints, &acc));
    return std::pair<Summary, Accumulated>(std::move(s), std::move(acc));
  }

  // Both steps at once, reading the store in place (no copies of cells).
  Result<std::pair<Summary, Accumulated>, EvalError> accumulate_and_summarize() {
    TOLMARK_RETURN_IF_ERROR(ensure_gt_only());
    sort_cell_index(calling_pool());
    Accumulated acc;
    TOLMARK_ASSIGN_OR_RETURN(Summary s, summarize_cells(gt_only_ ? &*gt_only_ : nullptr,
                                            kernel_kind_ == KernelKind::Keypoints, &acc));
    return std::pair<Summary, Accumulated>(std::move(s), std::move(acc));
  }

  // The summary of what the evaluator holds. It stays usable: a summary
  // stopped part way (Cancelled) can be asked for again.
  Result<Summary, EvalError> summarize() {
    TOLMARK_ASSIGN_OR_RETURN(auto r, accumulate_and_summarize());
    return std::move(r.first);
  }

  Result<Summary, EvalError> finalize() && { return summarize(); }

  // Folds partial blobs into this fresh evaluator (no batch, no rank):
  // every blob must carry this evaluator's header values.
  Status<EvalError> merge_partials(std::span<const std::span<const std::uint8_t>> blobs) {
    const PartialExpectation expect = instance_partial_expectation(dataset_, params_, kernel_kind_, parity_);
    const InstanceMergeShape shape = InstanceMergeShape::of(dataset_, params_);
    InstanceMergeState merged(parity_ == ParityMode::Strict);
    std::array<Digest32, PARTIAL_AREA_RULE_COUNT> rule_hashes;
    for (std::uint8_t code = 0; code < PARTIAL_AREA_RULE_COUNT; ++code)
      rule_hashes[code] = instance_params_hash(params_, static_cast<PartialAreaRule>(code));
    TOLMARK_RETURN_IF_ERROR(merge_instance_blobs(merged, blobs, expect, shape, rule_hashes, &params_));
    install(std::move(merged));
    return Unit{};
  }

  Result<std::vector<std::uint8_t>, EvalError> partial() const {
    return write_instance_partial(partial_header(kernel_kind_), partial_body());
  }

  Result<std::vector<std::uint8_t>, EvalError> to_partial() && { return partial(); }

 private:
  StreamingEvaluator(Dataset dataset, OwnedEvaluateParams params, ParityMode parity, std::uint64_t budget,
                     KernelKind kernel_kind, Kind kind, std::shared_ptr<const State> state, double soft)
      : StreamingState(std::move(dataset), std::move(params), parity, budget, soft,
                       kernel_kind == KernelKind::Keypoints),
        kernel_kind_(kernel_kind),
        kind_(std::move(kind)),
        state_(std::move(state)) {}

  // The pool whose worker runs this call, or null.
  static ThreadPool* calling_pool() {
    auto w = current_worker();
    return w ? w->pool : nullptr;
  }

  // Duplicate check, the batch's cells on `pool` (null: this thread), then
  // the store; a refused batch changes nothing.
  Result<UpdateStats, EvalError> update_on(ThreadPool* pool, CocoDetections batch) {
    DetectionNotices notices;
    TOLMARK_ASSIGN_OR_RETURN(auto ids, batch_image_ids(batch, notices));
    const std::vector<std::int64_t> id_list(ids.begin(), ids.end());
    TOLMARK_ASSIGN_OR_RETURN(EvalGrid grid, evaluate_streaming_batch(pool, batch_context_, dataset_, batch, params_, parity_,
                                                         kind_, std::span<const std::int64_t>(id_list)));
    TOLMARK_ASSIGN_OR_RETURN(UpdateStats stats, append_cells(batch, ids, std::move(grid)));
    input_notices_.merge(notices);
    return stats;
  }

  KernelKind kernel_kind_;
  Kind kind_;
  std::shared_ptr<const State> state_;
};

}  // namespace tolmark
