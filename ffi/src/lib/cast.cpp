#include "ffi/src/lib/cast.hpp"

#include "ffi/src/lib/exceptions.hpp"

namespace tolmark::ffi {
namespace {

std::string utf8_of(PyObject* str_obj) { return utf8_text(str_obj, "<unprintable>"); }

}  // namespace

std::string not_instance_message(PyObject* obj, const char* target) {
  PyRef type = PyRef::steal(PyObject_Type(obj));
  PyRef q = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type.get())));
  std::string name = q ? utf8_text(q.get(), "?") : std::string("?");
  if (!q) PyErr_Clear();
  return "'" + name + "' object is not an instance of '" + target + "'";
}

std::string python_error_text(const PyError& e) {
  PyRef exc = e.materialise();
  PyRef type = PyRef::steal(PyObject_Type(exc.get()));
  std::string out = "?";
  if (PyRef q = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type.get())))) {
    out = utf8_of(q.get());
  } else {
    PyErr_Clear();
  }
  out += ": ";
  if (PyRef s = PyRef::steal(PyObject_Str(exc.get()))) {
    out += utf8_of(s.get());
  } else {
    PyErr_Clear();
    out += "<unprintable>";
  }
  return out;
}

PyResult<std::optional<PyRef>> import_numpy_for_cast(bool cast_inputs) {
  if (!cast_inputs) return std::optional<PyRef>{};
  PyRef np = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!np) return err(type_error("cast_inputs=True requires numpy: " + python_error_text(PyError::fetch())));
  PyRef fn = PyRef::steal(PyObject_GetAttrString(np.get(), "ascontiguousarray"));
  if (!fn) return err(PyError::fetch());
  return std::optional<PyRef>(std::move(fn));
}

PyResult<CoercionState> make_coercion_state(CastContext& ctx) {
  auto fn = import_numpy_for_cast(ctx.cast_inputs);
  TOLMARK_RETURN_IF_ERROR(fn);
  CoercionState s;
  if (fn->has_value()) {
    s.warned = &ctx.warned;
    s.ascontiguousarray = std::move(**fn);
  }
  return s;
}

PyResult<PyRef> cast_array_input(CoercionState& state, PyRef obj, std::string_view field,
                                 std::string_view dtype) {
  if (state.warned == nullptr) return obj;
  PyRef kwargs = PyRef::steal(PyDict_New());
  PyRef dt = new_str(dtype);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "dtype", dt.get()) < 0) return err(PyError::fetch());
  PyRef args = PyRef::steal(PyTuple_Pack(1, obj.get()));
  if (!args) return err(PyError::fetch());
  PyRef out = PyRef::steal(PyObject_Call(state.ascontiguousarray.get(), args.get(), kwargs.get()));
  if (!out) {
    return err(type_error(std::string(field) + ": cast_inputs=True failed to coerce to " +
                          std::string(dtype) + ": " + python_error_text(PyError::fetch())));
  }
  if (!state.warned->exchange(true)) {
    auto w = warn_user(
        "cast_inputs=True converts input dtypes (f32→f64, i32→i64), copying those fields; pass "
        "float64 and int64 arrays to skip the copy, or cast_inputs=False to have other dtypes refused");
    TOLMARK_RETURN_IF_ERROR(w);
  }
  return out;
}

std::string type_name_for_message(PyObject* obj) {
  PyRef type = PyRef::steal(PyObject_Type(obj));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<unknown>";
  }
  PyRef s = PyRef::steal(PyObject_Str(name.get()));
  if (!s) {
    PyErr_WriteUnraisable(name.get());
    return "<unprintable " + type_name_for_message(name.get()) + " object>";
  }
  return utf8_of(s.get());
}

std::string FieldPath::str() const {
  std::string out(head);
  if (head_index) out += "[" + std::to_string(*head_index) + "]";
  out += tail;
  if (tail_index) out += "[" + std::to_string(*tail_index) + "]";
  return out;
}

}  // namespace tolmark::ffi
