// The matching loop over caller-owned buffers, shared by greedy_match and the
// per-cell evaluation (which reuses its buffers from cell to cell).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/matching/matching.hpp"

namespace tolmark::matching_detail {

struct MatchBuffers {
  std::vector<std::size_t> gt_order;     // G
  std::vector<std::uint8_t> ig;          // G, match order
  std::vector<std::uint8_t> reusable;    // G, match order
  std::vector<double> colmax;            // D, precheck only
  std::vector<std::int64_t> dt_to_gt;    // T × D
  std::vector<std::int64_t> gt_to_dt;    // T × G
  std::vector<std::uint8_t> dt_ignore;   // T × D
};

// Runs the matcher over `n_dets` detections; shapes must have been checked by
// the caller. An empty `dt_order` stands for the identity order 0 .. n_dets-1.
void match_into(MatchBuffers& b, const SimilarityView& sim, std::span<const std::uint8_t> gt_ignore,
                std::span<const std::uint8_t> gt_iscrowd, std::span<const std::size_t> dt_order,
                std::size_t n_dets, std::span<const double> thresholds, bool reuse_unignored_crowds);

// The matcher's result when nothing can match: the ground truths in match
// order (non-ignored first, each group in cell order) and no match at any
// of `n_thresholds` thresholds.
void unmatched_into(MatchBuffers& b, std::span<const std::uint8_t> gt_ignore, std::size_t n_dets,
                    std::size_t n_thresholds);

}  // namespace tolmark::matching_detail
