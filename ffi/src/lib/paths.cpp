#include "ffi/src/lib/paths.hpp"

#include <cstring>

#include "ffi/src/lib/handled_errors.hpp"

namespace tolmark::ffi {

PyResult<std::string> path_from_str(PyObject* str, std::string_view what) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef encoded, checked(PyUnicode_EncodeFSDefault(str)));
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &len) < 0) return err(PyError::fetch());
  const auto n = static_cast<std::size_t>(len);
  if (std::memchr(data, 0, n) != nullptr) return err(value_error(std::string(what) + ": embedded null byte"));
  return std::string(data, n);
}

PyResult<std::optional<std::string>> path_from_fspath(PyObject* value, std::string_view what) {
  PyObject* p = PyOS_FSPath(value);
  if (p == nullptr) {
    // Not a path (TypeError), or a `__fspath__` that raised: the caller
    // answers an Exception with its own text; Ctrl-C in it is passed on.
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return std::optional<std::string>();
  }
  PyRef path = PyRef::steal(p);
  if (!PyUnicode_Check(p)) return std::optional<std::string>();
  TOLMARK_ASSIGN_OR_RETURN(std::string s, path_from_str(p, what));
  return std::optional<std::string>(std::move(s));
}

}  // namespace tolmark::ffi
