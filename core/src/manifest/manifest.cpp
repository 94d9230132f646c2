#include "core/src/manifest/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/src/base/cancel.hpp"
#include "core/src/base/text.hpp"
#include "core/src/json/record.hpp"

namespace tolmark {

namespace {

using Rows = ManifestRows;

// Reads the rows of one document into `Rows`: each axis name interned once
// (a row's names are looked for first where the row before had them), each
// plain string left where it lies in the document.
class RowReader {
 public:
  RowReader(json::Reader& r, Rows& out) : out_(out) {
    out.text = r.rest().data() - r.offset();
    for (std::size_t i = 0; i < out.names.size(); ++i) ids_.emplace(out.names[i], static_cast<std::uint32_t>(i));
  }

  // A row object: "key" once (read as any value), every other member an
  // axis. A row in any other form is a type error naming the record.
  json::Status row(json::Reader& r);

 private:
  std::uint32_t name_id(std::string_view name, std::size_t pos);
  // The value of "key": a string, an integer of 64 bits, or any other value.
  json::Status key(json::Reader& r, Rows::Row& row);
  // A string at the reader: its place in the document or in `decoded`, or
  // (of 2^32 - 1 bytes or more) its index in `others` with `size` kOther.
  json::Status text(json::Reader& r, std::uint64_t& at, std::uint32_t& size);
  // Any other value, read whole, members sorted.
  json::Status other(json::Reader& r, std::uint64_t& at);
  void append_sorted();

  Rows& out_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::uint32_t> last_;  // the names rows had at each place, in the order read
  std::vector<Rows::Axis> row_axes_;
  std::vector<std::uint32_t> raw_;    // the names of the last row sorted, as read
  std::vector<std::uint32_t> order_;  // where its sorted axes were among them
  std::string scratch_;
};

std::uint32_t RowReader::name_id(std::string_view name, std::size_t pos) {
  if (pos < last_.size() && out_.names[last_[pos]] == name) return last_[pos];
  auto [it, added] = ids_.try_emplace(std::string(name), static_cast<std::uint32_t>(out_.names.size()));
  if (added) out_.names.emplace_back(name);
  if (pos >= last_.size()) last_.resize(pos + 1);
  last_[pos] = it->second;
  return it->second;
}

json::Status RowReader::text(json::Reader& r, std::uint64_t& at, std::uint32_t& size) {
  std::string_view s;
  if (!r.plain_string(s)) {
    TOLMARK_ASSIGN_OR_RETURN(s, r.string(scratch_));
  }
  if (s.size() >= Rows::kOther) {
    json::Value v;
    v.v = std::string(s);
    at = out_.others.size();
    out_.others.push_back(std::move(v));
    size = Rows::kOther;
    return json::ok();
  }
  size = static_cast<std::uint32_t>(s.size());
  if (!s.empty() && s.data() == scratch_.data()) {
    at = out_.decoded.size() | Rows::kDecoded;
    out_.decoded.append(s);
  } else {
    at = static_cast<std::uint64_t>(s.data() - out_.text);
  }
  return json::ok();
}

json::Status RowReader::other(json::Reader& r, std::uint64_t& at) {
  json::Value v;
  TOLMARK_RETURN_IF_ERROR(json::read_into(r, v));
  json::sort_members(v);
  at = out_.others.size();
  out_.others.push_back(std::move(v));
  return json::ok();
}

// The row's axes by name in byte order, stable, the last of equal names
// kept, appended to the rows' list. Rows of one document mostly give their
// names in one order: the order found for a sequence of names is kept and
// used again while the next rows repeat it.
void RowReader::append_sorted() {
  const auto& v = row_axes_;
  bool same = v.size() == raw_.size();
  for (std::size_t i = 0; same && i < v.size(); ++i) same = v[i].name == raw_[i];
  if (!same) {
    raw_.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) raw_[i] = v[i].name;
    order_.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t x, std::uint32_t y) {
      return raw_[x] != raw_[y] && out_.names[raw_[x]] < out_.names[raw_[y]];
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i + 1 < order_.size() && raw_[order_[i + 1]] == raw_[order_[i]]) continue;
      order_[kept++] = order_[i];
    }
    order_.resize(kept);
  }
  for (const std::uint32_t i : order_) out_.axes.push_back(v[i]);
}

json::Status RowReader::key(json::Reader& r, Rows::Row& row) {
  const int c = r.peek_ws();
  if (c == '"') {
    TOLMARK_RETURN_IF_ERROR(text(r, row.key_at, row.key_size));
    row.key_kind = row.key_size == Rows::kOther ? Rows::KeyKind::Other : Rows::KeyKind::Text;
    return json::ok();
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    // The short literals first, as number() reads them: a negative one as
    // I64 ("-0" too), any other as U64.
    std::int64_t i = 0;
    if (c == '-' ? r.short_i64(i) : r.short_u64(row.key_at)) {
      row.key_kind = c == '-' ? Rows::KeyKind::I64 : Rows::KeyKind::U64;
      if (c == '-') row.key_at = static_cast<std::uint64_t>(i);
      return json::ok();
    }
    const json::Reader::Mark mark = r.mark();
    TOLMARK_ASSIGN_OR_RETURN(const json::Number n, r.number());
    if (n.kind == json::Number::Kind::U64) {
      row.key_kind = Rows::KeyKind::U64;
      row.key_at = n.u;
      return json::ok();
    }
    if (n.kind == json::Number::Kind::I64) {
      row.key_kind = Rows::KeyKind::I64;
      row.key_at = static_cast<std::uint64_t>(n.i);
      return json::ok();
    }
    // A fraction, an exponent or past 64 bits: read again as any value.
    r.reset(mark);
  }
  row.key_kind = Rows::KeyKind::Other;
  return other(r, row.key_at);
}

json::Status RowReader::row(json::Reader& r) {
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  if (c != '{') return err(r.invalid_type("a manifest row"));
  TOLMARK_RETURN_IF_ERROR(r.enter());
  bool first = true;
  bool key_seen = false;
  Rows::Row row;
  row.axes_begin = out_.axes.size();
  row_axes_.clear();
  std::string name_scratch;
  for (std::size_t pos = 0;; ++pos) {
    std::string_view name;
    TOLMARK_ASSIGN_OR_RETURN(bool more, r.map_next_key(first, name, name_scratch));
    if (!more) break;
    if (name == "key") {
      if (key_seen) return json::fail_in_map(r, json::ReadError{"duplicate field `key`", json::kUnplaced});
      key_seen = true;
      TOLMARK_RETURN_IF_ERROR(r.map_colon());
      json::Status s = key(r, row);
      if (!s.ok()) return json::fail_in_map(r, std::move(s).error());
      continue;
    }
    Rows::Axis axis;
    axis.name = name_id(name, pos);
    TOLMARK_RETURN_IF_ERROR(r.map_colon());
    json::Status s = json::ok();
    if (r.peek_ws() == '"') {
      s = text(r, axis.at, axis.size);
    } else {
      axis.size = Rows::kOther;
      s = other(r, axis.at);
    }
    if (!s.ok()) return json::fail_in_map(r, std::move(s).error());
    row_axes_.push_back(axis);
  }
  r.bump();  // the closing brace
  r.leave();
  if (!key_seen) {
    json::ReadError e{"missing field `key`", json::kUnplaced};
    r.place(e);
    return err(std::move(e));
  }
  append_sorted();
  out_.rows.push_back(row);
  return json::ok();
}

}  // namespace

json::Value ManifestRows::value_of(const Axis& a) const {
  if (a.size == kOther) return others[a.at];
  json::Value v;
  v.v = std::string(text_of(a));
  return v;
}

json::Value ManifestRows::key_of(std::size_t i) const {
  const Row& row = rows[i];
  json::Value v;
  switch (row.key_kind) {
    case KeyKind::Text:
      v.v = std::string(text_at(row.key_at, row.key_size));
      break;
    case KeyKind::U64:
      v.v = row.key_at;
      break;
    case KeyKind::I64:
      v.v = static_cast<std::int64_t>(row.key_at);
      break;
    case KeyKind::Other:
      return others[row.key_at];
  }
  return v;
}

std::vector<ManifestAxis> ManifestRows::materialized_axes(std::size_t i) const {
  std::vector<ManifestAxis> out;
  for (const Axis& a : axes_of(i)) out.emplace_back(name_of(a), value_of(a));
  return out;
}

}  // namespace tolmark

namespace tolmark::json {

template <>
inline constexpr bool kIsRecord<ManifestDoc> = true;

namespace {

// The counts of '{' and ':' in `s`, 16 bytes a step.
void count_braces_colons(std::string_view s, std::size_t& braces, std::size_t& colons) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8('{');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i zero = _mm_setzero_si128();
  while (s.size() - i >= 16) {
    // Byte counters, added up before they can wrap (255 steps).
    __m128i nb = zero, nc = zero;
    const std::size_t steps = std::min<std::size_t>((s.size() - i) / 16, 255);
    for (std::size_t k = 0; k < steps; ++k, i += 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      nb = _mm_sub_epi8(nb, _mm_cmpeq_epi8(w, open));
      nc = _mm_sub_epi8(nc, _mm_cmpeq_epi8(w, colon));
    }
    const __m128i sb = _mm_sad_epu8(nb, zero), sc = _mm_sad_epu8(nc, zero);
    braces += static_cast<std::size_t>(_mm_cvtsi128_si64(sb)) +
              static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sb, sb)));
    colons += static_cast<std::size_t>(_mm_cvtsi128_si64(sc)) +
              static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sc, sc)));
  }
#endif
  for (; i < s.size(); ++i) {
    braces += s[i] == '{';
    colons += s[i] == ':';
  }
}

// The rows and their axes get room for as many as the rest of the text can
// hold: a row has a brace of its own and takes 15 bytes at least
// ({"key":0,"a":0}), an axis a colon and 6 bytes (,"a":0). An estimate from
// the first row's length fell short of short rows, and the list grown past
// it moved millions of rows at once; room reserved and never used is never
// touched, so it takes no memory.
void room_for_rows(std::string_view rest, std::size_t& rows, std::size_t& axes) {
  std::size_t braces = 0, colons = 0;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t at = 0; at < rest.size(); at += kPiece) {
    throw_if_cancelled();
    count_braces_colons(rest.substr(at, kPiece), braces, colons);
  }
  rows = std::min(braces, rest.size() / 15 + 1);
  axes = std::min(colons, rest.size() / 6 + 1);
}

Status read_rows(Reader& r, ManifestRows& out) {
  RowReader rows(r, out);
  std::size_t i = 0;
  return read_seq(r, [&](Reader& r) -> Status {
    TOLMARK_RETURN_IF_ERROR(rows.row(r));
    std::size_t more_rows = 0, more_axes = 0;
    if (i == 0) room_for_rows(r.rest(), more_rows, more_axes);
    if (out.sink == nullptr) {
      if (i++ == 0) {
        out.rows.reserve(out.rows.size() + more_rows);
        out.axes.reserve(out.axes.size() + more_axes);
      }
      return ok();
    }
    if (i == 0) out.sink->reserve(more_rows, more_axes);
    out.sink->row(out, i++);
    out.rows.clear();
    out.axes.clear();
    out.others.clear();
    out.decoded.clear();
    return ok();
  });
}

const FieldDesc kManifestDocFields[] = {
    field<&ManifestDoc::manifest_version>("manifest_version", kRequired),
    field<&ManifestDoc::key_kind>("key_kind", kRequired),
    field_with<&ManifestDoc::rows, read_rows>("rows", kRequired),
};
}  // namespace

template <>
const RecordDesc& record_desc<ManifestDoc>() {
  static const RecordDesc d{"a manifest document", "a manifest document with 3 elements",
                            kManifestDocFields};
  return d;
}

}  // namespace tolmark::json

namespace tolmark {

namespace {

// Decimal integer text: one optional sign, then ASCII digits only.
bool parse_id_text(std::string_view s, std::int64_t& out) {
  std::size_t k = 0;
  bool neg = false;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) neg = s[k++] == '-';
  if (k == s.size()) return false;
  // Magnitude up to 2^63 (for the most negative id).
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t mag = 0;
  for (; k < s.size(); ++k) {
    const char c = s[k];
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (mag > (kLimit - d) / 10) return false;
    mag = mag * 10 + d;
  }
  if (neg) {
    out = mag == kLimit ? std::numeric_limits<std::int64_t>::min()
                        : -static_cast<std::int64_t>(mag);
    return true;
  }
  if (mag >= kLimit) return false;
  out = static_cast<std::int64_t>(mag);
  return true;
}

EvalError row_error(std::size_t i, const std::string& msg) {
  return EvalError::invalid_config("row " + std::to_string(i) + ": " + msg);
}

}  // namespace

std::string quoted_form(std::string_view s) { return debug_quoted(s); }

std::string list_form(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted_form(names[i]);
  }
  out += "]";
  return out;
}

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int e10 = 0;
  std::string_view ex = sci.substr(e_pos + 1);
  if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), e10);
  const long n = static_cast<long>(digits.size());
  const long kk = static_cast<long>(e10) + 1;  // 10^(kk-1) <= |v| < 10^kk
  const long k = kk - n;                        // |v| = digits × 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void append_value_form(std::string& out, const json::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "Null"; }
    void operator()(bool b) { out += b ? "Bool(true)" : "Bool(false)"; }
    void operator()(std::uint64_t u) { out += "Number(" + std::to_string(u) + ")"; }
    void operator()(std::int64_t i) { out += "Number(" + std::to_string(i) + ")"; }
    void operator()(double d) {
      out += "Number(";
      append_json_f64(out, d);
      out += ")";
    }
    void operator()(const std::string& s) { out += "String(" + quoted_form(s) + ")"; }
    void operator()(const json::Array& a) {
      out += "Array [";
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        append_value_form(out, a[i]);
      }
      out += "]";
    }
    void operator()(const json::Object& o) {
      // Members in name order, the last of equal names kept, whatever the
      // value's own order.
      json::Value sorted{o};
      json::sort_members(sorted);
      const json::Object& m = *sorted.as_object();
      out += "Object {";
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        out += quoted_form(m[i].first);
        out += ": ";
        append_value_form(out, m[i].second);
      }
      out += "}";
    }
  };
  std::visit(Visitor{out}, v.v);
}

std::string value_form(const json::Value& v) {
  std::string s;
  append_value_form(s, v);
  return s;
}

Result<std::string, std::string> parse_axis_value(const json::Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (v.as_bool()) return err(std::string("axis values must be strings; got a JSON boolean"));
  if (v.as_u64() || v.as_i64() || v.as_f64())
    return err(std::string("axis values must be strings; numeric slicing is the Breakdown axis"));
  return err("axis values must be strings; got " + value_form(v));
}

Result<ManifestDoc, JsonError> read_manifest_doc(std::string_view bytes) {
  return json::read_document<ManifestDoc>(bytes);
}

namespace {

void append_canonical(std::string& out, const json::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) { out += std::to_string(u); }
    // Only "-0" reads as a signed integer that is not negative.
    void operator()(std::int64_t i) { out += i == 0 ? "-0" : std::to_string(i); }
    void operator()(double d) {
      // Read numbers are finite (the reader refuses a literal past the
      // double range); a form without a fraction or exponent gets ".0" so
      // that it reads back as a double, not an integer.
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      out += text;
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
    void operator()(const std::string& s) { append_json_string(out, s); }
    void operator()(const json::Array& a) {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        append_canonical(out, a[i]);
      }
      out.push_back(']');
    }
    // Members as sort_members left them: in name order, each name once.
    void operator()(const json::Object& o) {
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, o[i].first);
        out.push_back(':');
        append_canonical(out, o[i].second);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, v.v);
}

}  // namespace

Result<std::string, JsonError> canonical_manifest_json(std::string_view bytes) {
  TOLMARK_ASSIGN_OR_RETURN(ManifestDoc doc, read_manifest_doc(bytes));
  const ManifestRows& rows = doc.rows;
  std::string out;
  out.reserve(bytes.size() + 64);
  out += "{\"key_kind\":";
  append_json_string(out, doc.key_kind);
  out += ",\"manifest_version\":";
  append_json_string(out, doc.manifest_version);
  out += ",\"rows\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 4096 == 4095) throw_if_cancelled();
    if (i) out.push_back(',');
    const ManifestRows::Row& row = rows.rows[i];
    out.push_back('{');
    bool first = true;
    bool key_written = false;
    auto name = [&](std::string_view name) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, name);
      out.push_back(':');
    };
    auto key = [&] {
      name("key");
      switch (row.key_kind) {
        case ManifestRows::KeyKind::Text:
          append_json_string(out, rows.text_at(row.key_at, row.key_size));
          break;
        case ManifestRows::KeyKind::U64:
          out += std::to_string(row.key_at);
          break;
        case ManifestRows::KeyKind::I64: {
          // Only "-0" reads as a signed integer that is not negative.
          const auto v = static_cast<std::int64_t>(row.key_at);
          out += v == 0 ? "-0" : std::to_string(v);
          break;
        }
        case ManifestRows::KeyKind::Other:
          append_canonical(out, rows.others[row.key_at]);
          break;
      }
      key_written = true;
    };
    for (const ManifestRows::Axis& a : rows.axes_of(i)) {
      const std::string& axis = rows.name_of(a);
      if (!key_written && std::string_view(axis) > "key") key();
      name(axis);
      if (rows.is_text(a)) {
        append_json_string(out, rows.text_of(a));
      } else {
        append_canonical(out, rows.others[a.at]);
      }
    }
    if (!key_written) key();
    out.push_back('}');
  }
  out += "]}";
  return out;
}

namespace {

using Axis = ManifestRows::Axis;
using KeyKind = ManifestRows::KeyKind;

// The document's version and key kind checked.
Status<EvalError> check_header(const ManifestDoc& doc, ManifestKeyKind& kind) {
  if (doc.manifest_version != "1") {
    return err(EvalError::invalid_config("unsupported manifest_version " +
                                         quoted_form(doc.manifest_version) + "; expected " + quoted_form("1")));
  }
  if (doc.key_kind == "image_id") {
    kind = ManifestKeyKind::ImageId;
  } else if (doc.key_kind == "result") {
    kind = ManifestKeyKind::Result;
  } else {
    return err(EvalError::invalid_config("unknown key_kind " + quoted_form(doc.key_kind) +
                                         "; expected \"image_id\" or \"result\""));
  }
  return Unit{};
}

// The document read, its version and key kind checked.
Result<ManifestDoc, EvalError> read_checked(std::string_view bytes, ManifestKeyKind& kind) {
  auto doc_r = read_manifest_doc(bytes);
  TOLMARK_RETURN_IF_ERROR(doc_r, EvalError::json);
  ManifestDoc doc = std::move(doc_r).value();
  TOLMARK_RETURN_IF_ERROR(check_header(doc, kind));
  return doc;
}

// What every row must be, whatever keys are known: a key, an axis at least,
// and the first row's axis names (interned: equal names, equal ids). Row `i`
// of the document is `rows.rows[at]`.
class RowShape {
 public:
  Status<EvalError> check(const ManifestRows& rows, std::size_t at, std::size_t i) {
    const ManifestRows::Row& row = rows.rows[at];
    const std::span<const Axis> axes = rows.axes_of(at);
    if (row.key_kind == KeyKind::Other && rows.others[row.key_at].is_null())
      return err(row_error(i, "missing `key` column"));
    if (axes.empty()) return err(row_error(i, "row has no axis columns beyond `key`"));
    if (i == 0) {
      for (const Axis& a : axes) {
        const std::string& name = rows.name_of(a);
        if (name.find("::") != std::string::npos) {
          return err(EvalError::invalid_config("manifest axis " + quoted_form(name) +
                                               " contains the reserved separator " + quoted_form("::") +
                                               "; rename the column"));
        }
        reference_.push_back(a.name);
      }
    } else if (axes.size() != reference_.size() ||
               !std::equal(axes.begin(), axes.end(), reference_.begin(),
                           [](const Axis& a, std::uint32_t name) { return a.name == name; })) {
      std::vector<std::string> names, first;
      for (const Axis& a : axes) names.push_back(rows.name_of(a));
      for (const std::uint32_t name : reference_) first.push_back(rows.names[name]);
      return err(EvalError::invalid_config("row " + std::to_string(i) + " axes " + list_form(names) +
                                           " differ from first row " + list_form(first) +
                                           "; tolmark rejects ragged manifests"));
    }
    return Unit{};
  }

 private:
  std::vector<std::uint32_t> reference_;
};

// The image id of row `i`, `rows.rows[at]`, or why its key is none.
Result<std::int64_t, EvalError> image_id_of(const ManifestRows& rows, std::size_t at, std::size_t i) {
  const ManifestRows::Row& row = rows.rows[at];
  std::int64_t id = 0;
  std::string_view text;
  switch (row.key_kind) {
    case KeyKind::I64:
      return static_cast<std::int64_t>(row.key_at);
    case KeyKind::U64:
      if (row.key_at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(row.key_at);
      return err(row_error(i, "image_id key must be an integer; got " + value_form(rows.key_of(at))));
    case KeyKind::Text:
      text = rows.text_at(row.key_at, row.key_size);
      break;
    case KeyKind::Other: {
      const std::string* s = rows.others[row.key_at].as_string();
      if (s == nullptr)
        return err(row_error(i, "image_id key must be an integer; got " + value_form(rows.key_of(at))));
      text = *s;
      break;
    }
  }
  if (!parse_id_text(text, id)) return err(row_error(i, "image_id key " + quoted_form(text) + " is not an integer"));
  return id;
}

// The result key of row `i`, `rows.rows[at]`, or why its key is none.
Result<std::string_view, EvalError> result_key_of(const ManifestRows& rows, std::size_t at, std::size_t i) {
  const ManifestRows::Row& row = rows.rows[at];
  if (row.key_kind == KeyKind::Text) return rows.text_at(row.key_at, row.key_size);
  if (row.key_kind == KeyKind::Other) {
    if (const std::string* s = rows.others[row.key_at].as_string()) return std::string_view(*s);
  }
  return err(row_error(i, "result-keyed manifest needs a string key; got " + value_form(rows.key_of(at))));
}

// An axis value's text, or why it is refused (the value is no string).
std::string_view axis_text(const ManifestRows& rows, const Axis& a, std::string& why) {
  if (rows.is_text(a)) return rows.text_of(a);
  const json::Value& v = rows.others[a.at];
  if (const std::string* s = v.as_string()) return *s;
  why = parse_axis_value(v).error();
  return {};
}

EvalError axis_error(const ManifestRows& rows, std::size_t i, const Axis& a, std::string why) {
  return EvalError::invalid_config("row " + std::to_string(i) + " axis " + quoted_form(rows.name_of(a)) + ": " +
                                   std::move(why));
}

}  // namespace

Result<ParsedManifest, EvalError> parse_manifest(
    std::string_view bytes, const ImageIdSet& known_image_ids,
    const std::unordered_set<std::string>& known_result_keys) {
  ParsedManifest out;
  TOLMARK_ASSIGN_OR_RETURN(const ManifestDoc doc, read_checked(bytes, out.key_kind));
  const ManifestRows& rows = doc.rows;
  RowShape shape;
  // The value maps of the first row's axes, looked up once for all rows.
  std::vector<AxisValueIds*> value_ids;
  std::string why;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A look at a stop of the call every few thousand rows: a big manifest
    // holds tens of millions.
    if (i % 4096 == 4095) throw_if_cancelled();
    TOLMARK_RETURN_IF_ERROR(shape.check(rows, i, i));
    const std::span<const Axis> axes = rows.axes_of(i);
    if (out.key_kind == ManifestKeyKind::ImageId) {
      TOLMARK_ASSIGN_OR_RETURN(const std::int64_t id, image_id_of(rows, i, i));
      if (!known_image_ids.contains(id)) {
        out.missing_keys.push_back(std::to_string(id));
        continue;
      }
      if (value_ids.empty()) {
        for (const Axis& a : axes) value_ids.push_back(&out.by_axis[rows.name_of(a)]);
      }
      for (std::size_t j = 0; j < axes.size(); ++j) {
        const std::string_view text = axis_text(rows, axes[j], why);
        if (!why.empty()) return err(axis_error(rows, i, axes[j], std::move(why)));
        (*value_ids[j])[std::string(text)].insert(id);
      }
    } else {
      TOLMARK_ASSIGN_OR_RETURN(const std::string_view key_text, result_key_of(rows, i, i));
      std::string key(key_text);
      if (!known_result_keys.contains(key)) {
        out.missing_keys.push_back(std::move(key));
        continue;
      }
      std::unordered_map<std::string, std::string> values;
      for (const Axis& a : axes) {
        const std::string_view text = axis_text(rows, a, why);
        if (!why.empty()) return err(axis_error(rows, i, a, std::move(why)));
        values.insert_or_assign(rows.name_of(a), std::string(text));
      }
      out.by_result_key.insert_or_assign(std::move(key), std::move(values));
    }
  }
  return out;
}

namespace {

// Texts looked up by their view, without a string made for each.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextIds = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

}  // namespace

namespace {

// The rows of an image-id index, taken as they are read, with the first
// refusal of a row under each key kind: the document may give its key kind
// after its rows, and a row refused under one kind may pass under the other.
class IndexSink final : public ManifestRows::Sink {
 public:
  void reserve(std::size_t rows, std::size_t axes) override {
    out_.ids.reserve(rows + 1);
    out_.cells.reserve(axes + out_.cells.size());
  }

  void row(const ManifestRows& rows, std::size_t i) override {
    if (i % 4096 == 4095) throw_if_cancelled();
    if (image_error_ && result_error_) return;
    Status<EvalError> shape = shape_.check(rows, 0, i);
    if (!shape.ok()) {
      if (!result_error_) result_error_ = shape.error();
      if (!image_error_) image_error_ = std::move(shape).error();
      return;
    }
    if (!result_error_) {
      auto key = result_key_of(rows, 0, i);
      if (!key.ok()) result_error_ = std::move(key).error();
    }
    if (image_error_) return;
    auto id = image_id_of(rows, 0, i);
    if (!id.ok()) {
      image_error_ = std::move(id).error();
      return;
    }
    add(rows, *id);
  }

  // The index of the document read, or the first refusal of its rows.
  Result<ManifestIndex, EvalError> finish(ManifestKeyKind kind) && {
    if (kind == ManifestKeyKind::Result) {
      if (result_error_) return err(std::move(*result_error_));
      ManifestIndex out;
      out.key_kind = kind;
      return out;
    }
    if (image_error_) return err(std::move(*image_error_));
    out_.values.resize(out_.axes.size());
    for (std::size_t j = 0; j < out_.axes.size(); ++j) {
      out_.values[j].resize(counts_[j]);
      for (TextIds* ids : {&texts_[j], &refusals_[j]}) {
        const bool refused = ids == &refusals_[j];
        while (!ids->empty()) {
          auto node = ids->extract(ids->begin());
          out_.values[j][node.mapped()] = ManifestIndex::Value{std::move(node.key()), refused};
        }
      }
    }
    return std::move(out_);
  }

 private:
  void add(const ManifestRows& rows, std::int64_t id) {
    const std::span<const Axis> axes = rows.axes_of(0);
    if (out_.ids.empty()) {
      for (const Axis& a : axes) out_.axes.push_back(rows.name_of(a));
      texts_.resize(axes.size());
      refusals_.resize(axes.size());
      counts_.assign(axes.size(), 0);
    }
    out_.ids.push_back(id);
    for (std::size_t j = 0; j < axes.size(); ++j) {
      why_.clear();
      const std::string_view text = axis_text(rows, axes[j], why_);
      // Of each axis, its values and, apart, the refusals of its other values.
      TextIds& ids = why_.empty() ? texts_[j] : refusals_[j];
      const std::string_view entry = why_.empty() ? text : std::string_view(why_);
      auto it = ids.find(entry);
      if (it == ids.end()) {
        if (counts_[j] == std::numeric_limits<std::uint32_t>::max()) {
          image_error_ = EvalError::invalid_config("manifest axis " + quoted_form(out_.axes[j]) + " has more than " +
                                                   std::to_string(counts_[j]) + " distinct values");
          return;
        }
        it = ids.emplace(std::string(entry), counts_[j]++).first;
      }
      out_.cells.push_back(it->second);
    }
  }

  ManifestIndex out_;
  RowShape shape_;
  std::optional<EvalError> image_error_, result_error_;
  std::vector<TextIds> texts_, refusals_;
  std::vector<std::uint32_t> counts_;
  std::string why_;
};

}  // namespace

// The document read as read_manifest_doc reads it, its rows handed to the
// index as they come: no row list is kept (it took 24 bytes a row and 16 an
// axis, more than the index and about as much as the text).
Result<ManifestIndex, EvalError> index_manifest(std::string_view bytes) {
  IndexSink sink;
  ManifestDoc doc;
  doc.rows.sink = &sink;
  json::Reader r(bytes);
  if (r.peek_ws() == -1) return err(EvalError::json(r.to_json_error(r.eof_value())));
  json::Status s = json::read_into(r, doc);
  if (!s.ok()) return err(EvalError::json(r.to_json_error(std::move(s).error())));
  if (r.peek_ws() != -1) return err(EvalError::json(r.to_json_error(r.peek_error("trailing characters"))));
  ManifestKeyKind kind = ManifestKeyKind::ImageId;
  TOLMARK_RETURN_IF_ERROR(check_header(doc, kind));
  return std::move(sink).finish(kind);
}

}  // namespace tolmark
