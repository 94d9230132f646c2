// Error assignment: every capped detection labelled true positive, ignored
// or one of five false-positive kinds, with its overlaps and the ground
// truth it is blamed on, and every ground truth that no detection found.
#pragma once

#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/tide/types.hpp"

namespace tolmark {

// `ious` comes from the same dataset, detections and max_dets_per_image.
// True positives are decided by box IoU at t_f per (image, category), for
// every analysed kind; the overlaps come from `ious`.
Result<ErrorAssignment, EvalError> assign_errors(const Dataset& dataset, const CocoDetections& detections,
                                                 const CrossClassIous& ious, const TideConfig& config);

// The outcome of an unmatched, not ignored detection with best same-category
// overlap `s` and best other-category overlap `c`.
DtOutcome classify_false_positive(double s, double c, double t_f, double t_b);

}  // namespace tolmark
