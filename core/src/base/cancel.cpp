/*
 * Settles under one mutex whether a call stops or commits; whichever comes first is final. Between
 * begin_check() and end_check() a commit waits for the verdict, unless let_commit_through()
 * releases it. The atomic flag mirrors the stopped phase, so checkpoints can poll it without the
 * lock.
 */
#include "core/src/base/cancel.hpp"

#include <thread>
#include <utility>

namespace tolmark {

namespace {
// Starts at 1 because current_call_id() returns 0 for a thread without a call.
std::atomic<std::uint64_t> g_next_id{1};
}

CancelToken::CancelToken() noexcept : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {}

CancelToken::~CancelToken() = default;

bool CancelToken::request() noexcept {
  std::lock_guard<std::mutex> g(mu_);
  if (phase_ == Phase::Committed) return false;
  phase_ = Phase::Stopped;
  flag_.store(true, std::memory_order_release);
  decided_.notify_all();
  return true;
}

bool CancelToken::commit() noexcept {
  std::unique_lock<std::mutex> lk(mu_);
  decided_.wait(lk, [&] { return phase_ != Phase::Checking || let_through_; });
  if (phase_ == Phase::Stopped) return false;
  phase_ = Phase::Committed;
  return true;
}

bool CancelToken::committed() const noexcept {
  std::lock_guard<std::mutex> g(mu_);
  return phase_ == Phase::Committed;
}

bool CancelToken::begin_check() noexcept {
  std::lock_guard<std::mutex> g(mu_);
  if (phase_ != Phase::Running) return false;
  phase_ = Phase::Checking;
  let_through_ = false;
  return true;
}

bool CancelToken::end_check(bool stop) noexcept {
  std::lock_guard<std::mutex> g(mu_);
  bool took = false;
  if (phase_ == Phase::Checking) {
    if (stop) {
      phase_ = Phase::Stopped;
      flag_.store(true, std::memory_order_release);
      took = true;
    } else {
      phase_ = Phase::Running;
    }
  } else if (phase_ == Phase::Stopped) {
    // A request() landed during the check, so the stop already holds; it is reported only if this
    // check wanted it too.
    took = stop;
  }
  let_through_ = false;
  decided_.notify_all();
  return took;
}

void CancelToken::let_commit_through() noexcept {
  std::lock_guard<std::mutex> g(mu_);
  let_through_ = true;
  decided_.notify_all();
}

void CancelToken::at_end(std::function<void(bool)> f) {
  std::lock_guard<std::mutex> g(mu_);
  at_end_.push_back(std::move(f));
}

void CancelToken::end(bool stopped) noexcept {
  std::vector<std::function<void(bool)>> fs;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Emptying the list under the lock lets callbacks run without it, so they may use the token,
    // and a second end() repeats none.
    fs.swap(at_end_);
  }
  for (auto it = fs.rbegin(); it != fs.rend(); ++it) (*it)(stopped);
}

namespace cancel_detail {
// A call waits until it is stopped, which a committed one never is: held
// by kHoldAll before its commit only, by kHoldCommitted after it only.
bool holds(int h) noexcept {
  const CancelToken* t = tl_token;
  if (t != nullptr && h != kHoldWorkers) return t->committed() == (h == kHoldCommitted);
  return h != kHoldCommitted && tl_holdable;
}

void wait_while_held() noexcept {
  // If two threads race for a last count of 1, one takes it and goes on; the other reads 0 and
  // waits, leaving -1, which counts as used up.
  if (hold_after.load(std::memory_order_acquire) > 0 && hold_after.fetch_sub(1, std::memory_order_acq_rel) > 0)
    return;
  const CancelToken* t = tl_token;
  holding.fetch_add(1, std::memory_order_acq_rel);
  while (hold.load(std::memory_order_acquire) != 0 && (t == nullptr || !t->requested()))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  holding.fetch_sub(1, std::memory_order_acq_rel);
}
}  // namespace cancel_detail

}  // namespace tolmark
