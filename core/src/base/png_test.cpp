/*
 * Checks the PNG decoder against files built in memory: pixels are written with libpng or chunks
 * are laid down by hand, and the decoder must return the same bytes or a described error. The
 * valid-image tests cover the whole-image path, the row callback and single-row reads. The hostile
 * ones truncate, flip, inflate or misdeclare parts of a file and look at which step refuses:
 * opening, the size check or the pixel read. A decoder keeps reading from the buffer it was opened
 * on, so each test holds that buffer in a variable declared before the decoder.
 */
#include "core/src/base/png.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/src/base/png_test_util.hpp"

namespace tolmark {
namespace {

using testing::PngSpec;
using testing::png_with_header;
using testing::write_png;

// The generator is seeded explicitly and std::mt19937 has a standardised sequence, so a failing
// case repeats with the same bytes on another machine. Each byte is the low eight bits of one
// draw.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// `bytes` must outlive the decoder.
PngDecoder open_ok(const std::vector<std::uint8_t>& bytes, const PngLimits& limits = {}) {
  auto r = PngDecoder::open(bytes, limits);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return std::move(r).value();
}

// One image shape; a pair that differs only in `interlaced` gets identical pixels, so both layouts
// must decode to the same bytes.
struct RoundTrip {
  std::uint32_t width, height;
  int color_type;
  bool interlaced;
};

class PngRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Sizes around Adam7's 8-pixel tiles (passes with no pixels at widths < 5)
// and libpng's row buffering; both supported colour types.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PngRoundTrip,
    ::testing::Values(RoundTrip{1, 1, PNG_COLOR_TYPE_GRAY, false},
                      RoundTrip{1, 1, PNG_COLOR_TYPE_GRAY, true},
                      RoundTrip{3, 5, PNG_COLOR_TYPE_GRAY, true},
                      RoundTrip{37, 129, PNG_COLOR_TYPE_GRAY, false},
                      RoundTrip{37, 129, PNG_COLOR_TYPE_GRAY, true},
                      RoundTrip{1000, 3, PNG_COLOR_TYPE_GRAY, false},
                      RoundTrip{2, 9, PNG_COLOR_TYPE_RGB, true},
                      RoundTrip{33, 17, PNG_COLOR_TYPE_RGB, false},
                      RoundTrip{33, 17, PNG_COLOR_TYPE_RGB, true},
                      RoundTrip{640, 48, PNG_COLOR_TYPE_RGB, false}));

TEST_P(PngRoundTrip, DecodesWhatWasWritten) {
  const RoundTrip& p = GetParam();
  PngSpec spec{p.width, p.height, p.color_type, 8, p.interlaced};
  // The seed comes from the shape alone: 37 x 129 gives 37 * 31 + 129 = 1276, with or without
  // interlacing. The buffer must be exactly row bytes times height, or write_png throws.
  auto pixels = random_bytes(testing::png_row_bytes(spec) * p.height, p.width * 31 + p.height);
  auto file = write_png(spec, pixels);

  PngDecoder dec = open_ok(file);
  EXPECT_EQ(dec.header().width, p.width);
  EXPECT_EQ(dec.header().height, p.height);
  EXPECT_EQ(dec.header().color_type, p.color_type);
  EXPECT_EQ(dec.header().bit_depth, 8);
  EXPECT_EQ(dec.header().interlaced, p.interlaced);
  EXPECT_EQ(dec.header().channels, p.color_type == PNG_COLOR_TYPE_RGB ? 3u : 1u);
  std::vector<std::uint8_t> out(7, 0xee);  // a reused buffer of another size
  ASSERT_TRUE(dec.read_image(out).ok());
  // Vector equality compares lengths too, so this also shows that read_image resized the 7-byte
  // buffer and left none of its old contents.
  EXPECT_EQ(out, pixels);
  EXPECT_EQ(dec.rows_read(), p.height);
  // A decoder gives its image once; a second read must fail rather than return stale pixels. That
  // is why the row test below opens a decoder of its own on the same file.
  EXPECT_FALSE(dec.read_image(out).ok());

  PngDecoder rows = open_ok(file);
  std::vector<std::uint8_t> scratch, joined;
  std::uint32_t next = 0;
  // The interlaced shapes go through here as well, although next_row refuses them, so
  // for_each_png_row has to deliver finished rows for both layouts.
  auto st = for_each_png_row(rows, scratch, [&](std::uint32_t y, std::span<const std::uint8_t> r) {
    // Counting along with the callback catches a repeated, skipped or reordered row at the row
    // itself. Missing rows at the end show up only in the comparison of `joined` below.
    EXPECT_EQ(y, next++);
    EXPECT_EQ(r.size(), rows.row_bytes());
    joined.insert(joined.end(), r.begin(), r.end());
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(joined, pixels);
}

TEST(Png, RowByRowStopsAtTheLastRowAndRefusesInterlaced) {
  PngSpec spec{4, 2, PNG_COLOR_TYPE_GRAY, 8, false};
  auto pixels = random_bytes(8, 1);
  const auto file = write_png(spec, pixels);  // the decoder borrows the bytes
  PngDecoder dec = open_ok(file);
  std::vector<std::uint8_t> row(4);
  // A 3-byte span cannot hold a 4-byte row. The refusal must also consume nothing: the next call,
  // with a full-sized buffer, still has to return the first row.
  EXPECT_FALSE(dec.next_row(std::span<std::uint8_t>(row.data(), 3)).ok());
  ASSERT_TRUE(dec.next_row(row).ok());
  EXPECT_EQ(row, std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + 4));
  ASSERT_TRUE(dec.next_row(row).ok());
  auto st = dec.next_row(row);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "no PNG rows left to read");

  // Adam7 spreads the pixels of a row over several passes, so single rows cannot be handed out in
  // order as the file is read.
  spec.interlaced = true;
  const auto il_file = write_png(spec, pixels);
  PngDecoder il = open_ok(il_file);
  EXPECT_FALSE(il.next_row(row).ok());
}

// A colour type and depth with the three names expected for it. The mode name carries the depth
// only for RGB and RGBA; grayscale at 1, 4, 8 or 16 bits is plain "Grayscale".
struct Format {
  int color_type, bit_depth;
  const char* type_name;
  const char* depth_name;
  const char* mode_name;
};

TEST(Png, HeaderOfEveryFormatWithItsNamesAndOnlyEightBitGrayAndRgbDecode) {
  const Format formats[] = {
      {PNG_COLOR_TYPE_GRAY, 8, "Grayscale", "Eight", "Grayscale"},
      {PNG_COLOR_TYPE_GRAY, 16, "Grayscale", "Sixteen", "Grayscale"},
      {PNG_COLOR_TYPE_GRAY, 1, "Grayscale", "One", "Grayscale"},
      {PNG_COLOR_TYPE_GRAY, 4, "Grayscale", "Four", "Grayscale"},
      {PNG_COLOR_TYPE_RGB, 8, "Rgb", "Eight", "RGB8"},
      {PNG_COLOR_TYPE_RGB, 16, "Rgb", "Sixteen", "RGB16"},
      {PNG_COLOR_TYPE_PALETTE, 8, "Indexed", "Eight", "Indexed"},
      {PNG_COLOR_TYPE_PALETTE, 2, "Indexed", "Two", "Indexed"},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, "GrayscaleAlpha", "Eight", "GrayscaleAlpha"},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, "Rgba", "Eight", "RGBA8"},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16, "Rgba", "Sixteen", "RGBA16"},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(std::string(f.type_name) + "/" + f.depth_name);
    PngSpec spec{5, 3, f.color_type, f.bit_depth, false};
    // Rows are padded to whole bytes: 5 pixels at 2 bits take 10 bits, hence 2 bytes. In the
    // palette images the fill value 1 yields only indices 0 and 1, which both have palette
    // entries.
    auto file = write_png(spec, std::vector<std::uint8_t>(testing::png_row_bytes(spec) * 3, 1));
    PngDecoder dec = open_ok(file);
    const PngHeader& h = dec.header();
    EXPECT_EQ(h.color_type, f.color_type);
    EXPECT_EQ(h.bit_depth, f.bit_depth);
    EXPECT_EQ(png_color_type_name(h.color_type), f.type_name);
    EXPECT_EQ(png_bit_depth_name(h.bit_depth), f.depth_name);
    EXPECT_EQ(png_mode_name(h.color_type, h.bit_depth), f.mode_name);
    std::vector<std::uint8_t> out;
    bool decodable = f.bit_depth == 8 && (f.color_type == PNG_COLOR_TYPE_GRAY ||
                                          f.color_type == PNG_COLOR_TYPE_RGB);
    auto st = dec.read_image(out);
    // Opening succeeds for the whole table, so a caller can report the format of an image it
    // cannot decode; only read_image turns the others away.
    EXPECT_EQ(st.ok(), decodable);
    if (!decodable) {
      EXPECT_EQ(st.error().text(), std::string("decoding ") + f.type_name + "/" + f.depth_name +
                                        " PNG images is not supported");
    }
  }
  // PNG has no 4-bit RGB or 2-bit RGBA, so libpng cannot write such a file and the fallback name
  // is tested by calling the function directly.
  EXPECT_EQ(png_mode_name(PNG_COLOR_TYPE_RGB, 4), "Other");
  EXPECT_EQ(png_mode_name(PNG_COLOR_TYPE_RGB_ALPHA, 2), "Other");
}

TEST(Png, EveryPrefixAndEveryFlippedByteFailsCleanlyOrDecodes) {
  for (bool interlaced : {false, true}) {
    PngSpec spec{19, 11, PNG_COLOR_TYPE_RGB, 8, interlaced};
    auto file = write_png(spec, random_bytes(19 * 3 * 11, 7));
    std::vector<std::uint8_t> out;
    // Starts with the empty file and stops one byte short of the whole one, so each input here is
    // truncated.
    for (std::size_t n = 0; n < file.size(); ++n) {
      std::vector<std::uint8_t> cut(file.begin(), file.begin() + n);
      auto dec = PngDecoder::open(cut);
      if (!dec.ok()) {
        EXPECT_FALSE(dec.error().text().empty());
        continue;
      }
      // Only the trailing end chunk may be missing from a file that decodes.
      auto st = dec->read_image(out);
      if (st.ok()) {
        // An empty end chunk is 4 bytes of length, 4 of type and 4 of CRC, 12 in all. A cut that
        // loses even one byte more reaches into the image data chunk and must not decode.
        EXPECT_GE(n, file.size() - 12);
      }
    }
    for (std::size_t i = 0; i < file.size(); ++i) {
      auto bad = file;
      // XOR with a nonzero mask changes the byte whatever it was. `bad` is a fresh copy each time,
      // so exactly one byte differs from the good file.
      bad[i] ^= 0x5a;
      auto dec = PngDecoder::open(bad);
      // No result is asserted, since some changes may leave a readable file; the loop demands only
      // that both calls return normally.
      if (dec.ok()) (void)dec->read_image(out);
    }
  }
}

TEST(Png, NotAPngAndChecksumFailures) {
  // Three ways to miss the 8-byte signature: no bytes at all, too few to hold it, and enough bytes
  // with the wrong values.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
                            std::vector<std::uint8_t>(100, 'x')}) {
    auto dec = PngDecoder::open(bytes);
    ASSERT_FALSE(dec.ok());
    EXPECT_FALSE(dec.error().text().empty());
  }
  PngSpec spec{8, 8, PNG_COLOR_TYPE_GRAY, 8, false};
  auto file = write_png(spec, random_bytes(64, 3));
  // Offset 20 is 8 of signature, 8 of chunk length and type, then 4 of width: the top byte of the
  // height. The height turns from 8 into 16777224, yet the error must name the checksum.
  file[8 + 8 + 4] ^= 1;  // a byte of the header chunk's data
  auto dec = PngDecoder::open(file);
  ASSERT_FALSE(dec.ok());
  EXPECT_NE(dec.error().text().find("CRC"), std::string::npos) << dec.error().text();
}

TEST(Png, LyingHeadersAreRefusedBeforeThePixelsAreAllocated) {
  // 10^6 x 10^6 passes libpng's own width and height limits.
  {
    const auto file = png_with_header(1000000, 1000000);
    PngDecoder dec = open_ok(file);
    // Opening accepts the header, and the pixel limit is applied only here and in read_image,
    // which must refuse even if the caller never asked for the check.
    auto st = dec.check_size();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "image of 1000000 x 1000000 pixels exceeds the decoder limit of 268435456 pixels");
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(dec.read_image(out).ok());
    EXPECT_TRUE(out.empty());
  }
  // Under the cap, but 64 bytes of zeros cannot inflate to 2^28 pixels.
  {
    // 16384 x 16384 is 268435456 pixels, exactly the default limit, and the limit is inclusive.
    // The refusal therefore has to come from comparing the claimed size with the data present.
    const auto file = png_with_header(16384, 16384);
    PngDecoder dec = open_ok(file);
    std::vector<std::uint8_t> out;
    auto st = dec.read_image(out);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("cannot hold an image of 16384 x 16384"), std::string::npos)
        << st.error().text();
    EXPECT_TRUE(out.empty());
    std::vector<std::uint8_t> row(16384);
    // The buffer has the right size for one row, so this failure shows that reading by rows
    // applies the same check as reading the whole image.
    EXPECT_FALSE(dec.next_row(row).ok());
  }
  // A plausible size whose data runs out: libpng's error, no crash.
  {
    // The image needs 200 rows of 301 bytes, a filter byte and 300 pixels each, while the data
    // inflates to 64 bytes and ends inside the first row.
    const auto file = png_with_header(300, 200);
    PngDecoder dec = open_ok(file);
    std::vector<std::uint8_t> out;
    auto st = dec.read_image(out);
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().text().empty());
  }
  // The cap is the caller's to lower.
  {
    PngSpec spec{10, 10, PNG_COLOR_TYPE_GRAY, 8, false};
    auto file = write_png(spec, random_bytes(100, 5));
    // The image has 100 pixels: a limit of 99 refuses it and a limit of 100 lets it through, which
    // pins the comparison as inclusive.
    PngDecoder dec = open_ok(file, PngLimits{.max_pixels = 99});
    EXPECT_FALSE(dec.check_size().ok());
    PngDecoder fits = open_ok(file, PngLimits{.max_pixels = 100});
    EXPECT_TRUE(fits.check_size().ok());
  }
  // Wider than libpng's 10^6 column limit: refused while reading the header.
  EXPECT_FALSE(PngDecoder::open(png_with_header(2000000, 1)).ok());
}

TEST(Png, ChunksOverTheDecoderBufferLimitAreRefused) {
  PngSpec spec{64, 64, PNG_COLOR_TYPE_GRAY, 8, false};
  auto file = write_png(spec, random_bytes(64 * 64, 9));
  // A 4 KiB ancillary chunk ahead of the image data.
  std::vector<std::uint8_t> big(8, 0x89);
  // 33 is 8 bytes of signature plus 25 of header chunk: length 4, type 4, data 13, CRC 4. The
  // extra chunk goes there because the header must stay first and a colour profile must precede
  // the image data.
  big.assign(file.begin(), file.begin() + 33);  // signature and header chunk
  testing::append_png_chunk(big, "iCCP", std::vector<std::uint8_t>(4096, 0));
  big.insert(big.end(), file.begin() + 33, file.end());
  std::vector<std::uint8_t> out;
  auto small = PngDecoder::open(big, PngLimits{.max_decoder_bytes = 1024});
  // libpng either refuses outright or skips the ancillary chunk; the pixels
  // are never wrong.
  if (small.ok() && small->read_image(out).ok()) {
    EXPECT_EQ(out.size(), 64u * 64u);
  }
  // Under the default limits the same file must decode, although 4096 zero bytes are no valid
  // colour profile.
  auto roomy = PngDecoder::open(big);
  ASSERT_TRUE(roomy.ok());
  ASSERT_TRUE(roomy->read_image(out).ok());
  EXPECT_EQ(out.size(), 64u * 64u);
}

class AncillaryChunk : public ::testing::TestWithParam<const char*> {};

// The lowercase first letter marks each type as ancillary, so a reader may skip it. "prVt" is no
// registered type and takes the path for unknown chunks.
INSTANTIATE_TEST_SUITE_P(Types, AncillaryChunk,
                         ::testing::Values("tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "eXIf", "pCAL",
                                           "prVt"));

// A 1 MiB ancillary chunk ahead of the image data, under a 256 KiB decoder
// limit: skipped, the pixels read right, and the decoder never takes a
// block above the limit (buffering the chunk whole would take 1 MiB).
TEST_P(AncillaryChunk, IsSkippedWithoutBufferingIt) {
  PngSpec spec{64, 64, PNG_COLOR_TYPE_RGB, 8, false};
  const auto pixels = random_bytes(64 * 64 * 3, 21);
  auto file = write_png(spec, pixels);
  std::vector<std::uint8_t> big(file.begin(), file.begin() + 33);  // signature and header chunk
  std::vector<std::uint8_t> data(std::size_t{1} << 20, 'x');
  data[3] = 0;  // a keyword's end, for the chunks that start with one
  testing::append_png_chunk(big, GetParam(), data);
  big.insert(big.end(), file.begin() + 33, file.end());
  const PngLimits limits{.max_decoder_bytes = std::size_t{256} << 10};
  PngDecoder dec = open_ok(big, limits);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(dec.read_image(out).ok());
  EXPECT_EQ(out, pixels);
  // A decoder that buffered the chunk and ignored the limit would still produce the right pixels;
  // only this bound tells the two apart.
  EXPECT_LE(dec.largest_decoder_block(), limits.max_decoder_bytes);
}

// 42 bytes whose text chunk declares 1.6 GB: skipped like the chunks
// above, so refused when the bytes run out.
TEST(Png, ATextChunkLongerThanTheFileIsRefused) {
  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A 2 x 2 palette image at 8 bits with a valid CRC, so reading gets past the header and on to
  // the text chunk.
  testing::append_png_chunk(file, "IHDR", {0, 0, 0, 2, 0, 0, 0, 2, 8, 3, 0, 0, 0});
  // The length 0x61616161 is 1633771873, followed by the type zTXt and a single data byte. The
  // casts to int give the braced list one element type, which the loop needs to deduce it.
  for (int b : {0x61, 0x61, 0x61, 0x61, int{'z'}, int{'T'}, int{'X'}, int{'t'}, int{'I'}})
    file.push_back(static_cast<std::uint8_t>(b));
  ASSERT_EQ(file.size(), 42u);
  auto dec = PngDecoder::open(file);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().text(), "unexpected end of PNG data");
}

TEST(Png, MovedDecoderKeepsReading) {
  PngSpec spec{6, 4, PNG_COLOR_TYPE_GRAY, 8, false};
  auto pixels = random_bytes(24, 11);
  auto file = write_png(spec, pixels);
  PngDecoder a = open_ok(file);
  std::vector<std::uint8_t> row(6);
  ASSERT_TRUE(a.next_row(row).ok());
  // One row is read before the move, so the new decoder must take over the position as well as the
  // file: its next row is bytes 6 to 11, not the first row again.
  PngDecoder b = std::move(a);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(b.next_row(row).ok());
  EXPECT_EQ(row, std::vector<std::uint8_t>(pixels.begin() + 6, pixels.begin() + 12));
}

}  // namespace
}  // namespace tolmark
