/*
 * Checks the per-image drivers end to end on random and hand-drawn label maps. The random samples
 * compare one run with another: pooled with sequential, filtered with whole, one taxonomy with its
 * mirror image. The small grids pin exact counts, error messages and the order in which checks
 * fire. Most error cases run with and without a pool, because the reported failure must not depend
 * on scheduling.
 */
#include "panoptic/src/drivers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/src/base/cancel.hpp"
#include "panoptic/src/test_util.hpp"

namespace tolmark::panoptic {
namespace {

using testing::seg;

// Returning a temporary builds the pool directly in the caller's variable, so ThreadPool need not
// be movable.
ThreadPool make_pool(std::size_t n) {
  return ThreadPool(n, [](std::size_t i) { return "pan-test-" + std::to_string(i); });
}

// `n` random image pairs with ids from -n/2 up: predictions are the ground
// truth with segments relabelled and blocks painted over.
struct Sample {
  PanopticGroundTruth gt;
  ImageMap dt;
};

// One generator feeds all the draws in sequence, so adding or removing a draw changes everything
// generated after it.
Sample random_sample(std::uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  Sample s;
  s.gt.categories = {{1, true}, {2, true}, {3, false}, {4, false}};
  for (int k = 0; k < n; ++k) {
    // Centres the ids on zero to cover negative ones: n = 97 gives -48 to 48, n = 20 gives -10 to
    // 9.
    const std::int64_t id = k - n / 2;
    const std::uint32_t h = 10 + rng() % 30, w = 10 + rng() % 30;
    std::vector<std::uint32_t> gi, di;
    // The bound is drawn again on each pass. Labels 1 and 2 always get in and 9 is the highest
    // possible, so an image has 2 to 9 candidate labels.
    for (std::uint32_t j = 1; j <= 2 + rng() % 8; ++j) gi.push_back(j);
    testing::Grid g = testing::random_blocks(rng, h, w, gi);
    testing::Grid d = g;
    // Label 3 becomes 103 and 0 stays 0. Shifted labels end at 109, so they cannot collide with
    // the extra blocks 200 and 201.
    for (auto& v : d.labels) v = v ? v + 100 : 0;
    testing::Grid extra = testing::random_blocks(rng, h, w, {200, 201});
    // About two in three pixels of the extra blocks overwrite the copy, which leaves partial
    // overlaps and can wipe out a segment entirely.
    for (std::size_t p = 0; p < d.labels.size(); ++p)
      if (extra.labels[p] && rng() % 3) d.labels[p] = extra.labels[p];
    std::vector<SegmentInfo> gs, ds;
    for (auto j : gi) gs.push_back(seg(j, 1 + rng() % 4, rng() % 7 == 0));
    std::set<std::uint32_t> present(d.labels.begin(), d.labels.end());
    // A predicted segment is declared only if a pixel of it survived. It takes the ground truth's
    // category two times in three, otherwise a random one. The index j - 1 relies on gs still
    // holding an entry for each label, so the pruning of gs has to come later.
    for (auto j : gi)
      if (present.contains(j + 100)) ds.push_back(seg(j + 100, rng() % 3 ? gs[j - 1].category_id : 1 + rng() % 4));
    for (std::uint32_t j : {200u, 201u})
      if (present.contains(j)) ds.push_back(seg(j, 1 + rng() % 4));
    // Only the blocks that kept a pixel are declared: corrected parity
    // refuses a ground truth declaring a segment without one.
    const std::set<std::uint32_t> kept(g.labels.begin(), g.labels.end());
    std::erase_if(gs, [&](const SegmentInfo& x) { return !kept.contains(x.id); });
    s.gt.images.emplace(id, testing::gt_image(g, gs));
    s.dt.emplace(id, testing::dt_image(d, ds));
  }
  return s;
}

TEST(EvaluatePerImage, PoolsGiveTheSequentialRecords) {
  const Sample s = random_sample(3, 97);
  for (bool boundary : {false, true}) {
    PanopticEvalOptions o;
    o.boundary = boundary;
    o.dilation_ratio = 0.05;
    auto seq = evaluate_per_image(s.gt, s.dt, ParityMode::Strict, o, nullptr);
    ASSERT_TRUE(seq.ok());
    ASSERT_EQ(seq->size(), 97u);
    for (std::size_t k = 1; k < seq->size(); ++k)
      ASSERT_LT((*seq)[k - 1].image_id, (*seq)[k].image_id);
    // 97 / 2 is 48 in integer division, so the lowest id is -48.
    EXPECT_EQ(seq->front().image_id, -48);
    for (std::size_t threads : {2, 3, 5}) {
      ThreadPool pool = make_pool(threads);
      auto par = evaluate_per_image(s.gt, s.dt, ParityMode::Strict, o, &pool);
      ASSERT_TRUE(par.ok());
      // Compared exactly, without a tolerance: each image is computed whole by one job, so threads
      // cannot change its rounding.
      EXPECT_EQ(*par, *seq) << threads << " threads, boundary " << boundary;
      auto summary = evaluate_and_summarize(s.gt, s.dt, ParityMode::Strict, true, o, &pool);
      auto summary_seq = evaluate_and_summarize(s.gt, s.dt, ParityMode::Strict, true, o, nullptr);
      ASSERT_TRUE(summary.ok() && summary_seq.ok());
      EXPECT_EQ(*summary, *summary_seq);
    }
  }
}

TEST(EvaluatePerImage, MissingPredictionFailsBeforeAnyWork) {
  Sample s = random_sample(4, 20);
  // Two predictions are missing, and the lower id must be the one reported whatever order the map
  // iterates in.
  s.dt.erase(-3);
  s.dt.erase(5);
  // A shape mismatch on an earlier image would otherwise be found first.
  s.dt.insert_or_assign(-10, testing::dt_image("0 0", {}));
  ThreadPool pool = make_pool(3);
  for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
    auto r = evaluate_per_image(s.gt, s.dt, ParityMode::Strict, {}, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "missing panoptic prediction for image_id=-3");
  }
}

TEST(EvaluatePerImage, TheLowestFailingImageIsReportedOnEveryPool) {
  Sample s = random_sample(8, 40);
  // Ids start at -20, so 7 is index 27 and -15 is index 5. On a pool index 27 may fail first; the
  // later failure at index 5 must then replace it.
  s.dt.insert_or_assign(7, testing::dt_image("0 0", {}));
  s.dt.insert_or_assign(-15, testing::dt_image("0 0 0", {}));
  // Zero stands for no pool at all, the sequential run.
  for (std::size_t threads : {0, 2, 4}) {
    std::optional<ThreadPool> pool;
    if (threads) pool.emplace(threads, [](std::size_t i) { return "t" + std::to_string(i); });
    auto r = evaluate_per_image(s.gt, s.dt, ParityMode::Strict, {}, pool ? &*pool : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), PanopticError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().get_if<PanopticError::ShapeMismatch>()->image_id, -15);
  }
}

TEST(EvaluatePerImage, ExtraPredictionsAreIgnored) {
  Sample s = random_sample(5, 10);
  auto base = evaluate_per_image(s.gt, s.dt, ParityMode::Strict, {}, nullptr);
  // The sample's ids run from -5 to 4, so 1000 has no ground truth and is never looked up.
  s.dt.emplace(1000, testing::dt_image("5 5", {seg(5, 1)}));
  auto more = evaluate_per_image(s.gt, s.dt, ParityMode::Strict, {}, nullptr);
  ASSERT_TRUE(base.ok() && more.ok());
  EXPECT_EQ(*base, *more);
}

TEST(EvaluatePerImage, ThresholdDefaultsToHalf) {
  PanopticGroundTruth gt;
  gt.categories = {{1, true}};
  gt.images.emplace(0, testing::gt_image("1 1 1 1", {seg(1, 1)}));
  ImageMap dt;
  dt.emplace(0, testing::dt_image("5 5 0 0", {seg(5, 1)}));  // IoU exactly 0.5
  PanopticEvalOptions o;
  auto half = evaluate_per_image(gt, dt, ParityMode::Strict, o, nullptr);
  o.pq_iou_threshold = 0.5;
  auto explicit_half = evaluate_per_image(gt, dt, ParityMode::Strict, o, nullptr);
  // A threshold of zero that is set must be kept as zero, not taken for an absent one.
  o.pq_iou_threshold = 0.0;
  auto zero = evaluate_per_image(gt, dt, ParityMode::Strict, o, nullptr);
  ASSERT_TRUE(half.ok() && explicit_half.ok() && zero.ok());
  EXPECT_EQ(*half, *explicit_half);
  // Two shared pixels over a union of four give 0.5, which does not exceed the threshold: no
  // match, and one segment left over on each side.
  EXPECT_EQ((*half)[0].counts.at(1), (PanopticClassCounts{0, 0, 1, 1}));
  // With the threshold at 0 the same pair matches and adds its IoU of 0.5.
  EXPECT_EQ((*zero)[0].counts.at(1), (PanopticClassCounts{0.5, 1, 0, 0}));
}

// A segment of a category the taxonomy in force lacks is refused on either
// side, naming the image and the segment; an empty taxonomy refuses every
// segment (accepted, it would give PQ 1.0 over classes it never declared).
TEST(EvaluatePerImage, SegmentsOfUndeclaredCategoriesAreRefused) {
  PanopticGroundTruth gt;
  gt.categories = {{1, true}, {2, false}};
  gt.images.emplace(4, testing::gt_image("1 1 2 2", {seg(1, 1), seg(2, 2)}));
  gt.images.emplace(9, testing::gt_image("1 1 3 3", {seg(1, 1), seg(3, 99)}));
  ImageMap dt;
  dt.emplace(4, testing::dt_image("5 5 6 6", {seg(5, 1), seg(6, 2)}));
  dt.emplace(9, testing::dt_image("5 5 6 6", {seg(5, 1), seg(6, 2)}));
  ThreadPool pool = make_pool(3);
  for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
    auto r = evaluate_per_image(gt, dt, ParityMode::Strict, {}, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "invalid panoptic input: image_id=9: gt segment id 3 has category_id=99, which the 2 categories do "
              "not declare");
  }
  // The prediction for image 9 stays behind and is ignored, so image 4 alone decides the result.
  gt.images.erase(9);
  ASSERT_TRUE(evaluate_per_image(gt, dt, ParityMode::Strict, {}, nullptr).ok());
  // The ground truth is now fully declared, so the check gets as far as the prediction.
  dt.at(4) = testing::dt_image("5 5 6 6", {seg(5, 1), seg(6, 7)});
  auto pred = evaluate_per_image(gt, dt, ParityMode::Strict, {}, nullptr);
  ASSERT_FALSE(pred.ok());
  EXPECT_EQ(pred.error().text(),
            "invalid panoptic input: image_id=4: dt segment id 6 has category_id=7, which the 2 categories do not "
            "declare");
  // The options' taxonomy is the one in force.
  PanopticEvalOptions o;
  // Set but empty, which differs from leaving the option absent. Segment 1 is reported because ids
  // are checked in ascending order.
  o.categories = CategoryMap{};
  dt.at(4) = testing::dt_image("5 5 6 6", {seg(5, 1), seg(6, 2)});
  auto none = evaluate_and_summarize(gt, dt, ParityMode::Corrected, true, o, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "invalid panoptic input: image_id=4: gt segment id 1 has category_id=1, which the 0 categories do not "
            "declare");
  // The shape check still comes first.
  dt.at(4) = testing::dt_image("5 5 6", {seg(5, 1), seg(6, 8)});
  auto shape = evaluate_per_image(gt, dt, ParityMode::Strict, {}, nullptr);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().kind(), PanopticError::Kind::ShapeMismatch);
}

TEST(FoldPerImageDeltas, FilterSelectsImages) {
  const Sample s = random_sample(6, 12);
  auto d = evaluate_per_image(s.gt, s.dt, ParityMode::Corrected, {}, nullptr);
  ASSERT_TRUE(d.ok());
  // Neither id is in the sample (-6 to 5), so the fold has no entries at all, rather than entries
  // of zero.
  const ImageIdSet none = {1000, 2000};
  EXPECT_TRUE(fold_per_image_deltas(*d, &none).empty());
  ImageIdSet all;
  for (auto& r : *d) all.insert(r.image_id);
  EXPECT_EQ(fold_per_image_deltas(*d, &all), fold_per_image_deltas(*d));
  // Two halves add up to the whole.
  ImageIdSet neg, pos;
  for (auto& r : *d) (r.image_id < 0 ? neg : pos).insert(r.image_id);
  ClassCountsMap a = fold_per_image_deltas(*d, &neg), b = fold_per_image_deltas(*d, &pos);
  // A category seen only in the non-negative half is created in a by this addition.
  for (auto& [c, v] : b) a[c] += v;
  for (auto& [c, v] : fold_per_image_deltas(*d)) {
    EXPECT_EQ(a.at(c).n_tp, v.n_tp);
    // Adding the halves separately changes the order of the floating-point additions, hence the
    // tolerance; the integer counts must agree exactly.
    EXPECT_NEAR(a.at(c).iou_sum, v.iou_sum, 1e-12);
  }
}

TEST(EvaluateAndSummarize, OptionsCategoriesReplaceTheDatasets) {
  const Sample s = random_sample(7, 15);
  PanopticEvalOptions o;
  // Swaps thing and stuff for all four categories, so the things average here covers 3 and 4, the
  // stuff of the plain run.
  o.categories = CategoryMap{{1, false}, {2, false}, {3, true}, {4, true}};
  auto flipped = evaluate_and_summarize(s.gt, s.dt, ParityMode::Corrected, true, o, nullptr);
  auto plain = evaluate_and_summarize(s.gt, s.dt, ParityMode::Corrected, true, {}, nullptr);
  ASSERT_TRUE(flipped.ok() && plain.ok());
  EXPECT_EQ(*flipped->pq_things, *plain->pq_stuff);
  EXPECT_EQ(*flipped->n_stuff, *plain->n_things);
  // No images means no records and no failure until the summary, where strict parity has nothing
  // to average.
  PanopticGroundTruth empty;
  auto none = evaluate_and_summarize(empty, {}, ParityMode::Strict, false, {}, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), PanopticError::Kind::EmptyCategoryFilter);
}

// A fold over many images looks for a stop every 4,096 of them.
TEST(FoldPerImageDeltas, LooksForAStop) {
  std::vector<PerImageDeltas> deltas(20'000);
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    deltas[i].image_id = static_cast<std::int64_t>(i);
    deltas[i].counts[1].n_tp = 1;
  }
  CancelToken token;
  CancelScope scope(&token);
  const std::uint64_t before = cancel_checkpoints();
  const ClassCountsMap all = fold_per_image_deltas(deltas);
  // 20,000 / 4,096 is about 4.9, so at least four looks must happen. The difference is taken
  // because the counter may not start at zero.
  EXPECT_GE(cancel_checkpoints() - before, 4u);
  EXPECT_EQ(all.at(1).n_tp, 20'000u);
  // The first fold ran under the same token and finished; after the request, the same call has to
  // throw, since a fold returns a plain map and has no error value.
  token.request();
  EXPECT_THROW((void)fold_per_image_deltas(deltas), Cancelled);
}

}  // namespace
}  // namespace tolmark::panoptic
