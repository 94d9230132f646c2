/*
 * The kernel fills a scratch workspace with an interval list, an extent box and a pixel area per
 * mask, lets a box overlap pass write the output first, and then replaces each positive cell with
 * the exact pixel ratio. Ground-truth derivations may come from a cache shared between threads,
 * which is read under a shared lock when it covers the whole call and filled under an exclusive
 * one otherwise. The three containers of a side run in parallel, so a mask's index must be the
 * same in each.
 */
#include "core/src/similarity/segm.hpp"

#include <cmath>

#include <memory>
#include <mutex>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/mask/polygon.hpp"
#include "core/src/similarity/gt_cache_calls.hpp"

namespace tolmark::similarity {

namespace segm_detail {

BoxRow extent_box(const mask::MaskExtent& e, bool crowd) {
  return BoxRow{static_cast<double>(e.x0), static_cast<double>(e.y0), static_cast<double>(e.cols),
                static_cast<double>(e.rows), static_cast<std::uint8_t>(crowd ? 1 : 0)};
}

// Reads gts[0] unconditionally, so gts must not be empty; dts may be.
Status<EvalError> check_sizes(const char* what, std::span<const MaskRow> gts, std::span<const MaskRow> dts) {
  const std::uint32_t h = gts[0].rle.h(), w = gts[0].rle.w();
  for (std::span<const MaskRow> side : {gts, dts}) {
    for (const MaskRow& r : side) {
      if (r.rle.h() == h && r.rle.w() == w) continue;
      std::string s = what;
      s += " expects all RLEs at [" + std::to_string(h) + ", " + std::to_string(w) + "]; got [" +
           std::to_string(r.rle.h()) + ", " + std::to_string(r.rle.w()) + "]";
      return err(EvalError::dimension_mismatch(std::move(s)));
    }
  }
  return Unit{};
}

}  // namespace segm_detail

std::size_t SegmGtCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void SegmGtCache::clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

void SegmGtCache::note_inserting_call(std::uint64_t call) {
  similarity::note_inserting_call(mu_, entries_, noted_call_, call);
}

namespace {

// An entry that can stand for `row`: a positioned row whose entry was
// derived at the row's size.
const SegmGtCache::Entry* usable(const std::unordered_map<std::uint64_t, SegmGtCache::Entry>& map,
                                 const MaskRow& row) {
  if (row.position == kNoPosition) return nullptr;
  auto it = map.find(row.position);
  if (it == map.end() || it->second.h != row.rle.h() || it->second.w != row.rle.w()) return nullptr;
  // Valid only while the caller holds the lock, as clear() would free the entry.
  return &it->second;
}

// The entry's box carries the crowd flag of the evaluation that filled it;
// the row's own flag holds (strict parity reads a federated crowd as none).
void push_entry(SegmScratch& s, const SegmGtCache::Entry& e, const MaskRow& row) {
  s.gt_boxes.push_back(e.box);
  // Only the scratch copy is changed, so a shared lock is enough here.
  s.gt_boxes.back().crowd = row.crowd ? 1 : 0;
  s.gt_areas.push_back(e.area);
  mask::push_intervals(s.gt_intervals, e.intervals);
}

void push_computed_gt(SegmScratch& s, const MaskRow& row) {
  // A polygon row has an empty run list, so decoding its runs would yield no foreground; the runs
  // still supply the image size.
  const mask::ExtentArea ea =
      row.polygon.empty() ? mask::push_foreground_with_extent(s.gt_intervals, row.rle, row.past_image)
                          : mask::push_polygon_with_extent(s.gt_intervals, row.polygon, row.rle.h(), row.rle.w());
  s.gt_boxes.push_back(segm_detail::extent_box(ea.extent, row.crowd));
  s.gt_areas.push_back(ea.area);
}

}  // namespace

Status<EvalError> segm_iou_with(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out,
                                SegmScratch& scratch, SegmGtCache* cache) {
  // Checked before the empty case, so a wrong shape is an error even with no rows on one side.
  if (!out.has_shape(gts.size(), dts.size()))
    return err(EvalError::dimension_mismatch(shape_mismatch_detail("segm IoU", out, gts.size(), dts.size())));
  if (gts.empty() || dts.empty()) return Unit{};
  TOLMARK_RETURN_IF_ERROR(segm_detail::check_sizes("segm IoU", gts, dts));

  SegmScratch& s = scratch;
  s.gt_boxes.clear();
  s.gt_areas.clear();
  s.gt_intervals.reset();
  if (cache == nullptr) {
    for (const MaskRow& row : gts) push_computed_gt(s, row);
  } else {
    bool all_present = true;
    {
      std::shared_lock lock(cache->mu_);
      // Nothing is pushed until every row is known to be cached; a partial push would leave rows
      // that the exclusive pass below adds again.
      for (const MaskRow& row : gts) {
        if (usable(cache->entries_, row) == nullptr) {
          all_present = false;
          break;
        }
      }
      if (all_present) {
        for (const MaskRow& row : gts) push_entry(s, *usable(cache->entries_, row), row);
      }
    }
    if (!all_present) {
      const std::uint64_t call = current_call_id();
      std::unique_lock lock(cache->mu_);
      // The shared lock was dropped before this one was taken, so another thread may have filled
      // or cleared entries in between and each row is looked up afresh. A position repeated within
      // gts can also hit the entry its first row inserted.
      for (const MaskRow& row : gts) {
        if (const SegmGtCache::Entry* e = usable(cache->entries_, row)) {
          push_entry(s, *e, row);
          continue;
        }
        push_computed_gt(s, row);
        // A position already holding an entry of another size keeps it:
        // entries are never replaced.
        if (row.position == kNoPosition || cache->entries_.count(row.position) != 0) continue;
        // The entry needs its own copy: the arena is reset by the next call that uses this
        // scratch.
        const auto list = s.gt_intervals.last();
        cache->note_inserting_call(call);
        cache->entries_.emplace(row.position,
                                SegmGtCache::Entry{std::vector<std::uint64_t>(list.begin(), list.end()),
                                                   s.gt_boxes.back(), s.gt_areas.back(), row.rle.h(),
                                                   row.rle.w(), call});
      }
    }
  }

  s.dt_boxes.clear();
  s.dt_areas.clear();
  s.dt_intervals.reset();
  // Each mask's intervals take a few microseconds: a look at a stop every
  // 512 masks.
  for (std::size_t d = 0; d < dts.size(); ++d) {
    if (d % 512 == 0 && d != 0) throw_if_cancelled();
    const MaskRow& row = dts[d];
    const mask::ExtentArea ea = mask::push_foreground_with_extent(s.dt_intervals, row.rle, row.past_image);
    s.dt_boxes.push_back(segm_detail::extent_box(ea.extent, false));
    s.dt_areas.push_back(ea.area);
  }

  // Extents can overlap where pixels do not, as with opposite diagonals of a 2 x 2 image, so a
  // positive cell is only a candidate. A cell left at 0 is final.
  TOLMARK_RETURN_IF_ERROR(bbox_overlap_mask(s.gt_boxes, s.dt_boxes, out));

  // Pairs and interval bounds walked, counted down to a look at a stop: one
  // image of thousands of masks a side takes seconds.
  CheckpointCountdown countdown(kWorkPerCheck);
  for (std::size_t g = 0; g < gts.size(); ++g) {
    const bool crowd = gts[g].crowd;
    const std::uint64_t ga = s.gt_areas[g];
    const auto gl = s.gt_intervals.list(g);
    // Charged for the whole row up front, so pairs skipped by the box test count as work too.
    countdown.spend(dts.size());
    for (std::size_t d = 0; d < dts.size(); ++d) {
      double& cell = out(g, d);
      if (!(cell > 0.0)) continue;
      const auto dl = s.dt_intervals.list(d);
      countdown.spend(gl.size() + dl.size());
      const std::uint64_t inter = mask::intersection_len(gl, dl);
      const std::uint64_t da = s.dt_areas[d];
      // Areas of 9 and 9 sharing 4 pixels give 4 / (9 + 9 - 4) = 0.2857, or 4 / 9 = 0.4444 for a
      // crowd.
      const std::uint64_t den = crowd ? da : ga + da - inter;
      cell = segm_detail::ratio(inter, den);
    }
  }
  return Unit{};
}

Status<EvalError> segm_iou(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out) {
  SegmScratch scratch;
  return segm_iou_with(gts, dts, out, scratch, nullptr);
}

// -0.0 passes v >= 0.0, hence the sign test; NaN fails both comparisons.
bool mask_iou_value_possible(double v) { return v >= 0.0 && v <= 1.0 && !std::signbit(v); }

}  // namespace tolmark::similarity
