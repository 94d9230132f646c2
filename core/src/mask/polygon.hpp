// COCO polygon rasterization and mask union, pixel-exact with the reference
// evaluator's conversion (outline traced on a x5 grid, column-centre crossings
// turned into toggles of a column-major run list).
#pragma once

#include <cstdint>
#include <span>

#include "core/src/mask/ops/mod.hpp"
#include "core/src/mask/rle.hpp"

namespace tolmark::mask {

// One polygon, a flat [x0, y0, x1, y1, ...] list, at image size h x w.
// Validation, in order: odd length (OddLength), fewer than 3 vertices
// (TooFewVertices), the first NaN or infinite coordinate (NonFiniteCoordinate).
// h or w = 0 gives the shared empty runs. Otherwise the runs add up to h*w.
// Work and memory grow with the polygon's vertex count and the number of image
// columns its edges cross, never with the magnitude of its coordinates.
MaskResult<Rle> rasterize_polygon(std::span<const double> xy, std::uint32_t h, std::uint32_t w);

// The first failure of Rle::from_polygons' validation of `polygons`, in
// list order, or none.
MaskResult<Unit> validate_polygons(const PolygonList& polygons);

// One valid polygon's mask as push_foreground_with_extent would list it
// from rasterize_polygon(xy, h, w): the same list appended to `arena`, the
// same extent and area, without building the runs. h * w must stay within
// u32 (where rasterize_polygon cannot fail); 0 appends an empty list.
ExtentArea push_polygon_with_extent(IntervalArena& arena, std::span<const double> xy, std::uint32_t h,
                                    std::uint32_t w);

// Union of two run lists. For lists of equal total this is the reference
// merge; when one list is shorter, the pixels past its end count as
// background, so the result's total is the larger of the two. Zero-length
// runs anywhere are accepted. A run beyond u32 gives RunOutOfRange.
MaskResult<RunArray> rle_merge_pair(std::span<const std::uint32_t> a,
                                    std::span<const std::uint32_t> b);

}  // namespace tolmark::mask
