/*
 * Hands a finished record batch to Python as Arrow PyCapsules and assembles the slices tables. A
 * batch enters through `record_batch_object` or `create_arrow_record_batch_object`, which wrap its
 * columns as one struct array beside the schema. When a consumer calls `__arrow_c_array__`, the
 * array and the schema are exported into heap blocks, and each block then passes to a capsule
 * whose destructor releases what the consumer did not import. `SliceColumns` gathers rows column
 * by column, and its `batch` ends that by moving the number columns out, so it is called once,
 * after the last `add`.
 */
#include "ffi/src/arrow/record_batch.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "core/src/interop/arrow_c_data.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"

namespace tolmark::ffi {

namespace {

// The Arrow PyCapsule interface fixes both names, and consumers look the pointers up by them. A
// capsule stores the name's address and not a copy, so the strings need static storage.
constexpr const char kSchemaCapsule[] = "arrow_schema";
constexpr const char kArrayCapsule[] = "arrow_array";

// A heap block holding one exported structure until a capsule takes it;
// dropping an unclaimed block releases the structure.
template <class S>
struct Block {
  std::unique_ptr<S> s = std::make_unique<S>();
  ~Block() {
    // `s` is null once `make_capsule` has handed the structure over. `release` is null while
    // nothing has been exported, because `make_unique` zeroes the structure.
    if (s && s->release != nullptr) s->release(s.get());
  }
};

// The pointer is fetched under the capsule's current name, so a capsule a
// consumer renamed is still handled; a consumer that imported the structure
// left its release null and only the emptied block is freed.
template <class S>
void capsule_destructor(PyObject* capsule) noexcept {
  const char* name = PyCapsule_GetName(capsule);
  auto* s = static_cast<S*>(PyCapsule_GetPointer(capsule, name));
  if (s == nullptr) {
    // A destructor has no caller to report to, so the error set by the failed lookup is dropped.
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  // Pairs with the `make_unique` in `Block`; `release` frees what the structure refers to, not the
  // structure itself.
  delete s;
}

void arrow_schema_capsule_destructor(PyObject* capsule) { capsule_destructor<ArrowSchema>(capsule); }
void arrow_array_capsule_destructor(PyObject* capsule) { capsule_destructor<ArrowArray>(capsule); }

template <class S>
PyResult<PyRef> make_capsule(Block<S>& block, const char* name, PyCapsule_Destructor destructor) {
  PyObject* c = PyCapsule_New(block.s.get(), name, destructor);
  // On failure the block still owns the structure, and its destructor releases it.
  if (c == nullptr) return err(PyError::fetch());
  block.s.release();  // the capsule owns it now
  return PyRef::steal(c);
}

constexpr const char* kExportNames[] = {"requested_schema"};
const Params kExportParams{"__arrow_c_array__", kExportNames, 1, 0};

PyResult<PyRef> arrow_c_array(PyObject* self, FastArgs a) {
  // The requested schema is accepted and ignored: the batch always leaves
  // with its own schema, uncast.
  TOLMARK_RETURN_IF_ERROR(bind_args(kExportParams, a));
  const PyArrowRecordBatch& v = value_of<PyArrowRecordBatch>(self);

  Block<ArrowArray> array;
  auto exported = arrow::export_array(v.data, array.s.get());
  if (!exported.ok()) return err(value_error("arrow ffi export failed: " + exported.error().text()));

  // If the schema export fails, the early return also drops `array`, which releases the export
  // already made.
  Block<ArrowSchema> schema;
  auto s = arrow::export_batch_schema(*v.schema, schema.s.get());
  if (!s.ok()) {
    // The stage picks the message: a field failure names its column, and a stage other than
    // "field" or "metadata" is reported as the parent's.
    const arrow::SchemaExportError& e = s.error();
    if (e.stage == "field")
      return err(value_error("arrow field " + e.field + " to FFI failed: " + e.error.text()));
    if (e.stage == "metadata") return err(value_error("arrow schema metadata failed: " + e.error.text()));
    return err(value_error("arrow parent FFI build failed: " + e.error.text()));
  }

  TOLMARK_ASSIGN_OR_RETURN(PyRef schema_capsule, make_capsule(schema, kSchemaCapsule, &arrow_schema_capsule_destructor));
  TOLMARK_ASSIGN_OR_RETURN(PyRef array_capsule, make_capsule(array, kArrayCapsule, &arrow_array_capsule_destructor));
  // The interface expects the schema first, then the array.
  return tuple_of({std::move(schema_capsule), std::move(array_capsule)});
}

PyResult<PyRef> batch_repr(PyObject* self) {
  const PyArrowRecordBatch& v = value_of<PyArrowRecordBatch>(self);
  // Rows are the struct array's length and columns its children: 3 rows of a slices table with two
  // metrics print as `ArrowRecordBatch(rows=3, columns=6)`.
  return new_str("ArrowRecordBatch(rows=" + std::to_string(v.data->length) +
                 ", columns=" + std::to_string(v.data->children.size()) + ")");
}

ClassDef make_arrow_record_batch_def() {
  ClassDef d;
  d.name = "ArrowRecordBatch";
  d.doc =
      "Arrow-PyCapsule producer for a single `RecordBatch`.\n\n"
      "Hand it to any consumer of the Arrow PyCapsule interface, e.g.\n"
      "`pyarrow.record_batch(obj)`; the buffers are shared, not copied.";
  d.basicsize = sizeof(Instance<PyArrowRecordBatch>);
  d.dealloc = &dealloc_instance<PyArrowRecordBatch>;
  d.methods = {
      fastcall_method<&arrow_c_array>(
          "__arrow_c_array__",
          "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
          "The batch as (schema capsule, array capsule) of the Arrow C Data Interface. The\n"
          "requested schema is ignored: the batch is exported with its own schema."),
  };
  d.repr = &repr_entry<&batch_repr>;
  return d;
}

}  // namespace

PyResult<PyTypeObject*> PyArrowRecordBatch::type_object() {
  static TypeCell cell(&make_arrow_record_batch_def);
  return cell.get();
}

arrow::Metadata table_schema_metadata(const std::string& table) {
  return {{"tolmark.schema_version", "1"}, {"tolmark.table", table}};
}

// Repeats the version entry of `table_schema_metadata`, so a version change has to be made in
// both.
arrow::Metadata slices_schema_metadata(const std::string& paradigm, const std::string& metric) {
  return {{"tolmark.schema_version", "1"},
          {"tolmark.table", "slices"},
          {"tolmark.paradigm", paradigm},
          {"tolmark.metric", metric}};
}

// Copies the name pointers, not their text: the strings must stay alive until `batch` has run.
// Each name gets an empty column.
SliceColumns::SliceColumns(std::span<const char* const> metric_names)
    : names_(metric_names.begin(), metric_names.end()), metrics_(metric_names.size()) {}

void SliceColumns::add(const std::string& axis, const std::string& value, std::uint64_t n_images,
                       std::uint64_t n_detections, std::span<const double> metrics) {
  axis_.push_back(axis);
  value_.push_back(value);
  n_images_.push_back(n_images);
  n_detections_.push_back(n_detections);
  // Runs over the columns, not the argument, so that all columns stay equally long. With three
  // names and {0.5, 0.25} the third column gets NaN; a surplus value is ignored.
  for (std::size_t j = 0; j < metrics_.size(); ++j)
    metrics_[j].push_back(j < metrics.size() ? metrics[j] : std::numeric_limits<double>::quiet_NaN());
}

arrow::ArrowResult<arrow::RecordBatch> SliceColumns::batch(const std::string& paradigm,
                                                           const std::string& metric) && {
  arrow::Schema schema;
  schema.fields = {{"axis", arrow::utf8(), false},
                   {"value", arrow::utf8(), false},
                   {"n_images", arrow::uint64(), false},
                   {"n_detections", arrow::uint64(), false}};
  // Fields and columns are matched by position, so this order must be that of the `cols` pushes
  // below. Two metrics make six fields and six columns.
  for (const char* name : names_) schema.fields.push_back({name, arrow::float64(), false});
  schema.metadata = slices_schema_metadata(paradigm, metric);
  std::vector<arrow::ArrayPtr> cols;
  TOLMARK_ASSIGN_OR_RETURN(arrow::ArrayPtr axis, arrow::utf8_column(std::span<const std::string>(axis_)));
  TOLMARK_ASSIGN_OR_RETURN(arrow::ArrayPtr value, arrow::utf8_column(std::span<const std::string>(value_)));
  cols.push_back(std::move(axis));
  cols.push_back(std::move(value));
  cols.push_back(arrow::primitive(arrow::uint64(), std::move(n_images_)));
  cols.push_back(arrow::primitive(arrow::uint64(), std::move(n_detections_)));
  for (auto& m : metrics_) cols.push_back(arrow::primitive(arrow::float64(), std::move(m)));
  return arrow::make_record_batch(std::move(schema), std::move(cols));
}

PyResult<PyRef> create_arrow_record_batch_object(const arrow::RecordBatch& batch) {
  PyArrowRecordBatch value{arrow::batch_as_struct(batch), batch.schema};
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyArrowRecordBatch::type_object());
  return make_instance<PyArrowRecordBatch>(t, std::move(value));
}

PyError record_batch_build_error(const arrow::Error& e) {
  return value_error("arrow record batch build failed: " + e.text());
}

PyResult<PyRef> record_batch_object(arrow::ArrowResult<arrow::RecordBatch> batch) {
  // `slices_batch_object` words the same failure differently, so merging the two would change a
  // message users see.
  if (!batch.ok()) return err(record_batch_build_error(batch.error()));
  return create_arrow_record_batch_object(batch.value());
}

}  // namespace tolmark::ffi
