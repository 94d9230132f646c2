// The panoptic module functions, the argument conversions they share and the
// report of a sliced panoptic evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/src/arrow/slice_rows.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/py.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::ffi {

// `class_grouping`: None, or a sequence (not a str) of (str, sequence of
// u32) tuples. Conversion failures name the argument.
PyResult<std::optional<std::vector<panoptic::PanopticClassGroup>>> extract_class_grouping_arg(PyObject* obj,
                                                                                             const char* name);
// `stuff_thing_partition`: None, or a tuple (stuff ids, thing ids).
using StuffThingPartition = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;
PyResult<std::optional<StuffThingPartition>> extract_stuff_thing_arg(PyObject* obj, const char* name);

// A copy of `categories` with the partition's stuff ids, then its thing
// ids, set; ids the map does not hold are ignored.
panoptic::CategoryMap apply_stuff_thing(const panoptic::CategoryMap& categories, const StuffThingPartition& p);

namespace panoptic_functions {
extern PyMethodDef evaluate_panoptic;
extern PyMethodDef evaluate_panoptic_to_partial;
extern PyMethodDef merge_panoptic_partials;
extern PyMethodDef evaluate_panoptic_partitioned;
extern PyMethodDef panoptic_per_class_to_arrow_pycapsule;
extern PyMethodDef slices_batch_panoptic;
}  // namespace panoptic_functions

// The report of a sliced panoptic evaluation; a row's metrics are pq, sq, rq.
using PanopticSliceRow = SliceRow<3>;

struct PyPartitionedPanopticReport {
  panoptic::PanopticSummary overall;
  std::vector<PanopticSliceRow> slices;
  std::uint64_t overall_n_images = 0;
  std::uint64_t overall_n_detections = 0;
  static PyResult<PyTypeObject*> type_object();
};

}  // namespace tolmark::ffi
