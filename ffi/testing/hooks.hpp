// Test-only extension `_testhooks`: exposes internal C++ pieces to pytest.
// Never shipped in the wheel and never registered in `tolmark._core`.
// Each *_hooks.cpp file registers its functions with TOLMARK_TEST_HOOK.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/src/lib/entry.hpp"

namespace tolmark::testhooks {

std::vector<PyMethodDef>& registry();

struct Registrar {
  Registrar(const char* name, PyCFunction fn, int flags, const char* doc) {
    registry().push_back(PyMethodDef{name, fn, flags, doc});
  }
};

// A METH_VARARGS hook on the module's own layer: `Impl(self, args)` returns
// PyResult<PyRef> and runs under the entry convention, so a C++ failure is
// MemoryError or the panic exception, never an unwind into the interpreter.
template <auto Impl>
PyObject* varargs_entry(PyObject* self, PyObject* args) noexcept {
  return ::tolmark::ffi::entry_detail::run([&] { return Impl(self, args); });
}

// The list of conv(x) for every x of `items`; conv gives a PyRef or a
// PyResult<PyRef>, and every value is checked before it is appended.
template <class Range, class Conv>
ffi::PyResult<ffi::PyRef> list_of(const Range& items, Conv&& conv) {
  ffi::PyRef out = ffi::new_list();
  for (const auto& x : items) {
    ffi::PyResult<ffi::PyRef> v = conv(x);
    TOLMARK_RETURN_IF_ERROR(v);
    TOLMARK_RETURN_IF_ERROR(ffi::list_append(out.get(), std::move(v).value()));
  }
  return out;
}

// For the hooks written on the plain C API: appends `item`, a new reference
// or null (a failed allocation, its error set), to `list`, dropping the
// reference either way; false, with the error set, when either failed.
inline bool append_new(PyObject* list, PyObject* item) {
  const ffi::PyRef owned = ffi::PyRef::steal(item);
  return owned && PyList_Append(list, owned.get()) == 0;
}

// d[key] = value for a new key and value reference (either may be null, a
// failed allocation with its error set), both dropped; false, with the
// error set, when anything failed.
inline bool dict_set_new(PyObject* d, PyObject* key, PyObject* value) {
  const ffi::PyRef k = ffi::PyRef::steal(key), v = ffi::PyRef::steal(value);
  return k && v && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

// A new list of conv(x) for every x of `items`, each a new reference or
// null; null, with the error set, on any failure.
template <class Range, class Conv>
PyObject* new_list_of(const Range& items, Conv&& conv) {
  ffi::PyRef out = ffi::PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& x : items)
    if (!append_new(out.get(), conv(x))) return nullptr;
  return out.release();
}

// d[key] = value, both taken over.
inline ffi::PyStatus dict_put(PyObject* d, ffi::PyRef key, ffi::PyRef value) {
  if (PyDict_SetItem(d, key.get(), value.get()) < 0) return err(ffi::PyError::fetch());
  return Unit{};
}

// A float, or None when absent.
inline ffi::PyRef optional_float(const std::optional<double>& v) {
  return v ? ffi::new_float(*v) : ffi::none_ref();
}

// conv(*v), or None when `v` (an optional or a pointer) is empty; conv gives a
// PyRef or a PyResult<PyRef>.
template <class Maybe, class Conv>
ffi::PyResult<ffi::PyRef> optional_of(const Maybe& v, Conv&& conv) {
  if (!v) return ffi::none_ref();
  return conv(*v);
}

// The buffer of a "y*" argument, released (lock held) when it goes.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  // For PyArg_ParseTuple; counts as held once parsing succeeded.
  Py_buffer* out() { return &view_; }
  void hold() { held_ = true; }
  std::string_view text() const {
    return std::string_view(static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len));
  }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace tolmark::testhooks

#define TOLMARK_HOOK_CAT2(a, b) a##b
#define TOLMARK_HOOK_CAT(a, b) TOLMARK_HOOK_CAT2(a, b)
// TOLMARK_TEST_HOOK(name, fn, METH_VARARGS) registers `_testhooks.name`.
#define TOLMARK_TEST_HOOK(name, fn, flags)                                   \
  static ::tolmark::testhooks::Registrar TOLMARK_HOOK_CAT(hook_reg_, __LINE__)( \
      name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, nullptr)

// TOLMARK_TEST_VARARGS_HOOK(name, impl) registers a varargs_entry hook.
#define TOLMARK_TEST_VARARGS_HOOK(name, impl) \
  TOLMARK_TEST_HOOK(name, &::tolmark::testhooks::varargs_entry<&impl>, METH_VARARGS)
