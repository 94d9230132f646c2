// Manifests handed over through the Arrow C Data and C Stream interfaces:
// validation of every structure a producer hands over, before any of its
// bytes is read, and the transcription into the canonical manifest JSON.
// Touches no Python object (a fuzzing harness drives it directly).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/base/text.hpp"
#include "core/src/interop/arrow_c_data.hpp"
#include "core/src/interop/capsule_name.hpp"

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
extern "C" {
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
}
#endif

namespace tolmark::arrow {

// Structures taken over from a producer, released once when dropped.
class OwnedSchema {
 public:
  OwnedSchema() { s_.release = nullptr; }
  ~OwnedSchema() { reset(); }
  OwnedSchema(const OwnedSchema&) = delete;
  OwnedSchema& operator=(const OwnedSchema&) = delete;
  ArrowSchema* get() { return &s_; }
  const ArrowSchema& operator*() const { return s_; }
  void reset() {
    if (s_.release != nullptr) s_.release(&s_);
    s_.release = nullptr;
  }

 private:
  ArrowSchema s_{};
};

class OwnedArray {
 public:
  OwnedArray() { a_.release = nullptr; }
  ~OwnedArray() { reset(); }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  OwnedArray(OwnedArray&& o) noexcept : a_(o.a_) { o.a_.release = nullptr; }
  ArrowArray* get() { return &a_; }
  const ArrowArray& operator*() const { return a_; }
  bool released() const { return a_.release == nullptr; }
  void reset() {
    if (a_.release != nullptr) a_.release(&a_);
    a_.release = nullptr;
  }

 private:
  ArrowArray a_{};
};

// The detail of a malformed structure ("arrow ffi import failed: {}"), or
// empty when the structure is sound. A schema must be a struct of columns;
// a batch must fit the schema: buffer counts per format, data buffers
// present, offsets non-decreasing, child lengths covering the rows, view
// lengths and buffer indices inside their buffers, text valid UTF-8.
std::string check_schema(const ArrowSchema& schema);
std::string check_batch(const ArrowSchema& schema, const ArrowArray& batch);

// The canonical document of checked batches (possibly none), or the
// ValueError text of a manifest the transcription refuses.
Result<std::vector<std::uint8_t>, std::string> manifest_from_arrow(const ArrowSchema& schema,
                                                                   std::span<const ArrowArray* const> batches,
                                                                   std::string_view key_kind);

// A refusal of the capsule routes: a TypeError (a capsule of another kind)
// or a ValueError (a malformed structure or a table the transcription
// refuses), with its text.
struct CapsuleFault {
  CapsuleFault(bool is_type_error, std::string text) : type_error(is_type_error), text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool type_error = false;

 private:
  std::string text_;
};
using ManifestBytes = Result<std::vector<std::uint8_t>, CapsuleFault>;

// The two routes of the Arrow PyCapsule interface. Every capsule's name is
// checked before any structure is read; a structure taken over is released
// once, never by its capsule (whose destructor then finds it released).
ManifestBytes import_array_capsules(CapsuleView schema, CapsuleView array, std::string_view key_kind);
ManifestBytes import_stream_capsule(CapsuleView stream, std::string_view key_kind);

bool valid_utf8(std::string_view text);

}  // namespace tolmark::arrow
