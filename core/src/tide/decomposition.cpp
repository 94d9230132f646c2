#include "core/src/tide/decomposition.hpp"

#include <vector>

#include "core/src/evaluate/entry.hpp"
#include "core/src/tide/assignment.hpp"
#include "core/src/tide/cross_class.hpp"
#include "core/src/tide/rewrite.hpp"

namespace tolmark {
namespace {

template <class F>
auto on_pool(ThreadPool* pool, F&& f) {
  return pool ? pool->install(f) : f();
}

Result<CrossClassIous, EvalError> cross_pass(const Dataset& ds, const CocoDetections& dets, const TideConfig& config,
                                             ParityMode parity, const KindOptions& kind, ThreadPool* pool) {
  switch (kind.kind) {
    case KernelKind::Segm: return cross_class_ious_segm(ds, dets, parity, config.max_dets_per_image, pool);
    case KernelKind::Boundary:
      return cross_class_ious_boundary(ds, dets, kind.dilation_ratio, parity, config.max_dets_per_image, pool);
    default: return cross_class_ious_bbox(ds, dets, config.max_dets_per_image, pool);
  }
}

Result<ErrorDecomposition, EvalError> decompose(const Dataset& ds, const CocoDetections& dets,
                                                const TideConfig& config, ParityMode parity, const KindOptions& kind,
                                                ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(const EvalGrid grid, tide_evaluate(ds, dets, config, parity, kind, pool));
  TOLMARK_ASSIGN_OR_RETURN(const CrossClassIous ious, cross_pass(ds, dets, config, parity, kind, pool));
  ErrorDecomposition out;
  out.t_f = config.t_f;
  out.t_b = config.t_b;
  out.kernel = kind.kind;
  TOLMARK_ASSIGN_OR_RETURN(out.baseline_map, ap_at_threshold(grid, config.iou_thresholds, config.max_dets_per_image, parity, pool));
  TOLMARK_ASSIGN_OR_RETURN(const ErrorAssignment assignment, assign_errors(ds, dets, ious, config));
  // The fixes are independent re-evaluations of the unchanged inputs; run
  // side by side, the first failing one in kind order is the error.
  std::vector<FixKind> fixes;
  std::vector<ErrorKind> kinds;
  for (ErrorKind k : kErrorKinds) {
    if (!has_error_kind(assignment, k)) continue;
    fixes.push_back(fix_of(k));
    kinds.push_back(k);
  }
  fixes.push_back(FixKind::AllFp);
  const double baseline = out.baseline_map;
  TOLMARK_ASSIGN_OR_RETURN(auto gains, try_parallel_map(pool, fixes.size(), 1, [&](std::size_t j) {
    return ap_after_rewrite(baseline, ds, dets, assignment, fixes[j], config, parity, kind, pool);
  }));
  for (std::size_t j = 0; j < kinds.size(); ++j) out.delta[kinds[j]] = gains[j];
  out.delta_all_fp_removed = gains.back();
  return out;
}

Result<FpIouHistogram, EvalError> fp_ious(const Dataset& ds, const CocoDetections& dets, const TideConfig& config,
                                          ParityMode parity, const KindOptions& kind, ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(const CrossClassIous ious, cross_pass(ds, dets, config, parity, kind, pool));
  TOLMARK_ASSIGN_OR_RETURN(const ErrorAssignment assignment, assign_errors(ds, dets, ious, config));
  FpIouHistogram out;
  out.t_f = config.t_f;
  out.kernel = kind.kind;
  for (const auto& l : assignment.labels) {
    if (!l) continue;
    ++out.n_total_dts;
    if (!is_error_outcome(l->outcome)) continue;
    out.iou_same.push_back(l->iou_same);
    out.iou_cross.push_back(l->iou_cross);
  }
  out.n_fps = out.iou_same.size();
  return out;
}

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
