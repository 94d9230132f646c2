// Sliced optimal LRP by a manifest: the four `evaluate_*_partitioned_lrp`
// functions and the `PartitionedLrpReport` class.
#pragma once

#include "core/src/lrp/drivers.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// The overall report, one row per slice and the two dataset counts.
struct PyPartitionedLrpReport : PartitionedLrpResult {
  static PyResult<PyTypeObject*> type_object();
};

PyResult<PyRef> create_partitioned_lrp_report_object(PyPartitionedLrpReport value);

namespace partitioned_functions {
extern PyMethodDef evaluate_bbox_partitioned_lrp;
extern PyMethodDef evaluate_segm_partitioned_lrp;
extern PyMethodDef evaluate_boundary_partitioned_lrp;
extern PyMethodDef evaluate_keypoints_partitioned_lrp;
}  // namespace partitioned_functions

}  // namespace tolmark::ffi
