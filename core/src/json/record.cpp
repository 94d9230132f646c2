#include "core/src/json/record.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace tolmark::json {

namespace {

std::size_t find_field(const RecordDesc& d, std::string_view key) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const std::string_view n = d.fields[i].name;
    if (n.size() == key.size() && !n.empty() && n[0] == key[0] &&
        std::memcmp(n.data(), key.data(), n.size()) == 0)
      return i;
  }
  if (key.empty()) {
    for (std::size_t i = 0; i < d.fields.size(); ++i)
      if (d.fields[i].name.empty()) return i;
  }
  return static_cast<std::size_t>(-1);
}

bool counts_as_given(const FieldDesc& f, const void* obj, bool seen) {
  bool given = f.given ? (seen && f.given(obj)) : seen;
  return given || (f.waived != nullptr && f.waived(obj));
}

ReadError missing_field(std::string_view name) {
  std::string m = "missing field `";
  m += name;
  m += "`";
  return ReadError{std::move(m), kUnplaced};
}

// The next member's key when it is one of the record's names spelled
// plainly, with the separator before it in its usual form: its field index,
// the reader after the closing quote. Otherwise nothing is consumed and the
// full rules read the key.
std::size_t match_known_key(Reader& r, const RecordDesc& d, bool& first) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const Reader::Mark m = r.mark();
  int c = r.peek_ws();
  if (!first) {
    if (c != ',') return kNone;
    r.bump();
    c = r.peek_ws();
  }
  if (c == '"') {
    const std::string_view rest = r.rest();
    const bool by_words = rest.size() >= 18;
    auto has_words = [](const FieldDesc& f) {
      return !f.name.empty() && f.name.size() <= 16 && (f.word0 != 0 || f.word1 != 0);
    };
    if (by_words) {
      // The key's length from the first quote among the 17 bytes after the
      // opening one, then its masked words against each name's: a length
      // compare rejects most names at once (a memcmp call per candidate
      // makes the keys 7% of a detection file's load).
      std::uint64_t w0, w1;
      std::memcpy(&w0, rest.data() + 1, 8);
      std::memcpy(&w1, rest.data() + 9, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      auto quote_at = [&](std::uint64_t w) {
        const std::uint64_t x = w ^ (ones * '"');
        return (x - ones) & ~x & highs;
      };
      std::size_t len = 17;
      if (const std::uint64_t q = quote_at(w0)) {
        len = static_cast<std::size_t>(__builtin_ctzll(q)) >> 3;
      } else if (const std::uint64_t q1 = quote_at(w1)) {
        len = 8 + (static_cast<std::size_t>(__builtin_ctzll(q1)) >> 3);
      } else if (rest[17] == '"') {
        len = 16;
      }
      if (len >= 1 && len <= 16) {
        const std::uint64_t k0 = len >= 8 ? w0 : w0 & ((std::uint64_t{1} << (8 * len)) - 1);
        const std::uint64_t k1 =
            len <= 8 ? 0 : len == 16 ? w1 : w1 & ((std::uint64_t{1} << (8 * (len - 8))) - 1);
        for (std::size_t i = 0; i < d.fields.size(); ++i) {
          const FieldDesc& f = d.fields[i];
          if (f.name.size() == len && f.word0 == k0 && f.word1 == k1 && has_words(f)) {
            r.skip_bytes(len + 2);
            first = false;
            return i;
          }
        }
      }
    }
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      if (by_words && has_words(d.fields[i])) continue;
      const std::string_view n = d.fields[i].name;
      const std::size_t len = n.size();
      if (len != 0 && rest.size() > len + 1 && rest[1] == n[0] && rest[len + 1] == '"' &&
          std::memcmp(rest.data() + 1, n.data(), len) == 0) {
        r.skip_bytes(len + 2);
        first = false;
        return i;
      }
    }
  }
  r.reset(m);
  return kNone;
}

Status read_object(Reader& r, const RecordDesc& d, void* out) {
  TOLMARK_RETURN_IF_ERROR(r.enter());
  std::uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  for (;;) {
    r.checkpoint();
    std::size_t idx = match_known_key(r, d, first);
    std::string_view key;  // an unknown member's
    if (idx == static_cast<std::size_t>(-1)) {
      auto more = r.map_next_key(first, key, scratch);
      TOLMARK_RETURN_IF_ERROR(more);
      if (!*more) break;
      idx = find_field(d, key);
    }
    if (idx != static_cast<std::size_t>(-1) && ((seen >> idx) & 1u)) {
      std::string m = "duplicate field `";
      m += d.fields[idx].name;
      m += "`";
      return fail_in_map(r, ReadError{std::move(m), kUnplaced});
    }
    TOLMARK_RETURN_IF_ERROR(r.map_colon());
    if (idx == static_cast<std::size_t>(-1)) {
      Status s = r.skip_value();
      if (!s.ok()) {
        // A NaN in a member nobody reads is still named by its path.
        s.error().prepend_key(key);
        return s;
      }
      continue;
    }
    seen |= std::uint64_t{1} << idx;
    Status s = d.fields[idx].read(r, out);
    if (!s.ok()) {
      s.error().prepend_key(d.fields[idx].name);
      return fail_in_map(r, std::move(s).error());
    }
  }
  r.bump();  // the closing brace
  r.leave();
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.required && !counts_as_given(f, out, (seen >> i) & 1u)) {
      ReadError e = missing_field(f.name);
      r.place(e);
      return err(std::move(e));
    }
  }
  return ok();
}

Status read_array(Reader& r, const RecordDesc& d, void* out) {
  TOLMARK_RETURN_IF_ERROR(r.enter());
  bool first = true;
  bool ended = false;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (!ended) {
      auto more = r.seq_next(first);
      TOLMARK_RETURN_IF_ERROR(more);
      ended = !*more;
    }
    if (ended) {
      if (f.required) {
        std::string m = "invalid length " + std::to_string(i) + ", expected ";
        m += d.length_text;
        return fail_in_seq(r, ReadError{std::move(m), kUnplaced});
      }
      continue;
    }
    seen |= std::uint64_t{1} << i;
    Status s = f.read(r, out);
    if (!s.ok()) {
      s.error().prepend_key(f.name);
      return fail_in_seq(r, std::move(s).error());
    }
  }
  TOLMARK_RETURN_IF_ERROR(r.seq_end());
  r.leave();
  // A required value given in a form that stands for "absent".
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.required && !counts_as_given(f, out, (seen >> i) & 1u)) {
      ReadError e = missing_field(f.name);
      r.place(e);
      return err(std::move(e));
    }
  }
  return ok();
}

// An integral float (`5.0`, `5e0`) of at most 2^53 in magnitude, where
// one is taken (an integer field of ground truth, or a reader that accepts
// Python's numbers): the integer it stands for. Past 2^53 a float no longer
// tells which integer was meant.
std::optional<std::int64_t> integral_float(const Reader& r, const Number& n, bool floats) {
  if (!floats && !r.accepts_python_numbers()) return std::nullopt;
  const double f = n.f;
  if (!(std::fabs(f) <= 9007199254740992.0) || std::trunc(f) != f) return std::nullopt;
  return static_cast<std::int64_t>(f);
}

// `integral_floats`: an integer field of ground truth, which takes the
// floats that stand for integers and names the field and record of any
// other float it refuses (NaN and the infinities included, which Python's
// json module writes and reads).
template <class T>
Status read_integer(Reader& r, T& out, std::string_view type_name, bool integral_floats = false) {
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  // `NaN`, `Infinity` and `-Infinity` named as the floats they are, not as
  // malformed JSON, in every integer field; in ground truth with the field
  // and record (Python's json module writes and reads them).
  if ((integral_floats || !r.accepts_python_numbers()) && (c == 'N' || c == 'I' || c == '-')) {
    if (const std::optional<std::string_view> t = r.non_finite_literal()) {
      std::string m = "invalid type: floating point `" + std::string(*t) + "`, expected " + std::string(type_name);
      if (integral_floats) return err(ReadError::named(std::move(m), r.offset()).set_non_finite());
      return err(r.error(std::move(m)).set_non_finite());
    }
  }
  // Not a number, or `-Infinity` named as the float it is rather than as a
  // malformed number; a non-finite one marked so.
  if ((c != '-' && (c < '0' || c > '9')) || (c == '-' && r.accepts_python_numbers() && r.rest().starts_with("-I"))) {
    const std::string_view rest = r.rest();
    const bool non_finite = r.accepts_python_numbers() && (rest.starts_with("NaN") || rest.starts_with("Infinity") ||
                                                           rest.starts_with("-Infinity"));
    ReadError e = r.invalid_type(type_name);
    return err(non_finite ? std::move(e).set_non_finite() : std::move(e));
  }
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (r.short_i64(out)) return ok();
  } else {
    static_assert(std::is_unsigned_v<T>);
    std::uint64_t v;
    if (r.short_u64(v, std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      return ok();
    }
  }
  TOLMARK_ASSIGN_OR_RETURN(Number n, r.number());
  // The range in figures: a user knows "from 0 to 4294967295", not "u32".
  auto out_of_range = [&]() {
    std::string m = "invalid value: ";
    m += n.describe();
    m += ", expected ";
    m += type_name;
    m += " from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
    if (integral_floats && n.kind == Number::Kind::F64) return err(ReadError::named(std::move(m), r.offset()));
    return err(r.error(std::move(m)));
  };
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
      out = static_cast<T>(n.u);
      return ok();
    case Number::Kind::I64:
      if constexpr (std::is_unsigned_v<T>) {
        return out_of_range();
      } else {
        out = static_cast<T>(n.i);
        return ok();
      }
    case Number::Kind::BigInt:
      return out_of_range();
    case Number::Kind::F64:
      if (const auto v = integral_float(r, n, integral_floats)) {
        if (*v < 0 ? *v < static_cast<std::int64_t>(std::numeric_limits<T>::min())
                   : static_cast<std::uint64_t>(*v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return out_of_range();
        out = static_cast<T>(*v);
        return ok();
      }
      break;
  }
  std::string m = "invalid type: ";
  m += n.describe();
  m += ", expected ";
  m += type_name;
  if (integral_floats) return err(ReadError::named(std::move(m), r.offset()));
  return err(r.error(std::move(m)));
}

}  // namespace

Status read_record(Reader& r, const RecordDesc& desc, void* out) {
  if (desc.python_numbers && !r.accepts_python_numbers()) {
    r.set_python_numbers(true);
    Status s = read_record(r, desc, out);
    r.set_python_numbers(false);
    return s;
  }
  int c = r.peek_ws();
  if (c == '{') return read_object(r, desc, out);
  if (c == '[') return read_array(r, desc, out);
  if (c == -1) return err(r.eof_value());
  return err(r.invalid_type(desc.type_text));
}

Status read_into(Reader& r, std::int64_t& out) { return read_integer(r, out, "an integer"); }
Status read_into(Reader& r, std::uint64_t& out) { return read_integer(r, out, "an integer"); }
Status read_into(Reader& r, std::uint32_t& out) { return read_integer(r, out, "an integer"); }
Status read_integral(Reader& r, std::int64_t& out) { return read_integer(r, out, "an integer", true); }
Status read_integral(Reader& r, std::uint32_t& out) { return read_integer(r, out, "an integer", true); }
Status read_integral(Reader& r, std::optional<std::uint32_t>& out) {
  if (r.peek_ws() == 'n') {
    TOLMARK_RETURN_IF_ERROR(r.literal("null"));
    out.reset();
    return ok();
  }
  out.emplace();
  return read_integral(r, *out);
}
Status read_integral(Reader& r, std::optional<std::vector<std::int64_t>>& out) {
  if (r.peek_ws() == 'n') {
    TOLMARK_RETURN_IF_ERROR(r.literal("null"));
    out.reset();
    return ok();
  }
  std::vector<std::int64_t>& v = out.emplace();
  return read_seq(r, [&](Reader& r) -> Status { return read_integral(r, v.emplace_back()); });
}

Status read_into(Reader& r, double& out) {
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  if (c != '-' && (c < '0' || c > '9')) {
    if (r.non_finite_token(out)) return ok();
    if (std::optional<ReadError> refused = r.refused_non_finite()) return err(std::move(*refused));
    return err(r.invalid_type("a number"));
  }
  if (r.short_f64(out)) return ok();
  if (c == '-' && r.non_finite_token(out)) return ok();
  if (c == '-') {
    if (std::optional<ReadError> refused = r.refused_non_finite()) return err(std::move(*refused));
  }
  TOLMARK_ASSIGN_OR_RETURN(Number n, r.number());
  if (n.kind == Number::Kind::BigInt) {
    double d = n.as_f64();
    if (d - d != 0.0) return err(r.error("number out of range"));
    out = d;
    return ok();
  }
  out = n.as_f64();
  return ok();
}

Status read_into(Reader& r, bool& out) {
  int c = r.peek_ws();
  if (c == 't') {
    TOLMARK_RETURN_IF_ERROR(r.literal("true"));
    out = true;
    return ok();
  }
  if (c == 'f') {
    TOLMARK_RETURN_IF_ERROR(r.literal("false"));
    out = false;
    return ok();
  }
  if (c == -1) return err(r.eof_value());
  return err(r.invalid_type("a boolean"));
}

Status read_into(Reader& r, std::string& out) {
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  if (c != '"') return err(r.invalid_type("a string"));
  std::string scratch;
  TOLMARK_ASSIGN_OR_RETURN(std::string_view s, r.string(scratch));
  if (s.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(s);
  }
  return ok();
}

Status read_into(Reader& r, Value& out) {
  TOLMARK_ASSIGN_OR_RETURN(out, r.value());
  return ok();
}

std::string array_length_text(std::size_t n) { return "an array of length " + std::to_string(n); }

}  // namespace tolmark::json
