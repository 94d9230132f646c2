/*
 * Runs the two analyses, the AP cost of each error kind and the overlaps of the false positives,
 * for boxes, masks and boundaries. The public entries differ only in the KindOptions they build;
 * each enters the pool and calls decompose or fp_ious. Both of these compute the cross-class
 * overlaps and pass them to assign_errors, which labels the detections. Only decompose goes on to
 * score: its FixScorer evaluates the inputs once, and each gain is measured against that baseline.
 */
#include "core/src/tide/decomposition.hpp"

#include <vector>

#include "core/src/evaluate/entry.hpp"
#include "core/src/tide/assignment.hpp"
#include "core/src/tide/cross_class.hpp"
#include "core/src/tide/fix_scorer.hpp"
#include "core/src/tide/rewrite.hpp"

namespace tolmark {
namespace {

// Runs the whole analysis inside the pool, or directly on the calling thread when the pool is
// null, and returns the callable's own result, errors included.
template <class F>
auto on_pool(ThreadPool* pool, F&& f) {
  return pool ? pool->install(f) : f();
}

// Leaves the crowd argument at its default for both mask kinds, so the error labels are based on
// CrowdForm::Plain. The detection cap comes from the same config that the scorer uses, which keeps
// both on the same limit.
Result<CrossClassIous, EvalError> cross_pass(const Dataset& ds, const CocoDetections& dets, const TideConfig& config,
                                             ParityMode parity, const KindOptions& kind, ThreadPool* pool) {
  switch (kind.kind) {
    case KernelKind::Segm: return cross_class_ious_segm(ds, dets, parity, config.max_dets_per_image, pool);
    case KernelKind::Boundary:
      return cross_class_ious_boundary(ds, dets, kind.dilation_ratio, parity, config.max_dets_per_image, pool);
    // Takes Bbox and also any kind without a case of its own, so a new kernel kind needs a case
    // here or it would be measured by boxes.
    default: return cross_class_ious_bbox(ds, dets, config.max_dets_per_image, pool);
  }
}

Result<ErrorDecomposition, EvalError> decompose(const Dataset& ds, const CocoDetections& dets,
                                                const TideConfig& config, ParityMode parity, const KindOptions& kind,
                                                ThreadPool* pool) {
  // The scorer stores pointers to the dataset, the detections and the config rather than copies,
  // so all three must stay alive and unchanged until the last gain.
  TOLMARK_ASSIGN_OR_RETURN(FixScorer scorer, FixScorer::make(ds, dets, config, parity, kind, pool));
  TOLMARK_ASSIGN_OR_RETURN(const CrossClassIous ious, cross_pass(ds, dets, config, parity, kind, pool));
  ErrorDecomposition out;
  out.t_f = config.t_f;
  out.t_b = config.t_b;
  out.kernel = kind.kind;
  // Must come before the first gain, which returns an error while no baseline has been scored.
  TOLMARK_ASSIGN_OR_RETURN(out.baseline_map, scorer.score_baseline());
  // One assignment object serves every gain below. The scorer may reuse its index of the labels
  // while the object's address, label storage and size are the same, so the labels must not be
  // edited between calls.
  TOLMARK_ASSIGN_OR_RETURN(const ErrorAssignment assignment, assign_errors(ds, dets, ious, config));
  // Each fix is applied alone to the unchanged inputs, in kind order; the
  // first failing one is the error. Each runs its evaluation on the pool.
  for (ErrorKind k : kErrorKinds) {
    // A kind without errors is not scored, which saves an evaluation; no gain is written for it.
    if (!has_error_kind(assignment, k)) continue;
    TOLMARK_ASSIGN_OR_RETURN(out.delta[k], scorer.gain(assignment, fix_of(k)));
  }
  // Measured by a rewrite of its own, not by summing the deltas above: the fixes interact, so
  // their separate gains need not add up to it.
  TOLMARK_ASSIGN_OR_RETURN(out.delta_all_fp_removed, scorer.gain(assignment, FixKind::AllFp));
  return out;
}

Result<FpIouHistogram, EvalError> fp_ious(const Dataset& ds, const CocoDetections& dets, const TideConfig& config,
                                          ParityMode parity, const KindOptions& kind, ThreadPool* pool) {
  // The decomposition's first evaluation checks this; the histogram runs none.
  TOLMARK_RETURN_IF_ERROR(check_evaluation_inputs(ds, dets, parity));
  TOLMARK_ASSIGN_OR_RETURN(const CrossClassIous ious, cross_pass(ds, dets, config, parity, kind, pool));
  TOLMARK_ASSIGN_OR_RETURN(const ErrorAssignment assignment, assign_errors(ds, dets, ious, config));
  FpIouHistogram out;
  out.t_f = config.t_f;
  out.kernel = kind.kind;
  for (const auto& l : assignment.labels) {
    // A detection without a label counts in neither total. With five entries, one unlabelled, two
    // labelled as errors and two otherwise, n_total_dts ends at 4 and n_fps at 2.
    if (!l) continue;
    ++out.n_total_dts;
    if (!is_error_outcome(l->outcome)) continue;
    // Both lists grow together, so entry x of each describes the same false positive, and the size
    // of either one is the count.
    out.iou_same.push_back(l->iou_same);
    out.iou_cross.push_back(l->iou_cross);
  }
  out.n_fps = out.iou_same.size();
  return out;
}

// The box and mask entries leave the ratio at its default, since cross_pass reads it only for
// Boundary; the boundary entries always pass the caller's value.
KindOptions kind_of(KernelKind k, double dilation_ratio = 0.02) {
  KindOptions o;
  o.kind = k;
  o.dilation_ratio = dilation_ratio;
  return o;
}

}  // namespace

Result<ErrorDecomposition, EvalError> decompose_errors_bbox(const Dataset& dataset, const CocoDetections& detections,
                                                            const TideConfig& config, ParityMode parity,
                                                            ThreadPool* pool) {
  return on_pool(pool, [&] { return decompose(dataset, detections, config, parity, kind_of(KernelKind::Bbox), pool); });
}
Result<ErrorDecomposition, EvalError> decompose_errors_segm(const Dataset& dataset, const CocoDetections& detections,
                                                            const TideConfig& config, ParityMode parity,
                                                            ThreadPool* pool) {
  return on_pool(pool, [&] { return decompose(dataset, detections, config, parity, kind_of(KernelKind::Segm), pool); });
}
Result<ErrorDecomposition, EvalError> decompose_errors_boundary(const Dataset& dataset,
                                                                const CocoDetections& detections,
                                                                const TideConfig& config, ParityMode parity,
                                                                double dilation_ratio, ThreadPool* pool) {
  return on_pool(pool, [&] {
    return decompose(dataset, detections, config, parity, kind_of(KernelKind::Boundary, dilation_ratio), pool);
  });
}

Result<FpIouHistogram, EvalError> collect_fp_ious_bbox(const Dataset& dataset, const CocoDetections& detections,
                                                       const TideConfig& config, ParityMode parity, ThreadPool* pool) {
  return on_pool(pool, [&] { return fp_ious(dataset, detections, config, parity, kind_of(KernelKind::Bbox), pool); });
}
Result<FpIouHistogram, EvalError> collect_fp_ious_segm(const Dataset& dataset, const CocoDetections& detections,
                                                       const TideConfig& config, ParityMode parity, ThreadPool* pool) {
  return on_pool(pool, [&] { return fp_ious(dataset, detections, config, parity, kind_of(KernelKind::Segm), pool); });
}
Result<FpIouHistogram, EvalError> collect_fp_ious_boundary(const Dataset& dataset, const CocoDetections& detections,
                                                           const TideConfig& config, ParityMode parity,
                                                           double dilation_ratio, ThreadPool* pool) {
  return on_pool(pool, [&] {
    return fp_ious(dataset, detections, config, parity, kind_of(KernelKind::Boundary, dilation_ratio), pool);
  });
}

}  // namespace tolmark
