// The streaming evaluator a background instance worker owns: one of the
// four instantiations (the cached segm and boundary kinds share their types
// with the plain ones).
#pragma once

#include <variant>

#include "core/src/stream/internal/streaming_kinds.hpp"

namespace tolmark::background {

struct InstanceEvaluatorBox {
  std::variant<BboxStreamingEvaluator, SegmStreamingEvaluator, BoundaryStreamingEvaluator,
               KeypointsStreamingEvaluator>
      ev;
};

}  // namespace tolmark::background
