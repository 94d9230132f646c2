// Adding names to the module: every registration goes through `module_add`,
// which appends the name to `__all__` and then sets the attribute.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// Appends `name` to the module's `__all__` (created as an empty list on first
// use; one that is not a list fails the addition), then sets the attribute.
PyStatus module_add(PyObject* module, const char* name, PyRef value);

// Adds a function bound to the module (its self is the module and its
// `__module__` the module's `__name__`) under its own name.
PyStatus add_function(PyObject* module, PyMethodDef* def);

// Adds the class returned by `type_object` under `name`.
PyStatus add_class(PyObject* module, const char* name, PyResult<PyTypeObject*> (*type_object)());

// One entry of the module's registration list.
class Registration {
 public:
  using ObjectFn = PyResult<PyRef> (*)();
  using TypeFn = PyResult<PyTypeObject*> (*)();
  using GroupFn = PyStatus (*)(PyObject* module);

  static Registration function(PyMethodDef* def) { return Registration(def, nullptr, nullptr, nullptr, nullptr); }
  static Registration type(const char* name, TypeFn fn) { return Registration(nullptr, name, nullptr, fn, nullptr); }
  static Registration object(const char* name, ObjectFn fn) {
    return Registration(nullptr, name, fn, nullptr, nullptr);
  }
  // A family that adds its own names in order through `module_add`.
  static Registration group(GroupFn fn) { return Registration(nullptr, nullptr, nullptr, nullptr, fn); }

  PyStatus apply(PyObject* module) const;

 private:
  Registration(PyMethodDef* def, const char* name, ObjectFn obj, TypeFn type, GroupFn group)
      : def_(def), name_(name), obj_(obj), type_(type), group_(group) {}
  PyMethodDef* def_;
  const char* name_;
  ObjectFn obj_;
  TypeFn type_;
  GroupFn group_;
};

// The module's execution step: every registration of the public surface,
// in order, then its exit hook; 0, or -1 with the error set. Lock held.
int init_core_module(PyObject* module);

// The panoptic and the semantic families: each adds its classes, then its
// functions, in their fixed order.
PyStatus register_panoptic(PyObject* module);
PyStatus register_semantic(PyObject* module);

}  // namespace tolmark::ffi
