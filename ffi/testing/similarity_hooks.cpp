// Test hooks for the similarity kernels and the NumPy-parity numerics.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/src/parity/parity.hpp"
#include "core/src/similarity/bbox.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/oks.hpp"
#include "core/src/similarity/segm.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

// A contiguous float64 buffer (a NumPy array), copied out.
bool read_f64_buffer(PyObject* obj, std::vector<double>& out) {
  // A failed request leaves Python's error set and nothing to release. After a successful one, the
  // buffer stays exported until PyBuffer_Release, so both ways out below release it once.
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
  // PyBUF_FORMAT is what fills in view.format. Only the plain native code "d" passes: an int64
  // array fails although its items are also 8 bytes, and so does a format with a byte-order
  // prefix.
  const bool ok = view.itemsize == 8 && view.format != nullptr && std::strcmp(view.format, "d") == 0;
  if (!ok) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_TypeError, "expected a contiguous float64 buffer");
    return false;
  }
  // view.len counts bytes over all dimensions, so a 2x5 array of 80 bytes gives 10 doubles in row
  // order and its shape is dropped.
  out.resize(static_cast<std::size_t>(view.len) / 8);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * 8);
  PyBuffer_Release(&view);
  return true;
}

// n counts doubles, not bytes. The result is a copy in native byte order without a shape, so the
// caller has to know the dimensions.
PyObject* f64_bytes(const double* p, std::size_t n) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n * 8));
}

PyObject* hook_pairwise_sum(PyObject*, PyObject* args) {
  PyObject* obj;
  if (!PyArg_ParseTuple(args, "O", &obj)) return nullptr;
  std::vector<double> v;
  if (!read_f64_buffer(obj, v)) return nullptr;
  double s;
  // The two macros open and close a block, so s is declared before them to outlive it. The sum
  // runs without the GIL, which is possible because v is a private copy and no Python object is
  // touched.
  Py_BEGIN_ALLOW_THREADS s = pairwise_sum(v);
  Py_END_ALLOW_THREADS return PyFloat_FromDouble(s);
}
TOLMARK_TEST_HOOK("pairwise_sum", hook_pairwise_sum, METH_VARARGS);

// (major, minor) of a NumPy version -> its reduce buffer, which becomes the
// process-wide one; returns the buffer that was in effect before.
PyObject* hook_use_numpy_version(PyObject*, PyObject* args) {
  unsigned major, minor;
  if (!PyArg_ParseTuple(args, "II", &major, &minor)) return nullptr;
  // Read before the setter runs, since the setting is shared by the whole process. A test can hand
  // the returned value to set_numpy_reduce_buffer to put the earlier state back.
  const std::size_t before = numpy_reduce_buffer();
  set_numpy_reduce_buffer(numpy_reduce_buffer_for_version(major, minor));
  return PyLong_FromSize_t(before);
}
TOLMARK_TEST_HOOK("use_numpy_version", hook_use_numpy_version, METH_VARARGS);

// Sets the size directly instead of deriving it from a version, and returns the previous size in
// the same way as use_numpy_version.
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
  // The indices are converted to a 64-bit type so that the bytes hold 8 per index, whatever
  // integer type argsort_desc_stable returns.
  std::vector<long long> as_i64(order.begin(), order.end());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(as_i64.data()),
                                   static_cast<Py_ssize_t>(as_i64.size() * 8));
}
TOLMARK_TEST_HOOK("argsort_desc_stable", hook_argsort_desc_stable, METH_VARARGS);

PyObject* hook_linspace(PyObject*, PyObject* args) {
  unsigned long long n;
  double start, stop;
  if (!PyArg_ParseTuple(args, "Kdd", &n, &start, &stop)) return nullptr;
  // Checked before anything is allocated: 1 << 26 is 67,108,864 values, or 512 MiB of doubles.
  if (n > (1ull << 26)) {
    PyErr_SetString(PyExc_ValueError, "n too large for a test");
    return nullptr;
  }
  const auto v = linspace(static_cast<std::size_t>(n), start, stop);
  return f64_bytes(v.data(), v.size());
}
TOLMARK_TEST_HOOK("linspace", hook_linspace, METH_VARARGS);

// Turns a kernel error into a ValueError. It needs the GIL, so callers use it only after the block
// that released the GIL has ended.
bool set_eval_error(const EvalError& e) {
  PyErr_SetString(PyExc_ValueError, e.text().c_str());
  return false;
}

// Rows of five floats (x, y, w, h, crowd) from a float64 buffer.
bool read_boxes(PyObject* obj, std::vector<similarity::BoxRow>& out) {
  std::vector<double> flat;
  if (!read_f64_buffer(obj, flat)) return false;
  // Ten values make two rows and twelve are refused. An empty buffer passes and gives no rows.
  if (flat.size() % 5 != 0) {
    PyErr_SetString(PyExc_ValueError, "boxes must be rows of (x, y, w, h, crowd)");
    return false;
  }
  out.resize(flat.size() / 5);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double* r = &flat[i * 5];
    // Any nonzero fifth value marks the row as crowd, not just 1.0; NaN does too, because it
    // compares unequal to zero.
    out[i] = similarity::BoxRow{r[0], r[1], r[2], r[3], static_cast<std::uint8_t>(r[4] != 0.0)};
  }
  return true;
}

// bbox_iou(gt, dt, path=0, overlap=False) -> bytes of G*D float64 (row-major).
// path: 0 auto, 1 direct, 2 baseline, 3 wide.
PyObject* hook_bbox_iou(PyObject*, PyObject* args) {
  PyObject *gto, *dto;
  int path = 0, overlap = 0;
  if (!PyArg_ParseTuple(args, "OO|ip", &gto, &dto, &path, &overlap)) return nullptr;
  // The range is checked before the cast below, so that no number outside the documented four
  // reaches the kernel as an enum value.
  if (path < 0 || path > 3) {
    PyErr_SetString(PyExc_ValueError, "path must be 0..3");
    return nullptr;
  }
  std::vector<similarity::BoxRow> gt, dt;
  // The second read is skipped when the first fails, so the Python error that is set belongs to
  // the first bad argument.
  if (!read_boxes(gto, gt) || !read_boxes(dto, dt)) return nullptr;
  // One cell for each (gt, dt) pair, with dt varying fastest: for 2 gt and 3 dt there are six
  // cells, and pair (1, 2) is at 1 * 3 + 2 = 5. If either side is empty, the result is empty
  // bytes.
  std::vector<double> out(gt.size() * dt.size());
  const auto view = similarity::MatrixView::row_major(out.data(), gt.size(), dt.size());
  const auto p = static_cast<similarity::BoxKernelPath>(path);
  Status<EvalError> r = Unit{};
  // The kernel reports failure through r rather than by raising, because no Python exception may
  // be set while the GIL is released. r is examined once the GIL is held again.
  Py_BEGIN_ALLOW_THREADS r = overlap ? similarity::bbox_testing::bbox_overlap_mask_on(p, gt, dt, view)
                                     : similarity::bbox_testing::bbox_iou_on(p, gt, dt, view);
  Py_END_ALLOW_THREADS if (!r.ok()) {
    set_eval_error(r.error());
    return nullptr;
  }
  return f64_bytes(out.data(), out.size());
}
TOLMARK_TEST_HOOK("bbox_iou", hook_bbox_iou, METH_VARARGS);

PyObject* hook_bbox_simd_available(PyObject*, PyObject*) {
  return PyBool_FromLong(similarity::bbox_simd_available());
}
TOLMARK_TEST_HOOK("bbox_simd_available", hook_bbox_simd_available, METH_NOARGS);

bool read_f64_seq(PyObject* obj, std::vector<double>& out) {
  // A list or tuple comes back as itself and any other iterable is gathered into a new list.
  // Either way owned_seq holds the reference that keeps the borrowed items below alive.
  PyRef owned_seq = PyRef::steal(PySequence_Fast(obj, "expected a sequence of floats"));
  PyObject* seq = owned_seq.get();
  if (seq == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq, i));
    // PyFloat_AsDouble returns -1.0 on failure, which is also a legitimate value, so only the
    // error indicator tells them apart. On failure, out is left partly filled.
    if (PyErr_Occurred()) return false;
  }
  return true;
}

// (keypoints, category_id[, bbox, area]) tuples.
bool read_keypoint_records(PyObject* obj, bool gt, std::vector<similarity::KeypointRecord>& out) {
  PyRef owned_seq = PyRef::steal(PySequence_Fast(obj, "expected a sequence of records"));
  PyObject* seq = owned_seq.get();
  if (seq == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.resize(static_cast<std::size_t>(n));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    auto& r = out[static_cast<std::size_t>(i)];
    PyObject *kps, *bbox = nullptr;
    long long cat;
    double area = 0.0;
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    // Ground truths must have all four fields and predictions exactly two. For a prediction bbox
    // stays null and area stays 0.0, so the box step below is skipped.
    ok = gt ? PyArg_ParseTuple(item, "OLOd", &kps, &cat, &bbox, &area) != 0
            : PyArg_ParseTuple(item, "OL", &kps, &cat) != 0;
    if (!ok) break;
    r.category_id = cat;
    r.area = area;
    ok = read_f64_seq(kps, r.keypoints);
    if (ok && bbox != nullptr) {
      std::vector<double> b;
      ok = read_f64_seq(bbox, b);
      // The copy below writes as many values as b holds, so the count has to be settled first.
      if (ok && b.size() != 4) {
        PyErr_SetString(PyExc_ValueError, "bbox must have 4 values");
        ok = false;
      }
      if (ok) std::copy(b.begin(), b.end(), r.bbox.begin());
    }
  }
  return ok;
}

// oks(sigma_table: {cat: [sigmas]}, gts: [(kps, cat, bbox, area)], dts: [(kps, cat)])
// -> bytes of G*D float64; errors raise ValueError with the error's text.
PyObject* hook_oks(PyObject*, PyObject* args) {
  PyObject *table_obj, *gto, *dto;
  if (!PyArg_ParseTuple(args, "O!OO", &PyDict_Type, &table_obj, &gto, &dto)) return nullptr;
  similarity::SigmaTable table;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next lends key and value without giving ownership, and it needs a real dict, which the
  // "O!" format has already enforced.
  while (PyDict_Next(table_obj, &pos, &key, &value)) {
    const long long cat = PyLong_AsLongLong(key);
    if (PyErr_Occurred()) return nullptr;
    // The sigmas are read straight into the table's entry for this category. A failure abandons
    // the whole call, so a partly read entry is never used.
    if (!read_f64_seq(value, table[cat])) return nullptr;
  }
  std::vector<similarity::KeypointRecord> gt, dt;
  if (!read_keypoint_records(gto, true, gt) || !read_keypoint_records(dto, false, dt)) return nullptr;
  std::vector<double> out(gt.size() * dt.size());
  Status<EvalError> r = Unit{};
  Py_BEGIN_ALLOW_THREADS r =
      similarity::oks(table, gt, dt, similarity::MatrixView::row_major(out.data(), gt.size(), dt.size()));
  Py_END_ALLOW_THREADS if (!r.ok()) {
    set_eval_error(r.error());
    return nullptr;
  }
  return f64_bytes(out.data(), out.size());
}
TOLMARK_TEST_HOOK("oks", hook_oks, METH_VARARGS);

// [(counts bytes, h, w, crowd, position)] -> mask rows decoded from COCO
// compressed counts. position < 0 means none.
bool read_mask_rows(PyObject* obj, std::vector<similarity::MaskRow>& out) {
  PyRef owned_seq = PyRef::steal(PySequence_Fast(obj, "expected a sequence of masks"));
  PyObject* seq = owned_seq.get();
  if (seq == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    // s points into the bytes object held by the record and is not a copy, so it is good only
    // while seq keeps that record alive.
    const char* s;
    Py_ssize_t len;
    unsigned int h, w;
    int crowd;
    long long position;
    ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq, i), "y#IIpL", &s, &len, &h, &w, &crowd, &position) != 0;
    if (!ok) break;
    // The length is passed explicitly, so the end of the counts does not depend on a terminating
    // zero. A decoding error becomes a ValueError and ends the loop.
    auto r = mask::Rle::from_coco_string(std::string_view(s, static_cast<std::size_t>(len)), h, w);
    if (!r.ok()) {
      PyErr_SetString(PyExc_ValueError, r.error().text().c_str());
      ok = false;
      break;
    }
    // The row takes the mask's index in the sequence, so the third mask gets 2. A position of -1
    // becomes kNoPosition, while 0 is a real position.
    out.push_back(similarity::MaskRow{std::move(r).value(), static_cast<std::int64_t>(i), crowd != 0,
                                      position < 0 ? similarity::kNoPosition
                                                   : static_cast<std::uint64_t>(position)});
  }
  return ok;
}

// A ground-truth cache of either kind, owned by Python as a capsule.
template <class Cache>
void destroy_cache(PyObject* cap) {
  // The capsule's own name is passed back, so the lookup matches for both kinds. Cache must be the
  // type the capsule was created with, since the cast is unchecked.
  delete static_cast<Cache*>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
}
PyObject* hook_new_cache(PyObject*, PyObject* args) {
  const char* kind;
  if (!PyArg_ParseTuple(args, "s", &kind)) return nullptr;
  // The capsule owns the new cache and deletes it when its last reference goes. Its name acts as
  // the type tag that cache_len and mask_iou test before casting. A capsule stores only the
  // pointer to its name, which a string literal satisfies.
  if (std::strcmp(kind, "segm") == 0)
    return PyCapsule_New(new similarity::SegmGtCache, "segm_cache", destroy_cache<similarity::SegmGtCache>);
  if (std::strcmp(kind, "boundary") == 0)
    return PyCapsule_New(new similarity::BoundaryGtCache, "boundary_cache",
                         destroy_cache<similarity::BoundaryGtCache>);
  PyErr_SetString(PyExc_ValueError, "kind must be 'segm' or 'boundary'");
  return nullptr;
}
TOLMARK_TEST_HOOK("new_cache", hook_new_cache, METH_VARARGS);

PyObject* hook_cache_len(PyObject*, PyObject* args) {
  PyObject* cap;
  if (!PyArg_ParseTuple(args, "O", &cap)) return nullptr;
  // PyCapsule_IsValid returns false on a mismatch without setting an error, so the second kind can
  // be tried afterwards.
  if (PyCapsule_IsValid(cap, "segm_cache"))
    return PyLong_FromSize_t(static_cast<similarity::SegmGtCache*>(PyCapsule_GetPointer(cap, "segm_cache"))->size());
  if (PyCapsule_IsValid(cap, "boundary_cache"))
    return PyLong_FromSize_t(
        static_cast<similarity::BoundaryGtCache*>(PyCapsule_GetPointer(cap, "boundary_cache"))->size());
  PyErr_SetString(PyExc_TypeError, "not a cache");
  return nullptr;
}
TOLMARK_TEST_HOOK("cache_len", hook_cache_len, METH_VARARGS);

// mask_iou(gts, dts, ratio=None, cache=None) -> bytes of G*D float64:
// segm IoU when ratio is None, else boundary IoU at that dilation ratio.
PyObject* hook_mask_iou(PyObject*, PyObject* args) {
  PyObject *gto, *dto, *ratio_obj = Py_None, *cache_obj = Py_None;
  if (!PyArg_ParseTuple(args, "OO|OO", &gto, &dto, &ratio_obj, &cache_obj)) return nullptr;
  std::vector<similarity::MaskRow> gt, dt;
  if (!read_mask_rows(gto, gt) || !read_mask_rows(dto, dt)) return nullptr;
  // The ratio alone selects the kernel, and with it the kind of cache accepted below. Passing None
  // explicitly is the same as leaving it out.
  const bool boundary = ratio_obj != Py_None;
  const double ratio = boundary ? PyFloat_AsDouble(ratio_obj) : 0.0;
  if (PyErr_Occurred()) return nullptr;
  void* cache = nullptr;
  if (cache_obj != Py_None) {
    // The name must match the chosen kernel: a segm cache given together with a ratio fails here
    // with Python's error set, before the untyped pointer is cast. Without a cache argument the
    // kernel receives null.
    cache = PyCapsule_GetPointer(cache_obj, boundary ? "boundary_cache" : "segm_cache");
    if (cache == nullptr) return nullptr;
  }
  std::vector<double> out(gt.size() * dt.size());
  const auto view = similarity::MatrixView::row_major(out.data(), gt.size(), dt.size());
  Status<EvalError> r = Unit{};
  // Each call has its own scratch, while the cache lives on in its capsule between calls. The
  // argument tuple keeps that capsule alive while the GIL is released.
  Py_BEGIN_ALLOW_THREADS if (boundary) {
    similarity::BoundaryScratch scratch;
    r = similarity::boundary_iou_with(gt, dt, view, scratch, static_cast<similarity::BoundaryGtCache*>(cache),
                                      ratio);
  }
  else {
    similarity::SegmScratch scratch;
    r = similarity::segm_iou_with(gt, dt, view, scratch, static_cast<similarity::SegmGtCache*>(cache));
  }
  Py_END_ALLOW_THREADS if (!r.ok()) {
    set_eval_error(r.error());
    return nullptr;
  }
  return f64_bytes(out.data(), out.size());
}
TOLMARK_TEST_HOOK("mask_iou", hook_mask_iou, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
