#include "core/src/tables/tables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/src/base/checked.hpp"
#include "core/src/base/text.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/parity/parity.hpp"

namespace tolmark {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void sat_add(std::uint32_t& c, std::uint64_t v) {
  const std::uint64_t room = kU32Max - c;
  c = v >= room ? kU32Max : static_cast<std::uint32_t>(c + v);
}
void sat_add64(std::uint64_t& c, std::uint64_t v) { c = saturating_add(c, v); }

std::string shape_text(const std::vector<std::size_t>& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(s[i]);
  }
  return out + "]";
}

// The product of a tensor's shape, or nullopt on overflow.
std::optional<std::size_t> element_count(const std::vector<std::size_t>& shape) {
  return checked_product<std::size_t>(shape);
}

std::size_t count_not_ignored(const PerImageEval& c) {
  std::size_t n = 0;
  for (std::uint8_t g : c.gt_ignore()) n += g == 0;
  return n;
}

EvalError needs_meta(std::string_view table) {
  return EvalError::invalid_config(
      std::string(table) +
      " requires per-cell metadata; build the grid with EvaluateParams::retain_iou=true (or "
      "retain_meta=true)");
}

std::optional<double> mean_of(std::vector<double>& kept) {
  if (kept.empty()) return std::nullopt;
  return pairwise_sum(kept) / static_cast<double>(kept.size());
}

// A cell whose flag matrices lack the rows the table reads.
EvalError short_cell(std::size_t rows, std::size_t want) {
  return EvalError::dimension_mismatch("cell holds " + std::to_string(rows) +
                                       " IoU threshold rows; expected " + std::to_string(want));
}

}  // namespace

Result<std::size_t, EvalError> require_iou_threshold(std::span<const double> thresholds, double v) {
  for (std::size_t i = 0; i < thresholds.size(); ++i)
    if (std::fabs(thresholds[i] - v) < 1e-12) return i;
  return err(EvalError::invalid_config("iou_thresholds missing required value " + format_f64(v)));
}

Result<std::size_t, EvalError> require_max_dets(std::span<const std::size_t> ladder, std::size_t v) {
  for (std::size_t i = 0; i < ladder.size(); ++i)
    if (ladder[i] == v) return i;
  return err(EvalError::invalid_config("max_dets missing required value " + std::to_string(v)));
}

std::optional<double> mean_valid_precision(const Accumulated& acc, std::size_t t_begin,
                                           std::size_t t_end, std::size_t k, std::size_t a,
                                           std::size_t m) {
  const auto& s = acc.precision.shape;
  if (s.size() != 5 || element_count(s) != acc.precision.data.size()) return std::nullopt;
  const std::size_t T = s[0], R = s[1], K = s[2], A = s[3], M = s[4];
  if (k >= K || a >= A || m >= M) return std::nullopt;
  t_end = std::min(t_end, T);
  std::vector<double> kept;
  for (std::size_t t = t_begin; t < t_end; ++t) {
    for (std::size_t r = 0; r < R; ++r) {
      const double v = acc.precision.data[(((t * R + r) * K + k) * A + a) * M + m];
      if (v > -1.0) kept.push_back(v);
    }
  }
  return mean_of(kept);
}

std::optional<double> mean_valid_recall(const Accumulated& acc, std::size_t n, std::size_t k,
                                        std::size_t m) {
  const auto& s = acc.recall.shape;
  if (s.size() != 4 || element_count(s) != acc.recall.data.size()) return std::nullopt;
  const std::size_t T = s[0], K = s[1], A = s[2], M = s[3];
  if (k >= K || A == 0 || m >= M) return std::nullopt;
  n = std::min(n, T);
  std::vector<double> kept;
  for (std::size_t t = 0; t < n; ++t) {
    const double v = acc.recall.data[((t * K + k) * A + 0) * M + m];
    if (v > -1.0) kept.push_back(v);
  }
  return mean_of(kept);
}

SupportCounts support_counts(const EvalGrid& grid, std::size_t a) {
  const std::size_t K = grid.n_categories();
  SupportCounts out;
  out.n_gt.assign(K, 0);
  out.n_dt.assign(K, 0);
  if (a >= grid.n_area_ranges() || grid.n_images() == 0) return out;
  for (std::size_t k = 0; k < K; ++k) {
    grid.for_each_cell(k, a, [&](std::size_t, const PerImageEval& c) {
      sat_add(out.n_gt[k], count_not_ignored(c));
      sat_add(out.n_dt[k], c.n_dets());
    });
  }
  return out;
}

Result<PerImageTable, EvalError> build_per_image_table(const EvalGrid& grid, const Dataset& dataset,
                                                       std::span<const double> iou_thresholds) {
  const std::size_t A = grid.n_area_ranges();
  if (A != 4) {
    return err(EvalError::dimension_mismatch(
        "per_image requires the COCO detection area grid (4 buckets); got " + std::to_string(A)));
  }
  const std::size_t T = iou_thresholds.size();
  if (T == 0) return err(EvalError::dimension_mismatch("iou_thresholds empty"));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t t50, require_iou_threshold(iou_thresholds, 0.5));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t t75, require_iou_threshold(iou_thresholds, 0.75));
  const std::size_t I = grid.n_images();
  if (dataset.images().size() != I) {
    return err(EvalError::invalid_config("dataset image count " +
                                         std::to_string(dataset.images().size()) +
                                         " disagrees with grid I-axis " + std::to_string(I)));
  }
  std::vector<std::int64_t> ids;
  ids.reserve(I);
  for (const ImageMeta& m : dataset.images()) ids.push_back(m.id);
  std::stable_sort(ids.begin(), ids.end());

  PerImageTable out;
  out.image_id = std::move(ids);
  for (auto* col : {&out.n_gt, &out.n_dt, &out.tp_at_50, &out.fp_at_50, &out.fn_at_50, &out.tp_at_75,
                    &out.fp_at_75, &out.fn_at_75, &out.tp_mean_iou})
    col->assign(I, 0);
  std::vector<std::uint64_t> tp_sum(I, 0);
  std::optional<EvalError> bad;
  for (std::size_t k = 0; k < grid.n_categories() && !bad; ++k) {
    grid.for_each_cell(k, 0, [&](std::size_t i, const PerImageEval& c) {
      if (bad || i >= I) return;
      if (c.n_thresholds() < T) {
        bad = short_cell(c.n_thresholds(), T);
        return;
      }
      const std::size_t D = c.n_dets();
      sat_add(out.n_gt[i], count_not_ignored(c));
      sat_add(out.n_dt[i], D);
      std::uint64_t tp50 = 0, fp50 = 0, tp75 = 0, fp75 = 0;
      for (std::size_t d = 0; d < D; ++d) {
        if (!c.is_ignored(t50, d)) (c.is_matched(t50, d) ? tp50 : fp50) += 1;
        if (!c.is_ignored(t75, d)) (c.is_matched(t75, d) ? tp75 : fp75) += 1;
      }
      sat_add(out.tp_at_50[i], tp50);
      sat_add(out.fp_at_50[i], fp50);
      sat_add(out.tp_at_75[i], tp75);
      sat_add(out.fp_at_75[i], fp75);
      for (std::size_t t = 0; t < T; ++t) {
        std::uint64_t tp = 0;
        for (std::size_t d = 0; d < D; ++d) tp += !c.is_ignored(t, d) && c.is_matched(t, d);
        sat_add64(tp_sum[i], tp);
      }
    });
  }
  if (bad) return err(std::move(*bad));
  for (std::size_t i = 0; i < I; ++i) {
    out.fn_at_50[i] = out.n_gt[i] >= out.tp_at_50[i] ? out.n_gt[i] - out.tp_at_50[i] : 0;
    out.fn_at_75[i] = out.n_gt[i] >= out.tp_at_75[i] ? out.n_gt[i] - out.tp_at_75[i] : 0;
    const std::uint64_t mean = tp_sum[i] / T;
    out.tp_mean_iou[i] = mean > kU32Max ? kU32Max : static_cast<std::uint32_t>(mean);
  }
  return out;
}

Result<PerClassTable, EvalError> build_per_class_table(const Accumulated& acc, const Dataset& dataset,
                                                       std::span<const double> iou_thresholds,
                                                       std::span<const std::size_t> max_dets,
                                                       const SupportCounts& support) {
  const auto& ps = acc.precision.shape;
  if (ps.size() != 5 || element_count(ps) != acc.precision.data.size()) {
    return err(EvalError::dimension_mismatch("precision shape " + shape_text(ps) + " holds " +
                                             std::to_string(acc.precision.data.size()) +
                                             " values"));
  }
  const std::size_t T = ps[0], K = ps[2], A = ps[3], M = ps[4];
  if (T != iou_thresholds.size()) {
    return err(EvalError::dimension_mismatch("precision T-axis " + std::to_string(T) +
                                             " != iou_thresholds len " +
                                             std::to_string(iou_thresholds.size())));
  }
  if (M != max_dets.size()) {
    return err(EvalError::dimension_mismatch("precision M-axis " + std::to_string(M) +
                                             " != max_dets len " + std::to_string(max_dets.size())));
  }
  const std::vector<std::size_t> want_recall = {T, K, A, M};
  if (acc.recall.shape != want_recall || element_count(acc.recall.shape) != acc.recall.data.size()) {
    return err(EvalError::dimension_mismatch("recall " + shape_text(acc.recall.shape) +
                                             " disagrees with precision " + shape_text(ps)));
  }
  if (A != 4) {
    return err(EvalError::dimension_mismatch(
        "per_class requires the COCO detection area grid (4 buckets); got " + std::to_string(A)));
  }
  if (support.n_gt.size() != K || support.n_dt.size() != K) {
    return err(EvalError::dimension_mismatch(
        "support counts (n_gt=" + std::to_string(support.n_gt.size()) +
        ", n_dt=" + std::to_string(support.n_dt.size()) + ") disagree with K-axis " +
        std::to_string(K)));
  }
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t t50, require_iou_threshold(iou_thresholds, 0.5));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t t75, require_iou_threshold(iou_thresholds, 0.75));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t m1, require_max_dets(max_dets, 1));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t m10, require_max_dets(max_dets, 10));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t m100, require_max_dets(max_dets, 100));

  PerClassTable out;
  const auto& cats = dataset.categories();
  if (K == 1 && cats.size() != 1) {
    out.category_id = {-1};
    out.category_name = {"(all categories)"};
  } else if (K == cats.size()) {
    std::vector<const CategoryMeta*> sorted;
    sorted.reserve(K);
    for (const CategoryMeta& c : cats) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CategoryMeta* a, const CategoryMeta* b) { return a->id < b->id; });
    out.category_id.reserve(K);
    out.category_name.reserve(K);
    for (const CategoryMeta* c : sorted) {
      out.category_id.push_back(c->id);
      out.category_name.push_back(c->name);
    }
  } else {
    return err(EvalError::invalid_config("K-axis size " + std::to_string(K) +
                                         " disagrees with dataset.categories().len() " +
                                         std::to_string(cats.size())));
  }
  const std::size_t m_last = M - 1;  // M >= 3: the three caps were found
  for (std::size_t k = 0; k < K; ++k) {
    out.ap.push_back(mean_valid_precision(acc, 0, T, k, 0, m_last));
    out.ap50.push_back(mean_valid_precision(acc, t50, t50 + 1, k, 0, m_last));
    out.ap75.push_back(mean_valid_precision(acc, t75, t75 + 1, k, 0, m_last));
    out.ap_s.push_back(mean_valid_precision(acc, 0, T, k, 1, m_last));
    out.ap_m.push_back(mean_valid_precision(acc, 0, T, k, 2, m_last));
    out.ap_l.push_back(mean_valid_precision(acc, 0, T, k, 3, m_last));
    out.ar_max_1.push_back(mean_valid_recall(acc, T, k, m1));
    out.ar_max_10.push_back(mean_valid_recall(acc, T, k, m10));
    out.ar_max_100.push_back(mean_valid_recall(acc, T, k, m100));
  }
  out.n_gt = support.n_gt;
  out.n_dt = support.n_dt;
  return out;
}

Result<PerDetectionTable, EvalError> build_per_detection_table(
    const EvalGrid& grid, const CocoDetections& detections, std::span<const double> iou_thresholds,
    bool use_retained_ious, const TableOptions& options) {
  if (grid.n_area_ranges() < 1)
    return err(EvalError::dimension_mismatch("per_detection requires at least one area range"));
  if (!grid.meta_retained()) return err(needs_meta("per_detection"));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t t50, require_iou_threshold(iou_thresholds, 0.5));

  // The later of two records with one id wins.
  const auto& dets = detections.detections();
  std::unordered_map<std::int64_t, std::size_t, IdHash> by_id;
  by_id.reserve(dets.size());
  for (std::size_t j = 0; j < dets.size(); ++j) by_id.insert_or_assign(dets[j].id, j);

  PerDetectionTable out;
  if (options.with_geometry) out.bbox_xywh.emplace();
  const bool with_ious = use_retained_ious && grid.has_retained_ious();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t p = 0; p < grid.n_pairs(); ++p) {
    const PerImageEval& c = grid.pair_cell(p, 0);
    const CellMeta* meta = grid.pair_meta(p, 0);
    if (meta == nullptr) continue;
    const std::size_t D = c.n_dets();
    if (c.n_thresholds() <= t50) return err(short_cell(c.n_thresholds(), t50 + 1));
    if (meta->dt_ids.size() < D || meta->dt_matches.rows() <= t50 || meta->dt_matches.cols() < D) {
      return err(EvalError::dimension_mismatch("cell metadata holds " +
                                               std::to_string(meta->dt_ids.size()) +
                                               " detection ids for " + std::to_string(D) +
                                               " detections"));
    }
    const OwnedMatrix<double>* iou = with_ious ? grid.pair_iou(p) : nullptr;
    for (std::size_t d = 0; d < D; ++d) {
      const std::int64_t id = meta->dt_ids[d];
      out.detection_id.push_back(id);
      out.image_id.push_back(meta->image_id);
      out.category_id.push_back(meta->category_id);
      out.score.push_back(c.dt_scores()[d]);
      auto it = by_id.find(id);
      const CocoDetection* rec = it == by_id.end() ? nullptr : &dets[it->second];
      out.area.push_back(rec ? rec->area : nan);
      if (out.bbox_xywh) out.bbox_xywh->push_back(rec ? rec->bbox : std::array<double, 4>{nan, nan, nan, nan});
      const bool ignored = c.is_ignored(t50, d);
      out.match_status_at_50.push_back(static_cast<std::uint8_t>(
          ignored ? MatchStatus::Ignored : (c.is_matched(t50, d) ? MatchStatus::Tp : MatchStatus::Fp)));
      const std::int64_t gt = meta->dt_matches(t50, d);
      out.matched_gt_id_at_50.push_back(gt != 0 && !ignored ? std::optional<std::int64_t>(gt)
                                                            : std::nullopt);
      std::optional<double> best;
      if (iou != nullptr && iou->rows() > 0 && d < iou->cols()) {
        double b = (*iou)(0, d);
        for (std::size_t g = 1; g < iou->rows(); ++g)
          if ((*iou)(g, d) > b) b = (*iou)(g, d);
        best = b;
      }
      out.best_iou.push_back(best);
    }
  }
  return out;
}

namespace {

// The ids of a pair's ground truths in the order the kernel lists them
// (dataset order; pooled strict pairs grouped by ascending category id),
// keeping only those the cell holds, so that filtered ground truths drop out.
void row_order_ids(const Dataset& ds, ParityMode mode, const CellMeta& meta,
                   std::vector<std::int64_t>& out,
                   std::unordered_map<std::int64_t, std::size_t, IdHash>& counts,
                   std::vector<std::uint64_t>& positions) {
  out.clear();
  counts.clear();
  for (std::int64_t id : meta.gt_ids) ++counts[id];
  const bool pooled = meta.category_id == -1;
  auto src = ds.ann_indices(meta.image_id, pooled ? std::nullopt : std::optional<std::int64_t>(meta.category_id));
  positions.assign(src.begin(), src.end());
  const auto& anns = ds.annotations();
  if (pooled && mode == ParityMode::Strict) {
    std::stable_sort(positions.begin(), positions.end(), [&](std::uint64_t a, std::uint64_t b) {
      return anns[a].category_id < anns[b].category_id;
    });
  }
  for (std::uint64_t p : positions) {
    if (p >= anns.size()) continue;
    auto it = counts.find(anns[p].id);
    if (it == counts.end() || it->second == 0) continue;
    --it->second;
    out.push_back(anns[p].id);
  }
}

}  // namespace

Result<PerPairTable, EvalError> build_per_pair_table(const EvalGrid& grid, const Dataset& dataset,
                                                     ParityMode mode, const TableOptions& options) {
  if (grid.n_area_ranges() < 1)
    return err(EvalError::dimension_mismatch("per_pair requires at least one area range"));
  if (!grid.meta_retained()) return err(needs_meta("per_pair"));
  PerPairTable out;
  if (grid.n_categories() == 0 || grid.n_images() == 0 || !grid.has_retained_ious()) return out;
  std::vector<std::int64_t> row_ids;
  std::unordered_map<std::int64_t, std::size_t, IdHash> counts;
  std::vector<std::uint64_t> positions;
  for (std::size_t p = 0; p < grid.n_pairs(); ++p) {
    const CellMeta* meta = grid.pair_meta(p, 0);
    const OwnedMatrix<double>* m = grid.pair_iou(p);
    if (meta == nullptr || m == nullptr || m->empty()) continue;
    row_order_ids(dataset, mode, *meta, row_ids, counts, positions);
    const std::size_t G = std::min({m->rows(), meta->gt_ids.size(), row_ids.size()});
    const std::size_t D = std::min(m->cols(), meta->dt_ids.size());
    for (std::size_t g = 0; g < G; ++g) {
      for (std::size_t d = 0; d < D; ++d) {
        const double v = (*m)(g, d);
        if (v < options.iou_floor) continue;  // NaN passes
        if (out.size() >= options.max_rows)
          return err(EvalError::per_pair_overflow(static_cast<std::uint64_t>(out.size()) + 1, options.max_rows));
        out.detection_id.push_back(meta->dt_ids[d]);
        out.ground_truth_id.push_back(row_ids[g]);
        out.image_id.push_back(meta->image_id);
        out.category_id.push_back(meta->category_id);
        out.iou.push_back(v);
      }
    }
  }
  return out;
}

Result<TableSet, EvalError> build_tables(const EvalGrid& grid, const Accumulated& acc,
                                         const Dataset& dataset, const CocoDetections* detections,
                                         std::span<const double> iou_thresholds,
                                         std::span<const std::size_t> max_dets,
                                         const TableRequest& request, const TableOptions& options,
                                         ParityMode mode) {
  TableSet out;
  if (request.per_class) {
    const SupportCounts support = support_counts(grid, 0);
    TOLMARK_ASSIGN_OR_RETURN(out.per_class, build_per_class_table(acc, dataset, iou_thresholds, max_dets, support));
  }
  if (request.per_image) {
    TOLMARK_ASSIGN_OR_RETURN(out.per_image, build_per_image_table(grid, dataset, iou_thresholds));
  }
  if (request.per_detection) {
    if (detections == nullptr) {
      return err(EvalError::invalid_config(
          "per_detection requires detections to be threaded through build_tables; pass "
          "Some(&CocoDetections)"));
    }
    TOLMARK_ASSIGN_OR_RETURN(out.per_detection, 
        build_per_detection_table(grid, *detections, iou_thresholds, true, options));
  }
  if (request.per_pair) {
    if (!grid.has_retained_ious()) {
      return err(EvalError::invalid_config(
          "per_pair requires retained IoU matrices; build the upstream evaluator with "
          "EvaluateParams::retain_iou=true (or pass retain_iou=True at StreamingEvaluator "
          "construction)"));
    }
    TOLMARK_ASSIGN_OR_RETURN(out.per_pair, build_per_pair_table(grid, dataset, mode, options));
  }
  return out;
}

}  // namespace tolmark
