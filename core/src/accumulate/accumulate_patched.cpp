// Accumulation of a list patched from a kept one: kept cells left out or
// with detections left out, and new cells added. The carried detections are
// read in their kept order and merged with the new cells' sorted ones, so a
// fix costs a walk of the kept order instead of a fresh preparation.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/accumulate/accumulate_common.hpp"
#include "core/src/base/pool.hpp"

namespace tolmark {

using namespace accumulate_detail;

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

}  // namespace tolmark
