/*
 * Puts the panoptic names on the module through `add_class` and `add_function`, which both end in
 * `module_add`, so the order of the calls is the order the names take in `__all__`. The first step
 * that fails ends the function with its error, and the names added before it stay on the module.
 */
#include "ffi/src/background_classes/py_background_panoptic.hpp"
#include "ffi/src/module/module.hpp"
#include "ffi/src/panoptic/functions.hpp"
#include "ffi/src/panoptic/handles.hpp"
#include "ffi/src/panoptic/results.hpp"

namespace tolmark::ffi {

PyStatus register_panoptic(PyObject* module) {
  TOLMARK_RETURN_IF_ERROR(add_class(module, "PanopticDataset", &PyPanopticDataset::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "PanopticPredictions", &PyPanopticPredictions::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "PanopticSummary", &PyPanopticSummary::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "ClassPanopticStats", &PyClassPanopticStats::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "GroupPanopticStats", &PyGroupPanopticStats::type_object));
  TOLMARK_RETURN_IF_ERROR(
      add_class(module, "BackgroundPanopticEvaluator", &PyBackgroundPanopticEvaluator::type_object));
  TOLMARK_RETURN_IF_ERROR(
      add_class(module, "PartitionedPanopticReport", &PyPartitionedPanopticReport::type_object));
  // A Python function object keeps the pointer to its `PyMethodDef` instead of copying it, so
  // these definitions must outlive the module's functions.
  TOLMARK_RETURN_IF_ERROR(add_function(module, &panoptic_functions::evaluate_panoptic));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &panoptic_functions::evaluate_panoptic_to_partial));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &panoptic_functions::merge_panoptic_partials));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &panoptic_functions::evaluate_panoptic_partitioned));
  return Unit{};
}

}  // namespace tolmark::ffi
