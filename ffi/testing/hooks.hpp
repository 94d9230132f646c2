// Test-only extension `_testhooks`: exposes internal C++ pieces to pytest.
// Never shipped in the wheel and never registered in `tolmark._core`.
// Each *_hooks.cpp file registers its functions with TOLMARK_TEST_HOOK.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace tolmark::testhooks {

std::vector<PyMethodDef>& registry();

struct Registrar {
  Registrar(const char* name, PyCFunction fn, int flags, const char* doc) {
    registry().push_back(PyMethodDef{name, fn, flags, doc});
  }
};

}  // namespace tolmark::testhooks

#define TOLMARK_HOOK_CAT2(a, b) a##b
#define TOLMARK_HOOK_CAT(a, b) TOLMARK_HOOK_CAT2(a, b)
// TOLMARK_TEST_HOOK(name, fn, METH_VARARGS) registers `_testhooks.name`.
#define TOLMARK_TEST_HOOK(name, fn, flags)                                   \
  static ::tolmark::testhooks::Registrar TOLMARK_HOOK_CAT(hook_reg_, __LINE__)( \
      name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, nullptr)
