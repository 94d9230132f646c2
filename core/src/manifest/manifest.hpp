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

// One axis member of a row as materialized: its name and value.
using ManifestAxis = std::pair<std::string, json::Value>;

enum class ManifestKeyForm : std::uint8_t { Text, U64, I64, Other };

// One row as read: its key, and where its axes begin among the rows' axes
// (they end where the next row's begin).
struct ManifestRow {
  std::uint64_t key_at = 0;  // a text's place, the integer's bits, or its index in `others`
  std::uint32_t key_size = 0;
  ManifestKeyForm key_kind = ManifestKeyForm::Other;
  std::uint64_t axes_begin = 0;
};

// The rows of a manifest document, 24 bytes a row and 16 an axis, with no
// heap block of their own: a string value is its place in the document (or,
// when it had escapes, in `decoded`), an axis name an index into `names`,
// any other value an index into `others`. Millions of rows read and freed in
// a few large blocks (as generic values, a row and an axis had taken 56 and
// 72 bytes, and a heap block for each text past 15 bytes). The text of the
// document must outlive the rows.
struct ManifestRows {
  // Where a string lies: in the document, or (top bit set) in `decoded`.
  static constexpr std::uint64_t kDecoded = std::uint64_t{1} << 63;
  // An axis value that is not a string of fewer than 2^32 - 1 bytes: `at`
  // is its index in `others`.
  static constexpr std::uint32_t kOther = UINT32_MAX;

  using KeyKind = ManifestKeyForm;
  using Row = ManifestRow;
  // Of one row, by name in byte order, each name once (of equal names the
  // later value kept).
  struct Axis {
    std::uint64_t at = 0;
    std::uint32_t size = 0;
    std::uint32_t name = 0;
  };

  // Takes the rows one at a time as they are read, instead of the lists:
  // they then hold only the row handed over (names are kept for all).
  struct Sink {
    virtual ~Sink() = default;
    // Before the second row: room for about this many more rows and axes.
    virtual void reserve(std::size_t rows, std::size_t axes) = 0;
    // Row `i` of the document, the lists' only one.
    virtual void row(const ManifestRows& rows, std::size_t i) = 0;
  };

  std::vector<Row> rows;
  std::vector<Axis> axes;
  std::vector<std::string> names;  // each axis name once, in the order first read
  std::string decoded;
  std::vector<json::Value> others;
  const char* text = nullptr;  // the document's first byte
  Sink* sink = nullptr;

  std::size_t size() const { return rows.size(); }
  std::span<const Axis> axes_of(std::size_t i) const {
    const std::size_t end = i + 1 < rows.size() ? rows[i + 1].axes_begin : axes.size();
    return std::span<const Axis>(axes).subspan(rows[i].axes_begin, end - rows[i].axes_begin);
  }
  std::string_view text_at(std::uint64_t at, std::uint32_t size) const {
    if (at & kDecoded) return std::string_view(decoded).substr(at & ~kDecoded, size);
    return std::string_view(text + at, size);
  }
  const std::string& name_of(const Axis& a) const { return names[a.name]; }
  bool is_text(const Axis& a) const { return a.size != kOther; }
  std::string_view text_of(const Axis& a) const { return text_at(a.at, a.size); }
  // The values as a generic reader gives them (for messages and tests).
  json::Value value_of(const Axis& a) const;
  json::Value key_of(std::size_t i) const;
  std::vector<ManifestAxis> materialized_axes(std::size_t i) const;
};
static_assert(sizeof(ManifestRow) == 24 && sizeof(ManifestRows::Axis) == 16);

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

// An image-id manifest checked as parse_manifest checks it against no known
// key, kept as what its resolution against the images reads: each row's
// image id and, for each axis, the index of the row's value among the axis's
// distinct values; 8 bytes a row and 4 an axis, without the document (whose
// rows took 24 and 16, and its text some 45 bytes a row).
struct ManifestIndex {
  ManifestKeyKind key_kind = ManifestKeyKind::ImageId;  // Result: checked, no row kept
  std::vector<std::string> axes;  // the first row's axis names, in byte order
  struct Value {
    std::string text;      // the value, or why it is refused
    bool refused = false;  // not a string: refused where the image is known
  };
  std::vector<std::vector<Value>> values;  // each axis's distinct values
  std::vector<std::int64_t> ids;           // each row's image id
  std::vector<std::uint32_t> cells;        // each row's value indices, axes.size() a row
};

Result<ManifestIndex, EvalError> index_manifest(std::string_view bytes);

// Reads the document into its records (every fault a JSON error with its
// line and column). The rows view `bytes`, which must outlive them.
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
