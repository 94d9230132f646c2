// Interval lists over column-major pixel indices, the form in which the
// similarity kernels compare masks and boundary bands without rasterizing.
//
// All helpers here clip a mask's runs to its image (unless asked to read
// them as they stand, below): pixels at index h*w or beyond do not exist, so
// run lists whose total exceeds h*w give intervals, extents and areas inside
// the image, and extents never reach past column w-1.
// For runs that add up to at most h*w (every well-formed mask) nothing is
// clipped and the area equals Rle::area().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/no_init.hpp"
#include "core/src/mask/rle.hpp"

namespace tolmark::mask {

// Several interval lists packed in two growable lists: `bounds` holds (start,
// end) pairs of half-open intervals, `ends` offsets into `bounds` (always
// beginning with 0), list i being bounds[ends[i] .. ends[i+1]]. Intervals of
// one list are ascending and disjoint; adjacent ones may touch. `bounds` is
// sized for a mask's most intervals and then written: its new elements are
// left unset (zeroing them costs a third as many instructions as filling them).
struct IntervalArena {
  NoInitVector<std::uint64_t> bounds;
  std::vector<std::uint64_t> ends{0};

  // Empties `bounds` and sets `ends` to [0], keeping capacity.
  void reset() {
    bounds.clear();
    ends.assign(1, 0);
  }
  // Number of lists held.
  std::size_t size() const { return ends.size() - 1; }
  // List i as flat (start, end) pairs.
  std::span<const std::uint64_t> list(std::size_t i) const {
    return {bounds.data() + ends[i], static_cast<std::size_t>(ends[i + 1] - ends[i])};
  }
  // The most recently appended list (empty when the arena holds none).
  std::span<const std::uint64_t> last() const {
    return size() == 0 ? std::span<const std::uint64_t>{} : list(size() - 1);
  }
  // Closes the list being built from the pairs pushed since the last close.
  void close_list() { ends.push_back(bounds.size()); }
};

// The smallest rectangle holding every foreground pixel; all zero for a mask
// without foreground.
struct MaskExtent {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const MaskExtent&, const MaskExtent&) = default;
};

struct ExtentArea {
  MaskExtent extent;
  std::uint64_t area = 0;

  // The extent of columns [col_lo, col_hi] and rows [row_lo, row_hi] holding
  // `area` (> 0) pixels.
  static ExtentArea of(std::uint64_t area, std::uint64_t col_lo, std::uint64_t col_hi, std::uint64_t row_lo,
                       std::uint64_t row_hi) {
    // Only runs read past h*w reach a column beyond u32; their extent stops
    // where its width still fits u32.
    constexpr std::uint64_t kLastColumn = UINT32_MAX - 1;
    col_lo = std::min(col_lo, kLastColumn);
    col_hi = std::min(col_hi, kLastColumn);
    ExtentArea out;
    out.area = area;
    out.extent.x0 = static_cast<std::uint32_t>(col_lo);
    out.extent.y0 = static_cast<std::uint32_t>(row_lo);
    out.extent.cols = static_cast<std::uint32_t>(col_hi - col_lo + 1);
    out.extent.rows = static_cast<std::uint32_t>(row_hi - row_lo + 1);
    return out;
  }
  // The extent of a flat interval list of a column-major h-row mask, from its
  // first start, its last end and the lowest and highest row offsets its
  // intervals reached from their columns' starts: an offset past the last
  // row means a run crossed into the next column, which takes every row.
  static ExtentArea of_list(std::uint64_t area, std::uint64_t first_start, std::uint64_t last_end, std::uint64_t h,
                            std::uint64_t row_lo, std::uint64_t row_hi) {
    if (row_hi >= h) {
      row_lo = 0;
      row_hi = h - 1;
    }
    return of(area, first_start / h, (last_end - 1) / h, row_lo, row_hi);
  }
};

// Appends one list: the mask's foreground runs as intervals (empty when h or w
// is 0). Zero-length runs yield nothing.
void push_foreground_intervals(IntervalArena& arena, const Rle& mask);

// Appends the same list and returns the extent and foreground area from the
// same pass. A column-spanning run covers rows 0..h-1 of the extent. With
// `past_image` the runs are read as they stand, pixels past h*w included
// (columns past w-1), as the reference's run arithmetic reads them; the
// list is still bounded by the runs, never by their lengths.
ExtentArea push_foreground_with_extent(IntervalArena& arena, const Rle& mask, bool past_image = false);

// The extent and area alone, without building any list.
ExtentArea mask_extent(const Rle& mask);

// Appends a prepared list (for instance a cached one) unchanged.
void push_intervals(IntervalArena& arena, std::span<const std::uint64_t> pairs);

// Number of pixel indices in both lists (each flat (start, end) pairs,
// ascending and disjoint).
std::uint64_t intersection_len(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// The boundary band of `mask` (foreground pixels within the dilation radius of
// background or of the image's border, Chebyshev distance) appended to `band`
// as exactly one list; returns its pixel count. Never fails: an empty mask or
// image appends an empty list, keeping list positions aligned with masks.
struct ErodeScratch;
std::uint64_t boundary_band(const Rle& mask, ErodeScratch& scratch, IntervalArena& band,
                            double ratio);

}  // namespace tolmark::mask
