#include "core/src/base/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "core/src/base/checked.hpp"

namespace tolmark {

namespace {

// Deflate cannot expand data by more than 1032:1 (two bits per 258-byte
// match), so a file shorter than its pixels / 1032 cannot hold them. A
// kilobyte of slack keeps the bound loose; it lets a tiny lying file claim
// about 1 MB, not the 67 MB a 64 KB slack allowed.
constexpr std::uint64_t MAX_DEFLATE_RATIO = 1032;
constexpr std::uint64_t DEFLATE_SLACK = 1024;

std::uint32_t channels_of(std::uint8_t color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 0;
  }
}

}  // namespace

std::string_view png_color_type_name(std::uint8_t color_type) {
  switch (color_type) {
    case 0: return "Grayscale";
    case 2: return "Rgb";
    case 3: return "Indexed";
    case 4: return "GrayscaleAlpha";
    case 6: return "Rgba";
    default: return "Unknown";
  }
}

std::string_view png_bit_depth_name(std::uint8_t bit_depth) {
  switch (bit_depth) {
    case 1: return "One";
    case 2: return "Two";
    case 4: return "Four";
    case 8: return "Eight";
    case 16: return "Sixteen";
    default: return "Unknown";
  }
}

std::string_view png_mode_name(std::uint8_t color_type, std::uint8_t bit_depth) {
  switch (color_type) {
    case 0: return "Grayscale";
    case 2: return bit_depth == 8 ? "RGB8" : bit_depth == 16 ? "RGB16" : "Other";
    case 3: return "Indexed";
    case 4: return "GrayscaleAlpha";
    case 6: return bit_depth == 8 ? "RGBA8" : bit_depth == 16 ? "RGBA16" : "Other";
    default: return "Other";
  }
}

struct PngDecoder::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  PngHeader header;
  PngLimits limits;
  bool started = false;
  bool done = false;  // the pixel data was consumed or a decode failed
  std::uint32_t rows = 0;
  // libpng's last error; a fixed buffer because the error callback must not
  // allocate on its way to longjmp.
  char message[256] = {};

  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }

  PngError error() const { return PngError{message[0] != '\0' ? message : "unknown libpng error"}; }
};

namespace {

using State = PngDecoder::State;

[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
  auto* s = static_cast<State*>(png_get_error_ptr(png));
  std::strncpy(s->message, msg != nullptr ? msg : "", sizeof(s->message) - 1);
  s->message[sizeof(s->message) - 1] = '\0';
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, std::size_t n) {
  auto* s = static_cast<State*>(png_get_io_ptr(png));
  if (n > s->bytes.size() - s->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, s->bytes.data() + s->pos, n);
  s->pos += n;
}

// Runs libpng calls that may fail. libpng reports a failure by longjmp back
// here; `f` holds only pointers and integers, so the jump skips no
// destructor. False means s.message holds the reason.
template <class F>
bool guarded(State& s, F&& f) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  f();
  return true;
}

}  // namespace

PngDecoder::PngDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
PngDecoder::PngDecoder(PngDecoder&&) noexcept = default;
PngDecoder& PngDecoder::operator=(PngDecoder&&) noexcept = default;
PngDecoder::~PngDecoder() = default;

const PngHeader& PngDecoder::header() const { return s_->header; }
std::size_t PngDecoder::row_bytes() const {
  return std::size_t{s_->header.width} * s_->header.channels;
}
std::uint32_t PngDecoder::rows_read() const { return s_->rows; }

Result<PngDecoder, PngError> PngDecoder::open(std::span<const std::uint8_t> bytes,
                                              const PngLimits& limits) {
  auto s = std::make_unique<State>();
  s->bytes = bytes;
  s->limits = limits;
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s.get(), on_error, on_warning);
  if (s->png == nullptr) return err(PngError{"cannot create the PNG decoder"});
  s->info = png_create_info_struct(s->png);
  if (s->info == nullptr) return err(PngError{"cannot create the PNG decoder"});
  png_set_read_fn(s->png, s.get(), on_read);
  png_set_chunk_malloc_max(s->png, limits.max_decoder_bytes);

  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  State& st = *s;
  bool ok = guarded(st, [&st, &w, &h, &depth, &color, &interlace] {
    png_read_info(st.png, st.info);
    png_get_IHDR(st.png, st.info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  });
  if (!ok) return err(s->error());
  s->header.width = w;
  s->header.height = h;
  s->header.bit_depth = static_cast<std::uint8_t>(depth);
  s->header.color_type = static_cast<std::uint8_t>(color);
  s->header.interlaced = interlace != PNG_INTERLACE_NONE;
  s->header.channels = channels_of(s->header.color_type);
  return PngDecoder(std::move(s));
}

Status<PngError> PngDecoder::check_size() const {
  const PngHeader& h = s_->header;
  const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
  if (pixels > s_->limits.max_pixels)
    return err(PngError{"image of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                        " pixels exceeds the decoder limit of " +
                        std::to_string(s_->limits.max_pixels) + " pixels"});
  // Stored bits per row, rounded up to whole bytes; at most 64 bits a pixel.
  const std::uint64_t row = (std::uint64_t{h.width} * h.channels * h.bit_depth + 7) / 8;
  const auto raw = checked_mul(row, std::uint64_t{h.height});
  if (!raw || *raw / MAX_DEFLATE_RATIO > s_->bytes.size() + DEFLATE_SLACK)
    return err(PngError{"PNG data of " + std::to_string(s_->bytes.size()) +
                        " bytes cannot hold an image of " + std::to_string(h.width) + " x " +
                        std::to_string(h.height) + " pixels"});
  return Unit{};
}

Status<PngError> PngDecoder::start() {
  const PngHeader& h = s_->header;
  if (s_->done) return err(PngError{"the PNG pixel data was already read"});
  if (h.bit_depth != 8 || (h.color_type != PNG_COLOR_TYPE_GRAY && h.color_type != PNG_COLOR_TYPE_RGB))
    return err(PngError{"decoding " + std::string(png_color_type_name(h.color_type)) + "/" +
                        std::string(png_bit_depth_name(h.bit_depth)) +
                        " PNG images is not supported"});
  if (auto st = check_size(); !st.ok()) return st;
  if (s_->started) return Unit{};
  State& st = *s_;
  const bool interlaced = h.interlaced;
  std::size_t rowbytes = 0;
  bool ok = guarded(st, [&st, interlaced, &rowbytes] {
    if (interlaced) png_set_interlace_handling(st.png);
    png_read_update_info(st.png, st.info);
    rowbytes = png_get_rowbytes(st.png, st.info);
  });
  if (!ok) {
    s_->done = true;
    return err(s_->error());
  }
  s_->started = true;
  if (rowbytes != row_bytes()) {
    s_->done = true;
    return err(PngError{"PNG rows hold " + std::to_string(rowbytes) + " bytes, expected " +
                        std::to_string(row_bytes())});
  }
  return Unit{};
}

Status<PngError> PngDecoder::read_image(std::vector<std::uint8_t>& out) {
  if (auto st = start(); !st.ok()) return st;
  if (s_->rows != 0) return err(PngError{"the PNG pixel data was already read"});
  const std::uint32_t height = s_->header.height;
  const std::size_t rb = row_bytes();
  out.resize(std::size_t{height} * rb);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = out.data() + std::size_t{y} * rb;
  State& st = *s_;
  png_bytepp row_ptrs = rows.data();
  bool ok = guarded(st, [&st, row_ptrs] { png_read_image(st.png, row_ptrs); });
  s_->done = true;
  if (!ok) return err(s_->error());
  s_->rows = height;
  return Unit{};
}

Status<PngError> PngDecoder::next_row(std::span<std::uint8_t> row) {
  if (s_->header.interlaced)
    return err(PngError{"an interlaced PNG is decoded as a whole image, not row by row"});
  if (s_->rows >= s_->header.height) return err(PngError{"no PNG rows left to read"});
  if (auto st = start(); !st.ok()) return st;
  if (row.size() < row_bytes())
    return err(PngError{"row buffer of " + std::to_string(row.size()) + " bytes, expected " +
                        std::to_string(row_bytes())});
  State& st = *s_;
  png_bytep dst = row.data();
  bool ok = guarded(st, [&st, dst] { png_read_row(st.png, dst, nullptr); });
  if (!ok) {
    s_->done = true;
    return err(s_->error());
  }
  if (++s_->rows == s_->header.height) s_->done = true;
  return Unit{};
}

}  // namespace tolmark
