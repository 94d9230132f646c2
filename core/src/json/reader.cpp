/*
 * Parses JSON by moving one pointer, `p_`, forward over borrowed bytes, so each method starts
 * where the one before it stopped. The value methods look at the first byte and hand over to the
 * literal, string or number scanner, or recurse for arrays and objects, where `enter`, the
 * next-element call, the element itself, the closing byte and `leave` have to come in that order
 * to keep `depth_` right. The `_slow` functions settle separators and keys that the inline
 * versions in the header could not. Failures travel up as a `ReadError` holding a byte index, may
 * gain a path of keys and positions on the way, and become a line and column only in
 * `to_json_error`.
 */
#include "core/src/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/src/base/checked.hpp"
#include "core/src/base/text.hpp"

namespace tolmark::json {

namespace {

// Takes an int so that the -1 which `peek` and `peek_ws` return at the end of input can be passed
// in and is simply not a digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t n;
  // The allowed range of the second byte. Four lead bytes narrow it: E0 and F0 to refuse overlong
  // forms, ED to refuse the surrogates D800 to DFFF, and F4 to refuse code points above 10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms; 80 to BF are continuation
  // bytes and cannot lead.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before any look at `p[1]`, since a sequence may be cut off by the end of the
  // input.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return n;
}

// Whether a decimal literal that overflowed f64 is huge (rather than tiny).
bool literal_is_huge(std::string_view t) {
  // `mag` places the first nonzero digit, so that the value is 0.d... times 10^mag, and the
  // written exponent is then added. "123e-400" gives 3 - 400 = -397, tiny; "0.001e400" gives -2 +
  // 400 = 398, huge.
  std::size_t k = 0;
  if (k < t.size() && t[k] == '-') ++k;
  long long mag = 0;
  bool seen_nonzero = false;
  for (; k < t.size() && is_digit(t[k]); ++k) {
    if (t[k] != '0') seen_nonzero = true;
    if (seen_nonzero) ++mag;
  }
  if (k < t.size() && t[k] == '.') {
    ++k;
    for (; k < t.size() && is_digit(t[k]); ++k) {
      // Once a nonzero digit was seen, further fraction digits no longer move the magnitude; only
      // zeros right after the point lower it.
      if (seen_nonzero) break;
      if (t[k] != '0') {
        seen_nonzero = true;
        break;
      }
      --mag;
    }
    while (k < t.size() && is_digit(t[k])) ++k;
  }
  long long e = 0;
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    ++k;
    bool eneg = false;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) eneg = t[k++] == '-';
    // Capped at 2^40 at each step, so a very long exponent cannot overflow `e`, while the sign of
    // the final sum stays clear for literals of ordinary length.
    for (; k < t.size() && is_digit(t[k]); ++k) e = std::min<long long>(e * 10 + (t[k] - '0'), 1LL << 40);
    if (eneg) e = -e;
  }
  return mag + e > 0;
}

}  // namespace

double Number::as_f64() const {
  switch (kind) {
    case Kind::U64:
      return static_cast<double>(u);
    case Kind::I64:
      return static_cast<double>(i);
    case Kind::F64:
      return f;
    case Kind::BigInt:
      break;
  }
  // Only BigInt gets here, and its digits are converted from the borrowed `text`, so the input
  // must still be alive.
  double v = 0.0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // `from_chars` leaves `v` alone when the result is out of range. An integer can only fail by
  // being too large, so the answer is an infinity of the literal's sign, which `value_into` tests
  // for.
  if (r.ec == std::errc::result_out_of_range)
    v = (text[0] == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
  return v;
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::U64:
      return "integer `" + std::to_string(u) + "`";
    case Kind::I64:
      return "integer `" + std::to_string(i) + "`";
    case Kind::BigInt:
      return "integer `" + std::string(text) + "`";
    case Kind::F64:
      break;
  }
  std::string s = "floating point `";
  std::size_t start = s.size();
  append_f64(s, f);
  // Without a point or an exponent the text would read like an integer in a message, so ".0" is
  // added.
  if (s.find_first_of(".e", start) == std::string::npos) s += ".0";
  s += "`";
  return s;
}

void line_column(std::string_view doc, std::size_t index, std::uint64_t& line,
                 std::uint64_t& column) {
  index = std::min(index, doc.size());
  std::size_t start_of_line = 0;
  std::uint64_t newlines = 0;
  const char* d = doc.data();
  for (std::size_t k = 0; k < index; ++k) {
    if (d[k] == '\n') {
      ++newlines;
      start_of_line = k + 1;
    }
  }
  line = 1 + newlines;
  column = index - start_of_line;
}

// Rebuilds the text as step, old path, ": " and message. `body_size_` marks where the message
// starts, so a ": " inside it does no harm. With "width: msg", the step "[3]" gives "[3].width:
// msg", and then "images" gives "images[3].width: msg": a dot goes in only before a path that does
// not start with a bracket.
void ReadError::prepend_path(std::string_view step) {
  // On the first step the text is the message alone, and subtracting the two separator bytes would
  // wrap around, hence the size test.
  const std::size_t path_size = text_.size() > body_size_ ? text_.size() - body_size_ - 2 : 0;
  std::string t(step);
  if (path_size != 0 && text_[0] != '[') t += '.';
  t.append(text_, 0, path_size);
  t += ": ";
  t.append(text_, text_.size() - body_size_, body_size_);
  text_ = std::move(t);
}

ReadError ReadError::non_finite_number(std::string_view literal, std::size_t at) {
  ReadError e = named("non-finite number `" + std::string(literal) +
                          "`, expected a finite number (JSON has no NaN or Infinity, though Python's json.dump "
                          "writes them)",
                      at);
  e.non_finite_ = true;
  return e;
}

// An unnamed error has a `body_size_` of 0, so `prepend_path` would mistake its message for a
// path. The test passes such errors on unchanged.
void ReadError::prepend_key(std::string_view key) {
  if (named_) prepend_path(key);
}

void ReadError::prepend_index(std::size_t i) {
  if (named_) prepend_path("[" + std::to_string(i) + "]");
}

// An error still unplaced takes the reader's current offset, so call this before the reader moves
// on. The line is counted from the start of the whole document, even for a reader that began at a
// later position.
JsonError Reader::to_json_error(ReadError e) const {
  JsonError out;
  std::size_t index = e.index == kUnplaced ? offset() : e.index;
  // A byte-order mark is not JSON whitespace, so its first byte is what an
  // error at the document's first byte found: name it and how to drop it.
  const std::string_view doc(base_, size());
  // `peek_error` at the first byte gives index 1 and an error with nothing consumed gives 0, so
  // both count as the document's first byte. This return leaves line and column as `JsonError`
  // initialises them.
  if (index <= 1 && doc.starts_with(kUtf8ByteOrderMark)) {
    out.message = std::string(kByteOrderMarkText);
    return out;
  }
  out.message = e.text();
  out.non_finite = e.non_finite();
  line_column(doc, index, out.line, out.column);
  return out;
}

std::string quote_debug(std::string_view s) { return debug_quoted(s); }

// ---------------------------------------------------------------------------
// Containers.

ReadResult<bool> Reader::seq_next_slow(bool& first) {
  // `seq_next` has put `p_` back to where it was before any whitespace or comma, so the separator
  // is read again from the start here.
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c == -1) {
    return err(peek_error("EOF while parsing a list"));
  } else if (first) {
    // A comma straight after the opening bracket also comes this way: for "[,1]" the result is
    // true with the reader at the comma, and reading the element then fails there.
    first = false;
  } else {
    return err(peek_error("expected `,` or `]`"));
  }
  // A closing bracket seen at this point can only follow a comma, as in "[1,]", because one
  // without a comma returned false above.
  if (c == ']') return err(peek_error("trailing comma"));
  if (c == -1) return err(eof_value());
  return true;
}

// After `seq_next` returned false the bracket is next and is just consumed. A caller that stops
// after a fixed number of elements may instead find a comma, and the byte after it decides between
// a trailing comma and an element too many.
Status Reader::seq_end() {
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    return ok();
  }
  if (c == ',') {
    ++p_;
    if (peek_ws() == ']') return err(peek_error("trailing comma"));
    return err(peek_error("trailing characters"));
  }
  if (c == -1) return err(peek_error("EOF while parsing a list"));
  return err(peek_error("trailing characters"));
}

// Reports nothing itself: it only moves `p_`, so that an error placed afterwards gets the
// resulting offset. After a comma, `peek_ws` is called just to step over the whitespace.
void Reader::settle_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++p_;
  } else if (c == ',') {
    ++p_;
    peek_ws();
  }
}

void Reader::settle_map() {
  if (peek_ws() == '}') ++p_;
}

ReadResult<bool> Reader::map_next_key_slow(bool& first, std::string_view& key,
                                           std::string& scratch) {
  // Besides syntax errors, keys with escapes or non-ASCII bytes arrive here, since `plain_string`
  // declines them; true is therefore an ordinary result. `first` is still as the caller passed it,
  // because the inline version changes it only on success.
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c == -1) {
    return err(peek_error("EOF while parsing an object"));
  } else if (first) {
    first = false;
  } else {
    return err(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    // The key may view `scratch`, which the next decoded key overwrites, so a caller that keeps it
    // has to copy it first.
    TOLMARK_ASSIGN_OR_RETURN(key, string(scratch));
    return true;
  }
  if (c == '}') return err(peek_error("trailing comma"));
  if (c == -1) return err(eof_value());
  return err(peek_error("key must be a string"));
}

Status Reader::map_colon_slow() {
  int c = peek_ws();
  if (c == ':') {
    ++p_;
    return ok();
  }
  if (c == -1) return err(peek_error("EOF while parsing an object"));
  return err(peek_error("expected `:`"));
}

// ---------------------------------------------------------------------------
// Scalars.

Status Reader::literal(std::string_view word) {
  ++p_;  // the first letter was looked at by the caller
  // Each byte is consumed before it is compared, so the error names the byte that differs: "nulx"
  // fails with index 4. What follows the word is not looked at; in "nullx" the `x` is left for the
  // next separator check.
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (p_ == end_) return err(error("EOF while parsing a value"));
    char c = *p_++;
    if (c != word[k]) return err(error("expected ident"));
  }
  return ok();
}

bool Reader::non_finite_token(double& out) {
  if (!python_numbers_) return false;
  const std::string_view s = rest();
  auto take = [&](std::string_view word, double v) {
    // `substr` stops at the end of the input, so a cut-off "Na" compares unequal without reading
    // past it, and nothing is consumed.
    if (s.substr(0, word.size()) != word) return false;
    p_ += word.size();
    out = v;
    return true;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  return take("NaN", std::numeric_limits<double>::quiet_NaN()) || take("Infinity", inf) ||
         take("-Infinity", -inf);
}

std::optional<std::string_view> Reader::non_finite_literal() {
  const std::string_view s = rest();
  for (const std::string_view word : {std::string_view("NaN"), std::string_view("Infinity"),
                                      std::string_view("-Infinity")}) {
    if (s.starts_with(word)) {
      p_ += word.size();
      // The view points at the string constant, not at the input, so it stays valid for as long as
      // the program runs.
      return word;
    }
  }
  return std::nullopt;
}

// Looks at the current byte without skipping whitespace, so the reader must already be at the
// value. A plain "-5" passes the first-byte test but matches no word, and stays unconsumed for
// `number`.
std::optional<ReadError> Reader::refused_non_finite() {
  if (python_numbers_) return std::nullopt;
  const int c = peek();
  if (c != 'N' && c != 'I' && c != '-') return std::nullopt;
  const std::optional<std::string_view> t = non_finite_literal();
  if (!t) return std::nullopt;
  return ReadError::non_finite_number(*t, offset());
}

// The caller must have seen a `-` or a digit, as the first byte is read without an end check. One
// pass checks the grammar and gathers `mant` and `exp_adj`, so that the value is about mant *
// 10^(exp_adj + exponent). "12.5e3" gives mant 125, exp_adj -1 and exponent 3, hence 125 * 10^2 =
// 12500.
ReadResult<Number> Reader::number() {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return err(error("EOF while parsing a value"));
  // Digits are gathered into one mantissa while at most 19 of them count, so
  // most floats are converted exactly without a second pass.
  std::uint64_t mant = 0;
  int digits = 0;  // significant digits gathered (leading zeros excluded)
  bool inexact = false;  // a nonzero digit did not fit
  int exp_adj = 0;
  // Returns whether the digit went into `mant`; 19 digits stay below 10^19 and so fit in 64 bits.
  // Leading zeros are taken but not counted: "0.001" ends with mant 1, digits 1 and exp_adj -3.
  auto take = [&](unsigned d) {
    if (digits < 19) {
      mant = mant * 10 + d;
      if (mant != 0) ++digits;
      return true;
    }
    if (d != 0) inexact = true;
    return false;
  };
  const char* int_begin = p_;
  if (*p_ == '0') {
    ++p_;
    // JSON allows no leading zeros, so "01" is refused; a lone zero needs no `take`, as `mant` is
    // already 0.
    if (p_ != end_ && is_digit(*p_)) return err(peek_error("invalid number"));
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && is_digit(*p_)) {
      // An integer digit that did not fit still multiplies the value by ten, so it raises the
      // exponent instead.
      if (!take(static_cast<unsigned>(*p_ - '0'))) ++exp_adj;
      ++p_;
    }
  } else {
    ++p_;
    return err(error("invalid number"));
  }
  const std::size_t int_digits = static_cast<std::size_t>(p_ - int_begin);
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return err(error("EOF while parsing a value"));
    if (!is_digit(*p_)) return err(peek_error("invalid number"));
    while (p_ != end_ && is_digit(*p_)) {
      // Only a fraction digit that went into `mant` shifts the point; one that was dropped leaves
      // the scale as it is.
      if (take(static_cast<unsigned>(*p_ - '0'))) --exp_adj;
      ++p_;
    }
    is_float = true;
  }
  long exp_val = 0;
  bool exp_big = false;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool eneg = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) eneg = *p_++ == '-';
    if (p_ == end_) return err(error("EOF while parsing a value"));
    if (!is_digit(*p_)) return err(peek_error("invalid number"));
    while (p_ != end_ && is_digit(*p_)) {
      // `exp_val` stops growing at six digits, which keeps it from overflowing. It is then no
      // longer the written exponent, so `exp_big` forces the conversion from the text.
      if (exp_val < 100000) exp_val = exp_val * 10 + (*p_ - '0');
      else exp_big = true;
      ++p_;
    }
    if (eneg) exp_val = -exp_val;
    is_float = true;
  }
  Number n;
  n.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  if (is_float) {
    n.kind = Number::Kind::F64;
    using detail::kPow10;
    // 10^22 is the largest power of ten a double holds exactly, and integers up to 2^53 are exact
    // too, which gives the limits of the quick path below. Anything beyond them, or with a nonzero
    // digit dropped, is converted again from the literal.
    const long e10 = exp_val + exp_adj;
    // Both operands exact, so the one IEEE operation rounds correctly.
    if (!inexact && !exp_big && mant <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      double v = static_cast<double>(mant);
      v = e10 < 0 ? v / kPow10<double>[-e10] : v * kPow10<double>[e10];
      n.f = neg ? -v : v;
      return n;
    }
    auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
    if (r.ec == std::errc::result_out_of_range) {
      // `from_chars` reports too large and too small with the same code, so the literal's
      // magnitude tells them apart: "1e400" is an error, while "-1e-400" becomes -0.0.
      if (literal_is_huge(n.text)) return err(error("number out of range"));
      n.f = neg ? -0.0 : 0.0;
    }
    return n;
  }
  // An integer: exact in u64 up to 19 digits; 20 digits may still fit.
  bool overflow = exp_adj > 1;
  std::uint64_t mag = mant;
  if (!overflow && exp_adj == 1) {
    // With `exp_adj` 1 the integer has exactly 20 digits and only the last is missing from `mant`.
    // For 18446744073709551615 the 5 is added back and the sum is the largest u64; with a final 6
    // the addition overflows and the number becomes BigInt.
    const unsigned last = static_cast<unsigned>(int_begin[int_digits - 1] - '0');
    const auto scaled = checked_mul<std::uint64_t>(mag, 10);
    const auto sum = scaled ? checked_add<std::uint64_t>(*scaled, last) : std::nullopt;
    overflow = !sum;
    if (sum) mag = *sum;
  }
  if (overflow) {
    n.kind = Number::Kind::BigInt;
  } else if (!neg) {
    n.kind = Number::Kind::U64;
    n.u = mag;
  } else if (mag <= (std::uint64_t{1} << 63)) {
    n.kind = Number::Kind::I64;
    // -2^63 has no positive counterpart in i64, so it cannot be made by negating and is given
    // directly.
    n.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag);
  } else {
    n.kind = Number::Kind::BigInt;
  }
  return n;
}

// With a null `out` the escape is checked in full but its result dropped, which is how
// `skip_string` uses it.
Status Reader::read_escape(std::string* out) {
  // At the byte after the backslash.
  if (p_ == end_) return err(error("EOF while parsing a string"));
  char c = *p_++;
  char simple = 0;
  switch (c) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return err(error("invalid escape"));
  }
  if (simple != 0) {
    if (out) out->push_back(simple);
    return ok();
  }
  auto hex4 = [&](std::uint32_t& v) -> Status {
    if (end_ - p_ < 4) {
      // Moves to the end so that the error is placed at the last byte of the input rather than at
      // the start of the escape.
      p_ = end_;
      return err(error("EOF while parsing a string"));
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(*p_++));
      if (h < 0) return err(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return ok();
  };
  std::uint32_t cp = 0;
  TOLMARK_RETURN_IF_ERROR(hex4(cp));
  if (cp >= 0xDC00 && cp <= 0xDFFF) return err(error("lone leading surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      return err(error("lone leading surrogate in hex escape"));
    }
    p_ += 2;
    std::uint32_t lo = 0;
    TOLMARK_RETURN_IF_ERROR(hex4(lo));
    if (lo < 0xDC00 || lo > 0xDFFF) return err(error("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  if (out) ::tolmark::append_utf8(*out, static_cast<char32_t>(cp));
  return ok();
}

// Scans a string from just after its opening quote to just after its
// closing quote. With Keep, bytes are appended to *out once an escape was met
// (*copied set); before that the caller takes [*seg_begin, quote) in place.
template <bool Keep>
Status Reader::scan_string(std::string* out, const char** seg_begin, bool* copied) {
  // `seg` is the start of the bytes not yet copied. Plain bytes are passed eight at a time, then
  // singly, until a quote, backslash, control byte or non-ASCII byte needs a decision.
  const char* seg = p_;
  for (;;) {
    while (end_ - p_ >= 8 && detail::plain8(p_)) p_ += 8;
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if (p_ == end_) return err(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if constexpr (Keep) {
        if (*copied) out->append(seg, p_);
        else *seg_begin = seg;
      }
      ++p_;
      return ok();
    }
    if (c == '\\') {
      if constexpr (Keep) {
        if (!*copied) {
          // `assign` rather than `append`: `scratch` is reused from key to key, and this drops
          // what the previous string left in it.
          out->assign(seg, p_);
          *copied = true;
        } else {
          out->append(seg, p_);
        }
      }
      ++p_;
      TOLMARK_RETURN_IF_ERROR(read_escape(Keep ? out : nullptr));
      // The decoded character is already in `out`, so the next run starts after the escape.
      if constexpr (Keep) seg = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return err(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                  reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) {
      ++p_;
      return err(error("invalid unicode code point"));
    }
    // Valid non-ASCII bytes stay part of the current run and are copied, or viewed, together with
    // the bytes around them.
    p_ += n;
  }
}

// The result views the input when the string has no escapes and `scratch` otherwise, so it lives
// only as long as both, and until `scratch` is next written.
ReadResult<std::string_view> Reader::string(std::string& scratch) {
  ++p_;  // opening quote
  const char* begin = p_;
  bool copied = false;
  TOLMARK_RETURN_IF_ERROR(scan_string<true>(&scratch, &begin, &copied));
  if (copied) return std::string_view(scratch);
  // `p_` is just past the closing quote, which the extra 1 leaves out.
  return std::string_view(begin, static_cast<std::size_t>(p_ - 1 - begin));
}

Status Reader::skip_string() {
  ++p_;
  return scan_string<false>(nullptr, nullptr, nullptr);
}

// Recursion goes no deeper than `enter` allows. An error return skips `leave` and so leaves
// `depth_` raised; a caller that wants to go on has to restore it, as `reset` does from a `Mark`.
Status Reader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case -1:
      return err(eof_value());
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"':
      return skip_string();
    case '[': {
      TOLMARK_RETURN_IF_ERROR(enter());
      bool first = true;
      for (;;) {
        TOLMARK_ASSIGN_OR_RETURN(bool more, seq_next(first));
        if (!more) break;
        checkpoint();
        TOLMARK_RETURN_IF_ERROR(skip_value());
      }
      // `seq_next` stops in front of the bracket, so it is consumed here; for objects the same
      // step is the `++p_` after the loop.
      TOLMARK_RETURN_IF_ERROR(seq_end());
      leave();
      return ok();
    }
    case '{': {
      TOLMARK_RETURN_IF_ERROR(enter());
      bool first = true;
      std::string scratch;
      for (;;) {
        std::string_view key;
        TOLMARK_ASSIGN_OR_RETURN(bool more, map_next_key(first, key, scratch));
        if (!more) break;
        checkpoint();
        TOLMARK_RETURN_IF_ERROR(map_colon());
        TOLMARK_RETURN_IF_ERROR(skip_value());
      }
      ++p_;  // the closing brace, seen by map_next_key
      leave();
      return ok();
    }
    default: {
      double ignored;
      // The order matters because a `-` may start either "-Infinity" or a number: `number` would
      // fail at the `I` with a bare "invalid number" before the better message could be given.
      if ((c == 'N' || c == 'I' || c == '-') && non_finite_token(ignored)) return ok();
      if (std::optional<ReadError> refused = refused_non_finite()) return err(std::move(*refused));
      if (c == '-' || is_digit(c)) {
        // A float too large for a double is refused even when skipped, whereas an integer of any
        // length passes, as it stays text.
        TOLMARK_RETURN_IF_ERROR(number());
        return ok();
      }
      return err(peek_error("expected value"));
    }
  }
}

Status Reader::value_into(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1:
      return err(eof_value());
    case 'n':
      TOLMARK_RETURN_IF_ERROR(literal("null"));
      out.v = std::monostate{};
      return ok();
    case 't':
      TOLMARK_RETURN_IF_ERROR(literal("true"));
      out.v = true;
      return ok();
    case 'f':
      TOLMARK_RETURN_IF_ERROR(literal("false"));
      out.v = false;
      return ok();
    case '"': {
      std::string scratch;
      TOLMARK_ASSIGN_OR_RETURN(std::string_view s, string(scratch));
      // Copied, because the view may point into `scratch`, which ends with this block.
      out.v = std::string(s);
      return ok();
    }
    case '[': {
      TOLMARK_RETURN_IF_ERROR(enter());
      Array arr;
      bool first = true;
      for (;;) {
        TOLMARK_ASSIGN_OR_RETURN(bool more, seq_next(first));
        if (!more) break;
        checkpoint();
        arr.emplace_back();
        // The element is filled in place. The reference stays valid because the nested call adds
        // to its own containers and never to `arr`.
        TOLMARK_RETURN_IF_ERROR(value_into(arr.back()));
      }
      TOLMARK_RETURN_IF_ERROR(seq_end());
      leave();
      // Stored only once the whole array was read, so a failure inside it leaves `out` as it was.
      out.v = std::move(arr);
      return ok();
    }
    case '{': {
      TOLMARK_RETURN_IF_ERROR(enter());
      Object obj;
      bool first = true;
      std::string scratch;
      for (;;) {
        std::string_view key;
        TOLMARK_ASSIGN_OR_RETURN(bool more, map_next_key(first, key, scratch));
        if (!more) break;
        checkpoint();
        // The key is copied before the value is read, and repeated names are all kept in document
        // order.
        obj.push_back(Member{std::string(key), Value{}});
        TOLMARK_RETURN_IF_ERROR(map_colon());
        TOLMARK_RETURN_IF_ERROR(value_into(obj.back().second));
      }
      ++p_;
      leave();
      out.v = std::move(obj);
      return ok();
    }
    default:
      if (c == 'N' || c == 'I' || c == '-') {
        double d;
        if (non_finite_token(d)) {
          out.v = d;
          return ok();
        }
        if (std::optional<ReadError> refused = refused_non_finite()) return err(std::move(*refused));
      }
      if (c == '-' || is_digit(c)) {
        TOLMARK_ASSIGN_OR_RETURN(Number n, number());
        switch (n.kind) {
          case Number::Kind::U64:
            out.v = n.u;
            break;
          case Number::Kind::I64:
            out.v = n.i;
            break;
          case Number::Kind::F64:
            out.v = n.f;
            break;
          case Number::Kind::BigInt: {
            double d = n.as_f64();
            // Subtracting an infinity from itself gives NaN, which differs from 0, while a finite
            // value gives exactly 0. So a long integer is kept as a rounded double, and one past
            // the range of a double is refused.
            if (d - d != 0.0) return err(error("number out of range"));
            out.v = d;
            break;
          }
        }
        return ok();
      }
      return err(peek_error("expected value"));
  }
}

ReadResult<Value> Reader::value() {
  Value v;
  TOLMARK_RETURN_IF_ERROR(value_into(v));
  return v;
}

// Scalars are consumed before the error is built, so it is placed at their last byte; arrays and
// objects are not entered, and the index stays at the opening byte's offset. If the scalar is
// itself malformed, its syntax error is returned instead of the type error.
ReadError Reader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string what;
  switch (c) {
    case 'n': {
      Status s = literal("null");
      if (!s.ok()) return std::move(s).error();
      what = "null";
      break;
    }
    case 't': {
      Status s = literal("true");
      if (!s.ok()) return std::move(s).error();
      what = "boolean `true`";
      break;
    }
    case 'f': {
      Status s = literal("false");
      if (!s.ok()) return std::move(s).error();
      what = "boolean `false`";
      break;
    }
    case '"': {
      std::string scratch;
      auto s = string(scratch);
      if (!s.ok()) return std::move(s).error();
      what = "string " + quote_debug(*s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default: {
      // Remembered so that the message can quote the token as it is spelled in the input.
      const char* at = p_;
      double ignored;
      if ((c == 'N' || c == 'I' || c == '-') && non_finite_token(ignored)) {
        what = "floating point `" + std::string(at, static_cast<std::size_t>(p_ - at)) + "`";
        break;
      }
      if (c == '-' || is_digit(c)) {
        auto n = number();
        if (!n.ok()) return std::move(n).error();
        what = n->describe();
        break;
      }
      if (c == -1) return eof_value();
      return peek_error("expected value");
    }
  }
  std::string msg = "invalid type: ";
  msg += what;
  msg += ", expected ";
  msg += expected;
  return error(std::move(msg));
}

void sort_members(Value& v) {
  if (Array* a = std::get_if<Array>(&v.v)) {
    for (Value& e : *a) sort_members(e);
    return;
  }
  Object* o = std::get_if<Object>(&v.v);
  if (o == nullptr) return;
  // Nested values are sorted first, while each member is still in place; the loop below moves them
  // out.
  for (Member& m : *o) sort_members(m.second);
  // Stable, so equal names keep document order and the last one stays.
  std::stable_sort(o->begin(), o->end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(o->size());
  for (Member& m : *o) {
    // Compares with the last member kept, because the previous one in `*o` has been moved from.
    // Members b=1, a=2, b=3 sort to a=2, b=1, b=3 and end as a=2, b=3.
    if (!out.empty() && out.back().first == m.first) {
      out.back().second = std::move(m.second);
    } else {
      out.push_back(std::move(m));
    }
  }
  *o = std::move(out);
}

}  // namespace tolmark::json
