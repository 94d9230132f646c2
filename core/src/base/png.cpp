#include "core/src/base/png.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/src/base/block_cache.hpp"
#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "core/src/base/thread_slot.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolmark {

namespace {

// Deflate cannot expand data by more than 1032:1 (two bits per 258-byte
// match), so a file shorter than its pixels / 1032 cannot hold them. A
// kilobyte of slack keeps the bound loose; it lets a tiny lying file claim
// about 1 MB.
constexpr std::uint64_t MAX_DEFLATE_RATIO = 1032;
constexpr std::uint64_t DEFLATE_SLACK = 1024;
// The header's own limits, as libpng has them by default: wider or taller
// images are refused while the header is read.
constexpr std::uint32_t MAX_SIDE = 1000000;
constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7FFFFFFFu;

constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A stopped call is looked for after every this many bytes inflated, and
// every this many chunks walked: a few milliseconds of work either way, as
// a few megabytes of zlib data can inflate to gigabytes past the image and
// a file can hold millions of empty chunks.
constexpr std::uint64_t CHECK_INFLATED_BYTES = std::uint64_t{4} << 20;
constexpr std::size_t CHECK_CHUNKS = 4096;

std::uint32_t channels_of(std::uint8_t color_type) {
  switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

PngError error(std::string text) { return PngError{std::move(text)}; }

// An error about a chunk, named as libpng names it: letters as they are,
// other bytes as [XX] in hex.
PngError chunk_error(const char type[4], const char* text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string m;
  for (int k = 0; k < 4; ++k) {
    const auto c = static_cast<unsigned char>(type[k]);
    if (c < 65 || c > 122 || (c > 90 && c < 97)) {
      m += '[';
      m += HEX[c >> 4];
      m += HEX[c & 15];
      m += ']';
    } else {
      m += static_cast<char>(c);
    }
  }
  return PngError{m + ": " + text};
}

struct Chunk {
  std::size_t at = 0;  // offset of the length field
  std::uint32_t length = 0;
  char type[4] = {};
  const std::uint8_t* data = nullptr;
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
  bool critical() const { return (type[0] & 0x20) == 0; }
  std::size_t end() const { return at + 12 + length; }
};

// The chunk's length and type at `at`, checked as they are read.
Result<Chunk, PngError> chunk_head(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (bytes.size() < at || bytes.size() - at < 8) return err(error("unexpected end of PNG data"));
  Chunk c;
  c.at = at;
  c.length = be32(bytes.data() + at);
  std::memcpy(c.type, bytes.data() + at + 4, 4);
  if (c.length > MAX_CHUNK_LENGTH) return err(error("PNG unsigned integer out of range"));
  for (int k = 0; k < 4; ++k) {
    const auto ch = static_cast<unsigned char>(c.type[k]);
    if (ch < 65 || ch > 122 || (ch > 90 && ch < 97)) return err(chunk_error(c.type, "invalid chunk type"));
  }
  c.data = bytes.data() + at + 8;
  return c;
}

// Whether the chunk's data and checksum are all within `bytes`.
bool whole(std::span<const std::uint8_t> bytes, const Chunk& c) {
  return bytes.size() - c.at - 8 >= std::size_t{c.length} + 4;
}

// The chunk at `at`, its data and checksum within `bytes`.
Result<Chunk, PngError> chunk_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  TOLMARK_ASSIGN_OR_RETURN(Chunk c, chunk_head(bytes, at));
  if (!whole(bytes, c)) return err(error("unexpected end of PNG data"));
  return c;
}

bool crc_ok(const Chunk& c) {
  const std::uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, c.type, 4), c.data, c.length);
  return crc == be32(c.data + c.length);
}

// The header's fields as the format allows them.
bool valid_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color, std::uint8_t compression,
                  std::uint8_t filter, std::uint8_t interlace) {
  if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE) return false;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return false;
  if (color == 1 || color == 5 || color > 6) return false;
  if (color == 3 && depth > 8) return false;
  if ((color == 2 || color == 4 || color == 6) && depth < 8) return false;
  return compression == 0 && filter == 0 && interlace <= 1;
}

// --- Unfiltering. `src` holds one filtered row, `dst` receives it; dst may
// lie before src in the same buffer (rows are unfiltered in place, each
// moved down by its filter byte and those of the rows above), so every
// loop reads its source bytes before it stores over them. `prev` is the
// row above, unfiltered, or null for the first row of an image or pass.
// Only 8-bit grayscale and RGB are decoded: 1 and 3 bytes a pixel, each
// with its own loops (a loop over any pixel size costs 10 ms of a 12 ms
// decode of a 2048 x 1024 RGB map).

template <unsigned BPP>
void unfilter_sub_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t i) {
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + (i >= BPP ? dst[i - BPP] : 0));
}

template <unsigned BPP>
void unfilter_sub(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (BPP == 1) {
    // A running sum 16 bytes at a time: four shifted adds, then the last
    // byte of the block before.
    __m128i c = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi8(v, c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
      c = _mm_set1_epi8(static_cast<char>(_mm_extract_epi16(v, 7) >> 8));
    }
  } else if constexpr (BPP == 3) {
    // Four pixels (12 bytes) at a time: the running sum within them in two
    // shifted adds, then the last pixel before them, kept repeated in every
    // pixel slot; that one add is the only step that waits on the block
    // before. 12 bytes are stored, so no source byte is stored over unread.
    const __m128i low3 = _mm_setr_epi8(-1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    __m128i c = _mm_setzero_si128();
    for (; i + 16 <= n; i += 12) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
      // The block's own sum at its last pixel, repeated.
      __m128i t = _mm_and_si128(_mm_srli_si128(v, 9), low3);
      t = _mm_or_si128(t, _mm_slli_si128(t, 3));
      t = _mm_or_si128(t, _mm_slli_si128(t, 6));
      t = _mm_or_si128(t, _mm_slli_si128(t, 12));
      v = _mm_add_epi8(v, c);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), v);
      const int hi = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
      std::memcpy(dst + i + 8, &hi, 4);
      c = _mm_add_epi8(c, t);
    }
  }
#endif
  unfilter_sub_scalar<BPP>(src, dst, n, i);
}

void unfilter_up(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(v, u));
  }
#endif
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
}

// The left byte of each channel is carried in registers: a chain through
// memory cost a store-to-load delay a byte.
template <unsigned BPP>
void unfilter_average(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t n) {
  unsigned a[BPP] = {};
  std::size_t i = 0;
  for (; i + BPP <= n; i += BPP)
    for (unsigned k = 0; k < BPP; ++k) {
      const unsigned up = prev != nullptr ? prev[i + k] : 0;
      a[k] = (src[i + k] + ((a[k] + up) >> 1)) & 0xFF;
      dst[i + k] = static_cast<std::uint8_t>(a[k]);
    }
}

inline unsigned paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<unsigned>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

template <unsigned BPP>
void unfilter_paeth(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t n) {
  if (prev == nullptr) {  // b = c = 0: the predictor is the left byte
    unfilter_sub<BPP>(src, dst, n);
    return;
  }
  int a[BPP] = {}, c[BPP] = {};
  for (std::size_t i = 0; i + BPP <= n; i += BPP)
    for (unsigned k = 0; k < BPP; ++k) {
      const int b = prev[i + k];
      a[k] = static_cast<int>((src[i + k] + paeth(a[k], b, c[k])) & 0xFF);
      dst[i + k] = static_cast<std::uint8_t>(a[k]);
      c[k] = b;
    }
}

template <unsigned BPP>
Status<PngError> unfilter_as(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* dst,
                             const std::uint8_t* prev, std::size_t n) {
  switch (filter) {
    case 0:
      if (dst != src) std::memmove(dst, src, n);
      return Unit{};
    case 1: unfilter_sub<BPP>(src, dst, n); return Unit{};
    case 2:
      if (prev == nullptr) {
        if (dst != src) std::memmove(dst, src, n);
      } else {
        unfilter_up(src, dst, prev, n);
      }
      return Unit{};
    case 3: unfilter_average<BPP>(src, dst, prev, n); return Unit{};
    case 4: unfilter_paeth<BPP>(src, dst, prev, n); return Unit{};
    default: return err(error("bad adaptive filter value"));
  }
}

// A row of n bytes (whole pixels) of `bpp` bytes a pixel: 1 or 3.
Status<PngError> unfilter(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev,
                          std::size_t n, unsigned bpp) {
  return bpp == 1 ? unfilter_as<1>(filter, src, dst, prev, n) : unfilter_as<3>(filter, src, dst, prev, n);
}

// One libdeflate decompressor per thread, made on first use.
struct Inflater {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Inflater() {
    if (d != nullptr) libdeflate_free_decompressor(d);
  }
};

// Adam7: first column and row, and steps, of each pass.
constexpr std::uint32_t ADAM7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The checkpoints of an unfiltering pass: one every CHECK_INFLATED_BYTES of
// rows of `row_bytes` each.
class RowChecks {
 public:
  explicit RowChecks(std::size_t row_bytes)
      : every_(static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, CHECK_INFLATED_BYTES / std::max<std::size_t>(row_bytes, 1)))),
        left_(every_) {}
  void row() {
    if (--left_ == 0) {
      left_ = every_;
      throw_if_cancelled();
    }
  }

 private:
  std::uint32_t every_, left_;
};

std::uint32_t pass_extent(std::uint32_t size, std::uint32_t first, std::uint32_t step) {
  return size > first ? (size - first + step - 1) / step : 0;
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

// The image data read as one zlib stream over the IDAT chunks the way a
// row-by-row reader (libpng) reads them, so that a damaged file fails with
// the same error at the same row: the data are fed a chunk piece at a time,
// a chunk's checksum is checked when the next one is needed, a stream that
// ends early or breaks fails where it does, and after the last row the
// rest of the stream is read as far as it yields data, its faults ignored,
// then the rest of the chunk skipped and its checksum checked.
class IdatStream {
 public:
  // `first_idat`: the first image data chunk, whose header `open` read.
  IdatStream(std::span<const std::uint8_t> bytes, const Chunk& first_idat)
      : bytes_(bytes), current_(first_idat), pos_(first_idat.at + 8), left_(first_idat.length) {}
  IdatStream(const IdatStream&) = delete;
  IdatStream& operator=(const IdatStream&) = delete;
  ~IdatStream() {
    if (open_) inflateEnd(&z_);
  }

  // The next n bytes of the stream into `out`.
  Status<PngError> read(std::uint8_t* out, std::size_t n) {
    TOLMARK_RETURN_IF_ERROR(open());
    z_.next_out = out;
    while (n > 0) {
      if (z_.avail_in == 0) TOLMARK_RETURN_IF_ERROR(next_piece());
      const auto ask = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
      z_.avail_out = ask;
      const int r = step();
      n -= ask - z_.avail_out;
      if (r == Z_STREAM_END) break;
      if (r != Z_OK) return err(chunk_error(current_.type, message(r)));
    }
    if (n > 0) return err(error("Not enough image data"));
    return Unit{};
  }

  // After the last row.
  Status<PngError> finish() {
    TOLMARK_RETURN_IF_ERROR(open());
    if (!ended_) {
      std::uint8_t sink[1024];
      std::size_t extra = 0;
      do {
        if (z_.avail_in == 0) TOLMARK_RETURN_IF_ERROR(next_piece());
        z_.next_out = sink;
        z_.avail_out = sizeof sink;
        const int r = step();
        extra += sizeof sink - z_.avail_out;
        if (r != Z_OK) break;  // the end, or a fault past the image: ignored
      } while (extra > 0);
    }
    return end_chunk();
  }

 private:
  // libpng's read size: a file cut short fails where it fails for libpng.
  static constexpr std::size_t PIECE = 8192;

  Status<PngError> open() {
    if (open_) return Unit{};
    // The window size from the stream's header, as libpng asks of zlib.
    if (inflateInit2(&z_, 0) != Z_OK) return err(error("cannot start the PNG inflater"));
    open_ = true;
    return Unit{};
  }

  int step() {
    if (z_.total_out - checked_out_ >= CHECK_INFLATED_BYTES) {
      throw_if_cancelled();
      checked_out_ = z_.total_out;
    }
    if (first_ && z_.avail_in > 0) {
      if ((*z_.next_in >> 4) > 7) {
        z_.msg = const_cast<char*>("invalid window size (libpng)");
        return Z_DATA_ERROR;
      }
      first_ = false;
    }
    const int r = inflate(&z_, Z_NO_FLUSH);
    if (r == Z_STREAM_END) ended_ = true;
    return r;
  }

  const char* message(int r) const {
    if (z_.msg != nullptr) return z_.msg;
    switch (r) {
      case Z_NEED_DICT: return "missing LZ dictionary";
      case Z_BUF_ERROR: return "truncated";
      case Z_MEM_ERROR: return "insufficient memory";
      case Z_STREAM_ERROR: return "bad parameters to zlib";
      default: return "damaged LZ stream";
    }
  }

  // The rest of the current chunk skipped, then its checksum checked.
  Status<PngError> end_chunk() {
    if (bytes_.size() - pos_ < std::size_t{left_} + 4) return err(error("unexpected end of PNG data"));
    pos_ += left_;
    left_ = 0;
    if (!crc_ok(current_)) return err(chunk_error(current_.type, "CRC error"));
    return Unit{};
  }

  // The next piece of image data: of the current chunk, else of the next
  // chunks, which must be image data.
  Status<PngError> next_piece() {
    while (left_ == 0) {
      if (++chunks_ % CHECK_CHUNKS == 0) throw_if_cancelled();
      TOLMARK_RETURN_IF_ERROR(end_chunk());
      TOLMARK_ASSIGN_OR_RETURN(current_, chunk_head(bytes_, current_.end()));
      if (!current_.is("IDAT")) return err(error("Not enough image data"));
      pos_ = current_.at + 8;
      left_ = current_.length;
    }
    const std::size_t take = std::min<std::size_t>(left_, PIECE);
    if (bytes_.size() - pos_ < take) return err(error("unexpected end of PNG data"));
    z_.next_in = const_cast<Bytef*>(bytes_.data() + pos_);
    z_.avail_in = static_cast<uInt>(take);
    pos_ += take;
    left_ -= static_cast<std::uint32_t>(take);
    return Unit{};
  }

  std::span<const std::uint8_t> bytes_;
  Chunk current_;
  std::size_t pos_;        // the next unread byte of the current chunk
  std::uint32_t left_;     // its bytes not yet read
  z_stream z_{};
  bool open_ = false;
  bool first_ = true;      // no byte inflated yet
  bool ended_ = false;
  uLong checked_out_ = 0;  // z_.total_out at the last checkpoint
  std::size_t chunks_ = 0;
};

struct PngDecoder::State {
  std::span<const std::uint8_t> bytes;
  PngLimits limits;
  PngHeader header;
  Chunk first_idat;  // its header
  bool started = false;
  bool done = false;  // the pixel data was consumed or a decode failed
  std::uint32_t rows = 0;
  std::size_t largest_block = 0;
  std::vector<std::uint8_t> gathered;  // the image data of several chunks
  // next_row's stream and rows.
  std::unique_ptr<IdatStream> stream;
  std::vector<std::uint8_t> raw_row, prev_row;

  std::size_t row_bytes() const { return std::size_t{header.width} * header.channels; }
  std::uint64_t raw_bytes() const { return (std::uint64_t{row_bytes()} + 1) * header.height; }

  bool grant(std::size_t n) {
    if (n > limits.max_decoder_bytes) return false;
    largest_block = std::max(largest_block, n);
    return true;
  }

  // The whole stream inflated into `out` (raw_bytes() long) by libdeflate
  // in one call; false when that does not give exactly the image (the
  // caller then reads row by row, which finds and names the fault).
  bool inflate_whole(std::uint8_t* out) {
    const std::uint8_t* in = nullptr;
    std::size_t in_n = 0, chunks = 0;
    std::size_t at = first_idat.at;
    for (;;) {
      if (chunks % CHECK_CHUNKS == CHECK_CHUNKS - 1) throw_if_cancelled();
      auto c = chunk_at(bytes, at);
      if (!c.ok() || !c->is("IDAT")) break;
      if (!crc_ok(*c)) return false;
      if (chunks == 0) {
        in = c->data;
        in_n = c->length;
      } else {
        // Several chunks: their data gathered in one buffer of the decoder's.
        if (chunks == 1) {
          if (!grant(in_n)) return false;
          gathered.assign(in, in + in_n);
        }
        if (!grant(gathered.size() + c->length)) return false;
        gathered.insert(gathered.end(), c->data, c->data + c->length);
      }
      ++chunks;
      at = c->end();
    }
    if (chunks == 0) return false;
    if (chunks > 1) {
      in = gathered.data();
      in_n = gathered.size();
    }
    // libdeflate takes any window up to 32 KiB; zlib holds a stream to the
    // smaller one its header declares. Only a stream declaring 32 KiB is
    // taken whole, so both read every stream alike.
    if (in_n < 2 || (in[0] >> 4) != 7) return false;
    static ThreadSlot<Inflater> slot;
    Inflater& inflater = slot.get();
    if (inflater.d == nullptr) return false;
    std::size_t used = 0, got = 0;
    const auto want = static_cast<std::size_t>(raw_bytes());
    const libdeflate_result r = libdeflate_zlib_decompress_ex(inflater.d, in, in_n, out, want, &used, &got);
    return r == LIBDEFLATE_SUCCESS && got == want;
  }
};

PngDecoder::PngDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
PngDecoder::PngDecoder(PngDecoder&&) noexcept = default;
PngDecoder& PngDecoder::operator=(PngDecoder&&) noexcept = default;
PngDecoder::~PngDecoder() = default;

const PngHeader& PngDecoder::header() const { return s_->header; }
std::size_t PngDecoder::row_bytes() const { return s_->row_bytes(); }
std::uint32_t PngDecoder::rows_read() const { return s_->rows; }
std::size_t PngDecoder::largest_decoder_block() const { return s_->largest_block; }

Result<PngDecoder, PngError> PngDecoder::open(std::span<const std::uint8_t> bytes, const PngLimits& limits) {
  if (bytes.size() < 8) return err(error("unexpected end of PNG data"));
  if (std::memcmp(bytes.data(), SIGNATURE, 8) != 0)
    return err(error(std::memcmp(bytes.data(), SIGNATURE, 4) != 0 ? "Not a PNG file"
                                                                   : "PNG file corrupted by ASCII conversion"));
  auto s = std::make_unique<State>();
  s->bytes = bytes;
  s->limits = limits;
  PngHeader& hd = s->header;

  // Every chunk up to the first image data, checked in libpng's order so
  // that a broken file fails with the same error. Ancillary chunks (text,
  // colour profiles, suggested palettes, transparency) are skipped, their
  // checksums unchecked: a label map needs none. The image data itself is
  // not looked at yet, so a file cut short in it opens and fails at the row
  // where it is cut.
  bool have_header = false, have_palette = false;
  for (std::size_t at = 8;;) {
    TOLMARK_ASSIGN_OR_RETURN(const Chunk c, chunk_head(bytes, at));
    if (c.is("IDAT")) {
      if (!have_header) return err(chunk_error(c.type, "Missing IHDR before IDAT"));
      if (hd.color_type == 3 && !have_palette) return err(chunk_error(c.type, "Missing PLTE before IDAT"));
      s->first_idat = c;
      break;
    }
    if (c.is("IHDR")) {
      if (have_header) return err(chunk_error(c.type, "out of place"));
      if (c.length != 13) return err(chunk_error(c.type, "invalid"));
      if (!whole(bytes, c)) return err(error("unexpected end of PNG data"));
      if (!crc_ok(c)) return err(chunk_error(c.type, "CRC error"));
      const std::uint8_t* d = c.data;
      const std::uint32_t w = be32(d), h = be32(d + 4);
      if (w > MAX_CHUNK_LENGTH || h > MAX_CHUNK_LENGTH) return err(error("PNG unsigned integer out of range"));
      if (!valid_header(w, h, d[8], d[9], d[10], d[11], d[12])) return err(error("Invalid IHDR data"));
      have_header = true;
      hd.width = w;
      hd.height = h;
      hd.bit_depth = d[8];
      hd.color_type = d[9];
      hd.interlaced = d[12] == 1;
      hd.channels = channels_of(hd.color_type);
    } else if (c.is("IEND")) {
      return err(chunk_error(c.type, "out of place"));
    } else if (c.is("PLTE")) {
      if (!have_header) return err(chunk_error(c.type, "missing IHDR"));
      if (have_palette) return err(chunk_error(c.type, "duplicate"));
      have_palette = true;
      if (!whole(bytes, c)) return err(error("unexpected end of PNG data"));
      if (!crc_ok(c)) return err(chunk_error(c.type, "CRC error"));
      // Grayscale images ignore a palette; RGB ones ignore a bad one.
      if ((hd.color_type & 2) != 0) {
        if (c.length > 768 || c.length % 3 != 0) {
          if (hd.color_type == 3) return err(chunk_error(c.type, "invalid"));
        } else if (c.length == 0) {
          return err(error("Invalid palette"));
        }
      }
    } else {
      if (c.is("tRNS") && !have_header) return err(chunk_error(c.type, "missing IHDR"));
      if (!whole(bytes, c)) return err(error("unexpected end of PNG data"));
      if (c.critical()) {
        if (!crc_ok(c)) return err(chunk_error(c.type, "CRC error"));
        return err(chunk_error(c.type, "unhandled critical chunk"));
      }
    }
    at = c.end();
  }
  return PngDecoder(std::move(s));
}

Status<PngError> PngDecoder::check_size() const {
  const PngHeader& h = s_->header;
  const std::uint64_t pixels = std::uint64_t{h.width} * h.height;
  if (pixels > s_->limits.max_pixels)
    return err(PngError{"image of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                        " pixels exceeds the decoder limit of " + std::to_string(s_->limits.max_pixels) + " pixels"});
  // Stored bits per row, rounded up to whole bytes; at most 64 bits a pixel.
  const std::uint64_t row = (std::uint64_t{h.width} * h.channels * h.bit_depth + 7) / 8;
  const auto raw = checked_mul(row, std::uint64_t{h.height});
  if (!raw || *raw / MAX_DEFLATE_RATIO > s_->bytes.size() + DEFLATE_SLACK)
    return err(PngError{"PNG data of " + std::to_string(s_->bytes.size()) + " bytes cannot hold an image of " +
                        std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels"});
  return Unit{};
}

Status<PngError> PngDecoder::start() {
  const PngHeader& h = s_->header;
  if (s_->done) return err(PngError{"the PNG pixel data was already read"});
  if (h.bit_depth != 8 || (h.color_type != 0 && h.color_type != 2))
    return err(PngError{"decoding " + std::string(png_color_type_name(h.color_type)) + "/" +
                        std::string(png_bit_depth_name(h.bit_depth)) + " PNG images is not supported"});
  TOLMARK_RETURN_IF_ERROR(check_size());
  s_->started = true;
  return Unit{};
}

namespace {

// Rows of a plain image from the stream, unfiltered into `cur` (and the
// row above kept in `prev`), each handed to `sink`.
Status<PngError> stream_rows(IdatStream& stream, std::uint32_t height, std::size_t rb, unsigned bpp,
                             std::vector<std::uint8_t>& rows, PngRowSink sink, std::uint32_t& done) {
  rows.resize(3 * rb + 1);
  std::uint8_t* raw = rows.data();
  std::uint8_t* cur = raw + rb + 1;
  std::uint8_t* prev = cur + rb;
  for (std::uint32_t y = 0; y < height; ++y) {
    TOLMARK_RETURN_IF_ERROR(stream.read(raw, rb + 1));
    TOLMARK_RETURN_IF_ERROR(unfilter(raw[0], raw + 1, cur, y == 0 ? nullptr : prev, rb, bpp));
    // The end of the stream is read with the last row, before it is handed
    // out: a fault there fails that row.
    if (y + 1 == height) TOLMARK_RETURN_IF_ERROR(stream.finish());
    done = y + 1;
    if (!sink(y, std::span<const std::uint8_t>(cur, rb))) return Unit{};
    std::swap(cur, prev);
  }
  return Unit{};
}

}  // namespace

Status<PngError> PngDecoder::read_image(std::vector<std::uint8_t>& out) {
  TOLMARK_RETURN_IF_ERROR(start());
  if (s_->rows != 0) return err(PngError{"the PNG pixel data was already read"});
  State& s = *s_;
  s.done = true;
  const PngHeader& h = s.header;
  const std::size_t rb = s.row_bytes();
  const unsigned bpp = h.channels;
  if (!h.interlaced) {
    // Inflated straight into `out`, then each row unfiltered down over its
    // filter byte and those of the rows above.
    out.resize(static_cast<std::size_t>(s.raw_bytes()));
    // The resize of a big image faults its pages in, and the one inflating
    // call takes as long again.
    throw_if_cancelled();
    if (s.inflate_whole(out.data())) {
      RowChecks check(rb);
      for (std::uint32_t y = 0; y < h.height; ++y) {
        check.row();
        const std::uint8_t* src = out.data() + std::size_t{y} * (rb + 1);
        std::uint8_t* dst = out.data() + std::size_t{y} * rb;
        TOLMARK_RETURN_IF_ERROR(unfilter(src[0], src + 1, dst, y == 0 ? nullptr : dst - rb, rb, bpp));
      }
      out.resize(std::size_t{h.height} * rb);
      s.rows = h.height;
      return Unit{};
    }
    out.resize(std::size_t{h.height} * rb);
    IdatStream stream(s.bytes, s.first_idat);
    std::vector<std::uint8_t> rows;
    auto put = [&](std::uint32_t y, std::span<const std::uint8_t> row) {
      std::memcpy(out.data() + std::size_t{y} * rb, row.data(), rb);
      return true;
    };
    std::uint32_t done = 0;
    TOLMARK_RETURN_IF_ERROR(stream_rows(stream, h.height, rb, bpp, rows, PngRowSink(put), done));
    s.rows = h.height;
    return Unit{};
  }
  // Adam7: seven reduced images one after the other, each unfiltered on its
  // own and spread over the whole.
  out.resize(std::size_t{h.height} * rb);
  IdatStream stream(s.bytes, s.first_idat);
  std::vector<std::uint8_t> rows(3 * rb + 1);
  std::uint8_t* raw = rows.data();
  for (const auto& pass : ADAM7) {
    const std::uint32_t pw = pass_extent(h.width, pass[0], pass[2]);
    const std::uint32_t ph = pass_extent(h.height, pass[1], pass[3]);
    if (pw == 0 || ph == 0) continue;
    const std::size_t prb = std::size_t{pw} * bpp;
    std::uint8_t* cur = raw + rb + 1;
    std::uint8_t* prev = cur + rb;
    for (std::uint32_t r = 0; r < ph; ++r) {
      TOLMARK_RETURN_IF_ERROR(stream.read(raw, prb + 1));
      TOLMARK_RETURN_IF_ERROR(unfilter(raw[0], raw + 1, cur, r == 0 ? nullptr : prev, prb, bpp));
      std::uint8_t* line = out.data() + (std::size_t{pass[1]} + std::size_t{r} * pass[3]) * rb;
      for (std::uint32_t k = 0; k < pw; ++k)
        std::memcpy(line + (std::size_t{pass[0]} + std::size_t{k} * pass[2]) * bpp, cur + std::size_t{k} * bpp, bpp);
      std::swap(cur, prev);
    }
  }
  TOLMARK_RETURN_IF_ERROR(stream.finish());
  s.rows = h.height;
  return Unit{};
}

Status<PngError> PngDecoder::for_each_row(std::vector<std::uint8_t>& scratch, PngRowSink sink) {
  const PngHeader& h = s_->header;
  if (h.interlaced) {
    TOLMARK_RETURN_IF_ERROR(read_image(scratch));
    const std::size_t rb = row_bytes();
    for (std::uint32_t y = 0; y < h.height; ++y)
      if (!sink(y, std::span<const std::uint8_t>(scratch.data() + std::size_t{y} * rb, rb))) break;
    return Unit{};
  }
  TOLMARK_RETURN_IF_ERROR(start());
  if (s_->rows != 0) return err(PngError{"the PNG pixel data was already read"});
  State& s = *s_;
  s.done = true;
  const std::size_t rb = s.row_bytes();
  const unsigned bpp = h.channels;
  const std::uint64_t raw = s.raw_bytes();
  if (raw <= s.limits.max_decoder_bytes && s.grant(static_cast<std::size_t>(raw))) {
    // A big image's raw data in a block of the process's cache, present and
    // not zeroed when reused (fresh pages for a 6 MB panoptic map cost about
    // what inflating it does), and handed back for the next image; a small
    // one in the caller's buffer.
    struct Held {
      MappedBlock b;
      ~Held() {
        if (b.ptr != nullptr) give_block(b);
      }
    } held;
    std::uint8_t* buf = nullptr;
    if (raw >= kBlockMinBytes) {
      held.b = take_block(static_cast<std::size_t>(raw), false);
      buf = static_cast<std::uint8_t*>(held.b.ptr);
    }
    if (buf == nullptr) {
      scratch.resize(static_cast<std::size_t>(raw));
      buf = scratch.data();
    }
    if (s.inflate_whole(buf)) {
      RowChecks check(rb);
      for (std::uint32_t y = 0; y < h.height; ++y) {
        check.row();
        const std::uint8_t* src = buf + std::size_t{y} * (rb + 1);
        std::uint8_t* dst = buf + std::size_t{y} * rb;
        TOLMARK_RETURN_IF_ERROR(unfilter(src[0], src + 1, dst, y == 0 ? nullptr : dst - rb, rb, bpp));
        s.rows = y + 1;
        if (!sink(y, std::span<const std::uint8_t>(dst, rb))) return Unit{};
      }
      return Unit{};
    }
  }
  IdatStream stream(s.bytes, s.first_idat);
  return stream_rows(stream, h.height, rb, bpp, scratch, sink, s.rows);
}

Status<PngError> PngDecoder::next_row(std::span<std::uint8_t> row) {
  State& s = *s_;
  if (s.header.interlaced) return err(PngError{"an interlaced PNG is decoded as a whole image, not row by row"});
  if (s.rows >= s.header.height) return err(PngError{"no PNG rows left to read"});
  if (s.rows == 0) TOLMARK_RETURN_IF_ERROR(start());
  if (s.done && s.stream == nullptr) return err(PngError{"the PNG pixel data was already read"});
  const std::size_t rb = s.row_bytes();
  if (row.size() < rb)
    return err(PngError{"row buffer of " + std::to_string(row.size()) + " bytes, expected " + std::to_string(rb)});
  if (s.stream == nullptr) {
    s.stream = std::make_unique<IdatStream>(s.bytes, s.first_idat);
    s.raw_row.resize(rb + 1);
    s.prev_row.resize(rb);
    s.done = true;  // read_image may not start over
  }
  auto fail = [&](PngError e) {
    s.stream.reset();
    return Status<PngError>(err(std::move(e)));
  };
  if (auto st = s.stream->read(s.raw_row.data(), rb + 1); !st.ok()) return fail(st.error());
  if (auto st = unfilter(s.raw_row[0], s.raw_row.data() + 1, row.data(), s.rows == 0 ? nullptr : s.prev_row.data(),
                         rb, s.header.channels);
      !st.ok())
    return fail(st.error());
  std::memcpy(s.prev_row.data(), row.data(), rb);
  if (s.rows + 1 == s.header.height) {
    auto st = s.stream->finish();
    s.stream.reset();
    if (!st.ok()) return st;
  }
  ++s.rows;
  return Unit{};
}

}  // namespace tolmark
