#include "ffi/src/lib/numpy.hpp"

#include <cstdint>
#include <string>
#include <vector>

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
  if (!cached_elsewhere) cache().push_back(CachedAttr{name, interp, PyRef(value).release()});
  return value;
}

}  // namespace tolmark::ffi
