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

using ffi::PyRef;
using ffi::PyResult;

// Turns an evaluator error into a Python ValueError with the same text. It goes as the last
// argument to TOLMARK_ASSIGN_OR_RETURN where a core call can fail; calls that already give a
// PyError do without it.
ffi::PyError eval_failure(const EvalError& e) { return ffi::value_error(e.text()); }

// What one evaluation leaves behind, moved in here together so that it outlives evaluate_json: the
// hooks read the grid or the accumulated values and need the data set beside them.
struct Evaluated {
  Dataset ds;
  CocoDetections dets;
  EvalGrid grid;
  Accumulated acc;
};

// accumulate and build_per_class_table both get this ladder and have to agree on it. The ar_max_1,
// ar_max_10 and ar_max_100 columns follow its three entries, so a change here also touches the
// tuple in tables_per_class.
const std::size_t kLadder[] = {1, 10, 100};

// Strict bbox evaluation with the COCO defaults, metadata and IoUs retained.
PyResult<Evaluated> evaluate_json(const char* gt, Py_ssize_t gt_len, const char* dt, Py_ssize_t dt_len,
                                  int use_cats) {
  TOLMARK_ASSIGN_OR_RETURN(Dataset ds, Dataset::from_coco_json(std::string_view(gt, static_cast<std::size_t>(gt_len))),
                           eval_failure);
  TOLMARK_ASSIGN_OR_RETURN(CocoDetections dets,
                           load_detections_json(std::string_view(dt, static_cast<std::size_t>(dt_len)), DtArea{}),
                           eval_failure);
  const auto areas = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = areas;
  p.use_cats = use_cats != 0;
  p.retain_iou = true;
  TOLMARK_ASSIGN_OR_RETURN(EvalGrid grid, evaluate_bbox(nullptr, ds, dets, p, ParityMode::Strict), eval_failure);
  AccumulateParams ap;
  ap.iou_thresholds = default_iou_thresholds();
  ap.recall_thresholds = default_recall_thresholds();
  ap.max_dets = kLadder;
  // The sizes are read from the finished grid and not from the data set, so they match what
  // evaluate_bbox made, whatever use_cats was.
  ap.n_categories = grid.n_categories();
  ap.n_area_ranges = grid.n_area_ranges();
  ap.n_images = grid.n_images();
  TOLMARK_ASSIGN_OR_RETURN(Accumulated acc, accumulate(grid, ap), eval_failure);
  return Evaluated{std::move(ds), std::move(dets), std::move(grid), std::move(acc)};
}

// tables_per_class(gt_json, dt_json, use_cats) -> [(category_id, name,
// ap, ap50, ap75, ap_s, ap_m, ap_l, ar_max_1, ar_max_10, ar_max_100, n_gt, n_dt)]
PyResult<PyRef> tables_per_class(PyObject*, PyObject* args) {
  const char *gt, *dt;
  Py_ssize_t gt_len, dt_len;
  int use_cats = 1;
  // The pointers and lengths have no values until parsing succeeds, so a failure has to return
  // before they are read. use_cats keeps its 1 when the caller leaves it out.
  if (!PyArg_ParseTuple(args, "y#y#|p", &gt, &gt_len, &dt, &dt_len, &use_cats)) return err(ffi::PyError::fetch());
  TOLMARK_ASSIGN_OR_RETURN(Evaluated e, evaluate_json(gt, gt_len, dt, dt_len, use_cats));
  TOLMARK_ASSIGN_OR_RETURN(
      const auto t, build_per_class_table(e.acc, e.ds, default_iou_thresholds(), kLadder, support_counts(e.grid, 0)),
      eval_failure);
  PyRef out = ffi::new_list();
  // The table is stored by column: index k picks one row across the parallel vectors. Python gets
  // a plain tuple and reads it by position, so the order must stay as listed above the function.
  for (std::size_t k = 0; k < t.size(); ++k) {
    TOLMARK_RETURN_IF_ERROR(ffi::list_append(
        out.get(), ffi::tuple_of({ffi::new_int(t.category_id[k]), ffi::new_str(t.category_name[k]),
                                  optional_float(t.ap[k]), optional_float(t.ap50[k]), optional_float(t.ap75[k]),
                                  optional_float(t.ap_s[k]), optional_float(t.ap_m[k]), optional_float(t.ap_l[k]),
                                  optional_float(t.ar_max_1[k]), optional_float(t.ar_max_10[k]),
                                  optional_float(t.ar_max_100[k]), ffi::new_uint(t.n_gt[k]),
                                  ffi::new_uint(t.n_dt[k])})));
  }
  return out;
}

// tables_per_image(gt_json, dt_json) -> [(image_id, n_gt, n_dt, tp50, fp50,
// fn50, tp75, fp75, fn75, tp_mean_iou)]
PyResult<PyRef> tables_per_image(PyObject*, PyObject* args) {
  const char *gt, *dt;
  Py_ssize_t gt_len, dt_len;
  if (!PyArg_ParseTuple(args, "y#y#", &gt, &gt_len, &dt, &dt_len)) return err(ffi::PyError::fetch());
  TOLMARK_ASSIGN_OR_RETURN(Evaluated e, evaluate_json(gt, gt_len, dt, dt_len, 1));
  TOLMARK_ASSIGN_OR_RETURN(const auto t, build_per_image_table(e.grid, e.ds, default_iou_thresholds()),
                           eval_failure);
  PyRef out = ffi::new_list();
  for (std::size_t i = 0; i < t.size(); ++i) {
    TOLMARK_RETURN_IF_ERROR(ffi::list_append(
        out.get(), ffi::tuple_of({ffi::new_int(t.image_id[i]), ffi::new_uint(t.n_gt[i]), ffi::new_uint(t.n_dt[i]),
                                  ffi::new_uint(t.tp_at_50[i]), ffi::new_uint(t.fp_at_50[i]),
                                  ffi::new_uint(t.fn_at_50[i]), ffi::new_uint(t.tp_at_75[i]),
                                  ffi::new_uint(t.fp_at_75[i]), ffi::new_uint(t.fn_at_75[i]),
                                  ffi::new_uint(t.tp_mean_iou[i])})));
  }
  return out;
}

// The cross axes: an iterable of iterables of axis names.
PyResult<std::vector<std::vector<std::string>>> read_cross_axes(PyObject* cross_obj) {
  std::vector<std::vector<std::string>> cross;
  TOLMARK_ASSIGN_OR_RETURN(PyRef it, ffi::checked(PyObject_GetIter(cross_obj)));
  // PyIter_Next returns null both at the end and on an error. PyErr_Occurred tells them apart, so
  // both loops are followed by that check; without it a failing iterator would pass for a short
  // one.
  while (PyObject* next = PyIter_Next(it.get())) {
    PyRef tuple = PyRef::steal(next);
    // Added before the names are read, so cross.back() exists for the inner loop and an empty
    // inner iterable still gives an empty entry: [("a", "b"), ()] becomes one list of two names
    // and one of none. A bare string is iterable too, so "ab" in place of a tuple is read as the
    // axes a and b.
    cross.emplace_back();
    TOLMARK_ASSIGN_OR_RETURN(PyRef inner, ffi::checked(PyObject_GetIter(tuple.get())));
    while (PyObject* name_obj = PyIter_Next(inner.get())) {
      PyRef name = PyRef::steal(name_obj);
      const char* s = PyUnicode_AsUTF8(name.get());
      if (s == nullptr) return err(ffi::PyError::fetch());
      // The characters belong to name, which lets go of its reference at the end of this pass, so
      // they are copied into a std::string.
      cross.back().emplace_back(s);
    }
    if (PyErr_Occurred()) return err(ffi::PyError::fetch());
  }
  if (PyErr_Occurred()) return err(ffi::PyError::fetch());
  return cross;
}

PyResult<PyRef> summary_stats(const Summary& s) {
  return list_of(s.lines, [](const auto& line) { return ffi::new_float(line.value); });
}

// tables_partitioned(gt_json, dt_json, manifest_json, cross) ->
// (overall_stats, n_images, n_detections, [(axis, value, image_ids, stats,
// n_images, n_detections)], missing_keys)
PyResult<PyRef> tables_partitioned(PyObject*, PyObject* args) {
  const char *gt, *dt, *man;
  Py_ssize_t gt_len, dt_len, man_len;
  PyObject* cross_obj;
  if (!PyArg_ParseTuple(args, "y#y#y#O", &gt, &gt_len, &dt, &dt_len, &man, &man_len, &cross_obj))
    return err(ffi::PyError::fetch());
  // The axes are read first, so a bad cross argument fails before the evaluation is run.
  TOLMARK_ASSIGN_OR_RETURN(const auto cross, read_cross_axes(cross_obj));
  TOLMARK_ASSIGN_OR_RETURN(Evaluated e, evaluate_json(gt, gt_len, dt, dt_len, 1));
  // Built from the same data set the grid was evaluated on, which ties the images resolved from
  // the manifest to that grid.
  const ImageIndex idx = image_index_map(e.ds.images());
  TOLMARK_ASSIGN_OR_RETURN(
      const Partition part,
      resolve_partition(std::string_view(man, static_cast<std::size_t>(man_len)), idx, cross), eval_failure);
  TOLMARK_ASSIGN_OR_RETURN(
      const auto r,
      summarize_partitioned(e.grid, part, default_iou_thresholds(), ParityMode::Strict, StatPlan::detection()),
      eval_failure);
  // The return type is spelled out because the macros inside return an error while the last line
  // returns a tuple, and the compiler could not deduce one type from both.
  TOLMARK_ASSIGN_OR_RETURN(PyRef slices, list_of(r.slices, [](const SliceSummary& s) -> PyResult<PyRef> {
    TOLMARK_ASSIGN_OR_RETURN(PyRef ids, list_of(s.slice.image_ids, [](std::int64_t id) { return ffi::new_int(id); }));
    TOLMARK_ASSIGN_OR_RETURN(PyRef stats, summary_stats(s.summary));
    return ffi::tuple_of({ffi::new_str(s.slice.axis), ffi::new_str(s.slice.value), std::move(ids), std::move(stats),
                          ffi::new_uint(s.n_images), ffi::new_uint(s.n_detections)});
  }));
  TOLMARK_ASSIGN_OR_RETURN(PyRef missing,
                           list_of(part.missing_keys, [](const std::string& k) { return ffi::new_str(k); }));
  TOLMARK_ASSIGN_OR_RETURN(PyRef overall, summary_stats(r.overall));
  return ffi::tuple_of({std::move(overall), ffi::new_uint(r.overall_n_images), ffi::new_uint(r.overall_n_detections),
                        std::move(slices), std::move(missing)});
}

// The hooks here return PyResult<PyRef> and not a raw PyObject pointer, so they are registered
// with the macro made for that signature.
TOLMARK_TEST_VARARGS_HOOK("tables_per_class", tables_per_class);
TOLMARK_TEST_VARARGS_HOOK("tables_per_image", tables_per_image);
TOLMARK_TEST_VARARGS_HOOK("tables_partitioned", tables_partitioned);

}  // namespace
}  // namespace tolmark::testhooks
