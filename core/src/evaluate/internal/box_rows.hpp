// Box rows of annotation records, the inputs of the box IoU kernel: ground
// truths carry their own crowd flag, detections never do.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/dataset/records.hpp"
#include "core/src/similarity/bbox.hpp"

namespace tolmark {

namespace box_rows_detail {
template <class Rec, class Crowd>
std::vector<similarity::BoxRow> collect(std::span<const Rec> records, std::span<const std::size_t> positions,
                                        Crowd crowd) {
  std::vector<similarity::BoxRow> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) {
    if (p >= records.size()) throw std::logic_error("collect_boxes: position beyond the records");
    const auto& b = records[p].bbox;
    out.push_back({b[0], b[1], b[2], b[3], static_cast<std::uint8_t>(crowd(records[p]) ? 1 : 0)});
  }
  return out;
}
}  // namespace box_rows_detail

// One row per position, in order (repeats give repeated rows); boxes are
// copied unchanged. Never an error value.
inline Result<std::vector<similarity::BoxRow>, EvalError> collect_boxes(std::span<const CocoAnnotation> anns,
                                                                        std::span<const std::size_t> positions) {
  return box_rows_detail::collect(anns, positions, [](const CocoAnnotation& a) { return a.iscrowd; });
}
inline Result<std::vector<similarity::BoxRow>, EvalError> collect_boxes(std::span<const CocoDetection> dets,
                                                                        std::span<const std::size_t> positions) {
  return box_rows_detail::collect(dets, positions, [](const CocoDetection&) { return false; });
}

}  // namespace tolmark
