// Evaluation of one occupied (category, image) cell for one area range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/matching/matching.hpp"
#include "core/src/matching/matching_core.hpp"

namespace tolmark {

// One cell as a driver prepares it: ground truths in cell order, detections
// in descending score order (capped), and their G × D similarity.
struct CellInput {
  std::span<const double> gt_areas;
  std::span<const std::uint8_t> gt_iscrowd;
  std::span<const std::uint8_t> gt_ignore_base;
  std::span<const std::int64_t> gt_ids;
  std::span<const double> dt_areas;
  std::span<const double> dt_scores;
  std::span<const std::int64_t> dt_ids;
  SimilarityView similarity;
  std::int64_t image_id = 0;
  std::int64_t category_id = -1;
  std::uint64_t max_det = 0;
  bool not_exhaustive = false;
  // Behaviour switches fixed by the driver from the parity mode.
  // Strict: a crowd ground truth may be matched any number of times (there a
  // crowd is always ignored). Corrected: only an ignored crowd may; a crowd
  // that counts is matched at most once.
  bool reuse_unignored_crowds = true;
  // Strict: the reference evaluator stores matches as ground-truth ids with 0
  // meaning "none", so a detection matched to a ground truth whose id is 0
  // counts as unmatched (and falls under the unmatched-detection ignore rules).
  bool zero_gt_id_is_unmatched = false;
  // The pair has no similarity table (the reference's is empty): no
  // detection is matched; `similarity` is still G × D and not read.
  bool no_table = false;
};

struct CellResult {
  PerImageEval eval;
  std::optional<CellMeta> meta;
};

// The reusable buffers of evaluate_cell: one per thread of work, kept from
// cell to cell (they only grow).
struct CellScratch {
  std::vector<std::uint8_t> range_ignore;  // G: base ignore or outside the range
  matching_detail::MatchBuffers match;
  std::vector<std::uint8_t> outside;       // D: unmatched means ignored
  std::vector<std::uint8_t> id_zero;       // G, match order: the id reads as "no match"

  // The area ranges of one cell often ignore the same ground truths, and
  // then match alike. After start_cell(), evaluate_cell keeps the match of
  // each distinct range-ignore pattern it meets and reuses it for a later
  // range of the same pattern, until the next start_cell() (or
  // end_cell()). Only a caller that evaluates one cell input in several
  // ranges in a row may turn this on.
  void start_cell() {
    memo_on = true;
    n_memo = 0;
  }
  void end_cell() { memo_on = false; }
  struct Memo {
    std::vector<std::uint8_t> pattern;
    matching_detail::MatchBuffers match;
  };
  std::vector<Memo> memo;
  std::size_t n_memo = 0;
  bool memo_on = false;
};

// Applies the area range to the ground truths, matches at every threshold and
// marks unmatched detections outside the range (or in a not-exhaustive cell)
// as ignored. `range_ignore` is the caller's reusable scratch. Errors are
// those of greedy_match, plus InvalidConfig when the cell's T × D size cannot
// be represented. With an `arena` the cell's values are placed in it (the
// arena must outlive the cell); otherwise the cell owns them.
Result<CellResult, EvalError> evaluate_cell(CellScratch& scratch, const CellInput& cell,
                                            const AreaRange& area_range, std::span<const double> iou_thresholds,
                                            bool retain, CellArena* arena = nullptr);
// The same cell without metadata, appended to `out`: no result record
// between (a pair's A cells come a million times on a COCO-sized set). On
// an error `out` is left as it was.
Status<EvalError> append_cell(CellScratch& scratch, const CellInput& cell, const AreaRange& area_range,
                              std::span<const double> iou_thresholds, CellArena* arena,
                              ArenaList<PerImageEval>& out);
// The same with only the range-ignore buffer from the caller (the others
// are the calling thread's).
Result<CellResult, EvalError> evaluate_cell(std::vector<std::uint8_t>& range_ignore,
                                            const CellInput& cell, const AreaRange& area_range,
                                            std::span<const double> iou_thresholds, bool retain,
                                            CellArena* arena = nullptr);

}  // namespace tolmark
