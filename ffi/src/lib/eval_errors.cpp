// The three mappers of EvalError. The first two make deferred errors only, so
// evaluation code may call them on pool workers with the lock released.
#include "core/src/errors/eval_error.hpp"

#include "ffi/src/lib/errors.hpp"

namespace tolmark::ffi {

PyError eval_error_to_pyerr(EvalError error) {
  std::string message = error.text();
  switch (error.kind()) {
    case EvalError::Kind::DimensionMismatch:
      return PyError::deferred(&exception_class<ExcKind::DimensionMismatchError>, std::move(message));
    case EvalError::Kind::InvalidAnnotation:
      return PyError::deferred(&exception_class<ExcKind::InvalidAnnotationError>, std::move(message));
    case EvalError::Kind::NonFinite:
      return PyError::deferred(&exception_class<ExcKind::NonFiniteError>, std::move(message));
    case EvalError::Kind::InvalidConfig:
      return PyError::deferred(&exception_class<ExcKind::InvalidConfigError>, std::move(message));
    default:
      return value_error(std::move(message));
  }
}

PyError eval_error_to_value_error(EvalError error) { return value_error(error.text()); }

PyError streaming_error_to_pyerr(EvalError error) {
  using E = EvalError;
  if (const auto* b = error.get_if<E::OutOfBudget>())
    return out_of_budget_error(b->used_bytes, b->budget_bytes, b->breakdown);
  if (const auto* n = error.get_if<E::NotImplemented>())
    return PyError::deferred(&not_implemented_error_class, std::string(n->what));
  if (error.get_if<E::PartialWireFormat>() != nullptr) {
    const PartialWireError* wire = error.partial_wire_error<PartialWireError>();
    // A wire error always arrives as PartialWireError; anything else is ours to own up to.
    const std::uint8_t index =
        wire != nullptr ? wire->index() : static_cast<std::uint8_t>(PartialWireError::Kind::Internal);
    return set_partial_format_kind(error.text(), index);
  }
  if (const auto* h = error.get_if<E::PartialDatasetMismatch>())
    return set_partial_hash_mismatch(error.text(), h->expected, h->actual, true);
  if (const auto* h = error.get_if<E::PartialParamsMismatch>())
    return set_partial_hash_mismatch(error.text(), h->expected, h->actual, false);
  if (const auto* o = error.get_if<E::PartialPartitionOverlap>())
    return set_partial_overlap(error.text(), o->rank_a, o->rank_b, o->image_id);
  if (const auto* r = error.get_if<E::PartialRankCollision>())
    return set_partial_rank_collision(error.text(), r->rank_id);
  return eval_error_to_pyerr(std::move(error));
}

}  // namespace tolmark::ffi
