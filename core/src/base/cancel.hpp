// Stopping a call's native work early when its caller asks (Ctrl-C).
//
// The entry that runs the work owns a `CancelToken` and installs it on the
// thread that runs the work (`CancelScope`); every pool job carries the
// token of the thread that made it and installs it on the worker that runs
// it. Long loops call `throw_if_cancelled()` at their boundaries (a cell, an
// image, a piece of a parallel loop) and long waits wait through
// `wait_cancellable`: once the token is set, they throw `Cancelled`, which
// unwinds the work to the entry, which throws whatever was built away.
// Unwinding, not an early return, so that a stopped loop never leaves
// slots unfilled for a later pass to read.
//
// A call that changes what outlives it (a queue, an evaluator) does so past
// one point, `commit_call()`: before it the call may still be stopped and
// must have changed nothing; from it on the call runs to its end and the
// interrupt, if one comes, is raised after it. Shared state that the work
// fills on the way (a cache of the ground truth) registers an undo with
// `at_call_end`, run when the call is reported stopped.
//
// Without a token (every thread that no interruptible entry started) a
// checkpoint is one thread-local load.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

namespace tolmark {

// Thrown at a checkpoint once the running call's token is set. Not a
// std::exception, so that no handler turns it into an error message.
struct Cancelled {};

// How often a cancellable wait looks at its token.
inline constexpr std::chrono::milliseconds kCancelPoll{10};

class CancelToken {
 public:
  CancelToken() noexcept;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  ~CancelToken();

  // Stops the work at its next checkpoint, unless it already committed.
  // True when the stop took effect.
  bool request() noexcept;
  bool requested() const noexcept { return flag_.load(std::memory_order_acquire); }
  // Unique in the process for its lifetime and after: what shared state
  // tags its call's changes with.
  std::uint64_t id() const noexcept { return id_; }

  // The work's point of no return: true when it may go on (no stop can
  // take effect any more), false when it was stopped first. Waits while
  // the deciding thread runs its signal handlers (`begin_check`).
  bool commit() noexcept;
  bool committed() const noexcept;

  // For the thread that decides whether to stop the work: between the two
  // calls a commit waits, so that the decision and the commit never cross.
  // begin_check is false once the work committed (nothing to decide).
  // end_check(stop) requests the stop when asked to and returns whether it
  // took effect.
  bool begin_check() noexcept;
  bool end_check(bool stop) noexcept;
  // A commit waiting on a check goes through (the check runs code that may
  // need what the work holds).
  void let_commit_through() noexcept;

  // Registers `f`, called once when the call ends: with true when the call
  // is reported stopped (undo what it changed), false otherwise.
  void at_end(std::function<void(bool stopped)> f);
  // Runs what was registered, newest first.
  void end(bool stopped) noexcept;

 private:
  enum class Phase { Running, Checking, Stopped, Committed };
  std::atomic<bool> flag_{false};
  const std::uint64_t id_;
  mutable std::mutex mu_;
  std::condition_variable decided_;
  Phase phase_ = Phase::Running;
  bool let_through_ = false;
  std::vector<std::function<void(bool)>> at_end_;
};

namespace cancel_detail {
inline constinit thread_local CancelToken* tl_token = nullptr;
// Checkpoints passed under a token that let the work go on, for tests that
// interrupt a call part way.
inline std::atomic<std::uint64_t> checkpoints{0};
// For the test hooks alone, which hold calls at a known point: while set
// (kHoldAll), every checkpoint of a call's thread before its commit or of
// a holdable thread (a background worker) waits, the former until its call
// is stopped; with kHoldWorkers only the latter; with kHoldCommitted only
// the threads of a call past its commit, which nothing stops, until the
// hold ends (`holds`); `holding` counts the threads that wait.
// Other threads (the interpreter's, with its lock held, and the helpers
// they start) are never held. While `hold_after` is above 0 a checkpoint
// that would wait takes one from it and goes on instead, so that the hold
// meets a call part way through a loop.
inline constexpr int kHoldAll = 1;
inline constexpr int kHoldWorkers = 2;
inline constexpr int kHoldCommitted = 3;
inline std::atomic<int> hold{0};
inline std::atomic<std::int64_t> hold_after{0};
inline constinit thread_local bool tl_holdable = false;
inline std::atomic<std::uint64_t> holding{0};
void wait_while_held() noexcept;
bool holds(int h) noexcept;
// The cancellable waits under way, for the same tests (a submit that waits
// for room in a full queue).
inline std::atomic<std::uint64_t> waiting{0};
struct Waiting {
  Waiting() noexcept { waiting.fetch_add(1, std::memory_order_acq_rel); }
  ~Waiting() { waiting.fetch_sub(1, std::memory_order_acq_rel); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};
}  // namespace cancel_detail

// The token of the call this thread works for, or null.
inline CancelToken* current_cancel_token() noexcept { return cancel_detail::tl_token; }

// Installs `token` on this thread for its lifetime (null: none).
class CancelScope {
 public:
  explicit CancelScope(CancelToken* token) noexcept : saved_(cancel_detail::tl_token) {
    cancel_detail::tl_token = token;
  }
  ~CancelScope() { cancel_detail::tl_token = saved_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* saved_;
};

// True when this thread works for a call whose token is set.
inline bool cancel_requested() noexcept {
  if (const int h = cancel_detail::hold.load(std::memory_order_relaxed)) [[unlikely]]
    if (cancel_detail::holds(h)) cancel_detail::wait_while_held();
  const CancelToken* t = cancel_detail::tl_token;
  if (t == nullptr) return false;
  if (t->requested()) return true;
  cancel_detail::checkpoints.fetch_add(1, std::memory_order_relaxed);
  return false;
}

inline void throw_if_cancelled() {
  if (cancel_requested()) throw Cancelled{};
}

// Looks for a stop once every `every` units of work spent, so that a loop
// of short steps (a row, a detection) pays a subtraction a step and a
// checkpoint every few milliseconds.
class CheckpointCountdown {
 public:
  explicit constexpr CheckpointCountdown(std::uint64_t every) noexcept : every_(every), left_(every) {}
  void spend(std::uint64_t work) {
    if (work < left_) [[likely]] {
      left_ -= work;
      return;
    }
    left_ = every_;
    throw_if_cancelled();
  }

 private:
  std::uint64_t every_;
  std::uint64_t left_;
};

// The units the analysis loops count down in: an entry of a similarity
// matrix scanned is one, a record visited (looked up, copied, sorted into
// place) kRecordWork, and a checkpoint comes every kCheckWork units, about a
// millisecond either way (a scan reads a double a nanosecond; a record costs
// 50 to 200 ns, so 4,096 of them a checkpoint).
inline constexpr std::uint64_t kCheckWork = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kRecordWork = 256;

// f(at, k) for the pieces [at, at + k) of [0, n), each `piece` long but
// the last, with a look at a stop between them.
template <class F>
void for_each_piece(std::size_t n, std::size_t piece, F&& f) {
  for (std::size_t at = 0; at < n; at += piece) {
    if (at != 0) throw_if_cancelled();
    f(at, std::min(piece, n - at));
  }
}

// std::stable_sort(v, less) a block at a time and then by merges of sorted
// runs (std::merge keeps the first run's element of equal ones), with a look
// at a stop between them: one sort of a million records takes a tenth of a
// second. A stopped sort leaves `v` unspecified: the unwinding caller drops it.
template <class T, class Less>
void stable_sort_in_pieces(std::vector<T>& v, Less less, std::size_t block = std::size_t{1} << 16) {
  const std::size_t n = v.size();
  if (n <= block) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  auto at = [n](std::vector<T>& x, std::size_t k) { return x.begin() + static_cast<std::ptrdiff_t>(std::min(n, k)); };
  for (std::size_t lo = 0; lo < n; lo += block) {
    throw_if_cancelled();
    std::stable_sort(at(v, lo), at(v, lo + block), less);
  }
  std::vector<T> other(n);
  std::vector<T>* from = &v;
  std::vector<T>* to = &other;
  for (std::size_t run = block; run < n; run *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * run) {
      throw_if_cancelled();
      std::merge(at(*from, lo), at(*from, lo + run), at(*from, lo + run), at(*from, lo + 2 * run), at(*to, lo), less);
    }
    std::swap(from, to);
  }
  if (from != &v) v.swap(*from);
}

// What `pick` makes of each element of `from` (the element itself by
// default), listed with a look every 4,096 and sorted by `less` as
// stable_sort_in_pieces sorts: a set of 300,000 image ids, or the stored
// records of a million cells, take tens of milliseconds to list and order.
template <class Range, class Less = std::less<>, class Pick = std::identity>
auto sorted_in_pieces(const Range& from, Less less = {}, Pick pick = {}) {
  std::vector<std::decay_t<std::invoke_result_t<Pick&, const typename Range::value_type&>>> out;
  out.reserve(from.size());
  CheckpointCountdown countdown(kCheckWork);
  for (const auto& x : from) {
    countdown.spend(kRecordWork);
    out.push_back(pick(x));
  }
  stable_sort_in_pieces(out, less);
  return out;
}

// v.resize(n), the elements added `piece` at a time with a look at a stop
// between pieces: the first touch of a quarter gigabyte of fresh pages
// takes a tenth of a second.
template <class Vector>
void resize_in_pieces(Vector& v, std::size_t n, std::size_t piece) {
  if (n <= v.size()) {
    v.resize(n);
    return;
  }
  v.reserve(n);
  for_each_piece(n - v.size(), piece, [&](std::size_t, std::size_t k) { v.resize(v.size() + k); });
}

// v = n value-initialized elements, the same way.
template <class Vector>
void assign_in_pieces(Vector& v, std::size_t n, std::size_t piece) {
  v.clear();
  resize_in_pieces(v, n, piece);
}

inline std::uint64_t cancel_checkpoints() noexcept {
  return cancel_detail::checkpoints.load(std::memory_order_relaxed);
}

// The point of no return of this thread's call (see CancelToken::commit);
// throws Cancelled when the call was stopped first. Nothing without a token.
inline void commit_call() {
  CancelToken* t = cancel_detail::tl_token;
  if (t != nullptr && !t->commit()) throw Cancelled{};
}

// The id of this thread's call, 0 without one.
inline std::uint64_t current_call_id() noexcept {
  const CancelToken* t = cancel_detail::tl_token;
  return t != nullptr ? t->id() : 0;
}

// Registers `f` with this thread's call (see CancelToken::at_end); false,
// and nothing registered, without one.
inline bool at_call_end(std::function<void(bool stopped)> f) {
  CancelToken* t = cancel_detail::tl_token;
  if (t == nullptr) return false;
  t->at_end(std::move(f));
  return true;
}

// cv.wait(lk, pred) that throws Cancelled once this thread's call is
// stopped, looking every kCancelPoll; a plain wait without a token.
template <class Lock, class Pred>
void wait_cancellable(std::condition_variable& cv, Lock& lk, Pred pred) {
  const CancelToken* t = cancel_detail::tl_token;
  if (t == nullptr) {
    cv.wait(lk, pred);
    return;
  }
  if (pred()) return;
  cancel_detail::Waiting counted;
  while (!cv.wait_for(lk, kCancelPoll, pred))
    if (t->requested()) throw Cancelled{};
}

// cv.wait_until(lk, deadline, pred), the same way; false at the deadline.
template <class Lock, class Clock, class Duration, class Pred>
bool wait_until_cancellable(std::condition_variable& cv, Lock& lk,
                            const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
  const CancelToken* t = cancel_detail::tl_token;
  if (t == nullptr) return cv.wait_until(lk, deadline, pred);
  if (pred()) return true;
  cancel_detail::Waiting counted;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return pred();
    const auto left = deadline - now;
    const auto slice = left < kCancelPoll ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                          : std::chrono::nanoseconds(kCancelPoll);
    if (cv.wait_for(lk, slice, pred)) return true;
    if (t->requested()) throw Cancelled{};
  }
}

// Locks `m` (a timed mutex), throwing Cancelled meanwhile as a wait does.
template <class Mutex>
std::unique_lock<Mutex> lock_cancellable(Mutex& m) {
  const CancelToken* t = cancel_detail::tl_token;
  if (t == nullptr) return std::unique_lock<Mutex>(m);
  std::unique_lock<Mutex> lk(m, std::defer_lock);
  if (lk.try_lock()) return lk;
  cancel_detail::Waiting counted;
  while (!lk.try_lock_for(kCancelPoll))
    if (t->requested()) throw Cancelled{};
  return lk;
}

}  // namespace tolmark
