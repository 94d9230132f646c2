// Native entries: the functions the interpreter calls. Every function, method,
// getter and slot of the module goes through one of these templates, which
// apply one convention: count the thread as attached, release queued
// references, run the implementation, and turn its outcome into a result or
// a Python exception. A C++ exception never unwinds into the interpreter: an
// allocation that failed (std::bad_alloc, or a size no container can hold,
// std::length_error) becomes MemoryError; any other becomes the panic
// exception (derived from BaseException) carrying its text, or, inside a
// deallocation, an unraisable report.
//
// Implementations return `PyResult<PyRef>`:
//   fast call     PyResult<PyRef> impl(PyObject* self, FastArgs args)
//   no arguments  PyResult<PyRef> impl(PyObject* self)
//   getter        PyResult<PyRef> impl(PyObject* self)
//   __repr__      PyResult<PyRef> impl(PyObject* self)
//   __new__       PyResult<PyRef> impl(PyTypeObject* cls, PyObject* args, PyObject* kwargs)
//   richcompare   PyResult<PyRef> impl(PyObject* self, PyObject* other, int op)
//   __len__       Py_ssize_t impl(PyObject* self) noexcept
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// The arguments of a fast call: positional values, then the values of the
// keyword names in `kwnames` (a tuple, or null).
struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

namespace entry_detail {

inline constexpr const char kNoText[] = "native code panicked without a message";

[[noreturn]] inline void trap() noexcept {
  std::fputs("tolmark: uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// Runs `f` (returning PyResult<PyRef>) under the entry convention.
template <class F>
PyObject* run(F&& f) noexcept {
  try {
    Attached attached;
    try {
      PyResult<PyRef> r = f();
      if (r.ok()) return std::move(r).value().release();
      r.error().restore();
    } catch (const std::bad_alloc&) {
      raise_memory_error("native allocation failed (out of memory)");
    } catch (const std::length_error& e) {
      // Formatted in place: the handler must not allocate.
      char text[200];
      std::snprintf(text, sizeof text, "native allocation too large (%s)", e.what());
      raise_memory_error(text);
    } catch (const std::exception& e) {
      raise_panic(e.what());
    } catch (...) {
      raise_panic(kNoText);
    }
    return nullptr;
  } catch (...) {
    trap();
  }
}

}  // namespace entry_detail

template <auto Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return entry_detail::run([&] { return Impl(self, FastArgs{args, nargs, kwnames}); });
}

template <auto Impl>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return entry_detail::run([&] { return Impl(self); });
}

template <auto Impl>
PyObject* repr_entry(PyObject* self) noexcept {
  return entry_detail::run([&] { return Impl(self); });
}

template <auto Impl>
PyObject* new_entry(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  return entry_detail::run([&] { return Impl(cls, args, kwargs); });
}

template <auto Impl>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) noexcept {
  return entry_detail::run([&] { return Impl(self, other, op); });
}

template <auto Impl>
Py_ssize_t len_entry(PyObject* self) noexcept {
  return Impl(self);
}

// The one getter entry: the getter's closure is its implementation.
using GetterImpl = PyResult<PyRef> (*)(PyObject* self);
PyObject* getter_entry(PyObject* self, void* closure) noexcept;

// Runs a deallocation step: a failure becomes the current exception and is
// reported at once as unraisable; nothing propagates.
template <class F>
void run_dealloc(F&& f) noexcept {
  try {
    Attached attached;
    try {
      f();
    } catch (const std::exception& e) {
      raise_panic(e.what());
      PyErr_WriteUnraisable(nullptr);
    } catch (...) {
      raise_panic(entry_detail::kNoText);
      PyErr_WriteUnraisable(nullptr);
    }
  } catch (...) {
    entry_detail::trap();
  }
}

// Method-table records.
template <auto Impl>
PyMethodDef fastcall_method(const char* name, const char* doc, int extra_flags = 0) {
  return PyMethodDef{name,
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Impl>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

template <auto Impl>
PyMethodDef noargs_method(const char* name, const char* doc, int extra_flags = 0) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<Impl>)),
                     METH_NOARGS | extra_flags, doc};
}

inline PyGetSetDef getter_def(const char* name, GetterImpl impl, const char* doc = nullptr) {
  return PyGetSetDef{name, &getter_entry, nullptr, doc, reinterpret_cast<void*>(impl)};
}

}  // namespace tolmark::ffi
