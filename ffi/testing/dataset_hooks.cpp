// Test hooks for the dataset layer: BLAKE3, the tight box of run lists.
#include <vector>

#include "core/src/dataset/blake3.hpp"
#include "core/src/dataset/detections.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

PyObject* digest_bytes(const std::array<std::uint8_t, 32>& d) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), 32);
}

// blake3(data: bytes, step: int = 0) -> 32 bytes; step > 0 feeds in pieces.
PyObject* hook_blake3(PyObject*, PyObject* args) {
  Py_buffer view;
  Py_ssize_t step = 0;
  if (!PyArg_ParseTuple(args, "y*|n", &view, &step)) return nullptr;
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  const std::size_t n = static_cast<std::size_t>(view.len);
  std::array<std::uint8_t, 32> d;
  Py_BEGIN_ALLOW_THREADS
  Blake3 h;
  if (step <= 0) {
    h.update(p, n);
  } else {
    for (std::size_t off = 0; off < n; off += static_cast<std::size_t>(step))
      h.update(p + off, std::min(static_cast<std::size_t>(step), n - off));
  }
  d = h.finalize();
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  return digest_bytes(d);
}
TOLMARK_TEST_HOOK("blake3", hook_blake3, METH_VARARGS);

// rle_tight_box(runs: list[int], h, w) -> (x, y, w, h)
PyObject* hook_rle_tight_box(PyObject*, PyObject* args) {
  PyObject* list;
  unsigned h, w;
  if (!PyArg_ParseTuple(args, "OII", &list, &h, &w)) return nullptr;
  PyObject* seq = PySequence_Fast(list, "runs must be a sequence");
  if (!seq) return nullptr;
  std::vector<std::uint32_t> runs;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    unsigned long v = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(seq, i));
    if (PyErr_Occurred()) {
      Py_DECREF(seq);
      return nullptr;
    }
    runs.push_back(static_cast<std::uint32_t>(v));
  }
  Py_DECREF(seq);
  Bbox b = rle_tight_box(runs, h, w);
  return Py_BuildValue("(dddd)", b[0], b[1], b[2], b[3]);
}
TOLMARK_TEST_HOOK("rle_tight_box", hook_rle_tight_box, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
