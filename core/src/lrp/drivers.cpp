/*
 * Evaluates a dataset once with its similarity matrices kept, then reads LRP reports from that one
 * grid. The public entry points only pick a kernel and its options; the work runs inside the pool
 * when there is one. A plain call makes a single report over all images, while a partitioned call
 * makes an overall report and one more per slice by filtering images, without evaluating again.
 * Failures at any step return early as an EvalError, so no partial result comes back.
 */
#include "core/src/lrp/drivers.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/src/base/cancel.hpp"
#include "core/src/evaluate/entry.hpp"

namespace tolmark {
namespace {

// Runs `f` on `pool` (inside its workers, as the parallel kernel needs),
// or on the calling thread without one.
template <class F>
auto on_pool(ThreadPool* pool, F&& f) {
  // Both branches return what f returns, so callers see the same result type with or without a
  // pool.
  return pool ? pool->install(f) : f();
}

// The evaluation every LRP report of a call is read from.
Result<EvalGrid, EvalError> evaluate_retained(ThreadPool* pool, const Dataset& dataset,
                                              const CocoDetections& detections, const LrpConfig& config,
                                              ParityMode parity, const KindOptions& kind) {
  // Checked first, so a bad threshold fails before the costly evaluation starts.
  TOLMARK_RETURN_IF_ERROR(validate_tp_threshold(config));
  EvaluateParams params;
  // These thresholds serve the evaluation itself; the decomposition matches again from the raw
  // matrices at tp_threshold alone.
  params.iou_thresholds = config.iou_thresholds;
  // The decomposition reads the cells of the first area range only, and a
  // range's cells never depend on the others: the rest are not evaluated
  // (a quarter of the kernel's cell work with the four default rows).
  params.area_ranges = config.area_ranges.first(std::min<std::size_t>(1, config.area_ranges.size()));
  // The cap shapes the cells, so it also limits which detections the decomposition can see.
  params.max_dets_per_image = static_cast<std::size_t>(config.max_dets_per_image);
  // The same flag must reach make_lrp_context, or category indices would not line up with the
  // grid.
  params.use_cats = config.use_cats;
  // decompose_category reads each pair's matrix to match detections, so this has to be on whatever
  // the caller's config says.
  params.retain_iou = true;
  params.retain_meta = false;
  TOLMARK_ASSIGN_OR_RETURN(auto grid,
                           evaluate_instances(pool, dataset, detections, params, parity, kind, config.notices));
  // decompose_category skips a pair whose matrix is null without an error. Without this check, a
  // grid lacking matrices would yield records with ground truths counted and no detections at all.
  if (!grid.has_retained_ious())
    return err(EvalError::invalid_config("lrp: evaluate_with returned no retained_ious despite retain_iou=true"));
  return grid;
}

// Makes one report from an evaluation already done. A null filter covers all images; otherwise
// only the filtered images enter the records. The context is only read, so it can serve many calls
// in a row.
Result<LrpReport, EvalError> report_of(const LrpContext& ctx, ParityMode parity, const LrpConfig& config,
                                       const ImagePositionSet* filter, KernelKind kernel, ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(auto records, lrp_decompose(ctx, parity, config, filter, pool));
  return build_lrp_report(*ctx.dataset, std::move(records), config.use_cats, config.tau_grid.size(), kernel,
                          config.tp_threshold);
}

// The context points at the local grid, so the report has to be built before this function
// returns.
Result<LrpReport, EvalError> compute_lrp(const Dataset& dataset, const CocoDetections& detections,
                                         const LrpConfig& config, ParityMode parity, const KindOptions& kind,
                                         ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(const EvalGrid grid, evaluate_retained(pool, dataset, detections, config, parity, kind));
  const LrpContext ctx = make_lrp_context(grid, dataset, config.use_cats);
  return report_of(ctx, parity, config, nullptr, kind.kind, pool);
}

// Moves the whole computation onto the pool, so that the evaluation and the per-category map both
// start from inside a worker.
Result<LrpReport, EvalError> compute_lrp_on(const Dataset& dataset, const CocoDetections& detections,
                                            const LrpConfig& config, ParityMode parity, const KindOptions& kind,
                                            ThreadPool* pool) {
  return on_pool(pool, [&] { return compute_lrp(dataset, detections, config, parity, kind, pool); });
}

// Stays at the largest 64-bit value instead of wrapping round to zero.
void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

// Each slice costs a fresh matching and tau sweep but no new similarity work, because all reports
// share one grid. Slices are handled one after another; the parallelism lies within a report,
// across categories.
Result<PartitionedLrpResult, EvalError> partitioned_lrp_here(const Dataset& dataset,
                                                             const CocoDetections& detections,
                                                             const LrpConfig& config, ParityMode parity,
                                                             const Partition& partition, const KindOptions& kind,
                                                             ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(const EvalGrid grid, evaluate_retained(pool, dataset, detections, config, parity, kind));
  const LrpContext ctx = make_lrp_context(grid, dataset, config.use_cats);
  const std::size_t n_slices = partition.slices.size();
  std::vector<LrpReport> reports;
  reports.reserve(n_slices + 1);
  // The overall report goes in first, which puts the report of slice s at index s + 1.
  TOLMARK_ASSIGN_OR_RETURN(auto item, report_of(ctx, parity, config, nullptr, kind.kind, pool));
  reports.push_back(std::move(item));
  for (const PartitionSlice& s : partition.slices) {
    TOLMARK_ASSIGN_OR_RETURN(auto item, report_of(ctx, parity, config, &s.image_indices, kind.kind, pool));
    reports.push_back(std::move(item));
  }
  // The moves below index up to reports[n_slices], so the count must hold before they run.
  if (reports.size() != n_slices + 1)
    return err(EvalError::dimension_mismatch("lrp partition: expected " + std::to_string(n_slices + 1) +
                                             " reports (1 overall + " + std::to_string(n_slices) + " slices), got " +
                                             std::to_string(reports.size())));
  PartitionedLrpResult out;
  out.overall = std::move(reports[0]);
  // Counts every image of the dataset, including those without detections.
  out.overall_n_images = dataset.images().size();
  out.slices.reserve(n_slices);
  // With three slices, reports[0] is the overall one and rows 0, 1, 2 take reports 1, 2, 3. Rows
  // keep the partition's slice order.
  for (std::size_t s = 0; s < n_slices; ++s) {
    LrpSliceRow row;
    row.slice = copy_slice(partition.slices[s]);
    row.report = std::move(reports[s + 1]);
    // Taken from the slice's id list, so images without detections count here too.
    row.n_images = partition.slices[s].image_ids.size();
    out.slices.push_back(std::move(row));
  }
  // Maps an image id to its index, the form in which slices store their members.
  const ImageIndex index = image_index_map(dataset.images());
  // A lookup a slice for each detection, counted down to a checkpoint: a
  // million detections over a hundred slices are a hundred million lookups.
  CheckpointCountdown countdown(kCheckWork);
  // Counts the detections as given, before the per-image cap, so the totals can exceed what the
  // evaluation used. A detection on an unknown image adds to the overall total only. One on an
  // image held by two slices adds one to the overall total and one to each of those slices.
  for (const CocoDetection& d : detections.detections()) {
    countdown.spend(kRecordWork * (1 + out.slices.size()));
    saturating_increment(out.overall_n_detections);
    const auto it = index.find(d.image_id);
    if (it == index.end()) continue;
    for (LrpSliceRow& row : out.slices)
      if (!row.slice.image_indices.empty() && row.slice.image_indices.count(it->second))
        saturating_increment(row.n_detections);
  }
  return out;
}

// As compute_lrp_on does for a single report, this runs the evaluation and all slice reports in
// one pool entry.
Result<PartitionedLrpResult, EvalError> partitioned_lrp(const Dataset& dataset, const CocoDetections& detections,
                                                        const LrpConfig& config, ParityMode parity,
                                                        const Partition& partition, const KindOptions& kind,
                                                        ThreadPool* pool) {
  return on_pool(pool,
                 [&] { return partitioned_lrp_here(dataset, detections, config, parity, partition, kind, pool); });
}

// The sigma table is held by pointer, not copied, so it must outlive the evaluation that uses
// these options. Kernels that take neither setting leave the defaults: no table and a ratio of
// 0.02.
KindOptions kind_of(KernelKind k, const SigmaTable* sigmas = nullptr, double dilation_ratio = 0.02) {
  KindOptions o;
  o.kind = k;
  o.sigmas = sigmas;
  o.dilation_ratio = dilation_ratio;
  return o;
}

}  // namespace

Result<LrpReport, EvalError> compute_lrp_bbox(const Dataset& dataset, const CocoDetections& detections,
                                              const LrpConfig& config, ParityMode parity, ThreadPool* pool) {
  return compute_lrp_on(dataset, detections, config, parity, kind_of(KernelKind::Bbox), pool);
}
Result<LrpReport, EvalError> compute_lrp_segm(const Dataset& dataset, const CocoDetections& detections,
                                              const LrpConfig& config, ParityMode parity, ThreadPool* pool) {
  return compute_lrp_on(dataset, detections, config, parity, kind_of(KernelKind::Segm), pool);
}
// The null table is passed only to reach the ratio argument, which replaces the 0.02 default.
Result<LrpReport, EvalError> compute_lrp_boundary(const Dataset& dataset, const CocoDetections& detections,
                                                  const LrpConfig& config, ParityMode parity, double dilation_ratio,
                                                  ThreadPool* pool) {
  return compute_lrp_on(dataset, detections, config, parity, kind_of(KernelKind::Boundary, nullptr, dilation_ratio),
                     pool);
}
Result<LrpReport, EvalError> compute_lrp_keypoints(const Dataset& dataset, const CocoDetections& detections,
                                                   const LrpConfig& config, ParityMode parity, SigmaTable sigmas,
                                                   ThreadPool* pool) {
  // Here sigmas is a by-value parameter, so its address stays valid until this call returns, which
  // is after the report is complete.
  return compute_lrp_on(dataset, detections, config, parity, kind_of(KernelKind::Keypoints, &sigmas), pool);
}

Result<PartitionedLrpResult, EvalError> partitioned_lrp_bbox(const Dataset& dataset,
                                                             const CocoDetections& detections,
                                                             const LrpConfig& config, ParityMode parity,
                                                             const Partition& partition, ThreadPool* pool) {
  // The partition is borrowed for the call and applies only after the evaluation, which covers the
  // full dataset whatever the slices hold.
  return partitioned_lrp(dataset, detections, config, parity, partition, kind_of(KernelKind::Bbox), pool);
}
Result<PartitionedLrpResult, EvalError> partitioned_lrp_segm(const Dataset& dataset,
                                                             const CocoDetections& detections,
                                                             const LrpConfig& config, ParityMode parity,
                                                             const Partition& partition, ThreadPool* pool) {
  return partitioned_lrp(dataset, detections, config, parity, partition, kind_of(KernelKind::Segm), pool);
}
Result<PartitionedLrpResult, EvalError> partitioned_lrp_boundary(const Dataset& dataset,
                                                                 const CocoDetections& detections,
                                                                 const LrpConfig& config, ParityMode parity,
                                                                 const Partition& partition, double dilation_ratio,
                                                                 ThreadPool* pool) {
  // One dilation ratio applies to the overall report and all slices, since they share the
  // evaluation.
  return partitioned_lrp(dataset, detections, config, parity, partition,
                         kind_of(KernelKind::Boundary, nullptr, dilation_ratio), pool);
}
Result<PartitionedLrpResult, EvalError> partitioned_lrp_keypoints(const Dataset& dataset,
                                                                  const CocoDetections& detections,
                                                                  const LrpConfig& config, ParityMode parity,
                                                                  const Partition& partition, SigmaTable sigmas,
                                                                  ThreadPool* pool) {
  // The options point at this function's own copy of the table, which lives through the evaluation
  // and every slice report.
  return partitioned_lrp(dataset, detections, config, parity, partition, kind_of(KernelKind::Keypoints, &sigmas),
                         pool);
}

}  // namespace tolmark
