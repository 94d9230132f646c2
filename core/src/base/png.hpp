// A PNG reader over libpng for label maps: 8-bit grayscale (semantic class
// ids) and 8-bit RGB (panoptic segment colours). Bytes come from outside, so
// the header is checked against a pixel cap before anything is allocated and
// every libpng failure comes back as an error text; nothing throws or aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/result.hpp"

namespace tolmark {

// PNG colour types as the header stores them.
enum class PngColorType : std::uint8_t {
  Grayscale = 0,
  Rgb = 2,
  Indexed = 3,
  GrayscaleAlpha = 4,
  Rgba = 6,
};

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t color_type = 0;  // a PngColorType value
  std::uint8_t bit_depth = 0;
  bool interlaced = false;
  // Samples per pixel of the colour type (1 for grayscale, 3 for RGB, ...).
  std::uint32_t channels = 0;
};

// "Grayscale", "Rgb", "Indexed", "GrayscaleAlpha", "Rgba" ("Unknown" otherwise).
std::string_view png_color_type_name(std::uint8_t color_type);
// "One", "Two", "Four", "Eight", "Sixteen" ("Unknown" otherwise).
std::string_view png_bit_depth_name(std::uint8_t bit_depth);
// The mode name of an image that is not 8-bit RGB: "Grayscale", "RGB16",
// "Indexed", "GrayscaleAlpha", "RGBA8", "RGBA16" or "Other" ("RGB8" for
// 8-bit RGB itself).
std::string_view png_mode_name(std::uint8_t color_type, std::uint8_t bit_depth);

struct PngLimits {
  // libpng's own buffers (one chunk's data, the zlib window, row buffers).
  std::size_t max_decoder_bytes = std::size_t{64} << 20;
  // Decoded pixels: 2^28 is a 16384 x 16384 image, past any label map we
  // score, and bounds the caller's buffer (1 GiB as u32 ids).
  std::uint64_t max_pixels = std::uint64_t{1} << 28;
};

struct PngError {
  std::string message;
};

// One PNG being decoded. `open` reads the header (every chunk before the
// first image data); then the pixel data is read once, either all at once
// (`read_image`) or row by row (`next_row`, non-interlaced images only).
// The decoder borrows `bytes`; they must outlive it.
class PngDecoder {
 public:
  static Result<PngDecoder, PngError> open(std::span<const std::uint8_t> bytes,
                                           const PngLimits& limits = {});
  PngDecoder(PngDecoder&&) noexcept;
  PngDecoder& operator=(PngDecoder&&) noexcept;
  ~PngDecoder();

  const PngHeader& header() const;
  // Bytes of one decoded row: width * channels (8-bit samples).
  std::size_t row_bytes() const;

  // Decodes every pixel into `out`, resized to height * row_bytes(), rows
  // top first, samples as stored; interlaced images are de-interlaced. Only
  // 8-bit grayscale and 8-bit RGB images are decoded.
  Status<PngError> read_image(std::vector<std::uint8_t>& out);
  // Decodes the next row into `row` (row_bytes() long). Interlaced images
  // need read_image.
  Status<PngError> next_row(std::span<std::uint8_t> row);
  // Rows decoded so far.
  std::uint32_t rows_read() const;
  // The largest single block libpng has asked for so far (never granted
  // above PngLimits::max_decoder_bytes).
  std::size_t largest_libpng_block() const;

  // Refuses, before anything is allocated for the pixels, a header over the
  // pixel cap or one whose pixels the file is too short to hold even at
  // deflate's best ratio. read_image and next_row run it first; callers that
  // reserve their own output from the header run it before reserving.
  Status<PngError> check_size() const;

  struct State;  // libpng's handles and the read cursor

 private:
  explicit PngDecoder(std::unique_ptr<State> s);
  Status<PngError> start();
  std::unique_ptr<State> s_;
};

// Calls fn(row_index, row) for every row top first: row by row for plain
// images, through `scratch` (one whole image) for interlaced ones.
template <class F>
Status<PngError> for_each_png_row(PngDecoder& dec, std::vector<std::uint8_t>& scratch, F&& fn) {
  const PngHeader& h = dec.header();
  const std::size_t rb = dec.row_bytes();
  if (h.interlaced) {
    if (auto st = dec.read_image(scratch); !st.ok()) return st;
    for (std::uint32_t y = 0; y < h.height; ++y)
      fn(y, std::span<const std::uint8_t>(scratch.data() + std::size_t{y} * rb, rb));
    return Unit{};
  }
  scratch.resize(rb);
  for (std::uint32_t y = 0; y < h.height; ++y) {
    if (auto st = dec.next_row(scratch); !st.ok()) return st;
    fn(y, std::span<const std::uint8_t>(scratch.data(), rb));
  }
  return Unit{};
}

}  // namespace tolmark
