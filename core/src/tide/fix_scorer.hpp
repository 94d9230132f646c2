// The mean AP of each error fix of one decomposition, scored against the
// baseline evaluation of the unchanged inputs.
//
// A fix changes the records of few (category, image) pairs, and a pair's
// cells depend on its own records alone. So a fix evaluates again only the
// pairs it touches, from their rewritten records, takes every other cell
// from the baseline grid, and accumulates again only the categories of the
// touched pairs, merging from the baseline's sorted order; the AP of every
// other category is the baseline's. A pair that only loses detections that
// were matched at no threshold (the false positives a removal fix drops,
// the source of a class fix) is not evaluated at all: greedy matching skips
// such a detection without changing any state, so the pair's cell is the
// baseline's without those columns, and the accumulation leaves them out
// of the kept order. Removing every background error then costs a walk of
// the kept orders (about 1 ms on the 1,000-image generated set, against 14
// when every touched pair is evaluated again). The numbers are those of
// evaluating the whole rewritten input (`ap_after_rewrite`) bit for bit;
// for inputs where that cannot be promised (federated ground truth, which
// the rewritten dataset drops; repeated image or category ids; detection
// areas that the rewrite's box areas would change) every fix takes that
// path instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/tide/types.hpp"

namespace tolmark {

class FixScorer {
 public:
  // Evaluates the baseline. The inputs are borrowed and must outlive the
  // scorer.
  static Result<FixScorer, EvalError> make(const Dataset& dataset, const CocoDetections& detections,
                                           const TideConfig& config, ParityMode parity, const KindOptions& kind,
                                           ThreadPool* pool);

  // Accumulates the baseline: the mean AP of the unchanged inputs
  // (`ap_at_threshold`). Called once, before any gain.
  Result<double, EvalError> score_baseline();
  // The mean AP after `fix`, minus the baseline's. Every gain of one scorer
  // takes the same, unchanged assignment (its labels are indexed once).
  Result<double, EvalError> gain(const ErrorAssignment& assignment, FixKind fix);
  // Whether fixes are scored from the touched pairs (else in full).
  bool incremental() const { return incremental_; }
  // The pairs the last fix dropped columns from (some may have been
  // evaluated again instead).
  std::size_t dropping_pairs() const { return dropping_pairs_.size(); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  FixScorer() = default;
  void index_records();
  void index_cell_ranks();
  void mark(std::uint32_t k, std::uint32_t i);
  // Detection j leaves its pair: its column is dropped when that is safe.
  void drop(std::size_t j);
  void settle_drops();
  // The labelled false positives of `assignment`, by outcome (kept until
  // another assignment is given).
  void index_labels(const ErrorAssignment& assignment);
  bool dirty(std::uint32_t k, std::uint32_t i) const;
  std::uint32_t category_position(std::int64_t category_id) const;
  Result<double, EvalError> gain_incremental(const ErrorAssignment& assignment, FixKind fix);
  // The rewritten records of the marked pairs, evaluated.
  Result<EvalGrid, EvalError> evaluate_dirty_pairs(const ErrorAssignment& assignment, FixKind fix);
  // The rewritten detections of the candidates that lie in a marked pair,
  // in input order.
  Result<CocoDetections, EvalError> patch_detections(const ErrorAssignment& assignment, FixKind fix);

  const Dataset* ds_ = nullptr;
  const CocoDetections* dets_ = nullptr;
  const TideConfig* config_ = nullptr;
  ParityMode parity_ = ParityMode::Strict;
  KindOptions kind_;
  ThreadPool* pool_ = nullptr;

  EvalGrid base_;
  // The baseline's sorted orders, which a fix's accumulation merges from.
  KeptPreparation kept_;
  // Whether a detection's column can be found in its baseline cell (use_cats,
  // finite scores, and the cells' orders checked against the records).
  bool droppable_ = false;
  std::vector<std::optional<double>> table_;  // t·K + k
  double baseline_map_ = 0.0;
  bool scored_ = false;
  bool incremental_ = false;

  std::size_t n_categories_ = 0, n_images_ = 0;
  std::vector<std::int64_t> category_axis_;     // distinct ids ascending (use_cats)
  // The pair of each record: category position and image position (kNone
  // where the record takes part in no pair).
  std::vector<std::uint32_t> ann_k_, ann_i_, det_k_, det_i_;
  // Scratch of one fix, reused.
  std::vector<std::uint64_t> dirty_bits_;       // K·I bits
  std::vector<std::uint64_t> dirty_pairs_;      // the set bits, to clear them
  std::vector<std::uint8_t> dirty_categories_;  // K
  std::vector<std::uint8_t> removed_anns_;      // Missed: by annotation index
  std::vector<std::uint32_t> new_k_;            // Cls: by detection index
  std::vector<std::int64_t> new_category_;      // Cls: by detection index, where new_k_ is set
  std::vector<std::uint32_t> candidates_;       // detections that can lie in a marked pair
  std::vector<std::uint8_t> candidate_marks_;   // by detection index, to list many candidates in order
  // Per baseline pair: the first of its columns in the column space (one
  // entry per detection of each cell, pairs in order), and whether the cap
  // cut detections off it. Per detection: its pair and column (kNone when in
  // no cell).
  std::vector<std::uint32_t> pair_column_;      // n_pairs + 1
  std::vector<std::uint8_t> pair_cut_;
  std::vector<std::uint32_t> det_pair_, det_column_;
  std::vector<std::uint8_t> column_matched_;    // matched at some threshold
  // Per baseline pair its detections, ascending (members_[members_begin_[p]
  // up to members_begin_[p + 1]]).
  std::vector<std::uint32_t> members_begin_, members_;
  // The detections of each false-positive outcome (Cls to Bkg), ascending.
  const ErrorAssignment* labels_of_ = nullptr;
  const void* labels_data_ = nullptr;
  std::size_t labels_n_ = 0;
  std::vector<std::uint32_t> by_outcome_[5];
  // Scratch of one fix: the dropped columns (and their detections) and the
  // pairs that hold them.
  std::vector<std::uint8_t> dropped_;           // by column
  std::vector<std::uint32_t> dropped_dets_;
  std::vector<std::uint8_t> pair_dropping_;     // by pair
  std::vector<std::uint32_t> dropping_pairs_;
};

}  // namespace tolmark
