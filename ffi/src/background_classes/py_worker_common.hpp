// What the three background classes share on the Python side: the argument
// checks of their constructors and submits, the send leg with its
// back-pressure, the best-effort shutdown, the wait for the worker's
// scheduling report and the result a committed finalize keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background/src/channel.hpp"
#include "background/src/scheduling.hpp"
#include "background/src/worker_thread.hpp"
#include "core/src/base/cancel.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi::bg {

using background::Clock;
using background::SendStatus;
using background::Span;

// The positional tuple and keyword dict of a `__new__` call as a fast-call
// vector (borrowed values; the names tuple is owned by `names`).
struct NewCallArgs {
  std::vector<PyObject*> values;
  PyRef names;
  Py_ssize_t n_positional = 0;
  FastArgs fast() const { return FastArgs{values.data(), n_positional, names.get()}; }
};
PyResult<NewCallArgs> as_fast_args(PyObject* args, PyObject* kwargs);

// An int in the i32 range; outside it the argument's range OverflowError.
PyResult<std::int32_t> i32_arg(const BoundArgs& b, std::size_t i, std::int32_t fallback);

// None: no timeout; else a non-negative finite float of seconds.
PyResult<std::optional<Span>> read_timeout(PyObject* obj);
PyResult<Span> check_shutdown_timeout(double seconds);

// Notes on a worker error raised by a later call: it concerns an earlier
// submit, not what the call itself was given.
inline constexpr const char kEarlierSubmitOnSubmit[] =
    "this error comes from an earlier submit, refused by the background worker; this call's input was not "
    "queued: submit it again";
inline constexpr const char kEarlierSubmitOnFinalize[] =
    "this error comes from an earlier submit, refused by the background worker; the evaluator was not "
    "finalized: finalize again for the result of everything accepted";
inline constexpr const char kEarlierSubmit[] =
    "this error comes from an earlier submit, refused by the background worker";

// The faults of the background classes themselves, one class each way on
// all three: a call after a finalize, a shutdown or a result handed over
// (`text` "<class> has already been finalized"), and a worker that is gone
// (`text` the class's words for it) raise InvalidConfigError, as the
// instance class always has, "invalid config: <text>". In a forked child,
// which has the object but not its worker thread, the worker is gone and a
// note says why.
PyError finalized_error(const char* text);
PyError worker_lost_error(const char* text);
PyError forked_error(const char* text);
inline constexpr const char kForkedNote[] =
    "this process is a fork of the one that made the evaluator, and its worker thread stayed there: make a new "
    "evaluator in this process";

// A failure of a background call, with the note it is raised with (none
// for the call's own failures). A worker's refusals come as the first one's
// error and images, and the others after it.
template <class E>
struct CallFailure {
  E error;
  const char* note = nullptr;
  std::vector<std::int64_t> image_ids{};
  std::vector<background::Refusal<E>> others{};

  static CallFailure refused(std::vector<background::Refusal<E>> all, const char* note) {
    CallFailure f{std::move(all.front().error), note, std::move(all.front().image_ids), {}};
    all.erase(all.begin());
    f.others = std::move(all);
    return f;
  }
};

// The exception of refused updates (lock held): `first` raised with a note
// naming its images (an OutOfBudgetError's message names none), one note
// per other refusal (its images, its exception type and message) and
// `refused_image_ids`, every refused image in the order met, the first's
// included. A note names the first five images of a longer batch and its
// count. The call's own failures (no images, no others) pass unchanged.
PyError refused_updates_error(PyError first, const std::vector<std::int64_t>& first_images,
                              std::vector<std::pair<PyError, std::vector<std::int64_t>>> others);

template <class E, class ToPyErr>
PyError call_failure_to_pyerr(CallFailure<E> f, ToPyErr to_pyerr) {
  PyError first = to_pyerr(std::move(f.error));
  if (f.note != nullptr) first = std::move(first).noted(f.note);
  if (f.image_ids.empty() && f.others.empty()) return first;
  std::vector<std::pair<PyError, std::vector<std::int64_t>>> others;
  others.reserve(f.others.size());
  for (auto& r : f.others) others.emplace_back(to_pyerr(std::move(r.error)), std::move(r.image_ids));
  return refused_updates_error(std::move(first), f.image_ids, std::move(others));
}

// The test hooks hold a committed call here (a finalize just before its
// result leaves the native work, a submit just after its batch is queued),
// so that a signal lands between the commit and the return (a checkpoint
// past the commit cannot stop the call).
inline void committed_checkpoint() { (void)cancel_requested(); }

// Sends `msg` with back-pressure: blocking without a timeout, else waiting
// on the queue's condition until the deadline (a zero timeout tries once; a
// deadline past the clock's range is none). Queueing the message is the
// call's point of no return: a call stopped while it waits for room queues
// nothing (Cancelled). `depth` counts the message from before the send; a
// failed or stopped send takes it back. Lock released.
template <class M>
SendStatus send_leg(background::Sender<M>& tx, M& msg, std::optional<Span> timeout,
                    std::atomic<std::uint64_t>& depth) {
  depth.fetch_add(1, std::memory_order_relaxed);
  SendStatus s = SendStatus::Gone;
  struct TakeBack {
    std::atomic<std::uint64_t>& depth;
    const SendStatus& s;
    ~TakeBack() {
      if (s != SendStatus::Sent) depth.fetch_sub(1, std::memory_order_relaxed);
    }
  } take_back{depth, s};
  if (!timeout) {
    s = tx.send(msg, true);
  } else if (timeout->is_zero()) {
    s = tx.try_send(msg, true);
  } else if (const auto deadline = background::deadline_after(Clock::now(), *timeout)) {
    s = tx.send_until(msg, *deadline, true);
  } else {
    s = tx.send(msg, true);
  }
  if (s == SendStatus::Sent) committed_checkpoint();
  return s;
}

// The refusals the worker stored, if any. Taking them is the call's point
// of no return (they are raised once only): a stopped call leaves them
// stored.
template <class E>
std::optional<std::vector<background::Refusal<E>>> take_stored_error(background::ErrorSlot<E>& slot) {
  if (!slot.has_error()) return std::nullopt;
  commit_call();
  return slot.take_error();
}

// A finalize that committed and then raised before it could return its
// result (an interrupt that came after the commit, a warning turned into an
// error) keeps the result on the object, so that nothing submitted is lost
// to it: the next call of that finalize, with the same arguments, returns
// it; any other finalize is refused as after a finalize, with a note naming
// the call that returns it. `call` is that finalize as the user writes it,
// "finalize()" or "finalize_with_tables(per_image=True)". Lock held.
struct KeptResult {
  std::string call;
  PyRef value;
};

// The finalize `call` on an object that may keep a result: none when
// nothing is kept; the kept result, handed over, when it is `call`'s; else
// `finalized()` (the class's error for use after finalize) with the note.
template <class Finalized>
std::optional<PyResult<PyRef>> take_kept(std::optional<KeptResult>& kept, std::string_view call,
                                         Finalized finalized) {
  if (!kept) return std::nullopt;
  if (kept->call != call)
    return PyResult<PyRef>(err(with_note(finalized(), "the result of " + kept->call +
                                                          ", which raised before it could return it, is kept: call " +
                                                          kept->call + " again for it")));
  PyRef out = std::move(kept->value);
  kept.reset();
  return PyResult<PyRef>(std::move(out));
}

// Runs the signal handlers and the calls queued for the interpreter (lock
// held): what would otherwise run as the call returns.
PyStatus run_pending();

// The end of a finalize past its commit, `value` its result: the result is
// kept while `after()` (the finalize's warnings) runs and then the signal
// handlers and pending calls, which would otherwise run as the call returns
// and lose it. The first of them to raise is raised with the result kept;
// else the result is handed over. Lock held.
template <class After>
PyResult<PyRef> hand_over(std::optional<KeptResult>& kept, std::string call, PyRef value, After&& after) {
  kept.emplace(KeptResult{std::move(call), value});
  PyStatus s = after();
  if (s.ok()) s = run_pending();
  if (!s.ok()) return err(std::move(s).error());
  kept.reset();
  return value;
}

// Best effort: the queue is abandoned, so the worker drops what is queued
// unserved and ends once the update in hand is applied (twelve dropped
// evaluators otherwise keep their workers busy for 44 s and 2.5 GB), then
// up to `timeout` in 10 ms steps for the worker to end; a finished worker
// is joined, a late one detached. Lock released.
template <class M>
void shutdown_worker(background::Sender<M>& tx, background::WorkerThread handle, Span timeout) {
  tx.abandon();
  if (!handle) return;
  const auto deadline = background::deadline_after(Clock::now(), timeout);
  for (;;) {
    if (handle.finished()) {
      (void)handle.join();
      return;
    }
    if (deadline && Clock::now() >= *deadline) {
      handle.detach();
      return;
    }
    background::sleep_for(std::chrono::milliseconds(10));
  }
}

// Up to ten looks at the worker's report, at once and then after each 1 ms
// sleep with the lock released; `take()` (lock held) gives the report when
// there is one. An error text becomes the UserWarning "<cls> scheduling:
// <text>", whose raising (warnings as errors) is the result.
PyStatus wait_for_scheduling_report(const char* cls,
                                    const std::function<PyResult<std::optional<background::SchedulingReport>>()>& take);

}  // namespace tolmark::ffi::bg
