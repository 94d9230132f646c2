// A producer's 2-D CPU tensor of 8- to 64-bit integers (a label map), read
// where it lies with its capsule held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/interop/int_pixels.hpp"
#include "ffi/src/dlpack/dlpack.hpp"

namespace tolmark::ffi {

struct IntMatrix {
  PyRef capsule;
  const char* base = nullptr;
  std::ptrdiff_t row_step = 0;  // bytes
  std::ptrdiff_t col_step = 0;  // bytes
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  IntElem elem;
  bool c_contiguous = false;
};

// The tensor of `obj` through its DLPack protocol (the checks of
// import_dlpack_capsule; messages begin with `field`). Any strides, as long
// as every element's address lies in the address space. A tensor of another
// rank or element type gives none, with `what` describing it ("a 3-D Tensor
// of float32").
PyResult<std::optional<IntMatrix>> read_int_matrix(PyObject* obj, std::string_view field, std::string& what);

}  // namespace tolmark::ffi
