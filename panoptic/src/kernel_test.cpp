/*
 * Checks segment matching and per-category counting in three ways: small hand-worked images,
 * pixel-by-pixel recounts of the intersection table, and random images against a plain second
 * implementation. The hand-worked and random tests build two images, run match_segments once and
 * pass its result to image_class_counts for both parities, since parity plays no part in matching.
 * The recount stops at the table inside that result, so a wrong cell shows there before it is
 * hidden by a ratio or a count. Seeds are fixed, so failures repeat.
 */
#include "panoptic/src/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <type_traits>

#include "panoptic/src/test_util.hpp"

namespace tolmark::panoptic {
namespace {

using testing::counts;
using testing::dt_image;
using testing::gt_image;
using testing::ordered;
using testing::seg;
using Counts = std::map<std::int64_t, PanopticClassCounts>;

// One row of the case table. Grids are text, one label per pixel and 0 for void. The expected maps
// list just the categories that get a count, because image_class_counts creates an entry at its
// first increment; an ignored prediction therefore leaves no zero entry behind.
struct KernelCase {
  const char* name;
  std::string gt_grid;
  std::vector<SegmentInfo> gt_segs;
  std::string dt_grid;
  std::vector<SegmentInfo> dt_segs;
  Counts strict;
  std::optional<Counts> corrected;  // absent: the same as strict
  double threshold = 0.5;
  // Keep the ground truth's declared areas, past the construction check
  // that refuses one below the pixel count.
  bool declared_gt_areas = false;
};

// Counts are given as IoU sum, true positives, false positives, false negatives. In the first case
// segment 1 has 2 pixels and prediction 5 has 4, so the IoU is 2 / (2 + 4 - 2) = 0.5, which is not
// above 0.5: both ground truths are missed and the prediction is false. In the greedy case
// prediction 5 passes threshold 0 with 1/4 and ends the search, so prediction 6, with 3/4, becomes
// the false positive. A declared area of 1 gives 3 / (1 + 3 - 3) = 3.0, so an IoU can exceed 1.
std::vector<KernelCase> kernel_cases() {
  return {
      {"iou_exactly_half_is_not_a_match", "1 1 2 2", {seg(1, 1), seg(2, 2)}, "5 5 5 5", {seg(5, 1)},
       {{1, counts(0, 0, 1, 1)}, {2, counts(0, 0, 0, 1)}}, std::nullopt},
      {"iou_just_above_half_matches", "1 1 1 0 0", {seg(1, 1)}, "5 5 5 5 5", {seg(5, 1)},
       // union 5 - void 2 = 3: IoU 1.0
       {{1, counts(1.0, 1, 0, 0)}}, std::nullopt},
      {"ground_truth_void_leaves_the_union", "1 1 0", {seg(1, 1)}, "5 5 5", {seg(5, 1)},
       {{1, counts(1.0, 1, 0, 0)}}, std::nullopt},
      {"crowd_is_never_matched_nor_a_false_negative", "1 1", {seg(1, 1, true)}, "5 5", {seg(5, 1)},
       {}, std::nullopt},
      {"prediction_six_of_ten_on_void_is_ignored", "0 0 0 0 0 0 2 2 2 2", {seg(2, 2)},
       "5 5 5 5 5 5 5 5 5 5", {seg(5, 1)}, {{2, counts(0, 0, 0, 1)}}, std::nullopt},
      {"prediction_five_of_ten_on_void_is_a_false_positive", "0 0 0 0 0 2 2 2 2 2", {seg(2, 2)},
       "5 5 5 5 5 5 5 5 5 5", {seg(5, 1)}, {{1, counts(0, 0, 1, 0)}, {2, counts(0, 0, 0, 1)}}, std::nullopt},
      {"strict_uses_the_last_listed_crowd_corrected_all",
       "3 3 3 8 8 8 9 9 9 9", {seg(3, 1, true), seg(8, 1, true), seg(9, 2)},
       "7 7 7 7 7 7 7 7 7 7", {seg(7, 1)},
       {{1, counts(0, 0, 1, 0)}, {2, counts(0, 0, 0, 1)}}, Counts{{2, counts(0, 0, 0, 1)}}},
      {"strict_crowd_rule_ignores_earlier_listed_crowds",
       "3 3 3 3 3 3 8 9 9 9", {seg(3, 1, true), seg(8, 1, true), seg(9, 2)},
       "7 7 7 7 7 7 7 7 7 7", {seg(7, 1)},
       {{1, counts(0, 0, 1, 0)}, {2, counts(0, 0, 0, 1)}}, Counts{{2, counts(0, 0, 0, 1)}}},
      // Listed 8 then 3: the lower id is the last listed, and its six pixels
      // ignore the prediction.
      {"strict_crowd_is_the_last_listed_not_the_highest_id",
       "3 3 3 3 3 3 8 9 9 9", {seg(8, 1, true), seg(3, 1, true), seg(9, 2)},
       "7 7 7 7 7 7 7 7 7 7", {seg(7, 1)},
       {{2, counts(0, 0, 0, 1)}}, std::nullopt},
      // A declared id 0 makes the void pixels that segment (corrected parity
      // refuses such a ground truth before counting): IoU 3 / (6 + 3 - 3 - 3).
      {"declared_id_zero_is_the_void_pixels", "0 0 0 1 1", {seg(0, 2, false, 6), seg(1, 1, false, 2)},
       "5 5 5 6 6", {seg(5, 2), seg(6, 1)}, {{1, counts(1.0, 1, 0, 0)}, {2, counts(1.0, 1, 0, 0)}},
       std::nullopt, 0.5, true},
      {"crowd_of_another_category_never_counts", "3 3 3 3 3 3 0 0 0 0", {seg(3, 2, true)},
       "5 5 5 5 5 5 5 5 5 5", {seg(5, 1)}, {{1, counts(0, 0, 1, 0)}}, std::nullopt},
      {"void_and_crowd_add_up", "3 3 3 0 0 0 9 9 9 9", {seg(3, 1, true), seg(9, 2)},
       "5 5 5 5 5 5 5 5 5 5", {seg(5, 1)}, {{2, counts(0, 0, 0, 1)}}, std::nullopt},
      {"no_predictions_every_non_crowd_is_missed", "1 1 2 2", {seg(1, 1), seg(2, 2, true)},
       "0 0 0 0", {}, {{1, counts(0, 0, 0, 1)}}, std::nullopt},
      {"no_ground_truth_every_prediction_is_a_false_positive", "0 7 7 7", {}, "5 5 5 5",
       {seg(5, 1)}, {{1, counts(0, 0, 1, 0)}}, std::nullopt},
      {"no_ground_truth_prediction_on_void_is_ignored", "0 0 0 7", {}, "5 5 5 5", {seg(5, 1)}, {},
       {}},
      {"categories_must_agree", "1 1 1", {seg(1, 1)}, "5 5 5", {seg(5, 2)},
       {{1, counts(0, 0, 0, 1)}, {2, counts(0, 0, 1, 0)}}, std::nullopt},
      {"large_ids_take_the_hashed_lookups", "16777215 16777215 0", {seg(16777215, 1)},
       "2000000 2000000 2000000", {seg(2000000, 1)}, {{1, counts(1.0, 1, 0, 0)}}, std::nullopt},
      {"ids_at_the_dense_limit", "1000000 1000000 9", {seg(1000000, 1)}, "1000000 1000000 3",
       {seg(1000000, 1), seg(3, 2)}, {{1, counts(1.0, 1, 0, 0)}, {2, counts(0, 0, 1, 0)}}, std::nullopt},
      {"one_side_past_the_dense_limit", "1000000 1000000 9", {seg(1000000, 1)}, "1000001 1000001 3",
       {seg(1000001, 1), seg(3, 2)}, {{1, counts(1.0, 1, 0, 0)}, {2, counts(0, 0, 1, 0)}}, std::nullopt},
      {"largest_u32_id_on_both_sides", "4294967295 4294967295 1", {seg(4294967295u, 1), seg(1, 2)},
       "4294967295 4294967295 6", {seg(4294967295u, 1), seg(6, 2)},
       {{1, counts(1.0, 1, 0, 0)}, {2, counts(1.0, 1, 0, 0)}}, std::nullopt},
      {"greedy_takes_the_first_passing_prediction_in_id_order", "1 1 1 1", {seg(1, 1)}, "5 6 6 6",
       {seg(5, 1), seg(6, 1)}, {{1, counts(0.25, 1, 1, 0)}}, std::nullopt, 0.0},
      {"threshold_zero_needs_a_positive_overlap", "1 1 0 0", {seg(1, 1)}, "0 0 5 5", {seg(5, 1)},
       {{1, counts(0, 0, 0, 1)}}, std::nullopt, 0.0},
      {"undeclared_ground_truth_labels_are_not_void", "1 1 4 4", {seg(1, 1)}, "5 5 5 5",
       {seg(5, 1)}, {{1, counts(0, 0, 1, 1)}}, std::nullopt},
      {"declared_ground_truth_area_sets_the_union", "1 1 1 0", {seg(1, 1, false, 1)}, "5 5 5 0",
       {seg(5, 1)}, {{1, counts(3.0, 1, 0, 0)}}, std::nullopt, 0.5, true},
      {"union_floored_at_zero_never_matches", "1 1 1 0", {seg(1, 1, false, 0)}, "5 5 5 0",
       {seg(5, 1)}, {{1, counts(0, 0, 1, 1)}}, std::nullopt, 0.5, true},
  };
}

class KernelCases : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelCases, CountsPerParity) {
  const KernelCase& k = GetParam();
  // Cases that declare their own areas need them to reach the union unchanged: the floored-union
  // case works only if the area stays 0, giving 0 + 3 - 3 = 0 and no division.
  PanopticImage gt = k.declared_gt_areas ? testing::gt_image_unchecked(testing::parse_grid(k.gt_grid), k.gt_segs)
                                         : gt_image(k.gt_grid, k.gt_segs);
  PanopticImage dt = dt_image(k.dt_grid, k.dt_segs);
  // Null bands on both sides leave the mask IoU as the value compared with the threshold.
  auto m = match_segments(1, gt, dt, nullptr, nullptr, k.threshold);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // Counts go through an ordered map because the unordered result has no fixed order to compare or
  // print.
  EXPECT_EQ(ordered(image_class_counts(gt, dt, *m, ParityMode::Strict)), k.strict);
  EXPECT_EQ(ordered(image_class_counts(gt, dt, *m, ParityMode::Corrected)),
            k.corrected.value_or(k.strict));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, KernelCases, ::testing::ValuesIn(kernel_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The bar in a grid starts a new row, so these are 1 x 3 and 2 x 2. The message gives height
// before width.
TEST(MatchSegments, ShapeMismatchComesFirst) {
  PanopticImage gt = gt_image("0 0 0", {});
  PanopticImage dt = dt_image("0 0 | 0 0", {});
  auto m = match_segments(12, gt, dt, nullptr, nullptr, 0.5);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "panoptic shape mismatch on image_id=12: gt=(1, 3), dt=(2, 2)");
}

// Ground truth 40 is declared but covers no pixel, and 3 is a crowd. They show that a segment can
// have a row of zeros and that a crowd still has a row of its own.
TEST(MatchSegments, ListsAndLookups) {
  PanopticImage gt = gt_image("1 1 2 2 0 | 1 1 2 2 3", {seg(1, 1), seg(2, 1), seg(3, 1, true), seg(40, 2)});
  PanopticImage dt = dt_image("6 6 5 5 5 | 6 6 5 5 7", {seg(5, 1), seg(6, 1), seg(7, 3)});
  auto m = match_segments(1, gt, dt, nullptr, nullptr, 0.5);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->matches.size(), 2u);
  // Matches come in ascending ground-truth id, not prediction id: segment 1 takes prediction 6
  // before segment 2 takes 5.
  EXPECT_EQ(m->matches[0], (SegmentMatch{1, 1.0, 1, 6}));
  EXPECT_EQ(m->matches[1].gt_id, 2u);
  EXPECT_EQ(m->matches[1].dt_id, 5u);
  EXPECT_EQ(m->matches[1].iou, 1.0);  // union 4 + 5 - 4, less 1 void pixel
  // The crowd is listed as unmatched along with the segment without pixels. image_class_counts
  // relies on this: it tells the two apart by iscrowd and charges a false negative only for 40.
  EXPECT_EQ(m->unmatched_gt, (std::vector<std::uint32_t>{3, 40}));
  EXPECT_EQ(m->unmatched_dt, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(segment_index_lookup(m->overlap, 0, 5), 1u);
  EXPECT_EQ(segment_index_lookup(m->overlap, 3, 7), 1u);
  EXPECT_EQ(segment_index_lookup(m->overlap, 2, 5), 4u);
  // An id that was not declared has no row or column and reads as 0. Id 0 is void on the
  // ground-truth side, but here it is simply undeclared on the prediction side.
  EXPECT_EQ(segment_index_lookup(m->overlap, 99, 5), 0u);
  EXPECT_EQ(segment_index_lookup(m->overlap, 2, 0), 0u);
}

// Counters are 64-bit: a cell of an image past 2^32 pixels cannot wrap.
static_assert(std::is_same_v<decltype(SegmentOverlap::table)::value_type, std::uint64_t>);

TEST(MatchSegments, TableSizeIsCheckedBeforeAllocating) {
  // (2^63 + 1) * 4 wraps to 4 in 64 bits, which would pass a plain comparison with the limit, so
  // the product itself has to be checked.
  auto over = overlap_cells(3, std::uint64_t{1} << 63, 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), PanopticError::Kind::InvalidInput);
  EXPECT_EQ(*overlap_cells(3, 9, 10), 100u);
  // The limit is inclusive. The extra void row makes this exactly MAX_OVERLAP_CELLS cells, and one
  // more segment in the next line goes over.
  EXPECT_TRUE(overlap_cells(3, MAX_OVERLAP_CELLS - 1, 1).ok());
  EXPECT_FALSE(overlap_cells(3, MAX_OVERLAP_CELLS, 1).ok());

  // A ground truth declaring 6000 segments without pixels against 6000
  // one-pixel predictions: 6001 * 6000 cells is over the cap.
  std::vector<SegmentInfo> gt_segs, dt_segs;
  std::vector<std::uint32_t> dt_labels;
  for (std::uint32_t k = 1; k <= 6000; ++k) {
    gt_segs.push_back(seg(k, 1));
    dt_segs.push_back(seg(k, 1));
    dt_labels.push_back(k);
  }
  // Every ground-truth pixel is void, so the row count comes from the declarations alone and
  // cannot be bounded by the image size.
  auto gt = PanopticImage::from_label_map(1, 1, 6000, std::vector<std::uint32_t>(6000, 0), gt_segs, "gt");
  auto dt = PanopticImage::from_label_map(1, 1, 6000, dt_labels, dt_segs, "dt");
  ASSERT_TRUE(gt.ok() && dt.ok());
  auto m = match_segments(5, *gt, *dt, nullptr, nullptr, 0.5);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(),
            "invalid panoptic input: image_id=5: 6000 ground-truth and 6000 predicted segments "
            "need an intersection table over the limit of 33554432 cells");
}

// The intersection table against the definition, cell by cell. The
// segment counts cross the widths of the segment codes (one byte up to 254
// segments, two up to 65534, the ids beyond) on one side or both; ids are
// dense, past the dense limit (4294967295 among them) and more than the
// open-addressing table's first slots hold; maps hold void, ids no segment
// declares, and runs shorter and longer than the 64-pixel words of the run
// scan, in lengths that are and are not multiples of 64.
struct OverlapCase {
  const char* name;
  // Counts of declared ids on each side, including id 0 when it is declared, so they decide the
  // code width directly.
  std::uint32_t n_gt, n_dt;
  // Offset added to the generated ids: 0 keeps them small, and 5,000,000 pushes them out of the
  // dense lookups without changing how many there are.
  std::uint32_t base;
  std::size_t max_run;
  bool gt_declares_zero = false, dt_declares_zero = false;
};

class OverlapTable : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapTable, CountsEveryPixelPair) {
  const OverlapCase& tc = GetParam();
  // The seed depends on the case alone and the generator runs on through the sizes, so each size
  // gets different maps yet a rerun repeats them all.
  std::mt19937_64 rng(tc.n_gt * 131 + tc.n_dt + tc.max_run);
  std::vector<std::uint32_t> gt_ids, dt_ids;
  // Id 0 goes in first to keep the list ascending. The expected table uses the index in this list
  // as the row or column, so the order must match the kernel's.
  if (tc.gt_declares_zero) gt_ids.push_back(0);
  if (tc.dt_declares_zero) dt_ids.push_back(0);
  // Ground-truth ids are the base plus an even number and prediction ids the base plus an odd one,
  // so from base 0 they run 2, 4, 6 and 3, 5, 7. A lookup made on the wrong side then misses
  // instead of landing on a plausible cell.
  for (std::uint32_t k = 1; gt_ids.size() < tc.n_gt; ++k) gt_ids.push_back(tc.base + k * 2);
  for (std::uint32_t k = 1; dt_ids.size() < tc.n_dt; ++k) dt_ids.push_back(tc.base + k * 2 + 1);
  if (tc.base > 4'000'000'000u) dt_ids.back() = 4294967295u;
  // This must stay clear of the declared ids. The largest offset declared is 131071, far below
  // 4,000,001; near the top of the 32-bit range the sum wraps to a small number, which is not
  // declared either.
  const std::uint32_t undeclared = tc.base + 4'000'000u + 1;
  // The run scan begins at pixel 1, so 64 pixels still go wholly through its tail loop, 65 make
  // exactly one full word with no tail, and 640 make nine words and a tail of 63. One pixel leaves
  // just the closing addition.
  for (std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                        std::size_t{640}, std::size_t{2000 + rng() % 700}}) {
    std::vector<std::uint32_t> g(n), d(n);
    auto fill_runs = [&](std::vector<std::uint32_t>& m, const std::vector<std::uint32_t>& ids) {
      for (std::size_t p = 0; p < n;) {
        // Mostly the first few ids, so that pairs repeat; now and then any.
        const std::size_t few = std::min<std::size_t>(ids.size(), 6);
        // Three picks beyond the common ids stand for any declared id, void and the undeclared id.
        // With three ids the draw is from 0 to 5, so void and undeclared each start about one run
        // in six.
        const std::uint64_t pick = rng() % (few + 3);
        const std::uint32_t v = pick < few                ? ids[pick]
                                : pick == few             ? ids[rng() % ids.size()]
                                : pick == few + 1         ? 0
                                                          : undeclared;
        // The run is cut off at the end of the map. Neighbouring runs can draw the same label and
        // join, so actual runs may be longer than max_run.
        for (std::size_t len = 1 + rng() % tc.max_run; len > 0 && p < n; --len) m[p++] = v;
      }
    };
    fill_runs(g, gt_ids);
    fill_runs(d, dt_ids);
    std::vector<SegmentInfo> gs, ds;
    // Declared areas of the whole map: never below a segment's pixels.
    for (auto id : gt_ids) gs.push_back(seg(id, 1, false, n));
    for (auto id : dt_ids) ds.push_back(seg(id, 1, false, n));
    auto gt = PanopticImage::from_label_map(1, 1, static_cast<std::uint32_t>(n), g, gs, "gt");
    auto dt = PanopticImage::from_label_map(1, 1, static_cast<std::uint32_t>(n), d, ds, "gt");
    ASSERT_TRUE(gt.ok() && dt.ok());
    auto m = match_segments(1, *gt, *dt, nullptr, nullptr, 0.5);
    ASSERT_TRUE(m.ok());
    // Row: ground-truth void, else the declared position; column: the
    // declared position (void only when declared).
    std::map<std::uint32_t, std::size_t> row_of, col_of;
    for (std::size_t k = 0; k < gt_ids.size(); ++k) row_of[gt_ids[k]] = k;
    // Set after the declared ids so that it replaces a declared id 0: void pixels count in the
    // last row and the declared segment's own row stays zero, as the kernel lays it out.
    row_of[0] = gt_ids.size();
    for (std::size_t k = 0; k < dt_ids.size(); ++k) col_of[dt_ids[k]] = k;
    std::vector<std::uint64_t> want((gt_ids.size() + 1) * dt_ids.size(), 0);
    for (std::size_t p = 0; p < n; ++p) {
      auto r = row_of.find(g[p]);
      auto c = col_of.find(d[p]);
      // A pixel with an undeclared label on either side, or an undeclared void on the prediction
      // side, belongs to no cell and is dropped.
      if (r != row_of.end() && c != col_of.end()) ++want[r->second * dt_ids.size() + c->second];
    }
    ASSERT_EQ(m->overlap.table, want) << n << " pixels";
    for (std::size_t k = 0; k < std::min<std::size_t>(dt_ids.size(), 8); ++k) {
      const std::uint32_t di = dt_ids[k];
      EXPECT_EQ(segment_index_lookup(m->overlap, 0, di), want[gt_ids.size() * dt_ids.size() + k]);
      EXPECT_EQ(segment_index_lookup(m->overlap, gt_ids.back(), di),
                want[(gt_ids.size() - 1) * dt_ids.size() + k]);
    }
  }
}

// The counts sit on both sides of each width change: 254 and 255 between one and two bytes, 65534
// and 65535 between two bytes and plain ids. Equal widths take the 64-pixel scan where SSE2 is
// available, unequal ones its scalar loop, and a side without codes sends the pair to
// fill_overlap.
INSTANTIATE_TEST_SUITE_P(
    Widths, OverlapTable,
    ::testing::Values(
        OverlapCase{"few_dense_short_runs", 3, 3, 0, 9},
        OverlapCase{"few_sparse_long_runs", 3, 3, 5'000'000, 200},
        OverlapCase{"near_top_of_u32", 40, 40, 4'294'967'000u, 9},
        OverlapCase{"void_declared_both_sides", 40, 40, 0, 30, true, true},
        OverlapCase{"bytes_full", 254, 254, 5'000'000, 9},
        OverlapCase{"shorts_both", 255, 300, 0, 9, false, true},
        OverlapCase{"shorts_against_bytes", 300, 40, 5'000'000, 70, true},
        OverlapCase{"shorts_full_against_bytes", 65534, 3, 0, 9},
        OverlapCase{"ids_against_bytes", 65535, 3, 5'000'000, 9, true},
        OverlapCase{"bytes_against_ids", 3, 65535, 0, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdLookup, SparseTableFindsEveryIdAndGrows) {
  IdLookup l;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t k = 0; k < 50; ++k) ids.push_back(4'000'000'000u + k * 977);
  ids.push_back(4294967295u);
  // The last id is also the largest because the list is ascending, and false asks for the hashed
  // form whatever the ids are.
  l.build(ids, ids.back(), false);
  ASSERT_FALSE(l.dense());
  for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(l.find(ids[k]), k);
  // Void has no entry after build. match_segments adds it to the ground-truth lookup with set(0,
  // n_gt), which is why set must also work on a table already built.
  EXPECT_EQ(l.find(0), NO_POSITION);
  EXPECT_EQ(l.find(4'000'000'001u), NO_POSITION);
  // set() past the room build left: the table grows and keeps every entry.
  for (std::uint32_t k = 0; k < 100; ++k) l.set(k, 1000 + k);
  for (std::uint32_t k = 0; k < 100; ++k) EXPECT_EQ(l.find(k), 1000 + k);
  for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(l.find(ids[k]), k);
  l.set(ids[3], 7);  // replaces
  EXPECT_EQ(l.find(ids[3]), 7u);
  // An empty sparse table finds nothing.
  IdLookup e;
  e.build({}, 0, false);
  EXPECT_EQ(e.find(4294967295u), NO_POSITION);
}

// The definition, straight: pair counts in an ordered map, every pair tried.
Counts reference_counts(const PanopticImage& gt, const PanopticImage& dt, ParityMode parity) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> inter;
  for (std::size_t p = 0; p < gt.label_map().size(); ++p) ++inter[{gt.label_map()[p], dt.label_map()[p]}];
  // Looks a pair up without inserting it, so a pair that never meets reads as 0. The first
  // argument 0 gives the void pixels under a prediction.
  auto cell = [&](std::uint32_t g, std::uint32_t d) {
    auto it = inter.find({g, d});
    return it == inter.end() ? 0 : it->second;
  };
  Counts out;
  std::map<std::uint32_t, bool> dt_used, gt_used;
  // ids() is taken in ascending order on both sides, as in the kernel. Greedy matching depends on
  // it, so another order could give different pairs.
  for (std::uint32_t g : gt.ids()) {
    const SegmentInfo& gs = *gt.find(g);
    if (gs.iscrowd) continue;
    for (std::uint32_t d : dt.ids()) {
      const SegmentInfo& ds = *dt.find(d);
      if (dt_used[d] || ds.category_id != gs.category_id || cell(g, d) == 0) continue;
      // Doubles can go below zero here, where the kernel floors the unsigned union at 0; the test
      // for u <= 0 rejects the same pairs. Void is subtracted because those pixels should not
      // count against the prediction.
      const double u = double(gs.area) + double(ds.area) - double(cell(g, d)) - double(cell(0, d));
      if (u <= 0) continue;
      const double iou = double(cell(g, d)) / u;
      if (iou > 0.5) {
        out[gs.category_id].iou_sum += iou;
        ++out[gs.category_id].n_tp;
        dt_used[d] = gt_used[g] = true;
        break;
      }
    }
  }
  std::map<std::int64_t, std::vector<std::uint32_t>> crowd;
  for (std::uint32_t g : gt.ids()) {
    const SegmentInfo& gs = *gt.find(g);
    if (gs.iscrowd) crowd[gs.category_id].push_back(g);
    else if (!gt_used[g]) ++out[gs.category_id].n_fn;
  }
  for (std::uint32_t d : dt.ids()) {
    if (dt_used[d]) continue;
    const SegmentInfo& ds = *dt.find(d);
    std::uint64_t ign = cell(0, d);
    auto& cr = crowd[ds.category_id];
    // back() is the crowd with the highest id, while strict parity means the last listed. The two
    // agree only if the caller lists segments in ascending id, as the random test does.
    if (parity == ParityMode::Strict && !cr.empty()) ign += cell(cr.back(), d);
    if (parity == ParityMode::Corrected) for (auto c : cr) ign += cell(c, d);
    if (2 * ign > ds.area) continue;
    ++out[ds.category_id].n_fp;
  }
  return out;
}

TEST(MatchSegments, RandomImagesAgreeWithTheDefinition) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint32_t h = 5 + rng() % 40, w = 5 + rng() % 40;
    // Small ids, then the same images with ids past the dense limit.
    const std::uint32_t base = trial % 2 ? 5'000'000 : 0;
    std::vector<std::uint32_t> gt_ids, dt_ids;
    // The bound is drawn again at every step, so there is at least one id and at most 12, with
    // short lists more common. Ids start above 0, which the reference needs because it does not
    // treat a declared id 0 as void.
    for (std::uint32_t k = 1; k <= 1 + rng() % 12; ++k) gt_ids.push_back(base + k * 3);
    for (std::uint32_t k = 1; k <= 1 + rng() % 12; ++k) dt_ids.push_back(base + k * 5);
    testing::Grid g = testing::random_blocks(rng, h, w, gt_ids);
    testing::Grid d = testing::random_blocks(rng, h, w, dt_ids);
    std::vector<SegmentInfo> gs, ds;
    for (auto id : gt_ids) gs.push_back(seg(id, rng() % 3, rng() % 5 == 0));
    // Predictions are declared only if the map holds them, while ground truths may be declared
    // without any pixel and must then count as missed unless they are crowds.
    std::set<std::uint32_t> present(d.labels.begin(), d.labels.end());
    for (auto id : dt_ids)
      if (present.contains(id)) ds.push_back(seg(id, rng() % 3));
    PanopticImage gt = gt_image(g, gs), dt = dt_image(d, ds);
    auto m = match_segments(trial, gt, dt, nullptr, nullptr, 0.5);
    ASSERT_TRUE(m.ok());
    for (ParityMode p : {ParityMode::Strict, ParityMode::Corrected}) {
      const Counts want = reference_counts(gt, dt, p);
      Counts got = ordered(image_class_counts(gt, dt, *m, p));
      // Reference entries without any count are left out of the size. Together with at() below,
      // which throws for a category the reference lacks, this makes the two sets of categories
      // equal.
      ASSERT_EQ(got.size(), [&] {
        std::size_t n = 0;
        for (auto& [c, v] : want) n += (v.n_tp + v.n_fp + v.n_fn) > 0;
        return n;
      }()) << trial;
      for (auto& [c, v] : got) {
        EXPECT_EQ(v.n_tp, want.at(c).n_tp) << trial;
        EXPECT_EQ(v.n_fp, want.at(c).n_fp) << trial;
        EXPECT_EQ(v.n_fn, want.at(c).n_fn) << trial;
        EXPECT_NEAR(v.iou_sum, want.at(c).iou_sum, 1e-12) << trial;
      }
    }
  }
}

}  // namespace
}  // namespace tolmark::panoptic
