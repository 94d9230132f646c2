// A PNG reader for label maps: 8-bit grayscale (semantic class ids) and
// 8-bit RGB (panoptic segment colours). Bytes come from outside, so the
// header is checked against a pixel cap before anything is allocated, every
// failure comes back as an error text, and nothing throws or aborts.
//
// The chunks are read here; the image data is inflated by libdeflate in one
// call, the decoded size being known from the header (8 to 20 times zlib's
// speed on label maps, whose decoding through zlib is mostly inflate), and
// the rows are unfiltered in the caller's buffer. A stream libdeflate does
// not take whole (damaged, truncated, longer than the image, interlaced, or
// whose compressed data exceed the decoder's buffer limit) is read again
// row by row through zlib, so that every file decodes, or fails at the row
// where it fails, as a row-by-row reader would have it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // The decoder's own buffers (the image data gathered from its chunks, a
  // whole raw image when the caller's buffer cannot take it, the inflater's
  // window and rows).
  std::size_t max_decoder_bytes = std::size_t{64} << 20;
  // Decoded pixels: 2^28 is a 16384 x 16384 image, past any label map we
  // score, and bounds the caller's buffer (1 GiB as u32 ids).
  std::uint64_t max_pixels = std::uint64_t{1} << 28;
};

class PngError {
 public:
  PngError(std::string text) : text_(std::move(text)) {}  // NOLINT: a text is an error
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A callback over rows without an allocation: fn(y, row) returns false to
// stop the walk.
class PngRowSink {
 public:
  template <class F>
  PngRowSink(F& f)  // NOLINT: converts from any callable
      : ctx_(&f), call_([](void* c, std::uint32_t y, std::span<const std::uint8_t> row) {
          return (*static_cast<F*>(c))(y, row);
        }) {}
  bool operator()(std::uint32_t y, std::span<const std::uint8_t> row) const { return call_(ctx_, y, row); }

 private:
  void* ctx_;
  bool (*call_)(void*, std::uint32_t, std::span<const std::uint8_t>);
};

// One PNG being decoded. `open` reads the header (every chunk before the
// first image data); then the pixel data is read once: all at once
// (`read_image`), row by row to a callback (`for_each_row`), or row by row
// on demand (`next_row`, non-interlaced images only). The decoder borrows
// `bytes`; they must outlive it.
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
  // Calls sink(y, row) for every row top first, until it returns false.
  // `scratch` (reused by the caller from image to image) holds the raw image
  // data of a small image, a few rows when the data must be streamed, or the
  // whole of an interlaced image; the raw data of a big one (2 MiB and up)
  // go through a block of the process's block cache.
  Status<PngError> for_each_row(std::vector<std::uint8_t>& scratch, PngRowSink sink);
  // Decodes the next row into `row` (row_bytes() long). Interlaced images
  // need read_image.
  Status<PngError> next_row(std::span<std::uint8_t> row);
  // Rows decoded so far.
  std::uint32_t rows_read() const;
  // The largest buffer the decoder has allocated for itself so far (never
  // above PngLimits::max_decoder_bytes).
  std::size_t largest_decoder_block() const;

  // Refuses, before anything is allocated for the pixels, a header over the
  // pixel cap or one whose pixels the file is too short to hold even at
  // deflate's best ratio. The decoding calls run it first; callers that
  // reserve their own output from the header run it before reserving.
  Status<PngError> check_size() const;

  struct State;  // the chunk cursor and the inflaters

 private:
  explicit PngDecoder(std::unique_ptr<State> s);
  Status<PngError> start();
  std::unique_ptr<State> s_;
};

// Calls fn(row_index, row) for every row top first.
template <class F>
Status<PngError> for_each_png_row(PngDecoder& dec, std::vector<std::uint8_t>& scratch, F&& fn) {
  auto all = [&fn](std::uint32_t y, std::span<const std::uint8_t> row) {
    fn(y, row);
    return true;
  };
  return dec.for_each_row(scratch, PngRowSink(all));
}

}  // namespace tolmark
