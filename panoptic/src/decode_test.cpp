/*
 * Checks the decoder against PNG files built in memory from lists of ids, so the expected label
 * map is known exactly. The tests go from the packing of single pixels through accepted modes and
 * the stage at which each kind of bad input is refused, to a randomized comparison with
 * PanopticImage::from_label_map. Prediction cases use ids on both sides of the dense index limit,
 * because the two index forms take separate branches. The last test runs the pair job with and
 * without a pool.
 */
#include "panoptic/src/decode.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/src/base/png_test_util.hpp"
#include "panoptic/src/pixel_pack.hpp"
#include "panoptic/src/test_util.hpp"

namespace tolmark::panoptic {
namespace {

using ::tolmark::testing::PngSpec;
using ::tolmark::testing::write_png;
using testing::seg;

// The inverse of the packing: the low byte of an id becomes red, the next green, the third blue,
// so 197121 is written as 1, 2, 3. Bits above the 24th are lost, so ids must not exceed 16777215.
// The ids are in row order and must number h * w.
std::vector<std::uint8_t> rgb_png(std::uint32_t h, std::uint32_t w,
                                  const std::vector<std::uint32_t>& ids, bool interlaced = false) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t id : ids) {
    px.push_back(id & 0xFF);
    px.push_back((id >> 8) & 0xFF);
    px.push_back((id >> 16) & 0xFF);
  }
  // PngSpec takes the width first, the reverse of this function's own parameter order.
  return write_png(PngSpec{w, h, PNG_COLOR_TYPE_RGB, 8, interlaced}, px);
}

TEST(PixelPack, BlocksEqualPixelByPixel) {
  std::mt19937_64 rng(1);
  // Lengths 0 to 18 take in the empty call and many lengths that leave a remainder after whole
  // blocks.
  for (std::size_t n = 0; n < 19; ++n) {
    std::vector<std::uint8_t> rgb(3 * n);
    for (auto& b : rgb) b = rng();
    // One extra slot acts as a guard. Its top byte is nonzero, so no packed 24-bit id can equal it
    // and go unnoticed.
    std::vector<std::uint32_t> out(n + 1, 0xDEADBEEF);
    pack_rgb(rgb.data(), n, out.data());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], pack_rgb_pixel(&rgb[3 * i])) << n;
    EXPECT_EQ(out[n], 0xDEADBEEF);  // nothing written past the end
  }
  const std::uint8_t px[] = {1, 2, 3, 255, 255, 255};
  // 1 + 2 * 256 + 3 * 65536 = 197121; three bytes of 255 give the largest possible id, 16777215.
  EXPECT_EQ(pack_rgb_pixel(px), 197121u);
  EXPECT_EQ(pack_rgb_pixel(px + 3), 16777215u);
}

TEST(DecodePanopticPng, PackedIdsAndAreas) {
  const std::vector<std::uint32_t> ids = {197121, 197121, 0, 16777215, 16777215, 16777215};
  const auto png = rgb_png(2, 3, ids);
  // Ground truth tolerates both a declared id without pixels (77) and a colour that no segment
  // declares (16777215); the prediction side refuses either. The declared area 50 passes because
  // it is not below the 2 pixels covered.
  auto gt = decode_panoptic_png(3, png, std::vector{seg(197121, 1, false, 50), seg(77, 2)}, "gt");
  ASSERT_TRUE(gt.ok()) << gt.error().text();
  EXPECT_EQ(std::vector<std::uint32_t>(gt->label_map().begin(), gt->label_map().end()), ids);
  EXPECT_EQ(gt->height(), 2u);
  EXPECT_EQ(gt->width(), 3u);
  EXPECT_EQ(gt->find(197121)->area, 50u);  // declared areas stand
  EXPECT_EQ(gt->find(77)->area, 0u);       // undeclared colours stay too
  // Below the pixel count, the declared area is refused.
  auto low = decode_panoptic_png(3, png, std::vector{seg(16777215, 1, false, 2)}, "gt");
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().text(),
            "invalid panoptic input: image_id=3: ground-truth segment id 16777215 declares area 2 but covers 3 "
            "pixels; a declared area must be at least the segment's pixel count");
  // The declared areas 9 and 0 both differ from the true counts, and the segments are listed in
  // the opposite order to their pixels. The category check shows that each count reached its own
  // segment.
  auto dt = decode_panoptic_png(3, png, std::vector{seg(16777215, 4, false, 9), seg(197121, 1, false, 0)}, "dt");
  ASSERT_TRUE(dt.ok()) << dt.error().text();
  EXPECT_EQ(dt->find(16777215)->area, 3u);
  EXPECT_EQ(dt->find(197121)->area, 2u);
  EXPECT_EQ(dt->find(16777215)->category_id, 4);
}

// A PNG mode and the name the NotRgb message must give for it; both grayscale depths share one
// name.
struct ModeCase {
  int color_type, bit_depth;
  const char* mode;
};

TEST(DecodePanopticPng, OnlyEightBitRgbIsAccepted) {
  for (ModeCase m : {ModeCase{PNG_COLOR_TYPE_GRAY, 8, "Grayscale"}, ModeCase{PNG_COLOR_TYPE_GRAY, 16, "Grayscale"},
                     ModeCase{PNG_COLOR_TYPE_RGB, 16, "RGB16"}, ModeCase{PNG_COLOR_TYPE_RGB_ALPHA, 8, "RGBA8"},
                     ModeCase{PNG_COLOR_TYPE_RGB_ALPHA, 16, "RGBA16"}, ModeCase{PNG_COLOR_TYPE_PALETTE, 8, "Indexed"},
                     ModeCase{PNG_COLOR_TYPE_GRAY_ALPHA, 8, "GrayscaleAlpha"}}) {
    PngSpec spec{4, 2, m.color_type, m.bit_depth};
    // Two rows of zeros, sized from the spec because the bytes in a row depend on colour type and
    // depth.
    const auto png = write_png(spec, std::vector<std::uint8_t>(::tolmark::testing::png_row_bytes(spec) * 2, 0));
    for (const char* side : {"gt", "dt"}) {
      auto r = decode_panoptic_png(9, png, {}, side);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), std::string("panoptic PNG for image_id=9 is not RGB (mode=") + m.mode + ")");
    }
  }
}

TEST(DecodePanopticPng, BadBytesFailInReadInfo) {
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', 0, 0, 0};
  for (const char* side : {"gt", "dt"}) {
    auto r = decode_panoptic_png(-5, junk, {}, side);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), PanopticError::Kind::PngDecode);
    // rfind with position 0 is a starts-with test. The rest of the message comes from the PNG
    // reader and is left open.
    EXPECT_EQ(r.error().text().rfind("panoptic PNG decode error: image_id=-5: read_info: ", 0), 0u)
        << r.error().text();
  }
}

TEST(DecodePanopticPng, HugeHeaderIsRefusedBeforeAllocating) {
  // 10^6 x 10^6 RGB pixels claimed by a file of a few hundred bytes.
  const auto png = ::tolmark::testing::png_with_header(1000000, 1000000, PNG_COLOR_TYPE_RGB, 8);
  // 10^12 pixels is far above the limit of 2^28, and the read_info stage in the message shows that
  // the refusal came before any row was read.
  for (const char* side : {"gt", "dt"}) {
    auto r = decode_panoptic_png(1, png, {}, side);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), PanopticError::Kind::PngDecode) << r.error().text();
    EXPECT_NE(r.error().text().find("image_id=1: read_info: "), std::string::npos);
  }
  // A header whose pixel count the data is far too short for.
  const auto lying = ::tolmark::testing::png_with_header(8000, 8000, PNG_COLOR_TYPE_RGB, 8);
  // 64,000,000 pixels is within the limit, so the size alone does not refuse this file. Only the
  // error kind is checked, not the stage.
  auto r = decode_panoptic_png(1, lying, {}, "gt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), PanopticError::Kind::PngDecode);
}

TEST(DecodePanopticPng, TruncatedRowsFailInNextRow) {
  std::vector<std::uint32_t> ids(64 * 64);
  std::mt19937 rng(3);
  for (auto& v : ids) v = rng() & 0xFFFFFF;  // incompressible
  auto png = rgb_png(64, 64, ids);
  // Random ids keep the compressed data near its raw 12288 bytes, so half the file still holds the
  // header but not all the rows.
  png.resize(png.size() / 2);
  for (const char* side : {"gt", "dt"}) {
    // No ids are declared, so the prediction side would refuse the first nonzero pixel as unknown;
    // expecting next_row there means the decode error has to win.
    auto r = decode_panoptic_png(2, png, {}, side);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("image_id=2: next_row: "), std::string::npos) << r.error().text();
  }
}

TEST(DecodePanopticPng, PredictionFaults) {
  const auto png = rgb_png(1, 4, {5, 5, 0, 6});
  auto missing = decode_panoptic_png(1, png, std::vector{seg(5, 1), seg(6, 1), seg(8, 1), seg(7, 1)}, "dt");
  ASSERT_FALSE(missing.ok());
  // The first declared id without pixels, in declaration order.
  EXPECT_EQ(missing.error(), PanopticError(PanopticError::DeclaredSegmentMissing{1, 8}));
  auto unknown = decode_panoptic_png(1, png, std::vector{seg(5, 1)}, "dt");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), PanopticError(PanopticError::UnknownSegmentId{1, 6}));
  // The image does contain a zero pixel, but zeros are never counted, so a declared id 0 ends up
  // missing.
  auto zero = decode_panoptic_png(1, png, std::vector{seg(5, 1), seg(6, 1), seg(0, 1)}, "dt");
  EXPECT_EQ(zero.error(), PanopticError(PanopticError::DeclaredSegmentMissing{1, 0}));
  // Both large ids (hashed index) and small ones.
  const auto big = rgb_png(1, 4, {5000000, 5000000, 0, 6});
  // The declared 5000000 selects the hashed index, where the small undeclared 6 must still be
  // found unknown.
  auto big_unknown = decode_panoptic_png(1, big, std::vector{seg(5000000, 1)}, "dt");
  EXPECT_EQ(big_unknown.error(), PanopticError(PanopticError::UnknownSegmentId{1, 6}));
  // The largest id of the dense index and the first past it.
  for (std::uint32_t edge : {1000000u, 1000001u}) {
    // The id is interrupted by 6 and then returns, so its two runs of 1 must add up to 2.
    auto r = decode_panoptic_png(1, rgb_png(1, 3, {edge, 6, edge}), std::vector{seg(edge, 1), seg(6, 1)}, "dt");
    ASSERT_TRUE(r.ok()) << edge;
    EXPECT_EQ(r->find(edge)->area, 2u);
    // For 1000000 the dense table ends at that index, so the next id falls just outside it and
    // exercises the bounds check; for 1000001 the hashed index has to miss.
    auto u = decode_panoptic_png(1, rgb_png(1, 2, {edge, edge + 1}), std::vector{seg(edge, 1)}, "dt");
    EXPECT_EQ(u.error(), PanopticError(PanopticError::UnknownSegmentId{1, edge + 1}));
  }
  auto big_ok = decode_panoptic_png(1, big, std::vector{seg(6, 1), seg(5000000, 1)}, "dt");
  ASSERT_TRUE(big_ok.ok());
  EXPECT_EQ(big_ok->find(5000000)->area, 2u);
}

TEST(DecodePanopticPng, DuplicateIdsPerSide) {
  auto png = rgb_png(1, 2, {5, 5});
  // Cuts off the 12-byte IEND chunk and the 8 bytes before it, while the header stays readable.
  png.resize(png.size() - 20);  // broken image data
  // Prediction: before decoding, so the broken data is never reached.
  auto dt = decode_panoptic_png(4, png, std::vector{seg(5, 1), seg(5, 2)}, "dt");
  EXPECT_EQ(dt.error(), PanopticError(PanopticError::DuplicateSegmentId{"dt", 4, 5}));
  // The same duplicate through the hashed index; the first one went through the dense table.
  auto dt_big = decode_panoptic_png(4, png, std::vector{seg(5000000, 1), seg(5000000, 2)}, "dt");
  EXPECT_EQ(dt_big.error(), PanopticError(PanopticError::DuplicateSegmentId{"dt", 4, 5000000}));
  // Ground truth: after decoding, so the decode error wins.
  auto gt = decode_panoptic_png(4, png, std::vector{seg(5, 1), seg(5, 2)}, "gt");
  EXPECT_EQ(gt.error().kind(), PanopticError::Kind::PngDecode);
  // With an intact file the duplicate is reached and refused on this side as well.
  auto gt_ok = decode_panoptic_png(4, rgb_png(1, 2, {5, 5}), std::vector{seg(5, 1), seg(5, 2)}, "gt");
  EXPECT_EQ(gt_ok.error(), PanopticError(PanopticError::DuplicateSegmentId{"gt", 4, 5}));
}

// Decoding equals the label-map constructor plus the recount, on widths
// around the packing block and both index forms; interlaced files too.
TEST(DecodePanopticPng, SameAsLabelMapConstruction) {
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 40; ++trial) {
    // The width runs through 1 to 11 as the trials advance, while the height is random from 1 to
    // 20.
    const std::uint32_t h = 1 + rng() % 20, w = 1 + trial % 11;
    // Even trials get ids such as 1001 and 2002, which fit the dense index; odd trials start at
    // 2001001 and need the hashed one.
    const std::uint32_t base = trial % 2 ? 2'000'000 : 0;
    std::vector<std::uint32_t> ids;
    // The bound is drawn again on every pass. k = 1 always passes and k = 7 never does, so there
    // are one to six ids.
    for (std::uint32_t k = 1; k <= 1 + rng() % 6; ++k) ids.push_back(base + k * 1000 + k);
    testing::Grid g = testing::random_blocks(rng, h, w, ids);
    std::vector<SegmentInfo> segs;
    // Only ids that occur in the grid are declared, since a prediction with a declared but absent
    // id is refused. The area 12345 exceeds the largest grid of 220 pixels, so ground truth
    // accepts it.
    std::set<std::uint32_t> present(g.labels.begin(), g.labels.end());
    for (auto id : ids)
      if (present.contains(id)) segs.push_back(seg(id, rng() % 4, rng() % 2, 12345));
    for (bool interlaced : {false, true}) {
      const auto png = rgb_png(h, w, g.labels, interlaced);
      for (const char* side : {"gt", "dt"}) {
        auto dec = decode_panoptic_png(trial, png, segs, side);
        ASSERT_TRUE(dec.ok()) << dec.error().text();
        auto ref = PanopticImage::from_label_map(trial, h, w, g.labels, segs, side);
        ASSERT_TRUE(ref.ok());
        // Decoding a prediction has replaced 12345 with the counts, so the reference needs the
        // same step; for ground truth the declared area stands on both sides.
        if (std::string(side) == "dt") recompute_segment_areas(*ref);
        EXPECT_EQ(dec->label_map(), ref->label_map());
        EXPECT_EQ(dec->segments(), ref->segments());
        EXPECT_EQ(dec->ids(), ref->ids());
      }
    }
  }
}

TEST(DecodePngPairJob, PoolKeepsOrderAndTheLowestFailure) {
  // Owns the bytes that the items' spans point into, so it must outlive them.
  std::vector<std::vector<std::uint8_t>> pngs;
  std::vector<PngPairItem> items;
  for (int k = 0; k < 30; ++k) pngs.push_back(rgb_png(2, 2, {std::uint32_t(k + 1), 0, 0, std::uint32_t(k + 1)}));
  // Image ids fall as the index rises, so results sorted by id would not match item order. The
  // ground-truth area 2 equals the two pixels of each image, the smallest value accepted.
  for (int k = 0; k < 30; ++k)
    items.push_back(PngPairItem{100 - k, pngs[k], {seg(k + 1, 1, false, 2)}, pngs[k], {seg(k + 1, 1)}});
  ThreadPool pool(3, [](std::size_t i) { return "dec-" + std::to_string(i); });
  auto seq = decode_png_pair_job(items, nullptr);
  auto par = decode_png_pair_job(items, &pool);
  ASSERT_TRUE(seq.ok() && par.ok());
  ASSERT_EQ(par->size(), 30u);
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ((*par)[k].image_id, 100 - k);
    EXPECT_EQ((*par)[k].dt.find(k + 1)->area, 2u);
    EXPECT_EQ((*par)[k].gt.label_map(), (*seq)[k].gt.label_map());
  }
  // Items 20 and 7 both fail and either may finish first on the pool, but index 7 must win. Its
  // image id is 100 - 7 = 93, and its pixel 8 is met as unknown before 998 could be reported
  // missing.
  items[20].dt_segments = {seg(999, 1)};
  items[7].dt_segments = {seg(998, 1)};
  auto bad = decode_png_pair_job(items, &pool);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), PanopticError(PanopticError::UnknownSegmentId{93, 8}));
}

}  // namespace
}  // namespace tolmark::panoptic
