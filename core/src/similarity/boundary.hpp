// Boundary IoU of one evaluation cell: for every pair the smaller of the mask
// IoU and the IoU of the two boundary bands; crowd ground truths by whole
// masks with the crowd rule. With a per-dataset cache of ground-truth bands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/mask/ops/erode.hpp"
#include "core/src/mask/ops/mod.hpp"
#include "core/src/similarity/bbox.hpp"
#include "core/src/similarity/matrix.hpp"
#include "core/src/similarity/segm.hpp"

namespace tolmark::similarity {

// The kernel's reusable workspace (a default-constructed one is empty with
// every arena reset); each call overwrites it, keeping capacity.
struct BoundaryScratch {
  mask::ErodeScratch erosion;
  std::vector<BoxRow> gt_boxes;
  std::vector<BoxRow> dt_boxes;
  std::vector<std::uint8_t> gt_needed;
  std::vector<std::uint8_t> dt_needed;
  std::vector<std::uint64_t> gt_mask_areas;
  std::vector<std::uint64_t> dt_mask_areas;
  std::vector<std::uint64_t> gt_band_areas;
  std::vector<std::uint64_t> dt_band_areas;
  mask::IntervalArena gt_mask_intervals;
  mask::IntervalArena dt_mask_intervals;
  mask::IntervalArena gt_band_intervals;
  mask::IntervalArena dt_band_intervals;
};

// Ground-truth bands by dataset position, valid for one dilation ratio.
// Every lookup and insert checks the recorded ratio under the lock, so an
// evaluation never reads or writes bands of another ratio: a call at a ratio
// other than the recorded one neither hits nor inserts (it still computes
// correctly), and a cache without a recorded ratio takes the first
// inserting call's.
class BoundaryGtCache {
 public:
  struct Entry {
    std::vector<std::uint64_t> mask_intervals;
    std::vector<std::uint64_t> band_intervals;
    std::uint64_t band_area = 0;
    std::uint32_t h = 0;  // the size the entry was derived at
    std::uint32_t w = 0;
    std::uint64_t call = 0;  // the call that derived it (0: none)
  };

  // Under the write lock: keeps everything when the recorded ratio equals
  // `ratio`, else drops every entry and records `ratio`. An interruptible
  // call reported stopped (cancel.hpp) gets the entries of the old ratio
  // back, as it takes out those it inserted: a stopped call leaves the
  // cache as it found it.
  void ensure_ratio(double ratio);
  // Drops every entry and forgets the ratio.
  void clear();
  std::size_t size() const;
  std::optional<double> dilation_ratio() const;

 private:
  friend struct BoundaryCacheAccess;
  struct Replaced {
    double ratio;
    std::unordered_map<std::uint64_t, Entry> entries;
  };
  // As SegmGtCache's (write lock held).
  void note_inserting_call(std::uint64_t call);
  void give_back(std::uint64_t call, Replaced& replaced);
  mutable std::shared_mutex mu_;
  std::optional<double> ratio_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t noted_call_ = 0;
  std::uint64_t replaced_by_ = 0;  // the call whose ratio replaced the entries
};

// boundary_iou_with with a fresh scratch and no cache.
Status<EvalError> boundary_iou(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out,
                               double dilation_ratio);

// Errors, before any work or lock: an output that is not G x D ("boundary
// IoU output is {}x{}, expected {}x{}"), masks not all at the first ground
// truth's size ("boundary IoU expects all RLEs at [{}, {}]; got [{}, {}]").
// Bands are computed only for masks in some pair whose extents overlap.
Status<EvalError> boundary_iou_with(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out,
                                    BoundaryScratch& scratch, BoundaryGtCache* cache, double dilation_ratio);

}  // namespace tolmark::similarity
