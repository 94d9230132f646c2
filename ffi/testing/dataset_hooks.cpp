// Test hooks for the dataset layer: BLAKE3, the tight box of run lists, the
// loaders and the fingerprint stream.
#include <algorithm>
#include <optional>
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

using ffi::PyResult;

ffi::PyError eval_failure(const EvalError& e) { return ffi::value_error(e.text()); }

PyRef box_tuple(const Bbox& b) {
  return ffi::tuple_of({ffi::new_float(b[0]), ffi::new_float(b[1]), ffi::new_float(b[2]), ffi::new_float(b[3])});
}

// Reads "y*|i" (a JSON document and an int option) and runs `load` on them
// with the lock released; a load error is a ValueError with its text.
template <class T, class Load>
PyResult<T> load_json(PyObject* args, Load&& load) {
  HeldBuffer doc;
  int option = 0;
  if (!PyArg_ParseTuple(args, "y*|i", doc.out(), &option)) return err(ffi::PyError::fetch());
  doc.hold();
  std::optional<Result<T, EvalError>> r;
  {
    ffi::ReleaseLock unlocked;
    r.emplace(load(doc.text(), option));
  }
  TOLMARK_ASSIGN_OR_RETURN(T value, std::move(*r), eval_failure);
  return value;
}

// Ground truth of kind 0 (COCO) or 1 (LVIS).
PyResult<Dataset> load_dataset(PyObject* args) {
  return load_json<Dataset>(args, [](std::string_view doc, int kind) {
    return kind == 1 ? Dataset::from_lvis_json(doc) : Dataset::from_coco_json(doc);
  });
}

// Detections under an area rule (0 bbox, 1 supplied, 2 mask, clamped).
PyResult<CocoDetections> load_detections(PyObject* args) {
  return load_json<CocoDetections>(args, [](std::string_view doc, int rule) {
    return load_detections_json(doc, static_cast<DtArea>(std::clamp(rule, 0, 2)));
  });
}

// {image_id: [category ids, ascending]}
PyResult<PyRef> id_sets_dict(const ImageIdSets& map) {
  PyRef d = ffi::new_dict();
  for (const auto& entry : map) {
    auto [image_id, members] = sorted_id_sets(entry);
    TOLMARK_ASSIGN_OR_RETURN(PyRef list, list_of(members, [](std::int64_t c) { return ffi::new_int(c); }));
    TOLMARK_RETURN_IF_ERROR(dict_put(d.get(), ffi::new_int(image_id), std::move(list)));
  }
  return d;
}

// The federated maps of an LVIS dataset, into `out`.
ffi::PyStatus put_federated(PyObject* out, const FederatedMeta& m) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef pos, id_sets_dict(m.pos_category_ids));
  TOLMARK_ASSIGN_OR_RETURN(PyRef neg, id_sets_dict(m.neg_category_ids));
  TOLMARK_ASSIGN_OR_RETURN(PyRef nex, id_sets_dict(m.not_exhaustive_category_ids));
  PyRef freq = ffi::new_dict();
  for (const auto& [id, f] : m.category_frequency) {
    const char letter[2] = {lvis_frequency_letter(f), 0};
    TOLMARK_RETURN_IF_ERROR(dict_put(freq.get(), ffi::new_int(id), ffi::new_str(letter)));
  }
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out, "pos_category_ids", std::move(pos)));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out, "neg_category_ids", std::move(neg)));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out, "not_exhaustive_category_ids", std::move(nex)));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out, "category_frequency", std::move(freq)));
  return Unit{};
}

// load_dataset(doc: bytes, kind=0) -> dict with the counts, the hash, the
// annotations as (id, image_id, category_id, area, iscrowd, bbox) and, for
// LVIS, the federated maps.
PyResult<PyRef> hook_load_dataset(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(const Dataset ds, load_dataset(args));
  TOLMARK_ASSIGN_OR_RETURN(PyRef anns, list_of(ds.annotations(), [](const CocoAnnotation& a) {
    return ffi::tuple_of({ffi::new_int(a.id), ffi::new_int(a.image_id), ffi::new_int(a.category_id),
                          ffi::new_float(a.area), ffi::new_bool(a.iscrowd), box_tuple(a.bbox)});
  }));
  const Digest32& h = ds.dataset_hash();
  PyRef out = ffi::new_dict();
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "num_images", ffi::new_uint(ds.images().size())));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "num_categories", ffi::new_uint(ds.categories().size())));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "num_annotations", ffi::new_uint(ds.annotations().size())));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "hash", ffi::new_bytes(h.data(), h.size())));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "annotations", std::move(anns)));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "is_federated", ffi::new_bool(ds.is_federated())));
  if (const FederatedMeta* m = ds.federated()) TOLMARK_RETURN_IF_ERROR(put_federated(out.get(), *m));
  return out;
}
TOLMARK_TEST_VARARGS_HOOK("load_dataset", hook_load_dataset);

// dataset_hash_stream(doc: bytes, kind=0) -> the fingerprint's byte stream.
PyResult<PyRef> hook_dataset_hash_stream(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(const Dataset ds, load_dataset(args));
  std::vector<std::uint8_t> s = dataset_hash_stream(ds);
  return ffi::new_bytes(s.data(), s.size());
}
TOLMARK_TEST_VARARGS_HOOK("dataset_hash_stream", hook_dataset_hash_stream);

// load_detections(doc: bytes, dt_area: 0 bbox / 1 supplied / 2 mask) ->
// [(id, image_id, category_id, score, bbox, area)]
PyResult<PyRef> hook_load_detections(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(const CocoDetections dets, load_detections(args));
  return list_of(dets.detections(), [](const CocoDetection& d) {
    return ffi::tuple_of({ffi::new_int(d.id), ffi::new_int(d.image_id), ffi::new_int(d.category_id),
                          ffi::new_float(d.score), box_tuple(d.bbox), ffi::new_float(d.area)});
  });
}
TOLMARK_TEST_VARARGS_HOOK("load_detections", hook_load_detections);

// bench_load_dataset(doc: bytes, kind=0) -> (images, annotations): the load
// alone, with the interpreter lock released, for the benchmarks.
PyResult<PyRef> hook_bench_load_dataset(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(const Dataset ds, load_dataset(args));
  return ffi::tuple_of({ffi::new_uint(ds.images().size()), ffi::new_uint(ds.annotations().size())});
}
TOLMARK_TEST_VARARGS_HOOK("bench_load_dataset", hook_bench_load_dataset);

// bench_load_detections(doc: bytes, dt_area=0) -> number of detections.
PyResult<PyRef> hook_bench_load_detections(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(const CocoDetections dets, load_detections(args));
  return ffi::new_uint(dets.size());
}
TOLMARK_TEST_VARARGS_HOOK("bench_load_detections", hook_bench_load_detections);

}  // namespace
}  // namespace tolmark::testhooks
