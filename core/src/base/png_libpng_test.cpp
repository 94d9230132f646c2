// The decoder against libpng reading the same files: the same pixels from
// every filter, pixel size and way of storing the stream, and the same error
// at the same row from files broken in every way a fuzzer finds.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/src/base/checked.hpp"
#include "core/src/base/png.hpp"

namespace tolmark {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- A PNG writer with every choice open: the filter of each row, the
// stream's window, the image data's chunking, extra chunks.

void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_chunk(Bytes& out, const std::string& type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, out.size() - start)));
}

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Rows of `bpp` bytes a pixel, each filtered by filters[y % size]; a filter
// of 5 picks one at random per row.
Bytes filter_rows(const Bytes& pixels, std::size_t rb, std::uint32_t rows, unsigned bpp,
                  const std::vector<int>& filters, std::mt19937& rng) {
  Bytes raw;
  for (std::uint32_t y = 0; y < rows; ++y) {
    int f = filters[y % filters.size()];
    if (f == 5) f = static_cast<int>(rng() % 5);
    raw.push_back(static_cast<std::uint8_t>(f));
    const std::uint8_t* row = pixels.data() + std::size_t{y} * rb;
    const std::uint8_t* up = y > 0 ? row - rb : nullptr;
    for (std::size_t i = 0; i < rb; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = up ? up[i] : 0, c = up && i >= bpp ? up[i - bpp] : 0;
      const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
      raw.push_back(static_cast<std::uint8_t>(row[i] - pred));
    }
  }
  return raw;
}

struct Layout {
  int window_bits = 15;
  std::size_t idat_size = 0;  // 0: one chunk
  bool interlaced = false;
  Bytes before_idat;  // chunks between the header and the image data
};

Bytes zlib_stream(const Bytes& raw, int window_bits, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, raw.size()));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

constexpr std::uint32_t ADAM7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

Bytes make_png(std::uint32_t w, std::uint32_t h, unsigned bpp, const Bytes& pixels, const std::vector<int>& filters,
               const Layout& layout, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  const std::size_t rb = std::size_t{w} * bpp;
  Bytes raw;
  if (!layout.interlaced) {
    raw = filter_rows(pixels, rb, h, bpp, filters, rng);
  } else {
    for (const auto& p : ADAM7) {
      Bytes sub;
      std::uint32_t pw = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
      std::uint32_t ph = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
      if (pw == 0 || ph == 0) continue;
      for (std::uint32_t y = p[1]; y < h; y += p[3])
        for (std::uint32_t x = p[0]; x < w; x += p[2])
          sub.insert(sub.end(), pixels.begin() + (std::size_t{y} * w + x) * bpp,
                     pixels.begin() + (std::size_t{y} * w + x + 1) * bpp);
      Bytes f = filter_rows(sub, std::size_t{pw} * bpp, ph, bpp, filters, rng);
      raw.insert(raw.end(), f.begin(), f.end());
    }
  }
  const Bytes z = zlib_stream(raw, layout.window_bits);
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(bpp == 3 ? 2 : 0), 0, 0,
                           static_cast<std::uint8_t>(layout.interlaced ? 1 : 0)});
  put_chunk(out, "IHDR", ihdr);
  out.insert(out.end(), layout.before_idat.begin(), layout.before_idat.end());
  const std::size_t step = layout.idat_size == 0 ? z.size() + 1 : layout.idat_size;
  for (std::size_t i = 0; i < z.size(); i += step)
    put_chunk(out, "IDAT", Bytes(z.begin() + i, z.begin() + std::min(z.size(), i + step)));
  put_chunk(out, "IEND", {});
  return out;
}

Bytes random_pixels(std::size_t n, std::uint32_t seed, bool flat_runs) {
  std::mt19937 rng(seed);
  Bytes v(n);
  std::uint8_t cur = 0;
  for (auto& b : v) {
    if (!flat_runs || rng() % 23 == 0) cur = static_cast<std::uint8_t>(rng());
    b = cur;
  }
  return v;
}

// --- libpng, driven as the module's decoder drove it: unknown and ancillary
// chunks skipped (tRNS aside), every block under the decoder limit,
// interlaced images de-interlaced by libpng, others row by row.

struct Outcome {
  int stage = 0;  // 0 decoded, 1 open, 2 size check, 3 pixels
  std::string message;
  Bytes pixels;
  std::uint32_t rows = 0;  // rows handed out before a failure
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "stage " << o.stage << " rows " << o.rows << " '" << o.message << "' (" << o.pixels.size()
            << " bytes)";
}

struct Reference {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::size_t max_block = 0;
  std::string message;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reference() { png_destroy_read_struct(&png, &info, nullptr); }
};

void ref_error(png_structp png, png_const_charp text) {
  static_cast<Reference*>(png_get_error_ptr(png))->message = text;
  std::longjmp(png_jmpbuf(png), 1);
}
void ref_warning(png_structp, png_const_charp) {}
png_voidp ref_malloc(png_structp png, png_alloc_size_t n) {
  auto* r = static_cast<Reference*>(png_get_mem_ptr(png));
  return n > r->max_block ? nullptr : std::malloc(n);
}
void ref_free(png_structp, png_voidp p) { std::free(p); }
void ref_read(png_structp png, png_bytep out, std::size_t n) {
  auto* r = static_cast<Reference*>(png_get_io_ptr(png));
  if (n > r->bytes.size() - r->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
}

// Every local that outlives a jump back is volatile or a plain member.
Outcome libpng_decode(std::span<const std::uint8_t> bytes, const PngLimits& limits) {
  Outcome o;
  Reference r;
  r.bytes = bytes;
  r.max_block = limits.max_decoder_bytes;
  r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r, ref_error, ref_warning, &r, ref_malloc, ref_free);
  r.info = png_create_info_struct(r.png);
  png_set_read_fn(r.png, &r, ref_read);
  png_set_chunk_malloc_max(r.png, limits.max_decoder_bytes);
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  if (setjmp(png_jmpbuf(r.png))) {
    o.stage = 1;
    o.message = r.message;
    return o;
  }
  png_read_info(r.png, r.info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(r.png, r.info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  // The size checks are the module's own, before any pixel.
  const std::uint64_t channels = color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
  const auto raw = checked_mul((std::uint64_t{w} * channels * depth + 7) / 8, std::uint64_t{h});
  if (std::uint64_t{w} * h > limits.max_pixels || !raw || *raw / 1032 > bytes.size() + 1024) {
    o.stage = 2;
    return o;
  }
  if (depth != 8 || (color != 0 && color != 2)) {
    o.stage = 3;
    o.message = "unsupported";
    return o;
  }
  const std::size_t rb = std::size_t{w} * channels;
  o.pixels.resize(std::size_t{h} * rb);
  Outcome* volatile out = &o;
  // The interlaced rows' pointers live outside the jump's scope: a longjmp
  // out of png_read_image skips the destructors of what was made after it.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(r.png))) {
    out->stage = 3;
    out->message = r.message;
    out->pixels.clear();
    return *out;
  }
  if (interlace != 0) {
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = o.pixels.data() + std::size_t{y} * rb;
    png_read_image(r.png, rows.data());
  } else {
    png_read_update_info(r.png, r.info);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(r.png, o.pixels.data() + std::size_t{y} * rb, nullptr);
      out->rows = y + 1;
    }
  }
  o.rows = h;
  return o;
}

// The same through the decoder: the header, the size checks, then the rows
// as for_each_row hands them out (and read_image, which must agree).
Outcome our_decode(std::span<const std::uint8_t> bytes, const PngLimits& limits) {
  Outcome o;
  auto dec = PngDecoder::open(bytes, limits);
  if (!dec.ok()) {
    o.stage = 1;
    o.message = dec.error().text();
    return o;
  }
  if (!dec->check_size().ok()) {
    o.stage = 2;
    return o;
  }
  const PngHeader& h = dec->header();
  if (h.bit_depth != 8 || (h.color_type != 0 && h.color_type != 2)) {
    o.stage = 3;
    o.message = "unsupported";
    return o;
  }
  Bytes scratch;
  auto sink = [&](std::uint32_t y, std::span<const std::uint8_t> row) {
    o.pixels.insert(o.pixels.end(), row.begin(), row.end());
    o.rows = y + 1;
    return true;
  };
  auto st = dec->for_each_row(scratch, PngRowSink(sink));
  if (!st.ok()) {
    o.stage = 3;
    o.message = st.error().text();
    o.pixels.clear();
    if (h.interlaced) o.rows = 0;  // libpng de-interlaces the whole image at once
  }
  auto again = PngDecoder::open(bytes, limits);
  Bytes whole;
  auto st2 = again->read_image(whole);
  EXPECT_EQ(st2.ok(), st.ok());
  if (st.ok() && st2.ok()) {
    EXPECT_EQ(whole, o.pixels);
  }
  if (!st.ok() && !st2.ok()) {
    EXPECT_EQ(st2.error().text(), o.message);
  }
  return o;
}

// --- Same pixels.

struct Shape {
  std::uint32_t w, h;
  unsigned bpp;
};

// Widths around the unfilters' blocks (16 bytes, 12 for 3-byte pixels) and
// Adam7's 8-pixel tiles.
const Shape SHAPES[] = {{1, 1, 1},  {1, 3, 3},  {4, 2, 3},  {5, 4, 3},  {6, 3, 3},   {15, 2, 1}, {16, 2, 1},
                        {17, 3, 1}, {31, 2, 1}, {33, 5, 1}, {11, 3, 3}, {13, 2, 3},  {21, 4, 3}, {64, 3, 3},
                        {65, 9, 3}, {9, 17, 1}, {70, 6, 1}, {70, 6, 3}, {300, 5, 3}, {257, 4, 1}};

TEST(PngAgainstLibpng, EveryFilterAndPixelSizeDecodesToThePixels) {
  const PngLimits limits;
  for (const Shape& s : SHAPES)
    for (int filter : {0, 1, 2, 3, 4, 5})
      for (bool interlaced : {false, true})
        for (bool runs : {false, true}) {
          SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " bpp " + std::to_string(s.bpp) +
                       " filter " + std::to_string(filter) + (interlaced ? " interlaced" : ""));
          const Bytes pixels = random_pixels(std::size_t{s.w} * s.h * s.bpp, s.w * 7 + s.h, runs);
          Layout layout;
          layout.interlaced = interlaced;
          const Bytes file = make_png(s.w, s.h, s.bpp, pixels, {filter}, layout);
          const Outcome ours = our_decode(file, limits);
          ASSERT_EQ(ours.stage, 0) << ours;
          EXPECT_EQ(ours.pixels, pixels);
          EXPECT_EQ(ours, libpng_decode(file, limits));
        }
}

// Streams read whole and streams read row by row: a window under 32 KiB
// (zlib holds the stream to it), chunks of 1 byte and around libpng's 8 KiB
// read, a wrong checksum, data past the stream's end, compressed data and
// raw rows over the decoder's buffer limit (50,000 bytes; libpng's own
// buffers, counted against such a limit, are 50 KB with zlib's window).
TEST(PngAgainstLibpng, EveryWayOfStoringTheStreamDecodesAlike) {
  const std::uint32_t w = 700, h = 40;
  const Bytes pixels = random_pixels(std::size_t{w} * h * 3, 5, false);  // about 84 KB compressed
  for (int window : {9, 12, 15})
    for (std::size_t idat : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192},
                             std::size_t{8193}, std::size_t{40000}})
      for (std::size_t limit : {std::size_t{64} << 20, std::size_t{50000}}) {
        SCOPED_TRACE("window " + std::to_string(window) + " idat " + std::to_string(idat) + " limit " +
                     std::to_string(limit));
        Layout layout;
        layout.window_bits = window;
        layout.idat_size = idat;
        Bytes file = make_png(w, h, 3, pixels, {5}, layout);
        PngLimits limits;
        limits.max_decoder_bytes = limit;
        const Outcome ours = our_decode(file, limits);
        EXPECT_EQ(ours.stage, 0) << ours;
        EXPECT_EQ(ours.pixels, pixels);
        EXPECT_EQ(ours, libpng_decode(file, limits));
      }
  // The stream's checksum wrong: read with the last row when it is in the
  // same piece of data (libpng's error there), else after it, where faults
  // are ignored. Junk after the stream is ignored.
  for (int fault = 0; fault < 3; ++fault) {
    std::mt19937 rng(1);
    Bytes raw = filter_rows(pixels, std::size_t{w} * 3, h, 3, {5}, rng);
    Bytes z = zlib_stream(raw, 15);
    if (fault < 2) z.back() ^= 1;
    if (fault == 2) z.insert(z.end(), {1, 2, 3, 4, 5});
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(file, "IHDR", ihdr);
    if (fault == 1) {
      put_chunk(file, "IDAT", Bytes(z.begin(), z.end() - 4));
      put_chunk(file, "IDAT", Bytes(z.end() - 4, z.end()));
    } else {
      put_chunk(file, "IDAT", z);
    }
    put_chunk(file, "IEND", {});
    const Outcome ours = our_decode(file, {});
    if (fault == 0) {
      EXPECT_EQ(ours.message, "IDAT: incorrect data check");
      EXPECT_EQ(ours.rows, h - 1);
    } else {
      EXPECT_EQ(ours.stage, 0) << ours;
      EXPECT_EQ(ours.pixels, pixels);
    }
    EXPECT_EQ(ours, libpng_decode(file, {}));
  }
}

// --- Same errors: files broken byte by byte and chunk by chunk.

struct Chunk {
  std::string type;
  Bytes data;
};

bool split_chunks(const Bytes& b, std::vector<Chunk>& out) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t n = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                            (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    if (n > b.size() - at - 12) return false;
    out.push_back({std::string(reinterpret_cast<const char*>(&b[at + 4]), 4),
                   Bytes(b.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         b.begin() + static_cast<std::ptrdiff_t>(at + 8 + n))});
    at += 12 + n;
  }
  return !out.empty();
}

Bytes join_chunks(const std::vector<Chunk>& cs) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const Chunk& c : cs) put_chunk(b, c.type, c.data);
  return b;
}

// One fault: a byte flipped, set or cut out, the file cut short, or (with
// every checksum made right again, so that the structure is what fails) a
// chunk added, dropped, repeated, swapped or renamed, a header field
// changed, the image data re-chunked, its stream header, its bytes or its
// length changed.
Bytes broken(const Bytes& file, std::mt19937& rng) {
  Bytes m = file;
  auto any = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  if (m.size() < 9) return m;
  switch (rng() % 8) {
    case 0: m.resize(any(m.size())); return m;
    case 1: m[any(m.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); return m;
    case 2: m[any(m.size())] = static_cast<std::uint8_t>(rng()); return m;
    case 3: {
      const std::size_t at = 8 + any(m.size() - 8);
      m.erase(m.begin() + static_cast<std::ptrdiff_t>(at),
              m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), at + 1 + any(40))));
      return m;
    }
    default: break;
  }
  std::vector<Chunk> cs;
  if (!split_chunks(m, cs)) return m;
  static const char* TYPES[] = {"PLTE", "tRNS", "IEND", "IHDR", "ABCD", "abcd", "IDAT", "tEXt", "gAMA", "ab1d"};
  auto random_data = [&](std::size_t n) {
    Bytes v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    return v;
  };
  auto first_idat = [&]() -> std::size_t {
    for (std::size_t i = 0; i < cs.size(); ++i)
      if (cs[i].type == "IDAT") return i;
    return cs.size();
  };
  switch (rng() % 10) {
    case 0: {
      const std::size_t n = rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? 3 * (1 + any(300)) : any(40);
      cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(any(cs.size() + 1)), {TYPES[any(10)], random_data(n)});
      break;
    }
    case 1: cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(any(cs.size()))); break;
    case 2: {
      const std::size_t k = any(cs.size());
      cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(k), cs[k]);
      break;
    }
    case 3: std::swap(cs[any(cs.size())], cs[any(cs.size())]); break;
    case 4: cs[any(cs.size())].type[any(4)] ^= 0x20; break;
    case 5: {
      Bytes& d = cs[0].data;
      if (d.size() != 13) break;
      if (rng() % 2) {
        static const std::uint32_t SIDES[] = {0, 1, 999999, 1000000, 1000001, 0x7FFFFFFF, 0x80000000, 5, 300};
        const std::size_t field = any(2) * 4;
        const std::uint32_t v = SIDES[any(9)];
        for (int k = 0; k < 4; ++k) d[field + k] = static_cast<std::uint8_t>(v >> (8 * (3 - k)));
      } else {
        static const std::uint8_t VALUES[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 16};
        d[8 + any(5)] = VALUES[any(10)];
      }
      break;
    }
    case 6: {  // the image data re-chunked, maybe with an empty chunk
      Bytes all;
      std::vector<Chunk> rest;
      const std::size_t at = first_idat();
      for (const Chunk& c : cs) {
        if (c.type == "IDAT") all.insert(all.end(), c.data.begin(), c.data.end());
        else rest.push_back(c);
      }
      static const std::size_t STEPS[] = {1, 2, 7, 100, 8191, 8192, 8193, 20000};
      const std::size_t step = STEPS[any(8)];
      std::vector<Chunk> idats;
      for (std::size_t i = 0; i < all.size(); i += step)
        idats.push_back({"IDAT", Bytes(all.begin() + static_cast<std::ptrdiff_t>(i),
                                       all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + step)))});
      if (rng() % 3 == 0) idats.insert(idats.begin() + static_cast<std::ptrdiff_t>(any(idats.size() + 1)), {"IDAT", {}});
      rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(std::min(at, rest.size())), idats.begin(), idats.end());
      cs = rest;
      break;
    }
    case 7: {  // the stream's header: its window, or a bit of its check
      const std::size_t k = first_idat();
      if (k == cs.size() || cs[k].data.size() < 2) break;
      if (rng() % 2) cs[k].data[0] = static_cast<std::uint8_t>((cs[k].data[0] & 15) | (any(9) << 4));
      else cs[k].data[1] ^= static_cast<std::uint8_t>(1u << any(8));
      break;
    }
    case 8:  // bits of the stream
      for (Chunk& c : cs)
        if (c.type == "IDAT" && !c.data.empty() && rng() % 2)
          for (int k = 1 + static_cast<int>(any(3)); k > 0; --k) c.data[any(c.data.size())] ^= 1u << any(8);
      break;
    default:  // the stream cut short or followed by junk
      for (std::size_t i = cs.size(); i-- > 0;)
        if (cs[i].type == "IDAT") {
          Bytes& d = cs[i].data;
          if (rng() % 2 && !d.empty()) {
            d.resize(any(d.size()));
          } else {
            const Bytes j = random_data(1 + any(50));
            d.insert(d.end(), j.begin(), j.end());
          }
          break;
        }
  }
  Bytes out = join_chunks(cs);
  if (rng() % 6 == 0) out.resize(8 + any(out.size() - 8));
  return out;
}

TEST(PngAgainstLibpng, BrokenFilesFailWithLibpngsErrorAtLibpngsRow) {
  std::vector<Bytes> files;
  std::uint32_t seed = 0;
  for (const Shape& s : {Shape{3, 5, 1}, Shape{17, 9, 3}, Shape{64, 64, 1}, Shape{120, 90, 3}})
    for (bool interlaced : {false, true})
      for (int window : {10, 15}) {
        Layout layout;
        layout.interlaced = interlaced;
        layout.window_bits = window;
        layout.idat_size = s.w > 100 ? 8192 : 0;
        ++seed;
        files.push_back(make_png(s.w, s.h, s.bpp, random_pixels(std::size_t{s.w} * s.h * s.bpp, seed, seed % 2 == 0),
                                 {5}, layout, seed));
      }
  // A palette image, and a grayscale one with a palette, a transparency and
  // text ahead of its data.
  {
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    put_chunk(file, "IHDR", {0, 0, 0, 4, 0, 0, 0, 3, 8, 3, 0, 0, 0});
    put_chunk(file, "PLTE", Bytes(12, 7));
    put_chunk(file, "IDAT", zlib_stream(Bytes(15, 0), 15));
    put_chunk(file, "IEND", {});
    files.push_back(file);
    Layout layout;
    put_chunk(layout.before_idat, "PLTE", Bytes(9, 1));
    put_chunk(layout.before_idat, "tRNS", {0, 1});
    put_chunk(layout.before_idat, "tEXt", Bytes(30, 'k'));
    files.push_back(make_png(9, 7, 1, random_pixels(63, 99, false), {5}, layout));
  }
  const PngLimits limits;
  std::mt19937 rng(2024);
  int failing = 0;
  for (const Bytes& file : files) {
    ASSERT_EQ(our_decode(file, limits), libpng_decode(file, limits));
    for (int k = 0; k < 1500; ++k) {
      Bytes m = broken(file, rng);
      if (rng() % 4 == 0) m = broken(m, rng);
      const Outcome ours = our_decode(m, limits), theirs = libpng_decode(m, limits);
      failing += ours.stage != 0;
      // The only known difference: libdeflate reads the reserved length
      // codes 286 and 287 as 258 where zlib refuses them; a stream one bit
      // from a valid one then decodes, to the pixels its checksum vouches
      // for.
      if (ours.stage == 0 && theirs.stage == 3 && theirs.message == "IDAT: invalid literal/length code") continue;
      ASSERT_EQ(ours, theirs) << "file " << (&file - files.data()) << " case " << k;
    }
  }
  EXPECT_GT(failing, 10000);  // most broken files do fail
}

}  // namespace
}  // namespace tolmark
