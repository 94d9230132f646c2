/*
 * Turns one cell's scores, areas, ids and similarity matrix into match and ignore flags per
 * threshold. Ground truths outside the area range are marked ignored first, the shapes are checked
 * against the resulting counts, and the matcher then fills buffers kept per thread. It answers
 * with positions in its own ground-truth order, so `gt_order` is the way back to the caller's
 * arrays. The flags, and the ids when `retain` is set, are copied out before returning, because
 * the next call on the same thread reuses the buffers.
 */
#include "core/src/evaluate/cell.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/src/matching/matching_core.hpp"

namespace tolmark {

namespace {
// Whether the T × D and T × G i64 matrices of a retained cell fit in memory
// addressing.
bool meta_size_ok(std::size_t t, std::size_t d, std::size_t g) {
  std::size_t td = 0, tg = 0, bytes = 0;
  return !__builtin_mul_overflow(t, d, &td) && !__builtin_mul_overflow(t, g, &tg) &&
         !__builtin_mul_overflow(td, sizeof(std::int64_t), &bytes) &&
         !__builtin_mul_overflow(tg, sizeof(std::int64_t), &bytes);
}

bool in_range(double area, const AreaRange& r) {
  // Closed at both ends; NaN is outside every range.
  return r.lo <= area && area <= r.hi;
}
}  // namespace

// `range_ignore` is the caller's scratch vector: it is emptied and refilled in input order, even
// when an error is returned.
Result<CellResult, EvalError> evaluate_cell(std::vector<std::uint8_t>& range_ignore,
                                            const CellInput& cell, const AreaRange& area_range,
                                            std::span<const double> thresholds, bool retain) {
  const std::size_t G0 = std::min(cell.gt_areas.size(), cell.gt_ignore_base.size());
  range_ignore.clear();
  for (std::size_t g = 0; g < G0; ++g)
    range_ignore.push_back((cell.gt_ignore_base[g] || !in_range(cell.gt_areas[g], area_range)) ? 1 : 0);
  const std::size_t G = range_ignore.size();
  const std::size_t D = cell.dt_scores.size();
  const std::size_t T = thresholds.size();

  if (cell.gt_iscrowd.size() != G) {
    return err(EvalError::dimension_mismatch("gt_iscrowd len " + std::to_string(cell.gt_iscrowd.size()) +
                                             " does not match gt_ignore len " + std::to_string(G)));
  }
  if (cell.similarity.rows != G || cell.similarity.cols != D) {
    return err(EvalError::dimension_mismatch(
        "iou_matrix is " + std::to_string(cell.similarity.rows) + "x" + std::to_string(cell.similarity.cols) +
        ", expected " + std::to_string(G) + "x" + std::to_string(D)));
  }
  // Checked before the result is built, since the `PerImageEval` constructor throws on an
  // overflowing size where the caller here gets an error value.
  if (!PerImageEval::byte_size(T, D, G) || (retain && !meta_size_ok(T, D, G))) {
    return err(EvalError::invalid_config("cell of " + std::to_string(T) + " thresholds, " +
                                         std::to_string(D) + " detections and " + std::to_string(G) +
                                         " ground truths is too large"));
  }
  // Longer arrays pass, as only the first D or G entries are read.
  if (cell.dt_areas.size() < D || cell.dt_ids.size() < D || cell.gt_ids.size() < G)
    throw std::logic_error("evaluate_cell: per-detection or per-ground-truth arrays too short");

  thread_local matching_detail::MatchBuffers mb;
  matching_detail::match_into(mb, cell.similarity, range_ignore, cell.gt_iscrowd, {}, D, thresholds,
                              cell.reuse_unignored_crowds);

  CellResult out{PerImageEval(T, D, G), std::nullopt};
  PerImageEval& e = out.eval;
  std::copy(cell.dt_scores.begin(), cell.dt_scores.end(), e.dt_scores().begin());
  // Stored in the matcher's order, not the input's: with `gt_order` = {2, 0, 1}, slot 0 takes the
  // flag of input ground truth 2.
  auto gig = e.gt_ignore();
  for (std::size_t j = 0; j < G; ++j) gig[j] = range_ignore[mb.gt_order[j]];

  auto matched = e.dt_matched();
  auto ignored = e.dt_ignore();
  for (std::size_t p = 0; p < D; ++p) {
    // Applies only to a detection left unmatched; a matched one is ignored only when the matcher
    // says so.
    const bool outside = cell.not_exhaustive || !in_range(cell.dt_areas[p], area_range);
    for (std::size_t t = 0; t < T; ++t) {
      // One row of D per threshold: with D = 3, threshold 1 and detection 2 give slot 5.
      const std::size_t at = t * D + p;
      const std::int64_t j = mb.dt_to_gt[at];
      bool is_matched = j >= 0;
      // Clearing the match here also exposes the detection to the `outside` rule below.
      if (is_matched && cell.zero_gt_id_is_unmatched && cell.gt_ids[mb.gt_order[static_cast<std::size_t>(j)]] == 0)
        is_matched = false;
      matched[at] = is_matched ? 1 : 0;
      ignored[at] = (mb.dt_ignore[at] || (!is_matched && outside)) ? 1 : 0;
    }
  }

  if (retain) {
    CellMeta m;
    m.dt_ids.assign(cell.dt_ids.begin(), cell.dt_ids.begin() + static_cast<std::ptrdiff_t>(D));
    m.gt_ids.resize(G);
    for (std::size_t j = 0; j < G; ++j) m.gt_ids[j] = cell.gt_ids[mb.gt_order[j]];
    // Both matrices start at 0, which stays wherever nothing matched.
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
    out.meta = std::move(m);
  }
  return out;
}

}  // namespace tolmark
