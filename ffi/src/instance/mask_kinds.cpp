/*
 * Turns COCO segmentations into run-length masks and feeds them to the segmentation and boundary
 * IoU kernels. For a pair of ground-truth and detection lists, the similarity methods rebuild mask
 * rows in the scratch object, view the output buffer as a matrix and pass both to the kernel with
 * a cache pointer that may be null. The evaluate functions wrap these kinds and run them serially
 * or on a thread pool. A failed conversion ends the pair with an EvalError before any IoU is
 * computed.
 */
#include "ffi/src/instance/mask_kinds.hpp"

#include <string>

#include "core/src/evaluate/evaluate.hpp"
#include "core/src/evaluate/kinds.hpp"
#include "core/src/evaluate_parallel/evaluate_parallel.hpp"

namespace tolmark::ffi {

namespace {

std::string no_segmentation_message(const char* who, std::int64_t id, std::int64_t image_id) {
  return std::string(who) + " id=" + std::to_string(id) + " on image " + std::to_string(image_id) +
         " has no `segmentation` field; segm eval in corrected mode requires one on every entry. pycocotools "
         "synthesizes a bbox-rectangle polygon here (quirks J2/J6); pass `ParityMode::Strict` to opt into that "
         "behavior.";
}

// Lifts a mask-layer error into EvalError, so callers here can propagate one error type; a good
// value is moved out.
template <class T>
Result<T, EvalError> from_mask(mask::MaskResult<T> r) {
  if (!r.ok()) return err(EvalError::mask(std::move(r).error()));
  return std::move(r).value();
}

// Both lists of the pair, ground truths first, so a ground-truth error wins.
Status<EvalError> build_rows(std::vector<similarity::MaskRow>& gt, std::vector<similarity::MaskRow>& dt,
                             const PairInput& in) {
  // The positions in the pair index these dataset-wide lists, not a per-image list.
  const auto& anns = in.ctx->dataset->annotations();
  const auto& dets = in.ctx->detections->detections();
  // The scratch rows outlive a call, so they must be emptied first or the previous pair's masks
  // would be compared again.
  gt.clear();
  dt.clear();
  for (auto p : in.gt_positions) gt.push_back(TOLMARK_TRY(gt_segmentation_to_rle(anns[p], p, *in.image)));
  for (auto p : in.dt_positions) dt.push_back(TOLMARK_TRY(dt_segmentation_to_rle(dets[p], *in.image, in.ctx->parity)));
  return Unit{};
}

}  // namespace

Result<mask::Rle, EvalError> check_segmentation_size(const Segmentation& seg, std::uint32_t h, std::uint32_t w) {
  // Polygons carry no size of their own and are rasterized straight at the image size; only
  // run-length input needs the check below.
  if (const auto* polys = seg.polygons()) return from_mask(mask::Rle::from_polygons(*polys, h, w));
  const SegmentationRle& rle = *seg.rle();
  // The declared size is height first: for a 480 high, 640 wide image [480, 640] passes, while
  // [640, 480] fails despite the equal pixel count.
  if (rle.size[0] != h || rle.size[1] != w)
    return err(EvalError::dimension_mismatch("segmentation declares size [" + std::to_string(rle.size[0]) + ", " +
                                             std::to_string(rle.size[1]) + "] but image is [" + std::to_string(h) +
                                             ", " + std::to_string(w) + "]"));
  if (const std::string* s = rle.counts.compressed()) return from_mask(mask::Rle::from_coco_string(*s, h, w));
  return mask::Rle::from_shared(h, w, *rle.counts.runs());
}

Result<similarity::MaskRow, EvalError> gt_segmentation_to_rle(const CocoAnnotation& a, std::uint64_t position,
                                                              const ImageMeta& image) {
  if (!a.segmentation) return err(EvalError::invalid_annotation(no_segmentation_message("GT", a.id, image.id)));
  similarity::MaskRow row;
  row.rle = TOLMARK_TRY(check_segmentation_size(*a.segmentation, image.height, image.width));
  row.id = a.id;
  row.crowd = a.iscrowd;
  // Index into the dataset's annotations, as handed over by build_rows; detection rows leave this
  // field unset.
  row.position = position;
  return row;
}

Result<similarity::MaskRow, EvalError> dt_segmentation_to_rle(const CocoDetection& d, const ImageMeta& image,
                                                              ParityMode parity) {
  similarity::MaskRow row;
  row.id = d.id;
  row.crowd = false;
  if (d.segmentation) {
    row.rle = TOLMARK_TRY(check_segmentation_size(*d.segmentation, image.height, image.width));
    return row;
  }
  // Past this point the box stands in for the missing mask, which corrected mode refuses.
  if (parity == ParityMode::Corrected)
    return err(EvalError::invalid_annotation(no_segmentation_message("DT", d.id, image.id)));
  const double x = d.bbox[0], y = d.bbox[1], w = d.bbox[2], h = d.bbox[3];
  // Corners run from (x, y) down the left side and around: box [10, 20, 30, 40] gives (10,20),
  // (10,60), (40,60), (40,20).
  const std::vector<std::vector<double>> rect = {{x, y, x, y + h, x + w, y + h, x + w, y}};
  row.rle = TOLMARK_TRY(from_mask(mask::Rle::from_polygons(rect, image.height, image.width)));
  return row;
}

Status<EvalError> SegmKind::similarity(Scratch& s, const PairInput& in, std::span<double> buf) const {
  TOLMARK_TRY(build_rows(s.gt, s.dt, in));
  // With either side empty there are no pairs to score, so the call succeeds and leaves the buffer
  // untouched.
  if (s.gt.empty() || s.dt.empty()) return Unit{};
  similarity::MatrixView v = TOLMARK_TRY(scratch_view(buf, s.gt.size(), s.dt.size()));
  return similarity::segm_iou_with(s.gt, s.dt, v, s.segm, cache);
}

Status<EvalError> BoundaryKind::similarity(Scratch& s, const PairInput& in, std::span<double> buf) const {
  TOLMARK_TRY(build_rows(s.gt, s.dt, in));
  if (s.gt.empty() || s.dt.empty()) return Unit{};
  // The matrix has one row per ground truth and one column per detection, in the order of the
  // pair's positions.
  similarity::MatrixView v = TOLMARK_TRY(scratch_view(buf, s.gt.size(), s.dt.size()));
  return similarity::boundary_iou_with(s.gt, s.dt, v, s.boundary, cache, dilation_ratio);
}

Result<EvalGrid, EvalError> evaluate_segm(ThreadPool* pool, const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity,
                                          similarity::SegmGtCache* cache) {
  const SegmKind kind{cache};
  // A null pool selects the serial evaluator; both paths take the same kind and arguments.
  if (pool == nullptr) return evaluate_with(dataset, detections, params, parity, kind);
  return evaluate_parallel_with(pool, dataset, detections, params, parity, kind);
}

Result<EvalGrid, EvalError> evaluate_boundary(ThreadPool* pool, const Dataset& dataset,
                                              const CocoDetections& detections, const EvaluateParams& params,
                                              ParityMode parity, double dilation_ratio,
                                              similarity::BoundaryGtCache* cache) {
  // Must precede the evaluation, because the kind hands this cache and this ratio to the kernel
  // together for each pair.
  if (cache != nullptr) cache->ensure_ratio(dilation_ratio);
  const BoundaryKind kind{dilation_ratio, cache};
  if (pool == nullptr) return evaluate_with(dataset, detections, params, parity, kind);
  return evaluate_parallel_with(pool, dataset, detections, params, parity, kind);
}

}  // namespace tolmark::ffi
