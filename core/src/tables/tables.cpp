#include "core/src/tables/tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/src/base/checked.hpp"
#include "core/src/base/no_init.hpp"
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

// The grid's pairs image by image (categories ascending within an image).
// A grid's cells and metadata lie image by image (each image's block was
// made in one go), so walking its pairs category by category took a cache
// and TLB miss per structure: 2.5x the cost of this order on a 500,000-
// detection grid.
std::vector<std::size_t> pairs_by_image(const EvalGrid& grid) {
  const std::size_t P = grid.n_pairs(), I = grid.n_images();
  std::vector<std::size_t> begin(I + 1, 0);
  for (std::size_t p = 0; p < P; ++p) ++begin[grid.pair_image(p) + 1];
  for (std::size_t i = 0; i < I; ++i) begin[i + 1] += begin[i];
  std::vector<std::size_t> out(P);
  for (std::size_t p = 0; p < P; ++p) out[begin[grid.pair_image(p)]++] = p;
  return out;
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
  // Sums per image do not depend on the order the cells are added in; the
  // first short cell in category order is reported.
  std::optional<std::size_t> bad;
  for (std::size_t p : pairs_by_image(grid)) {
    const std::size_t i = grid.pair_image(p);
    const PerImageEval& c = grid.pair_cell(p, 0);
    if (i >= I) continue;
    if (c.n_thresholds() < T) {
      if (!bad || p < *bad) bad = p;
      continue;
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
  }
  if (bad) return err(short_cell(grid.pair_cell(*bad, 0).n_thresholds(), T));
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

namespace detection_rows {

// The area and box of the last record of each detection id (a later record
// with an id already seen replaces the earlier one), copied out of the
// records into compact arrays in the same pass that reads the ids: a gather
// over the 96-byte records was a cache miss a row (55% of the fill), one
// sequential pass over them is not. Ids assigned at ingest run first,
// first + 1, ... in list order, which that pass proves, and then a position
// is id - first; other id sets use a dense table over the id range (at most
// four slots a record) or a hash map.
class IdLookup {
 public:
  enum class Kind : std::uint8_t { Consecutive, Dense, Sparse };

  IdLookup() = default;
  IdLookup(const DetectionList& dets, bool with_bbox) : n_(dets.size()) {
    if (dets.empty()) return;
    area_.resize(dets.size());
    if (with_bbox) bbox_.resize(dets.size());
    // Wrapping differences: every id equals first + j modulo 2^64 exactly
    // when the ids are first, first + 1, ... (int64 values are distinct
    // modulo 2^64), whatever their range.
    first_ = static_cast<std::uint64_t>(dets[0].id);
    std::int64_t lo = dets[0].id, hi = dets[0].id;
    bool consecutive = true;
    for (std::size_t j = 0; j < dets.size(); ++j) {
      const CocoDetection& d = dets[j];
      consecutive &= static_cast<std::uint64_t>(d.id) - first_ == j;
      lo = std::min(lo, d.id);
      hi = std::max(hi, d.id);
      area_[j] = d.area;
      if (with_bbox) bbox_[j] = d.bbox;
    }
    if (consecutive) return;
    const auto span = checked_sub_as<std::uint64_t>(hi, lo);
    if (span && *span < 4 * static_cast<std::uint64_t>(dets.size()) && dets.size() < kNone) {
      kind_ = Kind::Dense;
      first_ = static_cast<std::uint64_t>(lo);
      dense_.assign(static_cast<std::size_t>(*span) + 1, kNone);
      for (std::size_t j = 0; j < dets.size(); ++j)
        dense_[static_cast<std::size_t>(static_cast<std::uint64_t>(dets[j].id) - first_)] =
            static_cast<std::uint32_t>(j);
    } else {
      kind_ = Kind::Sparse;
      sparse_.reserve(dets.size());
      for (std::size_t j = 0; j < dets.size(); ++j) sparse_.insert_or_assign(dets[j].id, j);
    }
  }

  std::size_t size() const { return n_; }
  double area(std::size_t j) const { return area_[j]; }
  const std::array<double, 4>& bbox(std::size_t j) const { return bbox_[j]; }
  Kind kind() const { return kind_; }
  // Position of the last record with `id`, or the record count when none
  // has it; one form per kind, so that a row loop takes no branch on it.
  std::size_t find_consecutive(std::int64_t id) const {
    const std::uint64_t at = static_cast<std::uint64_t>(id) - first_;
    return at < n_ ? static_cast<std::size_t>(at) : n_;
  }
  std::size_t find_dense(std::int64_t id) const {
    const std::uint64_t at = static_cast<std::uint64_t>(id) - first_;
    if (at >= dense_.size()) return n_;
    const std::uint32_t j = dense_[static_cast<std::size_t>(at)];
    return j == kNone ? n_ : j;
  }
  std::size_t find_sparse(std::int64_t id) const {
    auto it = sparse_.find(id);
    return it == sparse_.end() ? n_ : it->second;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::size_t n_ = 0;
  Kind kind_ = Kind::Consecutive;
  std::uint64_t first_ = 0;
  std::vector<double> area_;
  std::vector<std::array<double, 4>> bbox_;
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::size_t, IdHash> sparse_;
};

// What the rows of one (category, image) pair read, gathered while the
// rows are counted: the row loop then touches only the value arrays, never
// the cell, its metadata or the matrix header (each a cache miss a pair on
// a grid of 285,000 pairs).
struct PairRows {
  std::size_t category = 0;  // position on the grid's category axis
  std::size_t n_dets = 0;
  const double* scores = nullptr;
  const std::uint8_t* matched = nullptr;  // the 0.5 threshold's row
  const std::uint8_t* ignored = nullptr;  // the 0.5 threshold's row
  const std::int64_t* ids = nullptr;
  const std::int64_t* matches = nullptr;  // the 0.5 threshold's row
  const double* iou = nullptr;            // iou_rows x iou_cols; null: no best IoU
  std::size_t iou_rows = 0;
  std::size_t iou_cols = 0;
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
};

void prefetch_values(const PairRows& pr) {
  __builtin_prefetch(pr.scores);
  __builtin_prefetch(pr.matched);
  __builtin_prefetch(pr.ignored);
  __builtin_prefetch(pr.ids);
  __builtin_prefetch(pr.matches);
  if (pr.iou != nullptr) __builtin_prefetch(pr.iou);
}

}  // namespace detection_rows

struct PerDetectionRows::Plan {
  detection_rows::IdLookup ids;
  // Image by image, categories ascending within an image: the order the
  // grid's blocks hold the values in. Left unset when sized (zeroing these
  // 27 MB and faulting them in was ~8% of the export's profile): the plan
  // writes every field of every pair.
  NoInitVector<detection_rows::PairRows> pairs;
  std::vector<std::size_t> category_first_row;  // K + 1
  std::size_t rows = 0;
  bool with_geometry = false;
};

PerDetectionRows::PerDetectionRows(std::unique_ptr<const Plan> plan) : plan_(std::move(plan)) {}
PerDetectionRows::PerDetectionRows(PerDetectionRows&&) noexcept = default;
PerDetectionRows& PerDetectionRows::operator=(PerDetectionRows&&) noexcept = default;
PerDetectionRows::~PerDetectionRows() = default;
std::size_t PerDetectionRows::rows() const { return plan_->rows; }
bool PerDetectionRows::with_geometry() const { return plan_->with_geometry; }

namespace {

using detection_rows::PairRows;

// Rows of every pair at their offsets; `find` maps an id to its record
// position (the record count when none has it).
template <class Find>
void fill_rows(const PerDetectionRows::Plan& plan, const PerDetectionColumns& out, Find find) {
  const detection_rows::IdLookup& fields = plan.ids;
  const std::size_t n_records = fields.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::array<double, 4> no_box = {nan, nan, nan, nan};
  const std::size_t n_pairs = plan.pairs.size();
  // Four pairs ahead is about 1 µs of work: enough to hide a memory miss.
  // The next row of each category: pairs come image by image, so those of
  // one category come in image order, the order of its rows.
  std::vector<std::size_t> next_row(plan.category_first_row.begin(), plan.category_first_row.end());
  constexpr std::size_t kAhead = 4;
  for (std::size_t q = 0; q < n_pairs; ++q) {
    if (q + kAhead < n_pairs) detection_rows::prefetch_values(plan.pairs[q + kAhead]);
    const PairRows& pr = plan.pairs[q];
    const std::size_t D = pr.n_dets, r0 = next_row[pr.category];
    next_row[pr.category] += D;
    for (std::size_t d = 0; d < D; ++d) {
      const std::size_t r = r0 + d;
      const std::int64_t id = pr.ids[d];
      out.detection_id[r] = id;
      out.image_id[r] = pr.image_id;
      out.category_id[r] = pr.category_id;
      out.score[r] = pr.scores[d];
      const std::size_t j = find(id);
      const bool known = j < n_records;
      out.area[r] = known ? fields.area(j) : nan;
      if (out.bbox_xywh != nullptr)
        std::memcpy(out.bbox_xywh + 4 * r, known ? fields.bbox(j).data() : no_box.data(), sizeof no_box);
      const bool ignored = pr.ignored[d] != 0;
      const bool matched = pr.matched[d] != 0;
      out.match_status_at_50[r] = ignored ? static_cast<std::int32_t>(MatchStatus::Ignored)
                                          : (matched ? static_cast<std::int32_t>(MatchStatus::Tp)
                                                     : static_cast<std::int32_t>(MatchStatus::Fp));
      const std::int64_t gt = pr.matches[d];
      const bool has_gt = gt != 0 && !ignored;
      out.matched_gt_id_at_50[r] = has_gt ? gt : 0;
      out.matched_gt_id_valid[r >> 3] |= static_cast<std::uint8_t>(static_cast<unsigned>(has_gt) << (r & 7));
    }
    // The largest IoU of each detection's column, starting from the first
    // row and replaced only by a strictly greater value (so a NaN never
    // replaces a value and a leading NaN stays).
    const std::size_t with_best = pr.iou != nullptr ? std::min(D, pr.iou_cols) : 0;
    for (std::size_t d = 0; d < with_best; ++d) {
      const std::size_t r = r0 + d;
      double best = pr.iou[d];
      for (std::size_t g = 1; g < pr.iou_rows; ++g) {
        const double v = pr.iou[g * pr.iou_cols + d];
        if (v > best) best = v;
      }
      out.best_iou[r] = best;
      out.best_iou_valid[r >> 3] |= static_cast<std::uint8_t>(1u << (r & 7));
    }
    for (std::size_t d = with_best; d < D; ++d) out.best_iou[r0 + d] = 0.0;
  }
}

}  // namespace

void PerDetectionRows::fill(const PerDetectionColumns& out) const {
  const detection_rows::IdLookup& ids = plan_->ids;
  switch (ids.kind()) {
    case detection_rows::IdLookup::Kind::Consecutive:
      fill_rows(*plan_, out, [&](std::int64_t id) { return ids.find_consecutive(id); });
      break;
    case detection_rows::IdLookup::Kind::Dense:
      fill_rows(*plan_, out, [&](std::int64_t id) { return ids.find_dense(id); });
      break;
    case detection_rows::IdLookup::Kind::Sparse:
      fill_rows(*plan_, out, [&](std::int64_t id) { return ids.find_sparse(id); });
      break;
  }
}

Result<PerDetectionRows, EvalError> plan_per_detection_rows(const EvalGrid& grid, const CocoDetections& detections,
                                                            std::span<const double> iou_thresholds,
                                                            bool use_retained_ious, const TableOptions& options) {
  if (grid.n_area_ranges() < 1)
    return err(EvalError::dimension_mismatch("per_detection requires at least one area range"));
  if (!grid.meta_retained()) return err(needs_meta("per_detection"));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t t50, require_iou_threshold(iou_thresholds, 0.5));

  // The pairs in image order (a counting sort over their images), with
  // their category positions: the order the grid's blocks hold cells and
  // metadata in. Rows are category-major; `fill` places them from the
  // categories' first rows.
  const std::size_t P = grid.n_pairs(), I = grid.n_images(), K = grid.n_categories();
  std::vector<std::size_t> next(I + 1, 0);
  for (std::size_t p = 0; p < P; ++p) ++next[grid.pair_image(p) + 1];
  for (std::size_t i = 0; i < I; ++i) next[i + 1] += next[i];
  NoInitVector<std::size_t> order(P);
  auto plan = std::make_unique<PerDetectionRows::Plan>();
  plan->pairs.resize(P);
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p) {
      const std::size_t at = next[grid.pair_image(p)]++;
      order[at] = p;
      plan->pairs[at].category = k;
    }
  }

  plan->with_geometry = options.with_geometry;
  plan->category_first_row.assign(K + 1, 0);
  const bool with_ious = use_retained_ious && grid.has_retained_ious();
  // A cell whose shape disagrees with its metadata fails the build; the
  // first such pair in row order is reported.
  std::size_t bad = P;
  constexpr std::size_t kAhead = 8;
  for (std::size_t n = 0; n < P; ++n) {
    // The cell header and metadata of a pair ahead (their pointers lie in
    // category order, a miss each in this walk).
    if (n + kAhead < P) {
      const std::size_t ahead = order[n + kAhead];
      __builtin_prefetch(&grid.pair_cell(ahead, 0));
      __builtin_prefetch(grid.pair_meta(ahead, 0));
      if (with_ious) __builtin_prefetch(grid.pair_iou(ahead));
    }
    const std::size_t p = order[n];
    const PerImageEval& c = grid.pair_cell(p, 0);
    const CellMeta& meta = *grid.pair_meta(p, 0);
    const std::size_t D = c.n_dets();
    if (c.n_thresholds() <= t50 || meta.dt_ids.size() < D || meta.dt_matches.rows() <= t50 ||
        meta.dt_matches.cols() < D) {
      bad = std::min(bad, p);
      continue;
    }
    PairRows& pr = plan->pairs[n];
    pr.n_dets = D;
    plan->category_first_row[pr.category + 1] += D;
    pr.scores = c.dt_scores().data();
    pr.matched = c.dt_matched_row(t50).data();
    pr.ignored = c.dt_ignore_row(t50).data();
    pr.ids = meta.dt_ids.data();
    pr.matches = meta.dt_matches.row(t50).data();
    pr.image_id = meta.image_id;
    pr.category_id = meta.category_id;
    pr.iou = nullptr;
    pr.iou_rows = pr.iou_cols = 0;
    if (const OwnedMatrix<double>* iou = with_ious ? grid.pair_iou(p) : nullptr; iou != nullptr && iou->rows() > 0) {
      pr.iou = iou->values().data();
      pr.iou_rows = iou->rows();
      pr.iou_cols = iou->cols();
    }
  }
  if (bad < P) {
    const PerImageEval& c = grid.pair_cell(bad, 0);
    if (c.n_thresholds() <= t50) return err(short_cell(c.n_thresholds(), t50 + 1));
    return err(EvalError::dimension_mismatch("cell metadata holds " +
                                             std::to_string(grid.pair_meta(bad, 0)->dt_ids.size()) +
                                             " detection ids for " + std::to_string(c.n_dets()) + " detections"));
  }
  for (std::size_t k = 0; k < K; ++k) plan->category_first_row[k + 1] += plan->category_first_row[k];
  const std::size_t rows = plan->category_first_row[K];
  plan->rows = rows;
  // After the pairs: an id set that needs a table costs its build only
  // when the grid is sound.
  plan->ids = detection_rows::IdLookup(detections.detections(), options.with_geometry);
  return PerDetectionRows(std::move(plan));
}

Result<PerDetectionTable, EvalError> build_per_detection_table(
    const EvalGrid& grid, const CocoDetections& detections, std::span<const double> iou_thresholds,
    bool use_retained_ious, const TableOptions& options) {
  TOLMARK_ASSIGN_OR_RETURN(const PerDetectionRows plan,
                           plan_per_detection_rows(grid, detections, iou_thresholds, use_retained_ious, options));
  const std::size_t n = plan.rows();
  PerDetectionTable out;
  for (auto* col : {&out.detection_id, &out.image_id, &out.category_id}) col->resize(n);
  out.score.resize(n);
  out.area.resize(n);
  std::vector<std::int32_t> status(n);
  std::vector<std::int64_t> matched(n);
  std::vector<double> best(n);
  std::vector<std::uint8_t> matched_valid((n + 7) / 8, 0), best_valid((n + 7) / 8, 0);
  static_assert(sizeof(std::array<double, 4>) == 4 * sizeof(double), "quadruples are packed");
  if (options.with_geometry) out.bbox_xywh.emplace(n);
  PerDetectionColumns cols;
  cols.detection_id = out.detection_id.data();
  cols.image_id = out.image_id.data();
  cols.category_id = out.category_id.data();
  cols.score = out.score.data();
  cols.area = out.area.data();
  cols.match_status_at_50 = status.data();
  cols.matched_gt_id_at_50 = matched.data();
  cols.matched_gt_id_valid = matched_valid.data();
  cols.best_iou = best.data();
  cols.best_iou_valid = best_valid.data();
  cols.bbox_xywh = out.bbox_xywh ? reinterpret_cast<double*>(out.bbox_xywh->data()) : nullptr;
  plan.fill(cols);
  out.match_status_at_50.assign(status.begin(), status.end());
  out.matched_gt_id_at_50.resize(n);
  out.best_iou.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    if ((matched_valid[r >> 3] >> (r & 7)) & 1) out.matched_gt_id_at_50[r] = matched[r];
    if ((best_valid[r >> 3] >> (r & 7)) & 1) out.best_iou[r] = best[r];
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
