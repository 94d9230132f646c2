#include "ffi/src/lib/capsule.hpp"

#include <string>

#include "ffi/src/lib/cast.hpp"

namespace tolmark::ffi {

PyResult<CapsuleView> capsule_view(PyObject* obj) {
  if (!PyCapsule_CheckExact(obj)) return err(type_error(not_instance_message(obj, "PyCapsule")));
  CapsuleView v;
  v.name = PyCapsule_GetName(obj);
  if (v.name == nullptr && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  // Fetched under its own name, so this never fails on the name; a null
  // pointer is the caller's to refuse.
  v.pointer = PyCapsule_GetPointer(obj, v.name);
  if (v.pointer == nullptr && PyErr_Occurred() != nullptr) PyErr_Clear();
  return v;
}

PyResult<OpenedCapsule> open_capsule(PyObject* obj, const CapsuleKind& kind, std::string_view context) {
  TOLMARK_ASSIGN_OR_RETURN(const CapsuleView v, capsule_view(obj));
  auto named = match_capsule_name(v.name, kind);
  if (!named.ok()) return err(type_error(std::string(context) + std::move(named).error()));
  if (v.pointer == nullptr)
    return err(value_error(std::string(context) + std::string(kind.family) +
                           " capsule pointer is null; producer is malformed"));
  return OpenedCapsule{v.pointer, named.value()};
}

}  // namespace tolmark::ffi
