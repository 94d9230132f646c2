/*
 * Hands in-memory arrays and schemas to consumers through the structures of the Arrow C Data
 * Interface. Each node is filled recursively and owns a heap-allocated private object holding its
 * strings or array reference, its pointer tables and the storage of its children. The consumer
 * ends that ownership by calling the node's release callback. Arrays pass check_layout before
 * anything is filled, and metadata is encoded to bytes before its schema node is built. Relaxed
 * atomic counters track how many nodes were exported and released.
 */
#include "core/src/interop/arrow_c_data.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tolmark::arrow {

namespace {

// These count nodes, not export calls: a struct with two plain columns adds three to the exported
// arrays.
std::atomic<std::int64_t> g_schemas_exported{0};
std::atomic<std::int64_t> g_schemas_released{0};
std::atomic<std::int64_t> g_arrays_exported{0};
std::atomic<std::int64_t> g_arrays_released{0};

// ---------------------------------------------------------------------------
// Schemas.

// Everything one exported schema node owns: its strings and the storage of
// its children and dictionary. Children are released through their own
// callbacks, so a consumer that moved one out keeps it valid.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::string metadata;
  // Sized once, before any address in it is taken; growing it later would leave child_ptrs
  // dangling.
  std::vector<ArrowSchema> child_structs;
  std::vector<ArrowSchema*> child_ptrs;
  std::unique_ptr<ArrowSchema> dictionary;
};

// One release callback for both structures: children and dictionary through
// their own callbacks (skipping any a consumer moved out), then the node.
template <class S, class Private, std::atomic<std::int64_t>& Released>
void release_node(S* s) noexcept {
  // A null release marks a node as already released, so a second call does nothing.
  if (s == nullptr || s->release == nullptr) return;
  auto* p = static_cast<Private*>(s->private_data);
  for (S* c : p->child_ptrs)
    if (c->release != nullptr) c->release(c);
  if (p->dictionary && p->dictionary->release != nullptr) p->dictionary->release(p->dictionary.get());
  // Frees the storage the child structures live in, so it has to follow their callbacks.
  delete p;
  s->release = nullptr;
  s->private_data = nullptr;
  Released.fetch_add(1, std::memory_order_relaxed);
}

void release_schema(ArrowSchema* s) noexcept { release_node<ArrowSchema, SchemaPrivate, g_schemas_released>(s); }

// Zeroing makes `release` null, the interface's mark for a released structure. The exports do this
// first, so `out` is in that state if they return an error.
void mark_released(ArrowSchema* s) { std::memset(s, 0, sizeof(*s)); }
void mark_released(ArrowArray* a) { std::memset(a, 0, sizeof(*a)); }

// Fills one node. `name` null leaves the name pointer null. On failure (a
// thrown allocation) every node filled so far is released again.
void fill_schema(const DataType& t, const std::string* name, std::int64_t flags, const std::string* metadata,
                 ArrowSchema* out) {
  mark_released(out);
  auto p = std::make_unique<SchemaPrivate>();
  p->format = format_of(t);
  if (name != nullptr) p->name = *name;
  if (metadata != nullptr) p->metadata = *metadata;
  const std::vector<Field>* kids = (t.id == TypeId::Struct || t.id == TypeId::FixedSizeList) ? &t.children : nullptr;
  const std::size_t n = kids ? kids->size() : 0;
  // Both tables get their final size before the recursion, so the child addresses stored below
  // stay valid.
  p->child_structs.resize(n);
  p->child_ptrs.resize(n);
  std::size_t filled = 0;
  try {
    for (; filled < n; ++filled) {
      const Field& f = (*kids)[filled];
      fill_schema(*f.type, &f.name, f.nullable ? ARROW_FLAG_NULLABLE : 0, nullptr, &p->child_structs[filled]);
      p->child_ptrs[filled] = &p->child_structs[filled];
    }
    if (t.id == TypeId::Dictionary) {
      p->dictionary = std::make_unique<ArrowSchema>();
      fill_schema(*t.value_type, nullptr, 0, nullptr, p->dictionary.get());
    }
  } catch (...) {
    // `filled` counts completed children: if child 2 throws, 0 and 1 are released here, while
    // child 2 has cleaned up after itself and was never given a callback. `p` then frees this
    // node's own storage.
    for (std::size_t i = 0; i < filled; ++i) release_schema(&p->child_structs[i]);
    throw;
  }
  // `out` is filled only once nothing more can throw. Its pointers lead into the private object,
  // which stays at the same heap address when p.release() passes ownership to private_data.
  out->format = p->format.c_str();
  out->name = name != nullptr ? p->name.c_str() : nullptr;
  // The encoded form carries its own lengths, so no terminator is needed. Empty metadata is
  // exported as a null pointer.
  out->metadata = (metadata != nullptr && !metadata->empty()) ? p->metadata.data() : nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(n);
  out->children = n > 0 ? p->child_ptrs.data() : nullptr;
  out->dictionary = p->dictionary.get();
  out->release = &release_schema;
  out->private_data = p.release();
  g_schemas_exported.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Arrays.

struct ArrayPrivate {
  ArrayPtr data;  // keeps every buffer of the node alive
  // The table that ArrowArray::buffers points to; the bytes themselves stay in `data`.
  std::vector<const void*> buffers;
  std::vector<ArrowArray> child_structs;
  std::vector<ArrowArray*> child_ptrs;
  std::unique_ptr<ArrowArray> dictionary;
};

void release_array(ArrowArray* a) noexcept { release_node<ArrowArray, ArrayPrivate, g_arrays_released>(a); }

// The buffer count of each layout, validity first.
std::size_t layout_buffers(TypeId id) {
  switch (id) {
    // Validity, offsets and characters.
    case TypeId::Utf8: return 3;
    case TypeId::FixedSizeList:
    case TypeId::Struct: return 1;
    // Validity plus one buffer of values or, for a dictionary column, of keys.
    default: return 2;
  }
}

// Verifies the whole tree before export, so that a consumer deriving buffer and child counts from
// the type finds exactly those.
ArrowStatus check_layout(const ArrayData& a) {
  if (!a.type) return err(Error{"array has no type"});
  const DataType& t = *a.type;
  if (a.buffers.size() != layout_buffers(t.id))
    return err(Error{"array of type " + type_to_string(t) + " has " + std::to_string(a.buffers.size()) +
                     " buffers, its layout " + std::to_string(layout_buffers(t.id))});
  const std::size_t kids = (t.id == TypeId::Struct || t.id == TypeId::FixedSizeList) ? t.children.size() : 0;
  if (a.children.size() != kids)
    return err(Error{"array of type " + type_to_string(t) + " has " + std::to_string(a.children.size()) +
                     " children, its type " + std::to_string(kids)});
  // Fails both ways: a dictionary type without a dictionary, and another type that carries one.
  if ((t.id == TypeId::Dictionary) != (a.dictionary != nullptr))
    return err(Error{"array of type " + type_to_string(t) + " has a dictionary mismatch"});
  // Starts at 1 because validity may be absent. An empty column still passes when it uses
  // Buffer::empty(), whose address is non-null.
  for (std::size_t i = 1; i < a.buffers.size(); ++i)
    if (!a.buffers[i].present()) return err(Error{"array of type " + type_to_string(t) + " misses a data buffer"});
  for (const ArrayPtr& c : a.children) TOLMARK_RETURN_IF_ERROR(check_layout(*c));
  if (a.dictionary) TOLMARK_RETURN_IF_ERROR(check_layout(*a.dictionary));
  return Unit{};
}

void fill_array(const ArrayPtr& a, ArrowArray* out) {
  mark_released(out);
  auto p = std::make_unique<ArrayPrivate>();
  // Every child node likewise holds its own array, so a child that was moved out stays usable
  // after its parent is released.
  p->data = a;
  p->buffers.reserve(a->buffers.size());
  for (const Buffer& b : a->buffers) p->buffers.push_back(b.present() ? b.data() : nullptr);
  const std::size_t n = a->children.size();
  p->child_structs.resize(n);
  p->child_ptrs.resize(n);
  std::size_t filled = 0;
  try {
    for (; filled < n; ++filled) {
      fill_array(a->children[filled], &p->child_structs[filled]);
      p->child_ptrs[filled] = &p->child_structs[filled];
    }
    if (a->dictionary) {
      p->dictionary = std::make_unique<ArrowArray>();
      fill_array(a->dictionary, p->dictionary.get());
    }
  } catch (...) {
    for (std::size_t i = 0; i < filled; ++i) release_array(&p->child_structs[i]);
    throw;
  }
  out->length = a->length;
  out->null_count = a->null_count;
  // ArrayData has no offset, so element 0 is at the start of each buffer.
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(p->buffers.size());
  out->n_children = static_cast<std::int64_t>(n);
  out->buffers = p->buffers.data();
  out->children = n > 0 ? p->child_ptrs.data() : nullptr;
  out->dictionary = p->dictionary.get();
  out->release = &release_array;
  out->private_data = p.release();
  g_arrays_exported.fetch_add(1, std::memory_order_relaxed);
}

constexpr std::uint64_t kMax32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Appends the value in native byte order, as the interface's metadata encoding requires.
void put_i32(std::string& out, std::int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

}  // namespace

// The four loads are separate, so the numbers may not match one moment while other threads export
// or release.
ExportCounts export_counts() {
  ExportCounts c;
  c.schemas_exported = g_schemas_exported.load(std::memory_order_relaxed);
  c.schemas_released = g_schemas_released.load(std::memory_order_relaxed);
  c.arrays_exported = g_arrays_exported.load(std::memory_order_relaxed);
  c.arrays_released = g_arrays_released.load(std::memory_order_relaxed);
  return c;
}

ArrowStatus export_array(const ArrayPtr& array, ArrowArray* out) {
  mark_released(out);
  if (!array) return err(Error{"no array to export"});
  TOLMARK_RETURN_IF_ERROR(check_layout(*array));
  // Reports layout errors as a status, but a failed allocation in here still throws.
  fill_array(array, out);
  return Unit{};
}

ArrowStatus export_field(const Field& field, ArrowSchema* out) {
  mark_released(out);
  if (!field.type) return err(Error{"field has no type"});
  fill_schema(*field.type, &field.name, field.nullable ? ARROW_FLAG_NULLABLE : 0, nullptr, out);
  return Unit{};
}

// Works on bare sizes, and a zero passes, so encode_metadata can check the entry count and each
// pair separately. 2147483647 is accepted and 2147483648 is not.
ArrowStatus check_metadata_sizes(std::uint64_t n_pairs, std::uint64_t max_key_len, std::uint64_t max_value_len) {
  const std::string cap = std::to_string(kMax32);
  if (n_pairs > kMax32)
    return err(Error{"metadata can only have " + cap + " entries, but " + std::to_string(n_pairs) +
                     " were provided"});
  if (max_key_len > kMax32)
    return err(Error{"metadata key can only have " + cap + " bytes, but " + std::to_string(max_key_len) +
                     " were provided"});
  if (max_value_len > kMax32)
    return err(Error{"metadata value can only have " + cap + " bytes, but " + std::to_string(max_value_len) +
                     " were provided"});
  return Unit{};
}

ArrowResult<std::string> encode_metadata(const Metadata& metadata) {
  std::string out;
  if (metadata.empty()) return out;
  TOLMARK_RETURN_IF_ERROR(check_metadata_sizes(metadata.size(), 0, 0));
  // Four bytes for the entry count, then eight per pair for its two lengths. The single pair "k",
  // "ab" takes 4 + 8 + 1 + 2 = 15 bytes.
  std::size_t total = 4;
  for (const auto& [k, v] : metadata) {
    TOLMARK_RETURN_IF_ERROR(check_metadata_sizes(0, k.size(), v.size()));
    total += 8 + k.size() + v.size();
  }
  out.reserve(total);
  put_i32(out, static_cast<std::int32_t>(metadata.size()));
  for (const auto& [k, v] : metadata) {
    put_i32(out, static_cast<std::int32_t>(k.size()));
    out.append(k);
    put_i32(out, static_cast<std::int32_t>(v.size()));
    out.append(v);
  }
  return out;
}

Result<Unit, SchemaExportError> export_batch_schema(const Schema& schema, ArrowSchema* out) {
  mark_released(out);
  // fill_schema dereferences each field's type, so a missing one is turned into an error naming
  // the field beforehand.
  for (const Field& f : schema.fields)
    if (!f.type) return err(SchemaExportError{"field", f.name, Error{"field has no type"}});
  auto md = encode_metadata(schema.metadata);
  if (!md.ok()) return err(SchemaExportError{"metadata", "", std::move(md).error()});
  // The batch is described as an unnamed struct, matching batch_as_struct. This local may die on
  // return because fill_schema copies the strings it needs.
  const DataType parent = *struct_of(schema.fields);
  fill_schema(parent, nullptr, 0, &md.value(), out);
  return Unit{};
}

}  // namespace tolmark::arrow
