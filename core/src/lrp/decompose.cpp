/*
 * Turns an evaluation's retained similarity matrices into one LRP record per category. A context
 * fixes the image and category order that the grid's indices are read against; lrp_decompose then
 * builds an image mask and a sorted category id list once and maps the categories over the pool.
 * For each category the matrix rows are rebuilt, detections are matched to them, and the scored
 * entries go with the ground truth count to lrp_tau_search. The context borrows the grid and
 * dataset, so both must outlive it.
 */
#include "core/src/lrp/decompose.hpp"

#include <algorithm>
#include <string>

#include "core/src/base/cancel.hpp"

namespace tolmark {
namespace {

// The ground truths of one cell in the order of its matrix rows: the
// dataset's list for the pair, grouped by category (stable) when a strict
// run without categories pools them, less the ground truths of area not
// above 0 that a strict evaluation of federated data leaves out of a cell.
void cell_gt_rows(const Dataset& ds, std::int64_t image_id, const std::optional<std::int64_t>& cat,
                  ParityMode parity, const std::vector<std::int64_t>& known_ids, std::vector<std::uint64_t>& rows) {
  const auto positions = ds.ann_indices(image_id, cat);
  const auto& anns = ds.annotations();
  rows.assign(positions.begin(), positions.end());
  const bool strict = parity == ParityMode::Strict;
  // Written as a negated test so that an area of NaN is dropped too.
  if (strict && ds.is_federated())
    std::erase_if(rows, [&](std::uint64_t p) { return !(anns[p].area > 0.0); });
  if (!cat && strict) {
    // The binary search needs known_ids ascending; lrp_decompose sorts it.
    std::erase_if(rows, [&](std::uint64_t p) {
      return !std::binary_search(known_ids.begin(), known_ids.end(), anns[p].category_id);
    });
    // Positions 4, 5, 6 with categories 2, 1, 2 become rows 5, 4, 6: stability keeps 4 before 6.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return anns[a].category_id < anns[b].category_id; });
  }
}

std::string shape(std::size_t r, std::size_t c) { return std::to_string(r) + "x" + std::to_string(c); }

// Entries build up over a whole category, while the other three buffers are refilled for each
// image pair.
struct CategoryScratch {
  std::vector<LrpEntry> entries;
  std::vector<std::uint64_t> rows;
  std::vector<std::uint8_t> blocked;  // crowd or ignored: never matched, absorbs
  std::vector<std::uint8_t> matched;
};

Result<ClassLrp, EvalError> decompose_category(const LrpContext& ctx, ParityMode parity, const LrpConfig& config,
                                               const std::vector<std::uint8_t>* keep,
                                               const std::vector<std::int64_t>& known_ids, std::size_t k,
                                               CategoryScratch& s) {
  const EvalGrid& grid = *ctx.grid;
  const Dataset& ds = *ctx.dataset;
  const auto& anns = ds.annotations();
  const bool corrected = parity == ParityMode::Corrected;
  const double thr = config.tp_threshold;
  s.entries.clear();
  std::uint64_t n_gt = 0;
  // With no first area range or no such category, the search still runs on zero entries and zero
  // ground truths, so the category keeps its place in the output.
  if (grid.n_area_ranges() == 0 || k >= grid.n_categories() || k >= ctx.categories.size())
    return lrp_tau_search(s.entries, 0, config.tau_grid, thr, static_cast<std::int64_t>(k));
  const std::optional<std::int64_t>& cat = ctx.categories[k];
  // The bound is tested first because the mask has one byte per image id.
  auto kept = [&](std::size_t i) { return i < ctx.image_ids.size() && (!keep || (*keep)[i]); };

  // An upper bound for the reserve: absorbed detections will add no entry.
  std::size_t n_entries = 0;
  for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p)
    if (kept(grid.pair_image(p))) n_entries += grid.pair_cell(p, 0).n_dets();
  s.entries.reserve(n_entries);

  // Each pair's ground truths and each detection's scan of them counted
  // down to a checkpoint: one category of a million detections takes a
  // tenth of a second.
  CheckpointCountdown countdown(kCheckWork);
  for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p) {
    const std::size_t i = grid.pair_image(p);
    countdown.spend(1);
    if (!kept(i) || grid.pair_meta(p, 0) == nullptr) continue;
    const PerImageEval& cell = grid.pair_cell(p, 0);
    cell_gt_rows(ds, ctx.image_ids[i], cat, parity, known_ids, s.rows);
    const std::size_t G = s.rows.size();
    countdown.spend(kRecordWork * (1 + G));
    s.blocked.assign(G, 0);
    for (std::size_t g = 0; g < G; ++g) {
      const CocoAnnotation& a = anns[s.rows[g]];
      // With ignore set and iscrowd clear, a strict run counts the ground truth and lets it match;
      // a corrected run does neither. A crowd is blocked in both, even when its ignore is
      // explicitly false.
      if (!a.iscrowd && !(corrected && a.ignore.value_or(false))) ++n_gt;
      const bool ignored = corrected ? a.ignore.value_or(a.iscrowd) : a.iscrowd;
      s.blocked[g] = a.iscrowd || ignored;
    }
    const OwnedMatrix<double>* m = grid.pair_iou(p);
    // The pair's ground truths are already in n_gt here, so they count even when no detection is
    // read.
    if (m == nullptr) continue;
    const std::size_t D = cell.n_dets();
    if (m->empty() && G != 0 && D != 0) {
      // The pair has no similarity table (keypoints pooled over categories
      // in strict parity): no detection reaches a ground truth.
      countdown.spend(kRecordWork * D);
      for (std::size_t d = 0; d < D; ++d) s.entries.push_back({cell.dt_scores()[d], 0.0, false});
      continue;
    }
    // Checked before any element is read, since g and d index the matrix directly.
    if (m->rows() != G || m->cols() != D)
      return err(EvalError::dimension_mismatch("lrp: retained matrix of category index " + std::to_string(k) +
                                               ", image index " + std::to_string(i) + " is " +
                                               shape(m->rows(), m->cols()) + ", expected " + shape(G, D)));
    const auto scores = cell.dt_scores();
    s.matched.assign(G, 0);
    // Detections claim ground truths in the cell's order, and a claimed one is closed to later
    // detections. At threshold 0.5, a free column of 0.6, 0.8, 0.8, 0.7 moves best to 0.6, then
    // 0.8 twice, and takes row 2.
    for (std::size_t d = 0; d < D; ++d) {
      countdown.spend(kRecordWork + G);
      // The last of equal maxima at or above the threshold wins; NaN never does.
      double best = thr;
      // G is one past the last row and stands for no match.
      std::size_t taken = G;
      bool absorbed = false;
      for (std::size_t g = 0; g < G; ++g) {
        const double v = (*m)(g, d);
        if (s.blocked[g]) {
          absorbed = absorbed || v >= thr;
        } else if (!s.matched[g] && v >= best) {
          best = v;
          taken = g;
        }
      }
      // A match wins over absorption: with a crowd at 0.9 and a free row at 0.6, the detection
      // still takes the free row. Only an unmatched detection that no blocked row reached becomes
      // a false positive.
      if (taken < G) {
        s.matched[taken] = 1;
        s.entries.push_back({scores[d], best, true});
      } else if (!absorbed) {
        s.entries.push_back({scores[d], 0.0, false});
      }
    }
  }
  return lrp_tau_search(s.entries, n_gt, config.tau_grid, thr, static_cast<std::int64_t>(k));
}

}  // namespace

// The grid's image and category indices are used directly on these lists, so use_cats must be the
// value the grid was evaluated with.
LrpContext make_lrp_context(const EvalGrid& grid, const Dataset& dataset, bool use_cats) {
  LrpContext ctx;
  ctx.grid = &grid;
  ctx.dataset = &dataset;
  for (const auto& im : dataset.images()) ctx.image_ids.push_back(im.id);
  std::sort(ctx.image_ids.begin(), ctx.image_ids.end());
  if (use_cats) {
    std::vector<std::int64_t> ids;
    for (const auto& c : dataset.categories()) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    for (std::int64_t id : ids) ctx.categories.emplace_back(id);
  } else {
    ctx.categories.emplace_back(std::nullopt);
  }
  return ctx;
}

Result<std::vector<ClassLrp>, EvalError> lrp_decompose(const LrpContext& ctx, ParityMode parity,
                                                       const LrpConfig& config, const ImagePositionSet* filter,
                                                       ThreadPool* pool) {
  std::vector<std::uint8_t> keep;
  if (filter) {
    // Four images and a filter of {1, 3, 9} give 0, 1, 0, 1. An empty filter drops every image,
    // unlike a null one.
    keep.assign(ctx.image_ids.size(), 0);
    for (std::uint64_t i : *filter)
      if (i < keep.size()) keep[static_cast<std::size_t>(i)] = 1;
  }
  std::vector<std::int64_t> known_ids;
  for (const auto& c : ctx.dataset->categories()) known_ids.push_back(c.id);
  std::sort(known_ids.begin(), known_ids.end());
  known_ids.erase(std::unique(known_ids.begin(), known_ids.end()), known_ids.end());
  const std::vector<std::uint8_t>* keep_ptr = filter ? &keep : nullptr;
  // Workers share the mask and id list read-only; each category gets its own scratch, so no
  // locking is needed here.
  return try_parallel_map(pool, ctx.categories.size(), 1, [&](std::size_t k) {
    CategoryScratch s;
    return decompose_category(ctx, parity, config, keep_ptr, known_ids, k, s);
  });
}

}  // namespace tolmark
