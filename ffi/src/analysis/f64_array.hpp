// A 1-D float64 NumPy array that takes over a vector's buffer: the vector
// moves into a small owner object exposing the buffer protocol, and
// `numpy.frombuffer` views it, so no element is copied and the buffer is
// freed with the array. Lock held.
#pragma once

#include <vector>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi::analysis {

PyResult<PyRef> f64_array_from(std::vector<double> values);

}  // namespace tolmark::ffi::analysis
