// The checks of a producer's DLPack tensor record that need no interpreter:
// device, rank, shape, strides, data pointer and offset, dtype, contiguity
// and element counts. `dlpack.hpp` wraps them around the capsule; the fuzz
// target feeds them synthetic records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"

namespace tolmark {

// The exchange protocol's records, as its ABI lays them out.
namespace dl {
struct Device {
  std::int32_t device_type;
  std::int32_t device_id;
};
struct DataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};
struct Tensor {
  void* data;
  Device device;
  std::int32_t ndim;
  DataType dtype;
  std::int64_t* shape;
  std::int64_t* strides;
  std::uint64_t byte_offset;
};
struct ManagedTensor {
  Tensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(ManagedTensor*);
};
struct Version {
  std::uint32_t major;
  std::uint32_t minor;
};
struct ManagedTensorVersioned {
  Version version;
  void* manager_ctx;
  void (*deleter)(ManagedTensorVersioned*);
  std::uint64_t flags;
  Tensor dl_tensor;
};
static_assert(offsetof(ManagedTensorVersioned, dl_tensor) == 32);
static_assert(sizeof(Tensor) == 48);

inline constexpr std::uint8_t kInt = 0, kUInt = 1, kFloat = 2, kBool = 6;
inline constexpr std::int32_t kCpu = 1, kCudaHost = 3;
}  // namespace dl

struct DlDtype {
  std::uint8_t code = 0;
  std::uint8_t bits = 0;
  std::uint16_t lanes = 1;

  // "float64", "int32", "uint8", "bool", "dtype(code=5, bits=64)".
  static std::string fmt(std::uint8_t code, std::uint8_t bits);
};

// Why a tensor was refused, and as which Python exception.
// A message about `field`: its name, then `rest` (": expected ...").
inline std::string field_text(std::string_view field, std::string_view rest) {
  std::string s(field);
  s += rest;
  return s;
}

struct DlIssue {
  enum class Kind : std::uint8_t { Type, Value };
  DlIssue(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  Kind kind = Kind::Value;

 private:
  std::string text_;
};

// A tensor record read and checked: shape and strides copied out, `data`
// the first element's address (a dangling aligned pointer when empty).
struct DlLayout {
  std::vector<std::int64_t> shape;
  std::optional<std::vector<std::int64_t>> strides;
  const unsigned char* data = nullptr;
  DlDtype dtype;
};

// A non-null, aligned address for tensors without elements.
const unsigned char* dl_dangling();

std::string dl_gpu_message(std::string_view field, std::int32_t device_type);

// Device, rank (at most 8), a shape pointer for a nonzero rank, no negative
// extent, data + byte_offset below 2^63, a data pointer unless empty.
Result<DlLayout, DlIssue> read_dl_tensor(const dl::Tensor& t, std::string_view field);

bool dl_is_contiguous(const DlLayout& t, bool fortran);
Status<DlIssue> dl_check_ndim(const DlLayout& t, std::string_view field, std::size_t expected);
Status<DlIssue> dl_check_dtype(const DlLayout& t, std::string_view field, std::uint8_t code, std::uint8_t bits);

// The product of the extents; with `elem_size` bytes an element, the
// tensor's bytes must fit in usize and end below 2^63, or it is refused.
Result<std::size_t, DlIssue> dl_element_count(const DlLayout& t, std::string_view field, std::size_t elem_size);

// The element count of a C-contiguous tensor of `elem_size`-byte elements
// (1 accepts any element width).
Result<std::size_t, DlIssue> dl_contiguous_count(const DlLayout& t, std::string_view field, std::size_t elem_size);

struct DlBitmask {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  bool fortran_order = false;
  std::size_t count = 0;
};
// A 2-D bool or uint8 tensor, C- or Fortran-contiguous, extents within u32.
Result<DlBitmask, DlIssue> dl_bitmask_layout(const DlLayout& t, std::string_view field);

// A 1-D flag vector: bytes (bool or uint8) or int64, and its element count.
struct DlFlags {
  bool int64 = false;
  std::size_t count = 0;
};
Result<DlFlags, DlIssue> dl_flag_layout(const DlLayout& t, std::string_view field);

// (N, columns) float64, and (N, K, 3) float64 keypoints (K returned too).
Result<std::size_t, DlIssue> dl_f64_matrix_count(const DlLayout& t, std::string_view field, std::size_t columns);
struct DlKeypoints {
  std::size_t count = 0;
  std::size_t k = 0;
};
Result<DlKeypoints, DlIssue> dl_keypoints_layout(const DlLayout& t, std::string_view field);

}  // namespace tolmark
