/*
 * Greedily matches detections to ground truths, separately at each similarity threshold.
 * greedy_match forwards to greedy_match_with, which checks that the inputs agree in size, runs
 * match_into on fresh buffers and moves the filled tables into the result. match_into starts from
 * the all-unmatched state that unmatched_into writes, and relies on the ground truth order set
 * there, with ignored ones last. The tables are flat, one row per threshold, and hold positions in
 * the two orders rather than original indices.
 */
#include "core/src/matching/matching.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/matching/matching_core.hpp"

namespace tolmark {

namespace {
// The double nearest to 0.9999999999.
constexpr double kThresholdCap = 1.0 - 1e-10;
// Below this many (ground truth, detection) pairs the column precheck costs
// more than it saves.
constexpr std::size_t kPrecheckPairs = 256;
// Pairs looked at between checkpoints, a millisecond or two: one cell of
// 3,000 ground truths and 40,000 detections scans a billion at ten
// thresholds.
constexpr std::uint64_t kPairsPerCheck = std::uint64_t{1} << 20;
}  // namespace

// A threshold of 1.0 is lowered to the cap, so a similarity that rounding left just below 1 can
// still match.
double match_threshold(double t) {
  // std::min(t, cap) would return NaN for a NaN t; this comparison yields
  // the cap, as the reference's min() does.
  return t < kThresholdCap ? t : kThresholdCap;
}

namespace matching_detail {

// The ordering is a stable partition: gt_ignore {1, 0, 1, 0} gives gt_order {1, 3, 0, 2}. In both
// match tables -1 means unmatched.
void unmatched_into(MatchBuffers& b, std::span<const std::uint8_t> gt_ignore, std::size_t D, std::size_t T) {
  const std::size_t G = gt_ignore.size();
  // Non-ignored ground truths first, each group in cell order.
  b.gt_order.clear();
  for (std::size_t g = 0; g < G; ++g)
    if (!gt_ignore[g]) b.gt_order.push_back(g);
  for (std::size_t g = 0; g < G; ++g)
    if (gt_ignore[g]) b.gt_order.push_back(g);
  b.dt_to_gt.assign(T * D, -1);
  b.gt_to_dt.assign(T * G, -1);
  b.dt_ignore.assign(T * D, 0);
}

// An empty dt_order means the columns are already in matching order; otherwise it must hold at
// least D entries. gt_iscrowd must be as long as gt_ignore.
void match_into(MatchBuffers& b, const SimilarityView& sim, std::span<const std::uint8_t> gt_ignore,
                std::span<const std::uint8_t> gt_iscrowd, std::span<const std::size_t> dt_order,
                std::size_t D, std::span<const double> thresholds, bool reuse_unignored_crowds) {
  const std::size_t G = gt_ignore.size();
  const std::size_t T = thresholds.size();
  const bool identity = dt_order.empty();

  unmatched_into(b, gt_ignore, D, T);
  if (T == 0 || G == 0 || D == 0) return;

  if (!identity) {
    for (std::size_t c : dt_order)
      if (c >= sim.cols) throw std::logic_error("greedy_match: detection order entry beyond the matrix");
  }

  // Both flag arrays are indexed by position in gt_order, like the scan below, not by original
  // ground truth index.
  b.ig.resize(G);
  b.reusable.resize(G);
  for (std::size_t j = 0; j < G; ++j) {
    std::size_t g = b.gt_order[j];
    b.ig[j] = gt_ignore[g] ? 1 : 0;
    // A reusable crowd can take several detections at one threshold. Without
    // reuse_unignored_crowds it must be ignored as well.
    b.reusable[j] = (gt_iscrowd[g] && (reuse_unignored_crowds || gt_ignore[g])) ? 1 : 0;
  }

  // Column maxima (NaN counts as +inf) let a detection that reaches no
  // ground truth skip its scan; they never change a result.
  const bool precheck = G * D >= kPrecheckPairs;
  CheckpointCountdown countdown(kPairsPerCheck);
  if (precheck) {
    b.colmax.assign(D, -std::numeric_limits<double>::infinity());
    for (std::size_t g = 0; g < G; ++g) {
      countdown.spend(D);
      for (std::size_t c = 0; c < D; ++c) {
        double s = sim(g, c);
        if (std::isnan(s)) {
          // The scan below accepts a NaN similarity, so such a column must never be skipped.
          b.colmax[c] = std::numeric_limits<double>::infinity();
        } else if (s > b.colmax[c]) {
          b.colmax[c] = s;
        }
      }
    }
  }

  const std::uint8_t* ig = b.ig.data();
  const std::uint8_t* reusable = b.reusable.data();
  const std::size_t* order = b.gt_order.data();
  for (std::size_t t = 0; t < T; ++t) {
    const double thr = match_threshold(thresholds[t]);
    std::int64_t* d2g = b.dt_to_gt.data() + t * D;
    std::int64_t* g2d = b.gt_to_dt.data() + t * G;
    std::uint8_t* dig = b.dt_ignore.data() + t * D;
    for (std::size_t p = 0; p < D; ++p) {
      const std::size_t c = identity ? p : dt_order[p];
      // Strictly greater, because a similarity equal to the threshold still matches.
      if (precheck && thr > b.colmax[c]) continue;
      countdown.spend(G);
      double best = thr;
      std::ptrdiff_t m = -1;
      for (std::size_t j = 0; j < G; ++j) {
        if (g2d[j] >= 0 && !reusable[j]) continue;
        // Ignored ground truths come last, so once a non-ignored one is held nothing later may
        // replace it: at threshold 0.5, a non-ignored 0.6 beats an ignored 0.9.
        if (m >= 0 && !ig[m] && ig[j]) break;
        double s = sim(order[j], c);
        // Ties go to the later ground truth. The form of the test matters for NaN: it compares
        // false and is accepted, whereas continuing unless s >= best would reject it.
        if (best > s) continue;
        best = s;
        m = static_cast<std::ptrdiff_t>(j);
      }
      if (m >= 0) {
        d2g[p] = m;
        // For a reused crowd this keeps only the latest detection, while the earlier ones still
        // point to it in dt_to_gt.
        g2d[m] = static_cast<std::int64_t>(p);
        // A detection matched to an ignored ground truth becomes ignored itself; unmatched ones
        // stay 0.
        dig[p] = ig[m];
      }
    }
  }
}

}  // namespace matching_detail

Result<MatchResult, EvalError> greedy_match(const SimilarityView& similarity,
                                            std::span<const std::uint8_t> gt_ignore,
                                            std::span<const std::uint8_t> gt_iscrowd,
                                            std::vector<std::size_t> dt_order,
                                            std::span<const double> iou_thresholds) {
  return greedy_match_with(similarity, gt_ignore, gt_iscrowd, std::move(dt_order), iou_thresholds,
                           true);
}

// The length of dt_order sets the number of detections, and must equal the matrix's column count.
Result<MatchResult, EvalError> greedy_match_with(const SimilarityView& sim,
                                                 std::span<const std::uint8_t> gt_ignore,
                                                 std::span<const std::uint8_t> gt_iscrowd,
                                                 std::vector<std::size_t> dt_order,
                                                 std::span<const double> thresholds,
                                                 bool reuse_unignored_crowds) {
  const std::size_t G = gt_ignore.size();
  const std::size_t D = dt_order.size();
  const std::size_t T = thresholds.size();
  if (gt_iscrowd.size() != G) {
    return err(EvalError::dimension_mismatch("gt_iscrowd len " + std::to_string(gt_iscrowd.size()) +
                                             " does not match gt_ignore len " + std::to_string(G)));
  }
  if (sim.rows != G || sim.cols != D) {
    return err(EvalError::dimension_mismatch("iou_matrix is " + std::to_string(sim.rows) + "x" +
                                             std::to_string(sim.cols) + ", expected " + std::to_string(G) +
                                             "x" + std::to_string(D)));
  }
  matching_detail::MatchBuffers b;
  // An explicit order is always passed on (an empty one means D = 0).
  matching_detail::match_into(b, sim, gt_ignore, gt_iscrowd, dt_order, D, thresholds,
                              reuse_unignored_crowds);
  MatchResult r;
  r.gt_order = std::move(b.gt_order);
  // Moved only now, since match_into reads the order through a span.
  r.dt_order = std::move(dt_order);
  r.dt_to_gt = OwnedMatrix<std::int64_t>(T, D, std::move(b.dt_to_gt));
  r.gt_to_dt = OwnedMatrix<std::int64_t>(T, G, std::move(b.gt_to_dt));
  r.dt_ignore = OwnedMatrix<std::uint8_t>(T, D, std::move(b.dt_ignore));
  return r;
}

}  // namespace tolmark
