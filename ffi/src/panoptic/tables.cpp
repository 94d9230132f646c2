#include "ffi/src/panoptic/tables.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/panoptic/results.hpp"
#include "panoptic/src/tables.hpp"

namespace tolmark::ffi {

namespace {

template <class T>
arrow::ArrayPtr take(arrow::TypePtr type, std::vector<T>&& v) {
  return arrow::primitive<T>(std::move(type), std::move(v));
}

arrow::ArrowResult<arrow::RecordBatch> per_class_table(panoptic::PerClassTable t) {
  auto f64 = arrow::float64();
  auto u64 = arrow::uint64();
  arrow::Schema schema;
  schema.fields = {{"category_id", arrow::int64(), false}, {"pq", f64, false},   {"sq", f64, false},
                   {"rq", f64, false},                     {"n_tp", u64, false}, {"n_fp", u64, false},
                   {"n_fn", u64, false},                   {"iou_sum", f64, false}};
  std::vector<arrow::ArrayPtr> cols;
  cols.push_back(take(arrow::int64(), std::move(t.category_id)));
  cols.push_back(take(f64, std::move(t.pq)));
  cols.push_back(take(f64, std::move(t.sq)));
  cols.push_back(take(f64, std::move(t.rq)));
  cols.push_back(take(u64, std::move(t.n_tp)));
  cols.push_back(take(u64, std::move(t.n_fp)));
  cols.push_back(take(u64, std::move(t.n_fn)));
  cols.push_back(take(f64, std::move(t.iou_sum)));
  return arrow::make_record_batch(std::move(schema), std::move(cols));
}

constexpr const char* kSummaryNames[] = {"summary"};
const Params kPerClass{"panoptic_per_class_to_arrow_pycapsule", kSummaryNames, 1, 1};

PyResult<PyRef> per_class_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPerClass, fa));
  TOLMARK_ASSIGN_OR_RETURN(const panoptic::PanopticSummary* summary, extract_panoptic_summary_arg(b[0], "summary"));
  std::optional<panoptic::PerClassTable> table;
  {
    ReleaseLock unlocked;
    table.emplace(panoptic::PerClassTable::from_panoptic_summary(*summary));
  }
  return record_batch_object(per_class_table(std::move(*table)));
}

// A tuple of exactly 7 items: two str, two u64, three floats.
PyResult<PanopticSliceRow> slice_row(PyObject* obj) {
  if (!PyTuple_Check(obj)) return err(type_error(not_instance_message(obj, "tuple")));
  const Py_ssize_t len = PyTuple_Size(obj);
  if (len != 7)
    return err(value_error("expected tuple of length 7, but got tuple of length " + std::to_string(len)));
  PanopticSliceRow r;
  for (int k = 0; k < 2; ++k) {
    PyObject* s = PyTuple_GetItem(obj, k);
    if (!PyUnicode_Check(s)) return err(type_error(not_instance_message(s, "str")));
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s, &n);
    if (c == nullptr) return err(PyError::fetch());
    (k == 0 ? r.axis : r.value).assign(c, static_cast<std::size_t>(n));
  }
  TOLMARK_ASSIGN_OR_RETURN(r.n_images, FromPy<std::uint64_t>::convert(PyTuple_GetItem(obj, 2)));
  TOLMARK_ASSIGN_OR_RETURN(r.n_detections, FromPy<std::uint64_t>::convert(PyTuple_GetItem(obj, 3)));
  TOLMARK_ASSIGN_OR_RETURN(r.pq, FromPy<double>::convert(PyTuple_GetItem(obj, 4)));
  TOLMARK_ASSIGN_OR_RETURN(r.sq, FromPy<double>::convert(PyTuple_GetItem(obj, 5)));
  TOLMARK_ASSIGN_OR_RETURN(r.rq, FromPy<double>::convert(PyTuple_GetItem(obj, 6)));
  return r;
}

PyResult<std::vector<PanopticSliceRow>> slice_rows(PyObject* obj) {
  // The length is only a hint; a huge one must not reserve huge room.
  return read_sequence<PanopticSliceRow>(obj, slice_row, 4096);
}

constexpr const char* kRowsNames[] = {"rows"};
const Params kSlicesBatch{"slices_batch_panoptic", kRowsNames, 1, 1};

PyResult<PyRef> slices_batch_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSlicesBatch, fa));
  auto rows = slice_rows(b[0]);
  if (!rows.ok()) return err(with_note(std::move(rows).error(), arg_note("rows")));
  return panoptic_slices_object(rows.value());
}

}  // namespace

arrow::ArrowResult<arrow::RecordBatch> panoptic_slices_table(std::span<const PanopticSliceRow> rows) {
  SliceColumns t({"pq", "sq", "rq"});
  for (const PanopticSliceRow& r : rows) t.add(r.axis, r.value, r.n_images, r.n_detections, {r.pq, r.sq, r.rq});
  return std::move(t).batch("panoptic", "pq");
}

PyResult<PyRef> panoptic_slices_object(std::span<const PanopticSliceRow> rows) {
  auto batch = panoptic_slices_table(rows);
  if (!batch.ok()) return err(value_error("arrow build failed: " + batch.error().message));
  return create_arrow_record_batch_object(batch.value());
}

namespace panoptic_functions {

PyMethodDef panoptic_per_class_to_arrow_pycapsule = fastcall_method<&per_class_impl>(
    "panoptic_per_class_to_arrow_pycapsule",
    "panoptic_per_class_to_arrow_pycapsule(summary)\n--\n\n"
    "The per-class table of a `PanopticSummary` as an Arrow `RecordBatch`: category_id, pq, sq, rq,\n"
    "n_tp, n_fp, n_fn, iou_sum, one row per category in ascending id; no schema metadata.");

PyMethodDef slices_batch_panoptic = fastcall_method<&slices_batch_impl>(
    "slices_batch_panoptic",
    "slices_batch_panoptic(rows)\n--\n\n"
    "The panoptic slices table from (axis, value, n_images, n_detections, pq, sq, rq) tuples, with the\n"
    "schema and metadata of `PartitionedPanopticReport.slices_capsule`.");

}  // namespace panoptic_functions

}  // namespace tolmark::ffi
