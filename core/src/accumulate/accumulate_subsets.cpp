// Accumulation of the whole grid and of image subsets of it: each (category,
// area range) is prepared and sorted once from the grid, then handed to the
// subsets that hold its images, so that a subset's curves come from the
// prepared arrays and its share of the sorted order alone (a stable order
// restricted to some positions keeps their relative order).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/accumulate/accumulate_common.hpp"

namespace tolmark {

using namespace accumulate_detail;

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

}  // namespace tolmark
