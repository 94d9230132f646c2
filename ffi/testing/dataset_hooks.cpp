// Test hooks for the dataset layer: BLAKE3, the tight box of run lists, the
// loaders and the fingerprint stream.
#include <algorithm>
#include <string_view>
#include <vector>

#include "core/src/dataset/blake3.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/fingerprint.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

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
  PyRef owned_seq = PyRef::steal(PySequence_Fast(list, "runs must be a sequence"));
  PyObject* seq = owned_seq.get();
  if (!seq) return nullptr;
  std::vector<std::uint32_t> runs;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    unsigned long v = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(seq, i));
    if (PyErr_Occurred()) {
      return nullptr;
    }
    runs.push_back(static_cast<std::uint32_t>(v));
  }
  Bbox b = rle_tight_box(runs, h, w);
  return Py_BuildValue("(dddd)", b[0], b[1], b[2], b[3]);
}
TOLMARK_TEST_HOOK("rle_tight_box", hook_rle_tight_box, METH_VARARGS);

PyObject* raise(const EvalError& e) {
  PyErr_SetString(PyExc_ValueError, e.fmt().c_str());
  return nullptr;
}

PyObject* box_tuple(const Bbox& b) { return Py_BuildValue("(dddd)", b[0], b[1], b[2], b[3]); }

// Loads ground truth (kind 0 COCO, 1 LVIS); ValueError with the error text.
bool load_dataset(PyObject* args, Dataset& out) {
  Py_buffer view;
  int kind = 0;
  if (!PyArg_ParseTuple(args, "y*|i", &view, &kind)) return false;
  std::string_view doc(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  std::optional<Result<Dataset, EvalError>> r;
  Py_BEGIN_ALLOW_THREADS
  r.emplace(kind == 1 ? Dataset::from_lvis_json(doc) : Dataset::from_coco_json(doc));
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  if (!r->ok()) {
    raise(r->error());
    return false;
  }
  out = std::move(*r).value();
  return true;
}

PyObject* id_sets_dict(const ImageIdSets& map) {
  PyObject* d = PyDict_New();
  for (const auto& entry : map) {
    auto [image_id, members] = sorted_id_sets(entry);
    PyObject* list = PyList_New(0);
    for (std::int64_t c : members) {
      PyObject* v = PyLong_FromLongLong(c);
      PyList_Append(list, v);
      Py_DECREF(v);
    }
    PyObject* k = PyLong_FromLongLong(image_id);
    PyDict_SetItem(d, k, list);
    Py_DECREF(k);
    Py_DECREF(list);
  }
  return d;
}

// load_dataset(doc: bytes, kind=0) -> dict with the counts, the hash, the
// annotations as (id, image_id, category_id, area, iscrowd, bbox) and, for
// LVIS, the federated maps.
PyObject* hook_load_dataset(PyObject*, PyObject* args) {
  Dataset ds = Dataset::from_parts({}, {}, {}).value();
  if (!load_dataset(args, ds)) return nullptr;
  PyObject* anns = PyList_New(0);
  for (const CocoAnnotation& a : ds.annotations()) {
    PyObject* box = box_tuple(a.bbox);
    PyObject* t = Py_BuildValue("(LLLdOO)", static_cast<long long>(a.id),
                                static_cast<long long>(a.image_id),
                                static_cast<long long>(a.category_id), a.area,
                                a.iscrowd ? Py_True : Py_False, box);
    Py_DECREF(box);
    PyList_Append(anns, t);
    Py_DECREF(t);
  }
  const Digest32& h = ds.dataset_hash();
  PyObject* out = Py_BuildValue("{s:n,s:n,s:n,s:y#,s:N,s:O}", "num_images",
                                static_cast<Py_ssize_t>(ds.images().size()), "num_categories",
                                static_cast<Py_ssize_t>(ds.categories().size()), "num_annotations",
                                static_cast<Py_ssize_t>(ds.annotations().size()), "hash",
                                reinterpret_cast<const char*>(h.data()), Py_ssize_t{32},
                                "annotations", anns, "is_federated",
                                ds.is_federated() ? Py_True : Py_False);
  if (const FederatedMeta* m = ds.federated()) {
    PyObject* pos = id_sets_dict(m->pos_category_ids);
    PyObject* neg = id_sets_dict(m->neg_category_ids);
    PyObject* nex = id_sets_dict(m->not_exhaustive_category_ids);
    PyObject* freq = PyDict_New();
    for (const auto& [id, f] : m->category_frequency) {
      PyObject* k = PyLong_FromLongLong(id);
      const char letter[2] = {lvis_frequency_letter(f), 0};
      PyObject* v = PyUnicode_FromString(letter);
      PyDict_SetItem(freq, k, v);
      Py_DECREF(k);
      Py_DECREF(v);
    }
    PyDict_SetItemString(out, "pos_category_ids", pos);
    PyDict_SetItemString(out, "neg_category_ids", neg);
    PyDict_SetItemString(out, "not_exhaustive_category_ids", nex);
    PyDict_SetItemString(out, "category_frequency", freq);
    Py_DECREF(pos);
    Py_DECREF(neg);
    Py_DECREF(nex);
    Py_DECREF(freq);
  }
  return out;
}
TOLMARK_TEST_HOOK("load_dataset", hook_load_dataset, METH_VARARGS);

// dataset_hash_stream(doc: bytes, kind=0) -> the fingerprint's byte stream.
PyObject* hook_dataset_hash_stream(PyObject*, PyObject* args) {
  Dataset ds = Dataset::from_parts({}, {}, {}).value();
  if (!load_dataset(args, ds)) return nullptr;
  std::vector<std::uint8_t> s = dataset_hash_stream(ds);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data()),
                                   static_cast<Py_ssize_t>(s.size()));
}
TOLMARK_TEST_HOOK("dataset_hash_stream", hook_dataset_hash_stream, METH_VARARGS);

// load_detections(doc: bytes, dt_area: 0 bbox / 1 supplied / 2 mask) ->
// [(id, image_id, category_id, score, bbox, area)]
PyObject* hook_load_detections(PyObject*, PyObject* args) {
  Py_buffer view;
  int rule = 0;
  if (!PyArg_ParseTuple(args, "y*|i", &view, &rule)) return nullptr;
  std::string_view doc(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  std::optional<Result<CocoDetections, EvalError>> r;
  Py_BEGIN_ALLOW_THREADS
  r.emplace(load_detections_json(doc, static_cast<DtArea>(std::clamp(rule, 0, 2))));
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  if (!r->ok()) return raise(r->error());
  PyObject* out = PyList_New(0);
  for (const CocoDetection& d : r->value().detections()) {
    PyObject* box = box_tuple(d.bbox);
    PyObject* t = Py_BuildValue("(LLLdOd)", static_cast<long long>(d.id),
                                static_cast<long long>(d.image_id),
                                static_cast<long long>(d.category_id), d.score, box, d.area);
    Py_DECREF(box);
    PyList_Append(out, t);
    Py_DECREF(t);
  }
  return out;
}
TOLMARK_TEST_HOOK("load_detections", hook_load_detections, METH_VARARGS);

// bench_load_dataset(doc: bytes, kind=0) -> (images, annotations): the load
// alone, with the interpreter lock released, for the benchmarks.
PyObject* hook_bench_load_dataset(PyObject*, PyObject* args) {
  Dataset ds = Dataset::from_parts({}, {}, {}).value();
  if (!load_dataset(args, ds)) return nullptr;
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(ds.images().size()),
                       static_cast<Py_ssize_t>(ds.annotations().size()));
}
TOLMARK_TEST_HOOK("bench_load_dataset", hook_bench_load_dataset, METH_VARARGS);

// bench_load_detections(doc: bytes, dt_area=0) -> number of detections.
PyObject* hook_bench_load_detections(PyObject*, PyObject* args) {
  Py_buffer view;
  int rule = 0;
  if (!PyArg_ParseTuple(args, "y*|i", &view, &rule)) return nullptr;
  std::string_view doc(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  std::optional<Result<CocoDetections, EvalError>> r;
  Py_BEGIN_ALLOW_THREADS
  r.emplace(load_detections_json(doc, static_cast<DtArea>(std::clamp(rule, 0, 2))));
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  if (!r->ok()) return raise(r->error());
  return PyLong_FromSize_t(r->value().size());
}
TOLMARK_TEST_HOOK("bench_load_detections", hook_bench_load_detections, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
