#include "core/src/accumulate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/src/base/pool.hpp"

namespace tolmark {

namespace {

constexpr double kEps = 2.220446049250313e-16;  // NumPy's spacing(1)

// Codes of one detection at one threshold: bit 0 matched, bit 1 ignored;
// an ignored detection (2 or 3) counts neither way.
constexpr std::uint8_t kTruePositive = 1;
constexpr std::uint8_t kIgnored = 2;

struct Keyed {
  double key;
  std::uint32_t pos;
};

std::string shape2(std::size_t r, std::size_t c) {
  std::string s = "[";
  s.append(std::to_string(r)).append(", ").append(std::to_string(c)).push_back(']');
  return s;
}

}  // namespace

struct AccumulateScratch {
  std::vector<CellView> cells;          // present cells of the current (k, a)
  std::vector<std::uint32_t> counts;    // per cell: detections under the largest cap
  std::vector<std::size_t> offsets;     // per cell: start in the concatenation
  std::vector<std::uint32_t> prev_counts;
  std::vector<double> concat;           // scores under the largest cap
  std::vector<double> prev_concat;
  std::vector<std::uint32_t> order;     // sorted positions into `concat`
  bool prev_valid = false;
  bool has_nan = false;
  std::vector<std::uint32_t> rank_in_cell;  // per position: index inside its cell
  std::vector<std::uint8_t> codes;          // position-major: codes[q * T + t]
  std::vector<std::uint32_t> order_m;       // order for a smaller cap
  std::vector<std::uint32_t> local_pos;     // NaN path: positions of the smaller concatenation
  std::vector<double> local_scores;
  std::vector<std::uint32_t> local_order;
  std::vector<std::uint8_t> sorted_codes;  // threshold-major, in sorted order
  std::vector<double> rc;
  std::vector<double> pr;
  std::vector<double> rc_of_tp;
  std::vector<std::uint32_t> kept;  // sorted positions that are not ignored
  std::vector<double> out_precision;  // [T, R, A, M] of the current category
  std::vector<double> out_scores;
  std::vector<double> out_recall;  // [T, A, M]
  std::vector<Keyed> keyed;
  std::vector<Keyed> keyed_tmp;
};

void AccumulateScratchDeleter::operator()(AccumulateScratch* s) const { delete s; }

namespace {

// Stable order of `scores` by descending value; NaN scores go last, in
// position order, as NumPy's stable sort of the negated scores puts them.
void argsort_desc_into(std::span<const double> scores, std::vector<std::uint32_t>& order,
                       AccumulateScratch& sc) {
  const std::size_t n = scores.size();
  auto& a = sc.keyed;
  a.clear();
  order.clear();
  order.reserve(n);
  std::size_t nan_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(scores[i])) {
      ++nan_count;
      continue;
    }
    a.push_back(Keyed{scores[i], static_cast<std::uint32_t>(i)});
  }
  const std::size_t m = a.size();
  // Insertion sort on runs of 16, then bottom-up merges; a later element
  // only moves before an earlier one when its key is strictly greater.
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < m; lo += kRun) {
    const std::size_t hi = std::min(m, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      Keyed v = a[i];
      std::size_t j = i;
      while (j > lo && v.key > a[j - 1].key) {
        a[j] = a[j - 1];
        --j;
      }
      a[j] = v;
    }
  }
  if (m > kRun) {
    auto& b = sc.keyed_tmp;
    b.resize(m);
    Keyed* src = a.data();
    Keyed* dst = b.data();
    for (std::size_t width = kRun; width < m; width *= 2) {
      for (std::size_t lo = 0; lo < m; lo += 2 * width) {
        const std::size_t mid = std::min(m, lo + width);
        const std::size_t hi = std::min(m, lo + 2 * width);
        std::size_t i = lo, j = mid, o = lo;
        while (i < mid && j < hi) dst[o++] = (src[j].key > src[i].key) ? src[j++] : src[i++];
        while (i < mid) dst[o++] = src[i++];
        while (j < hi) dst[o++] = src[j++];
      }
      std::swap(src, dst);
    }
    for (std::size_t i = 0; i < m; ++i) order.push_back(src[i].pos);
  } else {
    for (std::size_t i = 0; i < m; ++i) order.push_back(a[i].pos);
  }
  if (nan_count != 0) {
    for (std::size_t i = 0; i < n; ++i)
      if (std::isnan(scores[i])) order.push_back(static_cast<std::uint32_t>(i));
  }
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

// First j with rc[j] >= x (NumPy's left-sided searchsorted; NaN sorts last).
std::size_t search_left(const std::vector<double>& rc, std::size_t nd, double x) {
  if (std::isnan(x)) return nd;
  return static_cast<std::size_t>(std::lower_bound(rc.begin(), rc.begin() + nd, x) - rc.begin());
}

Status<EvalError> checked_product(std::initializer_list<std::size_t> dims, std::size_t& out) {
  std::size_t p = 1;
  for (std::size_t d : dims) {
    if (__builtin_mul_overflow(p, d, &p))
      return err(EvalError::dimension_mismatch("accumulated tensor size overflows"));
  }
  out = p;
  return Unit{};
}

Result<Accumulated, EvalError> allocate(const AccumulateParams& p) {
  const std::size_t T = p.iou_thresholds.size(), R = p.recall_thresholds.size(),
                    M = p.max_dets.size(), K = p.n_categories, A = p.n_area_ranges;
  std::size_t n_prec = 0, n_rec = 0;
  TOLMARK_TRY(checked_product({T, R, K, A, M}, n_prec));
  TOLMARK_TRY(checked_product({T, K, A, M}, n_rec));
  if (n_prec > std::vector<double>().max_size())
    return err(EvalError::dimension_mismatch("accumulated tensor size overflows"));
  Accumulated acc;
  acc.precision.shape = {T, R, K, A, M};
  acc.precision.data.assign(n_prec, -1.0);
  acc.scores.shape = {T, R, K, A, M};
  acc.scores.data.assign(n_prec, -1.0);
  acc.recall.shape = {T, K, A, M};
  acc.recall.data.assign(n_rec, -1.0);
  return acc;
}

CategoryViews views_of(Accumulated& acc, const AccumulateParams& p, std::size_t k) {
  const std::size_t AM = p.n_area_ranges * p.max_dets.size();
  const std::size_t KAM = p.n_categories * AM;
  return CategoryViews{acc.precision.data.data() + k * AM, acc.scores.data.data() + k * AM,
                       acc.recall.data.data() + k * AM, KAM, KAM};
}

}  // namespace

CellView GridCellSource::view(const PerImageEval& c) {
  CellView v;
  v.dt_scores = c.dt_scores();
  for (std::uint8_t g : c.gt_ignore()) v.gt_not_ignored += g == 0;
  const std::size_t T = c.n_thresholds(), D = c.n_dets();
  const auto stride = static_cast<std::ptrdiff_t>(D);
  v.dt_matched = FlagMatrixView{c.dt_matched().data(), T, D, stride, 1};
  v.dt_ignore = FlagMatrixView{c.dt_ignore().data(), T, D, stride, 1};
  return v;
}

void GridCellSource::gather(std::size_t k, std::size_t a, std::vector<CellView>& out) const {
  out.clear();
  if (k >= grid_.n_categories() || a >= grid_.n_area_ranges()) return;
  grid_.for_each_cell(k, a, [&](std::size_t, const PerImageEval& c) { out.push_back(view(c)); });
}

Status<EvalError> validate_eval_imgs(const CellSource& cells, std::size_t n_iou,
                                     std::size_t n_categories, std::size_t n_area_ranges,
                                     std::size_t n_images) {
  const unsigned __int128 want =
      static_cast<unsigned __int128>(n_categories) * n_area_ranges * n_images;
  if (want != cells.size()) {
    // The product is printed exactly even where it exceeds 64 bits.
    std::string prod;
    unsigned __int128 v = want;
    do {
      prod.insert(prod.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return err(EvalError::dimension_mismatch("eval_imgs len " + std::to_string(cells.size()) +
                                  " != n_categories(" + std::to_string(n_categories) +
                                  ") * n_area_ranges(" + std::to_string(n_area_ranges) +
                                  ") * n_images(" + std::to_string(n_images) + ") = " + prod));
  }
  // Present cells in slot order: category, then area range, then image.
  std::vector<CellView> present;
  for (std::size_t k = 0; k < n_categories; ++k) {
    for (std::size_t a = 0; a < n_area_ranges; ++a) {
      cells.gather(k, a, present);
      for (const CellView& c : present) {
        if (c.dt_matched.rows != c.dt_ignore.rows || c.dt_matched.cols != c.dt_ignore.cols)
          return err(EvalError::dimension_mismatch(
              "PerImageEval.dt_matched " + shape2(c.dt_matched.rows, c.dt_matched.cols) +
              " != dt_ignore " + shape2(c.dt_ignore.rows, c.dt_ignore.cols)));
        if (c.dt_matched.rows != n_iou)
          return err(EvalError::dimension_mismatch(
              "PerImageEval row count " + std::to_string(c.dt_matched.rows) +
              " != iou_thresholds len " + std::to_string(n_iou)));
        if (c.dt_matched.cols != c.dt_scores.size())
          return err(EvalError::dimension_mismatch(
              "PerImageEval.dt_matched cols " + std::to_string(c.dt_matched.cols) +
              " != dt_scores len " + std::to_string(c.dt_scores.size())));
        // Positions are held in 32 bits; no cell comes anywhere near that.
        if (c.dt_scores.size() > std::numeric_limits<std::uint32_t>::max())
          return err(EvalError::dimension_mismatch(
              "PerImageEval dt_scores len " + std::to_string(c.dt_scores.size()) +
              " exceeds 4294967295"));
      }
    }
  }
  return Unit{};
}

void accumulate_category(const CellSource& cells, const AccumulateParams& params, std::size_t k,
                         const CategoryViews& v, AccumulateScratch& sc) {
  const std::size_t T = params.iou_thresholds.size();
  const std::size_t R = params.recall_thresholds.size();
  const std::size_t M = params.max_dets.size();
  const std::size_t A = params.n_area_ranges;
  std::size_t cap = 0;
  for (std::size_t c : params.max_dets) cap = std::max(cap, c);

  bool thresholds_sorted = true;
  for (std::size_t r = 0; r < R; ++r)
    if (std::isnan(params.recall_thresholds[r]) ||
        (r > 0 && params.recall_thresholds[r - 1] > params.recall_thresholds[r]))
      thresholds_sorted = false;

  // The category's slices are scattered through the tensors (category is
  // not the leading axis): fill contiguous local copies, then write each
  // (t, r) block of A * M values once.
  const std::size_t AM = A * M;
  sc.out_precision.assign(T * R * AM, -1.0);
  sc.out_scores.assign(T * R * AM, -1.0);
  sc.out_recall.assign(T * AM, -1.0);
  double* prec = sc.out_precision.data();
  double* scr = sc.out_scores.data();
  double* rec = sc.out_recall.data();

  sc.prev_valid = false;
  for (std::size_t a = 0; a < A; ++a) {
    // 1-2. Present cells of (k, a) in image order and their non-ignored ground truths.
    cells.gather(k, a, sc.cells);
    std::size_t npig = 0;
    for (const CellView& c : sc.cells) npig += c.gt_not_ignored;
    // 3. No cell or no ground truth to find: the entries keep -1.0.
    if (sc.cells.empty() || npig == 0) continue;
    const double npig_d = static_cast<double>(npig);
    const std::size_t n_cells = sc.cells.size();

    // Concatenation under the largest cap.
    sc.counts.resize(n_cells);
    sc.offsets.resize(n_cells);
    std::vector<double>& concat = sc.prev_concat;  // built here, swapped below
    concat.clear();
    std::size_t max_count = 0;
    bool has_nan = false;
    for (std::size_t e = 0; e < n_cells; ++e) {
      const auto& s = sc.cells[e].dt_scores;
      const std::size_t n = std::min(cap, s.size());
      sc.counts[e] = static_cast<std::uint32_t>(n);
      sc.offsets[e] = concat.size();
      max_count = std::max(max_count, n);
      concat.insert(concat.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
      bool nan_here = false;
      for (std::size_t j = 0; j < n; ++j) nan_here |= s[j] != s[j];
      has_nan |= nan_here;
    }
    const std::size_t nd_cap = concat.size();
    // Recall after c true positives, for every c that can occur.
    sc.rc_of_tp.resize(nd_cap + 1);
    for (std::size_t c = 0; c <= nd_cap; ++c) sc.rc_of_tp[c] = static_cast<double>(c) / npig_d;
    // Area ranges of one category usually hold the same detections: reuse
    // the previous order when the concatenation is bit for bit the same.
    const bool reuse = sc.prev_valid && !has_nan && !sc.has_nan && sc.prev_counts == sc.counts &&
                       same_bits(concat, sc.concat);
    std::swap(sc.prev_concat, sc.concat);  // sc.concat now holds this range's scores
    if (!reuse) argsort_desc_into(sc.concat, sc.order, sc);
    sc.prev_counts = sc.counts;
    sc.prev_valid = true;
    sc.has_nan = has_nan;

    // Flags of every position under the largest cap, position-major.
    sc.codes.resize(nd_cap * T);
    sc.rank_in_cell.resize(nd_cap);
    for (std::size_t e = 0; e < n_cells; ++e) {
      // Locals, so that the byte stores below cannot force reloads.
      const FlagMatrixView mv = sc.cells[e].dt_matched;
      const FlagMatrixView iv = sc.cells[e].dt_ignore;
      const std::size_t off = sc.offsets[e];
      const std::size_t n = sc.counts[e];
      std::uint32_t* rank = sc.rank_in_cell.data() + off;
      std::uint8_t* codes = sc.codes.data() + off * T;
      for (std::size_t j = 0; j < n; ++j) rank[j] = static_cast<std::uint32_t>(j);
      for (std::size_t t = 0; t < T; ++t) {
        const std::uint8_t* mrow = mv.data + static_cast<std::ptrdiff_t>(t) * mv.row_stride;
        const std::uint8_t* irow = iv.data + static_cast<std::ptrdiff_t>(t) * iv.row_stride;
        const std::ptrdiff_t ms = mv.col_stride, is = iv.col_stride;
        for (std::size_t j = 0; j < n; ++j) {
          const auto jj = static_cast<std::ptrdiff_t>(j);
          // Branch-free: 0 false positive, 1 true positive, 2 or 3 ignored.
          codes[j * T + t] = static_cast<std::uint8_t>((mrow[jj * ms] != 0) |
                                                       ((irow[jj * is] != 0) << 1));
        }
      }
    }

    // Every cap that reaches each cell's count sees the same detections:
    // the first such position is computed, the others copy it.
    std::size_t full_m = M;
    for (std::size_t m = 0; m < M; ++m) {
      const std::size_t cap_m = params.max_dets[m];
      if (cap_m >= max_count) {
        if (full_m == M) {
          full_m = m;
        } else {
          for (std::size_t t = 0; t < T; ++t) {
            rec[t * AM + a * M + m] = rec[t * AM + a * M + full_m];
            for (std::size_t r = 0; r < R; ++r) {
              const std::size_t o = (t * R + r) * AM + a * M;
              prec[o + m] = prec[o + full_m];
              scr[o + m] = scr[o + full_m];
            }
          }
          continue;
        }
      }
      // 4.1-4.2: the order of this cap's own concatenation, as positions
      // into the largest cap's concatenation.
      const std::vector<std::uint32_t>* order = &sc.order;
      if (cap_m < max_count) {
        sc.order_m.clear();
        if (!has_nan) {
          // Dropping the positions beyond each cell's smaller count keeps
          // the relative order of the rest.
          for (std::uint32_t q : sc.order)
            if (sc.rank_in_cell[q] < cap_m) sc.order_m.push_back(q);
        } else {
          sc.local_pos.clear();
          sc.local_scores.clear();
          for (std::size_t e = 0; e < n_cells; ++e) {
            const std::size_t n = std::min<std::size_t>(cap_m, sc.counts[e]);
            for (std::size_t j = 0; j < n; ++j) {
              sc.local_pos.push_back(static_cast<std::uint32_t>(sc.offsets[e] + j));
              sc.local_scores.push_back(sc.concat[sc.offsets[e] + j]);
            }
          }
          argsort_desc_into(sc.local_scores, sc.local_order, sc);
          for (std::uint32_t l : sc.local_order) sc.order_m.push_back(sc.local_pos[l]);
        }
        order = &sc.order_m;
      }
      const std::size_t nd = order->size();
      const std::uint32_t* ord = order->data();

      // 4.3: ground truth but no detection under this cap.
      if (nd == 0) {
        for (std::size_t t = 0; t < T; ++t) {
          rec[t * AM + a * M + m] = 0.0;
          for (std::size_t r = 0; r < R; ++r) {
            const std::size_t o = (t * R + r) * AM + a * M + m;
            prec[o] = 0.0;
            scr[o] = 0.0;
          }
        }
        continue;
      }

      // Flags in sorted order, one contiguous row per threshold.
      sc.sorted_codes.resize(T * nd);
      for (std::size_t j = 0; j < nd; ++j) {
        const std::uint8_t* row = sc.codes.data() + static_cast<std::size_t>(ord[j]) * T;
        for (std::size_t t = 0; t < T; ++t) sc.sorted_codes[t * nd + j] = row[t];
      }
      sc.rc.resize(nd);
      sc.pr.resize(nd);
      sc.kept.resize(nd);
      double* rc = sc.rc.data();
      double* pr = sc.pr.data();
      std::uint32_t* kept = sc.kept.data();
      const double top_score = sc.concat[ord[0]];
      for (std::size_t t = 0; t < T; ++t) {
        const std::uint8_t* code = sc.sorted_codes.data() + t * nd;
        // An ignored detection only repeats the quotients before it, so the
        // walk runs over the detections that count (`kept`, in sorted order);
        // rc[n] and pr[n] belong to the sorted position kept[n].
        std::size_t nn = 0;
        for (std::size_t j = 0; j < nd; ++j) {
          kept[nn] = static_cast<std::uint32_t>(j);
          nn += code[j] < kIgnored;
        }
        // Integer counts give the f64 counters' exact values.
        std::size_t tp = 0;
        for (std::size_t n = 0; n < nn; ++n) {
          tp += code[kept[n]] == kTruePositive;
          rc[n] = sc.rc_of_tp[tp];
          pr[n] = static_cast<double>(tp) / (static_cast<double>(n + 1) + kEps);
        }
        rec[t * AM + a * M + m] = sc.rc_of_tp[tp];
        // Precision envelope, right to left: each entry becomes the largest
        // precision at or after it (the running maximum stays in a register).
        if (nn != 0) {
          double best = pr[nn - 1];
          for (std::size_t i = nn - 1; i > 0; --i) {
            if (best > pr[i - 1]) {
              pr[i - 1] = best;
            } else {
              best = pr[i - 1];
            }
          }
        }
        // The envelope at sorted position 0 is the largest precision of all
        // (0.0 when every detection is ignored).
        const double first_precision = nn != 0 ? pr[0] : 0.0;
        const std::size_t base_o = t * R * AM + a * M + m;
        std::size_t n = 0;
        for (std::size_t r = 0; r < R; ++r) {
          const double x = params.recall_thresholds[r];
          const std::size_t o = base_o + r * AM;
          if (x <= 0.0) {
            // Every recall reaches x: the left search stops at position 0.
            prec[o] = first_precision;
            scr[o] = top_score;
            continue;
          }
          // x > 0 is first reached where a true positive lifts the recall,
          // which is a detection that counts. NaN is never reached.
          std::size_t idx;
          if (thresholds_sorted) {
            // Ascending thresholds: the left search resumes where the last ended.
            while (n < nn && rc[n] < x) ++n;
            idx = n;
          } else {
            idx = search_left(sc.rc, nn, x);
          }
          if (idx < nn) {
            prec[o] = pr[idx];
            scr[o] = sc.concat[ord[kept[idx]]];
          } else {
            prec[o] = 0.0;
            scr[o] = 0.0;
          }
        }
      }
    }
  }
  if (AM == 0) return;
  for (std::size_t tr = 0; tr < T * R; ++tr) {
    std::memcpy(v.precision + tr * v.rk_stride, prec + tr * AM, AM * sizeof(double));
    std::memcpy(v.scores + tr * v.rk_stride, scr + tr * AM, AM * sizeof(double));
  }
  for (std::size_t t = 0; t < T; ++t)
    std::memcpy(v.recall + t * v.tk_stride, rec + t * AM, AM * sizeof(double));
}


Result<Accumulated, EvalError> accumulate(const CellSource& cells, const AccumulateParams& params) {
  TOLMARK_TRY(validate_eval_imgs(cells, params.iou_thresholds.size(), params.n_categories,
                                 params.n_area_ranges, params.n_images));
  Accumulated acc = TOLMARK_TRY(allocate(params));
  AccumulateScratch scratch;
  for (std::size_t k = 0; k < params.n_categories; ++k)
    accumulate_category(cells, params, k, views_of(acc, params, k), scratch);
  return acc;
}

Result<Accumulated, EvalError> accumulate_parallel(const CellSource& cells,
                                                   const AccumulateParams& params,
                                                   ThreadPool* pool) {
  TOLMARK_TRY(validate_eval_imgs(cells, params.iou_thresholds.size(), params.n_categories,
                                 params.n_area_ranges, params.n_images));
  Accumulated acc = TOLMARK_TRY(allocate(params));
  // Each piece writes only its own categories' slices; inputs are read-only.
  parallel_for_init(
      pool, 0, params.n_categories, 1, [] { return std::make_unique<AccumulateScratch>(); },
      [&](std::unique_ptr<AccumulateScratch>& scratch, std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k)
          accumulate_category(cells, params, k, views_of(acc, params, k), *scratch);
      });
  return acc;
}

Result<Accumulated, EvalError> accumulate_parallel(const CellSource& cells,
                                                   const AccumulateParams& params) {
  auto w = current_worker();
  return accumulate_parallel(cells, params, w ? w->pool : nullptr);
}

Result<Accumulated, EvalError> accumulate(const EvalGrid& grid, const AccumulateParams& params) {
  return accumulate(GridCellSource(grid), params);
}

Result<Accumulated, EvalError> accumulate_parallel(const EvalGrid& grid,
                                                   const AccumulateParams& params) {
  return accumulate_parallel(GridCellSource(grid), params);
}

}  // namespace tolmark
