/*
 * Prepares a worker's own thread and private pool, and does the checked time arithmetic for waits.
 * Start-up applies the nice value and the CPU pin, publishes the outcome in a slot guarded by a
 * mutex, and only then builds the pool. Failures travel as text that names the step, and none of
 * them stops the start-up. The time helpers turn seconds into a span and a span into a
 * steady-clock deadline, checking ranges before the arithmetic that could overflow.
 */
#include "background/src/scheduling.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace tolmark::background {

void ReportSlot::publish(SchedulingReport r) {
  std::lock_guard<std::mutex> g(mu_);
  value_ = std::move(r);
}

void ReportSlot::record_first_error(std::string text) {
  std::lock_guard<std::mutex> g(mu_);
  // Test and store share one lock, so a take() cannot fall between them.
  if (value_ && !value_->is_ok()) return;
  value_ = SchedulingReport::failed(std::move(text));
}

std::optional<SchedulingReport> ReportSlot::take() {
  std::lock_guard<std::mutex> g(mu_);
  // Empties the slot, so each report is handed out once.
  return std::exchange(value_, std::nullopt);
}

int nice_to_level(std::int32_t nice) {
  const std::int32_t c = nice < -20 ? -20 : (nice > 19 ? 19 : nice);
  // The factor is 99/39: the 39 steps from nice 19 down to -20 cover levels 0 to 99. Nice 0 gives
  // 19 * 2.538 = 48.2, so level 48.
  const double x = static_cast<double>(19 - c) * 2.5384615384615383;
  long level = std::lround(x);
  if (level < 0) level = 0;
  if (level > 99) level = 99;
  return static_cast<int>(level);
}

namespace {

std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The CPU count the affinity calls are sized for: the configured CPUs, at
// least the glibc default set.
std::size_t cpu_set_bits() {
  const long conf = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf returns -1 on failure; that counts as 0 here and ends up as CPU_SETSIZE.
  std::size_t n = conf > 0 ? static_cast<std::size_t>(conf) : 0;
  return n < CPU_SETSIZE ? CPU_SETSIZE : n;
}

}  // namespace

std::optional<std::string> apply_worker_nice(std::int32_t nice) {
  int policy = 0;
  sched_param param{};
  // The pthread calls return their error code, so rc is reported here, while the other system
  // calls below report errno.
  if (int rc = pthread_getschedparam(pthread_self(), &policy, &param); rc != 0)
    return "pthread_getschedparam: " + os_text(rc);
  if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE) {
    // The priority range of these policies is 0..0: the nice value is what
    // orders them, and Linux keeps it per thread.
    const int c = nice < -20 ? -20 : (nice > 19 ? 19 : nice);
    // The kernel's thread id, not the process id, which would renice the main thread instead of
    // this one.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), c) != 0) return "setpriority: " + os_text(errno);
    return std::nullopt;
  }
  if (policy != SCHED_FIFO && policy != SCHED_RR)
    return "pthread_setschedparam: scheduling policy " + std::to_string(policy) + " cannot be interpreted";
  const int lo = sched_get_priority_min(policy);
  if (lo < 0) return "pthread_setschedparam: " + os_text(errno);
  const int hi = sched_get_priority_max(policy);
  if (hi < 0) return "pthread_setschedparam: " + os_text(errno);
  const int level = nice_to_level(nice);
  // Refused rather than clamped. Linux's real-time range is 1 to 99, so nice 19, which maps to
  // level 0, fails here, while 18 gives level 3.
  if (level < lo || level > hi)
    return "pthread_setschedparam: priority " + std::to_string(level) + " is outside the policy's range [" +
           std::to_string(lo) + ", " + std::to_string(hi) + "]";
  param.sched_priority = level;
  if (int rc = pthread_setschedparam(pthread_self(), policy, &param); rc != 0)
    return "pthread_setschedparam: " + os_text(rc);
  return std::nullopt;
}

SchedulingReport set_worker_thread_tuning(std::int32_t nice, std::optional<std::uint64_t> affinity) {
  if (auto e = apply_worker_nice(nice)) return SchedulingReport::failed("nice: " + *e);
  if (!affinity) return SchedulingReport::ok();
  const std::uint64_t tag = *affinity;
  // The cast keeps the low 32 bits: tag 4294967299 (2^32 + 3) selects CPU 3, while the failure
  // text shows the whole tag.
  const std::size_t cpu = static_cast<std::uint32_t>(tag);
  const std::string failed = "affinity: setting affinity tag " + std::to_string(tag) + " did not succeed: ";
  // The set is sized by the machine, never by the tag: a CPU beyond it is
  // outside the allowed set by definition.
  const std::size_t bits = cpu_set_bits();
  if (cpu >= bits) return SchedulingReport::failed(failed + "CPU " + std::to_string(cpu) + " does not exist");
  cpu_set_t* set = CPU_ALLOC(bits);
  if (set == nullptr) return SchedulingReport::failed(failed + os_text(ENOMEM));
  // Rounded up to whole mask words. The _S macros and both affinity calls take this size in bytes,
  // not the bit count.
  const std::size_t bytes = CPU_ALLOC_SIZE(bits);
  std::string why;
  CPU_ZERO_S(bytes, set);
  // Pid 0 means the calling thread, so this must run on the thread to be pinned. The branches set
  // `why` instead of returning, so that CPU_FREE below is reached on failure too.
  if (sched_getaffinity(0, bytes, set) != 0) {
    why = os_text(errno);
  } else if (!CPU_ISSET_S(cpu, bytes, set)) {
    why = "CPU " + std::to_string(cpu) + " is outside the thread's allowed set";
  } else {
    CPU_ZERO_S(bytes, set);
    CPU_SET_S(cpu, bytes, set);
    if (sched_setaffinity(0, bytes, set) != 0) why = os_text(errno);
  }
  CPU_FREE(set);
  if (!why.empty()) return SchedulingReport::failed(failed + why);
  return SchedulingReport::ok();
}

std::string bg_pool_thread_name(std::size_t index) { return "tolmark-bgp-" + std::to_string(index); }

Result<std::unique_ptr<ThreadPool>, std::string> build_background_pool(std::uint64_t n, std::int32_t nice) {
  // The words of the per-call pools' build failure.
  const std::string prefix = "failed to build work-stealing pool of " + std::to_string(n) + " threads: ";
  constexpr std::uint64_t kMax = kMaxPoolThreads;
  // Checked before n is narrowed to size_t for the constructor.
  if (n > kMax) return err(prefix + "a pool holds at most " + std::to_string(kMax) + " threads");
  try {
    return std::make_unique<ThreadPool>(static_cast<std::size_t>(n), &bg_pool_thread_name,
                                        [nice] { (void)apply_worker_nice(nice); });
  } catch (const PoolBuildError& e) {
    return err(prefix + e.what() + (e.thread_start() ? kThreadStartAdvice : ""));
  } catch (const std::exception& e) {
    return err(prefix + e.what());
  }
}

std::unique_ptr<ThreadPool> start_worker(ReportSlot& report, std::int32_t nice,
                                         std::optional<std::uint64_t> affinity, std::uint64_t pool_threads) {
  // Must come before the pool is built: publish overwrites the slot and would erase a pool failure
  // recorded earlier.
  report.publish(set_worker_thread_tuning(nice, affinity));
  if (pool_threads == 0) return nullptr;
  auto built = build_background_pool(pool_threads, nice);
  if (built.ok()) return std::move(built).value();
  report.record_first_error(std::move(built).error());
  // The same result as for pool_threads 0; only the report tells the two apart.
  return nullptr;
}

Span span_from_seconds(double seconds) {
  // The negated test also catches NaN, which gives a zero span like zero and negative input.
  if (!(seconds > 0)) return {};
  // 2^64 seconds and more: saturate.
  if (seconds >= 18446744073709551616.0) return {std::numeric_limits<std::uint64_t>::max(), 999999999};
  const double whole = std::floor(seconds);
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  double frac_ns = std::nearbyint((seconds - whole) * 1e9);
  // Rounding can reach a full second: 1.9999999999 leaves about 999999999.9 ns, which rounds to
  // 1e9 and is carried, giving {2, 0}.
  if (frac_ns >= 1e9) {
    if (secs == std::numeric_limits<std::uint64_t>::max()) return {secs, 999999999};
    ++secs;
    frac_ns = 0;
  }
  return {secs, static_cast<std::uint32_t>(frac_ns)};
}

std::optional<Clock::time_point> deadline_after(Clock::time_point now, Span span) {
  using Rep = Clock::duration::rep;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep base = now.time_since_epoch().count();
  // A negative base would make the subtraction below overflow.
  if (base < 0) return std::nullopt;
  const Rep room = kMax - base;  // nanoseconds left before the clock type overflows
  // Tested by division before the multiplication, so `add` cannot exceed `room`. With 2500000000
  // ns of room, 2 s pass and leave 500000000; a nanos part of 500000001 then gives none.
  if (span.secs > static_cast<std::uint64_t>(room / 1000000000)) return std::nullopt;
  const Rep add = static_cast<Rep>(span.secs) * 1000000000;
  if (room - add < static_cast<Rep>(span.nanos)) return std::nullopt;
  return now + Clock::duration(add + static_cast<Rep>(span.nanos));
}

void sleep_for(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  // 1.5 s splits into 1 and 500000000, since tv_nsec must stay below 10^9.
  timespec req{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace tolmark::background
