// Test hooks of the looks at signals that readers of Python objects take
// with the interpreter lock held (the module copy's, `core_copy`): their
// count, and a hold at one of them that lets another process send a signal
// while the reader is known to be inside its loop.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

#define FASTCALL_HOOK(name, impl) \
  TOLMARK_TEST_HOOK(name, &::tolmark::ffi::fastcall_entry<impl>, METH_FASTCALL | METH_KEYWORDS)

std::atomic<std::uint64_t> hold_at{0};
int notify_fd = -1;
int wait_fd = -1;

// At look `hold_at` (counted from the arming): one byte to `notify_fd`, then
// a wait, lock held, for one byte on `wait_fd`; the signal the other process
// sends meanwhile is run by the look itself. Once only.
void hold(std::uint64_t look) {
  if (look != hold_at.load(std::memory_order_relaxed)) return;
  hold_at.store(0, std::memory_order_relaxed);
  locked_stops_detail::at_look.store(nullptr, std::memory_order_release);
  const char byte = 1;
  while (write(notify_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  char got = 0;
  while (read(wait_fd, &got, 1) < 0 && errno == EINTR) {
  }
}

PyResult<PyRef> locked_looks(PyObject*, FastArgs) {
  return new_uint(locked_stops_detail::looks.load(std::memory_order_relaxed));
}
FASTCALL_HOOK("locked_looks", &locked_looks);

// locked_hold(after, notify_fd, wait_fd): holds the look `after` looks from
// now (after = 0 disarms).
const char* const kHoldNames[] = {"after", "notify_fd", "wait_fd"};
const Params kHoldParams{"locked_hold", kHoldNames, 3, 1};

PyResult<PyRef> locked_hold(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kHoldParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t after, FromPy<std::uint64_t>::convert(b[0]));
  if (after == 0) {
    locked_stops_detail::at_look.store(nullptr, std::memory_order_release);
    hold_at.store(0, std::memory_order_relaxed);
    return PyRef::borrow(Py_None);
  }
  if (!b.given(1) || !b.given(2)) return err(type_error("locked_hold: notify_fd and wait_fd are required"));
  TOLMARK_ASSIGN_OR_RETURN(const std::int64_t nfd, FromPy<std::int64_t>::convert(b[1]));
  TOLMARK_ASSIGN_OR_RETURN(const std::int64_t wfd, FromPy<std::int64_t>::convert(b[2]));
  notify_fd = static_cast<int>(nfd);
  wait_fd = static_cast<int>(wfd);
  hold_at.store(locked_stops_detail::looks.load(std::memory_order_relaxed) + after, std::memory_order_relaxed);
  locked_stops_detail::at_look.store(&hold, std::memory_order_release);
  return PyRef::borrow(Py_None);
}
FASTCALL_HOOK("locked_hold", &locked_hold);

}  // namespace
}  // namespace tolmark::testhooks
