// The typed JSON reader: a forward reader over borrowed bytes that reads
// typed values, skips values without storing them, and reports errors with
// the line and column where they arose.
//
// Position rule (the one every error text follows): an error caused by the
// byte the reader is looking at names that byte's column; an error about a
// value already read (a wrong type, a value out of range, a record rule)
// names the column of the last byte consumed when the error is placed.
// Record rules that fail inside an object or array are placed when that
// container has been closed as far as the reader can tell (closing bracket
// consumed when it is next). Columns count bytes, from 1; line and column
// are computed only when an error is turned into a `JsonError`.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/base/cancel.hpp"
#include "core/src/base/result.hpp"
#include "core/src/json/json_error.hpp"

namespace tolmark::json {

// Arrays and objects nested this deep (the outermost counted as 1) are refused.
inline constexpr std::uint32_t kRecursionLimit = 128;
inline constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);
// Input bytes between two looks at a stop of the call (`Reader::checkpoint`):
// about a millisecond of reading.
inline constexpr std::size_t kCheckBytes = std::size_t{1} << 20;

// An error while reading: its message and the byte index its position is
// computed from (kUnplaced until the enclosing reader places it).
//
// A named error also says where in the document the bad value sits, as the
// path of keys and list positions down to it ("annotations[7].iscrowd: ..."):
// the records and lists it fails in prefix their key or position on the way
// out. Only the value readers that refuse a number a user's tool may have
// written (a float in an integer field of ground truth) name their errors.
struct ReadError {
  ReadError(std::string text, std::size_t at) : index(at), text_(std::move(text)) {}
  static ReadError named(std::string text, std::size_t at) {
    ReadError e(std::move(text), at);
    e.named_ = true;
    e.body_size_ = e.text_.size();
    return e;
  }
  // `NaN`, `Infinity` or `-Infinity` (`literal`) where a finite number goes,
  // named like the refused floats.
  static ReadError non_finite_number(std::string_view literal, std::size_t at);
  const std::string& text() const { return text_; }
  // The value refused is `NaN`, `Infinity` or `-Infinity`.
  bool non_finite() const { return non_finite_; }
  ReadError&& set_non_finite() && {
    non_finite_ = true;
    return std::move(*this);
  }
  // The key of the record member, or the position in the list, that holds
  // the value: "width" then "[3]" then "images" give "images[3].width".
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t i);
  std::size_t index = kUnplaced;

 private:
  void prepend_path(std::string_view step);
  std::string text_;
  bool named_ = false;
  bool non_finite_ = false;
  std::size_t body_size_ = 0;  // the message after the path and its ": "
};

using Status = tolmark::Status<ReadError>;
template <class T>
using ReadResult = tolmark::Result<T, ReadError>;

inline Status ok() { return Unit{}; }
inline Err<ReadError> unplaced(std::string message) {
  return Err<ReadError>{ReadError{std::move(message), kUnplaced}};
}

// A JSON number as written: non-negative integers are U64, negative ones
// I64, integers beyond both ranges BigInt (kept as text), the rest F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64, BigInt };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view text;  // the literal, borrowed from the input

  double as_f64() const;
  // "integer `5`", "floating point `0.5`": how the value is named in messages.
  std::string describe() const;
};

// A generic JSON value. Object members stay in document order, duplicates
// included; `sort_members` gives the name-ordered form (the last of equal
// names kept).
// Member is a struct rather than std::pair: a pair of an incomplete Value
// inside Value's own variant is refused by clang with libstdc++.
struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;
struct Value {
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v;

  bool is_null() const { return v.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v); }
  const double* as_f64() const { return std::get_if<double>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const Object* as_object() const { return std::get_if<Object>(&v); }
  friend bool operator==(const Value&, const Value&) = default;
};
struct Member {
  std::string first;
  Value second;
  friend bool operator==(const Member&, const Member&) = default;
};
// Orders every object's members by name (byte order), recursively; of equal
// names the last one read stays.
void sort_members(Value& v);

// What the reader says of a document that starts with a UTF-8 byte-order
// mark: JSON does not allow one (Python's json module refuses it too).
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view kByteOrderMarkText =
    "the document starts with a UTF-8 byte-order mark (the bytes EF BB BF), which JSON does not allow; drop it: "
    "data.removeprefix(b'\\xef\\xbb\\xbf'), or read the file as text with encoding=\"utf-8-sig\" and pass "
    "text.encode()";

class Reader {
 public:
  // Reads `doc` from byte `pos`, with `depth` containers already open around
  // that position in the document (so nesting limits count from the document).
  explicit Reader(std::string_view doc, std::size_t pos = 0, std::uint32_t depth = 0)
      : base_(doc.data()), p_(doc.data() + pos), end_(doc.data() + doc.size()), depth_(depth),
        check_at_(pos + kCheckBytes) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - base_); }

  // Throws Cancelled once the call this thread works for was stopped (see
  // core/src/base/cancel.hpp), looking once every kCheckBytes of input the
  // reader moved on: the loops over the elements of arrays and objects call
  // it at each element, so that a document of any size stops soon.
  void checkpoint() {
    if (offset() >= check_at_) [[unlikely]] {
      throw_if_cancelled();
      check_at_ = offset() + kCheckBytes;
    }
  }
  std::size_t size() const { return static_cast<std::size_t>(end_ - base_); }
  std::uint32_t depth() const { return depth_; }

  // The numbers Python writers put in result files: `NaN`, `Infinity` and
  // `-Infinity` where a float goes (`json.dump` writes them), and integral
  // floats such as `5.0` where an integer goes (ids that went through a
  // float array). Off by default; every check sits on the path that would
  // otherwise have failed, so numbers in the usual spellings cost nothing.
  void set_python_numbers(bool on) { python_numbers_ = on; }
  bool accepts_python_numbers() const { return python_numbers_; }
  // At `NaN`, `Infinity` or `-Infinity`, when accepted: consumes it and
  // gives its value; otherwise false with nothing consumed.
  bool non_finite_token(double& out);
  // At `NaN`, `Infinity` or `-Infinity`, accepted or not: consumes it and
  // gives its text (for a refusal that names it); otherwise nothing.
  std::optional<std::string_view> non_finite_literal();
  // At `NaN`, `Infinity` or `-Infinity` where they are not accepted: consumes
  // it and gives the refusal that names it, placed after it; otherwise
  // nothing, with nothing consumed. Python's json module writes the three
  // for float NaN and infinities, so such files exist; a syntax error at
  // their first byte would not say what is wrong.
  std::optional<ReadError> refused_non_finite();

  // Skips JSON whitespace; the next byte, or -1 at the end.
  int peek_ws() {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ') return c;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return c;
    }
    return -1;
  }
  int peek() const { return p_ == end_ ? -1 : static_cast<unsigned char>(*p_); }
  void bump() { ++p_; }
  // The bytes from the current position on, and a step over `n` of them.
  std::string_view rest() const { return std::string_view(p_, static_cast<std::size_t>(end_ - p_)); }
  void skip_bytes(std::size_t n) { p_ += n; }
  // A hint to fetch the input a little ahead of the reader: its own
  // dependencies keep few loads in flight.
  void prefetch_ahead() const {
    constexpr std::ptrdiff_t kAhead = 1024;
    if (end_ - p_ > kAhead) __builtin_prefetch(p_ + kAhead);
  }

  // Errors placed after the consumed bytes, or at the byte looked at.
  ReadError error(std::string msg) const { return ReadError{std::move(msg), offset()}; }
  ReadError peek_error(std::string msg) const {
    std::size_t i = offset() + 1;
    return ReadError{std::move(msg), i < size() ? i : size()};
  }
  ReadError eof_value() const { return peek_error("EOF while parsing a value"); }
  void place(ReadError& e) const {
    if (e.index == kUnplaced) e.index = offset();
  }
  // The public error value, with the line and column of `e` in the document.
  JsonError to_json_error(ReadError e) const;

  // Container bookkeeping: `enter` at the opening byte (not yet consumed).
  Status enter() {
    if (depth_ + 1 >= kRecursionLimit) return err(peek_error("recursion limit exceeded"));
    ++depth_;
    ++p_;
    return ok();
  }
  void leave() { --depth_; }

  // Inside an array: true when an element follows (the reader is at it),
  // false at the closing bracket (not consumed). `first` tracks the commas.
  ReadResult<bool> seq_next(bool& first);
  // At the closing bracket of an array whose elements were all read:
  // consumes it; a further element is refused.
  Status seq_end();
  // Inside an object: true with the key read (escapes decoded; `key` may
  // point into `scratch`), false at the closing brace (not consumed).
  ReadResult<bool> map_next_key(bool& first, std::string_view& key, std::string& scratch);
  Status map_colon();
  // At a string: reads it when it is plain (ASCII, no escapes, no control
  // bytes), `key` viewing its text in the input; false with nothing
  // consumed otherwise.
  bool plain_string(std::string_view& key);
  // What the reader consumes before placing an error raised inside an
  // array or object: the closing bracket when it is next.
  void settle_seq();
  void settle_map();

  // Scalars; the reader is at the value's first byte (after whitespace).
  Status literal(std::string_view word);  // "null", "true", "false"
  ReadResult<Number> number();
  // The short literals most documents are made of (at most 19 digits, no
  // exponent), converted in one pass: the value `number()` gives, or false
  // with nothing consumed, and `number()` then decides.
  bool short_f64(double& out);
  bool short_u64(std::uint64_t& out, std::uint64_t max = UINT64_MAX);
  bool short_i64(std::int64_t& out);
  ReadResult<std::string_view> string(std::string& scratch);
  Status skip_string();
  // Reads any value and drops it (all syntax checked, nesting counted).
  Status skip_value();
  ReadResult<Value> value();

  // "invalid type: {what is here}, expected {expected}", after consuming the
  // scalar found here; a syntax error when there is no valid value.
  ReadError invalid_type(std::string_view expected);

  struct Mark {
    const char* p;
    std::uint32_t depth;
  };
  Mark mark() const { return Mark{p_, depth_}; }
  void reset(Mark m) {
    p_ = m.p;
    depth_ = m.depth;
  }

 private:
  struct Short {
    std::uint64_t mant;  // all digits, the point left out
    unsigned frac;       // digits after the point (0: an integer)
    bool neg;
    const char* end;
  };
  bool scan_short(Short& s) const;
  ReadResult<bool> seq_next_slow(bool& first);
  ReadResult<bool> map_next_key_slow(bool& first, std::string_view& key, std::string& scratch);
  Status map_colon_slow();

  template <bool Keep>
  Status scan_string(std::string* out, const char** seg_begin, bool* copied);
  Status read_escape(std::string* out);
  Status value_into(Value& out);

  const char* base_;
  const char* p_;
  const char* end_;
  std::uint32_t depth_;
  bool python_numbers_ = false;
  std::size_t check_at_;  // the offset of the next checkpoint
};

namespace detail {

// True when none of the 8 bytes is a quote, a backslash, a control byte or
// a non-ASCII byte.
inline bool plain8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t bad = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
                      ((w - ones * 0x20) & ~w & highs) | (w & highs);
  return bad == 0;
}

// The top bit of each byte of `x` (bytes XOR '0') that was not a digit.
inline std::uint64_t non_digits(std::uint64_t x) {
  return (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
}

// The leading decimal digits among 8 bytes (0 to 8 of them); `x` gets the
// bytes XOR '0' (digits as their values), the first byte lowest.
inline unsigned digit_run8(const char* p, std::uint64_t& x) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Digits become 0..9, every other byte something else; no byte borrows
  // from or carries into its neighbours, so all eight stay exact.
  x = w ^ 0x3030303030303030ULL;
  const std::uint64_t nd = non_digits(x);
  return nd == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(nd)) >> 3;
}

// The value of the first `n` (1 to 8) digits of a `digit_run8` result.
inline std::uint64_t digits_value(std::uint64_t x, unsigned n) {
  x <<= 8 * (8 - n);  // the others shifted out, zeros leading
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;
  return (x * 10000 + (x >> 32)) & 0xFFFFFFFFULL;
}

// The powers of ten the conversions scale by, all those `T` holds exactly:
// 10^0 to 10^19 in a u64, 1e0 to 1e22 in a double (each product by ten on
// the way is exact too).
template <class T>
inline constexpr auto kPow10 = [] {
  std::array<T, std::is_floating_point_v<T> ? 23 : 20> a{};
  T v = 1;
  for (T& x : a) {
    x = v;
    if (&x != &a.back()) v *= 10;
  }
  return a;
}();

}  // namespace detail

inline bool Reader::scan_short(Short& s) const {
  const char* p = p_;
  const char* const e = end_;
  s.neg = false;
  if (p != e && *p == '-') {
    s.neg = true;
    ++p;
  }
  // Up to 7 digits before the point and 7 after: eight bytes at a time.
  if (e - p >= 16) {
    std::uint64_t x;
    const unsigned ni = detail::digit_run8(p, x);
    if (ni == 0) return false;
    if (ni < 8) {
      if (ni > 1 && *p == '0') return false;
      std::uint64_t m = detail::digits_value(x, ni);
      const char* q = p + ni;
      unsigned nf = 0;
      bool fits = true;
      if (*q == '.') {
        std::uint64_t y;
        nf = detail::digit_run8(q + 1, y);
        if (nf == 0) return false;
        if (nf < 8) {
          m = m * detail::kPow10<std::uint64_t>[nf] + detail::digits_value(y, nf);
          q += 1 + nf;
        } else {
          fits = false;
        }
      }
      if (fits) {
        if (*q == 'e' || *q == 'E') return false;
        s.mant = m;
        s.frac = nf;
        s.end = q;
        return true;
      }
    }
  }
  const char* const d0 = p;
  std::uint64_t m = 0;
  // More than 19 digits wrap around and are refused below.
  while (p != e && static_cast<unsigned>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  const std::size_t ni = static_cast<std::size_t>(p - d0);
  if (ni == 0 || (ni > 1 && *d0 == '0')) return false;
  std::size_t nf = 0;
  if (p != e && *p == '.') {
    const char* const f0 = ++p;
    while (p != e && static_cast<unsigned>(*p - '0') < 10)
      m = m * 10 + static_cast<unsigned>(*p++ - '0');
    nf = static_cast<std::size_t>(p - f0);
    if (nf == 0) return false;
  }
  if (ni + nf > 19) return false;
  if (p != e && (*p == 'e' || *p == 'E')) return false;
  s.mant = m;
  s.frac = static_cast<unsigned>(nf);
  s.end = p;
  return true;
}

namespace detail {

// RN(i + f / 10^k) for i + f / 10^k past 2^53 / 10^k, f < 10^k and
// 1 <= k <= 19, in integers: the quotient times 2^64 is i (the high word)
// and f·2^64 / 10^k (one 128-by-64-bit division, its quotient below 2^64 as
// f is below the divisor), cut to 54 bits with a sticky bit for all below,
// rounded to nearest, ties to even. The quotient lies between 2^-11 and
// 2^64, so the 128 bits hold at least 54 and the double is normal.
inline double quotient_by_pow10(std::uint64_t i, std::uint64_t f, unsigned k) {
  const std::uint64_t d = detail::kPow10<std::uint64_t>[k];
  std::uint64_t lo, rem;
  __asm__("divq %4" : "=a"(lo), "=d"(rem) : "a"(std::uint64_t{0}), "d"(f), "rm"(d));
  const unsigned bits = i != 0 ? 128 - static_cast<unsigned>(__builtin_clzll(i))
                               : 64 - static_cast<unsigned>(__builtin_clzll(lo));
  const unsigned cut = bits - 54;  // bits below the 54 kept
  const unsigned __int128 w = (static_cast<unsigned __int128>(i) << 64) | lo;
  const auto top = static_cast<std::uint64_t>(w >> cut);
  const bool sticky = rem != 0 || (w & ((static_cast<unsigned __int128>(1) << cut) - 1)) != 0;
  std::uint64_t mant = top >> 1;
  if ((top & 1) != 0 && (sticky || (mant & 1) != 0)) ++mant;
  int exp2 = static_cast<int>(bits) - 53 - 64;  // value = mant * 2^exp2
  if (mant == (std::uint64_t{1} << 53)) {
    mant >>= 1;
    ++exp2;
  }
  const std::uint64_t field = static_cast<std::uint64_t>(exp2 + 52 + 1023) << 52 | (mant & ((std::uint64_t{1} << 52) - 1));
  double v;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

// The commonest spelling of a number at `p`, converted in one pass: up to 7
// digits, then optionally a point and 1 to 7 digits (at most 10^14 < 2^53,
// so the division below is exact-operand), with 16 bytes to look at after
// the sign. The end of the literal with `out` set, or null with `out`
// untouched when the literal is spelled otherwise.
[[gnu::always_inline]] inline const char* short_f64_fast(const char* p, const char* const end, double& out) {
  const bool neg = p != end && *p == '-';
  p += neg;
  if (end - p < 16) return nullptr;
  std::uint64_t x;
  const unsigned ni = digit_run8(p, x);
  if (ni - 1 >= 7 || (ni != 1 && *p == '0')) return nullptr;
  const char* q = p + ni;
  if (*q == '.') {
    // Point and fraction inside the same 8 bytes ("286.55"): close the gap
    // by moving the integer digits up one byte, then convert once.
    const std::uint64_t dot = std::uint64_t{0x80} << (8 * ni);
    const std::uint64_t nd = non_digits(x) & ~dot;
    if (nd != 0) {
      const unsigned e = static_cast<unsigned>(__builtin_ctzll(nd)) >> 3;
      const unsigned nf = e - ni - 1;
      if (nf != 0) {
        const std::uint64_t low = (std::uint64_t{1} << (8 * ni)) - 1;
        const std::uint64_t merged = ((x & low) << 8) | (x & ~(low | (low << 8) | 0xFFu));
        const std::uint64_t m = digits_value(merged, e);
        q = p + e;
        if ((*q | 0x20) != 'e') {
          const double v = static_cast<double>(m) / kPow10<double>[nf];
          out = neg ? -v : v;
          return q;
        }
      }
    }
  }
  std::uint64_t m = digits_value(x, ni);
  if (*q == '.') {
    std::uint64_t y;
    const unsigned nf = digit_run8(q + 1, y);
    if (nf - 1 < 7) {
      m = m * kPow10<std::uint64_t>[nf] + digits_value(y, nf);
      q += 1 + nf;
      if ((*q | 0x20) != 'e') {
        const double v = static_cast<double>(m) / kPow10<double>[nf];
        out = neg ? -v : v;
        return q;
      }
    }
  } else if ((*q | 0x20) != 'e') {
    // An integer converts as its u64 or i64 does: "-0" is +0.0.
    const double v = static_cast<double>(m);
    out = neg && m != 0 ? -v : v;
    return q;
  }
  return nullptr;
}

// The bytes `peek_ws` skips.
inline bool is_json_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The number windows of a list of short decimals (number_window.cpp).

// Bit i: the XOR of bits 0 to i of `x` (which bytes of a window lie between
// an odd and an even count of marks).
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The classes of the bytes of a 64-byte window, one bit a byte, the first
// byte lowest: decimal digits, '0', '.', '-', ',' and JSON whitespace.
struct WindowClasses {
  std::uint64_t digit, zero, dot, minus, comma, ws;
};
#if defined(__SSE2__)
WindowClasses classify_window_sse2(const char* p);
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOLMARK_WINDOW_AVX2 1
// The same bits from 32-byte loads; only where `window_avx2()`.
WindowClasses classify_window_avx2(const char* p);
// The same bits from one 64-byte load, compared straight into masks; only
// where `window_avx512()`.
WindowClasses classify_window_avx512(const char* p);
#endif
bool window_avx2();
bool window_avx512();

// RN(10^-k), k = 0 to 15 (compile-time division, correctly rounded).
inline constexpr auto kInvPow10 = [] {
  std::array<double, 16> a{};
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = 1.0 / kPow10<double>[k];
  return a;
}();

// Whether this CPU runs the AVX2 window loop (AVX2, FMA, BMI1, BMI2 and PCLMUL).
bool run_fma();
#ifdef TOLMARK_WINDOW_AVX2
// m / 10^k rounded to nearest for integral m <= 2^53 and k <= 15, by a
// product and two fused multiply-adds; only where `run_fma()`.
double pow10_quotient_fma(double m, unsigned k);
#endif

// The most values one window of `short_f64_run` stores.
inline constexpr std::size_t kShortRunMax = 32;

// Inside a list of numbers, with `p` at a value: the values that
// `short_f64_fast` reads and that a comma follows (whitespace around it
// allowed), window by window of 64 bytes, stored to `out`, which has room
// for `room` values. Returns how many; `p` moves to the value after the
// last of them, or to the first one it could not take. A window is read
// only while `room` holds `kShortRunMax` more; the run stops at the first
// window that takes nothing: fewer than 96 bytes left or no such value
// starting it. When room for `kShortRunMax` more is still left, the value
// at `p` is one no window takes (the caller reads it its own way); else
// the caller makes room and calls again. Each window is classified 16 or 32 bytes at
// a time and its values' starts found from bit masks, so their conversions
// do not wait on each other: value by value, each start waits on the end
// of the previous literal.
std::size_t short_f64_run(const char*& p, const char* end, double* out, std::size_t room);
// The forms `short_f64_run` chooses from, all giving the same values: SSE2
// classes and divisions; AVX2 classes, four literals a lane group each
// from its own 8 bytes, with quotients by FMA in the scalar loop
// (`run_fma()`);
// AVX-512 classes and literals, eight at a time, where `window_avx512()`
// and `run_fma()`.
std::size_t short_f64_run_plain(const char*& p, const char* end, double* out, std::size_t room);
#ifdef TOLMARK_WINDOW_AVX2
std::size_t short_f64_run_avx2(const char*& p, const char* end, double* out, std::size_t room);
std::size_t short_f64_run_avx512(const char*& p, const char* end, double* out, std::size_t room);
#endif

}  // namespace detail

[[gnu::always_inline]] inline bool Reader::short_f64(double& out) {
  using detail::kPow10;
  if (const char* q = detail::short_f64_fast(p_, end_, out)) {
    p_ = q;
    return true;
  }
  Short s;
  if (!scan_short(s)) return false;
  double v;
  if (s.frac == 0) {
    // An integer converts as its u64 or i64 does: "-0" is +0.0.
    if (s.neg && s.mant > (std::uint64_t{1} << 63)) return false;
    v = static_cast<double>(s.mant);
    if (s.neg && s.mant != 0) v = -v;
  } else {
    if (s.mant <= (std::uint64_t{1} << 53)) {
      // Both operands exact (the power at most 1e19), so the one IEEE
      // division rounds correctly.
      v = static_cast<double>(s.mant) / kPow10<double>[s.frac];
    } else {
      // 17 to 19 digits: the exact quotient rounded in integers (at most
      // 18 after the point, and past 2^53 / 10^18).
      const std::uint64_t d = kPow10<std::uint64_t>[s.frac];
      v = detail::quotient_by_pow10(s.mant / d, s.mant % d, s.frac);
    }
    if (s.neg) v = -v;
  }
  out = v;
  p_ = s.end;
  return true;
}

inline bool Reader::short_u64(std::uint64_t& out, std::uint64_t max) {
  Short s;
  // "-0" is a negative literal, which u64 refuses.
  if (!scan_short(s) || s.frac != 0 || s.neg || s.mant > max) return false;
  out = s.mant;
  p_ = s.end;
  return true;
}

inline bool Reader::short_i64(std::int64_t& out) {
  Short s;
  if (!scan_short(s) || s.frac != 0 || s.mant > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = s.neg ? -static_cast<std::int64_t>(s.mant) : static_cast<std::int64_t>(s.mant);
  p_ = s.end;
  return true;
}

// The separators of arrays and objects in their usual form, read inline;
// anything else goes to the full rules (`*_slow`), from the same position.
inline ReadResult<bool> Reader::seq_next(bool& first) {
  const char* const save = p_;
  int c = peek_ws();
  if (c == ']') return false;
  if (!first) {
    if (c == ',') {
      ++p_;
      c = peek_ws();
      if (c != ']' && c != -1) return true;
    }
  } else if (c != ',' && c != -1) {
    first = false;
    return true;
  }
  p_ = save;
  return seq_next_slow(first);
}

inline bool Reader::plain_string(std::string_view& key) {
  const char* const b = p_ + 1;
  const char* q = b;
  while (end_ - q >= 8 && detail::plain8(q)) q += 8;
  for (; q != end_; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      key = std::string_view(b, static_cast<std::size_t>(q - b));
      p_ = q + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return false;
}

inline ReadResult<bool> Reader::map_next_key(bool& first, std::string_view& key,
                                             std::string& scratch) {
  const char* const save = p_;
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (!(c == '"' && first)) {
    c = 0;
  }
  if (c == '"' && plain_string(key)) {
    first = false;
    return true;
  }
  p_ = save;
  return map_next_key_slow(first, key, scratch);
}

inline Status Reader::map_colon() {
  if (peek_ws() == ':') {
    ++p_;
    return ok();
  }
  return map_colon_slow();
}

// The line and column of byte index `index` of `doc` (line from 1, column
// = bytes since the line's start).
void line_column(std::string_view doc, std::size_t index, std::uint64_t& line,
                 std::uint64_t& column);

// Rust-style debug quoting of a string for messages: "a\"b".
std::string quote_debug(std::string_view s);

}  // namespace tolmark::json
