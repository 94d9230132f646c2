#include "core/src/json/shape.hpp"

#include <cstring>

#include "core/src/json/reader.hpp"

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

// An integer of 1 to 16 digits, optionally negative, without a leading zero:
// the value the integer readers give for it. 17 bytes after `p` must be
// readable. Null for any other spelling (the byte after the digits is left
// to the caller's literal compare, which never accepts a digit there).
const char* short_i64(const char* p, std::int64_t& out) {
  const bool neg = *p == '-';
  p += neg;
  std::uint64_t x;
  const unsigned n = detail::digit_run8(p, x);
  if (n == 0 || (n > 1 && *p == '0')) return nullptr;
  std::uint64_t v = detail::digits_value(x, n);
  const char* q = p + n;
  if (n == 8) {
    std::uint64_t y;
    const unsigned m = detail::digit_run8(q, y);
    if (m != 0) {
      v = v * detail::kPow10<std::uint64_t>[m] + detail::digits_value(y, m);
      q += m;
    }
  }
  out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return q;
}

}  // namespace

bool ObjectShape::add_run(const char* b, const char* e) {
  const std::size_t len = static_cast<std::size_t>(e - b);
  if (n_runs_ == runs_.size() || len == 0 || len > kMaxLiteralBytes - lit_len_) return false;
  Run& run = runs_[n_runs_++];
  run.at = static_cast<std::uint16_t>(lit_len_);
  run.len = static_cast<std::uint16_t>(len);
  const std::size_t tail = len - (len - 1) / 8 * 8;  // 1 to 8 bytes in the last word
  run.last_mask = tail == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * tail)) - 1;
  std::memcpy(lit_.data() + lit_len_, b, len);
  lit_len_ += len;
  return true;
}

bool ObjectShape::learn(const char* p, const char* end) {
  n_values_ = n_members_ = lit_len_ = n_runs_ = 0;
  auto fail = [&] {
    n_values_ = 0;
    return false;
  };
  const char* q = p;
  if (q == end || *q != '{') return fail();
  const char* run_begin = q;
  std::size_t values = 0;
  q = skip_ws(q + 1, end);
  // A value place: the literal run before it ends here, the literal's bytes
  // are passed over (checked by `match`).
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
    if (q == end || *q != '"' || n_members_ == kMaxMembers) return fail();
    const char* const key = ++q;
    while (q != end && *q != '"') {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '\\' || c < 0x20 || c >= 0x80) return fail();
      ++q;
    }
    if (q == end) return fail();
    Member& m = members_[n_members_++];
    // The key is inside the run being gathered: its place in `lit_` once
    // that run is stored.
    const std::size_t key_at = lit_len_ + static_cast<std::size_t>(key - run_begin);
    const std::size_t key_len = static_cast<std::size_t>(q - key);
    q = skip_ws(q + 1, end);
    if (q == end || *q != ':') return fail();
    q = skip_ws(q + 1, end);
    m.first = static_cast<std::uint8_t>(values);
    if (q != end && *q == '[') {
      m.list = true;
      q = skip_ws(q + 1, end);
      for (;;) {
        if (!value_place()) return fail();
        if (q == end) return fail();
        if (*q == ']') break;
        if (*q != ',') return fail();
        q = skip_ws(q + 1, end);
      }
      q = skip_ws(q + 1, end);
    } else {
      m.list = false;
      if (!value_place()) return fail();
    }
    m.count = static_cast<std::uint8_t>(values - m.first);
    if (key_at + key_len > lit_len_) return fail();  // cannot happen: the run was stored
    m.key = std::string_view(lit_.data() + key_at, key_len);
    if (q == end) return fail();
    if (*q == '}') break;
    if (*q != ',') return fail();
    q = skip_ws(q + 1, end);
  }
  if (!add_run(run_begin, q + 1)) return fail();
  n_values_ = values;
  kind_.fill(Kind::F64);
  // A value's conversion looks at no more than 17 bytes from its start and
  // consumes no more; a run's compare looks at whole words.
  reach_ = lit_len_ + kValueReach * n_values_ + 8;
  return true;
}

inline bool ObjectShape::same(const char* p, const Run& run) const {
  const char* t = lit_.data() + run.at;
  std::size_t w = 0;
  for (; w + 8 < run.len; w += 8)
    if (load8(p + w) != load8(t + w)) return false;
  return ((load8(p + w) ^ load8(t + w)) & run.last_mask) == 0;
}

const char* ObjectShape::match(const char* p, const char* end, Values& out) const {
  if (n_values_ == 0) return nullptr;
  if (static_cast<std::size_t>(end - p) < reach_) {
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

const char* ObjectShape::match_unbounded(const char* p, const char* end, Values& out) const {
  for (std::size_t k = 0; k < n_values_; ++k) {
    const Run& run = runs_[k];
    if (!same(p, run)) return nullptr;
    p += run.len;
    p = kind_[k] == Kind::I64 ? short_i64(p, out.i[k]) : detail::short_f64_fast(p, end, out.f[k]);
    if (p == nullptr) return nullptr;
  }
  const Run& close = runs_[n_values_];
  if (!same(p, close)) return nullptr;
  return p + close.len;
}

}  // namespace tolmark::json
