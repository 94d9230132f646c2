// The thin binding layer over the CPython stable ABI: owned references,
// interpreter-lock bookkeeping, Python error values and internal failures.
//
// Rules the rest of ffi/ relies on:
// - A `PyRef` owns one strong reference. Dropping it while this thread holds
//   the interpreter lock releases the reference at once; dropping it anywhere
//   else (a worker thread, a region with the lock released) queues it, and the
//   queue is released the next time a thread takes the lock through an entry
//   or a `ReleaseLock` scope ends.
// - A `PyError` is a Python error as a value. The deferred form holds only a
//   class resolver, the message text and native values for the attributes,
//   so it can be made without the lock; the materialised form holds the
//   exception object.
// - An internal failure is a C++ exception (`Panic` or any other); entries turn
//   it into the panic exception, which derives from BaseException.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/base/result.hpp"

namespace tolmark::ffi {

// An internal failure of the binding layer (a Python object that cannot be
// allocated, a class that cannot be created). Entries raise it as the panic
// exception carrying `what()`.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Interpreter-lock bookkeeping.

// True while this thread is attached through an entry (or `Attached`) and has
// not released the lock since.
bool lock_held();

// The interpreter's atexit hook ran: the process is ending. A thread that
// would retake the lock after this parks in `park_until_exit` instead.
void mark_interpreter_exiting() noexcept;
[[noreturn]] void park_until_exit() noexcept;

// Counts this thread as attached for its lifetime and releases the queued
// references on entry. Every native entry opens one.
class Attached {
 public:
  Attached();
  ~Attached();
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
};

// Releases the interpreter lock for its lifetime; retaking it releases the
// references queued meanwhile. Native code releases the lock only through
// this scope, so that references dropped inside it are queued.
class ReleaseLock {
 public:
  ReleaseLock();
  ~ReleaseLock();
  ReleaseLock(const ReleaseLock&) = delete;
  ReleaseLock& operator=(const ReleaseLock&) = delete;

 private:
  PyThreadState* state_;
  long saved_;
};

// Releases `obj` now when the lock is held, otherwise queues it.
void drop_reference(PyObject* obj) noexcept;
// Releases every queued reference; the lock must be held.
void release_pending() noexcept;
// Number of references waiting in the queue (for tests).
std::size_t pending_count() noexcept;

// ---------------------------------------------------------------------------
// Owned references.

// Copying adds a reference, so it needs the lock; moving does not.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(const PyRef& o) : obj_(o.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(obj_, o.obj_);
    return *this;
  }
  ~PyRef() {
    if (obj_ != nullptr) drop_reference(obj_);
  }

  PyObject* get() const { return obj_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Python errors as values.

// Resolves the class of a deferred error when it is raised (lock held).
using ExcClassFn = PyObject* (*)();

class PyError {
 public:
  // Deferred: the class and the message; touches no Python object.
  static PyError deferred(ExcClassFn cls, std::string message) {
    PyError e;
    e.cls_ = cls;
    e.message_ = std::move(message);
    return e;
  }
  // Materialised: an exception instance (a new reference is taken over).
  static PyError materialised(PyRef exc) {
    PyError e;
    e.exc_ = std::move(exc);
    return e;
  }
  // The exception currently set in the interpreter, normalised and with its
  // traceback attached; the error indicator is cleared. Panics if none is set.
  static PyError fetch();

  // Keeps `note` to be added through the exception's `add_note` when it is
  // made or raised; touches no Python object, so it needs no lock.
  PyError noted(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

  // Sets a deferred error's attributes when its exception is made (lock
  // held): `set` returns false, the Python error set, when one fails. The
  // values it captures are native, so the error is still made without the
  // lock.
  using SetAttributes = std::function<bool(PyObject* exc)>;
  PyError with_attributes(SetAttributes set) && {
    set_attributes_ = std::move(set);
    return std::move(*this);
  }

  bool is_deferred() const { return !exc_; }
  ExcClassFn deferred_class() const { return cls_; }
  const std::string& message() const { return message_; }
  PyObject* exception() const { return exc_.get(); }

  // Makes the exception object now (lock held).
  PyRef materialise() const;
  // Sets this error as the interpreter's current exception (lock held).
  void restore() const;

 private:
  PyError() = default;
  ExcClassFn cls_ = nullptr;
  std::string message_;
  std::string note_;
  SetAttributes set_attributes_;
  PyRef exc_;
};

template <class T>
using PyResult = Result<T, PyError>;
using PyStatus = Status<PyError>;

// A PyError for the current exception when `obj` is null, otherwise `obj`.
PyResult<PyRef> checked(PyObject* obj);

// Builtin classes, usable as deferred-error classes.
PyObject* type_error_class();
PyObject* value_error_class();
PyObject* runtime_error_class();
PyObject* overflow_error_class();
PyObject* not_implemented_error_class();
PyObject* attribute_error_class();

inline PyError type_error(std::string msg) { return PyError::deferred(type_error_class, std::move(msg)); }
inline PyError value_error(std::string msg) { return PyError::deferred(value_error_class, std::move(msg)); }

// Adds `note` to the exception of `error` through its `add_note` method;
// a failure of that call replaces the error.
PyError with_note(PyError error, const std::string& note);

// ---------------------------------------------------------------------------
// New Python values. An allocation that fails throws std::bad_alloc (the
// entries raise MemoryError); any other failure is an internal failure.

// The str of UTF-8 text. Bytes that are not UTF-8 (a path from the file
// system, say) are shown as \xNN escapes instead of failing.
PyRef new_str(std::string_view s);
// The interned str of a dict key given as a string literal, made on first
// use and kept for the process: lookups with it allocate nothing and reuse
// the string's cached hash. Lock held. Null only if it cannot be made.
PyObject* interned_key(const char* literal);
PyRef new_int(std::int64_t v);
PyRef new_uint(std::uint64_t v);
PyRef new_float(double v);
PyRef new_bytes(const void* data, std::size_t n);
PyRef new_bool(bool v);
PyRef none_ref();

// Containers. `list_append`, `tuple_of` and `dict_set` take over the values.
PyRef new_list();
PyStatus list_append(PyObject* list, PyRef value);
PyRef tuple_of(std::initializer_list<PyRef> items);
PyRef new_dict();
PyStatus dict_set(PyObject* dict, std::string_view key, PyRef value);

// The panic exception class (created once; derives from BaseException).
PyObject* panic_exception_class();
// Sets the panic exception with `message` as its argument.
void raise_panic(const char* message) noexcept;
// Sets MemoryError with `message` (a failed native allocation).
void raise_memory_error(const char* message) noexcept;

// The name of an object's type ("int", "NoneType", ...), read from the type
// itself as Python's own messages read it: no Python code runs (a
// metaclass's `__name__` property would, and could swallow a Ctrl-C).
std::string type_name(PyObject* obj);

// The UTF-8 text of a str object, or `fallback` (the error cleared) when it
// has none.
std::string utf8_text(PyObject* str, std::string_view fallback);

// "{:.4}" of the result reprs: four decimals in fixed notation as C's %.4f
// rounds them; NaN and the infinities as "NaN", "inf", "-inf".
std::string fixed4(double v);

}  // namespace tolmark::ffi
