// A copy of `tolmark._core` built from the hooks' own copy of the native
// code: the tests that stop calls part way run its routes and read the
// checkpoints they passed, which the shipped module keeps to itself.
#include "core/src/base/cancel.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/src/module/module.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

// One copy per process: its classes and exceptions are its own.
PyResult<PyRef> core_copy(PyObject*) {
  static PyObject* copy = nullptr;
  if (copy == nullptr) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef m, checked(PyModule_New("_testhooks_core")));
    if (init_core_module(m.get()) != 0) return err(PyError::fetch());
    copy = m.release();
  }
  return PyRef::borrow(copy);
}
TOLMARK_TEST_HOOK("core_copy", &::tolmark::ffi::noargs_entry<&core_copy>, METH_NOARGS);

}  // namespace
}  // namespace tolmark::testhooks
