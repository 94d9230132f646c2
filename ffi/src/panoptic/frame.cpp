/*
 * Validates scalar options for the panoptic entry points and turns failures of the panoptic core
 * into Python exceptions. The checks return Unit or a ready PyError, so a caller can pass a
 * failure straight on before scoring starts. Core errors go through one mapping that chooses the
 * exception by kind, while a declaration notice becomes a warning.
 */
#include "ffi/src/panoptic/frame.hpp"

#include <cmath>
#include <utility>

#include "core/src/base/text.hpp"
#include "core/src/errors/eval_error.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"

namespace tolmark::ffi {

PyResult<ParityMode> parse_panoptic_parity_mode(const std::string& text) {
  if (text == "strict") return ParityMode::Strict;
  if (text == "corrected") return ParityMode::Corrected;
  return err(value_error("unknown panoptic parity_mode " + debug_quoted(text) +
                         "; expected 'strict' or 'corrected'"));
}

// The case label has already fixed the kind, so each get_if is dereferenced without a null test. A
// `non_finite` flag moves Json and InvalidInput errors from a plain ValueError to the NonFinite
// fault.
PyError panoptic_error_to_pyerr(const panoptic::PanopticError& error) {
  using K = panoptic::PanopticError::Kind;
  using F = EvalError::Kind;
  switch (error.kind()) {
    case K::Partial:
      return partial_error_to_pyerr(error.get_if<panoptic::PanopticError::Partial>()->error);
    case K::ShapeMismatch:
      return fault_error(F::DimensionMismatch, error.text());
    case K::DuplicateImageId:
      return fault_error(F::InvalidAnnotation, error.text());
    case K::Json:
      if (error.get_if<panoptic::PanopticError::Json>()->non_finite) return fault_error(F::NonFinite, error.text());
      return value_error(error.text());
    case K::InvalidInput:
      if (error.get_if<panoptic::PanopticError::InvalidInput>()->non_finite)
        return fault_error(F::NonFinite, error.text());
      return value_error(error.text());
    default:
      return value_error(error.text());
  }
}

// With `boundary` false the ratio is not examined, so even NaN passes.
PyStatus check_boundary_dilation_ratio(bool boundary, double ratio) {
  // NaN fails the comparison, so only finite positive values (subnormals
  // included) pass.
  if (!boundary || (std::isfinite(ratio) && ratio > 0.0)) return Unit{};
  return err(fault_error(EvalError::Kind::InvalidConfig,
                         "dilation_ratio must be a positive finite float when boundary=True, got " +
                             format_f64(ratio)));
}

// An absent threshold passes, as does 0.0, while 1.0 is refused. The dereference in the message is
// reached only when a value is present.
PyStatus check_pq_iou_threshold(std::optional<double> threshold) {
  // NaN fails both comparisons.
  if (!threshold || (*threshold >= 0.0 && *threshold < 1.0)) return Unit{};
  return err(eval_error_to_pyerr(EvalError::invalid_config("pq_iou_threshold must be a number in [0, 1), got " +
                                                           format_f64(*threshold))));
}

PyStatus warn_declaration_notice(const panoptic::DeclarationNotice& notice) {
  if (notice.images == 0) return Unit{};
  return warn_user(notice.text());
}

}  // namespace tolmark::ffi
