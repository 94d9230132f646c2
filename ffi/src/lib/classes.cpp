/*
 * Turns a ClassDef into a heap type and supplies the pieces the module's classes share.
 * TypeCell::get builds the definition on first use, passes it to create_type_object, and caches
 * the resulting type. That function completes the method and getter tables in place and hands them
 * to the interpreter, so the definition must stay alive and unchanged afterwards. Getter calls
 * arrive through getter_entry, and free_instance ends an instance's life.
 */
#include "ffi/src/lib/classes.hpp"

namespace tolmark::ffi {

PyObject* getter_entry(PyObject* self, void* closure) noexcept {
  // The closure is the implementation pointer that getter_def stored, so one C function serves
  // getters of different classes.
  auto impl = reinterpret_cast<GetterImpl>(closure);
  return entry_detail::run([&] { return impl(self); });
}

namespace {

PyObject* refuse_pickle(PyObject* self, PyObject*) noexcept {
  PyObject* qual = PyType_GetQualName(Py_TYPE(self));
  // The failed lookup has already set an exception, so returning null is enough.
  if (qual == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot pickle 'tolmark._core.%U' object", qual);
  Py_DECREF(qual);
  return nullptr;
}

}  // namespace

PyMethodDef kPickleRefusals[3] = {
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(&refuse_pickle), METH_O,
     "__reduce_ex__($self, protocol, /)\n--\n\nRefused: the object cannot be pickled or copied."},
    {"__reduce__", reinterpret_cast<PyCFunction>(&refuse_pickle), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nRefused: the object cannot be pickled or copied."},
    {nullptr, nullptr, 0, nullptr},
};

PyResult<PyTypeObject*> create_type_object(ClassDef& def, std::string& full_name) {
  full_name = std::string("tolmark._core.") + def.name;
  // The interpreter keeps pointers into both tables: they live with `def`.
  def.methods.push_back(kPickleRefusals[0]);
  def.methods.push_back(kPickleRefusals[1]);
  def.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  def.getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_base, reinterpret_cast<void*>(&PyBaseObject_Type)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  if (def.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  // Pointers are taken only after the last push_back, because growing a vector may move its
  // storage.
  slots.push_back({Py_tp_methods, def.methods.data()});
  slots.push_back({Py_tp_getset, def.getters.data()});
  if (def.new_fn != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.new_fn)});
  if (def.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(def.repr)});
  if (def.len != nullptr) slots.push_back({Py_sq_length, reinterpret_cast<void*>(def.len)});
  if (def.richcompare != nullptr)
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(def.richcompare)});
  slots.push_back({0, nullptr});
  // Final, not garbage-collected, no __dict__ or weak references, not flagged
  // immutable; without __new__ the class cannot be called.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without this flag the type would inherit object's __new__ and could be called, giving an
  // instance whose native value was never constructed.
  if (def.new_fn == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{full_name.c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return err(PyError::fetch());
  return reinterpret_cast<PyTypeObject*>(type);
}

PyResult<PyTypeObject*> TypeCell::get() {
  if (type_ != nullptr) return type_;
  // A failed creation leaves type_ null, so the next call rebuilds the definition here and the
  // refusals and terminators are not appended twice.
  def_ = make_();
  auto r = create_type_object(def_, full_name_);
  if (!r.ok()) return r;
  type_ = *r;
  return type_;
}

void free_instance(PyObject* self) noexcept {
  // An instance of a heap type owns a reference to that type. The type is read before the memory
  // goes, and released last because tp_free comes from it.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

}  // namespace tolmark::ffi
