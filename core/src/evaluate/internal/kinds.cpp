/*
 * Computes box and keypoint similarities for one cell at a time and starts the evaluations that
 * use them. An entry point wraps its settings in a kind and hands it to the shared driver, which
 * calls back into `similarity` with a cell's positions and a buffer. Each kind gathers its rows
 * into the reused scratch, views the buffer as ground truths by detections, and lets the kernel
 * fill it. A cell with either side empty succeeds with its buffer untouched.
 */
#include "core/src/evaluate/internal/kinds.hpp"

#include "core/src/evaluate/internal/evaluate.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/internal/cells_job.hpp"
#include "core/src/evaluate/similarity_values.hpp"

namespace tolmark {

// ---------------------------------------------------------------------------
// bbox

Status<EvalError> BboxKind::similarity(Scratch& s, const PairInput& in, std::span<double> buf) const {
  const auto& anns = in.ctx->dataset->annotations();
  const auto& dets = in.ctx->detections->detections();
  // The scratch still holds the previous cell's rows; clearing drops them but keeps the capacity.
  s.gt.clear();
  s.dt.clear();
  for (auto p : in.gt_positions) {
    const auto& b = anns[p].bbox;
    // The crowd flag is asked of the context, not read straight from the annotation; detections
    // always carry 0.
    s.gt.push_back({b[0], b[1], b[2], b[3], static_cast<std::uint8_t>(in.ctx->crowd(anns[p]) ? 1 : 0)});
  }
  for (auto p : in.dt_positions) {
    const auto& b = dets[p].bbox;
    s.dt.push_back({b[0], b[1], b[2], b[3], 0});
  }
  if (s.gt.empty() || s.dt.empty()) return Unit{};
  // The buffer must hold exactly G x D values: 3 ground truths and 2 detections need 6, and any
  // other size is an error.
  TOLMARK_ASSIGN_OR_RETURN(similarity::MatrixView v, scratch_view(buf, s.gt.size(), s.dt.size()));
  return similarity::bbox_iou(s.gt, s.dt, v, box_iou_rule(in.ctx->parity));
}

// ---------------------------------------------------------------------------
// keypoints

namespace {
std::string no_keypoints_message(const char* who, std::int64_t id, std::int64_t image_id) {
  return std::string(who) + " id=" + std::to_string(id) + " on image " + std::to_string(image_id) +
         " has no `keypoints` field; OKS eval requires keypoints on every entry. There is no "
         "pycocotools-equivalent bbox-synthesis fallback for keypoints (unlike segm quirk J2).";
}
}  // namespace

bool KeypointsKind::extra_gt_ignore(const CocoAnnotation& a) const {
  // A stored count decides alone, even if the keypoints themselves disagree with it.
  if (a.num_keypoints) return *a.num_keypoints == 0;
  if (!a.keypoints) return true;
  const auto& k = *a.keypoints;
  // Visibility is the third value of each triple, and an incomplete triple at the end is not read:
  // with 7 values, only indices 2 and 5 are tested. An empty list counts as nothing visible.
  for (std::size_t j = 0; j + 2 < k.size(); j += 3)
    if (k[j + 2] > 0.0) return false;
  return true;
}

namespace {
// The keypoint record of a ground truth ("GT") or a detection ("DT"); one
// without keypoints is an invalid annotation.
template <class Record>
Result<similarity::KeypointRecord, EvalError> keypoint_record(const Record& a, const char* side) {
  // Being ignored is no excuse: a ground truth with no keypoints field passes `extra_gt_ignore` as
  // ignored, yet still fails here if its cell is computed.
  if (!a.keypoints) return err(EvalError::invalid_annotation(no_keypoints_message(side, a.id, a.image_id)));
  similarity::KeypointRecord r;
  r.keypoints = *a.keypoints;
  r.category_id = a.category_id;
  r.bbox = a.bbox;
  r.area = a.area;
  return r;
}
}  // namespace

Result<similarity::KeypointRecord, EvalError> gt_keypoint_record(const CocoAnnotation& a) {
  return keypoint_record(a, "GT");
}
Result<similarity::KeypointRecord, EvalError> dt_keypoint_record(const CocoDetection& d) {
  return keypoint_record(d, "DT");
}

Status<EvalError> KeypointsKind::similarity(Scratch& s, const PairInput& in, std::span<double> buf) const {
  const auto& anns = in.ctx->dataset->annotations();
  const auto& dets = in.ctx->detections->detections();
  s.gt.clear();
  s.dt.clear();
  // Ground truths are converted first, so when both sides have a bad record the ground truth's
  // error is the one returned.
  for (auto p : in.gt_positions) {
    TOLMARK_ASSIGN_OR_RETURN(auto item, gt_keypoint_record(anns[p]));
    s.gt.push_back(std::move(item));
  }
  // A record copies its keypoints, about a microsecond: a look at a stop
  // every 1,024, since one image can hold a hundred thousand.
  for (std::size_t j = 0; j < in.dt_positions.size(); ++j) {
    if (j % 1024 == 0 && j != 0) throw_if_cancelled();
    TOLMARK_ASSIGN_OR_RETURN(auto item, dt_keypoint_record(dets[in.dt_positions[j]]));
    s.dt.push_back(std::move(item));
  }
  // Tested only after both sides are converted, so a record without keypoints is reported even
  // when there is no table to fill.
  if (s.gt.empty() || s.dt.empty() || !has_table(*in.ctx)) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(similarity::MatrixView v, scratch_view(buf, s.gt.size(), s.dt.size()));
  // Stands in when no sigma table was given, so the kernel always receives a valid reference.
  static const SigmaTable kEmpty;
  return similarity::oks(sigmas ? *sigmas : kEmpty, s.gt, s.dt, v);
}

// ---------------------------------------------------------------------------
// Entry points

Result<EvalGrid, EvalError> evaluate_bbox(ThreadPool* pool, const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity) {
  return evaluate_with(pool, dataset, detections, params, parity, BboxKind{});
}

Result<EvalGrid, EvalError> evaluate_keypoints(ThreadPool* pool, const Dataset& dataset,
                                               const CocoDetections& detections, const EvaluateParams& params,
                                               ParityMode parity, const SigmaTable& sigmas) {
  // The kind keeps only a pointer to the caller's sigmas, which therefore must stay unchanged
  // while the evaluation runs.
  return evaluate_with(pool, dataset, detections, params, parity, KeypointsKind{&sigmas});
}

}  // namespace tolmark
