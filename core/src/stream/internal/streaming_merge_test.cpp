/*
 * Checks that merging partial blobs gives the same summary as evaluating everything at once. Each
 * merge test builds a seeded dataset, computes the wanted summary with the one-shot kernel, feeds
 * disjoint sets of images to two evaluators, serializes both and merges the blobs through
 * merge_instance_partials_core. The request must repeat the kind, parity and detection cap the
 * blobs were written with, and the keypoint test also changes these to see the merge refused.
 */
#include "core/src/stream/internal/streaming_merge.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/src/evaluate/entry.hpp"
#include "core/src/stream/internal/streaming_test_data.hpp"

namespace tolmark {
namespace {

using namespace stream_test;

// Builds 8 images with two objects each and appends one detection per object to dets, 16 in all.
// Every detection copies its object's box and jitters its keypoints, so matches are likely but not
// perfect. The fixed seed makes each run draw the same data.
Dataset keypoint_dataset(std::vector<DetectionInput>& dets) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ImageMeta> images;
  std::vector<CocoAnnotation> anns;
  std::int64_t next = 1;
  for (std::int64_t im = 1; im <= 8; ++im) {
    images.push_back(ImageMeta{im, 640, 480, std::nullopt});
    for (int g = 0; g < 2; ++g) {
      CocoAnnotation a;
      a.id = next++;
      a.image_id = im;
      a.category_id = 1;
      const double x = u(rng) * 300, y = u(rng) * 200, w = 60 + 100 * u(rng), h = 80 + 100 * u(rng);
      a.bbox = {x, y, w, h};
      a.area = w * h;
      const std::vector<double> kp = add_keypoints(a, rng, u);
      anns.push_back(a);
      DetectionInput d;
      // Ids follow the position in dets, 1 to 16, and are set here so that a detection keeps its
      // id when the list is later split between ranks.
      d.id = static_cast<std::int64_t>(dets.size() + 1);
      d.image_id = im;
      d.category_id = 1;
      d.score = u(rng);
      d.bbox = a.bbox;
      d.keypoints = jittered_keypoints(kp, 8, rng, u);
      dets.push_back(d);
    }
  }
  auto ds = Dataset::from_parts(std::move(images), std::move(anns), {CategoryMeta{1, "person", std::nullopt}});
  EXPECT_TRUE(ds.ok());
  return std::move(ds).value();
}

// Both requests have an empty list of partials, yet the first is refused for its kind name, which
// fixes the order of the two checks. The empty dataset does not matter, as neither request gets as
// far as building an evaluator.
TEST(InstanceMergeCore, KindIsCheckedFirst) {
  InstanceMergeRequest r{{}, "BBOX", *Dataset::from_parts({}, {}, {}), {}};
  auto m = merge_instance_partials_core(std::move(r));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(),
            "invalid config: invalid iou_type BBOX; expected 'bbox', 'segm', 'boundary', or 'keypoints'");
  // Then the list: no partials is nothing to merge.
  InstanceMergeRequest e{{}, "bbox", *Dataset::from_parts({}, {}, {}), {}};
  auto none = merge_instance_partials_core(std::move(e));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "invalid config: merge_instance_partials got no partials: there is nothing to merge; pass the blob of "
            "every rank");
}

TEST(InstanceMergeCore, KeypointRanksMergeToOneEvaluator) {
  std::vector<DetectionInput> dets;
  const Dataset ds = keypoint_dataset(dets);
  // The cap of 20 goes into every evaluator of this test and must be repeated in the merge
  // request, whose default is 100.
  const OwnedEvaluateParams p = merge_params(KernelKind::Keypoints, 20, true, false);
  // One evaluator fed everything.
  auto whole = make_keypoints_evaluator(ds, p, ParityMode::Strict, 8589934592ull, {});
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole->update(validated(dets)).ok());
  auto want = whole->accumulate_and_summarize();
  ASSERT_TRUE(want.ok()) << want.error().text();
  ASSERT_EQ(want->first.lines.size(), 10u);
  // A score above zero shows that some detections matched, so the comparisons below are not
  // between empty results.
  EXPECT_GT(want->first.lines[0].value, 0.0);
  EXPECT_EQ(want->second.precision.shape.back(), 3u);  // the [1, 10, 100] accumulation is returned

  // The one-shot kernel agrees.
  static const SigmaTable none;
  auto grid = evaluate_keypoints(nullptr, ds, validated(dets), p.view(), ParityMode::Strict, none);
  ASSERT_TRUE(grid.ok());
  ASSERT_EQ(grid->n_images(), 8u);
  expect_same(one_shot_summary(*grid, p, ParityMode::Strict, true), want->first, "one-shot");

  std::vector<std::vector<std::uint8_t>> blobs;
  for (int r = 0; r < 2; ++r) {
    std::vector<DetectionInput> part;
    // Splits by parity of the image id: rank 0 takes images 2, 4, 6 and 8, rank 1 takes 1, 3, 5
    // and 7. No image is shared, as the detections of one image must stay with one evaluator.
    for (const auto& d : dets)
      if (d.image_id % 2 == r) part.push_back(d);
    auto ev = make_keypoints_evaluator(ds, p, ParityMode::Strict, 8589934592ull, {});
    ASSERT_TRUE(ev->update(validated(part)).ok());
    // Writing the partial consumes the evaluator, hence the move; the blob is all that remains of
    // the rank.
    blobs.push_back(*std::move(ev).value().to_partial());
  }
  // The blobs are copied into each request, because the merge moves them out and the refusals
  // below need them again.
  InstanceMergeRequest req{blobs, "keypoints", ds, {}};
  req.max_dets_per_image = 20;
  req.parity_mode = ParityMode::Strict;
  auto merged = merge_instance_partials_core(std::move(req));
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  auto s = std::move(std::get<KeypointsStreamingEvaluator>(*merged)).finalize();
  ASSERT_TRUE(s.ok());
  expect_same(*s, want->first, "merged");

  // The same blobs refused by a merge of another kind, parity or cap.
  InstanceMergeRequest bbox{blobs, "bbox", ds, {}};
  // The cap stays at 100 here and so differs from the blobs too; the error expected is still the
  // kernel mismatch, so the kind is compared before the cap.
  bbox.parity_mode = ParityMode::Strict;
  auto r = merge_instance_partials_core(std::move(bbox));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().partial_wire_error<PartialWireError>()->kind(), PartialWireError::Kind::KernelMismatch);
  InstanceMergeRequest corrected{blobs, "keypoints", ds, {}};
  // With the cap set to 20, parity is the only difference left: the request default is Corrected
  // while the blobs were written under Strict.
  corrected.max_dets_per_image = 20;
  r = merge_instance_partials_core(std::move(corrected));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().partial_wire_error<PartialWireError>()->kind(), PartialWireError::Kind::ParityMismatch);
  InstanceMergeRequest cap{blobs, "keypoints", ds, {}};
  cap.parity_mode = ParityMode::Strict;
  r = merge_instance_partials_core(std::move(cap));  // 100, not 20
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::PartialParamsMismatch);
}

// Cells of 700 detections (16 KB of values each, past the first arena chunks
// of the batch grids) kept by the store, written to partial blobs, merged
// and summarized as the one-shot kernel does.
TEST(InstanceMergeCore, DenseCellsSurviveTheStoreAndThePartialBlobs) {
  // One object and 700 detections per image, all in one category, so each image puts its whole
  // load into a single cell per area range.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ImageMeta> images;
  std::vector<CocoAnnotation> anns;
  std::vector<DetectionInput> dets;
  for (std::int64_t im = 1; im <= 4; ++im) {
    images.push_back(ImageMeta{im, 640, 480, std::nullopt});
    CocoAnnotation a;
    a.id = im;
    a.image_id = im;
    a.category_id = 1;
    a.bbox = {100, 100, 80, 60};
    a.area = 4800;
    anns.push_back(a);
    for (int d = 0; d < 700; ++d) {
      DetectionInput di;
      di.image_id = im;
      di.category_id = 1;
      // Rounding to steps of 1/50 leaves at most 51 distinct scores for 700 detections, so ties
      // are certain and their order has to survive the store and the blobs.
      di.score = std::round(u(rng) * 50) / 50;  // ties on purpose
      // The factor is the full width of the shift: 4 moves a box by up to 2 pixels, 300 by up to
      // 150, which gives a mix of close hits and misses.
      const double j = d % 5 == 0 ? 4 : 300;  // a fifth near the ground truth
      di.bbox = {100 + j * (u(rng) - 0.5), 100 + j * (u(rng) - 0.5), 80, 60};
      dets.push_back(di);
    }
  }
  auto ds = Dataset::from_parts(std::move(images), std::move(anns), {CategoryMeta{1, "a", std::nullopt}});
  ASSERT_TRUE(ds.ok());
  // A cap of 1000 lies above the 700 detections of a cell, so none is cut and the cells keep their
  // full size.
  const OwnedEvaluateParams p = merge_params(KernelKind::Bbox, 1000, true, false);
  auto grid = evaluate_bbox(nullptr, *ds, validated(dets), p.view(), ParityMode::Strict);
  ASSERT_TRUE(grid.ok());
  ASSERT_EQ(grid->cell(0, 0, 0)->n_dets(), 700u);
  const Summary want = one_shot_summary(*grid, p, ParityMode::Strict, false);

  std::vector<std::vector<std::uint8_t>> blobs;
  for (int r = 0; r < 2; ++r) {
    auto ev = make_bbox_evaluator(*ds, p, ParityMode::Strict, 8589934592ull, {});
    ASSERT_TRUE(ev.ok());
    // Rank 0 submits images 1 and 3, rank 1 images 2 and 4, one whole image per update, so a store
    // is filled over several calls before it is serialized.
    for (std::int64_t im = 1 + r; im <= 4; im += 2) {
      std::vector<DetectionInput> batch;
      for (const auto& d : dets)
        if (d.image_id == im) batch.push_back(d);
      ASSERT_TRUE(ev->update(validated(batch)).ok());
    }
    blobs.push_back(*std::move(ev).value().to_partial());
  }
  InstanceMergeRequest req{blobs, "bbox", *ds, {}};
  // Has to equal the cap used for the blobs; the default of 100 would make the merge refuse them.
  req.max_dets_per_image = 1000;
  req.parity_mode = ParityMode::Strict;
  auto merged = merge_instance_partials_core(std::move(req));
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  auto s = std::move(std::get<BboxStreamingEvaluator>(*merged)).finalize();
  ASSERT_TRUE(s.ok());
  expect_same(*s, want, "merged");
}

}  // namespace
}  // namespace tolmark
