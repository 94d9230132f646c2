// Optimal LRP of one set of detections against one ground truth, per
// similarity kind, over all images and per slice of a partition. Each call
// evaluates once with the similarity matrices retained; `pool` (null: the
// calling thread) runs the evaluation and the categories, and the reports
// never depend on its worker count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/kinds.hpp"
#include "core/src/lrp/decompose.hpp"
#include "core/src/lrp/tau_search.hpp"
#include "core/src/partition/partition.hpp"

namespace tolmark {

// A refused config comes back as an invalid-config error before anything is evaluated, so check
// ok() before reading the report. per_class holds one entry per category, or a single entry with
// id -1 when config.use_cats is false. Detections past config.max_dets_per_image are not swept, so
// a match ranked below the cap can leave its ground truth missed.
Result<LrpReport, EvalError> compute_lrp_bbox(const Dataset& dataset, const CocoDetections& detections,
                                              const LrpConfig& config, ParityMode parity,
                                              ThreadPool* pool = nullptr);
// In strict parity a detection that carries only a box is scored by the mask rasterised from that
// box.
Result<LrpReport, EvalError> compute_lrp_segm(const Dataset& dataset, const CocoDetections& detections,
                                              const LrpConfig& config, ParityMode parity,
                                              ThreadPool* pool = nullptr);
// dilation_ratio has no default, so the caller has to choose it; to compare this report with a
// partitioned one, pass both calls the same value.
Result<LrpReport, EvalError> compute_lrp_boundary(const Dataset& dataset, const CocoDetections& detections,
                                                  const LrpConfig& config, ParityMode parity,
                                                  double dilation_ratio, ThreadPool* pool = nullptr);
// An empty sigma map gives the default 17-sigma table to every category.
Result<LrpReport, EvalError> compute_lrp_keypoints(const Dataset& dataset, const CocoDetections& detections,
                                                   const LrpConfig& config, ParityMode parity, SigmaTable sigmas,
                                                   ThreadPool* pool = nullptr);

// One slice's result, computed over that slice's images alone. A slice without images still gets
// its row, with 0 detections and its categories counted in report.n_empty_classes.
struct LrpSliceRow {
  PartitionSlice slice;
  LrpReport report;
  std::uint64_t n_images = 0;
  std::uint64_t n_detections = 0;  // detections on the slice's images, saturating
};

// Slices may overlap, so their counts need not add up to the overall ones. overall equals the
// report of the matching compute_lrp call, and an empty partition leaves slices empty.
struct PartitionedLrpResult {
  LrpReport overall;
  std::vector<LrpSliceRow> slices;  // partition order
  std::uint64_t overall_n_images = 0;
  // Covers the whole detection set, including detections on images the dataset lacks, so a slice
  // of all images can show a smaller number.
  std::uint64_t overall_n_detections = 0;
};

// Under strict parity a detection on an unknown image fails the call with InvalidAnnotation;
// corrected parity accepts it and counts it only in overall_n_detections. A refused config is
// reported ahead of such a detection.
Result<PartitionedLrpResult, EvalError> partitioned_lrp_bbox(const Dataset& dataset,
                                                             const CocoDetections& detections,
                                                             const LrpConfig& config, ParityMode parity,
                                                             const Partition& partition,
                                                             ThreadPool* pool = nullptr);
Result<PartitionedLrpResult, EvalError> partitioned_lrp_segm(const Dataset& dataset,
                                                             const CocoDetections& detections,
                                                             const LrpConfig& config, ParityMode parity,
                                                             const Partition& partition,
                                                             ThreadPool* pool = nullptr);
Result<PartitionedLrpResult, EvalError> partitioned_lrp_boundary(const Dataset& dataset,
                                                                 const CocoDetections& detections,
                                                                 const LrpConfig& config, ParityMode parity,
                                                                 const Partition& partition, double dilation_ratio,
                                                                 ThreadPool* pool = nullptr);
// As in the plain call, an empty sigma map selects the default table.
Result<PartitionedLrpResult, EvalError> partitioned_lrp_keypoints(const Dataset& dataset,
                                                                  const CocoDetections& detections,
                                                                  const LrpConfig& config, ParityMode parity,
                                                                  const Partition& partition, SigmaTable sigmas,
                                                                  ThreadPool* pool = nullptr);

}  // namespace tolmark
