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

namespace {
// The four names label the metrics by position, so they must keep the order in which
// partitioned.cpp fills report.slices[s].metrics.
const SliceTableSpec<4> kSlices{"semantic", "miou", {"miou", "fwiou", "pixel_accuracy", "mean_accuracy"}};
}  // namespace

// Reports and caller-supplied rows both pass through here, which gives their tables the same
// schema and metadata.
PyResult<PyRef> semantic_slices_object(std::span<const SemanticSliceRow> rows) {
  return slices_table_object(rows, kSlices);
}

namespace {

// Takes the table by value so that its columns can be moved into the Arrow arrays instead of
// copied.
arrow::ArrowResult<arrow::RecordBatch> per_class_table(SemanticPerClassTable t) {
  // The ids are the exception: they are converted element by element into a new vector, because
  // the column is declared int64.
  std::vector<std::int64_t> category_id(t.category_id.begin(), t.category_id.end());
  arrow::Schema schema;
  // Fields and columns are matched by position. A new column needs an entry here, a push_back at
  // the same place below with the same type, and a mention in the method's doc.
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
  // The optional lets the table be built inside the unlocked block and still be used after it.
  std::optional<SemanticPerClassTable> table;
  {
    // The block works only on native data. The summary stays valid without the lock because the
    // caller's argument keeps its Python object alive, and its value is not changed after
    // creation.
    ReleaseLock unlocked;
    table.emplace(SemanticPerClassTable::from_semantic_summary(*summary));
  }
  // The lock is held again here, as creating the Python object requires.
  return record_batch_object(per_class_table(std::move(*table)));
}

constexpr const char* kRowsNames[] = {"rows"};
const Params kSlicesBatch{"slices_batch_semantic", kRowsNames, 1, 1};

PyResult<PyRef> slices_batch_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSlicesBatch, fa));
  // The 4 is the number of metrics, so a row has eight items: axis, value, two counts and the four
  // metrics.
  auto rows = read_slice_rows<4>(b[0]);
  // The note ties a bad row to the argument name rows.
  if (!rows.ok()) return err(with_note(std::move(rows).error(), arg_note("rows")));
  // Passes a view of the local rows, which live until the call has returned.
  return semantic_slices_object(*rows);
}

}  // namespace

namespace semantic_functions {

PyMethodDef semantic_per_class_to_arrow_pycapsule = fastcall_method<&per_class_impl>(
    "semantic_per_class_to_arrow_pycapsule",
    "semantic_per_class_to_arrow_pycapsule(summary)\n--\n\n"
    "The per-class table of a `SemanticSummary` as an Arrow record batch (category_id, iou, accuracy,\n"
    "precision, n_gt_pixels, n_dt_pixels, tp_pixels, fp_pixels, fn_pixels), without schema metadata.");

// The tuple layout in the text must follow read_slice_rows and the metric order of kSlices.
PyMethodDef slices_batch_semantic = fastcall_method<&slices_batch_impl>(
    "slices_batch_semantic",
    "slices_batch_semantic(rows)\n--\n\n"
    "A semantic slices table from (axis, value, n_images, n_detections, miou, fwiou, pixel_accuracy,\n"
    "mean_accuracy) tuples, with the schema and metadata of `PartitionedSemanticReport.slices_capsule`.");

}  // namespace semantic_functions

}  // namespace tolmark::ffi
