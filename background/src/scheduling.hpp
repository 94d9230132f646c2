// What a background worker does to its own thread before it serves its
// queue: the nice value, the CPU pin of the affinity tag, the report its
// constructor turns into a warning, and the worker's private pool. Also the
// checked time arithmetic of the back-pressure and shutdown waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"

namespace tolmark::background {

// Ok (no text), or the failure text.
struct SchedulingReport {
  std::optional<std::string> error;
  static SchedulingReport ok() { return {}; }
  static SchedulingReport failed(std::string text) { return {std::move(text)}; }
  bool is_ok() const { return !error.has_value(); }
};

// Empty, Ok or a text; the worker writes it, the constructor takes it.
class ReportSlot {
 public:
  void publish(SchedulingReport r);
  // Stores `text` only when the slot is empty or holds Ok.
  void record_first_error(std::string text);
  std::optional<SchedulingReport> take();

 private:
  std::mutex mu_;
  std::optional<SchedulingReport> value_;
};

// nice clamped to [-20, 19], mapped linearly onto 99..0 (5 gives 36): the
// level of the real-time policies.
int nice_to_level(std::int32_t nice);

// The nice value on the calling thread. Under the time-sharing policies the
// thread's own nice value is set (Linux keeps one per thread); under FIFO and
// round-robin the level above must lie in the policy's priority range.
std::optional<std::string> apply_worker_nice(std::int32_t nice);

// Nice first; then, when it worked and a tag is given, the calling thread is
// pinned to the CPU named by the tag's low 32 bits. "nice: ..." or
// "affinity: ..." on failure.
SchedulingReport set_worker_thread_tuning(std::int32_t nice, std::optional<std::uint64_t> affinity);

// "tolmark-bgp-<i>": within 15 bytes up to index 999.
std::string bg_pool_thread_name(std::size_t index);

// A pool of `n` threads, each applying `nice` to itself when it starts (its
// failure ignored), or the text of the build failure.
Result<std::unique_ptr<ThreadPool>, std::string> build_background_pool(std::uint64_t n, std::int32_t nice);

// A worker thread's start-up, on that thread: the nice value and the pin,
// their report published, then the private pool of `pool_threads` (0: none).
// A pool that cannot be built leaves its text in the report unless the
// report already holds a failure, and the worker goes on without one.
std::unique_ptr<ThreadPool> start_worker(ReportSlot& report, std::int32_t nice,
                                         std::optional<std::uint64_t> affinity, std::uint64_t pool_threads);

// One refused update of a worker: its error and the images it carried.
template <class E>
struct Refusal {
  E error;
  std::vector<std::int64_t> image_ids;  // ascending
};

// Every refusal of a worker's updates since the last take, in the order the
// worker met them; taken at once by the next call of its object, which
// raises the first and names the others, so no refused image goes
// unreported. Bounded by what was submitted: one record per refused update.
template <class E>
class ErrorSlot {
 public:
  void store_error(E e, std::vector<std::int64_t> image_ids = {}) {
    std::lock_guard<std::mutex> g(mu_);
    errors_.push_back(Refusal<E>{std::move(e), std::move(image_ids)});
  }
  // None when no update was refused.
  std::optional<std::vector<Refusal<E>>> take_error() {
    std::vector<Refusal<E>> out;
    {
      std::lock_guard<std::mutex> g(mu_);
      out.swap(errors_);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  bool has_error() {
    std::lock_guard<std::mutex> g(mu_);
    return !errors_.empty();
  }

 private:
  std::mutex mu_;
  std::vector<Refusal<E>> errors_;
};

// ---- Time.

// Whole seconds and nanoseconds below 10^9.
struct Span {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool is_zero() const { return secs == 0 && nanos == 0; }
};

// A finite, non-negative number of seconds to the nearest nanosecond; values
// past the u64 seconds range saturate (they name no reachable instant).
Span span_from_seconds(double seconds);

using Clock = std::chrono::steady_clock;

// now + span, or none when that instant cannot be represented.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, Span span);

// Sleeps `d`, resuming after an interruption for the time left.
void sleep_for(std::chrono::nanoseconds d);

}  // namespace tolmark::background
