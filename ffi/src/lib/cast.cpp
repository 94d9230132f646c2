/*
 * Coerces caller arrays to the dtype a column needs when casting was asked for, and refuses ids
 * that an int64 cast would change. make_coercion_state looks up NumPy's ascontiguousarray once and
 * ties the state to the context's warned flag; cast_array_input then takes that state for each
 * field. An int64 target goes through cast_ids, which inspects the values in their original dtype
 * before converting, while other targets go straight to NumPy. A null warned pointer means casting
 * is off, and the input is handed back untouched.
 */
#include "ffi/src/lib/cast.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/src/base/text.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/numpy.hpp"

namespace tolmark::ffi {
namespace {

constexpr std::string_view kCastRoute = "cast_inputs=True";
constexpr std::string_view kCastAdvice = "pass the column as int64";
// Above this bound neighbouring doubles are 2 apart, so an id of 2^53 + 1 would already have been
// rounded to 2^53 before it could be checked. The bound itself is accepted, since the test is a
// strict greater-than.
constexpr double kExactIntBound = 9007199254740992.0;  // 2^53

// ascontiguousarray(obj) or ascontiguousarray(obj, dtype=<dtype>).
PyResult<PyRef> contiguous(const CoercionState& state, PyObject* obj, const char* dtype, std::string_view field,
                           std::string_view target) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return err(PyError::fetch());
  if (dtype != nullptr) {
    PyRef dt = new_str(dtype);
    if (PyDict_SetItemString(kwargs.get(), "dtype", dt.get()) < 0) return err(PyError::fetch());
  }
  PyRef args = PyRef::steal(PyTuple_Pack(1, obj));
  if (!args) return err(PyError::fetch());
  PyRef out = PyRef::steal(PyObject_Call(state.ascontiguousarray.get(), args.get(), kwargs.get()));
  if (!out) {
    return err(replaced(PyError::fetch(), [&](const std::string& why) {
      return type_error(std::string(field) + ": cast_inputs=True failed to coerce to " + std::string(target) + ": "
          + why);
    }));
  }
  return out;
}

// The array's dtype kind character and item size.
PyResult<std::pair<char, Py_ssize_t>> dtype_kind(PyObject* arr) {
  PyRef dt = PyRef::steal(PyObject_GetAttrString(arr, "dtype"));
  if (!dt) return err(PyError::fetch());
  PyRef kind = PyRef::steal(PyObject_GetAttrString(dt.get(), "kind"));
  if (!kind) return err(PyError::fetch());
  PyRef size = PyRef::steal(PyObject_GetAttrString(dt.get(), "itemsize"));
  if (!size) return err(PyError::fetch());
  // -1 is both a possible result and the error marker, so only a pending exception tells them
  // apart.
  const Py_ssize_t n = PyLong_AsSsize_t(size.get());
  if (n == -1 && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  const std::string k = utf8_text(kind.get(), "?");
  return std::pair<char, Py_ssize_t>{k.empty() ? '?' : k[0], n};
}

// The elements of a C-contiguous array, read through its buffer.
template <class T>
PyResult<std::vector<T>> elements(PyObject* arr) {
  // The bytes are copied as they lie, so T must match the array's item size and kind; callers
  // establish that first, by a cast to float64 or by checking for 8-byte unsigned items.
  Py_buffer view;
  if (PyObject_GetBuffer(arr, &view, PyBUF_C_CONTIGUOUS) != 0) return err(PyError::fetch());
  std::vector<T> out(static_cast<std::size_t>(view.len) / sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(T));
  PyBuffer_Release(&view);
  return out;
}

// The index counts elements in flattened C order, so entry [1][0] of a 2 by 3 array is reported as
// [3].
PyError entry_error(std::string_view field, std::size_t i, const std::string& why) {
  return value_error(std::string(field) + "[" + std::to_string(i) + "]: " + why);
}

PyStatus check_float_ids(std::string_view field, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (auto why = float_id_refusal(values[i], kCastRoute, kCastAdvice)) return err(entry_error(field, i, *why));
  return Unit{};
}

// An object array holds Python objects, which NumPy's int64 cast would pass
// through int(): 1.9 and Fraction(19, 10) would both become 1. Each entry is
// taken as an integer (in int64) or as a float that is whole; anything else
// is left to NumPy, whose cast refuses it.
PyStatus check_object_ids(std::string_view field, PyObject* arr) {
  PyRef flat = PyRef::steal(PyObject_CallMethod(arr, "ravel", nullptr));
  if (!flat) return err(PyError::fetch());
  PyRef items = PyRef::steal(PyObject_CallMethod(flat.get(), "tolist", nullptr));
  if (!items) return err(PyError::fetch());
  PyRef iter = PyRef::steal(PyObject_GetIter(items.get()));
  if (!iter) return err(PyError::fetch());
  std::size_t i = 0;
  while (PyObject* raw = PyIter_Next(iter.get())) {
    PyRef item = PyRef::steal(raw);
    // Floats skip the integer route. Other entries try `__index__` first, which keeps integers
    // exact: 2^60 passes here, though as a float it would be refused for exceeding 2^53.
    if (!PyFloat_Check(item.get())) {
      if (PyRef idx = PyRef::steal(PyNumber_Index(item.get()))) {
        int overflow = 0;
        // Only the overflow flag matters, so the converted value is dropped. An integer too large
        // for int64 sets the flag without raising.
        PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (PyErr_Occurred() != nullptr) return err(PyError::fetch());
        if (overflow != 0) {
          PyRef text = PyRef::steal(PyObject_Str(idx.get()));
          // Python can refuse to print an integer with very many digits; that error is cleared so
          // the range refusal still gets reported.
          const std::string t = text ? utf8_text(text.get(), "?") : (PyErr_Clear(), std::string("an integer"));
          return err(entry_error(field, i, t + " is beyond the int64 range"));
        }
        ++i;
        continue;
      }
      // Not an integer (its `__index__` is Python code of the caller's).
      TOLMARK_RETURN_IF_ERROR(clear_exception());
    }
    // Fraction(19, 10) arrives here as 1.9 and is refused, while Fraction(4, 2) becomes 2.0 and
    // passes.
    const double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
      TOLMARK_RETURN_IF_ERROR(clear_exception());
    } else if (auto why = float_id_refusal(v, kCastRoute, kCastAdvice)) {
      return err(entry_error(field, i, *why));
    }
    ++i;
  }
  // PyIter_Next returns null both at the end and on failure, so the loop's exit alone does not
  // mean that every entry was checked.
  if (PyErr_Occurred() != nullptr) return err(PyError::fetch());
  return Unit{};
}

// The checked int64 cast: NumPy's own truncates 1.9 to 1, turns NaN into
// INT64_MIN and wraps unsigned values past 2^63 - 1.
PyResult<PyRef> cast_ids(const CoercionState& state, PyObject* obj, std::string_view field) {
  // No dtype is passed, so the array keeps its own and the checks below see the values before any
  // conversion to int64.
  TOLMARK_ASSIGN_OR_RETURN(PyRef arr, contiguous(state, obj, nullptr, field, "int64"));
  TOLMARK_ASSIGN_OR_RETURN(const auto kind, dtype_kind(arr.get()));
  switch (kind.first) {
    case 'f': {
      // Narrower floats are widened so that one check on doubles serves them; float32 to float64
      // is exact.
      TOLMARK_ASSIGN_OR_RETURN(PyRef f, contiguous(state, arr.get(), "float64", field, "int64"));
      TOLMARK_ASSIGN_OR_RETURN(const std::vector<double> values, elements<double>(f.get()));
      TOLMARK_RETURN_IF_ERROR(check_float_ids(field, values));
      break;
    }
    case 'u':
      // Narrower unsigned types fit: the largest uint32, 4294967295, is well inside int64.
      if (kind.second == 8) {
        TOLMARK_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> values, elements<std::uint64_t>(arr.get()));
        for (std::size_t i = 0; i < values.size(); ++i)
          if (values[i] > static_cast<std::uint64_t>(INT64_MAX))
            return err(entry_error(field, i, std::to_string(values[i]) + " is beyond the int64 range"));
      }
      break;
    case 'c':
      return err(type_error(std::string(field) +
                            ": cast_inputs=True will not cast complex values to int64 ids"));
    case 'O':
      TOLMARK_RETURN_IF_ERROR(check_object_ids(field, arr.get()));
      break;
    default:
      break;
  }
  return contiguous(state, arr.get(), "int64", field, "int64");
}

}  // namespace

std::string not_instance_message(PyObject* obj, const char* target) {
  PyRef type = PyRef::steal(PyObject_Type(obj));
  PyRef q = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type.get())));
  std::string name = q ? utf8_text(q.get(), "?") : std::string("?");
  if (!q) PyErr_Clear();
  return "'" + name + "' object is not an instance of '" + target + "'";
}

PyResult<std::optional<PyRef>> import_numpy_for_cast(bool cast_inputs) {
  if (!cast_inputs) return std::optional<PyRef>{};
  auto fn = numpy_attr("ascontiguousarray");
  if (!fn) return err(replaced(fn.error(), [&](const std::string& why) {
    return type_error("cast_inputs=True requires numpy: " + why);
  }));
  return std::optional<PyRef>(std::move(*fn));
}

// The state borrows the address of ctx.warned, so ctx must outlive it.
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

std::optional<std::string> float_id_refusal(double v, std::string_view route, std::string_view advice) {
  // This test comes first because infinity equals its own truncation and would pass as whole, and
  // NaN would be described as a fraction.
  if (!std::isfinite(v)) return "expected an integer, got " + format_f64(v);
  if (std::trunc(v) != v)
    return format_f64(v) + " is not an integer; " + std::string(route) + " will not truncate an id";
  if (std::fabs(v) > kExactIntBound)
    return format_f64(v) + " exceeds 2^53, beyond which float64 cannot represent every integer exactly; " +
           std::string(advice);
  return std::nullopt;
}

PyResult<PyRef> cast_array_input(CoercionState& state, PyRef obj, std::string_view field,
                                 std::string_view dtype) {
  if (state.warned == nullptr) return obj;
  PyRef out;
  if (dtype == "int64") {
    TOLMARK_ASSIGN_OR_RETURN(out, cast_ids(state, obj.get(), field));
  } else {
    const std::string target(dtype);
    TOLMARK_ASSIGN_OR_RETURN(out, contiguous(state, obj.get(), target.c_str(), field, dtype));
  }
  // exchange returns the previous value, so only the first successful cast under a context warns.
  // The flag stays set even if the warning fails, in which case the error is returned instead of
  // the array.
  if (!state.warned->exchange(true)) {
    auto w = warn_user(
        "cast_inputs=True converts input dtypes (float32 to float64, int32 to int64), copying those fields; pass "
        "float64 and int64 arrays to skip the copy, or cast_inputs=False to have other dtypes refused");
    TOLMARK_RETURN_IF_ERROR(w);
  }
  return out;
}

// A head of "a" with index 3 and a tail of ".b" with index 0 gives "a[3].b[0]"; an absent index
// adds no brackets, while index 0 does.
std::string FieldPath::str() const {
  std::string out(head);
  if (head_index) out += "[" + std::to_string(*head_index) + "]";
  out += tail;
  if (tail_index) out += "[" + std::to_string(*tail_index) + "]";
  return out;
}

}  // namespace tolmark::ffi
