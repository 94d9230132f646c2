// The module functions of instance evaluation (summaries, grids and the
// dataset-bound forms), as method records for the module's registration.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi::instance_functions {

extern PyMethodDef evaluate_bbox_summary;
extern PyMethodDef evaluate_bbox_grid;
extern PyMethodDef evaluate_bbox_grid_with_dataset;
extern PyMethodDef evaluate_segm_summary;
extern PyMethodDef evaluate_segm_grid;
extern PyMethodDef evaluate_boundary_summary;
extern PyMethodDef evaluate_boundary_grid;
extern PyMethodDef evaluate_keypoints_summary;
extern PyMethodDef evaluate_keypoints_grid;
extern PyMethodDef evaluate_bbox_summary_with_dataset;
extern PyMethodDef evaluate_segm_summary_with_dataset;
extern PyMethodDef evaluate_boundary_summary_with_dataset;
extern PyMethodDef evaluate_keypoints_summary_with_dataset;

}  // namespace tolmark::ffi::instance_functions
