/*
 * Finds, for one category, the score threshold with the lowest LRP value and assembles the
 * per-category results into a report. The config is checked first, because the search relies on an
 * ascending, finite, non-empty grid. The search then sweeps that grid once from its top, adding
 * detections to running counts. The report step comes last: it replaces category positions by ids
 * and averages each component.
 */
#include "core/src/lrp/tau_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/base/text.hpp"

namespace tolmark {

// The span points into a function-local static, so it stays valid after the call and repeated
// calls share one array.
std::span<const double> default_tau_grid() {
  static const std::vector<double> grid = [] {
    std::vector<double> g(101);
    for (int i = 0; i < 100; ++i) g[i] = static_cast<double>(i) / 100.0;
    g[100] = 1.0;
    return g;
  }();
  return grid;
}

Status<EvalError> validate_tp_threshold(const LrpConfig& config) {
  if (config.tau_grid.empty()) return err(EvalError::invalid_config("lrp: tau_grid must contain at least one value"));
  // The backwards sweep never gives back a detection it took, so it finds
  // the optimum of an ascending grid only; NaN would stop it taking any.
  for (std::size_t j = 0; j < config.tau_grid.size(); ++j) {
    // Equal neighbours pass; a repeated tau adds no detection and cannot improve the result.
    if (!std::isfinite(config.tau_grid[j]) || (j > 0 && config.tau_grid[j] < config.tau_grid[j - 1]))
      return err(EvalError::invalid_config("lrp: tau_grid must be ascending and finite"));
  }
  const double t = config.tp_threshold;
  // Checked ahead of the range, since NaN compares false with both bounds and would slip through.
  if (!std::isfinite(t)) return err(EvalError::invalid_config("lrp: tp_threshold must be finite; got " + format_f64(t)));
  if (t < 0.0 || t > 1.0)
    return err(EvalError::invalid_config("lrp: tp_threshold must lie in [0.0, 1.0]; got " + format_f64(t)));
  return Unit{};
}

// Sorts entries in place, except when n_gt is 0, where it returns early. An empty grid would leave
// olrp at infinity, so validate the config first.
ClassLrp lrp_tau_search(std::vector<LrpEntry>& entries, std::uint64_t n_gt, std::span<const double> tau_grid,
                        double tp_threshold, std::int64_t index) {
  ClassLrp out;
  out.category_id = index;
  if (n_gt == 0) return out;
  // In pieces with a look at a stop between: one category of a million
  // entries takes a tenth of a second to sort.
  stable_sort_in_pieces(entries, [](const LrpEntry& a, const LrpEntry& b) { return a.score > b.score; });
  // Stretches errors to the range 0 to 1: at threshold 0.5 an IoU of 0.8 costs 0.2 / 0.5 = 0.4. At
  // 1.0 the difference would be 0.
  const double den = tp_threshold < 1.0 ? 1.0 - tp_threshold : 1.0;
  std::uint64_t tp = 0, fp = 0;
  double loc_sum = 0.0;
  std::size_t p = 0;
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t best_tp = 0, best_fp = 0, best_fn = 0;
  double best_loc = 0.0, best_tau = 0.0;
  for (std::size_t j = tau_grid.size(); j-- > 0;) {
    const double tau = tau_grid[j];
    // A score equal to tau is taken. p only moves forward, so each entry is counted once over the
    // whole sweep.
    while (p < entries.size() && !(entries[p].score < tau)) {
      if (entries[p].is_tp) {
        ++tp;
        loc_sum += 1.0 - entries[p].iou;
      } else {
        ++fp;
      }
      ++p;
    }
    // The counts are unsigned; without the clamp a surplus of true positives would wrap around.
    const std::uint64_t fn = tp > n_gt ? 0 : n_gt - tp;
    const std::uint64_t total = tp + fp + fn;
    const double lrp =
        total == 0 ? 0.0 : (static_cast<double>(fp + fn) + loc_sum / den) / static_cast<double>(total);
    // Strictly less, so of equal values the highest tau is kept.
    if (lrp < best) {
      best = lrp;
      best_tp = tp;
      best_fp = fp;
      best_fn = fn;
      best_loc = loc_sum;
      best_tau = tau;
    }
  }
  out.olrp = best;
  if (best_tp > 0) {
    const double t = static_cast<double>(best_tp);
    out.tau = best_tau;
    out.olrp_loc = (best_loc / t) / den;
    out.olrp_fp = static_cast<double>(best_fp) / static_cast<double>(best_tp + best_fp);
    out.olrp_fn = static_cast<double>(best_fn) / static_cast<double>(best_tp + best_fn);
  } else {
    out.olrp_fn = 1.0;
    // With false positives but no true positive the rate is left absent.
    if (best_fp == 0) out.olrp_fp = 0.0;
  }
  return out;
}

// Expects category_id to hold a position in the ascending id list; a position outside it becomes
// -1.
LrpReport build_lrp_report(const Dataset& dataset, std::vector<ClassLrp> records, bool use_cats,
                           std::uint64_t tau_grid_len, KernelKind kernel, double tp_threshold) {
  std::vector<std::int64_t> ids;
  if (use_cats) {
    for (const auto& c : dataset.categories()) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
  } else {
    ids.push_back(-1);
  }
  LrpReport r;
  r.per_class = std::move(records);
  struct Mean {
    double sum = 0.0;
    std::size_t n = 0;
    // Absent values are skipped and do not enter the divisor.
    void add(const std::optional<double>& v) {
      if (v) {
        sum += *v;
        ++n;
      }
    }
    double value() const { return n == 0 ? 0.0 : sum / static_cast<double>(n); }
  } olrp, loc, fp, fn;
  for (ClassLrp& c : r.per_class) {
    const std::int64_t k = c.category_id;
    c.category_id = k >= 0 && static_cast<std::uint64_t>(k) < ids.size() ? ids[static_cast<std::size_t>(k)] : -1;
    olrp.add(c.olrp);
    loc.add(c.olrp_loc);
    fp.add(c.olrp_fp);
    fn.add(c.olrp_fn);
    if (!c.olrp && r.n_empty_classes != std::numeric_limits<std::uint32_t>::max()) ++r.n_empty_classes;
  }
  r.olrp = olrp.value();
  r.loc = loc.value();
  r.fp = fp.value();
  r.fn = fn.value();
  r.tp_threshold = tp_threshold;
  r.tau_grid_len = tau_grid_len;
  r.kernel = kernel;
  return r;
}

}  // namespace tolmark
