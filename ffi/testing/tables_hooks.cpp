// Test hooks for the result tables and partitioned summaries: COCO JSON in,
// plain Python lists out, so that pytest can compare them with pycocotools.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/partition/partitioned.hpp"
#include "core/src/summarize/summarize.hpp"
#include "core/src/tables/tables.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

PyObject* fail(const EvalError& e) {
  PyErr_SetString(PyExc_ValueError, e.fmt().c_str());
  return nullptr;
}

PyObject* optional_f64(const std::optional<double>& v) {
  if (v) return PyFloat_FromDouble(*v);
  Py_RETURN_NONE;
}

struct Evaluated {
  Dataset ds;
  CocoDetections dets;
  EvalGrid grid;
  Accumulated acc;
};

const std::size_t kLadder[] = {1, 10, 100};

// Strict bbox evaluation with the COCO defaults, metadata and IoUs retained.
std::optional<Evaluated> evaluate_json(const char* gt, Py_ssize_t gt_len, const char* dt, Py_ssize_t dt_len,
                                       int use_cats) {
  auto ds = Dataset::from_coco_json(std::string_view(gt, static_cast<std::size_t>(gt_len)));
  if (!ds.ok()) return fail(ds.error()), std::nullopt;
  auto dets = load_detections_json(std::string_view(dt, static_cast<std::size_t>(dt_len)), DtArea{});
  if (!dets.ok()) return fail(dets.error()), std::nullopt;
  const auto areas = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = areas;
  p.use_cats = use_cats != 0;
  p.retain_iou = true;
  auto grid = evaluate_bbox(nullptr, *ds, *dets, p, ParityMode::Strict);
  if (!grid.ok()) return fail(grid.error()), std::nullopt;
  AccumulateParams ap;
  ap.iou_thresholds = default_iou_thresholds();
  ap.recall_thresholds = default_recall_thresholds();
  ap.max_dets = kLadder;
  ap.n_categories = grid->n_categories();
  ap.n_area_ranges = grid->n_area_ranges();
  ap.n_images = grid->n_images();
  auto acc = accumulate(*grid, ap);
  if (!acc.ok()) return fail(acc.error()), std::nullopt;
  return Evaluated{std::move(ds).value(), std::move(dets).value(), std::move(grid).value(),
                   std::move(acc).value()};
}

// tables_per_class(gt_json, dt_json, use_cats) -> [(category_id, name,
// ap, ap50, ap75, ap_s, ap_m, ap_l, ar_max_1, ar_max_10, ar_max_100, n_gt, n_dt)]
PyObject* tables_per_class(PyObject*, PyObject* args) {
  const char *gt, *dt;
  Py_ssize_t gt_len, dt_len;
  int use_cats = 1;
  if (!PyArg_ParseTuple(args, "y#y#|p", &gt, &gt_len, &dt, &dt_len, &use_cats)) return nullptr;
  std::optional<Evaluated> e = evaluate_json(gt, gt_len, dt, dt_len, use_cats);
  if (!e) return nullptr;
  auto t = build_per_class_table(e->acc, e->ds, default_iou_thresholds(), kLadder, support_counts(e->grid, 0));
  if (!t.ok()) return fail(t.error());
  PyObject* out = PyList_New(0);
  for (std::size_t k = 0; k < t->size(); ++k) {
    PyObject* row = Py_BuildValue(
        "(LsNNNNNNNNNII)", static_cast<long long>(t->category_id[k]), t->category_name[k].c_str(),
        optional_f64(t->ap[k]), optional_f64(t->ap50[k]), optional_f64(t->ap75[k]), optional_f64(t->ap_s[k]),
        optional_f64(t->ap_m[k]), optional_f64(t->ap_l[k]), optional_f64(t->ar_max_1[k]),
        optional_f64(t->ar_max_10[k]), optional_f64(t->ar_max_100[k]), t->n_gt[k], t->n_dt[k]);
    PyList_Append(out, row);
    Py_DECREF(row);
  }
  return out;
}

// tables_per_image(gt_json, dt_json) -> [(image_id, n_gt, n_dt, tp50, fp50,
// fn50, tp75, fp75, fn75, tp_mean_iou)]
PyObject* tables_per_image(PyObject*, PyObject* args) {
  const char *gt, *dt;
  Py_ssize_t gt_len, dt_len;
  if (!PyArg_ParseTuple(args, "y#y#", &gt, &gt_len, &dt, &dt_len)) return nullptr;
  std::optional<Evaluated> e = evaluate_json(gt, gt_len, dt, dt_len, 1);
  if (!e) return nullptr;
  auto t = build_per_image_table(e->grid, e->ds, default_iou_thresholds());
  if (!t.ok()) return fail(t.error());
  PyObject* out = PyList_New(0);
  for (std::size_t i = 0; i < t->size(); ++i) {
    PyObject* row = Py_BuildValue("(LIIIIIIIII)", static_cast<long long>(t->image_id[i]), t->n_gt[i],
                                  t->n_dt[i], t->tp_at_50[i], t->fp_at_50[i], t->fn_at_50[i], t->tp_at_75[i],
                                  t->fp_at_75[i], t->fn_at_75[i], t->tp_mean_iou[i]);
    PyList_Append(out, row);
    Py_DECREF(row);
  }
  return out;
}

// tables_partitioned(gt_json, dt_json, manifest_json, cross) ->
// (overall_stats, n_images, n_detections, [(axis, value, image_ids, stats,
// n_images, n_detections)], missing_keys)
PyObject* tables_partitioned(PyObject*, PyObject* args) {
  const char *gt, *dt, *man;
  Py_ssize_t gt_len, dt_len, man_len;
  PyObject* cross_obj;
  if (!PyArg_ParseTuple(args, "y#y#y#O", &gt, &gt_len, &dt, &dt_len, &man, &man_len, &cross_obj)) return nullptr;
  std::vector<std::vector<std::string>> cross;
  PyObject* it = PyObject_GetIter(cross_obj);
  if (it == nullptr) return nullptr;
  while (PyObject* tuple = PyIter_Next(it)) {
    cross.emplace_back();
    PyObject* inner = PyObject_GetIter(tuple);
    Py_DECREF(tuple);
    if (inner == nullptr) break;
    while (PyObject* name = PyIter_Next(inner)) {
      const char* s = PyUnicode_AsUTF8(name);
      if (s) cross.back().emplace_back(s);
      Py_DECREF(name);
    }
    Py_DECREF(inner);
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return nullptr;
  std::optional<Evaluated> e = evaluate_json(gt, gt_len, dt, dt_len, 1);
  if (!e) return nullptr;
  const ImageIndex idx = image_index_map(e->ds.images());
  auto part = resolve_partition(std::string_view(man, static_cast<std::size_t>(man_len)), idx, cross);
  if (!part.ok()) return fail(part.error());
  auto r = summarize_partitioned(e->grid, *part, default_iou_thresholds(), ParityMode::Strict,
                                 StatPlan::detection());
  if (!r.ok()) return fail(r.error());
  auto stats = [](const Summary& s) {
    PyObject* l = PyList_New(0);
    for (const auto& line : s.lines) {
      PyObject* v = PyFloat_FromDouble(line.value);
      PyList_Append(l, v);
      Py_DECREF(v);
    }
    return l;
  };
  PyObject* slices = PyList_New(0);
  for (const SliceSummary& s : r->slices) {
    PyObject* ids = PyList_New(0);
    for (std::int64_t id : s.slice.image_ids) {
      PyObject* v = PyLong_FromLongLong(id);
      PyList_Append(ids, v);
      Py_DECREF(v);
    }
    PyObject* row = Py_BuildValue("(ssNNKK)", s.slice.axis.c_str(), s.slice.value.c_str(), ids, stats(s.summary),
                                  static_cast<unsigned long long>(s.n_images),
                                  static_cast<unsigned long long>(s.n_detections));
    PyList_Append(slices, row);
    Py_DECREF(row);
  }
  PyObject* missing = PyList_New(0);
  for (const std::string& k : part->missing_keys) {
    PyObject* v = PyUnicode_FromString(k.c_str());
    PyList_Append(missing, v);
    Py_DECREF(v);
  }
  return Py_BuildValue("(NKKNN)", stats(r->overall), static_cast<unsigned long long>(r->overall_n_images),
                       static_cast<unsigned long long>(r->overall_n_detections), slices, missing);
}

TOLMARK_TEST_HOOK("tables_per_class", tables_per_class, METH_VARARGS);
TOLMARK_TEST_HOOK("tables_per_image", tables_per_image, METH_VARARGS);
TOLMARK_TEST_HOOK("tables_partitioned", tables_partitioned, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
