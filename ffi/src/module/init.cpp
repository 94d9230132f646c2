// The one execution step of `tolmark._core`. Every registration of the
// module is one entry of `registrations()`, in the fixed order of the
// public surface; `__all__` receives the names in that order. Work that adds
// a function, class or exception fills the marked slot of its name.
#include <exception>
#include <string>
#include <vector>

#include "ffi/src/analysis/functions.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/background_classes/py_background_evaluator.hpp"
#include "ffi/src/dataset/breakdown.hpp"
#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/distributed/partials.hpp"
#include "ffi/src/instance/eval_cells.hpp"
#include "ffi/src/instance/functions.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/instance/tables.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/src/manifest_py/manifest_arg.hpp"
#include "ffi/src/module/module.hpp"
#include "ffi/src/panoptic/functions.hpp"
#include "ffi/src/partitioned/partitioned.hpp"
#include "ffi/src/partitioned/partitioned_lrp.hpp"
#include "ffi/src/semantic/functions.hpp"

namespace tolmark::ffi {

namespace {

constexpr const char kVersion[] = "0.4.1";

PyResult<PyRef> version(PyObject*) { return new_str(kVersion); }

PyMethodDef version_def =
    noargs_method<&version>("version", "version()\n--\n\nReturns the version string of the native core, the same as `__version__`.");

PyResult<PyRef> version_attr() { return new_str(kVersion); }

// Run by `atexit` when the interpreter begins to finalize (see
// `mark_interpreter_exiting`): threads still inside native calls then wait
// for the process to end instead of retaking the lock.
PyResult<PyRef> on_interpreter_exit(PyObject*) {
  mark_interpreter_exiting();
  return none_ref();
}

PyMethodDef exit_hook_def = noargs_method<&on_interpreter_exit>("_tolmark_exit_hook", nullptr);

PyStatus register_exit_hook() {
  TOLMARK_ASSIGN_OR_RETURN(PyRef atexit, checked(PyImport_ImportModule("atexit")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef hook, checked(PyCFunction_New(&exit_hook_def, nullptr)));
  TOLMARK_ASSIGN_OR_RETURN(PyRef r, checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
  return Unit{};
}

template <ExcKind K>
PyResult<PyRef> exception_object() {
  return PyRef::borrow(exception_type_object(K));
}

// `ParityMode`, the type of every parity_mode argument, for annotations
// (`mode: ParityMode = "strict"`): typing.Union[typing.Literal["strict"],
// typing.Literal["corrected"]], the form type checkers give the stubs' alias.
PyResult<PyRef> parity_mode_alias() {
  TOLMARK_ASSIGN_OR_RETURN(PyRef typing, checked(PyImport_ImportModule("typing")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef literal, checked(PyObject_GetAttrString(typing.get(), "Literal")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef union_of, checked(PyObject_GetAttrString(typing.get(), "Union")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef strict, checked(PyObject_GetItem(literal.get(), new_str("strict").get())));
  TOLMARK_ASSIGN_OR_RETURN(PyRef corrected, checked(PyObject_GetItem(literal.get(), new_str("corrected").get())));
  PyRef both = tuple_of({std::move(strict), std::move(corrected)});
  return checked(PyObject_GetItem(union_of.get(), both.get()));
}

// The whole public surface, in registration order.
const std::vector<Registration>& registrations() {
  static const std::vector<Registration> list = {
      // 1. version
      Registration::function(&version_def),

      // 2. module functions, in this order (each added by the work that implements it):
      //    evaluate_bbox_summary, evaluate_bbox_grid, evaluate_bbox_grid_with_dataset,
      //    evaluate_segm_summary, evaluate_segm_grid, evaluate_boundary_summary,
      //    evaluate_boundary_grid, evaluate_keypoints_summary, evaluate_keypoints_grid,
      //    evaluate_bbox_summary_with_dataset, evaluate_segm_summary_with_dataset,
      //    evaluate_boundary_summary_with_dataset, evaluate_keypoints_summary_with_dataset,
      //    cells_from_grid, per_class_to_arrow_pycapsule, per_image_to_arrow_pycapsule,
      //    per_detection_to_arrow_pycapsule, per_pair_to_arrow_pycapsule,
      //    panoptic_per_class_to_arrow_pycapsule, semantic_per_class_to_arrow_pycapsule,
      //    error_decomposition_bbox, error_decomposition_segm, error_decomposition_boundary,
      //    fp_iou_histogram_bbox, fp_iou_histogram_segm, fp_iou_histogram_boundary,
      //    optimal_lrp_bbox, optimal_lrp_segm, optimal_lrp_boundary, optimal_lrp_keypoints,
      //    lrp_default_tau_grid, confusion_matrix_bbox, confusion_matrix_segm,
      //    confusion_matrix_boundary, evaluate_instance_to_partial, merge_instance_partials,
      //    evaluate_bbox_partitioned, evaluate_segm_partitioned, evaluate_boundary_partitioned,
      //    evaluate_keypoints_partitioned, evaluate_bbox_partitioned_lrp,
      //    evaluate_segm_partitioned_lrp, evaluate_boundary_partitioned_lrp,
      //    evaluate_keypoints_partitioned_lrp, slices_batch_panoptic, slices_batch_semantic,
      //    manifest_to_json_bytes
      Registration::function(&instance_functions::evaluate_bbox_summary),
      Registration::function(&instance_functions::evaluate_bbox_grid),
      Registration::function(&instance_functions::evaluate_bbox_grid_with_dataset),
      Registration::function(&instance_functions::evaluate_segm_grid_with_dataset),
      Registration::function(&instance_functions::evaluate_segm_summary),
      Registration::function(&instance_functions::evaluate_segm_grid),
      Registration::function(&instance_functions::evaluate_boundary_summary),
      Registration::function(&instance_functions::evaluate_boundary_grid),
      Registration::function(&instance_functions::evaluate_keypoints_summary),
      Registration::function(&instance_functions::evaluate_keypoints_grid),
      Registration::function(&instance_functions::evaluate_bbox_summary_with_dataset),
      Registration::function(&instance_functions::evaluate_segm_summary_with_dataset),
      Registration::function(&instance_functions::evaluate_boundary_summary_with_dataset),
      Registration::function(&instance_functions::evaluate_keypoints_summary_with_dataset),
      Registration::function(&instance_functions::cells_from_grid),
      Registration::function(&instance_functions::per_class_to_arrow_pycapsule),
      Registration::function(&instance_functions::per_image_to_arrow_pycapsule),
      Registration::function(&instance_functions::per_detection_to_arrow_pycapsule),
      Registration::function(&instance_functions::per_pair_to_arrow_pycapsule),
      Registration::function(&panoptic_functions::panoptic_per_class_to_arrow_pycapsule),
      Registration::function(&semantic_functions::semantic_per_class_to_arrow_pycapsule),
      Registration::function(&analysis_functions::error_decomposition_bbox),
      Registration::function(&analysis_functions::error_decomposition_segm),
      Registration::function(&analysis_functions::error_decomposition_boundary),
      Registration::function(&analysis_functions::fp_iou_histogram_bbox),
      Registration::function(&analysis_functions::fp_iou_histogram_segm),
      Registration::function(&analysis_functions::fp_iou_histogram_boundary),
      Registration::function(&analysis_functions::optimal_lrp_bbox),
      Registration::function(&analysis_functions::optimal_lrp_segm),
      Registration::function(&analysis_functions::optimal_lrp_boundary),
      Registration::function(&analysis_functions::optimal_lrp_keypoints),
      Registration::function(&analysis_functions::lrp_default_tau_grid),
      Registration::function(&analysis_functions::confusion_matrix_bbox),
      Registration::function(&analysis_functions::confusion_matrix_segm),
      Registration::function(&analysis_functions::confusion_matrix_boundary),
      Registration::function(&distributed_functions::evaluate_instance_to_partial),
      Registration::function(&distributed_functions::merge_instance_partials),
      Registration::function(&partitioned_functions::evaluate_bbox_partitioned),
      Registration::function(&partitioned_functions::evaluate_segm_partitioned),
      Registration::function(&partitioned_functions::evaluate_boundary_partitioned),
      Registration::function(&partitioned_functions::evaluate_keypoints_partitioned),
      Registration::function(&partitioned_functions::evaluate_bbox_partitioned_lrp),
      Registration::function(&partitioned_functions::evaluate_segm_partitioned_lrp),
      Registration::function(&partitioned_functions::evaluate_boundary_partitioned_lrp),
      Registration::function(&partitioned_functions::evaluate_keypoints_partitioned_lrp),
      Registration::function(&panoptic_functions::slices_batch_panoptic),
      Registration::function(&semantic_functions::slices_batch_semantic),
      Registration::function(&manifest_functions::manifest_to_json_bytes),
      // -- module functions end --

      // 3. classes, in this order (Registration::type("Name", &PyName::type_object)):
      //    PartitionedSummary, PartitionedLrpReport, Summary, EvalGrid, Accumulated,
      //    CocoDataset, BackgroundEvaluator, ArrowRecordBatch, Breakdown, EvalCells
      Registration::type("PartitionedSummary", &PyPartitionedSummary::type_object),
      Registration::type("PartitionedLrpReport", &PyPartitionedLrpReport::type_object),
      Registration::type("Summary", &PySummary::type_object),
      Registration::type("EvalGrid", &PyEvalGrid::type_object),
      Registration::type("Accumulated", &PyAccumulated::type_object),
      Registration::type("CocoDataset", &PyDataset::type_object),
      Registration::type("BackgroundEvaluator", &PyBackgroundEvaluator::type_object),
      Registration::type("ArrowRecordBatch", &PyArrowRecordBatch::type_object),
      Registration::type("Breakdown", &PyBreakdown::type_object),
      Registration::type("EvalCells", &PyEvalCells::type_object),
      // -- classes end --

      // 4. exception classes
      Registration::object("OutOfBudgetError", &exception_object<ExcKind::OutOfBudgetError>),
      Registration::object("QueueFullError", &exception_object<ExcKind::QueueFullError>),
      Registration::object("MemoryBudgetWarning", &exception_object<ExcKind::MemoryBudgetWarning>),
      Registration::object("InvalidAnnotationError", &exception_object<ExcKind::InvalidAnnotationError>),
      Registration::object("NonFiniteError", &exception_object<ExcKind::NonFiniteError>),
      Registration::object("DimensionMismatchError", &exception_object<ExcKind::DimensionMismatchError>),
      Registration::object("InvalidConfigError", &exception_object<ExcKind::InvalidConfigError>),
      Registration::object("PartialFormatMismatch", &exception_object<ExcKind::PartialFormatMismatch>),
      Registration::object("PartialDatasetMismatch", &exception_object<ExcKind::PartialDatasetMismatch>),
      Registration::object("PartialParamsMismatch", &exception_object<ExcKind::PartialParamsMismatch>),
      Registration::object("PartialPartitionOverlap", &exception_object<ExcKind::PartialPartitionOverlap>),
      Registration::object("PartialRankCollision", &exception_object<ExcKind::PartialRankCollision>),

      // 5. __version__, then the parity-mode type
      Registration::object("__version__", &version_attr),
      Registration::object("ParityMode", &parity_mode_alias),

      // 6. panoptic: the classes PanopticDataset, PanopticPredictions, PanopticSummary,
      //    ClassPanopticStats, GroupPanopticStats, BackgroundPanopticEvaluator,
      //    PartitionedPanopticReport, then the functions evaluate_panoptic,
      //    evaluate_panoptic_to_partial, merge_panoptic_partials, evaluate_panoptic_partitioned
      //    (Registration::group(&register_panoptic))
      Registration::group(&register_panoptic),
      // -- panoptic end --

      // 7. semantic: the classes ConfusionMatrix, ClassSemanticStats, GroupSemanticStats,
      //    SemanticSummary, BackgroundSemanticEvaluator, PartitionedSemanticReport, then the
      //    functions evaluate_semantic_from_arrays, evaluate_semantic_from_pngs,
      //    evaluate_semantic_to_partial, merge_semantic_partials, evaluate_semantic_partitioned
      //    (Registration::group(&register_semantic))
      Registration::group(&register_semantic),
      // -- semantic end --
  };
  return list;
}

}  // namespace

int init_core_module(PyObject* module) {
  // The step never lets an internal failure unwind into the import machinery.
  try {
    Attached attached;
    try {
      if (!PyModule_Check(module)) {
        type_error("'init_core_module' expects a module object").restore();
        return -1;
      }
      for (const Registration& r : registrations()) {
        PyStatus s = r.apply(module);
        if (!s.ok()) {
          s.error().restore();
          return -1;
        }
      }
      PyStatus hooked = register_exit_hook();
      if (!hooked.ok()) {
        hooked.error().restore();
        return -1;
      }
      return 0;
    } catch (const std::exception& e) {
      raise_panic(e.what());
    } catch (...) {
      raise_panic("native code panicked during module start-up");
    }
    return -1;
  } catch (...) {
    std::abort();
  }
}

}  // namespace tolmark::ffi
