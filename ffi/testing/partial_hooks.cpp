// Test hooks for partial blobs: frame, header checks, the instance body
// archive and the parameter archive, so that Python can check them against
// decoders and encoders written independently with `struct`.
#include <cstring>
#include <string>
#include <vector>

#include "core/src/stream/instance_partial.hpp"
#include "core/src/stream/partial_frame.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

bool fail(const char* what) {
  if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "bad %s", what);
  return false;
}

// The items of a tuple of exactly n elements.
bool tuple_n(PyObject* o, Py_ssize_t n, const char* what, std::vector<PyObject*>& items) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != n) {
    PyErr_Format(PyExc_TypeError, "%s must be a tuple of %zd items", what, n);
    return false;
  }
  items.assign(&PyTuple_GET_ITEM(o, 0), &PyTuple_GET_ITEM(o, 0) + n);
  return true;
}

template <class T>
bool to_int(PyObject* o, T& out, const char* what) {
  if constexpr (std::is_signed_v<T>) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return fail(what);
    out = static_cast<T>(v);
  } else {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(what);
    out = static_cast<T>(v);
  }
  return true;
}

bool to_f64(PyObject* o, double& out, const char* what) {
  out = PyFloat_AsDouble(o);
  if (out == -1.0 && PyErr_Occurred()) return fail(what);
  return true;
}

template <class T>
bool to_vec(PyObject* o, std::vector<T>& out, const char* what) {
  if (PyBytes_Check(o)) {
    if constexpr (sizeof(T) == 1) {
      const auto* b = reinterpret_cast<const T*>(PyBytes_AS_STRING(o));
      out.assign(b, b + PyBytes_GET_SIZE(o));
      return true;
    }
  }
  PyRef seq = PyRef::steal(PySequence_Fast(o, what));
  if (!seq.get()) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), j);
    if constexpr (std::is_floating_point_v<T>) {
      if (!to_f64(item, out[j], what)) return false;
    } else {
      if (!to_int(item, out[j], what)) return false;
    }
  }
  return true;
}

template <class T>
bool to_flat(PyObject* o, FlatMatrix<T>& m, const char* what) {
  std::vector<PyObject*> it;
  return tuple_n(o, 3, what, it) && to_int(it[0], m.rows, what) && to_int(it[1], m.cols, what) &&
         to_vec(it[2], m.data, what);
}

bool to_digest(PyObject* o, Digest32& d, const char* what) {
  if (!PyBytes_Check(o) || PyBytes_GET_SIZE(o) != 32) {
    PyErr_Format(PyExc_TypeError, "%s must be 32 bytes", what);
    return false;
  }
  std::memcpy(d.data(), PyBytes_AS_STRING(o), 32);
  return true;
}

bool to_fingerprint(PyObject* o, ShapeFingerprint& f) {
  std::vector<std::uint32_t> v;
  if (!to_vec(o, v, "shape_fingerprint")) return false;
  if (v.size() != 4) {
    PyErr_SetString(PyExc_TypeError, "shape_fingerprint must hold 4 numbers");
    return false;
  }
  std::copy(v.begin(), v.end(), f.begin());
  return true;
}

// (paradigm, kernel, parity, rank or None, dataset_hash, params_hash, fingerprint)
bool to_header(PyObject* o, PartialHeader& h) {
  std::vector<PyObject*> it;
  if (!tuple_n(o, 7, "header", it)) return false;
  if (!to_int(it[0], h.paradigm_kind, "paradigm_kind") || !to_int(it[1], h.kernel_kind, "kernel_kind") ||
      !to_int(it[2], h.parity_mode, "parity_mode"))
    return false;
  if (it[3] != Py_None) {
    std::uint32_t r;
    if (!to_int(it[3], r, "rank_id")) return false;
    h.rank_id = r;
  }
  return to_digest(it[4], h.dataset_hash, "dataset_hash") && to_digest(it[5], h.params_hash, "params_hash") &&
         to_fingerprint(it[6], h.shape_fingerprint);
}

PyObject* digest_bytes(const Digest32& d) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), 32);
}

PyObject* from_header(const PartialHeader& h) {
  PyObject* rank = h.rank_id ? PyLong_FromUnsignedLong(*h.rank_id) : (Py_INCREF(Py_None), Py_None);
  return Py_BuildValue("(BkBN NN(kkkk))", h.paradigm_kind, static_cast<unsigned long>(h.kernel_kind),
                       h.parity_mode, rank, digest_bytes(h.dataset_hash), digest_bytes(h.params_hash),
                       static_cast<unsigned long>(h.shape_fingerprint[0]),
                       static_cast<unsigned long>(h.shape_fingerprint[1]),
                       static_cast<unsigned long>(h.shape_fingerprint[2]),
                       static_cast<unsigned long>(h.shape_fingerprint[3]));
}


// (merge index, message, wire index or None, fields)
PyObject* merge_tuple(const PartialMergeError& e) {
  PyObject* wire = e.wire() ? PyLong_FromLong(e.wire()->index()) : (Py_INCREF(Py_None), Py_None);
  PyObject* fields = nullptr;
  if (const auto* o = e.get_if<PartialMergeError::PartitionOverlap>())
    fields = Py_BuildValue("(kkL)", static_cast<unsigned long>(o->rank_a), static_cast<unsigned long>(o->rank_b),
                           static_cast<long long>(o->image_id));
  else if (const auto* r = e.get_if<PartialMergeError::RankCollision>())
    fields = Py_BuildValue("(k)", static_cast<unsigned long>(r->rank_id));
  else if (const auto* d = e.get_if<PartialMergeError::DatasetHashMismatch>())
    fields = Py_BuildValue("(NN)", digest_bytes(d->expected), digest_bytes(d->got));
  else if (const auto* p = e.get_if<PartialMergeError::ParamsHashMismatch>())
    fields = Py_BuildValue("(NN)", digest_bytes(p->expected), digest_bytes(p->got));
  else
    fields = (Py_INCREF(Py_None), Py_None);
  return Py_BuildValue("(BNNN)", e.index(), PyUnicode_FromString(e.message().c_str()), wire, fields);
}

PyObject* partial_write_blob(PyObject*, PyObject* args) {
  PyObject* header;
  Py_buffer body;
  if (!PyArg_ParseTuple(args, "Oy*", &header, &body)) return nullptr;
  PartialHeader h;
  if (!to_header(header, h)) {
    PyBuffer_Release(&body);
    return nullptr;
  }
  auto r = write_partial_blob(h, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(body.buf),
                                                               static_cast<std::size_t>(body.len)));
  PyBuffer_Release(&body);
  if (!r.ok()) return merge_tuple(r.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()));
}
TOLMARK_TEST_HOOK("partial_write_blob", partial_write_blob, METH_VARARGS);

// ("ok", header, body) or ("err", wire index, kind, message).
PyObject* partial_open(PyObject*, PyObject* args) {
  Py_buffer blob;
  if (!PyArg_ParseTuple(args, "y*", &blob)) return nullptr;
  auto r = open_partial_frame(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(blob.buf),
                                                            static_cast<std::size_t>(blob.len)));
  PyObject* out;
  if (!r.ok()) {
    const auto& e = r.error();
    out = Py_BuildValue("(sBNN)", "err", e.index(), PyUnicode_FromString(e.kind_name().c_str()),
                        PyUnicode_FromString(e.message().c_str()));
  } else {
    out = Py_BuildValue("(sNN)", "ok", from_header(r->header),
                        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->body.data()),
                                                  static_cast<Py_ssize_t>(r->body.size())));
  }
  PyBuffer_Release(&blob);
  return out;
}
TOLMARK_TEST_HOOK("partial_open", partial_open, METH_VARARGS);

// check_partial_header(header, expectation header): None or the merge error.
PyObject* partial_check_header(PyObject*, PyObject* args) {
  PyObject *got, *want;
  if (!PyArg_ParseTuple(args, "OO", &got, &want)) return nullptr;
  PartialHeader g, w;
  if (!to_header(got, g) || !to_header(want, w)) return nullptr;
  PartialExpectation e{w.paradigm_kind, w.kernel_kind, w.parity_mode, w.shape_fingerprint, w.dataset_hash,
                       w.params_hash};
  auto r = check_partial_header(g, e);
  if (r.ok()) Py_RETURN_NONE;
  return merge_tuple(r.error());
}
TOLMARK_TEST_HOOK("partial_check_header", partial_check_header, METH_VARARGS);

// ---- The instance body, as nested tuples (see tests/test_partial_body.py).

bool to_cell(PyObject* o, PartialCellRecord& c) {
  std::vector<PyObject*> it;
  return tuple_n(o, 7, "cell", it) && to_int(it[0], c.k, "k") && to_int(it[1], c.a, "a") &&
         to_int(it[2], c.i, "i") && to_vec(it[3], c.dt_scores, "dt_scores") &&
         to_flat(it[4], c.dt_matched, "dt_matched") && to_flat(it[5], c.dt_ignore, "dt_ignore") &&
         to_vec(it[6], c.gt_ignore, "gt_ignore");
}

bool to_meta(PyObject* o, PartialCellMetaRecord& m) {
  std::vector<PyObject*> it;
  return tuple_n(o, 12, "cell_meta", it) && to_int(it[0], m.k, "k") && to_int(it[1], m.a, "a") &&
         to_int(it[2], m.i, "i") && to_int(it[3], m.image_id, "image_id") &&
         to_int(it[4], m.category_id, "category_id") && to_f64(it[5], m.area_lo, "lo") &&
         to_f64(it[6], m.area_hi, "hi") && to_int(it[7], m.max_det, "max_det") &&
         to_vec(it[8], m.dt_ids, "dt_ids") && to_vec(it[9], m.gt_ids, "gt_ids") &&
         to_flat(it[10], m.dt_matches, "dt_matches") && to_flat(it[11], m.gt_matches, "gt_matches");
}

bool to_iou(PyObject* o, PartialIouRecord& m) {
  std::vector<PyObject*> it;
  return tuple_n(o, 3, "iou", it) && to_int(it[0], m.k, "k") && to_int(it[1], m.i, "i") &&
         to_flat(it[2], m.retained_iou, "retained_iou");
}

bool to_detection(PyObject* o, PartialDetectionRecord& d) {
  std::vector<PyObject*> it;
  if (!tuple_n(o, 9, "detection", it) || !to_int(it[0], d.id, "id") || !to_int(it[1], d.image_id, "image_id") ||
      !to_int(it[2], d.category_id, "category_id") || !to_f64(it[3], d.score, "score") ||
      !to_f64(it[5], d.area, "area"))
    return false;
  std::vector<double> bbox;
  if (!to_vec(it[4], bbox, "bbox") || bbox.size() != 4) return fail("bbox");
  std::copy(bbox.begin(), bbox.end(), d.bbox.begin());
  if (it[6] != Py_None) {
    if (!PyTuple_Check(it[6]) || PyTuple_GET_SIZE(it[6]) < 2) return fail("segmentation");
    const char* kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(it[6], 0));
    if (!kind) return false;
    if (std::strcmp(kind, "polygons") == 0) {
      PyRef seq = PyRef::steal(PySequence_Fast(PyTuple_GET_ITEM(it[6], 1), "polygons"));
      if (!seq.get()) return false;
      std::vector<std::vector<double>> polys(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
      for (std::size_t q = 0; q < polys.size(); ++q)
        if (!to_vec(PySequence_Fast_GET_ITEM(seq.get(), q), polys[q], "polygon")) return false;
      d.segmentation = std::move(polys);
    } else {
      std::vector<PyObject*> rt;
      if (!tuple_n(it[6], 4, "rle", rt)) return false;
      PartialRle rle;
      if (!to_int(rt[1], rle.height, "height") || !to_int(rt[2], rle.width, "width")) return false;
      if (PyUnicode_Check(rt[3])) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(rt[3], &n);
        if (!s) return false;
        rle.counts = std::string(s, static_cast<std::size_t>(n));
      } else {
        std::vector<std::uint32_t> runs;
        if (!to_vec(rt[3], runs, "counts")) return false;
        rle.counts = std::move(runs);
      }
      d.segmentation = std::move(rle);
    }
  }
  if (it[7] != Py_None) {
    std::vector<double> kp;
    if (!to_vec(it[7], kp, "keypoints")) return false;
    d.keypoints = std::move(kp);
  }
  if (it[8] != Py_None) {
    std::uint32_t n;
    if (!to_int(it[8], n, "num_keypoints")) return false;
    d.num_keypoints = n;
  }
  return true;
}

template <class Rec, class F>
bool to_records(PyObject* o, std::vector<Rec>& out, const char* what, F&& one) {
  PyRef seq = PyRef::steal(PySequence_Fast(o, what));
  if (!seq.get()) return false;
  out.resize(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  for (std::size_t j = 0; j < out.size(); ++j)
    if (!one(PySequence_Fast_GET_ITEM(seq.get(), j), out[j])) return false;
  return true;
}

bool to_body(PyObject* o, InstancePartialBody& b) {
  std::vector<PyObject*> it;
  if (!tuple_n(o, 7, "body", it) || !to_int(it[0], b.detections_seen, "detections_seen") ||
      !to_int(it[1], b.detection_tally, "detection_tally") || !to_vec(it[2], b.image_ids, "image_ids") ||
      !to_records(it[3], b.cells, "cells", to_cell))
    return false;
  if (it[4] != Py_None && !to_records(it[4], b.cell_meta.emplace(), "cell_meta", to_meta)) return false;
  if (it[5] != Py_None && !to_records(it[5], b.retained_ious.emplace(), "retained_ious", to_iou)) return false;
  if (it[6] != Py_None && !to_records(it[6], b.detections.emplace(), "detections", to_detection)) return false;
  return true;
}

PyObject* i64_list(const std::vector<std::int64_t>& v) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
  for (std::size_t j = 0; j < v.size(); ++j) PyList_SET_ITEM(l, j, PyLong_FromLongLong(v[j]));
  return l;
}
PyObject* u32_list(const std::vector<std::uint32_t>& v) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
  for (std::size_t j = 0; j < v.size(); ++j) PyList_SET_ITEM(l, j, PyLong_FromUnsignedLong(v[j]));
  return l;
}
PyObject* f64_list(const std::vector<double>& v) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
  for (std::size_t j = 0; j < v.size(); ++j) PyList_SET_ITEM(l, j, PyFloat_FromDouble(v[j]));
  return l;
}
PyObject* u8_bytes(const std::vector<std::uint8_t>& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}

PyObject* from_body(const InstancePartialBody& b) {
  PyObject* cells = PyList_New(0);
  for (const auto& c : b.cells)
    PyList_Append(cells, PyRef::steal(Py_BuildValue("(kkkN(kkN)(kkN)N)", (unsigned long)c.k, (unsigned long)c.a,
                                           (unsigned long)c.i, f64_list(c.dt_scores), (unsigned long)c.dt_matched.rows,
                                           (unsigned long)c.dt_matched.cols, u8_bytes(c.dt_matched.data),
                                           (unsigned long)c.dt_ignore.rows, (unsigned long)c.dt_ignore.cols,
                                           u8_bytes(c.dt_ignore.data), u8_bytes(c.gt_ignore)))
                             .get());
  PyObject* metas = Py_None;
  if (b.cell_meta) {
    metas = PyList_New(0);
    for (const auto& m : *b.cell_meta)
      PyList_Append(metas, PyRef::steal(Py_BuildValue("(kkkLLddKNN(kkN)(kkN))", (unsigned long)m.k, (unsigned long)m.a,
                                             (unsigned long)m.i, (long long)m.image_id, (long long)m.category_id,
                                             m.area_lo, m.area_hi, (unsigned long long)m.max_det, i64_list(m.dt_ids),
                                             i64_list(m.gt_ids), (unsigned long)m.dt_matches.rows,
                                             (unsigned long)m.dt_matches.cols, i64_list(m.dt_matches.data),
                                             (unsigned long)m.gt_matches.rows, (unsigned long)m.gt_matches.cols,
                                             i64_list(m.gt_matches.data)))
                               .get());
  } else {
    Py_INCREF(Py_None);
  }
  PyObject* ious = Py_None;
  if (b.retained_ious) {
    ious = PyList_New(0);
    for (const auto& m : *b.retained_ious)
      PyList_Append(ious, PyRef::steal(Py_BuildValue("(kk(kkN))", (unsigned long)m.k, (unsigned long)m.i,
                                            (unsigned long)m.retained_iou.rows, (unsigned long)m.retained_iou.cols,
                                            f64_list(m.retained_iou.data)))
                              .get());
  } else {
    Py_INCREF(Py_None);
  }
  PyObject* dets = Py_None;
  if (b.detections) {
    dets = PyList_New(0);
    for (const auto& d : *b.detections) {
      PyObject* seg = Py_None;
      if (!d.segmentation) {
        Py_INCREF(Py_None);
      } else if (const auto* polys = std::get_if<std::vector<std::vector<double>>>(&*d.segmentation)) {
        PyObject* l = PyList_New(0);
        for (const auto& p : *polys) PyList_Append(l, PyRef::steal(f64_list(p)).get());
        seg = Py_BuildValue("(sN)", "polygons", l);
      } else {
        const auto& rle = std::get<PartialRle>(*d.segmentation);
        PyObject* counts = nullptr;
        if (const auto* s = std::get_if<std::string>(&rle.counts))
          counts = PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size()));
        else
          counts = u32_list(std::get<std::vector<std::uint32_t>>(rle.counts));
        seg = Py_BuildValue("(skkN)", "rle", (unsigned long)rle.height, (unsigned long)rle.width, counts);
      }
      PyObject* kp = d.keypoints ? f64_list(*d.keypoints) : (Py_INCREF(Py_None), Py_None);
      PyObject* nk = d.num_keypoints ? PyLong_FromUnsignedLong(*d.num_keypoints) : (Py_INCREF(Py_None), Py_None);
      PyList_Append(dets, PyRef::steal(Py_BuildValue("(LLLd(dddd)dNNN)", (long long)d.id, (long long)d.image_id,
                                            (long long)d.category_id, d.score, d.bbox[0], d.bbox[1], d.bbox[2],
                                            d.bbox[3], d.area, seg, kp, nk))
                              .get());
    }
  } else {
    Py_INCREF(Py_None);
  }
  return Py_BuildValue("(KLNNNNN)", (unsigned long long)b.detections_seen, (long long)b.detection_tally,
                       i64_list(b.image_ids), cells, metas, ious, dets);
}

PyObject* instance_body_archive(PyObject*, PyObject* args) {
  PyObject* spec;
  if (!PyArg_ParseTuple(args, "O", &spec)) return nullptr;
  InstancePartialBody b;
  if (!to_body(spec, b)) return nullptr;
  auto r = archive_instance_body(b);
  if (!r.ok()) {
    PyErr_SetString(PyExc_ValueError, r.error().c_str());
    return nullptr;
  }
  return u8_bytes(*r);
}
TOLMARK_TEST_HOOK("instance_body_archive", instance_body_archive, METH_VARARGS);

PyObject* instance_body_access(PyObject*, PyObject* args) {
  Py_buffer body;
  if (!PyArg_ParseTuple(args, "y*", &body)) return nullptr;
  auto r = access_instance_body(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(body.buf),
                                                              static_cast<std::size_t>(body.len)));
  PyBuffer_Release(&body);
  if (!r.ok()) {
    PyErr_SetString(PyExc_ValueError, r.error().c_str());
    return nullptr;
  }
  return from_body(*r);
}
TOLMARK_TEST_HOOK("instance_body_access", instance_body_access, METH_VARARGS);

// instance_params_archive(iou_thresholds, [(index, lo, hi)], max_dets, use_cats, retain_iou)
bool to_params(PyObject* args, OwnedEvaluateParams& p) {
  PyObject *ious, *ranges;
  unsigned long long max_dets;
  int use_cats, retain_iou;
  if (!PyArg_ParseTuple(args, "OOKpp", &ious, &ranges, &max_dets, &use_cats, &retain_iou)) return false;
  if (!to_vec(ious, p.iou_thresholds, "iou_thresholds")) return false;
  PyRef seq = PyRef::steal(PySequence_Fast(ranges, "area_ranges"));
  if (!seq.get()) return false;
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.get()); ++j) {
    std::vector<PyObject*> it;
    AreaRange a;
    if (!tuple_n(PySequence_Fast_GET_ITEM(seq.get(), j), 3, "area range", it) || !to_int(it[0], a.index, "index") ||
        !to_f64(it[1], a.lo, "lo") || !to_f64(it[2], a.hi, "hi"))
      return false;
    p.area_ranges.push_back(a);
  }
  p.max_dets_per_image = max_dets;
  p.use_cats = use_cats != 0;
  p.retain_iou = retain_iou != 0;
  return true;
}

PyObject* instance_params_archive_hook(PyObject*, PyObject* args) {
  OwnedEvaluateParams p;
  if (!to_params(args, p)) return nullptr;
  return u8_bytes(instance_params_archive(p));
}
TOLMARK_TEST_HOOK("instance_params_archive", instance_params_archive_hook, METH_VARARGS);

PyObject* instance_params_hash_hook(PyObject*, PyObject* args) {
  OwnedEvaluateParams p;
  if (!to_params(args, p)) return nullptr;
  return digest_bytes(instance_params_hash(p));
}
TOLMARK_TEST_HOOK("instance_params_hash", instance_params_hash_hook, METH_VARARGS);

// The parameters every instance caller builds by default: the ten default IoU
// thresholds and the four (keypoints: three) default area ranges.
PyObject* default_instance_params_hash(PyObject*, PyObject* args) {
  int keypoints = 0;
  unsigned long long max_dets = 100;
  int use_cats = 1, retain_iou = 0;
  if (!PyArg_ParseTuple(args, "|pKpp", &keypoints, &max_dets, &use_cats, &retain_iou)) return nullptr;
  OwnedEvaluateParams p;
  const auto t = default_iou_thresholds();
  p.iou_thresholds.assign(t.begin(), t.end());
  p.area_ranges = keypoints ? default_keypoint_area_ranges() : default_area_ranges();
  p.max_dets_per_image = max_dets;
  p.use_cats = use_cats != 0;
  p.retain_iou = retain_iou != 0;
  return Py_BuildValue("(NN)", u8_bytes(instance_params_archive(p)), digest_bytes(instance_params_hash(p)));
}
TOLMARK_TEST_HOOK("default_instance_params_hash", default_instance_params_hash, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
