/*
 * Builds the `_testhooks` module from the table that static Registrar objects fill while the
 * library loads.
 */
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {

std::vector<PyMethodDef>& registry() {
  // Created on first use, so a Registrar in another translation unit can append whatever the order
  // of static initialisation.
  static std::vector<PyMethodDef> methods;
  return methods;
}

namespace {

PyObject* ping(PyObject*, PyObject*) { return PyUnicode_FromString("pong"); }
TOLMARK_TEST_HOOK("ping", ping, METH_NOARGS);

PyModuleDef hooks_def = {PyModuleDef_HEAD_INIT, "_testhooks", "Test-only access to internals.", -1,
                         nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tolmark::testhooks

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__testhooks(void) {
  auto& methods = tolmark::testhooks::registry();
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  // Taken after the sentinel is appended, since push_back may move the array.
  tolmark::testhooks::hooks_def.m_methods = methods.data();
  return PyModule_Create(&tolmark::testhooks::hooks_def);
}
