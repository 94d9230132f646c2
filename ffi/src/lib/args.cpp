#include "ffi/src/lib/args.hpp"

#include <cstring>
#include <limits>

#include "ffi/src/lib/exceptions.hpp"

namespace tolmark::ffi {

namespace {

std::string str_of(PyObject* s) { return utf8_text(s, "?"); }

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "'<type name of obj>" followed by `rest`.
std::string type_text(PyObject* obj, const char* rest) {
  std::string out(1, '\'');
  out += type_name(obj);
  out += rest;
  return out;
}

thread_local int argument_depth = 0;

constexpr std::string_view kSubject = "value";
constexpr std::string_view kRangeLead = "out of range integral type conversion attempted: ";

PyObject* argument_value_class() { return exception_type_object(ExcKind::InvalidConfigError); }
PyObject* argument_range_class() { return PyExc_OverflowError; }

bool is_refusal(const PyError& e) {
  return e.is_deferred() &&
         (e.deferred_class() == &argument_value_class || e.deferred_class() == &argument_range_class);
}

// The refusal's text with `subject` (the old one's tail kept) in place of
// "value".
PyError with_subject(const PyError& e, std::string_view head) {
  std::string msg = e.message();
  const std::size_t at = msg.rfind(kRangeLead, 0) == 0 ? kRangeLead.size() : 0;
  if (msg.compare(at, kSubject.size(), kSubject) != 0) return e;
  msg.replace(at, kSubject.size(), head);
  return PyError::deferred(e.deferred_class(), std::move(msg));
}

// Python's str() of an integer; past the interpreter's digit limit it has
// none, and a phrase stands in.
std::string int_text(PyObject* value) {
  PyRef s = PyRef::steal(PyObject_Str(value));
  if (!s) {
    PyErr_Clear();
    return "an integer too long to print";
  }
  return utf8_text(s.get(), "?");
}

// Refuses bools before a numeric conversion: Python counts True as 1, and
// `rank_id=True` or `timeout=True` is a slip, not a choice.
PyStatus refuse_bool(PyObject* obj, const char* what) {
  if (argument_depth == 0 || PyFloat_Check(obj) || (PyLong_Check(obj) && !PyBool_Check(obj)) || !is_bool_value(obj))
    return Unit{};
  PyRef s = PyRef::steal(PyObject_Str(obj));
  const std::string text = s ? utf8_text(s.get(), "?") : (PyErr_Clear(), std::string("?"));
  return err(argument_value_error(std::string("must be ") + what + ", not a bool (got " + text + ")"));
}

// The integer value of `obj` (its index conversion) in [lo, hi], whose
// texts the range refusal quotes.
PyResult<long long> bounded_int(PyObject* obj, long long lo, unsigned long long hi, const char* lo_text,
                                const char* hi_text, unsigned long long* wide) {
  TOLMARK_RETURN_IF_ERROR(refuse_bool(obj, "an integer"));
  PyObject* idx = PyNumber_Index(obj);
  if (idx == nullptr) return err(PyError::fetch());
  PyRef owned = PyRef::steal(idx);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  if (overflow > 0 && wide != nullptr) {
    // Past the signed range: read it unsigned.
    const unsigned long long u = PyLong_AsUnsignedLongLong(idx);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return err(argument_range_error(idx, lo_text, hi_text));
    }
    if (u > hi) return err(argument_range_error(idx, lo_text, hi_text));
    *wide = u;
    return 0LL;
  }
  if (overflow != 0 || v < lo || (v >= 0 && static_cast<unsigned long long>(v) > hi))
    return err(argument_range_error(idx, lo_text, hi_text));
  if (wide != nullptr) *wide = static_cast<unsigned long long>(v);
  return v;
}

}  // namespace

ArgumentScope::ArgumentScope() { ++argument_depth; }
ArgumentScope::~ArgumentScope() { --argument_depth; }

PyError argument_value_error(std::string predicate) {
  return PyError::deferred(&argument_value_class, std::string(kSubject) + " " + predicate);
}

PyError argument_range_error(PyObject* value, const char* lo, const char* hi) {
  return PyError::deferred(&argument_range_class, std::string(kRangeLead) + std::string(kSubject) +
                                                      " must be an integer from " + lo + " to " + hi + ", got " +
                                                      int_text(value));
}

PyError at_item(PyError error, std::size_t index) {
  if (!is_refusal(error)) return error;
  return with_subject(error, std::string(kSubject) + "[" + std::to_string(index) + "]");
}

PyError naming_argument(PyError error, std::string_view name) {
  if (!is_refusal(error)) return error;
  return with_subject(error, name);
}

bool is_bool_value(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  PyRef type = PyRef::steal(PyObject_Type(obj));
  PyRef name = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type.get())));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type.get(), "__module__"));
  if (!name || !module) {
    PyErr_Clear();
    return false;
  }
  const std::string n = utf8_text(name.get(), "");
  return utf8_text(module.get(), "") == "numpy" && (n == "bool" || n == "bool_");
}

std::string arg_note(const char* name) { return std::string("while processing '") + name + "'"; }

std::string bytes_slip_hint(PyObject* obj) {
  if (PyUnicode_Check(obj))
    return "; pass the file's bytes, open(path, \"rb\").read(), or the JSON text's, text.encode()";
  if (PyDict_Check(obj) || PyList_Check(obj)) return "; pass the JSON bytes, json.dumps(value).encode()";
  if (PyByteArray_Check(obj) || PyMemoryView_Check(obj)) return "; pass bytes(value)";
  if (PyObject_HasAttrString(obj, "__fspath__")) return "; pass the file's bytes: open(path, \"rb\").read()";
  return "";
}

std::size_t arg_position(const BoundArgs& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (name == args.name(i)) return i;
  throw Panic("no parameter '" + std::string(name) + "' in this function's list");
}

PyResult<BoundArgs> bind_args(const Params& params, FastArgs args) {
  const std::size_t n = params.names.size();
  const std::size_t nargs = static_cast<std::size_t>(args.nargs);
  std::vector<PyObject*> values(n, nullptr);
  const std::string fn = std::string(params.function) + "()";
  if (nargs > params.positional) {
    std::string msg = fn + " takes ";
    if (params.required < params.positional)
      msg += "from " + std::to_string(params.required) + " to " + std::to_string(params.positional);
    else
      msg += std::to_string(params.positional);
    msg += params.positional == 1 && params.required == 1 ? " positional argument"
                                                           : " positional arguments";
    msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    return err(type_error(std::move(msg)));
  }
  for (std::size_t i = 0; i < nargs; ++i) values[i] = args.args[i];
  if (args.kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(args.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(args.kwnames, k);
      if (key == nullptr) return err(PyError::fetch());
      Py_ssize_t klen = 0;
      const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
      if (kname == nullptr) return err(PyError::fetch());
      std::size_t slot = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::strlen(params.names[i]) == static_cast<std::size_t>(klen) &&
            std::memcmp(params.names[i], kname, static_cast<std::size_t>(klen)) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == n)
        return err(type_error(fn + " got an unexpected keyword argument '" + str_of(key) + "'"));
      if (values[slot] != nullptr)
        return err(type_error(fn + " got multiple values for argument '" + params.names[slot] + "'"));
      values[slot] = args.args[nargs + static_cast<std::size_t>(k)];
    }
  }
  std::vector<const char*> missing_pos, missing_kw;
  for (std::size_t i = 0; i < params.required; ++i) {
    if (values[i] == nullptr) (i < params.positional ? missing_pos : missing_kw).push_back(params.names[i]);
  }
  auto list = [](const std::vector<const char*>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
      s += "'";
      s += names[i];
      s += "'";
    }
    return s;
  };
  if (!missing_pos.empty())
    return err(type_error(fn + " missing " +
                          plural(missing_pos.size(), "required positional argument",
                                 "required positional arguments") +
                          ": " + list(missing_pos)));
  if (!missing_kw.empty())
    return err(type_error(fn + " missing " +
                          plural(missing_kw.size(), "required keyword-only argument",
                                 "required keyword-only arguments") +
                          ": " + list(missing_kw)));
  return BoundArgs(params, std::move(values));
}

PyResult<bool> FromPy<bool>::convert(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // use_cats=1 is the common slip: an int is not taken as a flag.
  return err(type_error(type_text(obj, "' object cannot be converted to 'bool'; pass True or False")));
}

PyResult<std::int64_t> FromPy<std::int64_t>::convert(PyObject* obj) {
  TOLMARK_ASSIGN_OR_RETURN(const long long v,
                           bounded_int(obj, std::numeric_limits<long long>::min(),
                                       static_cast<unsigned long long>(std::numeric_limits<long long>::max()),
                                       "-9223372036854775808", "9223372036854775807", nullptr));
  return static_cast<std::int64_t>(v);
}

PyResult<std::uint64_t> FromPy<std::uint64_t>::convert(PyObject* obj) {
  unsigned long long v = 0;
  TOLMARK_RETURN_IF_ERROR(bounded_int(obj, 0, std::numeric_limits<unsigned long long>::max(), "0",
                                      "18446744073709551615", &v));
  return static_cast<std::uint64_t>(v);
}

PyResult<std::uint32_t> FromPy<std::uint32_t>::convert(PyObject* obj) {
  TOLMARK_ASSIGN_OR_RETURN(const long long v,
                           bounded_int(obj, 0, std::numeric_limits<std::uint32_t>::max(), "0", "4294967295", nullptr));
  return static_cast<std::uint32_t>(v);
}

PyResult<double> FromPy<double>::convert(PyObject* obj) {
  TOLMARK_RETURN_IF_ERROR(refuse_bool(obj, "a number"));
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  return v;
}

PyResult<std::string> FromPy<std::string>::convert(PyObject* obj) {
  if (!PyUnicode_Check(obj))
    return err(type_error(type_text(obj, "' object cannot be converted to 'str'")));
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(obj, &n);
  if (c == nullptr) return err(PyError::fetch());
  return std::string(c, static_cast<std::size_t>(n));
}

PyResult<BytesView> FromPy<BytesView>::convert(PyObject* obj) {
  if (!PyBytes_Check(obj))
    return err(type_error(type_text(obj, "' object cannot be converted to 'bytes'") + bytes_slip_hint(obj)));
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return err(PyError::fetch());
  return BytesView{obj, reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)};
}

PyResult<std::size_t> check_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj))
    return err(type_error("a str cannot be extracted into a sequence of values"));
  if (!PySequence_Check(obj)) {
    if (obj == Py_None) return err(type_error("'None' is not an instance of 'Sequence'"));
    // A single number where a list is expected (tau_grid=0.5): say how to
    // write the list.
    std::string hint;
    if (PyLong_Check(obj) || PyFloat_Check(obj)) {
      PyRef text = PyRef::steal(PyObject_Repr(obj));
      if (!text) return err(PyError::fetch());
      hint = "; pass a list, such as [" + utf8_text(text.get(), "?") + "] for one value";
    }
    return err(type_error(type_text(obj, "' object is not an instance of 'Sequence'") + hint));
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return std::size_t{0};
  }
  return static_cast<std::size_t>(n);
}

PyResult<std::optional<std::uint64_t>> count_arg(const BoundArgs& args, std::size_t i, const char* hi_text) {
  if (!args.given(i) || args[i] == Py_None) return std::optional<std::uint64_t>();
  ArgumentScope scope;
  unsigned long long v = 0;
  auto r = bounded_int(args[i], 0, std::numeric_limits<unsigned long long>::max(), "0", hi_text, &v);
  if (!r.ok()) return err(with_note(naming_argument(std::move(r).error(), args.name(i)), arg_note(args.name(i))));
  return std::optional<std::uint64_t>(v);
}

namespace {

// A single number given for a list of caps.
PyStatus refuse_single_cap(const BoundArgs& args, std::size_t i, bool keypoints) {
  PyObject* obj = args[i];
  if (!PyLong_Check(obj) && !PyFloat_Check(obj)) return Unit{};
  const char* ladder = keypoints ? "[20], the keypoints summary's" : "[1, 10, 100], the 12-line summary's";
  return err(with_note(
      type_error(type_text(obj, "' object is not an instance of 'Sequence'; pass a list of caps: ") + ladder),
      arg_note(args.name(i))));
}

}  // namespace

PyResult<std::vector<std::uint64_t>> ladder_arg(const BoundArgs& args, std::size_t i, bool keypoints) {
  if (args.given(i)) TOLMARK_RETURN_IF_ERROR(refuse_single_cap(args, i, keypoints));
  return arg<std::vector<std::uint64_t>>(args, i);
}

PyResult<std::optional<std::vector<std::uint64_t>>> optional_ladder_arg(const BoundArgs& args, std::size_t i,
                                                                        bool keypoints) {
  if (args.given(i)) TOLMARK_RETURN_IF_ERROR(refuse_single_cap(args, i, keypoints));
  return arg<std::optional<std::vector<std::uint64_t>>>(args, i);
}

PyResult<std::vector<std::int64_t>> extract_ids_arg(PyObject* obj) {
  return extract<std::vector<std::int64_t>>(obj, "ids");
}

}  // namespace tolmark::ffi
