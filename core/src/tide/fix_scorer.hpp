// The mean AP of each error fix of one decomposition, scored against the
// baseline evaluation of the unchanged inputs.
//
// A fix changes the records of few (category, image) pairs, and a pair's
// cells depend on its own records alone. So a fix evaluates again only the
// pairs it touches, from their rewritten records, takes every other cell
// from the baseline grid, and accumulates again only the categories of the
// touched pairs; the AP of every other category is the baseline's. On the
// 1,000-image generated set this makes the seven fixes cost about what one
// full evaluation did. The numbers are those of evaluating the whole
// rewritten input (`ap_after_rewrite`) bit for bit; for inputs where that
// cannot be promised (federated ground truth, which the rewritten dataset
// drops; repeated image or category ids; detection areas that the
// rewrite's box areas would change) every fix takes that path instead.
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
  // The mean AP after `fix`, minus the baseline's.
  Result<double, EvalError> gain(const ErrorAssignment& assignment, FixKind fix);
  // Whether fixes are scored from the touched pairs (else in full).
  bool incremental() const { return incremental_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  FixScorer() = default;
  void index_records();
  void mark(std::uint32_t k, std::uint32_t i);
  bool dirty(std::uint32_t k, std::uint32_t i) const;
  std::uint32_t category_position(std::int64_t category_id) const;
  Result<double, EvalError> gain_incremental(const ErrorAssignment& assignment, FixKind fix);

  const Dataset* ds_ = nullptr;
  const CocoDetections* dets_ = nullptr;
  const TideConfig* config_ = nullptr;
  ParityMode parity_ = ParityMode::Strict;
  KindOptions kind_;
  ThreadPool* pool_ = nullptr;

  EvalGrid base_;
  // The baseline's sorted orders, which a fix's accumulation merges from.
  KeptPreparation kept_;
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
  std::vector<CellView> base_views_;            // per baseline pair, area range 0
};

}  // namespace tolmark
