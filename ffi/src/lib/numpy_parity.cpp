#include "ffi/src/lib/numpy_parity.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "core/src/parity/parity.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/numpy.hpp"

namespace tolmark::ffi {

namespace {

// (major, minor) of "2.2.6", "1.26.4", "2.3.0rc1"; none for other text.
std::optional<std::pair<unsigned, unsigned>> major_minor(std::string_view v) {
  unsigned major = 0, minor = 0;
  auto r1 = std::from_chars(v.data(), v.data() + v.size(), major);
  if (r1.ec != std::errc() || r1.ptr == v.data() + v.size() || *r1.ptr != '.') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, v.data() + v.size(), minor);
  if (r2.ec != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

// The version text of the imported NumPy, read from its module dict: no
// Python code of NumPy's runs (its module `__getattr__` would, for a missing
// name). Null when NumPy is not imported or has no such entry.
PyResult<PyRef> imported_version() {
  TOLMARK_ASSIGN_OR_RETURN(PyObject* np, imported_numpy());
  if (np == nullptr || !PyModule_Check(np)) return PyRef();
  PyObject* dict = PyModule_GetDict(np);  // borrowed, never null for a module
  PyRef key = new_str("__version__");
  PyObject* v = PyDict_GetItemWithError(dict, key.get());
  if (v == nullptr) {
    if (PyErr_Occurred() != nullptr) TOLMARK_RETURN_IF_ERROR(clear_exception());
    return PyRef();
  }
  return PyRef::borrow(v);
}

// importlib.metadata.version("numpy"): none when it is not installed (or
// its metadata cannot be read, an Exception); a non-Exception is returned.
PyResult<PyRef> installed_version() {
  PyObject* metadata = PyImport_ImportModule("importlib.metadata");
  if (metadata == nullptr) {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return PyRef();
  }
  PyRef mod = PyRef::steal(metadata);
  PyObject* v = PyObject_CallMethod(mod.get(), "version", "s", "numpy");
  if (v == nullptr) {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return PyRef();
  }
  return PyRef::steal(v);
}

}  // namespace

PyStatus sync_numpy_parity() {
  // Guarded by the interpreter lock. The metadata read may let the lock go
  // (its file reads): a second thread then reads too and sets the same mode.
  // Set only once a version was read or found absent, so that a read that a
  // signal stopped is made again by the next call.
  static bool done = false;
  if (done) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(PyRef text, imported_version());
  if (!text) {
    TOLMARK_ASSIGN_OR_RETURN(text, installed_version());
  }
  done = true;
  if (!text || !PyUnicode_Check(text.get())) return Unit{};
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();  // a str with lone surrogates: no version
    return Unit{};
  }
  if (auto v = major_minor(std::string_view(s, static_cast<std::size_t>(n))))
    set_numpy_reduce_buffer(numpy_reduce_buffer_for_version(v->first, v->second));
  return Unit{};
}

}  // namespace tolmark::ffi
