// Accumulation that keeps its preparation, and accumulation of a list that
// reuses a kept one: the sorted concatenation of every (category, area
// range) is kept with the address of each cell's scores, so that a later
// list sharing most of its cells (a fix replacing a few of them) brings the
// shared cells' detections in their kept order and sorts and merges in only
// the others.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/accumulate/accumulate_common.hpp"

namespace tolmark {

using namespace accumulate_detail;

void PreparedCellsDeleter::operator()(PreparedCells* p) const { delete p; }

namespace {

bool same_storage(const CellView& x, const CellView& y) {
  return x.dt_scores.data() == y.dt_scores.data() && x.dt_scores.size() == y.dt_scores.size() &&
         x.dt_matched.data == y.dt_matched.data && x.dt_ignore.data == y.dt_ignore.data;
}

}  // namespace

namespace accumulate_detail {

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

}  // namespace accumulate_detail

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

}  // namespace tolmark
