// The semantic module functions and the sliced-evaluation report class.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/interop/arrow_array.hpp"
#include "ffi/src/lib/py.hpp"
#include "semantic/src/summarize.hpp"

namespace tolmark::ffi {

// One slice of a sliced semantic evaluation.
struct SemanticSliceRow {
  std::string axis;
  std::string value;
  std::uint64_t n_images = 0;
  std::uint64_t n_detections = 0;  // always 0 in a report; the column matches the other paradigms
  double miou = 0.0;
  double fwiou = 0.0;
  double pixel_accuracy = 0.0;
  double mean_accuracy = 0.0;
};

struct PyPartitionedSemanticReport {
  SemanticSummary overall;
  std::vector<SemanticSliceRow> slices;
  std::uint64_t overall_n_images = 0;

  static PyResult<PyTypeObject*> type_object();
};

// The semantic slices table: eight columns and the slices metadata.
arrow::ArrowResult<arrow::RecordBatch> semantic_slices_table(const std::vector<SemanticSliceRow>& rows);

namespace semantic_functions {
extern PyMethodDef evaluate_semantic_from_arrays;
extern PyMethodDef evaluate_semantic_from_pngs;
extern PyMethodDef evaluate_semantic_to_partial;
extern PyMethodDef merge_semantic_partials;
extern PyMethodDef evaluate_semantic_partitioned;
extern PyMethodDef semantic_per_class_to_arrow_pycapsule;
extern PyMethodDef slices_batch_semantic;
}  // namespace semantic_functions

}  // namespace tolmark::ffi
