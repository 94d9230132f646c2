// Partial errors on the instance paths travel as EvalError, variant for
// variant with the same fields and texts.
#pragma once

#include "core/src/errors/eval_error.hpp"
#include "core/src/stream/partial_error.hpp"

namespace tolmark {

inline EvalError to_eval_error(PartialWireError e) { return EvalError::partial_wire_format(std::move(e)); }

// Taking `e` by value lets the wire case move its nested error out and pass it to the overload
// above. The other cases read their payload through references into `e`, which lives until the
// return.
inline EvalError to_eval_error(PartialMergeError e) {
  using M = PartialMergeError;
  switch (e.kind()) {
    case M::Kind::Wire: return to_eval_error(std::get<M::Wire>(std::move(e.v)).error);
    case M::Kind::DatasetHashMismatch: {
      const auto& d = std::get<M::DatasetHashMismatch>(e.v);
      return EvalError::partial_dataset_mismatch(d.expected, d.got, d.detail);
    }
    case M::Kind::ParamsHashMismatch: {
      const auto& d = std::get<M::ParamsHashMismatch>(e.v);
      return EvalError::partial_params_mismatch(d.expected, d.got, d.detail);
    }
    case M::Kind::PartitionOverlap: {
      const auto& o = std::get<M::PartitionOverlap>(e.v);
      return EvalError::partial_partition_overlap(o.rank_a, o.rank_b, o.image_id);
    }
    case M::Kind::RankCollision:
      return EvalError::partial_rank_collision(std::get<M::RankCollision>(e.v).rank_id);
  }
  // A kind that matches no case ends here as an internal wire error, so every path returns a
  // value. The switch has no default, which lets a compiler warn about an enumerator without a
  // case.
  return EvalError::partial_wire_format(PartialWireError(PartialWireError::Internal{"unknown merge error"}));
}

}  // namespace tolmark
