// Partitioned summaries: one evaluation, summarized overall and once per
// slice of a partition over the slice's images, without matching again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/partition/partition.hpp"
#include "core/src/summarize/summarize.hpp"

namespace tolmark {

struct SliceSummary {
  PartitionSlice slice;
  Summary summary;
  std::uint64_t n_images = 0;      // ids in the slice
  std::uint64_t n_detections = 0;  // detections of its cells in area range 0
};

struct PartitionSummaries {
  Summary overall;
  std::vector<SliceSummary> slices;  // in the partition's order
  std::uint64_t overall_n_images = 0;
  std::uint64_t overall_n_detections = 0;
};

// Accumulates and summarizes the grid, then each slice's cells (the cells of
// images whose positions the slice holds), one slice at a time on the
// calling thread. `n_categories`, `n_area_ranges` and `n_images` are the
// axes the cells are read with; they must multiply to the grid's slot count.
// Empty `recall_thresholds` accumulate with the 101 defaults.
Result<PartitionSummaries, EvalError> summarize_partitioned(
    const EvalGrid& grid, std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
    const Partition& partition, std::span<const double> iou_thresholds, ParityMode mode,
    const StatPlan& plan, std::span<const double> recall_thresholds = {});

// The same, the partition's slices moved into the result instead of copied.
Result<PartitionSummaries, EvalError> summarize_partitioned(
    const EvalGrid& grid, std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
    Partition&& partition, std::span<const double> iou_thresholds, ParityMode mode, const StatPlan& plan,
    std::span<const double> recall_thresholds = {});

// The same with the grid's own axes.
Result<PartitionSummaries, EvalError> summarize_partitioned(const EvalGrid& grid,
                                                            const Partition& partition,
                                                            std::span<const double> iou_thresholds,
                                                            ParityMode mode, const StatPlan& plan);

}  // namespace tolmark
