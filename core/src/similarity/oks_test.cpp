/*
 * Checks keypoint similarity: the default sigmas, the shape and validation errors with their full
 * texts, the scores, and both matrix layouts. The tests start from one well-formed record and
 * change a field or two, so a difference can be traced to that change. Expected scores are
 * computed with the same order of operations as the kernel and mostly compared exactly.
 */
#include "core/src/similarity/oks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/src/parity/parity.hpp"

namespace tolmark::similarity {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A valid record with 17 visible keypoints, from (12, 25) in steps of (1, 2) to (28, 57), all
// inside its box. Two such records coincide, so they score exactly 1.
KeypointRecord person(std::int64_t cat = 1, double area = 400.0) {
  KeypointRecord r;
  r.category_id = cat;
  r.area = area;
  r.bbox = {10, 20, 30, 40};
  for (int t = 0; t < 17; ++t) {
    r.keypoints.push_back(12.0 + t);
    r.keypoints.push_back(25.0 + 2 * t);
    r.keypoints.push_back(2.0);
  }
  return r;
}

// Returns the error text, or "ok". The view always has the matching shape, so a failure comes from
// validating the records. The fill value -3 is no possible score and shows whether a failed call
// wrote anything.
std::string run_error(const SigmaTable& table, const std::vector<KeypointRecord>& gt,
                      const std::vector<KeypointRecord>& dt) {
  std::vector<double> buf(gt.size() * dt.size(), -3.0);
  auto r = oks(table, gt, dt, MatrixView::row_major(buf.data(), gt.size(), dt.size()));
  if (!r.ok()) {
    for (double v : buf) EXPECT_EQ(v, -3.0);  // untouched on error
  }
  return r.ok() ? std::string("ok") : r.error().text();
}

// Exact comparison matters here: 0.26 / 10.0 is 0.026000000000000002, not the double nearest to
// 0.026.
TEST(Oks, DefaultSigmasAreTheQuotients) {
  const double want[17] = {0.026000000000000002, 0.025, 0.025, 0.034999999999999996, 0.034999999999999996,
                           0.079, 0.079, 0.072, 0.072, 0.062, 0.062, 0.10700000000000001,
                           0.10700000000000001, 0.087, 0.087, 0.089, 0.089};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(COCO_PERSON_SIGMAS[i], want[i]) << i;
}

TEST(Oks, ShapeAndEmpty) {
  std::vector<KeypointRecord> g = {person(), person()}, d = {person(), person()};
  std::vector<double> buf(6, -3.0);
  auto r = oks({}, g, d, MatrixView::row_major(buf.data(), 2, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dimension mismatch: OKS output is 2x3, expected 2x2");
  EXPECT_TRUE(oks({}, {}, d, MatrixView::row_major(buf.data(), 0, 2)).ok());
  // Empty sides are not validated.
  KeypointRecord bad = person();
  // Leaves 50 numbers instead of 51, which would be an error if the record were checked.
  bad.keypoints.pop_back();
  std::vector<KeypointRecord> one_bad = {bad};
  EXPECT_TRUE(oks({}, one_bad, {}, MatrixView::row_major(buf.data(), 1, 0)).ok());
  for (double v : buf) EXPECT_EQ(v, -3.0);
}

TEST(Oks, ValidationMessages) {
  struct Case {
    const char* name;
    SigmaTable table;
    std::vector<KeypointRecord> gt, dt;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // Category 7 has five sigmas and so needs 15 numbers. gt[1] agrees with gt[0]; gt[2] has
    // category 3, which the table lacks, and falls back to the 17 defaults.
    KeypointRecord g5 = person(7);
    g5.keypoints.resize(15);
    cases.push_back({"sigma length", {{7, {0.1, 0.1, 0.1, 0.1, 0.1}}}, {g5, g5, person(3)}, {g5},
                     "dimension mismatch: OKS sigma length differs within one cell: gt[0] (cat 7) has 5 sigmas but "
                     "gt[2] (cat 3) has 17; every GT is compared against every DT, so all annotations in a cell "
                     "must share one keypoint count"});
  }
  {
    KeypointRecord g5 = person(7);
    g5.keypoints.resize(15);
    // The same clash on the detection side: dt[0] matches and dt[1] does not, yet the message
    // still names gt[0] as the reference.
    cases.push_back({"sigma length dt", {{7, {0.1, 0.1, 0.1, 0.1, 0.1}}}, {g5}, {g5, person(3)},
                     "dimension mismatch: OKS sigma length differs within one cell: gt[0] (cat 7) has 5 sigmas but "
                     "dt[1] (cat 3) has 17; every GT is compared against every DT, so all annotations in a cell "
                     "must share one keypoint count"});
  }
  {
    KeypointRecord g = person();
    g.keypoints.resize(50);
    cases.push_back({"length 50", {}, {person(), g}, {person()},
                     "dimension mismatch: OKS gt[1] (cat 1): keypoints len 50 != 3 * sigmas len 17"});
  }
  {
    KeypointRecord g = person();
    // Index 3 * 4 is the x of keypoint 4, and the value is 2^25 + 1, the first integer past the
    // bound.
    g.keypoints[3 * 4] = 33554433.0;
    cases.push_back({"bound", {}, {g}, {person()},
                     "invalid annotation: OKS gt[0] (cat 1): keypoint 4 x = 33554433 exceeds the exact-arithmetic "
                     "bound 33554432; beyond it the squared distance in double precision stops matching pycocotools' "
                     "integer one (quirk F10)"});
  }
  {
    KeypointRecord d = person(-2);
    // Index 3 * 2 + 1 is the y of keypoint 2. The ground truth and dt[0] must pass first for the
    // message to name dt[1].
    d.keypoints[3 * 2 + 1] = kNan;
    cases.push_back({"dt nan", {}, {person()}, {person(), d},
                     "invalid annotation: OKS dt[1] (cat -2): keypoint 2 y = NaN is not finite; pycocotools' "
                     "distance to the ground-truth box (quirk F3) would carry it into a NaN similarity where this "
                     "evaluation would score the pair, so it is refused (quirk F10)"});
  }
  {
    KeypointRecord g = person();
    // Entry 2 of the box is its width. The keypoints are valid, so checking gets as far as the
    // box.
    g.bbox[2] = kInf;
    cases.push_back({"bbox inf", {}, {g}, {person()},
                     "invalid annotation: OKS gt[0] (cat 1): bbox w = inf is not finite; pycocotools' distance to "
                     "the ground-truth box (quirk F3) would carry it into a NaN similarity where this evaluation "
                     "would score the pair, so it is refused (quirk F10)"});
  }
  {
    // A record's keypoints are checked before its box, and a detection's box
    // is never checked.
    KeypointRecord g = person();
    g.bbox[0] = kNan;
    g.keypoints[0] = -kInf;
    cases.push_back({"order", {}, {g}, {person()},
                     "invalid annotation: OKS gt[0] (cat 1): keypoint 0 x = -inf is not finite; pycocotools' "
                     "distance to the ground-truth box (quirk F3) would carry it into a NaN similarity where this "
                     "evaluation would score the pair, so it is refused (quirk F10)"});
  }
  {
    KeypointRecord g = person();
    // Coordinates of exactly 2^25 in either sign are still accepted.
    g.keypoints[0] = -33554432.0;
    g.keypoints[1] = 33554432.0;
    KeypointRecord d = person();
    // Only ground truths use the box and area, so NaN in a detection's must not matter.
    d.bbox = {kNan, kNan, kNan, kNan};
    d.area = kNan;
    cases.push_back({"bounds pass", {}, {g}, {d}, "ok"});
  }
  for (const auto& c : cases) EXPECT_EQ(run_error(c.table, c.gt, c.dt), c.want) << c.name;
}

// Scores one pair; a result of -1 would mean that the cell was never written.
double oks1(const SigmaTable& table, const KeypointRecord& g, const KeypointRecord& d) {
  double v = -1.0;
  auto r = oks(table, std::span(&g, 1), std::span(&d, 1), MatrixView::row_major(&v, 1, 1));
  EXPECT_TRUE(r.ok());
  return v;
}

TEST(Oks, Values) {
  // Coinciding visible keypoints: every term is exp(0).
  EXPECT_EQ(oks1({}, person(), person()), 1.0);

  // Only keypoint 0 visible (v = 1; 0 and negative do not count), detection
  // off by (3, 4): one term.
  KeypointRecord g = person();
  // Keypoint 0 gets flag 1, odd ones 0 and the other even ones -1, so exactly one term is left and
  // the divisor is 1.
  for (int t = 0; t < 17; ++t) g.keypoints[3 * t + 2] = t == 0 ? 1.0 : (t % 2 ? 0.0 : -1.0);
  KeypointRecord d = person();
  d.keypoints[0] += 3.0;
  d.keypoints[1] += 4.0;
  const double s = COCO_PERSON_SIGMAS[0];
  const double var = (s + s) * (s + s);
  // The squared distance is 3 * 3 + 4 * 4 = 25. It is divided by the variance and then by the
  // guarded area, as in the kernel, so that the doubles agree to the last bit.
  EXPECT_EQ(oks1({}, g, d), std::exp((25.0 / var / (400.0 + 2.220446049250313e-16)) * -0.5));

  // No visible keypoint: distances to the box widened by w and h on every
  // side; inside it a term is 1, and the mean is over all 17.
  KeypointRecord none = person();
  for (int t = 0; t < 17; ++t) none.keypoints[3 * t + 2] = 0.0;
  KeypointRecord inside = person();
  for (int t = 0; t < 17; ++t) {
    inside.keypoints[3 * t] = -19.0;     // x0 = 10 - 30 = -20
    inside.keypoints[3 * t + 1] = 99.0;  // y1 = 2 * 40 + 20 = 100
  }
  EXPECT_EQ(oks1({}, none, inside), 1.0);
  KeypointRecord outside = inside;
  outside.keypoints[0] = -23.0;  // 3 left of x0
  // Overshooting the left edge by 3 with y still inside gives a squared distance of 9. The other
  // 16 points stay inside and contribute 1 each.
  std::vector<double> terms = {std::exp((9.0 / var / (400.0 + 2.220446049250313e-16)) * -0.5)};
  for (int t = 1; t < 17; ++t) terms.push_back(1.0);
  // Summing with the kernel's own pairwise_sum keeps the rounding identical.
  EXPECT_EQ(oks1({}, none, outside), pairwise_sum(terms) / 17.0);

  // K = 0: a row of zeros.
  KeypointRecord empty;
  empty.category_id = 9;
  empty.area = 10.0;
  // The empty list for category 9 replaces the defaults, so a record without keypoints passes the
  // length check, 0 being 3 * 0.
  EXPECT_EQ(oks1({{9, {}}}, empty, empty), 0.0);

  // Zero area: den is the guard alone.
  KeypointRecord z = person(1, 0.0);
  EXPECT_EQ(oks1({}, z, z), 1.0);
  // the displaced keypoint's term underflows to 0
  EXPECT_EQ(oks1({}, z, d), 16.0 / 17.0);
}

// The ground truth's area as given: a negative one lifts a term past 1, one
// of minus the area guard makes 0 / 0. Both are values oks_value_possible
// takes; a negative one is not.
TEST(Oks, PossibleValues) {
  std::vector<KeypointRecord> dt = {person(), person()};
  // The second detection has each x moved by 0.5, while the first still coincides with the ground
  // truths.
  for (std::size_t t = 0; t < dt[1].keypoints.size(); t += 3) dt[1].keypoints[t] += 0.5;
  const std::vector<KeypointRecord> gt = {person(1, 400.0), person(1, -0.5), person(1, -2.220446049250313e-16)};
  std::vector<double> out(gt.size() * dt.size(), -3.0);
  ASSERT_TRUE(oks({}, gt, dt, MatrixView::row_major(out.data(), gt.size(), dt.size())).ok());
  EXPECT_EQ(out[0], 1.0);
  // With two detections a row, out[3] is the area -0.5 against the shifted detection: the negative
  // divisor turns the exponent positive.
  EXPECT_GT(out[3], 1.0);
  // out[4] is the area that cancels the guard, against the coinciding detection: 0 / 0.
  EXPECT_TRUE(std::isnan(out[4]));
  for (const double v : out) EXPECT_TRUE(oks_value_possible(v)) << v;
  // Negative zero is refused although it compares equal to 0.0.
  for (const double v : {-0.0, -0.5, -kInf}) EXPECT_FALSE(oks_value_possible(v)) << v;
  for (const double v : {0.0, kInf, 518.0}) EXPECT_TRUE(oks_value_possible(v)) << v;
}

TEST(Oks, MatrixOrientationAndStrides) {
  std::vector<KeypointRecord> gt = {person(), person(), person()};
  std::vector<KeypointRecord> dt = {person(), person()};
  // Moving one point on each side makes the scores depend on both indices, and the 3x2 shape
  // differs from its transpose, so swapped indices or strides would show.
  gt[1].keypoints[0] += 5.0;
  dt[1].keypoints[4] -= 2.0;
  std::vector<double> rm(6), cm(6);
  ASSERT_TRUE(oks({}, gt, dt, MatrixView::row_major(rm.data(), 3, 2)).ok());
  ASSERT_TRUE(oks({}, gt, dt, MatrixView::col_major(cm.data(), 3, 2)).ok());
  for (std::size_t g = 0; g < 3; ++g)
    for (std::size_t d = 0; d < 2; ++d) {
      const double one = oks1({}, gt[g], dt[d]);
      // Pair (g, d) sits at g * 2 + d in the row-major buffer and at d * 3 + g in the column-major
      // one. Each must equal the score of that pair computed alone.
      EXPECT_EQ(rm[g * 2 + d], one);
      EXPECT_EQ(cm[d * 3 + g], one);
    }
}

}  // namespace
}  // namespace tolmark::similarity
