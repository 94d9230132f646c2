// Test hooks of interruptible native work: a long loop of checkpoints run
// the way the module's long calls run, and the count of checkpoints passed.
#include <algorithm>
#include <cstdint>

#include "core/src/base/cancel.hpp"
#include "core/src/base/pool.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

#define FASTCALL_HOOK(name, impl) \
  TOLMARK_TEST_HOOK(name, &::tolmark::ffi::fastcall_entry<impl>, METH_FASTCALL | METH_KEYWORDS)

const char* const kLoopNames[] = {"items", "workers"};
const Params kLoopParams{"interrupt_loop", kLoopNames, 2, 2};

// Runs a parallel loop of `items` on `workers` threads (0: this thread),
// each a checkpoint, as an image of the evaluation is, and about a
// millisecond of work; returns the items run. Ctrl-C ends it early with
// KeyboardInterrupt.
PyResult<PyRef> interrupt_loop(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kLoopParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t items, FromPy<std::uint64_t>::convert(b[0]));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t workers, FromPy<std::uint64_t>::convert(b[1]));
  std::atomic<std::uint64_t> ran{0};
  auto native = [&] {
    on_stage_pool(static_cast<std::size_t>(workers), build_thread_pool, [&](ThreadPool* pool) {
      parallel_for(pool, 0, static_cast<std::size_t>(items), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          throw_if_cancelled();
          volatile std::uint64_t sink = 0;
          for (int k = 0; k < 1000000; ++k) sink = sink + static_cast<std::uint64_t>(k);
          ran.fetch_add(1, std::memory_order_relaxed);
        }
      });
    });
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  return new_uint(ran.load());
}
FASTCALL_HOOK("interrupt_loop", &interrupt_loop);

PyResult<PyRef> interrupt_checkpoints(PyObject*, FastArgs) { return new_uint(cancel_checkpoints()); }
FASTCALL_HOOK("interrupt_checkpoints", &interrupt_checkpoints);

// Holds every checkpoint of the module copy (`core_copy`) while on: a call
// waits at its first one until it is stopped, a background worker until the
// hold ends; with `workers_only` the calls go on; with `after` = n the
// first n checkpoints that would wait go on instead, so that the hold meets
// a call inside its loops rather than at its first checkpoint; with
// `committed_only` only a call past its commit waits, until the hold ends.
// Returns the number of threads held at the moment.
const char* const kHoldNames[] = {"on", "workers_only", "after", "committed_only"};
const Params kHoldParams{"interrupt_hold", kHoldNames, 4, 1};

PyResult<PyRef> interrupt_hold(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kHoldParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const bool on, FromPy<bool>::convert(b[0]));
  bool workers_only = false, committed_only = false;
  if (b.given(1)) {
    TOLMARK_ASSIGN_OR_RETURN(workers_only, FromPy<bool>::convert(b[1]));
  }
  std::uint64_t after = 0;
  if (b.given(2)) {
    TOLMARK_ASSIGN_OR_RETURN(after, FromPy<std::uint64_t>::convert(b[2]));
  }
  if (b.given(3)) {
    TOLMARK_ASSIGN_OR_RETURN(committed_only, FromPy<bool>::convert(b[3]));
  }
  cancel_detail::hold_after.store(on ? static_cast<std::int64_t>(std::min<std::uint64_t>(after, INT64_MAX)) : 0,
                                  std::memory_order_release);
  const int mode = !on             ? 0
                   : workers_only   ? cancel_detail::kHoldWorkers
                   : committed_only ? cancel_detail::kHoldCommitted
                                    : cancel_detail::kHoldAll;
  cancel_detail::hold.store(mode, std::memory_order_release);
  return new_uint(cancel_detail::holding.load(std::memory_order_acquire));
}
FASTCALL_HOOK("interrupt_hold", &interrupt_hold);

PyResult<PyRef> interrupt_holding(PyObject*, FastArgs) {
  return new_uint(cancel_detail::holding.load(std::memory_order_acquire));
}
FASTCALL_HOOK("interrupt_holding", &interrupt_holding);

// The cancellable waits of the module copy under way (a submit waiting for
// room, a finalize waiting for its reply).
PyResult<PyRef> interrupt_waiting(PyObject*, FastArgs) {
  return new_uint(cancel_detail::waiting.load(std::memory_order_acquire));
}
FASTCALL_HOOK("interrupt_waiting", &interrupt_waiting);

}  // namespace
}  // namespace tolmark::testhooks
