// Heap types of the module. A class is declared once as a `ClassDef` (name,
// docstring, tables, slots) and created on first use by its `TypeCell`; every
// class is final (no subclasses), has no instance `__dict__` or weak
// references, only read-only getters, and without `__new__` cannot be called.
//
// A class whose instances hold a native value `T` uses `Instance<T>` as its
// layout: `make_instance` builds one, `value_of` reads it, and
// `dealloc_instance<T>` is its deallocation entry.
//
//   PyResult<PyTypeObject*> PyThing::type_object() {
//     static TypeCell cell([] {
//       ClassDef d;
//       d.name = "Thing";
//       d.doc = "One thing.";
//       d.basicsize = sizeof(Instance<Thing>);
//       d.dealloc = &dealloc_instance<Thing>;
//       d.methods = {noargs_method<&thing_size>("size", "size($self)\n--\n\nThe size.")};
//       d.getters = {getter_def("n", &thing_n)};
//       d.repr = &repr_entry<&thing_repr>;
//       return d;
//     });
//     return cell.get();
//   }
#pragma once

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct ClassDef {
  const char* name = nullptr;  // the class name; the full name is "tolmark._core.<name>"
  const char* doc = nullptr;
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;
  std::vector<PyMethodDef> methods;  // without the terminating record
  std::vector<PyGetSetDef> getters;  // likewise
  newfunc new_fn = nullptr;          // null: the class cannot be called
  reprfunc repr = nullptr;
  lenfunc len = nullptr;
  richcmpfunc richcompare = nullptr;
};

// `__reduce_ex__` and `__reduce__` refusing with the interpreter's "cannot
// pickle 'tolmark._core.<name>' object", then the terminating record. Every
// class of the module has them: instances hold native state no pickle can
// carry, and without them protocols 0 and 1 write a stream that never loads
// (and copy.copy would do the same).
extern PyMethodDef kPickleRefusals[3];

// Creates the heap type described by `def` (whose tables must outlive it),
// with the pickle refusals among its methods.
PyResult<PyTypeObject*> create_type_object(ClassDef& def, std::string& full_name);

// The once-only cell of one class: the definition and the type object.
class TypeCell {
 public:
  using MakeDef = ClassDef (*)();
  explicit TypeCell(MakeDef make) : make_(make) {}

  // The type object (borrowed), created at the first call; lock held.
  PyResult<PyTypeObject*> get();

 private:
  MakeDef make_;
  ClassDef def_;
  std::string full_name_;
  PyTypeObject* type_ = nullptr;
};

// Frees the object's memory and its reference to its heap type.
void free_instance(PyObject* self) noexcept;

template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

// The native value of `obj` when it is an instance of `cls` (classes are
// final, so the exact type decides), else null.
template <class T>
T* value_if(PyObject* obj, PyTypeObject* cls) {
  return Py_IS_TYPE(obj, cls) ? &value_of<T>(obj) : nullptr;
}

// A new instance of `cls` holding `value`.
template <class T>
PyResult<PyRef> make_instance(PyTypeObject* cls, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  PyObject* obj = alloc(cls, 0);
  if (obj == nullptr) return err(PyError::fetch());
  try {
    new (&reinterpret_cast<Instance<T>*>(obj)->value) T(std::move(value));
  } catch (...) {
    // No value to drop: only the memory and the type reference go.
    free_instance(obj);
    throw;
  }
  return PyRef::steal(obj);
}

template <class T>
void dealloc_instance(PyObject* self) noexcept {
  run_dealloc([&] { value_of<T>(self).~T(); });
  free_instance(self);
}

}  // namespace tolmark::ffi
