// The work of one occupied (category, image) pair, shared by the sequential
// driver, the parallel cell job and the streaming cell job, so that every path
// produces the same cells. A similarity kind plugs in as a policy:
//
//   struct Kind {
//     struct Scratch { ... };              // per worker, reused across pairs
//     // Extra ground-truth ignore rule (keypoints); false for the others.
//     bool extra_gt_ignore(const CocoAnnotation&) const;
//     // Builds the kind's rows for the pair's ground truths and (capped,
//     // ordered) detections, then, when G > 0 and D > 0 (and the kind
//     // computes at all), fills the G × D row-major buffer.
//     Status<EvalError> similarity(Scratch&, const PairInput&, std::span<double> buf) const;
//     // Optional: false when the evaluation has no similarity table for
//     // its pairs (then nothing matches and no matrix is kept).
//     bool has_table(const EvalContext&) const;
//   };
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/internal/cell.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/parity/ordering.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

// Everything fixed once per evaluation: axes, flags, lookups.
struct EvalContext {
  const Dataset* dataset = nullptr;
  const CocoDetections* detections = nullptr;
  EvaluateParams params;
  ParityMode parity = ParityMode::Strict;
  std::vector<std::int64_t> image_ids;               // I, ascending
  std::vector<std::size_t> image_records;            // I: position in dataset.images()
  std::vector<std::optional<std::int64_t>> categories;  // K
  // With categories: the K axis ids, ascending (repeats kept), for lookups.
  std::vector<std::int64_t> category_ids;
  // Distinct dataset category ids, ascending (strict pooled pairs keep only
  // detections of these).
  std::vector<std::int64_t> known_category_ids;
  // Per image position: (negative set, not-exhaustive set), federated + use_cats only.
  std::vector<std::pair<const IdSet*, const IdSet*>> federated;
  bool strict_area_filter = false;
  // The LVIS evaluator never reads `iscrowd`: under strict parity a federated
  // ground truth flagged crowd is an ordinary one (no crowd IoU, not ignored).
  bool crowd_unread = false;
  bool meta_retained = false;

  // The crowd flag of a ground truth as this evaluation reads it.
  bool crowd(const CocoAnnotation& a) const { return a.iscrowd && !crowd_unread; }

  std::size_t n_categories() const { return categories.size(); }
  std::size_t n_area_ranges() const { return params.area_ranges.size(); }
  std::size_t n_images() const { return image_ids.size(); }
};

// Builds the axes and flags. Fails with InvalidConfig when K·A·I cannot be
// addressed.
Result<EvalContext, EvalError> make_eval_context(const Dataset& dataset, const CocoDetections& detections,
                                                 const EvaluateParams& params, ParityMode parity);

// What a kind reads of one pair when it builds its rows.
struct PairInput {
  const EvalContext* ctx = nullptr;
  const ImageMeta* image = nullptr;
  std::span<const std::uint64_t> gt_positions;  // G, cell order
  std::span<const std::size_t> dt_positions;    // D, score order, capped
};

// The reusable buffers of one worker.
template <class Kind>
struct PairScratch {
  typename Kind::Scratch kind;
  std::vector<std::uint64_t> gt_list;
  std::vector<std::uint64_t> dt_list;
  std::vector<std::size_t> dt_order, order_scratch;
  std::vector<double> score_scratch;
  std::vector<double> gt_areas, dt_areas, dt_scores;
  std::vector<std::uint8_t> gt_iscrowd, gt_ignore_base;
  std::vector<std::int64_t> gt_ids, dt_ids;
  std::vector<double> sim;
  CellScratch cell;
  // Strict pooled pairs: the regrouped list and its sort buffer.
  std::vector<std::uint64_t> regroup, regroup_tmp;
  // One image's ground truths and detections grouped by category
  // (ascending id), each group's positions in dataset order; and, when the
  // lookup's groups cannot be used, the records regrouped here.
  std::vector<std::pair<std::int64_t, std::span<const std::uint64_t>>> image_gt_groups, image_dt_groups;
  std::vector<std::pair<std::int64_t, std::uint64_t>> image_tmp, image_keyed;
  std::vector<std::uint64_t> image_gt_pos, image_dt_pos;
};

// The A evaluated cells of one pair (and their metadata, and the matrix).
struct PairResult {
  ArenaList<PerImageEval> cells;
  std::vector<CellMeta> metas;
  std::optional<OwnedMatrix<double>> iou;

  void add_iou(OwnedMatrix<double>&& m) { iou.emplace(std::move(m)); }
  void clear() {
    cells.clear();
    metas.clear();
    iou.reset();
  }
};

namespace pair_detail {

// Strict pooled pairs list annotations category by category (ascending id),
// each category in list order, as the reference evaluator does when it
// collapses categories; entries of unknown categories are dropped. The
// stable score sort breaks ties in this order, so at the per-image cap a
// tie can keep another detection than corrected parity's input order does.
template <class List>
void group_by_category(std::vector<std::uint64_t>& positions, const List& records,
                       const std::vector<std::int64_t>& known, std::vector<std::uint64_t>& kept,
                       std::vector<std::uint64_t>& tmp) {
  kept.clear();
  for (auto p : positions)
    if (std::binary_search(known.begin(), known.end(), records[p].category_id)) kept.push_back(p);
  stable_sort_with(kept, tmp, [&](std::uint64_t a, std::uint64_t b) {
    return records[a].category_id < records[b].category_id;
  });
  positions.swap(kept);
}

// The column buffers only grow; a cell reads the first n entries.
template <class V>
void grow_to(V& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// The pair's ground-truth and detection lists: the given positions, less the
// records without area under the strict federated filter, and for a strict
// pooled pair regrouped by category.
template <class Kind>
void select_pair_lists(const EvalContext& ctx, PairScratch<Kind>& s, std::size_t k,
                       std::span<const std::uint64_t> gt_positions, std::span<const std::uint64_t> dt_positions) {
  const auto& anns = ctx.dataset->annotations();
  const auto& dets = ctx.detections->detections();
  s.gt_list.assign(gt_positions.begin(), gt_positions.end());
  for (auto p : s.gt_list)
    if (p >= anns.size()) throw std::logic_error("evaluate: annotation position beyond the list");
  if (ctx.strict_area_filter) {
    bool any = false;
    for (auto p : s.gt_list) any = any || anns[p].area <= 0.0;
    if (any) {
      std::erase_if(s.gt_list, [&](std::uint64_t p) { return !(anns[p].area > 0.0); });
    }
  }
  s.dt_list.assign(dt_positions.begin(), dt_positions.end());
  if (ctx.strict_area_filter) {
    // The LVIS evaluator leaves detections without area (a box of width or
    // height 0, an empty mask) out of matching and counting alike; they
    // still take their places in the per-image cap, applied before this point.
    bool any = false;
    for (auto p : s.dt_list) any = any || !(dets[p].area > 0.0);
    if (any) {
      std::erase_if(s.dt_list, [&](std::uint64_t p) { return !(dets[p].area > 0.0); });
    }
  }
  if (!ctx.categories[k] && ctx.parity == ParityMode::Strict) {
    // The reference evaluator pools categories by concatenating the
    // per-category lists of the dataset's categories.
    group_by_category(s.gt_list, anns, ctx.known_category_ids, s.regroup, s.regroup_tmp);
    group_by_category(s.dt_list, dets, ctx.known_category_ids, s.regroup, s.regroup_tmp);
  }
}

// The per-record columns of the cell: ground truths in list order,
// detections in matching order.
template <class Kind>
void fill_pair_columns(const EvalContext& ctx, const Kind& kind, PairScratch<Kind>& s, std::size_t G,
                       std::size_t D) {
  const auto& anns = ctx.dataset->annotations();
  const auto& dets = ctx.detections->detections();
  const bool strict = ctx.parity == ParityMode::Strict;
  grow_to(s.gt_areas, G);
  grow_to(s.gt_iscrowd, G);
  grow_to(s.gt_ignore_base, G);
  grow_to(s.gt_ids, G);
  for (std::size_t g = 0; g < G; ++g) {
    const CocoAnnotation& a = anns[s.gt_list[g]];
    s.gt_areas[g] = a.area;
    const bool crowd = ctx.crowd(a);
    s.gt_iscrowd[g] = crowd ? 1 : 0;
    // Strict reads `iscrowd` alone for COCO, as pycocotools does, and
    // `ignore` alone for LVIS, as the LVIS API does (it never reads
    // `iscrowd`); corrected reads `ignore` when given, else `iscrowd`.
    bool ig = !strict ? a.ignore.value_or(crowd) : ctx.crowd_unread ? a.ignore.value_or(false) : crowd;
    if (!ig) ig = kind.extra_gt_ignore(a);
    s.gt_ignore_base[g] = ig ? 1 : 0;
    s.gt_ids[g] = a.id;
  }
  grow_to(s.dt_areas, D);
  grow_to(s.dt_scores, D);
  grow_to(s.dt_ids, D);
  for (std::size_t d = 0; d < D; ++d) {
    const CocoDetection& r = dets[s.dt_order[d]];
    s.dt_areas[d] = r.area;
    s.dt_scores[d] = r.score;
    s.dt_ids[d] = r.id;
  }
}

// The kind's G x D similarity matrix of pair i, in the scratch.
template <class Kind>
Result<std::span<double>, EvalError> pair_similarity(const EvalContext& ctx, const Kind& kind, PairScratch<Kind>& s,
                                                     std::size_t i, std::size_t G, std::size_t D) {
  const auto checked_gd = checked_mul(G, D);
  if (!checked_gd)
    return err(EvalError::invalid_config("similarity matrix of " + std::to_string(G) + " x " +
                                         std::to_string(D) + " entries is too large"));
  const std::size_t gd = *checked_gd;
  // Grown and cleared in pieces of 8 MiB with a look at a stop between: the
  // matrix of one crowded image (3,000 x 40,000) is a gigabyte.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t kept = std::min(s.sim.size(), gd);
  if (s.sim.size() < gd) resize_in_pieces(s.sim, gd, kPiece);
  for (std::size_t lo = 0; lo < kept; lo += kPiece) {
    if (lo != 0) throw_if_cancelled();
    std::fill_n(s.sim.data() + lo, std::min(kPiece, kept - lo), 0.0);
  }
  const std::span<double> sim(s.sim.data(), gd);
  PairInput in{&ctx, &ctx.dataset->images()[ctx.image_records[i]], std::span<const std::uint64_t>(s.gt_list),
               std::span<const std::size_t>(s.dt_order)};
  TOLMARK_RETURN_IF_ERROR(kind.similarity(s.kind, in, sim));
  return sim;
}

// Whether the kind has a similarity table for this evaluation's pairs.
template <class Kind>
bool kind_has_table(const Kind& kind, const EvalContext& ctx) {
  if constexpr (requires { kind.has_table(ctx); }) {
    return kind.has_table(ctx);
  } else {
    return true;
  }
}

// The cell input over the scratch's columns and matrix.
template <class Kind>
CellInput pair_cell_input(const EvalContext& ctx, const Kind& kind, const PairScratch<Kind>& s, std::size_t k,
                          std::size_t i, std::size_t G, std::size_t D, bool not_exhaustive) {
  const bool strict = ctx.parity == ParityMode::Strict;
  CellInput c;
  c.gt_areas = {s.gt_areas.data(), G};
  c.gt_iscrowd = {s.gt_iscrowd.data(), G};
  c.gt_ignore_base = {s.gt_ignore_base.data(), G};
  c.gt_ids = {s.gt_ids.data(), G};
  c.dt_areas = {s.dt_areas.data(), D};
  c.dt_scores = {s.dt_scores.data(), D};
  c.dt_ids = {s.dt_ids.data(), D};
  c.similarity = SimilarityView::row_major(s.sim.data(), G, D);
  c.image_id = ctx.image_ids[i];
  c.category_id = ctx.categories[k].value_or(-1);
  c.max_det = ctx.params.max_dets_per_image;
  c.not_exhaustive = not_exhaustive;
  c.reuse_unignored_crowds = strict;
  c.zero_gt_id_is_unmatched = strict;
  c.no_table = !kind_has_table(kind, ctx);
  return c;
}

// The pair's cell in every area range, appended to `out`; on an error `out`
// is left as it was.
template <class Kind, class Out>
Status<EvalError> append_area_cells(const EvalContext& ctx, PairScratch<Kind>& s, const CellInput& c, Out& out,
                                    CellArena* arena) {
  const std::size_t A = ctx.n_area_ranges();
  const std::size_t cells_before = out.cells.size(), metas_before = out.metas.size();
  s.cell.start_cell();
  if (!ctx.meta_retained) {
    for (std::size_t a = 0; a < A; ++a) {
      auto st = append_cell(s.cell, c, ctx.params.area_ranges[a], ctx.params.iou_thresholds, arena, out.cells);
      if (!st.ok()) {
        s.cell.end_cell();
        out.cells.resize(cells_before);
        return err(std::move(st).error());
      }
    }
    s.cell.end_cell();
    return Unit{};
  }
  for (std::size_t a = 0; a < A; ++a) {
    auto r = evaluate_cell(s.cell, c, ctx.params.area_ranges[a], ctx.params.iou_thresholds,
                           ctx.meta_retained, arena);
    if (!r.ok()) {
      s.cell.end_cell();
      out.cells.resize(cells_before);
      out.metas.resize(metas_before);
      return err(std::move(r).error());
    }
    CellResult& cr = r.value();
    out.cells.push_back(std::move(cr.eval));
    if (cr.meta) out.metas.push_back(std::move(*cr.meta));
  }
  s.cell.end_cell();
  return Unit{};
}

}  // namespace pair_detail

// Evaluates pair (k, i) over the given ground-truth and detection positions
// (the pair's lists as the lookups give them, dataset order) and appends its
// A cells (and metadata, and matrix) to `out`: anything with `cells` and
// `metas` vectors and `add_iou`. Cells go into `arena` when one is given.
// Returns false, appending nothing, when the pair is skipped (nothing to
// evaluate, or the federated rule leaves it out). On an error `out` is left
// as it was.
template <class Kind, class Out>
Result<bool, EvalError> evaluate_pair_lists_into(const EvalContext& ctx, const Kind& kind, PairScratch<Kind>& s,
                                                 std::size_t k, std::size_t i,
                                                 std::span<const std::uint64_t> gt_positions,
                                                 std::span<const std::uint64_t> dt_positions, Out& out,
                                                 CellArena* arena) {
  pair_detail::select_pair_lists(ctx, s, k, gt_positions, dt_positions);
  if (s.gt_list.empty() && s.dt_list.empty()) return false;

  // Federated ground truth: a category without ground truth on the image
  // and not in its negative list is not evaluated there; one not
  // exhaustively annotated ignores its unmatched detections.
  const std::optional<std::int64_t> cat = ctx.categories[k];
  bool not_exhaustive = false;
  if (cat && !ctx.federated.empty() && ctx.federated[i].first != nullptr) {
    const auto& [neg, nel] = ctx.federated[i];
    if (s.gt_list.empty() && neg->count(*cat) == 0) return false;
    not_exhaustive = nel->count(*cat) != 0;
  }

  top_detections(s.dt_order, s.score_scratch, s.order_scratch, ctx.detections->detections(),
                 std::span<const std::uint64_t>(s.dt_list), ctx.params.max_dets_per_image);
  const std::size_t G = s.gt_list.size();
  const std::size_t D = s.dt_order.size();
  pair_detail::fill_pair_columns(ctx, kind, s, G, D);
  TOLMARK_ASSIGN_OR_RETURN(const std::span<double> sim, pair_detail::pair_similarity(ctx, kind, s, i, G, D));
  const CellInput c = pair_detail::pair_cell_input(ctx, kind, s, k, i, G, D, not_exhaustive);
  TOLMARK_RETURN_IF_ERROR(pair_detail::append_area_cells(ctx, s, c, out, arena));
  if (ctx.params.retain_iou) {
    // Without a table the pair keeps an empty matrix, as the reference's
    // `ious` holds an empty list for it. Copied in pieces of 8 MiB with a
    // look at a stop between: one crowded image's matrix is a gigabyte.
    if (c.no_table && G != 0 && D != 0) {
      out.add_iou(OwnedMatrix<double>());
    } else {
      constexpr std::size_t kPiece = std::size_t{1} << 20;
      std::vector<double> kept;
      kept.reserve(sim.size());
      for (std::size_t lo = 0; lo < sim.size(); lo += kPiece) {
        if (lo != 0) throw_if_cancelled();
        kept.insert(kept.end(), sim.begin() + lo, sim.begin() + std::min(sim.size(), lo + kPiece));
      }
      out.add_iou(OwnedMatrix<double>(G, D, std::move(kept)));
    }
  }
  return true;
}

// Evaluates pair (k, i), finding its lists through the lookups, and appends
// its cells to `out` (owning their values) as above.
template <class Kind, class Out>
Result<bool, EvalError> evaluate_pair_into(const EvalContext& ctx, const Kind& kind, PairScratch<Kind>& s,
                                           std::size_t k, std::size_t i, Out& out) {
  const std::int64_t image_id = ctx.image_ids[i];
  const std::optional<std::int64_t> cat = ctx.categories[k];
  return evaluate_pair_lists_into(ctx, kind, s, k, i, ctx.dataset->ann_indices(image_id, cat),
                                  ctx.detections->det_indices(image_id, cat), out,
                                  static_cast<CellArena*>(nullptr));
}

namespace pair_detail {

using CategoryGroups = std::vector<std::pair<std::int64_t, std::span<const std::uint64_t>>>;

// The category groups of one image, read off the (image, category) lookup,
// which keeps an image's groups next to each other, categories ascending:
// they are found from the group of the image's first record. The walk is
// checked against the image's record count and category order, so false
// (groups left empty) means the lookup is laid out otherwise.
// `Index` is ImageCategoryPositions or anything with its find, begin and end.
template <class Index>
bool lookup_groups(const Index& index, std::int64_t image_id, std::int64_t first_category, std::size_t n_records,
                   CategoryGroups& groups) {
  groups.clear();
  using Entry = std::remove_cvref_t<decltype(*index.begin())>;
  const Entry* e = index.find(IdPair{image_id, first_category});
  if (e == index.end()) return false;
  const Entry* lo = e;
  while (lo != index.begin() && (lo - 1)->first.first == image_id) --lo;
  const Entry* hi = e + 1;
  while (hi != index.end() && hi->first.first == image_id) ++hi;
  std::size_t n = 0;
  for (const Entry* g = lo; g != hi; ++g) {
    if (g != lo && !((g - 1)->first.second < g->first.second)) {
      groups.clear();
      return false;
    }
    n += g->second.size();
    groups.emplace_back(g->first.second, g->second);
  }
  if (n != n_records) {
    groups.clear();
    return false;
  }
  return true;
}

// The same groups built from the records: (category id, position) sorted by
// category, positions ascending within one (the lookup lists an image's
// positions ascending and the sort is stable), into `flat`.
template <class List>
void regroup_records(std::span<const std::uint64_t> positions, const List& records,
                     std::vector<std::pair<std::int64_t, std::uint64_t>>& keyed,
                     std::vector<std::pair<std::int64_t, std::uint64_t>>& tmp, std::vector<std::uint64_t>& flat,
                     CategoryGroups& groups) {
  keyed.resize(positions.size());
  for (std::size_t j = 0; j < positions.size(); ++j) keyed[j] = {records[positions[j]].category_id, positions[j]};
  stable_sort_with(keyed, tmp, [](const auto& a, const auto& b) { return a.first < b.first; });
  flat.resize(keyed.size());
  for (std::size_t j = 0; j < keyed.size(); ++j) flat[j] = keyed[j].second;
  groups.clear();
  for (std::size_t a = 0; a < keyed.size();) {
    std::size_t b = a + 1;
    while (b < keyed.size() && keyed[b].first == keyed[a].first) ++b;
    groups.emplace_back(keyed[a].first, std::span<const std::uint64_t>(flat.data() + a, b - a));
    a = b;
  }
}

// An image's category groups, from the lookup when it allows.
template <class Index, class List>
void image_groups(const Index& index, std::int64_t image_id,
                  std::span<const std::uint64_t> positions, const List& records,
                  std::vector<std::pair<std::int64_t, std::uint64_t>>& keyed,
                  std::vector<std::pair<std::int64_t, std::uint64_t>>& tmp, std::vector<std::uint64_t>& flat,
                  CategoryGroups& groups) {
  groups.clear();
  if (positions.empty()) return;
  for (auto p : positions)
    if (p >= records.size()) throw std::logic_error("evaluate: record position beyond the list");
  if (lookup_groups(index, image_id, records[positions[0]].category_id, positions.size(), groups)) return;
  regroup_records(positions, records, keyed, tmp, flat, groups);
}

}  // namespace pair_detail

// Evaluates every occupied pair (k, i) of image i with k < k_end, in
// ascending category position, appending to `out` (cells into `arena` when
// one is given). The pairs are those of the image's occupancy row: each
// category position whose id some ground truth or detection of the image
// carries (every record, without categories). On an error `out` keeps the
// pairs before the failing one and `failed_k` names it.
template <class Kind>
Status<EvalError> evaluate_image_into(const EvalContext& ctx, const Kind& kind, PairScratch<Kind>& s,
                                      std::size_t i, std::size_t k_end, ImageCells& out, CellArena* arena,
                                      std::size_t& failed_k) {
  const std::size_t A = ctx.n_area_ranges();
  const std::int64_t image_id = ctx.image_ids[i];
  const auto gts = ctx.dataset->ann_indices(image_id, std::nullopt);
  const auto dts = ctx.detections->det_indices(image_id, std::nullopt);
  {
    // The pairs read an image's records category by category, which jumps
    // about inside the image; asking for all of them up front lets the
    // first reads overlap.
    const auto& dl = ctx.detections->detections();
    for (auto p : dts)
      if (p < dl.size()) __builtin_prefetch(&dl[p].score);
    // A kind whose detections own data elsewhere asks for it as well.
    if constexpr (requires { kind.prefetch_image(ctx.dataset->annotations(), gts, dl, dts); })
      kind.prefetch_image(ctx.dataset->annotations(), gts, dl, dts);
  }
  auto run_pair = [&](std::size_t k, std::span<const std::uint64_t> g,
                      std::span<const std::uint64_t> d) -> Status<EvalError> {
    auto r = evaluate_pair_lists_into(ctx, kind, s, k, i, g, d, out, arena);
    if (!r.ok()) {
      failed_k = k;
      return err(std::move(r).error());
    }
    if (r.value()) out.categories.push_back(static_cast<std::uint32_t>(k));
    return Unit{};
  };

  if (!ctx.params.use_cats) {
    // One pseudo-category holds every record of the image.
    if (k_end == 0 || ctx.n_categories() == 0 || (gts.empty() && dts.empty())) return Unit{};
    out.cells.reserve(out.cells.size() + A);
    return run_pair(0, gts, dts);
  }

  pair_detail::image_groups(ctx.dataset->by_image_category(), image_id, gts, ctx.dataset->annotations(),
                            s.image_keyed, s.image_tmp, s.image_gt_pos, s.image_gt_groups);
  pair_detail::image_groups(ctx.detections->by_image_category(), image_id, dts, ctx.detections->detections(),
                            s.image_keyed, s.image_tmp, s.image_dt_pos, s.image_dt_groups);
  const auto& G = s.image_gt_groups;
  const auto& D = s.image_dt_groups;
  {
    // Room for every distinct category once.
    std::size_t n = 0;
    for (std::size_t a = 0, b = 0; a < G.size() || b < D.size(); ++n) {
      const std::int64_t c = b == D.size() || (a < G.size() && G[a].first < D[b].first) ? G[a].first : D[b].first;
      if (a < G.size() && G[a].first == c) ++a;
      if (b < D.size() && D[b].first == c) ++b;
    }
    out.categories.reserve(out.categories.size() + n);
    out.cells.reserve(out.cells.size() + n * A);
    if (ctx.meta_retained) out.metas.reserve(out.metas.size() + n * A);
    if (ctx.params.retain_iou) out.ious.reserve(out.ious.size() + n);
  }
  const auto& axis = ctx.category_ids;
  auto axis_from = axis.begin();
  for (std::size_t a = 0, b = 0; a < G.size() || b < D.size();) {
    const std::int64_t c = b == D.size() || (a < G.size() && G[a].first < D[b].first) ? G[a].first : D[b].first;
    std::span<const std::uint64_t> g, d;
    if (a < G.size() && G[a].first == c) g = G[a++].second;
    if (b < D.size() && D[b].first == c) d = D[b++].second;
    // Categories ascend, so the axis is searched from where the last one
    // stopped; a repeated axis id evaluates the pair at each position.
    axis_from = std::lower_bound(axis_from, axis.end(), c);
    for (auto it = axis_from; it != axis.end() && *it == c; ++it) {
      const auto k = static_cast<std::size_t>(it - axis.begin());
      if (k >= k_end) return Unit{};
      TOLMARK_RETURN_IF_ERROR(run_pair(k, g, d));
    }
  }
  return Unit{};
}

}  // namespace tolmark
