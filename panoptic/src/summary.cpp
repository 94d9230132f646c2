/*
 * Turns per-category counts into PQ, SQ and RQ, first for each class and then as unweighted means
 * over sets of classes. The per-class results are stored once, and the overall, thing, stuff and
 * group means read them through one helper that differs only in which ids it keeps. The check on
 * split categories looks at the category map alone, so it can run before any counts exist.
 */
#include "panoptic/src/summary.hpp"

#include <algorithm>
#include <set>

namespace tolmark::panoptic {
namespace {

// A class with no matched, false or missed segment stays listed but enters no mean, so it cannot
// pull one down.
bool counted(const ClassPanopticStats& s) { return s.n_tp + s.n_fp + s.n_fn > 0; }

// n is the number of classes averaged. Callers test it to detect an empty set, since a mean of 0
// also arises from classes that were scored but never matched.
struct Average {
  double pq = 0.0, sq = 0.0, rq = 0.0;
  std::uint64_t n = 0;
};

// Means over the counted classes that `keep` selects, summed in ascending
// category id; zeros for an empty set.
template <class Keep>
Average average(const std::map<std::int64_t, ClassPanopticStats>& per_class, Keep&& keep) {
  Average a;
  for (const auto& [id, s] : per_class) {
    if (!counted(s) || !keep(id)) continue;
    a.pq += s.pq;
    a.sq += s.sq;
    a.rq += s.rq;
    ++a.n;
  }
  // Without this guard an empty set would give 0/0, a NaN, instead of zeros.
  if (a.n > 0) {
    const double n = static_cast<double>(a.n);
    a.pq /= n;
    a.sq /= n;
    a.rq /= n;
  }
  return a;
}

PanopticError empty_filter(const char* label, bool filtered) {
  return PanopticError::EmptyCategoryFilter{label, filtered};
}

}  // namespace

Status<PanopticError> check_split_categories(const CategoryMap& categories, ParityMode parity,
                                             bool things_stuff_split) {
  if (parity != ParityMode::Strict || !things_stuff_split) return Unit{};
  bool thing = false, stuff = false;
  // The conditional picks which flag to set, so one pass finds both kinds.
  for (const auto& [id, is_thing] : categories) (is_thing ? thing : stuff) = true;
  if (thing && stuff) return Unit{};
  // An empty map leaves both flags false and is reported as lacking things.
  const char* missing = thing ? "stuff" : "things";
  return err(PanopticError::InvalidInput{
      std::string("the categories hold no ") + (thing ? "stuff" : "thing") +
      " category, so parity_mode=\"strict\" with the things/stuff split has no " + missing +
      " average to report (panoptic category filter for " + missing +
      " is empty); pass things_stuff_split=False"});
}

Result<PanopticSummary, PanopticError> summarize_panoptic(const ClassCountsMap& counts,
                                                          const CategoryMap& categories,
                                                          ParityMode parity,
                                                          bool things_stuff_split,
                                                          const PanopticSummaryOptions& options) {
  PanopticSummary out;
  for (const auto& [id, c] : counts) {
    ClassPanopticStats s;
    s.n_tp = c.n_tp;
    s.n_fp = c.n_fp;
    s.n_fn = c.n_fn;
    s.iou_sum = c.iou_sum;
    // Counts 2, 1, 1 give d = 2 + 0.5 * 2 = 3; with an IoU sum of 1.6, PQ is 1.6/3, RQ 2/3 and SQ
    // 0.8.
    const double d =
        static_cast<double>(c.n_tp) + 0.5 * (static_cast<double>(c.n_fp) + static_cast<double>(c.n_fn));
    if (d != 0.0) {
      s.pq = c.iou_sum / d;
      s.rq = static_cast<double>(c.n_tp) / d;
      // Three misses and no match give d = 1.5 but no true positive to divide by, so SQ is set to
      // 0.
      s.sq = c.n_tp > 0 ? c.iou_sum / static_cast<double>(c.n_tp) : 0.0;
    }
    out.per_class.emplace(id, s);
  }

  std::optional<std::set<std::int64_t>> filter;
  // The set drops repeats. A filter that is present but empty selects no class, unlike an absent
  // one, which selects all.
  if (options.category_filter)
    filter.emplace(options.category_filter->begin(), options.category_filter->end());
  auto in_filter = [&](std::int64_t id) { return !filter || filter->contains(id); };

  const Average all = average(out.per_class, in_filter);
  const bool filtered = filter.has_value();
  if (all.n == 0 && parity == ParityMode::Strict) return err(empty_filter("all", filtered));
  out.pq = all.pq;
  out.sq = all.sq;
  out.rq = all.rq;
  out.n = all.n;

  if (things_stuff_split) {
    auto kind_is = [&](bool thing) {
      // The inner lambda outlives the parameter `thing`, so it holds a copy of it.
      return [&, thing](std::int64_t id) {
        if (!in_filter(id)) return false;
        auto it = categories.find(id);
        // A class missing from the category map is neither thing nor stuff and counts only in the
        // overall mean.
        return it != categories.end() && it->second == thing;
      };
    };
    const Average things = average(out.per_class, kind_is(true));
    const Average stuff = average(out.per_class, kind_is(false));
    if (parity == ParityMode::Strict) {
      if (things.n == 0) return err(empty_filter("things", filtered));
      if (stuff.n == 0) return err(empty_filter("stuff", filtered));
    }
    out.pq_things = things.pq;
    out.sq_things = things.sq;
    out.rq_things = things.rq;
    out.n_things = things.n;
    out.pq_stuff = stuff.pq;
    out.sq_stuff = stuff.sq;
    out.rq_stuff = stuff.rq;
    out.n_stuff = stuff.n;
  }

  if (options.class_grouping) {
    for (const PanopticClassGroup& g : *options.class_grouping) {
      const std::set<std::int64_t> members(g.category_ids.begin(), g.category_ids.end());
      // Groups use their own ids, not the filter, and an empty group reports zeros even in strict
      // parity.
      const Average a = average(out.per_class, [&](std::int64_t id) { return members.contains(id); });
      GroupPanopticStats s;
      s.label = g.label;
      s.pq = a.pq;
      s.sq = a.sq;
      s.rq = a.rq;
      s.n = a.n;
      s.member_category_ids.assign(members.begin(), members.end());
      // A later group with the same label replaces the earlier one.
      out.per_group.insert_or_assign(g.label, std::move(s));
    }
  }
  return out;
}

}  // namespace tolmark::panoptic
