#include "core/src/similarity/boundary.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/src/base/cancel.hpp"
#include "core/src/similarity/gt_cache_calls.hpp"

namespace tolmark::similarity {

void BoundaryGtCache::ensure_ratio(double ratio) {
  std::unique_lock lock(mu_);
  if (ratio_.has_value() && *ratio_ == ratio) return;
  const std::uint64_t call = current_call_id();
  if (call != 0 && ratio_.has_value()) {
    auto replaced = std::make_shared<Replaced>(Replaced{*ratio_, std::move(entries_)});
    replaced_by_ = call;
    at_call_end([this, call, replaced](bool stopped) {
      if (stopped) give_back(call, *replaced);
    });
  }
  entries_.clear();
  ratio_ = ratio;
}

void BoundaryGtCache::clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
  ratio_.reset();
  replaced_by_ = 0;
}

void BoundaryGtCache::note_inserting_call(std::uint64_t call) {
  similarity::note_inserting_call(mu_, entries_, noted_call_, call);
}

void BoundaryGtCache::give_back(std::uint64_t call, Replaced& replaced) {
  std::unique_lock lock(mu_);
  // Unless another ratio or a clear came since.
  if (replaced_by_ != call) return;
  entries_ = std::move(replaced.entries);
  ratio_ = replaced.ratio;
  replaced_by_ = 0;
}

std::size_t BoundaryGtCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::optional<double> BoundaryGtCache::dilation_ratio() const {
  std::shared_lock lock(mu_);
  return ratio_;
}

struct BoundaryCacheAccess {
  // Pushes the cached mask and band of `row` and returns true, under the read
  // lock, when an entry derived at `ratio` and at the row's size exists.
  static bool lookup(BoundaryGtCache& c, const MaskRow& row, double ratio, BoundaryScratch& s) {
    std::shared_lock lock(c.mu_);
    if (!c.ratio_.has_value() || !(*c.ratio_ == ratio)) return false;
    auto it = c.entries_.find(row.position);
    if (it == c.entries_.end() || it->second.h != row.rle.h() || it->second.w != row.rle.w()) return false;
    const BoundaryGtCache::Entry& e = it->second;
    s.gt_band_areas.push_back(e.band_area);
    mask::push_intervals(s.gt_mask_intervals, e.mask_intervals);
    mask::push_intervals(s.gt_band_intervals, e.band_intervals);
    return true;
  }

  // Inserts the lists just computed for `row` unless the position is taken
  // (the first insert wins) or the cache now holds another ratio.
  static void insert(BoundaryGtCache& c, const MaskRow& row, double ratio, const BoundaryScratch& s) {
    std::unique_lock lock(c.mu_);
    if (!c.ratio_.has_value()) {
      // Absent only when new or cleared, so nothing of another ratio is held.
      c.ratio_ = ratio;
    } else if (!(*c.ratio_ == ratio)) {
      return;
    }
    if (c.entries_.count(row.position) != 0) return;
    const std::uint64_t call = current_call_id();
    c.note_inserting_call(call);
    const auto m = s.gt_mask_intervals.last();
    const auto b = s.gt_band_intervals.last();
    c.entries_.emplace(row.position,
                       BoundaryGtCache::Entry{std::vector<std::uint64_t>(m.begin(), m.end()),
                                              std::vector<std::uint64_t>(b.begin(), b.end()),
                                              s.gt_band_areas.back(), row.rle.h(), row.rle.w(), call});
  }
};

namespace {

void close_empty(mask::IntervalArena& a) { a.close_list(); }

}  // namespace

Status<EvalError> boundary_iou_with(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out,
                                    BoundaryScratch& scratch, BoundaryGtCache* cache, double dilation_ratio) {
  if (!out.has_shape(gts.size(), dts.size()))
    return err(
        EvalError::dimension_mismatch(shape_mismatch_detail("boundary IoU", out, gts.size(), dts.size())));
  if (gts.empty() || dts.empty()) return Unit{};
  TOLMARK_RETURN_IF_ERROR(segm_detail::check_sizes("boundary IoU", gts, dts));

  BoundaryScratch& s = scratch;
  const std::size_t G = gts.size(), D = dts.size();
  // Extents and areas in one pass over the runs; the areas of masks that no
  // kept pair needs are zeroed below. Areas come from the same clipped runs
  // as the intervals, so intersections never exceed them.
  s.gt_boxes.clear();
  s.gt_mask_areas.clear();
  for (const MaskRow& r : gts) {
    const mask::ExtentArea ea = mask::mask_extent(r.rle);
    s.gt_boxes.push_back(segm_detail::extent_box(ea.extent, r.crowd));
    s.gt_mask_areas.push_back(ea.area);
  }
  s.dt_boxes.clear();
  s.dt_mask_areas.clear();
  for (const MaskRow& r : dts) {
    const mask::ExtentArea ea = mask::mask_extent(r.rle);
    s.dt_boxes.push_back(segm_detail::extent_box(ea.extent, false));
    s.dt_mask_areas.push_back(ea.area);
  }

  TOLMARK_RETURN_IF_ERROR(bbox_overlap_mask(s.gt_boxes, s.dt_boxes, out));

  // The pairs looked at, and each mask's band by its extent (an erosion
  // takes a few passes over its box: 15 us for a 50 x 50 mask, so one image
  // of 20,000 detections spends 0.3 s on bands), counted down to a look at
  // a stop, as the pair walk below.
  CheckpointCountdown countdown(kWorkPerCheck);
  auto band_work = [](const BoxRow& b) {
    return kRecordWork + static_cast<std::uint64_t>(8.0 * std::max(0.0, b.w) * std::max(0.0, b.h));
  };
  s.gt_needed.assign(G, 0);
  s.dt_needed.assign(D, 0);
  for (std::size_t g = 0; g < G; ++g) {
    countdown.spend(D);
    for (std::size_t d = 0; d < D; ++d)
      if (out(g, d) > 0.0) {
        s.gt_needed[g] = 1;
        s.dt_needed[d] = 1;
      }
  }

  s.gt_band_areas.clear();
  s.gt_mask_intervals.reset();
  s.gt_band_intervals.reset();
  for (std::size_t g = 0; g < G; ++g) {
    const MaskRow& row = gts[g];
    if (!s.gt_needed[g]) {
      s.gt_mask_areas[g] = 0;
      close_empty(s.gt_mask_intervals);
      s.gt_band_areas.push_back(0);
      close_empty(s.gt_band_intervals);
      continue;
    }
    if (row.crowd) {
      mask::push_foreground_intervals(s.gt_mask_intervals, row.rle);
      s.gt_band_areas.push_back(0);
      close_empty(s.gt_band_intervals);
      continue;
    }
    const bool cacheable = cache != nullptr && row.position != kNoPosition;
    if (cacheable && BoundaryCacheAccess::lookup(*cache, row, dilation_ratio, s)) continue;
    countdown.spend(band_work(s.gt_boxes[g]));
    mask::push_foreground_intervals(s.gt_mask_intervals, row.rle);
    s.gt_band_areas.push_back(mask::boundary_band(row.rle, s.erosion, s.gt_band_intervals, dilation_ratio));
    if (cacheable) BoundaryCacheAccess::insert(*cache, row, dilation_ratio, s);
  }

  s.dt_band_areas.clear();
  s.dt_mask_intervals.reset();
  s.dt_band_intervals.reset();
  for (std::size_t d = 0; d < D; ++d) {
    if (!s.dt_needed[d]) {
      s.dt_mask_areas[d] = 0;
      close_empty(s.dt_mask_intervals);
      s.dt_band_areas.push_back(0);
      close_empty(s.dt_band_intervals);
      continue;
    }
    const MaskRow& row = dts[d];
    countdown.spend(band_work(s.dt_boxes[d]));
    mask::push_foreground_intervals(s.dt_mask_intervals, row.rle);
    s.dt_band_areas.push_back(mask::boundary_band(row.rle, s.erosion, s.dt_band_intervals, dilation_ratio));
  }

  // Pairs and interval bounds walked, counted down to a look at a stop.
  for (std::size_t g = 0; g < G; ++g) {
    const bool crowd = gts[g].crowd;
    const auto gm = s.gt_mask_intervals.list(g);
    const auto gb = s.gt_band_intervals.list(g);
    const std::uint64_t ga = s.gt_mask_areas[g], gba = s.gt_band_areas[g];
    countdown.spend(D);
    for (std::size_t d = 0; d < D; ++d) {
      double& cell = out(g, d);
      if (!(cell > 0.0)) continue;
      const auto dm = s.dt_mask_intervals.list(d);
      countdown.spend(2 * (gm.size() + dm.size()));
      const std::uint64_t mi = mask::intersection_len(gm, dm);
      const std::uint64_t da = s.dt_mask_areas[d];
      if (crowd) {
        cell = segm_detail::ratio(mi, da);
        continue;
      }
      const double mask_iou = segm_detail::ratio(mi, ga + da - mi);
      const std::uint64_t bi = mask::intersection_len(gb, s.dt_band_intervals.list(d));
      const std::uint64_t dba = s.dt_band_areas[d];
      const double band_iou = segm_detail::ratio(bi, gba + dba - bi);
      cell = std::min(mask_iou, band_iou);
    }
  }
  return Unit{};
}

Status<EvalError> boundary_iou(std::span<const MaskRow> gts, std::span<const MaskRow> dts, MatrixView out,
                               double dilation_ratio) {
  BoundaryScratch scratch;
  return boundary_iou_with(gts, dts, out, scratch, nullptr, dilation_ratio);
}

}  // namespace tolmark::similarity
