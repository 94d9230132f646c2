// Capsules handed in by a producer (Arrow, DLPack). Lock held.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/src/interop/capsule_name.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// The name and pointer of `obj`, which must be exactly a capsule (the
// binding layer's type-mismatch TypeError otherwise). Nothing behind the
// pointer is read: match_capsule_name decides whether it may be.
PyResult<CapsuleView> capsule_view(PyObject* obj);

struct OpenedCapsule {
  void* pointer = nullptr;
  std::size_t name_index = 0;  // which of the kind's names it carries
};

// The pointer of `obj` under one of `kind`'s names; TypeError
// "{context}{name check's text}" for any other name, ValueError for a null
// pointer.
PyResult<OpenedCapsule> open_capsule(PyObject* obj, const CapsuleKind& kind, std::string_view context);

}  // namespace tolmark::ffi
