// Which box IoU rule a parity takes, and which values each kind's
// similarity can hold: a reader of retained matrices takes exactly those.
#pragma once

#include <string_view>

#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/bbox.hpp"
#include "core/src/similarity/oks.hpp"
#include "core/src/similarity/segm.hpp"

namespace tolmark {

// Strict takes the reference's quotient for overlapping boxes even where it
// is NaN (areas past the double range, or below it), and its matching then
// takes that NaN as a match.
constexpr similarity::BoxIouRule box_iou_rule(ParityMode parity) {
  return parity == ParityMode::Strict ? similarity::BoxIouRule::Overlap
                                      : similarity::BoxIouRule::PositiveDenominator;
}

inline bool similarity_value_possible(KernelKind kind, ParityMode parity, double v) {
  switch (kind) {
    case KernelKind::Bbox: return similarity::bbox_iou_value_possible(box_iou_rule(parity), v);
    case KernelKind::Segm:
    case KernelKind::Boundary: return similarity::mask_iou_value_possible(v);
    case KernelKind::Keypoints: return similarity::oks_value_possible(v);
  }
  return false;
}

// The values of similarity_value_possible, in words, as said after a value
// refused.
constexpr std::string_view similarity_values_text(KernelKind kind, ParityMode parity) {
  switch (kind) {
    case KernelKind::Bbox:
      return parity == ParityMode::Strict
                 ? "; a box IoU of parity_mode=\"strict\" is NaN, in [+0, inf] or a finite value at most -1"
                 : "; a box IoU of parity_mode=\"corrected\" is NaN or in [+0, inf]";
    case KernelKind::Segm:
    case KernelKind::Boundary: return ", not in [0, 1]";
    case KernelKind::Keypoints: return "; an OKS is NaN or in [+0, inf]";
  }
  return "; no value is taken";
}

}  // namespace tolmark
