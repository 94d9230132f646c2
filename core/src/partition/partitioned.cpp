#include "core/src/partition/partitioned.hpp"

#include <limits>
#include <string>

#include "core/src/base/checked.hpp"
#include "core/src/accumulate/accumulate.hpp"

namespace tolmark {

namespace {

void sat_add(std::uint64_t& c, std::uint64_t v) { c = saturating_add(c, v); }

// The grid's cells restricted to the images flagged in `keep`, read in place.
class SliceCellSource final : public CellSource {
 public:
  SliceCellSource(const EvalGrid& grid, const std::vector<std::uint8_t>& keep) : grid_(grid), keep_(keep) {}
  std::size_t size() const override { return grid_.n_slots(); }
  void gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const override {
    out.clear();
    if (k >= grid_.n_categories() || a >= grid_.n_area_ranges()) return;
    grid_.for_each_cell(k, a, [&](std::size_t i, const PerImageEval& c) {
      if (i < keep_.size() && keep_[i]) out.push_back(GridCellSource::view(c));
    });
  }

 private:
  const EvalGrid& grid_;
  const std::vector<std::uint8_t>& keep_;
};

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

// Detections of the kept cells of area range 0 (all of them: keep = null).
std::uint64_t count_detections(const EvalGrid& grid, const std::vector<std::uint8_t>* keep) {
  std::uint64_t n = 0;
  if (grid.n_area_ranges() == 0) return 0;
  for (std::size_t k = 0; k < grid.n_categories(); ++k) {
    grid.for_each_cell(k, 0, [&](std::size_t i, const PerImageEval& c) {
      if (keep == nullptr || (i < keep->size() && (*keep)[i])) sat_add(n, c.n_dets());
    });
  }
  return n;
}

}  // namespace

Result<PartitionSummaries, EvalError> summarize_partitioned(
    const EvalGrid& grid, std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
    const Partition& partition, std::span<const double> iou_thresholds, ParityMode mode,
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

  PartitionSummaries out;
  {
    TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, accumulate(GridCellSource(grid), ap));
    TOLMARK_ASSIGN_OR_RETURN(out.overall, summarize_with_plan(plan, acc, iou_thresholds, mode));
  }
  out.overall_n_images = n_images;
  out.overall_n_detections = count_detections(grid, nullptr);

  out.slices.reserve(partition.slices.size());
  std::vector<std::uint8_t> keep(n_images, 0);
  for (const PartitionSlice& slice : partition.slices) {
    std::fill(keep.begin(), keep.end(), 0);
    for (std::uint64_t i : slice.image_indices)
      if (i < n_images) keep[static_cast<std::size_t>(i)] = 1;
    SliceSummary s;
    s.n_detections = count_detections(grid, &keep);
    TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, accumulate(SliceCellSource(grid, keep), ap));
    TOLMARK_ASSIGN_OR_RETURN(s.summary, summarize_with_plan(plan, acc, iou_thresholds, mode));
    s.slice = slice;
    s.n_images = slice.image_ids.size();
    out.slices.push_back(std::move(s));
  }
  return out;
}

Result<PartitionSummaries, EvalError> summarize_partitioned(const EvalGrid& grid,
                                                            const Partition& partition,
                                                            std::span<const double> iou_thresholds,
                                                            ParityMode mode, const StatPlan& plan) {
  return summarize_partitioned(grid, grid.n_categories(), grid.n_area_ranges(), grid.n_images(),
                               partition, iou_thresholds, mode, plan);
}

}  // namespace tolmark
