/*
 * Puts the semantic names on the module, one `add_class` or `add_function` call per name, so
 * moving a call moves its name in `__all__`. A failed step returns its error at once and the later
 * names are not added.
 */
#include "ffi/src/background_classes/py_background_semantic.hpp"
#include "ffi/src/module/module.hpp"
#include "ffi/src/semantic/functions.hpp"
#include "ffi/src/semantic/results.hpp"

namespace tolmark::ffi {

PyStatus register_semantic(PyObject* module) {
  // The address of `type_object` is passed, not its result: `add_class` makes the call, so an
  // error in getting the type comes back as the status of this step.
  TOLMARK_RETURN_IF_ERROR(add_class(module, "ConfusionMatrix", &PyConfusionMatrix::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "ClassSemanticStats", &PyClassSemanticStats::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "GroupSemanticStats", &PyGroupSemanticStats::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "SemanticSummary", &PySemanticSummary::type_object));
  TOLMARK_RETURN_IF_ERROR(
      add_class(module, "BackgroundSemanticEvaluator", &PyBackgroundSemanticEvaluator::type_object));
  TOLMARK_RETURN_IF_ERROR(add_class(module, "PartitionedSemanticReport", &PyPartitionedSemanticReport::type_object));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &semantic_functions::evaluate_semantic_from_arrays));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &semantic_functions::evaluate_semantic_from_pngs));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &semantic_functions::evaluate_semantic_to_partial));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &semantic_functions::merge_semantic_partials));
  TOLMARK_RETURN_IF_ERROR(add_function(module, &semantic_functions::evaluate_semantic_partitioned));
  return Unit{};
}

}  // namespace tolmark::ffi
