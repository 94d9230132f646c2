// DLPack import: borrows a producer's CPU tensor through its capsule and hands
// the ingest routes typed, read-only runs of elements. Nothing is copied; the
// capsule (never renamed, never consumed) stays referenced while a result
// lives. All of it runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/interop/tensor_layout.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct DlpackTensor : DlLayout {
  PyRef capsule;
};

// A typed read-only run of elements in the producer's memory. Reads go through
// memcpy, so a producer pointer misaligned for the element type is harmless.
template <class T>
struct TensorSlice {
  PyRef capsule;
  const unsigned char* data = nullptr;
  std::size_t count = 0;

  T operator[](std::size_t i) const {
    T v;
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));
    return v;
  }
  void copy_to(T* out) const {
    if (count != 0) std::memcpy(out, data, count * sizeof(T));
  }
  std::vector<T> to_vector() const {
    std::vector<T> v(count);
    copy_to(v.data());
    return v;
  }
};

struct FlagVector {
  enum class Kind { Bytes, Int64 } kind = Kind::Bytes;
  TensorSlice<std::uint8_t> bytes;
  TensorSlice<std::int64_t> int64;
  std::size_t size() const { return kind == Kind::Bytes ? bytes.count : int64.count; }
};

struct BitmaskView {
  TensorSlice<std::uint8_t> pixels;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  bool fortran_order = false;
};

PyResult<DlpackTensor> import_dlpack_capsule(PyObject* obj, std::string_view field);
PyStatus check_ndim(const DlpackTensor& t, std::string_view field, std::size_t expected);
// Refuses a tensor `obj` whose dtype is not (code, bits), saying how to
// convert it in its producer's spelling (NumPy's `.astype`, torch's `.to`)
// and, when the route casts (`castable`), that cast_inputs=True would.
PyStatus dtype_mismatch_error(PyObject* obj, const DlpackTensor& t, std::string_view field, std::uint8_t code,
                              std::uint8_t bits, bool castable);
PyError gpu_tensor_error(std::string_view field, std::int32_t device_type);

PyResult<TensorSlice<double>> read_f64_vector(PyObject* obj, std::string_view field);
PyResult<TensorSlice<double>> read_f64_matrix(PyObject* obj, std::string_view field,
                                              std::size_t columns);
PyResult<TensorSlice<std::int64_t>> read_i64_vector(PyObject* obj, std::string_view field);
PyResult<TensorSlice<std::uint32_t>> read_u32_vector(PyObject* obj, std::string_view field);
PyResult<FlagVector> read_flag_vector(PyObject* obj, std::string_view field);

struct KeypointsSlice {
  TensorSlice<double> values;
  std::size_t k = 0;
};
PyResult<KeypointsSlice> read_keypoints_tensor(PyObject* obj, std::string_view field);
PyResult<BitmaskView> read_bitmask(PyObject* obj, std::string_view field);

}  // namespace tolmark::ffi
