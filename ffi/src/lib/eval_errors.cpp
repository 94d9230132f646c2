// The one mapping of the core's errors to the module's exceptions: each
// kind of fault raises the same class on every route. The errors are
// deferred (class, message and the attributes to set), so evaluation code
// may map on pool workers with the lock released; the exception is made,
// and its attributes set, where it is raised.
#include "core/src/errors/eval_error.hpp"

#include <map>
#include <string>
#include <utility>

#include "core/src/stream/partial_eval_error.hpp"
#include "ffi/src/lib/errors.hpp"

namespace tolmark::ffi {

namespace {

template <ExcKind K>
PyError typed(std::string message) {
  return PyError::deferred(&exception_class<K>, std::move(message));
}

PyError hash_mismatch(std::string message, const Digest32& expected, const Digest32& actual, bool dataset) {
  PyError e = dataset ? typed<ExcKind::PartialDatasetMismatch>(std::move(message))
                      : typed<ExcKind::PartialParamsMismatch>(std::move(message));
  return std::move(e).with_attributes([expected, actual](PyObject* exc) {
    return set_exception_attr(exc, "expected", new_bytes(expected.data(), expected.size())) &&
           set_exception_attr(exc, "actual", new_bytes(actual.data(), actual.size()));
  });
}

}  // namespace

PyError fault_error(EvalError::Kind kind, std::string message) {
  using K = EvalError::Kind;
  switch (kind) {
    case K::DimensionMismatch:
      return typed<ExcKind::DimensionMismatchError>(std::move(message));
    case K::InvalidAnnotation:
      return typed<ExcKind::InvalidAnnotationError>(std::move(message));
    case K::NonFinite:
      return typed<ExcKind::NonFiniteError>(std::move(message));
    case K::InvalidConfig:
      return typed<ExcKind::InvalidConfigError>(std::move(message));
    default:
      return value_error(std::move(message));
  }
}

PyError eval_error_to_pyerr(EvalError error, std::string message) {
  using E = EvalError;
  switch (error.kind()) {
    case E::Kind::OutOfBudget: {
      const auto* b = error.get_if<E::OutOfBudget>();
      std::map<std::string, std::uint64_t> breakdown(b->breakdown.begin(), b->breakdown.end());
      return typed<ExcKind::OutOfBudgetError>(std::move(message))
          .with_attributes([used = b->used_bytes, budget = b->budget_bytes,
                            breakdown = std::move(breakdown)](PyObject* exc) {
            PyRef dict = new_dict();
            for (const auto& [name, bytes] : breakdown)
              if (PyDict_SetItemString(dict.get(), name.c_str(), new_uint(bytes).get()) < 0) return false;
            return set_exception_attr(exc, "used_bytes", new_uint(used)) && set_exception_attr(exc, "budget_bytes", new_uint(budget)) &&
                   set_exception_attr(exc, "breakdown", std::move(dict));
          });
    }
    case E::Kind::Json:
      // A NaN or an infinity where JSON allows none: the class of the other
      // non-finite values, the text of the reader that placed it.
      if (error.get_if<E::Json>()->error.non_finite) return typed<ExcKind::NonFiniteError>(std::move(message));
      break;
    case E::Kind::NotImplemented:
      // The bare text: NotImplementedError says what is not implemented.
      return PyError::deferred(&not_implemented_error_class, std::string(error.get_if<E::NotImplemented>()->what));
    case E::Kind::PartialWireFormat: {
      const PartialWireError* wire = error.partial_wire_error<PartialWireError>();
      // A wire error always arrives as PartialWireError; anything else is ours to own up to.
      const std::uint8_t index =
          wire != nullptr ? wire->index() : static_cast<std::uint8_t>(PartialWireError::Kind::Internal);
      return typed<ExcKind::PartialFormatMismatch>(std::move(message))
          .with_attributes([kind = partial_format_kind(index)](PyObject* exc) {
            return set_exception_attr(exc, "kind", new_str(kind));
          });
    }
    case E::Kind::PartialDatasetMismatch: {
      const auto* h = error.get_if<E::PartialDatasetMismatch>();
      return hash_mismatch(std::move(message), h->expected, h->actual, true);
    }
    case E::Kind::PartialParamsMismatch: {
      const auto* h = error.get_if<E::PartialParamsMismatch>();
      return hash_mismatch(std::move(message), h->expected, h->actual, false);
    }
    case E::Kind::PartialPartitionOverlap: {
      const auto* o = error.get_if<E::PartialPartitionOverlap>();
      return typed<ExcKind::PartialPartitionOverlap>(std::move(message))
          .with_attributes([a = o->rank_a, b = o->rank_b, id = o->image_id](PyObject* exc) {
            return set_exception_attr(exc, "rank_a", new_uint(a)) && set_exception_attr(exc, "rank_b", new_uint(b)) &&
                   set_exception_attr(exc, "image_id", new_int(id));
          });
    }
    case E::Kind::PartialRankCollision:
      return typed<ExcKind::PartialRankCollision>(std::move(message))
          .with_attributes([rank = error.get_if<E::PartialRankCollision>()->rank_id](PyObject* exc) {
            return set_exception_attr(exc, "rank_id", new_uint(rank));
          });
    default:
      break;
  }
  return fault_error(error.kind(), std::move(message));
}

PyError eval_error_to_pyerr(EvalError error) {
  std::string message = error.text();
  return eval_error_to_pyerr(std::move(error), std::move(message));
}

PyError partial_error_to_pyerr(const PartialMergeError& error) { return eval_error_to_pyerr(to_eval_error(error)); }

PyError pool_failure_as_partial(std::string builder_message) {
  return eval_error_to_pyerr(to_eval_error(PartialMergeError(PartialWireError(PartialWireError::Internal{builder_message}))),
                             builder_message);
}

}  // namespace tolmark::ffi
