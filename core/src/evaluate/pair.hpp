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
//   };
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/eval_error.hpp"
#include "core/src/evaluate/cell.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/ordering.hpp"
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
  // Distinct dataset category ids, ascending (strict pooled pairs keep only
  // detections of these).
  std::vector<std::int64_t> known_category_ids;
  // Per image position: (negative set, not-exhaustive set), federated + use_cats only.
  std::vector<std::pair<const IdSet*, const IdSet*>> federated;
  bool strict_area_filter = false;
  bool meta_retained = false;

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
  std::vector<std::uint8_t> range_ignore;
};

// The A evaluated cells of one pair (and their metadata, and the matrix).
struct PairResult {
  std::vector<PerImageEval> cells;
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

inline void append_positions(std::vector<std::uint64_t>& out, std::span<const std::uint64_t> src) {
  out.insert(out.end(), src.begin(), src.end());
}

// Strict pooled pairs list annotations category by category (ascending id),
// each category in list order, as the reference evaluator does when it
// collapses categories; `keep` drops entries of unknown categories.
template <class List>
void group_by_category(std::vector<std::uint64_t>& positions, const List& records,
                       const std::vector<std::int64_t>& known) {
  std::vector<std::uint64_t> kept;
  kept.reserve(positions.size());
  for (auto p : positions)
    if (std::binary_search(known.begin(), known.end(), records[p].category_id)) kept.push_back(p);
  std::stable_sort(kept.begin(), kept.end(), [&](std::uint64_t a, std::uint64_t b) {
    return records[a].category_id < records[b].category_id;
  });
  positions.swap(kept);
}

}  // namespace pair_detail

// Evaluates pair (k, i) and appends its A cells (and metadata, and matrix)
// to `out`: anything with `cells` and `metas` vectors and `add_iou`. Returns
// false, appending nothing, when the pair is skipped (nothing to evaluate, or
// the federated rule leaves it out). On an error `out` is left as it was.
template <class Kind, class Out>
Result<bool, EvalError> evaluate_pair_into(const EvalContext& ctx, const Kind& kind, PairScratch<Kind>& s,
                                           std::size_t k, std::size_t i, Out& out) {
  const Dataset& ds = *ctx.dataset;
  const auto& anns = ds.annotations();
  const auto& dets = ctx.detections->detections();
  const std::int64_t image_id = ctx.image_ids[i];
  const std::optional<std::int64_t> cat = ctx.categories[k];
  const bool strict = ctx.parity == ParityMode::Strict;

  // Ground truths, then the strict federated area filter.
  s.gt_list.clear();
  pair_detail::append_positions(s.gt_list, ds.ann_indices(image_id, cat));
  if (ctx.strict_area_filter) {
    bool any = false;
    for (auto p : s.gt_list) any = any || anns[p].area <= 0.0;
    if (any) {
      std::erase_if(s.gt_list, [&](std::uint64_t p) { return !(anns[p].area > 0.0); });
    }
  }
  s.dt_list.clear();
  pair_detail::append_positions(s.dt_list, ctx.detections->det_indices(image_id, cat));
  if (!cat && strict) {
    // The reference evaluator pools categories by concatenating the
    // per-category lists of the dataset's categories.
    pair_detail::group_by_category(s.gt_list, anns, ctx.known_category_ids);
    pair_detail::group_by_category(s.dt_list, dets, ctx.known_category_ids);
  }
  if (s.gt_list.empty() && s.dt_list.empty()) return false;

  bool not_exhaustive = false;
  if (cat && !ctx.federated.empty() && ctx.federated[i].first != nullptr) {
    const auto& [neg, nel] = ctx.federated[i];
    if (s.gt_list.empty() && neg->count(*cat) == 0) return false;
    not_exhaustive = nel->count(*cat) != 0;
  }

  top_detections(s.dt_order, s.score_scratch, s.order_scratch, dets,
                 std::span<const std::uint64_t>(s.dt_list), ctx.params.max_dets_per_image);
  const std::size_t G = s.gt_list.size();
  const std::size_t D = s.dt_order.size();

  s.gt_areas.clear();
  s.gt_iscrowd.clear();
  s.gt_ignore_base.clear();
  s.gt_ids.clear();
  for (auto p : s.gt_list) {
    const CocoAnnotation& a = anns[p];
    s.gt_areas.push_back(a.area);
    s.gt_iscrowd.push_back(a.iscrowd ? 1 : 0);
    bool ig = strict ? a.iscrowd : a.ignore.value_or(a.iscrowd);
    if (!ig) ig = kind.extra_gt_ignore(a);
    s.gt_ignore_base.push_back(ig ? 1 : 0);
    s.gt_ids.push_back(a.id);
  }
  s.dt_areas.clear();
  s.dt_scores.clear();
  s.dt_ids.clear();
  for (auto p : s.dt_order) {
    const CocoDetection& d = dets[p];
    s.dt_areas.push_back(d.area);
    s.dt_scores.push_back(d.score);
    s.dt_ids.push_back(d.id);
  }

  std::size_t gd = 0;
  if (__builtin_mul_overflow(G, D, &gd))
    return err(EvalError::invalid_config("similarity matrix of " + std::to_string(G) + " x " +
                                         std::to_string(D) + " entries is too large"));
  s.sim.assign(gd, 0.0);
  PairInput in{&ctx, &ds.images()[ctx.image_records[i]], std::span<const std::uint64_t>(s.gt_list),
               std::span<const std::size_t>(s.dt_order)};
  {
    Status<EvalError> st = kind.similarity(s.kind, in, std::span<double>(s.sim));
    if (!st.ok()) return err(std::move(st).error());
  }

  CellInput c;
  c.gt_areas = s.gt_areas;
  c.gt_iscrowd = s.gt_iscrowd;
  c.gt_ignore_base = s.gt_ignore_base;
  c.gt_ids = s.gt_ids;
  c.dt_areas = s.dt_areas;
  c.dt_scores = s.dt_scores;
  c.dt_ids = s.dt_ids;
  c.similarity = SimilarityView::row_major(s.sim.data(), G, D);
  c.image_id = image_id;
  c.category_id = cat.value_or(-1);
  c.max_det = ctx.params.max_dets_per_image;
  c.not_exhaustive = not_exhaustive;
  c.reuse_unignored_crowds = strict;
  c.zero_gt_id_is_unmatched = strict;

  const std::size_t A = ctx.n_area_ranges();
  const std::size_t cells_before = out.cells.size(), metas_before = out.metas.size();
  for (std::size_t a = 0; a < A; ++a) {
    auto r = evaluate_cell(s.range_ignore, c, ctx.params.area_ranges[a], ctx.params.iou_thresholds,
                           ctx.meta_retained);
    if (!r.ok()) {
      out.cells.resize(cells_before);
      out.metas.resize(metas_before);
      return err(std::move(r).error());
    }
    CellResult cr = std::move(r).value();
    out.cells.push_back(std::move(cr.eval));
    if (cr.meta) out.metas.push_back(std::move(*cr.meta));
  }
  if (ctx.params.retain_iou) out.add_iou(OwnedMatrix<double>(G, D, std::vector<double>(s.sim.begin(), s.sim.end())));
  return true;
}

// Evaluates pair (k, i). Returns nullopt when the pair is skipped.
template <class Kind>
Result<std::optional<PairResult>, EvalError> evaluate_pair(const EvalContext& ctx, const Kind& kind,
                                                           PairScratch<Kind>& s, std::size_t k, std::size_t i) {
  PairResult out;
  out.cells.reserve(ctx.n_area_ranges());
  const bool evaluated = TOLMARK_TRY(evaluate_pair_into(ctx, kind, s, k, i, out));
  if (!evaluated) return std::optional<PairResult>{};
  return std::optional<PairResult>(std::move(out));
}

// Moves a pair's results into the grid being built.
inline void push_pair(EvalGridBuilder& b, std::size_t k, std::size_t i, PairResult&& r) {
  b.begin_pair(k, i);
  const bool with_meta = !r.metas.empty();
  for (std::size_t a = 0; a < r.cells.size(); ++a) {
    if (with_meta)
      b.push_cell(std::move(r.cells[a]), std::move(r.metas[a]));
    else
      b.push_cell(std::move(r.cells[a]));
  }
  if (r.iou) b.set_retained_iou(std::move(*r.iou));
  r.clear();
}

}  // namespace tolmark
