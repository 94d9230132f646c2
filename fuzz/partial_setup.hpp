// The fixed evaluation that the instance-partial target merges blobs into,
// shared with the seed writer: a small ground truth of three images (boxes,
// polygons, an RLE, keypoints), a detection batch for the seeds, and the
// header a blob must carry to reach the body reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/stream/instance_partial.hpp"
#include "core/src/stream/instance_merge.hpp"
#include "core/src/stream/partial_frame.hpp"
#include "core/src/stream/streaming_merge.hpp"

namespace tolmark::fuzz {

inline constexpr const char* kPartialGt = R"({
 "images": [{"id": 1, "width": 40, "height": 30}, {"id": 2, "width": 40, "height": 30},
            {"id": 7, "width": 20, "height": 20}],
 "categories": [{"id": 1, "name": "a"}, {"id": 3, "name": "b"}],
 "annotations": [
  {"id": 1, "image_id": 1, "category_id": 1, "bbox": [2, 3, 10, 12], "area": 120, "iscrowd": 0,
   "segmentation": [[2, 3, 12, 3, 12, 15, 2, 15]],
   "keypoints": [3, 4, 2, 5, 6, 2, 8, 8, 1], "num_keypoints": 3},
  {"id": 2, "image_id": 1, "category_id": 3, "bbox": [20, 5, 8, 8], "area": 64, "iscrowd": 0,
   "segmentation": [[20, 5, 28, 5, 28, 13]], "keypoints": [21, 6, 2, 0, 0, 0, 25, 9, 2], "num_keypoints": 2},
  {"id": 3, "image_id": 2, "category_id": 1, "bbox": [0, 0, 40, 30], "area": 1200, "iscrowd": 1,
   "segmentation": {"size": [30, 40], "counts": [0, 600, 600]},
   "keypoints": [0, 0, 0, 0, 0, 0, 0, 0, 0], "num_keypoints": 0},
  {"id": 4, "image_id": 2, "category_id": 1, "bbox": [5, 5, 6, 6], "area": 36, "iscrowd": 0,
   "segmentation": [[5, 5, 11, 5, 11, 11, 5, 11]], "keypoints": [6, 6, 2, 7, 7, 2, 9, 9, 2], "num_keypoints": 3}
 ]})";

inline constexpr const char* kPartialDetections = R"([
 {"image_id": 1, "category_id": 1, "score": 0.9, "bbox": [2, 3, 10, 11],
  "segmentation": [[2, 3, 12, 3, 12, 14, 2, 14]], "keypoints": [3, 4, 1, 5, 6, 1, 8, 8, 1]},
 {"image_id": 1, "category_id": 3, "score": 0.4, "bbox": [19, 5, 8, 9],
  "segmentation": {"size": [30, 40], "counts": [590, 9, 21, 9, 571]}, "keypoints": [21, 6, 1, 0, 0, 0, 25, 9, 1]},
 {"image_id": 2, "category_id": 1, "score": 0.7, "bbox": [5, 6, 6, 5],
  "segmentation": [[5, 6, 11, 6, 11, 11, 5, 11]], "keypoints": [6, 6, 1, 7, 7, 1, 9, 9, 1]},
 {"image_id": 7, "category_id": 3, "score": 0.2, "bbox": [1, 1, 3, 3],
  "segmentation": [[1, 1, 4, 1, 4, 4]], "keypoints": [1, 1, 1, 2, 2, 1, 3, 3, 1]}
])";

inline const Dataset& partial_dataset() {
  static const Dataset ds = *Dataset::from_coco_json(kPartialGt);
  return ds;
}

// The first input byte of the target: similarity kind in bits 0-1, strict
// parity in bit 2, retained IoUs in bit 3, whole blobs (instead of bodies to
// frame) in bit 4, a second blob in bit 5.
struct PartialFlags {
  KernelKind kind;
  ParityMode parity;
  bool retain_iou;
  bool raw_blobs;
  bool two_blobs;

  static PartialFlags of(std::uint8_t b) {
    return {static_cast<KernelKind>(b & 3), (b & 4) ? ParityMode::Strict : ParityMode::Corrected,
            (b & 8) != 0, (b & 16) != 0, (b & 32) != 0};
  }
};

// Three keypoints a record, per category.
inline SigmaTable partial_sigmas() { return {{1, {0.05, 0.06, 0.07}}, {3, {0.08, 0.05, 0.06}}}; }

inline std::uint64_t merge_cap(KernelKind kind) { return kind == KernelKind::Keypoints ? 20 : 100; }

inline InstanceMergeRequest merge_request(const PartialFlags& f, std::vector<std::vector<std::uint8_t>> blobs) {
  InstanceMergeRequest r{std::move(blobs), std::string(kernel_kind_name(f.kind)), partial_dataset(), {}};
  r.sigmas = partial_sigmas();
  r.max_dets_per_image = merge_cap(f.kind);
  r.parity_mode = f.parity;
  r.retain_iou = f.retain_iou;
  // A merge charges nothing against the budget; keep it small anyway.
  r.memory_budget_bytes = std::uint64_t{1} << 26;
  return r;
}

// The header a merge with `f` accepts, with `rank`.
inline PartialHeader expected_header(const PartialFlags& f, std::optional<std::uint32_t> rank) {
  const OwnedEvaluateParams p = merge_params(f.kind, merge_cap(f.kind), true, f.retain_iou);
  const PartialExpectation e = instance_partial_expectation(partial_dataset(), p, f.kind, f.parity);
  PartialHeader h;
  h.paradigm_kind = e.paradigm_kind;
  h.kernel_kind = e.kernel_kind;
  h.parity_mode = e.parity_mode;
  h.rank_id = rank;
  h.dataset_hash = e.dataset_hash;
  h.params_hash = e.params_hash;
  h.shape_fingerprint = e.shape_fingerprint;
  return h;
}

}  // namespace tolmark::fuzz
