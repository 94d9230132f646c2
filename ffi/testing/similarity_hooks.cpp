// Test hooks for the similarity kernels and the NumPy-parity numerics.
#include <cstring>
#include <vector>

#include "core/src/parity.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

// A contiguous float64 buffer (a NumPy array), copied out.
bool read_f64_buffer(PyObject* obj, std::vector<double>& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
  const bool ok = view.itemsize == 8 && view.format != nullptr && std::strcmp(view.format, "d") == 0;
  if (!ok) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_TypeError, "expected a contiguous float64 buffer");
    return false;
  }
  out.resize(static_cast<std::size_t>(view.len) / 8);
  if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * 8);
  PyBuffer_Release(&view);
  return true;
}

PyObject* f64_bytes(const double* p, std::size_t n) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n * 8));
}

PyObject* hook_pairwise_sum(PyObject*, PyObject* args) {
  PyObject* obj;
  if (!PyArg_ParseTuple(args, "O", &obj)) return nullptr;
  std::vector<double> v;
  if (!read_f64_buffer(obj, v)) return nullptr;
  double s;
  Py_BEGIN_ALLOW_THREADS s = pairwise_sum(v);
  Py_END_ALLOW_THREADS return PyFloat_FromDouble(s);
}
TOLMARK_TEST_HOOK("pairwise_sum", hook_pairwise_sum, METH_VARARGS);

// (major, minor) of a NumPy version -> its reduce buffer, which becomes the
// process-wide one; returns the buffer that was in effect before.
PyObject* hook_use_numpy_version(PyObject*, PyObject* args) {
  unsigned major, minor;
  if (!PyArg_ParseTuple(args, "II", &major, &minor)) return nullptr;
  const std::size_t before = numpy_reduce_buffer();
  set_numpy_reduce_buffer(numpy_reduce_buffer_for_version(major, minor));
  return PyLong_FromSize_t(before);
}
TOLMARK_TEST_HOOK("use_numpy_version", hook_use_numpy_version, METH_VARARGS);

PyObject* hook_set_numpy_reduce_buffer(PyObject*, PyObject* args) {
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "n", &n)) return nullptr;
  const std::size_t before = numpy_reduce_buffer();
  set_numpy_reduce_buffer(static_cast<std::size_t>(n));
  return PyLong_FromSize_t(before);
}
TOLMARK_TEST_HOOK("set_numpy_reduce_buffer", hook_set_numpy_reduce_buffer, METH_VARARGS);

PyObject* hook_argsort_desc_stable(PyObject*, PyObject* args) {
  PyObject* obj;
  if (!PyArg_ParseTuple(args, "O", &obj)) return nullptr;
  std::vector<double> v;
  if (!read_f64_buffer(obj, v)) return nullptr;
  const auto order = argsort_desc_stable(v);
  std::vector<long long> as_i64(order.begin(), order.end());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(as_i64.data()),
                                   static_cast<Py_ssize_t>(as_i64.size() * 8));
}
TOLMARK_TEST_HOOK("argsort_desc_stable", hook_argsort_desc_stable, METH_VARARGS);

PyObject* hook_linspace(PyObject*, PyObject* args) {
  unsigned long long n;
  double start, stop;
  if (!PyArg_ParseTuple(args, "Kdd", &n, &start, &stop)) return nullptr;
  if (n > (1ull << 26)) {
    PyErr_SetString(PyExc_ValueError, "n too large for a test");
    return nullptr;
  }
  const auto v = linspace(static_cast<std::size_t>(n), start, stop);
  return f64_bytes(v.data(), v.size());
}
TOLMARK_TEST_HOOK("linspace", hook_linspace, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
