/*
 * Builds detection lists in memory, passes them through validation, and compares ids, areas,
 * boxes, lookups and error texts with values worked out by hand. Small helpers make a record with
 * a 2 x 3 box and run-length or string masks; a test then drops or replaces the fields it is
 * about. Most tests are tables of cases run in a loop, with the expected text or area beside the
 * input. The later tests go on from a validated list to the per-image cap and to the lookups,
 * which are checked against a plain scan of the input.
 */
#include "core/src/dataset/detections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolmark {
namespace {

// The default box is 2 x 3, so an expected area of 6 below means width x height was used. An `id`
// of `{}` leaves the record without one, for validation to number. Tests that need no box call
// `bbox.reset()` on the result.
DetectionInput det(std::optional<std::int64_t> id, std::int64_t image_id, std::int64_t cat,
                   double score, Bbox box = {0, 0, 2, 3}) {
  DetectionInput d;
  d.id = id;
  d.image_id = image_id;
  d.category_id = cat;
  d.score = score;
  d.bbox = box;
  return d;
}

// Runs alternate background and foreground, starting with background, and go down the columns of
// an `h` x `w` mask. Nothing here checks that they add up to h x w, and several tests pass runs
// that fall short of the 20 pixels.
Segmentation runs_seg(std::vector<std::uint32_t> runs, std::uint32_t h = 4, std::uint32_t w = 5) {
  return Segmentation{SegmentationRle{
      {h, w}, {RunList(std::make_shared<const std::vector<std::uint32_t>>(std::move(runs)))}}};
}
// The counts stay an undecoded string here, so a malformed one reaches validation as it is.
Segmentation string_seg(std::string s, std::uint32_t h = 4, std::uint32_t w = 5) {
  return Segmentation{SegmentationRle{{h, w}, {std::move(s)}}};
}

// Copies a view into a vector, since `std::span` has no `==` for `EXPECT_EQ` to use.
std::vector<std::uint64_t> v(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

TEST(Detections, EmptyListIsValid) {
  auto r = validate_detections({}, DtArea::Bbox);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(r->by_image().empty());
  // With no detections a lookup still answers, with an empty view.
  EXPECT_TRUE(r->det_indices(1, std::nullopt).empty());
}

// A given id neither uses up nor moves the running count: the records without one get 1 and 2,
// although a 5 stands between them.
TEST(Detections, IdsFromARunningCount) {
  auto r = validate_detections({det({}, 1, 1, .5), det(5, 1, 1, .5), det({}, 1, 1, .5)},
                               DtArea::Bbox);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->detections()[0].id, 1);
  EXPECT_EQ(r->detections()[1].id, 5);
  EXPECT_EQ(r->detections()[2].id, 2);
  // The count does not skip ids already given, so a record with id 1 and one numbered 1 stand side
  // by side and the list is still accepted.
  auto same = validate_detections({det(1, 1, 1, .5), det({}, 1, 1, .5)}, DtArea::Bbox);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->detections()[0].id, 1);
  EXPECT_EQ(same->detections()[1].id, 1);
}

TEST(Detections, AreaRules) {
  struct Case {
    DetectionInput in;
    DtArea rule;
    double area;
  };
  DetectionInput with_area = det(1, 1, 1, .5);
  // Differs from the box's 2 x 3 = 6, so the result shows which of the two a rule read.
  with_area.area = 7;
  // A negative width is not refused or clamped: -2 x 3 gives an area of -6.
  DetectionInput neg = det(1, 1, 1, .5, {0, 0, -2, 3});
  DetectionInput runs = det(1, 1, 1, .5);
  // The foreground is every second run, 5 + 3 = 8 pixels; the leading 0 says that the mask starts
  // with foreground.
  runs.segmentation = runs_seg({0, 5, 10, 3});
  DetectionInput single = det(1, 1, 1, .5);
  // A single run is all background, so the area is 0, as it is for no runs at all.
  single.segmentation = runs_seg({20});
  DetectionInput none = det(1, 1, 1, .5);
  none.segmentation = runs_seg({});
  const Case cases[] = {
      {with_area, DtArea::Bbox, 6},    {with_area, DtArea::Supplied, 7},
      {det(1, 1, 1, .5), DtArea::Supplied, 6}, {neg, DtArea::Bbox, -6},
      {runs, DtArea::Mask, 8},         {single, DtArea::Mask, 0},
      {none, DtArea::Mask, 0},
  };
  for (const Case& c : cases) {
    auto r = validate_detections({c.in}, c.rule);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->detections()[0].area, c.area);
  }
}

// Float32 numbers: the reference's reading (FirstBox, FirstKeypoints)
// multiplies and subtracts in float32, as NumPy does; the other rules in
// double. 31.999996185302734 x 32.000003814697266 is 1024 in float32 and
// 1023.99999... in double.
TEST(Detections, Float32NumbersKeepFloat32AreasUnderTheReferencesReading) {
  const double w = 31.999996185302734, h = 32.000003814697266;
  // Guards the constants: if the double product reached 1024, the two readings could not be told
  // apart below.
  ASSERT_LT(w * h, 1024.0);
  DetectionInput box = det(1, 1, 1, 0.5, {1, 1, w, h});
  box.float32_box = true;
  DetectionInput kp = det(2, 1, 1, 0.5);
  kp.bbox.reset();
  // The points (0, 0) and (w, h) span an extent of exactly w x h, so the same product is expected
  // as for the box.
  kp.keypoints = std::vector<double>{0, 0, 2, w, h, 2};
  kp.float32_keypoints = true;
  struct Case {
    DtArea rule;
    // Whether the rule multiplies in float32 when the record carries the flag.
    bool float32;
  };
  // Each list holds one record, so FirstRecord resolves to FirstBox for `box` and to
  // FirstKeypoints for `kp`. Supplied finds no `area` on either record and falls back to the Bbox
  // result, in double.
  for (const Case c : {Case{DtArea::FirstRecord, true}, Case{DtArea::Bbox, false}, Case{DtArea::Supplied, false}}) {
    auto b = validate_detections({box}, c.rule);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(b->detections()[0].area, c.float32 ? 1024.0 : w * h) << int(c.rule);
    auto k = validate_detections({kp}, c.rule);
    ASSERT_TRUE(k.ok()) << k.error().text();
    EXPECT_EQ(k->detections()[0].area, c.float32 ? 1024.0 : w * h) << int(c.rule);
  }
  // Without the flags, double everywhere.
  box.float32_box = false;
  kp.float32_keypoints = false;
  EXPECT_EQ(validate_detections({box}, DtArea::FirstRecord)->detections()[0].area, w * h);
  EXPECT_EQ(validate_detections({kp}, DtArea::FirstRecord)->detections()[0].area, w * h);
}

TEST(Detections, Failures) {
  DetectionInput polys = det({}, 3, 1, .5);
  polys.segmentation = Segmentation{std::vector<Polygon>{{0, 0, 1, 0, 1, 1}}};
  DetectionInput bad_string = det(4, 3, 1, .5);
  // The byte 0x7F lies above the legal 0x6F, so the string fails once the Mask rule has to decode
  // it.
  bad_string.segmentation = string_seg("\x7f");
  struct Case {
    std::vector<DetectionInput> in;
    DtArea rule;
    EvalError::Kind kind;
    std::string text;
  };
  // The first failing record ends validation. In the case with three records under Mask, the first
  // has no segmentation, so the error names id 1 and the polygons of the third are never reported.
  const Case cases[] = {
      {{det(1, 1, 1, .5), det(2, 1, 1, std::nan(""))}, DtArea::Bbox, EvalError::Kind::NonFinite,
       "non-finite value in detection score"},
      {{det(1, 1, 1, -std::numeric_limits<double>::infinity())}, DtArea::Bbox,
       EvalError::Kind::NonFinite, "non-finite value in detection score"},
      {{det({}, 3, 1, .5), det({}, 3, 1, .5), polys}, DtArea::Mask,
       EvalError::Kind::InvalidAnnotation,
       "invalid annotation: DT id=1 on image 3: dt_area=\"mask\" requires an RLE `segmentation` "
       "(maskUtils.area does not take a missing segmentation)"},
      // A box value is tested after the score, each entry in order; the
      // detection is named by its resolved id.
      {{det({}, 3, 1, .5), det({}, 3, 1, .5, {0, std::nan(""), 2, 3})}, DtArea::Bbox, EvalError::Kind::NonFinite,
       "non-finite value in detection bbox[1] (NaN) of DT id=2 on image 3"},
      {{det(9, 4, 1, .5, {0, 0, 2, std::numeric_limits<double>::infinity()})}, DtArea::Supplied,
       EvalError::Kind::NonFinite, "non-finite value in detection bbox[3] (inf) of DT id=9 on image 4"},
      {{det(9, 4, 1, std::nan(""), {std::nan(""), 0, 2, 3})}, DtArea::Bbox, EvalError::Kind::NonFinite,
       "non-finite value in detection score"},
      {{polys}, DtArea::Mask, EvalError::Kind::InvalidAnnotation,
       "invalid annotation: DT id=1 on image 3: dt_area=\"mask\" requires an RLE `segmentation` "
       "(maskUtils.area does not take polygons)"},
      {{bad_string}, DtArea::Mask, EvalError::Kind::Mask,
       "mask: malformed RLE counts string: byte outside legal [0x30, 0x6F] range"},
  };
  for (const Case& c : cases) {
    auto r = validate_detections(c.in, c.rule);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A record of a result list is named by its place and its image, as the
// JSON loaders pass it; array rows have no place in a list.
TEST(Detections, ANonFiniteScoreNamesItsRecordGivenItsPlace) {
  // One buffer serves every call, as a loader would reuse it from record to record.
  std::vector<std::uint32_t> scratch;
  for (const double score : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    DetectionInput in = det(5, 8, 1, score);
    CocoDetection out;
    // The record's own id 5 is left out of the message; its place, 41, and its image identify it.
    auto named = validate_detection(in, DtArea::Bbox, 1, out, scratch, std::size_t{41});
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().kind(), EvalError::Kind::NonFinite);
    EXPECT_EQ(named.error().text(), std::string("detections[41].score: non-finite value in detection score (") +
                                        (std::isnan(score) ? "NaN" : "inf") + ") on image 8");
    // Without a place the text is shorter and gives neither the value nor the image.
    auto unnamed = validate_detection(in, DtArea::Bbox, 1, out, scratch);
    ASSERT_FALSE(unnamed.ok());
    EXPECT_EQ(unnamed.error().text(), "non-finite value in detection score");
  }
}

// The two valid records take ids 1 and 2 from the count, so the failing one must be named as 3,
// the id it would have had in the list.
TEST(Detections, MaskRuleNamesTheAssignedId) {
  DetectionInput a = det({}, 3, 1, .5);
  a.segmentation = runs_seg({0, 1});
  DetectionInput c = det({}, 9, 1, .5);
  auto r = validate_detections({a, a, c}, DtArea::Mask);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid annotation: DT id=3 on image 9: dt_area=\"mask\" requires an RLE "
            "`segmentation` (maskUtils.area does not take a missing segmentation)");
}

TEST(Detections, BoxDerivedWhenAbsent) {
  // 4 x 5 mask, column-major: pixels 6..8 (column 1, rows 2-3 and column 2 row 0).
  DetectionInput rle = det(1, 1, 1, .5);
  rle.bbox.reset();
  rle.area = 100;
  // Runs 6, 3, 11 make pixels 6 to 8 foreground. With 4 rows, pixels 6 and 7 are rows 2 and 3 of
  // column 1, and pixel 8 is row 0 of column 2.
  rle.segmentation = runs_seg({6, 3, 11});
  for (DtArea rule : {DtArea::Bbox, DtArea::Mask, DtArea::Supplied}) {
    auto r = validate_detections({rle}, rule);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const CocoDetection& d = r->detections()[0];
    // The foreground run passes from one column into the next, so the box takes the full height:
    // columns 1 to 2 and rows 0 to 3 give {1, 0, 2, 4}.
    EXPECT_EQ(d.bbox, (Bbox{1, 0, 2, 4}));
    // The area beside a box derived from a mask is the pixel count, 3, and not the box's 2 x 4 =
    // 8. Supplied still prefers the record's own 100.
    EXPECT_EQ(d.area, rule == DtArea::Supplied ? 100.0 : 3.0);
  }
  DetectionInput kp = det(1, 1, 1, .5);
  kp.bbox.reset();
  // Triplets of x, y and a flag. x runs from 4 to 10 and y from 20 to 30, hence the box {4, 20, 6,
  // 10} and the area 60. The point with flag 0 lies inside that extent, so it does not affect the
  // result.
  kp.keypoints = std::vector<double>{10, 20, 2, 4, 30, 1, 7, 25, 0};
  auto r = validate_detections({kp}, DtArea::Bbox);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->detections()[0].bbox, (Bbox{4, 20, 6, 10}));
  EXPECT_EQ(r->detections()[0].area, 60.0);

  DetectionInput neither = det(1, 1, 1, .5);
  neither.bbox.reset();
  // Polygons are no source for a box, so the record counts as having none, and the error reads
  // like that of a JSON record without the field.
  neither.segmentation = Segmentation{std::vector<Polygon>{}};
  auto f = validate_detections({neither}, DtArea::Bbox);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "json: missing field `bbox`");
}

TEST(Detections, FirstRecordDecidesForTheList) {
  // The first record's shape (a box; else a segmentation; else keypoints)
  // sets every record's area and box; a record that lacks what the shape
  // needs fails, naming its resolved id.
  auto boxless = [](std::optional<std::int64_t> id, Segmentation seg) {
    // The id is passed on, so `{}` leaves the record to be numbered, and the expected errors
    // depend on that count.
    DetectionInput d = det(id, 1, 1, .5);
    d.bbox.reset();
    d.segmentation = std::move(seg);
    return d;
  };
  auto with = [](DetectionInput d, Segmentation seg) {
    d.segmentation = std::move(seg);
    return d;
  };
  // With `box` true the record keeps the 2 x 3 box from `det`, so that a case can show it being
  // replaced by the keypoints' extent.
  auto kp = [](DetectionInput d, std::vector<double> k, bool box) {
    if (!box) d.bbox.reset();
    d.keypoints = std::move(k);
    return d;
  };
  const Segmentation rle = runs_seg({6, 3, 11});  // 3 pixels, tight box 1, 0, 2, 4
  const Segmentation polys{std::vector<Polygon>{{0, 0, 1, 0, 1, 1}}};
  const std::vector<double> k = {10, 20, 2, 4, 30, 1, 7, 25, 0};  // extent 4, 20, 6, 10
  DetectionInput supplied = det(1, 1, 1, .5);
  // Must be ignored under FirstRecord: the "boxes" case expects 6 for this record, not 7.
  supplied.area = 7;
  const std::string tail = "; strict parity reads a result list as the reference's result loader does, the way its "
                           "first detection asks, and that one has ";
  const std::string box_rule = tail + "a `bbox`: every detection needs one, whose width x height is its area";
  const std::string mask_rule = tail +
                                "a `segmentation` and no `bbox`: every detection needs an RLE `segmentation`, "
                                "whose pixel count is its area";
  const std::string kp_rule = tail +
                              "keypoints and neither a `bbox` nor a `segmentation`: every detection needs "
                              "`keypoints`, whose extent gives its box and area";
  struct Case {
    const char* name;
    std::vector<DetectionInput> in;
    std::vector<double> areas;  // when it loads
    std::vector<Bbox> boxes;
    // Empty when the list loads; `areas` and `boxes` then hold one entry per record. Otherwise the
    // text after "invalid annotation: ".
    std::string error;
  };
  // Errors name resolved ids. In "box, then a mask alone" the first record brings its own id 1 and
  // the second is numbered 1 as well, so "DT id=1" means the second. In "mask, then box and mask"
  // the second record keeps its box, yet its area is the mask's 3 pixels and not 6.
  const Case cases[] = {
      {"boxes", {det(1, 1, 1, .5), with(supplied, rle)}, {6, 6}, {{0, 0, 2, 3}, {0, 0, 2, 3}}, ""},
      {"box, then a mask alone", {det(1, 1, 1, .5), boxless({}, rle)}, {}, {},
       "DT id=1 on image 1 has no `bbox`" + box_rule},
      {"box, then keypoints alone", {det(1, 1, 1, .5), det({}, 1, 1, .5), kp(det({}, 1, 1, .5), k, false)}, {}, {},
       "DT id=2 on image 1 has no `bbox`" + box_rule},
      {"mask, then box and mask", {boxless({}, rle), with(det(5, 1, 1, .5), rle)}, {3, 3},
       {{1, 0, 2, 4}, {0, 0, 2, 3}}, ""},
      {"mask, then a box alone", {boxless({}, rle), det({}, 1, 1, .5)}, {}, {},
       "DT id=2 on image 1 has no `segmentation`" + mask_rule},
      {"mask, then box and polygons", {boxless({}, rle), with(det(8, 1, 1, .5), polys)}, {}, {},
       "DT id=8 on image 1 has a polygon `segmentation`" + mask_rule},
      {"keypoints, then box and keypoints", {kp(det(1, 1, 1, .5), k, false), kp(det(2, 1, 1, .5), k, true)}, {60, 60},
       {{4, 20, 6, 10}, {4, 20, 6, 10}}, ""},
      {"keypoints, then a box alone", {kp(det(1, 1, 1, .5), k, false), det(2, 1, 1, .5)}, {}, {},
       "DT id=2 on image 1 has no `keypoints`" + kp_rule},
      {"keypoints, then one value", {kp(det(1, 1, 1, .5), k, false), kp(det(2, 1, 1, .5), {3}, false)}, {}, {},
       "DT id=2 on image 1 has fewer than 2 values in `keypoints`" + kp_rule},
      {"a mask alone", {boxless(4, rle)}, {3}, {{1, 0, 2, 4}}, ""},
  };
  for (const Case& c : cases) {
    auto r = validate_detections(c.in, DtArea::FirstRecord);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), EvalError::Kind::InvalidAnnotation) << c.name;
      EXPECT_EQ(r.error().text(), "invalid annotation: " + c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    ASSERT_EQ(r->size(), c.areas.size()) << c.name;
    for (std::size_t i = 0; i < c.areas.size(); ++i) {
      EXPECT_EQ(r->detections()[i].area, c.areas[i]) << c.name << " record " << i;
      EXPECT_EQ(r->detections()[i].bbox, c.boxes[i]) << c.name << " record " << i;
    }
  }
  // Each record for itself under "bbox": the second record of a mask-first
  // list keeps its box's area.
  auto own = validate_detections({boxless({}, rle), with(det(5, 1, 1, .5), rle)}, DtArea::Bbox);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->detections()[1].area, 6.0);
}

// No foreground gives the zero box, whether there are no runs or one background run. In {5, 1, 14}
// the only foreground pixel is number 5: with 4 rows that is column 1, row 1. Columns come from
// dividing by the height, so a mask of 0 rows must give the zero box too.
TEST(Detections, TightBox) {
  EXPECT_EQ(rle_tight_box({}, 4, 5), (Bbox{0, 0, 0, 0}));
  EXPECT_EQ(rle_tight_box(std::vector<std::uint32_t>{20}, 4, 5), (Bbox{0, 0, 0, 0}));
  EXPECT_EQ(rle_tight_box(std::vector<std::uint32_t>{5, 1, 14}, 4, 5), (Bbox{1, 1, 1, 1}));
  EXPECT_EQ(rle_tight_box(std::vector<std::uint32_t>{5, 1}, 0, 5), (Bbox{0, 0, 0, 0}));
}

TEST(Detections, Lookups) {
  auto r = validate_detections({det(1, 7, 1, .5), det(2, 7, 2, .5), det(3, 7, 1, .5)},
                               DtArea::Bbox);
  ASSERT_TRUE(r.ok());
  // Lookups return positions in the list, not ids: ids 1 and 3 are at positions 0 and 2.
  EXPECT_EQ(v(r->det_indices(7, 1)), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(v(r->det_indices(7, std::nullopt)), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(r->det_indices(8, std::nullopt).empty());
}

// The ids in list order, which makes both the choice and the order of kept detections visible in
// one comparison.
std::vector<std::int64_t> ids(const CocoDetections& d) {
  std::vector<std::int64_t> out;
  for (const auto& x : d.detections()) out.push_back(x.id);
  return out;
}

// The cap counts across categories. With a cap of 2, image 3 comes first and keeps 6 (.6) and then
// 4, which ties with 5 at .5 but stands earlier in the input; image 7 keeps 3 (.95) and 1 (.9),
// and drops 2 although it is the only one of its category. A cap of 100 drops nothing but still
// reorders, while -1 leaves the input order.
TEST(DetectionCap, KeepsTopScoresPerImage) {
  auto dets = validate_detections({det(1, 7, 1, .9), det(2, 7, 2, .8), det(3, 7, 1, .95),
                                   det(4, 3, 1, .5), det(5, 3, 1, .5), det(6, 3, 1, .6)},
                                  DtArea::Bbox);
  ASSERT_TRUE(dets.ok());
  struct Case {
    std::int64_t cap;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {0, {}},
      {2, {6, 4, 3, 1}},
      {3, {6, 4, 5, 3, 1, 2}},
      {100, {6, 4, 5, 3, 1, 2}},
      {-1, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    CocoDetections out = limit_detections_per_image(*dets, c.cap);
    EXPECT_EQ(ids(out), c.ids) << "cap " << c.cap;
    // The kept detections have new positions, so the result's lookups must refer to its own list
    // and not to the one it was cut from.
    for (std::size_t p = 0; p < out.size(); ++p) {
      auto list = out.det_indices(out.detections()[p].image_id, out.detections()[p].category_id);
      EXPECT_NE(std::find(list.begin(), list.end(), p), list.end());
    }
  }
  EXPECT_TRUE(limit_detections_per_image(CocoDetections(), 5).empty());
  // The largest cap must behave like any cap above the list's length, without overflowing.
  EXPECT_EQ(limit_detections_per_image(*dets, std::numeric_limits<std::int64_t>::max()).size(), 6u);
}

// Ten detections share each of five scores. A cap of 12 keeps all ten of the top score (ids 4, 9,
// ... 49) and the first two of the next (3 and 8). A list this long can expose an unstable sort
// that a few records might hide.
TEST(DetectionCap, LongListsSortStably) {
  std::vector<DetectionInput> in;
  for (int i = 0; i < 50; ++i) in.push_back(det(i, 1, 1, (i % 5) * 0.1));
  auto dets = validate_detections(in, DtArea::Bbox);
  ASSERT_TRUE(dets.ok());
  CocoDetections out = limit_detections_per_image(*dets, 12);
  EXPECT_EQ(ids(out), (std::vector<std::int64_t>{4, 9, 14, 19, 24, 29, 34, 39, 44, 49, 3, 8}));
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

TEST(Detections, LookupsMatchABruteForceScan) {
  std::vector<DetectionInput> in;
  std::uint64_t x = 12345;
  auto next = [&] {
    // A linear congruential step on an unsigned value, so overflow wraps by definition. The seed
    // is fixed and no random device is involved.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::int64_t>(x >> 59) - 8;  // -8 .. 23
  };
  // The remainder keeps the sign of a negative value, so images run from -2 to 2. The compiler may
  // evaluate the two `next()` arguments in either order; the test holds for both, because it takes
  // its expected values from `in` itself.
  for (int i = 0; i < 400; ++i) in.push_back(det(i, next() % 3, next(), 0.5));
  // A second group of images, 100 to 106, leaves a wide gap in the ids, so the lookups face sparse
  // image ids as well as dense ones.
  for (int i = 0; i < 40; ++i) in.push_back(det(i, 100 + i % 7, 1, 0.5));
  auto r = validate_detections(in, DtArea::Bbox);
  ASSERT_TRUE(r.ok());
  std::size_t pairs = 0;
  // The range covers every image used and many without detections, for which the lookup has to
  // return an empty view.
  for (std::int64_t img = -3; img < 110; ++img) {
    std::vector<std::uint64_t> all;
    for (std::size_t p = 0; p < in.size(); ++p)
      if (in[p].image_id == img) all.push_back(p);
    EXPECT_EQ(v(r->det_indices(img, std::nullopt)), all);
    // One step beyond the categories -8 to 23 on either side, so that misses just outside the
    // range are tested too.
    for (std::int64_t cat = -9; cat < 25; ++cat) {
      std::vector<std::uint64_t> want;
      for (std::size_t p : all)
        if (in[p].category_id == cat) want.push_back(p);
      EXPECT_EQ(v(r->det_indices(img, cat)), want) << img << " " << cat;
      // Counts the pairs that occur in the input.
      pairs += !want.empty();
    }
  }
  // The index must hold exactly the pairs found by the scan, with no entry for an empty one.
  EXPECT_EQ(r->by_image_category().size(), pairs);
  // The entries' sizes must add up to the 440 input records, so no detection is missing or listed
  // twice.
  std::size_t seen = 0;
  for (const auto& e : r->by_image_category()) seen += e.second.size();
  EXPECT_EQ(seen, in.size());
}

}  // namespace
}  // namespace tolmark
