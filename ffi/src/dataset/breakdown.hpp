// The native value behind the Python class `Breakdown`.
#pragma once

#include "core/src/partition/breakdown.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PyBreakdown {
  BreakdownValue value;
  static PyResult<PyTypeObject*> type_object();
};

}  // namespace tolmark::ffi
