#include "panoptic/src/image.hpp"

#include <gtest/gtest.h>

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
  const std::vector<SegmentInfo> segs = {seg(5, 1), seg(6, 1)};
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
  auto r = PanopticImage::from_label_map(1, 2, 3, {5, 5, 7, 0, 5, 9}, {seg(5, 1, false, 0),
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
