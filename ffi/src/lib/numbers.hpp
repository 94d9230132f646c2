// Numbers of result dicts in the forms Python tools hand them over: ids that
// went through a float array, and NumPy arrays where the reference's files
// hold lists.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// A bool (Python's or NumPy's) where a record holds a number: True is 1 to
// Python, but a result file's `true` is refused by the JSON route, so the
// other record forms refuse it too (TypeError "must be a number, not a bool
// (got True)"). Ints and floats pass without a look at their type's name.
PyStatus refuse_bool_number(PyObject* obj);

// An id: an int (or any object of the index protocol), or a number whose
// float value is integral and at most 2^53 in magnitude (5.0, a NumPy float
// scalar), which the reference's evaluator matches as the integer. A bool is
// refused (`refuse_bool_number`); anything else, 5.5 included, fails with
// the index protocol's own error.
PyResult<std::int64_t> to_id(PyObject* obj);

// An object that exports a one-dimensional buffer (a NumPy array), read
// where a list of numbers goes: `flat` says it is one; `values` holds its
// elements as doubles when its dtype has a plain native layout (floats,
// integers, bools: a float32 box as the float32 values it holds). Without
// `values` (float16, another byte order, objects) the caller reads the
// elements through the sequence protocol as it reads a tuple's.
struct FlatArray {
  bool flat = false;
  std::optional<std::vector<double>> values;
  bool float32 = false;  // `values` came from float32 elements
};
PyResult<FlatArray> read_flat_array(PyObject* obj);

// A NumPy float32 scalar (a zero-dimensional buffer of 4-byte floats). A
// Python `__buffer__` may run: what it raises but an Exception is returned.
PyResult<bool> is_float32_scalar(PyObject* obj);

// Whether an array holds float32 numbers: a buffer of 4-byte floats (NumPy),
// or a tensor whose `dtype` is a 4-byte floating type (torch and other
// DLPack exporters). Errors other than a missing attribute are passed on.
PyResult<bool> holds_float32(PyObject* obj);

}  // namespace tolmark::ffi
