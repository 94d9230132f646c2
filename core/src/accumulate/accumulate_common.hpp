// The internals the accumulation families share (private to this folder):
// the buffers of a prepared (category, area range) and of its walks, the
// kept preparation, the scratch of one accumulation, and the functions of the
// plain accumulation the other families reuse (accumulate.cpp tells how the
// curves are built).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"

namespace tolmark {

namespace accumulate_detail {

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

// A score as descending_key gives it, so that ascending key order is the
// stable descending score order (NaN last) for the merges and the radix
// passes alike.
struct Keyed {
  std::uint64_t key;
  std::uint32_t pos;
};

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

constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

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

// The shape checks of one present cell, without building a message.
inline bool cell_shape_ok(const CellView& c, std::size_t n_iou) {
  return c.dt_matched.rows == c.dt_ignore.rows && c.dt_matched.cols == c.dt_ignore.cols &&
         c.dt_matched.rows == n_iou && c.dt_matched.cols == c.dt_scores.size() &&
         c.dt_scores.size() <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace accumulate_detail

struct PreparedCells {
  std::size_t n_categories = 0;
  std::size_t n_area_ranges = 0;
  std::vector<accumulate_detail::KeptArea> areas;  // k * A + a
};

struct AccumulateScratch {
  accumulate_detail::ScratchList<accumulate_detail::CategoryScratch> categories;
  accumulate_detail::ScratchList<accumulate_detail::WalkScratch> walks;
  // An earlier preparation whose orders are merged from (else null), and
  // where this one is kept (else null).
  const PreparedCells* reuse = nullptr;
  PreparedCells* keep = nullptr;
  // The lowest failing (category, area range) index, and its error.
  std::atomic<std::size_t> bad_index{accumulate_detail::kNever};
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

namespace accumulate_detail {

// The plain accumulation (accumulate.cpp).
bool same_bits(const std::vector<double>& x, const std::vector<double>& y);
Status<EvalError> check_cell(const CellView& c, std::size_t n_iou);
bool measure_cells(std::size_t T, std::size_t cap, std::size_t index, AreaPrep& ap, AccumulateScratch& sc,
                   std::size_t& npig, std::size_t& nd, std::size_t& max_count);
void concatenate_cells(std::size_t T, std::size_t nd, AreaPrep& ap);
void place_recall_thresholds(const AccumulateParams& params, std::size_t npig, std::size_t nd, AreaPrep& ap);
std::size_t first_full_cap(const AccumulateParams& params, std::size_t max_count);
void prepare_area(const CellSource& cells, const AccumulateParams& params, std::size_t k, std::size_t a,
                  std::size_t cap, AreaPrep& ap, AccumulateScratch& sc);
void walk_area_cap(const AccumulateParams& params, const AreaPrep& ap, std::size_t a, std::size_t m,
                   CategoryScratch& cs, WalkScratch& w);
Result<Accumulated, EvalError> allocate(const AccumulateParams& p);
Result<Accumulated, EvalError> allocate_checked(const CellSource& cells, const AccumulateParams& params);
CategoryViews views_of(Accumulated& acc, const AccumulateParams& p, std::size_t k);
void finish_category(const AccumulateParams& params, const AreaPrep* areas, CategoryScratch& cs, const CategoryViews& v,
                     bool with_scores);
Result<Accumulated, EvalError> run_accumulation(const CellSource& cells, const AccumulateParams& params,
                                                ThreadPool* pool, const PreparedCells* reuse = nullptr,
                                                PreparedCells* keep = nullptr);

// Keeping and reusing a preparation (accumulate_keeping.cpp).
bool merge_kept_order(const KeptArea& kept, AreaPrep& ap, WalkScratch& w);
void keep_category(PreparedCells& keep, std::size_t k, std::vector<AreaPrep>& areas);

// The stable descending order of `scores`, NaN last (accumulate_argsort.cpp).
void argsort_desc_into(std::span<const double> scores, std::vector<std::uint32_t>& order,
                       std::vector<Keyed>& a, std::vector<Keyed>& b);

}  // namespace accumulate_detail

}  // namespace tolmark
