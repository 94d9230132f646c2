// Test hooks for the instance evaluation kernel: evaluate records given as
// Python dicts (the shape of COCO JSON, as loaded by the reference) and hand
// the per-cell results back as Python lists.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/internal/kinds.hpp"
#include "core/src/evaluate/internal/mask_kinds.hpp"
#include "core/src/evaluate/internal/cells_job.hpp"
#include "core/src/evaluate/params.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

// Borrowed item of a dict, or null (no exception) when absent or None.
PyObject* item(PyObject* d, const char* key) {
  // None counts as absent, so a required key holding None raises the same KeyError as a missing
  // one. The result belongs to the dict: it must not be released by the caller.
  PyObject* v = PyDict_GetItemString(d, key);
  return (v == nullptr || v == Py_None) ? nullptr : v;
}

// PyLong_AsLongLong returns -1 both for the value -1 and on failure, so the pending exception
// decides the result. No exception may be pending on entry, or a good value would be reported as a
// failure.
bool get_i64(PyObject* d, const char* key, std::int64_t& out) {
  PyObject* v = item(d, key);
  if (!v) {
    PyErr_Format(PyExc_KeyError, "missing %s", key);
    return false;
  }
  out = PyLong_AsLongLong(v);
  return !PyErr_Occurred();
}

bool get_f64(PyObject* d, const char* key, double& out) {
  PyObject* v = item(d, key);
  if (!v) {
    PyErr_Format(PyExc_KeyError, "missing %s", key);
    return false;
  }
  out = PyFloat_AsDouble(v);
  return !PyErr_Occurred();
}

// PySequence_Fast returns a list or tuple itself with a new reference and builds a list from any
// other iterable. The items are borrowed from it, so `owned_fast` has to live through the loop. A
// failed item leaves its exception set, so one check at the end covers them all; `out` must not be
// used after a false return.
bool f64_list(PyObject* seq, std::vector<double>& out) {
  PyRef owned_fast = PyRef::steal(PySequence_Fast(seq, "expected a sequence"));
  PyObject* fast = owned_fast.get();
  if (!fast) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) out[static_cast<std::size_t>(j)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast, j));
  return !PyErr_Occurred();
}

bool get_bbox(PyObject* d, Bbox& out) {
  PyObject* v = item(d, "bbox");
  if (!v) {
    PyErr_SetString(PyExc_KeyError, "missing bbox");
    return false;
  }
  std::vector<double> b;
  if (!f64_list(v, b)) return false;
  if (b.size() != 4) {
    PyErr_SetString(PyExc_ValueError, "bbox needs 4 values");
    return false;
  }
  out = {b[0], b[1], b[2], b[3]};
  return true;
}

// `out`: an optional Segmentation, inline or boxed.
template <class Out>
bool get_segmentation(PyObject* d, Out& out) {
  // An absent segmentation is a success that leaves `out` as it was. A dict is read as an RLE,
  // anything else as a sequence of flat coordinate lists.
  PyObject* v = item(d, "segmentation");
  if (!v) return true;
  if (PyDict_Check(v)) {
    SegmentationRle rle;
    std::vector<double> size;
    PyObject* sz = item(v, "size");
    PyObject* counts = item(v, "counts");
    // The tests run left to right, so f64_list is called only when both keys exist, and the length
    // is looked at only when it succeeded. An exception raised by f64_list is kept; "bad RLE" is
    // set when none is pending, that is for a missing key or a wrong length.
    if (!sz || !counts || !f64_list(sz, size) || size.size() != 2) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "bad RLE");
      return false;
    }
    rle.size = {static_cast<std::uint32_t>(size[0]), static_cast<std::uint32_t>(size[1])};
    // Text selects the compressed form. Any other sequence is taken as runs: [3, 2, 4] passes
    // through doubles, which hold each uint32 exactly, into a shared vector of the same three
    // numbers.
    if (PyUnicode_Check(counts) || PyBytes_Check(counts)) {
      const char* s = PyUnicode_Check(counts) ? PyUnicode_AsUTF8(counts) : PyBytes_AsString(counts);
      if (!s) return false;
      rle.counts.value = std::string(s);
    } else {
      std::vector<double> runs;
      if (!f64_list(counts, runs)) return false;
      auto arr = std::make_shared<std::vector<std::uint32_t>>();
      for (double r : runs) arr->push_back(static_cast<std::uint32_t>(r));
      rle.counts.value = RunList(arr);
    }
    out = Segmentation{std::move(rle)};
    return true;
  }
  std::vector<std::vector<double>> polys;
  PyRef owned_fast = PyRef::steal(PySequence_Fast(v, "segmentation must be a dict or a list"));
  PyObject* fast = owned_fast.get();
  if (!fast) return false;
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(fast); ++j) {
    std::vector<double> p;
    if (!f64_list(PySequence_Fast_GET_ITEM(fast, j), p)) {
      return false;
    }
    polys.push_back(std::move(p));
  }
  out = Segmentation{PolygonList(polys)};
  return true;
}

template <class Out>
bool get_keypoints(PyObject* d, Out& out) {
  PyObject* v = item(d, "keypoints");
  if (!v) return true;
  std::vector<double> k;
  if (!f64_list(v, k)) return false;
  out = std::move(k);
  return true;
}

// Calls `fn` on the dicts in order and stops at the first false. `fn` has to set a Python
// exception before it returns false, since the callers pass the failure on without setting one. An
// empty list succeeds without a call.
template <class F>
bool for_each_dict(PyObject* list, F&& fn) {
  PyRef owned_fast = PyRef::steal(PySequence_Fast(list, "expected a list of dicts"));
  PyObject* fast = owned_fast.get();
  if (!fast) return false;
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(fast); ++j) {
    PyObject* d = PySequence_Fast_GET_ITEM(fast, j);
    if (!PyDict_Check(d)) {
      PyErr_SetString(PyExc_TypeError, "expected a dict");
      return false;
    }
    if (!fn(d)) {
      return false;
    }
  }
  return true;
}

PyObject* raise_eval_error(const EvalError& e) {
  PyErr_SetString(PyExc_ValueError, e.text().c_str());
  return nullptr;
}

// Reads the three lists into vectors and lets Dataset::from_parts build the dataset. A nullopt
// comes with a Python exception set, also when from_parts fails, whose error becomes a ValueError.
std::optional<Dataset> read_dataset(PyObject* gt) {
  std::vector<ImageMeta> images;
  std::vector<CategoryMeta> cats;
  std::vector<CocoAnnotation> anns;
  PyObject* im = item(gt, "images");
  PyObject* ca = item(gt, "categories");
  PyObject* an = item(gt, "annotations");
  if (!im || !ca || !an) {
    PyErr_SetString(PyExc_KeyError, "ground truth needs images, categories and annotations");
    return std::nullopt;
  }
  bool ok = for_each_dict(im, [&](PyObject* d) {
    ImageMeta m;
    std::int64_t w = 0, h = 0;
    if (!get_i64(d, "id", m.id) || !get_i64(d, "width", w) || !get_i64(d, "height", h)) return false;
    m.width = static_cast<std::uint32_t>(w);
    m.height = static_cast<std::uint32_t>(h);
    images.push_back(m);
    return true;
  });
  // The && chain skips the remaining lists after a failure, so the first exception is the one that
  // reaches Python.
  ok = ok && for_each_dict(ca, [&](PyObject* d) {
    CategoryMeta c;
    if (!get_i64(d, "id", c.id)) return false;
    cats.push_back(c);
    return true;
  });
  ok = ok && for_each_dict(an, [&](PyObject* d) {
    CocoAnnotation a;
    if (!get_i64(d, "id", a.id) || !get_i64(d, "image_id", a.image_id) ||
        !get_i64(d, "category_id", a.category_id) || !get_f64(d, "area", a.area) || !get_bbox(d, a.bbox))
      return false;
    // These optional conversions aren't checked one by one. A failure leaves an exception pending,
    // and PyErr_Occurred in the condition below turns it into a false return. An absent key keeps
    // the field's default.
    if (PyObject* c = item(d, "iscrowd")) a.iscrowd = PyObject_IsTrue(c) == 1;
    if (PyObject* g = item(d, "ignore")) a.ignore = PyObject_IsTrue(g) == 1;
    if (PyObject* n = item(d, "num_keypoints")) a.num_keypoints = static_cast<std::uint32_t>(PyLong_AsLong(n));
    if (!get_segmentation(d, a.segmentation) || !get_keypoints(d, a.keypoints) || PyErr_Occurred()) return false;
    anns.push_back(std::move(a));
    return true;
  });
  if (!ok) return std::nullopt;
  auto r = Dataset::from_parts(std::move(images), std::move(anns), std::move(cats));
  if (!r.ok()) {
    raise_eval_error(r.error());
    return std::nullopt;
  }
  return std::move(r).value();
}

// Detections as the reference's loader resolved them: id, area and bbox given.
std::optional<CocoDetections> read_detections(PyObject* list) {
  DetectionList out;
  bool ok = for_each_dict(list, [&](PyObject* d) {
    CocoDetection c;
    if (!get_i64(d, "id", c.id) || !get_i64(d, "image_id", c.image_id) ||
        !get_i64(d, "category_id", c.category_id) || !get_f64(d, "score", c.score) ||
        !get_f64(d, "area", c.area) || !get_bbox(d, c.bbox))
      return false;
    if (!get_segmentation(d, c.segmentation) || !get_keypoints(d, c.keypoints)) return false;
    out.push_back(std::move(c));
    return true;
  });
  if (!ok) return std::nullopt;
  return CocoDetections(std::move(out));
}

// What one hook call needs, copied out of Python into C++ values. It holds no Python objects,
// which is what lets run and run_on use it with the interpreter lock released.
struct Call {
  std::string kind;
  std::optional<Dataset> ds;
  std::optional<CocoDetections> dt;
  std::vector<double> thresholds;
  std::vector<AreaRange> ranges;
  EvaluateParams params;
  ParityMode parity = ParityMode::Strict;
  SigmaTable sigmas;
  double dilation_ratio = 0.02;
  // The caches of the "_cache" kinds, kept across the runs of one hook call.
  std::shared_ptr<similarity::SegmGtCache> segm_cache = std::make_shared<similarity::SegmGtCache>();
  std::shared_ptr<similarity::BoundaryGtCache> boundary_cache = std::make_shared<similarity::BoundaryGtCache>();
};

// (kind, gt dict, dt list, iou_thrs, area_ranges [(lo, hi)], max_det,
//  use_cats, parity, retain_iou, sigmas {cat: [..]} or None, or the
//  dilation ratio (a float) for the boundary kinds)
bool parse_call(PyObject* args, Call& c) {
  // The parsed pointers are borrowed from `args`, so the tuple must live through this function;
  // nothing in the Call refers to it afterwards. After a false return the Call is only partly
  // filled.
  const char* kind;
  const char* parity;
  PyObject *gt, *dt, *thr, *rngs, *sig;
  Py_ssize_t max_det;
  int use_cats, retain;
  if (!PyArg_ParseTuple(args, "sOOOOnpspO", &kind, &gt, &dt, &thr, &rngs, &max_det, &use_cats, &parity, &retain,
                        &sig))
    return false;
  c.kind = kind;
  c.ds = read_dataset(gt);
  if (!c.ds) return false;
  c.dt = read_detections(dt);
  if (!c.dt) return false;
  if (!f64_list(thr, c.thresholds)) return false;
  PyRef owned_fast = PyRef::steal(PySequence_Fast(rngs, "area ranges"));
  PyObject* fast = owned_fast.get();
  if (!fast) return false;
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(fast); ++j) {
    std::vector<double> lh;
    if (!f64_list(PySequence_Fast_GET_ITEM(fast, j), lh) || lh.size() != 2) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "area range needs (lo, hi)");
      return false;
    }
    // The position in the list becomes the first field: [(0, 1024), (1024, 9216)] gives {0, 0,
    // 1024} and {1, 1024, 9216}.
    c.ranges.push_back({static_cast<std::uint64_t>(j), lh[0], lh[1]});
  }
  // The type of this argument decides its meaning: a float is the dilation ratio, a dict gives the
  // sigmas per category id, and None leaves both at their defaults.
  if (PyFloat_Check(sig)) {
    c.dilation_ratio = PyFloat_AsDouble(sig);
  } else if (sig != Py_None) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(sig, &pos, &key, &value)) {
      std::vector<double> s;
      if (!f64_list(value, s)) return false;
      c.sigmas[PyLong_AsLongLong(key)] = std::move(s);
    }
  }
  c.params.iou_thresholds = c.thresholds;
  c.params.area_ranges = c.ranges;
  c.params.max_dets_per_image = static_cast<std::size_t>(max_det);
  c.params.use_cats = use_cats != 0;
  c.params.retain_iou = retain != 0;
  // cell_to_python needs the metadata of each present cell, so it has to be retained.
  // hook_kernel_time, which converts no grid, turns it off again.
  c.params.retain_meta = true;
  c.parity = std::string(parity) == "corrected" ? ParityMode::Corrected : ParityMode::Strict;
  return true;
}

// Kinds: "bbox", "keypoints", "segm" and "boundary" (the entry points, no
// cache), "segm_cache" and "boundary_cache" (the entry points with the call's
// caches), "segm_plain" and "boundary_plain" (the cache-free drivers).
Result<EvalGrid, EvalError> run_on(const Call& c, ThreadPool* pool) {
  // The options hold raw pointers into `c`, so the Call has to outlive the evaluation. The plain
  // kinds return before the options are used.
  KindOptions o;
  o.sigmas = &c.sigmas;
  o.dilation_ratio = c.dilation_ratio;
  if (c.kind == "segm_plain")
    return evaluate_segm(pool, *c.ds, *c.dt, c.params, c.parity);
  if (c.kind == "boundary_plain")
    return evaluate_boundary(pool, *c.ds, *c.dt, c.params, c.parity, c.dilation_ratio);
  // The suffix is dropped to find the kernel: "segm_cache" becomes "segm" with the Call's cache
  // attached, while "segm" itself leaves the cache pointer at its default.
  std::string base = c.kind;
  if (base == "segm_cache") {
    base = "segm";
    o.segm_cache = c.segm_cache.get();
  } else if (base == "boundary_cache") {
    base = "boundary";
    o.boundary_cache = c.boundary_cache.get();
  }
  auto k = kernel_kind_from_name(base);
  if (!k) return err(EvalError::invalid_config("unknown kind " + c.kind));
  o.kind = *k;
  return evaluate_instances(pool, *c.ds, *c.dt, c.params, c.parity, o);
}

// 0 threads means a null pool, 1 or more a pool of that size. The pool is built and destroyed
// within the call, so no workers carry over between runs; hook_kernel_time calls run_on itself to
// keep that cost out of its timing.
Result<EvalGrid, EvalError> run(const Call& c, std::size_t threads) {
  std::unique_ptr<ThreadPool> pool;
  if (threads >= 1) pool = std::make_unique<ThreadPool>(threads, [](std::size_t i) { return "tolmark-kt-" + std::to_string(i); });
  return run_on(c, pool.get());
}

using ffi::PyResult;

ffi::PyError eval_failure(const EvalError& e) { return ffi::value_error(e.text()); }

PyResult<PyRef> i64_list(std::span<const std::int64_t> v) {
  return list_of(v, [](std::int64_t x) { return ffi::new_int(x); });
}
PyResult<PyRef> f64_pylist(std::span<const double> v) {
  return list_of(v, [](double x) { return ffi::new_float(x); });
}
PyResult<PyRef> bool_list(std::span<const std::uint8_t> v) {
  return list_of(v, [](std::uint8_t x) { return ffi::new_bool(x != 0); });
}
// Row lists of a T × n flat array.
template <class T, class F>
PyResult<PyRef> rows(std::span<const T> flat, std::size_t n_rows, std::size_t n_cols, F&& conv) {
  // Row t starts at t * n_cols: with 2 rows of 3 columns, row 1 covers elements 3 to 5. `flat`
  // must hold n_rows * n_cols elements. With n_cols 0 there are still n_rows rows, each empty.
  PyRef l = ffi::new_list();
  for (std::size_t t = 0; t < n_rows; ++t) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef row, conv(flat.subspan(t * n_cols, n_cols)));
    TOLMARK_RETURN_IF_ERROR(ffi::list_append(l.get(), std::move(row)));
  }
  return l;
}

// One present cell as the reference's evalImgs entry.
PyResult<PyRef> cell_to_python(const PerImageEval& e, const CellMeta& m) {
  const std::size_t T = e.n_thresholds(), D = e.n_dets(), G = e.n_gts();
  PyRef d = ffi::new_dict();
  // Takes a PyResult, so plain values and list builders that can fail share one error check, and a
  // failed value is returned before the dict is touched.
  auto set = [&](const char* k, PyResult<PyRef> v) -> ffi::PyStatus {
    TOLMARK_RETURN_IF_ERROR(v);
    return ffi::dict_set(d.get(), k, std::move(v).value());
  };
  TOLMARK_RETURN_IF_ERROR(set("image_id", ffi::new_int(m.image_id)));
  TOLMARK_RETURN_IF_ERROR(set("category_id", ffi::new_int(m.category_id)));
  TOLMARK_RETURN_IF_ERROR(set("aRng", ffi::tuple_of({ffi::new_float(m.area_lo), ffi::new_float(m.area_hi)})));
  TOLMARK_RETURN_IF_ERROR(set("maxDet", ffi::new_uint(m.max_det)));
  TOLMARK_RETURN_IF_ERROR(set("dtIds", i64_list(m.dt_ids)));
  TOLMARK_RETURN_IF_ERROR(set("gtIds", i64_list(m.gt_ids)));
  TOLMARK_RETURN_IF_ERROR(set("dtMatches", rows(m.dt_matches.values(), T, D, [](auto r) { return i64_list(r); })));
  TOLMARK_RETURN_IF_ERROR(set("gtMatches", rows(m.gt_matches.values(), T, G, [](auto r) { return i64_list(r); })));
  TOLMARK_RETURN_IF_ERROR(set("dtScores", f64_pylist(e.dt_scores())));
  TOLMARK_RETURN_IF_ERROR(set("gtIgnore", bool_list(e.gt_ignore())));
  TOLMARK_RETURN_IF_ERROR(set("dtIgnore", rows(e.dt_ignore(), T, D, [](auto r) { return bool_list(r); })));
  TOLMARK_RETURN_IF_ERROR(set("dtMatched", rows(e.dt_matched(), T, D, [](auto r) { return bool_list(r); })));
  return d;
}

// The grid as the reference's evalImgs list: K·A·I entries, None or a dict
// with its keys; plus "ious": {(k, i): G x D rows}.
PyResult<PyRef> grid_to_python(const EvalGrid& g) {
  // One entry per slot in slot order, with None for an empty slot, so an entry's position still
  // identifies its cell.
  PyRef cells = ffi::new_list();
  for (std::size_t s = 0; s < g.n_slots(); ++s) {
    const PerImageEval* e = g.eval_img(s);
    if (!e) {
      TOLMARK_RETURN_IF_ERROR(ffi::list_append(cells.get(), ffi::none_ref()));
      continue;
    }
    TOLMARK_ASSIGN_OR_RETURN(PyRef cell, cell_to_python(*e, *g.meta(s)));
    TOLMARK_RETURN_IF_ERROR(ffi::list_append(cells.get(), std::move(cell)));
  }
  PyRef ious = ffi::new_dict();
  // Without retained IoUs the dict stays empty, but the "ious" key is still returned. pair_begin
  // and pair_end bound the pairs of category k within one numbering across categories, so `p`
  // alone finds the matrix, and pair_image gives the image part of the key.
  if (g.has_retained_ious()) {
    for (std::size_t k = 0; k < g.n_categories(); ++k) {
      for (std::size_t p = g.pair_begin(k); p < g.pair_end(k); ++p) {
        const OwnedMatrix<double>* m = g.pair_iou(p);
        TOLMARK_ASSIGN_OR_RETURN(PyRef val, rows(m->values(), m->rows(), m->cols(),
                                                 [](auto r) { return f64_pylist(r); }));
        TOLMARK_RETURN_IF_ERROR(
            dict_put(ious.get(), ffi::tuple_of({ffi::new_uint(k), ffi::new_uint(g.pair_image(p))}), std::move(val)));
      }
    }
  }
  PyRef out = ffi::new_dict();
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "cells", std::move(cells)));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "ious", std::move(ious)));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "K", ffi::new_uint(g.n_categories())));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "A", ffi::new_uint(g.n_area_ranges())));
  TOLMARK_RETURN_IF_ERROR(ffi::dict_set(out.get(), "I", ffi::new_uint(g.n_images())));
  return out;
}

// The ten leading arguments every kernel hook shares, read into a Call; the
// eleventh is the hook's own.
PyResult<Call> read_call(PyObject* args, const char* hook) {
  // Checked first because thread_count_arg and worker_counts_arg read item 10 with
  // PyTuple_GET_ITEM, which in release builds checks no bounds; call them only after read_call has
  // succeeded.
  if (PyTuple_Size(args) != 11) return err(ffi::type_error(std::string(hook) + " takes 11 arguments"));
  TOLMARK_ASSIGN_OR_RETURN(PyRef head, ffi::checked(PyTuple_GetSlice(args, 0, 10)));
  Call c;
  if (!parse_call(head.get(), c)) return err(ffi::PyError::fetch());
  return c;
}

PyResult<std::size_t> thread_count_arg(PyObject* args) {
  // A negative int or a non-integer raises here. The error value is the largest size_t, so the
  // pending exception is what tells failure from a result.
  const std::size_t threads = PyLong_AsSize_t(PyTuple_GET_ITEM(args, 10));
  if (PyErr_Occurred()) return err(ffi::PyError::fetch());
  return threads;
}

// The counts are doubles because f64_list reads them. The hooks cast each one to size_t, so 4 and
// 4.0 both mean four threads.
PyResult<std::vector<double>> worker_counts_arg(PyObject* args) {
  std::vector<double> counts;
  if (!f64_list(PyTuple_GET_ITEM(args, 10), counts)) return err(ffi::PyError::fetch());
  return counts;
}

// kernel_evaluate(kind, gt, dts, iou_thrs, area_ranges, max_det, use_cats,
//                 parity, retain_iou, sigmas, threads=0)
PyResult<PyRef> hook_kernel_evaluate(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(Call c, read_call(args, "kernel_evaluate"));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t threads, thread_count_arg(args));
  // Declared outside the block and filled inside it, so the grid outlives the scope in which the
  // lock is released. The conversion to Python then starts with the lock held again.
  std::optional<Result<EvalGrid, EvalError>> r;
  {
    ffi::ReleaseLock unlocked;
    r.emplace(run(c, threads));
  }
  TOLMARK_ASSIGN_OR_RETURN(const EvalGrid grid, std::move(*r), eval_failure);
  return grid_to_python(grid);
}
TOLMARK_TEST_VARARGS_HOOK("kernel_evaluate", hook_kernel_evaluate);

// kernel_parallel_equals(kind, gt, dts, iou_thrs, area_ranges, max_det,
//                        use_cats, parity, retain_iou, sigmas, [threads...])
// -> list of bools: the grid on each worker count equals the sequential one.
PyResult<PyRef> hook_kernel_parallel_equals(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(Call c, read_call(args, "kernel_parallel_equals"));
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<double> counts, worker_counts_arg(args));
  std::vector<int> same;
  std::optional<EvalError> failure;
  {
    ffi::ReleaseLock unlocked;
    // The grid without a pool is the reference for each count, so a failure here ends the hook
    // before any parallel run. Counts [1, 2, 8] give three bools in that order; a failure in a
    // later run discards those gathered so far.
    auto seq = run(c, 0);
    if (!seq.ok()) {
      failure = seq.error();
    } else {
      for (double n : counts) {
        auto par = run(c, static_cast<std::size_t>(n));
        if (!par.ok()) {
          failure = par.error();
          break;
        }
        same.push_back(par.value() == seq.value() ? 1 : 0);
      }
    }
  }
  if (failure) return err(eval_failure(*failure));
  return list_of(same, [](int eq) { return ffi::new_bool(eq != 0); });
}
TOLMARK_TEST_VARARGS_HOOK("kernel_parallel_equals", hook_kernel_parallel_equals);

// kernel_time(kind, gt, dts, iou_thrs, area_ranges, max_det, use_cats, parity,
//             retain_iou, sigmas, threads) -> seconds of the native evaluation
// alone (the records are converted before the clock starts; the pool is
// built before it too).
PyResult<PyRef> hook_kernel_time(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(Call c, read_call(args, "kernel_time"));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t threads, thread_count_arg(args));
  // The hook returns seconds and no cells, so the metadata that the conversion would need is not
  // requested for the timed run.
  c.params.retain_meta = false;
  double secs = 0.0;
  std::optional<EvalError> failure;
  {
    ffi::ReleaseLock unlocked;
    std::unique_ptr<ThreadPool> pool;
    // 0 and 1 both run without a pool here, unlike in run, where 1 makes a pool of one worker.
    if (threads >= 2) pool = std::make_unique<ThreadPool>(threads, [](std::size_t i) { return "tolmark-kb-" + std::to_string(i); });
    auto t0 = std::chrono::steady_clock::now();
    Result<EvalGrid, EvalError> r = run_on(c, pool.get());
    // Read before the error check and before the grid and the pool are destroyed, so their
    // teardown isn't timed.
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) failure = r.error();
  }
  if (failure) return err(eval_failure(*failure));
  return ffi::new_float(secs);
}
TOLMARK_TEST_VARARGS_HOOK("kernel_time", hook_kernel_time);

// kernel_cached_runs(kind, gt, dts, iou_thrs, area_ranges, max_det, use_cats,
//                    parity, retain_iou, ratio, [threads...]) -> one
// (equal, segm cache entries, boundary cache entries) per worker count, in
// order, all runs sharing the call's caches; `equal` compares with the
// cache-free driver of the kind on the calling thread.
PyResult<PyRef> hook_kernel_cached_runs(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(Call c, read_call(args, "kernel_cached_runs"));
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<double> counts, worker_counts_arg(args));
  std::vector<std::tuple<int, std::size_t, std::size_t>> out;
  std::optional<EvalError> failure;
  {
    ffi::ReleaseLock unlocked;
    const std::string kind = c.kind;
    // Switches the kind for one cache-free run: "segm_cache" starts with "segm" and maps to
    // "segm_plain", while a kind with another start maps to "boundary_plain". The caller's kind is
    // restored before the loop, where run reads it again.
    c.kind = kind.rfind("segm", 0) == 0 ? "segm_plain" : "boundary_plain";
    auto plain = run(c, 0);
    c.kind = kind;
    if (!plain.ok()) failure = plain.error();
    for (double n : counts) {
      if (failure) break;
      auto r = run(c, static_cast<std::size_t>(n));
      if (!r.ok()) {
        failure = r.error();
        break;
      }
      // The sizes are read right after each run. The caches belong to `c` and persist, so with
      // counts [1, 4] the second tuple shows their entries after both runs.
      out.emplace_back(r.value() == plain.value() ? 1 : 0, c.segm_cache->size(), c.boundary_cache->size());
    }
  }
  if (failure) return err(eval_failure(*failure));
  return list_of(out, [](const std::tuple<int, std::size_t, std::size_t>& o) {
    const auto& [eq, segm, boundary] = o;
    return ffi::tuple_of({ffi::new_bool(eq != 0), ffi::new_uint(segm), ffi::new_uint(boundary)});
  });
}
TOLMARK_TEST_VARARGS_HOOK("kernel_cached_runs", hook_kernel_cached_runs);

}  // namespace
}  // namespace tolmark::testhooks
