/*
 * Sorts Python errors into those the module may answer itself and those it must pass on, by
 * whether they match `Exception`. The readers below make one Python call at a time and, when it
 * fails, let `clear_exception` decide: it either empties the error indicator, and they go on with
 * a fallback, or returns the error, which the macro passes straight to their caller.
 */
#include "ffi/src/lib/handled_errors.hpp"

namespace tolmark::ffi {

bool is_exception(const PyError& e) {
  // Answered before `exception()` is asked for an object.
  if (e.is_deferred()) return true;
  return PyErr_GivenExceptionMatches(e.exception(), PyExc_Exception) != 0;
}

PyStatus clear_exception() {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return Unit{};
  }
  return err(PyError::fetch());
}

PyResult<PyError> fetch_exception() {
  PyError e = PyError::fetch();
  if (!is_exception(e)) return err(std::move(e));
  return e;
}

PyStatus dropping_exception(PyStatus s) {
  if (s.ok() || is_exception(s.error())) return Unit{};
  return s;
}

PyResult<bool> has_attribute(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v != nullptr) {
    Py_DECREF(v);
    return true;
  }
  TOLMARK_RETURN_IF_ERROR(clear_exception());
  return false;
}

PyResult<std::string> str_text(PyObject* obj, std::string_view fallback) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return std::string(fallback);
  }
  return utf8_text(s.get(), fallback);
}

PyResult<std::string> type_module(PyObject* obj) {
  // Read from the type, so an attribute set on the instance has no say.
  PyRef m = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  if (!m) {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return std::string();
  }
  return PyUnicode_Check(m.get()) ? utf8_text(m.get(), "") : std::string();
}

PyResult<std::string> exception_text(const PyError& e) {
  PyRef exc = e.materialise();
  // Stays "?" only when the name cannot be read: a ValueError("bad") normally gives "ValueError:
  // bad", and "?: bad" in that case.
  std::string out = "?";
  // The qualified name of a class is read from the type itself: no Python
  // code runs, so a failure here is the interpreter's own (no memory).
  if (PyRef q = PyRef::steal(PyType_GetQualName(Py_TYPE(exc.get())))) {
    out = utf8_text(q.get(), "<unprintable>");
  } else {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
  }
  out += ": ";
  if (PyRef s = PyRef::steal(PyObject_Str(exc.get()))) {
    out += utf8_text(s.get(), "<unprintable>");
  } else {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    out += "<unprintable>";
  }
  return out;
}

}  // namespace tolmark::ffi
