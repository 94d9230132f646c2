// Accumulation: from the per-image cells of a grid to COCOeval's precision,
// recall and score arrays. For each category k and area range a: gather the
// images' cells and check them; count the ground truths that are not
// ignored (npig); concatenate the cells' detections in descending score
// order under the largest cap (stable: ties keep image order and NaN scores
// go last, as the reference's stable sort of the negated scores has them).
// Then for each cap m of the ladder: take the detections each image keeps
// under that cap, walk them once to find every threshold's true positives,
// and from those alone build the recall, the precision envelope and the
// precision and score at each recall threshold.
#include "core/src/accumulate/accumulate.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/src/accumulate/accumulate_common.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/stable_order.hpp"

namespace tolmark {

// What the other families call (declared in accumulate_common.hpp) is in
// accumulate_detail; the rest stays in unnamed namespaces, local to this file.
using namespace accumulate_detail;

namespace {

constexpr double kEps = 2.220446049250313e-16;  // NumPy's spacing(1)

// Below this many (detection, threshold) steps a category runs on one
// thread: forking would cost more than it saves.
constexpr std::size_t kSplitWork = std::size_t{1} << 15;

std::string shape2(std::size_t r, std::size_t c) {
  std::string s = "[";
  s.append(std::to_string(r)).append(", ").append(std::to_string(c)).push_back(']');
  return s;
}

}  // namespace

namespace accumulate_detail {

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

// The shape checks of one present cell.
Status<EvalError> check_cell(const CellView& c, std::size_t n_iou) {
  if (c.dt_matched.rows != c.dt_ignore.rows || c.dt_matched.cols != c.dt_ignore.cols)
    return err(EvalError::dimension_mismatch(
        "PerImageEval.dt_matched " + shape2(c.dt_matched.rows, c.dt_matched.cols) + " != dt_ignore " +
        shape2(c.dt_ignore.rows, c.dt_ignore.cols)));
  if (c.dt_matched.rows != n_iou)
    return err(EvalError::dimension_mismatch("PerImageEval row count " + std::to_string(c.dt_matched.rows) +
                                             " != iou_thresholds len " + std::to_string(n_iou)));
  if (c.dt_matched.cols != c.dt_scores.size())
    return err(EvalError::dimension_mismatch("PerImageEval.dt_matched cols " +
                                             std::to_string(c.dt_matched.cols) + " != dt_scores len " +
                                             std::to_string(c.dt_scores.size())));
  // Positions are held in 32 bits; no cell comes anywhere near that.
  if (c.dt_scores.size() > std::numeric_limits<std::uint32_t>::max())
    return err(EvalError::dimension_mismatch("PerImageEval dt_scores len " + std::to_string(c.dt_scores.size()) +
                                             " exceeds 4294967295"));
  return Unit{};
}

// Shapes, counts and offsets of the gathered cells, from the views alone:
// ap.counts, ap.offsets, the ground truths to find and the positions under
// `cap`. False when a cell's shape is wrong (the failure is recorded).
bool measure_cells(std::size_t T, std::size_t cap, std::size_t index, AreaPrep& ap, AccumulateScratch& sc,
                   std::size_t& npig, std::size_t& nd, std::size_t& max_count) {
  const std::size_t n_cells = ap.cells.size();
  ap.counts.resize(n_cells);
  ap.offsets.resize(n_cells);
  npig = nd = max_count = 0;
  for (std::size_t e = 0; e < n_cells; ++e) {
    const CellView& c = ap.cells[e];
    if (!cell_shape_ok(c, T)) {
      sc.fail(index, check_cell(c, T).error());
      return false;
    }
    npig += c.gt_not_ignored;
    const std::size_t n = std::min(cap, c.dt_scores.size());
    ap.counts[e] = static_cast<std::uint32_t>(n);
    ap.offsets[e] = nd;
    nd += n;
    max_count = std::max(max_count, n);
  }
  return true;
}

}  // namespace accumulate_detail

namespace {

// Scores, ranks, flags (one row of T per position) and kinds of the first
// n detections of one cell, at position `off` of `ap`'s concatenation; ORs
// their NaN into ap.has_nan, adds their positions of kind kMixed to
// ap.n_mixed.
inline void copy_positions(std::size_t T, const double* src, const FlagMatrixView& matched,
                           const FlagMatrixView& ignored, std::size_t off, std::size_t n, AreaPrep& ap) {
  // Locals, so that the stores below cannot force reloads.
  const std::uint8_t* mdata = matched.data;
  const std::uint8_t* idata = ignored.data;
  const std::ptrdiff_t mrs = matched.row_stride, mcs = matched.col_stride;
  const std::ptrdiff_t irs = ignored.row_stride, ics = ignored.col_stride;
  double* dst = ap.concat.data() + off;
  std::uint32_t* rank = ap.rank_in_cell.data() + off;
  std::uint8_t* kinds = ap.kinds.data() + off;
  std::uint8_t* codes = ap.codes.data() + off * T;
  bool nan_here = false;
  std::size_t mixed = 0;
  for (std::size_t j = 0; j < n; ++j) {
    dst[j] = src[j];
    nan_here |= src[j] != src[j];
    rank[j] = static_cast<std::uint32_t>(j);
    const std::uint8_t* mcol = mdata + static_cast<std::ptrdiff_t>(j) * mcs;
    const std::uint8_t* icol = idata + static_cast<std::ptrdiff_t>(j) * ics;
    std::uint8_t* row = codes + j * T;
    unsigned any = 0, all_ignored = 1;
    for (std::size_t t = 0; t < T; ++t) {
      const auto tt = static_cast<std::ptrdiff_t>(t);
      // Branch-free: 0 false positive, 1 true positive, 2 or 3 ignored.
      const unsigned v = static_cast<unsigned>(mcol[tt * mrs] != 0) | (static_cast<unsigned>(icol[tt * irs] != 0) << 1);
      row[t] = static_cast<std::uint8_t>(v);
      any |= v;
      all_ignored &= v >> 1;
    }
    const std::uint8_t kind = any == 0 ? kAllFalse : all_ignored != 0 ? kAllIgnored : kMixed;
    kinds[j] = kind;
    mixed += kind == kMixed;
  }
  ap.has_nan |= nan_here;
  ap.n_mixed += mixed;
}

// copy_positions for gathered cell e of `ap` under the largest cap.
inline void copy_cell(std::size_t T, std::size_t e, AreaPrep& ap) {
  const CellView& c = ap.cells[e];
  copy_positions(T, c.dt_scores.data(), c.dt_matched, c.dt_ignore, ap.offsets[e], ap.counts[e], ap);
}

// The concatenations of several area ranges of one category (areas[x]
// holding nds[x] positions under the largest cap), cell by cell across the
// ranges: a grid's cells of one pair lie together, so each pair's arrays
// are fetched once for every range instead of once per range (the cells of
// a category lie far apart). Sets has_nan and n_mixed of each.
void concatenate_areas(std::size_t T, std::span<AreaPrep* const> areas, std::span<const std::size_t> nds) {
  std::size_t n_cells = 0;
  for (std::size_t x = 0; x < areas.size(); ++x) {
    AreaPrep& ap = *areas[x];
    ap.concat.resize(nds[x]);
    ap.codes.resize(nds[x] * T);
    ap.kinds.resize(nds[x]);
    ap.rank_in_cell.resize(nds[x]);
    ap.has_nan = false;
    ap.n_mixed = 0;
    n_cells = std::max(n_cells, ap.cells.size());
  }
  constexpr std::size_t kAhead = 8;  // cells of a category lie far apart
  for (std::size_t e = 0; e < n_cells; ++e) {
    for (AreaPrep* ap : areas) {
      if (e + kAhead < ap->cells.size()) {
        const CellView& f = ap->cells[e + kAhead];
        __builtin_prefetch(f.dt_scores.data());
        __builtin_prefetch(f.dt_matched.data);
        __builtin_prefetch(f.dt_ignore.data);
      }
    }
    for (AreaPrep* ap : areas)
      if (e < ap->cells.size()) copy_cell(T, e, *ap);
  }
}

}  // namespace

namespace accumulate_detail {

// The concatenation of one area range alone.
void concatenate_cells(std::size_t T, std::size_t nd, AreaPrep& ap) {
  AreaPrep* one = &ap;
  concatenate_areas(T, std::span<AreaPrep* const>(&one, 1), std::span<const std::size_t>(&nd, 1));
}

// Where each recall threshold is first reached (ap.first_tp) and filled
// (ap.reach_tp). Recall after c true positives is c / npig, which never
// decreases in c: threshold x > 0 is first reached at the smallest such c
// with c / npig >= x, the same for every IoU threshold and cap. No walk has
// more than nd true positives.
void place_recall_thresholds(const AccumulateParams& params, std::size_t npig, std::size_t nd, AreaPrep& ap) {
  const double npig_d = static_cast<double>(npig);
  const std::size_t R = params.recall_thresholds.size();
  ap.first_tp.resize(R);
  for (std::size_t r = 0; r < R; ++r) {
    const double x = params.recall_thresholds[r];
    if (std::isnan(x)) {
      ap.first_tp[r] = kNever;
    } else if (x <= 0.0) {
      ap.first_tp[r] = kAtStart;
    } else {
      std::size_t lo = 1, hi = nd + 1;  // first c in [1, nd] reaching x, or nd + 1
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (static_cast<double>(mid) / npig_d >= x) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      ap.first_tp[r] = lo <= nd ? lo : kNever;
    }
  }
  // A threshold is filled once a curve has this many true positives: its
  // own count, or under the reference's fill the largest count of it and
  // every threshold listed before it.
  ap.reach_tp.assign(ap.first_tp.begin(), ap.first_tp.end());
  if (params.stop_at_first_unreached)
    for (std::size_t r = 1; r < R; ++r) ap.reach_tp[r] = std::max(ap.reach_tp[r], ap.reach_tp[r - 1]);
}

// The first ladder position whose cap reaches every cell's count, or the
// ladder's length when none does.
std::size_t first_full_cap(const AccumulateParams& params, std::size_t max_count) {
  std::size_t full_m = params.max_dets.size();
  for (std::size_t m = 0; m < params.max_dets.size() && full_m == params.max_dets.size(); ++m)
    if (params.max_dets[m] >= max_count) full_m = m;
  return full_m;
}

}  // namespace accumulate_detail

namespace {

// Checks the gathered cells of (k, a) and counts them: the ground truths not
// ignored (npig), the detections kept under the cap, the largest cell. False
// (inactive) when nothing is to be found or a cell is malformed.
bool measure_area(const AccumulateParams& params, std::size_t k, std::size_t a, std::size_t cap, AreaPrep& ap,
                  AccumulateScratch& sc, std::size_t& nd) {
  const std::size_t T = params.iou_thresholds.size();
  const std::size_t index = k * params.n_area_ranges + a;
  std::size_t npig = 0, max_count = 0;
  nd = 0;
  if (!measure_cells(T, cap, index, ap, sc, npig, nd, max_count)) return false;
  if (ap.cells.empty() || npig == 0) return false;
  ap.npig = npig;
  ap.max_count = max_count;
  return true;
}

// What every cap's walk of (k, a) reads once the concatenation is made:
// where each recall threshold is first reached, and the first cap that keeps
// every cell whole (caps past it give the same curves).
void finish_prepare(const AccumulateParams& params, std::size_t nd, AreaPrep& ap) {
  place_recall_thresholds(params, ap.npig, nd, ap);
  ap.full_m = first_full_cap(params, ap.max_count);
  ap.active = true;
}

}  // namespace

namespace accumulate_detail {

// Prepares (k, a) for the walks of every cap: gathers and checks its cells,
// concatenates their detections in score order under the largest cap with
// each one's flags, and places the recall thresholds. Inactive when nothing
// is to be found.
void prepare_area(const CellSource& cells, const AccumulateParams& params, std::size_t k, std::size_t a,
                  std::size_t cap, AreaPrep& ap, AccumulateScratch& sc) {
  const std::size_t T = params.iou_thresholds.size();
  ap.active = false;
  ap.order = nullptr;
  if (sc.skip(k * params.n_area_ranges + a)) return;
  cells.gather(k, a, ap.cells);
  std::size_t nd = 0;
  if (!measure_area(params, k, a, cap, ap, sc, nd)) return;
  concatenate_cells(T, nd, ap);
  finish_prepare(params, nd, ap);
}

}  // namespace accumulate_detail

namespace {

// Makes room for `need` entries (an entry past the old size holds no value
// the caller reads before writing it); grows geometrically, since a grid's
// category is read before its size is known.
template <class V>
inline void room_for(V& v, std::size_t need) {
  if (need > v.size()) v.resize(std::max(need, v.size() * 2));
}

// prepare_areas for the cells of an evaluation grid: every area range of
// category k filled in one pass over the category's pairs, each cell's
// counts, ground truths and concatenation taken as it is met, without the
// lists of views the general path builds and reads twice (on the
// 500,000-detection set 1.08 million cells; those lists cost about a
// quarter of the accumulation). False, with nothing recorded, when a cell's
// shape is not the accumulation's or the grid's axes are not its own: the
// general path then reads the category and reports the first bad cell.
bool prepare_grid_areas(const EvalGrid& grid, const AccumulateParams& params, std::size_t k, std::size_t cap,
                        CategoryScratch& cs, AccumulateScratch& sc) {
  const std::size_t T = params.iou_thresholds.size();
  std::vector<AreaPrep>& areas = cs.areas;
  const std::size_t A = areas.size();
  if (grid.n_categories() != params.n_categories || grid.n_area_ranges() != A || k >= grid.n_categories() ||
      A == 0)
    return false;
  const std::size_t begin = grid.pair_begin(k), end = grid.pair_end(k);
  const std::size_t n_cells = end - begin;
  // The ranges to fill, and each one's running totals.
  std::vector<AreaPrep*>& todo = cs.todo;
  std::vector<std::size_t>& nds = cs.todo_nd;
  todo.clear();
  nds.clear();
  for (std::size_t a = 0; a < A; ++a) {
    AreaPrep& ap = areas[a];
    ap.active = false;
    ap.order = nullptr;
    ap.cells.clear();
    ap.npig = 0;
    ap.max_count = 0;
    ap.has_nan = false;
    ap.n_mixed = 0;
    if (sc.skip(k * A + a)) continue;
    ap.counts.resize(n_cells);
    ap.offsets.resize(n_cells);
    todo.push_back(&ap);
    nds.push_back(0);
  }
  const std::size_t n_todo = todo.size();
  constexpr std::size_t kRecordAhead = 16, kArraysAhead = 8;  // a category's pairs lie far apart
  constexpr std::size_t kBlockLinesAhead = 8;
  for (std::size_t e = 0; e < n_cells; ++e) {
    const std::size_t p = begin + e;
    if (e + kRecordAhead < n_cells) {
      // Every line of the pair's A records, not only the first and last.
      const auto* rec = reinterpret_cast<const char*>(&grid.pair_cell(p + kRecordAhead, 0));
      const std::size_t bytes = A * sizeof(PerImageEval);
      for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(rec + b);
      __builtin_prefetch(rec + bytes - 1);
    }
    if (e + kArraysAhead < n_cells)
      for (std::size_t x = 0; x < n_todo; ++x) {
        // The cell's whole block: scores, then the flags the codes read.
        const PerImageEval& f = grid.pair_cell(p + kArraysAhead, static_cast<std::size_t>(todo[x] - areas.data()));
        const auto* blk = reinterpret_cast<const char*>(f.dt_scores().data());
        const std::size_t bytes = std::min<std::size_t>(f.heap_bytes(), kBlockLinesAhead * 64);
        for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(blk + b);
      }
    for (std::size_t x = 0; x < n_todo; ++x) {
      AreaPrep& ap = *todo[x];
      const PerImageEval& c = grid.pair_cell(p, static_cast<std::size_t>(&ap - areas.data()));
      const std::size_t D = c.n_dets();
      if (c.n_thresholds() != T || D > std::numeric_limits<std::uint32_t>::max()) return false;
      for (std::uint8_t g : c.gt_ignore()) ap.npig += g == 0;
      const std::size_t n = std::min(cap, D);
      const std::size_t off = nds[x];
      ap.counts[e] = static_cast<std::uint32_t>(n);
      ap.offsets[e] = off;
      nds[x] = off + n;
      ap.max_count = std::max(ap.max_count, n);
      if (n == 0) continue;
      room_for(ap.concat, off + n);
      room_for(ap.rank_in_cell, off + n);
      room_for(ap.kinds, off + n);
      room_for(ap.codes, (off + n) * T);
      const auto stride = static_cast<std::ptrdiff_t>(D);
      copy_positions(T, c.dt_scores().data(), FlagMatrixView{c.dt_matched().data(), T, D, stride, 1},
                     FlagMatrixView{c.dt_ignore().data(), T, D, stride, 1}, off, n, ap);
    }
  }
  for (std::size_t x = 0; x < n_todo; ++x) {
    AreaPrep& ap = *todo[x];
    const std::size_t nd = nds[x];
    ap.concat.resize(nd);
    ap.rank_in_cell.resize(nd);
    ap.kinds.resize(nd);
    ap.codes.resize(nd * T);
    if (n_cells == 0 || ap.npig == 0) continue;
    finish_prepare(params, nd, ap);
  }
  return true;
}

// prepare_area for every area range of category k, the ranges' cells read
// together.
void prepare_areas(const CellSource& cells, const AccumulateParams& params, std::size_t k, std::size_t cap,
                   CategoryScratch& cs, AccumulateScratch& sc) {
  const std::size_t T = params.iou_thresholds.size();
  std::vector<AreaPrep>& areas = cs.areas;
  const std::size_t A = areas.size();
  // A kept or reused preparation reads the views afterwards.
  if (sc.keep == nullptr && sc.reuse == nullptr) {
    if (const auto* g = dynamic_cast<const GridCellSource*>(&cells);
        g != nullptr && prepare_grid_areas(g->grid(), params, k, cap, cs, sc))
      return;
  }
  cs.cell_lists.resize(A);
  for (std::size_t a = 0; a < A; ++a) cs.cell_lists[a] = &areas[a].cells;
  cells.gather_areas(k, cs.cell_lists);
  std::vector<AreaPrep*>& todo = cs.todo;
  std::vector<std::size_t>& nds = cs.todo_nd;
  todo.clear();
  nds.clear();
  for (std::size_t a = 0; a < A; ++a) {
    AreaPrep& ap = areas[a];
    ap.active = false;
    ap.order = nullptr;
    if (sc.skip(k * params.n_area_ranges + a)) continue;
    std::size_t nd = 0;
    if (!measure_area(params, k, a, cap, ap, sc, nd)) continue;
    todo.push_back(&ap);
    nds.push_back(nd);
  }
  concatenate_areas(T, todo, nds);
  for (std::size_t x = 0; x < todo.size(); ++x) finish_prepare(params, nds[x], *todo[x]);
}

// The detections kept under cap `cap_m`, in score order, as positions
// into the largest cap's concatenation: the prepared order itself when the
// cap reaches every cell's count, else one made in `w`.
const std::vector<std::uint32_t>* order_under_cap(const AreaPrep& ap, std::size_t cap_m, WalkScratch& w) {
  if (cap_m >= ap.max_count) return ap.order;
  w.order_m.clear();
  if (!ap.has_nan) {
    // Dropping the positions beyond each cell's smaller count keeps the
    // relative order of the rest.
    for (std::uint32_t q : *ap.order)
      if (ap.rank_in_cell[q] < cap_m) w.order_m.push_back(q);
  } else {
    w.local_pos.clear();
    w.local_scores.clear();
    for (std::size_t e = 0; e < ap.counts.size(); ++e) {
      const std::size_t n = std::min<std::size_t>(cap_m, ap.counts[e]);
      for (std::size_t j = 0; j < n; ++j) {
        w.local_pos.push_back(static_cast<std::uint32_t>(ap.offsets[e] + j));
        w.local_scores.push_back(ap.concat[ap.offsets[e] + j]);
      }
    }
    argsort_desc_into(w.local_scores, w.local_order, w.keyed, w.keyed_tmp);
    for (std::uint32_t l : w.local_order) w.order_m.push_back(w.local_pos[l]);
  }
  return &w.order_m;
}

// The first pass of a cap's walk: one pass over the order lists, for every threshold,
// its true positives (w.tp_pos, w.tp_count) with their index among the
// counted detections (w.tp_kept). A detection that is a false positive at
// every threshold only advances that index, one ignored at every threshold
// changes nothing. Rows of `stride` entries, one per threshold.
void collect_true_positives(const AreaPrep& ap, std::size_t T, const std::uint32_t* ord, std::size_t nd,
                            std::size_t stride, WalkScratch& w) {
  w.tp_kept.resize(T * stride);
  w.tp_pos.resize(T * stride);
  w.tp_count.assign(T, 0);
  w.extra.assign(T, 0);
  std::uint32_t* tp_kept = w.tp_kept.data();
  std::uint32_t* tp_pos = w.tp_pos.data();
  std::size_t* count = w.tp_count.data();
  std::uint32_t* extra = w.extra.data();
  const std::uint8_t* kinds = ap.kinds.data();
  const std::uint8_t* codes = ap.codes.data();
  std::uint32_t base = 0;  // counted detections of kind kAllFalse so far
  // A look at a stop of the call between blocks: one category of a million
  // detections walks 10 million codes here.
  for (std::size_t j = 0; j < nd; ++j) {
    if (j % kStableCheckedRun == 0 && j != 0) throw_if_cancelled();
    const std::uint32_t q = ord[j];
    const std::uint8_t kind = kinds[q];
    if (kind == kAllFalse) {
      ++base;
      continue;
    }
    if (kind == kAllIgnored) continue;
    const std::uint8_t* row = codes + static_cast<std::size_t>(q) * T;
    for (std::size_t t = 0; t < T; ++t) {
      const std::uint8_t v = row[t];
      const std::size_t c = count[t];
      // Branch-free: the slot past the last true positive is scratch.
      tp_kept[t * stride + c] = base + extra[t];
      tp_pos[t * stride + c] = q;
      count[t] = c + (v == kTruePositive);
      extra[t] += v < kIgnored;
    }
  }
}

// The second pass of a cap's walk: per threshold, the recall, the precision envelope
// over its true positives (the precision of the c-th is
// c / ((index + 1) + eps), the integer counts giving the f64 counters' exact
// values) and the precision and score at each recall threshold.
void fill_curves(const AccumulateParams& params, const AreaPrep& ap, const std::uint32_t* ord, std::size_t stride,
                 double* prec, double* scr, double* rec, WalkScratch& w) {
  const std::size_t T = params.iou_thresholds.size();
  const std::size_t R = params.recall_thresholds.size();
  const double npig_d = static_cast<double>(ap.npig);
  const double top_score = ap.concat[ord[0]];
  w.envelope.resize(stride);
  double* env = w.envelope.data();
  const std::uint32_t* tp_kept = w.tp_kept.data();
  const std::uint32_t* tp_pos = w.tp_pos.data();
  const std::size_t* count = w.tp_count.data();
  for (std::size_t t = 0; t < T; ++t) {
    const std::size_t c = count[t];
    if (c >= kStableCheckedRun) throw_if_cancelled();
    const std::uint32_t* kept_t = tp_kept + t * stride;
    const std::uint32_t* pos_t = tp_pos + t * stride;
    rec[t] = static_cast<double>(c) / npig_d;
    // Envelope, right to left over the true positives.
    double best = 0.0;
    for (std::size_t i = c; i > 0; --i) {
      const double p = static_cast<double>(i) / (static_cast<double>(kept_t[i - 1] + 1) + kEps);
      if (p > best) best = p;
      env[i - 1] = best;
    }
    // The envelope at sorted position 0 is the largest precision of all
    // (0.0 without a true positive, or when every detection is ignored).
    const double first_precision = c != 0 ? env[0] : 0.0;
    double* pt = prec + t * R;
    double* st = scr + t * R;
    for (std::size_t r = 0; r < R; ++r) {
      const std::size_t f = ap.first_tp[r];
      if (ap.reach_tp[r] > c) {
        pt[r] = 0.0;
        st[r] = 0.0;
      } else if (f == kAtStart) {
        pt[r] = first_precision;
        st[r] = top_score;
      } else {
        pt[r] = env[f - 1];
        st[r] = ap.concat[pos_t[f - 1]];
      }
    }
  }
}

}  // namespace

namespace accumulate_detail {

// The curves of (k, a) at ladder position m, into the category's
// buffers: the detections kept under that cap, their true positives, then
// recall, precision and scores. Positions whose cap reaches every cell's count after the first
// such one are copies, filled by the caller.
void walk_area_cap(const AccumulateParams& params, const AreaPrep& ap, std::size_t a, std::size_t m,
                   CategoryScratch& cs, WalkScratch& w) {
  const std::size_t T = params.iou_thresholds.size();
  const std::size_t R = params.recall_thresholds.size();
  const std::size_t M = params.max_dets.size();
  double* prec = cs.precision.data() + (a * M + m) * T * R;
  double* scr = cs.scores.data() + (a * M + m) * T * R;
  double* rec = cs.recall.data() + (a * M + m) * T;

  const std::vector<std::uint32_t>* order = order_under_cap(ap, params.max_dets[m], w);
  const std::size_t nd = order->size();
  const std::uint32_t* ord = order->data();

  // Ground truth but no detection under this cap: zero curves.
  if (nd == 0) {
    std::fill(prec, prec + T * R, 0.0);
    std::fill(scr, scr + T * R, 0.0);
    std::fill(rec, rec + T, 0.0);
    return;
  }

  // Only true positives matter: recall rises at them alone, and the
  // precision envelope at any position is the largest precision at a true
  // positive at or after it (a false positive lowers the precision, an
  // ignored detection repeats it).
  const std::size_t stride = ap.n_mixed + 1;  // no threshold has more true positives
  collect_true_positives(ap, T, ord, nd, stride, w);
  fill_curves(params, ap, ord, stride, prec, scr, rec, w);
}

}  // namespace accumulate_detail

namespace {

// The tensor sizes follow from the caller's lists (thresholds, ladder) and
// the grid's axes; a product that cannot be addressed is the caller's
// configuration, as an unaddressable grid is.
EvalError unaddressable(const AccumulateParams& p) {
  return EvalError::invalid_config(
      "accumulated tensors of " + std::to_string(p.iou_thresholds.size()) + " IoU thresholds x " +
      std::to_string(p.recall_thresholds.size()) + " recall thresholds x " + std::to_string(p.n_categories) +
      " categories x " + std::to_string(p.n_area_ranges) + " area ranges x " + std::to_string(p.max_dets.size()) +
      " ladder entries cannot be addressed");
}

Status<EvalError> checked_product(std::initializer_list<std::size_t> dims, std::size_t& out,
                                  const AccumulateParams& params) {
  const auto p = ::tolmark::checked_product<std::size_t>(dims);
  if (!p) return err(unaddressable(params));
  out = *p;
  return Unit{};
}

}  // namespace

namespace accumulate_detail {

// The three tensors, left unset: every category task writes each element
// of its slices once (-1.0 where there is no data), so the pages are first
// touched on the pool rather than filled here on one thread.
Result<Accumulated, EvalError> allocate(const AccumulateParams& p) {
  const std::size_t T = p.iou_thresholds.size(), R = p.recall_thresholds.size(),
                    M = p.max_dets.size(), K = p.n_categories, A = p.n_area_ranges;
  std::size_t n_prec = 0, n_rec = 0;
  TOLMARK_RETURN_IF_ERROR(checked_product({T, R, K, A, M}, n_prec, p));
  TOLMARK_RETURN_IF_ERROR(checked_product({T, K, A, M}, n_rec, p));
  if (n_prec > F64Buffer().max_size()) return err(unaddressable(p));
  Accumulated acc;
  acc.precision.shape = {T, R, K, A, M};
  acc.recall.shape = {T, K, A, M};
  acc.precision.data.resize(n_prec);
  acc.recall.data.resize(n_rec);
  if (p.with_scores) {
    acc.scores.shape = {T, R, K, A, M};
    acc.scores.data.resize(n_prec);
  }
  return acc;
}

CategoryViews views_of(Accumulated& acc, const AccumulateParams& p, std::size_t k) {
  const std::size_t AM = p.n_area_ranges * p.max_dets.size();
  const std::size_t KAM = p.n_categories * AM;
  double* scores = acc.scores.data.empty() ? nullptr : acc.scores.data.data() + k * AM;
  return CategoryViews{acc.precision.data.data() + k * AM, scores, acc.recall.data.data() + k * AM, KAM, KAM};
}

}  // namespace accumulate_detail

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
  // A category's cells are spread over the images' blocks: fetch the cell
  // records far ahead and their arrays (whose address needs the record)
  // nearer.
  constexpr std::size_t kRecordAhead = 16, kArraysAhead = 8;
  const std::size_t begin = grid_.pair_begin(k), end = grid_.pair_end(k);
  out.reserve(end - begin);
  for (std::size_t p = begin; p < end; ++p) {
    if (p + kRecordAhead < end) __builtin_prefetch(&grid_.pair_cell(p + kRecordAhead, a));
    if (p + kArraysAhead < end) __builtin_prefetch(grid_.pair_cell(p + kArraysAhead, a).dt_scores().data());
    out.push_back(view(grid_.pair_cell(p, a)));
  }
}

void GridCellSource::gather_areas(std::size_t k, std::span<std::vector<CellView>* const> out) const {
  for (std::vector<CellView>* o : out) o->clear();
  const std::size_t A = std::min(out.size(), grid_.n_area_ranges());
  if (k >= grid_.n_categories() || A == 0) return;
  constexpr std::size_t kRecordAhead = 16, kArraysAhead = 8;
  const std::size_t begin = grid_.pair_begin(k), end = grid_.pair_end(k);
  for (std::size_t a = 0; a < A; ++a) out[a]->reserve(end - begin);
  for (std::size_t p = begin; p < end; ++p) {
    if (p + kRecordAhead < end) {
      __builtin_prefetch(&grid_.pair_cell(p + kRecordAhead, 0));
      __builtin_prefetch(&grid_.pair_cell(p + kRecordAhead, A - 1));
    }
    if (p + kArraysAhead < end) {
      __builtin_prefetch(grid_.pair_cell(p + kArraysAhead, 0).dt_scores().data());
      __builtin_prefetch(grid_.pair_cell(p + kArraysAhead, A - 1).dt_scores().data());
    }
    for (std::size_t a = 0; a < A; ++a) out[a]->push_back(view(grid_.pair_cell(p, a)));
  }
}

namespace {

// The cells must fill the K x A x I slots the axes name, before any cell is
// read.
Status<EvalError> check_slot_count(const CellSource& cells, std::size_t n_categories,
                                   std::size_t n_area_ranges, std::size_t n_images) {
  const unsigned __int128 want = static_cast<unsigned __int128>(n_categories) * n_area_ranges * n_images;
  if (want == cells.size()) return Unit{};
  return err(slot_count_mismatch(cells.size(), n_categories, n_area_ranges, n_images));
}

}  // namespace

Status<EvalError> validate_eval_imgs(const CellSource& cells, std::size_t n_iou,
                                     std::size_t n_categories, std::size_t n_area_ranges,
                                     std::size_t n_images) {
  TOLMARK_RETURN_IF_ERROR(check_slot_count(cells, n_categories, n_area_ranges, n_images));
  // Present cells in slot order: category, then area range, then image.
  std::vector<CellView> present;
  for (std::size_t k = 0; k < n_categories; ++k) {
    for (std::size_t a = 0; a < n_area_ranges; ++a) {
      cells.gather(k, a, present);
      for (const CellView& c : present) TOLMARK_RETURN_IF_ERROR(check_cell(c, n_iou));
    }
  }
  return Unit{};
}

namespace accumulate_detail {

// The category's results into the tensors: entries without data keep -1.0;
// every cap that reaches each cell's count sees the same detections as the
// first such one. Scores are written when `with_scores`.
void finish_category(const AccumulateParams& params, const AreaPrep* areas, CategoryScratch& cs, const CategoryViews& v,
                     bool with_scores) {
  const std::size_t T = params.iou_thresholds.size();
  const std::size_t R = params.recall_thresholds.size();
  const std::size_t M = params.max_dets.size();
  const std::size_t A = params.n_area_ranges;
  const std::size_t AM = A * M;
  const std::size_t TR = T * R;
  for (std::size_t a = 0; a < A; ++a) {
    const AreaPrep& ap = areas[a];
    for (std::size_t m = 0; m < M; ++m) {
      const std::size_t u = a * M + m;
      if (!ap.active) {
        std::fill_n(cs.precision.data() + u * TR, TR, -1.0);
        std::fill_n(cs.scores.data() + u * TR, TR, -1.0);
        std::fill_n(cs.recall.data() + u * T, T, -1.0);
      } else if (params.max_dets[m] >= ap.max_count && m != ap.full_m) {
        const std::size_t f = a * M + ap.full_m;
        std::copy_n(cs.precision.data() + f * TR, TR, cs.precision.data() + u * TR);
        std::copy_n(cs.scores.data() + f * TR, TR, cs.scores.data() + u * TR);
        std::copy_n(cs.recall.data() + f * T, T, cs.recall.data() + u * T);
      }
    }
  }
  // The category's slices are scattered through the tensors (category is
  // not the leading axis): each (t, r) block of A * M values is written once.
  with_scores = with_scores && v.scores != nullptr;
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t r = 0; r < R; ++r) {
      double* dp = v.precision + (t * R + r) * v.rk_stride;
      const std::size_t o = t * R + r;
      for (std::size_t u = 0; u < AM; ++u) dp[u] = cs.precision[u * TR + o];
      if (with_scores) {
        double* ds = v.scores + (t * R + r) * v.rk_stride;
        for (std::size_t u = 0; u < AM; ++u) ds[u] = cs.scores[u * TR + o];
      }
    }
    double* dr = v.recall + t * v.tk_stride;
    for (std::size_t u = 0; u < AM; ++u) dr[u] = cs.recall[u * T + t];
  }
}

}  // namespace accumulate_detail

void AccumulateScratchDeleter::operator()(AccumulateScratch* s) const { delete s; }

void accumulate_category(const CellSource& cells, const AccumulateParams& params, std::size_t k,
                         const CategoryViews& v, AccumulateScratch& sc, ThreadPool* pool) {
  const std::size_t T = params.iou_thresholds.size();
  const std::size_t R = params.recall_thresholds.size();
  const std::size_t M = params.max_dets.size();
  const std::size_t A = params.n_area_ranges;
  const std::size_t AM = A * M;
  if (AM == 0) return;
  std::size_t cap = 0;
  for (std::size_t c : params.max_dets) cap = std::max(cap, c);

  Borrowed<CategoryScratch> cs(sc.categories);
  cs->areas.resize(A);
  cs->precision.resize(AM * T * R);
  cs->scores.resize(AM * T * R);
  cs->recall.resize(AM * T);

  prepare_areas(cells, params, k, cap, *cs, sc);
  // After a failure the tensors are dropped: stop here.
  if (sc.bad_index.load(std::memory_order_relaxed) != kNever) return;

  // Area ranges of one category usually hold the same detections: reuse
  // the previous range's order when the concatenation is bit for bit the
  // same and free of NaN.
  std::size_t work = 0;
  const AreaPrep* prev = nullptr;
  for (AreaPrep& ap : cs->areas) {
    if (!ap.active) continue;
    const bool reuse = prev != nullptr && !ap.has_nan && !prev->has_nan && ap.counts == prev->counts &&
                       same_bits(ap.concat, prev->concat);
    ap.order = reuse ? prev->order : &ap.own_order;
    std::size_t distinct_caps = 0;
    for (std::size_t m = 0; m < M; ++m) distinct_caps += params.max_dets[m] < ap.max_count || m == ap.full_m;
    work += ap.concat.size() * (T + 1) * distinct_caps;
    prev = &ap;
  }
  // A large category spreads its area ranges and ladder positions too.
  ThreadPool* inner = work >= kSplitWork ? pool : nullptr;
  parallel_for(inner, 0, A, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; ++a) {
      AreaPrep& ap = cs->areas[a];
      if (!ap.active || ap.order != &ap.own_order) continue;
      Borrowed<WalkScratch> w(sc.walks);
      if (sc.reuse == nullptr || !merge_kept_order(sc.reuse->areas[k * A + a], ap, *w))
        argsort_desc_into(ap.concat, ap.own_order, w->keyed, w->keyed_tmp);
    }
  });
  parallel_for(inner, 0, AM, 1, [&](std::size_t lo, std::size_t hi) {
    Borrowed<WalkScratch> w(sc.walks);
    for (std::size_t u = lo; u < hi; ++u) {
      const std::size_t a = u / M, m = u % M;
      const AreaPrep& ap = cs->areas[a];
      if (!ap.active) continue;
      if (params.max_dets[m] >= ap.max_count && m != ap.full_m) continue;
      walk_area_cap(params, ap, a, m, *cs, *w);
    }
  });

  finish_category(params, cs->areas.data(), *cs, v, true);
  if (sc.keep != nullptr) keep_category(*sc.keep, k, cs->areas);
}

namespace accumulate_detail {

// The tensors of an accumulation, after the slot count.
Result<Accumulated, EvalError> allocate_checked(const CellSource& cells, const AccumulateParams& params) {
  TOLMARK_RETURN_IF_ERROR(check_slot_count(cells, params.n_categories, params.n_area_ranges, params.n_images));
  auto allocated = allocate(params);
  if (!allocated.ok()) {
    // A cell error is reported before a size overflow.
    TOLMARK_RETURN_IF_ERROR(validate_eval_imgs(cells, params.iou_thresholds.size(), params.n_categories,
                                               params.n_area_ranges, params.n_images));
    return err(std::move(allocated).error());
  }
  return allocated;
}

}  // namespace accumulate_detail

namespace {

// Category positions by descending pair count (a grid's; other sources
// keep their index order), ties in index order. Which worker takes which
// category changes no result: each writes only its own slices, and the
// lowest failing index wins whatever the order.
std::vector<std::uint32_t> categories_biggest_first(const CellSource& cells, std::size_t n_categories) {
  std::vector<std::uint32_t> order(n_categories);
  for (std::size_t k = 0; k < n_categories; ++k) order[k] = static_cast<std::uint32_t>(k);
  const auto* g = dynamic_cast<const GridCellSource*>(&cells);
  if (g == nullptr || g->grid().n_categories() != n_categories) return order;
  const EvalGrid& grid = g->grid();
  std::vector<std::uint32_t> tmp;
  stable_sort_with(order, tmp, [&](std::uint32_t a, std::uint32_t b) {
    return grid.pair_end(a) - grid.pair_begin(a) > grid.pair_end(b) - grid.pair_begin(b);
  });
  return order;
}

}  // namespace

namespace accumulate_detail {

Result<Accumulated, EvalError> run_accumulation(const CellSource& cells, const AccumulateParams& params,
                                                ThreadPool* pool, const PreparedCells* reuse, PreparedCells* keep) {
  TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, allocate_checked(cells, params));
  // The cells are checked as each category reads them; every task writes
  // only its own category's slices and its borrowed buffers.
  AccumulateScratch scratch;
  if (reuse != nullptr && reuse->n_categories == params.n_categories && reuse->n_area_ranges == params.n_area_ranges &&
      reuse->areas.size() == params.n_categories * params.n_area_ranges)
    scratch.reuse = reuse;
  if (keep != nullptr) {
    keep->n_categories = params.n_categories;
    keep->n_area_ranges = params.n_area_ranges;
    keep->areas.assign(params.max_dets.empty() ? 0 : params.n_categories * params.n_area_ranges, KeptArea());
    if (!keep->areas.empty()) scratch.keep = keep;
  }
  if (pool == nullptr || pool->num_threads() < 2) {
    for (std::size_t k = 0; k < params.n_categories; ++k) {
      throw_if_cancelled();
      accumulate_category(cells, params, k, views_of(acc, params, k), scratch, nullptr);
    }
  } else {
    // Each worker takes the next category from a shared counter as it
    // finishes one, biggest first, so the stage ends within about one small
    // category of its work. Split in halves, pieces of two categories had
    // left workers idle for the last few milliseconds (8-thread bbox
    // accumulation, 80 even categories, medians of 12: 35.8 to 30.0 ms).
    const std::vector<std::uint32_t> order = categories_biggest_first(cells, params.n_categories);
    std::atomic<std::size_t> next{0};
    parallel_for(pool, 0, pool->num_threads(), 1, [&](std::size_t, std::size_t) {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
        throw_if_cancelled();
        const std::size_t k = order[i];
        accumulate_category(cells, params, k, views_of(acc, params, k), scratch, pool);
      }
    });
  }
  if (scratch.bad) return err(std::move(*scratch.bad));
  return acc;
}

}  // namespace accumulate_detail

Result<Accumulated, EvalError> accumulate(const CellSource& cells, const AccumulateParams& params,
                                          ThreadPool* pool) {
  return run_accumulation(cells, params, pool);
}

Result<Accumulated, EvalError> accumulate(const EvalGrid& grid, const AccumulateParams& params, ThreadPool* pool) {
  return accumulate(GridCellSource(grid), params, pool);
}

EvalError slot_count_mismatch(std::size_t n_slots, std::size_t n_categories, std::size_t n_area_ranges,
                              std::size_t n_images) {
  const unsigned __int128 want = static_cast<unsigned __int128>(n_categories) * n_area_ranges * n_images;
  return EvalError::dimension_mismatch("eval_imgs len " + std::to_string(n_slots) + " != n_categories(" +
                                       std::to_string(n_categories) + ") * n_area_ranges(" +
                                       std::to_string(n_area_ranges) + ") * n_images(" + std::to_string(n_images) +
                                       ") = " + decimal_u128(want));
}

}  // namespace tolmark
