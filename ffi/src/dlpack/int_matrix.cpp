/*
 * Reads a 2-D integer array as a strided view that need not be contiguous and may run backwards,
 * after proving that its strides stay inside the address space.
 */
#include "ffi/src/dlpack/int_matrix.hpp"

#include <algorithm>
#include <limits>

#include "ffi/src/lib/cast.hpp"

namespace tolmark::ffi {

// Has three outcomes: a view, an error, or an empty optional when the rank or dtype does not fit.
// In the last case `what` describes the array and the caller decides; otherwise `what` is
// untouched.
PyResult<std::optional<IntMatrix>> read_int_matrix(PyObject* obj, std::string_view field, std::string& what) {
  TOLMARK_ASSIGN_OR_RETURN(DlpackTensor t, import_dlpack_capsule(obj, field));
  const DlDtype d = t.dtype;
  const bool integer = (d.code == dl::kInt || d.code == dl::kUInt) && d.lanes == 1 &&
                       (d.bits == 8 || d.bits == 16 || d.bits == 32 || d.bits == 64);
  if (t.shape.size() != 2 || !integer) {
    what = "a " + std::to_string(t.shape.size()) + "-D " + type_name(obj) + " of " +
           DlDtype::fmt(d.code, d.bits) + (d.lanes != 1 ? " (lanes=" + std::to_string(d.lanes) + ")" : "");
    return std::optional<IntMatrix>();
  }
  const std::size_t bytes = d.bits / 8;
  auto count = dl_element_count(t, field, bytes);
  if (!count.ok()) {
    DlIssue issue = std::move(count).error();
    return err(issue.kind == DlIssue::Kind::Type ? type_error(issue.text())
                                                 : value_error(issue.text()));
  }
  const auto rows = static_cast<std::uint64_t>(t.shape[0]);
  const auto cols = static_cast<std::uint64_t>(t.shape[1]);
  // Strides count elements, and missing ones mean row-major: a 3x4 array gets 4 and 1.
  const std::int64_t e0 = t.strides ? (*t.strides)[0] : static_cast<std::int64_t>(cols);
  const std::int64_t e1 = t.strides ? (*t.strides)[1] : 1;
  // With no elements, rows - 1 or cols - 1 could wrap around, and no byte is reached anyway.
  if (*count != 0) {
    // The lowest and highest byte of an element, in 128 bits: a stride of
    // 2^62 elements must not wrap to a small one.
    const auto b = static_cast<__int128>(bytes);
    // For 3x4 int32 with strides -4 and 1, r is -32 and c is 12, so bytes -32 up to 16 around the
    // data pointer are reached.
    const __int128 r = static_cast<__int128>(rows - 1) * e0 * b;
    const __int128 c = static_cast<__int128>(cols - 1) * e1 * b;
    const __int128 lo = std::min<__int128>(r, 0) + std::min<__int128>(c, 0);
    const __int128 hi = std::max<__int128>(r, 0) + std::max<__int128>(c, 0) + b;
    const auto first = static_cast<__int128>(reinterpret_cast<std::uintptr_t>(t.data));
    if (first + lo < 0 || first + hi > static_cast<__int128>(std::numeric_limits<std::intptr_t>::max()))
      return err(value_error(field_text(field, ": strides reach outside the address space")));
  }
  IntMatrix m;
  m.base = reinterpret_cast<const char*>(t.data);
  m.row_step = static_cast<std::ptrdiff_t>(e0 * static_cast<std::int64_t>(bytes));
  m.col_step = static_cast<std::ptrdiff_t>(e1 * static_cast<std::int64_t>(bytes));
  m.rows = rows;
  m.cols = cols;
  m.elem = IntElem{static_cast<std::uint8_t>(bytes), d.code == dl::kInt};
  // An axis of length one is never stepped along, so its stride is ignored: a 1x4 array with a row
  // stride of 100 still counts as contiguous.
  m.c_contiguous = *count == 0 || ((cols <= 1 || e1 == 1) && (rows <= 1 || e0 == static_cast<std::int64_t>(cols)));
  m.capsule = std::move(t.capsule);
  return std::optional<IntMatrix>(std::move(m));
}

}  // namespace tolmark::ffi
