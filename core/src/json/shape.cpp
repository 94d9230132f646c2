#include "core/src/json/shape.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/src/base/cpu_features.hpp"
#include "core/src/json/reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOLMARK_SHAPE_WIDE "avx2,bmi,bmi2"
#endif

namespace tolmark::json {

namespace {

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

const char* skip_ws(const char* q, const char* end) {
  while (q != end && detail::is_json_ws(*q)) ++q;
  return q;
}

bool number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The top bit of each byte of `x` (bytes XOR '0') that is not a digit, and
// how many digits lead (8 when all are digits).
inline unsigned leading_digits(std::uint64_t x) {
  const std::uint64_t nd = detail::non_digits(x);
  return nd == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(nd)) >> 3;
}

constexpr std::uint64_t kZeros = 0x3030303030303030ULL;

// The converters of the value places. Each reads at most 32 bytes from `p`
// and consumes at most 24 (17 and 17 but for the long spellings of a
// double), and leaves the byte after the literal to the
// literal compare that follows, which never accepts a digit, a point or an
// exponent there. Null for any other spelling.
//
// An integer of 1 to 16 digits, optionally negative, without a leading zero:
// the value the integer readers give for it.
//
// The words at `p` and `p + 1` are loaded together and the sign picks one:
// each record's values are converted one after the other, every start
// waiting on the end of the literal before, so a separate load of the sign
// byte would add its latency to every value.
inline std::uint64_t digits_word(const char*& p) {
  const std::uint64_t w0 = load8(p), w1 = load8(p + 1);
  const bool neg = static_cast<unsigned char>(w0) == '-';
  p += neg;
  return (neg ? w1 : w0) ^ kZeros;
}

template <class Ops>
inline const char* convert_i64(const char* p, std::int64_t& out) {
  const bool neg = *p == '-';
  const std::uint64_t x = digits_word(p);
  const unsigned n = leading_digits(x);
  if (n == 0 || (n > 1 && (x & 0xFF) == 0)) return nullptr;
  std::uint64_t v = Ops::digits(x, n);
  const char* q = p + n;
  if (n == 8) {
    const std::uint64_t y = load8(q) ^ kZeros;
    const unsigned m = leading_digits(y);
    if (m != 0) {
      v = v * detail::kPow10<std::uint64_t>[m] + Ops::digits(y, m);
      q += m;
    }
  }
  out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return q;
}

// The digits from `p` on, a word at a time, added to `v` (`n` of them so
// far); false past 22 digits in all (the reads stay within `kValueReach`)
// or when v would reach 10^19 (so that it stays below 2^64).
inline bool digit_run(const char*& p, std::uint64_t& v, unsigned& n) {
  for (;;) {
    const std::uint64_t x = load8(p) ^ kZeros;
    const unsigned k = leading_digits(x);
    if (n + k > 22) return false;
    if (k != 0) {
      if (v >= detail::kPow10<std::uint64_t>[19 - k]) return false;
      v = v * detail::kPow10<std::uint64_t>[k] + detail::digits_value(x, k);
    }
    p += k;
    n += k;
    if (k < 8) return true;
  }
}

// The longer spellings of `convert_f64`, from `p` at the first digit (after
// the sign, `neg`): up to 19 significant digits, as a detector's float32
// boxes and scores print ("232.58853149414062", "0.0034595374017953873";
// the general reader takes such a file record by record at a third of the
// speed), and up to 22 digits in all. At most 2^53 the digits make an
// exact double and the one division by the exact power rounds correctly;
// past it `detail::quotient_by_pow10` rounds the exact quotient (the general
// conversion takes a quarter of such a load). Reads at most 32 bytes
// from the sign, consumes at most 24.
// In general registers, the same in both forms, and inline (out of line it
// runs 3.6 times slower inside the wide form's loop).
inline const char* convert_f64_long(const char* p, bool neg, double& out) {
  std::uint64_t ip = 0, fr = 0;
  unsigned ni = 0;
  if (!digit_run(p, ip, ni) || ni == 0 || (ni > 1 && p[-static_cast<std::ptrdiff_t>(ni)] == '0')) return nullptr;
  if (*p != '.') {
    const double v = static_cast<double>(ip);
    out = neg && ip != 0 ? -v : v;
    return p;
  }
  ++p;
  unsigned n = ni;
  if (!digit_run(p, fr, n) || n == ni) return nullptr;
  const unsigned nf = n - ni;
  // Every digit counts after a nonzero integer part: 19 keep m below 10^19.
  // After "0." the fraction's leading zeros do not (fr is below 10^19).
  if (ip != 0 && n > 19) return nullptr;
  const std::uint64_t m = ip == 0 ? fr : ip * detail::kPow10<std::uint64_t>[nf] + fr;
  double v;
  if (m <= (std::uint64_t{1} << 53)) {
    v = static_cast<double>(m) / detail::kPow10<double>[nf];
  } else {
    if (nf > 19) return nullptr;  // 10^nf past 64 bits
    v = detail::quotient_by_pow10(ip, fr, nf);
  }
  out = neg ? -v : v;
  return p;
}

// 1 to 7 integer digits without a leading zero, optionally a point and 1
// to 7 digits, optionally negative. The digits make an integer m below
// 10^14 < 2^53 and the power of ten is exact, so the one division is the
// correctly rounded value, the one every reader of the literal gives; an
// integer converts as its i64 does ("-0" is +0.0). Longer ones go to
// `convert_f64_long`.
template <class Ops>
inline const char* convert_f64(const char* p, double& out) {
  const bool neg = *p == '-';
  const std::uint64_t x = digits_word(p);
  const std::uint64_t nd = detail::non_digits(x);
  const unsigned ni = nd == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(nd)) >> 3;
  if ((ni - 1 >= 7) | ((ni > 1) & ((x & 0xFF) == 0))) [[unlikely]]
    return ni == 8 ? convert_f64_long(p, neg, out) : nullptr;
  if (((x >> (8 * ni)) & 0xFF) != ('.' ^ '0')) {
    const std::uint64_t m = Ops::digits(x, ni);
    const double v = static_cast<double>(m);
    out = neg && m != 0 ? -v : v;
    return p + ni;
  }
  // The point's mark cleared, the next non-digit ends the fraction.
  const std::uint64_t after = nd & (nd - 1);
  if (after != 0) {
    // The whole literal in these 8 bytes ("286.55"): the integer digits
    // move up one byte over the point, and one conversion takes all.
    const unsigned e = static_cast<unsigned>(__builtin_ctzll(after)) >> 3;
    const unsigned nf = e - ni - 1;
    if (nf == 0) return nullptr;
    const double v = static_cast<double>(Ops::point_digits(x, ni, e)) / detail::kPow10<double>[nf];
    out = neg ? -v : v;
    return p + e;
  }
  const std::uint64_t y = load8(p + ni + 1) ^ kZeros;
  const unsigned nf = leading_digits(y);
  if (nf - 1 >= 7) [[unlikely]]
    return nf == 8 ? convert_f64_long(p, neg, out) : nullptr;
  const std::uint64_t all =
      Ops::digits(x, ni) * detail::kPow10<std::uint64_t>[nf] + Ops::digits(y, nf);
  const double v = static_cast<double>(all) / detail::kPow10<double>[nf];
  out = neg ? -v : v;
  return p + ni + 1 + nf;
}

}  // namespace

// General registers: the head's first three words (24 bytes) masked, and
// digits summed by multiplies in one word.
struct ObjectShape::PlainOps {
  static constexpr std::size_t kHead = 24;
  static bool head(const char* p, const Run& run) {
    return (((load8(p) ^ run.w[0]) & run.m[0]) | ((load8(p + 8) ^ run.w[1]) & run.m[1]) |
            ((load8(p + 16) ^ run.w[2]) & run.m[2])) == 0;
  }
  static std::uint64_t digits(std::uint64_t x, unsigned n) { return detail::digits_value(x, n); }
  // The value of the digits among the first `e` bytes with the point at
  // `ni` passed over: the integer digits move up one byte over the point.
  static std::uint64_t point_digits(std::uint64_t x, unsigned ni, unsigned e) {
    const std::uint64_t low = (std::uint64_t{1} << (8 * ni)) - 1;
    return digits(((x & low) << 8) | (x & ~((low << 8) | 0xFF)), e);
  }
};

#ifdef TOLMARK_SHAPE_WIDE
// Vector registers: the whole 32-byte head in one compare, and the digits
// summed pairwise by two multiply-adds. A box record's 8 compares and 9
// digit sums are 40% of its instructions in the plain form, and the
// matcher runs near 4.7 instructions a cycle: it is bound by their count.
struct ObjectShape::WideOps {
  static constexpr std::size_t kHead = 32;
  __attribute__((target(TOLMARK_SHAPE_WIDE))) static bool head(const char* p, const Run& run) {
    const __m256i d = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run.w)));
    return _mm256_testz_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run.m))) != 0;
  }
  // `detail::digits_value`: the 8 digits, the first most significant,
  // summed in pairs (x10 + 1), then in fours (x100 + 1), then the two
  // halves; every partial sum fits its lane.
  __attribute__((target(TOLMARK_SHAPE_WIDE))) static std::uint64_t sum8(__m128i v) {
    v = _mm_maddubs_epi16(v, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0));
    v = _mm_madd_epi16(v, _mm_setr_epi16(100, 1, 100, 1, 0, 0, 0, 0));
    const auto r = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
    return (r & 0xFFFFFFFFu) * 10000 + (r >> 32);
  }
  __attribute__((target(TOLMARK_SHAPE_WIDE))) static std::uint64_t digits(std::uint64_t x, unsigned n) {
    return sum8(_mm_cvtsi64_si128(static_cast<long long>(x << (8 * (8 - n)))));
  }
  // One shuffle moves the digits to the last lanes over the point and
  // zeroes the lanes before them.
  __attribute__((target(TOLMARK_SHAPE_WIDE))) static std::uint64_t point_digits(std::uint64_t x, unsigned ni,
                                                                                 unsigned e) {
    const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPointOrder[ni * 8 + e - 1].data()));
    return sum8(_mm_shuffle_epi8(_mm_cvtsi64_si128(static_cast<long long>(x)), order));
  }
  // By (ni, e): lane j of the shuffle takes digit k = j - (9 - e) of the
  // literal, byte k before the point and k + 1 after it; 0x80 zeroes the
  // lanes before the first digit.
  static constexpr auto kPointOrder = [] {
    std::array<std::array<std::uint8_t, 8>, 64> t{};
    for (unsigned ni = 0; ni < 8; ++ni)
      for (unsigned e = 1; e <= 8; ++e)
        for (unsigned j = 0; j < 8; ++j) {
          const int k = static_cast<int>(j) - static_cast<int>(9 - e);
          t[ni * 8 + e - 1][j] = k < 0 ? 0x80 : static_cast<std::uint8_t>(k < static_cast<int>(ni) ? k : k + 1);
        }
    return t;
  }();
};
#endif

bool ObjectShape::wide_supported() {
#ifdef TOLMARK_SHAPE_WIDE
  const CpuFeatures& f = cpu_features();
  return f.avx2 && f.bmi && f.bmi2;
#else
  return false;
#endif
}

bool ObjectShape::add_run(const char* b, const char* e) {
  const std::size_t len = static_cast<std::size_t>(e - b);
  if (n_runs_ == runs_.size() || len == 0 || len > kMaxLiteralBytes - lit_len_) return false;
  Run& run = runs_[n_runs_++];
  run.at = static_cast<std::uint16_t>(lit_len_);
  run.len = static_cast<std::uint16_t>(len);
  std::memcpy(lit_.data() + lit_len_, b, len);
  lit_len_ += len;
  // The first 24 bytes as three masked words (zeros past the run).
  auto mask = [](std::size_t n) { return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1; };
  char head[kHeadBytes] = {};
  std::memcpy(head, b, len < kHeadBytes ? len : kHeadBytes);
  for (std::size_t k = 0; k < 4; ++k) {
    run.w[k] = load8(head + 8 * k);
    run.m[k] = len > 8 * k ? mask(len - 8 * k) : 0;
  }
  return true;
}

bool ObjectShape::learn_object(const char*& q, const char* end, const char*& run_begin,
                               std::size_t& values, std::uint8_t parent, std::size_t level) {
  if (level > depth_) depth_ = level;
  q = skip_ws(q + 1, end);
  // A number value place: the literal run before it ends here, the
  // literal's bytes are passed over (checked by `match`).
  auto value_place = [&]() -> bool {
    if (q == end || !(*q == '-' || (*q >= '0' && *q <= '9'))) return false;
    if (values == kMaxValues || !add_run(run_begin, q)) return false;
    ++values;
    while (q != end && number_byte(*q)) ++q;
    run_begin = q;
    q = skip_ws(q, end);
    return true;
  };
  for (;;) {
    if (q == end || *q != '"' || n_members_ == kMaxMembers) return false;
    const char* const key = ++q;
    while (q != end && *q != '"') {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++q;
    }
    if (q == end) return false;
    const std::size_t index = n_members_++;
    Member& m = members_[index];
    // The key is inside the run being gathered: its place in `lit_` once
    // that run is stored.
    const std::size_t key_at = lit_len_ + static_cast<std::size_t>(key - run_begin);
    const std::size_t key_len = static_cast<std::size_t>(q - key);
    q = skip_ws(q + 1, end);
    if (q == end || *q != ':') return false;
    q = skip_ws(q + 1, end);
    m.first = static_cast<std::uint8_t>(values);
    m.list = m.object = false;
    m.parent = parent;
    if (q != end && *q == '[') {
      m.list = true;
      if (level + 1 > depth_) depth_ = level + 1;
      q = skip_ws(q + 1, end);
      for (;;) {
        if (!value_place()) return false;
        if (q == end) return false;
        if (*q == ']') break;
        if (*q != ',') return false;
        q = skip_ws(q + 1, end);
      }
      q = skip_ws(q + 1, end);
    } else if (q != end && *q == '{') {
      m.object = true;
      if (!learn_object(q, end, run_begin, values, static_cast<std::uint8_t>(index), level + 1)) return false;
      q = skip_ws(q, end);
    } else if (q != end && *q == '"') {
      // The quotes belong to the runs around the string.
      if (values == kMaxValues || !add_run(run_begin, q + 1)) return false;
      kind_[values++] = Kind::Str;
      strings_ = true;
      ++q;
      while (q != end && *q != '"') q += (*q == '\\' && end - q > 1) ? 2 : 1;
      if (q == end) return false;
      run_begin = q;
      q = skip_ws(q + 1, end);
    } else {
      if (!value_place()) return false;
    }
    m.count = static_cast<std::uint8_t>(values - m.first);
    if (key_at + key_len > lit_len_) return false;  // an object without values
    m.key = std::string_view(lit_.data() + key_at, key_len);
    if (q == end) return false;
    if (*q == '}') break;
    if (*q != ',') return false;
    q = skip_ws(q + 1, end);
  }
  ++q;
  return true;
}

bool ObjectShape::learn(const char* p, const char* end) {
  n_values_ = n_members_ = lit_len_ = n_runs_ = depth_ = 0;
  strings_ = false;
  kind_.fill(Kind::F64);
  const char* q = p;
  const char* run_begin = q;
  std::size_t values = 0;
  if (q == end || *q != '{' || !learn_object(q, end, run_begin, values, kTop, 1) ||
      !add_run(run_begin, q)) {
    n_values_ = 0;
    return false;
  }
  n_values_ = values;
  plain_kinds_ = !strings_;
  // A value's conversion looks at no more than 32 bytes from its start and
  // consumes no more than 24 (`kValueReach` covers both); a run's compare
  // looks at its 32-byte head or whole words.
  reach_ = lit_len_ + kValueReach * n_values_ + kHeadBytes;
  return true;
}

template <class Ops>
inline bool ObjectShape::same(const char* p, const Run& run) const {
  if (!Ops::head(p, run)) return false;
  // Past the head (pretty-printed records), the rest a word at a time.
  if (run.len > Ops::kHead) [[unlikely]]
    return same_tail(p, run, Ops::kHead);
  return true;
}

bool ObjectShape::same_tail(const char* p, const Run& run, std::size_t from) const {
  const char* t = lit_.data() + run.at;
  std::size_t w = from;
  for (; w + 8 < run.len; w += 8)
    if (load8(p + w) != load8(t + w)) return false;
  const std::size_t tail = run.len - w;
  const std::uint64_t m = tail == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * tail)) - 1;
  return ((load8(p + w) ^ load8(t + w)) & m) == 0;
}

const char* ObjectShape::match(const char* p, const char* end, Values& out) const {
  if (n_values_ == 0) return nullptr;
  if (static_cast<std::size_t>(end - p) < reach_) {
    // A layout with strings has no bound on its length: near the end the
    // general reader takes the object.
    if (strings_) return nullptr;
    // Too close to the end to read ahead freely: match a copy followed by
    // zeros. No learned byte is zero and no literal holds one, so what
    // matches lies within the copied bytes.
    char buf[kMaxReach];
    const std::size_t n = static_cast<std::size_t>(end - p);
    std::memcpy(buf, p, n);
    std::memset(buf + n, 0, reach_ - n);
    const char* q = match_unbounded(buf, buf + reach_, out);
    return q == nullptr ? nullptr : p + (q - buf);
  }
  return match_unbounded(p, end, out);
}

namespace {

// The string from `p` (after its opening quote) to its closing quote, as the
// shape accepts it; null for anything else, or when it reaches `end`.
inline const char* scan_text(const char* p, const char* end, ObjectShape::Text& out) {
  const char* const s = p;
  std::uint32_t escapes = 0;
  for (;;) {
#if defined(__SSE2__)
    // 16 bytes at a time (a counts text is a few hundred): a quote, a
    // backslash, or, compared as signed bytes, a control or non-ASCII byte
    // stops the scan at it.
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i odd = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
      const int m = _mm_movemask_epi8(odd);
      if (m != 0) {
        p += __builtin_ctz(static_cast<unsigned>(m));
        break;
      }
      p += 16;
    }
#endif
    while (end - p >= 8 && detail::plain8(p)) p += 8;
    if (p == end) return nullptr;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      if (end - p < 2 || (p[1] != '\\' && p[1] != '"' && p[1] != '/')) return nullptr;
      p += 2;
      ++escapes;
      continue;
    }
    if (c < 0x20 || c >= 0x80) return nullptr;
    ++p;
  }
  // Bounded by the document, which the reader keeps below 4 GiB.
  if (static_cast<std::size_t>(p - s) > UINT32_MAX) return nullptr;
  out = {s, static_cast<std::uint32_t>(p - s), escapes};
  return p;
}

}  // namespace

template <class Ops>
inline const char* ObjectShape::match_plain(const char* p, Values& out) const {
  // The two-way choice, not the switch of the general loop (which costs a
  // box record about 88 more instructions).
  for (std::size_t k = 0; k < n_values_; ++k) {
    const Run& run = runs_[k];
    if (!same<Ops>(p, run)) return nullptr;
    p += run.len;
    p = kind_[k] == Kind::I64 ? convert_i64<Ops>(p, out.i[k]) : convert_f64<Ops>(p, out.f[k]);
    if (p == nullptr) return nullptr;
  }
  const Run& close = runs_[n_values_];
  if (!same<Ops>(p, close)) return nullptr;
  return p + close.len;
}

#ifdef TOLMARK_SHAPE_WIDE
// Flattened: the compares and sums inlined in this one function of the wide
// target.
__attribute__((target(TOLMARK_SHAPE_WIDE), flatten)) const char* ObjectShape::match_plain_wide(const char* p,
                                                                                             Values& out) const {
  return match_plain<WideOps>(p, out);
}
#else
const char* ObjectShape::match_plain_wide(const char* p, Values& out) const { return match_plain<PlainOps>(p, out); }
#endif

const char* ObjectShape::match_unbounded(const char* p, const char* end, Values& out) const {
  // Numbers alone, as in box results.
  if (plain_kinds_) return wide_ ? match_plain_wide(p, out) : match_plain<PlainOps>(p, out);
  for (std::size_t k = 0; k < n_values_; ++k) {
    const Run& run = runs_[k];
    if (!same<PlainOps>(p, run)) return nullptr;
    p += run.len;
    switch (kind_[k]) {
      case Kind::I64:
        p = convert_i64<PlainOps>(p, out.i[k]);
        break;
      case Kind::U64:
        p = *p == '-' ? nullptr : convert_i64<PlainOps>(p, out.i[k]);
        break;
      case Kind::F64:
        p = convert_f64<PlainOps>(p, out.f[k]);
        break;
      case Kind::Str:
        p = scan_text(p, end, out.s[k]);
        if (p != nullptr && static_cast<std::size_t>(end - p) < reach_) return nullptr;
        break;
    }
    if (p == nullptr) return nullptr;
  }
  const Run& close = runs_[n_values_];
  if (!same<PlainOps>(p, close)) return nullptr;
  return p + close.len;
}

}  // namespace tolmark::json
