/*
 * Scores every ground truth of a cell against every detection by the distances between their
 * keypoints. A first pass validates all records before anything is written, so an error leaves the
 * output untouched. The second pass fixes the variances, the area term and the kind of distance
 * once per ground truth, then runs over the detections. Both passes look up sigmas the same way,
 * so the count that was validated is the count used for indexing.
 */
#include "core/src/similarity/oks.hpp"

#include <cmath>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/base/text.hpp"
#include "core/src/parity/parity.hpp"

namespace tolmark::similarity {
namespace {

// Within it dx*dx + dy*dy of integer coordinates is exact in f64, matching
// the reference's int64 arithmetic.
constexpr double kExactBound = 33554432.0;
// NumPy's spacing of 1.0, the reference's area guard.
constexpr double kAreaGuard = 2.220446049250313e-16;

constexpr const char* kNanQuirk =
    " is not finite; pycocotools' distance to the ground-truth box (quirk F3) would carry it into a "
    "NaN similarity where this evaluation would score the pair, so it is refused (quirk F10)";

// A listed category wins even when its sigma list is empty, which gives a keypoint count of 0; an
// unlisted one gets the 17 person sigmas. The span points into the table or the constant, so the
// table must outlive it.
std::span<const double> sigmas_of(const SigmaTable& table, const KeypointRecord& r) {
  if (!table.empty()) {
    auto it = table.find(r.category_id);
    if (it != table.end()) return it->second;
  }
  return COCO_PERSON_SIGMAS;
}

// "gt[3] (cat 1)"
void append_record(std::string& s, const char* label, std::size_t i, std::int64_t cat) {
  s += label;
  s += '[';
  s += std::to_string(i);
  s += "] (cat ";
  s += std::to_string(cat);
  s += ')';
}

// Sigma count and category of gt[0], against which later records are compared and which the
// mismatch message names.
struct Ref {
  std::size_t k;
  std::int64_t cat;
};

// Checks run in a fixed order: sigma count, list length, coordinates, then the box for ground
// truths. The length check must precede the coordinate loop, which indexes by k.
Status<EvalError> validate(const SigmaTable& table, const char* label, std::size_t i, const KeypointRecord& r,
                           bool is_gt, Ref& ref, bool first) {
  const std::size_t k = sigmas_of(table, r).size();
  if (first) {
    ref = Ref{k, r.category_id};
  } else if (k != ref.k) {
    std::string s = "OKS sigma length differs within one cell: ";
    append_record(s, "gt", 0, ref.cat);
    s += " has " + std::to_string(ref.k) + " sigmas but ";
    append_record(s, label, i, r.category_id);
    s += " has " + std::to_string(k);
    s += "; every GT is compared against every DT, so all annotations in a cell must share one keypoint count";
    return err(EvalError::dimension_mismatch(std::move(s)));
  }
  if (r.keypoints.size() != 3 * k) {
    std::string s = "OKS ";
    append_record(s, label, i, r.category_id);
    s += ": keypoints len " + std::to_string(r.keypoints.size()) + " != 3 * sigmas len " + std::to_string(k);
    return err(EvalError::dimension_mismatch(std::move(s)));
  }
  for (std::size_t t = 0; t < k; ++t) {
    // Only x and y are checked. The visibility flag may hold anything, since it is merely tested
    // for being above 0.
    for (int c = 0; c < 2; ++c) {
      const double v = r.keypoints[3 * t + static_cast<std::size_t>(c)];
      const bool finite = std::isfinite(v);
      // The bound itself passes. Two integers within 2^25 differ by at most 2^26, so each square
      // is at most 2^52 and the sum at most 2^53, which a double still holds exactly.
      if (finite && std::fabs(v) <= kExactBound) continue;
      std::string s = "OKS ";
      append_record(s, label, i, r.category_id);
      s += ": keypoint " + std::to_string(t) + (c == 0 ? " x = " : " y = ");
      append_f64(s, v);
      if (!finite) {
        s += kNanQuirk;
      } else {
        s += " exceeds the exact-arithmetic bound ";
        append_f64(s, kExactBound);
        s += "; beyond it the squared distance in double precision stops matching pycocotools' integer one (quirk F10)";
      }
      return err(EvalError::invalid_annotation(std::move(s)));
    }
  }
  if (is_gt) {
    static constexpr const char* names[4] = {"x", "y", "w", "h"};
    for (int f = 0; f < 4; ++f) {
      const double v = r.bbox[static_cast<std::size_t>(f)];
      if (std::isfinite(v)) continue;
      std::string s = "OKS ";
      append_record(s, label, i, r.category_id);
      s += ": bbox ";
      s += names[f];
      s += " = ";
      append_f64(s, v);
      s += kNanQuirk;
      return err(EvalError::invalid_annotation(std::move(s)));
    }
  }
  return Unit{};
}

// max(0, a) with a NaN a giving 0.
inline double pos(double a) { return a > 0.0 ? a : 0.0; }

}  // namespace

Status<EvalError> oks(const SigmaTable& sigmas, std::span<const KeypointRecord> gt,
                      std::span<const KeypointRecord> dt, MatrixView out) {
  if (!out.has_shape(gt.size(), dt.size()))
    return err(EvalError::dimension_mismatch(shape_mismatch_detail("OKS", out, gt.size(), dt.size())));
  // Returns before validation, so malformed records pass when the other side is empty.
  if (gt.empty() || dt.empty()) return Unit{};

  Ref ref{0, 0};
  for (std::size_t i = 0; i < gt.size(); ++i) TOLMARK_RETURN_IF_ERROR(validate(sigmas, "gt", i, gt[i], true, ref, i == 0));
  for (std::size_t i = 0; i < dt.size(); ++i) TOLMARK_RETURN_IF_ERROR(validate(sigmas, "dt", i, dt[i], false, ref, false));

  std::vector<double> var;
  std::vector<double> terms;
  var.reserve(ref.k);
  terms.reserve(ref.k);
  // Keypoint terms computed, counted down to a look at a stop: one image
  // of thousands of people a side takes seconds.
  CheckpointCountdown countdown(kWorkPerCheck);
  for (std::size_t g = 0; g < gt.size(); ++g) {
    const KeypointRecord& gr = gt[g];
    const std::span<const double> s = sigmas_of(sigmas, gr);
    const std::size_t k = s.size();
    var.clear();
    for (std::size_t t = 0; t < k; ++t) {
      // The variance is (2 * sigma)^2: a sigma of 0.025 gives about 0.0025.
      const double two = s[t] + s[t];
      var.push_back(two * two);
    }
    // The guard keeps an area of 0 from dividing by zero; added to an area of 400 it vanishes in
    // rounding.
    const double den = gr.area + kAreaGuard;
    std::size_t visible = 0;
    for (std::size_t t = 0; t < k; ++t) visible += gr.keypoints[3 * t + 2] > 0.0 ? 1 : 0;
    // The divisor must match the number of terms pushed below: the visible keypoints, or all k
    // when none is visible.
    const std::size_t n = visible > 0 ? visible : k;
    // Reached only with zero sigmas, where the mean would be 0 / 0.
    if (n == 0) {
      for (std::size_t d = 0; d < dt.size(); ++d) out(g, d) = 0.0;
      continue;
    }
    const double bx = gr.bbox[0], by = gr.bbox[1], bw = gr.bbox[2], bh = gr.bbox[3];
    // The box grows by its own width and height on each side: x = 10 and w = 30 give the range -20
    // to 70.
    const double x0 = bx - bw, x1 = (bw + bw) + bx;
    const double y0 = by - bh, y1 = (bh + bh) + by;
    const double* gk = gr.keypoints.data();
    // Charges the whole row at once: one unit per pair and one per possible keypoint term.
    countdown.spend(dt.size() * (k + 1));
    for (std::size_t d = 0; d < dt.size(); ++d) {
      const double* dk = dt[d].keypoints.data();
      terms.clear();
      for (std::size_t t = 0; t < k; ++t) {
        double dx, dy;
        if (visible > 0) {
          // Must be the same test as the one that counted visible; a NaN flag fails both.
          if (!(gk[3 * t + 2] > 0.0)) continue;
          dx = dk[3 * t] - gk[3 * t];
          dy = dk[3 * t + 1] - gk[3 * t + 1];
        } else {
          const double xd = dk[3 * t], yd = dk[3 * t + 1];
          // A point inside the widened box has distance 0; outside, the overshoot past the nearer
          // edge counts.
          dx = pos(x0 - xd) + pos(xd - x1);
          dy = pos(y0 - yd) + pos(yd - y1);
        }
        // Keep the order of operations: regrouping the divisions can change the last bit of the
        // result.
        const double q = (dy * dy + dx * dx) / var[t] / den;
        terms.push_back(std::exp(q * -0.5));
      }
      out(g, d) = pairwise_sum(terms) / static_cast<double>(n);
    }
  }
  return Unit{};
}

// The sign test is needed because -0.0 >= 0.0 holds, yet a mean of exp terms cannot be -0.0.
bool oks_value_possible(double v) { return std::isnan(v) || (v >= 0.0 && !std::signbit(v)); }

}  // namespace tolmark::similarity
