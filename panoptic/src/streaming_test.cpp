/*
 * Checks that a streaming evaluator reaches the same counts, seen ids, notices and summary whether
 * images enter by update, by batch or by update_each. Small label strings written by hand drive
 * the error cases; a seeded random sample drives the comparisons, where the one-shot driver or
 * one-by-one updates supply the expected value. with_rank, with_boundary and finalize consume the
 * evaluator passed to them, so the tests move it in and go on with the returned value.
 */
#include "panoptic/src/streaming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "panoptic/src/test_util.hpp"

namespace tolmark::panoptic {
namespace {

using testing::dt_image;
using testing::gt_image;
using testing::seg;

// One thing and one stuff category, so a strict evaluator with the split has both kinds to
// average. Ids 3 and -2 are used below as undeclared categories.
const CategoryMap kCats = {{1, true}, {2, false}};

// The things/stuff split is on for all evaluators made here, which is why an empty corrected
// summary below still carries n_things.
StreamingPanopticEvaluator make(bool retain = false, ParityMode p = ParityMode::Strict) {
  return StreamingPanopticEvaluator(kCats, p, true, retain);
}

// In each item prediction 5 covers exactly the two pixels of ground-truth segment 1 in the same
// category, so they match with IoU 2/2 = 1. Segment 2 has no prediction over it and is missed.
std::vector<StreamItem> items_for(std::initializer_list<std::int64_t> ids) {
  std::vector<StreamItem> out;
  for (std::int64_t id : ids)
    out.push_back(StreamItem{id, gt_image("1 1 2", {seg(1, 1), seg(2, 2)}),
                             dt_image("5 5 0", {seg(5, 1)})});
  return out;
}

TEST(StreamingPanoptic, DuplicateImageIds) {
  StreamingPanopticEvaluator e = make();
  auto gt = gt_image("1 1", {seg(1, 1)});
  auto dt = dt_image("5 5", {seg(5, 1)});
  ASSERT_TRUE(e.update(3, gt, dt).ok());
  auto again = e.update(3, gt, dt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "duplicate panoptic image_id=3 in streaming evaluator");
  // Snapshot after the one accepted image; both refused batches must leave it as it is.
  const ClassCountsMap before = e.counts();

  // Id 5 repeats inside the list itself, while 7 is new and valid.
  auto batch = e.evaluate_images_parallel(items_for({5, 7, 5}));
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error(), PanopticError(PanopticError::DuplicateImageId{5}));
  // Here the clash is with id 3 from the earlier update, not within the list.
  auto seen = e.evaluate_images_parallel(items_for({8, 3}));
  EXPECT_EQ(seen.error(), PanopticError(PanopticError::DuplicateImageId{3}));
  EXPECT_EQ(e.counts(), before);
  // The new ids 5, 7 and 8 stay unseen, so they could still be submitted later.
  EXPECT_EQ(e.seen(), (ImageIdSet{3}));
}

TEST(StreamingPanoptic, SegmentsOfUndeclaredCategoriesAreRefused) {
  StreamingPanopticEvaluator e = make();
  auto r = e.update(6, gt_image("1 1", {seg(1, 3)}), dt_image("5 5", {seg(5, 1)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid panoptic input: image_id=6: gt segment id 1 has category_id=3, which the 2 categories do not "
            "declare");
  // Only the second image is bad. The empty counts at the end show that the valid image 1 was not
  // added on its own.
  std::vector<StreamItem> batch = items_for({1, 2});
  batch[1].dt = dt_image("5 5 8", {seg(5, 1), seg(8, -2)});
  auto b = e.evaluate_images_parallel(std::move(batch));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(),
            "invalid panoptic input: image_id=2: dt segment id 8 has category_id=-2, which the 2 categories do not "
            "declare");
  EXPECT_TRUE(e.counts().empty());
}

TEST(StreamingPanoptic, FailedUpdateKeepsItsIdSeen) {
  StreamingPanopticEvaluator e = make();
  // Both sides hold two pixels, but in one row against two, so the shapes differ although the
  // sizes agree.
  auto bad = e.update(4, gt_image("0 0", {}), dt_image("0 | 0", {}));
  EXPECT_EQ(bad.error().kind(), PanopticError::Kind::ShapeMismatch);
  // The retry is well formed and is refused for its id alone.
  auto retry = e.update(4, gt_image("0 0", {}), dt_image("0 0", {}));
  EXPECT_EQ(retry.error(), PanopticError(PanopticError::DuplicateImageId{4}));
  EXPECT_TRUE(e.counts().empty());
  // A failing batch changes nothing, not even the seen set.
  std::vector<StreamItem> items = items_for({10, 11});
  // Two pixels against the three of the ground truth make image 11 fail while image 10 would
  // match.
  items[1].dt = dt_image("0 0", {});
  EXPECT_FALSE(e.evaluate_images_parallel(std::move(items)).ok());
  EXPECT_EQ(e.seen(), (ImageIdSet{4}));
}

TEST(StreamingPanoptic, EmptyEvaluatorFinalizesToTheEmptySummary) {
  // With no counts the overall average is empty, and it is tested before things and stuff, so the
  // label is "all".
  auto strict = StreamingPanopticEvaluator::finalize(make());
  EXPECT_EQ(strict.error(), PanopticError(PanopticError::EmptyCategoryFilter{"all", false}));
  auto corrected = StreamingPanopticEvaluator::finalize(make(false, ParityMode::Corrected));
  ASSERT_TRUE(corrected.ok());
  EXPECT_EQ(corrected->n, 0u);
  EXPECT_EQ(*corrected->n_things, 0u);
  EXPECT_TRUE(corrected->per_class.empty());
}

TEST(StreamingPanoptic, RankAndBoundaryOnlyBeforeTheFirstImage) {
  auto b = StreamingPanopticEvaluator::with_boundary(make(), 0.03);
  ASSERT_TRUE(b.ok());
  // The setters chain: the value of the first result is moved into the next call, and the boundary
  // setting must survive the rank being set.
  auto r = StreamingPanopticEvaluator::with_rank(std::move(b).value(), 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rank_id(), 7u);
  EXPECT_TRUE(r->boundary());
  EXPECT_EQ(r->dilation_ratio(), 0.03);
  StreamingPanopticEvaluator e = std::move(r).value();
  ASSERT_TRUE(e.update(1, gt_image("1", {seg(1, 1)}), dt_image("1", {seg(1, 1)})).ok());
  auto late = StreamingPanopticEvaluator::with_rank(std::move(e), 2);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(),
            "partial wire format rejected: aligned archive validation failed: with_rank must be "
            "called before the first update()");
  // The failed call consumed the previous evaluator, so a new one is made. This time a batch
  // supplies the first image, which closes the setters just as update does.
  StreamingPanopticEvaluator f = make();
  ASSERT_TRUE(f.evaluate_images_parallel(items_for({1})).ok());
  auto late_b = StreamingPanopticEvaluator::with_boundary(std::move(f), 0.02);
  EXPECT_NE(late_b.error().text().find("with_boundary must be called before the first update()"),
            std::string::npos);
}

TEST(StreamingPanoptic, BatchesRetainInAscendingId) {
  StreamingPanopticEvaluator e = make(true);
  ThreadPool pool(3, [](std::size_t i) { return "st-" + std::to_string(i); });
  ASSERT_TRUE(e.evaluate_images_parallel(items_for({9, 2, 5}), &pool).ok());
  ASSERT_TRUE(e.retained());
  std::vector<std::int64_t> order;
  for (auto& d : *e.retained()) order.push_back(d.image_id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 5, 9}));
  // Without retention the optional itself is empty, not a vector of length zero.
  EXPECT_FALSE(make(false).retained());
}

// Random sample as in the drivers' tests, smaller.
struct Sample {
  PanopticGroundTruth gt;
  ImageMap dt;
  // Ascending, so a slice of consecutive positions is also a consecutive id range.
  std::vector<std::int64_t> ids;
};

Sample sample(std::uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  Sample s;
  s.gt.categories = kCats;
  for (int k = 0; k < n; ++k) {
    // Ids step by 3 from -n, so n = 60 gives -60, -57, ..., 117 and negative ids are covered too.
    const std::int64_t id = 3 * k - n;
    const std::uint32_t h = 12 + rng() % 20, w = 12 + rng() % 20;
    testing::Grid g = testing::random_blocks(rng, h, w, {1, 2, 3, 4});
    testing::Grid d = g;
    testing::Grid noise = testing::random_blocks(rng, h, w, {9});
    for (std::size_t p = 0; p < d.labels.size(); ++p) {
      // Ground-truth labels 1 to 4 become 11 to 14 and zero stays zero. Noise then overwrites
      // about half of the pixels it covers with label 9, which lowers the IoUs.
      if (d.labels[p]) d.labels[p] += 10;
      if (noise.labels[p] && rng() % 2) d.labels[p] = 9;
    }
    std::vector<SegmentInfo> gs, ds;
    // Odd labels get category 2 and even ones category 1. Adding 10 keeps a label odd or even, so
    // prediction 13 has the category of segment 3.
    for (std::uint32_t j = 1; j <= 4; ++j) gs.push_back(seg(j, 1 + j % 2));
    // Noise can hide a label completely, so only predictions that still own a pixel are declared.
    std::set<std::uint32_t> present(d.labels.begin(), d.labels.end());
    for (std::uint32_t j : {9u, 11u, 12u, 13u, 14u})
      if (present.contains(j)) ds.push_back(seg(j, 1 + j % 2));
    s.gt.images.emplace(id, gt_image(g, gs));
    s.dt.emplace(id, dt_image(d, ds));
    s.ids.push_back(id);
  }
  return s;
}

TEST(StreamingPanoptic, UpdatesAndRandomBatchesEqualTheDriver) {
  const Sample s = sample(21, 60);
  ThreadPool pool(4, [](std::size_t i) { return "st-" + std::to_string(i); });
  for (bool boundary : {false, true}) {
    PanopticEvalOptions o;
    o.boundary = boundary;
    o.dilation_ratio = 0.04;
    auto want = evaluate_and_summarize(s.gt, s.dt, ParityMode::Strict, true, o, &pool);
    ASSERT_TRUE(want.ok());
    auto start = [&] {
      StreamingPanopticEvaluator e = make();
      // The boundary mode has to be chosen before any image, so each run gets a fresh evaluator
      // already set up.
      return boundary ? std::move(StreamingPanopticEvaluator::with_boundary(std::move(e), 0.04)).value()
                      : std::move(e);
    };
    StreamingPanopticEvaluator single = start();
    for (std::int64_t id : s.ids) ASSERT_TRUE(single.update(id, s.gt.images.at(id), s.dt.at(id)).ok());
    // Summaries compare their doubles exactly, so the IoU sums must be folded in the driver's
    // order.
    EXPECT_EQ(*StreamingPanopticEvaluator::finalize(std::move(single)), *want);

    std::mt19937_64 rng(boundary);
    for (int trial = 0; trial < 5; ++trial) {
      StreamingPanopticEvaluator e = start();
      // Consecutive id ranges of random sizes, each batch shuffled.
      for (std::size_t at = 0; at < s.ids.size();) {
        // Sizes run from 1 to 17, cut to what is left so that the last batch ends at the final id.
        const std::size_t n = std::min<std::size_t>(1 + rng() % 17, s.ids.size() - at);
        std::vector<StreamItem> items;
        for (std::size_t k = at; k < at + n; ++k)
          items.push_back(StreamItem{s.ids[k], s.gt.images.at(s.ids[k]), s.dt.at(s.ids[k])});
        std::shuffle(items.begin(), items.end(), rng);
        // Odd trials match on the pool and even ones on this thread; both must give the same
        // summary.
        ASSERT_TRUE(e.evaluate_images_parallel(std::move(items), trial % 2 ? &pool : nullptr).ok());
        at += n;
      }
      EXPECT_EQ(*StreamingPanopticEvaluator::finalize(std::move(e)), *want) << trial;
    }
  }
}

// update_each has the effect of update on each item in order, whatever the
// pool: duplicates (within the list and against earlier images) and failed
// matches fail alone, the failed match keeping its id seen, and the sums and
// the retained records come out in list order.
TEST(StreamingPanoptic, UpdateEachEqualsUpdatesOneByOne) {
  const Sample s = sample(5, 40);
  ThreadPool pool(3, [](std::size_t i) { return "st-" + std::to_string(i); });
  // Unsorted ids, two repeats, one shape mismatch (a 1 x 1 prediction).
  std::vector<std::int64_t> order(s.ids.rbegin(), s.ids.rend());
  std::mt19937_64 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  // The id at position 3 comes again at position 9. With the cut at 6 below, its two uses fall
  // into different calls.
  order.insert(order.begin() + 9, order[3]);
  // Positions 20 and 41 both lie after the cut, so this repeat is found within one list.
  order.push_back(order[20]);
  // Position 12 holds neither repeated id, so this image fails in matching and not as a duplicate.
  const std::int64_t bad = order[12];
  auto item = [&](std::int64_t id) {
    return StreamItem{id, s.gt.images.at(id), id == bad ? dt_image("9", {seg(9, 1)}) : s.dt.at(id)};
  };
  StreamingPanopticEvaluator want = make(true);
  std::vector<bool> want_failed;
  for (std::int64_t id : order) {
    StreamItem it = item(id);
    want_failed.push_back(!want.update(id, it.gt, it.dt).ok());
  }
  // The cast gives both list elements one type, which a bare nullptr would not.
  for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
    StreamingPanopticEvaluator got = make(true);
    // Split where a repeat falls on both sides of a cut.
    const std::size_t cut = 6;
    std::vector<bool> failed;
    for (auto [lo, hi] : {std::pair<std::size_t, std::size_t>{0, cut}, {cut, order.size()}}) {
      std::vector<StreamItem> items;
      for (std::size_t k = lo; k < hi; ++k) items.push_back(item(order[k]));
      // Entries come back in item order, so those of the two calls joined together line up with
      // want_failed.
      for (const auto& e : got.update_each(std::move(items), p)) failed.push_back(e.has_value());
    }
    EXPECT_EQ(failed, want_failed);
    EXPECT_EQ(got.counts(), want.counts());
    EXPECT_EQ(got.seen(), want.seen());
    EXPECT_EQ(*got.retained(), *want.retained());
  }
  // The failures are positions 9 and 41 as duplicates and 12 as the shape mismatch.
  EXPECT_EQ(std::count(want_failed.begin(), want_failed.end(), true), 3);
}

// Ground truth that disagrees with its segments_info: strict parity counts
// it and notes it, whichever entry took it in and however the images were
// batched; corrected parity refuses it and notes nothing.
TEST(StreamingPanoptic, DisagreeingGroundTruthIsNotedOrRefused) {
  auto faulty = [] { return gt_image("1 1 7", {seg(1, 1)}); };  // id 7 undeclared
  auto clean = [] { return gt_image("1 1 2", {seg(1, 1), seg(2, 2)}); };
  auto dt = [] { return dt_image("5 5 0", {seg(5, 1)}); };
  ThreadPool pool(3, [](std::size_t i) { return "st-" + std::to_string(i); });
  DeclarationNotice want;
  // The images arrive as 9, 2, 4 but the expected notice is filled as 4, 9, so the comparison also
  // covers arrival order.
  for (std::int64_t id : {4, 9}) want.add(id, DeclarationFault{DeclarationFault::Kind::UndeclaredId, 7, 0, 0});
  // Route 0 is update, 1 the all-or-nothing batch and 2 update_each.
  for (int route = 0; route < 3; ++route) {
    StreamingPanopticEvaluator e = make();
    std::vector<StreamItem> items;
    for (std::int64_t id : {9, 2, 4}) items.push_back(StreamItem{id, id == 2 ? clean() : faulty(), dt()});
    if (route == 0) {
      for (auto& it : items) ASSERT_TRUE(e.update(it.image_id, it.gt, it.dt).ok());
    } else if (route == 1) {
      ASSERT_TRUE(e.evaluate_images_parallel(std::move(items), &pool).ok());
    } else {
      for (const auto& r : e.update_each(std::move(items), &pool)) EXPECT_FALSE(r.has_value());
    }
    EXPECT_EQ(e.declaration_notice(), want) << route;
  }
  StreamingPanopticEvaluator c = make(false, ParityMode::Corrected);
  auto r = c.update(4, faulty(), dt());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unknown panoptic ground-truth segment id 7 on image_id=4");
  std::vector<StreamItem> batch;
  batch.push_back(StreamItem{5, faulty(), dt()});
  batch.push_back(StreamItem{6, clean(), dt()});
  // Image 5 is refused while image 6, next to it in the same call, is still accepted.
  const auto each = c.update_each(std::move(batch), &pool);
  ASSERT_TRUE(each[0].has_value());
  EXPECT_FALSE(each[1].has_value());
  EXPECT_EQ(c.declaration_notice().images, 0u);
}

}  // namespace
}  // namespace tolmark::panoptic
