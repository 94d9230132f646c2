// Native work that Ctrl-C can stop.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

namespace interrupt_detail {
using Thunk = void (*)(void*);
PyStatus run_unlocked(Thunk thunk, void* work);
// Called as this thread releases the interpreter lock to wait: when it is
// running a signal handler for a call's wait, that call's work may hold
// what the handler waits for, so from then on its commit does not wait for
// the handler to end.
void handler_waits() noexcept;
}  // namespace interrupt_detail

// Runs `work()` with the interpreter lock released, as a ReleaseLock scope
// does, and lets a signal stop it. On the main thread (the only one that
// runs Python's signal handlers) the work runs on a kept runner thread while
// this one waits in short slices and runs the handlers between them, lock
// held; when one raises (KeyboardInterrupt on Ctrl-C), the work's token is
// set, the work stops at its next checkpoint (`throw_if_cancelled`, a
// cancellable wait) and the handler's exception is returned in place of
// whatever the work built; what the work registered with `at_call_end` is
// undone. So `work` must change nothing that outlives the call before its
// `commit_call()`; from that point on it runs to its end, and a handler's
// exception is raised just after the call returns. A signal pending at
// entry is raised before any work. On other threads, and inside a handler
// run by such a wait, the work runs in place. Lock held on entry and on
// return. Exceptions thrown by `work` reach the caller, except Cancelled.
template <class F>
PyStatus run_unlocked(F&& work) {
  using W = std::remove_reference_t<F>;
  return interrupt_detail::run_unlocked([](void* w) { (*static_cast<W*>(w))(); },
                                        const_cast<void*>(static_cast<const void*>(std::addressof(work))));
}

// A bytes object holding `blob`, which is freed. A big one is copied with
// the lock released, 8 MiB at a time with a look at a stop between pieces
// (a copy of a few hundred megabytes takes a tenth of a second, too long
// for a signal to wait with the lock held).
PyResult<PyRef> bytes_of_blob(std::vector<std::uint8_t>&& blob);

}  // namespace tolmark::ffi
