#include "core/src/evaluate/internal/mask_kinds.hpp"

#include <algorithm>
#include <string>

#include "core/src/evaluate/internal/evaluate.hpp"
#include "core/src/evaluate/internal/kinds.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/internal/cells_job.hpp"

namespace tolmark {

// ---------------------------------------------------------------------------
// Similarity objects

Status<EvalError> SegmCachedSimilarity::compute(std::span<const MaskRow> gts, std::span<const MaskRow> dts,
                                                similarity::MatrixView out) const {
  ScratchSlot<similarity::SegmScratch>::Lease lease(scratch_.local());
  return similarity::segm_iou_with(gts, dts, out, lease.get(), cache_.get());
}

std::unique_ptr<BoundaryCachedSimilarity> BoundaryCachedSimilarity::borrowed(BoundaryGtCache& cache,
                                                                             double dilation_ratio) {
  cache.ensure_ratio(dilation_ratio);
  return std::unique_ptr<BoundaryCachedSimilarity>(
      new BoundaryCachedSimilarity(CacheHandle<BoundaryGtCache>::borrowed(cache), dilation_ratio));
}

std::unique_ptr<BoundaryCachedSimilarity> BoundaryCachedSimilarity::shared(std::shared_ptr<BoundaryGtCache> cache,
                                                                           double dilation_ratio) {
  if (cache) cache->ensure_ratio(dilation_ratio);
  return std::unique_ptr<BoundaryCachedSimilarity>(
      new BoundaryCachedSimilarity(CacheHandle<BoundaryGtCache>::shared(std::move(cache)), dilation_ratio));
}

Status<EvalError> BoundaryCachedSimilarity::compute(std::span<const MaskRow> gts, std::span<const MaskRow> dts,
                                                    similarity::MatrixView out) const {
  ScratchSlot<similarity::BoundaryScratch>::Lease lease(scratch_.local());
  return similarity::boundary_iou_with(gts, dts, out, lease.get(), cache_.get(), ratio_);
}

// ---------------------------------------------------------------------------
// Kinds

namespace {

// Ground truths first, so that a ground-truth failure of a cell is the one
// reported. Without ground truth nothing is computed, so the detections are
// only checked: four in five of a result file's detections sit in such
// cells, and building no rows for them makes a 500,000-detection segm call
// on one thread 1.69 s against 1.75 s.
// The mask IoU kernel takes one-polygon ground truths unrasterised and
// writes their intervals straight from the outline's crossings.
Status<EvalError> cell_rows(MaskRowsScratch& s, const PairInput& in, bool segm) {
  const auto& anns = in.ctx->dataset->annotations();
  const ParityMode parity = in.ctx->parity;
  TOLMARK_RETURN_IF_ERROR(segm ? cell_gt_segm_rows(anns, in.gt_positions, *in.image, parity, s.gt)
                               : cell_gt_rles(anns, in.gt_positions, *in.image, parity, s.gt));
  if (in.ctx->crowd_unread)
    for (MaskRow& row : s.gt) row.crowd = false;
  const DetectionList& dets = in.ctx->detections->detections();
  if (s.gt.empty()) {
    s.dt.clear();
    return check_cell_dts(dets, in.dt_positions, *in.image, in.ctx->parity, s.check_runs);
  }
  TOLMARK_RETURN_IF_ERROR(cell_dt_rles(dets, in.dt_positions, *in.image, in.ctx->parity, s.dt, s.dt_runs));
  return Unit{};
}

}  // namespace

void SegmKind::prefetch_image(const std::vector<CocoAnnotation>& anns, std::span<const std::uint64_t> gt_positions,
                              const DetectionList& dets, std::span<const std::uint64_t> dt_positions) const {
  // A detection's record, segmentation and string sit in three blocks of
  // their own, a ground truth's record (its segmentation inside) and
  // polygons in two, one pointer leading to the next: each stage is asked for across the whole
  // image before the next one reads it, so their misses overlap rather than
  // stall one at a time (the checks of cells without ground truth, waiting
  // on each string, are 5.3% of a one-thread segm call, 7.5% without). The
  // lines of a string past the first four the processor's own prefetch finds
  // as the check walks them.
  for (const std::uint64_t p : gt_positions)
    if (p < anns.size()) __builtin_prefetch(&anns[p].segmentation);
  for (const std::uint64_t p : dt_positions) {
    if (p < dets.size() && dets[p].segmentation) __builtin_prefetch(&*dets[p].segmentation);
  }
  for (const std::uint64_t p : dt_positions) {
    if (p >= dets.size()) continue;
    const Segmentation* seg = dets[p].segmentation ? &*dets[p].segmentation : nullptr;
    const SegmentationRle* rle = seg != nullptr ? seg->rle() : nullptr;
    const RleText* text = rle != nullptr ? rle->counts.compressed() : nullptr;
    if (text == nullptr) continue;
    const char* c = text->data();
    const std::size_t lines = std::min<std::size_t>((text->size() + 63) / 64, 4);
    for (std::size_t l = 0; l < lines; ++l) __builtin_prefetch(c + 64 * l);
  }
  // A polygon's coordinates lie just before its head of counts.
  for (const std::uint64_t p : gt_positions) {
    if (p >= anns.size() || !anns[p].segmentation) continue;
    const PolygonList* polys = anns[p].segmentation->polygons();
    if (polys == nullptr || polys->storage() == nullptr) continue;
    const char* head = static_cast<const char*>(polys->storage());
    __builtin_prefetch(head);
    __builtin_prefetch(head - 64);
  }
}

Status<EvalError> SegmKind::similarity(Scratch& s, const PairInput& in, std::span<double> buf) const {
  TOLMARK_RETURN_IF_ERROR(cell_rows(s, in, true));
  if (s.gt.empty() || s.dt.empty()) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(similarity::MatrixView v, scratch_view(buf, s.gt.size(), s.dt.size()));
  if (cached != nullptr) return cached->compute(s.gt, s.dt, v);
  return similarity::segm_iou(s.gt, s.dt, v);
}

Status<EvalError> BoundaryKind::similarity(Scratch& s, const PairInput& in, std::span<double> buf) const {
  TOLMARK_RETURN_IF_ERROR(cell_rows(s, in, false));
  if (s.gt.empty() || s.dt.empty()) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(similarity::MatrixView v, scratch_view(buf, s.gt.size(), s.dt.size()));
  if (cached != nullptr) return cached->compute(s.gt, s.dt, v);
  return similarity::boundary_iou(s.gt, s.dt, v, dilation_ratio);
}

// ---------------------------------------------------------------------------
// Drivers

Result<EvalGrid, EvalError> evaluate_segm(ThreadPool* pool, const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity) {
  return evaluate_with(pool, dataset, detections, params, parity, SegmKind{});
}

Result<EvalGrid, EvalError> evaluate_segm_cached(ThreadPool* pool, const Dataset& dataset,
                                                 const CocoDetections& detections, const EvaluateParams& params,
                                                 ParityMode parity, const SegmCachedSimilarity& sim) {
  return evaluate_with(pool, dataset, detections, params, parity, SegmKind{&sim});
}

Result<EvalGrid, EvalError> evaluate_boundary(ThreadPool* pool, const Dataset& dataset,
                                              const CocoDetections& detections, const EvaluateParams& params,
                                              ParityMode parity, double dilation_ratio) {
  return evaluate_with(pool, dataset, detections, params, parity, BoundaryKind{nullptr, dilation_ratio});
}

Result<EvalGrid, EvalError> evaluate_boundary_cached(ThreadPool* pool, const Dataset& dataset,
                                                     const CocoDetections& detections, const EvaluateParams& params,
                                                     ParityMode parity, const BoundaryCachedSimilarity& sim) {
  return evaluate_with(pool, dataset, detections, params, parity, BoundaryKind{&sim, sim.dilation_ratio()});
}

}  // namespace tolmark
