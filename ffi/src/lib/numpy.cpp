/*
 * Finds NumPy and its attributes through a process-wide cache or sys.modules. On a cache miss
 * numpy_attr imports NumPy, whereas imported_numpy and numpy_imported only look at sys.modules.
 * Cache entries carry the interpreter that made them, and a hit needs both name and interpreter to
 * match.
 */
#include "ffi/src/lib/numpy.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "ffi/src/lib/handled_errors.hpp"

namespace tolmark::ffi {

namespace {

struct CachedAttr {
  std::string name;
  std::int64_t interpreter;
  PyObject* value;  // owned for the process
};

// A handful of names; guarded by the interpreter lock.
std::vector<CachedAttr>& cache() {
  static auto* entries = new std::vector<CachedAttr>();
  return *entries;
}

std::int64_t this_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

}  // namespace

PyResult<PyRef> numpy_attr(const char* name) {
  const std::int64_t interp = this_interpreter();
  bool cached_elsewhere = false;
  for (const CachedAttr& e : cache()) {
    if (e.name != name) continue;
    if (e.interpreter == interp) return PyRef::borrow(e.value);
    cached_elsewhere = true;
  }
  TOLMARK_ASSIGN_OR_RETURN(PyRef np, checked(PyImport_ImportModule("numpy")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef value, checked(PyObject_GetAttrString(np.get(), name)));
  // The copy gives the cache a reference of its own, which is never dropped, while value goes to
  // the caller.
  if (!cached_elsewhere) cache().push_back(CachedAttr{name, interp, PyRef(value).release()});
  return value;
}

PyResult<PyObject*> imported_numpy() {
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (modules == nullptr || !PyDict_Check(modules)) return nullptr;
  PyRef key = new_str("numpy");
  PyObject* np = PyDict_GetItemWithError(modules, key.get());  // borrowed
  if (np == nullptr && PyErr_Occurred() != nullptr) {
    // A key of sys.modules whose __eq__ raised.
    TOLMARK_RETURN_IF_ERROR(clear_exception());
  }
  // None in sys.modules blocks an import of that name, so it counts as not imported.
  return np == Py_None ? nullptr : np;
}

PyResult<bool> numpy_imported() {
  TOLMARK_ASSIGN_OR_RETURN(PyObject* np, imported_numpy());
  return np != nullptr;
}

}  // namespace tolmark::ffi
