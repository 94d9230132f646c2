#include "core/src/evaluate/internal/cell.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/src/base/checked.hpp"
#include "core/src/base/thread_slot.hpp"
#include "core/src/matching/matching_core.hpp"

namespace tolmark {

namespace {
// Whether the T × D and T × G i64 matrices of a retained cell fit in memory
// addressing.
bool meta_size_ok(std::size_t t, std::size_t d, std::size_t g) {
  constexpr std::size_t word = sizeof(std::int64_t);
  return checked_product<std::size_t>(std::array<std::size_t, 3>{t, d, word}) &&
         checked_product<std::size_t>(std::array<std::size_t, 3>{t, g, word});
}

bool in_range(double area, const AreaRange& r) {
  // Closed at both ends; NaN is outside every range.
  return r.lo <= area && area <= r.hi;
}
}  // namespace

Result<CellResult, EvalError> evaluate_cell(std::vector<std::uint8_t>& range_ignore,
                                            const CellInput& cell, const AreaRange& area_range,
                                            std::span<const double> thresholds, bool retain,
                                            CellArena* arena) {
  static ThreadSlot<CellScratch> slot;
  CellScratch& sc = slot.get();
  sc.end_cell();
  sc.range_ignore.swap(range_ignore);
  auto r = evaluate_cell(sc, cell, area_range, thresholds, retain, arena);
  sc.range_ignore.swap(range_ignore);
  return r;
}

namespace {

// The shapes the cell's lists must agree on, and a size that fits in memory.
Status<EvalError> check_cell_shape(const CellInput& cell, std::size_t T, std::size_t D, std::size_t G, bool retain) {
  if (cell.gt_iscrowd.size() != G) {
    return err(EvalError::dimension_mismatch("gt_iscrowd len " + std::to_string(cell.gt_iscrowd.size()) +
                                             " does not match gt_ignore len " + std::to_string(G)));
  }
  if (cell.similarity.rows != G || cell.similarity.cols != D) {
    return err(EvalError::dimension_mismatch(
        "iou_matrix is " + std::to_string(cell.similarity.rows) + "x" + std::to_string(cell.similarity.cols) +
        ", expected " + std::to_string(G) + "x" + std::to_string(D)));
  }
  if (!PerImageEval::byte_size(T, D, G) || (retain && !meta_size_ok(T, D, G))) {
    return err(EvalError::invalid_config("cell of " + std::to_string(T) + " thresholds, " +
                                         std::to_string(D) + " detections and " + std::to_string(G) +
                                         " ground truths is too large"));
  }
  if (cell.dt_areas.size() < D || cell.dt_ids.size() < D || cell.gt_ids.size() < G)
    throw std::logic_error("evaluate_cell: per-detection or per-ground-truth arrays too short");
  return Unit{};
}

// No ground truth to match: every detection is unmatched, and each
// threshold's ignore row is the outside flags.
void mark_all_unmatched(CellScratch& sc, PerImageEval& e, std::size_t T, std::size_t D, bool retain,
                        matching_detail::MatchBuffers& mb) {
  auto matched = e.dt_matched();
  auto ignored = e.dt_ignore();
  if (T > 0 && D > 0) {
    std::memset(matched.data(), 0, T * D);
    std::uint8_t* ig = ignored.data();
    const std::uint8_t* outside = sc.outside.data();
    for (std::size_t p = 0; p < D; ++p) ig[p] = outside[p];
    for (std::size_t q = D; q < T * D; ++q) ig[q] = ig[q - D];
  }
  if (retain) {
    mb.gt_order.clear();
    mb.dt_to_gt.assign(T * D, -1);
    mb.gt_to_dt.clear();
  }
}

// The match of this cell's range-ignore pattern: one kept from an earlier
// range of the same cell input when the memo is on and has it, else made now
// (into the memo when it is on).
matching_detail::MatchBuffers* match_for_pattern(CellScratch& sc, const CellInput& cell,
                                                 std::span<const double> thresholds, std::size_t G, std::size_t D) {
  const std::vector<std::uint8_t>& range_ignore = sc.range_ignore;
  matching_detail::MatchBuffers* mbp = &sc.match;
  bool known = false;
  if (sc.memo_on) {
    for (std::size_t j = 0; j < sc.n_memo && !known; ++j) {
      if (sc.memo[j].pattern.size() == G && std::equal(range_ignore.begin(), range_ignore.begin() + G, sc.memo[j].pattern.begin())) {
        mbp = &sc.memo[j].match;
        known = true;
      }
    }
    if (!known) {
      if (sc.memo.size() <= sc.n_memo) sc.memo.emplace_back();
      CellScratch::Memo& m = sc.memo[sc.n_memo++];
      m.pattern.assign(range_ignore.begin(), range_ignore.begin() + G);
      mbp = &m.match;
    }
  }
  if (known) return mbp;
  if (cell.no_table) {
    matching_detail::unmatched_into(*mbp, range_ignore, D, thresholds.size());
  } else {
    matching_detail::match_into(*mbp, cell.similarity, range_ignore, cell.gt_iscrowd, {}, D, thresholds,
                                cell.reuse_unignored_crowds);
  }
  return mbp;
}

// The match written into the cell: ground-truth ignore flags in match order,
// and per threshold which detections are matched and which ignored.
void write_match(CellScratch& sc, const CellInput& cell, const matching_detail::MatchBuffers& mb, PerImageEval& e,
                 std::size_t T, std::size_t D, std::size_t G) {
  auto matched = e.dt_matched();
  auto ignored = e.dt_ignore();
  auto gig = e.gt_ignore();
  if (sc.id_zero.size() < G) sc.id_zero.resize(G);
  for (std::size_t j = 0; j < G; ++j) {
    gig[j] = sc.range_ignore[mb.gt_order[j]];
    sc.id_zero[j] = (cell.zero_gt_id_is_unmatched && cell.gt_ids[mb.gt_order[j]] == 0) ? 1 : 0;
  }
  const std::uint8_t* outside = sc.outside.data();
  const std::uint8_t* id_zero = sc.id_zero.data();
  for (std::size_t t = 0; t < T; ++t) {
    const std::int64_t* d2g = mb.dt_to_gt.data() + t * D;
    const std::uint8_t* dig = mb.dt_ignore.data() + t * D;
    std::uint8_t* m = matched.data() + t * D;
    std::uint8_t* ig = ignored.data() + t * D;
    for (std::size_t p = 0; p < D; ++p) {
      const std::int64_t j = d2g[p];
      const bool is_matched = j >= 0 && !id_zero[static_cast<std::size_t>(j)];
      m[p] = is_matched ? 1 : 0;
      ig[p] = (dig[p] || (!is_matched && outside[p])) ? 1 : 0;
    }
  }
}

// The retained metadata of a cell: ids in match order and, per threshold,
// the id each detection and ground truth was matched to (0 for none).
CellMeta cell_meta(const CellInput& cell, const AreaRange& area_range, const matching_detail::MatchBuffers& mb,
                   std::size_t T, std::size_t D, std::size_t G) {
  CellMeta m;
  m.dt_ids.assign(cell.dt_ids.begin(), cell.dt_ids.begin() + static_cast<std::ptrdiff_t>(D));
  m.gt_ids.resize(G);
  for (std::size_t j = 0; j < G; ++j) m.gt_ids[j] = cell.gt_ids[mb.gt_order[j]];
  m.dt_matches = OwnedMatrix<std::int64_t>(T, D, 0);
  m.gt_matches = OwnedMatrix<std::int64_t>(T, G, 0);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t p = 0; p < D; ++p) {
      std::int64_t j = mb.dt_to_gt[t * D + p];
      if (j >= 0) m.dt_matches(t, p) = m.gt_ids[static_cast<std::size_t>(j)];
    }
    for (std::size_t j = 0; j < G; ++j) {
      std::int64_t p = mb.gt_to_dt[t * G + j];
      if (p >= 0) m.gt_matches(t, j) = m.dt_ids[static_cast<std::size_t>(p)];
    }
  }
  m.image_id = cell.image_id;
  m.category_id = cell.category_id;
  m.area_lo = area_range.lo;
  m.area_hi = area_range.hi;
  m.max_det = cell.max_det;
  return m;
}

}  // namespace

namespace {

// The range-ignore and outside flags of the cell under `area_range`, and
// its shape checks; G and D are the cell's counts.
Status<EvalError> start_range(CellScratch& sc, const CellInput& cell, const AreaRange& area_range, std::size_t T,
                              bool retain, std::size_t& G, std::size_t& D) {
  std::vector<std::uint8_t>& range_ignore = sc.range_ignore;
  const std::size_t G0 = std::min(cell.gt_areas.size(), cell.gt_ignore_base.size());
  if (range_ignore.size() != G0) range_ignore.resize(G0);
  for (std::size_t g = 0; g < G0; ++g)
    range_ignore[g] = (cell.gt_ignore_base[g] || !in_range(cell.gt_areas[g], area_range)) ? 1 : 0;
  G = range_ignore.size();
  D = cell.dt_scores.size();
  TOLMARK_RETURN_IF_ERROR(check_cell_shape(cell, T, D, G, retain));
  if (sc.outside.size() < D) sc.outside.resize(D);
  for (std::size_t p = 0; p < D; ++p)
    sc.outside[p] = (cell.not_exhaustive || !in_range(cell.dt_areas[p], area_range)) ? 1 : 0;
  return Unit{};
}

// Scores and match of the cell into `e` (of shape T x D x G); returns the
// match it wrote.
const matching_detail::MatchBuffers* fill_cell(CellScratch& sc, const CellInput& cell,
                                               std::span<const double> thresholds, bool retain, std::size_t G,
                                               std::size_t D, PerImageEval& e) {
  const std::size_t T = thresholds.size();
  // Cells are small (a few detections): plain loops, no library calls.
  double* scores = e.dt_scores().data();
  for (std::size_t p = 0; p < D; ++p) scores[p] = cell.dt_scores[p];
  matching_detail::MatchBuffers* mbp = &sc.match;
  if (G == 0) {
    mark_all_unmatched(sc, e, T, D, retain, *mbp);
  } else {
    mbp = match_for_pattern(sc, cell, thresholds, G, D);
    write_match(sc, cell, *mbp, e, T, D, G);
  }
  return mbp;
}

}  // namespace

Result<CellResult, EvalError> evaluate_cell(CellScratch& sc, const CellInput& cell, const AreaRange& area_range,
                                            std::span<const double> thresholds, bool retain, CellArena* arena) {
  const std::size_t T = thresholds.size();
  std::size_t G = 0, D = 0;
  TOLMARK_RETURN_IF_ERROR(start_range(sc, cell, area_range, T, retain, G, D));
  CellResult out{arena ? PerImageEval(T, D, G, *arena) : PerImageEval(T, D, G), std::nullopt};
  const matching_detail::MatchBuffers* mbp = fill_cell(sc, cell, thresholds, retain, G, D, out.eval);
  if (retain) out.meta = cell_meta(cell, area_range, *mbp, T, D, G);
  return out;
}

Status<EvalError> append_cell(CellScratch& sc, const CellInput& cell, const AreaRange& area_range,
                              std::span<const double> thresholds, CellArena* arena, ArenaList<PerImageEval>& out) {
  const std::size_t T = thresholds.size();
  std::size_t G = 0, D = 0;
  TOLMARK_RETURN_IF_ERROR(start_range(sc, cell, area_range, T, false, G, D));
  PerImageEval& e = arena ? out.emplace_back(T, D, G, *arena) : out.emplace_back(T, D, G);
  fill_cell(sc, cell, thresholds, false, G, D, e);
  return Unit{};
}

}  // namespace tolmark
