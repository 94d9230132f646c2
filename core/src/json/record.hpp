// Declarative typed records over the JSON reader.
//
// A record is described once: its type and length texts and its fields in
// declaration order (name, required or not, how the value is read). The one
// generic reader then accepts the object form (keys in any order, undeclared
// keys skipped whatever their value, a declared key twice refused, required
// fields tested in declaration order when the object closes) and the array
// form (the field values in declaration order, optional ones may be left off
// the end).
//
// Field values are read by `read_into(Reader&, V&)`, overloaded here for the
// integer widths, f64, bool, strings, optionals (null = none), lists, fixed
// arrays, generic values and described records; a field may name its own
// reader instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/json/reader.hpp"

namespace tolmark::json {

// Bytes `at` to `at + 7` of a name as a little-endian word, zeros past its
// end: keys in the input are compared with names a word at a time.
constexpr std::uint64_t name_word(std::string_view n, std::size_t at) {
  std::uint64_t w = 0;
  for (std::size_t k = 0; k < 8 && at + k < n.size(); ++k)
    w |= std::uint64_t{static_cast<unsigned char>(n[at + k])} << (8 * k);
  return w;
}

struct FieldDesc {
  std::string_view name;
  bool required = false;
  Status (*read)(Reader&, void* record) = nullptr;
  // For a required field: whether it counts as given (default: its key was
  // read), and whether the rest of the record waives it.
  bool (*given)(const void* record) = nullptr;
  bool (*waived)(const void* record) = nullptr;
  // The name's first 16 bytes (`name_word`), set by `field` and
  // `field_with`; names longer than 16 bytes, or left unset, are compared
  // byte by byte.
  std::uint64_t word0 = 0;
  std::uint64_t word1 = 0;
};

struct RecordDesc {
  std::string_view type_text;    // "an image record"
  std::string_view length_text;  // "an image record with 4 elements"
  std::span<const FieldDesc> fields;
  // Read with Python's numbers accepted (`Reader::set_python_numbers`):
  // records of result files, which Python tools write.
  bool python_numbers = false;
};

// Reads one record into `out` (default-constructed by the caller), in object
// or array form; the reader is at the value (whitespace allowed before it).
Status read_record(Reader& r, const RecordDesc& desc, void* out);

// The description of record type T, and the flag that T has one; both are
// specialised beside each record.
template <class T>
const RecordDesc& record_desc();
template <class T>
inline constexpr bool kIsRecord = false;

template <class T>
concept DescribedRecord = kIsRecord<T>;

// ---------------------------------------------------------------------------
// Value readers.

Status read_into(Reader& r, std::int64_t& out);
Status read_into(Reader& r, std::uint64_t& out);
Status read_into(Reader& r, std::uint32_t& out);
// An integer field of ground truth (an id, a size, a count, a list of
// ids): an integer, or an integral float of at most 2^53 in magnitude
// (`5.0`, `640.0`), as files written through float arrays hold them; any
// other float, and an integral one out of the field's range, is refused
// with `read_into`'s message as a named error (the field and the record it
// sits in: "images[3].width: ..."). Integers out of range keep
// `read_into`'s unnamed errors. Optionals take null for none.
Status read_integral(Reader& r, std::int64_t& out);
Status read_integral(Reader& r, std::uint32_t& out);
Status read_integral(Reader& r, std::optional<std::uint32_t>& out);
Status read_integral(Reader& r, std::optional<std::vector<std::int64_t>>& out);
Status read_into(Reader& r, double& out);
Status read_into(Reader& r, bool& out);
Status read_into(Reader& r, std::string& out);
Status read_into(Reader& r, Value& out);

template <class T>
  requires DescribedRecord<T>
Status read_into(Reader& r, T& out) {
  return read_record(r, record_desc<T>(), &out);
}

template <class T>
Status read_into(Reader& r, std::optional<T>& out);
template <class T>
Status read_into(Reader& r, std::vector<T>& out);
template <class T, std::size_t N>
Status read_into(Reader& r, std::array<T, N>& out);

template <class T>
Status read_into(Reader& r, std::optional<T>& out) {
  int c = r.peek_ws();
  if (c == 'n') {
    TOLMARK_RETURN_IF_ERROR(r.literal("null"));
    out.reset();
    return ok();
  }
  out.emplace();
  return read_into(r, *out);
}

// The error raised by an element, placed once the array is settled.
inline Err<ReadError> fail_in_seq(Reader& r, ReadError e) {
  if (e.index == kUnplaced) {
    r.settle_seq();
    r.place(e);
  }
  return Err<ReadError>{std::move(e)};
}
inline Err<ReadError> fail_in_map(Reader& r, ReadError e) {
  if (e.index == kUnplaced) {
    r.settle_map();
    r.place(e);
  }
  return Err<ReadError>{std::move(e)};
}

// Reads a JSON array element by element: `elem(r)` reads each one (the
// reader at its first byte) and returns a Status. The errors are those of
// `read_into` for a vector.
template <class Elem>
Status read_seq(Reader& r, Elem&& elem) {
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  if (c != '[') return err(r.invalid_type("a sequence"));
  TOLMARK_RETURN_IF_ERROR(r.enter());
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    auto more = r.seq_next(first);
    TOLMARK_RETURN_IF_ERROR(more);
    if (!*more) break;
    r.checkpoint();
    r.prefetch_ahead();
    Status s = elem(r);
    if (!s.ok()) {
      s.error().prepend_index(i);
      return fail_in_seq(r, std::move(s).error());
    }
  }
  TOLMARK_RETURN_IF_ERROR(r.seq_end());
  r.leave();
  return ok();
}

// Room for a list of records of which the first took `first_len` bytes and
// `rest` bytes remain, so a big list is not moved again and again while it
// grows.
inline std::size_t estimated_records(std::size_t first_len, std::size_t rest) {
  const std::size_t len = std::max<std::size_t>(first_len, 64);
  return 1 + rest / len + rest / (8 * len);
}

template <class T>
Status read_into(Reader& r, std::vector<T>& out) {
  return read_seq(r, [&](Reader& r) -> Status {
    const std::size_t before = r.offset();
    out.emplace_back();
    TOLMARK_RETURN_IF_ERROR(read_into(r, out.back()));
    if constexpr (DescribedRecord<T>) {
      if (out.size() == 1) out.reserve(estimated_records(r.offset() - before, r.size() - r.offset()));
    }
    return ok();
  });
}

std::string array_length_text(std::size_t n);  // "an array of length 4"

// "[" number ("," number)* "]" of exactly `N` short literals, read in one
// tight loop; false, with nothing consumed, for anything else.
template <std::size_t N>
bool read_short_f64_array(Reader& r, std::array<double, N>& out) {
  if (r.peek_ws() != '[' || r.depth() + 1 >= kRecursionLimit) return false;
  // On a cursor of its own, each value in its usual spelling: anything else
  // leaves the reader where it was, for the full rules.
  const std::string_view rest = r.rest();
  const char* p = rest.data() + 1;
  const char* const e = rest.data() + rest.size();
  std::array<double, N> v;
  for (std::size_t i = 0; i < N; ++i) {
    while (p != e && detail::is_json_ws(*p)) ++p;
    if (i > 0) {
      if (p == e || *p != ',') return false;
      ++p;
      while (p != e && detail::is_json_ws(*p)) ++p;
    }
    p = detail::short_f64_fast(p, e, v[i]);
    if (p == nullptr) return false;
  }
  while (p != e && detail::is_json_ws(*p)) ++p;
  if (p == e || *p != ']') return false;
  out = v;
  r.skip_bytes(static_cast<std::size_t>(p + 1 - rest.data()));
  return true;
}

template <class T, std::size_t N>
Status read_into(Reader& r, std::array<T, N>& out) {
  if constexpr (std::is_same_v<T, double> && N > 0) {
    if (read_short_f64_array(r, out)) return ok();
  }
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  if (c != '[') return err(r.invalid_type(array_length_text(N)));
  TOLMARK_RETURN_IF_ERROR(r.enter());
  bool first = true;
  for (std::size_t i = 0; i < N; ++i) {
    auto more = r.seq_next(first);
    TOLMARK_RETURN_IF_ERROR(more);
    if (!*more) {
      return fail_in_seq(r, ReadError{"invalid length " + std::to_string(i) + ", expected " +
                                          array_length_text(N),
                                      kUnplaced});
    }
    Status s = read_into(r, out[i]);
    if (!s.ok()) {
      s.error().prepend_index(i);
      return fail_in_seq(r, std::move(s).error());
    }
  }
  TOLMARK_RETURN_IF_ERROR(r.seq_end());
  r.leave();
  return ok();
}

// ---------------------------------------------------------------------------
// Field descriptions from member pointers.

namespace detail {
template <auto M>
struct member_traits;
template <class C, class V, V C::*M>
struct member_traits<M> {
  using record = C;
  using value = V;
};
}  // namespace detail

// A field read by the type's own reader.
template <auto M>
constexpr FieldDesc field(std::string_view name, bool required) {
  using C = typename detail::member_traits<M>::record;
  return FieldDesc{name,
                   required,
                   [](Reader& r, void* o) -> Status { return read_into(r, static_cast<C*>(o)->*M); },
                   nullptr,
                   nullptr,
                   name_word(name, 0),
                   name_word(name, 8)};
}

// A field read by `Fn(Reader&, V&)`.
template <auto M, auto Fn>
constexpr FieldDesc field_with(std::string_view name, bool required) {
  using C = typename detail::member_traits<M>::record;
  return FieldDesc{name,
                   required,
                   [](Reader& r, void* o) -> Status { return Fn(r, static_cast<C*>(o)->*M); },
                   nullptr,
                   nullptr,
                   name_word(name, 0),
                   name_word(name, 8)};
}

// An integer field of ground truth, read by `read_integral`.
template <auto M>
constexpr FieldDesc integral_field(std::string_view name, bool required) {
  using C = typename detail::member_traits<M>::record;
  return FieldDesc{name,
                   required,
                   [](Reader& r, void* o) -> Status { return read_integral(r, static_cast<C*>(o)->*M); },
                   nullptr,
                   nullptr,
                   name_word(name, 0),
                   name_word(name, 8)};
}

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// ---------------------------------------------------------------------------
// Whole documents and single values at a position.

// Reads `doc` as one T: whitespace may surround it, nothing else may follow.
template <class T>
tolmark::Result<T, JsonError> read_document(std::string_view doc, std::uint32_t depth = 0) {
  Reader r(doc, 0, depth);
  T out{};
  if (r.peek_ws() == -1) return err(r.to_json_error(r.eof_value()));
  Status s = read_into(r, out);
  TOLMARK_RETURN_IF_ERROR(s, r.to_json_error);
  if (r.peek_ws() != -1) return err(r.to_json_error(r.peek_error("trailing characters")));
  return out;
}

// Reads one T from byte `pos` of `doc` (leading whitespace skipped), not
// reading past `limit`, with `depth` containers open around it; `end` is set
// to the offset just after the value. Nothing after it is looked at.
template <class T>
tolmark::Result<T, JsonError> read_value_at(std::string_view doc, std::size_t pos,
                                            std::size_t limit, std::uint32_t depth,
                                            std::size_t& end) {
  Reader r(doc.substr(0, limit), pos, depth);
  T out{};
  if (r.peek_ws() == -1) return err(r.to_json_error(r.eof_value()));
  Status s = read_into(r, out);
  TOLMARK_RETURN_IF_ERROR(s, r.to_json_error);
  end = r.offset();
  return out;
}

}  // namespace tolmark::json
