// Sliced instance evaluation by a manifest: the four
// `evaluate_*_partitioned` functions and the `PartitionedSummary` class.
#pragma once

#include <cstdint>
#include <vector>

#include "core/src/partition/partitioned.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PyPartitionedSummary {
  Summary overall;
  std::vector<SliceSummary> slices;
  std::uint64_t overall_n_images = 0;
  std::uint64_t overall_n_detections = 0;

  static PyResult<PyTypeObject*> type_object();
};

namespace partitioned_functions {
extern PyMethodDef evaluate_bbox_partitioned;
extern PyMethodDef evaluate_segm_partitioned;
extern PyMethodDef evaluate_boundary_partitioned;
extern PyMethodDef evaluate_keypoints_partitioned;
}  // namespace partitioned_functions

}  // namespace tolmark::ffi
