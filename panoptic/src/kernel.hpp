// The per-image kernel of panoptic quality: segment matching through a
// pixel-intersection table, and the per-category counts of one image.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/evaluate/params.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/id_lookup.hpp"
#include "panoptic/src/image.hpp"

namespace tolmark::panoptic {

struct BoundaryBands;

// The largest intersection table one image pair may ask for: (n_gt + 1) *
// n_dt cells of 8 bytes, 2^25 cells = 256 MiB. A ground truth may declare
// segments that cover no pixel, so the declared counts alone can ask for
// far more than any real image needs (COCO images hold under 100 segments).
inline constexpr std::uint64_t MAX_OVERLAP_CELLS = std::uint64_t{1} << 25;

struct SegmentMatch {
  std::int64_t category_id = 0;
  double iou = 0.0;
  std::uint32_t gt_id = 0;
  std::uint32_t dt_id = 0;
  friend bool operator==(const SegmentMatch&, const SegmentMatch&) = default;
};

struct PanopticClassCounts {
  double iou_sum = 0.0;
  std::uint64_t n_tp = 0;
  std::uint64_t n_fp = 0;
  std::uint64_t n_fn = 0;
  PanopticClassCounts& operator+=(const PanopticClassCounts& o) {
    iou_sum += o.iou_sum;
    n_tp += o.n_tp;
    n_fp += o.n_fp;
    n_fn += o.n_fn;
    return *this;
  }
  friend bool operator==(const PanopticClassCounts&, const PanopticClassCounts&) = default;
};

using ClassCountsMap = std::unordered_map<std::int64_t, PanopticClassCounts, IdHash>;

// Pixel intersections of one image pair. Counters are 64-bit so that no
// cell wraps, whatever the image size.
struct SegmentOverlap {
  // (n_gt + 1) rows x n_dt columns; row n_gt counts ground-truth void.
  std::vector<std::uint64_t> table;
  std::vector<std::uint32_t> gt_ids;  // ascending; position = row
  std::vector<std::uint32_t> dt_ids;  // ascending; position = column
  IdLookup gt_rows;                   // id -> row, 0 -> n_gt
  IdLookup dt_cols;                   // id -> column
  std::uint32_t n_gt = 0;
  std::uint32_t n_dt = 0;
};

struct SegmentMatching {
  std::vector<SegmentMatch> matches;  // by (gt_id, dt_id) ascending
  std::vector<std::uint32_t> unmatched_gt;
  std::vector<std::uint32_t> unmatched_dt;
  SegmentOverlap overlap;
  std::int64_t image_id = 0;
};

// Matches the segments of one image pair: same category, IoU with ground
// truth void taken out of the union strictly above `threshold`, crowd ground
// truth never matched, greedy in ascending (gt id, dt id). With band data
// (both or neither) the value compared is min(mask IoU, boundary IoU).
Result<SegmentMatching, PanopticError> match_segments(std::int64_t image_id,
                                                      const PanopticImage& gt,
                                                      const PanopticImage& dt,
                                                      const BoundaryBands* gt_bands,
                                                      const BoundaryBands* dt_bands,
                                                      double threshold);

// (n_gt + 1) * n_dt, refused (InvalidInput) when it overflows or passes
// MAX_OVERLAP_CELLS; checked before anything is allocated for a pair.
Result<std::uint64_t, PanopticError> overlap_cells(std::int64_t image_id, std::uint64_t n_gt,
                                                   std::uint64_t n_dt);

// The cell of (gt id, dt id); 0 when either has no row or column. Ground
// truth id 0 reads the void row.
std::uint64_t segment_index_lookup(const SegmentOverlap& overlap, std::uint32_t gt_id,
                                   std::uint32_t dt_id);

// Per-category true positives, false negatives and false positives of one
// image; a prediction lying more than half on void or same-category crowd
// pixels is ignored. Strict parity uses the last listed crowd segment of a
// category (PanopticImage::strict_crowd), corrected parity all of them.
ClassCountsMap image_class_counts(const PanopticImage& gt, const PanopticImage& dt,
                                  const SegmentMatching& matching, ParityMode parity);

}  // namespace tolmark::panoptic
