// Which Python errors a call may handle itself.
//
// Python code that the module calls (a `__fspath__`, a `__getattr__` that
// delegates, a `__dlpack__` property, an `__index__`, an iterator) may raise
// anything. An `Exception` from it is an answer the module expects: it may
// pass over it (an attribute that is absent) or answer it with its own text
// ("values must be str or os.PathLike: TypeError: ..."). Anything else
// (KeyboardInterrupt from a Ctrl-C that landed in that code, SystemExit,
// GeneratorExit, the panic exception) is not the module's to handle: the call
// raises it unchanged and keeps nothing. Every place that clears a Python
// error or quotes one inside a message of its own goes through these, so that
// no such place can swallow or rewrite a Ctrl-C. Lock held throughout.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// True when `e` is an `Exception`. A deferred error is one of the module's
// own, all of which are.
bool is_exception(const PyError& e);

// The error set now (one must be set): cleared when it is an `Exception`,
// otherwise fetched and returned, to be passed on.
PyStatus clear_exception();

// The error set now (one must be set), fetched: an `Exception` as the value,
// for the caller to drop or quote; anything else as the error.
PyResult<PyError> fetch_exception();

// `s` with an `Exception` dropped (a notice that a warnings filter turned
// into an error, say): its error only when that is not an `Exception`.
PyStatus dropping_exception(PyStatus s);

// Whether `obj.name` can be read, as hasattr() would say, but through
// `clear_exception`: a property or `__getattr__` that raises an `Exception`
// counts as absent (PyObject_HasAttrString's answer), anything else is
// returned.
PyResult<bool> has_attribute(PyObject* obj, const char* name);

// str(obj) in UTF-8, for a message to quote: `fallback` when str() (Python
// code of obj's class) raises an `Exception` or gives no UTF-8; anything
// else it raises is returned.
PyResult<std::string> str_text(PyObject* obj, std::string_view fallback);

// The `__module__` of obj's type ("numpy", "torch"): "" when it is not a
// str or reading it raises an `Exception`. A metaclass of the caller's may
// make the read Python code; what that raises but an Exception is returned.
PyResult<std::string> type_module(PyObject* obj);

// "TypeError: message", how an `Exception` is quoted inside another message.
// Its str() may run the exception's own Python code; what that raises is
// answered with "<unprintable>" when it is an `Exception`, and returned when
// it is not.
PyResult<std::string> exception_text(const PyError& e);

// The module's own error `make(text)`, `text` quoting `e`, in place of `e`
// when `e` is an `Exception`; `e` itself when it is not (or what quoting it
// raised, as `exception_text`).
template <class Make>
PyError replaced(PyError e, Make&& make) {
  if (!is_exception(e)) return e;
  auto text = exception_text(e);
  if (!text.ok()) return std::move(text).error();
  return std::forward<Make>(make)(*text);
}

// `replaced` of the error set now (one must be set).
template <class Make>
PyError replaced_current(Make&& make) {
  return replaced(PyError::fetch(), std::forward<Make>(make));
}

}  // namespace tolmark::ffi
