/*
 * Checks that evaluating one streamed batch gives the cells a whole evaluation gives for that
 * batch's images, and that a context kept between batches changes nothing in the result. The batch
 * function is called in two forms: one builds its own context, the other takes a
 * StreamingBatchContext that is bound to a batch, unbound, and rebuilt when the dataset, the
 * parity or a tested parameter changes. The tests compare such contexts field by field with fresh
 * ones, then compare the grids they lead to, with and without a thread pool. The last test moves
 * retained records out of a grid and looks at what stays behind.
 */
#include "core/src/evaluate/internal/streaming_cells.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/internal/evaluate.hpp"
#include "core/src/evaluate/internal/kinds.hpp"
#include "core/src/evaluate/internal/pair.hpp"

namespace tolmark {
namespace {

// A box is x, y, width, height, so the area is the product of the last two: {5, 5, 10, 10} has
// area 100. The category is fixed at 1, so a dataset that takes these annotations must have
// category 1.
CocoAnnotation box_gt(std::int64_t id, std::int64_t img, Bbox b) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = img;
  a.category_id = 1;
  a.bbox = b;
  a.area = b[2] * b[3];
  return a;
}
CocoDetection box_dt(std::int64_t id, std::int64_t img, Bbox b, double score) {
  CocoDetection d;
  d.id = id;
  d.image_id = img;
  d.category_id = 1;
  d.bbox = b;
  d.area = b[2] * b[3];
  d.score = score;
  return d;
}

// The dataset lists its images in descending id order while the grid's image axis ascends, so a
// slot taken from list order would be wrong for images 10 and 30. The result must not depend on
// whether a pool is given.
TEST(StreamingCells, OnlyTheBatchImagesAreEvaluatedAtTheirDatasetSlots) {
  std::vector<ImageMeta> images(3);
  for (int i = 0; i < 3; ++i) images[static_cast<std::size_t>(i)].id = 30 - 10 * i;  // 30, 20, 10
  std::vector<CategoryMeta> cats(1);
  cats[0].id = 1;
  std::vector<CocoAnnotation> anns = {box_gt(1, 10, {0, 0, 10, 10}), box_gt(2, 20, {0, 0, 10, 10}),
                                      box_gt(3, 30, {0, 0, 10, 10})};
  Dataset ds = Dataset::from_parts(images, anns, cats).value();
  CocoDetections batch({box_dt(1, 20, {0, 0, 10, 10}, 0.9), box_dt(2, 99, {0, 0, 10, 10}, 0.5)});
  OwnedEvaluateParams p;
  p.iou_thresholds.assign(default_iou_thresholds().begin(), default_iou_thresholds().end());
  p.area_ranges = default_area_ranges();
  // Image 99 is not in the dataset and 20 is named twice. The unknown id must get no slot and the
  // repeated one must not be evaluated again, which is why three entries lead to a single pair.
  const std::int64_t ids[] = {20, 99, 20};
  ThreadPool pool(3, [](std::size_t i) { return "st-" + std::to_string(i); });
  for (ThreadPool* pl : {static_cast<ThreadPool*>(nullptr), &pool}) {
    auto g = evaluate_streaming_batch(pl, ds, batch, p, ParityMode::Strict, BboxKind{}, ids).value();
    EXPECT_EQ(g.n_images(), 3u);
    EXPECT_EQ(g.n_pairs(), 1u);
    // Image 20 sits at position 1 of the ascending axis 10, 20, 30.
    ASSERT_NE(g.cell(0, 0, 1), nullptr);
    // Images 10 and 30 have ground truth but are not in the batch. Their cells must be absent, not
    // filled with missed ground truths, since another batch may still bring their detections.
    EXPECT_EQ(g.cell(0, 0, 0), nullptr);
    EXPECT_EQ(g.cell(0, 0, 2), nullptr);
    // The same cells as the whole evaluation has for that image.
    auto full = evaluate_bbox(nullptr, ds, batch, p.view(), ParityMode::Strict).value();
    EXPECT_EQ(*g.cell(0, 0, 1), *full.cell(0, 0, 1));
  }
  // An empty batch of no images evaluates nothing.
  auto none = evaluate_streaming_batch(nullptr, ds, CocoDetections(), p, ParityMode::Strict, BboxKind{}, {}).value();
  EXPECT_EQ(none.n_pairs(), 0u);
}

// A context taken from the cache must equal one built afresh for the same
// inputs, field by field.
void expect_same_context(const EvalContext& got, const EvalContext& want, const std::string& what) {
  // Puts the step's name into the message of a failure below, as the same checks run for many
  // steps.
  SCOPED_TRACE(what);
  EXPECT_EQ(got.dataset, want.dataset);
  EXPECT_EQ(got.detections, want.detections);
  // Comparing data pointers asks for the same storage, not just equal thresholds. Both contexts
  // must therefore be made from one parameter view, and a kept context must point at the
  // parameters of the current call, not at those it was built with.
  EXPECT_EQ(got.params.iou_thresholds.data(), want.params.iou_thresholds.data());
  EXPECT_EQ(got.params.iou_thresholds.size(), want.params.iou_thresholds.size());
  EXPECT_EQ(got.params.area_ranges.data(), want.params.area_ranges.data());
  EXPECT_EQ(got.params.area_ranges.size(), want.params.area_ranges.size());
  EXPECT_EQ(got.params.max_dets_per_image, want.params.max_dets_per_image);
  EXPECT_EQ(got.params.use_cats, want.params.use_cats);
  EXPECT_EQ(got.params.retain_iou, want.params.retain_iou);
  EXPECT_EQ(got.params.retain_meta, want.params.retain_meta);
  EXPECT_EQ(got.parity, want.parity);
  EXPECT_EQ(got.image_ids, want.image_ids);
  EXPECT_EQ(got.image_records, want.image_records);
  EXPECT_EQ(got.categories, want.categories);
  EXPECT_EQ(got.category_ids, want.category_ids);
  EXPECT_EQ(got.known_category_ids, want.known_category_ids);
  EXPECT_EQ(got.federated, want.federated);
  EXPECT_EQ(got.strict_area_filter, want.strict_area_filter);
  EXPECT_EQ(got.meta_retained, want.meta_retained);
}

// Each step binds one cache to new inputs and states whether that must rebuild the context. The
// steps run in order and each verdict depends on the step before it, so moving or inserting one
// can change the expected values after it.
TEST(StreamingCells, KeptBatchContextEqualsAFreshOneWhateverChanges) {
  // Two federated datasets of other image and category axes, and a plain one.
  const char* lvis_a =
      R"({"images":[{"id":30,"width":9,"height":9,"neg_category_ids":[2],"not_exhaustive_category_ids":[]},)"
      R"({"id":10,"width":9,"height":9,"neg_category_ids":[],"not_exhaustive_category_ids":[1]}],)"
      R"("categories":[{"id":2,"name":"b","frequency":"r"},{"id":1,"name":"a","frequency":"f"}],)"
      R"("annotations":[{"id":1,"image_id":10,"category_id":1,"bbox":[0,0,4,4],"area":16,"iscrowd":0}]})";
  const char* lvis_b =
      R"({"images":[{"id":5,"width":9,"height":9,"neg_category_ids":[7],"not_exhaustive_category_ids":[]}],)"
      R"("categories":[{"id":7,"name":"c","frequency":"c"}],"annotations":[]})";
  const Dataset a = Dataset::from_lvis_json(lvis_a).value();
  const Dataset b = Dataset::from_lvis_json(lvis_b).value();
  const Dataset a_copy = a;  // shares a's lists
  std::vector<ImageMeta> images(2);
  images[0].id = 30;
  images[1].id = 10;
  const Dataset plain = Dataset::from_parts(images, {}, {CategoryMeta{1, "a", std::nullopt}}).value();
  const CocoDetections d1({box_dt(1, 10, {0, 0, 4, 4}, 0.9)}), d2;

  OwnedEvaluateParams base;
  base.iou_thresholds.assign(default_iou_thresholds().begin(), default_iou_thresholds().end());
  base.area_ranges = default_area_ranges();
  OwnedEvaluateParams pooled = base, retained = base, two_ranges = base, capped = base;
  pooled.use_cats = false;
  retained.retain_iou = true;
  // Changes the number of area ranges while the thresholds stay as they are, so the cache has to
  // notice a change of shape in this list alone.
  two_ranges.area_ranges.resize(2);
  capped.max_dets_per_image = 3;

  struct Step {
    const char* what;
    const Dataset& ds;
    const CocoDetections& dets;
    const OwnedEvaluateParams& p;
    ParityMode parity;
    bool rebuilds;
  };
  // The step with equal parameters binds its reference member to a temporary. Brace initialization
  // of an aggregate extends that temporary's life to that of the array, so the reference stays
  // valid in the loop. Going back to the first inputs is expected to rebuild, because the cache
  // holds just the latest context, not one for each set of inputs.
  const Step steps[] = {
      {"first batch", a, d1, base, ParityMode::Strict, true},
      {"another batch", a, d2, base, ParityMode::Strict, false},
      {"a copy of the dataset", a_copy, d1, base, ParityMode::Strict, false},
      {"other parameters of equal shape", a, d1, OwnedEvaluateParams(base), ParityMode::Strict, false},
      {"corrected parity", a, d1, base, ParityMode::Corrected, true},
      {"another dataset", b, d1, base, ParityMode::Corrected, true},
      {"a dataset without federated metadata", plain, d1, base, ParityMode::Corrected, true},
      {"back to the first", a, d1, base, ParityMode::Strict, true},
      {"categories pooled", a, d1, pooled, ParityMode::Strict, true},
      {"IoUs retained", a, d1, retained, ParityMode::Strict, true},
      {"two area ranges", a, d1, two_ranges, ParityMode::Strict, true},
      {"another detection cap", a, d1, capped, ParityMode::Strict, true},
      {"the cap kept", a, d2, capped, ParityMode::Strict, false},
  };
  StreamingBatchContext cache;
  EXPECT_FALSE(cache.built());
  std::size_t builds = 0;
  for (const Step& st : steps) {
    const EvaluateParams view = st.p.view();
    auto got = cache.bind(st.ds, st.dets, view, st.parity);
    ASSERT_TRUE(got.ok()) << st.what;
    // The bool adds 0 or 1. Over the table the sum goes to 1 at the first batch, stays there for
    // three steps, and ends at 9, with the last step reusing the capped context.
    builds += st.rebuilds;
    EXPECT_EQ(cache.builds(), builds) << st.what;
    // Has to come before unbind, which clears the detections pointer that is compared here.
    expect_same_context(**got, make_eval_context(st.ds, st.dets, view, st.parity).value(), st.what);
    cache.unbind();
    // The context itself outlives unbind and can still be read through the earlier pointer. Only
    // the reference to the batch must be gone, so that a kept context does not point at detections
    // that have been destroyed.
    EXPECT_EQ((*got)->detections, nullptr) << st.what;
  }
  // A moved cache keeps its context and binds to the new references.
  StreamingBatchContext moved = std::move(cache);
  const EvaluateParams view = capped.view();
  auto again = moved.bind(a_copy, d1, view, ParityMode::Strict);
  ASSERT_TRUE(again.ok());
  // Still 9: the build count moves along with the context, and a copy of the dataset with the same
  // capped parameters needs no new build.
  EXPECT_EQ(moved.builds(), builds);
  expect_same_context(**again, make_eval_context(a_copy, d1, view, ParityMode::Strict).value(), "moved");
}

// The batches cover a repeated image, no detections at all, an image the dataset lacks (77) and an
// image not seen before, so state left over from one batch would show up in the next one's grid.
TEST(StreamingCells, KeptContextGivesTheGridOfAFreshOne) {
  std::vector<ImageMeta> images(4);
  for (int i = 0; i < 4; ++i) images[static_cast<std::size_t>(i)].id = 40 - 10 * i;
  Dataset ds = Dataset::from_parts(images,
                                   {box_gt(1, 10, {0, 0, 10, 10}), box_gt(2, 20, {0, 0, 10, 10}),
                                    box_gt(3, 30, {5, 5, 10, 10}), box_gt(4, 40, {0, 0, 8, 8})},
                                   {CategoryMeta{1, "a", std::nullopt}})
                   .value();
  OwnedEvaluateParams p;
  p.iou_thresholds.assign(default_iou_thresholds().begin(), default_iou_thresholds().end());
  p.area_ranges = default_area_ranges();
  p.retain_iou = true;
  const std::vector<DetectionList> batches = {
      {box_dt(1, 20, {0, 0, 10, 10}, 0.9), box_dt(2, 20, {1, 1, 10, 10}, 0.4)},
      {},
      {box_dt(3, 30, {5, 5, 9, 9}, 0.7), box_dt(4, 10, {2, 0, 10, 10}, 0.6), box_dt(5, 77, {0, 0, 1, 1}, 0.1)},
      {box_dt(6, 40, {0, 0, 8, 8}, 0.8)}};
  ThreadPool pool(3, [](std::size_t i) { return "sk-" + std::to_string(i); });
  for (ThreadPool* pl : {static_cast<ThreadPool*>(nullptr), &pool}) {
    StreamingBatchContext cache;
    for (const auto& v : batches) {
      // The batch and its id list die at the end of each iteration while the cache lives on, as in
      // a real stream.
      const CocoDetections batch(v);
      std::vector<std::int64_t> ids;
      for (const auto& d : v) ids.push_back(d.image_id);
      // The call is made through the pool's install even when pl is null, so the kept context is
      // also used there without a pool being handed to the evaluation. The fresh grid is computed
      // without a pool and serves as the reference for both cases.
      auto kept = pool.install([&] {
        return evaluate_streaming_batch(pl, cache, ds, batch, p, ParityMode::Strict, BboxKind{}, ids);
      });
      auto fresh = evaluate_streaming_batch(nullptr, ds, batch, p, ParityMode::Strict, BboxKind{}, ids);
      ASSERT_TRUE(kept.ok() && fresh.ok());
      EXPECT_EQ(*kept, *fresh);
      EXPECT_EQ(kept->n_pairs(), fresh->n_pairs());
    }
    // Four batches, one build: neither the empty batch nor the unknown image may make the cache
    // start over.
    EXPECT_EQ(cache.builds(), 1u);
  }
}

// The append step takes the records of the pairs it keeps; each leaves an
// empty record behind, and a grid without them has nothing to give.
TEST(StreamingCells, GridGivesUpMetadataAndMatrices) {
  std::vector<ImageMeta> images(2);
  images[0].id = 10;
  images[1].id = 20;
  Dataset ds = Dataset::from_parts(images, {box_gt(1, 10, {0, 0, 10, 10}), box_gt(2, 20, {0, 0, 10, 10})},
                                   {CategoryMeta{1, "a", std::nullopt}})
                   .value();
  // Both boxes overlap their ground truth in part, 90/110 for the first and 90/100 for the second,
  // so the matrices hold values that an emptied record cannot be mistaken for.
  const CocoDetections batch({box_dt(1, 10, {1, 0, 10, 10}, 0.9), box_dt(2, 20, {0, 0, 9, 10}, 0.5)});
  OwnedEvaluateParams p;
  p.iou_thresholds.assign(default_iou_thresholds().begin(), default_iou_thresholds().end());
  p.area_ranges = default_area_ranges();
  const std::int64_t ids[] = {10, 20};
  auto plain = evaluate_streaming_batch(nullptr, ds, batch, p, ParityMode::Strict, BboxKind{}, ids).value();
  EXPECT_FALSE(plain.take_pair_meta(0, 0));
  EXPECT_FALSE(plain.take_pair_iou(0));
  // Setting this one flag is enough for the grid to keep both the matrices and the per-cell
  // metadata taken below.
  p.retain_iou = true;
  auto g = evaluate_streaming_batch(nullptr, ds, batch, p, ParityMode::Strict, BboxKind{}, ids).value();
  ASSERT_EQ(g.n_pairs(), 2u);
  // The copy must own its records: taking from g may not empty it, as it supplies the expected
  // values in the loop.
  const EvalGrid before = g;
  for (std::size_t q = 0; q < g.n_pairs(); ++q) {
    auto m = g.take_pair_iou(q);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, *before.pair_iou(q));
    EXPECT_EQ(g.pair_iou(q)->rows(), 0u);
    EXPECT_TRUE(g.pair_iou(q)->empty());
    for (std::size_t a = 0; a < g.n_area_ranges(); ++a) {
      auto meta = g.take_pair_meta(q, a);
      ASSERT_TRUE(meta);
      EXPECT_EQ(*meta, *before.pair_meta(q, a));
      EXPECT_EQ(*g.pair_meta(q, a), CellMeta{});
      // The cells stay.
      EXPECT_EQ(g.pair_cell(q, a), before.pair_cell(q, a));
    }
  }
}

}  // namespace
}  // namespace tolmark
