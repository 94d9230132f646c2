// `BackgroundEvaluator`: instance evaluation (bbox, segm, boundary,
// keypoints) on one dedicated worker thread fed through a bounded queue.
#pragma once

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PyBackgroundEvaluator {
  static PyResult<PyTypeObject*> type_object();
};

}  // namespace tolmark::ffi
