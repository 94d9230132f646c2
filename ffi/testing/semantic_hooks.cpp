// Test hooks for the semantic core: count label maps handed over as
// contiguous buffers (NumPy arrays or bytes) and return the matrix and the
// summary, so that pytest can compare them with NumPy and torchmetrics; and
// a timing hook for the counting benchmark.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/pool.hpp"
#include "ffi/testing/hooks.hpp"
#include "semantic/src/distributed.hpp"
#include "semantic/src/kernel.hpp"
#include "semantic/src/summarize.hpp"

namespace tolmark::testhooks {
namespace {

// Buffers of every pair, held for the call.
struct Views {
  std::vector<Py_buffer> held;
  ~Views() {
    for (auto& v : held) PyBuffer_Release(&v);
  }
  bool add(PyObject* o) {
    Py_buffer v;
    if (PyObject_GetBuffer(o, &v, PyBUF_C_CONTIGUOUS) != 0) return false;
    held.push_back(v);
    return true;
  }
};

template <class T>
std::span<const T> as_span(const Py_buffer& v) {
  return std::span<const T>(static_cast<const T*>(v.buf), static_cast<std::size_t>(v.len) / sizeof(T));
}

// pairs: a sequence of (gt, dt) buffers, all of `bits` bits per pixel.
bool read_pairs(PyObject* pairs, Views& views) {
  const ffi::PyRef fast = ffi::PyRef::steal(PySequence_Fast(pairs, "pairs must be a sequence of (gt, dt)"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* p = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2) {
      PyErr_SetString(PyExc_TypeError, "each pair must be a (gt, dt) tuple");
      return false;
    }
    if (!views.add(PyTuple_GET_ITEM(p, 0)) || !views.add(PyTuple_GET_ITEM(p, 1))) return false;
  }
  return true;
}

template <class T>
ConfusionAccumulator fold(ThreadPool* pool, const Views& views, std::optional<std::uint32_t> ignore,
                          std::uint32_t n) {
  std::vector<PairItem<T>> items;
  for (std::size_t i = 0; i + 1 < views.held.size(); i += 2)
    items.push_back({as_span<T>(views.held[i]), as_span<T>(views.held[i + 1])});
  return confusion_pair_fold(pool, std::span<const PairItem<T>>(items), ignore, n);
}

ConfusionAccumulator count(ThreadPool* pool, const Views& views, int bits,
                           std::optional<std::uint32_t> ignore, std::uint32_t n) {
  if (bits == 8) return fold<std::uint8_t>(pool, views, ignore, n);
  if (bits == 16) return fold<std::uint16_t>(pool, views, ignore, n);
  return fold<std::uint32_t>(pool, views, ignore, n);
}

bool parse_common(PyObject* ignore_obj, int bits, std::optional<std::uint32_t>& ignore) {
  if (bits != 8 && bits != 16 && bits != 32) {
    PyErr_SetString(PyExc_ValueError, "bits must be 8, 16 or 32");
    return false;
  }
  if (ignore_obj != Py_None) {
    const unsigned long v = PyLong_AsUnsignedLong(ignore_obj);
    if (PyErr_Occurred()) return false;
    ignore = static_cast<std::uint32_t>(v);
  }
  return true;
}

PyObject* summary_dict(const SemanticSummary& s) {
  const auto& c = s.confusion_matrix.counts;
  ffi::PyRef per_class = ffi::PyRef::steal(PyList_New(0));
  if (!per_class) return nullptr;
  for (const auto& k : s.per_class) {
    const ffi::PyRef t = ffi::PyRef::steal(Py_BuildValue("(dddKK)", k.iou, k.accuracy, k.precision,
                                                         static_cast<unsigned long long>(k.n_gt_pixels),
                                                         static_cast<unsigned long long>(k.n_dt_pixels)));
    if (!t || PyList_Append(per_class.get(), t.get()) < 0) return nullptr;
  }
  return Py_BuildValue("{s:y#,s:d,s:d,s:d,s:d,s:N}", "counts", reinterpret_cast<const char*>(c.data()),
                       static_cast<Py_ssize_t>(c.size() * 8), "miou", s.miou, "fwiou", s.fwiou, "pixel_accuracy",
                       s.pixel_accuracy, "mean_accuracy", s.mean_accuracy, "per_class", per_class.release());
}

// semantic_summary(pairs, bits, n_classes, ignore_label, parity, num_threads)
PyObject* semantic_summary(PyObject*, PyObject* args) {
  PyObject* pairs;
  int bits;
  unsigned int n;
  PyObject* ignore_obj;
  const char* parity_text;
  int threads;
  if (!PyArg_ParseTuple(args, "OiIOsi", &pairs, &bits, &n, &ignore_obj, &parity_text, &threads))
    return nullptr;
  std::optional<std::uint32_t> ignore;
  if (!parse_common(ignore_obj, bits, ignore)) return nullptr;
  if (auto st = check_n_classes(n); !st.ok()) {
    PyErr_SetString(PyExc_ValueError, st.error().text().c_str());
    return nullptr;
  }
  const ParityMode parity = std::string(parity_text) == "strict" ? ParityMode::Strict : ParityMode::Corrected;
  Views views;
  if (!read_pairs(pairs, views)) return nullptr;
  std::optional<SemanticSummary> s;
  Py_BEGIN_ALLOW_THREADS {
    std::optional<ThreadPool> pool;
    if (threads >= 2) pool.emplace(threads, [](std::size_t i) { return "sem-hook-" + std::to_string(i); });
    s.emplace(summarize_confusion(count(pool ? &*pool : nullptr, views, bits, ignore, n), parity));
  }
  Py_END_ALLOW_THREADS;
  return summary_dict(*s);
}
TOLMARK_TEST_HOOK("semantic_summary", semantic_summary, METH_VARARGS);

// semantic_count_seconds(pairs, bits, n_classes, ignore_label, num_threads, repeats)
// -> (best seconds of one count over every pair, counts bytes). The pool is
// built once, outside the timed calls.
PyObject* semantic_count_seconds(PyObject*, PyObject* args) {
  PyObject* pairs;
  int bits;
  unsigned int n;
  PyObject* ignore_obj;
  int threads, repeats;
  if (!PyArg_ParseTuple(args, "OiIOii", &pairs, &bits, &n, &ignore_obj, &threads, &repeats)) return nullptr;
  std::optional<std::uint32_t> ignore;
  if (!parse_common(ignore_obj, bits, ignore)) return nullptr;
  if (auto st = check_n_classes(n); !st.ok()) {
    PyErr_SetString(PyExc_ValueError, st.error().text().c_str());
    return nullptr;
  }
  Views views;
  if (!read_pairs(pairs, views)) return nullptr;
  double best = 1e300;
  ConfusionAccumulator acc;
  Py_BEGIN_ALLOW_THREADS {
    std::optional<ThreadPool> pool;
    if (threads >= 2) pool.emplace(threads, [](std::size_t i) { return "sem-bench-" + std::to_string(i); });
    for (int r = 0; r < std::max(repeats, 1); ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      acc = count(pool ? &*pool : nullptr, views, bits, ignore, n);
      const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::min(best, dt);
    }
  }
  Py_END_ALLOW_THREADS;
  return Py_BuildValue("(dy#)", best, reinterpret_cast<const char*>(acc.counts.data()),
                       static_cast<Py_ssize_t>(acc.counts.size() * 8));
}
TOLMARK_TEST_HOOK("semantic_count_seconds", semantic_count_seconds, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
