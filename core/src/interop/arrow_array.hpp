// A small Arrow columnar model: the types the result tables use, immutable
// reference-counted buffers, array data, schemas and the validating record
// batch constructor. Written from the Arrow columnar format; no Arrow
// library is linked. Nothing here touches Python, so tables can be built
// with the interpreter lock released and exported structures released on
// any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"

namespace tolmark::arrow {

// An Arrow-level failure: the description that fills "arrow ... failed: {}".
class Error {
 public:
  Error(std::string text) : text_(std::move(text)) {}  // NOLINT: a text is an error
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
template <class T>
using ArrowResult = Result<T, Error>;
using ArrowStatus = Status<Error>;

enum class TypeId : std::uint8_t { Int32, Int64, UInt32, UInt64, Float64, Utf8, Dictionary, FixedSizeList, Struct };

struct DataType;
using TypePtr = std::shared_ptr<const DataType>;

struct Field {
  std::string name;
  TypePtr type;
  bool nullable = false;
};

struct DataType {
  TypeId id = TypeId::Int64;
  std::int32_t list_size = 0;   // FixedSizeList
  std::vector<Field> children;  // FixedSizeList: the item field; Struct: the fields
  TypePtr index_type;           // Dictionary
  TypePtr value_type;           // Dictionary
};

TypePtr int32();
TypePtr int64();
TypePtr uint32();
TypePtr uint64();
TypePtr float64();
TypePtr utf8();
TypePtr dictionary(TypePtr index_type, TypePtr value_type);
TypePtr fixed_size_list(Field item, std::int32_t size);
TypePtr struct_of(std::vector<Field> fields);

// Structural equality, nested field names and nullability included.
bool type_equals(const DataType& a, const DataType& b);
// "int64", "fixed_size_list<item: double not null>[4]", ... for messages.
std::string type_to_string(const DataType& t);
// The C Data Interface format string of `t` ("l", "+w:4", "+s", ...); for a
// dictionary, the format of its index type.
std::string format_of(const DataType& t);

// String-to-string schema metadata, written in this order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;
};
using SchemaPtr = std::shared_ptr<const Schema>;

// Live buffer storages, for tests that check exported structures drop every
// reference they hold.
std::int64_t live_buffer_count();

// An immutable byte range kept alive by a shared owner. A default buffer is
// absent (a validity bitmap that is not there). Storage is never copied
// between arrays, exports and consumers: they share the owner.
class Buffer {
 public:
  Buffer() = default;
  // Takes over the vector's storage (no copy of its elements).
  template <class T>
  static Buffer take(std::vector<T>&& v) {
    if (v.empty()) return empty();
    auto holder = std::make_shared<Holder<std::vector<T>>>(std::move(v));
    const std::vector<T>& kept = holder->value;
    return Buffer(std::shared_ptr<const void>(holder, kept.data()), kept.data(), kept.size() * sizeof(T));
  }
  // Fresh 64-byte-aligned storage of `bytes`, zero-filled; `out` receives
  // the writable pointer.
  static Buffer allocate(std::size_t bytes, std::uint8_t** out);
  // The same without filling the first `bytes` (only the padding after them
  // is zeroed), for a writer that sets every value: half the memory traffic
  // of a column that is written once.
  static Buffer allocate_unfilled(std::size_t bytes, std::uint8_t** out);
  static Buffer copy(const void* data, std::size_t bytes);
  // A zero-length buffer with a valid (non-null) address.
  static Buffer empty();

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
  std::size_t size() const { return size_; }
  bool present() const { return data_ != nullptr; }

 private:
  template <class V>
  struct Holder {
    explicit Holder(V&& v) : value(std::move(v)) { counted(+1); }
    ~Holder() { counted(-1); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    V value;
  };
  static void counted(int delta);
  friend struct AlignedStorage;
  static Buffer aligned(std::size_t bytes, bool fill, std::uint8_t** out);
  Buffer(std::shared_ptr<const void> owner, const void* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  std::shared_ptr<const void> owner_;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

// One array: its type, length, null count, the buffers of its layout
// (validity first, absent when the array has no bitmap), child arrays and,
// for a dictionary-encoded array, its dictionary.
struct ArrayData {
  TypePtr type;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<Buffer> buffers;
  std::vector<std::shared_ptr<const ArrayData>> children;
  std::shared_ptr<const ArrayData> dictionary;
};
using ArrayPtr = std::shared_ptr<const ArrayData>;

// ---- Column builders.

// A non-null fixed-width column over the vector's own storage.
template <class T>
ArrayPtr primitive(TypePtr type, std::vector<T>&& values) {
  auto a = std::make_shared<ArrayData>();
  a->type = std::move(type);
  a->length = static_cast<std::int64_t>(values.size());
  a->buffers = {Buffer(), Buffer::take(std::move(values))};
  return a;
}

// A non-null fixed-width column holding a copy of `values`.
template <class T>
ArrayPtr primitive_copy(TypePtr type, std::span<const T> values) {
  auto a = std::make_shared<ArrayData>();
  a->type = std::move(type);
  a->length = static_cast<std::int64_t>(values.size());
  a->buffers = {Buffer(), values.empty() ? Buffer::empty() : Buffer::copy(values.data(), values.size_bytes())};
  return a;
}

// A nullable fixed-width column: a validity bitmap and the values, an absent
// entry a null slot holding zero.
template <class T>
ArrayPtr nullable(TypePtr type, std::span<const std::optional<T>> values);
extern template ArrayPtr nullable<std::int64_t>(TypePtr, std::span<const std::optional<std::int64_t>>);
extern template ArrayPtr nullable<double>(TypePtr, std::span<const std::optional<double>>);

// A fixed-width column of `length` values over `values`, with a validity
// bitmap and its null count when `validity` is present.
ArrayPtr fixed_width(TypePtr type, std::int64_t length, Buffer values, Buffer validity = Buffer(),
                     std::int64_t null_count = 0);

// The unset bits among the first `length` of an LSB-first bitmap.
std::int64_t count_unset(const std::uint8_t* bits, std::int64_t length);

// A non-null Utf8 column (32-bit offsets); fails when the text exceeds them.
ArrowResult<ArrayPtr> utf8_column(std::span<const std::string> values);
ArrowResult<ArrayPtr> utf8_column(std::span<const std::string_view> values);

// A non-null dictionary column with Int32 keys widened from `codes` over a
// Utf8 dictionary; a code outside the dictionary fails.
ArrowResult<ArrayPtr> dictionary_column(std::span<const std::uint8_t> codes, std::span<const std::string_view> values);
// The same over Int32 keys already in a buffer; the caller guarantees that
// every key lies in the dictionary.
ArrowResult<ArrayPtr> dictionary_over(Buffer keys, std::int64_t length, std::span<const std::string_view> values);

// A non-null fixed-size list of four non-null Float64 items named "item",
// over the quadruples' own storage.
ArrayPtr quad_column(std::vector<std::array<double, 4>>&& quads);
// The same over a buffer of 4 x `length` doubles.
ArrayPtr quad_over(Buffer items, std::int64_t length);
TypePtr quad_type();

// ---- Record batches.

struct RecordBatch {
  SchemaPtr schema;
  std::int64_t num_rows = 0;
  std::vector<ArrayPtr> columns;
};

// The validating constructor: as many columns as fields, equal lengths, each
// column's type equal to its field's, no nulls in non-nullable fields. The
// row count is the columns' length (0 without columns).
ArrowResult<RecordBatch> make_record_batch(Schema schema, std::vector<ArrayPtr> columns);

// The batch as one struct array without validity: the columns as children.
ArrayPtr batch_as_struct(const RecordBatch& batch);

}  // namespace tolmark::arrow
