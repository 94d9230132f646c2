// The module's exception classes and warning category, and `warn_user`.
#pragma once

#include <cstdint>
#include <string_view>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// In the order in which the module registers them.
enum class ExcKind : std::uint8_t {
  OutOfBudgetError,
  QueueFullError,
  MemoryBudgetWarning,
  InvalidAnnotationError,
  NonFiniteError,
  DimensionMismatchError,
  InvalidConfigError,
  PartialFormatMismatch,
  PartialDatasetMismatch,
  PartialParamsMismatch,
  PartialPartitionOverlap,
  PartialRankCollision,
};
inline constexpr std::size_t kExcKindCount = 12;

// The class name ("OutOfBudgetError", ...).
const char* exception_name(ExcKind kind);

// The class object (borrowed; kept for the whole process), created on the
// first call. Lock held on entry and on return; a class that cannot be
// created is an internal failure (throws Panic).
PyObject* exception_type_object(ExcKind kind);

// `exception_type_object` as a deferred-error class resolver.
template <ExcKind K>
PyObject* exception_class() {
  return exception_type_object(K);
}

// Makes an already created class the one this copy of the binding layer hands
// out, when it has not created its own yet. Lets a second extension built from
// these sources raise the very classes that `tolmark._core` registered.
void adopt_exception_class(ExcKind kind, PyObject* cls);

// Issues `message` as a UserWarning through `warnings.warn`, without a stack
// level. A failing import, lookup or call is returned as the error.
PyStatus warn_user(std::string_view message);

}  // namespace tolmark::ffi
