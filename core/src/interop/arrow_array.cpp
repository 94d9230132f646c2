/*
 * Builds immutable Arrow-style columns and record batches in memory. Builders obtain a Buffer,
 * write through its raw pointer and then move it into an ArrayData whose first buffer is the
 * validity bitmap. Storage comes from the block cache on Linux for large sizes and from the heap
 * otherwise, and is given back when the last Buffer sharing it goes away. make_record_batch checks
 * finished columns against a schema, and batch_as_struct wraps the result as one struct array. An
 * atomic count of live storages is the only mutable state shared between calls here.
 */
#include "core/src/interop/arrow_array.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "core/src/base/block_cache.hpp"

namespace tolmark::arrow {

namespace {

// Relaxed ordering is enough because the number is only a tally; no other data is published
// through it.
std::atomic<std::int64_t> g_live_buffers{0};

TypePtr make(TypeId id) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  return t;
}

// 64-byte alignment, as the columnar format recommends, so that a consumer
// never needs to realign what it imports.
constexpr std::size_t kAlign = 64;

}  // namespace

// Aligned storage of one allocated or copied buffer.
struct AlignedStorage {
  // Zero-filled whole, or (without `fill`) only past the first `bytes`.
  AlignedStorage(std::size_t bytes, bool fill) {
    // Rounds up to whole 64-byte units, which aligned_alloc needs for its size: 65 bytes become
    // 128. Zero bytes still get 64, so the pointer is never null.
    const std::size_t rounded = bytes == 0 ? kAlign : (bytes + kAlign - 1) / kAlign * kAlign;
    // Adding kAlign - 1 to a size near the top of the range wraps around, and the rounded result
    // is then smaller than the request.
    if (rounded < bytes) throw std::bad_alloc();
#if defined(__linux__)
    // Columns of 2 MiB and more are blocks of the block cache, prefaulted in
    // one call when fresh and kept for reuse once released. A fresh 30 MB
    // per-detection batch otherwise takes ~7,500 page faults on its first
    // touch, and an export repeated while the last batch is dropped takes
    // ~9,600 whenever the allocator has returned that memory to the system
    // (10-30 ms of a 60-90 ms export under load). No huge pages: on a
    // fragmented host their faults compact memory, and a first export takes
    // 1.7x as long.
    if (rounded >= kBlockMinBytes) {
      const MappedBlock b = take_block(rounded, false, /*populate=*/true);
      // With no block available, control falls through to the heap path below.
      if (b.ptr != nullptr) {
        ptr = static_cast<std::uint8_t*>(b.ptr);
        // The destructor needs this length to return the block, and its being non-zero is what
        // marks the storage as not from the heap.
        mapped = b.bytes;
        // A reused block holds an earlier buffer's values.
        if (b.reused) {
          const std::size_t from = fill ? 0 : bytes;
          std::memset(ptr + from, 0, rounded - from);
        }
        Buffer::counted(+1);
        return;
      }
    }
#endif
    ptr = static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, rounded));
    if (ptr == nullptr) throw std::bad_alloc();
    const std::size_t from = fill ? 0 : bytes;
    std::memset(ptr + from, 0, rounded - from);
    // Counted last, after everything that can throw: a constructor that throws never runs the
    // destructor, so an earlier increment would not be undone.
    Buffer::counted(+1);
  }
  ~AlignedStorage() {
#if defined(__linux__)
    // Blocks must go back to the cache they came from; passing one to free() would be undefined
    // behaviour.
    if (mapped != 0) {
      give_block(MappedBlock{ptr, mapped});
      Buffer::counted(-1);
      return;
    }
#endif
    std::free(ptr);
    Buffer::counted(-1);
  }
  // A copy would release the same pointer twice.
  AlignedStorage(const AlignedStorage&) = delete;
  AlignedStorage& operator=(const AlignedStorage&) = delete;
  std::uint8_t* ptr = nullptr;
  std::size_t mapped = 0;  // length of the mapping; 0: from the heap
};

void Buffer::counted(int delta) { g_live_buffers.fetch_add(delta, std::memory_order_relaxed); }

std::int64_t live_buffer_count() { return g_live_buffers.load(std::memory_order_relaxed); }

Buffer Buffer::aligned(std::size_t bytes, bool fill, std::uint8_t** out) {
  auto s = std::make_shared<AlignedStorage>(bytes, fill);
  *out = s->ptr;
  const std::uint8_t* p = s->ptr;
  // The aliasing shared_ptr points at the bytes but shares ownership of the AlignedStorage, so the
  // last Buffer copy runs its destructor. The size recorded is the requested one, without the
  // padding.
  return Buffer(std::shared_ptr<const void>(s, p), p, bytes);
}

Buffer Buffer::allocate(std::size_t bytes, std::uint8_t** out) { return aligned(bytes, true, out); }
Buffer Buffer::allocate_unfilled(std::size_t bytes, std::uint8_t** out) { return aligned(bytes, false, out); }

Buffer Buffer::copy(const void* data, std::size_t bytes) {
  std::uint8_t* p = nullptr;
  Buffer b = allocate(bytes, &p);
  // memcpy must not be given a null pointer even for zero bytes, so an empty copy skips it.
  if (bytes > 0) std::memcpy(p, data, bytes);
  return b;
}

Buffer Buffer::empty() {
  // One shared zero block: enough for an empty offsets buffer's leading 0.
  alignas(kAlign) static const std::uint8_t zeros[kAlign] = {};
  // The owner is null because static storage needs none, so this buffer is not part of the live
  // count. Its address is non-null, which makes present() true, unlike a default Buffer.
  return Buffer(std::shared_ptr<const void>(), zeros, 0);
}

// ---------------------------------------------------------------------------
// Types.

TypePtr int32() {
  // A function-local static is initialised once, even with several threads calling. Every caller
  // then shares one object, which lets type_equals succeed on the address alone.
  static const TypePtr t = make(TypeId::Int32);
  return t;
}
TypePtr int64() {
  static const TypePtr t = make(TypeId::Int64);
  return t;
}
TypePtr uint32() {
  static const TypePtr t = make(TypeId::UInt32);
  return t;
}
TypePtr uint64() {
  static const TypePtr t = make(TypeId::UInt64);
  return t;
}
TypePtr float64() {
  static const TypePtr t = make(TypeId::Float64);
  return t;
}
TypePtr utf8() {
  static const TypePtr t = make(TypeId::Utf8);
  return t;
}

// Makes a new object on each call, so two equal dictionary types usually have different addresses
// and need the structural comparison in type_equals.
TypePtr dictionary(TypePtr index_type, TypePtr value_type) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::Dictionary;
  t->index_type = std::move(index_type);
  t->value_type = std::move(value_type);
  return t;
}

TypePtr fixed_size_list(Field item, std::int32_t size) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::FixedSizeList;
  t->list_size = size;
  t->children.push_back(std::move(item));
  return t;
}

TypePtr struct_of(std::vector<Field> fields) {
  auto t = std::make_shared<DataType>();
  t->id = TypeId::Struct;
  t->children = std::move(fields);
  return t;
}

bool type_equals(const DataType& a, const DataType& b) {
  if (&a == &b) return true;
  // Scalar fields and child counts come first; the equal count makes indexing b.children in the
  // loop valid.
  if (a.id != b.id || a.list_size != b.list_size || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    const Field& x = a.children[i];
    const Field& y = b.children[i];
    if (x.name != y.name || x.nullable != y.nullable || !type_equals(*x.type, *y.type)) return false;
  }
  // index_type and value_type are null for other types, so they are dereferenced only here.
  if (a.id == TypeId::Dictionary)
    return type_equals(*a.index_type, *b.index_type) && type_equals(*a.value_type, *b.value_type);
  return true;
}

namespace {

std::string field_to_string(const Field& f) {
  return f.name + ": " + type_to_string(*f.type) + (f.nullable ? "" : " not null");
}

}  // namespace

// Recurses through field_to_string for nested types. A struct of a nullable int64 `a` and a
// required utf8 `b` gives "struct<a: int64, b: string not null>".
std::string type_to_string(const DataType& t) {
  switch (t.id) {
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float64: return "double";
    case TypeId::Utf8: return "string";
    case TypeId::Dictionary:
      return "dictionary<values=" + type_to_string(*t.value_type) + ", indices=" + type_to_string(*t.index_type) +
             ", ordered=0>";
    case TypeId::FixedSizeList:
      return "fixed_size_list<" + field_to_string(t.children.at(0)) + ">[" + std::to_string(t.list_size) + "]";
    case TypeId::Struct: {
      std::string s = "struct<";
      for (std::size_t i = 0; i < t.children.size(); ++i) {
        if (i > 0) s += ", ";
        s += field_to_string(t.children[i]);
      }
      return s + ">";
    }
  }
  return "?";
}

std::string format_of(const DataType& t) {
  switch (t.id) {
    case TypeId::Int32: return "i";
    case TypeId::Int64: return "l";
    case TypeId::UInt32: return "I";
    case TypeId::UInt64: return "L";
    case TypeId::Float64: return "g";
    case TypeId::Utf8: return "u";
    // The value type does not appear in this string; fill_schema describes it in a separate
    // dictionary node.
    case TypeId::Dictionary: return format_of(*t.index_type);
    case TypeId::FixedSizeList: return "+w:" + std::to_string(t.list_size);
    case TypeId::Struct: return "+s";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Builders.

template <class T>
ArrayPtr nullable(TypePtr type, std::span<const std::optional<T>> values) {
  const std::size_t n = values.size();
  std::uint8_t* bits = nullptr;
  // One bit per entry, rounded up to whole bytes: 10 entries take 2 bytes. Both buffers start
  // zeroed, so the loop writes only the entries that have a value. The bitmap is present even when
  // nothing is null.
  Buffer validity = Buffer::allocate((n + 7) / 8, &bits);
  std::uint8_t* raw = nullptr;
  Buffer data = Buffer::allocate(n * sizeof(T), &raw);
  T* out = reinterpret_cast<T*>(raw);
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i].has_value()) {
      out[i] = *values[i];
      // Bits are numbered from the lowest: entry 10 is byte 1 (10 >> 3), bit 2 (10 & 7).
      bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1u << (i & 7)));
    } else {
      ++nulls;  // the slot stays zero
    }
  }
  auto a = std::make_shared<ArrayData>();
  a->type = std::move(type);
  a->length = static_cast<std::int64_t>(n);
  a->null_count = nulls;
  a->buffers = {std::move(validity), std::move(data)};
  return a;
}

// The header declares `nullable` without its body, so these are the element types other files can
// link against; a new one needs its own instantiation here.
template ArrayPtr nullable<std::int64_t>(TypePtr, std::span<const std::optional<std::int64_t>>);
template ArrayPtr nullable<double>(TypePtr, std::span<const std::optional<double>>);

namespace {

template <class S>
ArrowResult<ArrayPtr> utf8_impl(std::span<const S> values) {
  constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  std::size_t total = 0;
  for (const S& s : values) {
    total += s.size();
    // Checked while summing, before any allocation, so that each offset cast to int32 below is in
    // range.
    if (total > kMax)
      return err(Error{"Capacity error: array cannot contain more than 2147483646 bytes, have " +
                       std::to_string(total)});
  }
  std::uint8_t* off_raw = nullptr;
  Buffer offsets = Buffer::allocate((values.size() + 1) * sizeof(std::int32_t), &off_raw);
  std::uint8_t* chars = nullptr;
  // Without any text `chars` stays null, and the shared empty block still gives the column a data
  // buffer that counts as present.
  Buffer data = total == 0 ? Buffer::empty() : Buffer::allocate(total, &chars);
  auto* off = reinterpret_cast<std::int32_t*>(off_raw);
  std::size_t pos = 0;
  off[0] = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].empty()) std::memcpy(chars + pos, values[i].data(), values[i].size());
    pos += values[i].size();
    // Entry i spans off[i] to off[i + 1]. For "ab", "", "c" the offsets are 0, 2, 2, 3 over the
    // characters "abc".
    off[i + 1] = static_cast<std::int32_t>(pos);
  }
  auto a = std::make_shared<ArrayData>();
  a->type = utf8();
  a->length = static_cast<std::int64_t>(values.size());
  a->buffers = {Buffer(), std::move(offsets), std::move(data)};
  return ArrayPtr(std::move(a));
}

}  // namespace

ArrowResult<ArrayPtr> utf8_column(std::span<const std::string> values) { return utf8_impl(values); }
ArrowResult<ArrayPtr> utf8_column(std::span<const std::string_view> values) { return utf8_impl(values); }

ArrowResult<ArrayPtr> dictionary_column(std::span<const std::uint8_t> codes,
                                        std::span<const std::string_view> values) {
  std::uint8_t* raw = nullptr;
  // Unfilled storage is enough because the loop sets every key, and an early error return drops
  // the buffer before anyone reads it.
  Buffer keys = Buffer::allocate_unfilled(codes.size() * sizeof(std::int32_t), &raw);
  auto* out = reinterpret_cast<std::int32_t*>(raw);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // With three values the codes 0 to 2 pass and 3 fails. This check is what meets the key
    // guarantee that dictionary_over asks of its caller.
    if (codes[i] >= values.size())
      return err(Error{"Invalid: Dictionary has out-of-bound index [0, dictionary.length)"});
    out[i] = codes[i];
  }
  return dictionary_over(std::move(keys), static_cast<std::int64_t>(codes.size()), values);
}

// `keys` must hold `length` Int32 values; neither the size nor the key range is checked here. The
// only failure is text too long for 32-bit offsets.
ArrowResult<ArrayPtr> dictionary_over(Buffer keys, std::int64_t length, std::span<const std::string_view> values) {
  TOLMARK_ASSIGN_OR_RETURN(ArrayPtr dict, utf8_column(values));
  auto a = std::make_shared<ArrayData>();
  a->type = dictionary(int32(), utf8());
  a->length = length;
  a->buffers = {Buffer(), std::move(keys)};
  a->dictionary = std::move(dict);
  return ArrayPtr(std::move(a));
}

ArrayPtr fixed_width(TypePtr type, std::int64_t length, Buffer values, Buffer validity, std::int64_t null_count) {
  auto a = std::make_shared<ArrayData>();
  a->type = std::move(type);
  a->length = length;
  a->null_count = null_count;
  // The layout puts validity first, the reverse of the parameter order. `null_count` is stored as
  // given, so it has to agree with the bitmap; count_unset can supply it.
  a->buffers = {std::move(validity), std::move(values)};
  return a;
}

std::int64_t count_unset(const std::uint8_t* bits, std::int64_t length) {
  std::int64_t set = 0;
  const std::int64_t whole = length / 8;
  for (std::int64_t i = 0; i < whole; ++i) set += std::popcount(bits[i]);
  // The mask drops bits past the end, and a partial byte is read only if there is one. For length
  // 10 over bytes 0xFF, 0x01: 8 set in the whole byte, 0x01 & 0x03 adds 1, so 1 is unset.
  if (length % 8 != 0) set += std::popcount(static_cast<std::uint8_t>(bits[whole] & ((1u << (length % 8)) - 1)));
  return length - set;
}

TypePtr quad_type() {
  static const TypePtr t = fixed_size_list(Field{"item", float64(), false}, 4);
  return t;
}

ArrayPtr quad_column(std::vector<std::array<double, 4>>&& quads) {
  static_assert(sizeof(std::array<double, 4>) == 4 * sizeof(double), "quadruples are packed");
  // The count is taken before the move below, which hands the vector's storage over.
  const auto n = static_cast<std::int64_t>(quads.size());
  return quad_over(Buffer::take(std::move(quads)), n);
}

ArrayPtr quad_over(Buffer items, std::int64_t length) {
  auto a = std::make_shared<ArrayData>();
  a->type = quad_type();
  a->length = length;
  a->buffers = {Buffer()};
  // The list has no bitmap or data of its own; the values live in the child, four per row, so 3
  // rows need 12 doubles in `items`.
  a->children = {fixed_width(float64(), 4 * length, std::move(items))};
  return a;
}

// ---------------------------------------------------------------------------
// Record batches.

ArrowResult<RecordBatch> make_record_batch(Schema schema, std::vector<ArrayPtr> columns) {
  // Must come first: the loop below indexes schema.fields by column position.
  if (columns.size() != schema.fields.size())
    return err(Error{"Invalid: Number of columns did not match schema (" + std::to_string(columns.size()) +
                     " columns, " + std::to_string(schema.fields.size()) + " fields)"});
  const std::int64_t rows = columns.empty() ? 0 : columns[0]->length;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema.fields[i];
    const ArrayData& c = *columns[i];
    if (c.length != rows)
      return err(Error{"Invalid: RecordBatch column " + std::to_string(i) + " named " + f.name +
                       " expected length " + std::to_string(rows) + " but got length " +
                       std::to_string(c.length)});
    if (!type_equals(*c.type, *f.type))
      return err(Error{"Invalid: Column " + std::to_string(i) + " type not match schema: " +
                       type_to_string(*c.type) + " vs " + type_to_string(*f.type)});
    // Uses the recorded null_count; the bitmap itself is not scanned.
    if (!f.nullable && c.null_count != 0)
      return err(Error{"Invalid: Field " + f.name + " is declared non-nullable but contains " +
                       std::to_string(c.null_count) + " nulls"});
  }
  RecordBatch b;
  // Moved only after the loop, since `f` and the error messages refer into `schema`.
  b.schema = std::make_shared<const Schema>(std::move(schema));
  b.num_rows = rows;
  b.columns = std::move(columns);
  return b;
}

// Shares the column arrays rather than copying their data. The struct type takes only the fields,
// so schema metadata is not carried along; export_batch_schema is what writes it out.
ArrayPtr batch_as_struct(const RecordBatch& batch) {
  auto a = std::make_shared<ArrayData>();
  a->type = struct_of(batch.schema->fields);
  a->length = batch.num_rows;
  a->buffers = {Buffer()};
  a->children = batch.columns;
  return a;
}

}  // namespace tolmark::arrow
