/*
 * Checks that an evaluator fed batch by batch ends where one evaluation of all the detections
 * ends. make_data draws a seeded dataset with detections, on_images picks the detections of chosen
 * images to form a batch, and a Case pairs a streaming builder with the one-shot evaluation it
 * must match. Whole states are compared as the bytes blob_of serialises, results as summaries
 * through expect_same. Further tests cover refused batches, budgets and soft warnings, merged
 * partials and retained state. An image may be submitted to an evaluator once, so the batches are
 * cut between images, not within one.
 */
#include "core/src/stream/internal/streaming_kinds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "core/src/evaluate/entry.hpp"
#include "core/src/stream/internal/streaming_merge.hpp"
#include "core/src/stream/internal/streaming_test_data.hpp"

namespace tolmark {
namespace {

using namespace stream_test;

// A small set for every kind: images of 80 x 60 pixels, two categories,
// ground truths with polygon masks and keypoints, detections jittered around
// them (polygons, some as run lengths), ties in scores and false positives.
struct Data {
  Dataset ds;
  DetectionList dets;  // validated, ids fixed
};

// The corners of a box pulled inwards so that the mask differs from the box but still touches its
// four sides. With x = 10, y = 10, w = 20, h = 10, j0 = 2 and j1 = 1 the corners are (12, 10),
// (30, 11), (29, 20) and (10, 18).
Polygon quad(double x, double y, double w, double h, double j0, double j1) {
  return Polygon{x + j0, y, x + w, y + j1, x + w - j1, y + h, x, y + h - j0};
}

// The same seed gives the same data, because every random choice comes from one generator in a
// fixed order. Adding, removing or reordering a draw changes all data after it, and with it the
// sizes and images that the tests below rely on.
Data make_data(std::uint64_t seed, int n_images = 10) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ImageMeta> images;
  std::vector<CocoAnnotation> anns;
  std::vector<DetectionInput> in;
  std::int64_t next = 1;
  for (int im = 0; im < n_images; ++im) {
    // Ids fall from 100 in steps of 9 (100, 91, 82 and so on), so the position of an image in the
    // input differs from its rank by id.
    const std::int64_t image_id = 100 - 9 * im;
    images.push_back(ImageMeta{image_id, 80, 60, std::nullopt});
    const int n_gt = static_cast<int>(rng() % 4);
    for (int g = 0; g < n_gt; ++g) {
      CocoAnnotation a;
      a.id = next++;
      a.image_id = image_id;
      a.category_id = 1 + static_cast<std::int64_t>(rng() % 2);
      // Widths lie in [8, 48) and heights in [8, 38). The position is drawn from what is left of
      // 78 x 58, so a ground truth ends inside the 80 x 60 image.
      const double w = 8 + 40 * u(rng), h = 8 + 30 * u(rng);
      const double x = u(rng) * (78 - w), y = u(rng) * (58 - h);
      a.bbox = {x, y, w, h};
      // The area is set below that of the box, so code that takes the box's area in place of the
      // annotated one can give another result.
      a.area = w * h * 0.9;
      a.iscrowd = rng() % 12 == 0;
      a.segmentation = Segmentation{std::vector<Polygon>{quad(x, y, w, h, 2, 1)}};
      const std::vector<double> kp = add_keypoints(a, rng, u);
      anns.push_back(a);
      const int n_dt = static_cast<int>(rng() % 3);
      for (int d = 0; d < n_dt; ++d) {
        DetectionInput di;
        di.image_id = image_id;
        // One detection in five gets the other category: 3 - 1 is 2 and 3 - 2 is 1. It then
        // overlaps a ground truth it may not match while categories are in use.
        di.category_id = rng() % 5 == 0 ? 3 - a.category_id : a.category_id;
        // Rounding to tenths leaves eleven possible scores, 0.0 to 1.0, so equal scores are
        // frequent and the order among ties matters.
        di.score = std::round(u(rng) * 10) / 10;  // ties on purpose
        const double dx = 4 * (u(rng) - 0.5), dy = 4 * (u(rng) - 0.5);
        const double dw = w * (0.85 + 0.3 * u(rng)), dh = h * (0.85 + 0.3 * u(rng));
        const double bx = std::max(0.0, x + dx), by = std::max(0.0, y + dy);
        // The size is cut so that the box ends at 79 x 59 at most. It stays positive: x is below
        // 70 and moves by at most 2, so at least 7 pixels of width remain, and the same holds for
        // the height.
        di.bbox = Bbox{bx, by, std::min(dw, 79 - bx), std::min(dh, 59 - by)};
        di.segmentation = Segmentation{std::vector<Polygon>{quad(bx, by, (*di.bbox)[2], (*di.bbox)[3], 1, 2)}};
        di.keypoints = jittered_keypoints(kp, 3, rng, u);
        in.push_back(di);
      }
    }
    if (rng() % 3 == 0) {  // a false positive, as run lengths
      DetectionInput di;
      di.image_id = image_id;
      di.category_id = 2;
      di.score = u(rng);
      di.bbox = Bbox{2, 3, 10, 12};
      SegmentationRle rle;
      // The size is height, then width, and the runs go down the columns, beginning with
      // background. 60 * 2 + 3 skips two columns and three rows; then come three runs of 12 set
      // pixels, each 48 apart so that the next starts at the same row. The mask covers columns 2
      // to 4 and rows 3 to 14, and the last run, 4545, brings the sum to 60 * 80 = 4800.
      rle.size = {60, 80};
      rle.counts.value = std::make_shared<const std::vector<std::uint32_t>>(
          std::vector<std::uint32_t>{60 * 2 + 3, 12, 48, 12, 48, 12, 60 * 80 - 60 * 2 - 3 - 12 * 3 - 48 * 2});
      di.segmentation = Segmentation{rle};
      // 17 keypoints of three numbers each, all at (5, 7) with visibility 1.
      std::vector<double> dk(51, 0.0);
      for (std::size_t j = 0; j < dk.size(); j += 3) dk[j] = 5, dk[j + 1] = 7, dk[j + 2] = 1;
      di.keypoints = dk;
      in.push_back(di);
    }
  }
  // Ids follow the order of creation and are set once for the whole list. Batches cut from it
  // later carry the same ids as the one-shot run, which a byte or cell comparison needs.
  for (std::size_t j = 0; j < in.size(); ++j) in[j].id = static_cast<std::int64_t>(j + 1);
  // Category 2 is listed before category 1, so the input order is not the order by id.
  auto ds = Dataset::from_parts(std::move(images), std::move(anns),
                                {CategoryMeta{2, "b", std::nullopt}, CategoryMeta{1, "a", std::nullopt}});
  EXPECT_TRUE(ds.ok());
  auto dets = validate_detections(std::move(in), DtArea::Bbox);
  EXPECT_TRUE(dets.ok());
  return Data{std::move(ds).value(), dets->detections()};
}

CocoDetections batch_of(DetectionList v) { return CocoDetections(std::move(v)); }

// Keeps the order of d.dets whatever the order of ids. An id without detections adds nothing, so
// the result may be an empty batch.
DetectionList on_images(const Data& d, const std::vector<std::int64_t>& ids) {
  DetectionList out;
  for (const auto& x : d.dets)
    if (std::find(ids.begin(), ids.end(), x.image_id) != ids.end()) out.push_back(x);
  return out;
}

// The images of the detections (and one id the dataset lacks), shuffled and
// cut into batches of 1 to 4 images.
std::vector<std::vector<std::int64_t>> random_splits(const Data& d, std::mt19937_64& rng) {
  // No detection has this id, so it shortens its batch by one image, and a batch made of it alone
  // is empty.
  std::vector<std::int64_t> ids = {-77};
  for (const auto& x : d.dets) ids.push_back(x.image_id);
  // Duplicates must go before the shuffle: an id left in twice could land in two batches, and the
  // second would be refused as already submitted.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<std::vector<std::int64_t>> out;
  for (std::size_t j = 0; j < ids.size();) {
    // The last batch takes what is left. With 10 ids and draws of 4, 3 and 4 the batches hold 4, 3
    // and 3 ids.
    const std::size_t n = 1 + rng() % 4;
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(j),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), j + n)));
    j += n;
  }
  return out;
}

OwnedEvaluateParams params_for(KernelKind kind, bool retain_iou = false) {
  return merge_params(kind, kind == KernelKind::Keypoints ? 20 : 100, true, retain_iou);
}

// Used for the streaming evaluator as well as for the one-shot grid it is compared with; two
// different ratios would compare two different measures.
constexpr double RATIO = 0.05;

// One kind under test: how to build its evaluator and its one-shot grid.
template <class Ev>
struct Case {
  // Printed with failed checks, since one test function serves all the kinds.
  const char* name;
  KernelKind kind;
  // Called several times per case, so it must return a new evaluator each time, with no batches in
  // it.
  std::function<Ev(const Dataset&, OwnedEvaluateParams, ParityMode, std::uint64_t)> make;
  // The reference result. For the cached cases it is computed without the cache, so a wrong cache
  // entry cannot spoil both sides alike.
  std::function<EvalGrid(const Dataset&, const CocoDetections&, const OwnedEvaluateParams&, ParityMode)> one_shot;
};

// An empty table selects the kernel's default sigmas, as the {} passed to the streaming builder
// does. It is static so that the returned reference stays valid.
const SigmaTable& no_sigmas() {
  static const SigmaTable s;
  return s;
}

Case<BboxStreamingEvaluator> bbox_case() {
  return {"bbox", KernelKind::Bbox,
          [](const Dataset& ds, OwnedEvaluateParams p, ParityMode m, std::uint64_t b) {
            return *make_bbox_evaluator(ds, std::move(p), m, b);
          },
          [](const Dataset& ds, const CocoDetections& d, const OwnedEvaluateParams& p, ParityMode m) {
            return *evaluate_bbox(nullptr, ds, d, p.view(), m);
          }};
}
Case<SegmStreamingEvaluator> segm_case() {
  return {"segm", KernelKind::Segm,
          [](const Dataset& ds, OwnedEvaluateParams p, ParityMode m, std::uint64_t b) {
            return *make_segm_evaluator(ds, std::move(p), m, b);
          },
          [](const Dataset& ds, const CocoDetections& d, const OwnedEvaluateParams& p, ParityMode m) {
            return *evaluate_segm(nullptr, ds, d, p.view(), m);
          }};
}
// The cache is captured by value as a shared pointer, so all evaluators the case makes use the
// same cache, and the caller can look into it afterwards.
Case<SegmStreamingEvaluator> segm_cached_case(std::shared_ptr<SegmGtCache> cache) {
  return {"segm cached", KernelKind::Segm,
          [cache](const Dataset& ds, OwnedEvaluateParams p, ParityMode m, std::uint64_t b) {
            return *make_segm_cached_evaluator(ds, std::move(p), m, b, cache, std::nullopt);
          },
          [](const Dataset& ds, const CocoDetections& d, const OwnedEvaluateParams& p, ParityMode m) {
            return *evaluate_segm(nullptr, ds, d, p.view(), m);
          }};
}
Case<BoundaryStreamingEvaluator> boundary_case() {
  return {"boundary", KernelKind::Boundary,
          [](const Dataset& ds, OwnedEvaluateParams p, ParityMode m, std::uint64_t b) {
            return *make_boundary_evaluator(ds, std::move(p), m, b, RATIO);
          },
          [](const Dataset& ds, const CocoDetections& d, const OwnedEvaluateParams& p, ParityMode m) {
            return *evaluate_boundary(nullptr, ds, d, p.view(), m, RATIO);
          }};
}
Case<BoundaryStreamingEvaluator> boundary_cached_case(std::shared_ptr<BoundaryGtCache> cache) {
  return {"boundary cached", KernelKind::Boundary,
          [cache](const Dataset& ds, OwnedEvaluateParams p, ParityMode m, std::uint64_t b) {
            return *make_boundary_cached_evaluator(ds, std::move(p), m, b, cache, RATIO, std::nullopt);
          },
          [](const Dataset& ds, const CocoDetections& d, const OwnedEvaluateParams& p, ParityMode m) {
            return *evaluate_boundary(nullptr, ds, d, p.view(), m, RATIO);
          }};
}
Case<KeypointsStreamingEvaluator> keypoints_case() {
  return {"keypoints", KernelKind::Keypoints,
          [](const Dataset& ds, OwnedEvaluateParams p, ParityMode m, std::uint64_t b) {
            return *make_keypoints_evaluator(ds, std::move(p), m, b, {});
          },
          [](const Dataset& ds, const CocoDetections& d, const OwnedEvaluateParams& p, ParityMode m) {
            return *evaluate_keypoints(nullptr, ds, d, p.view(), m, no_sigmas());
          }};
}

template <class Ev>
std::vector<std::uint8_t> blob_of(const Ev& ev) {
  // to_partial consumes its evaluator, so a copy is serialised and the caller can go on with the
  // original. Tests use this to compare the state before and after a call.
  Ev copy = ev;
  auto b = std::move(copy).to_partial();
  EXPECT_TRUE(b.ok()) << b.error().text();
  return std::move(b).value();
}

// Random splits in random order, sequentially and on pools of 1 to 4
// workers: the stores agree byte for byte and the summary is the one-shot
// summary bit for bit.
template <class Ev>
void random_batches_equal_one_shot(const Case<Ev>& c, std::uint64_t seed) {
  // The pools differ in size so that the work of a batch is shared out in different ways; the
  // stored result must not depend on it. They are built once and reused for all rounds.
  ThreadPool pool1(1, [](std::size_t i) { return "sk1-" + std::to_string(i); });
  ThreadPool pool2(2, [](std::size_t i) { return "sk2-" + std::to_string(i); });
  ThreadPool pool4(4, [](std::size_t i) { return "sk4-" + std::to_string(i); });
  {
    const Data d = make_data(seed);
    for (ParityMode parity : {ParityMode::Strict, ParityMode::Corrected}) {
      const OwnedEvaluateParams p = params_for(c.kind);
      const Summary want = one_shot_summary(c.one_shot(d.ds, batch_of(d.dets), p, parity), p, parity,
                                            c.kind == KernelKind::Keypoints);
      // Without a positive value the comparison could pass on two empty results.
      EXPECT_GT(want.lines[0].value, 0.0) << c.name;
      // The parity is part of the seed, so the two modes see different splits of the same data.
      std::mt19937_64 rng(seed * 131 + static_cast<unsigned>(parity));
      for (int round = 0; round < 2; ++round) {
        const auto splits = random_splits(d, rng);
        // The budget is 8 GiB, far more than this data needs, so that no batch is refused for
        // memory.
        Ev seq = c.make(d.ds, p, parity, 8589934592ull);
        std::vector<Ev> pooled;
        for (int j = 0; j < 3; ++j) pooled.push_back(c.make(d.ds, p, parity, 8589934592ull));
        ThreadPool* pools[] = {&pool1, &pool2, &pool4};
        for (const auto& ids : splits) {
          auto s = seq.update(batch_of(on_images(d, ids)));
          ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
          // Comparing addresses picks out the first batch. The later ones then run on an evaluator
          // that was moved away and back, and the build count of 1 checked below shows that the
          // move did not cost a second context.
          if (&ids == &splits.front()) {
            // The kept batch context follows the evaluator to its new place.
            Ev moved = std::move(seq);
            seq = std::move(moved);
          }
          for (int j = 0; j < 3; ++j) {
            auto q = pooled[j].update_in_pool(*pools[j], batch_of(on_images(d, ids)));
            ASSERT_TRUE(q.ok()) << c.name;
            // The counters must agree for each batch, not just in total, so a difference is
            // reported at the batch that caused it.
            EXPECT_EQ(q->new_cells, s->new_cells);
            EXPECT_EQ(q->new_images, s->new_images);
            EXPECT_EQ(q->new_detections, s->new_detections);
          }
        }
        // The bytes are taken here because finalize, further down, consumes seq.
        const auto bytes = blob_of(seq);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(blob_of(pooled[j]), bytes) << c.name << " pool " << j;
        // One context per evaluator, however many batches.
        EXPECT_EQ(seq.batch_context_builds(), 1u) << c.name;
        for (int j = 0; j < 3; ++j) EXPECT_EQ(pooled[j].batch_context_builds(), 1u) << c.name;
        auto got = std::move(seq).finalize();
        ASSERT_TRUE(got.ok()) << got.error().text();
        expect_same(*got, want, c.name);
      }
    }
  }
}

TEST(StreamingKinds, RandomBatchesEqualOneShotForEveryKind) {
  for (std::uint64_t seed : {1, 2}) {
    random_batches_equal_one_shot(bbox_case(), seed);
    random_batches_equal_one_shot(segm_case(), seed);
    random_batches_equal_one_shot(boundary_case(), seed);
    random_batches_equal_one_shot(keypoints_case(), seed);
    // A cache belongs to one dataset's handle: one per data set.
    auto segm_cache = std::make_shared<SegmGtCache>();
    // Two parities, two rounds and four evaluators in each make 16 evaluators on one cache. Later
    // ones can meet entries left by earlier ones, some of them written from several workers, and
    // must still give the uncached result.
    random_batches_equal_one_shot(segm_cached_case(segm_cache), seed);
    EXPECT_GT(segm_cache->size(), 0u);  // the evaluators read and filled the handle's cache
    auto boundary_cache = std::make_shared<BoundaryGtCache>();
    random_batches_equal_one_shot(boundary_cached_case(boundary_cache), seed);
    EXPECT_GT(boundary_cache->size(), 0u);
  }
}

// The pool form called from inside the pool runs on it directly.
TEST(StreamingKinds, UpdateInPoolFromAWorker) {
  const Data d = make_data(5);
  const OwnedEvaluateParams p = params_for(KernelKind::Segm);
  auto seq = *make_segm_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull);
  auto pooled = *make_segm_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull);
  ASSERT_TRUE(seq.update(batch_of(d.dets)).ok());
  ThreadPool pool(3, [](std::size_t i) { return "skw-" + std::to_string(i); });
  // install runs the closure on a worker of the pool and returns its result. The overload of
  // update_in_pool without a pool argument is the one under test, so the check of current_worker
  // confirms that the call is really made from inside.
  auto r = pool.install([&] {
    EXPECT_TRUE(current_worker().has_value());
    return pooled.update_in_pool(batch_of(d.dets));
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(blob_of(pooled), blob_of(seq));
  // Outside any pool the pool form is the sequential update.
  auto outside = *make_segm_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull);
  ASSERT_TRUE(outside.update_in_pool(batch_of(d.dets)).ok());
  EXPECT_EQ(blob_of(outside), blob_of(seq));
}

// A kernel error in the pool form is returned and records nothing.
TEST(StreamingKinds, KernelErrorsLeaveTheEvaluatorUnchanged) {
  const Data d = make_data(6);
  const OwnedEvaluateParams p = params_for(KernelKind::Segm, true);
  auto ev = *make_segm_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull);
  std::vector<std::int64_t> first = {d.dets.front().image_id};
  ASSERT_TRUE(ev.update(batch_of(on_images(d, first))).ok());
  const auto before = blob_of(ev);
  // A run-length mask whose size is not its image's.
  DetectionList bad;
  // The image already submitted is left out. Otherwise the batch would be refused as a repeat, and
  // the error would not come from the kernel.
  for (const auto& x : d.dets)
    if (x.image_id != first[0]) bad.push_back(x);
  ASSERT_FALSE(bad.empty());
  SegmentationRle rle;
  // The mask is consistent in itself, one background run of 9 for 3 x 3 pixels, so it is the
  // mismatch with the 60 x 80 image that fails. Only the last detection is changed; the others in
  // the batch could be evaluated.
  rle.size = {3, 3};
  rle.counts.value = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{9});
  bad.back().segmentation = Segmentation{rle};
  ThreadPool pool(2, [](std::size_t i) { return "ske-" + std::to_string(i); });
  // The same batch goes in twice, first through the pool and then sequentially. Had the first
  // attempt recorded its images, the second would report a repeat, so the equal texts also show
  // that the failure left no trace.
  auto r = ev.update_in_pool(pool, batch_of(bad));
  ASSERT_FALSE(r.ok());
  auto s = ev.update(batch_of(bad));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(r.error().text(), s.error().text());
  EXPECT_EQ(blob_of(ev), before);
  EXPECT_EQ(ev.images_seen(), 1u);
}

// A refused batch (repeated image, out of budget) leaves the evaluator's
// whole state as it was: its partial is byte for byte the same.
TEST(StreamingKinds, RefusedBatchesLeaveTheStateUnchanged) {
  const Data d = make_data(7);
  const OwnedEvaluateParams p = params_for(KernelKind::Segm, true);
  std::vector<std::int64_t> ids;
  for (const auto& x : d.dets) ids.push_back(x.image_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Four images give a and b two each at the least. The test needs a second image in a to repeat,
  // and a b that can be cut down to one image.
  ASSERT_GE(ids.size(), 4u);
  const std::vector<std::int64_t> a(ids.begin(), ids.begin() + 2), b(ids.begin() + 2, ids.end());

  // What the first batch and the whole run need.
  auto probe = *make_segm_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull);
  // A run with ample budget measures the exact use after each of the two batches. These figures
  // then serve as budgets and as expected values.
  ASSERT_TRUE(probe.update(batch_of(on_images(d, a))).ok());
  const std::uint64_t after_a = probe.memory_used_bytes();
  ASSERT_TRUE(probe.update(batch_of(on_images(d, b))).ok());
  const std::uint64_t after_b = probe.memory_used_bytes();
  // Makes sure that b costs something, so that after_b - 1 still has room for a. With 1000 bytes
  // after a and 3000 after b, the budgets tried are 2999 and 3000.
  ASSERT_GT(after_b, after_a);

  for (std::uint64_t budget : {after_b - 1, after_b}) {
    auto ev = *make_segm_evaluator(d.ds, p, ParityMode::Strict, budget);
    ASSERT_TRUE(ev.update(batch_of(on_images(d, a))).ok());
    const auto before = blob_of(ev);
    // b plus one image of a: refused as a repeat whatever the budget.
    auto repeat = on_images(d, b);
    auto again = on_images(d, {a[1]});
    // The repeated image goes in behind the first detection of b, so a new image stands before it
    // in the batch. An evaluator that recorded images as it went would already have changed when
    // it met the repeat.
    repeat.insert(repeat.begin() + 1, again.begin(), again.end());
    auto r = ev.update(batch_of(repeat));
    ASSERT_FALSE(r.ok());
    // The kind matters at the smaller budget, where b would not fit either: the repeat is
    // reported, not the lack of memory.
    EXPECT_EQ(r.error().kind(), EvalError::Kind::InvalidAnnotation);
    EXPECT_NE(r.error().text().find("image_id=" + std::to_string(a[1]) + " was already submitted"),
              std::string::npos);
    EXPECT_EQ(blob_of(ev), before);
    EXPECT_EQ(ev.memory_used_bytes(), after_a);
    // b alone: accepted at exactly the budget, refused one byte below.
    auto s = ev.update(batch_of(on_images(d, b)));
    // The limit is inclusive: use may equal the budget. The state is then also the same as that of
    // the probe, so the refused repeat has left nothing behind.
    if (budget == after_b) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(ev.memory_used_bytes(), budget);
      EXPECT_EQ(blob_of(ev), blob_of(probe));
    } else {
      ASSERT_FALSE(s.ok());
      const auto* ob = s.error().get_if<EvalError::OutOfBudget>();
      ASSERT_NE(ob, nullptr);
      // The error reports the use the batch would have led to, not the use before it, which is
      // still after_a.
      EXPECT_EQ(ob->used_bytes, after_b);
      EXPECT_EQ(ob->budget_bytes, budget);
      EXPECT_EQ(s.error().text(), "memory budget exceeded: used " + std::to_string(after_b) + " / budget " +
                                     std::to_string(budget) + " bytes");
      EXPECT_EQ(blob_of(ev), before);
      EXPECT_EQ(ev.images_seen(), a.size());
      // The refused images count as never submitted.
      auto rest = on_images(d, {b[0]});
      // One image of b must be accepted under a budget that b as a whole exceeds by a single byte.
      // Had the refusal marked its images as seen, this would fail as a repeat.
      EXPECT_TRUE(ev.update(batch_of(rest)).ok());
    }
  }
}

TEST(StreamingKinds, SoftWarningFiresOnceThroughTheHook) {
  const Data d = make_data(8);
  const OwnedEvaluateParams p = params_for(KernelKind::Bbox);
  auto probe = *make_bbox_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull);
  // Measures the use of the whole run, from which the budget below is derived.
  ASSERT_TRUE(probe.update(batch_of(d.dets)).ok());
  const std::uint64_t total = probe.memory_used_bytes();

  std::vector<std::int64_t> ids;
  for (const auto& x : d.dets) ids.push_back(x.image_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // A budget whose 0.8 is crossed half-way.
  auto ev = *make_bbox_evaluator(d.ds, p, ParityMode::Strict, total + total / 4);
  std::vector<SoftWarning> seen;
  // The hook is set before the first batch, since the warning comes just once. It stores what it
  // receives so that the fields can be compared with the evaluator's own figures.
  ev.set_soft_warn_hook([&](const SoftWarning& w) { seen.push_back(w); });
  int flagged = 0;
  for (std::int64_t id : ids) {
    auto s = ev.update(batch_of(on_images(d, {id})));
    ASSERT_TRUE(s.ok());
    // The flag in the result and the call of the hook belong to the same update: when the flag is
    // set, the hook has already run, and exactly once.
    if (s->soft_warn_triggered) {
      ++flagged;
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].used_bytes, ev.memory_used_bytes());
      EXPECT_EQ(seen[0].budget_bytes, total + total / 4);
      // With a total of 1000 bytes the budget is 1250 and 0.8 of it is 1000. The use must have
      // reached the threshold, and equality is enough.
      EXPECT_EQ(seen[0].threshold_bytes, soft_warn_threshold(total + total / 4, 0.8));
      EXPECT_GE(seen[0].used_bytes, seen[0].threshold_bytes);
      EXPECT_EQ(seen[0].message, "evaluation memory use crossed the soft-warn threshold of memory_budget_bytes (" +
                                     std::to_string(ev.memory_used_bytes()) + " bytes used)");
    }
  }
  EXPECT_EQ(flagged, 1);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(ev.soft_warn_triggered());

  // Budget 0: a batch without cells (an unknown image, which corrected
  // parity takes) is accepted and warns.
  auto zero = *make_bbox_evaluator(d.ds, p, ParityMode::Corrected, 0);
  // The threshold of a zero budget is 0, and a use of 0 already reaches it. So the first accepted
  // batch warns, although it stores no cell.
  int calls = 0;
  zero.set_soft_warn_hook([&](const SoftWarning& w) {
    ++calls;
    EXPECT_EQ(w.used_bytes, 0u);
  });
  CocoDetection unknown = d.dets.front();
  unknown.image_id = 123456;
  auto s = zero.update(batch_of({unknown}));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->soft_warn_triggered);
  EXPECT_EQ(s->new_cells, 0u);
  EXPECT_EQ(calls, 1);
  // An image of the dataset needs cells, which a zero budget cannot hold. A refused batch does not
  // call the hook, so the count stays at 1.
  auto refused = zero.update(batch_of(on_images(d, {ids[0]})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(calls, 1);
}

// The finalize variants' cell list is the one-shot grid of the submitted
// detections, slot for slot; building it leaves the evaluator usable.
TEST(StreamingKinds, GtOnlyCellsAreTheOneShotGrid) {
  const Data d = make_data(9);
  const OwnedEvaluateParams p = params_for(KernelKind::Boundary);
  auto ev = *make_boundary_evaluator(d.ds, p, ParityMode::Corrected, 8589934592ull, RATIO);
  std::vector<std::int64_t> ids;
  for (const auto& x : d.dets) ids.push_back(x.image_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::vector<std::int64_t> half(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2));
  ASSERT_TRUE(ev.update(batch_of(on_images(d, half))).ok());

  // Compares the evaluator, at any point of its run, with a one-shot evaluation of the detections
  // submitted so far. That evaluation covers all images of the dataset, so for images not yet
  // submitted the evaluator has to build cells from the ground truths alone.
  auto check = [&](const std::vector<std::int64_t>& submitted) {
    const EvalGrid want =
        *evaluate_boundary(nullptr, d.ds, batch_of(on_images(d, submitted)), p.view(), ParityMode::Corrected, RATIO);
    auto list = ev.gt_only_cells();
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_EQ(list->size(), want.n_slots());
    // A pair is one category and one image with something to evaluate, and it has one cell for
    // each area range. The list has more slots than cells where pairs are empty.
    EXPECT_EQ(list->n_cells(), want.n_pairs() * want.n_area_ranges());
    for (std::size_t k = 0; k < want.n_categories(); ++k)
      for (std::size_t a = 0; a < want.n_area_ranges(); ++a)
        for (std::size_t i = 0; i < want.n_images(); ++i) {
          const PerImageEval* x = list->cell(k, a, i);
          const PerImageEval* y = want.cell(k, a, i);
          // Empty slots must be empty on both sides. The contents are compared only where a cell
          // exists, as the null pointer cannot be followed.
          ASSERT_EQ(x == nullptr, y == nullptr) << k << " " << a << " " << i;
          if (x) {
            EXPECT_EQ(*x, *y);
          }
        }
    // A second list must equal the first: building one may not store the filled-in cells or count
    // their images as seen, or the later update with those images would be refused.
    auto again = ev.gt_only_cells();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *list);
    // Three routes must meet: the summary from the list, the one computed inside the evaluator
    // without a list, and the one-shot summary.
    auto from_list = ev.accumulate_and_summarize(*list);
    auto in_place = ev.accumulate_and_summarize();
    ASSERT_TRUE(from_list.ok() && in_place.ok());
    expect_same(from_list->first, in_place->first, "list vs in place");
    expect_same(from_list->first, one_shot_summary(want, p, ParityMode::Corrected, false), "list vs one-shot");
  };
  check(half);
  // Further batches are still accepted; the rest of the images then come
  // from their batches.
  const std::vector<std::int64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2), ids.end());
  ASSERT_TRUE(ev.update(batch_of(on_images(d, rest))).ok());
  check(ids);
}

// Three ranks of each mask kind, merged in every order, finalize to the
// summary of one evaluator; the blob of one kind is refused by another.
TEST(StreamingKinds, MaskRanksMergeInEveryOrder) {
  const Data d = make_data(10);
  // The boundary evaluators and the one-shot grid both use a ratio of 0.02, while the merge
  // request below names 0.3. The results can agree only if the merged evaluator takes its ratio
  // from the partials.
  for (KernelKind kind : {KernelKind::Segm, KernelKind::Boundary}) {
    for (bool retain : {false, true}) {
      const OwnedEvaluateParams p = params_for(kind, retain);
      const bool segm = kind == KernelKind::Segm;
      const EvalGrid grid = segm ? *evaluate_segm(nullptr, d.ds, batch_of(d.dets), p.view(), ParityMode::Strict)
                                 : *evaluate_boundary(nullptr, d.ds, batch_of(d.dets), p.view(), ParityMode::Strict,
                                                           0.02);
      const Summary want = one_shot_summary(grid, p, ParityMode::Strict, false);
      std::vector<std::vector<std::uint8_t>> blobs;
      for (std::uint32_t r = 0; r < 3; ++r) {
        DetectionList part;
        for (const auto& x : d.dets)
          if (static_cast<std::uint64_t>(x.image_id) % 3 == r) part.push_back(x);
        // The two branches use different evaluator types, so a lambda called on the spot lets each
        // end in the same type, the bytes. The rank has to be set before the first update with
        // detections.
        auto blob = [&]() -> std::vector<std::uint8_t> {
          if (segm) {
            auto ev = *SegmStreamingEvaluator::with_rank(
                *make_segm_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull), r);
            EXPECT_TRUE(ev.update(batch_of(part)).ok());
            return *std::move(ev).to_partial();
          }
          auto ev = *BoundaryStreamingEvaluator::with_rank(
              *make_boundary_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull, 0.02), r);
          EXPECT_TRUE(ev.update(batch_of(part)).ok());
          return *std::move(ev).to_partial();
        }();
        blobs.push_back(std::move(blob));
      }
      // next_permutation has to start from the sorted order to reach all six; it returns false
      // after the last one and so ends the loop.
      std::vector<int> order = {0, 1, 2};
      do {
        InstanceMergeRequest req{{}, std::string(kernel_kind_name(kind)), d.ds, {}};
        // The blobs are copied, as every order needs them again.
        for (int j : order) req.partials.push_back(blobs[j]);
        req.parity_mode = ParityMode::Strict;
        req.retain_iou = retain;
        req.memory_budget_bytes = 1;  // a merge charges nothing
        req.dilation_ratio = 0.3;     // compared with nothing
        auto m = merge_instance_partials_core(std::move(req));
        ASSERT_TRUE(m.ok()) << m.error().text();
        // The merge returns a variant, and the index of its alternative must equal the numeric
        // value of the kind. Reordering either the enum or the alternatives alone breaks this.
        ASSERT_EQ(m->index(), static_cast<std::size_t>(kind));
        // finalize consumes the evaluator, so the variant is moved into visit and the lambda
        // passes the evaluator on as an rvalue.
        auto s = std::visit([](auto&& ev) { return std::move(ev).finalize(); }, std::move(*m));
        ASSERT_TRUE(s.ok());
        expect_same(*s, want, kernel_kind_name(kind).data());
      } while (std::next_permutation(order.begin(), order.end()));
      // Ranks 0 and 2 only: the images of rank 1 are evaluated without
      // detections by the merged evaluator (at its own dilation ratio).
      InstanceMergeRequest two{{blobs[2], blobs[0]}, std::string(kernel_kind_name(kind)), d.ds, {}};
      two.parity_mode = ParityMode::Strict;
      two.retain_iou = retain;
      auto m = merge_instance_partials_core(std::move(two));
      ASSERT_TRUE(m.ok());
      DetectionList kept;
      for (const auto& x : d.dets)
        if (static_cast<std::uint64_t>(x.image_id) % 3 != 1) kept.push_back(x);
      const EvalGrid g2 = segm ? *evaluate_segm(nullptr, d.ds, batch_of(kept), p.view(), ParityMode::Strict)
                               : *evaluate_boundary(nullptr, d.ds, batch_of(kept), p.view(), ParityMode::Strict, 0.02);
      auto s2 = std::visit([](auto&& ev) { return std::move(ev).finalize(); }, std::move(*m));
      ASSERT_TRUE(s2.ok());
      expect_same(*s2, one_shot_summary(g2, p, ParityMode::Strict, false), "two ranks");
      // A segm blob is refused by a boundary merge and conversely.
      InstanceMergeRequest other{{blobs[0]}, segm ? "boundary" : "segm", d.ds, {}};
      // Parity and retention match the blob, so the kind is the one setting of the request that
      // differs, and the error must name it.
      other.parity_mode = ParityMode::Strict;
      other.retain_iou = retain;
      auto bad = merge_instance_partials_core(std::move(other));
      ASSERT_FALSE(bad.ok());
      EXPECT_EQ(bad.error().text(), std::string("partial wire format rejected: kernel_kind mismatch: expected ") +
                                       (segm ? "iou_type 'boundary', got 'segm'" : "iou_type 'segm', got 'boundary'"));
    }
  }
}

// A blob of a cached evaluator merges into a plain merge of its kind.
TEST(StreamingKinds, CachedBlobsMergeAsTheirKind) {
  const Data d = make_data(11);
  const OwnedEvaluateParams p = params_for(KernelKind::Segm);
  // Both evaluators get rank 4, the same data and the same settings, so the cache is the only
  // difference between them. Equal bytes then show that the cache leaves no mark in the blob.
  auto cached = *make_segm_cached_evaluator(d.ds, p, ParityMode::Corrected, 8589934592ull,
                                            std::make_shared<SegmGtCache>(), 4);
  EXPECT_EQ(cached.rank_id(), 4u);
  ASSERT_TRUE(cached.update(batch_of(d.dets)).ok());
  auto plain = *SegmStreamingEvaluator::with_rank(*make_segm_evaluator(d.ds, p, ParityMode::Corrected, 8589934592ull), 4);
  ASSERT_TRUE(plain.update(batch_of(d.dets)).ok());
  // The blob is taken from a copy, so cached is still whole when it is finalized at the end as the
  // reference for the merge.
  const auto blob = blob_of(cached);
  EXPECT_EQ(blob, blob_of(plain));
  InstanceMergeRequest req{{blob}, "segm", d.ds, {}};
  auto m = merge_instance_partials_core(std::move(req));
  ASSERT_TRUE(m.ok()) << m.error().text();
  // std::get throws if the merge returned another kind, so this also checks the type of the
  // evaluator.
  auto s = std::get<SegmStreamingEvaluator>(std::move(*m)).finalize();
  ASSERT_TRUE(s.ok());
  expect_same(*s, *std::move(cached).finalize(), "cached");
  // Without a cache the cached builder still evaluates.
  auto none = make_boundary_cached_evaluator(d.ds, params_for(KernelKind::Boundary), ParityMode::Strict, 1 << 20,
                                             nullptr, RATIO, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->update(batch_of(d.dets)).ok());
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

// A batch grid of other axes is refused, not silently dropped.
TEST(StreamingKinds, ForeignGridAxesAreRefused) {
  const Data d = make_data(12);
  auto ev = *make_bbox_evaluator(d.ds, params_for(KernelKind::Bbox), ParityMode::Strict, 8589934592ull);
  // Four area ranges and ten images fit the evaluator, so the one category against its two is the
  // only axis that differs.
  EvalGrid other = EvalGridBuilder(1, 4, d.ds.images().size(), false, false).finish();
  std::unordered_set<std::int64_t, IdHash> ids = {d.dets.front().image_id};
  // append_cells takes a grid that was evaluated elsewhere, so the axes have to be checked at this
  // point. A refusal must also leave the image uncounted, as the last check shows.
  auto r = ev.append_cells(batch_of({d.dets.front()}), ids, std::move(other));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::DimensionMismatch);
  EXPECT_EQ(r.error().text(), "dimension mismatch: batch grid of 1 categories, 4 area ranges and 10 images does not "
                             "match the evaluator's 2, 4 and 10");
  EXPECT_EQ(ev.images_seen(), 0u);
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

TEST(StreamingKinds, IndexAndCounters) {
  std::vector<ImageMeta> images = {{3, 10, 10, std::nullopt}, {-5, 10, 10, std::nullopt}, {1, 10, 10, std::nullopt}};
  auto ds = *Dataset::from_parts(images, {}, {CategoryMeta{9, "x", std::nullopt}, CategoryMeta{4, "y", std::nullopt}});
  OwnedEvaluateParams p = params_for(KernelKind::Bbox);
  // Positions follow ascending ids, not the input order: images 3, -5, 1 get 2, 0, 1, and
  // categories 9, 4 get 1, 0.
  const StreamingIndex idx = build_image_index(ds, p);
  EXPECT_EQ(idx.image_index.at(-5), 0u);
  EXPECT_EQ(idx.image_index.at(1), 1u);
  EXPECT_EQ(idx.image_index.at(3), 2u);
  EXPECT_EQ(idx.category_index.at(4), 0u);
  EXPECT_EQ(idx.category_index.at(9), 1u);
  EXPECT_EQ(idx.n_categories, 2u);
  // Without categories everything falls into one pooled category, so the count is 1 and there is
  // no id left to look up.
  p.use_cats = false;
  const StreamingIndex pooled = build_image_index(ds, p);
  EXPECT_EQ(pooled.n_categories, 1u);
  EXPECT_TRUE(pooled.category_index.empty());

  // Empty batches count nothing and leave the rank open.
  auto ev = *make_bbox_evaluator(ds, params_for(KernelKind::Bbox), ParityMode::Strict, 0);
  // The counters are unsigned, so a sum of 0 checks them all in one line.
  EXPECT_EQ(ev.images_seen() + ev.detections_seen() + ev.memory_used_bytes(), 0u);
  auto s = ev.update(CocoDetections());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->new_detections + s->new_images + s->new_cells, 0u);
  EXPECT_TRUE(s->soft_warn_triggered);  // the threshold of a zero budget is 0
  // The second empty batch reaches the threshold just as the first did, but the warning has
  // already been given.
  EXPECT_FALSE(ev.update(CocoDetections())->soft_warn_triggered);
  // The evaluator has taken two updates by now, and a rank can still be set because they held no
  // detections.
  auto ranked = BboxStreamingEvaluator::with_rank(std::move(ev), 7);
  ASSERT_TRUE(ranked.ok());
  EXPECT_EQ(ranked->rank_id(), 7u);
  // Without retain_iou nothing is retained, whatever the batches hold.
  const Data d = make_data(13);
  auto plain = *make_segm_evaluator(d.ds, params_for(KernelKind::Segm), ParityMode::Strict, 8589934592ull);
  ASSERT_TRUE(plain.update(batch_of(d.dets)).ok());
  EXPECT_FALSE(plain.retained_ious().has_value());
  EXPECT_TRUE(plain.cell_meta().empty());
  EXPECT_TRUE(plain.retained_detections().empty());
  auto kept = *make_segm_evaluator(d.ds, params_for(KernelKind::Segm, true), ParityMode::Strict, 8589934592ull);
  ASSERT_TRUE(kept.update(batch_of(d.dets)).ok());
  ASSERT_TRUE(kept.retained_ious().has_value());
  EXPECT_FALSE(kept.retained_ious()->empty());
  // Each stored cell has its own metadata entry, so the two containers must have the same size.
  EXPECT_EQ(kept.cell_meta().size(), kept.cells().size());
  EXPECT_EQ(kept.retained_detections().size(), d.dets.size());
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

// With retain_iou the store keeps the one-shot grid's metadata and matrices
// for every submitted image, whichever batch and pool brought them.
TEST(StreamingKinds, RetainedStateIsTheOneShotGrids) {
  const Data d = make_data(14);
  for (KernelKind kind : {KernelKind::Segm, KernelKind::Keypoints}) {
    const OwnedEvaluateParams p = params_for(kind, true);
    const EvalGrid want = kind == KernelKind::Segm
                              ? *evaluate_segm(nullptr, d.ds, batch_of(d.dets), p.view(), ParityMode::Strict)
                              : *evaluate_keypoints(nullptr, d.ds, batch_of(d.dets), p.view(), ParityMode::Strict,
                                                         no_sigmas());
    ThreadPool pool(3, [](std::size_t i) { return "skr-" + std::to_string(i); });
    std::mt19937_64 rng(3);
    // Generic because the two kinds have different evaluator types. An ASSERT that fails in here
    // leaves the lambda but not the test.
    auto check = [&](const auto& ev) {
      ASSERT_EQ(ev.cells().size(), want.n_pairs() * want.n_area_ranges());
      ASSERT_EQ(ev.cell_meta().size(), ev.cells().size());
      // Goes from the metadata to the cells and looks up each key in both the store and the
      // one-shot grid. As the sizes were compared first, a cell without metadata cannot go
      // unnoticed.
      for (const auto& [key, meta] : ev.cell_meta()) {
        const CellMeta* m = want.meta(key.k, key.a, key.i);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(meta, *m);
        const auto& cells = ev.cells();
        auto c = std::find_if(cells.begin(), cells.end(), [&](const auto& e) { return e.first == key; });
        ASSERT_NE(c, cells.end());
        EXPECT_EQ(c->second, *want.cell(key.k, key.a, key.i));
      }
      // There is one matrix for each pair of category and image, shared by its area ranges, so the
      // count is n_pairs without the factor used for the cells.
      ASSERT_EQ(ev.retained_ious()->size(), want.n_pairs());
      for (const auto& [key, m] : *ev.retained_ious()) EXPECT_EQ(m, *want.retained_iou(key.k, key.i));
      EXPECT_EQ(ev.retained_detections().size(), d.dets.size());
    };
    // Every dataset image is submitted, in random batches.
    std::vector<std::int64_t> all;
    for (const auto& im : d.ds.images()) all.push_back(im.id);
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<std::vector<std::int64_t>> splits;
    // Ten images in steps of three give batches of 3, 3, 3 and 1.
    for (std::size_t j = 0; j < all.size(); j += 3)
      splits.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(j),
                          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), j + 3)));
    // The evaluators have different types, so each branch builds, feeds and checks its own.
    if (kind == KernelKind::Segm) {
      auto ev = *make_segm_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull);
      for (const auto& ids : splits) ASSERT_TRUE(ev.update_in_pool(pool, batch_of(on_images(d, ids))).ok());
      check(ev);
    } else {
      auto ev = *make_keypoints_evaluator(d.ds, p, ParityMode::Strict, 8589934592ull, {});
      for (const auto& ids : splits) ASSERT_TRUE(ev.update_in_pool(pool, batch_of(on_images(d, ids))).ok());
      check(ev);
    }
  }
}

}  // namespace
}  // namespace tolmark
