// The order in which a cell's detections are matched: descending score, ties
// in input order, cut to the per-image cap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/src/base/stable_order.hpp"

namespace tolmark {

// `dets` is any random-access list of records with a `score` (f64);
// `positions` index into it. Fills `out` with the min(cap, n) highest-scoring
// positions. `scores` and `order` are the caller's reusable scratch; `out`
// doubles as the merge buffer of long cells, so nothing is allocated once
// the three have grown to the largest cell.
template <class DetList, class Pos>
void top_detections(std::vector<std::size_t>& out, std::vector<double>& scores, std::vector<std::size_t>& order,
                    const DetList& dets, std::span<const Pos> positions, std::size_t cap) {
  const std::size_t n = positions.size();
  scores.resize(n);
  const std::size_t n_dets = dets.size();
  // The gather and the cut read a record a step, often a miss: over a
  // million detections they look for a stop of the call between blocks, as
  // the sort does.
  for (std::size_t lo = 0; lo < n; lo += kStableCheckedRun) {
    if (lo != 0) throw_if_cancelled();
    for (std::size_t j = lo, hi = std::min(n, lo + kStableCheckedRun); j < hi; ++j) {
      const auto p = static_cast<std::size_t>(positions[j]);
      if (p >= n_dets) throw std::logic_error("top_detections: position beyond the detection list");
      scores[j] = dets[p].score;
    }
  }
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Descending with an ordered greater-than: equal scores (0.0 and -0.0
  // included) keep input order.
  if (n >= 2) {
    const double* sc = scores.data();
    stable_sort_with(order, out, [sc](std::size_t a, std::size_t b) { return sc[a] > sc[b]; });
  }
  const std::size_t keep = std::min(cap, n);
  out.resize(keep);
  for (std::size_t lo = 0; lo < keep; lo += kStableCheckedRun) {
    if (lo != 0) throw_if_cancelled();
    for (std::size_t j = lo, hi = std::min(keep, lo + kStableCheckedRun); j < hi; ++j)
      out[j] = static_cast<std::size_t>(positions[order[j]]);
  }
}

// The detections of one image (one category of it, or all when `category_id`
// is empty) in matching order under `cap`. `Dt` needs `detections()` and
// `det_indices(image_id, optional category)`.
template <class Dt, class OptId>
std::vector<std::size_t> cell_detection_order(const Dt& dt, std::int64_t image_id, OptId category_id,
                                              std::size_t cap) {
  std::vector<std::size_t> out, order;
  std::vector<double> scores;
  auto positions = dt.det_indices(image_id, category_id);
  top_detections(out, scores, order, dt.detections(), std::span(positions), cap);
  return out;
}

}  // namespace tolmark
