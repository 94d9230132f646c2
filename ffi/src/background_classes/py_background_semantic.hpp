// `BackgroundSemanticEvaluator`: semantic segmentation metrics on one dedicated worker
// thread fed through a bounded queue.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PyBackgroundSemanticEvaluator {
  static PyResult<PyTypeObject*> type_object();
};

}  // namespace tolmark::ffi
