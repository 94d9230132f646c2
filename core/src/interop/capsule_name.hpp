// The one check of a capsule's name, made before its pointer is read: a
// capsule of another kind holds another structure (an ArrowArray where an
// ArrowSchema is expected), and reading it as this one follows that
// structure's fields as pointers. Touches no Python object, so the fuzzing
// harnesses drive the same check the module runs.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/result.hpp"

namespace tolmark {

// The names a reader accepts for one kind of capsule.
struct CapsuleKind {
  std::string_view family;              // "Arrow", "DLPack": for messages
  std::span<const char* const> names;   // accepted, in the order of their meaning
  const char* consumed = nullptr;       // the name a consumer leaves behind, if the protocol has one
};

// A capsule as the reader sees it before trusting it: its name (null when
// it has none) and its pointer, not yet read.
struct CapsuleView {
  const char* name = nullptr;
  void* pointer = nullptr;
};

// The position of `name` among `kind.names`, or the text of the TypeError
// that says what was expected and what came.
Result<std::size_t, std::string> match_capsule_name(const char* name, const CapsuleKind& kind);

// The Arrow PyCapsule interface's names, one kind per structure.
inline constexpr const char* kArrowSchemaNames[] = {"arrow_schema"};
inline constexpr const char* kArrowArrayNames[] = {"arrow_array"};
inline constexpr const char* kArrowStreamNames[] = {"arrow_array_stream"};
inline constexpr CapsuleKind kArrowSchemaCapsule{"Arrow", kArrowSchemaNames};
inline constexpr CapsuleKind kArrowArrayCapsule{"Arrow", kArrowArrayNames};
inline constexpr CapsuleKind kArrowStreamCapsule{"Arrow", kArrowStreamNames};

// DLPack: a DLManagedTensor, or a DLManagedTensorVersioned (index 1).
inline constexpr const char* kDlpackNames[] = {"dltensor", "dltensor_versioned"};
inline constexpr CapsuleKind kDlpackCapsule{"DLPack", kDlpackNames, "used_dltensor"};

}  // namespace tolmark
