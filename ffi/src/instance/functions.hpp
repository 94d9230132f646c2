// The module functions of instance evaluation (summaries, grids and the
// dataset-bound forms), as method records for the module's registration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ffi/src/instance/frame.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// The grid options of a sliced evaluation: no retained IoUs or metadata,
// the "bbox" detection-area rule.
struct GridRequest {
  PyObject* dt = nullptr;
  std::string parity_mode;
  std::uint64_t max_dets_per_image = 100;
  bool use_cats = true;
  bool cast_inputs = false;
  std::optional<std::vector<double>> iou_thresholds;
  std::optional<std::vector<double>> recall_thresholds;
  PyObject* area_ranges = nullptr;  // a Breakdown, or null
  std::optional<std::uint64_t> num_threads;
  // Run on the parsed ground truth before the evaluation starts (lock
  // released): the (deferred) error that ends the call, or none.
  std::function<std::optional<PyError>(const Dataset&)> before_evaluation;
};

// The forms of the instance functions. Each (form, kernel kind) has one
// parameter list, drawn from the one table of argument names.
enum class InstanceForm : std::uint8_t { Summary, SummaryWithDataset, Grid, GridWithDataset, Partitioned };

// The parameter list of `form` for `kind`, every parameter positional, with
// `function` (the Python name) heading its binding errors. The names live
// for the process.
Params instance_params(InstanceForm form, KernelKind kind, const char* function);

// The grid evaluation of the grid functions. Lock held on entry and return.
PyResult<PyEvalGrid> evaluate_grid_for_partition(KernelSpec spec, BytesView gt_json, const GridRequest& r);

}  // namespace tolmark::ffi

namespace tolmark::ffi::instance_functions {

extern PyMethodDef evaluate_bbox_summary;
extern PyMethodDef evaluate_bbox_grid;
extern PyMethodDef evaluate_bbox_grid_with_dataset;
extern PyMethodDef evaluate_segm_grid_with_dataset;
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
