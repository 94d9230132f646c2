// The evaluation entry points: each builds the state one evaluation needs
// (the mask kinds' similarity objects, the keypoints' own sigma table), runs
// the driver, releases the state and returns the driver's result unchanged.
// Each runs on the pool it is given (null: the calling thread); the caller
// builds it for the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/notices.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/oks.hpp"
#include "core/src/similarity/segm.hpp"

namespace tolmark {

using similarity::BoundaryGtCache;
using similarity::SegmGtCache;
using similarity::SigmaTable;

// The grid of each kind on `pool` (null: the calling thread), without
// ground-truth caches; keypoints with the given sigma table.
Result<EvalGrid, EvalError> evaluate_bbox(ThreadPool* pool, const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity);
Result<EvalGrid, EvalError> evaluate_keypoints(ThreadPool* pool, const Dataset& dataset,
                                               const CocoDetections& detections, const EvaluateParams& params,
                                               ParityMode parity, const SigmaTable& sigmas);
Result<EvalGrid, EvalError> evaluate_segm(ThreadPool* pool, const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity);
Result<EvalGrid, EvalError> evaluate_boundary(ThreadPool* pool, const Dataset& dataset,
                                              const CocoDetections& detections, const EvaluateParams& params,
                                              ParityMode parity, double dilation_ratio);

// Each on `pool` (null: the calling thread), with the call's caches.
// segm; `cache` null: no cache (ground truth parsed for the call).
Result<EvalGrid, EvalError> run_evaluate_segm_cached(ThreadPool* pool, const Dataset& dataset,
                                                     const CocoDetections& detections, const EvaluateParams& params,
                                                     ParityMode parity, SegmGtCache* cache = nullptr);
// boundary; a given cache is first brought to `dilation_ratio`.
Result<EvalGrid, EvalError> run_evaluate_boundary_cached(ThreadPool* pool, const Dataset& dataset,
                                                         const CocoDetections& detections,
                                                         const EvaluateParams& params, ParityMode parity,
                                                         BoundaryGtCache* cache, double dilation_ratio);
// keypoints, on the entry's own copy of the table.
Result<EvalGrid, EvalError> run_evaluate_keypoints(ThreadPool* pool, const Dataset& dataset,
                                                   const CocoDetections& detections, const EvaluateParams& params,
                                                   ParityMode parity, SigmaTable sigmas);

// The reference's result loader refuses detections on images the ground
// truth lacks, where the kernel lets them take part in no cell. Under strict
// parity every route refuses them the same way, with InvalidAnnotation
// naming the first such detection in input order; corrected parity leaves
// them out (nothing to check).
Status<EvalError> check_detection_images(const Dataset& dataset, const CocoDetections& detections,
                                         ParityMode parity);
// What every route checks before it evaluates: the detections' images, as
// above, and, under corrected parity, what `refuse_for_corrected_parity`
// refuses of the ground truth (strict parity evaluates it as the reference
// does). Given `notices`, also what the detections name that the ground
// truth lacks and the evaluation leaves out (its categories, with
// `use_cats`; its images, under corrected parity), for the caller's warning.
Status<EvalError> check_evaluation_inputs(const Dataset& dataset, const CocoDetections& detections,
                                          ParityMode parity, bool use_cats = true,
                                          DetectionNotices* notices = nullptr);
// The same against the ground truth's image ids, ascending (`known_ids`).
Status<EvalError> check_detection_images(std::span<const std::int64_t> known_ids,
                                         const CocoDetections& detections, ParityMode parity);
// The same against any test of an image id: `known(image_id)`.
template <class Known>
Status<EvalError> check_detection_images_by(const CocoDetections& detections, ParityMode parity, Known&& known);
// The refusal itself, for a subject ("DT id=3 on image 9") that
// names an image the ground truth lacks; also that of a merged partial.
EvalError unknown_image_error(const std::string& subject);
// The dataset's image ids, ascending.
std::vector<std::int64_t> sorted_image_ids(const Dataset& dataset);

// What one evaluation of any kind needs beyond the common arguments.
struct KindOptions {
  KernelKind kind = KernelKind::Bbox;
  const SigmaTable* sigmas = nullptr;      // keypoints (null: the COCO person sigmas)
  double dilation_ratio = 0.02;            // boundary
  SegmGtCache* segm_cache = nullptr;       // segm, optional
  BoundaryGtCache* boundary_cache = nullptr;  // boundary, optional
};

// Any kind, on `pool` (null: sequential on the calling thread), after
// `check_evaluation_inputs`, which fills `notices` when given.
Result<EvalGrid, EvalError> evaluate_instances(ThreadPool* pool, const Dataset& dataset,
                                               const CocoDetections& detections, const EvaluateParams& params,
                                               ParityMode parity, const KindOptions& options,
                                               DetectionNotices* notices = nullptr);

template <class Known>
Status<EvalError> check_detection_images_by(const CocoDetections& detections, ParityMode parity, Known&& known) {
  if (parity != ParityMode::Strict || detections.empty()) return Unit{};
  // One test an image the detections name; positions ascend within one.
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [image_id, positions] : detections.by_image()) {
    if (positions.empty() || known(image_id)) continue;
    first = std::min(first, positions.front());
  }
  if (first == std::numeric_limits<std::uint64_t>::max()) return Unit{};
  // Named by its id alone, as every other refusal of a detection names it:
  // a second number beside the id read as a second detection.
  const CocoDetection& d = detections.detections()[first];
  return err(unknown_image_error("DT id=" + std::to_string(d.id) + " on image " + std::to_string(d.image_id)));
}

// The evaluation stage's answer to a per-call pool that cannot be built
// (`on_stage_pool`): EvalError::InvalidConfig with the builder's text, and
// nothing is evaluated.
Result<EvalGrid, EvalError> evaluation_pool_failure(std::string text);

}  // namespace tolmark
