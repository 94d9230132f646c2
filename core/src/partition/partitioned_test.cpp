/*
 * Checks partitioned summaries against independent evaluations of the same data instead of stored
 * numbers. A seeded fixture is evaluated into one grid, a JSON manifest splits its images into
 * slices, and each non-empty slice's summary must equal what a fresh evaluation restricted to that
 * slice's images gives as its overall summary. Other cases cover an empty partition, axes that
 * disagree with the grid, positions outside the image range, and the overload that takes the
 * partition by rvalue. Summaries are compared as exact doubles, so both routes must do the same
 * arithmetic on the same matches.
 */
#include "core/src/partition/partitioned.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/src/evaluate/entry.hpp"

namespace tolmark {
namespace {

struct Fixture {
  std::vector<ImageMeta> images;
  std::vector<CocoAnnotation> anns;
  std::vector<CategoryMeta> cats;
  DetectionList dets;
};

// Random boxes on 12 images and 3 categories, with a few crowds.
Fixture random_fixture() {
  // The engine's sequence for a fixed seed is set by the standard, but the distributions may
  // differ between standard libraries. The tests therefore compare computed results with each
  // other and hard-code only counts and shapes: 12 images with 5 annotations of 2 detections each
  // make 120 detections.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> pos(0, 400), size(5, 150), jitter(-10, 10), score(0, 1);
  Fixture f;
  for (std::int64_t c = 1; c <= 3; ++c) f.cats.push_back(CategoryMeta{c, "c" + std::to_string(c), std::nullopt});
  std::int64_t ann_id = 1, det_id = 1;
  for (std::int64_t img = 1; img <= 12; ++img) {
    // Ids run 10, 20, ..., 120, so an image id never equals its position in the list, and mixing
    // the two up would show.
    f.images.push_back(ImageMeta{img * 10, 640, 480, std::nullopt});
    for (int j = 0; j < 5; ++j) {
      CocoAnnotation a;
      a.id = ann_id++;
      a.image_id = img * 10;
      a.category_id = 1 + static_cast<std::int64_t>(rng() % 3);
      a.bbox = {pos(rng), pos(rng), size(rng), size(rng)};
      a.area = a.bbox[2] * a.bbox[3];
      a.iscrowd = rng() % 9 == 0;
      f.anns.push_back(a);
      // The first detection keeps the annotation's category; the second draws one at random, so
      // some detections land near a box of another category.
      for (int r = 0; r < 2; ++r) {
        CocoDetection d;
        d.id = det_id++;
        d.image_id = a.image_id;
        d.category_id = r == 0 ? a.category_id : 1 + static_cast<std::int64_t>(rng() % 3);
        // Halving the jitter keeps sizes from going negative: the smallest side is 5 and the
        // lowest jitter is -10, so the result is at least 5 - 5 = 0.
        d.bbox = {a.bbox[0] + jitter(rng), a.bbox[1] + jitter(rng), a.bbox[2] + jitter(rng) * 0.5,
                  a.bbox[3] + jitter(rng) * 0.5};
        d.area = d.bbox[2] * d.bbox[3];
        d.score = score(rng);
        f.dets.push_back(d);
      }
    }
  }
  return f;
}

// With `only` null the whole fixture is evaluated; otherwise images, annotations and detections
// are all cut to the set. Categories are passed uncut, so a slice's own grid is built from the
// same three categories as the full one.
EvalGrid evaluate(const Fixture& f, const ImageIdSet* only) {
  std::vector<ImageMeta> images;
  std::vector<CocoAnnotation> anns;
  DetectionList dets;
  for (const auto& m : f.images)
    if (!only || only->contains(m.id)) images.push_back(m);
  for (const auto& a : f.anns)
    if (!only || only->contains(a.image_id)) anns.push_back(a);
  for (const auto& d : f.dets)
    if (!only || only->contains(d.image_id)) dets.push_back(d);
  Dataset ds = Dataset::from_parts(images, anns, f.cats).value();
  const auto areas = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = areas;
  return evaluate_bbox(nullptr, ds, CocoDetections(dets), p, ParityMode::Strict).value();
}

// Keeps the plan's line order, so comparing two results also checks that they have the same number
// of lines.
std::vector<double> values(const Summary& s) {
  std::vector<double> out;
  for (const auto& l : s.lines) out.push_back(l.value);
  return out;
}

std::string manifest(const Fixture& f) {
  std::string s = R"({"manifest_version": "1", "key_kind": "image_id", "rows": [)";
  for (std::size_t i = 0; i < f.images.size(); ++i) {
    // Position 5 (image 60) gets no row. The skip does not upset the commas, because position 0 is
    // written first and later rows each put their comma in front.
    if (i == 5) continue;  // left unassigned
    if (i) s += ", ";
    // Positions 0, 3, 6 and 9 are cam "a" and the rest "b"; positions below 6 are "day". The four
    // cam and time pairs thus hold 2, 2, 3 and 4 images: a/day, a/night, b/day and b/night.
    s += "{\"key\": " + std::to_string(f.images[i].id) + ", \"cam\": \"" + (i % 3 == 0 ? "a" : "b") +
         "\", \"time\": \"" + (i < 6 ? "day" : "night") + "\"}";
  }
  return s + "]}";
}

TEST(PartitionedSummary, SlicesEqualTheirOwnEvaluations) {
  const Fixture f = random_fixture();
  const EvalGrid grid = evaluate(f, nullptr);
  const ImageIndex idx = image_index_map(f.images);
  // Asks for the combination of both columns in addition to the columns themselves.
  const std::vector<std::vector<std::string>> cross = {{"cam", "time"}};
  const Partition part = resolve_partition(manifest(f), idx, cross).value();
  auto r = summarize_partitioned(grid, part, default_iou_thresholds(), ParityMode::Strict, StatPlan::detection());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->slices.size(), part.slices.size());
  EXPECT_EQ(r->overall_n_images, 12u);
  EXPECT_EQ(r->overall_n_detections, f.dets.size());

  // Overall: the unsliced summary.
  AccumulateParams ap;
  // `ap` refers to this array through a span, so it has to outlive the accumulate call below. The
  // numbers match the ladder that the detection plan uses inside summarize_partitioned.
  const std::size_t ladder[] = {1, 10, 100};
  ap.iou_thresholds = default_iou_thresholds();
  ap.recall_thresholds = default_recall_thresholds();
  ap.max_dets = ladder;
  ap.n_categories = grid.n_categories();
  ap.n_area_ranges = grid.n_area_ranges();
  ap.n_images = grid.n_images();
  const Summary overall =
      summarize_with_plan(StatPlan::detection(), accumulate(grid, ap).value(), default_iou_thresholds(),
                          ParityMode::Strict)
          .value();
  EXPECT_EQ(values(r->overall), values(overall));

  std::size_t nonempty = 0;
  for (const SliceSummary& s : r->slices) {
    EXPECT_EQ(s.n_images, s.slice.image_ids.size());
    // With no images there are no cells to accumulate, and each line must hold -1, the value for
    // nothing to measure. The separate evaluation is skipped for such a slice.
    if (s.slice.image_ids.empty()) {
      EXPECT_EQ(s.n_detections, 0u);
      for (double v : values(s.summary)) EXPECT_EQ(v, -1.0) << s.slice.axis << "=" << s.slice.value;
      continue;
    }
    ++nonempty;
    const EvalGrid own = evaluate(f, &s.slice.image_ids);
    // An empty partition leaves only the overall summary, which here covers exactly the slice's
    // images.
    auto alone = summarize_partitioned(own, Partition{}, default_iou_thresholds(), ParityMode::Strict,
                                       StatPlan::detection());
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(values(s.summary), values(alone->overall)) << s.slice.axis << "=" << s.slice.value;
    EXPECT_EQ(s.n_detections, alone->overall_n_detections);
  }
  // Guards against the loop passing by skipping too much: two cams, two times and their four pairs
  // all have images in the manifest.
  EXPECT_GE(nonempty, 6u);

  // A slice covering every image gives the overall summary.
  Partition everything;
  ImageIdSet all;
  for (const auto& m : f.images) all.insert(m.id);
  // Holds all 12 images, including the one that the manifest left out.
  everything.slices.push_back(build_slice("all", "x", all, idx));
  auto whole = summarize_partitioned(grid, everything, default_iou_thresholds(), ParityMode::Strict,
                                     StatPlan::detection());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(values(whole->slices[0].summary), values(overall));
  EXPECT_EQ(whole->slices[0].n_detections, f.dets.size());
}

TEST(PartitionedSummary, EdgeCases) {
  const Fixture f = random_fixture();
  const EvalGrid grid = evaluate(f, nullptr);
  // No slices: the overall values only.
  auto none = summarize_partitioned(grid, Partition{}, default_iou_thresholds(), ParityMode::Strict,
                                    StatPlan::detection());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->slices.empty());
  EXPECT_EQ(none->overall.lines.size(), 12u);
  // Axes that do not cover the grid's cells.
  auto bad = summarize_partitioned(grid, grid.n_categories(), grid.n_area_ranges(), grid.n_images() - 1,
                                   Partition{}, default_iou_thresholds(), ParityMode::Strict,
                                   StatPlan::detection());
  ASSERT_FALSE(bad.ok());
  // The fixture's grid has 3 * 4 * 12 = 144 slots, while the axes passed in multiply to 3 * 4 * 11
  // = 132.
  EXPECT_EQ(bad.error().text(),
            "dimension mismatch: eval_imgs len 144 != n_categories(3) * n_area_ranges(4) * n_images(11) = 132");
  // Positions beyond I select nothing; an id without cells still counts as an image.
  PartitionSlice odd;
  odd.axis = "a";
  odd.value = "v";
  // The ids and positions disagree on purpose. n_images counts ids, giving 1, while n_detections
  // follows positions, and 999 is past the 12 images, giving 0.
  odd.image_ids = {12345};
  odd.image_indices = {999};
  Partition p;
  p.slices.push_back(odd);
  auto r = summarize_partitioned(grid, p, default_iou_thresholds(), ParityMode::Strict, StatPlan::keypoints());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->slices[0].n_images, 1u);
  EXPECT_EQ(r->slices[0].n_detections, 0u);
  // The keypoints plan has 10 lines where the detection plan has 12, so the slice's summary must
  // follow the plan passed in.
  EXPECT_EQ(r->slices[0].summary.lines.size(), 10u);
  for (double v : values(r->slices[0].summary)) EXPECT_EQ(v, -1.0);
}

// Handed the partition itself, the summaries move its slices instead of
// copying them, and give the same result.
TEST(PartitionedSummary, MovedPartitionGivesTheSameSlices) {
  const Fixture f = random_fixture();
  const EvalGrid grid = evaluate(f, nullptr);
  const ImageIndex idx = image_index_map(f.images);
  const std::vector<std::vector<std::string>> cross = {{"cam", "time"}};
  const Partition part = resolve_partition(manifest(f), idx, cross).value();
  auto copied = summarize_partitioned(grid, grid.n_categories(), grid.n_area_ranges(), grid.n_images(), part,
                                      default_iou_thresholds(), ParityMode::Strict, StatPlan::detection());
  // Resolved a second time because the call below takes the slices out of it; `part` stays whole
  // as the reference.
  Partition owned = resolve_partition(manifest(f), idx, cross).value();
  auto moved = summarize_partitioned(grid, grid.n_categories(), grid.n_area_ranges(), grid.n_images(),
                                     std::move(owned), default_iou_thresholds(), ParityMode::Strict,
                                     StatPlan::detection());
  ASSERT_TRUE(copied.ok() && moved.ok());
  ASSERT_EQ(moved->slices.size(), copied->slices.size());
  EXPECT_EQ(values(moved->overall), values(copied->overall));
  for (std::size_t j = 0; j < copied->slices.size(); ++j) {
    const SliceSummary& a = copied->slices[j];
    const SliceSummary& b = moved->slices[j];
    EXPECT_EQ(a.slice.axis, b.slice.axis);
    EXPECT_EQ(a.slice.value, b.slice.value);
    EXPECT_EQ(a.slice.image_ids, b.slice.image_ids);
    EXPECT_EQ(a.slice.image_indices, b.slice.image_indices);
    // Copying must leave the source partition's ids as they were.
    EXPECT_EQ(a.slice.image_ids, part.slices[j].image_ids);
    // The counts are read from a slice before it is moved out; moving first would make n_images
    // come from an emptied id set.
    EXPECT_EQ(a.n_images, b.n_images);
    EXPECT_EQ(a.n_detections, b.n_detections);
    EXPECT_EQ(values(a.summary), values(b.summary));
  }
}

}  // namespace
}  // namespace tolmark
