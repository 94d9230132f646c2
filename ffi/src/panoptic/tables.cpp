/*
 * Exports panoptic results to Python as Arrow record batches, one table per category and one table
 * per slice. For categories, the native summary is taken out of its Python argument, its columns
 * are built with the lock released, and the lock is taken back to wrap the batch. For slices,
 * Python tuples are read into rows and handed to panoptic_slices_object, which native code can
 * call too, so both sources share the layout in kSlices.
 */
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

// Takes an rvalue only, so a caller has to give its column up with std::move and the values are
// not copied on the way in.
template <class T>
arrow::ArrayPtr take(arrow::TypePtr type, std::vector<T>&& v) {
  return arrow::primitive<T>(std::move(type), std::move(v));
}

// Schema fields and pushed columns pair up by position, so adding or moving a field needs the same
// change in the cols list.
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
  // Declared outside the block because it is filled with the lock released but read afterwards.
  // The end of the block takes the lock back before record_batch_object creates a Python object.
  std::optional<panoptic::PerClassTable> table;
  {
    ReleaseLock unlocked;
    table.emplace(panoptic::PerClassTable::from_panoptic_summary(*summary));
  }
  return record_batch_object(per_class_table(std::move(*table)));
}

const SliceTableSpec<3> kSlices{"panoptic", "pq", {"pq", "sq", "rq"}};

constexpr const char* kRowsNames[] = {"rows"};
const Params kSlicesBatch{"slices_batch_panoptic", kRowsNames, 1, 1};

PyResult<PyRef> slices_batch_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSlicesBatch, fa));
  auto rows = read_slice_rows<3>(b[0]);
  // read_slice_rows is not told which argument it reads, so the name is added to its error here.
  if (!rows.ok()) return err(with_note(std::move(rows).error(), arg_note("rows")));
  return panoptic_slices_object(rows.value());
}

}  // namespace

PyResult<PyRef> panoptic_slices_object(std::span<const PanopticSliceRow> rows) {
  return slices_table_object(rows, kSlices);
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
