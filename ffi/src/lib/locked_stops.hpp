// Ctrl-C while the interpreter lock is held: readers of Python objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/src/interop/int_pixels.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

namespace locked_stops_detail {
// Looks taken in this process, for the tests (relaxed: nothing orders by it).
extern std::atomic<std::uint64_t> looks;
// A test hook run at each look before the signals are checked; null
// outside the tests.
using AtLook = void (*)(std::uint64_t look);
extern std::atomic<AtLook> at_look;
}  // namespace locked_stops_detail

// A count-down of work done with the interpreter lock held, where no native
// checkpoint runs and no Python code looks at signals either: every so much
// work it runs Python's signal handlers, and a handler's exception
// (KeyboardInterrupt on Ctrl-C) comes back as the error the reader returns,
// so the reader refuses and keeps nothing. A look costs a few nanoseconds
// (a flag read off the main thread); one every 4096 records or 4 MiB keeps
// Ctrl-C within about 10 ms of the slowest reader (dicts with keypoints,
// about 2.5 us each), at well under 0.1% of the work.
class LockedStops {
 public:
  static constexpr std::int64_t kBudget = std::int64_t{4} << 20;  // bytes between looks
  static constexpr std::int64_t kRecord = kBudget / 4096;         // one record's share

  // One record read (a dict, a row, an image's entry).
  PyStatus record() { return spend(kRecord); }
  // `n` bytes copied, widened or scanned.
  PyStatus bytes(std::size_t n) {
    return spend(n >= static_cast<std::size_t>(kBudget) ? kBudget : static_cast<std::int64_t>(n));
  }

 private:
  PyStatus spend(std::int64_t cost) {
    left_ -= cost;
    if (left_ > 0) return Unit{};
    return look();
  }
  PyStatus look();

  std::int64_t left_ = kBudget;
};

// widen_to_u32 into `out` (emptied first), grown band by band of rows of
// the budget with a look between them: sized at once, a map of a gigabyte
// would be a pass of zeros over fresh pages without one. False when a value
// was no u32.
PyResult<bool> widen_to_u32_looking(const StridedInts& m, std::vector<std::uint32_t>& out, LockedStops& stops);

}  // namespace tolmark::ffi
