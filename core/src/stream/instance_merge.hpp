// Reading instance partials into one accumulator: the strict rank check, the
// refusal of images that two blobs cover, and the cells, metadata, matrices
// and detections of every body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/stream/cell_key.hpp"
#include "core/src/stream/instance_partial.hpp"
#include "core/src/stream/partial_frame.hpp"

namespace tolmark {

// What a merge knows of the evaluator that receives it: its axes, the IoU
// threshold count, and the dataset's image ids ascending (image index order).
struct InstanceMergeShape {
  std::uint64_t n_categories = 0;
  std::uint64_t n_area_ranges = 0;
  std::uint64_t n_images = 0;
  std::uint64_t n_thresholds = 0;
  std::vector<std::int64_t> image_ids;

  static InstanceMergeShape of(const Dataset& dataset, const OwnedEvaluateParams& params);
};

// The header every blob of a merge must carry.
PartialExpectation instance_partial_expectation(const Dataset& dataset, const OwnedEvaluateParams& params,
                                                KernelKind kind, ParityMode parity);

struct InstanceMergeState {
  DetectionList retained_detections;
  std::unordered_map<std::int64_t, std::uint32_t, IdHash> image_owner;
  RankSet rank_set;
  // The storage of `cells`: large blocks instead of an allocation a cell.
  CellArena arena;
  // Each key once; blob by blob in reading order. No two blobs can share a
  // key (their images are disjoint), so a list serves where a table keyed
  // by cell would cost an allocation and a rehash share per cell.
  std::vector<std::pair<CellKey, PerImageEval>> cells;
  // Scratch of the body reader, reused blob to blob (its views are stale
  // between blobs).
  std::vector<PartialCellView> cell_views;
  std::unordered_map<CellKey, CellMeta, CellKeyHash> cell_meta;
  std::unordered_map<PairKey, OwnedMatrix<double>, PairKeyHash> retained_ious;
  std::uint64_t detections_seen = 0;
  std::int64_t detection_tally = 1;
  // The area rule of the first blob that had one, and its rank.
  std::optional<std::pair<PartialAreaRule, std::optional<std::uint32_t>>> area_rule;

  explicit InstanceMergeState(bool strict) : rank_set(strict) {}
};

// One blob's body into the accumulator (the frame and header are checked).
// Besides the layout, every record must lie inside the receiving grid and
// belong to an image that the blob itself lists: a blob that claims cells of
// other images is refused as an archive error.
Status<PartialMergeError> read_instance_partial_body(InstanceMergeState& state, const PartialHeader& header,
                                                     std::span<const std::uint8_t> body,
                                                     const InstanceMergeShape& shape);

// Opens, checks and reads every blob in order; the first failure ends it.
// With `rule_hashes` (the params hash under each area rule, by its code) a
// blob's params hash may be that of any rule, and blobs read under two rules
// are refused, naming their ranks and what makes them agree. With `params`
// (the settings `expect` was made from) a params hash mismatch names the
// setting that differs and the blob's rank.
Status<EvalError> merge_instance_blobs(InstanceMergeState& state,
                                       std::span<const std::span<const std::uint8_t>> blobs,
                                       const PartialExpectation& expect, const InstanceMergeShape& shape,
                                       std::span<const Digest32> rule_hashes = {},
                                       const OwnedEvaluateParams* params = nullptr);

// Record conversions of retained detections.
PartialDetectionRecord detection_record(const CocoDetection& d);
CocoDetection coco_detection(PartialDetectionRecord&& r);

// Frames an archived instance body; an archive failure becomes
// PartialWireFormat with "its body could not be written: …".
Result<std::vector<std::uint8_t>, EvalError> write_instance_partial(const PartialHeader& header,
                                                                    const InstancePartialBody& body);

}  // namespace tolmark
