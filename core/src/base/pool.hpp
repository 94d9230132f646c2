// A work-stealing fork-join pool with a fixed number of named worker threads.
//
// Every evaluating stage builds its own pool and drops it at the end, which
// joins the threads: nothing outlives the stage. A thread waiting in `join`
// runs other queued tasks meanwhile, so nested fork-join cannot deadlock even
// on two threads. Exceptions thrown by tasks reach the joiner.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/base/asan.hpp"
#include "core/src/base/cancel.hpp"
#include "core/src/base/result.hpp"

namespace tolmark {

// One step of a spin-wait: tells the processor this thread only watches.
// The compiler's builtin, not <immintrin.h>: that header is some 40,000
// lines, parsed by every file that includes this one, for one instruction.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class ThreadPool;

// The most threads a pool starts. The work is CPU-bound, so workers past the
// processor count add only start-up time and memory: each one reserves
// address space (its stack, and on glibc a malloc arena of up to 64 MiB).
// The module's pool names stay whole in the 15 bytes Linux keeps up to
// here ("tolmark-job-999").
inline constexpr std::size_t kMaxPoolThreads = 1000;

// The stack of each worker. The workers' deepest paths (nested joins, the
// JSON reader's 128 levels, a PNG decode) use a few tens of KiB; glibc's
// default, the stack limit (8 MiB here), makes 64 workers reserve 512 MiB.
// The sanitizers' frames are several times larger.
#if defined(__SANITIZE_THREAD__)
#define TOLMARK_POOL_BIG_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLMARK_POOL_BIG_FRAMES 1
#endif
#endif
#if defined(TOLMARK_ASAN) || defined(TOLMARK_POOL_BIG_FRAMES)
inline constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;
#else
inline constexpr std::size_t kWorkerStackBytes = std::size_t{1} << 20;
#endif

// A failure to start the pool's threads. `thread_start()`: the system
// refused a thread (a limit on processes, threads or memory), not the count.
class PoolBuildError : public std::runtime_error {
 public:
  explicit PoolBuildError(const std::string& why, bool thread_start = false)
      : std::runtime_error(why), thread_start_(thread_start) {}
  bool thread_start() const noexcept { return thread_start_; }

 private:
  bool thread_start_;
};

// What the builders of the callers' pools add to the failure of a thread
// start: the count is what the caller can change.
inline constexpr const char* kThreadStartAdvice =
    "; the threads could not be started (a limit on processes or memory): try a smaller num_threads";

// The pool and index of the calling thread, when it is one of a pool's workers.
struct CurrentWorker {
  ThreadPool* pool;
  std::size_t index;
};
std::optional<CurrentWorker> current_worker();

namespace pool_detail {

// A unit of work whose storage belongs to whoever waits for it.
struct Job {
  virtual void execute() noexcept = 0;
  // Four bytes, so a caller outside the pool waits on a futex of its own:
  // the library parks a one-byte atomic on a table slot that other jobs'
  // completions share, and a caller waiting there is woken, and spins, on
  // about every sixteenth job of the stage, a ninth runnable thread taking a
  // worker's processor.
  // kRunning, then kFinished (the results visible, the wake-up in flight),
  // then kReleased once the runner no longer touches the job: its owner
  // may end the job's storage only then, as the wake-up still names it.
  static constexpr std::uint32_t kRunning = 0, kFinished = 1, kReleased = 2;
  std::atomic<std::uint32_t> done{kRunning};
  bool released() const { return done.load(std::memory_order_acquire) == kReleased; }
  std::exception_ptr error;
  // The call the job works for: that of the thread that made it, installed
  // on whichever thread runs it.
  CancelToken* const cancel = current_cancel_token();

 protected:
  ~Job() = default;
};

template <class F>
struct FnJob final : Job {
  explicit FnJob(F& f) : fn(f) {}
  void execute() noexcept override {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
  F& fn;
};

}  // namespace pool_detail

class ThreadPool {
 public:
  using NameFn = std::function<std::string(std::size_t)>;

  // Starts exactly `n` (1 to kMaxPoolThreads) workers, each on a stack of
  // kWorkerStackBytes; worker i is named `name(i)`, cut to the 15 bytes
  // Linux keeps, and runs `on_start` (when set) once before its first job.
  // Throws PoolBuildError if a thread cannot start (the ones already started
  // are joined first). A thread's thread-local storage comes with its stack,
  // so a thread that starts can work.
  ThreadPool(std::size_t n, NameFn name, std::function<void()> on_start = {});
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t num_threads() const { return workers_.size(); }

  // Tells the workers to leave once they are out of work; the destructor
  // still joins them.
  void stop();

  // Runs `f` on a worker of this pool and blocks until it returns; a call
  // from one of this pool's workers runs `f` in place.
  template <class F>
  auto install(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_this_pool()) return f();
    if constexpr (std::is_void_v<R>) {
      auto g = [&] { f(); };
      run_outside(g);
    } else {
      std::optional<R> out;
      auto g = [&] { out.emplace(f()); };
      run_outside(g);
      return std::move(*out);
    }
  }

  // Runs `f` on a worker of this pool while the caller goes on (the
  // semantic ingest copies the next label maps, which it may read only with
  // the interpreter lock held, while the pool counts the last ones).
  // wait() returns once `f` returned and rethrows what it threw; the
  // destructor waits when nobody did. `f` must outlive the handle.
  template <class F>
  class Background {
   public:
    Background(ThreadPool& pool, F& f) : job_(f) { pool.inject(&job_); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { finish(); }
    void wait() {
      finish();
      if (job_.error) std::rethrow_exception(std::exchange(job_.error, nullptr));
    }

   private:
    void finish() noexcept {
      if (waited_) return;
      job_.done.wait(pool_detail::Job::kRunning, std::memory_order_acquire);
      while (!job_.released()) cpu_relax();
      waited_ = true;
    }
    pool_detail::FnJob<F> job_;
    bool waited_ = false;
  };

  // Runs `a` and `b`, possibly at once; returns when both finished. If either
  // threw, the first exception (a's before b's) is rethrown after both ended.
  template <class A, class B>
  void join(A&& a, B&& b) {
    if (!on_this_pool()) {
      install([&] { join(a, b); });
      return;
    }
    pool_detail::FnJob<std::remove_reference_t<B>> jb(b);
    push_local(&jb);
    std::exception_ptr ea;
    try {
      a();
    } catch (...) {
      ea = std::current_exception();
    }
    if (!take_back_local(&jb)) {
      wait_helping(jb);
    } else {
      jb.execute();
    }
    if (ea) std::rethrow_exception(ea);
    if (jb.error) std::rethrow_exception(jb.error);
  }

 private:
  struct Worker;
  struct Start;
  static void* worker_entry(void* start) noexcept;
  void fail_build(std::size_t started, const std::string& why);
  bool on_this_pool() const;
  void run_outside(auto& f) {
    pool_detail::FnJob<std::remove_reference_t<decltype(f)>> job(f);
    inject(&job);
    job.done.wait(pool_detail::Job::kRunning, std::memory_order_acquire);
    // The runner's wake-up call is a few microseconds at most.
    while (!job.released()) cpu_relax();
    if (job.error) std::rethrow_exception(job.error);
  }
  void inject(pool_detail::Job* job);
  void push_local(pool_detail::Job* job);
  bool take_back_local(pool_detail::Job* job);
  void wait_helping(pool_detail::Job& job);
  pool_detail::Job* find_job(std::size_t self);
  void run_job(pool_detail::Job* job);
  void worker_main(std::size_t index);
  void announce_work();
  void announce_done();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex inject_mu_;
  std::deque<pool_detail::Job*> injected_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;  // idle workers: new work or the end
  std::condition_variable join_cv_;   // joiners: new work or a finished job
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::size_t> sleepers_{0};       // threads waiting on sleep_cv_
  std::atomic<std::size_t> join_sleepers_{0};  // threads waiting on join_cv_
  bool stop_ = false;
};

// Tells `pool`'s workers to leave and joins them on a thread of its own, so
// the caller does not wait for them to exit: at the end of an eight-thread
// accumulation, waking workers asleep on idle processors of a virtual
// machine and their exits take 2-3 ms. Joins here when no thread can be
// started. The pool must be idle.
void drop_pool(std::unique_ptr<ThreadPool> pool) noexcept;

// ---------------------------------------------------------------------------
// Data-parallel helpers. A null pool runs everything on the calling thread.

namespace pool_detail {
inline std::size_t piece_size(const ThreadPool* pool, std::size_t n, std::size_t min_piece) {
  std::size_t piece = std::max<std::size_t>(min_piece, 1);
  if (pool != nullptr) {
    // Enough pieces for stealing to even out uneven work.
    std::size_t target = pool->num_threads() * 8;
    piece = std::max(piece, (n + target - 1) / target);
  }
  return piece;
}

template <class F>
void split(ThreadPool* pool, std::size_t lo, std::size_t hi, std::size_t piece, F& fn) {
  if (hi - lo <= piece) {
    throw_if_cancelled();
    fn(lo, hi);
    return;
  }
  std::size_t pieces = (hi - lo + piece - 1) / piece;
  std::size_t mid = lo + (pieces / 2) * piece;
  pool->join([&] { split(pool, lo, mid, piece, fn); }, [&] { split(pool, mid, hi, piece, fn); });
}
}  // namespace pool_detail

// Calls fn(lo, hi) over consecutive pieces of [begin, end), each at least
// `min_piece` long except the last. Throws Cancelled before a piece once the
// call's token is set.
template <class F>
void parallel_for(ThreadPool* pool, std::size_t begin, std::size_t end, std::size_t min_piece,
                  F&& fn) {
  if (end <= begin) return;
  std::size_t piece = pool_detail::piece_size(pool, end - begin, min_piece);
  if (pool == nullptr || pool->num_threads() < 2 || end - begin <= piece) {
    for (std::size_t lo = begin; lo < end; lo += piece) {
      throw_if_cancelled();
      fn(lo, std::min(end, lo + piece));
    }
    return;
  }
  pool->install([&] { pool_detail::split(pool, begin, end, piece, fn); });
}

// Like parallel_for, with a fresh state `init()` per piece: fn(state, lo, hi).
template <class Init, class F>
void parallel_for_init(ThreadPool* pool, std::size_t begin, std::size_t end, std::size_t min_piece,
                       Init&& init, F&& fn) {
  parallel_for(pool, begin, end, min_piece, [&](std::size_t lo, std::size_t hi) {
    auto state = init();
    fn(state, lo, hi);
  });
}

// out[i] = fn(i) for i in [0, n), collected in index order.
template <class F>
auto parallel_map(ThreadPool* pool, std::size_t n, std::size_t min_piece, F&& fn)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(n);
  parallel_for(pool, 0, n, min_piece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) slots[i].emplace(fn(i));
  });
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// out[i] = fn(i).value() for i in [0, n), where fn returns Result<T, E>.
// Stops scheduling new work after a failure and reports the failure of the
// lowest index, so the outcome never depends on the worker count.
template <class F>
auto try_parallel_map(ThreadPool* pool, std::size_t n, std::size_t min_piece, F&& fn) {
  using RT = std::invoke_result_t<F&, std::size_t>;
  using T = std::decay_t<decltype(std::declval<RT&>().value())>;
  using E = std::decay_t<decltype(std::declval<RT&>().error())>;
  std::vector<std::optional<T>> slots(n);
  std::atomic<std::size_t> first_bad{n};
  std::vector<std::optional<E>> errors(n == 0 ? 0 : 1);
  std::mutex err_mu;
  parallel_for(pool, 0, n, min_piece, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (i > first_bad.load(std::memory_order_relaxed)) return;
      RT r = fn(i);
      if (!r.ok()) {
        std::lock_guard<std::mutex> g(err_mu);
        if (i < first_bad.load(std::memory_order_relaxed)) {
          first_bad.store(i, std::memory_order_relaxed);
          errors[0].emplace(std::move(r).error());
        }
        return;
      }
      slots[i].emplace(std::move(r).value());
    }
  });
  using Out = Result<std::vector<T>, E>;
  if (first_bad.load() < n) return Out(err(std::move(*errors[0])));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return Out(std::move(out));
}

// A builder of per-call pools: the pool of n threads, or the failure text.
using PoolBuilder = std::function<Result<std::unique_ptr<ThreadPool>, std::string>(std::size_t)>;

// The failure policy of a stage that may do without its pool: a pool that
// cannot be built is dropped, text and all, and the stage runs on the
// calling thread.
struct RunHereWithoutPool {};

// Runs one stage of a call: `stage(pool)` inside a pool of `workers` threads
// that `build` makes for the stage and that is dropped when it ends, or
// `stage(nullptr)` on the calling thread for fewer than 2 workers (0 is the
// sequential path; a count of 1 gains nothing from a pool). When the pool cannot
// be built, `on_failure(text)` is the stage's result and the stage does not
// run, or, with RunHereWithoutPool, the stage runs on the calling thread.
template <class Build, class Stage, class OnFailure = RunHereWithoutPool>
auto on_stage_pool(std::size_t workers, const Build& build, Stage&& stage, OnFailure&& on_failure = {})
    -> std::invoke_result_t<Stage&, ThreadPool*> {
  if (workers >= 2) {
    auto built = build(workers);
    if (built.ok() && built.value() != nullptr) {
      struct Dropped {
        std::unique_ptr<ThreadPool> pool;
        ~Dropped() { drop_pool(std::move(pool)); }
      } owned{std::move(built).value()};
      ThreadPool* pool = owned.pool.get();
      return pool->install([&] { return stage(pool); });
    }
    if constexpr (!std::is_same_v<std::decay_t<OnFailure>, RunHereWithoutPool>)
      return on_failure(built.ok() ? std::string("no pool was built") : std::move(built).error());
  }
  return stage(static_cast<ThreadPool*>(nullptr));
}

}  // namespace tolmark
