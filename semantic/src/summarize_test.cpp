/*
 * Feeds small count matrices with known answers to summarize_confusion and compares ratios, means
 * and groups with values worked out by hand. One test also calls summarize_group directly, and the
 * last passes a summary on to SemanticPerClassTable. Rows of a matrix are ground truth and columns
 * are predictions, so row and column sums give the supports. Most comparisons of doubles are
 * exact, which means a change in the order of additions can break them.
 */
#include "semantic/src/summarize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "semantic/src/tables.hpp"

namespace tolmark {
namespace {

// Counts are row-major, entry gt * n + dt. The vector replaces the one the constructor made and
// its length is not checked, so callers must pass n * n values.
ConfusionAccumulator matrix(std::uint32_t n, std::vector<std::uint64_t> counts) {
  ConfusionAccumulator a(n);
  a.counts = std::move(counts);
  return a;
}

TEST(SemanticSummary, AllZeroMatrixByParity) {
  for (ParityMode p : {ParityMode::Strict, ParityMode::Corrected}) {
    SemanticSummary s = summarize_confusion(ConfusionAccumulator(3), p);
    ASSERT_EQ(s.per_class.size(), 3u);
    for (const auto& c : s.per_class) {
      for (double v : {c.iou, c.accuracy, c.precision}) {
        if (p == ParityMode::Strict)
          EXPECT_TRUE(std::isnan(v));
        else
          EXPECT_EQ(v, 0.0);
      }
    }
    // Every class has a zero denominator and drops out of the means, and an empty mean is 0.0 even
    // under Strict, where the per-class values are NaN.
    EXPECT_EQ(s.miou, 0.0);
    EXPECT_EQ(s.mean_accuracy, 0.0);
    EXPECT_EQ(s.fwiou, 0.0);
    EXPECT_EQ(s.pixel_accuracy, 0.0);
  }
}

TEST(SemanticSummary, TwoClassExample) {
  for (ParityMode p : {ParityMode::Strict, ParityMode::Corrected}) {
    SemanticSummary s = summarize_confusion(matrix(2, {3, 1, 0, 0}), p);
    const auto& c0 = s.per_class[0];
    const auto& c1 = s.per_class[1];
    EXPECT_EQ(c0.class_id, 0u);
    EXPECT_EQ(c0.n_gt_pixels, 4u);
    EXPECT_EQ(c0.n_dt_pixels, 3u);
    // The union is row sum plus column sum minus the diagonal: 4 + 3 - 3 = 4, so IoU is 3/4.
    EXPECT_EQ(c0.iou, 0.75);
    EXPECT_EQ(c0.accuracy, 0.75);
    EXPECT_EQ(c0.precision, 1.0);
    EXPECT_EQ(c1.class_id, 1u);
    EXPECT_EQ(c1.n_gt_pixels, 0u);
    EXPECT_EQ(c1.n_dt_pixels, 1u);
    EXPECT_EQ(c1.iou, 0.0);  // union 1: a real zero in both modes
    // Row 1 is empty, so accuracy is 0/0 and follows the parity mode, while precision is 0/1 and
    // does not.
    EXPECT_EQ(std::isnan(c1.accuracy), p == ParityMode::Strict);
    EXPECT_EQ(c1.precision, 0.0);
    // Class 1 (prediction only) enters mIoU with IoU 0, not mean accuracy.
    EXPECT_EQ(s.miou, 0.375);
    EXPECT_EQ(s.mean_accuracy, 0.75);
    EXPECT_EQ(s.pixel_accuracy, 0.75);
    // Weights are shares of ground-truth pixels: class 0 has 4 of 4 and class 1 has none, giving 1
    // * 0.75 + 0 * 0.
    EXPECT_EQ(s.fwiou, 0.75);
    EXPECT_EQ(s.confusion_matrix.counts, (std::vector<std::uint64_t>{3, 1, 0, 0}));
    EXPECT_TRUE(s.per_group.empty());
  }
}

// Needs n of at least 3, because row and column 2 are cleared by index.
ConfusionAccumulator random_matrix(std::uint32_t n, std::mt19937& rng) {
  ConfusionAccumulator a(n);
  std::uniform_int_distribution<std::uint64_t> v(0, 1000);
  // The first draw zeroes about 30% of the cells; the others take a second, independent draw,
  // which may also be 0.
  for (auto& c : a.counts) c = v(rng) < 300 ? 0 : v(rng);
  // An absent class: empty row and column.
  for (std::uint32_t k = 0; k < n; ++k) a.counts[std::size_t{2} * n + k] = a.counts[std::size_t{k} * n + 2] = 0;
  return a;
}

TEST(SemanticSummary, FilterOfEveryClassEqualsNoFilterAndOutOfRangeFilterIsZero) {
  std::mt19937 rng(4);
  const std::uint32_t n = 7;
  ConfusionAccumulator m = random_matrix(n, rng);
  // The matrix is taken by value, so m stays intact for the later calls.
  SemanticSummary plain = summarize_confusion(m, ParityMode::Corrected);
  std::vector<std::uint32_t> all = {0, 1, 2, 3, 4, 5, 6};
  SemanticSummary filtered = summarize_confusion(m, ParityMode::Corrected, all);
  EXPECT_EQ(filtered.miou, plain.miou);
  EXPECT_EQ(filtered.mean_accuracy, plain.mean_accuracy);
  EXPECT_EQ(filtered.fwiou, plain.fwiou);
  EXPECT_EQ(filtered.pixel_accuracy, plain.pixel_accuracy);

  // 7 equals n and is the first id out of range. The empty vector is still a filter, unlike an
  // absent one, and selects nothing; per_class keeps all n entries either way.
  for (const auto& f : {std::vector<std::uint32_t>{7, 100}, std::vector<std::uint32_t>{}}) {
    SemanticSummary out = summarize_confusion(m, ParityMode::Strict, f);
    EXPECT_EQ(out.miou, 0.0);
    EXPECT_EQ(out.mean_accuracy, 0.0);
    EXPECT_EQ(out.fwiou, 0.0);
    EXPECT_EQ(out.pixel_accuracy, 0.0);
    EXPECT_EQ(out.per_class.size(), n);
  }
}

TEST(SemanticSummary, GroupsRepeatMembersAndLaterLabelsWin) {
  // gt rows: class 0 = [5, 5, 0], class 1 = [0, 0, 0], class 2 = [0, 2, 6].
  ConfusionAccumulator m = matrix(3, {5, 5, 0, 0, 0, 0, 0, 2, 6});
  // Covers a repeated label, a repeated member (2), an id out of range (9) and a group with no
  // members.
  std::vector<SemanticClassGroup> groups = {
      {"b", {0}},
      {"a", {2, 0, 2, 9}},
      {"b", {1}},
      {"ab", {}},
  };
  SemanticSummary s = summarize_confusion(m, ParityMode::Strict, std::nullopt, groups);
  ASSERT_EQ(s.per_group.size(), 3u);
  std::vector<std::string> labels;
  for (const auto& [k, v] : s.per_group) labels.push_back(k);
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "ab", "b"}));

  const GroupSemanticStats& a = s.per_group.at("a");
  EXPECT_EQ(a.label, "a");
  // The stored list is sorted, without repeats and without 9, although the numbers below still
  // count class 2 twice.
  EXPECT_EQ(a.member_class_ids, (std::vector<std::uint32_t>{0, 2}));
  // iou0 = 5/10, iou2 = 6/8; acc0 = 5/10, acc2 = 6/8; class 2 counts twice.
  EXPECT_DOUBLE_EQ(a.miou, (0.75 + 0.5 + 0.75) / 3);
  EXPECT_DOUBLE_EQ(a.mean_accuracy, (0.75 + 0.5 + 0.75) / 3);
  EXPECT_DOUBLE_EQ(a.pixel_accuracy, (6.0 + 5 + 6) / (8.0 + 10 + 8));
  EXPECT_DOUBLE_EQ(a.fwiou, 8.0 / 26 * 0.75 + 10.0 / 26 * 0.5 + 8.0 / 26 * 0.75);
  const GroupSemanticStats& b = s.per_group.at("b");
  EXPECT_EQ(b.member_class_ids, (std::vector<std::uint32_t>{1}));
  // Class 1: predicted 7 times, never in the ground truth.
  EXPECT_EQ(b.miou, 0.0);
  // Class 1 has no ground-truth pixels, so this is a zero denominator that yields 0.0 even under
  // Strict.
  EXPECT_EQ(b.pixel_accuracy, 0.0);
  EXPECT_TRUE(s.per_group.at("ab").member_class_ids.empty());

  // The same members as group "a", with the diagonal, row sums and column sums of m passed by
  // hand, must give identical doubles.
  auto g = summarize_group(std::vector<std::uint32_t>{2, 0, 2, 9}, 3,
                           std::vector<std::uint64_t>{5, 0, 6}, std::vector<std::uint64_t>{10, 0, 8},
                           std::vector<std::uint64_t>{5, 7, 6});
  EXPECT_EQ(g.miou, a.miou);
  EXPECT_EQ(g.fwiou, a.fwiou);
}

TEST(SemanticPerClassTable, ColumnsFromTheSummary) {
  // Class 1 is predicted exactly where it is true: no false positives.
  ConfusionAccumulator m = matrix(3, {5, 0, 1, 0, 4, 0, 2, 0, 0});
  SemanticSummary s = summarize_confusion(m, ParityMode::Strict);
  SemanticPerClassTable t = SemanticPerClassTable::from_semantic_summary(s);
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_EQ(t.category_id, (std::vector<std::uint32_t>{0, 1, 2}));
  // Read from the diagonal of the matrix, since the per-class stats carry no true positive count.
  EXPECT_EQ(t.tp_pixels, (std::vector<std::uint64_t>{5, 4, 0}));
  EXPECT_EQ(t.n_gt_pixels, (std::vector<std::uint64_t>{6, 4, 2}));
  EXPECT_EQ(t.n_dt_pixels, (std::vector<std::uint64_t>{7, 4, 1}));
  EXPECT_EQ(t.fp_pixels, (std::vector<std::uint64_t>{2, 0, 1}));
  EXPECT_EQ(t.fn_pixels, (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_EQ(t.iou[1], 1.0);
  EXPECT_EQ(t.iou[2], 0.0);
  EXPECT_EQ(t.precision[0], 5.0 / 7);
  EXPECT_EQ(t.accuracy[0], 5.0 / 6);
  for (auto* col : {&t.n_gt_pixels, &t.n_dt_pixels, &t.fp_pixels, &t.fn_pixels})
    EXPECT_EQ(col->size(), 3u);

  SemanticSummary empty;
  SemanticPerClassTable e = SemanticPerClassTable::from_semantic_summary(empty);
  EXPECT_EQ(e.rows(), 0u);
  EXPECT_TRUE(e.fn_pixels.empty());
}

}  // namespace
}  // namespace tolmark
