#include "core/src/tables/tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/src/base/cancel.hpp"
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

// A look at a stop of the call once every kRowsPerCheck rows (or the
// detections behind them) a table's pass went over: a table of millions of
// rows takes a good part of a second.
class RowCheck {
 public:
  static constexpr std::size_t kRowsPerCheck = std::size_t{1} << 16;
  void add(std::size_t rows) {
    since_ += rows;
    if (since_ >= kRowsPerCheck) [[unlikely]] {
      since_ = 0;
      throw_if_cancelled();
    }
  }

 private:
  std::size_t since_ = 0;
};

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
      " requires per-cell metadata; build the grid with retain_iou=True (or retain_meta=True)");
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
// made in one go), so walking its pairs category by category takes a cache
// and TLB miss per structure: 2.5x the cost of this order on a 500,000-
// detection grid.
std::vector<std::size_t> pairs_by_image(const EvalGrid& grid, RowCheck& check) {
  const std::size_t P = grid.n_pairs(), I = grid.n_images();
  std::vector<std::size_t> begin(I + 1, 0);
  for (std::size_t p = 0; p < P; ++p) {
    check.add(1);
    ++begin[grid.pair_image(p) + 1];
  }
  for (std::size_t i = 0; i < I; ++i) {
    check.add(1);
    begin[i + 1] += begin[i];
  }
  std::vector<std::size_t> out(P);
  for (std::size_t p = 0; p < P; ++p) {
    check.add(1);
    out[begin[grid.pair_image(p)]++] = p;
  }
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
  // Every pass over the images and the cells looks every 65,536 rows: a
  // grid of 300,000 images and millions of cells takes a tenth of a second.
  RowCheck check;
  std::vector<std::int64_t> ids;
  ids.reserve(I);
  for (const ImageMeta& m : dataset.images()) {
    check.add(1);
    ids.push_back(m.id);
  }
  stable_sort_in_pieces(ids, std::less<>{});

  PerImageTable out;
  out.image_id = std::move(ids);
  for (auto* col : {&out.n_gt, &out.n_dt, &out.tp_at_50, &out.fp_at_50, &out.fn_at_50, &out.tp_at_75,
                    &out.fp_at_75, &out.fn_at_75, &out.tp_mean_iou})
    col->assign(I, 0);
  std::vector<std::uint64_t> tp_sum(I, 0);
  // Sums per image do not depend on the order the cells are added in; the
  // first short cell in category order is reported.
  std::optional<std::size_t> bad;
  for (std::size_t p : pairs_by_image(grid, check)) {
    const std::size_t i = grid.pair_image(p);
    const PerImageEval& c = grid.pair_cell(p, 0);
    check.add(c.n_dets() + 1);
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
    check.add(1);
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

// The area and box of each detection, copied out of the records into
// compact arrays in the same pass that reads the ids: a gather over the
// 96-byte records is a cache miss a row (55% of the fill), one sequential
// pass over them is not. A row finds its record by id while no id repeats.
// Ids assigned at ingest run first, first + 1, ... in list order, which that
// pass proves, and then a position is id - first; other id sets use a dense
// table over the id range (at most four slots a record) or a hash map. An id
// that repeats (result files of several workers, each numbered from 1) names
// no single record: such a list is `Repeated`, and each row finds its record
// among those of its own pair (PairRecords).
class IdLookup {
 public:
  enum class Kind : std::uint8_t { Consecutive, Dense, Sparse, Repeated };

  IdLookup() = default;
  IdLookup(const DetectionList& dets, bool with_bbox) : n_(dets.size()) {
    if (dets.empty()) return;
    // Left unset until the loop writes them, not zeroed first: the faults of
    // their fresh pages then fall between its checkpoints.
    area_.resize(dets.size());
    if (with_bbox) bbox_.resize(dets.size());
    // Wrapping differences: every id equals first + j modulo 2^64 exactly
    // when the ids are first, first + 1, ... (int64 values are distinct
    // modulo 2^64), whatever their range.
    first_ = static_cast<std::uint64_t>(dets[0].id);
    std::int64_t lo = dets[0].id, hi = dets[0].id;
    bool consecutive = true;
    RowCheck check;
    for (std::size_t j = 0; j < dets.size(); ++j) {
      check.add(1);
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
      for (std::size_t j = 0; j < dets.size(); ++j) {
        check.add(1);
        std::uint32_t& slot = dense_[static_cast<std::size_t>(static_cast<std::uint64_t>(dets[j].id) - first_)];
        if (slot != kNone) {
          repeated();
          return;
        }
        slot = static_cast<std::uint32_t>(j);
      }
    } else {
      kind_ = Kind::Sparse;
      sparse_.reserve(dets.size());
      for (std::size_t j = 0; j < dets.size(); ++j) {
        check.add(1);
        if (!sparse_.try_emplace(dets[j].id, j).second) {
          repeated();
          return;
        }
      }
    }
  }

  std::size_t size() const { return n_; }
  const double& area(std::size_t j) const { return area_[j]; }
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
  void repeated() {
    kind_ = Kind::Repeated;
    dense_ = {};
    sparse_ = {};
  }

  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::size_t n_ = 0;
  Kind kind_ = Kind::Consecutive;
  std::uint64_t first_ = 0;
  NoInitVector<double> area_;
  NoInitVector<std::array<double, 4>> bbox_;
  std::vector<std::uint32_t> dense_;
  std::unordered_map<std::int64_t, std::size_t, IdHash> sparse_;
};

// What the rows of one (category, image) pair read at the 0.5 threshold,
// from its first cell, its metadata and its matrix; nullopt when the cell
// and its metadata disagree in shape.
struct PairRows {
  std::size_t n_dets = 0;
  const double* scores = nullptr;
  const std::uint8_t* matched = nullptr;
  const std::uint8_t* ignored = nullptr;
  const std::int64_t* ids = nullptr;
  const std::int64_t* matches = nullptr;
  const double* iou = nullptr;            // iou_rows x iou_cols; null: no best IoU
  std::size_t iou_rows = 0;
  std::size_t iou_cols = 0;
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
};

inline std::optional<PairRows> pair_rows(const PerImageEval& c, const CellMeta& meta, const OwnedMatrix<double>* iou,
                                  std::size_t t50) {
  const std::size_t D = c.n_dets();
  if (c.n_thresholds() <= t50 || meta.dt_ids.size() < D || meta.dt_matches.rows() <= t50 ||
      meta.dt_matches.cols() < D)
    return std::nullopt;
  PairRows pr;
  pr.n_dets = D;
  pr.scores = c.dt_scores().data();
  pr.matched = c.dt_matched_row(t50).data();
  pr.ignored = c.dt_ignore_row(t50).data();
  pr.ids = meta.dt_ids.data();
  pr.matches = meta.dt_matches.row(t50).data();
  pr.image_id = meta.image_id;
  pr.category_id = meta.category_id;
  if (iou != nullptr && iou->rows() > 0) {
    pr.iou = iou->values().data();
    pr.iou_rows = iou->rows();
    pr.iou_cols = iou->cols();
  }
  return pr;
}

void prefetch_values(const PairRows& pr) {
  __builtin_prefetch(pr.scores);
  __builtin_prefetch(pr.ignored);
  __builtin_prefetch(pr.ids);
  __builtin_prefetch(pr.matches);
  if (pr.iou != nullptr) __builtin_prefetch(pr.iou);
}

// The record of each row of a pair when ids repeat: among the records of the
// pair's own image (and category; every category of the image for a pooled
// pair), the one with the row's id and score. A cell lists its detections by
// descending score, ties in list order, cut to the cap, so those of one id
// come in that order too: the records of each id, sorted the same way, are
// taken from a cursor that skips only records the cell left out (cut, or
// without area under the LVIS rule). The scratch is reused pair to pair.
class PairRecords {
 public:
  explicit PairRecords(const CocoDetections& detections) : dets_(&detections) {}

  // Position of the record of row `d` of `pr`, or the record count when none
  // fits. Rows of one pair are asked for in order, pair after pair.
  std::size_t operator()(const PairRows& pr, std::size_t d) {
    if (pr.ids != current_) load(pr);
    const std::int64_t id = pr.ids[d];
    const std::uint64_t key = score_key(pr.scores[d]);
    auto run = std::lower_bound(cands_.begin(), cands_.end(), id,
                                [](const Candidate& c, std::int64_t v) { return c.id < v; });
    if (run == cands_.end() || run->id != id) return dets_->size();
    const std::size_t r0 = static_cast<std::size_t>(run - cands_.begin());
    for (std::size_t c = cursor_[r0]; c < cands_.size() && cands_[c].id == id; ++c) {
      if (cands_[c].score_key < key) break;  // past the row's score: no record has it
      if (cands_[c].score_key > key) continue;
      cursor_[r0] = c + 1;
      return static_cast<std::size_t>(cands_[c].position);
    }
    return dets_->size();
  }

 private:
  struct Candidate {
    std::int64_t id;
    std::uint64_t score_key;
    std::uint64_t position;
  };

  // Ascending with the score over every double (NaN included, -0.0 as 0.0,
  // which the cell order does not tell apart either).
  static std::uint64_t score_key(double score) {
    std::uint64_t u = 0;
    const double s = score + 0.0;
    std::memcpy(&u, &s, sizeof u);
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
  }

  void load(const PairRows& pr) {
    current_ = pr.ids;
    const auto positions = dets_->det_indices(
        pr.image_id, pr.category_id == -1 ? std::nullopt : std::optional<std::int64_t>(pr.category_id));
    const auto& records = dets_->detections();
    cands_.clear();
    for (std::uint64_t p : positions)
      if (p < records.size()) cands_.push_back(Candidate{records[p].id, score_key(records[p].score), p});
    std::sort(cands_.begin(), cands_.end(), [](const Candidate& a, const Candidate& b) {
      if (a.id != b.id) return a.id < b.id;
      if (a.score_key != b.score_key) return a.score_key > b.score_key;
      return a.position < b.position;
    });
    cursor_.resize(cands_.size());
    for (std::size_t c = 0; c < cands_.size(); ++c) cursor_[c] = c;
  }

  const CocoDetections* dets_;
  const std::int64_t* current_ = nullptr;
  std::vector<Candidate> cands_;
  std::vector<std::size_t> cursor_;  // read at the first candidate of each id
};

}  // namespace detection_rows

struct PerDetectionRows::Plan {
  const EvalGrid* grid = nullptr;  // borrowed
  const CocoDetections* detections = nullptr;  // borrowed
  detection_rows::IdLookup ids;
  std::vector<std::size_t> category_first_row;  // K + 1
  std::size_t t50 = 0;
  std::size_t rows = 0;
  bool with_ious = false;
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

// Rows of every pair at their offsets; `find` maps a row (its pair and its
// place there) to its record position (the record count when none has it).
// The pairs come in the order the grid stores them (no per-pair plan:
// writing and reading back 96 bytes a pair is half of the export); those of
// one category come in image order, the order of its rows, so each
// category's rows are placed from a cursor. The value arrays of a pair lie apart on the heap, so each
// pair's are requested a few pairs before its rows are written: without
// that the walk is 15% slower than one over a gathered plan.
// A cell whose shape disagrees with its metadata.
struct BadPair {
  std::size_t k, image;
  const PerImageEval* cell;
  const CellMeta* meta;
};

EvalError bad_pair_error(const BadPair& bad, std::size_t t50) {
  const PerImageEval& c = *bad.cell;
  if (c.n_thresholds() <= t50) return short_cell(c.n_thresholds(), t50 + 1);
  return EvalError::dimension_mismatch("cell metadata holds " + std::to_string(bad.meta->dt_ids.size()) +
                                       " detection ids for " + std::to_string(c.n_dets()) + " detections");
}

// Returns the first unsound pair in row order (category, then image), if any.
// `hint` is `find` where it costs no more than an index, else returns the
// record count: a row's area is requested with it a few pairs ahead.
template <class Find, class Hint>
std::optional<BadPair> fill_rows(const PerDetectionRows::Plan& plan, const PerDetectionColumns& out, Find find,
                                 Hint hint) {
  const detection_rows::IdLookup& fields = plan.ids;
  const std::size_t n_records = fields.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::array<double, 4> no_box = {nan, nan, nan, nan};
  std::vector<std::size_t> next_row(plan.category_first_row.begin(), plan.category_first_row.end() - 1);
  RowCheck check;
  auto write = [&](std::size_t k, const PairRows& pr) {
    // The plan counted each category's rows; a pair that does not fit them
    // (the grid changed in between) is left out rather than written past.
    if (pr.n_dets > plan.category_first_row[k + 1] - next_row[k]) return;
    const std::size_t D = pr.n_dets, r0 = next_row[k];
    next_row[k] += D;
    for (std::size_t d = 0; d < D; ++d) {
      if (d % RowCheck::kRowsPerCheck == RowCheck::kRowsPerCheck - 1) check.add(RowCheck::kRowsPerCheck);
      const std::size_t r = r0 + d;
      const std::int64_t id = pr.ids[d];
      out.detection_id[r] = id;
      out.image_id[r] = pr.image_id;
      out.category_id[r] = pr.category_id;
      out.score[r] = pr.scores[d];
      const std::size_t j = find(pr, d);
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
  };
  // A ring of the pairs whose values are on their way.
  constexpr std::size_t kAhead = 8;
  std::array<std::pair<std::size_t, PairRows>, kAhead> ring;
  std::size_t queued = 0;
  std::optional<BadPair> bad;
  plan.grid->for_each_stored_pair([&](std::size_t k, std::size_t image, const PerImageEval* cells,
                                      const CellMeta* metas, const OwnedMatrix<double>* iou) {
    check.add(std::min<std::size_t>(cells[0].n_dets(), RowCheck::kRowsPerCheck - 1) + 1);
    auto rows = detection_rows::pair_rows(cells[0], metas[0], plan.with_ious ? iou : nullptr, plan.t50);
    if (!rows) {
      if (!bad || std::pair(k, image) < std::pair(bad->k, bad->image)) bad = BadPair{k, image, cells, metas};
      return;
    }
    detection_rows::prefetch_values(*rows);
    if (queued >= kAhead / 2) {
      // Its ids have arrived by now.
      const PairRows& soon = ring[(queued - kAhead / 2) % kAhead].second;
      if (soon.n_dets > 0) {
        const std::size_t j = hint(soon.ids[0]);
        if (j < n_records) __builtin_prefetch(&fields.area(j));
      }
    }
    auto& slot = ring[queued % kAhead];
    if (queued >= kAhead) write(slot.first, slot.second);
    slot = {k, *rows};
    ++queued;
  });
  for (std::size_t q = queued > kAhead ? queued - kAhead : 0; q < queued; ++q) write(ring[q % kAhead].first, ring[q % kAhead].second);
  return bad;
}

}  // namespace

Status<EvalError> PerDetectionRows::fill(const PerDetectionColumns& out) const {
  const detection_rows::IdLookup& ids = plan_->ids;
  auto none = [&](std::int64_t) { return ids.size(); };
  std::optional<BadPair> bad;
  switch (ids.kind()) {
    case detection_rows::IdLookup::Kind::Consecutive: {
      auto hint = [&](std::int64_t id) { return ids.find_consecutive(id); };
      bad = fill_rows(*plan_, out, [&](const PairRows& pr, std::size_t d) { return hint(pr.ids[d]); }, hint);
      break;
    }
    case detection_rows::IdLookup::Kind::Dense:
      bad = fill_rows(
          *plan_, out, [&](const PairRows& pr, std::size_t d) { return ids.find_dense(pr.ids[d]); }, none);
      break;
    case detection_rows::IdLookup::Kind::Sparse:
      bad = fill_rows(
          *plan_, out, [&](const PairRows& pr, std::size_t d) { return ids.find_sparse(pr.ids[d]); }, none);
      break;
    case detection_rows::IdLookup::Kind::Repeated:
      bad = fill_rows(*plan_, out, detection_rows::PairRecords(*plan_->detections), none);
      break;
  }
  if (bad) return err(bad_pair_error(*bad, plan_->t50));
  return Unit{};
}

Result<PerDetectionRows, EvalError> plan_per_detection_rows(const EvalGrid& grid, const CocoDetections& detections,
                                                            std::span<const double> iou_thresholds,
                                                            bool use_retained_ious, const TableOptions& options) {
  if (grid.n_area_ranges() < 1)
    return err(EvalError::dimension_mismatch("per_detection requires at least one area range"));
  if (!grid.meta_retained()) return err(needs_meta("per_detection"));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t t50, require_iou_threshold(iou_thresholds, 0.5));

  const std::size_t K = grid.n_categories();
  auto plan = std::make_unique<PerDetectionRows::Plan>();
  plan->grid = &grid;
  plan->detections = &detections;
  plan->t50 = t50;
  plan->with_ious = use_retained_ious && grid.has_retained_ious();
  plan->with_geometry = options.with_geometry;
  plan->category_first_row.assign(K + 1, 0);
  // Rows are counted from the cells alone (one cache line a pair); `fill`
  // checks each cell against its metadata as it reads both.
  RowCheck check;
  grid.for_each_stored_pair([&](std::size_t k, std::size_t, const PerImageEval* cells, const CellMeta*,
                                const OwnedMatrix<double>*) {
    check.add(1);
    plan->category_first_row[k + 1] += cells[0].n_dets();
  });
  for (std::size_t k = 0; k < K; ++k) plan->category_first_row[k + 1] += plan->category_first_row[k];
  plan->rows = plan->category_first_row[K];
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
  TOLMARK_RETURN_IF_ERROR(plan.fill(cols));
  out.match_status_at_50.assign(status.begin(), status.end());
  out.matched_gt_id_at_50.resize(n);
  out.best_iou.resize(n);
  RowCheck check;
  for (std::size_t r = 0; r < n; ++r) {
    check.add(1);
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
  // The pairs in the order the grid stores them (their metadata and
  // matrices lie image by image, a miss each in row order); the rows are
  // then placed category by category, images ascending within each.
  struct Row {
    std::int64_t detection_id, ground_truth_id, image_id, category_id;
    double iou;
  };
  const std::size_t K = grid.n_categories();
  std::vector<Row> rows;
  std::vector<std::uint32_t> row_category;
  std::vector<std::size_t> first(K + 1, 0);
  bool overflow = false;
  RowCheck check;
  // Room for every pair up to the cap, taken before the scan: a list grown
  // as it goes copies itself whole at each doubling, a tenth of a second
  // past a few million rows with no look between. The pages are touched
  // only as the rows come.
  std::size_t bound = 0;
  grid.for_each_stored_pair([&](std::size_t, std::size_t, const PerImageEval*, const CellMeta* metas,
                                const OwnedMatrix<double>* m) {
    check.add(1);
    if (metas != nullptr && m != nullptr) bound = saturating_add(bound, m->rows() * m->cols());
  });
  rows.reserve(std::min<std::size_t>(bound, options.max_rows));
  row_category.reserve(rows.capacity());
  grid.for_each_stored_pair([&](std::size_t k, std::size_t, const PerImageEval*, const CellMeta* metas,
                                const OwnedMatrix<double>* m) {
    const CellMeta* meta = metas;
    if (overflow || meta == nullptr || m == nullptr || m->empty()) return;
    check.add(m->rows() * m->cols() + 1);
    row_order_ids(dataset, mode, *meta, row_ids, counts, positions);
    const std::size_t G = std::min({m->rows(), meta->gt_ids.size(), row_ids.size()});
    const std::size_t D = std::min(m->cols(), meta->dt_ids.size());
    for (std::size_t g = 0; g < G; ++g) {
      for (std::size_t d = 0; d < D; ++d) {
        const double v = (*m)(g, d);
        if (v < options.iou_floor) continue;  // NaN passes
        if (rows.size() >= options.max_rows) {
          overflow = true;
          return;
        }
        rows.push_back(Row{meta->dt_ids[d], row_ids[g], meta->image_id, meta->category_id, v});
        row_category.push_back(static_cast<std::uint32_t>(k));
        ++first[k + 1];
      }
    }
  });
  // The count of rows does not depend on the order they are found in.
  if (overflow)
    return err(EvalError::per_pair_overflow(static_cast<std::uint64_t>(options.max_rows) + 1, options.max_rows));
  for (std::size_t k = 0; k < K; ++k) first[k + 1] += first[k];
  const std::size_t n = rows.size();
  // Each column's fresh pages touched 8 MiB at a time, with a look between.
  constexpr std::size_t kPiece = (std::size_t{8} << 20) / sizeof(std::int64_t);
  resize_in_pieces(out.detection_id, n, kPiece);
  resize_in_pieces(out.ground_truth_id, n, kPiece);
  resize_in_pieces(out.image_id, n, kPiece);
  resize_in_pieces(out.category_id, n, kPiece);
  resize_in_pieces(out.iou, n, kPiece);
  for (std::size_t j = 0; j < n; ++j) {
    check.add(1);
    const std::size_t r = first[row_category[j]]++;
    out.detection_id[r] = rows[j].detection_id;
    out.ground_truth_id[r] = rows[j].ground_truth_id;
    out.image_id[r] = rows[j].image_id;
    out.category_id[r] = rows[j].category_id;
    out.iou[r] = rows[j].iou;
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
          "per_detection requires the detections the grid was evaluated with"));
    }
    TOLMARK_ASSIGN_OR_RETURN(out.per_detection, 
        build_per_detection_table(grid, *detections, iou_thresholds, true, options));
  }
  if (request.per_pair) {
    if (!grid.has_retained_ious()) {
      return err(EvalError::invalid_config(
          "per_pair requires retained IoU matrices; evaluate with retain_iou=True"));
    }
    TOLMARK_ASSIGN_OR_RETURN(out.per_pair, build_per_pair_table(grid, dataset, mode, options));
  }
  return out;
}

}  // namespace tolmark
