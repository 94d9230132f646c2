#include "panoptic/src/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "panoptic/src/test_util.hpp"

namespace tolmark::panoptic {
namespace {

using testing::seg;

TEST(PanopticImage, EmptyImagesAreAcceptedOnBothSides) {
  for (const char* side : {"gt", "dt"}) {
    for (auto [h, w] : {std::pair{0u, 5u}, std::pair{5u, 0u}}) {
      auto r = PanopticImage::from_label_map(1, h, w, {}, {}, side);
      ASSERT_TRUE(r.ok()) << side;
      EXPECT_EQ(r->height(), h);
      EXPECT_EQ(r->width(), w);
    }
  }
}

TEST(PanopticImage, LabelMapLengthMustMatchTheShape) {
  auto r = PanopticImage::from_label_map(7, 3, 4, std::vector<std::uint32_t>(11, 0), {}, "gt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PanopticError::Kind::InvalidInput);
  EXPECT_EQ(r.error().text(),
            "invalid panoptic input: image_id=7: label_map.len()=11 but height*width=12");
}

TEST(PanopticImage, DuplicateIdIsRefusedBeforeAnyPixelIsRead) {
  // The label map holds an undeclared value too: on the "dt" side the pixel
  // walk would report it, but the repeated id comes first.
  for (const char* side : {"gt", "dt", "something"}) {
    auto r = PanopticImage::from_label_map(-3, 1, 2, {9, 4}, {seg(4, 1), seg(4, 2)}, side);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "duplicate panoptic segment id 4 on image_id=-3 (side=" + std::string(side) + ")");
  }
}

TEST(PanopticImage, PredictionChecksRunOnlyForTheExactSideDt) {
  const std::vector<std::uint32_t> labels = {0, 5, 5, 9};
  const std::vector<SegmentInfo> segs = {seg(5, 1, false, 2), seg(6, 1)};
  // Undeclared 9 and pixel-less 6: both faults, the pixel walk reports 9.
  auto dt = PanopticImage::from_label_map(2, 2, 2, labels, segs, "dt");
  ASSERT_FALSE(dt.ok());
  EXPECT_EQ(dt.error(), PanopticError(PanopticError::UnknownSegmentId{2, 9}));
  EXPECT_EQ(dt.error().text(), "unknown panoptic prediction segment id 9 on image_id=2");
  for (const char* side : {"gt", "DT", "dt "}) EXPECT_TRUE(PanopticImage::from_label_map(
                                                                2, 2, 2, labels, segs, side)
                                                                .ok())
      << side;
}

TEST(PanopticImage, DeclaredSegmentWithoutPixelsFailsOnPredictions) {
  auto r = PanopticImage::from_label_map(4, 1, 3, {5, 5, 0}, {seg(5, 1), seg(8, 1)}, "dt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "panoptic prediction segment id 8 declared in segments_info missing from PNG "
            "(image_id=4)");
  // Id 0 can never be seen: void pixels are skipped.
  auto zero = PanopticImage::from_label_map(4, 1, 2, {0, 0}, {seg(0, 1)}, "dt");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), PanopticError(PanopticError::DeclaredSegmentMissing{4, 0}));
}

TEST(PanopticImage, AllVoidPredictionWithoutSegmentsIsValid) {
  EXPECT_TRUE(PanopticImage::from_label_map(1, 2, 2, {0, 0, 0, 0}, {}, "dt").ok());
}

TEST(PanopticImage, RecountReplacesEveryDeclaredArea) {
  auto r = PanopticImage::from_label_map(1, 2, 3, {5, 5, 7, 0, 5, 9}, {seg(5, 1, false, 4),
                                                                      seg(7, 1, false, 123),
                                                                      seg(11, 2, false, 50)},
                                         "gt");
  ASSERT_TRUE(r.ok());
  PanopticImage img = std::move(r).value();
  EXPECT_EQ(img.find(7)->area, 123u);
  recompute_segment_areas(img);
  EXPECT_EQ(img.find(5)->area, 3u);
  EXPECT_EQ(img.find(7)->area, 1u);
  EXPECT_EQ(img.find(11)->area, 0u);  // declared, no pixel; 9 is ignored
  EXPECT_EQ(img.ids(), (std::vector<std::uint32_t>{5, 7, 11}));
}

// A declared ground-truth area below the segment's pixels would put the
// IoU of its match above 1 (a declared area of 1 would give PQ 192); at or
// above them it stands. Every code width counts the pixels.
TEST(PanopticImage, GroundTruthAreaBelowItsPixelsIsRefused) {
  for (const char* side : {"gt", "something"}) {
    auto low = PanopticImage::from_label_map(8, 2, 3, {5, 5, 7, 0, 5, 9},
                                             {seg(5, 1, false, 3), seg(7, 1, false, 0), seg(11, 2)}, side);
    ASSERT_FALSE(low.ok()) << side;
    EXPECT_EQ(low.error().kind(), PanopticError::Kind::InvalidInput);
    EXPECT_EQ(low.error().text(),
              "invalid panoptic input: image_id=8: ground-truth segment id 7 declares area 0 but covers 1 pixels; a "
              "declared area must be at least the segment's pixel count");
  }
  // Equal or larger (and a declared id without pixels, or an undeclared
  // value, whatever the area) stand; a prediction's declared area is never read.
  auto fine = PanopticImage::from_label_map(8, 2, 3, {5, 5, 7, 0, 5, 9},
                                            {seg(5, 1, false, 3), seg(7, 1, false, 40), seg(11, 2)}, "gt");
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  EXPECT_EQ(fine->find(7)->area, 40u);
  EXPECT_TRUE(PanopticImage::from_label_map(8, 1, 2, {5, 5}, {seg(5, 1, false, 0)}, "dt").ok());
  // Byte codes, short codes and ids: each segment covers one pixel and the
  // last two, all declaring them, but then the last declares one.
  for (std::uint32_t n : {3u, 300u, 65535u}) {
    std::vector<std::uint32_t> labels;
    std::vector<SegmentInfo> segs;
    for (std::uint32_t k = 1; k <= n; ++k) {
      const std::uint32_t pixels = k == n ? 2 : 1;
      labels.insert(labels.end(), pixels, 2 * k);
      segs.push_back(seg(2 * k, 1, false, pixels));
    }
    const auto width = static_cast<std::uint32_t>(labels.size());
    ASSERT_TRUE(PanopticImage::from_label_map(1, 1, width, labels, segs, "gt").ok()) << n;
    segs.back().area = 1;
    auto r = PanopticImage::from_label_map(1, 1, width, labels, segs, "gt");
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_NE(r.error().text().find("segment id " + std::to_string(2 * n) + " declares area 1 but covers 2 pixels"),
              std::string::npos)
        << r.error().text();
  }
}

TEST(PanopticError, MessagesOfEveryKind) {
  using E = PanopticError;
  const std::vector<std::pair<E, std::string>> cases = {
      {E::ShapeMismatch{3, 480, 640, 480, 641},
       "panoptic shape mismatch on image_id=3: gt=(480, 640), dt=(480, 641)"},
      {E::UnknownSegmentId{-1, 4294967295u},
       "unknown panoptic prediction segment id 4294967295 on image_id=-1"},
      {E::DeclaredSegmentMissing{2, 6},
       "panoptic prediction segment id 6 declared in segments_info missing from PNG (image_id=2)"},
      {E::DuplicateSegmentId{"gt", 5, 1}, "duplicate panoptic segment id 1 on image_id=5 (side=gt)"},
      {E::MissingPng{8, "no such file"}, "missing panoptic PNG for image_id=8: no such file"},
      {E::MissingPrediction{9}, "missing panoptic prediction for image_id=9"},
      {E::NotRgb{1, "RGBA8"}, "panoptic PNG for image_id=1 is not RGB (mode=RGBA8)"},
      {E::EmptyCategoryFilter{"things"},
       "panoptic category filter for things is empty: parity_mode=\"strict\" has no things average to report "
       "over the categories scored (parity_mode=\"corrected\" reports 0)"},
      {E::Json{"expected value at line 1"}, "panoptic JSON parse error: expected value at line 1"},
      {E::PngDecode{"image_id=1: read_info: bad"}, "panoptic PNG decode error: image_id=1: read_info: bad"},
      {E::InvalidInput{"x"}, "invalid panoptic input: x"},
      {E::DuplicateImageId{-7}, "duplicate panoptic image_id=-7 in streaming evaluator"},
      {E::partial(PartialMergeError(PartialMergeError::RankCollision{3})),
       "partials share rank_id=3 in strict mode"},
  };
  ASSERT_EQ(cases.size(), 13u);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(static_cast<std::size_t>(cases[k].first.kind()), k);
    EXPECT_EQ(cases[k].first.text(), cases[k].second);
  }
  // The ground truth's faults under corrected parity, in the same words.
  EXPECT_EQ(E(E::UnknownSegmentId{4, 77, true}).text(), "unknown panoptic ground-truth segment id 77 on image_id=4");
  EXPECT_EQ(E(E::DeclaredSegmentMissing{4, 0, true}).text(),
            "panoptic ground-truth segment id 0 declared in segments_info missing from PNG (image_id=4)");
  EXPECT_EQ(E::archive_decode("why").text(),
            "partial wire format rejected: aligned archive validation failed: why");
}

}  // namespace
}  // namespace tolmark::panoptic

namespace tolmark::panoptic {
namespace {

// The label map coded as positions among the ascending declared ids: one
// byte up to 254 segments, two up to 65534, none beyond.
struct CodesCase {
  const char* name;
  std::uint32_t n_segments;
  unsigned width;
};

class SegmentCodesWidth : public ::testing::TestWithParam<CodesCase> {};

TEST_P(SegmentCodesWidth, CodesArePositionsAmongTheDeclaredIds) {
  const CodesCase& tc = GetParam();
  // Ids 10, 20, ...; pixels: void, the last id, the first, an undeclared
  // id, the first again, then every id once.
  std::vector<SegmentInfo> segs;
  for (std::uint32_t k = tc.n_segments; k >= 1; --k) segs.push_back(seg(k * 10, 1, false, 3));
  std::vector<std::uint32_t> labels = {0, tc.n_segments * 10, 10, 15, 10};
  for (std::uint32_t k = 1; k <= tc.n_segments; ++k) labels.push_back(k * 10);
  const auto n = static_cast<std::uint32_t>(labels.size());
  auto img = PanopticImage::from_label_map(3, 1, n, labels, segs, "gt");
  ASSERT_TRUE(img.ok());
  const SegmentCodes& codes = img->codes();
  ASSERT_EQ(codes.width(), tc.width);
  if (tc.width == 0) return;
  auto code = [&](std::size_t p) -> std::uint32_t {
    return tc.width == 1 ? codes.bytes()[p] : codes.shorts()[p];
  };
  EXPECT_EQ(code(0), 0u);
  EXPECT_EQ(code(1), tc.n_segments);
  EXPECT_EQ(code(2), 1u);
  EXPECT_EQ(code(3), tc.n_segments + 1);
  EXPECT_EQ(code(4), 1u);
  for (std::uint32_t k = 1; k <= tc.n_segments; ++k) ASSERT_EQ(code(4 + k), k);
  // A copy keeps them.
  const PanopticImage copy = *img;
  EXPECT_TRUE(copy.codes() == codes);
}

INSTANTIATE_TEST_SUITE_P(Table, SegmentCodesWidth,
                         ::testing::Values(CodesCase{"none_declared", 0, 1},
                                           CodesCase{"bytes", 3, 1},
                                           CodesCase{"bytes_full", 254, 1},
                                           CodesCase{"shorts", 255, 2},
                                           CodesCase{"shorts_full", 65534, 2},
                                           CodesCase{"too_many", 65535, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentCodes, DeclaredVoidStaysVoidAndSparseIdsAreFound) {
  // Ids past the flat coding table, 4294967295 among them; a declared id 0
  // codes as void all the same.
  std::vector<SegmentInfo> segs = {seg(4294967295u, 1, false, 1), seg(0, 1), seg(70'000, 2, false, 2),
                                   seg(16'777'215, 3, false, 1)};
  std::vector<std::uint32_t> labels = {4294967295u, 0, 70'000, 16'777'215, 16'777'214, 70'000};
  auto img = PanopticImage::from_label_map(4, 2, 3, labels, segs, "gt");
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->codes().width(), 1u);
  const std::uint8_t* c = img->codes().bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(c, c + 6), (std::vector<std::uint8_t>{4, 0, 2, 3, 5, 2}));
}

}  // namespace
}  // namespace tolmark::panoptic

namespace tolmark::panoptic {
namespace {

// The prediction checks and the area recount read the pixel counts of the
// segment codes up to 65534 segments and the ids beyond; both give the
// same answers. A map of `n` segments (ids 3, 6, ..., declared in
// descending order), segment k covering k pixels in runs across the map.
struct CheckCase {
  const char* name;
  std::uint32_t n_segments;
};

class PredictionChecks : public ::testing::TestWithParam<CheckCase> {
 protected:
  std::vector<std::uint32_t> labels_;
  std::vector<SegmentInfo> segs_;
  void SetUp() override {
    const std::uint32_t n = GetParam().n_segments;
    for (std::uint32_t k = n; k >= 1; --k) segs_.push_back(seg(3 * k, 1, false, 77));
    // Small ids cover a pixel each between void pixels, the first three
    // segments their id's count: every kind of run.
    for (std::uint32_t k = 1; k <= n; ++k) {
      for (std::uint32_t r = 0; r < (k <= 3 ? 3 * k : 1); ++r) labels_.push_back(3 * k);
      if (k % 7 == 0) labels_.push_back(0);
    }
  }
  Result<PanopticImage, PanopticError> build(std::vector<std::uint32_t> labels) const {
    const auto width = static_cast<std::uint32_t>(labels.size());
    return PanopticImage::from_label_map(9, 1, width, std::move(labels), segs_, "dt");
  }
};

TEST_P(PredictionChecks, FaultsAndAreasAreTheSameAtEveryCodeWidth) {
  const std::uint32_t n = GetParam().n_segments;
  auto ok = build(labels_);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  PanopticImage img = std::move(ok).value();
  recompute_segment_areas(img);
  for (std::uint32_t k = 1; k <= n; ++k) ASSERT_EQ(img.find(3 * k)->area, k <= 3 ? 3 * k : 1) << k;

  // Two undeclared ids and a missing segment: the first undeclared pixel in
  // storage order is named.
  std::vector<std::uint32_t> bad = labels_;
  std::replace(bad.begin(), bad.end(), 3 * n, 0u);  // segment n missing
  bad[bad.size() / 2] = 3 * n + 2;
  bad[bad.size() / 2 + 1] = 1;
  auto unknown = build(bad);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), PanopticError(PanopticError::UnknownSegmentId{9, 3 * n + 2}));

  // Missing segments only: the smallest missing id is named.
  std::vector<std::uint32_t> missing = labels_;
  std::replace(missing.begin(), missing.end(), 3 * n, 0u);
  if (n > 1) std::replace(missing.begin(), missing.end(), 3 * (n - 1), 0u);
  auto gone = build(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), PanopticError(PanopticError::DeclaredSegmentMissing{9, n > 1 ? 3 * (n - 1) : 3 * n}));
}

INSTANTIATE_TEST_SUITE_P(Widths, PredictionChecks,
                         ::testing::Values(CheckCase{"one", 1}, CheckCase{"bytes", 40},
                                           CheckCase{"shorts", 300}, CheckCase{"ids", 65535}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ground truth's faults are found as the prediction's are, at every code
// width, and noted rather than refused: the first undeclared pixel, else the
// smallest declared id without pixels (a declared id 0 always), else the
// smallest declared area above the pixels.
class GroundTruthFaults : public PredictionChecks {
 protected:
  Result<PanopticImage, PanopticError> build_gt(std::vector<std::uint32_t> labels, std::vector<SegmentInfo> segs) const {
    const auto width = static_cast<std::uint32_t>(labels.size());
    return PanopticImage::from_label_map(9, 1, width, std::move(labels), std::move(segs), "gt");
  }
  // The declared areas as the pixels of `labels`.
  std::vector<SegmentInfo> counted(const std::vector<std::uint32_t>& labels) const {
    std::map<std::uint32_t, std::uint64_t> pixels;
    for (std::uint32_t v : labels) ++pixels[v];
    std::vector<SegmentInfo> out = segs_;
    for (SegmentInfo& x : out) x.area = pixels.count(x.id) ? pixels.at(x.id) : 0;
    return out;
  }
};

TEST_P(GroundTruthFaults, FoundAtEveryCodeWidth) {
  using K = DeclarationFault::Kind;
  const std::uint32_t n = GetParam().n_segments;
  auto clean = build_gt(labels_, counted(labels_));
  ASSERT_TRUE(clean.ok()) << clean.error().text();
  EXPECT_FALSE(clean->declaration_fault());

  std::vector<std::uint32_t> bad = labels_;
  std::replace(bad.begin(), bad.end(), 3 * n, 0u);  // segment n missing
  bad[bad.size() / 2] = 3 * n + 2;
  bad[bad.size() / 2 + 1] = 1;
  auto undeclared = build_gt(bad, counted(bad));
  ASSERT_TRUE(undeclared.ok()) << undeclared.error().text();
  EXPECT_EQ(undeclared->declaration_fault(), (DeclarationFault{K::UndeclaredId, 3 * n + 2, 0, 0}));
  EXPECT_EQ(declaration_fault_error(9, *undeclared->declaration_fault()),
            PanopticError(PanopticError::UnknownSegmentId{9, 3 * n + 2, true}));

  std::vector<std::uint32_t> missing = labels_;
  std::replace(missing.begin(), missing.end(), 3 * n, 0u);
  std::vector<SegmentInfo> declared = counted(missing);
  declared.front().area = 5;  // segment n, declared with an area
  auto gone = build_gt(missing, declared);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->declaration_fault(), (DeclarationFault{K::MissingSegment, 3 * n, 5, 0}));
  declared.push_back(seg(0, 2, false, 4));
  auto zero = build_gt(missing, declared);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->declaration_fault(), (DeclarationFault{K::MissingSegment, 0, 4, 0}));

  std::vector<SegmentInfo> above = counted(labels_);
  above.back().area += 1;  // segment 1
  if (n > 1) above.front().area += 7;
  auto big = build_gt(labels_, above);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->declaration_fault(), (DeclarationFault{K::AreaAbovePixels, 3, 4, 3}));
  EXPECT_EQ(declaration_fault_error(9, *big->declaration_fault()).text(),
            "invalid panoptic input: image_id=9: ground-truth segment id 3 declares area 4 but covers 3 pixels; "
            "parity_mode=\"corrected\" takes a declared area only when it is the segment's pixel count");
  // Below the pixels is refused outright, before any fault is looked for.
  above.back().area -= 2;
  EXPECT_FALSE(build_gt(labels_, above).ok());
}

INSTANTIATE_TEST_SUITE_P(Widths, GroundTruthFaults,
                         ::testing::Values(CheckCase{"one", 1}, CheckCase{"bytes", 40},
                                           CheckCase{"shorts", 300}, CheckCase{"ids", 65535}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeclarationNotice, KeepsTheLowestImageAndMergesAsTheWholeSet) {
  using K = DeclarationFault::Kind;
  const DeclarationFault a{K::UndeclaredId, 7, 0, 0}, b{K::MissingSegment, 3, 2, 0}, c{K::AreaAbovePixels, 1, 9, 4};
  DeclarationNotice whole, first, second;
  EXPECT_EQ(whole.text(), "");
  for (auto [id, f] : std::vector<std::pair<std::int64_t, DeclarationFault>>{{5, a}, {-2, b}, {8, c}}) whole.add(id, f);
  first.add(5, a);
  second.add(8, c);
  second.add(-2, b);
  first.merge(second);
  first.merge(DeclarationNotice{});
  EXPECT_EQ(first, whole);
  EXPECT_EQ(whole.images, 3u);
  EXPECT_EQ(whole.first_image, -2);
  EXPECT_EQ(whole.first, b);
  EXPECT_EQ(whole.text().rfind("tolmark: 3 panoptic ground-truth images disagree with their segments_info (the "
                               "first: panoptic ground-truth segment id 3 declared in segments_info missing from PNG "
                               "(image_id=-2)); parity_mode=\"strict\" reads such a ground truth as panopticapi does",
                               0),
            0u)
      << whole.text();
  DeclarationNotice one;
  one.add(4, a);
  EXPECT_EQ(one.text().rfind("tolmark: 1 panoptic ground-truth image disagrees with its segments_info", 0), 0u);
}

TEST(StrictCrowds, TheLastListedOfEachCategory) {
  EXPECT_EQ(strict_crowds(std::vector<SegmentInfo>{seg(9, 1, true), seg(5, 1, true), seg(2, 3), seg(4, 2, true),
                                                   seg(1, 2, true), seg(8, 1)}),
            (StrictCrowds{{1, 5}, {2, 1}}));
  auto img = PanopticImage::from_label_map(1, 1, 3, {9, 5, 4}, {seg(9, 1, true, 1), seg(5, 1, true, 1),
                                                                 seg(4, 2, false, 1)}, "gt");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->strict_crowd(1), std::optional<std::uint32_t>(5));
  EXPECT_EQ(img->strict_crowd(2), std::nullopt);
  // Assembled without a list order: ascending id, the highest wins.
  auto map = index_segments(1, {seg(9, 1, true, 1), seg(5, 1, true, 1)}, "gt");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(PanopticImage::assemble(1, 2, LabelIds{9, 5}, std::move(map).value()).strict_crowd(1),
            std::optional<std::uint32_t>(9));
}

}  // namespace
}  // namespace tolmark::panoptic

namespace tolmark::panoptic {
namespace {

// Images built from a caller's map read in place: one read into the codes,
// which alone are kept when they give the ids back. Segment counts on both
// sides of each code width (254 | 255, 65534 | 65535) and one past; void
// pixels everywhere; undeclared ground-truth ids, which the codes lump
// into one and so keep the ids; and the same map through strided views.
struct ViewCase {
  const char* name;
  std::uint32_t n_segments;
  unsigned width;
  bool undeclared;  // ground truth holds ids no segment declares
};

class ImagesFromViews : public ::testing::TestWithParam<ViewCase> {
 protected:
  // Two rows: void, each declared id (descending) in runs of one to three
  // with void between some, undeclared ids (several) when asked.
  void SetUp() override {
    const ViewCase& tc = GetParam();
    for (std::uint32_t k = tc.n_segments; k >= 1; --k) {
      const std::uint32_t id = 70'000 + 3 * k;  // past the flat coding table
      segs_.push_back(seg(id, k % 5, false, 1000));
      for (std::uint32_t r = 0; r <= k % 3; ++r) labels_.push_back(id);
      if (k % 4 == 0) labels_.push_back(0);
      if (tc.undeclared && k % 50 == 1) labels_.push_back(5 + k);
    }
    labels_.insert(labels_.begin(), 0);
    if (labels_.size() % 2) labels_.push_back(0);
    w_ = static_cast<std::uint32_t>(labels_.size() / 2);
  }
  std::vector<std::uint32_t> labels_;
  std::vector<SegmentInfo> segs_;
  std::uint32_t w_ = 0;
};

TEST_P(ImagesFromViews, CodesAloneWhenTheyGiveTheIdsBack) {
  const ViewCase& tc = GetParam();
  auto slab = std::make_shared<LabelSlab>();
  const LabelView flat = LabelView::of(labels_.data(), 2, w_);
  // The same map column-major, and upside down and mirrored (negative
  // strides), read in row-major order of its shape.
  std::vector<std::uint32_t> cols(labels_.size()), flipped(labels_.size());
  for (std::uint32_t r = 0; r < 2; ++r)
    for (std::uint32_t c = 0; c < w_; ++c) {
      cols[std::size_t{c} * 2 + r] = labels_[std::size_t{r} * w_ + c];
      flipped[std::size_t{1 - r} * w_ + (w_ - 1 - c)] = labels_[std::size_t{r} * w_ + c];
    }
  const LabelView by_cols{reinterpret_cast<const unsigned char*>(cols.data()), 2, w_, 4, 8};
  const LabelView backwards{reinterpret_cast<const unsigned char*>(flipped.data() + flipped.size() - 1), 2, w_,
                            -std::ptrdiff_t{4} * w_, -4};
  auto want = PanopticImage::from_label_map(3, 2, w_, labels_, segs_, "gt");
  ASSERT_TRUE(want.ok()) << want.error().text();
  for (const LabelView* view : {&flat, &by_cols, &backwards}) {
    auto img = PanopticImage::from_label_view(3, *view, segs_, "gt", slab);
    ASSERT_TRUE(img.ok()) << img.error().text();
    ASSERT_EQ(img->codes().width(), tc.width);
    EXPECT_EQ(img->codes(), want->codes());
    EXPECT_EQ(img->ids(), want->ids());
    EXPECT_EQ(img->segments(), want->segments());
    const bool ids_kept = tc.width == 0 || tc.undeclared;
    EXPECT_EQ(img->holds_ids(), ids_kept);
    EXPECT_EQ(img->label_map().size(), ids_kept ? labels_.size() : 0u);
    if (tc.width == 1) {
      EXPECT_TRUE(slab->owns(img->codes().bytes()));
    }
    if (tc.width == 2) {
      EXPECT_TRUE(slab->owns(img->codes().shorts()));
    }
    if (ids_kept) {
      EXPECT_TRUE(slab->owns(img->label_map().data()));
    }
    for (std::size_t p = 0; p < labels_.size(); ++p) ASSERT_EQ(img->label_at(p), labels_[p]) << p;
    // A copy is whole.
    const PanopticImage copy = *img;
    EXPECT_EQ(copy.codes(), img->codes());
    for (std::size_t p = 0; p < labels_.size(); p += 7) ASSERT_EQ(copy.label_at(p), labels_[p]) << p;
  }
  if (tc.undeclared) return;

  // Predictions: the areas recounted, the same faults as from a list.
  auto dt = PanopticImage::from_label_view(3, by_cols, segs_, "dt", slab);
  auto dt_want = PanopticImage::from_label_map(3, 2, w_, labels_, segs_, "dt");
  ASSERT_TRUE(dt.ok() && dt_want.ok());
  recompute_segment_areas(*dt);
  recompute_segment_areas(*dt_want);
  EXPECT_EQ(dt->segments(), dt_want->segments());
  std::map<std::uint32_t, std::uint64_t> count;
  for (std::uint32_t v : labels_) ++count[v];
  for (const SegmentInfo& sg : segs_) ASSERT_EQ(dt->find(sg.id)->area, count[sg.id]) << sg.id;
  EXPECT_EQ(dt->holds_ids(), tc.width == 0);
  std::vector<std::uint32_t> unknown = labels_, missing = labels_;
  unknown[labels_.size() - 1] = 12;  // undeclared: the first in storage order is named
  unknown[labels_.size() / 2] = 11;
  std::replace(missing.begin(), missing.end(), 70'003u, 0u);  // segment 1 gone
  std::vector<std::pair<std::vector<std::uint32_t>, PanopticError>> faults = {
      {unknown, PanopticError(PanopticError::UnknownSegmentId{3, 11})}};
  if (tc.n_segments > 0) faults.push_back({missing, PanopticError(PanopticError::DeclaredSegmentMissing{3, 70'003})});
  for (const auto& [bad, want_error] : faults) {
    auto got = PanopticImage::from_label_view(3, LabelView::of(bad.data(), 2, w_), segs_, "dt", slab);
    auto ref = PanopticImage::from_label_map(3, 2, w_, bad, segs_, "dt");
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(got.error(), want_error);
    EXPECT_EQ(ref.error(), want_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ImagesFromViews,
                         ::testing::Values(ViewCase{"none_declared", 0, 1, false},
                                           ViewCase{"few", 7, 1, false},
                                           ViewCase{"few_undeclared", 7, 1, true},
                                           ViewCase{"bytes_full", 254, 1, false},
                                           ViewCase{"shorts_first", 255, 2, false},
                                           ViewCase{"shorts", 256, 2, false},
                                           ViewCase{"bytes_full_undeclared", 254, 1, true},
                                           ViewCase{"shorts_first_undeclared", 255, 2, true},
                                           ViewCase{"shorts_full", 65534, 2, false},
                                           ViewCase{"ids_first", 65535, 0, false},
                                           ViewCase{"ids", 65536, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImagesFromViews, DuplicatesAndEmptyMapsAsFromAList) {
  auto slab = std::make_shared<LabelSlab>();
  const std::vector<std::uint32_t> labels = {5, 5, 0, 7};
  auto dup = PanopticImage::from_label_view(4, LabelView::of(labels.data(), 2, 2), {seg(5, 1), seg(5, 2)}, "gt", slab);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), PanopticError(PanopticError::DuplicateSegmentId{"gt", 4, 5}));
  for (const char* side : {"gt", "dt"}) {
    auto empty = PanopticImage::from_label_view(4, LabelView{nullptr, 0, 3, 12, 4}, {}, side, slab);
    ASSERT_TRUE(empty.ok()) << side;
    EXPECT_EQ(empty->pixel_count(), 0u);
    EXPECT_TRUE(empty->holds_ids());
  }
  // A declared area below the pixel count is refused on the ground-truth side.
  auto small = PanopticImage::from_label_view(4, LabelView::of(labels.data(), 2, 2), {seg(5, 1, false, 1)}, "gt", slab);
  auto small_ref = PanopticImage::from_label_map(4, 2, 2, labels, {seg(5, 1, false, 1)}, "gt");
  ASSERT_FALSE(small.ok());
  ASSERT_FALSE(small_ref.ok());
  EXPECT_EQ(small.error(), small_ref.error());
}

}  // namespace
}  // namespace tolmark::panoptic
