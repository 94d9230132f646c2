/*
 * Reads Python numbers, NumPy arrays and scalars into int64 ids and doubles, and tells float32
 * sources from the rest. Array elements are copied out through a strided buffer view that is
 * released before the function returns, so no result points into Python memory. Format character
 * and item size must agree before elements are read; otherwise the values are left out without an
 * error. A Python exception met on the way is either returned as a PyError or goes through
 * clear_exception before work continues.
 */
#include "ffi/src/lib/numbers.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/handled_errors.hpp"

namespace tolmark::ffi {
namespace {

// Elements are copied with memcpy, since a strided view need not keep T aligned. Steps are in
// bytes and can be negative: a reversed float64 array has stride -8 and buf at its first logical
// element. Integers beyond 2^53 may round.
template <class T>
std::vector<double> strided_values(const Py_buffer& view) {
  const auto n = static_cast<std::size_t>(view.shape[0]);
  const Py_ssize_t step = view.strides != nullptr ? view.strides[0] : view.itemsize;
  std::vector<double> out(n);
  const char* p = static_cast<const char*>(view.buf);
  for (std::size_t k = 0; k < n; ++k, p += step) {
    T v;
    std::memcpy(&v, p, sizeof v);
    out[k] = static_cast<double>(v);
  }
  return out;
}

// The buffer's format character in the native layout, or 0 for another
// layout or a compound format.
char native_format(const Py_buffer& view) {
  std::string_view f = view.format != nullptr ? view.format : "B";
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little))) {
    // '=' and '<' are standard sizes, which the C types below have on the
    // platforms built for.
    f.remove_prefix(1);
  }
  // Leaves one character or nothing: "<d" becomes 'd' on a little-endian machine, while ">d" keeps
  // both characters there and gives 0, as an empty format does.
  return f.size() == 1 ? f[0] : '\0';
}

bool float32_view(const Py_buffer& view) { return native_format(view) == 'f' && view.itemsize == 4; }

// The values of a native-layout numeric buffer; nothing for other formats.
std::optional<std::vector<double>> native_values(const Py_buffer& view) {
  const char format = native_format(view);
  if (format == '\0') return std::nullopt;
  const std::string_view f(&format, 1);
  // The item size has to match the C type, because strided_values reads sizeof(T) bytes per
  // element whatever the view says.
  auto fits = [&](std::size_t size) { return static_cast<std::size_t>(view.itemsize) == size; };
  switch (f[0]) {
    case 'd': if (fits(8)) return strided_values<double>(view); break;
    case 'f': if (fits(4)) return strided_values<float>(view); break;
    case 'b': if (fits(1)) return strided_values<std::int8_t>(view); break;
    case 'B': if (fits(1)) return strided_values<std::uint8_t>(view); break;
    // Read as a byte, since a C++ bool holding anything but 0 or 1 would be undefined.
    case '?': if (fits(1)) return strided_values<std::uint8_t>(view); break;
    case 'h': if (fits(2)) return strided_values<std::int16_t>(view); break;
    case 'H': if (fits(2)) return strided_values<std::uint16_t>(view); break;
    case 'i': if (fits(4)) return strided_values<std::int32_t>(view); break;
    case 'I': if (fits(4)) return strided_values<std::uint32_t>(view); break;
    // 'l' is 8 bytes in the native layout of 64-bit Linux but 4 in the standard one, so "<l" with
    // item size 4 is read as int32.
    case 'l':
    case 'q':
      if (fits(8)) return strided_values<std::int64_t>(view);
      if (fits(4)) return strided_values<std::int32_t>(view);
      break;
    case 'L':
    case 'Q':
      if (fits(8)) return strided_values<std::uint64_t>(view);
      if (fits(4)) return strided_values<std::uint32_t>(view);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

PyStatus refuse_bool_number(PyObject* obj) {
  // The int test is exact because bool subclasses int and would pass a plain check; other int
  // subclasses go on to is_bool_value.
  if (PyFloat_Check(obj) || PyLong_CheckExact(obj)) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(const bool is_bool, is_bool_value(obj));
  if (!is_bool) return Unit{};
  return err(type_error(std::string("must be a number, not a bool (got ") +
                        (PyObject_IsTrue(obj) == 1 ? "True" : "False") + ")"));
}

PyResult<std::int64_t> to_id(PyObject* obj) {
  if (PyLong_CheckExact(obj)) {  // its own index: no new reference
    long long v = PyLong_AsLongLong(obj);
    // -1 is also a valid id, so only a pending error tells failure; 2^63 ends here with
    // OverflowError.
    if (v == -1 && PyErr_Occurred()) return err(PyError::fetch());
    return static_cast<std::int64_t>(v);
  }
  TOLMARK_RETURN_IF_ERROR(refuse_bool_number(obj));
  PyRef idx = PyRef::steal(PyNumber_Index(obj));
  if (idx) {
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) return err(PyError::fetch());
    return static_cast<std::int64_t>(v);
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return err(PyError::fetch());
  // Taken out of the interpreter first, so that the float conversion starts with no error set and
  // the index error can still be returned.
  PyError not_index = PyError::fetch();
  // 2^53: past it a float no longer tells which integer was meant.
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    // A `__float__` that raised: the index refusal stands for an Exception.
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return err(std::move(not_index));
  }
  // The negated <= refuses NaN too. 5.0 passes and gives 5; 5.5 fails because trunc gives 5.0;
  // infinity exceeds the bound.
  if (!(std::fabs(d) <= 9007199254740992.0) || std::trunc(d) != d) return err(std::move(not_index));
  return static_cast<std::int64_t>(d);
}

PyResult<FlatArray> read_flat_array(PyObject* obj) {
  FlatArray out;
  if (!PyObject_CheckBuffer(obj)) return out;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    // An exporter that cannot give a strided view is not read as an array
    // (a Python `__buffer__` may run here).
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return out;
  }
  if (view.ndim == 1 && view.shape != nullptr) {
    out.flat = true;
    out.values = native_values(view);
    out.float32 = out.values && float32_view(view);
  }
  PyBuffer_Release(&view);
  return out;
}

PyResult<bool> is_float32_scalar(PyObject* obj) {
  if (PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || !PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return false;
  }
  const bool out = view.ndim == 0 && float32_view(view);
  PyBuffer_Release(&view);
  return out;
}

PyResult<bool> holds_float32(PyObject* obj) {
  if (PyObject_CheckBuffer(obj)) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) == 0) {
      const bool out = float32_view(view);
      PyBuffer_Release(&view);
      return out;
    }
    TOLMARK_RETURN_IF_ERROR(clear_exception());
  }
  // A tensor without a buffer (a DLPack exporter such as torch's): its
  // dtype, a 4-byte float.
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(obj, "dtype"));
  if (!dtype) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return err(PyError::fetch());
    PyErr_Clear();
    return false;
  }
  PyRef size = PyRef::steal(PyObject_GetAttrString(dtype.get(), "itemsize"));
  PyRef floating = PyRef::steal(PyObject_GetAttrString(dtype.get(), "is_floating_point"));
  if (!size || !floating) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return err(PyError::fetch());
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t n = PyLong_AsSsize_t(size.get());
  if (n == -1 && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  // A 4-byte integer dtype has the same size, hence the second test; the identity check takes
  // nothing but True itself.
  return n == 4 && floating.get() == Py_True;
}

}  // namespace tolmark::ffi
