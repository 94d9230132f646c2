#include "core/src/tide/assignment.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/src/base/cancel.hpp"
#include "core/src/matching/matching.hpp"
#include "core/src/parity/ordering.hpp"
#include "core/src/parity/parity.hpp"
#include "core/src/similarity/bbox.hpp"
#include "core/src/similarity/matrix.hpp"
#include "core/src/tide/cross_class.hpp"

namespace tolmark {

DtOutcome classify_false_positive(double s, double c, double t_f, double t_b) {
  if (s >= t_f) return DtOutcome::Dupe;
  if (c >= t_f) return DtOutcome::Cls;
  if (s >= t_b && s >= c) return DtOutcome::Loc;
  if (c >= t_b) return DtOutcome::Both;
  return DtOutcome::Bkg;
}

namespace {

// Past this many keys an image's sort goes in pieces.
constexpr std::size_t kLongSort = std::size_t{1} << 16;

// The reusable buffers of one image's category matches.
struct Scratch {
  std::vector<std::size_t> cat_gts;   // local indices of the category's ground truths
  std::vector<std::size_t> cat_dts;   // positions in the image's detection order
  std::vector<similarity::BoxRow> gt_rows, dt_rows;
  std::vector<double> iou;
  std::vector<std::uint8_t> ignore, crowd;
  std::vector<double> scores;
  std::vector<std::uint8_t> matched, ignored, found;  // by position / by local index
  std::vector<std::pair<std::int64_t, std::size_t>> gt_keys, dt_keys;  // (category, index)
  std::vector<std::uint64_t> packed;
  std::vector<std::int64_t> gt_cats;  // per local index
  std::vector<std::size_t> order, order_scratch;
  std::vector<double> order_scores;
};

// `keys` (category, index), indices distinct, in ascending order. Packed in
// one word when both fit 32 bits, which sorts without indirection: the
// pair sort is otherwise about 2.5 ms of the 1,000-image generated set.
// The indices are distinct, so any sort gives the one order: a long list is
// sorted in blocks and merged, with a look at a stop between (one image of
// a million detections takes a tenth of a second to sort).
template <class T>
void sort_distinct(std::vector<T>& v) {
  if (v.size() > kLongSort)
    stable_sort_in_pieces(v, std::less<T>());
  else
    std::sort(v.begin(), v.end());
}

void sort_keys(std::vector<std::pair<std::int64_t, std::size_t>>& keys, std::vector<std::uint64_t>& packed) {
  bool fits = true;
  for (const auto& [c, i] : keys) fits &= c >= INT32_MIN && c <= INT32_MAX && i <= UINT32_MAX;
  if (!fits) {
    sort_distinct(keys);
    return;
  }
  packed.clear();
  for (const auto& [c, i] : keys)
    packed.push_back(std::uint64_t{static_cast<std::uint32_t>(c) ^ 0x80000000u} << 32 | i);
  sort_distinct(packed);
  for (std::size_t x = 0; x < packed.size(); ++x)
    keys[x] = {static_cast<std::int32_t>(static_cast<std::uint32_t>(packed[x] >> 32) ^ 0x80000000u),
               static_cast<std::size_t>(packed[x] & 0xFFFFFFFFu)};
}

// Box match at t_f (a crowd region by the crowd overlap) of the ground truths
// `s.cat_gts` (local indices, ascending)
// and detections `s.cat_dts` (positions in the image's order, ascending) of
// one image, both non-empty; marks matched and ignored detections and found
// ground truths.
Status<EvalError> match_category(const std::vector<CocoAnnotation>& anns, const DetectionList& dets,
                                 std::span<const std::uint64_t> gts, std::span<const std::size_t> order, double t_f,
                                 Scratch& s) {
  const std::size_t G = s.cat_gts.size(), D = s.cat_dts.size();
  s.gt_rows.clear();
  s.dt_rows.clear();
  s.ignore.clear();
  s.crowd.clear();
  s.scores.clear();
  for (std::size_t g : s.cat_gts) {
    const CocoAnnotation& a = anns[gts[g]];
    // A crowd region is overlapped as COCO overlaps it, by the share of the
    // detection inside it: what lies within one is matched to it and so
    // ignored, as at every COCO threshold, rather than left unmatched and
    // blamed on it as a duplicate (293 of 6,745 false positives of generated
    // detections on COCO ground truth).
    s.gt_rows.push_back({a.bbox[0], a.bbox[1], a.bbox[2], a.bbox[3], static_cast<std::uint8_t>(a.iscrowd ? 1 : 0)});
    s.ignore.push_back(a.iscrowd || a.ignore.value_or(false));
    s.crowd.push_back(a.iscrowd);
  }
  for (std::size_t d : s.cat_dts) {
    const CocoDetection& x = dets[order[d]];
    s.dt_rows.push_back({x.bbox[0], x.bbox[1], x.bbox[2], x.bbox[3], 0});
    s.scores.push_back(x.score);
  }
  // Cleared in pieces of 8 MiB with a look at a stop between: one crowded
  // image's matrix is a gigabyte.
  assign_in_pieces(s.iou, G * D, std::size_t{1} << 20);
  if (D > 0) TOLMARK_RETURN_IF_ERROR(similarity::bbox_iou(s.gt_rows, s.dt_rows, similarity::MatrixView::row_major(s.iou.data(), G, D)));
  const double thr[1] = {t_f};
  TOLMARK_ASSIGN_OR_RETURN(auto m, greedy_match(SimilarityView::row_major(s.iou.data(), G, D), s.ignore, s.crowd,
                                    argsort_desc_stable(s.scores), thr));
  for (std::size_t p = 0; p < D; ++p) {
    const std::size_t pos = s.cat_dts[m.dt_order[p]];
    if (m.dt_to_gt(0, p) >= 0) s.matched[pos] = 1;
    if (m.dt_ignore(0, p)) s.ignored[pos] = 1;
  }
  for (std::size_t j = 0; j < G; ++j) {
    const std::size_t cell = m.gt_order[j];
    if (m.gt_to_dt(0, j) >= 0 && !s.ignore[cell]) s.found[s.cat_gts[cell]] = 1;
  }
  return Unit{};
}

}  // namespace

Result<ErrorAssignment, EvalError> assign_errors(const Dataset& dataset, const CocoDetections& detections,
                                                 const CrossClassIous& ious, const TideConfig& config) {
  const auto& anns = dataset.annotations();
  const auto& dets = detections.detections();
  const std::vector<std::int64_t> image_ids = tide_image_order(dataset);
  ErrorAssignment out;
  out.labels.resize(dets.size());
  Scratch s;
  // Each image's records, and each false positive's scan of the image's
  // ground truths, counted down to a checkpoint: 5,000 images of 100
  // detections take a third of a second.
  CheckpointCountdown countdown(kCheckWork);
  for (std::size_t p = 0; p < image_ids.size(); ++p) {
    const std::int64_t image_id = image_ids[p];
    const auto gts = dataset.ann_indices(image_id, std::nullopt);
    countdown.spend(kRecordWork * (1 + gts.size()));
    // The order of cell_detection_order: the pass's, or made here in reused
    // buffers.
    const bool kept_order = ious.orders.size() == image_ids.size();
    if (!kept_order)
      top_detections(s.order, s.order_scores, s.order_scratch, dets,
                     std::span(detections.det_indices(image_id, std::nullopt)), config.max_dets_per_image);
    const std::vector<std::size_t>& order = kept_order ? ious.orders[p] : s.order;
    if (gts.empty() && order.empty()) continue;
    // An image's records and labels are read and written in score order,
    // which jumps about; asking for all of them up front lets the misses
    // overlap (on the 1,000-image generated set, one at a time, they are
    // half the time).
    for (std::size_t d : order) {
      __builtin_prefetch(&dets[d].category_id);
      __builtin_prefetch(&out.labels[d], 1);
    }
    const OwnedMatrix<double>* m = ious.find(p);
    if (m && (m->rows() != order.size() || m->cols() != gts.size()))
      throw std::logic_error("assign_errors: cross-class matrix does not fit the image");
    s.gt_cats.clear();
    s.matched.assign(order.size(), 0);
    s.ignored.assign(order.size(), 0);
    s.found.assign(gts.size(), 0);
    if (config.use_cats) {
      // Both lists by (category, index) once, then each category present in
      // both matched in ascending order: scanning the whole image for every
      // category read each record some twenty times (about 2 of the
      // assignment's 11 ms on the 1,000-image generated set).
      s.gt_keys.clear();
      s.dt_keys.clear();
      for (std::size_t g = 0; g < gts.size(); ++g) s.gt_keys.emplace_back(anns[gts[g]].category_id, g);
      for (std::size_t d = 0; d < order.size(); ++d) {
        countdown.spend(kRecordWork);
        s.dt_keys.emplace_back(dets[order[d]].category_id, d);
      }
      sort_keys(s.gt_keys, s.packed);
      sort_keys(s.dt_keys, s.packed);
      std::size_t gi = 0, di = 0;
      while (gi < s.gt_keys.size() && di < s.dt_keys.size()) {
        const std::int64_t gc = s.gt_keys[gi].first, dc = s.dt_keys[di].first;
        if (gc != dc) {
          // A category without ground truths or without detections matches
          // nothing.
          const std::int64_t skip = std::min(gc, dc);
          while (gi < s.gt_keys.size() && s.gt_keys[gi].first == skip) ++gi;
          while (di < s.dt_keys.size() && s.dt_keys[di].first == skip) ++di;
          continue;
        }
        s.cat_gts.clear();
        s.cat_dts.clear();
        for (; gi < s.gt_keys.size() && s.gt_keys[gi].first == gc; ++gi) s.cat_gts.push_back(s.gt_keys[gi].second);
        for (; di < s.dt_keys.size() && s.dt_keys[di].first == gc; ++di) s.cat_dts.push_back(s.dt_keys[di].second);
        TOLMARK_RETURN_IF_ERROR(match_category(anns, dets, gts, order, config.t_f, s));
      }
    } else if (!gts.empty() && !order.empty()) {
      s.cat_gts.resize(gts.size());
      s.cat_dts.resize(order.size());
      for (std::size_t g = 0; g < gts.size(); ++g) s.cat_gts[g] = g;
      for (std::size_t d = 0; d < order.size(); ++d) s.cat_dts[d] = d;
      TOLMARK_RETURN_IF_ERROR(match_category(anns, dets, gts, order, config.t_f, s));
    }
    for (std::size_t d = 0; d < order.size(); ++d) {
      countdown.spend(kRecordWork + gts.size());
      DtLabel l;
      if (s.ignored[d]) {
        l.outcome = DtOutcome::Ignore;
      } else if (s.matched[d]) {
        l.outcome = DtOutcome::Tp;
      } else {
        if (!m && !gts.empty()) throw std::logic_error("assign_errors: no cross-class row for a detection");
        std::uint32_t same_t = kNoTarget, cross_t = kNoTarget;
        if (m && m->cols() > 0) {
          const std::int64_t cat = dets[order[d]].category_id;
          if (s.gt_cats.size() != gts.size()) {
            s.gt_cats.resize(gts.size());
            for (std::size_t g = 0; g < gts.size(); ++g) s.gt_cats[g] = anns[gts[g]].category_id;
          }
          for (std::size_t g = 0; g < gts.size(); ++g) {
            const double v = (*m)(d, g);
            // Strictly greater: the first of equal maxima wins, 0.0 never
            // sets a target and NaN never wins.
            if (!config.use_cats || s.gt_cats[g] == cat) {
              if (v > l.iou_same) {
                l.iou_same = v;
                same_t = static_cast<std::uint32_t>(g);
              }
            } else if (v > l.iou_cross) {
              l.iou_cross = v;
              cross_t = static_cast<std::uint32_t>(g);
            }
          }
        }
        l.outcome = classify_false_positive(l.iou_same, l.iou_cross, config.t_f, config.t_b);
        if (l.outcome == DtOutcome::Dupe || l.outcome == DtOutcome::Loc) l.target_gt_local_idx = same_t;
        if (l.outcome == DtOutcome::Cls || l.outcome == DtOutcome::Both) l.target_gt_local_idx = cross_t;
      }
      out.labels[order[d]] = l;
    }
    for (std::size_t g = 0; g < gts.size(); ++g) {
      const CocoAnnotation& a = anns[gts[g]];
      if (!a.iscrowd && !a.ignore.value_or(false) && !s.found[g]) out.missed.emplace_back(image_id, gts[g]);
    }
  }
  return out;
}

}  // namespace tolmark
