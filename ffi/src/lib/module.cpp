// Module start-up: the multi-phase definition of `tolmark._core` and its one
// execution step. Every registration of the module happens in
// `init_core_module`, in the fixed order of the public surface.
#include <Python.h>

#include <exception>
#include <string>

namespace tolmark::ffi {
namespace {

constexpr const char kVersion[] = "0.4.1";

// Appends `name` to `__all__` (created on first use), then sets the attribute.
int module_add(PyObject* module, const char* name, PyObject* value /* stolen */) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    Py_DECREF(value);
    PyErr_SetString(PyExc_TypeError, "`__all__` is not a list");
    return -1;
  }
  PyObject* py_name = PyUnicode_FromString(name);
  int rc = py_name == nullptr ? -1 : PyList_Append(all, py_name);
  Py_XDECREF(py_name);
  Py_DECREF(all);
  if (rc < 0) {
    Py_DECREF(value);
    return -1;
  }
  rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* mod_name = PyModule_GetNameObject(module);
  if (mod_name == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, mod_name);
  Py_DECREF(mod_name);
  return module_add(module, def->ml_name, fn);
}

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

PyMethodDef version_def = {
    "version", version, METH_NOARGS,
    "version()\n--\n\nReturns the underlying `tolmark-core` version string."};

int init_core_module_impl(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "'init_core_module' expects a module object");
    return -1;
  }
  // 1. version
  if (add_function(module, &version_def) < 0) return -1;
  // 2. the further module functions (instance, analysis, export, partitioned)
  // 3. the result and handle classes
  // 4. the exception classes
  // 5. __version__
  if (module_add(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
  // 6. panoptic registrations
  // 7. semantic registrations
  return 0;
}

int init_core_module(PyObject* module) {
  try {
    return init_core_module_impl(module);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown internal failure during module start-up");
  }
  return -1;
}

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
