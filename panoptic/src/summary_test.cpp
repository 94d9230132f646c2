/*
 * Checks the summary arithmetic, the refusals for empty averages and the per-class table on counts
 * written by hand. One small set of counts and its category map serve most tests, while a
 * parameter table runs each empty-set case in both parities. Many expected means are spelled out
 * as sums in ascending id order and compared exactly, so keep that order when editing them.
 */
#include "panoptic/src/summary.hpp"

#include <gtest/gtest.h>

#include "panoptic/src/tables.hpp"

namespace tolmark::panoptic {
namespace {

// With no filter and no grouping, all counted classes are averaged and per_group stays empty.
const PanopticSummaryOptions kNoOptions{};

// Each entry lists the IoU sum, then the matched, false and missed counts.
ClassCountsMap sample_counts() {
  return {{1, {1.6, 2, 1, 1}},   // thing: d = 3
          {2, {0.0, 0, 0, 3}},   // stuff: only false negatives
          {-4, {0.9, 1, 0, 0}},  // thing with a negative id
          {7, {0.0, 0, 0, 0}}};  // listed, not counted
}
// Category 7 is stuff but has no counts, so only category 2 enters the stuff mean.
const CategoryMap kCats = {{1, true}, {2, false}, {-4, true}, {7, false}};

TEST(SummarizePanoptic, PerClassFormulas) {
  auto s = summarize_panoptic(sample_counts(), kCats, ParityMode::Strict, false, kNoOptions);
  ASSERT_TRUE(s.ok()) << s.error().text();
  const ClassPanopticStats& a = s->per_class.at(1);
  // d = 2 + 0.5 * (1 + 1) = 3, so PQ is 1.6/3, while SQ divides by the two matches: 1.6/2 = 0.8.
  EXPECT_DOUBLE_EQ(a.pq, 1.6 / 3);
  EXPECT_DOUBLE_EQ(a.sq, 0.8);
  EXPECT_DOUBLE_EQ(a.rq, 2.0 / 3);
  EXPECT_EQ(a.n_tp, 2u);
  EXPECT_EQ(a.iou_sum, 1.6);
  // Three misses give d = 1.5, and 0/1.5 leaves all ratios at 0. The initializer lists the three
  // ratios, the three counts and the IoU sum last.
  EXPECT_EQ(s->per_class.at(2), (ClassPanopticStats{0, 0, 0, 0, 0, 3, 0}));
  EXPECT_EQ(s->per_class.at(7), (ClassPanopticStats{}));
  // Counted: -4, 1, 2 (7 has no counts), summed in ascending id.
  EXPECT_EQ(s->n, 3u);
  // Category 2 adds nothing to the sum but still counts in the divisor.
  EXPECT_EQ(s->pq, (0.9 + 1.6 / 3 + 0.0) / 3);
  EXPECT_EQ(s->sq, (0.9 + 0.8 + 0.0) / 3);
  // Without the split these optionals stay unset, which differs from an average of 0.
  EXPECT_FALSE(s->pq_things || s->n_things || s->pq_stuff || s->n_stuff || s->rq_stuff);
  std::vector<std::int64_t> ids;
  for (auto& [id, c] : s->per_class) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-4, 1, 2, 7}));
}

TEST(SummarizePanoptic, ThingsAndStuff) {
  auto s = summarize_panoptic(sample_counts(), kCats, ParityMode::Strict, true, kNoOptions);
  ASSERT_TRUE(s.ok());
  // The things are -4 and 1, with PQ 0.9 and 1.6/3.
  EXPECT_EQ(*s->n_things, 2u);
  EXPECT_EQ(*s->pq_things, (0.9 + 1.6 / 3) / 2);
  EXPECT_EQ(*s->n_stuff, 1u);
  EXPECT_EQ(*s->pq_stuff, 0.0);
  // A class outside the category map counts in "all" only.
  ClassCountsMap c = sample_counts();
  c[50] = {1.0, 1, 0, 0};
  auto t = summarize_panoptic(c, kCats, ParityMode::Strict, true, kNoOptions);
  EXPECT_EQ(t->n, 4u);
  // Two things and one stuff class make 3, against 4 in the overall mean.
  EXPECT_EQ(*t->n_things + *t->n_stuff, 3u);
}

// One row of the table: the counts and options to summarize, and the label of the average that
// strict parity refuses.
struct EmptyCase {
  const char* name;
  ClassCountsMap counts;
  bool split;
  std::optional<std::vector<std::uint32_t>> filter;
  const char* strict_label;  // null: strict succeeds
};

class EmptySets : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptySets, StrictRefusesCorrectedReportsZero) {
  const EmptyCase& e = GetParam();
  PanopticSummaryOptions o;
  o.category_filter = e.filter;
  auto strict = summarize_panoptic(e.counts, kCats, ParityMode::Strict, e.split, o);
  if (e.strict_label) {
    ASSERT_FALSE(strict.ok());
    const std::string label = e.strict_label;
    // A filter that leaves nothing is the filter's fault; without one, no
    // segment of the kind was scored, and the text says what to pass.
    if (e.filter)
      EXPECT_EQ(strict.error().text(), "panoptic category filter for " + label +
                                              " is empty: parity_mode=\"strict\" has no " +
                                              (label == "all" ? "" : label + " ") +
                                              "average to report over the categories scored "
                                              "(parity_mode=\"corrected\" reports 0)");
    else if (label == "all")
      EXPECT_EQ(strict.error().text(),
                "no panoptic segment was scored (none matched, and none was left unmatched), so "
                "parity_mode=\"strict\" has no average to report, as the reference's average over no category "
                "fails; parity_mode=\"corrected\" reports 0");
    else
      EXPECT_EQ(strict.error().text(), "no panoptic " + std::string(label == "things" ? "thing" : "stuff") +
                                           " segment was scored, so parity_mode=\"strict\" with the things/stuff "
                                           "split has no " + label + " average to report; pass "
                                           "things_stuff_split=False, or parity_mode=\"corrected\", which reports 0");
  } else {
    EXPECT_TRUE(strict.ok());
  }
  auto corrected = summarize_panoptic(e.counts, kCats, ParityMode::Corrected, e.split, o);
  ASSERT_TRUE(corrected.ok());
  // No class is dropped from the listing, even when the filter excludes it from the averages.
  EXPECT_EQ(corrected->per_class.size(), e.counts.size());
  // strict_label may be null, from which a std::string must not be built, and comparing the
  // pointers would not compare the text.
  if (std::string(e.strict_label ? e.strict_label : "") == "all") {
    EXPECT_EQ(corrected->n, 0u);
    EXPECT_EQ(corrected->pq, 0.0);
  }
  if (std::string(e.strict_label ? e.strict_label : "") == "stuff") {
    EXPECT_EQ(*corrected->n_stuff, 0u);
    EXPECT_EQ(*corrected->pq_stuff, 0.0);
  }
}

// Class 50 is in no category map, so the overall mean has one class while both kinds are empty;
// the label "things" shows which is tested first. In the last case class 2 is scored but filtered
// out, so stuff is empty because of the filter. The closing lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, EmptySets,
    ::testing::Values(
        EmptyCase{"no_counts", {}, false, std::nullopt, "all"},
        EmptyCase{"no_counts_split", {}, true, std::nullopt, "all"},
        EmptyCase{"filter_never_occurs", {{1, {1, 1, 0, 0}}}, false,
                  std::vector<std::uint32_t>{99}, "all"},
        EmptyCase{"empty_filter", {{1, {1, 1, 0, 0}}}, false, std::vector<std::uint32_t>{}, "all"},
        EmptyCase{"no_things", {{2, {1, 1, 0, 0}}}, true, std::nullopt, "things"},
        EmptyCase{"no_stuff", {{1, {1, 1, 0, 0}}}, true, std::nullopt, "stuff"},
        EmptyCase{"things_before_stuff", {{50, {1, 1, 0, 0}}}, true, std::nullopt, "things"},
        EmptyCase{"no_split_no_things_check", {{2, {1, 1, 0, 0}}}, false, std::nullopt, nullptr},
        EmptyCase{"filter_keeps_stuff_out", {{1, {1, 1, 0, 0}}, {2, {1, 1, 0, 0}}}, true,
                  std::vector<std::uint32_t>{1}, "stuff"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SummarizePanoptic, FilterRestrictsTheAveragesNotTheClasses) {
  PanopticSummaryOptions o;
  // The repeated 1 counts once. Filter ids are unsigned, so a filter cannot name category -4, and
  // one thing is left.
  o.category_filter = std::vector<std::uint32_t>{1, 2, 1};
  auto s = summarize_panoptic(sample_counts(), kCats, ParityMode::Strict, true, o);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->n, 2u);
  EXPECT_EQ(*s->n_things, 1u);
  EXPECT_EQ(s->per_class.size(), 4u);
}

TEST(SummarizePanoptic, GroupsIgnoreTheFilterAndLaterLabelsWin) {
  PanopticSummaryOptions o;
  // The filter keeps only category 2 in the overall mean, yet the groups below still average
  // category 1.
  o.category_filter = std::vector<std::uint32_t>{2};
  o.class_grouping = std::vector<PanopticClassGroup>{
      {"zeta", {1, 1, 7}}, {"alpha", {50, 60}}, {"zeta", {2, 1}}, {"Beta", {1}}};
  auto s = summarize_panoptic(sample_counts(), kCats, ParityMode::Strict, false, o);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> labels;
  for (auto& [l, g] : s->per_group) labels.push_back(l);
  // Upper case sorts before lower case byte by byte, so "Beta" comes ahead of "alpha".
  EXPECT_EQ(labels, (std::vector<std::string>{"Beta", "alpha", "zeta"}));
  const GroupPanopticStats& z = s->per_group.at("zeta");
  // The second "zeta", {2, 1}, replaced the first, and its members come out sorted.
  EXPECT_EQ(z.member_category_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(z.n, 2u);
  EXPECT_EQ(z.pq, (1.6 / 3 + 0.0) / 2);
  // Neither 50 nor 60 has counts. The group is kept with zeros and its member list, and strict
  // parity does not refuse it.
  EXPECT_EQ(s->per_group.at("alpha"), (GroupPanopticStats{"alpha", 0, 0, 0, 0, {50, 60}}));
}

TEST(PerClassTable, RowsInSignedIdOrder) {
  auto s = summarize_panoptic(sample_counts(), kCats, ParityMode::Strict, false, kNoOptions);
  ASSERT_TRUE(s.ok());
  // The table is built from the finished summary, so its rows follow the order of per_class.
  PerClassTable t = PerClassTable::from_panoptic_summary(*s);
  ASSERT_EQ(t.rows(), 4u);
  EXPECT_EQ(t.category_id, (std::vector<std::int64_t>{-4, 1, 2, 7}));
  EXPECT_EQ(t.n_fn, (std::vector<std::uint64_t>{0, 1, 3, 0}));
  // Row 1 is category 1, because the negative id takes row 0.
  EXPECT_EQ(t.iou_sum[1], 1.6);
  EXPECT_EQ(t.pq[1], s->per_class.at(1).pq);
  // A column that missed a class would shift its later rows against category_id.
  for (auto* col : {&t.pq, &t.sq, &t.rq, &t.iou_sum}) EXPECT_EQ(col->size(), 4u);
}

}  // namespace
}  // namespace tolmark::panoptic
