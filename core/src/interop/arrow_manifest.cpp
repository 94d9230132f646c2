/*
 * Turns Arrow data handed over in PyCapsules into a JSON manifest, returned as bytes. An import
 * function checks the capsule names, moves the C structures into owning objects, validates them
 * and only then transcribes the rows. `check_schema` must pass before `check_batch`, which
 * dereferences the schema's children, and both must pass before `manifest_from_arrow`, whose cell
 * readers index buffers without checks of their own. The validators answer with a string that is
 * empty on success. Row numbers passed to the column helpers exclude the column's own offset,
 * which the helpers add themselves.
 */
#include "core/src/interop/arrow_manifest.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/src/base/checked.hpp"

namespace tolmark::arrow {

namespace {

// The one bound a column and its batch share: offset + length below 2^48.
bool offset_plus_length_out_of_range(const ArrowArray& a) {
  // An empty result from the checked addition counts as out of range. An end of exactly 2^48 still
  // passes. Later sums such as offset + row rely on this bound to stay within int64.
  const auto end = checked_add(a.offset, a.length);
  return !end || *end > (std::int64_t{1} << 48);
}

// Groups formats by how their buffers are read. The first seven can be written to the manifest;
// Other and NoBitmap are still told apart because buffer 0 may be read as a validity bitmap for
// Other but not for NoBitmap.
enum class Kind { Int32, Int64, UInt32, UInt64, Utf8, LargeUtf8, Utf8View, NoBitmap, Other };

Kind kind_of(std::string_view f) {
  if (f == "i") return Kind::Int32;
  if (f == "l") return Kind::Int64;
  if (f == "I") return Kind::UInt32;
  if (f == "L") return Kind::UInt64;
  if (f == "u") return Kind::Utf8;
  if (f == "U") return Kind::LargeUtf8;
  if (f == "vu") return Kind::Utf8View;
  // The Null type and the unions carry no validity bitmap.
  if (f == "n" || f.starts_with("+u")) return Kind::NoBitmap;
  return Kind::Other;
}

// A dictionary-encoded column carries its index type's format.
Kind column_kind(const ArrowSchema& s) { return s.dictionary != nullptr ? Kind::Other : kind_of(s.format); }

std::string column_type_name(const ArrowSchema& s);

// The type's name in messages: the simple types by name, the rest by their
// format string.
std::string type_name(std::string_view f) {
  // Integer and string formats that the manifest supports are absent, so a top-level "i" is
  // reported as format "i" in quotes.
  static const std::map<std::string_view, const char*> names = {
      {"n", "Null"},     {"b", "Boolean"},   {"c", "Int8"},       {"C", "UInt8"},        {"s", "Int16"},
      {"S", "UInt16"},   {"e", "Float16"},   {"f", "Float32"},    {"g", "Float64"},      {"z", "Binary"},
      {"Z", "LargeBinary"}, {"vz", "BinaryView"}, {"tdD", "Date32"}, {"tdm", "Date64"}, {"+l", "List"},
      {"+L", "LargeList"}, {"+s", "Struct"}};
  auto it = names.find(f);
  if (it != names.end()) return it->second;
  return "format \"" + std::string(f) + "\"";
}

std::string column_type_name(const ArrowSchema& s) {
  if (s.dictionary != nullptr) return "Dictionary";
  return type_name(s.format);
}

// An exact count for the integer and offset-based string kinds, but a minimum for Utf8View and
// Other; `check_column` makes that distinction.
std::size_t buffers_needed(Kind k) {
  switch (k) {
    case Kind::Int32:
    case Kind::Int64:
    case Kind::UInt32:
    case Kind::UInt64: return 2;
    case Kind::Utf8:
    case Kind::LargeUtf8:
    case Kind::Utf8View: return 3;
    case Kind::NoBitmap: return 0;
    case Kind::Other: return 1;
  }
  return 0;
}

// Bits are numbered from the lowest of each byte: i = 11 reads bit 3 of byte 1.
bool bit(const void* bitmap, std::int64_t i) {
  return (static_cast<const std::uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1;
}

// A slot is null only through a present bitmap.
bool is_null(const ArrowArray& a, std::int64_t row) {
  // A null_count of 0 settles the matter without reading the bitmap; -1, an unknown count, falls
  // through to the bits.
  if (a.n_buffers < 1 || a.buffers[0] == nullptr || a.null_count == 0) return false;
  return !bit(a.buffers[0], a.offset + row);
}

// Checks a string column whose offsets are of type O, in two passes: first that the offsets never
// decrease, then that the text they delimit is UTF-8. The second pass forms its ranges from
// offsets the first has proved ordered.
template <class O>
std::string check_offsets(const ArrowArray& a, std::int64_t rows) {
  const O* off = static_cast<const O*>(a.buffers[1]);
  if (off == nullptr) return "offsets buffer is null";
  O prev = off[a.offset];
  if (prev < 0) return "offsets are negative";
  // There is one more offset than rows: with a.offset = 1 and rows = 5, entries 1 to 6 are read.
  // Null rows are included, since their offsets also bound their neighbours.
  for (std::int64_t i = 1; i <= rows; ++i) {
    const O cur = off[a.offset + i];
    if (cur < prev) return "offsets decrease";
    prev = cur;
  }
  // A missing data buffer is acceptable when every string is empty, because then no byte is ever
  // read from it.
  if (prev > off[a.offset] && a.buffers[2] == nullptr) return "data buffer is null";
  for (std::int64_t r = 0; r < rows; ++r) {
    // The bytes behind a null slot are not examined, as the manifest writes null for it.
    if (is_null(a, r)) continue;
    const char* data = static_cast<const char*>(a.buffers[2]);
    const O b = off[a.offset + r], e = off[a.offset + r + 1];
    if (e > b && !valid_utf8(std::string_view(data + b, static_cast<std::size_t>(e - b))))
      return "string value is not valid UTF-8";
  }
  return {};
}

// A view is 16 bytes: length, then the inline bytes (length <= 12) or a
// prefix, the data buffer's index and the offset in it.
struct View {
  std::int32_t length;
  const char* data;
};

// Reads the view with no checks, so it may be called only on a non-null row that has passed the
// length, index and range tests of `check_views`. A length of 12 is still inline, starting at byte
// 4; a length of 13 is looked up through the index at byte 8 and the offset at byte 12.
View view_at(const ArrowArray& a, std::int64_t row) {
  const std::uint8_t* v = static_cast<const std::uint8_t*>(a.buffers[1]) + (a.offset + row) * 16;
  std::int32_t len, idx, off;
  std::memcpy(&len, v, 4);
  if (len <= 12) return View{len, reinterpret_cast<const char*>(v + 4)};
  std::memcpy(&idx, v + 8, 4);
  std::memcpy(&off, v + 12, 4);
  return View{len, static_cast<const char*>(a.buffers[2 + idx]) + off};
}

std::string check_views(const ArrowArray& a, std::int64_t rows) {
  if (a.buffers[1] == nullptr) return "views buffer is null";
  // Besides the data buffers there are three others: validity, views and, last, the data buffers'
  // sizes. With n_buffers = 5, data buffers sit at 2 and 3 and the sizes at 4.
  const std::int64_t n_data = a.n_buffers - 3;
  const std::int64_t* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
  if (n_data > 0 && sizes == nullptr) return "variadic buffer sizes are null";
  for (std::int64_t r = 0; r < rows; ++r) {
    // Null rows are skipped before their view is read, so its contents may be arbitrary.
    if (is_null(a, r)) continue;
    const std::uint8_t* v = static_cast<const std::uint8_t*>(a.buffers[1]) + (a.offset + r) * 16;
    std::int32_t len, idx, off;
    std::memcpy(&len, v, 4);
    if (len < 0) return "view length is negative";
    if (len > 12) {
      std::memcpy(&idx, v + 8, 4);
      std::memcpy(&off, v + 12, 4);
      if (idx < 0 || idx >= n_data) return "view buffer index out of range";
      // Widened to 64 bits before adding, as two int32 values could overflow. A view ending
      // exactly at the buffer's size is accepted.
      if (off < 0 || static_cast<std::int64_t>(off) + len > sizes[idx]) return "view lies outside its buffer";
      if (a.buffers[2 + idx] == nullptr) return "view data buffer is null";
    }
    // Everything `view_at` depends on has been established for this row by now.
    View w = view_at(a, r);
    if (!valid_utf8(std::string_view(w.data, static_cast<std::size_t>(w.length))))
      return "string value is not valid UTF-8";
  }
  return {};
}

// Validates one child for rows 0 to rows - 1 counted from its own offset. The order matters: signs
// are checked before counts are cast to unsigned, and the buffer count and array pointer before a
// buffer is indexed. Formats the manifest cannot write pass here; they are refused in
// `manifest_from_arrow` once a value is met.
std::string check_column(const ArrowSchema& s, const ArrowArray& a, std::int64_t rows) {
  const Kind k = column_kind(s);
  if (a.release == nullptr) return "column array is released";
  if (a.length < 0 || a.offset < 0 || a.null_count < -1 || a.n_buffers < 0 || a.n_children < 0)
    return "negative length, offset, null count or count";
  if (offset_plus_length_out_of_range(a)) return "offset plus length is out of range";
  if (a.length < rows) return "child array is shorter than its parent";
  const std::size_t need = buffers_needed(k);
  // Utf8View needs 3 or more buffers and Other 1 or more, NoBitmap may have any number, and the
  // remaining kinds must match exactly.
  if (k == Kind::Utf8View ? a.n_buffers < 3 : static_cast<std::size_t>(a.n_buffers) != need) {
    if (!(k == Kind::Other && a.n_buffers >= 1) && k != Kind::NoBitmap)
      return "column has " + std::to_string(a.n_buffers) + " buffers; its format needs " +
             (k == Kind::Utf8View ? std::string("at least 3") : std::to_string(need));
  }
  if (a.n_buffers > 0 && a.buffers == nullptr) return "buffers array is null";
  if (a.n_buffers > 0 && a.buffers[0] == nullptr && a.null_count > 0)
    return "validity bitmap is null but null_count is " + std::to_string(a.null_count);
  // With no rows nothing will be read, so null data or offsets buffers are accepted from here on.
  if (rows == 0) return {};
  switch (k) {
    case Kind::Int32:
    case Kind::Int64:
    case Kind::UInt32:
    case Kind::UInt64:
      if (a.buffers[1] == nullptr) return "data buffer is null";
      return {};
    case Kind::Utf8: return check_offsets<std::int32_t>(a, rows);
    case Kind::LargeUtf8: return check_offsets<std::int64_t>(a, rows);
    case Kind::Utf8View: return check_views(a, rows);
    default: return {};
  }
}

// Copies the bytes out, so the buffer need not be aligned for T. The offset counts elements:
// offset 2, row 3 of an int32 column starts at byte 20.
template <class T>
T value_at(const ArrowArray& a, std::int64_t row) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(a.buffers[1]) + (a.offset + row) * sizeof(T), sizeof(T));
  return v;
}

// Relies on `check_offsets` having passed: e is then at least b, and row + 1 is within the
// offsets.
template <class O>
std::string_view text_at(const ArrowArray& a, std::int64_t row) {
  const O b = value_at<O>(a, row), e = value_at<O>(a, row + 1);
  // Returns before the data pointer is used, since that pointer may be null when all strings are
  // empty.
  if (e == b) return {};
  return std::string_view(static_cast<const char*>(a.buffers[2]) + b, static_cast<std::size_t>(e - b));
}

}  // namespace

// Strict check by lead byte: it sets the sequence length and the range of the second byte, and
// later bytes are plain continuations. E2 82 AC passes; ED A0 80, a surrogate, fails on its second
// byte. Empty text is valid.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Only the second byte's range varies with the lead byte. The raised lower bounds refuse
    // overlong forms, and the lowered upper bound for F4 refuses code points above U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text before its later bytes are read.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t j = 2; j < len; ++j)
      if (p[i + j] < 0x80 || p[i + j] > 0xBF) return false;
    i += len;
  }
  return true;
}

// Establishes what later steps take for granted: a struct at the top, and every child present with
// a format string. Children may lack a name; it is then treated as empty. Unsupported column types
// are not refused here.
std::string check_schema(const ArrowSchema& s) {
  if (s.release == nullptr) return "schema is released";
  if (s.format == nullptr) return "schema format is null";
  if (std::string_view(s.format) != "+s")
    return "top-level type is " + type_name(s.format) + ", not a struct of columns";
  if (s.n_children < 0 || (s.n_children > 0 && s.children == nullptr)) return "schema children are missing";
  for (std::int64_t i = 0; i < s.n_children; ++i) {
    if (s.children[i] == nullptr || s.children[i]->format == nullptr)
      return "schema child " + std::to_string(i) + " is missing or has no format";
    if (std::string_view(s.children[i]->format).starts_with("+") && s.children[i]->n_children < 0)
      return "schema child " + std::to_string(i) + " has a negative child count";
    // Names become the document's member names, which must be UTF-8 text.
    if (s.children[i]->name != nullptr && !valid_utf8(s.children[i]->name))
      return "schema child " + std::to_string(i) + " has a name that is not valid UTF-8";
  }
  return {};
}

// Requires a schema that has passed `check_schema`. Equal child counts let one index serve both
// child arrays. The first failing column ends the check, and its name is put before the message.
std::string check_batch(const ArrowSchema& s, const ArrowArray& a) {
  if (a.release == nullptr) return "array is released";
  if (a.length < 0 || a.offset < 0 || a.n_buffers < 0 || a.n_children < 0) return "negative length or offset";
  if (offset_plus_length_out_of_range(a)) return "offset plus length is out of range";
  if (a.n_buffers != 1) return "struct array has " + std::to_string(a.n_buffers) + " buffers; it needs 1";
  if (a.buffers == nullptr) return "buffers array is null";
  if (a.n_children != s.n_children)
    return "array has " + std::to_string(a.n_children) + " children, schema " + std::to_string(s.n_children);
  if (a.n_children > 0 && a.children == nullptr) return "array children are missing";
  // The bits decide, not the count: a positive or unknown null_count passes if every row in the
  // slice is marked valid.
  if (a.buffers[0] != nullptr && a.null_count != 0) {
    for (std::int64_t r = 0; r < a.length; ++r)
      if (!bit(a.buffers[0], a.offset + r)) return "struct array marks rows null; a record batch cannot";
  } else if (a.buffers[0] == nullptr && a.null_count > 0) {
    return "validity bitmap is null but null_count is " + std::to_string(a.null_count);
  }
  // The parent's offset is not applied to its children, so each must also cover the rows before
  // the slice: offset 2 and length 3 require 5 rows in every child.
  const std::int64_t rows = a.offset + a.length;
  for (std::int64_t i = 0; i < a.n_children; ++i) {
    if (a.children[i] == nullptr) return "array child " + std::to_string(i) + " is null";
    std::string e = check_column(*s.children[i], *a.children[i], rows);
    if (!e.empty()) {
      const char* name = s.children[i]->name;
      return "column " + std::string(name ? name : "") + ": " + e;
    }
  }
  return {};
}

// Expects the schema and all batches to have passed their checks. Each row becomes an object of
// column name to value; integers are written as bare decimals, strings as JSON strings and nulls
// as null.
Result<std::vector<std::uint8_t>, std::string> manifest_from_arrow(const ArrowSchema& s,
                                                                   std::span<const ArrowArray* const> batches,
                                                                   std::string_view key_kind) {
  std::string out = "{\"key_kind\":";
  append_json_string(out, key_kind);
  out += ",\"manifest_version\":\"1\",\"rows\":[";
  // With no batches at all the result has an empty rows array and no `key` column is demanded. A
  // single batch of zero rows does demand it.
  if (!batches.empty()) {
    const std::int64_t n_cols = s.n_children;
    std::vector<std::string> names;
    bool has_key = false;
    for (std::int64_t c = 0; c < n_cols; ++c) {
      names.emplace_back(s.children[c]->name ? s.children[c]->name : "");
      has_key = has_key || names.back() == "key";
    }
    if (!has_key)
      return err(std::string(
          "Arrow manifest must carry a column named `key`; rename your image-id / label column to `key`"));
    // Members in byte order; of two columns named alike the later one wins.
    std::map<std::string, std::int64_t> order;
    for (std::int64_t c = 0; c < n_cols; ++c) order[names[c]] = c;
    // Cells are rendered in column order but written in name order, so each row's text is parked
    // here first. For columns `key`, `axis` the object starts with `axis`.
    std::vector<std::string> tokens(static_cast<std::size_t>(n_cols));
    bool first_row = true;
    for (const ArrowArray* batch : batches) {
      for (std::int64_t r = 0; r < batch->length; ++r) {
        // The batch's offset is added here and the column's own offset inside the readers; both
        // are needed for sliced data.
        const std::int64_t row = batch->offset + r;
        for (std::int64_t c = 0; c < n_cols; ++c) {
          const ArrowArray& col = *batch->children[c];
          std::string& t = tokens[static_cast<std::size_t>(c)];
          const Kind k = column_kind(*s.children[c]);
          // For a NoBitmap column buffer 0 is no validity bitmap and must not be read as one.
          if (k != Kind::NoBitmap && is_null(col, row)) {
            t = "null";
            continue;
          }
          switch (k) {
            case Kind::Int32: t = std::to_string(value_at<std::int32_t>(col, row)); break;
            case Kind::Int64: t = std::to_string(value_at<std::int64_t>(col, row)); break;
            case Kind::UInt32: t = std::to_string(value_at<std::uint32_t>(col, row)); break;
            case Kind::UInt64: t = std::to_string(value_at<std::uint64_t>(col, row)); break;
            // The token still holds the previous row's text, and `append_json_string` adds to what
            // is there, hence the clear.
            case Kind::Utf8: t.clear(); append_json_string(t, text_at<std::int32_t>(col, row)); break;
            case Kind::LargeUtf8: t.clear(); append_json_string(t, text_at<std::int64_t>(col, row)); break;
            case Kind::Utf8View: {
              View v = view_at(col, row);
              t.clear();
              append_json_string(t, std::string_view(v.data, static_cast<std::size_t>(v.length)));
              break;
            }
            default:
              // Reached only by a cell that is not null: a column of an unsupported kind with a
              // bitmap passes as long as all its cells are null. Columns that lose to a later one
              // of the same name are rendered too, so they can also fail here.
              return err("Arrow manifest column " + names[c] + " has unsupported type " +
                         column_type_name(*s.children[c]) +
                         "; use Utf8 for axis values and Int64/Utf8 for the `key` column");
          }
        }
        if (!first_row) out.push_back(',');
        first_row = false;
        out.push_back('{');
        bool first = true;
        for (const auto& [name, c] : order) {
          if (!first) out.push_back(',');
          first = false;
          append_json_string(out, name);
          out.push_back(':');
          out += tokens[static_cast<std::size_t>(c)];
        }
        out.push_back('}');
      }
    }
  }
  out += "]}";
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

namespace {

// The flag separates the two kinds of fault: true for a capsule of the wrong kind, false for one
// whose contents are bad.
CapsuleFault type_fault(std::string text) { return CapsuleFault{true, std::move(text)}; }
CapsuleFault value_fault(std::string text) { return CapsuleFault{false, std::move(text)}; }

// The capsule's pointer once its name says it holds `kind`'s structure.
Result<void*, CapsuleFault> open_view(CapsuleView v, const CapsuleKind& kind, std::string_view what) {
  // The name is matched before the pointer is looked at, so a misnamed capsule gives a type fault
  // even if its pointer is null.
  auto named = match_capsule_name(v.name, kind);
  if (!named.ok()) return err(type_fault(std::string(what) + ": " + std::move(named).error()));
  if (v.pointer == nullptr) return err(value_fault("arrow PyCapsule pointer is null; producer is malformed"));
  return v.pointer;
}

// Takes a structure over: the capsule keeps its destructor, which frees its
// own block and, finding `release` null, releases nothing.
template <class S>
void take_over(S* from, S* to) {
  *to = *from;
  from->release = nullptr;
}

ManifestBytes transcribed(const ArrowSchema& schema, std::span<const ArrowArray* const> batches,
                          std::string_view key_kind) {
  auto r = manifest_from_arrow(schema, batches, key_kind);
  if (!r.ok()) return err(value_fault(std::move(r).error()));
  return std::move(r).value();
}

// Holds the stream structure and releases it once at the end of its scope. It starts with a null
// release, so an instance that was never filled releases nothing. Copying is deleted because two
// copies would both call the callback.
class OwnedStream {
 public:
  OwnedStream() { s_.release = nullptr; }
  ~OwnedStream() {
    if (s_.release != nullptr) s_.release(&s_);
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  ArrowArrayStream* get() { return &s_; }
  // Prefers the producer's own message, copied into a string while the stream is still alive; if
  // the callback or its message is null, the code is read as an errno value.
  std::string last_error(int code) {
    const char* e = s_.get_last_error != nullptr ? s_.get_last_error(&s_) : nullptr;
    if (e != nullptr) return e;
    return std::error_code(code, std::generic_category()).message();
  }

 private:
  ArrowArrayStream s_{};
};

}  // namespace

ManifestBytes import_array_capsules(CapsuleView schema_capsule, CapsuleView array_capsule, std::string_view key_kind) {
  // Both names first: a schema capsule carrying an array (or the reverse)
  // is refused before either structure is taken.
  TOLMARK_ASSIGN_OR_RETURN(void* schema_pointer, open_view(schema_capsule, kArrowSchemaCapsule, "__arrow_c_array__() item 0"));
  TOLMARK_ASSIGN_OR_RETURN(void* array_pointer, open_view(array_capsule, kArrowArrayCapsule, "__arrow_c_array__() item 1"));
  OwnedArray array;
  take_over(static_cast<ArrowArray*>(array_pointer), array.get());
  OwnedSchema schema;
  take_over(static_cast<ArrowSchema*>(schema_pointer), schema.get());
  // Must come first: `check_batch` follows the schema's child pointers, which are known to be
  // present only after this. A structure that was already released when taken over is reported by
  // these checks.
  if (std::string e = check_schema(*schema); !e.empty()) return err(value_fault("arrow ffi import failed: " + e));
  if (std::string e = check_batch(*schema, *array); !e.empty()) return err(value_fault("arrow ffi import failed: " + e));
  const ArrowArray* batches[] = {&*array};
  return transcribed(*schema, batches, key_kind);
}

// Reads the whole stream before writing anything, so a failing or invalid later batch yields an
// error and no partial manifest.
ManifestBytes import_stream_capsule(CapsuleView stream_capsule, std::string_view key_kind) {
  TOLMARK_ASSIGN_OR_RETURN(void* stream_pointer, open_view(stream_capsule, kArrowStreamCapsule, "__arrow_c_stream__()"));
  // Declared before the schema and the batches, so it is destroyed after them.
  OwnedStream stream;
  take_over(static_cast<ArrowArrayStream*>(stream_pointer), stream.get());
  ArrowArrayStream* s = stream.get();
  // Checked before the other callbacks, since a released stream must not be called.
  if (s->release == nullptr) return err(value_fault("arrow stream import failed: stream is released"));
  if (s->get_schema == nullptr || s->get_next == nullptr)
    return err(value_fault("arrow stream import failed: stream callbacks are null"));
  OwnedSchema schema;
  if (int rc = s->get_schema(s, schema.get()); rc != 0)
    return err(value_fault("arrow stream import failed: " + stream.last_error(rc)));
  if (std::string e = check_schema(*schema); !e.empty()) return err(value_fault("arrow stream import failed: " + e));
  std::vector<OwnedArray> batches;
  for (;;) {
    OwnedArray next;
    if (int rc = s->get_next(s, next.get()); rc != 0)
      return err(value_fault("arrow stream read failed: " + stream.last_error(rc)));
    // Success with a released array is how the stream signals its end. This has to precede
    // `check_batch`, which would report that array as an error.
    if (next.released()) break;
    if (std::string e = check_batch(*schema, *next); !e.empty()) return err(value_fault("arrow ffi import failed: " + e));
    batches.push_back(std::move(next));
  }
  // Pointers are collected only after the last push_back, because a growing vector relocates its
  // elements.
  std::vector<const ArrowArray*> views;
  views.reserve(batches.size());
  for (auto& b : batches) views.push_back(&*b);
  return transcribed(*schema, views, key_kind);
}

}  // namespace tolmark::arrow
