/*
 * Turns a DLPack tensor descriptor into a checked DlLayout and then tests that layout against what
 * each kind of field needs, without reading an element. read_dl_tensor comes first: it settles
 * device, rank, shape and start address, and the later functions index the shape and do address
 * arithmetic on that basis. The field functions combine the shared checks of dtype, rank, memory
 * order and size, and return counts of elements. A failure is a DlIssue of kind Type or Value,
 * with a message that names the field.
 */
#include "core/src/interop/tensor_layout.hpp"

#include <limits>
#include <optional>

#include "core/src/base/checked.hpp"

namespace tolmark {
namespace {

DlIssue value_issue(std::string m) { return DlIssue{DlIssue::Kind::Value, std::move(m)}; }
DlIssue type_issue(std::string m) { return DlIssue{DlIssue::Kind::Type, std::move(m)}; }

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Lanes are named only when they differ from 1, as in "float32 (lanes=4)", so a vector type is not
// mistaken for its scalar in a message.
std::string dtype_name(const DlDtype& d) {
  std::string s = DlDtype::fmt(d.code, d.bits);
  if (d.lanes != 1) s += " (lanes=" + std::to_string(d.lanes) + ")";
  return s;
}

// Accepts bool and uint8 alike, as both store one flag per byte.
bool is_byte_flag(const DlDtype& d) { return d.lanes == 1 && d.bits == 8 && (d.code == dl::kBool || d.code == dl::kUInt); }

}  // namespace

std::string DlDtype::fmt(std::uint8_t code, std::uint8_t bits) {
  switch (code) {
    case dl::kInt: return "int" + std::to_string(bits);
    case dl::kUInt: return "uint" + std::to_string(bits);
    case dl::kFloat: return "float" + std::to_string(bits);
    case dl::kBool: return "bool";
    default:
      return "dtype(code=" + std::to_string(code) + ", bits=" + std::to_string(bits) + ")";
  }
}

// Stands in for the null data pointer of an empty tensor, so that a layout always carries a
// non-null, 16-byte aligned address. There are no elements to read behind it.
const unsigned char* dl_dangling() {
  alignas(16) static const unsigned char kAnchor[16] = {};
  return kAnchor;
}

std::string dl_gpu_message(std::string_view field, std::int32_t device_type) {
  return "tolmark does not accept GPU-resident detections; move to CPU with .cpu() or "
         ".to('cpu') (field " +
         std::string(field) + ", device_type=" + std::to_string(device_type) + ")";
}

Result<DlLayout, DlIssue> read_dl_tensor(const dl::Tensor& t, std::string_view field) {
  // Pinned host memory (kCudaHost) can be read by the CPU and passes with ordinary memory. Other
  // devices are refused before shape or data is looked at.
  if (t.device.device_type != dl::kCpu && t.device.device_type != dl::kCudaHost)
    return err(type_issue(dl_gpu_message(field, t.device.device_type)));
  // The cast makes a negative rank huge (-1 becomes 4294967295), so the one comparison below
  // refuses both signs. It also bounds how many entries are read from shape and strides.
  const auto ndim_u = static_cast<std::uint32_t>(t.ndim);
  if (ndim_u > 8) return err(value_issue(field_text(field, ": implausible ndim " + std::to_string(t.ndim))));
  DlLayout out;
  out.dtype = DlDtype{t.dtype.code, t.dtype.bits, t.dtype.lanes};
  // Rank 0 is a scalar and may come without a shape.
  if (ndim_u > 0 && t.shape == nullptr)
    return err(value_issue(field_text(field, ": shape pointer is null for ndim " + std::to_string(ndim_u))));
  if (ndim_u > 0) out.shape.assign(t.shape, t.shape + ndim_u);
  for (std::size_t i = 0; i < out.shape.size(); ++i) {
    if (out.shape[i] < 0)
      return err(value_issue(field_text(field, ": shape[" + std::to_string(i) + "] is negative (" +
                                            std::to_string(out.shape[i]) + ")")));
  }
  // Strides count elements, not bytes. When the producer gives none, the field stays empty, which
  // dl_is_contiguous takes as packed row-major order.
  if (t.strides != nullptr) out.strides.emplace(t.strides, t.strides + ndim_u);
  const auto base = reinterpret_cast<std::uintptr_t>(t.data);
  // The start address is added up as an integer with an overflow check, because pointer arithmetic
  // past the buffer would be undefined.
  const auto addr = checked_add(static_cast<std::uint64_t>(base), static_cast<std::uint64_t>(t.byte_offset));
  if (!addr || *addr > static_cast<std::uint64_t>(std::numeric_limits<std::intptr_t>::max()))
    return err(value_issue(field_text(field, ": byte_offset overflow")));
  bool empty = false;
  for (std::int64_t e : out.shape) empty = empty || e == 0;
  if (t.data == nullptr) {
    // Null data is accepted only if some extent is 0. A scalar has no extents and still holds one
    // element, so it is refused here.
    if (!empty) return err(value_issue(field_text(field, ": data pointer is null")));
    out.data = dl_dangling();
  } else {
    out.data = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(*addr));
  }
  return out;
}

bool dl_is_contiguous(const DlLayout& t, bool fortran) {
  // With no elements there is nothing to step over, so an empty tensor counts as contiguous in
  // both orders, whatever its strides.
  for (std::int64_t e : t.shape)
    if (e == 0) return true;
  if (!t.strides) {
    // Packed row-major data is also column-major when at most one extent differs from 1: (1, 5)
    // qualifies, (2, 3) does not.
    if (!fortran) return true;
    int not_one = 0;
    for (std::int64_t e : t.shape) not_one += e != 1;
    return not_one <= 1;
  }
  const std::size_t n = t.shape.size();
  if (n == 0) return true;
  // Walks from the fastest-moving axis outwards; each stride must equal the product of the extents
  // already passed. Shape (2, 3) with strides (3, 1) passes in C order: axis 1 expects 1, then
  // axis 0 expects 3. In Fortran order axis 0 expects 1 and fails.
  std::int64_t expected = 1;
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t axis = fortran ? step : n - 1 - step;
    const std::int64_t extent = t.shape[axis];
    // An axis of extent 1 is never stepped along, so its stride may hold any value.
    if (extent == 1) continue;
    if ((*t.strides)[axis] != expected) return false;
    const auto next = checked_mul(expected, extent);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

Status<DlIssue> dl_check_ndim(const DlLayout& t, std::string_view field, std::size_t expected) {
  if (t.shape.size() == expected) return Unit{};
  return err(value_issue(field_text(field, ": expected " + std::to_string(expected) + "-D array, got " +
                                        std::to_string(t.shape.size()) + "-D (shape " + shape_text(t.shape) +
                                        ")")));
}

Status<DlIssue> dl_check_dtype(const DlLayout& t, std::string_view field, std::uint8_t code, std::uint8_t bits) {
  if (t.dtype.code == code && t.dtype.bits == bits && t.dtype.lanes == 1) return Unit{};
  const std::string want = DlDtype::fmt(code, bits);
  // The way to convert depends on the producer, which the interface knows.
  return err(type_issue(field_text(field, ": expected " + want + ", got " + dtype_name(t.dtype))));
}

// The product starts at 1, so a scalar counts as one element. The extent check treats the elements
// as packed, which is why the callers here test contiguity first.
Result<std::size_t, DlIssue> dl_element_count(const DlLayout& t, std::string_view field, std::size_t elem_size) {
  std::size_t n = 1;
  for (std::int64_t e : t.shape) {
    // A negative extent would turn into a huge size in the cast. The product runs in axis order,
    // so an overflow is refused even if a later extent is 0.
    const auto next = e < 0 ? std::nullopt : checked_mul(n, static_cast<std::size_t>(e));
    if (!next) return err(value_issue(field_text(field, ": shape product is too large to address")));
    n = *next;
  }
  // The elements must lie inside the address space: the first byte is
  // checked by read_dl_tensor, the last one here, once the element size is
  // known. Addresses are kept below 2^63, where pointer differences stay
  // representable (no process maps memory above it), so a shape far beyond
  // the producer's buffer is refused instead of read.
  if (n == 0) return n;
  const auto bytes = checked_mul(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(elem_size));
  if (!bytes) return err(value_issue(field_text(field, ": shape product is too large to address")));
  const auto first = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t.data));
  const auto end = checked_add(first, *bytes);
  if (!end || *end > static_cast<std::uint64_t>(std::numeric_limits<std::intptr_t>::max()))
    return err(value_issue(field_text(field, ": array extent overflows the address space (" + std::to_string(n) +
                                          " elements of " + std::to_string(elem_size) + " bytes)")));
  return n;
}

Result<std::size_t, DlIssue> dl_contiguous_count(const DlLayout& t, std::string_view field, std::size_t elem_size) {
  if (!dl_is_contiguous(t, false))
    return err(type_issue(field_text(field,
                              ": array is not C-contiguous (fix: np.ascontiguousarray(arr), or "
                              "arr.contiguous() for a torch tensor)")));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t count, dl_element_count(t, field, elem_size));
  // An elem_size of 8 demands a 64-bit dtype. Size 1 is not compared, since dl_flag_layout has
  // already established 8 bits before asking for it.
  if (elem_size != 1 && static_cast<std::size_t>(t.dtype.bits / 8) != elem_size)
    return err(value_issue(field_text(field, ": internal dtype size mismatch (" + std::to_string(elem_size) + " vs " +
                                          std::to_string(t.dtype.bits / 8) + ")")));
  return count;
}

Result<DlBitmask, DlIssue> dl_bitmask_layout(const DlLayout& t, std::string_view field) {
  if (!is_byte_flag(t.dtype))
    return err(type_issue(field_text(field, ": expected 2-D bool or uint8 array, got " + dtype_name(t.dtype))));
  // Has to precede the reads of shape[0] and shape[1] below.
  TOLMARK_RETURN_IF_ERROR(dl_check_ndim(t, field, 2));
  bool fortran = false;
  // C order is tried first, so a mask that is contiguous both ways, such as a single row, is
  // reported with fortran_order false.
  if (!dl_is_contiguous(t, false)) {
    if (!dl_is_contiguous(t, true))
      return err(type_issue(field_text(field,
                                ": array is not contiguous (fix: np.ascontiguousarray(arr) / "
                                "np.asfortranarray(arr), or arr.contiguous() for a torch tensor)")));
    fortran = true;
  }
  // Height and width are narrowed to 32 bits below, where 4294967296 would become 0.
  constexpr std::int64_t kMaxU32 = 4294967295LL;
  if (t.shape[0] > kMaxU32)
    return err(value_issue(field_text(field, ": height " + std::to_string(t.shape[0]) + " exceeds 4294967295")));
  if (t.shape[1] > kMaxU32)
    return err(value_issue(field_text(field, ": width " + std::to_string(t.shape[1]) + " exceeds 4294967295")));
  DlBitmask m;
  // Also refuses a negative extent, before the casts to unsigned.
  TOLMARK_ASSIGN_OR_RETURN(m.count, dl_element_count(t, field, 1));
  m.height = static_cast<std::uint32_t>(t.shape[0]);
  m.width = static_cast<std::uint32_t>(t.shape[1]);
  m.fortran_order = fortran;
  return m;
}

Result<DlFlags, DlIssue> dl_flag_layout(const DlLayout& t, std::string_view field) {
  TOLMARK_RETURN_IF_ERROR(dl_check_ndim(t, field, 1));
  const DlDtype d = t.dtype;
  if (is_byte_flag(d)) {
    TOLMARK_ASSIGN_OR_RETURN(auto count, dl_contiguous_count(t, field, 1));
    // The first member tells the two encodings apart: false for one byte per flag, true for int64.
    return DlFlags{false, count};
  }
  if (d.lanes == 1 && d.bits == 64 && d.code == dl::kInt) {
    TOLMARK_ASSIGN_OR_RETURN(auto count, dl_contiguous_count(t, field, 8));
    return DlFlags{true, count};
  }
  return err(type_issue(field_text(field, ": expected a 1-D bool, uint8 or int64 array, got " + dtype_name(d) +
                                       "; int64 is the spelling that can also carry \"absent\" (a "
                                       "negative entry)")));
}

// Counts all values, not rows: shape (5, 4) with columns 4 gives 20.
Result<std::size_t, DlIssue> dl_f64_matrix_count(const DlLayout& t, std::string_view field, std::size_t columns) {
  TOLMARK_RETURN_IF_ERROR(dl_check_dtype(t, field, dl::kFloat, 64));
  TOLMARK_RETURN_IF_ERROR(dl_check_ndim(t, field, 2));
  if (t.shape[1] != static_cast<std::int64_t>(columns))
    return err(value_issue(field_text(field, ": expected shape (N, " + std::to_string(columns) + "), got (" +
                                          std::to_string(t.shape[0]) + ", " + std::to_string(t.shape[1]) + ")")));
  return dl_contiguous_count(t, field, 8);
}

Result<DlKeypoints, DlIssue> dl_keypoints_layout(const DlLayout& t, std::string_view field) {
  TOLMARK_RETURN_IF_ERROR(dl_check_dtype(t, field, dl::kFloat, 64));
  TOLMARK_RETURN_IF_ERROR(dl_check_ndim(t, field, 3));
  if (t.shape[2] != 3)
    return err(value_issue(field_text(field, ": expected shape (N, K, 3), got (" + std::to_string(t.shape[0]) + ", " +
                                          std::to_string(t.shape[1]) + ", " + std::to_string(t.shape[2]) + ")")));
  DlKeypoints k;
  // K is kept apart from the total, which counts every double: shape (2, 17, 3) gives k 17 and
  // count 102. With N = 0 the count is 0 but k is still 17.
  k.k = static_cast<std::size_t>(t.shape[1]);
  TOLMARK_ASSIGN_OR_RETURN(k.count, dl_contiguous_count(t, field, 8));
  return k;
}

}  // namespace tolmark
