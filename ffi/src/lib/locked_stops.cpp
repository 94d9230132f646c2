#include "ffi/src/lib/locked_stops.hpp"

#include <cstring>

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

PyStatus copy_looking(void* dst, const void* src, std::size_t n, LockedStops& stops) {
  constexpr auto kPiece = static_cast<std::size_t>(LockedStops::kBudget);
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n > 0) {
    const std::size_t k = n < kPiece ? n : kPiece;
    std::memcpy(d, s, k);
    d += k;
    s += k;
    n -= k;
    TOLMARK_RETURN_IF_ERROR(stops.bytes(k));
  }
  return Unit{};
}

}  // namespace tolmark::ffi
