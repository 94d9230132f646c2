#include "core/src/partition/partitioned.hpp"

#include <limits>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/accumulate/accumulate.hpp"

namespace tolmark {

namespace {

void sat_add(std::uint64_t& c, std::uint64_t v) { c = saturating_add(c, v); }

std::span<const std::size_t> plan_ladder(const StatPlan& plan) {
  static const std::size_t kDetection[] = {1, 10, 100};
  static const std::size_t kKeypoints[] = {20};
  switch (plan.kind) {
    case StatPlan::Kind::Detection:
      return kDetection;
    case StatPlan::Kind::Keypoints:
      return kKeypoints;
    case StatPlan::Kind::Custom:
      break;
  }
  return plan.max_dets;
}

// Detections of each image's cells of area range 0.
std::vector<std::uint64_t> detections_per_image(const EvalGrid& grid) {
  std::vector<std::uint64_t> n(grid.n_images(), 0);
  if (grid.n_area_ranges() == 0) return n;
  CheckpointCountdown countdown(kCheckWork);
  for (std::size_t k = 0; k < grid.n_categories(); ++k)
    grid.for_each_cell(k, 0, [&](std::size_t i, const PerImageEval& c) {
      countdown.spend(kRecordWork);
      if (i < n.size()) sat_add(n[i], c.n_dets());
    });
  return n;
}

}  // namespace

namespace {

// `owned`, when given, is `partition` itself: its slices are moved into the
// result instead of copied.
Result<PartitionSummaries, EvalError> summarize_slices(
    const EvalGrid& grid, std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
    const Partition& partition, Partition* owned, std::span<const double> iou_thresholds, ParityMode mode,
    const StatPlan& plan, std::span<const double> recall_thresholds) {
  const unsigned __int128 want = static_cast<unsigned __int128>(n_categories) * n_area_ranges * n_images;
  if (want != grid.n_slots() || n_categories != grid.n_categories() ||
      n_area_ranges != grid.n_area_ranges() || n_images != grid.n_images()) {
    // The grid's own slot count is compared first; axes that multiply to it
    // but name other lengths cannot address its cells either.
    return err(slot_count_mismatch(grid.n_slots(), n_categories, n_area_ranges, n_images));
  }
  AccumulateParams ap;
  ap.iou_thresholds = iou_thresholds;
  ap.recall_thresholds = recall_thresholds.empty() ? default_recall_thresholds() : recall_thresholds;
  ap.max_dets = plan_ladder(plan);
  ap.n_categories = n_categories;
  ap.n_area_ranges = n_area_ranges;
  ap.n_images = n_images;
  // As the one-shot grid: strict fills recall thresholds as the reference
  // does, which differs from the corrected fill only on an unsorted list.
  ap.stop_at_first_unreached = mode == ParityMode::Strict;

  PartitionSummaries out;
  const std::vector<std::uint64_t> per_image = detections_per_image(grid);
  out.overall_n_images = n_images;
  for (std::uint64_t n : per_image) sat_add(out.overall_n_detections, n);

  // Each slice's summary comes from the one preparation of the grid, so it
  // costs what the slice's own detections do (20 slices of the COCO val
  // sized set: 32 ms each when every slice gathered and sorted its cells).
  std::vector<std::vector<std::uint64_t>> subsets;
  subsets.reserve(partition.slices.size());
  out.slices.reserve(partition.slices.size());
  std::vector<std::uint8_t> seen(n_images, 0);
  // A slice of 300,000 images is copied, listed and counted in about 40 ms:
  // a look every 4,096 of its images.
  CheckpointCountdown countdown(kCheckWork);
  for (std::size_t j = 0; j < partition.slices.size(); ++j) {
    const PartitionSlice& slice = partition.slices[j];
    SliceSummary s;
    s.n_images = slice.image_ids.size();
    std::vector<std::uint64_t>& images = subsets.emplace_back();
    images.reserve(slice.image_indices.size());
    for (std::uint64_t i : slice.image_indices) {
      countdown.spend(kRecordWork);
      images.push_back(i);
    }
    for (std::uint64_t i : images) {
      if (i >= n_images || seen[i]) continue;
      seen[i] = 1;
      sat_add(s.n_detections, per_image[i]);
    }
    for (std::uint64_t i : images)
      if (i < n_images) seen[i] = 0;
    s.slice = owned != nullptr ? std::move(owned->slices[j]) : copy_slice(slice);
    out.slices.push_back(std::move(s));
  }
  TOLMARK_RETURN_IF_ERROR(accumulate_image_subsets(
      grid, ap, subsets, [&](std::size_t j, const Accumulated& acc) -> Status<EvalError> {
        Summary& into = j == kWholeGrid ? out.overall : out.slices[j].summary;
        TOLMARK_ASSIGN_OR_RETURN(into, summarize_with_plan(plan, acc, iou_thresholds, mode));
        return Unit{};
      }));
  return out;
}

}  // namespace

Result<PartitionSummaries, EvalError> summarize_partitioned(
    const EvalGrid& grid, std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
    const Partition& partition, std::span<const double> iou_thresholds, ParityMode mode,
    const StatPlan& plan, std::span<const double> recall_thresholds) {
  return summarize_slices(grid, n_categories, n_area_ranges, n_images, partition, nullptr, iou_thresholds, mode,
                          plan, recall_thresholds);
}

Result<PartitionSummaries, EvalError> summarize_partitioned(
    const EvalGrid& grid, std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
    Partition&& partition, std::span<const double> iou_thresholds, ParityMode mode, const StatPlan& plan,
    std::span<const double> recall_thresholds) {
  return summarize_slices(grid, n_categories, n_area_ranges, n_images, partition, &partition, iou_thresholds,
                          mode, plan, recall_thresholds);
}

Result<PartitionSummaries, EvalError> summarize_partitioned(const EvalGrid& grid,
                                                            const Partition& partition,
                                                            std::span<const double> iou_thresholds,
                                                            ParityMode mode, const StatPlan& plan) {
  return summarize_partitioned(grid, grid.n_categories(), grid.n_area_ranges(), grid.n_images(),
                               partition, iou_thresholds, mode, plan);
}

}  // namespace tolmark
