#include "ffi/src/lib/interrupt.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "core/src/base/cancel.hpp"

namespace tolmark::ffi::interrupt_detail {
namespace {

// How long a Ctrl-C may wait before the handlers run: short enough to feel
// at once, long enough that the slices cost nothing (a wake-up and a
// lock round trip each).
constexpr auto kSlice = std::chrono::milliseconds(20);
// The stack of the runner: the size of the main thread's, on which the work
// would otherwise run (8 MiB by default).
constexpr std::size_t kRunnerStackBytes = std::size_t{8} << 20;

bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

struct Call {
  Thunk thunk = nullptr;
  void* work = nullptr;
  CancelToken token;
  bool done = false;  // under the runner's lock
  bool stopped = false;
  std::exception_ptr error;
};

void run_call(Call& c) noexcept {
  CancelScope scope(&c.token);
  try {
    c.thunk(c.work);
  } catch (const Cancelled&) {
    c.stopped = true;
  } catch (...) {
    c.error = std::current_exception();
  }
}

// The thread that runs the main thread's calls, kept from call to call: a
// thread started for each call costs a 1 ms evaluation 0.6 ms more (its
// start, and fresh memory for its allocations every time). Never
// destroyed, as it may still wait while the process exits; a child made by
// fork() starts a fresh one on its first call.
struct Runner {
  std::mutex mu;
  std::condition_variable wake;  // a call for the runner
  std::condition_variable done;  // a call finished
  Call* call = nullptr;          // the one running or about to run
  // Main thread, interpreter lock held: the call being waited for, whose
  // wait may run a signal handler that calls in again.
  Call* current = nullptr;
  pthread_t thread{};
  // The CPUs the runner was last set to run on (main thread, lock held).
  cpu_set_t affinity{};
  bool affinity_known = false;
};

void* runner_main(void* arg) noexcept {
  auto* r = static_cast<Runner*>(arg);
  pthread_setname_np(pthread_self(), "tolmark-call");
  std::unique_lock<std::mutex> lk(r->mu);
  for (;;) {
    r->wake.wait(lk, [&] { return r->call != nullptr; });
    Call* c = r->call;
    lk.unlock();
    run_call(*c);
    lk.lock();
    c->done = true;
    r->call = nullptr;
    r->done.notify_all();
  }
}

bool start_runner(Runner* r) {
  // The signals a user sends go to the interpreter's threads, never to the
  // runner or the pools it builds (which inherit its mask): a read of the
  // work is not cut short by them.
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH})
    sigaddset(&blocked, s);
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kRunnerStackBytes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = pthread_create(&r->thread, &attr, &runner_main, r);
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return rc == 0;
}

std::atomic<Runner*> g_runner{nullptr};
void forget_runner_in_child() { g_runner.store(nullptr, std::memory_order_relaxed); }

// The runner, started on first use; null when no thread can be started.
// Main thread, lock held: no two callers race here.
Runner* runner() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &forget_runner_in_child);
    return true;
  }();
  (void)registered;
  Runner* r = g_runner.load(std::memory_order_relaxed);
  if (r != nullptr) return r;
  r = new Runner;
  if (!start_runner(r)) {
    delete r;
    return nullptr;
  }
  g_runner.store(r, std::memory_order_relaxed);
  return r;
}

// The work runs on the CPUs its caller may run on, as it would on the
// caller's own thread: a caller pinned to one CPU keeps its work, and the
// pools that work builds, there, even when pinned after the runner started.
// One system call when nothing changed.
void follow_affinity(Runner& r) {
  cpu_set_t now;
  CPU_ZERO(&now);
  if (sched_getaffinity(0, sizeof(now), &now) != 0) return;  // past 1024 CPUs: left as it is
  if (r.affinity_known && CPU_EQUAL(&now, &r.affinity)) return;
  if (pthread_setaffinity_np(r.thread, sizeof(now), &now) == 0) {
    r.affinity = now;
    r.affinity_known = true;
  }
}

// Waits, lock released, for the call to finish: one slice, or to the end
// when `whole`; true once finished.
bool wait_for(Runner& r, Call& c, bool whole) {
  ReleaseLock unlocked;
  std::unique_lock<std::mutex> lk(r.mu);
  if (whole) {
    r.done.wait(lk, [&] { return c.done; });
    return true;
  }
  return r.done.wait_for(lk, kSlice, [&] { return c.done; });
}

// A pending call that raises the exception it was given in the main
// thread's running code, as a signal handler's exception is raised.
// Main thread: the token of the call whose wait is running the signal
// handlers, for the duration.
thread_local CancelToken* tl_checking = nullptr;

int raise_later(void* arg) {
  PyObject* exc = static_cast<PyObject*>(arg);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return -1;
}

}  // namespace

void handler_waits() noexcept {
  if (tl_checking != nullptr) tl_checking->let_commit_through();
}

PyStatus run_unlocked(Thunk thunk, void* work) {
  // A signal that came before the call: nothing is done.
  if (PyErr_CheckSignals() != 0) return err(PyError::fetch());
  Runner* r = on_main_thread() ? runner() : nullptr;
  if (r == nullptr || r->current != nullptr) {
    // No signal reaches this thread's handlers, no thread is to be had, or
    // a signal handler run by the wait of another call called in: the work
    // runs here, to its end.
    ReleaseLock unlocked;
    thunk(work);
    return Unit{};
  }

  follow_affinity(*r);
  Call c;
  c.thunk = thunk;
  c.work = work;
  r->current = &c;
  {
    std::lock_guard<std::mutex> g(r->mu);
    r->call = &c;
  }
  r->wake.notify_one();
  // The handlers' exception that stopped the work, or that came once the
  // work had committed (raised after the call's own outcome).
  std::optional<PyError> stopped_by, after;
  while (!wait_for(*r, c, false)) {
    if (!c.token.begin_check()) continue;  // committed: the signals wait for the end
    tl_checking = &c.token;
    const bool raised = PyErr_CheckSignals() != 0;
    tl_checking = nullptr;
    std::optional<PyError> e;
    if (raised) e.emplace(PyError::fetch());
    const bool took = c.token.end_check(raised);
    if (!raised) continue;
    if (took) {
      stopped_by = std::move(e);
      wait_for(*r, c, true);
      break;
    }
    after = std::move(e);
  }
  r->current = nullptr;
  if (stopped_by) {
    // Whatever the work built is thrown away, and what it changed on the
    // way undone.
    {
      ReleaseLock unlocked;
      c.token.end(true);
    }
    return err(std::move(*stopped_by));
  }
  c.token.end(false);
  if (after) {
    PyObject* exc = after->exception();
    Py_INCREF(exc);
    if (Py_AddPendingCall(&raise_later, exc) != 0) Py_DECREF(exc);
  }
  if (c.stopped) throw Panic("native work stopped without an interrupt");
  if (c.error) std::rethrow_exception(c.error);
  return Unit{};
}

}  // namespace tolmark::ffi::interrupt_detail

namespace tolmark::ffi {

PyResult<PyRef> bytes_of_blob(std::vector<std::uint8_t>&& blob) {
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  std::vector<std::uint8_t> held = std::move(blob);
  const std::size_t n = held.size();
  if (n <= kPiece) return new_bytes(held.data(), n);
  // Fresh pages, not yet touched: the allocation itself is quick.
  TOLMARK_ASSIGN_OR_RETURN(PyRef out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))));
  char* to = PyBytes_AsString(out.get());
  auto copy = [&] {
    for_each_piece(n, kPiece, [&](std::size_t at, std::size_t k) { std::memcpy(to + at, held.data() + at, k); });
    std::vector<std::uint8_t>().swap(held);
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(copy));
  return out;
}

}  // namespace tolmark::ffi
