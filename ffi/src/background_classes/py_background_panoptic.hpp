// `BackgroundPanopticEvaluator`: panoptic quality on one dedicated worker
// thread fed through a bounded queue.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PyBackgroundPanopticEvaluator {
  static PyResult<PyTypeObject*> type_object();
};

}  // namespace tolmark::ffi
