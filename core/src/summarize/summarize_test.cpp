#include "core/src/summarize/summarize.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/parity/parity.hpp"

namespace tolmark {
namespace {

Accumulated filled(std::size_t T, std::size_t R, std::size_t K, std::size_t A, std::size_t M,
                   double v) {
  Accumulated acc;
  acc.precision.shape = {T, R, K, A, M};
  acc.precision.data.assign(T * R * K * A * M, v);
  acc.scores = acc.precision;
  acc.recall.shape = {T, K, A, M};
  acc.recall.data.assign(T * K * A * M, v);
  return acc;
}

const std::vector<double> kIous = {0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.8999999999999999, 0.95};

TEST(Summarize, DetectionPlanLinesAndModes) {
  Accumulated acc = filled(10, 3, 2, 4, 3, 0.25);
  const std::vector<std::size_t> ladder = {1, 10, 300};
  auto strict = summarize_detection(acc, kIous, ladder, ParityMode::Strict);
  ASSERT_TRUE(strict.ok());
  ASSERT_EQ(strict->lines.size(), 12u);
  EXPECT_EQ(strict->lines[0].value, -1.0);
  EXPECT_EQ(strict->lines[0].max_dets, 100u);
  auto text = format_summary_lines(*strict);
  EXPECT_EQ(text[0], " Average Precision  (AP) @[ IoU=0.50:0.95 | area=   all | maxDets=100 ] = -1.000");
  EXPECT_EQ(text[1], " Average Precision  (AP) @[ IoU=0.50      | area=   all | maxDets=300 ] = 0.250");
  EXPECT_EQ(text[6], " Average Recall     (AR) @[ IoU=0.50:0.95 | area=   all | maxDets=  1 ] = 0.250");
  EXPECT_EQ(text[11], " Average Recall     (AR) @[ IoU=0.50:0.95 | area= large | maxDets=300 ] = 0.250");
  auto corrected = summarize_detection(acc, kIous, ladder, ParityMode::Corrected);
  ASSERT_TRUE(corrected.ok());
  EXPECT_EQ(corrected->lines[0].value, 0.25);
  EXPECT_EQ(corrected->lines[0].max_dets, 300u);
}

TEST(Summarize, KeypointsLinesReadTheCap20InStrictAndTheLargestInCorrected) {
  // Ladder positions hold different values, so the position read shows.
  Accumulated acc = filled(10, 3, 2, 3, 2, 0.0);
  for (std::size_t i = 0; i < acc.precision.data.size(); ++i) acc.precision.data[i] = i % 2 ? 0.75 : 0.25;
  for (std::size_t i = 0; i < acc.recall.data.size(); ++i) acc.recall.data[i] = i % 2 ? 0.75 : 0.25;
  const std::vector<std::size_t> with_20 = {20, 100}, without = {50, 100};
  auto strict = summarize(acc, keypoints_requests(ParityMode::Strict), kIous, with_20);
  ASSERT_TRUE(strict.ok());
  ASSERT_EQ(strict->lines.size(), 10u);
  for (const SummaryLine& l : strict->lines) {
    EXPECT_EQ(l.value, 0.25);
    EXPECT_EQ(l.max_dets, 20u);
  }
  auto missing = summarize(acc, keypoints_requests(ParityMode::Strict), kIous, without);
  ASSERT_TRUE(missing.ok());
  for (const SummaryLine& l : missing->lines) {
    EXPECT_EQ(l.value, -1.0);
    EXPECT_EQ(l.max_dets, 20u);
  }
  auto corrected = summarize(acc, keypoints_requests(ParityMode::Corrected), kIous, without);
  ASSERT_TRUE(corrected.ok());
  for (const SummaryLine& l : corrected->lines) {
    EXPECT_EQ(l.value, 0.75);
    EXPECT_EQ(l.max_dets, 100u);
  }
}

TEST(Summarize, PlansAndErrors) {
  Accumulated kp = filled(10, 2, 1, 3, 1, 0.5);
  auto s = summarize_with_plan(StatPlan::keypoints(), kp, kIous, ParityMode::Strict);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->lines.size(), 10u);
  EXPECT_EQ(s->lines[3].area_label, "medium");
  // The detection plan's ladder has three entries.
  auto d = summarize_with_plan(StatPlan::detection(), kp, kIous, ParityMode::Strict);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "dimension mismatch: precision M-axis 1 != max_dets len 3");
  // Empty ladder with the last position, on tensors with an empty M axis.
  Accumulated empty = filled(10, 2, 1, 3, 0, 0.5);
  StatRequest r;
  r.area = AreaSelector{"all", 0};
  std::vector<StatRequest> reqs = {r};
  auto e = summarize(empty, reqs, kIous, {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), EvalError::Kind::InvalidConfig);
  // Tensors whose data disagrees with their shape are rejected, not read.
  Accumulated broken = filled(10, 2, 1, 3, 1, 0.5);
  broken.recall.data.pop_back();
  const std::vector<std::size_t> one = {20};
  auto b = summarize(broken, reqs, kIous, one);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), EvalError::Kind::DimensionMismatch);
  // LVIS context with the wrong number of category ids.
  const std::vector<std::int64_t> ids = {1, 2};
  LvisSummaryContext ctx{ids, {}};
  auto l = summarize_with_lvis(kp, reqs, kIous, one, ctx);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(), "dimension mismatch: category_ids len 2 != precision K-axis 1");
}

// Lines computed on a pool equal the ones computed in turn, bit for bit,
// on tensors whose values differ everywhere (missing cells and -1 included).
TEST(Summarize, PoolGivesTheSameLines) {
  Accumulated acc = filled(10, 101, 7, 4, 3, 0.0);
  std::uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (double* t : {acc.precision.data.data(), acc.recall.data.data()}) {
    const std::size_t n = t == acc.recall.data.data() ? acc.recall.data.size() : acc.precision.data.size();
    for (std::size_t i = 0; i < n; ++i) t[i] = next() % 5 == 0 ? -1.0 : static_cast<double>(next() % 1000003) / 1e6;
  }
  const std::vector<std::size_t> ladder = {1, 10, 100};
  ThreadPool pool(4, [](std::size_t i) { return "tm-sum-" + std::to_string(i); });
  for (ParityMode mode : {ParityMode::Strict, ParityMode::Corrected}) {
    auto one = summarize_detection(acc, kIous, ladder, mode);
    auto many = summarize_detection(acc, kIous, ladder, mode, &pool);
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(many.ok());
    ASSERT_EQ(one->lines.size(), many->lines.size());
    for (std::size_t q = 0; q < one->lines.size(); ++q) {
      EXPECT_EQ(std::memcmp(&one->lines[q].value, &many->lines[q].value, sizeof(double)), 0) << q;
      EXPECT_EQ(one->lines[q].max_dets, many->lines[q].max_dets) << q;
    }
  }
}

// Strict parity averages every ladder position and every IoU position that
// holds the selected cap or threshold, in the order t, r, k, m; corrected
// reads the first one.
TEST(Summarize, StrictAveragesEveryRepeatedPosition) {
  Accumulated acc = filled(3, 1, 1, 4, 3, 0.0);
  // Values whose sum rounds differently once repeated.
  const double v[3] = {0.1, 0.1, 0.7};  // positions 0 and 1: the same threshold
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t a = 0; a < 4; ++a)
      for (std::size_t m = 0; m < 3; ++m) {
        acc.precision.data[(t * 4 + a) * 3 + m] = v[t];
        acc.recall.data[(t * 4 + a) * 3 + m] = v[t];
      }
  const std::vector<double> ious = {0.5, 0.5, 0.75};
  const std::vector<std::size_t> ladder = {100, 100, 100};
  auto strict = summarize_detection(acc, ious, ladder, ParityMode::Strict);
  auto corrected = summarize_detection(acc, ious, ladder, ParityMode::Corrected);
  ASSERT_TRUE(strict.ok());
  ASSERT_TRUE(corrected.ok());
  // Line 1 (IoU 0.5): six entries of 0.1 in strict, one in corrected.
  const double six[6] = {0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
  EXPECT_EQ(strict->lines[1].value, pairwise_sum(six) / 6.0);
  EXPECT_EQ(corrected->lines[1].value, 0.1);
  EXPECT_NE(strict->lines[1].value, corrected->lines[1].value);
  EXPECT_EQ(strict->lines[1].max_dets, 100u);
  // The IoU range of line 0 holds the repeated threshold in both modes.
  EXPECT_EQ(corrected->lines[0].value, (0.1 + 0.1 + 0.7) / 3.0);
}

TEST(Summarize, FixedLinesWithoutTheirSelectorAreMinusOne) {
  Accumulated acc = filled(2, 3, 2, 1, 3, 0.25);
  const std::vector<double> ious = {0.6, 0.7};
  const std::vector<std::size_t> ladder = {1, 10, 100};
  for (ParityMode mode : {ParityMode::Strict, ParityMode::Corrected}) {
    auto s = summarize_detection(acc, ious, ladder, mode);
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (std::size_t q = 0; q < 12; ++q) {
      const bool missing = q == 1 || q == 2 || (q >= 3 && q <= 5) || q >= 9;
      EXPECT_EQ(s->lines[q].value, missing ? -1.0 : 0.25) << q;
    }
    EXPECT_EQ(format_summary_line(s->lines[2]),
              " Average Precision  (AP) @[ IoU=0.75      | area=   all | maxDets=100 ] = -1.000");
    auto kp = summarize(acc, keypoints_requests(mode), ious, ladder);
    ASSERT_TRUE(kp.ok());
    EXPECT_EQ(kp->lines[6].value, -1.0);
    EXPECT_EQ(kp->lines[8].value, -1.0);
  }
  // A request of the caller's own still fails on a missing threshold.
  StatRequest r;
  r.iou = IouSelector::single(0.5);
  std::vector<StatRequest> reqs = {r};
  auto e = summarize(acc, reqs, ious, ladder);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "invalid config: iou_threshold 0.5 not in ladder");
}

TEST(Summarize, ShortLadderSaysWhatToPass) {
  Accumulated acc = filled(10, 2, 1, 4, 1, 0.5);
  const std::vector<std::size_t> one = {300};
  auto s = summarize_detection(acc, kIous, one, ParityMode::Strict);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "invalid config: max_dets index 2 is out of range for a ladder of length 1; the 12-line summary "
            "reads three caps: pass three, such as max_dets=[1, 10, 100], or summarize a single cap such as "
            "[300] with Accumulated.summarize_lvis");
}

// Each fixed-plan line reads the area range of its label wherever it sits,
// and -1 where no range carries it; a label two ranges carry is refused.
TEST(Summarize, PlanLinesFindTheirAreaRangeByLabel) {
  // Area position a holds the value (a + 1) / 10 everywhere.
  Accumulated acc = filled(10, 2, 1, 4, 3, 0.0);
  for (std::size_t i = 0; i < acc.precision.data.size(); ++i)
    acc.precision.data[i] = static_cast<double>((i / 3) % 4 + 1) / 10.0;
  for (std::size_t i = 0; i < acc.recall.data.size(); ++i)
    acc.recall.data[i] = static_cast<double>((i / 3) % 4 + 1) / 10.0;
  const std::vector<std::size_t> ladder = {1, 10, 100};
  const std::vector<std::string> labels = {"large", "all", "tiny", "medium"};
  for (ParityMode mode : {ParityMode::Strict, ParityMode::Corrected}) {
    auto s = summarize_detection(acc, kIous, ladder, mode, nullptr, labels);
    ASSERT_TRUE(s.ok()) << s.error().text();
    const double want[12] = {0.2, 0.2, 0.2, -1.0, 0.4, 0.1, 0.2, 0.2, 0.2, -1.0, 0.4, 0.1};
    for (std::size_t q = 0; q < 12; ++q) EXPECT_DOUBLE_EQ(s->lines[q].value, want[q]) << q;
    EXPECT_EQ(s->lines[3].area_label, "small");
    EXPECT_EQ(format_summary_line(s->lines[3]),
              " Average Precision  (AP) @[ IoU=0.50:0.95 | area= small | maxDets=100 ] = -1.000");
    // The keypoints plan over the same four ranges, through the plan dispatcher.
    Accumulated kp = filled(10, 2, 1, 4, 1, 0.0);
    for (std::size_t i = 0; i < kp.precision.data.size(); ++i)
      kp.precision.data[i] = static_cast<double>(i % 4 + 1) / 10.0;
    for (std::size_t i = 0; i < kp.recall.data.size(); ++i) kp.recall.data[i] = static_cast<double>(i % 4 + 1) / 10.0;
    auto k = summarize_with_plan(StatPlan::keypoints().with_area_labels(labels), kp, kIous, mode);
    ASSERT_TRUE(k.ok()) << k.error().text();
    EXPECT_DOUBLE_EQ(k->lines[0].value, 0.2);
    EXPECT_DOUBLE_EQ(k->lines[3].value, 0.4);
    EXPECT_DOUBLE_EQ(k->lines[4].value, 0.1);
    EXPECT_DOUBLE_EQ(k->lines[9].value, 0.1);
  }
  // Without labels the default positions are read, as before.
  auto plain = summarize_detection(acc, kIous, ladder, ParityMode::Corrected);
  ASSERT_TRUE(plain.ok());
  EXPECT_DOUBLE_EQ(plain->lines[3].value, 0.2);
  // A label two ranges carry leaves its line no one range to read.
  const std::vector<std::string> twice = {"all", "small", "medium", "small"};
  auto d = summarize_detection(acc, kIous, ladder, ParityMode::Strict, nullptr, twice);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(),
            "invalid config: the detection plan reads area range \"small\", which area ranges 1 and 3 both carry");
  // A request of the caller's own whose label no range carries is refused.
  StatRequest r;
  r.area = AreaSelector{"huge", 0};
  std::vector<StatRequest> reqs = {r};
  auto c = summarize_with_plan(StatPlan::custom(reqs, ladder).with_area_labels(labels), acc, kIous,
                               ParityMode::Strict);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "invalid config: the custom plan reads area range \"huge\", which no area range carries");
}

TEST(Summarize, CategoryLabelPrintsTheLvisShape) {
  SummaryLine l;
  l.area_label = "s";
  l.max_dets = 300;
  l.value = 0.5;
  l.category_label = "r";
  EXPECT_EQ(format_summary_line(l),
            " Average Precision  (AP) @[ IoU=0.50:0.95 | area=     s | maxDets=300 catIds=  r] = 0.500");
}

}  // namespace
}  // namespace tolmark
