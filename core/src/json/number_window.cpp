// The number windows of `detail::short_f64_run`: a list of short decimals
// (a polygon's coordinates) read 64 bytes at a time, the window's bytes
// classed into bit masks (SSE2, AVX2 or AVX-512 loads) and its literals'
// values converted from the masks, so that no conversion waits on another.
// Every form gives the values `short_f64_fast` gives, bit for bit; the form
// is chosen once from the processor's features.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/src/base/cpu_features.hpp"
#include "core/src/json/reader.hpp"

namespace tolmark::json {

#if defined(__SSE2__)
namespace {
inline std::uint64_t mask16(__m128i m, int k) {
  return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m))) << (16 * k);
}
}  // namespace

detail::WindowClasses detail::classify_window_sse2(const char* p) {
  WindowClasses c{};
  for (int k = 0; k < 4; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i d = _mm_sub_epi8(b, _mm_set1_epi8('0'));
    c.digit |= mask16(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d), k);
    c.zero |= mask16(_mm_cmpeq_epi8(b, _mm_set1_epi8('0')), k);
    c.dot |= mask16(_mm_cmpeq_epi8(b, _mm_set1_epi8('.')), k);
    c.minus |= mask16(_mm_cmpeq_epi8(b, _mm_set1_epi8('-')), k);
    c.comma |= mask16(_mm_cmpeq_epi8(b, _mm_set1_epi8(',')), k);
    c.ws |= mask16(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(' ')),
                                             _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
                                _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')),
                                             _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')))),
                   k);
  }
  return c;
}

#ifdef TOLMARK_WINDOW_AVX2
namespace {
// Byte constants read from memory as operands: built from a register they
// took three instructions each, again in every window (GCC keeps them
// across no window loop), so their address is hidden from the compiler.
struct alignas(32) WindowSplats {
  std::uint8_t zero_char[32], nine[32], dot[32], minus[32], comma[32];
};
constexpr WindowSplats kWindowSplats = [] {
  WindowSplats s{};
  for (int i = 0; i < 32; ++i) {
    s.zero_char[i] = '0';
    s.nine[i] = 9;
    s.dot[i] = '.';
    s.minus[i] = '-';
    s.comma[i] = ',';
  }
  return s;
}();
__attribute__((target("avx2"))) inline __m256i load_splat(const std::uint8_t* b) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
}
}  // namespace

// The same classes from two 32-byte loads: the 16-byte form took about 250
// instructions a window, half of the window's cost before its values.
__attribute__((target("avx2"))) detail::WindowClasses detail::classify_window_avx2(const char* p) {
  WindowClasses c{};
  const WindowSplats* k8 = &kWindowSplats;
  __asm__("" : "+r"(k8));
  for (int k = 0; k < 2; ++k) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i zero_char = load_splat(k8->zero_char);
    const __m256i d = _mm256_sub_epi8(b, zero_char);
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, load_splat(k8->nine)), d);
    const __m256i zero = _mm256_cmpeq_epi8(b, zero_char);
    const __m256i dot = _mm256_cmpeq_epi8(b, load_splat(k8->dot));
    const __m256i minus = _mm256_cmpeq_epi8(b, load_splat(k8->minus));
    const __m256i comma = _mm256_cmpeq_epi8(b, load_splat(k8->comma));
    // Whitespace by one lookup on the low nibble: the byte itself comes
    // back only for ' ', '\t', '\n' and '\r' (a set top bit gives 0).
    const __m256i ws_table = _mm256_setr_epi8(' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1,
                                              ' ', -1, -1, -1, -1, -1, -1, -1, -1, '\t', '\n', -1, -1, '\r', -1, -1);
    const __m256i ws = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(ws_table, b), b);
    const int shift = 32 * k;
    c.digit |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(digit))) << shift;
    c.zero |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(zero))) << shift;
    c.dot |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(dot))) << shift;
    c.minus |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(minus))) << shift;
    c.comma |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(comma))) << shift;
    c.ws |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(ws))) << shift;
  }
  return c;
}
#endif
#endif

#ifdef TOLMARK_WINDOW_AVX2
// About 80 instructions a window in the 32-byte form, a tenth of a polygon
// list's cost; here about 15.
__attribute__((target("avx512f,avx512bw"))) detail::WindowClasses detail::classify_window_avx512(const char* p) {
  const __m512i b = _mm512_loadu_si512(p);
  WindowClasses c;
  c.digit = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
  c.zero = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('0'));
  c.dot = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('.'));
  c.minus = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('-'));
  c.comma = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(','));
  c.ws = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(' ')) | _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\n')) |
         _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\t')) | _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('\r'));
  return c;
}
#endif

bool detail::window_avx512() {
#ifdef TOLMARK_WINDOW_AVX2
  const CpuFeatures& f = cpu_features();
  return f.avx512f && f.avx512bw;
#else
  return false;
#endif
}

bool detail::window_avx2() {
#ifdef TOLMARK_WINDOW_AVX2
  return cpu_features().avx2;
#else
  return false;
#endif
}

namespace {

inline std::uint64_t bits_below(unsigned n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

}  // namespace

#ifdef TOLMARK_WINDOW_AVX2
namespace {

// The literals of a window that `short_f64_run` takes (`starts`, their
// first bytes; each one's comma inside the window), converted eight at a
// time: each lane does what the scalar loop below does for one literal,
// with the same operations (SWAR digits, one exact conversion, one IEEE
// division by an exact power of ten), so the values are the same bits.
// False, possibly with some of `out` written, when a literal is longer than
// 8 bytes after its sign or has two points: the scalar loop then takes the
// window. The per-literal scalar work (about 85 instructions) is half of a
// polygon ground truth's load without the lanes.
// GCC 12 warns about the undefined source vectors inside its own masked
// intrinsics; every lane read is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512dq,avx512cd,avx512bw,avx512vl,avx512vbmi2,popcnt"))) bool convert_literals_avx512(
    const char* p, std::uint64_t starts, std::uint64_t below_comma, std::uint64_t lit, std::uint64_t minus,
    std::uint64_t dot, double* out, std::size_t& count) {
  // The literals' first and last bytes, in order, packed into bytes (no
  // trip through memory: eight stored words read back as one vector had
  // stalled the store forwarding, an eighth of the time). A literal and its
  // comma take two bytes at least: 32 at most. Every literal that begins
  // before the last comma also ends before it.
  const std::size_t n = static_cast<std::size_t>(__builtin_popcountll(starts));
  const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                                       45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
                                       27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                                       9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  __m512i first = _mm512_maskz_compress_epi8(starts, iota);
  __m512i last = _mm512_maskz_compress_epi8(lit & ~(lit >> 1) & below_comma, iota);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i v_minus = _mm512_set1_epi64(static_cast<long long>(minus));
  const __m512i v_dot = _mm512_set1_epi64(static_cast<long long>(dot));
  const __m512i zeros_ascii = _mm512_set1_epi64(0x3030303030303030LL);
  const __m512d pow10 = _mm512_setr_pd(1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7);
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask8 k = static_cast<__mmask8>(n - i >= 8 ? 0xFFu : (1u << (n - i)) - 1u);
    const __m512i s = _mm512_maskz_mov_epi64(k, _mm512_cvtepu8_epi64(_mm512_castsi512_si128(first)));
    const __m512i e = _mm512_maskz_mov_epi64(k, _mm512_cvtepu8_epi64(_mm512_castsi512_si128(last)));
    first = _mm512_maskz_compress_epi8(~std::uint64_t{0xFF}, first);  // the next eight
    last = _mm512_maskz_compress_epi8(~std::uint64_t{0xFF}, last);
    const __m512i neg = _mm512_and_si512(_mm512_srlv_epi64(v_minus, s), one);
    const __m512i body = _mm512_sub_epi64(_mm512_add_epi64(_mm512_sub_epi64(e, s), one), neg);
    const __m512i ds = _mm512_add_epi64(s, neg);  // the first digit
    const __m512i below_end = _mm512_sub_epi64(_mm512_sllv_epi64(one, body), one);
    const __m512i points = _mm512_and_si512(_mm512_srlv_epi64(v_dot, ds), below_end);
    const __mmask8 bad =
        _mm512_mask_cmpgt_epu64_mask(k, body, _mm512_set1_epi64(8)) |
        _mm512_mask_test_epi64_mask(k, points, _mm512_sub_epi64(points, one));
    if (bad != 0) return false;
    const __m512i w = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), k, ds, p, 1);
    const __m512i x = _mm512_xor_si512(w, zeros_ascii);
    const __mmask8 decimal = _mm512_mask_test_epi64_mask(k, points, points);
    // Point at byte ni: the integer digits move up one byte over it.
    const __m512i ni = _mm512_sub_epi64(_mm512_set1_epi64(63), _mm512_lzcnt_epi64(points));
    const __m512i low = _mm512_sub_epi64(_mm512_sllv_epi64(one, _mm512_slli_epi64(ni, 3)), one);
    const __m512i keep_high = _mm512_andnot_si512(
        _mm512_or_si512(_mm512_or_si512(low, _mm512_slli_epi64(low, 8)), _mm512_set1_epi64(0xFF)), x);
    const __m512i merged = _mm512_mask_or_epi64(
        x, decimal, _mm512_slli_epi64(_mm512_and_si512(x, low), 8), keep_high);
    const __m512i nf = _mm512_maskz_sub_epi64(decimal, _mm512_sub_epi64(body, ni), one);
    // `digits_value` lane by lane, its products (mod 2^64) as shifts and
    // adds and, for the last, whose low 32 bits alone are kept, a 32-bit
    // multiply: the 64-bit multiplies' latency had chained through it.
    __m512i y = _mm512_sllv_epi64(merged, _mm512_slli_epi64(_mm512_sub_epi64(_mm512_set1_epi64(8), body), 3));
    const __m512i y10 = _mm512_add_epi64(_mm512_slli_epi64(y, 3), _mm512_slli_epi64(y, 1));
    y = _mm512_and_si512(_mm512_add_epi64(y10, _mm512_srli_epi64(y, 8)), _mm512_set1_epi64(0x00FF00FF00FF00FFLL));
    const __m512i y100 = _mm512_add_epi64(_mm512_add_epi64(_mm512_slli_epi64(y, 6), _mm512_slli_epi64(y, 5)),
                                          _mm512_slli_epi64(y, 2));
    y = _mm512_and_si512(_mm512_add_epi64(y100, _mm512_srli_epi64(y, 16)), _mm512_set1_epi64(0x0000FFFF0000FFFFLL));
    y = _mm512_and_si512(_mm512_add_epi64(_mm512_mul_epu32(y, _mm512_set1_epi64(10000)), _mm512_srli_epi64(y, 32)),
                         _mm512_set1_epi64(0xFFFFFFFFLL));
    __m512d v = _mm512_div_pd(_mm512_cvtepu64_pd(y), _mm512_permutexvar_pd(nf, pow10));
    // An integer converts as its u64 or i64 does: "-0" is +0.0.
    const __mmask8 negative = _mm512_mask_test_epi64_mask(k, neg, neg) &
                              (decimal | _mm512_mask_test_epi64_mask(k, y, y));
    v = _mm512_mask_xor_pd(v, negative, v, _mm512_set1_pd(-0.0));
    _mm512_mask_storeu_pd(out + i, k, v);
  }
  count = n;
  return true;
}
#pragma GCC diagnostic pop

// Read in every window: the answer is kept rather than recomputed.
bool literals_avx512() {
  static const bool ok = [] {
    const CpuFeatures& f = cpu_features();
    return f.avx512f && f.avx512dq && f.avx512cd && f.avx512bw && f.avx512vl && f.avx512vbmi2 && f.popcnt;
  }();
  return ok;
}

}  // namespace
#endif

#ifdef TOLMARK_WINDOW_AVX2
namespace {

// m / 10^k rounded to nearest, for m <= 2^53 and k <= 15, with no division:
// q0 = RN(m·y), y = RN(10^-k), is within 2 ulps of Q = m / 10^k, so the
// residual r = m - q0·10^k is a multiple of ulp(q0) under 4·10^k of them,
// a double, which the first fma gives exactly. Then q0 + r·y differs from Q
// by (Q - q0)·(10^k·y - 1), under 2^-52 ulp(Q). Q is a double, or it lies at
// least ulp(Q) / (4·10^k) from every midpoint (its denominator divides
// 5^k·2^(k+54-e) for Q in [2^e, 2^(e+1))), which for k <= 15 is farther: the
// last rounding gives RN(Q). The AVX2 form takes it four lanes at a time
// (alone in the scalar loop in place of the division it measured the same).
// Inlined into functions compiled for FMA, where each fma is one
// instruction (elsewhere it would be a call to the library's fma).
[[gnu::always_inline]] inline double fma_pow10_quotient(double m, unsigned k) {
  const double y = detail::kInvPow10[k];
  const double q0 = m * y;
  const double r = __builtin_fma(-q0, detail::kPow10<double>[k], m);
  return __builtin_fma(r, y, q0);
}

}  // namespace

__attribute__((target("fma"))) double detail::pow10_quotient_fma(double m, unsigned k) {
  return fma_pow10_quotient(m, k);
}

namespace {

// The constants of the lane conversion, 32 bytes each; `pow10` holds
// 10^0 to 10^7 as floats (each exact in 24 bits), for a lane-by-lane pick
// with one permute and a widening to double.
struct alignas(32) LaneConstants {
  std::uint64_t ascii[4], nine[4], point[4], sign[4], one[4], first_byte[4], ones8[4], tens[4],
      hundreds[4], magic[4], ten_thousand[4], even_dwords[4], pow10[4];
};
constexpr LaneConstants kLaneConstants = [] {
  constexpr auto bytes = [](std::uint8_t v) { return std::uint64_t{v} * 0x0101010101010101ULL; };
  LaneConstants t{};
  for (int i = 0; i < 4; ++i) {
    t.ascii[i] = bytes('0');
    t.nine[i] = bytes(9);
    t.point[i] = bytes('.' ^ '0');
    t.sign[i] = bytes('-' ^ '0');
    t.one[i] = 1;
    t.first_byte[i] = 0xFF;
    t.ones8[i] = bytes(1);
    t.tens[i] = 0x010A010A010A010AULL;
    t.hundreds[i] = 0x0001006400010064ULL;
    t.magic[i] = 0x4330000000000000ULL;
    t.ten_thousand[i] = 10000;
    t.even_dwords[i] = (i % 2 == 0 ? 0x0000000200000000ULL : 0x0000000600000004ULL);
    const float lo = static_cast<float>(detail::kPow10<double>[2 * i]);
    const float hi = static_cast<float>(detail::kPow10<double>[2 * i + 1]);
    t.pow10[i] = std::bit_cast<std::uint32_t>(lo) | std::uint64_t{std::bit_cast<std::uint32_t>(hi)} << 32;
  }
  return t;
}();
__attribute__((target("avx2"))) inline __m256i load_lane(const std::uint64_t* v) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}

// The literals of a window that `short_f64_run` takes (`starts`, their
// first bytes; each one's comma inside the window, all of them below bit
// `last`), converted four at a time, each lane from the 8 bytes at its
// literal's first byte alone: the sign, the digits and the point classed
// in the lane, the literal's bytes found by a carry through their run, the
// digits below the point moved up one byte over it, then the SWAR value
// of the 8 digit bytes (byte pairs by maddubs, then pairs of pairs). The
// bytes past the literal are zeros, so the value V is the mantissa M times
// 10^(8 - r) (r: the digit bytes, the zero moved in and the sign's zeroed
// byte included) and the exponent j = 7 minus the bytes below the point
// (or below the end, for an integer): V / 10^j is M / 10^nf as a rational,
// both operands exact (V < 10^8, j <= 7), so the one IEEE division gives
// the same double as the scalar loop and `std::from_chars`. The scalar
// part per literal is its start's count and clear. Values go to `out` in
// groups of four, so up to three past the last are written (room for
// `kShortRunMax`, a multiple of four, is there; a lane past the last
// literal reads inside the window's 96 bytes). False, with nothing
// written, when a literal has 8 bytes or more with its sign, two points, or
// is "-0" (an integer, +0.0 as its i64 gives): the scalar loop then takes
// the window. The lengths, points and fraction digits taken from the
// window's masks: two scans a literal cost 120 instructions a group.
__attribute__((target("avx2,bmi,bmi2"))) bool convert_literals_avx2(const char* p, std::uint64_t starts,
                                                                   unsigned last, std::uint64_t lit,
                                                                   std::uint64_t minus, std::uint64_t dot,
                                                                   std::uint64_t zero, double* out) {
  static_assert(detail::kShortRunMax % 4 == 0);
  // The faults checked once for the window. Literal bytes in runs of
  // eight: a literal too long for its lane. A run's bits from its first
  // point up, by the carry of adding the points to the run: a later point
  // outside them is a second one. A minus, a zero and no point after it:
  // "-0" (no digit follows a leading zero in a taken literal). Below
  // `last` every run is a taken literal's whole.
  const std::uint64_t taken = _bzhi_u64(~std::uint64_t{0}, last);
  std::uint64_t run = lit & (lit >> 1);
  run &= run >> 2;
  run &= run >> 4;
  const std::uint64_t b = lit & ~minus;
  const std::uint64_t from_point = ((b + dot) ^ b) & b;
  const std::uint64_t neg_zero = minus & (zero >> 1) & ~(dot >> 2);
  if (((run | (dot & ~from_point) | neg_zero) & taken) != 0) return false;
  const LaneConstants* c = &kLaneConstants;
  __asm__("" : "+r"(c));  // operands from memory, not rebuilt in each window
  const __m256i ascii = load_lane(c->ascii);
  const __m256i nine = load_lane(c->nine);
  const __m256i point = load_lane(c->point);
  const __m256i sign = load_lane(c->sign);
  const __m256i one = load_lane(c->one);
  const __m256i first_byte = load_lane(c->first_byte);
  const __m256i ones8 = load_lane(c->ones8);
  const __m256i tens = load_lane(c->tens);          // 10, 1 as bytes
  const __m256i hundreds = load_lane(c->hundreds);  // 100, 1 as words
  const __m256i magic = load_lane(c->magic);        // 2^52
  const __m256i ten_thousand = load_lane(c->ten_thousand);
  const __m256i even_dwords = load_lane(c->even_dwords);
  const __m256 pow10 = _mm256_castsi256_ps(load_lane(c->pow10));
  std::size_t n = 0;
  while (starts != 0) {
    // Past the last literal the scans give 64: the lane reads inside the
    // window's 96 bytes and its value is never counted.
    const std::uint64_t s0 = _tzcnt_u64(starts);
    starts = _blsr_u64(starts);
    const std::uint64_t s1 = _tzcnt_u64(starts);
    starts = _blsr_u64(starts);
    const std::uint64_t s2 = _tzcnt_u64(starts);
    starts = _blsr_u64(starts);
    const std::uint64_t s3 = _tzcnt_u64(starts);
    starts = _blsr_u64(starts);
    std::int64_t w0, w1, w2, w3;
    std::memcpy(&w0, p + s0, 8);
    std::memcpy(&w1, p + s1, 8);
    std::memcpy(&w2, p + s2, 8);
    std::memcpy(&w3, p + s3, 8);
    const __m256i x = _mm256_xor_si256(_mm256_setr_epi64x(w0, w1, w2, w3), ascii);
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(x, nine), x);
    const __m256i dots = _mm256_cmpeq_epi8(x, point);
    const __m256i neg = _mm256_and_si256(_mm256_cmpeq_epi8(x, sign), first_byte);
    // The run of digits (and the sign) from the first byte, and with the
    // point: all ones up to the first byte outside it, by the carry.
    const __m256i signed_digits = _mm256_or_si256(digit, neg);
    const __m256i body = _mm256_or_si256(signed_digits, dots);
    const __m256i keep = _mm256_andnot_si256(_mm256_add_epi64(body, one), body);
    const __m256i before = _mm256_andnot_si256(_mm256_add_epi64(signed_digits, one), signed_digits);
    // The bytes up to the point (an integer: up to one past its end) take
    // the byte below them; the sign's byte is a zero digit.
    const __m256i moved = _mm256_or_si256(_mm256_slli_epi64(before, 8), first_byte);
    const __m256i x0 = _mm256_andnot_si256(neg, x);
    const __m256i merged = _mm256_and_si256(_mm256_blendv_epi8(x0, _mm256_slli_epi64(x0, 8), moved),
                                            _mm256_or_si256(moved, keep));
    const __m256i quads = _mm256_madd_epi16(_mm256_maddubs_epi16(merged, tens), hundreds);
    const __m256i m = _mm256_add_epi64(_mm256_mul_epu32(quads, ten_thousand), _mm256_srli_epi64(quads, 32));
    const __m256d md = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(m, magic)), _mm256_castsi256_pd(magic));
    // j: the bytes above the moved ones, by a byte sum.
    const __m256i j = _mm256_sad_epu8(_mm256_andnot_si256(moved, ones8), _mm256_setzero_si256());
    const __m256 tenj = _mm256_permutevar8x32_ps(pow10, _mm256_permutevar8x32_epi32(j, even_dwords));
    __m256d v = _mm256_div_pd(md, _mm256_cvtps_pd(_mm256_castps256_ps128(tenj)));
    v = _mm256_xor_pd(v, _mm256_castsi256_pd(_mm256_slli_epi64(neg, 63)));
    _mm256_storeu_pd(out + n, v);
    n += 4;
  }
  return true;
}

}  // namespace
#endif

#ifdef TOLMARK_WINDOW_AVX2
namespace {
// `prefix_xor` as one carry-less product by all ones (12 instructions a
// window fewer); inlined into the flattened AVX2 form.
__attribute__((target("pclmul,sse2"))) std::uint64_t prefix_xor_clmul(std::uint64_t x) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0)));
}
}  // namespace
#endif

#if defined(__SSE2__)
namespace {

// The window's literals from its classes; `Classify` gives them (a target's
// own classifier inlines into that target's loop). With `kFma`, a decimal's
// quotient comes from `fma_pow10_quotient` (the caller is compiled for FMA);
// without, from the division: the same bits either way.
// The plain form counts by shifts; the others, which run only where
// `run_fma()` (PCLMUL included), by the carry-less product.
template <bool kClmul>
[[gnu::always_inline]] inline std::uint64_t prefix_xor_of(std::uint64_t x) {
#ifdef TOLMARK_WINDOW_AVX2
  if constexpr (kClmul) return prefix_xor_clmul(x);
#endif
  return detail::prefix_xor(x);
}

template <detail::WindowClasses (*Classify)(const char*), bool kFma, int kBulk>
[[gnu::always_inline]] inline std::size_t short_run(const char*& p_io, const char* const end, double* out) {
  using detail::kPow10;
  const char* p = p_io;
  if (end - p < 96) return 0;
  const detail::WindowClasses c = Classify(p);
  const std::uint64_t digit = c.digit, zero = c.zero, dot = c.dot, minus = c.minus,
                      comma = c.comma, ws = c.ws;
  const std::uint64_t lit = digit | dot | minus;  // the bytes of literals
  if ((lit & 1) == 0) return 0;
  const std::uint64_t begins = lit & ~(lit << 1);
  // The window ends at the first byte of another kind (the closing bracket,
  // an exponent, a fault) and at the first literal of a shape JSON refuses:
  // a minus not leading or not followed by a digit, a point without digits
  // on both sides, a leading zero followed by a digit. A literal is taken
  // only when its comma lies inside the window, so each is whole in it and
  // the shifts that bring in no neighbour cannot hide one of these faults.
  std::uint64_t stop = ~(lit | comma | ws);
  stop |= (minus & ~begins) | ((minus << 1) & ~digit);
  stop |= (dot & ~(digit << 1)) | ((dot << 1) & ~digit);
  stop |= ((begins & ~minus) | (minus << 1)) & zero & (digit >> 1);
  // Literals and commas alternate, a literal first: an odd count of both up
  // to and including each literal's first byte, an even one up to each
  // comma. The counts below the first other stop see no byte past it, so
  // the whole window's counts serve.
  const std::uint64_t parity = prefix_xor_of<kBulk != 0>(begins | comma);
  stop |= (begins & ~parity) | (comma & parity);
  const std::uint64_t valid = stop == 0 ? ~std::uint64_t{0}
                                        : bits_below(static_cast<unsigned>(__builtin_ctzll(stop)));
  std::uint64_t starts = begins & valid;
  const std::uint64_t commas = comma & valid;
  if (commas == 0) return 0;
  const unsigned last = 63u - static_cast<unsigned>(__builtin_clzll(commas));
  starts &= bits_below(last);  // those a comma follows
#ifdef TOLMARK_WINDOW_AVX2
  if constexpr (kBulk == 2) {
    if (convert_literals_avx2(p, starts, last, lit, minus, dot, zero, out)) {
      p += last + 1;
      while (p != end && detail::is_json_ws(*p)) ++p;
      p_io = p;
      return static_cast<std::size_t>(__builtin_popcountll(starts));
    }
  }
  if constexpr (kBulk == 8) {
    if (std::size_t taken = 0; literals_avx512() &&
                               convert_literals_avx512(p, starts, bits_below(last), lit, minus, dot, out, taken)) {
      p += last + 1;
      while (p != end && detail::is_json_ws(*p)) ++p;
      p_io = p;
      return taken;
    }
  }
#endif
  std::size_t n = 0;
  while (starts != 0) {
    const unsigned s = static_cast<unsigned>(__builtin_ctzll(starts));
    starts &= starts - 1;
    const unsigned neg = static_cast<unsigned>(minus >> s) & 1u;
    const unsigned len = static_cast<unsigned>(__builtin_ctzll(~(lit >> s)));
    const unsigned body = len - neg;  // digits and point
    const std::uint64_t points = (dot >> (s + neg)) & bits_below(body);
    if (body > 8 || (points & (points - 1)) != 0) {
      // Longer literals (and a second point) take the general short path.
      double v = 0.0;
      if (detail::short_f64_fast(p + s, end, v) != p + s + len) {
        p_io = p + s;
        return n;
      }
      out[n++] = v;
      continue;
    }
    std::uint64_t w;
    std::memcpy(&w, p + s + neg, 8);
    const std::uint64_t x = w ^ 0x3030303030303030ULL;
    double v;
    if (points == 0) {
      // An integer converts as its u64 or i64 does: "-0" is +0.0.
      const std::uint64_t m = detail::digits_value(x, body);
      v = static_cast<double>(m);
      if (neg != 0 && m != 0) v = -v;
    } else {
      // As `short_f64_fast` does: the integer digits moved up one byte over
      // the point, one conversion, one exactly rounded quotient.
      const unsigned ni = static_cast<unsigned>(__builtin_ctzll(points));
      const unsigned nf = body - ni - 1;
      const std::uint64_t low = (std::uint64_t{1} << (8 * ni)) - 1;
      const std::uint64_t merged = ((x & low) << 8) | (x & ~(low | (low << 8) | 0xFFu));
      const double m = static_cast<double>(detail::digits_value(merged, body));
      if constexpr (kFma) {
        v = fma_pow10_quotient(m, nf);
      } else {
        v = m / kPow10<double>[nf];
      }
      if (neg != 0) v = -v;
    }
    out[n++] = v;
  }
  p += last + 1;
  while (p != end && detail::is_json_ws(*p)) ++p;
  p_io = p;
  return n;
}

// Window after window while `room` holds another window's values, up to
// the first window that takes none. One call for a whole list keeps the
// constants in registers and the dispatch out of the loop: call, prologue
// and reloaded constants cost about 85 of a window's 600 instructions a call.
template <detail::WindowClasses (*Classify)(const char*), bool kFma, int kBulk>
[[gnu::always_inline]] inline std::size_t short_runs(const char*& p, const char* const end, double* out,
                                                     std::size_t room) {
  std::size_t n = 0;
  while (room - n >= detail::kShortRunMax) {
    const std::size_t taken = short_run<Classify, kFma, kBulk>(p, end, out + n);
    if (taken == 0) break;
    n += taken;
  }
  return n;
}

}  // namespace

std::size_t detail::short_f64_run_plain(const char*& p, const char* end, double* out, std::size_t room) {
  return short_runs<classify_window_sse2, false, 0>(p, end, out, room);
}

#ifdef TOLMARK_WINDOW_AVX2
// BMI's shifts and trailing-zero counts, and the quotient without a
// division, in the loop over a window's literals. The AVX2 form flattened:
// its classifier and bulk conversion inlined (their calls, and the classes
// returned through memory, cost a tenth of the windows' time otherwise).
#define TOLMARK_RUN_TARGET "avx2,fma,bmi,bmi2,pclmul"
__attribute__((target(TOLMARK_RUN_TARGET), flatten)) std::size_t detail::short_f64_run_avx2(const char*& p,
                                                                                 const char* end,
                                                                                 double* out,
                                                                                 std::size_t room) {
  return short_runs<classify_window_avx2, true, 2>(p, end, out, room);
}

__attribute__((target(TOLMARK_RUN_TARGET))) std::size_t detail::short_f64_run_avx512(const char*& p,
                                                                                   const char* end,
                                                                                   double* out,
                                                                                   std::size_t room) {
  return short_runs<classify_window_avx512, true, 8>(p, end, out, room);
}
#undef TOLMARK_RUN_TARGET
#endif

bool detail::run_fma() {
#ifdef TOLMARK_WINDOW_AVX2
  const CpuFeatures& f = cpu_features();
  return f.avx2 && f.fma && f.bmi && f.bmi2 && f.pclmul;
#else
  return false;
#endif
}

namespace {
using RunFn = std::size_t (*)(const char*&, const char*, double*, std::size_t);
// Chosen once; all give the same values.
RunFn chosen_run() {
  static const RunFn chosen =
#ifdef TOLMARK_WINDOW_AVX2
      !detail::run_fma()         ? detail::short_f64_run_plain :
      detail::window_avx512()    ? detail::short_f64_run_avx512 :
                                   detail::short_f64_run_avx2;
#else
      detail::short_f64_run_plain;
#endif
  return chosen;
}
}  // namespace

std::size_t detail::short_f64_run(const char*& p, const char* end, double* out, std::size_t room) {
  return chosen_run()(p, end, out, room);
}
#else
std::size_t detail::short_f64_run(const char*&, const char*, double*, std::size_t) { return 0; }
std::size_t detail::short_f64_run_plain(const char*&, const char*, double*, std::size_t) { return 0; }
#endif

}  // namespace tolmark::json
