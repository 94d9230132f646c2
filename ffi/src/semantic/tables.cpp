// The semantic Arrow tables: the per-class table of a summary and the slices
// table of a report or of Python rows.
#include <optional>
#include <string>
#include <utility>

#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/semantic/functions.hpp"
#include "ffi/src/semantic/results.hpp"
#include "semantic/src/tables.hpp"

namespace tolmark::ffi {

arrow::ArrowResult<arrow::RecordBatch> semantic_slices_table(const std::vector<SemanticSliceRow>& rows) {
  SliceColumns t({"miou", "fwiou", "pixel_accuracy", "mean_accuracy"});
  for (const SemanticSliceRow& r : rows)
    t.add(r.axis, r.value, r.n_images, r.n_detections, {r.miou, r.fwiou, r.pixel_accuracy, r.mean_accuracy});
  return std::move(t).batch("semantic", "miou");
}

namespace {

arrow::ArrowResult<arrow::RecordBatch> per_class_table(SemanticPerClassTable t) {
  std::vector<std::int64_t> category_id(t.category_id.begin(), t.category_id.end());
  arrow::Schema schema;
  schema.fields = {{"category_id", arrow::int64(), false}, {"iou", arrow::float64(), false},
                   {"accuracy", arrow::float64(), false},   {"precision", arrow::float64(), false},
                   {"n_gt_pixels", arrow::uint64(), false}, {"n_dt_pixels", arrow::uint64(), false},
                   {"tp_pixels", arrow::uint64(), false},   {"fp_pixels", arrow::uint64(), false},
                   {"fn_pixels", arrow::uint64(), false}};
  std::vector<arrow::ArrayPtr> cols;
  cols.push_back(arrow::primitive(arrow::int64(), std::move(category_id)));
  cols.push_back(arrow::primitive(arrow::float64(), std::move(t.iou)));
  cols.push_back(arrow::primitive(arrow::float64(), std::move(t.accuracy)));
  cols.push_back(arrow::primitive(arrow::float64(), std::move(t.precision)));
  cols.push_back(arrow::primitive(arrow::uint64(), std::move(t.n_gt_pixels)));
  cols.push_back(arrow::primitive(arrow::uint64(), std::move(t.n_dt_pixels)));
  cols.push_back(arrow::primitive(arrow::uint64(), std::move(t.tp_pixels)));
  cols.push_back(arrow::primitive(arrow::uint64(), std::move(t.fp_pixels)));
  cols.push_back(arrow::primitive(arrow::uint64(), std::move(t.fn_pixels)));
  return arrow::make_record_batch(std::move(schema), std::move(cols));
}

constexpr const char* kSummaryNames[] = {"summary"};
const Params kPerClass{"semantic_per_class_to_arrow_pycapsule", kSummaryNames, 1, 1};

PyResult<PyRef> per_class_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPerClass, fa));
  TOLMARK_ASSIGN_OR_RETURN(const SemanticSummary* summary, extract_semantic_summary_arg(b[0], "summary"));
  std::optional<SemanticPerClassTable> table;
  {
    ReleaseLock unlocked;
    table.emplace(SemanticPerClassTable::from_semantic_summary(*summary));
  }
  return record_batch_object(per_class_table(std::move(*table)));
}

// One (axis, value, n_images, n_detections, miou, fwiou, pixel_accuracy,
// mean_accuracy) tuple.
PyResult<SemanticSliceRow> slice_row(PyObject* obj) {
  if (!PyTuple_Check(obj)) return err(type_error(not_instance_message(obj, "tuple")));
  const Py_ssize_t n = PyTuple_Size(obj);
  if (n != 8) return err(value_error("expected tuple of length 8, but got tuple of length " + std::to_string(n)));
  auto text = [&](Py_ssize_t i) -> PyResult<std::string> {
    PyObject* item = PyTuple_GetItem(obj, i);
    if (!PyUnicode_Check(item)) return err(type_error(not_instance_message(item, "str")));
    return FromPy<std::string>::convert(item);
  };
  SemanticSliceRow r;
  TOLMARK_ASSIGN_OR_RETURN(r.axis, text(0));
  TOLMARK_ASSIGN_OR_RETURN(r.value, text(1));
  TOLMARK_ASSIGN_OR_RETURN(r.n_images, FromPy<std::uint64_t>::convert(PyTuple_GetItem(obj, 2)));
  TOLMARK_ASSIGN_OR_RETURN(r.n_detections, FromPy<std::uint64_t>::convert(PyTuple_GetItem(obj, 3)));
  TOLMARK_ASSIGN_OR_RETURN(r.miou, FromPy<double>::convert(PyTuple_GetItem(obj, 4)));
  TOLMARK_ASSIGN_OR_RETURN(r.fwiou, FromPy<double>::convert(PyTuple_GetItem(obj, 5)));
  TOLMARK_ASSIGN_OR_RETURN(r.pixel_accuracy, FromPy<double>::convert(PyTuple_GetItem(obj, 6)));
  TOLMARK_ASSIGN_OR_RETURN(r.mean_accuracy, FromPy<double>::convert(PyTuple_GetItem(obj, 7)));
  return r;
}

PyResult<std::vector<SemanticSliceRow>> slice_rows(PyObject* obj) {
  // The length is only a hint; a huge one must not reserve huge room.
  return read_sequence<SemanticSliceRow>(obj, slice_row, 4096);
}

constexpr const char* kRowsNames[] = {"rows"};
const Params kSlicesBatch{"slices_batch_semantic", kRowsNames, 1, 1};

PyResult<PyRef> slices_batch_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSlicesBatch, fa));
  auto rows = slice_rows(b[0]);
  if (!rows.ok()) return err(with_note(std::move(rows).error(), arg_note("rows")));
  auto batch = semantic_slices_table(*rows);
  if (!batch.ok()) return err(value_error("arrow build failed: " + batch.error().message));
  return create_arrow_record_batch_object(batch.value());
}

}  // namespace

namespace semantic_functions {

PyMethodDef semantic_per_class_to_arrow_pycapsule = fastcall_method<&per_class_impl>(
    "semantic_per_class_to_arrow_pycapsule",
    "semantic_per_class_to_arrow_pycapsule(summary)\n--\n\n"
    "The per-class table of a `SemanticSummary` as an Arrow record batch (category_id, iou, accuracy,\n"
    "precision, n_gt_pixels, n_dt_pixels, tp_pixels, fp_pixels, fn_pixels), without schema metadata.");

PyMethodDef slices_batch_semantic = fastcall_method<&slices_batch_impl>(
    "slices_batch_semantic",
    "slices_batch_semantic(rows)\n--\n\n"
    "A semantic slices table from (axis, value, n_images, n_detections, miou, fwiou, pixel_accuracy,\n"
    "mean_accuracy) tuples, with the schema and metadata of `PartitionedSemanticReport.slices_capsule`.");

}  // namespace semantic_functions

}  // namespace tolmark::ffi
