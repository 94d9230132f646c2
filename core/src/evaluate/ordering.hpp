// The order in which a cell's detections are matched: descending score, ties
// in input order, cut to the per-image cap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <stdexcept>
#include <vector>

namespace tolmark {

// `dets` is any random-access list of records with a `score` (f64);
// `positions` index into it. Fills `out` with the min(cap, n) highest-scoring
// positions. `scores` and `order` are the caller's reusable scratch.
template <class DetList, class Pos>
void top_detections(std::vector<std::size_t>& out, std::vector<double>& scores, std::vector<std::size_t>& order,
                    const DetList& dets, std::span<const Pos> positions, std::size_t cap) {
  const std::size_t n = positions.size();
  scores.clear();
  for (std::size_t j = 0; j < n; ++j) {
    if (static_cast<std::size_t>(positions[j]) >= dets.size())
      throw std::logic_error("top_detections: position beyond the detection list");
    scores.push_back(dets[static_cast<std::size_t>(positions[j])].score);
  }
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (n >= 2) {
    const double* s = scores.data();
    // Descending with an ordered greater-than: equal scores (0.0 and -0.0
    // included) keep input order under the stable sort.
    std::stable_sort(order.begin(), order.end(), [s](std::size_t a, std::size_t b) { return s[a] > s[b]; });
  }
  out.clear();
  const std::size_t keep = std::min(cap, n);
  for (std::size_t j = 0; j < keep; ++j) out.push_back(static_cast<std::size_t>(positions[order[j]]));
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
