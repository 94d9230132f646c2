// `ArrowRecordBatch`: the Python object through which every result table
// leaves the module, an Arrow PyCapsule producer for one record batch. The
// object holds the batch as one struct array beside its schema (the struct
// type has no room for the schema's metadata) and exports both, without a
// copy, through `__arrow_c_array__`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/src/interop/arrow_array.hpp"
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

// The columns of a slices table, in order: "axis" and "value" (Utf8),
// "n_images" and "n_detections" (UInt64), then one Float64 column per
// metric; none nullable.
class SliceColumns {
 public:
  explicit SliceColumns(std::span<const char* const> metric_names);
  SliceColumns(std::initializer_list<const char*> metric_names)
      : SliceColumns(std::span<const char* const>(metric_names.begin(), metric_names.size())) {}
  // One row; `metrics` in the order of the names (a missing one is NaN).
  void add(const std::string& axis, const std::string& value, std::uint64_t n_images, std::uint64_t n_detections,
           std::span<const double> metrics);
  void add(const std::string& axis, const std::string& value, std::uint64_t n_images, std::uint64_t n_detections,
           std::initializer_list<double> metrics) {
    add(axis, value, n_images, n_detections, std::span<const double>(metrics.begin(), metrics.size()));
  }
  // The batch, with the metadata of `slices_schema_metadata`; the columns
  // are taken over.
  arrow::ArrowResult<arrow::RecordBatch> batch(const std::string& paradigm, const std::string& metric) &&;

 private:
  std::vector<std::string> axis_, value_;
  std::vector<std::uint64_t> n_images_, n_detections_;
  std::vector<const char*> names_;
  std::vector<std::vector<double>> metrics_;
};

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
