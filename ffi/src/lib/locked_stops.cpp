/*
 * Runs Python's signal handlers once a reader has used up its budget of work, and widens integer
 * maps in bands small enough for such looks to come between them.
 */
#include "ffi/src/lib/locked_stops.hpp"

namespace tolmark::ffi {

namespace locked_stops_detail {
std::atomic<std::uint64_t> looks{0};
std::atomic<AtLook> at_look{nullptr};
}  // namespace locked_stops_detail

PyStatus LockedStops::look() {
  left_ = kBudget;
  const std::uint64_t n = locked_stops_detail::looks.fetch_add(1, std::memory_order_relaxed) + 1;
  if (auto hook = locked_stops_detail::at_look.load(std::memory_order_acquire)) hook(n);
  if (PyErr_CheckSignals() != 0) return err(PyError::fetch());
  return Unit{};
}

PyResult<bool> widen_to_u32_looking(const StridedInts& m, std::vector<std::uint32_t>& out, LockedStops& stops) {
  out.clear();
  // Also keeps `row_bytes` from being zero in the division below.
  if (m.rows == 0 || m.cols == 0) return true;
  out.reserve(std::size_t{m.rows} * m.cols);
  const std::size_t row_bytes = std::size_t{m.cols} * sizeof(std::uint32_t);
  const std::size_t per_band = static_cast<std::size_t>(LockedStops::kBudget) / row_bytes;
  // At least one row, even when a row exceeds the budget, and at most all of them. With 1000
  // columns a row takes 4000 bytes and a band 1048 rows, so 2500 rows go as 1048, 1048 and 404.
  const auto band = static_cast<std::uint32_t>(per_band == 0 ? 1 : per_band < m.rows ? per_band : m.rows);
  for (std::uint32_t r = 0; r < m.rows; r += band) {
    StridedInts part = m;
    part.base = m.base + static_cast<std::ptrdiff_t>(r) * m.row_step;
    part.rows = band < m.rows - r ? band : m.rows - r;
    out.resize(out.size() + std::size_t{part.rows} * m.cols);
    if (!widen_to_u32(part, out.data() + std::size_t{r} * m.cols)) return false;
    TOLMARK_RETURN_IF_ERROR(stops.bytes(std::size_t{part.rows} * row_bytes));
  }
  return true;
}

}  // namespace tolmark::ffi
