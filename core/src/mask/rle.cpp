#include "core/src/mask/rle.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "core/src/base/cpu_features.hpp"

namespace tolmark::mask {

const SharedRuns& shared_empty_runs() {
  // Deliberately never destroyed: masks may outlive static destruction order.
  static const SharedRuns* empty = new SharedRuns(std::make_shared<const RunArray>());
  return *empty;
}

std::string_view rle_string_error_text(RleStringError kind) {
  switch (kind) {
    case RleStringError::EndedMidRun:
      return "string ended mid-run (continuation bit set on final byte)";
    case RleStringError::ByteOutOfRange:
      return "byte outside legal [0x30, 0x6F] range";
    case RleStringError::TooManyChars:
      return "run encoding exceeds maximum char count";
    case RleStringError::RunOutOfRange:
      return "decoded run length outside 0 to 4294967295";
  }
  return "unknown RLE string error";
}

std::string PolygonError::text() const {
  const std::string v = std::to_string(value);
  switch (kind) {
    case PolygonErrorKind::OddLength:
      return "vertex slice length must be even (got " + v + ")";
    case PolygonErrorKind::TooFewVertices:
      return "polygon needs at least 3 vertices (got " + v + ")";
    case PolygonErrorKind::NonFiniteCoordinate:
      return "coordinate at index " + v + " is not finite";
  }
  return "unknown polygon error";
}

namespace {

std::string shape_text(MaskShape s) {
  std::string out("(");
  out += std::to_string(s.h);
  out += ", ";
  out += std::to_string(s.w);
  out += ')';
  return out;
}

struct MessageVisitor {
  std::string operator()(const MaskError::DimensionMismatch& e) const {
    return "mask dimension mismatch: expected " + shape_text(e.expected) + ", got " +
           shape_text(e.got);
  }
  std::string operator()(const MaskError::MalformedRleString& e) const {
    return "malformed RLE counts string: " + std::string(rle_string_error_text(e.kind));
  }
  std::string operator()(const MaskError::RasterShape& e) const {
    return "raster length " + std::to_string(e.len) + " bytes does not match shape (" +
           std::to_string(e.h) + ", " + std::to_string(e.w) + ") (expected h*w = " +
           std::to_string(e.expected) + ")";
  }
  std::string operator()(const MaskError::MalformedPolygon& e) const {
    return "malformed polygon: " + e.error.text();
  }
};

}  // namespace

std::string MaskError::text() const { return std::visit(MessageVisitor{}, detail); }

Rle::Rle() : runs_(shared_empty_runs()) {}

Rle Rle::from_counts(std::uint32_t h, std::uint32_t w, RunArray counts) {
  return Rle(h, w, std::make_shared<const RunArray>(std::move(counts)));
}

Rle Rle::from_shared(std::uint32_t h, std::uint32_t w, SharedRuns counts) {
  if (!counts) counts = shared_empty_runs();
  return Rle(h, w, std::move(counts));
}

std::uint64_t Rle::area() const {
  std::uint64_t total = 0;
  const RunArray& r = *runs_;
  for (std::size_t i = 1; i < r.size(); i += 2) total += r[i];
  return total;
}

namespace {

bool in_alphabet(unsigned char c) { return c >= 0x30 && c <= 0x6F; }

// One run of several characters starting at s[pos] (pos < len), advancing
// pos past it: its value before the delta, or the error.
MaskResult<std::int64_t> long_run(const unsigned char* s, std::size_t len, std::size_t& pos) {
  std::int64_t x = 0;
  for (unsigned k = 0;; ++k) {
    const unsigned char c = s[pos];
    if (!in_alphabet(c)) return err(MaskError::rle_string(RleStringError::ByteOutOfRange));
    const unsigned v = c - 0x30u;
    x |= static_cast<std::int64_t>(v & 0x1Fu) << (5 * k);
    ++pos;
    if (v & 0x20u) {
      if (pos == len) return err(MaskError::rle_string(RleStringError::EndedMidRun));
      if (k == 6) {
        return err(MaskError::rle_string(in_alphabet(s[pos]) ? RleStringError::TooManyChars
                                                             : RleStringError::ByteOutOfRange));
      }
      continue;
    }
    if (v & 0x10u) x -= std::int64_t{1} << (5 * (k + 1));
    return x;
  }
}

}  // namespace

MaskResult<RunArray> decode_coco_rle_string(std::string_view text) {
  RunArray counts;
  TOLMARK_RETURN_IF_ERROR(decode_coco_rle_string_into(text, counts));
  return counts;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define TOLMARK_RLE_SSE2 __attribute__((target("sse2")))

// The wide block works in 32-bit lanes: entered only with both runs back
// below 2^30, eight deltas of at most 15 on each chain cannot reach 2^31.
constexpr std::int64_t kWideCeiling = std::int64_t{1} << 30;

// Bit i set when s[i] is a whole run in one character.
TOLMARK_RLE_SSE2 std::uint32_t clean_mask16(const unsigned char* s) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i v = _mm_sub_epi8(b, _mm_set1_epi8(0x30));
  // Below 0x20 after the offset: in the alphabet without continuation
  // (bytes under 0x30 wrap to 0xD0 and up).
  const __m128i bad = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0)));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())));
}

// The first `take` (2 ..= 16) characters of s, each a one-character run,
// as deltas against the runs two places back: all sixteen lanes are
// written to out (the caller has room), the first `take` are the runs, and
// back2 and back1 advance past them. False when one of those runs went
// negative: nothing is committed then but stores that the scalar redo of
// the same characters overwrites.
TOLMARK_RLE_SSE2 bool wide_block16(const unsigned char* s, unsigned take, std::uint32_t* out, std::int64_t& back2,
                                   std::int64_t& back1) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // Five bits, the fifth the sign: (v ^ 0x10) - 0x10 sign-extends in 8 bits.
  const __m128i k10 = _mm_set1_epi8(0x10);
  const __m128i d8 = _mm_sub_epi8(_mm_xor_si128(_mm_sub_epi8(b, _mm_set1_epi8(0x30)), k10), k10);
  // Bytes to 32-bit lanes, the byte in the top eight bits, then shifted down
  // with its sign.
  const __m128i lo16 = _mm_unpacklo_epi8(d8, d8);
  const __m128i hi16 = _mm_unpackhi_epi8(d8, d8);
  const __m128i d[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(lo16, lo16), 24),
                        _mm_srai_epi32(_mm_unpackhi_epi16(lo16, lo16), 24),
                        _mm_srai_epi32(_mm_unpacklo_epi16(hi16, hi16), 24),
                        _mm_srai_epi32(_mm_unpackhi_epi16(hi16, hi16), 24)};
  __m128i carry = _mm_set_epi32(static_cast<int>(back1), static_cast<int>(back2), static_cast<int>(back1),
                                static_cast<int>(back2));
  unsigned negative = 0;
  for (int g = 0; g < 4; ++g) {
    // (d0, d1, d0 + d2, d1 + d3) plus (back2, back1, back2, back1).
    const __m128i x = _mm_add_epi32(_mm_add_epi32(d[g], _mm_slli_si128(d[g], 8)), carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g), x);
    negative |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(x))) << (4 * g);
    carry = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 2, 3, 2));
  }
  if ((negative & ((1u << take) - 1)) != 0) return false;
  back2 = out[take - 2];
  back1 = out[take - 1];
  return true;
}

// A check (runs not kept) walks a whole block of sixteen one-character
// runs by its two chains' sums alone, when nothing in the block can leave
// u32: a chain's runs stay at or above its run two back less the sum of its
// negative deltas, and eight deltas of at most 15 cannot pass 2^32 - 1 from
// below kChainTop. A fixed floor instead (eight deltas of -16) turns away
// every chain of foreground runs shorter than 128 rows: no fewer checks'
// instructions in all.
constexpr std::int64_t kChainTop = (std::int64_t{1} << 32) - 128;

// The sums of the even and the odd bytes of v (each below 256).
TOLMARK_RLE_SSE2 inline void lane_sums(__m128i v, std::int64_t& even, std::int64_t& odd) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i e = _mm_sad_epu8(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), zero);
  const __m128i o = _mm_sad_epu8(_mm_srli_epi16(v, 8), zero);
  even = _mm_cvtsi128_si32(e) + _mm_cvtsi128_si32(_mm_srli_si128(e, 8));
  odd = _mm_cvtsi128_si32(o) + _mm_cvtsi128_si32(_mm_srli_si128(o, 8));
}

// The weighted byte sum of a sixteen-run block, each byte times the number
// of runs of its chain from it to the block's end (8, 8, 7, 7, ..., 1, 1):
// with the chains' starts, the block's total of runs.
TOLMARK_RLE_SSE2 inline std::int64_t chain_weighted16(__m128i e) {
  const __m128i zero = _mm_setzero_si128();
  __m128i v = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(e, zero), _mm_set_epi16(5, 5, 6, 6, 7, 7, 8, 8)),
                            _mm_madd_epi16(_mm_unpackhi_epi8(e, zero), _mm_set_epi16(1, 1, 2, 2, 3, 3, 4, 4)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Advances back2 (the even lanes' chain) and back1 (the odd lanes') past
// sixteen one-character runs at s, or returns false, changing nothing,
// when some run of the block might leave u32. With `total`, adds the
// block's runs to `sum`: eight runs of each chain, each its chain's start
// plus its deltas so far, that is 8 (back2 + back1) plus each delta
// (e - 16) times its weight (the weights add up to 72).
template <bool total>
TOLMARK_RLE_SSE2 bool chain_sums16(const unsigned char* s, std::int64_t& back2, std::int64_t& back1,
                                   std::uint64_t& sum) {
  if (back2 >= kChainTop || back1 >= kChainTop) return false;
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // (v ^ 0x10) is the delta plus 16, in 0 ..= 31; 16 less that, where
  // positive, the size of a negative delta.
  const __m128i e = _mm_xor_si128(_mm_sub_epi8(b, _mm_set1_epi8(0x30)), _mm_set1_epi8(0x10));
  std::int64_t fall_even, fall_odd;
  lane_sums(_mm_subs_epu8(_mm_set1_epi8(0x10), e), fall_even, fall_odd);
  if (back2 < fall_even || back1 < fall_odd) return false;
  if constexpr (total) sum += static_cast<std::uint64_t>(8 * (back2 + back1) + chain_weighted16(e) - 16 * 72);
  std::int64_t sum_even, sum_odd;
  lane_sums(e, sum_even, sum_odd);
  back2 += sum_even - 8 * 16;
  back1 += sum_odd - 8 * 16;
  return true;
}

// A check walks sixty-four one-character runs at once the same way: the
// four blocks' bytes are summed lane by lane first (31 and 16 at most a
// byte, four times, stay below 256), so the block's sums and its tests
// are paid once rather than four times. Thirty-two deltas of at most 15 a
// chain cannot pass 2^32 - 1 from below kChainTop64.
constexpr std::int64_t kChainTop64 = (std::int64_t{1} << 32) - 512;

// As chain_sums16 over the sixty-four characters at s: false, changing
// nothing, when one is not a whole run or some run might leave u32. The
// total: a byte of block g weighs its place in the sixteen (as there) plus
// 8 (3 - g), the second part summed once over 3 e0 + 2 e1 + e2 (at most
// 186 a byte); 32 runs a chain, weights adding up to 1056.
template <bool total>
TOLMARK_RLE_SSE2 bool chain_sums64(const unsigned char* s, std::int64_t& back2, std::int64_t& back1,
                                   std::uint64_t& sum) {
  if (back2 >= kChainTop64 || back1 >= kChainTop64) return false;
  const __m128i k30 = _mm_set1_epi8(0x30), k10 = _mm_set1_epi8(0x10);
  __m128i any = _mm_setzero_si128(), rise = _mm_setzero_si128(), fall = _mm_setzero_si128();
  [[maybe_unused]] __m128i early = _mm_setzero_si128();
  for (int g = 0; g < 4; ++g) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * g)), k30);
    any = _mm_or_si128(any, v);
    const __m128i e = _mm_xor_si128(v, k10);
    rise = _mm_add_epi8(rise, e);
    fall = _mm_add_epi8(fall, _mm_subs_epu8(k10, e));
    if constexpr (total)
      if (g < 3) early = _mm_add_epi8(early, rise);
  }
  // Every byte below 0x20 after the offset, as clean_mask16 asks.
  const __m128i bad = _mm_and_si128(any, _mm_set1_epi8(static_cast<char>(0xE0)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) return false;
  std::int64_t fall_even, fall_odd;
  lane_sums(fall, fall_even, fall_odd);
  if (back2 < fall_even || back1 < fall_odd) return false;
  if constexpr (total) {
    std::int64_t early_even, early_odd;
    lane_sums(early, early_even, early_odd);
    sum += static_cast<std::uint64_t>(32 * (back2 + back1) + chain_weighted16(rise) + 8 * (early_even + early_odd) -
                                      16 * 1056);
  }
  std::int64_t sum_even, sum_odd;
  lane_sums(rise, sum_even, sum_odd);
  back2 += sum_even - 32 * 16;
  back1 += sum_odd - 32 * 16;
  return true;
}

bool wide_decode_available() { return cpu_features().sse2; }
#else
bool wide_decode_available() { return false; }
#endif

// Room the decoder needs for a string of `len` characters: a run takes at
// least one character, so n <= pos throughout, and the sixteen lanes of a
// wide block written from out + n stay inside the sixteen spare entries.
std::size_t decode_room(std::size_t len) { return len + 16; }

// The runs of `text` into `out` (decode_room entries), their number or the
// error.
// With `keep` false the runs are only checked: `out` is then written to at
// will and means nothing after (the same error, or none, either way). With
// `total` (a check only) the runs' sum is added to `sum`.
template <bool keep, bool total = false>
MaskResult<std::size_t> decode_runs(std::string_view text, std::uint32_t* const out, bool wide,
                                    [[maybe_unused]] std::uint64_t& sum) {
  static_assert(!(keep && total), "a kept list is summed by run_total");
  const std::size_t len = text.size();
  if (len == 0) return std::size_t{0};
  const auto* const s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0, n = 0;
  // The runs one and two places back, in registers rather than reloaded;
  // any bit above the low 32 of a run is out of range (negative included),
  // gathered here and looked at only where the loop stops.
  std::int64_t back1 = 0, back2 = 0;
  std::uint64_t high = 0;
  const auto out_of_range = [&] { return (high >> 32) != 0; };
  std::optional<MaskError> failure;
  // The next run before its delta. Below 0x20 after the offset: in the
  // alphabet and without continuation, a whole run in one character (bytes
  // under 0x30 wrap far above). False on a malformed string.
  const auto read_run = [&](std::int64_t& x) {
    const unsigned v = static_cast<unsigned>(s[pos]) - 0x30u;
    if (v < 0x20u) [[likely]] {
      x = static_cast<std::int64_t>(v) - static_cast<std::int64_t>((v & 0x10u) << 1);
      ++pos;
      return true;
    }
    // Two characters, the next most common run (a column's edge moving by
    // more than 15 rows), read here rather than through the general loop.
    if (v < 0x40u && pos + 1 < len) {
      const unsigned v2 = static_cast<unsigned>(s[pos + 1]) - 0x30u;
      if (v2 < 0x20u) {
        const std::int64_t hi = static_cast<std::int64_t>(v2) - static_cast<std::int64_t>((v2 & 0x10u) << 1);
        x = static_cast<std::int64_t>(v & 0x1Fu) + hi * 32;
        pos += 2;
        return true;
      }
    }
    auto r = long_run(s, len, pos);
    if (!r.ok()) {
      failure.emplace(std::move(r).error());
      return false;
    }
    x = r.value();
    return true;
  };
  const auto store = [&](std::int64_t x) {
    high |= static_cast<std::uint64_t>(x);
    if constexpr (total) sum += static_cast<std::uint64_t>(x);
    out[n++] = static_cast<std::uint32_t>(x);
    back2 = back1;
    back1 = x;
  };
  // The first three runs are absolute, the others deltas. Runs after one
  // out of range are decoded for nothing, but stay far from overflowing 64
  // bits; that run's error comes before any later one.
  std::int64_t x = 0;
  while (pos < len && n < 3 && read_run(x)) store(x);
  if (!failure) {
#if defined(TOLMARK_RLE_SSE2)
    // Nine blocks of sixteen characters in ten of a result's string are
    // one-character runs; such a block costs about as much as three scalar
    // runs. A block takes the characters up to the first longer run (or bad
    // byte), which the scalar step then reads; the string's last characters
    // are read from a copy padded with zero runs.
    if (wide) {
      alignas(16) unsigned char tail[16];
      // A check tries a sixty-four-character block again only past the
      // last one refused, so a string that keeps refusing them pays for
      // each attempt once in four sixteen-run blocks at most.
      [[maybe_unused]] std::size_t retry64 = 0;
      while (pos < len) {
        if constexpr (!keep) {
          if (pos >= retry64 && len - pos >= 64) {
            if (chain_sums64<total>(s + pos, back2, back1, sum)) {
              pos += 64;
              n += 64;
              continue;
            }
            retry64 = pos + 64;
          }
        }
        const std::size_t avail = len - pos;
        const unsigned char* src = s + pos;
        std::uint32_t clean;
        if (avail >= 16) {
          clean = clean_mask16(src);
        } else {
          std::memcpy(tail, src, avail);
          std::memset(tail + avail, 0x30, 16 - avail);
          src = tail;
          clean = clean_mask16(src) & ((1u << avail) - 1);
        }
        const auto take = static_cast<unsigned>(std::countr_one(clean));
        if constexpr (!keep) {
          // About a third of the sixteen-run block's instructions; in the
          // checks of cells without ground truth, most of the strings.
          if (take == 16 && chain_sums16<total>(src, back2, back1, sum)) {
            pos += 16;
            n += 16;
            continue;
          }
        }
        if (take >= 2 && back1 >= 0 && back2 >= 0 && back1 < kWideCeiling && back2 < kWideCeiling &&
            wide_block16(src, take, out + n, back2, back1)) {
          if constexpr (total)
            for (unsigned k = 0; k < take; ++k) sum += out[n + k];
          pos += take;
          n += take;
          if (take == 16) continue;
          if (pos == len) break;
        }
        if (!read_run(x)) break;
        store(x + back2);
      }
    }
#else
    (void)wide;
#endif
    if (!failure)
      while (pos < len && read_run(x)) store(x + back2);
  }
  if (failure && !out_of_range()) return err(std::move(*failure));
  if (out_of_range()) return err(MaskError::rle_string(RleStringError::RunOutOfRange));
  return n;
}

// Sized for the most runs, trimmed at the end (no growth inside the loop;
// result masks run near one character a run).
MaskResult<Unit> decode_into(std::string_view text, RunArray& counts, bool wide) {
  counts.resize(decode_room(text.size()));
  std::uint64_t unused = 0;
  auto n = decode_runs<true>(text, counts.data(), wide, unused);
  TOLMARK_RETURN_IF_ERROR(n);
  counts.resize(n.value());
  return Unit{};
}

// The scratch only grows: trimming it and growing it again for the next
// string zeroed about a fifth as many bytes as the decoder wrote.
template <bool total>
MaskResult<std::uint64_t> check_into(std::string_view text, RunArray& scratch, bool wide) {
  const std::size_t room = decode_room(text.size());
  if (scratch.size() < room) scratch.resize(room);
  std::uint64_t sum = 0;
  auto n = decode_runs<false, total>(text, scratch.data(), wide, sum);
  TOLMARK_RETURN_IF_ERROR(n);
  return sum;
}

bool wide_decode() {
  static const bool wide = wide_decode_available();
  return wide;
}

}  // namespace

MaskResult<Unit> decode_coco_rle_string_into(std::string_view text, RunArray& counts) {
  return decode_into(text, counts, wide_decode());
}

MaskResult<Unit> check_coco_rle_string(std::string_view text, RunArray& scratch) {
  TOLMARK_RETURN_IF_ERROR(check_into<false>(text, scratch, wide_decode()));
  return Unit{};
}

MaskResult<std::uint64_t> check_coco_rle_string_total(std::string_view text, RunArray& scratch) {
  return check_into<true>(text, scratch, wide_decode());
}

std::uint64_t run_total(std::span<const std::uint32_t> runs) {
  std::uint64_t sum = 0;
  for (const std::uint32_t r : runs) sum += r;
  return sum;
}

namespace rle_testing {
MaskResult<Unit> decode_coco_rle_string_on(bool wide, std::string_view text, RunArray& out) {
  return decode_into(text, out, wide && wide_decode_available());
}
MaskResult<Unit> check_coco_rle_string_on(bool wide, std::string_view text, RunArray& scratch) {
  TOLMARK_RETURN_IF_ERROR(check_into<false>(text, scratch, wide && wide_decode_available()));
  return Unit{};
}
MaskResult<std::uint64_t> check_coco_rle_string_total_on(bool wide, std::string_view text, RunArray& scratch) {
  return check_into<true>(text, scratch, wide && wide_decode_available());
}
}  // namespace rle_testing

MaskResult<Rle> Rle::from_coco_string(std::string_view text, std::uint32_t h, std::uint32_t w) {
  auto counts = decode_coco_rle_string(text);
  TOLMARK_RETURN_IF_ERROR(counts);
  return from_counts(h, w, std::move(counts).value());
}

MaskResult<Rle> Rle::from_raster(std::span<const std::uint8_t> raster, std::uint32_t h,
                                 std::uint32_t w) {
  const std::uint64_t expected = std::uint64_t{h} * w;
  if (raster.size() != expected) {
    return err(MaskError{MaskError::RasterShape{h, w, expected, raster.size()}});
  }
  if (expected == 0) return Rle(h, w, shared_empty_runs());
  RunArray runs;
  runs.reserve(std::min<std::size_t>(raster.size(), 63) + 1);
  const std::uint8_t* p = raster.data();
  const std::uint8_t* const end = p + raster.size();
  bool fg = false;
  while (true) {
    // Length of the stretch of the current value starting at p.
    const std::uint8_t* q = p;
    if (fg) {
      while (q != end && *q != 0) ++q;
    } else {
      while (q != end && *q == 0) ++q;
    }
    const std::uint64_t n = static_cast<std::uint64_t>(q - p);
    if (n > 0xFFFFFFFFull) return err(MaskError::rle_string(RleStringError::RunOutOfRange));
    runs.push_back(static_cast<std::uint32_t>(n));
    if (q == end) break;
    p = q;
    fg = !fg;
  }
  return from_counts(h, w, std::move(runs));
}

}  // namespace tolmark::mask
