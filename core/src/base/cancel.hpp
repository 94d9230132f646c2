// Stopping a call's native work early when its caller asks (Ctrl-C).
//
// The entry that runs the work owns a `CancelToken` and installs it on the
// thread that runs the work (`CancelScope`); a pool built on that thread
// installs it on its workers while they run. Long loops call
// `throw_if_cancelled()` at their boundaries (a cell, an image, a piece of
// a parallel loop): once the token is set, that throws `Cancelled`, which
// unwinds the work to the entry, which throws whatever was built away.
// Unwinding, not an early return, so that a stopped loop never leaves
// slots unfilled for a later pass to read.
//
// Without a token (every thread that no interruptible entry started) the
// check is one thread-local load.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolmark {

// Thrown at a checkpoint once the running call's token is set. Not a
// std::exception, so that no handler turns it into an error message.
struct Cancelled {};

class CancelToken {
 public:
  void request() noexcept { flag_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

namespace cancel_detail {
inline constinit thread_local const CancelToken* tl_token = nullptr;
// Checkpoints passed under a token, for tests that interrupt a call part way.
inline std::atomic<std::uint64_t> checkpoints{0};
}  // namespace cancel_detail

// The token of the call this thread works for, or null.
inline const CancelToken* current_cancel_token() noexcept { return cancel_detail::tl_token; }

// Installs `token` on this thread for its lifetime (null: none).
class CancelScope {
 public:
  explicit CancelScope(const CancelToken* token) noexcept : saved_(cancel_detail::tl_token) {
    cancel_detail::tl_token = token;
  }
  ~CancelScope() { cancel_detail::tl_token = saved_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelToken* saved_;
};

// True when this thread works for a call whose token is set.
inline bool cancel_requested() noexcept {
  const CancelToken* t = cancel_detail::tl_token;
  if (t == nullptr) return false;
  cancel_detail::checkpoints.fetch_add(1, std::memory_order_relaxed);
  return t->requested();
}

inline void throw_if_cancelled() {
  if (cancel_requested()) throw Cancelled{};
}

inline std::uint64_t cancel_checkpoints() noexcept {
  return cancel_detail::checkpoints.load(std::memory_order_relaxed);
}

}  // namespace tolmark
