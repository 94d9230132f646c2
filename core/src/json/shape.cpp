#include "core/src/json/shape.hpp"

#include <cstdint>
#include <cstring>

#include "core/src/json/reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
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

// The converters of the value places. Each reads at most 17 bytes from `p`
// and consumes at most 17, and leaves the byte after the literal to the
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

inline const char* convert_i64(const char* p, std::int64_t& out) {
  const bool neg = *p == '-';
  const std::uint64_t x = digits_word(p);
  const unsigned n = leading_digits(x);
  if (n == 0 || (n > 1 && (x & 0xFF) == 0)) return nullptr;
  std::uint64_t v = detail::digits_value(x, n);
  const char* q = p + n;
  if (n == 8) {
    const std::uint64_t y = load8(q) ^ kZeros;
    const unsigned m = leading_digits(y);
    if (m != 0) {
      v = v * detail::kPow10<std::uint64_t>[m] + detail::digits_value(y, m);
      q += m;
    }
  }
  out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return q;
}

// 1 to 7 integer digits without a leading zero, optionally a point and 1
// to 7 digits, optionally negative. The digits make an integer m below
// 10^14 < 2^53 and the power of ten is exact, so the one division is the
// correctly rounded value, the one every reader of the literal gives; an
// integer converts as its i64 does ("-0" is +0.0).
inline const char* convert_f64(const char* p, double& out) {
  const bool neg = *p == '-';
  const std::uint64_t x = digits_word(p);
  const std::uint64_t nd = detail::non_digits(x);
  const unsigned ni = nd == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(nd)) >> 3;
  if ((ni - 1 >= 7) | ((ni > 1) & ((x & 0xFF) == 0))) return nullptr;
  if (((x >> (8 * ni)) & 0xFF) != ('.' ^ '0')) {
    const std::uint64_t m = detail::digits_value(x, ni);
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
    const std::uint64_t low = (std::uint64_t{1} << (8 * ni)) - 1;
    const std::uint64_t merged = ((x & low) << 8) | (x & ~((low << 8) | 0xFF));
    const double v = static_cast<double>(detail::digits_value(merged, e)) / detail::kPow10<double>[nf];
    out = neg ? -v : v;
    return p + e;
  }
  const std::uint64_t y = load8(p + ni + 1) ^ kZeros;
  const unsigned nf = leading_digits(y);
  if (nf - 1 >= 7) return nullptr;
  const std::uint64_t all =
      detail::digits_value(x, ni) * detail::kPow10<std::uint64_t>[nf] + detail::digits_value(y, nf);
  const double v = static_cast<double>(all) / detail::kPow10<double>[nf];
  out = neg ? -v : v;
  return p + ni + 1 + nf;
}

}  // namespace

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
  for (std::size_t k = 0; k < 3; ++k) {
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
  // A value's conversion looks at no more than 17 bytes from its start and
  // consumes no more; a run's compare looks at 24 bytes or whole words.
  reach_ = lit_len_ + kValueReach * n_values_ + kHeadBytes;
  return true;
}

inline bool ObjectShape::same(const char* p, const Run& run) const {
  if ((((load8(p) ^ run.w[0]) & run.m[0]) | ((load8(p + 8) ^ run.w[1]) & run.m[1]) |
       ((load8(p + 16) ^ run.w[2]) & run.m[2])) != 0)
    return false;
  // Past 24 bytes (pretty-printed records), the rest a word at a time.
  if (run.len > kHeadBytes) [[unlikely]] {
    const char* t = lit_.data() + run.at;
    std::size_t w = kHeadBytes;
    for (; w + 8 < run.len; w += 8)
      if (load8(p + w) != load8(t + w)) return false;
    const std::size_t tail = run.len - w;
    const std::uint64_t m = tail == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * tail)) - 1;
    return ((load8(p + w) ^ load8(t + w)) & m) == 0;
  }
  return true;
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

const char* ObjectShape::match_unbounded(const char* p, const char* end, Values& out) const {
  if (plain_kinds_) {
    // Numbers alone, as in box results: the two-way choice, not the switch
    // below (which cost a box record about 88 more instructions).
    for (std::size_t k = 0; k < n_values_; ++k) {
      const Run& run = runs_[k];
      if (!same(p, run)) return nullptr;
      p += run.len;
      p = kind_[k] == Kind::I64 ? convert_i64(p, out.i[k]) : convert_f64(p, out.f[k]);
      if (p == nullptr) return nullptr;
    }
    const Run& close = runs_[n_values_];
    if (!same(p, close)) return nullptr;
    return p + close.len;
  }
  for (std::size_t k = 0; k < n_values_; ++k) {
    const Run& run = runs_[k];
    if (!same(p, run)) return nullptr;
    p += run.len;
    switch (kind_[k]) {
      case Kind::I64:
        p = convert_i64(p, out.i[k]);
        break;
      case Kind::U64:
        p = *p == '-' ? nullptr : convert_i64(p, out.i[k]);
        break;
      case Kind::F64:
        p = convert_f64(p, out.f[k]);
        break;
      case Kind::Str:
        p = scan_text(p, end, out.s[k]);
        if (p != nullptr && static_cast<std::size_t>(end - p) < reach_) return nullptr;
        break;
    }
    if (p == nullptr) return nullptr;
  }
  const Run& close = runs_[n_values_];
  if (!same(p, close)) return nullptr;
  return p + close.len;
}

}  // namespace tolmark::json
