// Mask IoU of one evaluation cell with the COCO crowd rule, computed on
// interval lists (never on rasters), and the per-dataset cache of
// ground-truth derivations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/mask/ops/mod.hpp"
#include "core/src/mask/rle.hpp"
#include "core/src/similarity/bbox.hpp"
#include "core/src/similarity/matrix.hpp"

namespace tolmark::similarity {

// A row with no dataset position: computed, never cached.
inline constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();

// One input mask of the mask and boundary kernels.
struct MaskRow {
  mask::Rle rle;          // the mask at its image's size
  std::int64_t id = 0;    // the annotation's (or detection's) id
  bool crowd = false;     // the annotation's iscrowd; false for detections
  // Ground truths: the annotation's position in its dataset, the key of the
  // ground-truth caches (ids may repeat, positions do not).
  std::uint64_t position = kNoPosition;
  // A ground truth of one polygon whose mask is not built (set only for the
  // mask IoU kernel): `rle` is then an empty run list at the image's size
  // and the kernel rasterises the polygon straight into its intervals.
  std::span<const double> polygon{};
  // Strict parity: runs past the image's h*w pixels are read as pixels, as
  // the reference's run arithmetic reads them (two masks of [0, 20000] on a
  // 100 x 100 image overlap at 1.0, [0, 20000] and [10000, 10000] at 0.5);
  // clipped to the image otherwise. Only the mask IoU kernel reads it.
  bool past_image = false;
};

// The kernel's reusable workspace; emptied at the start of every call, only
// its capacity carries over.
struct SegmScratch {
  std::vector<BoxRow> gt_boxes;
  std::vector<BoxRow> dt_boxes;
  std::vector<std::uint64_t> gt_areas;
  std::vector<std::uint64_t> dt_areas;
  mask::IntervalArena gt_intervals;
  mask::IntervalArena dt_intervals;
};

// Ground-truth derivations (foreground intervals, extent box with the crowd
// flag, area) by dataset position, behind a reader-writer lock. Entries depend
// on the mask alone and are never replaced; only `clear` removes them, and
// the end of an interruptible call reported stopped (cancel.hpp) removes
// those it added, so that a stopped call leaves the cache as it found it.
class SegmGtCache {
 public:
  struct Entry {
    std::vector<std::uint64_t> intervals;
    BoxRow box;
    std::uint64_t area = 0;
    std::uint32_t h = 0;  // the size the entry was derived at
    std::uint32_t w = 0;
    std::uint64_t call = 0;  // the call that derived it (0: none)
  };

  std::size_t size() const;
  void clear();

 private:
  friend Status<EvalError> segm_iou_with(std::span<const MaskRow>, std::span<const MaskRow>, MatrixView,
                                         SegmScratch&, SegmGtCache*);
  // The call that inserts next, noted for its end once per stretch of
  // inserts (write lock held; gt_cache_calls.hpp).
  void note_inserting_call(std::uint64_t call);
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t noted_call_ = 0;
};

// segm_iou_with with a fresh scratch and no cache.
Status<EvalError> segm_iou(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out);

// out[g, d] = |g ∩ d| / |g ∪ d|, or |g ∩ d| / |d| for a crowd ground truth;
// 0 when the intersection or the denominator is 0. Errors, before any work
// or lock: an output that is not G x D ("segm IoU output is {}x{}, expected
// {}x{}"), masks not all at the first ground truth's size ("segm IoU expects
// all RLEs at [{}, {}]; got [{}, {}]").
Status<EvalError> segm_iou_with(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out,
                                SegmScratch& scratch, SegmGtCache* cache);

// Whether the mask IoU (or boundary IoU, the lesser of two such
// quotients) can be `v`: an intersection count over a union or a crowd's
// detection area, never below the intersection, so [+0, 1] (the count
// casts to double round monotonically, and 1 is exact). Never NaN or -0.
bool mask_iou_value_possible(double v);

// Helpers shared with the boundary kernel.
namespace segm_detail {
BoxRow extent_box(const mask::MaskExtent& e, bool crowd);
// The first mask (ground truths, then detections) whose size differs from
// the first ground truth's, as the "{what} expects all RLEs at ..." error.
Status<EvalError> check_sizes(const char* what, std::span<const MaskRow> gts, std::span<const MaskRow> dts);
// a / b in f64, 0 when a or b is 0.
inline double ratio(std::uint64_t a, std::uint64_t b) {
  return (a == 0 || b == 0) ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
}
}  // namespace segm_detail

}  // namespace tolmark::similarity
