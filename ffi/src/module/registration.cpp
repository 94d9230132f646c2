/*
 * Carries out the registrations: `add_function`, `add_class` and `Registration::apply` each obtain
 * an object and hand it to `module_add`, except that a group calls `module_add` through its own
 * steps. Errors are passed up unchanged.
 */
#include "ffi/src/module/module.hpp"

namespace tolmark::ffi {

PyStatus module_add(PyObject* module, const char* name, PyRef value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing `__all__` leads to a new list; another lookup error is returned as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return err(PyError::fetch());
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return err(PyError::fetch());
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return err(PyError::fetch());
    }
  }
  PyRef list = PyRef::steal(all);
  if (!PyList_Check(list.get())) return err(type_error("`__all__` is not a list"));
  PyRef py_name = new_str(name);
  // There is no duplicate check: a name added twice is listed twice, while the attribute keeps the
  // later value.
  if (PyList_Append(list.get(), py_name.get()) < 0) return err(PyError::fetch());
  if (PyObject_SetAttrString(module, name, value.get()) < 0) return err(PyError::fetch());
  return Unit{};
}

PyStatus add_function(PyObject* module, PyMethodDef* def) {
  PyObject* mod_name = PyModule_GetNameObject(module);
  if (mod_name == nullptr) return err(PyError::fetch());
  PyRef name = PyRef::steal(mod_name);
  auto fn = checked(PyCFunction_NewEx(def, module, name.get()));
  TOLMARK_RETURN_IF_ERROR(fn);
  return module_add(module, def->ml_name, std::move(fn).value());
}

PyStatus add_class(PyObject* module, const char* name, PyResult<PyTypeObject*> (*type_object)()) {
  auto t = type_object();
  TOLMARK_RETURN_IF_ERROR(t);
  return module_add(module, name, PyRef::borrow(reinterpret_cast<PyObject*>(*t)));
}

PyStatus Registration::apply(PyObject* module) const {
  // The factories fill one callable each, so the first non-null pointer decides the kind and
  // `obj_` is what remains.
  if (def_ != nullptr) return add_function(module, def_);
  if (type_ != nullptr) return add_class(module, name_, type_);
  if (group_ != nullptr) return group_(module);
  auto v = obj_();
  TOLMARK_RETURN_IF_ERROR(v);
  return module_add(module, name_, std::move(v).value());
}

}  // namespace tolmark::ffi
