/*
 * Checks thread tuning, report hand-over, pool naming, time conversion and worker thread lifetime
 * against fixed expected values. The tuning cases go through a helper that starts a thread,
 * applies the settings there and joins it before the report is read. The other cases call the
 * functions directly and share no state between tests.
 */
#include "background/src/scheduling.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sched.h>
#include <thread>

#include "background/src/worker_thread.hpp"

namespace tolmark::background {
namespace {

TEST(Scheduling, NiceToLevelIsLinearAndClamped) {
  // The expected values fit (19 - nice) * 99 / 39 rounded to nearest: nice 5 gives 14 * 99 / 39 =
  // 35.5, so 36. Input outside -20..19 takes the level of the nearer end.
  EXPECT_EQ(nice_to_level(-20), 99);
  EXPECT_EQ(nice_to_level(-1000), 99);
  EXPECT_EQ(nice_to_level(-10), 74);
  EXPECT_EQ(nice_to_level(0), 48);
  EXPECT_EQ(nice_to_level(5), 36);
  EXPECT_EQ(nice_to_level(10), 23);
  EXPECT_EQ(nice_to_level(19), 0);
  EXPECT_EQ(nice_to_level(std::numeric_limits<std::int32_t>::max()), 0);
}

// Each case on a thread of its own: the nice value and the pin stay there.
SchedulingReport tune_on_thread(std::int32_t nice, std::optional<std::uint64_t> affinity) {
  SchedulingReport r;
  std::thread t([&] { r = set_worker_thread_tuning(nice, affinity); });
  t.join();
  return r;
}

// Linux lets an unprivileged thread raise its nice value but not freely lower it, so only
// increases are expected to succeed everywhere.
TEST(Scheduling, RaisingNiceWorksUnderTimeSharing) {
  EXPECT_TRUE(tune_on_thread(5, std::nullopt).is_ok());
  EXPECT_TRUE(tune_on_thread(19, std::nullopt).is_ok());
}

TEST(Scheduling, PinToAnAllowedCpuAndRefuseOthers) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // CPU 0 may lie outside the mask in a restricted container, so the first permitted CPU is
  // searched for. New threads inherit this mask.
  std::uint64_t allowed = 0;
  while (!CPU_ISSET(allowed, &set)) ++allowed;
  EXPECT_TRUE(tune_on_thread(10, allowed).is_ok());
  // The low 32 bits name the CPU; the text prints the whole tag.
  const std::uint64_t tag = (std::uint64_t{1} << 32) | 4000000000u;
  // The tag is 8294967296, while its low half is 4000000000, so the search below tells the two
  // apart.
  const SchedulingReport r = tune_on_thread(10, tag);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error->rfind("affinity: ", 0), 0u) << *r.error;
  EXPECT_NE(r.error->find(std::to_string(tag)), std::string::npos) << *r.error;
}

TEST(Scheduling, FirstErrorWinsOverOkOnly) {
  ReportSlot slot;
  slot.publish(SchedulingReport::ok());
  // An ok report gives way to a later error, but a failure already stored stays. Each take empties
  // the slot.
  slot.record_first_error("pool");
  EXPECT_EQ(*slot.take()->error, "pool");
  EXPECT_FALSE(slot.take().has_value());
  slot.publish(SchedulingReport::failed("nice: x"));
  slot.record_first_error("pool");
  EXPECT_EQ(*slot.take()->error, "nice: x");
  slot.record_first_error("pool");  // empty slot takes it
  EXPECT_EQ(*slot.take()->error, "pool");
}

TEST(Scheduling, PoolThreadsAreNamedWithinFifteenBytes) {
  EXPECT_EQ(bg_pool_thread_name(0), "tolmark-bgp-0");
  // The prefix is 12 bytes, so a three-digit index exactly fills the 15.
  EXPECT_LE(bg_pool_thread_name(999).size(), 15u);
  auto pool = build_background_pool(2, 5);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool.value()->num_threads(), 2u);
  auto too_many = build_background_pool(70000, 5);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().rfind("failed to build work-stealing pool of 70000 threads: ", 0), 0u);
}

TEST(Time, SecondsToSpanRoundsAndSaturates) {
  EXPECT_TRUE(span_from_seconds(0.0).is_zero());
  EXPECT_TRUE(span_from_seconds(-0.0).is_zero());
  EXPECT_TRUE(span_from_seconds(1e-10).is_zero());
  const Span s = span_from_seconds(1.5);
  EXPECT_EQ(s.secs, 1u);
  EXPECT_EQ(s.nanos, 500000000u);
  const Span q = span_from_seconds(0.9999999999);  // rounds up into the next second
  EXPECT_EQ(q.secs, 1u);
  EXPECT_EQ(q.nanos, 0u);
  const Span huge = span_from_seconds(1e300);
  EXPECT_EQ(huge.secs, std::numeric_limits<std::uint64_t>::max());
}

TEST(Time, DeadlinesThatCannotBeRepresentedAreAbsent) {
  const auto now = Clock::now();
  EXPECT_TRUE(deadline_after(now, Span{1, 0}).has_value());
  EXPECT_FALSE(deadline_after(now, Span{std::numeric_limits<std::uint64_t>::max(), 0}).has_value());
  // That is 9223372036999999999 ns, above the signed 64-bit maximum of 9223372036854775807 even
  // before now is added.
  EXPECT_FALSE(deadline_after(now, Span{9223372036u, 999999999}).has_value());
  EXPECT_EQ(*deadline_after(now, Span{0, 5}), now + std::chrono::nanoseconds(5));
}

TEST(WorkerThread, JoinReportsAPanicAndDroppingDetaches) {
  auto t = WorkerThread::start("tolmark-test-thread-long-name", [] { throw std::runtime_error("x"); });
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t.value().join());
  // Static because the detached thread may still be reading the flag after the test's locals are
  // gone.
  static std::atomic<bool> go{false};
  {
    auto u = WorkerThread::start("t", [&] { go.wait(false); });
    ASSERT_TRUE(u.ok());
    EXPECT_FALSE(u.value().finished());
  }  // detached, not terminated
  // The store comes before the notify: a thread that reaches the wait late sees true and does not
  // block.
  go.store(true);
  go.notify_all();
  auto v = WorkerThread::start("t", [] {});
  ASSERT_TRUE(v.ok());
  while (!v.value().finished()) std::this_thread::yield();
  EXPECT_FALSE(v.value().join());
}

}  // namespace
}  // namespace tolmark::background
