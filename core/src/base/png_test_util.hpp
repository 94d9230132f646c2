// Test-only PNG writer on libpng, for building label-map files in tests.
#pragma once

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolmark::testing {

// Describes an image to write. A depth that PNG does not allow for the colour type is not caught
// here; libpng rejects it and write_png throws.
struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_GRAY;
  int bit_depth = 8;
  bool interlaced = false;
};

namespace png_writer_detail {
// libpng hands over its output in consecutive blocks. The I/O pointer is the vector registered in
// write_into, so appending keeps the file in order.
inline void on_write(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Memory needs no flushing, but the callback must exist: given null, libpng falls back to its own,
// which takes the I/O pointer for a FILE*.
inline void on_flush(png_structp) {}
inline bool write_into(std::vector<std::uint8_t>& out, png_structp png, png_infop info,
                       const PngSpec& spec, png_bytepp rows) {
  // libpng reports errors by jumping back here, so this must run before the calls that can fail.
  // The vectors belong to the caller because a jump past their destructors would be undefined
  // behaviour.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, on_write, on_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
    static png_color palette[256];
    for (int i = 0; i < 256; ++i)
      palette[i] = png_color{static_cast<png_byte>(i), static_cast<png_byte>(i),
                             static_cast<png_byte>(i)};
    // The palette holds as many entries as the depth can index, 4 for 2 bits and 256 for 8, and
    // must be set before png_write_info writes the header chunks.
    png_set_PLTE(png, info, palette, 1 << std::min(spec.bit_depth, 8));
  }
  png_write_info(png, info);
  // Runs all Adam7 passes itself when interlacing is on, so `rows` are full-width rows in either
  // layout.
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}
}  // namespace png_writer_detail

// Bytes per row of `spec` as stored.
inline std::size_t png_row_bytes(const PngSpec& spec) {
  int channels = spec.color_type == PNG_COLOR_TYPE_RGB         ? 3
                 : spec.color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                 : spec.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                : 1;
  // Rounds up to whole bytes: 5 gray pixels at 1 bit give (5 + 7) / 8 = 1. Widening the width
  // first keeps the product in std::size_t.
  return (std::size_t{spec.width} * channels * spec.bit_depth + 7) / 8;
}

// Encodes `pixels` (height rows of png_row_bytes(spec) bytes, as stored).
inline std::vector<std::uint8_t> write_png(const PngSpec& spec,
                                           const std::vector<std::uint8_t>& pixels) {
  std::size_t rb = png_row_bytes(spec);
  // The row pointers below are computed from the spec alone, so a shorter buffer would let libpng
  // read past its end.
  if (pixels.size() != rb * spec.height) throw std::invalid_argument("pixel buffer size");
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y)
    rows[y] = const_cast<png_bytep>(pixels.data() + y * rb);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  bool ok = png_writer_detail::write_into(out, png, info, spec, rows.data());
  // Runs on success and failure alike, before the throw, so a failed write does not leak the
  // libpng structures.
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("libpng write failed");
  return out;
}

// One chunk: length, type, data, CRC over type and data.
inline void append_png_chunk(std::vector<std::uint8_t>& out, const char type[4],
                             const std::vector<std::uint8_t>& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers type and data but not the length.
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(static_cast<std::uint32_t>(crc32(0, out.data() + start, out.size() - start)));
}

// A file whose header claims width x height 8-bit grayscale pixels, followed
// by one small image data chunk: a lying header.
inline std::vector<std::uint8_t> png_with_header(std::uint32_t width, std::uint32_t height,
                                                 std::uint8_t color_type = 0,
                                                 std::uint8_t bit_depth = 8) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  // In the file the bit depth comes before the colour type, the reverse of this function's
  // parameters. The three zeros are compression, filter and no interlacing, which makes 13 bytes.
  ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, 0});
  append_png_chunk(out, "IHDR", ihdr);
  std::vector<std::uint8_t> raw(64, 0);
  std::vector<std::uint8_t> z(compressBound(raw.size()));
  // In and out: compress reads the buffer's capacity from it and stores the size actually used, to
  // which `z` is then cut.
  uLongf zlen = z.size();
  compress(z.data(), &zlen, raw.data(), raw.size());
  z.resize(zlen);
  append_png_chunk(out, "IDAT", z);
  append_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace tolmark::testing
