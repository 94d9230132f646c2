#include "core/src/calibration/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/base/stable_order.hpp"
#include "core/src/parity/parity.hpp"

namespace tolmark {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two-sided 95% normal quantile and its f64 square.
constexpr double kZ = 1.959963984540054;
constexpr double kZ2 = kZ * kZ;

std::string shape_text(std::size_t rows, std::size_t cols) {
  return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
}

void push_empty_bin(ReliabilityColumns& c) {
  c.mean_score.push_back(kNaN);
  c.accuracy.push_back(kNaN);
  c.gap.push_back(kNaN);
  c.ci_lo.push_back(kNaN);
  c.ci_hi.push_back(kNaN);
}

void reserve_columns(ReliabilityColumns& c, std::size_t n) {
  c.bin_id.reserve(n);
  c.score_lo.reserve(n);
  c.score_hi.reserve(n);
  c.mean_score.reserve(n);
  c.accuracy.reserve(n);
  c.count.reserve(n);
  c.gap.reserve(n);
  c.ci_lo.reserve(n);
  c.ci_hi.reserve(n);
}

// The bin of `score`: the first j with edge_j <= score < edge_(j+1), the last
// bin closed above; nullopt outside the edges. Ascending edges are searched
// by bisection; edges that are not (scores above 1.0 under equal-width
// binning give a descending grid) by the scan from the first bin.
std::optional<std::size_t> bin_of(std::span<const double> edges, std::size_t n_bins, bool ascending,
                                  double score) {
  if (score > edges[n_bins] || score < edges[0]) return std::nullopt;
  if (ascending) {
    const std::size_t j =
        static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.begin() + n_bins + 1, score) - edges.begin());
    return std::min(j == 0 ? 0 : j - 1, n_bins - 1);
  }
  for (std::size_t j = 0; j < n_bins; ++j) {
    const bool last = j + 1 == n_bins;
    if (edges[j] <= score && (score < edges[j + 1] || (last && score <= edges[j + 1]))) return j;
  }
  return std::nullopt;
}

// Samples of one pass between two looks at a stop of the call: a pass
// over millions of detections takes a good part of a second.
constexpr std::size_t kSamplesPerCheck = std::size_t{1} << 16;
inline void check_every(std::size_t s) {
  if (s % kSamplesPerCheck == kSamplesPerCheck - 1) throw_if_cancelled();
}

CalibrationSummary empty_summary() {
  CalibrationSummary s;
  s.ece = kNaN;
  s.mce = kNaN;
  return s;
}

std::uint64_t sum_counts(const ReliabilityColumns& c) {
  std::uint64_t n = 0;
  for (std::uint64_t v : c.count) n = saturating_add(n, v);
  return n;
}

// Edges at the quantiles j / n_bins of the sorted scores, NumPy's default
// (linear) method written as (upper - lower) * fraction + lower.
std::vector<double> quantile_edges(std::span<const double> sorted, std::uint64_t n_bins) {
  std::vector<double> edges(static_cast<std::size_t>(n_bins) + 1);
  if (sorted.size() == 1) {
    std::fill(edges.begin(), edges.end(), sorted[0]);
    return edges;
  }
  const std::size_t m = sorted.size() - 1;
  const double md = static_cast<double>(m);
  const double nb = static_cast<double>(n_bins);
  auto to_index = [m](double v) {
    if (!(v > 0.0)) return std::size_t{0};
    return std::min(m, static_cast<std::size_t>(v));
  };
  for (std::size_t j = 0; j <= n_bins; ++j) {
    const double q = static_cast<double>(j) / nb;
    const double pos = q * md;
    const std::size_t lo = to_index(std::floor(pos));
    const std::size_t hi = to_index(std::ceil(pos));
    edges[j] = (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo)) + sorted[lo];
  }
  return edges;
}

}  // namespace

Result<ReliabilityBins, EvalError> reliability_bins(std::span<const CalibrationSample> samples,
                                                    std::span<const double> edges, std::uint64_t n_bins,
                                                    ConfidenceMethod confidence) {
  ReliabilityBins out;
  if (n_bins == 0 || edges.size() < 2) {
    out.ece = kNaN;
    out.mce = kNaN;
    return out;
  }
  if (edges.size() - 1 < n_bins)
    return err(EvalError::dimension_mismatch("calibration: " + std::to_string(edges.size()) + " edges for " +
                                             std::to_string(n_bins) + " bins"));
  const std::size_t nb = static_cast<std::size_t>(n_bins);
  bool ascending = true;
  for (std::size_t j = 0; j < nb; ++j) ascending = ascending && edges[j] < edges[j + 1];

  // Counting sort of the samples by bin, keeping sample order inside a bin:
  // the pairwise sums below depend on that order.
  std::vector<std::size_t> bin(samples.size(), nb);
  std::vector<std::size_t> offsets(nb + 1, 0);
  for (std::size_t s = 0; s < samples.size(); ++s) {
    check_every(s);
    if (auto j = bin_of(edges, nb, ascending, samples[s].score)) {
      bin[s] = *j;
      ++offsets[*j + 1];
    }
  }
  for (std::size_t j = 0; j < nb; ++j) offsets[j + 1] += offsets[j];
  const std::size_t total = offsets[nb];
  std::vector<double> scores(total), hits(total);
  {
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t s = 0; s < samples.size(); ++s) {
      check_every(s);
      if (bin[s] == nb) continue;
      const std::size_t at = fill[bin[s]]++;
      scores[at] = samples[s].score;
      hits[at] = samples[s].is_tp;
    }
  }

  ReliabilityColumns& c = out.bins;
  reserve_columns(c, nb);
  const double n_total = static_cast<double>(total);
  double ece = 0.0, mce = 0.0;
  for (std::size_t b = 0; b < nb; ++b) {
    check_every(b);
    if (b > std::numeric_limits<std::uint32_t>::max())
      return err(EvalError::invalid_config("bin id " + std::to_string(b) + " exceeds 4294967295"));
    const std::size_t count = offsets[b + 1] - offsets[b];
    c.bin_id.push_back(static_cast<std::uint32_t>(b));
    c.score_lo.push_back(edges[b]);
    c.score_hi.push_back(edges[b + 1]);
    c.count.push_back(count);
    if (count == 0) {
      push_empty_bin(c);
      continue;
    }
    const double n = static_cast<double>(count);
    const std::span<const double> bs(scores.data() + offsets[b], count);
    const std::span<const double> bh(hits.data() + offsets[b], count);
    const double mean_score = (pairwise_sum(bs) + 0.0) / n;
    const double accuracy = (pairwise_sum(bh) + 0.0) / n;
    const double gap = accuracy - mean_score;
    if (confidence == ConfidenceMethod::ClopperPearson)
      return err(EvalError::invalid_config("Clopper-Pearson CI not yet implemented; use Wilson"));
    const double p = accuracy;
    const double denom = kZ2 / n + 1.0;
    const double center = (kZ2 / (n + n) + p) / denom;
    const double half = std::sqrt(std::max(kZ2 / ((4.0 * n) * n) + (1.0 - p) * p / n, 0.0)) * (kZ / denom);
    c.mean_score.push_back(mean_score);
    c.accuracy.push_back(accuracy);
    c.gap.push_back(gap);
    c.ci_lo.push_back(center - half);
    c.ci_hi.push_back(center + half);
    const double abs_gap = std::fabs(gap);
    ece = ece + (n / n_total) * abs_gap;
    if (abs_gap > mce) mce = abs_gap;
  }
  out.ece = total == 0 ? kNaN : ece;
  out.mce = total == 0 ? kNaN : mce;
  return out;
}

namespace {

Status<EvalError> check_bins(const CalibrationConfig& config) {
  if (config.n_bins == 0) return err(EvalError::invalid_config("calibration n_bins must be > 0"));
  // Refused before any edge is allocated: n_bins + 1 edges and n_bins rows.
  if (config.n_bins > kMaxCalibrationBins)
    return err(EvalError::invalid_config("calibration n_bins " + std::to_string(config.n_bins) +
                                         " exceeds the limit of " + std::to_string(kMaxCalibrationBins)));
  return Unit{};
}

// The image count I of a list of K·A·I slots; the slot-count error when the
// list is not of that length.
Result<std::uint64_t, EvalError> images_of(std::uint64_t n_slots, std::uint64_t n_categories,
                                           std::uint64_t n_area_ranges) {
  std::uint64_t n_images = 0, expected = 0;
  const std::optional<std::uint64_t> ka = checked_mul(n_categories, n_area_ranges);
  if (ka && *ka != 0) {
    n_images = n_slots / *ka;
    expected = *ka * n_images;  // at most n_slots
  }
  if (n_slots != expected)
    return err(EvalError::dimension_mismatch(
        "eval_imgs len " + std::to_string(n_slots) + " != n_categories(" + std::to_string(n_categories) +
        ") * n_area_ranges(" + std::to_string(n_area_ranges) + ") * n_images(" + std::to_string(n_images) +
        ") = " + std::to_string(expected)));
  return n_images;
}

Status<EvalError> check_iou_index(const PerImageEval& cell, const CalibrationConfig& config) {
  if (config.iou_index >= cell.n_thresholds())
    return err(EvalError::invalid_config("calibration iou_index " + std::to_string(config.iou_index) +
                                         " out of range for T=" + std::to_string(cell.n_thresholds())));
  return Unit{};
}

// The kept detections of one cell of category index k, in its order.
Status<EvalError> gather(const PerImageEval& cell, std::uint64_t k, const CalibrationConfig& config,
                         std::vector<CalibrationSample>& samples) {
  const std::size_t t = static_cast<std::size_t>(config.iou_index);
  // The cell type keeps both matrices at T rows and D columns; these
  // checks hold the calibration to that shape whatever made the cell.
  const std::size_t d = cell.n_dets();
  const std::size_t rows = cell.n_thresholds();
  if (cell.dt_matched().size() != cell.dt_ignore().size())
    return err(EvalError::dimension_mismatch("PerImageEval.dt_matched " + shape_text(rows, d) + " != dt_ignore " +
                                             shape_text(rows, d)));
  if (cell.dt_scores().size() != d)
    return err(EvalError::dimension_mismatch("PerImageEval.dt_matched cols " + std::to_string(d) +
                                             " != dt_scores len " + std::to_string(cell.dt_scores().size())));
  const auto scores = cell.dt_scores();
  const auto matched = cell.dt_matched_row(t);
  const auto ignored = cell.dt_ignore_row(t);
  for (std::size_t p = 0; p < d; ++p) {
    if (ignored[p]) continue;
    const double score = scores[p];
    if (!std::isfinite(score)) return err(EvalError::non_finite("calibration::dt_scores"));
    if (config.min_score > score) continue;
    if (k > std::numeric_limits<std::uint32_t>::max())
      return err(EvalError::invalid_config("class index " + std::to_string(k) + " exceeds 4294967295"));
    samples.push_back({score, matched[p] ? 1.0 : 0.0, static_cast<std::uint32_t>(k)});
  }
  return Unit{};
}

// A u64 per finite score whose ascending order is the scores' (-0.0 just
// before +0.0), and back.
struct ScoreKey {
  std::uint64_t key;
};
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
std::uint64_t ascending_key(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b & kSignBit) != 0 ? ~b : b | kSignBit;
}
double score_of_key(std::uint64_t k) {
  const std::uint64_t b = (k & kSignBit) != 0 ? k & ~kSignBit : ~k;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// The kept scores ascending: a radix sort of their keys (a pass per byte, a
// look at a stop before each; the 500,000 scores of a COCO-val-sized set
// take about 11 ms, where std::sort by blocks and merges took 47). Equal
// scores have equal bits but for +0.0 and -0.0 (every kept score is
// finite), which this order puts -0.0 first where a stable sort keeps them
// in gather order; no edge can tell, since (s_hi - s_lo) * f + s_lo of
// zeros is +0.0 whatever their signs.
std::vector<double> sorted_scores(const std::vector<CalibrationSample>& samples) {
  const std::size_t n = samples.size();
  std::vector<ScoreKey> keys(n), scratch;
  for (std::size_t s = 0; s < n; ++s) {
    check_every(s);
    keys[s].key = ascending_key(samples[s].score);
  }
  radix_sort_by_key(keys, scratch);
  scratch = {};
  std::vector<double> sorted(n);
  for (std::size_t s = 0; s < n; ++s) {
    check_every(s);
    sorted[s] = score_of_key(keys[s].key);
  }
  return sorted;
}

// The smallest kept score, the first of equal ones in gather order (a
// sort's first entry, without the sort).
double smallest_score(const std::vector<CalibrationSample>& samples) {
  double lo = samples.front().score;
  for (std::size_t s = 1; s < samples.size(); ++s) {
    check_every(s);
    if (samples[s].score < lo) lo = samples[s].score;
  }
  return lo;
}

// The samples grouped by class, ascending, each class's in gather order (a
// stable sort by class, counted).
std::vector<CalibrationSample> grouped_by_class(const std::vector<CalibrationSample>& samples) {
  std::uint32_t top = 0;
  for (const CalibrationSample& x : samples) top = std::max(top, x.cls);
  std::vector<std::size_t> at(std::size_t{top} + 2, 0);
  for (const CalibrationSample& x : samples) ++at[std::size_t{x.cls} + 1];
  for (std::size_t c = 0; c + 1 < at.size(); ++c) at[c + 1] += at[c];
  std::vector<CalibrationSample> out(samples.size());
  for (std::size_t s = 0; s < samples.size(); ++s) {
    check_every(s);
    out[at[samples[s].cls]++] = samples[s];
  }
  return out;
}

// Edges, bins and per-class rows of the gathered samples.
Result<CalibrationSummary, EvalError> summarize_samples(std::vector<CalibrationSample>& samples,
                                                        const CalibrationConfig& config) {
  if (samples.empty()) return empty_summary();

  std::vector<double> edges;
  if (config.binning == CalibrationBinning::EqualWidth) {
    // The low edge is the larger of min_score and the smallest kept score,
    // which is always the latter; of the sorted scores only it is read.
    edges = linspace(static_cast<std::size_t>(config.n_bins) + 1, smallest_score(samples), 1.0);
  } else {
    edges = quantile_edges(sorted_scores(samples), config.n_bins);
  }
  std::size_t kept = 0;
  for (std::size_t j = 0; j < edges.size(); ++j)
    if (kept == 0 || !(edges[j] == edges[kept - 1])) edges[kept++] = edges[j];
  edges.resize(kept);
  const std::uint64_t effective = kept == 0 ? 0 : kept - 1;

  CalibrationSummary out;
  TOLMARK_ASSIGN_OR_RETURN(auto pooled, reliability_bins(samples, edges, effective, config.confidence));
  out.bins = std::move(pooled.bins);
  out.ece = pooled.ece;
  out.mce = pooled.mce;
  out.n_detections = sum_counts(out.bins);
  out.effective_n_bins = effective;

  if (config.per_class) {
    // One more copy of the samples, grouped by class in gather order.
    const std::vector<CalibrationSample> by_class = grouped_by_class(samples);
    PerClassCalibration pc;
    for (std::size_t s = 0; s < by_class.size();) {
      throw_if_cancelled();
      std::size_t e = s;
      while (e < by_class.size() && by_class[e].cls == by_class[s].cls) ++e;
      TOLMARK_ASSIGN_OR_RETURN(auto rb, reliability_bins(std::span<const CalibrationSample>(by_class).subspan(s, e - s), edges,
                                             effective, config.confidence));
      pc.class_id.push_back(by_class[s].cls);
      pc.ece.push_back(rb.ece);
      pc.mce.push_back(rb.mce);
      pc.n.push_back(sum_counts(rb.bins));
      s = e;
    }
    out.per_class = std::move(pc);
  }
  return out;
}

}  // namespace

Result<CalibrationSummary, EvalError> calibrate(std::span<const PerImageEval* const> slots,
                                                std::uint64_t n_categories, std::uint64_t n_area_ranges,
                                                const CalibrationConfig& config) {
  TOLMARK_RETURN_IF_ERROR(check_bins(config));
  for (const PerImageEval* cell : slots)
    if (cell) TOLMARK_RETURN_IF_ERROR(check_iou_index(*cell, config));
  const std::uint64_t n_slots = slots.size();
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t n_images, images_of(n_slots, n_categories, n_area_ranges));
  if (n_slots == 0) return empty_summary();  // K·A·I, so K, A or I is 0
  std::vector<CalibrationSample> samples;
  for (std::uint64_t k = 0; k < n_categories; ++k)
    for (std::uint64_t i = 0; i < n_images; ++i)
      if (const PerImageEval* cell = slots[k * n_area_ranges * n_images + i]) {
        throw_if_cancelled();
        TOLMARK_RETURN_IF_ERROR(gather(*cell, k, config, samples));
      }
  return summarize_samples(samples, config);
}

Result<CalibrationSummary, EvalError> calibrate(std::uint64_t n_slots, std::span<const std::uint64_t> slots,
                                                std::span<const PerImageEval> cells, std::uint64_t n_categories,
                                                std::uint64_t n_area_ranges, const CalibrationConfig& config) {
  TOLMARK_RETURN_IF_ERROR(check_bins(config));
  if (slots.size() != cells.size())
    return err(EvalError::dimension_mismatch("calibration: " + std::to_string(slots.size()) + " slots for " +
                                             std::to_string(cells.size()) + " cells"));
  for (std::size_t j = 0; j < slots.size(); ++j) {
    if (slots[j] >= n_slots || (j > 0 && slots[j] <= slots[j - 1]))
      return err(EvalError::dimension_mismatch("calibration: slot " + std::to_string(slots[j]) +
                                               " out of order or beyond the " + std::to_string(n_slots) +
                                               " slots"));
    // Ascending slots are the dense list's slot order.
    TOLMARK_RETURN_IF_ERROR(check_iou_index(cells[j], config));
  }
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t n_images, images_of(n_slots, n_categories, n_area_ranges));
  if (n_slots == 0) return empty_summary();  // K·A·I, so K, A or I is 0
  // Slot k·A·I + a·I + i: ascending slots of area range 0 come category by
  // category, images ascending, as the dense walk visits them.
  const std::uint64_t per_category = n_area_ranges * n_images;  // at most n_slots
  std::vector<CalibrationSample> samples;
  for (std::size_t j = 0; j < slots.size(); ++j) {
    const std::uint64_t k = slots[j] / per_category;
    if ((slots[j] - k * per_category) / n_images != 0) continue;
    throw_if_cancelled();
    TOLMARK_RETURN_IF_ERROR(gather(cells[j], k, config, samples));
  }
  return summarize_samples(samples, config);
}

Result<CalibrationSummary, EvalError> calibrate(const EvalGrid& grid, const CalibrationConfig& config) {
  TOLMARK_RETURN_IF_ERROR(check_bins(config));
  const std::size_t K = grid.n_categories(), A = grid.n_area_ranges();
  // Slot order: category, area range, image.
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t a = 0; a < A; ++a)
      for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p)
        TOLMARK_RETURN_IF_ERROR(check_iou_index(grid.pair_cell(p, a), config));
  if (grid.n_slots() == 0) return empty_summary();
  std::vector<CalibrationSample> samples;
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p)
      TOLMARK_RETURN_IF_ERROR(gather(grid.pair_cell(p, 0), k, config, samples));
  return summarize_samples(samples, config);
}

Result<CalibrationSummary, EvalError> calibrate(std::span<const std::optional<PerImageEval>> slots,
                                                std::uint64_t n_categories, std::uint64_t n_area_ranges,
                                                const CalibrationConfig& config) {
  std::vector<const PerImageEval*> ptrs(slots.size(), nullptr);
  for (std::size_t s = 0; s < slots.size(); ++s)
    if (slots[s]) ptrs[s] = &*slots[s];
  return calibrate(std::span<const PerImageEval* const>(ptrs), n_categories, n_area_ranges, config);
}

}  // namespace tolmark
