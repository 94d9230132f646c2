/*
 * Turns accumulated precision and recall tensors into summary lines, each the mean of the tensor
 * values that one request selects. The public entry points build or receive a list of requests,
 * sometimes move their area indices to match labels, and pass them to run, which checks the tensor
 * shapes, resolves each request to axis positions and then averages. Resolving comes first because
 * the averaging step reads the tensors through raw offsets and relies on those positions being in
 * range. A request whose selection is absent or holds no values gives -1 rather than an error
 * where the request allows it. The formatting functions at the end need only the finished lines,
 * not the tensors.
 */
#include "core/src/summarize/summarize.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <variant>

#include "core/src/base/checked.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/base/text.hpp"
#include "core/src/parity/parity.hpp"

namespace tolmark {

namespace {

// Shape text for the mismatch messages, such as [10, 101, 80, 4, 3]; a shape without axes prints
// as [].
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  s += "]";
  return s;
}

// True when the axis lengths multiply to exactly the number of stored values. A product that
// yields no value counts as a mismatch, so the comparison never uses it.
bool shape_holds(const F64Tensor& t) {
  const auto n = checked_product<std::size_t>(t.shape);
  return n && *n == t.data.size();
}

// The axis checks that come before any request.
Status<EvalError> check_axes(const Accumulated& acc, std::size_t n_iou, std::size_t n_ladder) {
  // Precision is laid out as [T, R, K, A, M] and recall as [T, K, A, M]. stat_value computes
  // offsets into both without bounds tests of its own, so a weaker check here would let it read
  // outside the data.
  const auto& ps = acc.precision.shape;
  const auto& rs = acc.recall.shape;
  // The axis count is tested first: the ps[0], ps[4], ps[2] and ps[3] reads below are valid only
  // once five axes are certain. The recall test further down relies on the same short-circuit
  // order.
  if (ps.size() != 5 || !shape_holds(acc.precision))
    return err(EvalError::dimension_mismatch("precision shape " + shape_text(ps) + " holds " +
                                             std::to_string(acc.precision.data.size()) +
                                             " values, not [T, R, K, A, M]"));
  if (ps[0] != n_iou)
    return err(EvalError::dimension_mismatch("precision T-axis " + std::to_string(ps[0]) +
                                             " != iou_thresholds len " + std::to_string(n_iou)));
  if (ps[4] != n_ladder)
    return err(EvalError::dimension_mismatch("precision M-axis " + std::to_string(ps[4]) +
                                             " != max_dets len " + std::to_string(n_ladder)));
  // Recall is read with precision's K and A axes, so those must agree too.
  if (rs.size() != 4 || !shape_holds(acc.recall) || rs[0] != n_iou || rs[3] != n_ladder ||
      rs[1] != ps[2] || rs[2] != ps[3])
    return err(EvalError::dimension_mismatch("recall " + shape_text(rs) +
                                             " disagrees with precision " + shape_text(ps)));
  return Unit{};
}

// The mean of one request's kept values; -1.0 when it keeps none.
double stat_value(const Accumulated& acc, const StatRequest& req, const ResolvedRequest& rr,
                  std::vector<double>& kept) {
  // Must come before any position is used: a missing request may have no valid area, and its ts or
  // ms may be empty.
  if (rr.missing) return -1.0;
  const std::size_t R = acc.precision.shape[1];
  const std::size_t K = acc.precision.shape[2];
  const std::size_t A = acc.precision.shape[3];
  const std::size_t M = acc.precision.shape[4];
  // The buffer is the caller's scratch space and may still hold the values of an earlier request.
  kept.clear();
  // Room for every value the request can keep, taken once: grown by
  // doubling, an AP line over ten thresholds moves 1.3 MB and maps and
  // unmaps five fresh blocks on the way to its 80,800 values, and the line
  // takes as long on eight threads (each unmap interrupting every worker's
  // processor) as all twelve lines on one. Only the categories
  // the line selects are counted: a line of one class of 1,230 takes no
  // more than that class can keep.
  const auto K_sel = static_cast<std::size_t>(
      std::count_if(rr.categories.begin(), rr.categories.end(), [](std::uint8_t c) { return c != 0; }));
  // Counts the selected threshold and cap pairs. The reservation is an upper bound, since values
  // of -1 are dropped later. Recall has no R axis, so ten thresholds, one cap and 80 categories
  // need room for 800 values.
  const std::size_t TM_sel = rr.ts.size() * rr.ms.size();
  kept.reserve(req.metric == StatMetric::Ap ? TM_sel * R * K_sel : TM_sel * K_sel);
  // Collection order t, r, k, m (t, k, m for recall) fixes the rounding of
  // the mean, as the reference's mean over the flattened selection.
  if (req.metric == StatMetric::Ap) {
    const double* p = acc.precision.data.data();
    for (const std::size_t t : rr.ts)
      for (std::size_t r = 0; r < R; ++r)
        for (std::size_t k = 0; k < K; ++k) {
          if (!rr.categories[k]) continue;
          // Points at the M values of one t, r, k and area, with M varying fastest. With shape
          // [10, 101, 80, 4, 3], t=1, r=0, k=2 and area 1 give ((101 * 80 + 2) * 4 + 1) * 3 =
          // 96987.
          const double* at = p + (((t * R + r) * K + k) * A + rr.area) * M;
          // A value of -1 marks a cell without a result and must not pull the mean down; a true 0
          // is kept. NaN fails the comparison too and is dropped.
          for (const std::size_t m : rr.ms)
            if (at[m] > -1.0) kept.push_back(at[m]);
        }
  } else {
    const double* p = acc.recall.data.data();
    for (const std::size_t t : rr.ts)
      for (std::size_t k = 0; k < K; ++k) {
        if (!rr.categories[k]) continue;
        // The same layout without the R axis: with shape [10, 80, 4, 3], t=1, k=2 and area 1 give
        // ((80 + 2) * 4 + 1) * 3 = 987.
        const double* at = p + ((t * K + k) * A + rr.area) * M;
        for (const std::size_t m : rr.ms)
          if (at[m] > -1.0) kept.push_back(at[m]);
      }
  }
  // Also guards the division below against a count of zero, for instance when no category is
  // selected or every selected value is -1.
  if (kept.empty()) return -1.0;
  return pairwise_sum(kept) / static_cast<double>(kept.size());
}

// Shared body of summarize and summarize_with_lvis. A null ctx means that only requests over all
// categories can resolve, and the lines come out in the order of the requests.
Result<Summary, EvalError> run(const Accumulated& acc, std::span<const StatRequest> requests,
                               std::span<const double> iou_thresholds,
                               std::span<const std::size_t> max_dets,
                               const LvisSummaryContext* ctx, ThreadPool* pool) {
  TOLMARK_RETURN_IF_ERROR(check_axes(acc, iou_thresholds.size(), max_dets.size()));
  const std::size_t K = acc.precision.shape[2];
  if (ctx != nullptr && ctx->category_ids.size() != K)
    return err(EvalError::dimension_mismatch(
        "category_ids len " + std::to_string(ctx->category_ids.size()) +
        " != precision K-axis " + std::to_string(K)));
  // Every request is resolved before any mean is computed, so a bad request fails the whole
  // summary without partial output. The error returned is that of the first failing request in
  // list order.
  std::vector<ResolvedRequest> resolved;
  resolved.reserve(requests.size());
  for (const StatRequest& req : requests) {
    TOLMARK_ASSIGN_OR_RETURN(auto item, resolve_stat_request(req, acc, iou_thresholds, max_dets, ctx));
    resolved.push_back(std::move(item));
  }

  // Each line reads the tensors on its own: on a pool they are computed
  // side by side, with the same values as one after the other.
  std::vector<double> values(requests.size(), -1.0);
  parallel_for_init(
      pool, 0, requests.size(), 1, [] { return std::vector<double>(); },
      [&](std::vector<double>& kept, std::size_t lo, std::size_t hi) {
        // Each q writes only its own element of values, and kept is scratch space handed to this
        // call, so the workers need no lock. The tensors and the resolved requests are only read.
        for (std::size_t q = lo; q < hi; ++q) values[q] = stat_value(acc, requests[q], resolved[q], kept);
      });
  Summary out;
  out.lines.reserve(requests.size());
  for (std::size_t q = 0; q < requests.size(); ++q) {
    const StatRequest& req = requests[q];
    // The cap comes from the resolved request, not from the selector: a line that asked for the
    // last position shows the cap found there, and a missing by-value line still shows the cap it
    // asked for.
    SummaryLine& line = out.lines.emplace_back(SummaryLine{req.iou, req.area.label, req.area.index,
                                                           resolved[q].max_dets, values[q], req.metric});
    // front() and back() are undefined on an empty span, so without thresholds the line keeps its
    // default bounds.
    if (!iou_thresholds.empty()) {
      line.iou_first = iou_thresholds.front();
      line.iou_last = iou_thresholds.back();
    }
  }
  return out;
}

// Builds one line over all categories. every_match is not set here; plans that want repeated caps
// or thresholds read at each position set it afterwards.
StatRequest request(StatMetric metric, IouSelector iou, const char* label, std::size_t area,
                    MaxDetsSelector md) {
  StatRequest r;
  r.iou = iou;
  r.max_dets = md;
  r.area = AreaSelector{label, area};
  r.categories = CategoryFilter::all();
  r.metric = metric;
  // The fixed plans' lines: a threshold or area range the settings lack
  // prints -1, as the reference's do, in both modes.
  r.absent_is_missing = true;
  return r;
}

// Writes v with a fixed number of decimals, so -1 with three decimals becomes -1.000. The largest
// double has 309 digits before the point, so the buffer holds it with the two or three decimals
// used here. to_chars ignores the locale and adds no terminator, hence the append up to res.ptr.
void append_fixed(std::string& out, double v, int decimals) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, res.ptr);
}

// The text goes first and the spaces after it, so it stands at the left of its column. Text wider
// than the column is not cut.
void pad_left(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  if (s.size() < width) out.append(width - s.size(), ' ');
}

// The spaces go first, so the text ends at the right edge of its column: "all" at width 6 gets
// three leading spaces.
void pad_right(std::string& out, std::string_view s, std::size_t width) {
  if (s.size() < width) out.append(width - s.size(), ' ');
  out.append(s);
}

}  // namespace

namespace {

// The ladder positions of a selector: `rr.ms` and `rr.max_dets`, or
// `missing`. With `every_match`, every position holding the cap.
Status<EvalError> resolve_ladder_position(const MaxDetsSelector& sel, bool every_match,
                                          std::span<const std::size_t> max_dets, ResolvedRequest& rr) {
  const std::size_t M = max_dets.size();
  // Gives the lowest position that holds the cap; later copies of the same cap are reached only
  // through every_match below.
  const auto first_with = [&](std::size_t cap) -> std::optional<std::size_t> {
    for (std::size_t m = 0; m < M; ++m)
      if (max_dets[m] == cap) return m;
    return std::nullopt;
  };
  std::optional<std::size_t> m;
  switch (sel.kind) {
    case MaxDetsSelector::Kind::Last:
      if (M == 0)
        return err(EvalError::invalid_config(
            "max_dets is empty: the last ladder position does not exist"));
      m = M - 1;
      break;
    case MaxDetsSelector::Kind::ByValue:
      m = first_with(sel.n);
      if (!m)
        return err(
            EvalError::invalid_config("max_dets does not contain " + std::to_string(sel.n)));
      break;
    case MaxDetsSelector::Kind::ByIndex:
      if (sel.n >= M)
        return err(EvalError::invalid_config("max_dets index " + std::to_string(sel.n) +
                                             " is out of range for a ladder of length " +
                                             std::to_string(M)));
      m = sel.n;
      break;
    // Unlike ByValue, an absent cap is no error here: the request is marked missing and keeps the
    // cap asked for, so that the printed line can still name it.
    case MaxDetsSelector::Kind::ByValueIfPresent:
      m = first_with(sel.n);
      if (!m) {
        rr.missing = true;
        rr.max_dets = sel.n;
      }
      break;
  }
  if (m) {
    rr.max_dets = max_dets[*m];
    // The selector is first reduced to a cap, then every position with that cap is taken, even for
    // a selection by index. With ladder [1, 100, 100] and index 2, ms becomes [1, 2]; without
    // every_match it is [2]. Positions are appended, so rr.ms must start empty.
    if (every_match) {
      for (std::size_t j = 0; j < M; ++j)
        if (max_dets[j] == rr.max_dets) rr.ms.push_back(j);
    } else {
      rr.ms.push_back(*m);
    }
  }
  return Unit{};
}

}  // namespace

// Overwrites each request's area index with the position of its label. With labels all, large,
// small, the detection plan's "small" moves from 1 to 2 and "large" from 3 to 1. Requests are
// changed in place, so after an error the earlier ones already carry their new index.
Status<EvalError> place_areas_by_label(std::span<StatRequest> requests, std::span<const std::string> labels,
                                       std::string_view plan_name) {
  for (StatRequest& req : requests) {
    std::size_t at = AreaSelector::kAbsent;
    for (std::size_t a = 0; a < labels.size(); ++a) {
      if (labels[a] != req.area.label) continue;
      // The scan goes on after a match to find a second range with the same label. Such a label is
      // ambiguous and fails even for requests that tolerate an absent range.
      if (at != AreaSelector::kAbsent)
        return err(EvalError::invalid_config("the " + std::string(plan_name) + " plan reads area range " +
                                             debug_quoted(req.area.label) + ", which area ranges " +
                                             std::to_string(at) + " and " + std::to_string(a) +
                                             " both carry"));
      at = a;
    }
    if (at == AreaSelector::kAbsent && !req.absent_is_missing)
      return err(EvalError::invalid_config("the " + std::string(plan_name) + " plan reads area range " +
                                           debug_quoted(req.area.label) + ", which no area range carries"));
    // For a tolerated label that no range carries, this stores kAbsent, so the plan's old index
    // cannot select an unrelated range.
    req.area.index = at;
  }
  return Unit{};
}

// Runs only the ladder step of resolving, into a result that is thrown away, so a ladder can be
// checked without tensors. An absent cap passes when the selector is ByValueIfPresent.
Status<EvalError> check_plan_ladder(std::span<const StatRequest> requests, std::span<const std::size_t> max_dets) {
  for (const StatRequest& req : requests) {
    ResolvedRequest rr;
    TOLMARK_RETURN_IF_ERROR(resolve_ladder_position(req.max_dets, req.every_match, max_dets, rr));
  }
  return Unit{};
}

Result<ResolvedRequest, EvalError> resolve_stat_request(const StatRequest& req,
                                                        const Accumulated& acc,
                                                        std::span<const double> iou_thresholds,
                                                        std::span<const std::size_t> max_dets,
                                                        const LvisSummaryContext* ctx) {
  ResolvedRequest rr;
  // Without five axes both sizes count as 0, which keeps the shape reads valid when this is called
  // without the checks that run makes.
  const std::size_t A = acc.precision.shape.size() == 5 ? acc.precision.shape[3] : 0;
  const std::size_t K = acc.precision.shape.size() == 5 ? acc.precision.shape[2] : 0;
  // 1. Area.
  if (req.area.index >= A) {
    if (!req.absent_is_missing)
      return err(EvalError::invalid_config("AreaRng index " + std::to_string(req.area.index) +
                                           " is out of range for A-axis (size " + std::to_string(A) +
                                           ")"));
    // Resolving goes on after an absent area, so an invalid ladder position or category filter is
    // still reported instead of being hidden behind a -1 line.
    rr.missing = true;
  } else {
    rr.area = req.area.index;
  }
  // 2. Ladder position.
  TOLMARK_RETURN_IF_ERROR(resolve_ladder_position(req.max_dets, req.every_match, max_dets, rr));
  // 3. IoU positions.
  if (req.iou.kind == IouSelector::Kind::All) {
    // Takes every threshold position in ladder order. With no thresholds ts stays empty and the
    // line averages to -1.
    rr.ts.resize(iou_thresholds.size());
    for (std::size_t t = 0; t < rr.ts.size(); ++t) rr.ts[t] = t;
  } else {
    for (std::size_t t = 0; t < iou_thresholds.size(); ++t) {
      // Thresholds are matched within 1e-12 because computed ones can differ in the last bits: 0.1
      // + 0.2 is not exactly 0.3 in doubles but matches it here. The negated form also skips a NaN
      // threshold.
      if (!(std::fabs(iou_thresholds[t] - req.iou.threshold) < 1e-12)) continue;
      rr.ts.push_back(t);
      // Without every_match the first matching position is enough, so a threshold listed twice is
      // read once.
      if (!req.every_match) break;
    }
    if (rr.ts.empty()) {
      if (!req.absent_is_missing)
        return err(EvalError::invalid_config("iou_threshold " + format_f64(req.iou.threshold) +
                                             " not in ladder"));
      rr.missing = true;
    }
  }
  // 4. Categories.
  rr.categories.assign(K, 0);
  // The mask has one entry per position on the K axis and starts at 0, so a branch that fills
  // nothing selects no category and the line becomes -1.
  switch (req.categories.kind) {
    case CategoryFilter::Kind::All:
      std::fill(rr.categories.begin(), rr.categories.end(), 1);
      break;
    case CategoryFilter::Kind::Frequency:
      if (ctx == nullptr)
        return err(
            EvalError::invalid_config("a frequency selection of categories needs an LVIS summary (summarize_lvis)"));
      // The size test keeps category_ids[k] in range for direct callers; run has already refused a
      // mismatch.
      if (ctx->frequency && ctx->category_ids.size() == K) {
        for (std::size_t k = 0; k < K; ++k) {
          // A category for which the lookup gives no frequency is left out of every frequency
          // selection.
          auto f = ctx->frequency(ctx->category_ids[k]);
          rr.categories[k] = f && *f == req.categories.frequency;
        }
      }
      break;
    case CategoryFilter::Kind::ByIds:
      if (ctx == nullptr)
        return err(EvalError::invalid_config("a selection of categories by id needs an LVIS summary (summarize_lvis)"));
      if (ctx->category_ids.size() == K) {
        // Walks the K axis and looks up each category id in the request. A requested id that is
        // not on the axis is ignored without an error, and a repeated id has no further effect.
        for (std::size_t k = 0; k < K; ++k)
          rr.categories[k] = std::find(req.categories.ids.begin(), req.categories.ids.end(),
                                       ctx->category_ids[k]) != req.categories.ids.end();
      }
      break;
    case CategoryFilter::Kind::ByGrouping:
      return err(EvalError::invalid_config(
          "class group '" + req.categories.label +
          "' must be resolved to its category ids, through the class grouping, before summarizing"));
  }
  return rr;
}

// Has no category context, so requests that filter by frequency or by ids fail here; those need
// summarize_with_lvis.
Result<Summary, EvalError> summarize(const Accumulated& acc, std::span<const StatRequest> requests,
                                     std::span<const double> iou_thresholds,
                                     std::span<const std::size_t> max_dets, ThreadPool* pool) {
  return run(acc, requests, iou_thresholds, max_dets, nullptr, pool);
}

Result<Summary, EvalError> summarize_with_lvis(const Accumulated& acc,
                                               std::span<const StatRequest> requests,
                                               std::span<const double> iou_thresholds,
                                               std::span<const std::size_t> max_dets,
                                               const LvisSummaryContext& ctx) {
  // Passes no pool, so the lines of this variant are not spread over one.
  return run(acc, requests, iou_thresholds, max_dets, &ctx, nullptr);
}

// The twelve detection lines, with area positions that assume the order all, small, medium, large.
// For the ladder [1, 10, 100, 300], strict mode reads cap 100 at index 2 for the capped lines,
// while corrected mode reads 300. The first three recall lines use indices 0 to 2 in both modes,
// so a ladder of fewer than three caps is an error.
std::vector<StatRequest> detection_requests(ParityMode mode) {
  const bool strict = mode == ParityMode::Strict;
  // The reference reads the cap 100 for line 0 and the third ladder entry's
  // cap for the capped lines; corrected parity reads the largest cap.
  const MaxDetsSelector top = strict ? MaxDetsSelector::by_index(2) : MaxDetsSelector::last();
  const MaxDetsSelector first =
      strict ? MaxDetsSelector::by_value_if_present(100) : MaxDetsSelector::last();
  const auto all = IouSelector::all();
  using S = StatMetric;
  std::vector<StatRequest> reqs = {
      request(S::Ap, all, "all", 0, first),
      request(S::Ap, IouSelector::single(0.5), "all", 0, top),
      request(S::Ap, IouSelector::single(0.75), "all", 0, top),
      request(S::Ap, all, "small", 1, top),
      request(S::Ap, all, "medium", 2, top),
      request(S::Ap, all, "large", 3, top),
      request(S::Ar, all, "all", 0, MaxDetsSelector::by_index(0)),
      request(S::Ar, all, "all", 0, MaxDetsSelector::by_index(1)),
      request(S::Ar, all, "all", 0, MaxDetsSelector::by_index(2)),
      request(S::Ar, all, "small", 1, top),
      request(S::Ar, all, "medium", 2, top),
      request(S::Ar, all, "large", 3, top),
  };
  // In strict mode a cap or single threshold that is listed more than once contributes the values
  // of each copy to the mean.
  for (StatRequest& r : reqs) r.every_match = strict;
  return reqs;
}

// Ten lines without a "small" range, so "medium" is at position 1 and "large" at 2, one lower than
// in the detection plan. Area ranges in the detection order would need place_areas_by_label first.
std::vector<StatRequest> StatRequest::coco_keypoints_default() {
  const auto all = IouSelector::all();
  const auto last = MaxDetsSelector::last();
  using S = StatMetric;
  std::vector<StatRequest> reqs = {
      request(S::Ap, all, "all", 0, last),
      request(S::Ap, IouSelector::single(0.5), "all", 0, last),
      request(S::Ap, IouSelector::single(0.75), "all", 0, last),
      request(S::Ap, all, "medium", 1, last),
      request(S::Ap, all, "large", 2, last),
      request(S::Ar, all, "all", 0, last),
      request(S::Ar, IouSelector::single(0.5), "all", 0, last),
      request(S::Ar, IouSelector::single(0.75), "all", 0, last),
      request(S::Ar, all, "medium", 1, last),
      request(S::Ar, all, "large", 2, last),
  };
  return reqs;
}

// Corrected mode keeps the default plan, which reads the last cap of whatever ladder is given.
std::vector<StatRequest> keypoints_requests(ParityMode mode) {
  std::vector<StatRequest> reqs = StatRequest::coco_keypoints_default();
  // The reference reads the cap 20 for every keypoints line, whatever the
  // ladder: without 20 in it every line is -1.
  if (mode == ParityMode::Strict)
    for (StatRequest& r : reqs) {
      r.max_dets = MaxDetsSelector::by_value_if_present(20);
      r.every_match = true;
    }
  return reqs;
}

namespace {

// The recall lines read three ladder positions, as the reference's do (it
// fails on a shorter ladder too): say what would work.
void note_short_ladder(EvalError& error, std::span<const std::size_t> max_dets) {
  // Extends the error in place, and only an InvalidConfig one; other kinds, and ladders with three
  // or more caps, keep their message.
  if (max_dets.size() >= 3) return;
  if (auto* e = std::get_if<EvalError::InvalidConfig>(&error.v))
    e->detail +=
        "; the 12-line summary reads three caps: pass three, such as max_dets=[1, 10, 100], or "
        "summarize a single cap such as [300] with Accumulated.summarize_lvis";
}

}  // namespace

Result<Summary, EvalError> summarize_detection(const Accumulated& acc,
                                               std::span<const double> iou_thresholds,
                                               std::span<const std::size_t> max_dets,
                                               ParityMode mode, ThreadPool* pool,
                                               std::span<const std::string> area_labels) {
  auto reqs = detection_requests(mode);
  // Must run before summarize, which reads the area indices. Without labels the plan's fixed
  // positions stand.
  if (!area_labels.empty()) TOLMARK_RETURN_IF_ERROR(place_areas_by_label(reqs, area_labels, "detection"));
  auto out = summarize(acc, reqs, iou_thresholds, max_dets, pool);
  if (!out.ok()) note_short_ladder(out.error(), max_dets);
  return out;
}

Status<EvalError> check_detection_ladder(std::span<const std::size_t> max_dets, ParityMode mode) {
  const auto reqs = detection_requests(mode);
  auto out = check_plan_ladder(reqs, max_dets);
  if (!out.ok()) note_short_ladder(out.error(), max_dets);
  return out;
}

// The two built-in plans bring their own ladders, so the tensors must have been accumulated with
// three caps for detection or one for keypoints; otherwise the M-axis check in run fails. A custom
// plan brings its own requests and ladder, and mode has no effect on it.
Result<Summary, EvalError> summarize_with_plan(const StatPlan& plan, const Accumulated& acc,
                                               std::span<const double> iou_thresholds,
                                               ParityMode mode) {
  switch (plan.kind) {
    case StatPlan::Kind::Detection: {
      static constexpr std::size_t kLadder[] = {1, 10, 100};
      return summarize_detection(acc, iou_thresholds, kLadder, mode, nullptr, plan.area_labels);
    }
    case StatPlan::Kind::Keypoints: {
      static constexpr std::size_t kLadder[] = {20};
      auto reqs = keypoints_requests(mode);
      if (!plan.area_labels.empty())
        TOLMARK_RETURN_IF_ERROR(place_areas_by_label(reqs, plan.area_labels, "keypoints"));
      return summarize(acc, reqs, iou_thresholds, kLadder);
    }
    case StatPlan::Kind::Custom:
      break;
  }
  if (plan.area_labels.empty()) return summarize(acc, plan.requests, iou_thresholds, plan.max_dets);
  // The plan is const and placing areas rewrites the requests, so the labels are applied to a
  // copy.
  std::vector<StatRequest> reqs(plan.requests.begin(), plan.requests.end());
  TOLMARK_RETURN_IF_ERROR(place_areas_by_label(reqs, plan.area_labels, "custom"));
  return summarize(acc, reqs, iou_thresholds, plan.max_dets);
}

// Builds one fixed-width line, such as " Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all |
// maxDets=100 ] = 0.500". The column widths and the spaces in the literals work together, so
// changing one shifts the columns after it.
std::string format_summary_line(const SummaryLine& line) {
  const bool ap = line.metric == StatMetric::Ap;
  std::string out = " ";
  pad_left(out, ap ? "Average Precision" : "Average Recall", 18);
  out += ap ? " (AP) @[ IoU=" : " (AR) @[ IoU=";
  // The range shows the first and last threshold as listed, not the smallest and largest. A single
  // threshold prints alone and is filled with spaces to the same nine characters.
  if (line.iou.kind == IouSelector::Kind::All) {
    std::string iou;
    append_fixed(iou, line.iou_first, 2);
    iou += ':';
    append_fixed(iou, line.iou_last, 2);
    pad_left(out, iou, 9);
  } else {
    std::string iou;
    append_fixed(iou, line.iou.threshold, 2);
    pad_left(out, iou, 9);
  }
  out += " | area=";
  pad_right(out, line.area_label, 6);
  out += " | maxDets=";
  pad_right(out, std::to_string(line.max_dets), 3);
  // With a category label the space before the bracket gives way to the label column, so label 7
  // after cap 100 reads "maxDets=100 catIds=  7] = ".
  if (line.category_label.empty()) {
    out += " ] = ";
  } else {
    out += " catIds=";
    pad_right(out, line.category_label, 3);
    out += "] = ";
  }
  append_fixed(out, line.value, 3);
  return out;
}

std::vector<std::string> format_summary_lines(const Summary& summary) {
  std::vector<std::string> out;
  out.reserve(summary.lines.size());
  // The text lines keep the order of the summary, which is the order of the requests that made it.
  for (const SummaryLine& l : summary.lines) out.push_back(format_summary_line(l));
  return out;
}

}  // namespace tolmark
