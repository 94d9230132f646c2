#include "core/src/manifest/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "core/src/base/cancel.hpp"
#include "core/src/base/text.hpp"
#include "core/src/json/record.hpp"

namespace tolmark {

// A row object: "key" once (read as any value), every other member an axis,
// appended to `axes`. A row in any other form is a type error naming the
// record.
json::Status read_into(json::Reader& r, ManifestRow& out, std::vector<ManifestAxis>& axes) {
  int c = r.peek_ws();
  if (c == -1) return err(r.eof_value());
  if (c != '{') return err(r.invalid_type("a manifest row"));
  TOLMARK_RETURN_IF_ERROR(r.enter());
  bool first = true;
  bool key_seen = false;
  std::string scratch;
  const std::size_t begin = axes.size();
  for (;;) {
    std::string_view name;
    TOLMARK_ASSIGN_OR_RETURN(bool more, r.map_next_key(first, name, scratch));
    if (!more) break;
    if (name == "key") {
      if (key_seen) return json::fail_in_map(r, json::ReadError{"duplicate field `key`", json::kUnplaced});
      key_seen = true;
      TOLMARK_RETURN_IF_ERROR(r.map_colon());
      json::Status s = json::read_into(r, out.key);
      if (!s.ok()) return json::fail_in_map(r, std::move(s).error());
      continue;
    }
    std::string axis(name);
    TOLMARK_RETURN_IF_ERROR(r.map_colon());
    json::Value v;
    json::Status s = json::read_into(r, v);
    if (!s.ok()) return json::fail_in_map(r, std::move(s).error());
    json::sort_members(v);
    axes.emplace_back(std::move(axis), std::move(v));
  }
  r.bump();  // the closing brace
  r.leave();
  if (!key_seen) {
    json::ReadError e{"missing field `key`", json::kUnplaced};
    r.place(e);
    return err(std::move(e));
  }
  json::sort_members(out.key);
  // By name, the last of equal names kept.
  const auto row_begin = axes.begin() + static_cast<std::ptrdiff_t>(begin);
  std::stable_sort(row_begin, axes.end(),
                   [](const ManifestAxis& a, const ManifestAxis& b) { return a.first < b.first; });
  auto kept = row_begin;
  for (auto it = row_begin; it != axes.end(); ++it) {
    if (std::next(it) != axes.end() && std::next(it)->first == it->first) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  axes.erase(kept, axes.end());
  out.axes_begin = begin;
  out.axes_end = axes.size();
  return json::ok();
}

}  // namespace tolmark

namespace tolmark::json {

template <>
inline constexpr bool kIsRecord<ManifestDoc> = true;

namespace {

// The rows, their list sized from the first: grown by doubling, a list of
// millions of rows would be moved again and again while it is read (each
// move of it a long stretch without a look at a stop of the call).
// The rows and their axes get room for as many as the rest of the text can
// hold: a row has a brace of its own and takes 15 bytes at least
// ({"key":0,"a":0}), an axis a colon and 6 bytes (,"a":0). An estimate from
// the first row's length fell short of short rows, and the list grown past
// it moved millions of rows at once (half a second with no look at a stop).
void reserve_rows(std::string_view rest, ManifestRows& out) {
  std::size_t braces = 0, colons = 0;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t at = 0; at < rest.size(); at += kPiece) {
    throw_if_cancelled();
    const std::string_view piece = rest.substr(at, kPiece);
    for (const char c : piece) {
      braces += c == '{';
      colons += c == ':';
    }
  }
  out.rows.reserve(out.rows.size() + std::min(braces, rest.size() / 15 + 1));
  out.axes.reserve(out.axes.size() + std::min(colons, rest.size() / 6 + 1));
}

Status read_rows(Reader& r, ManifestRows& out) {
  return read_seq(r, [&](Reader& r) -> Status {
    TOLMARK_RETURN_IF_ERROR(tolmark::read_into(r, out.rows.emplace_back(), out.axes));
    if (out.rows.size() == 1) reserve_rows(r.rest(), out);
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
  std::string out;
  out.reserve(bytes.size() + 64);
  out += "{\"key_kind\":";
  append_json_string(out, doc.key_kind);
  out += ",\"manifest_version\":";
  append_json_string(out, doc.manifest_version);
  out += ",\"rows\":[";
  for (std::size_t i = 0; i < doc.rows.rows.size(); ++i) {
    if (i % 4096 == 4095) throw_if_cancelled();
    if (i) out.push_back(',');
    const ManifestRow& row = doc.rows.rows[i];
    out.push_back('{');
    bool first = true;
    bool key_written = false;
    auto member = [&](std::string_view name, const json::Value& v) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, name);
      out.push_back(':');
      append_canonical(out, v);
    };
    for (const auto& [name, value] : doc.rows.axes_of(row)) {
      if (!key_written && std::string_view(name) > "key") {
        member("key", row.key);
        key_written = true;
      }
      member(name, value);
    }
    if (!key_written) member("key", row.key);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

Result<ParsedManifest, EvalError> parse_manifest(
    std::string_view bytes, const ImageIdSet& known_image_ids,
    const std::unordered_set<std::string>& known_result_keys) {
  auto doc_r = read_manifest_doc(bytes);
  TOLMARK_RETURN_IF_ERROR(doc_r, EvalError::json);
  ManifestDoc doc = std::move(doc_r).value();

  if (doc.manifest_version != "1") {
    return err(EvalError::invalid_config("unsupported manifest_version " +
                                         quoted_form(doc.manifest_version) + "; expected " + quoted_form("1")));
  }
  ParsedManifest out;
  if (doc.key_kind == "image_id") {
    out.key_kind = ManifestKeyKind::ImageId;
  } else if (doc.key_kind == "result") {
    out.key_kind = ManifestKeyKind::Result;
  } else {
    return err(EvalError::invalid_config("unknown key_kind " + quoted_form(doc.key_kind) +
                                         "; expected \"image_id\" or \"result\""));
  }

  std::vector<std::string> reference;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < doc.rows.rows.size(); ++i) {
    // A look at a stop of the call every few thousand rows: a big manifest
    // holds tens of millions.
    if (i % 4096 == 4095) throw_if_cancelled();
    const ManifestRow& row = doc.rows.rows[i];
    const std::span<const ManifestAxis> axes = doc.rows.axes_of(row);
    if (row.key.is_null()) return err(row_error(i, "missing `key` column"));
    if (axes.empty()) return err(row_error(i, "row has no axis columns beyond `key`"));
    names.clear();
    for (const auto& [name, value] : axes) names.push_back(name);
    if (i == 0) {
      for (const std::string& name : names) {
        if (name.find("::") != std::string::npos) {
          return err(EvalError::invalid_config("manifest axis " + quoted_form(name) +
                                               " contains the reserved separator " + quoted_form("::") +
                                               "; rename the column"));
        }
      }
      reference = names;
    } else if (names != reference) {
      return err(EvalError::invalid_config("row " + std::to_string(i) + " axes " +
                                           list_form(names) + " differ from first row " +
                                           list_form(reference) +
                                           "; tolmark rejects ragged manifests"));
    }

    if (out.key_kind == ManifestKeyKind::ImageId) {
      std::int64_t id = 0;
      if (const std::int64_t* v = row.key.as_i64()) {
        id = *v;
      } else if (const std::uint64_t* u = row.key.as_u64();
                 u != nullptr && *u <= static_cast<std::uint64_t>(
                                           std::numeric_limits<std::int64_t>::max())) {
        id = static_cast<std::int64_t>(*u);
      } else if (const std::string* s = row.key.as_string()) {
        if (!parse_id_text(*s, id))
          return err(row_error(i, "image_id key " + quoted_form(*s) + " is not an integer"));
      } else {
        return err(row_error(i, "image_id key must be an integer; got " + value_form(row.key)));
      }
      if (!known_image_ids.contains(id)) {
        out.missing_keys.push_back(std::to_string(id));
        continue;
      }
      for (const auto& [name, value] : axes) {
        auto text = parse_axis_value(value);
        if (!text.ok()) {
          return err(EvalError::invalid_config("row " + std::to_string(i) + " axis " +
                                               quoted_form(name) + ": " + std::move(text).error()));
        }
        out.by_axis[name][std::move(text).value()].insert(id);
      }
    } else {
      const std::string* key = row.key.as_string();
      if (key == nullptr) {
        return err(row_error(i, "result-keyed manifest needs a string key; got " +
                                    value_form(row.key)));
      }
      if (!known_result_keys.contains(*key)) {
        out.missing_keys.push_back(*key);
        continue;
      }
      std::unordered_map<std::string, std::string> values;
      for (const auto& [name, value] : axes) {
        auto text = parse_axis_value(value);
        if (!text.ok()) {
          return err(EvalError::invalid_config("row " + std::to_string(i) + " axis " +
                                               quoted_form(name) + ": " + std::move(text).error()));
        }
        values.insert_or_assign(name, std::move(text).value());
      }
      out.by_result_key.insert_or_assign(*key, std::move(values));
    }
  }
  return out;
}

}  // namespace tolmark
