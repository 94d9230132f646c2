#include "panoptic/src/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
  EXPECT_EQ(r.error().message(),
            "invalid panoptic input: image_id=7: label_map.len()=11 but height*width=12");
}

TEST(PanopticImage, DuplicateIdIsRefusedBeforeAnyPixelIsRead) {
  // The label map holds an undeclared value too: on the "dt" side the pixel
  // walk would report it, but the repeated id comes first.
  for (const char* side : {"gt", "dt", "something"}) {
    auto r = PanopticImage::from_label_map(-3, 1, 2, {9, 4}, {seg(4, 1), seg(4, 2)}, side);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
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
  EXPECT_EQ(dt.error().message(), "unknown panoptic prediction segment id 9 on image_id=2");
  for (const char* side : {"gt", "DT", "dt "}) EXPECT_TRUE(PanopticImage::from_label_map(
                                                                2, 2, 2, labels, segs, side)
                                                                .ok())
      << side;
}

TEST(PanopticImage, DeclaredSegmentWithoutPixelsFailsOnPredictions) {
  auto r = PanopticImage::from_label_map(4, 1, 3, {5, 5, 0}, {seg(5, 1), seg(8, 1)}, "dt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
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
// IoU of its match above 1 (a declared area of 1 gave PQ 192); at or above
// them it stands. Every code width counts the pixels.
TEST(PanopticImage, GroundTruthAreaBelowItsPixelsIsRefused) {
  for (const char* side : {"gt", "something"}) {
    auto low = PanopticImage::from_label_map(8, 2, 3, {5, 5, 7, 0, 5, 9},
                                             {seg(5, 1, false, 3), seg(7, 1, false, 0), seg(11, 2)}, side);
    ASSERT_FALSE(low.ok()) << side;
    EXPECT_EQ(low.error().kind(), PanopticError::Kind::InvalidInput);
    EXPECT_EQ(low.error().message(),
              "invalid panoptic input: image_id=8: ground-truth segment id 7 declares area 0 but covers 1 pixels; a "
              "declared area must be at least the segment's pixel count");
  }
  // Equal or larger (and a declared id without pixels, or an undeclared
  // value, whatever the area) stand; a prediction's declared area is never read.
  auto fine = PanopticImage::from_label_map(8, 2, 3, {5, 5, 7, 0, 5, 9},
                                            {seg(5, 1, false, 3), seg(7, 1, false, 40), seg(11, 2)}, "gt");
  ASSERT_TRUE(fine.ok()) << fine.error().message();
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
    EXPECT_NE(r.error().message().find("segment id " + std::to_string(2 * n) + " declares area 1 but covers 2 pixels"),
              std::string::npos)
        << r.error().message();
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
      {E::EmptyCategoryFilter{"things"}, "panoptic category filter for things is empty (W6 strict)"},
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
    EXPECT_EQ(cases[k].first.message(), cases[k].second);
  }
  EXPECT_EQ(E::archive_decode("why").message(),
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
  ASSERT_TRUE(ok.ok()) << ok.error().message();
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

}  // namespace
}  // namespace tolmark::panoptic
