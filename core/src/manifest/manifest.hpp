// The manifest document: rows that assign keys (image ids, or result-record
// keys) a string value on every axis column, read and checked, then indexed
// by axis and value against the keys the caller knows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/json/json_error.hpp"
#include "core/src/json/reader.hpp"

namespace tolmark {

enum class ManifestKeyKind : std::uint8_t { ImageId = 0, Result = 1 };

// One axis member of a row: its name and value.
using ManifestAxis = std::pair<std::string, json::Value>;

// One row as read: the key (any JSON value) and its other members, the
// axes, which are axes[axes_begin, axes_end) of the document's rows.
struct ManifestRow {
  json::Value key;
  std::size_t axes_begin = 0;
  std::size_t axes_end = 0;
};

// The rows and, in one list, the axes of every row, each row's by name in
// byte order (a name given twice keeps its later value). A row holds no
// memory of its own: a read stopped part way frees millions of rows at
// once, where a map a row took a third of a second to free.
struct ManifestRows {
  std::vector<ManifestRow> rows;
  std::vector<ManifestAxis> axes;

  std::span<const ManifestAxis> axes_of(const ManifestRow& row) const {
    return std::span<const ManifestAxis>(axes).subspan(row.axes_begin, row.axes_end - row.axes_begin);
  }
};

struct ManifestDoc {
  std::string manifest_version;
  std::string key_kind;
  ManifestRows rows;
};

using ImageIdSet = std::unordered_set<std::int64_t, IdHash>;
using AxisValueIds = std::unordered_map<std::string, ImageIdSet>;

struct ParsedManifest {
  // Keys of rows that match no known key, in row order, repeats kept.
  std::vector<std::string> missing_keys;
  // Axis name -> value -> image ids (image-id manifests, known ids only).
  std::unordered_map<std::string, AxisValueIds> by_axis;
  // Result key -> axis name -> value (result manifests, known keys only).
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> by_result_key;
  ManifestKeyKind key_kind = ManifestKeyKind::ImageId;
};

// Reads the document into its records (every fault a JSON error with its
// line and column).
Result<ManifestDoc, JsonError> read_manifest_doc(std::string_view bytes);

// The canonical manifest JSON of the document in `bytes` (read as
// read_manifest_doc reads it): compact, members in byte order of their names
// ("key_kind", "manifest_version", "rows"; `key` in its sorted place within
// a row; of equal names the later kept), every value as read (an integer as
// an integer, a number with a fraction or exponent as a shortest round-trip
// decimal that stays a fraction), strings by append_json_string. The Arrow
// route writes this form, so its documents come back byte for byte; any
// document reads back as the same records.
Result<std::string, JsonError> canonical_manifest_json(std::string_view bytes);

Result<ParsedManifest, EvalError> parse_manifest(
    std::string_view bytes, const ImageIdSet& known_image_ids,
    const std::unordered_set<std::string>& known_result_keys);

// An axis value's text, or why it is not a string.
Result<std::string, std::string> parse_axis_value(const json::Value& v);

// Renderings used in messages about user-supplied names and values.
// Quoted form: "a\"b", escapes for control, non-printable and combining
// characters.
std::string quoted_form(std::string_view s);
// ["a", "b"]: quoted names, in the order given.
std::string list_form(std::span<const std::string> names);
// Null, Bool(true), Number(1.5), String("x"), Array [..], Object {..}.
std::string value_form(const json::Value& v);
void append_value_form(std::string& out, const json::Value& v);
// A double as the value form prints it: shortest round-trip digits, "1.0",
// "1e20", "1.5e-7".
void append_json_f64(std::string& out, double v);

}  // namespace tolmark
