/*
 * Hands a vector of doubles to NumPy without copying its elements. The vector is moved into a
 * small Python object, and numpy.frombuffer reaches the storage through that object's buffer slot.
 * The resulting array holds a reference to the object, so the storage lasts as long as a view of
 * it does. An empty vector skips this route.
 */
#include "ffi/src/analysis/f64_array.hpp"

#include <new>
#include <utility>

#include "ffi/src/instance/results.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/numpy.hpp"

namespace tolmark::ffi::analysis {

namespace {

// The object header must come first, since the code casts between PyObject* and Owner*.
struct Owner {
  PyObject_HEAD
  std::vector<double> values;
};

int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
  auto& v = reinterpret_cast<Owner*>(self)->values;
  // The length is in bytes, so 3 values give 24. The 0 marks the buffer as writable, and the view
  // takes a reference to self that keeps the vector alive.
  return PyBuffer_FillInfo(view, self, v.data(), static_cast<Py_ssize_t>(v.size() * sizeof(double)), 0, flags);
}

void owner_dealloc(PyObject* self) noexcept {
  // Python frees raw memory and knows nothing of C++ destructors, so the vector is destroyed by
  // hand before the instance is freed.
  run_dealloc([&] { reinterpret_cast<Owner*>(self)->values.~vector(); });
  free_instance(self);
}

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&owner_getbuffer)},
    {Py_tp_methods, kPickleRefusals},
    {Py_tp_doc, const_cast<char*>("The buffer behind an analysis result array.")},
    {0, nullptr},
};

PyType_Spec owner_spec = {"tolmark._core._F64Buffer", static_cast<int>(sizeof(Owner)), 0, Py_TPFLAGS_DEFAULT,
                          owner_slots};

// Made once under the lock and kept for the process.
PyResult<PyTypeObject*> owner_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyType_FromSpec(&owner_spec);
    // A failure leaves the pointer null, so the next call tries again.
    if (type == nullptr) return err(PyError::fetch());
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyResult<PyRef> f64_array_from(std::vector<double> values) {
  if (values.empty()) {
    const std::size_t shape[1] = {0};
    return new_numpy_array("float64", shape, nullptr, sizeof(double));
  }
  TOLMARK_ASSIGN_OR_RETURN(PyRef frombuffer, numpy_attr("frombuffer"));
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* type, owner_type());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return err(PyError::fetch());
  // The allocator runs no constructor. The vector must be built before PyRef takes ownership,
  // because owner_dealloc would otherwise destroy a vector that does not exist.
  new (&reinterpret_cast<Owner*>(obj)->values) std::vector<double>(std::move(values));
  PyRef owner = PyRef::steal(obj);
  PyRef args = PyRef::steal(PyTuple_Pack(1, owner.get()));
  if (!args) return err(PyError::fetch());
  PyRef kwargs = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(kwargs.get(), "dtype", new_str("float64")));
  return checked(PyObject_Call(frombuffer.get(), args.get(), kwargs.get()));
}

}  // namespace tolmark::ffi::analysis
