#include "core/src/base/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tolmark {

struct ThreadPool::Worker {
  std::mutex mu;
  std::deque<pool_detail::Job*> deque;  // owner pushes and pops at the back; thieves take the front
  pthread_t thread{};
  bool started = false;
};

// What a new worker starts with; the worker owns it.
struct ThreadPool::Start {
  ThreadPool* pool;
  std::size_t index;
  std::string label;
  std::function<void()> on_start;
  int cpu;
  cpu_set_t allowed;
};

namespace {
thread_local ThreadPool* tl_pool = nullptr;
thread_local std::size_t tl_index = 0;

// How long an idle thread watches for work before it sleeps: tens of
// microseconds, about what waking a sleeping thread costs (more on a
// virtual machine), so the short steps of a parallel stage find their
// workers awake.
constexpr unsigned kSpinRounds = 1024;

// Spins until `ready()` or the rounds run out; true when ready.
template <class F>
bool spin_until(F&& ready) {
  for (unsigned i = 0; i < kSpinRounds; ++i) {
    if (ready()) return true;
    cpu_relax();
  }
  return ready();
}
// The CPUs the calling thread may run on, ascending; empty when unknown.
std::vector<int> allowed_cpus(cpu_set_t& set) {
  std::vector<int> out;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Starts `entry(arg)` on a new thread with a stack of kWorkerStackBytes,
// detached or not; 0 or the error number.
int start_thread(void* (*entry)(void*), void* arg, bool detached, pthread_t* out) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_create(out, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

// Moves the calling thread onto `cpu`, then gives it back the whole of
// `allowed`: it starts there, and the scheduler moves it later as it would
// any thread. Otherwise the scheduler often places a pool's new threads two
// or three to a CPU while others stay idle, for 20 ms and more at the start
// of a stage (three stages of a call each start eight).
void start_on(int cpu, const cpu_set_t& allowed) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
  (void)pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
}
}  // namespace

std::optional<CurrentWorker> current_worker() {
  if (tl_pool == nullptr) return std::nullopt;
  return CurrentWorker{tl_pool, tl_index};
}

void* ThreadPool::worker_entry(void* arg) noexcept {
  auto* start = static_cast<Start*>(arg);
  ThreadPool* pool = start->pool;
  if (start->cpu >= 0) start_on(start->cpu, start->allowed);
  if (!start->label.empty()) pthread_setname_np(pthread_self(), start->label.c_str());
  if (start->on_start) {
    try {
      start->on_start();
    } catch (...) {
      // A start hook's failure leaves the worker as it is.
    }
  }
  const std::size_t index = start->index;
  delete start;
  pool->worker_main(index);
  return nullptr;
}

void ThreadPool::fail_build(std::size_t started, const std::string& why) {
  {
    std::lock_guard<std::mutex> g(sleep_mu_);
    stop_ = true;
  }
  sleep_cv_.notify_all();
  for (std::size_t i = 0; i < started; ++i) pthread_join(workers_[i]->thread, nullptr);
  throw PoolBuildError(why, true);
}

ThreadPool::ThreadPool(std::size_t n, NameFn name, std::function<void()> on_start) {
  if (n == 0) throw PoolBuildError("a pool needs at least one thread");
  if (n > kMaxPoolThreads)
    throw PoolBuildError("a pool holds at most " + std::to_string(kMaxPoolThreads) + " threads");
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  // Each worker starts on a CPU of its own when the caller's set has one
  // for each.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const std::vector<int> cpus = n >= 2 ? allowed_cpus(allowed) : std::vector<int>();
  const bool place = cpus.size() >= n;
  const auto of_n = [n](std::size_t i) { return std::to_string(i) + " of " + std::to_string(n); };
  std::size_t started = 0;
  for (; started < n; ++started) {
    std::string why;
    try {
      std::string label = name ? name(started) : std::string();
      if (label.size() > 15) label.resize(15);
      auto start = std::make_unique<Start>(
          Start{this, started, std::move(label), on_start, place ? cpus[started] : -1, allowed});
      const int rc = start_thread(&ThreadPool::worker_entry, start.get(), false, &workers_[started]->thread);
      if (rc == 0) {
        workers_[started]->started = true;
        (void)start.release();
        continue;
      }
      why = "failed to start worker thread " + of_n(started) + ": " + std::strerror(rc);
    } catch (const std::exception& e) {
      why = std::string("failed to start worker thread ") + of_n(started) + ": " + e.what();
    }
    fail_build(started, why);
  }
}

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> g(sleep_mu_);
    stop_ = true;
  }
  sleep_cv_.notify_all();
}

ThreadPool::~ThreadPool() {
  stop();
  for (auto& w : workers_)
    if (w->started) pthread_join(w->thread, nullptr);
}

namespace {
void* delete_pool(void* pool) noexcept {
  delete static_cast<ThreadPool*>(pool);
  return nullptr;
}
}  // namespace

void drop_pool(std::unique_ptr<ThreadPool> pool) noexcept {
  if (pool == nullptr) return;
  pool->stop();
  pthread_t joiner;
  // No thread to be had: joined here, as the pool goes.
  if (start_thread(&delete_pool, pool.get(), true, &joiner) == 0) (void)pool.release();
}

bool ThreadPool::on_this_pool() const { return tl_pool == this; }

// A pushed job needs one more thread awake, an idle one before a joiner;
// a finished job concerns only the joiners, each of which checks its own.
// Waking every sleeper on both would wake the idle workers of an
// accumulation after every finished piece to find nothing and sleep again.
void ThreadPool::announce_work() {
  // Sequentially consistent with a sleeper's count and check: either it sees
  // this event, or this sees it counted and wakes it.
  events_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) {
    // Taking the lock orders this wake-up after any sleeper's last check.
    { std::lock_guard<std::mutex> g(sleep_mu_); }
    sleep_cv_.notify_one();
    return;
  }
  if (join_sleepers_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard<std::mutex> g(sleep_mu_); }
  join_cv_.notify_one();
}

void ThreadPool::announce_done() {
  events_.fetch_add(1, std::memory_order_seq_cst);
  if (join_sleepers_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard<std::mutex> g(sleep_mu_); }
  join_cv_.notify_all();
}

void ThreadPool::inject(pool_detail::Job* job) {
  {
    std::lock_guard<std::mutex> g(inject_mu_);
    injected_.push_back(job);
  }
  queued_.fetch_add(1, std::memory_order_release);
  announce_work();
}

void ThreadPool::push_local(pool_detail::Job* job) {
  Worker& w = *workers_[tl_index];
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.deque.push_back(job);
  }
  queued_.fetch_add(1, std::memory_order_release);
  announce_work();
}

bool ThreadPool::take_back_local(pool_detail::Job* job) {
  Worker& w = *workers_[tl_index];
  std::lock_guard<std::mutex> g(w.mu);
  if (!w.deque.empty() && w.deque.back() == job) {
    w.deque.pop_back();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

pool_detail::Job* ThreadPool::find_job(std::size_t self) {
  if (queued_.load(std::memory_order_acquire) == 0) return nullptr;
  {
    Worker& w = *workers_[self];
    std::lock_guard<std::mutex> g(w.mu);
    if (!w.deque.empty()) {
      auto* j = w.deque.back();
      w.deque.pop_back();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      return j;
    }
  }
  const std::size_t n = workers_.size();
  for (std::size_t k = 1; k < n; ++k) {
    Worker& v = *workers_[(self + k) % n];
    std::lock_guard<std::mutex> g(v.mu);
    if (!v.deque.empty()) {
      auto* j = v.deque.front();
      v.deque.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      return j;
    }
  }
  std::lock_guard<std::mutex> g(inject_mu_);
  if (!injected_.empty()) {
    auto* j = injected_.front();
    injected_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return j;
  }
  return nullptr;
}

void ThreadPool::run_job(pool_detail::Job* job) {
  {
    CancelScope scope(job->cancel);
    job->execute();
  }
  job->done.store(pool_detail::Job::kFinished, std::memory_order_release);
  job->done.notify_all();
  job->done.store(pool_detail::Job::kReleased, std::memory_order_release);
  announce_done();
}

void ThreadPool::wait_helping(pool_detail::Job& job) {
  while (!job.released()) {
    if (auto* other = find_job(tl_index)) {
      run_job(other);
      continue;
    }
    if (spin_until([&] {
          return job.released() || queued_.load(std::memory_order_acquire) > 0;
        }))
      continue;
    std::unique_lock<std::mutex> lk(sleep_mu_);
    std::uint64_t seen = events_.load(std::memory_order_acquire);
    join_sleepers_.fetch_add(1, std::memory_order_seq_cst);
    join_cv_.wait_for(lk, std::chrono::milliseconds(5), [&] {
      return job.done.load(std::memory_order_seq_cst) == pool_detail::Job::kReleased ||
             queued_.load(std::memory_order_seq_cst) > 0 ||
             events_.load(std::memory_order_seq_cst) != seen;
    });
    join_sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void ThreadPool::worker_main(std::size_t index) {
  tl_pool = this;
  tl_index = index;
  for (;;) {
    if (auto* job = find_job(index)) {
      run_job(job);
      continue;
    }
    if (spin_until([&] { return queued_.load(std::memory_order_acquire) > 0; })) continue;
    std::unique_lock<std::mutex> lk(sleep_mu_);
    if (stop_) break;
    if (queued_.load(std::memory_order_acquire) > 0) continue;
    std::uint64_t seen = events_.load(std::memory_order_acquire);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    sleep_cv_.wait(lk, [&] {
      return stop_ || queued_.load(std::memory_order_seq_cst) > 0 ||
             events_.load(std::memory_order_seq_cst) != seen;
    });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (stop_ && queued_.load(std::memory_order_acquire) == 0) break;
  }
  tl_pool = nullptr;
}

}  // namespace tolmark
