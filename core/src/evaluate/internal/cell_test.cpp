/*
 * Checks how one (category, image) cell is evaluated for one area range: ground truths are
 * reordered and flagged, detections are matched per threshold, and unmatched ones are counted or
 * ignored. Hand-written cells pass from Cell through input() and eval() into evaluate_cell, and
 * their flags and id matrices are compared with values worked out by hand. The later tests compare
 * two ways of evaluating the same cell: owned or arena storage, fresh or shared scratch,
 * evaluate_cell or append_cell. In the random tests the shared scratch is opened with start_cell
 * before a cell's area ranges and closed with end_cell after them.
 */
#include "core/src/evaluate/internal/cell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tolmark {
namespace {

using U8 = std::vector<std::uint8_t>;

// An aggregate that the tests fill by position, so the order of the fields matters: four
// ground-truth lists, three detection lists, then the matrix. The flags come last and default to
// false, so a test sets only the one it needs.
struct Cell {
  std::vector<double> gt_areas;
  U8 gt_iscrowd, gt_ignore_base;
  std::vector<std::int64_t> gt_ids;
  std::vector<double> dt_areas, dt_scores;
  std::vector<std::int64_t> dt_ids;
  std::vector<double> sim;  // G × D row-major
  bool not_exhaustive = false;
  bool zero_unmatched = false;
  bool no_table = false;

  CellInput input() const {
    CellInput c;
    c.gt_areas = gt_areas;
    c.gt_iscrowd = gt_iscrowd;
    c.gt_ignore_base = gt_ignore_base;
    c.gt_ids = gt_ids;
    c.dt_areas = dt_areas;
    c.dt_scores = dt_scores;
    c.dt_ids = dt_ids;
    // G is taken from gt_areas and D from dt_scores, so sim must hold G × D values. The view is
    // built on sim's own buffer: the Cell has to outlive the input, and sim must not grow while it
    // is in use.
    c.similarity = SimilarityView::row_major(sim.data(), gt_areas.size(), dt_scores.size());
    c.image_id = 7;
    c.category_id = 3;
    c.max_det = 100;
    c.not_exhaustive = not_exhaustive;
    c.zero_gt_id_is_unmatched = zero_unmatched;
    c.no_table = no_table;
    return c;
  }
};

// Uses a new scratch for each call, so nothing carries over between two evaluations of the same
// cell. It expects success; tests of a failing cell call evaluate_cell or append_cell themselves.
CellResult eval(const Cell& c, AreaRange r, std::vector<double> thr, bool retain = true) {
  std::vector<std::uint8_t> scratch;
  auto res = evaluate_cell(scratch, c.input(), r, thr, retain);
  EXPECT_TRUE(res.ok());
  return std::move(res).value();
}

TEST(EvaluateCell, AreaBoundsAreClosedAndNanIsOutside) {
  Cell c{{1024.0, 9216.0, std::nan(""), 9216.5}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 4}, {}, {}, {}, {}};
  CellResult r = eval(c, {2, 1024.0, 9216.0}, {0.5});
  // Match order: the two inside first, then NaN and 9216.5.
  EXPECT_EQ(r.meta->gt_ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The base flags are all 0, so the two ones come from the range alone: 1024 and 9216 equal the
  // bounds and stay counted. NaN fails every ordered comparison, so a check for "below lo or above
  // hi" would wrongly keep it; it has to fail a check for being inside.
  EXPECT_EQ(U8(r.eval.gt_ignore().begin(), r.eval.gt_ignore().end()), (U8{0, 0, 1, 1}));
  EXPECT_EQ(r.eval.dt_matched().size(), 0u);
}

TEST(EvaluateCell, GroundTruthsInMatchOrder) {
  Cell c{{10, 10, 10}, {0, 0, 0}, {1, 0, 0}, {11, 12, 13}, {}, {}, {}, {}};
  CellResult r = eval(c, {0, 0, 1e10}, {0.5});
  // Id 11 is ignored from the start and moves behind 12 and 13, which keep their input order. The
  // flags below follow this match order, not the input order.
  EXPECT_EQ(r.meta->gt_ids, (std::vector<std::int64_t>{12, 13, 11}));
  EXPECT_EQ(U8(r.eval.gt_ignore().begin(), r.eval.gt_ignore().end()), (U8{0, 0, 1}));
  // One row per threshold, one column per ground truth.
  EXPECT_EQ(r.meta->gt_matches.rows(), 1u);
  EXPECT_EQ(r.meta->gt_matches.cols(), 3u);
}

TEST(EvaluateCell, UnmatchedDetectionsOutsideTheRangeAreIgnored) {
  // One gt (area 500) and three detections: 0 matches at 0.5 only (area
  // 2000, outside [0, 1024]), 1 is at hi exactly, 2 beyond hi.
  Cell c{{500}, {0}, {0}, {1}, {2000, 1024, 1025}, {0.9, 0.8, 0.7}, {21, 22, 23}, {0.6, 0.0, 0.0}};
  CellResult r = eval(c, {1, 0, 1024}, {0.5, 0.95});
  const auto& e = r.eval;
  EXPECT_TRUE(e.is_matched(0, 0));
  EXPECT_FALSE(e.is_ignored(0, 0));  // matched to a counted gt: keeps its flag
  EXPECT_FALSE(e.is_matched(1, 0));
  EXPECT_TRUE(e.is_ignored(1, 0));   // unmatched at 0.95, outside
  EXPECT_FALSE(e.is_ignored(0, 1));  // area == hi is inside
  EXPECT_TRUE(e.is_ignored(0, 2));
  EXPECT_TRUE(e.is_ignored(1, 2));
  // dt_matches holds ground truth ids and gt_matches detection ids. Similarity 0.6 passes 0.5 but
  // not 0.95, so the second row shows 0, the value for no match.
  EXPECT_EQ(r.meta->dt_matches(0, 0), 1);
  EXPECT_EQ(r.meta->dt_matches(1, 0), 0);
  EXPECT_EQ(r.meta->gt_matches(0, 0), 21);
  EXPECT_EQ(r.meta->image_id, 7);
  EXPECT_EQ(r.meta->category_id, 3);
  EXPECT_EQ(r.meta->area_hi, 1024);
  EXPECT_EQ(r.meta->max_det, 100u);
}

// The detection's area lies inside the range, so its ignore flag can only come from the ignored
// ground truth it matched.
TEST(EvaluateCell, MatchedToIgnoredIsMatchedAndIgnored) {
  Cell c{{50}, {1}, {1}, {5}, {50}, {0.9}, {9}, {0.8}};
  CellResult r = eval(c, {0, 0, 1e10}, {0.5});
  EXPECT_TRUE(r.eval.is_matched(0, 0));
  EXPECT_TRUE(r.eval.is_ignored(0, 0));
}

// Detection 1 overlaps by 0.7, enough for 0.5, but the only ground truth is already taken by the
// higher-scored detection 0. Its area is in range, so not_exhaustive alone makes it ignored.
TEST(EvaluateCell, NotExhaustiveIgnoresEveryUnmatched) {
  Cell c{{50}, {0}, {0}, {5}, {50, 50}, {0.9, 0.8}, {9, 10}, {0.8, 0.7}};
  c.not_exhaustive = true;
  CellResult r = eval(c, {0, 0, 1e10}, {0.5});
  EXPECT_TRUE(r.eval.is_matched(0, 0));
  EXPECT_FALSE(r.eval.is_ignored(0, 0));
  EXPECT_FALSE(r.eval.is_matched(0, 1));
  EXPECT_TRUE(r.eval.is_ignored(0, 1));
}

TEST(EvaluateCell, DetectionsOnlyAndGroundTruthsOnly) {
  Cell d{{}, {}, {}, {}, {10, 5000}, {0.9, 0.8}, {1, 2}, {}};
  CellResult r = eval(d, {1, 0, 1024}, {0.5, 0.75});
  EXPECT_EQ(r.eval.gt_ignore().size(), 0u);
  EXPECT_FALSE(r.eval.is_matched(0, 0));
  EXPECT_FALSE(r.eval.is_ignored(1, 0));
  EXPECT_TRUE(r.eval.is_ignored(1, 1));
  // Without ground truths the matrix still has a row per threshold, here 2 × 0.
  EXPECT_EQ(r.meta->gt_matches.rows(), 2u);
  EXPECT_EQ(r.meta->gt_matches.cols(), 0u);
  Cell g{{10, 20}, {0, 0}, {0, 1}, {1, 2}, {}, {}, {}, {}};
  CellResult s = eval(g, {0, 0, 1e10}, {0.5, 0.75}, false);
  EXPECT_FALSE(s.meta.has_value());
  EXPECT_EQ(s.eval.n_dets(), 0u);
  EXPECT_EQ(s.eval.n_thresholds(), 2u);
  EXPECT_EQ(s.eval.gt_ignore().size(), 2u);
}

TEST(EvaluateCell, ZeroGroundTruthIdReadsAsNoMatch) {
  // Detection 0 matches gt id 0. Plain: matched, dt_matches shows 0.
  Cell c{{50}, {0}, {0}, {0}, {5000}, {0.9}, {9}, {0.8}};
  CellResult a = eval(c, {1, 0, 1024}, {0.5});
  EXPECT_TRUE(a.eval.is_matched(0, 0));
  EXPECT_FALSE(a.eval.is_ignored(0, 0));
  // The same 0 would also mean no match, so only is_matched tells the two cases apart here.
  EXPECT_EQ(a.meta->dt_matches(0, 0), 0);
  // Reference behaviour: unmatched, so the out-of-range rule ignores it.
  c.zero_unmatched = true;
  CellResult b = eval(c, {1, 0, 1024}, {0.5});
  EXPECT_FALSE(b.eval.is_matched(0, 0));
  EXPECT_TRUE(b.eval.is_ignored(0, 0));
  EXPECT_EQ(b.meta->gt_matches(0, 0), 9);  // the ground truth is still taken
}

// A pair without a similarity table matches nothing at any threshold, 0.0
// included, whatever its matrix holds; the ground truths keep their match
// order and unmatched detections outside the range are ignored.
TEST(EvaluateCell, NoTableMatchesNothing) {
  Cell c{{500, 500, 500}, {0, 0, 0}, {1, 0, 0}, {11, 12, 13}, {2000, 500}, {0.9, 0.8}, {21, 22},
         {1, 1, 1, 1, 1, 1}};
  const AreaRange r{1, 0, 1024};
  // Control run: with the table in use detection 0 does match, so the empty results below are due
  // to no_table and not to the cell.
  CellResult matched = eval(c, r, {0.0, 0.5});
  EXPECT_TRUE(matched.eval.is_matched(0, 0));
  c.no_table = true;
  for (bool retain : {true, false}) {
    CellResult e = eval(c, r, {0.0, 0.5}, retain);
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t d = 0; d < 2; ++d) {
        EXPECT_FALSE(e.eval.is_matched(t, d)) << t << d;
        // Detection 0 has area 2000, beyond 1024, and is ignored; detection 1 has area 500 and
        // still counts as unmatched.
        EXPECT_EQ(e.eval.is_ignored(t, d), d == 0) << t << d;
      }
    EXPECT_EQ(U8(e.eval.gt_ignore().begin(), e.eval.gt_ignore().end()), (U8{0, 0, 1}));
    if (retain) {
      EXPECT_EQ(e.meta->gt_ids, (std::vector<std::int64_t>{12, 13, 11}));
      for (std::size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(e.meta->dt_matches(t, 0), 0);
        EXPECT_EQ(e.meta->gt_matches(t, 2), 0);
      }
    }
  }
}

TEST(EvaluateCell, ShapeErrorsComeFromTheMatcher) {
  // Two crowd flags for a single ground truth.
  Cell c{{50}, {0, 0}, {0}, {1}, {}, {}, {}, {}};
  std::vector<std::uint8_t> scratch;
  auto r = evaluate_cell(scratch, c.input(), {0, 0, 1e10}, std::vector<double>{0.5}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().get_if<EvalError::DimensionMismatch>()->detail,
            "gt_iscrowd len 2 does not match gt_ignore len 1");
}

TEST(EvaluateCell, ArenaCellsEqualOwnedOnes) {
  // No ground truth (every detection unmatched, the outside ones ignored at
  // every threshold) and a matched cell, each with and without an arena.
  const std::vector<double> thr = {0.5, 0.75, 0.9};
  Cell none{{}, {}, {}, {}, {10, 5000, 20}, {0.9, 0.8, 0.7}, {1, 2, 3}, {}};
  // Detection 0 matches id 7 with 0.8, at 0.5 and 0.75 but not at 0.9. Detection 1 matches the
  // ignored id 8 with 0.95 at all three thresholds, so the cell mixes matched, unmatched and
  // ignored entries.
  Cell some{{50, 60}, {0, 0}, {0, 1}, {7, 8}, {40, 5000}, {0.9, 0.8}, {1, 2}, {0.8, 0.1, 0.2, 0.95}};
  // Declared outside the loop so that both cells are placed in one arena, which outlives the
  // results put into it.
  CellArena arena;
  for (const Cell* c : {&none, &some}) {
    std::vector<std::uint8_t> scratch;
    auto owned = evaluate_cell(scratch, c->input(), {1, 0, 1024}, thr, true);
    auto placed = evaluate_cell(scratch, c->input(), {1, 0, 1024}, thr, true, &arena);
    ASSERT_TRUE(owned.ok());
    ASSERT_TRUE(placed.ok());
    EXPECT_EQ(owned->eval, placed->eval);
    EXPECT_EQ(*owned->meta, *placed->meta);
  }
  CellResult r = eval(none, {1, 0, 1024}, thr);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(std::vector<std::uint8_t>(r.eval.dt_matched_row(t).begin(), r.eval.dt_matched_row(t).end()),
              (U8{0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(r.eval.dt_ignore_row(t).begin(), r.eval.dt_ignore_row(t).end()),
              (U8{0, 1, 0}));
  }
  EXPECT_EQ(r.meta->dt_matches, OwnedMatrix<std::int64_t>(3, 3, 0));
  // Equal results alone would not show that the arena was used; its capacity does.
  EXPECT_GT(arena.capacity_bytes(), 0u);
}

TEST(EvaluateCell, MatchesSharedAcrossAreaRangesEqualFreshOnes) {
  // Random cells evaluated in the four default ranges, in order, with the
  // matches of equal range-ignore patterns reused, equal cells evaluated
  // alone.
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double sizes[] = {100, 1024, 3000, 9216, 20000};
  const std::vector<double> thr = {0.5, 0.6, 0.75, 0.9};
  CellScratch shared;
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t G = 1 + rng() % 5, D = rng() % 7;
    Cell c;
    for (std::size_t g = 0; g < G; ++g) {
      c.gt_areas.push_back(sizes[rng() % 5]);
      c.gt_iscrowd.push_back(rng() % 5 == 0);
      // A crowd is always ignored as well; about one in seven of the others is ignored without
      // being a crowd.
      c.gt_ignore_base.push_back(c.gt_iscrowd.back() || rng() % 7 == 0);
      c.gt_ids.push_back(static_cast<std::int64_t>(g + 1));
    }
    for (std::size_t d = 0; d < D; ++d) {
      c.dt_areas.push_back(sizes[rng() % 5]);
      // Scores fall strictly with the index, so detections arrive in score order without ties.
      c.dt_scores.push_back(1.0 - 0.1 * static_cast<double>(d));
      c.dt_ids.push_back(static_cast<std::int64_t>(d + 1));
    }
    // Roughly three in ten similarities are exactly 0, the rest uniform in [0, 1).
    for (std::size_t j = 0; j < G * D; ++j) c.sim.push_back(u(rng) < 0.3 ? 0.0 : u(rng));
    // Marks a new cell, since matches kept for the previous one belong to other ground truths and
    // detections. The four ranges below then share one scratch, while `fresh` starts from an empty
    // one each time.
    shared.start_cell();
    for (const AreaRange& r : default_area_ranges()) {
      std::vector<std::uint8_t> scratch;
      auto fresh = evaluate_cell(scratch, c.input(), r, thr, true);
      auto reused = evaluate_cell(shared, c.input(), r, thr, true);
      ASSERT_TRUE(fresh.ok());
      ASSERT_TRUE(reused.ok());
      ASSERT_EQ(fresh->eval, reused->eval) << trial;
      ASSERT_EQ(*fresh->meta, *reused->meta) << trial;
    }
    shared.end_cell();
  }
}

// Cells appended without metadata equal the cells evaluate_cell gives, in
// an arena and owning their values, with the shared matches on (random
// cells, G from 0, ids 0 read as no match); a shape error appends nothing.
TEST(EvaluateCell, AppendedCellsEqualEvaluatedOnes) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double sizes[] = {100, 1024, 3000, 9216, 20000};
  const std::vector<double> thr = {0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95};
  CellScratch shared;
  CellArena arena;
  for (int trial = 0; trial < 300; ++trial) {
    // G may be 0 here, which covers cells with detections only, and both may be 0. With D up to 19
    // the lowest score is 1 - 0.04 · 18 = 0.28.
    const std::size_t G = rng() % 4, D = rng() % 20;
    Cell c;
    c.not_exhaustive = rng() % 9 == 0;
    c.zero_unmatched = rng() % 2 == 0;
    for (std::size_t g = 0; g < G; ++g) {
      c.gt_areas.push_back(sizes[rng() % 5]);
      c.gt_iscrowd.push_back(rng() % 5 == 0);
      c.gt_ignore_base.push_back(c.gt_iscrowd.back() || rng() % 7 == 0);
      // Ids start at 0, so the first ground truth has the id that zero_unmatched reads as no
      // match; about half the trials set that flag.
      c.gt_ids.push_back(static_cast<std::int64_t>(g));
    }
    for (std::size_t d = 0; d < D; ++d) {
      c.dt_areas.push_back(sizes[rng() % 5]);
      c.dt_scores.push_back(1.0 - 0.04 * static_cast<double>(d));
      c.dt_ids.push_back(static_cast<std::int64_t>(d + 1));
    }
    for (std::size_t j = 0; j < G * D; ++j) c.sim.push_back(u(rng) < 0.3 ? 0.0 : u(rng));
    std::vector<PerImageEval> owned;
    ArenaList<PerImageEval> placed;
    shared.start_cell();
    for (const AreaRange& r : default_area_ranges()) {
      // Odd trials place their values in the arena, even ones own them. Each call adds one cell to
      // `placed`, in range order, which lets the lists be compared by index.
      ASSERT_TRUE(append_cell(shared, c.input(), r, thr, trial % 2 ? &arena : nullptr, placed).ok());
      std::vector<std::uint8_t> scratch;
      auto want = evaluate_cell(scratch, c.input(), r, thr, false);
      ASSERT_TRUE(want.ok());
      owned.push_back(std::move(want->eval));
    }
    shared.end_cell();
    ASSERT_EQ(owned.size(), placed.size());
    for (std::size_t a = 0; a < owned.size(); ++a) ASSERT_EQ(owned[a], placed[a]) << trial << " " << a;
  }
  Cell bad{{50}, {0, 0}, {0}, {1}, {}, {}, {}, {}};
  // Starts with two entries, so a cell appended despite the error, or a list that was cleared,
  // would change the size.
  ArenaList<PerImageEval> out(2);
  auto st = append_cell(shared, bad.input(), {0, 0, 1e10}, thr, &arena, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().get_if<EvalError::DimensionMismatch>()->detail,
            "gt_iscrowd len 2 does not match gt_ignore len 1");
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace
}  // namespace tolmark
