// Test hooks for the semantic core: count label maps handed over as
// contiguous buffers (NumPy arrays or bytes) and return the matrix and the
// summary, so that pytest can compare them with NumPy and torchmetrics; a
// timing hook for the counting benchmark; and the label-map dicts of the
// module's functions counted through chosen copy paths, or by the plain
// rule, so that each path is held against the rule on the same pixels.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/pool.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/semantic/counting.hpp"
#include "ffi/src/semantic/frame.hpp"
#include "ffi/src/semantic/ingest.hpp"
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

// ---------------------------------------------------------------------------
// The copy paths of the dict count.

using namespace tolmark::ffi;

struct DictCount {
  std::vector<PairRef> pairs;
  std::optional<LabelRemap> remap;
  std::optional<std::uint32_t> ignore;
  std::uint32_t n = 0;
  // The dicts' checked entries, which `pairs` points into.
  LabelMapRefs gt, dt;
};

// (gt_label_maps, dt_label_maps, n_classes, ignore_label, label_remap) read
// as evaluate_semantic_from_arrays reads them.
PyResult<std::unique_ptr<DictCount>> read_dict_count(const BoundArgs& b) {
  auto c = std::make_unique<DictCount>();
  TOLMARK_ASSIGN_OR_RETURN(PyObject * gt_dict, dict_arg(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * dt_dict, dict_arg(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(c->n, arg<std::uint32_t>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(c->ignore, arg<std::optional<std::uint32_t>>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * remap_dict, optional_dict_arg(b, 4));
  TOLMARK_ASSIGN_OR_RETURN(c->gt, scan_semantic_label_maps(gt_dict, kSemanticGtSide));
  TOLMARK_ASSIGN_OR_RETURN(c->dt, scan_semantic_label_maps(dt_dict, kSemanticDtSide));
  TOLMARK_ASSIGN_OR_RETURN(c->remap, extract_label_remap(remap_dict));
  TOLMARK_ASSIGN_OR_RETURN(c->pairs, sorted_pairs(c->gt, c->dt));
  if (auto st = check_n_classes(c->n); !st.ok()) return err(value_error(st.error().text()));
  return c;
}

// {"counts": bytes of u64, "skipped": (prediction, ground truth)}.
PyResult<PyRef> count_dict(const ConfusionAccumulator& acc) {
  PyRef d = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "counts", new_bytes(acc.counts.data(), acc.counts.size() * 8)));
  TOLMARK_RETURN_IF_ERROR(
      dict_set(d.get(), "skipped", tuple_of({new_uint(acc.skipped.prediction), new_uint(acc.skipped.ground_truth)})));
  return d;
}

constexpr const char* kPathNames[] = {"gt_label_maps", "dt_label_maps", "n_classes", "ignore_label",
                                      "label_remap",   "num_threads",   "allowed"};
const Params kPathParams{"semantic_count_paths", kPathNames, 7, 7};
constexpr const char* kPathTexts[kPairPaths] = {"cells", "bytes", "byte_copy", "raw_bytes", "raw_byte_copy", "wide"};

// semantic_count_paths(gt, dt, n_classes, ignore_label, label_remap,
// num_threads, allowed) -> {"counts", "skipped", "taken": {path: pairs}}:
// the count of evaluate_semantic_from_arrays through the paths named in
// `allowed` (a sequence of "cells", "bytes", ...; "wide" always).
PyResult<PyRef> semantic_count_paths(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPathParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<DictCount> c, read_dict_count(b));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t threads, arg<std::uint64_t>(b, 5));
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<std::string> allowed, arg<std::vector<std::string>>(b, 6));
  std::array<std::uint64_t, kPairPaths> taken{};
  PairPaths paths;
  paths.taken = &taken;
  for (std::size_t k = 0; k < kPairPaths; ++k)
    paths.allowed[k] = std::find(allowed.begin(), allowed.end(), kPathTexts[k]) != allowed.end();
  for (const std::string& a : allowed)
    if (std::find(std::begin(kPathTexts), std::end(kPathTexts), a) == std::end(kPathTexts))
      return err(value_error("unknown path " + a));
  ConfusionAccumulator acc(c->n);
  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<ThreadPool> pool, build_call_pool(static_cast<std::size_t>(threads)));
  TOLMARK_RETURN_IF_ERROR(count_label_pairs(c->pairs, c->remap, c->ignore, pool.get(), acc, paths));
  TOLMARK_ASSIGN_OR_RETURN(PyRef out, count_dict(acc));
  PyRef by_path = new_dict();
  for (std::size_t k = 0; k < kPairPaths; ++k)
    TOLMARK_RETURN_IF_ERROR(dict_set(by_path.get(), kPathTexts[k], new_uint(taken[k])));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "taken", std::move(by_path)));
  return out;
}
TOLMARK_TEST_HOOK("semantic_count_paths", &fastcall_entry<semantic_count_paths>, METH_FASTCALL | METH_KEYWORDS);

const Params kRuleParams{"semantic_count_rule", kPathNames, 5, 5};

// semantic_count_rule(gt, dt, n_classes, ignore_label, label_remap) ->
// {"counts", "skipped"}: the general path, pixel by pixel. Each map copied
// whole and widened, the remap applied as a lookup a pixel, then the rule:
// an ignored ground truth is skipped, one at or above n_classes counted
// beside the matrix, then a prediction at or above n_classes, else the cell.
PyResult<PyRef> semantic_count_rule(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kRuleParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<DictCount> c, read_dict_count(b));
  ConfusionAccumulator acc(c->n);
  const std::uint32_t n = c->n;
  TOLMARK_RETURN_IF_ERROR(
      for_each_pair_batch(c->pairs, c->remap, 1, [&](std::span<const IngestedPair> batch) -> PyStatus {
        for (const IngestedPair& p : batch) {
          const std::vector<std::uint32_t> g = widen_label_map(p.gt.pixels.view());
          const std::vector<std::uint32_t> d = widen_label_map(p.dt.pixels.view());
          for (std::size_t i = 0; i < g.size(); ++i) {
            if (c->ignore && g[i] == *c->ignore) continue;
            if (g[i] >= n)
              ++acc.skipped.ground_truth;
            else if (d[i] >= n)
              ++acc.skipped.prediction;
            else
              ++acc.counts[std::size_t{g[i]} * n + d[i]];
          }
        }
        return Unit{};
      }));
  return count_dict(acc);
}
TOLMARK_TEST_HOOK("semantic_count_rule", &fastcall_entry<semantic_count_rule>, METH_FASTCALL | METH_KEYWORDS);

}  // namespace
}  // namespace tolmark::testhooks
