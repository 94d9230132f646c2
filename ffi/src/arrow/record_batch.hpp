// `ArrowRecordBatch`: the Python object through which every result table
// leaves the module, an Arrow PyCapsule producer for one record batch. The
// object holds the batch as one struct array beside its schema (the struct
// type has no room for the schema's metadata) and exports both, without a
// copy, through `__arrow_c_array__`.
#pragma once

#include <string>

#include "ffi/src/arrow/array.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PyArrowRecordBatch {
  arrow::ArrayPtr data;
  arrow::SchemaPtr schema;

  static PyResult<PyTypeObject*> type_object();
};

// {"tolmark.schema_version": "1", "tolmark.table": table}.
arrow::Metadata table_schema_metadata(const std::string& table);
// The slices tables' metadata: version, "slices", paradigm and metric.
arrow::Metadata slices_schema_metadata(const std::string& paradigm, const std::string& metric);

// A new `ArrowRecordBatch` holding `batch` (its columns become the struct's
// children, nothing is copied). Lock held.
PyResult<PyRef> create_arrow_record_batch_object(const arrow::RecordBatch& batch);

// The ValueError of a batch that could not be assembled: "arrow record batch
// build failed: {}".
PyError record_batch_build_error(const arrow::Error& e);

// An exporter's batch as a Python object, or the build failure as that
// ValueError. Lock held.
PyResult<PyRef> record_batch_object(arrow::ArrowResult<arrow::RecordBatch> batch);

}  // namespace tolmark::ffi
