// Module start-up: the multi-phase definition of `tolmark._core`, whose one
// execution step (init.cpp) registers the whole public surface.
#include "ffi/src/module/module.hpp"

namespace tolmark::ffi {

namespace {

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&init_core_module)},
    {0, nullptr},
};

PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "The native module exposed to Python as `tolmark._core`.",
    0,
    nullptr,
    core_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tolmark::ffi

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void) {
  return PyModuleDef_Init(&tolmark::ffi::core_def);
}
