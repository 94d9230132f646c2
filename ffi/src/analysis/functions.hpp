// The module functions of the error analyses (optimal LRP, error
// decomposition, false-positive overlaps, confusion matrix), as method
// records for the module's registration.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi::analysis_functions {

extern PyMethodDef error_decomposition_bbox;
extern PyMethodDef error_decomposition_segm;
extern PyMethodDef error_decomposition_boundary;
extern PyMethodDef fp_iou_histogram_bbox;
extern PyMethodDef fp_iou_histogram_segm;
extern PyMethodDef fp_iou_histogram_boundary;
extern PyMethodDef optimal_lrp_bbox;
extern PyMethodDef optimal_lrp_segm;
extern PyMethodDef optimal_lrp_boundary;
extern PyMethodDef optimal_lrp_keypoints;
extern PyMethodDef lrp_default_tau_grid;
extern PyMethodDef confusion_matrix_bbox;
extern PyMethodDef confusion_matrix_segm;
extern PyMethodDef confusion_matrix_boundary;

}  // namespace tolmark::ffi::analysis_functions
