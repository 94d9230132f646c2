// The instance result tables as Arrow record batches: the four batch
// builders (also used by the background evaluator's table finalize) and the
// module functions `per_*_to_arrow_pycapsule`.
//
// A builder given a table by reference copies its columns; given one by
// rvalue it takes the fixed-width columns over without a copy (the module
// functions' own tables, which live only for the call). Builders touch no
// Python object, so the module functions run them with the lock released.
#pragma once

#include <atomic>

#include "core/src/interop/arrow_array.hpp"
#include "core/src/tables/tables.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// For the tests of what a caller does when a batch cannot be built (the
// module never sets them): while `fail_at` is above 0 each of the four
// builders takes one from it, and the one that takes the last fails, with
// an Arrow error or, with `fail_with_memory`, std::bad_alloc.
namespace tables_detail {
inline std::atomic<int> fail_at{0};
inline std::atomic<bool> fail_with_memory{false};
}  // namespace tables_detail

arrow::ArrowResult<arrow::RecordBatch> per_pair_table(const PerPairTable& table);
arrow::ArrowResult<arrow::RecordBatch> per_pair_table(PerPairTable&& table);
arrow::ArrowResult<arrow::RecordBatch> per_class_table(const PerClassTable& table);
arrow::ArrowResult<arrow::RecordBatch> per_image_table(const PerImageTable& table);
arrow::ArrowResult<arrow::RecordBatch> per_image_table(PerImageTable&& table);
arrow::ArrowResult<arrow::RecordBatch> per_detection_table(const PerDetectionTable& table);
arrow::ArrowResult<arrow::RecordBatch> per_detection_table(PerDetectionTable&& table);

namespace instance_functions {

extern PyMethodDef per_class_to_arrow_pycapsule;
extern PyMethodDef per_image_to_arrow_pycapsule;
extern PyMethodDef per_detection_to_arrow_pycapsule;
extern PyMethodDef per_pair_to_arrow_pycapsule;

}  // namespace instance_functions

}  // namespace tolmark::ffi
