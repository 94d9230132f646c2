// Boundary panoptic quality: a candidate pair's value is the smaller of its
// mask IoU and its Boundary IoU, the IoU of the two segments' bands (the
// pixels within d of a pixel outside the segment, d a fraction of the
// image diagonal).
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/mask/ops/erode.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/id_lookup.hpp"
#include "panoptic/src/image.hpp"
#include "panoptic/src/kernel.hpp"

namespace tolmark::panoptic {

// Band data of one image. Membership is kept apart from the ids, so every
// u32 value, 4294967295 included, is a usable segment id: a pixel's band
// value is its label when `member` is 1 (a band pixel or a void pixel) and
// "outside every band" when it is 0.
struct BoundaryBands {
  std::vector<std::uint8_t> member;  // one per pixel, row-major
  std::vector<std::uint32_t> ids;    // declared ids, ascending
  std::vector<std::uint64_t> areas;  // band pixels of ids[k]
  std::uint64_t area_of(std::uint32_t id) const;
};

// The reusable workspace of one side; buffers keep their capacity between
// images, results never alias it.
struct BandScratch {
  IdLookup positions;
  std::vector<std::uint32_t> code_positions;
  std::vector<std::uint64_t> counts;
  struct Box {
    std::uint32_t r0, c0, r1, c1;
  };
  std::vector<Box> boxes;
  mask::ErodeScratch erode;
};

// The band distance: round-half-even(ratio * diagonal), never below 1.
std::uint32_t band_distance(double dilation_ratio, std::uint32_t height, std::uint32_t width);

// Bands of every declared segment of `image` at distance d; each segment is
// eroded inside its own bounding box.
BoundaryBands boundary_bands(const PanopticImage& image, std::uint32_t d, BandScratch& scratch);

// match_segments with the band data of both images attached.
Result<SegmentMatching, PanopticError> match_segments_boundary(
    std::int64_t image_id, const PanopticImage& gt, const PanopticImage& dt, BandScratch& gt_scratch,
    BandScratch& dt_scratch, double threshold, double dilation_ratio);

}  // namespace tolmark::panoptic
