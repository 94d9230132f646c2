/*
 * Tests the streaming evaluator against the one-shot bbox evaluation of the same data. make_data
 * draws a seeded dataset, one_shot gives the wanted summary and fresh an empty evaluator; the
 * tests then feed batches through update, or blobs through merge_partials, and compare what
 * finalize returns. Around that they check that refused batches change nothing, how memory is
 * charged, when a rank may be set and that blobs do not depend on merge order. An image's
 * detections must arrive in a single batch, so the helpers that split data do it by image.
 */
#include "core/src/stream/internal/streaming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/internal/kinds.hpp"
#include "core/src/stream/internal/streaming_kinds.hpp"
#include "core/src/stream/internal/streaming_test_data.hpp"

namespace tolmark {
namespace {

using namespace stream_test;

using BboxEvaluator = StreamingEvaluator<BboxKind>;

// Keeps the detections beside the dataset they were drawn for, so that the streaming and the
// one-shot run get the same input.
struct Data {
  Dataset ds;
  std::vector<DetectionInput> dets;
};

// Twelve images (or `n_images`), three categories, boxes jittered around the
// ground truth.
Data make_data(std::uint64_t seed, std::int64_t n_images = 12) {
  // All randomness comes from this one generator, so a seed and an image count fix the data.
  // Adding, removing or reordering a draw changes everything drawn after it.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ImageMeta> images;
  // Listed out of id order on purpose of no result: the one-shot and the streaming run both get
  // this same dataset.
  std::vector<CategoryMeta> cats = {{3, "c", std::nullopt}, {1, "a", std::nullopt}, {2, "b", std::nullopt}};
  std::vector<CocoAnnotation> anns;
  std::vector<DetectionInput> dets;
  std::int64_t ann_id = 1;
  for (std::int64_t im = 0; im < n_images; ++im) {
    // Ids start at -20 and go up in steps of 7 (-20, -13, -6, 1, ...), so they include negative
    // values and cannot be mistaken for an image's index.
    const std::int64_t image_id = im * 7 - 20;
    images.push_back(ImageMeta{image_id, 640, 480, std::nullopt});
    // Zero to three objects per image, so some images may have no ground truth at all.
    const int n_gt = static_cast<int>(rng() % 4);
    for (int g = 0; g < n_gt; ++g) {
      CocoAnnotation a;
      a.id = ann_id++;
      a.image_id = image_id;
      a.category_id = 1 + static_cast<std::int64_t>(rng() % 3);
      const double w = 10 + 150 * u(rng), h = 10 + 150 * u(rng);
      a.bbox = {u(rng) * 400, u(rng) * 300, w, h};
      a.area = w * h;
      a.iscrowd = rng() % 10 == 0;
      anns.push_back(a);
      const int n_dt = static_cast<int>(rng() % 3);
      for (int d = 0; d < n_dt; ++d) {
        DetectionInput di;
        di.image_id = image_id;
        // One time in four the category is drawn anew from 1 to 3, which may give the right one
        // again; otherwise the detection takes its object's category.
        di.category_id = rng() % 4 == 0 ? 1 + static_cast<std::int64_t>(rng() % 3) : a.category_id;
        // Steps of 1/20 allow just 21 scores, so equal scores turn up within and across images and
        // the order of ties matters.
        di.score = std::round(u(rng) * 20) / 20;  // ties on purpose
        di.bbox = {a.bbox[0] + 10 * (u(rng) - 0.5), a.bbox[1] + 10 * (u(rng) - 0.5), w * (0.8 + 0.4 * u(rng)),
                   h * (0.8 + 0.4 * u(rng))};
        dets.push_back(di);
      }
    }
    // Added for about a third of the images whether or not they have ground truth, so detections
    // can also fall on images without objects.
    if (rng() % 3 == 0) {  // a false positive
      DetectionInput di;
      di.image_id = image_id;
      di.category_id = 2;
      di.score = u(rng);
      di.bbox = {5, 5, 40, 40};
      dets.push_back(di);
    }
  }
  // Give every detection its id now, so that batches keep them.
  for (std::size_t j = 0; j < dets.size(); ++j) dets[j].id = static_cast<std::int64_t>(j + 1);
  auto ds = Dataset::from_parts(std::move(images), std::move(anns), std::move(cats));
  EXPECT_TRUE(ds.ok());
  return Data{std::move(ds).value(), std::move(dets)};
}

// The same parameters serve one_shot and fresh; a difference between the two would show up as a
// failed comparison and not as a fault of streaming.
OwnedEvaluateParams default_params(bool retain_iou = false) {
  OwnedEvaluateParams p;
  const auto t = default_iou_thresholds();
  p.iou_thresholds.assign(t.begin(), t.end());
  p.area_ranges = default_area_ranges();
  p.max_dets_per_image = 100;
  p.retain_iou = retain_iou;
  return p;
}

// The reference result: all detections in one call, evaluated with the default parameters and
// summarized without the keypoint flag.
Summary one_shot(const Data& d, ParityMode parity) {
  const OwnedEvaluateParams p = default_params();
  auto grid = evaluate_bbox(nullptr, d.ds, validated(d.dets), p.view(), parity);
  EXPECT_TRUE(grid.ok());
  return one_shot_summary(*grid, p, parity, false);
}

// The default budget is 8 GiB, far above what these tests need; tests of the budget pass their
// own.
BboxEvaluator fresh(const Data& d, ParityMode parity, std::uint64_t budget = 8589934592ull, bool retain = false) {
  auto ev = BboxEvaluator::create(d.ds, default_params(retain), parity, budget, KernelKind::Bbox);
  EXPECT_TRUE(ev.ok());
  return std::move(ev).value();
}

// Detections grouped by image, in a random order of images, cut into batches.
std::vector<std::vector<DetectionInput>> random_batches(const Data& d, std::mt19937_64& rng) {
  // Only images with detections are collected, so the others are never submitted and their ground
  // truth has to be counted by finalize.
  std::vector<std::int64_t> ids;
  for (const auto& di : d.dets) ids.push_back(di.image_id);
  // Sorting comes first because unique drops only neighbouring repeats. It also gives the shuffle
  // a fixed starting order, so the batches depend on the generator alone.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<std::vector<DetectionInput>> out;
  std::size_t j = 0;
  while (j < ids.size()) {
    // One to four images per batch; the inner bound cuts the last batch at the end of the list
    // when fewer remain.
    const std::size_t n = 1 + rng() % 4;
    std::vector<DetectionInput> batch;
    // Gathers every detection of an image, in the original order, into the same batch; an image
    // spread over two batches would be refused by update.
    for (std::size_t q = j; q < std::min(ids.size(), j + n); ++q)
      for (const auto& di : d.dets)
        if (di.image_id == ids[q]) batch.push_back(di);
    out.push_back(std::move(batch));
    j += n;
  }
  return out;
}

// A store of several of its chunks (16384 cells each), batches in random
// image order, applied and finalized inside a pool and on the calling thread.
TEST(StreamingEvaluator, StoreOfSeveralChunksEqualsOneShot) {
  // 7000 images are used to push the store past two chunks, which the size check below confirms.
  const Data d = make_data(11, 7000);
  const Summary want = one_shot(d, ParityMode::Strict);
  ThreadPool pool(3, [](std::size_t i) { return "sst-" + std::to_string(i); });
  std::mt19937_64 rng(5);
  const auto batches = random_batches(d, rng);
  // Both ways run on the same batches, so a difference between them can only come from where the
  // work is done.
  for (bool in_pool : {false, true}) {
    BboxEvaluator ev = fresh(d, ParityMode::Strict);
    for (const auto& b : batches) {
      auto st = in_pool ? ev.update_in_pool(pool, validated(b)) : ev.update(validated(b));
      ASSERT_TRUE(st.ok()) << st.error().text();
    }
    // More than 32768 cells means at least three chunks are in use; with fewer the test would not
    // cover steps across chunk borders.
    ASSERT_GT(ev.cells().size(), 2u * 16384u);
    // finalize consumes the evaluator, so each pass of the loop builds a new one.
    auto s = in_pool ? pool.install([&] { return std::move(ev).finalize(); }) : std::move(ev).finalize();
    ASSERT_TRUE(s.ok()) << s.error().text();
    expect_same(*s, want, in_pool ? "pool" : "serial");
  }
}

TEST(StreamingEvaluator, RandomBatchesEqualOneShot) {
  for (std::uint64_t seed : {1, 2, 3}) {
    const Data d = make_data(seed);
    for (ParityMode parity : {ParityMode::Strict, ParityMode::Corrected}) {
      const Summary want = one_shot(d, parity);
      ASSERT_EQ(want.lines.size(), 12u);
      // A value strictly between 0 and 1 shows that the data has both hits and misses; at either
      // end, equal summaries would prove little.
      EXPECT_GT(want.lines[0].value, 0.0);
      EXPECT_LT(want.lines[0].value, 1.0);
      // The seed mixes in the parity so that the two modes see different batches, while three
      // rounds on one generator give three different splits.
      std::mt19937_64 rng(seed * 31 + static_cast<int>(parity));
      for (int round = 0; round < 3; ++round) {
        BboxEvaluator ev = fresh(d, parity);
        for (auto& b : random_batches(d, rng)) {
          auto st = ev.update(validated(b));
          ASSERT_TRUE(st.ok()) << st.error().text();
        }
        auto s = std::move(ev).finalize();
        ASSERT_TRUE(s.ok()) << s.error().text();
        expect_same(*s, want);
      }
      // Nothing submitted: the ground truth alone.
      auto none = fresh(d, parity);
      // No update was made, yet the objects still count as missed, so the result must equal a
      // one-shot run with an empty detection list.
      auto s = std::move(none).finalize();
      ASSERT_TRUE(s.ok());
      Data empty{d.ds, {}};
      expect_same(*s, one_shot(empty, parity));
    }
  }
}

TEST(StreamingEvaluator, RefusedBatchesLeaveNoTrace) {
  const Data d = make_data(7);
  BboxEvaluator ev = fresh(d, ParityMode::Strict);
  std::vector<DetectionInput> first, second;
  // The first image goes whole into one batch and all others into the second, so the two share no
  // image until one is added on purpose.
  for (const auto& di : d.dets) (di.image_id == d.dets.front().image_id ? first : second).push_back(di);
  ASSERT_TRUE(ev.update(validated(first)).ok());
  const auto used = ev.memory_used_bytes();
  const auto seen = ev.detections_seen();
  // A batch that repeats an image is refused whole.
  auto mixed = second;
  // The repeat comes last, after all the new images. An evaluator that recorded images as it read
  // them would by then have kept some of them.
  mixed.push_back(first.front());
  auto r = ev.update(validated(mixed));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::InvalidAnnotation);
  EXPECT_EQ(r.error().text(), "invalid annotation: image_id=" + std::to_string(first.front().image_id) +
                                 " was already submitted in an earlier batch; an image's detections are not merged "
                                 "across batches \u2014 submit all detections for an image in a single batch (a submit "
                                 "that Ctrl-C interrupted may have queued its batch all the same)");
  EXPECT_EQ(ev.memory_used_bytes(), used);
  EXPECT_EQ(ev.detections_seen(), seen);
  EXPECT_EQ(ev.images_seen(), 1u);
  // The same images are now accepted, which shows that the refused batch did not mark them as
  // submitted.
  auto ok = ev.update(validated(second));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->new_detections, second.size());
}

// Strict parity refuses a batch naming an image the ground truth lacks, as
// the one-shot evaluation does, and records nothing of it; corrected parity
// takes the batch and counts the image without a cell.
TEST(StreamingEvaluator, UnknownImagesAreRefusedUnderStrictParity) {
  const Data d = make_data(7);
  std::vector<DetectionInput> batch = d.dets;
  DetectionInput stray = batch.front();
  stray.image_id = 424242;
  stray.id = 999;
  // The stray sits inside the batch, with known images before and after it, so the refusal has to
  // cover both sides.
  batch.insert(batch.begin() + 2, stray);
  BboxEvaluator strict = fresh(d, ParityMode::Strict);
  auto r = strict.update(validated(batch));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid annotation: DT id=999 on image 424242 names an image the ground truth lacks; "
            "strict parity refuses such results, as the reference's loadRes does (\"Results do not correspond "
            "to current coco set\")");
  EXPECT_EQ(strict.images_seen(), 0u);
  EXPECT_EQ(strict.detections_seen(), 0u);
  // The known images of the refused batch go through now, so none was left marked as seen.
  ASSERT_TRUE(strict.update(validated(d.dets)).ok());

  BboxEvaluator corrected = fresh(d, ParityMode::Corrected);
  auto c = corrected.update(validated(batch));
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The count includes the stray detection, although the summary below equals that of the data
  // without it.
  EXPECT_EQ(corrected.detections_seen(), batch.size());
  auto s = std::move(corrected).finalize();
  ASSERT_TRUE(s.ok());
  expect_same(*s, one_shot(d, ParityMode::Corrected));
}

// Of several repeated images, the one whose detection comes first is named,
// wherever the batch's new images and further detections lie.
TEST(StreamingEvaluator, TheFirstRepeatInSubmissionOrderIsNamed) {
  const Data d = make_data(7);
  std::vector<std::int64_t> ids;
  // Collects image ids in the order of their first detection, the order in which the evaluator
  // meets them.
  for (const auto& di : d.dets)
    if (std::find(ids.begin(), ids.end(), di.image_id) == ids.end()) ids.push_back(di.image_id);
  ASSERT_GE(ids.size(), 3u);
  auto of = [&](std::int64_t id) {
    std::vector<DetectionInput> out;
    for (const auto& di : d.dets)
      if (di.image_id == id) out.push_back(di);
    return out;
  };
  BboxEvaluator ev = fresh(d, ParityMode::Strict);
  // The images at 0 and 1 are submitted first, so both are repeats in the batches below, while the
  // one at 2 stays new.
  auto seen = of(ids[0]);
  for (const auto& di : of(ids[1])) seen.push_back(di);
  ASSERT_TRUE(ev.update(validated(seen)).ok());
  for (std::size_t named : {0u, 1u}) {
    std::vector<DetectionInput> batch = of(ids[2]);
    const auto a = of(ids[named]), b = of(ids[1 - named]);
    // The batch starts with a detection of the new image, followed by one of the image to be
    // named; the other repeat comes later. Naming each of the two in turn rules out a choice by id
    // or by order of earlier submission.
    batch.insert(batch.begin() + 1, a.front());
    for (const auto& di : b) batch.push_back(di);
    for (const auto& di : a) batch.push_back(di);
    auto r = ev.update(validated(batch));
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the expected id.
    EXPECT_EQ(r.error().text().rfind("invalid annotation: image_id=" + std::to_string(ids[named]) + " was", 0), 0u)
        << r.error().text();
  }
  EXPECT_EQ(ev.images_seen(), 2u);
}

TEST(StreamingEvaluator, BudgetExactlyEqualIsAccepted) {
  const Data d = make_data(9);
  auto probe = fresh(d, ParityMode::Strict);
  auto st = probe.update(validated(d.dets));
  ASSERT_TRUE(st.ok());
  // Measured on a run with ample budget, then used as the exact limit, so the test follows the
  // data and needs no fixed byte count.
  const std::uint64_t need = probe.memory_used_bytes();
  ASSERT_GT(need, 0u);
  // 176 bytes per cell plus 8·D and 2·T·D.
  std::uint64_t sum = 0;
  // With ten thresholds a cell of D detections costs 176 + 28·D bytes; for D = 5 that is 176 + 40
  // + 100 = 316.
  for (const auto& [key, cell] : probe.cells()) sum += 176 + 8 * cell.n_dets() + 2 * 10 * cell.n_dets();
  EXPECT_EQ(sum, need);

  auto exact = fresh(d, ParityMode::Strict, need);
  EXPECT_TRUE(exact.update(validated(d.dets)).ok());
  // One byte less must refuse the batch, which together with the exact case shows that usage equal
  // to the budget is still allowed.
  auto tight = fresh(d, ParityMode::Strict, need - 1);
  auto r = tight.update(validated(d.dets));
  ASSERT_FALSE(r.ok());
  const auto* ob = r.error().get_if<EvalError::OutOfBudget>();
  ASSERT_NE(ob, nullptr);
  // The error reports what the usage would have been, not what is stored; the evaluator itself
  // still stands at 0 bytes.
  EXPECT_EQ(ob->used_bytes, need);
  EXPECT_EQ(ob->budget_bytes, need - 1);
  ASSERT_EQ(ob->breakdown.size(), 3u);
  EXPECT_EQ(ob->breakdown.at("cells_store") + ob->breakdown.at("scores") + ob->breakdown.at("match_flags"), need);
  EXPECT_EQ(tight.memory_used_bytes(), 0u);
  EXPECT_EQ(tight.images_seen(), 0u);
  // The same batch again fails the budget again, not the duplicate check.
  r = tight.update(validated(d.dets));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::OutOfBudget);
}

TEST(StreamingEvaluator, ChargesSaturate) {
  EXPECT_EQ(cell_charge(10, 5).cells_store + cell_charge(10, 5).scores + cell_charge(10, 5).match_flags, 316u);
  // 2 · 2 · 2^62 is 2^64, one past the largest 64-bit value. Wrapping would give a charge of 0 and
  // let a huge cell through, so the sum stops at the maximum.
  EXPECT_EQ(cell_charge(2, std::uint64_t{1} << 62).match_flags, ~std::uint64_t{0});
  EXPECT_EQ(cell_charge(1, ~std::uint64_t{0}).scores, ~std::uint64_t{0});
  EXPECT_EQ(sat_add(~std::uint64_t{0} - 1, 5), ~std::uint64_t{0});
  // 0.8 · 8589934592 is 6871947673.6, and the fraction is cut off. Negative and NaN fractions give
  // 0, and a product too large for 64 bits gives the maximum.
  EXPECT_EQ(soft_warn_threshold(8589934592ull, 0.8), 6871947673u);
  EXPECT_EQ(soft_warn_threshold(100, -1.0), 0u);
  EXPECT_EQ(soft_warn_threshold(100, std::nan("")), 0u);
  EXPECT_EQ(soft_warn_threshold(~std::uint64_t{0}, 2.0), ~std::uint64_t{0});
}

TEST(StreamingEvaluator, RankRules) {
  const Data d = make_data(4);
  auto ev = BboxEvaluator::with_rank(fresh(d, ParityMode::Strict), 3);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->rank_id(), 3u);
  // A rank may be replaced as long as nothing has been submitted.
  auto again = BboxEvaluator::with_rank(std::move(ev).value(), 4);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->rank_id(), 4u);
  ASSERT_TRUE(again->update(validated(d.dets)).ok());
  // Clearing the rank is allowed even after an update; setting one, as the next call tries, is
  // not.
  auto none = BboxEvaluator::with_rank(std::move(again).value(), std::nullopt);
  ASSERT_TRUE(none.ok());
  auto late = BboxEvaluator::with_rank(std::move(none).value(), 5);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(),
            "invalid config: with_rank must be called before any update; rank identity is fixed at construction");
  OwnedEvaluateParams p = default_params();
  p.area_ranges.clear();
  auto bad = BboxEvaluator::create(d.ds, p, ParityMode::Strict, 1, KernelKind::Bbox);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid config: area_ranges must be non-empty");
}

TEST(StreamingEvaluator, EmptyEvaluatorPartial) {
  const Data d = make_data(5);
  // The evaluator has seen no data, so the size checked below is that of a blob without any cells
  // or detections. A change to the format that alters this size shows up here.
  auto blob = fresh(d, ParityMode::Strict).to_partial();
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->size(), 185u);
  auto opened = open_partial_frame(*blob);
  ASSERT_TRUE(opened.ok());
  // The 3 and the 12 agree with make_data's categories and images: the shape comes from the
  // dataset, not from what was submitted.
  EXPECT_EQ(opened->header.shape_fingerprint, (ShapeFingerprint{3, 4, 12, 0}));
  EXPECT_FALSE(opened->header.rank_id);
}

// Ranks that split the run by image, merged in every order, finalize to the
// summary of one evaluator fed everything.
TEST(StreamingEvaluator, MergedRanksEqualOneEvaluator) {
  for (bool retain : {false, true}) {
    const Data d = make_data(11);
    const Summary want = one_shot(d, ParityMode::Strict);
    std::vector<std::vector<DetectionInput>> parts(3);
    // Undoes the id formula to get the image's index and deals the images out in turn: id -6 gives
    // 14 / 7 = 2 and goes to rank 2, id 1 gives 3 and goes to rank 0.
    for (const auto& di : d.dets) parts[static_cast<std::size_t>((di.image_id + 20) / 7) % 3].push_back(di);
    std::vector<std::vector<std::uint8_t>> blobs;
    for (std::uint32_t r = 0; r < 3; ++r) {
      // The rank is set while the evaluator is still empty, as with_rank refuses it after an
      // update.
      auto ev = BboxEvaluator::with_rank(fresh(d, ParityMode::Strict, 8589934592ull, retain), r);
      ASSERT_TRUE(ev.ok());
      ASSERT_TRUE(ev->update(validated(parts[r])).ok());
      auto b = std::move(ev).value().to_partial();
      ASSERT_TRUE(b.ok()) << b.error().text();
      blobs.push_back(std::move(b).value());
    }
    // Equal states give identical bytes.
    {
      auto ev = BboxEvaluator::with_rank(fresh(d, ParityMode::Strict, 8589934592ull, retain), 0);
      ASSERT_TRUE(ev->update(validated(parts[0])).ok());
      // Holds for the same rank, parameters and batch, so the blob carries nothing that varies
      // from run to run.
      EXPECT_EQ(*std::move(ev).value().to_partial(), blobs[0]);
    }
    // next_permutation visits all six orders only when it starts from the sorted one.
    std::vector<int> order = {0, 1, 2};
    do {
      auto merged = fresh(d, ParityMode::Strict, 1, retain);  // a merge charges no memory
      std::vector<std::span<const std::uint8_t>> views;
      // The views point into blobs, which must outlive the merge and stay unchanged through all
      // orders.
      for (int j : order) views.emplace_back(blobs[j]);
      auto m = merged.merge_partials(views);
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(merged.detections_seen(), d.dets.size());
      if (retain) {
        EXPECT_EQ(merged.retained_detections().size(), d.dets.size());
        EXPECT_FALSE(merged.cell_meta().empty());
      }
      auto s = std::move(merged).finalize();
      ASSERT_TRUE(s.ok());
      expect_same(*s, want);
    } while (std::next_permutation(order.begin(), order.end()));
    // A rank given twice.
    auto merged = fresh(d, ParityMode::Strict, 1, retain);
    // The same blob twice carries rank 1 twice; merging it would count its images double, so the
    // merge reports a rank collision.
    std::vector<std::span<const std::uint8_t>> twice = {blobs[1], blobs[1]};
    auto m = merged.merge_partials(twice);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), EvalError::Kind::PartialRankCollision);
  }
}

}  // namespace
}  // namespace tolmark
