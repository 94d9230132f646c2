// Panoptic label maps from 8-bit RGB PNG files, decoded, packed into ids
// and (for predictions) counted and checked in one pass over the rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/base/png.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/image.hpp"

namespace tolmark::panoptic {

// libpng's own buffers are held to 64 MiB; decoded images to 2^28 pixels
// (16384 x 16384, 1 GiB of ids), checked before anything is reserved.
PngLimits panoptic_png_limits();

// The header of an 8-bit RGB PNG, the decoder positioned at the first row;
// PngDecode ("image_id={}: read_info: {}") or NotRgb with the mode name.
Result<PngDecoder, PanopticError> read_png_info(std::int64_t image_id,
                                                std::span<const std::uint8_t> png);

// The PngDecode error of a failed row.
PanopticError next_row_error(std::int64_t image_id, const PngError& e);

// One image from its PNG bytes and declared segments. Ground truth keeps the
// declared areas (check_ground_truth); on the "dt" side a repeated id is refused before decoding,
// an undeclared colour where it occurs, a declared id without pixels after
// the last row, and areas are the pixel counts.
Result<PanopticImage, PanopticError> decode_panoptic_png(std::int64_t image_id,
                                                         std::span<const std::uint8_t> png,
                                                         std::span<const SegmentInfo> segments,
                                                         std::string_view side);

struct PngPairItem {
  std::int64_t image_id = 0;
  std::span<const std::uint8_t> gt_png;
  std::vector<SegmentInfo> gt_segments;
  std::span<const std::uint8_t> dt_png;
  std::vector<SegmentInfo> dt_segments;
};

struct DecodedPair {
  std::int64_t image_id = 0;
  PanopticImage gt;
  PanopticImage dt;
};

// Decodes every item's ground truth ("gt") then prediction ("dt"), on the
// pool when one is given; results in item order, or the failure of the
// lowest failing item.
Result<std::vector<DecodedPair>, PanopticError> decode_png_pair_job(
    std::span<const PngPairItem> items, ThreadPool* pool = nullptr);

}  // namespace tolmark::panoptic
