// The Arrow C Data Interface: its two structures as the interface defines
// them, and the export of arrays, fields and record-batch schemas into
// them. Exported structures share the arrays' buffers (nothing is copied)
// and carry release callbacks that may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/src/interop/arrow_array.hpp"

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

extern "C" {

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

}  // extern "C"

#endif  // ARROW_C_DATA_INTERFACE

namespace tolmark::arrow {

// Counts of exported structure nodes (every child and dictionary included)
// and of release callbacks run on them, since process start.
struct ExportCounts {
  std::int64_t schemas_exported = 0;
  std::int64_t schemas_released = 0;
  std::int64_t arrays_exported = 0;
  std::int64_t arrays_released = 0;
};
ExportCounts export_counts();

// Fills `out` with the array, children and dictionary included; the
// structure holds references to the buffers. Fails, leaving `out` released
// (release null), when the type cannot be expressed.
ArrowStatus export_array(const ArrayPtr& array, ArrowArray* out);

// Fills `out` with the field's type (nested children and dictionary value
// type included), its name and flags (ARROW_FLAG_NULLABLE when nullable, no
// other flag, no metadata).
ArrowStatus export_field(const Field& field, ArrowSchema* out);

// The metadata in the interface's encoding: an int32 count of pairs, then per
// pair an int32 key length, the key, an int32 value length and the value,
// native byte order. Fails when a count or length exceeds 2147483647.
ArrowResult<std::string> encode_metadata(const Metadata& metadata);
// The size check alone, on the sizes a map would have.
ArrowStatus check_metadata_sizes(std::uint64_t n_pairs, std::uint64_t max_key_len, std::uint64_t max_value_len);

// The parent schema of a record batch: format "+s", no name, flags 0, one
// child per field from `export_field`, the metadata attached (a null pointer
// when empty). Errors carry the stage in `stage`: "field" (with `field`
// naming it), "parent" or "metadata".
struct SchemaExportError {
  std::string stage;
  std::string field;
  Error error;
};
Result<Unit, SchemaExportError> export_batch_schema(const Schema& schema, ArrowSchema* out);

}  // namespace tolmark::arrow
