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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/checked.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/stable_order.hpp"

namespace tolmark {

namespace {

constexpr double kEps = 2.220446049250313e-16;  // NumPy's spacing(1)

// Codes of one detection at one threshold: bit 0 matched, bit 1 ignored;
// an ignored detection (2 or 3) counts neither way.
constexpr std::uint8_t kTruePositive = 1;
constexpr std::uint8_t kIgnored = 2;

// Where recall threshold r is first reached, as a true-positive count:
// kAtStart for thresholds at or below 0 (sorted position 0), kNever for NaN
// and for thresholds no count reaches.
constexpr std::size_t kAtStart = 0;
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// What a detection is over all thresholds: a counted false positive at
// every one, ignored at every one, or anything else. Only the last kind
// needs a look at each threshold.
constexpr std::uint8_t kAllFalse = 0;
constexpr std::uint8_t kAllIgnored = 1;
constexpr std::uint8_t kMixed = 2;

// Below this many (detection, threshold) steps a category runs on one
// thread: forking would cost more than it saves.
constexpr std::size_t kSplitWork = std::size_t{1} << 15;

// A score as descending_key gives it, so that ascending key order is the
// stable descending score order (NaN last) for the merges and the radix
// passes alike.
struct Keyed {
  std::uint64_t key;
  std::uint32_t pos;
};

// From this many scores on the radix passes beat the merges: 6,000 scores
// of a category sort in about half the time.
constexpr std::size_t kRadixSortMin = 512;

std::string shape2(std::size_t r, std::size_t c) {
  std::string s = "[";
  s.append(std::to_string(r)).append(", ").append(std::to_string(c)).push_back(']');
  return s;
}

// The buffers of one (category, area range), kept until the category's
// ladder positions are done.
struct AreaPrep {
  bool active = false;                  // cells with ground truth to find
  std::size_t npig = 0;
  std::size_t max_count = 0;            // largest per-cell count under the cap
  bool has_nan = false;
  std::size_t full_m = 0;               // first ladder position that sees every detection
  std::vector<CellView> cells;          // present cells, image order
  std::vector<std::uint32_t> counts;    // per cell: detections under the largest cap
  std::vector<std::size_t> offsets;     // per cell: start in the concatenation
  std::vector<double> concat;           // scores under the largest cap
  std::vector<std::uint32_t> rank_in_cell;  // per position: index inside its cell
  std::vector<std::uint8_t> codes;      // position-major: codes[q * T + t]
  std::vector<std::uint8_t> kinds;      // per position: kAllFalse, kAllIgnored or kMixed
  std::size_t n_mixed = 0;              // positions of kind kMixed
  std::vector<std::uint32_t> own_order;  // sorted positions, when not reused
  const std::vector<std::uint32_t>* order = nullptr;
  std::vector<std::size_t> first_tp;    // per recall threshold
  std::vector<std::size_t> reach_tp;    // per recall threshold: true positives needed to fill it
};

// One category's area ranges and its results, ladder-position-major so
// that tasks on different threads never share a cache line:
// precision/scores at ((a * M + m) * T + t) * R + r, recall at (a * M + m) * T + t.
struct CategoryScratch {
  std::vector<AreaPrep> areas;
  // prepare_areas: each range's cell list, and the ranges to concatenate.
  std::vector<std::vector<CellView>*> cell_lists;
  std::vector<AreaPrep*> todo;
  std::vector<std::size_t> todo_nd;
  std::vector<double> precision;
  std::vector<double> scores;
  std::vector<double> recall;
};

// Buffers of one (area range, ladder position) walk.
struct WalkScratch {
  std::vector<std::uint32_t> order_m;      // order for a smaller cap
  std::vector<std::uint32_t> local_pos;    // NaN path: positions of the smaller concatenation
  std::vector<double> local_scores;
  std::vector<std::uint32_t> local_order;
  std::vector<Keyed> keyed;
  std::vector<Keyed> keyed_tmp;
  // Per threshold, per true positive (rows of n_mixed + 1): its index
  // among the counted detections and its concatenation position.
  std::vector<std::uint32_t> tp_kept;
  std::vector<std::uint32_t> tp_pos;
  std::vector<std::size_t> tp_count;       // per threshold
  std::vector<std::uint32_t> extra;        // per threshold: counted detections of kind kMixed so far
  std::vector<double> envelope;            // per true positive: the precision envelope there
  // Merging with a kept order: per kept cell its new offset, the positions
  // of the other cells, and the kept positions renumbered.
  std::vector<std::uint32_t> kept_at;
  std::vector<std::uint32_t> fresh;
  std::vector<std::uint32_t> carried;
};

// Buffers handed from task to task: a task takes one, fills it and gives
// it back, so their number stays at the number of tasks running at once.
template <class T>
class ScratchList {
 public:
  std::unique_ptr<T> take() {
    std::lock_guard<std::mutex> g(mu_);
    if (free_.empty()) return std::make_unique<T>();
    std::unique_ptr<T> p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void give(std::unique_ptr<T> p) {
    std::lock_guard<std::mutex> g(mu_);
    free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

template <class T>
class Borrowed {
 public:
  explicit Borrowed(ScratchList<T>& list) : list_(list), p_(list.take()) {}
  ~Borrowed() { list_.give(std::move(p_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }

 private:
  ScratchList<T>& list_;
  std::unique_ptr<T> p_;
};

}  // namespace

// One kept (category, area range): its preparation, the address of each
// cell's scores, and the cell of each position.
struct KeptArea {
  AreaPrep prep;
  std::vector<const double*> scores_at;
  std::vector<std::uint32_t> cell_of;
  std::vector<std::size_t> gt_of;  // per cell: its ground truths not ignored (read by patched lists)
  // Per place in the kept order: the position's cell, rank in its cell,
  // score and kind. A patched list walks the order once per fix, and read
  // through the order these were one cache miss each (a fifth of a
  // decomposition's time on the 1,000-image generated set).
  std::vector<std::uint32_t> sorted_cell, sorted_rank;
  std::vector<double> sorted_score;
  std::vector<std::uint8_t> sorted_kind;
};

struct PreparedCells {
  std::size_t n_categories = 0;
  std::size_t n_area_ranges = 0;
  std::vector<KeptArea> areas;  // k * A + a
};

void PreparedCellsDeleter::operator()(PreparedCells* p) const { delete p; }

struct AccumulateScratch {
  ScratchList<CategoryScratch> categories;
  ScratchList<WalkScratch> walks;
  // An earlier preparation whose orders are merged from (else null), and
  // where this one is kept (else null).
  const PreparedCells* reuse = nullptr;
  PreparedCells* keep = nullptr;
  // The lowest failing (category, area range) index, and its error.
  std::atomic<std::size_t> bad_index{kNever};
  std::mutex bad_mu;
  std::optional<EvalError> bad;

  bool skip(std::size_t index) const { return index > bad_index.load(std::memory_order_relaxed); }
  void fail(std::size_t index, EvalError e) {
    std::lock_guard<std::mutex> g(bad_mu);
    if (index < bad_index.load(std::memory_order_relaxed)) {
      bad_index.store(index, std::memory_order_relaxed);
      bad.emplace(std::move(e));
    }
  }
};

void AccumulateScratchDeleter::operator()(AccumulateScratch* s) const { delete s; }

namespace {

// Stable order of `scores` by descending value; NaN scores go last, in
// position order, as NumPy's stable sort of the negated scores puts them.
void argsort_desc_into(std::span<const double> scores, std::vector<std::uint32_t>& order,
                       std::vector<Keyed>& a, std::vector<Keyed>& b) {
  const std::size_t m = scores.size();
  a.resize(m);
  for (std::size_t i = 0; i < m; ++i) a[i] = Keyed{descending_key(scores[i]), static_cast<std::uint32_t>(i)};
  order.resize(m);
  if (m >= kRadixSortMin) {
    radix_sort_by_key(a, b);
    for (std::size_t i = 0; i < m; ++i) order[i] = a[i].pos;
    return;
  }
  // Insertion sort on runs of 16, then bottom-up merges; a later element
  // only moves before an earlier one when its key is strictly smaller.
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < m; lo += kRun) {
    const std::size_t hi = std::min(m, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      Keyed v = a[i];
      std::size_t j = i;
      while (j > lo && v.key < a[j - 1].key) {
        a[j] = a[j - 1];
        --j;
      }
      a[j] = v;
    }
  }
  const Keyed* src = a.data();
  if (m > kRun) {
    b.resize(m);
    Keyed* s = a.data();
    Keyed* dst = b.data();
    for (std::size_t width = kRun; width < m; width *= 2) {
      for (std::size_t lo = 0; lo < m; lo += 2 * width) {
        const std::size_t mid = std::min(m, lo + width);
        const std::size_t hi = std::min(m, lo + 2 * width);
        std::size_t i = lo, j = mid, o = lo;
        // Branch-free: which side moves depends on the data, not a pattern.
        while (i < mid && j < hi) {
          const bool right = s[j].key < s[i].key;
          const Keyed* from = right ? s + j : s + i;
          dst[o++] = *from;
          j += right;
          i += !right;
        }
        while (i < mid) dst[o++] = s[i++];
        while (j < hi) dst[o++] = s[j++];
      }
      std::swap(s, dst);
    }
    src = s;
  }
  for (std::size_t i = 0; i < m; ++i) order[i] = src[i].pos;
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

// The shape checks of one present cell, without building a message.
inline bool cell_shape_ok(const CellView& c, std::size_t n_iou) {
  return c.dt_matched.rows == c.dt_ignore.rows && c.dt_matched.cols == c.dt_ignore.cols &&
         c.dt_matched.rows == n_iou && c.dt_matched.cols == c.dt_scores.size() &&
         c.dt_scores.size() <= std::numeric_limits<std::uint32_t>::max();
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
  for (std::size_t j = 0; j < nd; ++j) {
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

namespace {

constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

bool same_storage(const CellView& x, const CellView& y) {
  return x.dt_scores.data() == y.dt_scores.data() && x.dt_scores.size() == y.dt_scores.size() &&
         x.dt_matched.data == y.dt_matched.data && x.dt_ignore.data == y.dt_ignore.data;
}

// The stable descending order of ap.concat from a kept order over mostly
// the same cells. A cell that is the storage of a kept cell, met in the kept
// cells' order, brings its positions in their kept order (renumbered to this
// concatenation: a stable order restricted to some cells keeps their
// relative order); the other cells' positions are sorted and the two lists
// merged, the larger score first and the earlier position on ties. A fix
// replaces a few cells in place, so a shared cell is looked for among the
// next few kept cells only; one found nowhere there is merely sorted with
// the others. False (nothing written) when no cell is shared or a score is
// NaN.
bool merge_kept_order(const KeptArea& kept, AreaPrep& ap, WalkScratch& w) {
  constexpr std::size_t kLookAhead = 8;
  const AreaPrep& b = kept.prep;
  if (!b.active || b.has_nan || ap.has_nan || b.order == nullptr) return false;
  const std::size_t n_kept = b.counts.size();
  w.kept_at.assign(n_kept, kNoPosition);
  w.fresh.clear();
  std::size_t shared = 0;
  std::size_t next_kept = 0;  // kept cells before this one are passed
  for (std::size_t e = 0; e < ap.cells.size(); ++e) {
    const std::uint32_t n = ap.counts[e];
    if (n == 0) continue;
    const CellView& c = ap.cells[e];
    std::size_t at = n_kept;
    for (std::size_t x = next_kept; x < n_kept && x < next_kept + kLookAhead; ++x) {
      if (kept.scores_at[x] == c.dt_scores.data()) {
        at = x;
        break;
      }
    }
    if (at != n_kept && same_storage(b.cells[at], c) && b.counts[at] == n) {
      w.kept_at[at] = static_cast<std::uint32_t>(ap.offsets[e]);
      next_kept = at + 1;
      shared += n;
    } else {
      for (std::uint32_t j = 0; j < n; ++j) w.fresh.push_back(static_cast<std::uint32_t>(ap.offsets[e] + j));
    }
  }
  if (shared == 0) return false;
  w.carried.clear();
  w.carried.reserve(shared);
  for (std::uint32_t q : *b.order) {
    const std::uint32_t at = w.kept_at[kept.cell_of[q]];
    if (at != kNoPosition) w.carried.push_back(at + b.rank_in_cell[q]);
  }
  // The other cells' positions, ascending, sorted by score.
  w.local_scores.clear();
  for (std::uint32_t q : w.fresh) w.local_scores.push_back(ap.concat[q]);
  argsort_desc_into(w.local_scores, w.local_order, w.keyed, w.keyed_tmp);
  std::vector<std::uint32_t>& out = ap.own_order;
  out.clear();
  out.reserve(w.carried.size() + w.fresh.size());
  const double* key = ap.concat.data();
  std::size_t i = 0, j = 0;
  while (i < w.carried.size() && j < w.local_order.size()) {
    const std::uint32_t x = w.carried[i], y = w.fresh[w.local_order[j]];
    const bool take_y = key[y] > key[x] || (key[y] == key[x] && y < x);
    out.push_back(take_y ? y : x);
    i += !take_y;
    j += take_y;
  }
  for (; i < w.carried.size(); ++i) out.push_back(w.carried[i]);
  for (; j < w.local_order.size(); ++j) out.push_back(w.fresh[w.local_order[j]]);
  return true;
}

// Keeps a category's prepared area ranges (their orders made their own).
void keep_category(PreparedCells& keep, std::size_t k, std::vector<AreaPrep>& areas) {
  for (AreaPrep& ap : areas)
    if (ap.active && ap.order != &ap.own_order) ap.own_order = *ap.order;
  for (std::size_t a = 0; a < areas.size(); ++a) {
    KeptArea& kept = keep.areas[k * areas.size() + a];
    kept.prep = std::move(areas[a]);
    AreaPrep& b = kept.prep;
    b.order = b.active ? &b.own_order : nullptr;
    if (!b.active) continue;
    kept.scores_at.resize(b.counts.size());
    kept.cell_of.resize(b.concat.size());
    kept.gt_of.resize(b.counts.size());
    for (std::size_t e = 0; e < b.counts.size(); ++e) {
      kept.gt_of[e] = b.cells[e].gt_not_ignored;
      // An empty cell brings no position: never looked for.
      kept.scores_at[e] = b.counts[e] == 0 ? nullptr : b.cells[e].dt_scores.data();
      std::fill_n(kept.cell_of.data() + b.offsets[e], b.counts[e], static_cast<std::uint32_t>(e));
    }
    const std::size_t n = b.own_order.size();
    kept.sorted_cell.resize(n);
    kept.sorted_rank.resize(n);
    kept.sorted_score.resize(n);
    kept.sorted_kind.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t q = b.own_order[i];
      kept.sorted_cell[i] = kept.cell_of[q];
      kept.sorted_rank[i] = b.rank_in_cell[q];
      kept.sorted_score[i] = b.concat[q];
      kept.sorted_kind[i] = b.kinds[q];
    }
  }
}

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

}  // namespace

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

namespace {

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

Result<Accumulated, EvalError> run_accumulation(const CellSource& cells, const AccumulateParams& params,
                                                ThreadPool* pool, const PreparedCells* reuse = nullptr,
                                                PreparedCells* keep = nullptr) {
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

}  // namespace

Result<Accumulated, EvalError> accumulate(const CellSource& cells, const AccumulateParams& params,
                                          ThreadPool* pool) {
  return run_accumulation(cells, params, pool);
}

Result<Accumulated, EvalError> accumulate_keeping(const CellSource& cells, const AccumulateParams& params,
                                                  KeptPreparation& kept, ThreadPool* pool) {
  kept = KeptPreparation(new PreparedCells());
  auto out = run_accumulation(cells, params, pool, nullptr, kept.get());
  if (!out.ok()) kept.reset();
  return out;
}

Result<Accumulated, EvalError> accumulate_reusing(const PreparedCells& kept, const CellSource& cells,
                                                  const AccumulateParams& params, ThreadPool* pool) {
  return run_accumulation(cells, params, pool, &kept, nullptr);
}

Result<Accumulated, EvalError> accumulate(const EvalGrid& grid, const AccumulateParams& params, ThreadPool* pool) {
  return accumulate(GridCellSource(grid), params, pool);
}

namespace {

constexpr std::uint32_t kNoSubset = std::numeric_limits<std::uint32_t>::max();

// The subsets that hold each image, ascending, as one list: image i's at
// subsets[begin[i]] up to subsets[begin[i + 1]].
struct SubsetMembers {
  std::vector<std::size_t> begin;
  std::vector<std::uint32_t> subsets;
  std::span<const std::uint32_t> of(std::size_t i) const {
    return std::span<const std::uint32_t>(subsets).subspan(begin[i], begin[i + 1] - begin[i]);
  }
};

SubsetMembers subset_members(std::span<const std::vector<std::uint64_t>> subsets, std::size_t n_images) {
  SubsetMembers m;
  m.begin.assign(n_images + 1, 0);
  std::vector<std::uint32_t> last(n_images, kNoSubset);  // the last subset that listed the image
  for (std::size_t s = 0; s < subsets.size(); ++s) {
    for (std::uint64_t i : subsets[s]) {
      if (i >= n_images || last[i] == s) continue;
      last[i] = static_cast<std::uint32_t>(s);
      ++m.begin[i + 1];
    }
  }
  for (std::size_t i = 0; i < n_images; ++i) m.begin[i + 1] += m.begin[i];
  m.subsets.resize(m.begin[n_images]);
  std::vector<std::size_t> fill(m.begin.begin(), m.begin.end() - 1);
  std::fill(last.begin(), last.end(), kNoSubset);
  for (std::size_t s = 0; s < subsets.size(); ++s) {
    for (std::uint64_t i : subsets[s]) {
      if (i >= n_images || last[i] == s) continue;
      last[i] = static_cast<std::uint32_t>(s);
      m.subsets[fill[i]++] = static_cast<std::uint32_t>(s);
    }
  }
  return m;
}

// One prepared (category, area range) handed out to the subsets: subset j
// holds the cells cells[cell_begin[j]] up to cells[cell_begin[j + 1]]
// (indices into the prepared cells, image order), npig[j] ground truths to
// find, n_mixed[j] positions of kind kMixed and the sorted order
// order[order_begin[j]] up to order[order_begin[j + 1]], as positions of
// the prepared concatenation.
struct SubsetAreas {
  std::vector<std::size_t> cell_begin;
  std::vector<std::uint32_t> cells;
  std::vector<std::size_t> npig;
  std::vector<std::size_t> n_mixed;
  std::vector<std::size_t> order_begin;
  std::vector<std::uint32_t> order;
};

// Scratch of the hand-out, reused from area to area.
struct DistributeScratch {
  std::vector<std::size_t> cursor;
  std::vector<std::uint32_t> image_of;  // per position: its cell's image
};

// A stable sort restricted to a subset of the positions keeps their relative
// order, and a subset's concatenation lists its cells in the same image
// order: the subset's sorted order is the prepared order with the other
// positions left out (NaN scores, last in position order, included).
void distribute(const AreaPrep& g, std::span<const std::uint32_t> cell_images, const SubsetMembers& members,
                std::size_t n_subsets, SubsetAreas& d, DistributeScratch& x) {
  const std::size_t n_cells = g.counts.size();
  d.cell_begin.assign(n_subsets + 1, 0);
  d.order_begin.assign(n_subsets + 1, 0);
  d.npig.assign(n_subsets, 0);
  d.n_mixed.assign(n_subsets, 0);
  x.image_of.resize(g.concat.size());
  for (std::size_t e = 0; e < n_cells; ++e) {
    for (std::uint32_t s : members.of(cell_images[e])) {
      ++d.cell_begin[s + 1];
      d.order_begin[s + 1] += g.counts[e];
      d.npig[s] += g.cells[e].gt_not_ignored;
    }
    std::fill_n(x.image_of.data() + g.offsets[e], g.counts[e], cell_images[e]);
  }
  for (std::size_t s = 0; s < n_subsets; ++s) {
    d.cell_begin[s + 1] += d.cell_begin[s];
    d.order_begin[s + 1] += d.order_begin[s];
  }
  d.cells.resize(d.cell_begin[n_subsets]);
  d.order.resize(d.order_begin[n_subsets]);
  x.cursor.assign(d.cell_begin.begin(), d.cell_begin.end() - 1);
  for (std::size_t e = 0; e < n_cells; ++e)
    for (std::uint32_t s : members.of(cell_images[e])) d.cells[x.cursor[s]++] = static_cast<std::uint32_t>(e);
  x.cursor.assign(d.order_begin.begin(), d.order_begin.end() - 1);
  for (std::uint32_t q : *g.order) {
    const bool mixed = g.kinds[q] == kMixed;
    for (std::uint32_t s : members.of(x.image_of[q])) {
      d.order[x.cursor[s]++] = q;
      d.n_mixed[s] += mixed;
    }
  }
}

// The per-subset fields of subset s of a prepared (category, area range),
// as prepare_area would set them from the subset's cells; the cells are
// addressed by their prepared offsets, so the walks read the prepared
// arrays (lent by `lend`) in place.
void prepare_subset_area(const AccumulateParams& params, const AreaPrep& g, const SubsetAreas& d, std::size_t s,
                         AreaPrep& ap) {
  ap.active = false;
  ap.order = nullptr;
  if (!g.active) return;
  const std::size_t npig = d.npig[s];
  const std::size_t c0 = d.cell_begin[s], c1 = d.cell_begin[s + 1];
  if (c0 == c1 || npig == 0) return;
  ap.counts.resize(c1 - c0);
  ap.offsets.resize(c1 - c0);
  std::size_t max_count = 0;
  for (std::size_t c = c0; c < c1; ++c) {
    const std::uint32_t e = d.cells[c];
    ap.counts[c - c0] = g.counts[e];
    ap.offsets[c - c0] = g.offsets[e];
    max_count = std::max<std::size_t>(max_count, g.counts[e]);
  }
  const std::size_t nd = d.order_begin[s + 1] - d.order_begin[s];
  ap.has_nan = g.has_nan;  // only chooses the path that re-sorts a smaller cap
  ap.n_mixed = d.n_mixed[s];
  place_recall_thresholds(params, npig, nd, ap);
  ap.npig = npig;
  ap.max_count = max_count;
  ap.full_m = first_full_cap(params, max_count);
  ap.own_order.assign(d.order.begin() + static_cast<std::ptrdiff_t>(d.order_begin[s]),
                      d.order.begin() + static_cast<std::ptrdiff_t>(d.order_begin[s + 1]));
  ap.order = &ap.own_order;
  ap.active = true;
}

// Moves the per-position arrays between a prepared area and a subset's.
void lend(AreaPrep& from, AreaPrep& to) {
  std::swap(from.concat, to.concat);
  std::swap(from.rank_in_cell, to.rank_in_cell);
  std::swap(from.codes, to.codes);
  std::swap(from.kinds, to.kinds);
}

// The walks of one category's prepared area ranges, into `cs`.
void walk_category(const AccumulateParams& params, const AreaPrep* areas, CategoryScratch& cs, WalkScratch& w) {
  const std::size_t M = params.max_dets.size();
  for (std::size_t a = 0; a < params.n_area_ranges; ++a) {
    const AreaPrep& ap = areas[a];
    if (!ap.active) continue;
    for (std::size_t m = 0; m < M; ++m)
      if (params.max_dets[m] < ap.max_count || m == ap.full_m) walk_area_cap(params, ap, a, m, cs, w);
  }
}

}  // namespace

Status<EvalError> accumulate_image_subsets(
    const EvalGrid& grid, const AccumulateParams& params, std::span<const std::vector<std::uint64_t>> subsets,
    const std::function<Status<EvalError>(std::size_t, const Accumulated&)>& consume) {
  const GridCellSource source(grid);
  TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, allocate_checked(source, params));
  if (params.n_categories != grid.n_categories() || params.n_area_ranges != grid.n_area_ranges() ||
      params.n_images != grid.n_images())
    return err(slot_count_mismatch(grid.n_slots(), params.n_categories, params.n_area_ranges, params.n_images));
  if (subsets.size() >= kNoSubset)
    return err(EvalError::invalid_config("accumulate: " + std::to_string(subsets.size()) + " image subsets"));
  const std::size_t T = params.iou_thresholds.size(), R = params.recall_thresholds.size();
  const std::size_t M = params.max_dets.size(), K = params.n_categories, A = params.n_area_ranges;
  const std::size_t J = subsets.size();
  std::size_t cap = 0;
  for (std::size_t c : params.max_dets) cap = std::max(cap, c);
  const SubsetMembers members = subset_members(subsets, params.n_images);

  // The whole grid, each (category, area range) prepared and sorted once
  // and kept with its hand-out to the subsets (no pool: the results are
  // summarized one after another on this thread).
  AccumulateScratch sc;
  CategoryScratch cs;
  WalkScratch w;
  DistributeScratch x;
  cs.precision.resize(A * M * T * R);
  cs.scores.resize(A * M * T * R);
  cs.recall.resize(A * M * T);
  std::vector<AreaPrep> prepared(M == 0 ? 0 : K * A);
  std::vector<SubsetAreas> handed(J == 0 ? 0 : prepared.size());
  std::vector<std::uint32_t> cell_images;
  for (std::size_t k = 0; k < K && M != 0; ++k) {
    AreaPrep* areas = prepared.data() + k * A;
    const AreaPrep* prev = nullptr;
    for (std::size_t a = 0; a < A; ++a) {
      AreaPrep& ap = areas[a];
      prepare_area(source, params, k, a, cap, ap, sc);
      if (sc.bad) return err(std::move(*sc.bad));
      if (!ap.active) continue;
      const bool reuse = prev != nullptr && !ap.has_nan && !prev->has_nan && ap.counts == prev->counts &&
                         same_bits(ap.concat, prev->concat);
      ap.order = reuse ? prev->order : &ap.own_order;
      if (!reuse) argsort_desc_into(ap.concat, ap.own_order, w.keyed, w.keyed_tmp);
      prev = &ap;
    }
    walk_category(params, areas, cs, w);
    finish_category(params, areas, cs, views_of(acc, params, k), true);
    if (J == 0) {
      for (std::size_t a = 0; a < A; ++a) areas[a] = AreaPrep();
      continue;
    }
    cell_images.resize(grid.pair_end(k) - grid.pair_begin(k));
    for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p)
      cell_images[p - grid.pair_begin(k)] = grid.pair_image(p);
    for (std::size_t a = 0; a < A; ++a) {
      AreaPrep& ap = areas[a];
      if (!ap.active) continue;
      distribute(ap, cell_images, members, J, handed[k * A + a], x);
      // What the subsets read is kept; the views are not.
      ap.cells = std::vector<CellView>();
    }
  }
  TOLMARK_RETURN_IF_ERROR(consume(kWholeGrid, acc));

  // The subsets, in the same tensors (every element is written again).
  acc.scores = F64Tensor();
  std::vector<AreaPrep> areas(A);
  for (std::size_t s = 0; s < J; ++s) {
    for (std::size_t k = 0; k < K && M != 0; ++k) {
      for (std::size_t a = 0; a < A; ++a) {
        prepare_subset_area(params, prepared[k * A + a], handed[k * A + a], s, areas[a]);
        if (areas[a].active) lend(prepared[k * A + a], areas[a]);
      }
      walk_category(params, areas.data(), cs, w);
      finish_category(params, areas.data(), cs, views_of(acc, params, k), false);
      for (std::size_t a = 0; a < A; ++a)
        if (areas[a].active) lend(areas[a], prepared[k * A + a]);
    }
    TOLMARK_RETURN_IF_ERROR(consume(s, acc));
  }
  return Unit{};
}

namespace {

// The buffers of one category of a patched accumulation.
struct PatchScratch {
  CategoryScratch cs;
  WalkScratch w;
  AreaPrep fresh;                           // the new cells, concatenated
  std::vector<PatchedCell> list;
  std::vector<std::uint32_t> item_of;       // per kept cell: its item in the list, or kNoPosition
  std::vector<const std::uint8_t*> drop_of;  // per kept cell
  std::vector<std::uint32_t> fresh_item;    // per new position: its item
  std::vector<std::uint32_t> new_rank;      // per kept position
};

// (k, a) of a patched list into `ap`: the kept positions still listed, in
// their kept order, merged with the new cells' sorted positions, copied out
// in that order. False with the failure recorded in `sc`.
bool prepare_patched_area(const KeptArea& kept, const AccumulateParams& params, std::size_t index, std::size_t cap,
                          PatchScratch& ps, AreaPrep& ap, AccumulateScratch& sc) {
  const std::size_t T = params.iou_thresholds.size();
  const AreaPrep& b = kept.prep;
  const std::size_t n_kept = b.counts.size();
  ap.active = false;
  ap.order = nullptr;
  ps.item_of.assign(n_kept, kNoPosition);
  ps.drop_of.assign(n_kept, nullptr);
  AreaPrep& f = ps.fresh;
  f.cells.clear();
  ps.fresh_item.clear();
  std::size_t npig = 0, max_count = 0, kept_positions = 0;
  std::uint32_t last_kept = kNoPosition;
  for (std::size_t u = 0; u < ps.list.size(); ++u) {
    const PatchedCell& c = ps.list[u];
    if (c.kept == PatchedCell::kNewCell) {
      if (c.view == nullptr || !cell_shape_ok(*c.view, T)) {
        sc.fail(index, c.view == nullptr ? EvalError::dimension_mismatch("accumulate: patched list without a cell")
                                         : check_cell(*c.view, T).error());
        return false;
      }
      npig += c.view->gt_not_ignored;
      const std::size_t n = std::min(cap, c.view->dt_scores.size());
      f.cells.push_back(*c.view);
      ps.fresh_item.insert(ps.fresh_item.end(), n, static_cast<std::uint32_t>(u));
      max_count = std::max(max_count, n);
      continue;
    }
    if (c.kept >= n_kept || (last_kept != kNoPosition && c.kept <= last_kept)) {
      sc.fail(index, EvalError::dimension_mismatch("accumulate: patched list names kept cell " +
                                                   std::to_string(c.kept) + " of " + std::to_string(n_kept) +
                                                   " out of order"));
      return false;
    }
    last_kept = c.kept;
    ps.item_of[c.kept] = static_cast<std::uint32_t>(u);
    ps.drop_of[c.kept] = c.drop;
    std::size_t n = b.counts[c.kept];
    kept_positions += n;
    if (c.drop != nullptr)
      for (std::size_t j = 0; j < b.counts[c.kept]; ++j) n -= c.drop[j] != 0;
    max_count = std::max(max_count, n);
  }
  // The kept cells' ground truths: the kept total less the cells left out
  // (a fix leaves out few; the views of the others stay unread).
  if (b.active && kept.gt_of.size() == n_kept) {
    npig += b.npig;
    for (std::size_t e = 0; e < n_kept; ++e)
      if (ps.item_of[e] == kNoPosition) npig -= kept.gt_of[e];
  } else {
    for (std::size_t e = 0; e < n_kept; ++e)
      if (ps.item_of[e] != kNoPosition) npig += b.cells[e].gt_not_ignored;
  }
  if (ps.list.empty() || npig == 0) return true;
  if (kept_positions != 0 && !b.active) {
    sc.fail(index, EvalError::dimension_mismatch("accumulate: patched list reads kept cells never prepared"));
    return false;
  }
  std::size_t nf = 0, unused = 0, unused_max = 0;
  if (!measure_cells(T, cap, index, f, sc, unused, nf, unused_max)) return false;
  concatenate_cells(T, nf, f);
  if (b.has_nan || f.has_nan) {
    sc.fail(index, EvalError::invalid_config("accumulate: a patched list cannot hold NaN scores"));
    return false;
  }
  const std::size_t nb = b.active ? b.concat.size() : 0;
  // A kept cell with detections left out ranks the rest anew; read only
  // under a smaller cap.
  bool reranked = false;
  for (std::size_t c : params.max_dets) reranked |= c < max_count;
  if (reranked) {
    ps.new_rank.assign(b.rank_in_cell.begin(), b.rank_in_cell.begin() + static_cast<std::ptrdiff_t>(nb));
    for (std::size_t e = 0; e < n_kept && nb != 0; ++e) {
      const std::uint8_t* drop = ps.drop_of[e];
      if (ps.item_of[e] == kNoPosition || drop == nullptr) continue;
      std::uint32_t r = 0;
      for (std::size_t j = 0; j < b.counts[e]; ++j) {
        ps.new_rank[b.offsets[e] + j] = r;
        r += drop[j] == 0;
      }
    }
  }
  if (nb != 0 && (kept.sorted_cell.size() != nb || b.order->size() != nb)) {
    sc.fail(index, EvalError::dimension_mismatch("accumulate: the kept order does not cover its positions"));
    return false;
  }
  argsort_desc_into(f.concat, ps.w.local_order, ps.w.keyed, ps.w.keyed_tmp);
  // The kept places still listed, in their kept order, merged with the new
  // cells' by score, ties by the list's cell order (kept and new cells never
  // share an item; within a side the order is already stable), written out
  // in that order: the walk then reads its arrays front to back and its
  // order is the identity. The kept side is read from the sorted copies in
  // the same pass that filters it (a pass of its own was a tenth of a fix).
  std::size_t n = nb + nf;  // at most; cut to the written count below
  ap.concat.resize(n);
  ap.codes.resize(n * T);
  ap.kinds.resize(n);
  ap.rank_in_cell.resize(n);
  std::size_t n_mixed = 0;
  std::size_t o = 0;
  auto put = [&](double score, std::uint8_t kind, const AreaPrep& from, std::size_t q, std::uint32_t rank) {
    ap.concat[o] = score;
    ap.kinds[o] = kind;
    // The walk reads the codes of mixed positions only.
    if (kind == kMixed) {
      std::memcpy(ap.codes.data() + o * T, from.codes.data() + q * T, T);
      ++n_mixed;
    }
    if (reranked) ap.rank_in_cell[o] = rank;  // read only under a smaller cap
    ++o;
  };
  auto put_fresh = [&](std::uint32_t l) { put(f.concat[l], f.kinds[l], f, l, f.rank_in_cell[l]); };
  const std::vector<std::uint32_t>& lo = ps.w.local_order;
  std::size_t j = 0;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint32_t e = kept.sorted_cell[i];
    const std::uint32_t item = ps.item_of[e];
    if (item == kNoPosition) continue;
    const std::uint8_t* drop = ps.drop_of[e];
    if (drop != nullptr && drop[kept.sorted_rank[i]] != 0) continue;
    const double kx = kept.sorted_score[i];
    for (; j < lo.size(); ++j) {
      const std::uint32_t y = lo[j];
      const double ky = f.concat[y];
      if (!(ky > kx || (ky == kx && ps.fresh_item[y] < item))) break;
      put_fresh(y);
    }
    const std::uint8_t kind = kept.sorted_kind[i];
    const std::size_t q = kind == kMixed || reranked ? (*b.order)[i] : 0;
    put(kx, kind, b, q, reranked ? ps.new_rank[q] : 0);
  }
  for (; j < lo.size(); ++j) put_fresh(lo[j]);
  n = o;
  ap.concat.resize(n);
  ap.codes.resize(n * T);
  ap.kinds.resize(n);
  ap.rank_in_cell.resize(n);
  ap.own_order.resize(n);
  for (std::size_t q = 0; q < n; ++q) ap.own_order[q] = static_cast<std::uint32_t>(q);
  ap.has_nan = false;
  ap.n_mixed = n_mixed;
  place_recall_thresholds(params, npig, n, ap);
  ap.npig = npig;
  ap.max_count = max_count;
  ap.full_m = first_full_cap(params, max_count);
  ap.order = &ap.own_order;
  ap.active = true;
  return true;
}

class PatchedCategories {
 public:
  PatchedCategories(const PreparedCells& kept, const PatchedCellSource& cells, std::span<const std::uint8_t> only,
                    const AccumulateParams& params)
      : kept_(kept), cells_(cells), only_(only), params_(params) {
    for (std::size_t c : params.max_dets) cap_ = std::max(cap_, c);
  }

  void run(std::size_t k, const CategoryViews& v, PatchScratch& ps, AccumulateScratch& sc) const {
    const std::size_t T = params_.iou_thresholds.size(), R = params_.recall_thresholds.size();
    const std::size_t M = params_.max_dets.size(), A = params_.n_area_ranges;
    if (A * M == 0) return;
    ps.cs.areas.resize(A);
    ps.cs.precision.resize(A * M * T * R);
    ps.cs.scores.resize(A * M * T * R);
    ps.cs.recall.resize(A * M * T);
    for (std::size_t a = 0; a < A; ++a) {
      AreaPrep& ap = ps.cs.areas[a];
      ap.active = false;
      if (!only_.empty() && (k >= only_.size() || only_[k] == 0)) continue;
      const std::size_t index = k * A + a;
      if (sc.skip(index)) return;
      cells_.gather(k, a, ps.list);
      if (!prepare_patched_area(kept_.areas[index], params_, index, cap_, ps, ap, sc)) return;
      if (!ap.active) continue;
      for (std::size_t m = 0; m < M; ++m)
        if (params_.max_dets[m] < ap.max_count || m == ap.full_m) walk_area_cap(params_, ap, a, m, ps.cs, ps.w);
    }
    finish_category(params_, ps.cs.areas.data(), ps.cs, v, true);
  }

 private:
  const PreparedCells& kept_;
  const PatchedCellSource& cells_;
  std::span<const std::uint8_t> only_;
  const AccumulateParams& params_;
  std::size_t cap_ = 0;
};

}  // namespace

Result<Accumulated, EvalError> accumulate_patched(const PreparedCells& kept, const PatchedCellSource& cells,
                                                  std::span<const std::uint8_t> categories,
                                                  const AccumulateParams& params, ThreadPool* pool) {
  const std::size_t K = params.n_categories, A = params.n_area_ranges;
  if (kept.n_categories != K || kept.n_area_ranges != A || kept.areas.size() != (params.max_dets.empty() ? 0 : K * A))
    return err(EvalError::dimension_mismatch("accumulate: the kept preparation has other axes"));
  TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, allocate(params));
  const PatchedCategories run(kept, cells, categories, params);
  AccumulateScratch sc;
  ScratchList<PatchScratch> scratch;
  parallel_for(pool != nullptr && pool->num_threads() >= 2 ? pool : nullptr, 0, K, 1,
               [&](std::size_t lo, std::size_t hi) {
                 Borrowed<PatchScratch> ps(scratch);
                 for (std::size_t k = lo; k < hi; ++k) run.run(k, views_of(acc, params, k), *ps, sc);
               });
  if (sc.bad) return err(std::move(*sc.bad));
  return acc;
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
