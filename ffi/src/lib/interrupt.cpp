#include "ffi/src/lib/interrupt.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/src/base/cancel.hpp"

namespace tolmark::ffi::interrupt_detail {
namespace {

// How long a Ctrl-C may wait before the handlers run: short enough to feel
// at once, long enough that the slices cost nothing (a wake-up and a
// lock round trip each).
constexpr auto kSlice = std::chrono::milliseconds(20);
// The stack of a helper: the main thread's, which the work ran on before
// (8 MiB by default).
constexpr std::size_t kHelperStackBytes = std::size_t{8} << 20;

bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

struct Call {
  Thunk thunk = nullptr;
  void* work = nullptr;
  CancelToken token;
  bool done = false;  // under the runner's lock
  std::exception_ptr error;
};

void run_call(Call& c) noexcept {
  CancelScope scope(&c.token);
  try {
    c.thunk(c.work);
  } catch (const Cancelled&) {
    // Stopped on request: the caller returns the interrupt.
  } catch (...) {
    c.error = std::current_exception();
  }
}

// The thread that runs the main thread's calls, kept from call to call: a
// thread started for each call cost a 1 ms evaluation 0.6 ms more (its
// start, and fresh memory for its allocations every time). Never
// destroyed, as it may still wait while the process exits; a child made by
// fork() starts a fresh one on its first call.
struct Runner {
  std::mutex mu;
  std::condition_variable wake;  // a call for the runner
  std::condition_variable done;  // a call finished
  Call* call = nullptr;          // the one running or about to run
  bool busy = false;             // taken by a caller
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
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  int rc = pthread_attr_setstacksize(&attr, kHelperStackBytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &attr, &runner_main, r);
  pthread_attr_destroy(&attr);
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

// Waits, lock released, for `finished()` under `mu`: one slice, or to the
// end when `whole`; true once finished.
template <class Finished>
bool wait_for(std::mutex& mu, std::condition_variable& cv, bool whole, Finished finished) {
  ReleaseLock unlocked;
  std::unique_lock<std::mutex> lk(mu);
  if (whole) {
    cv.wait(lk, finished);
    return true;
  }
  return cv.wait_for(lk, kSlice, finished);
}

// Waits in slices, running the signal handlers between them; on the first
// that raises, sets the call's token and waits for the work to stop. True
// when interrupted.
template <class Finished>
bool wait_interruptibly(Call& c, std::mutex& mu, std::condition_variable& cv, Finished finished) {
  while (!wait_for(mu, cv, false, finished)) {
    if (PyErr_CheckSignals() != 0) {
      c.token.request();
      wait_for(mu, cv, true, finished);
      return true;
    }
  }
  return false;
}

}  // namespace

PyStatus run_unlocked(Thunk thunk, void* work) {
  Call c;
  c.thunk = thunk;
  c.work = work;
  bool interrupted = false;
  Runner* r = on_main_thread() ? runner() : nullptr;
  if (r != nullptr && !r->busy) {
    r->busy = true;
    {
      std::lock_guard<std::mutex> g(r->mu);
      r->call = &c;
    }
    r->wake.notify_one();
    interrupted = wait_interruptibly(c, r->mu, r->done, [&] { return c.done; });
    r->busy = false;
  } else {
    // No signal reaches this thread's handlers, no thread is to be had, or
    // the runner is busy with the call whose wait ran the signal handler
    // that made this one: the work runs here, to its end.
    ReleaseLock unlocked;
    thunk(work);
    return Unit{};
  }
  if (interrupted) return err(PyError::fetch());
  if (c.error) std::rethrow_exception(c.error);
  return Unit{};
}

}  // namespace tolmark::ffi::interrupt_detail
