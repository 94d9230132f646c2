// The TIDE-style analysis entries: the mean AP each error kind costs, and the
// overlaps of every false positive. With a pool (null: the calling thread)
// the evaluations, the cross-class pass and the fixes run on it; the numbers
// never depend on its worker count.
#pragma once

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/tide/types.hpp"

namespace tolmark {

Result<ErrorDecomposition, EvalError> decompose_errors_bbox(const Dataset& dataset, const CocoDetections& detections,
                                                            const TideConfig& config, ParityMode parity,
                                                            ThreadPool* pool = nullptr);
Result<ErrorDecomposition, EvalError> decompose_errors_segm(const Dataset& dataset, const CocoDetections& detections,
                                                            const TideConfig& config, ParityMode parity,
                                                            ThreadPool* pool = nullptr);
Result<ErrorDecomposition, EvalError> decompose_errors_boundary(const Dataset& dataset,
                                                                const CocoDetections& detections,
                                                                const TideConfig& config, ParityMode parity,
                                                                double dilation_ratio, ThreadPool* pool = nullptr);

// The labels' false positives in detection-index order.
Result<FpIouHistogram, EvalError> collect_fp_ious_bbox(const Dataset& dataset, const CocoDetections& detections,
                                                       const TideConfig& config, ParityMode parity,
                                                       ThreadPool* pool = nullptr);
Result<FpIouHistogram, EvalError> collect_fp_ious_segm(const Dataset& dataset, const CocoDetections& detections,
                                                       const TideConfig& config, ParityMode parity,
                                                       ThreadPool* pool = nullptr);
Result<FpIouHistogram, EvalError> collect_fp_ious_boundary(const Dataset& dataset, const CocoDetections& detections,
                                                           const TideConfig& config, ParityMode parity,
                                                           double dilation_ratio, ThreadPool* pool = nullptr);

}  // namespace tolmark
