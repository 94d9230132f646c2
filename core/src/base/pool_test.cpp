#include "core/src/base/pool.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>

namespace tolmark {
namespace {

std::string name_of(std::size_t i) { return "tolmark-test-" + std::to_string(i); }

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.insert(n);
  }
  closedir(d);
  return names;
}

std::size_t count_threads() { return thread_names().size(); }

// A joined thread can linger in /proc for a moment after pthread_join returns.
std::size_t settled_thread_count(std::size_t want) {
  std::size_t n = count_threads();
  for (int tries = 0; tries < 400 && n != want; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = count_threads();
  }
  return n;
}

std::uint64_t fib(ThreadPool& pool, int n) {
  if (n < 2) return static_cast<std::uint64_t>(n);
  std::uint64_t a = 0, b = 0;
  pool.join([&] { a = fib(pool, n - 1); }, [&] { b = fib(pool, n - 2); });
  return a + b;
}

TEST(ThreadPool, NestedJoinInsideLoopOnTwoThreads) {
  ThreadPool pool(2, name_of);
  std::vector<std::uint64_t> out(64);
  parallel_for(&pool, 0, out.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = fib(pool, 12 + static_cast<int>(i % 5));
  });
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t a = 0, b = 1;
    for (int k = 0; k < 12 + static_cast<int>(i % 5); ++k) std::swap(a, b), b += a;
    EXPECT_EQ(out[i], a);
  }
}

TEST(ThreadPool, SleepersWakeForWorkAndJoinersForTheirJobs) {
  // Leaves that block now and then outlast every spin, so idle workers and
  // joiners fall asleep between bursts of pushes and must be woken: a push
  // wakes one sleeper, a finished job only the joiners. Every leaf runs
  // once, on pools smaller and larger than the machine.
  for (std::size_t threads : {2, 3, 8, 16}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads, name_of);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::atomic<int>> runs(600);
      parallel_for(&pool, 0, runs.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
          // A nested fork whose other half may be stolen by a sleeper.
          std::atomic<int> halves{0};
          pool.join([&] { halves.fetch_add(1); }, [&] {
            if (i % 89 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            halves.fetch_add(1);
          });
          runs[i].fetch_add(halves.load());
        }
      });
      for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 2) << i;
    }
  }
}

TEST(ThreadPool, MapKeepsRangeOrderAnySchedule) {
  for (std::size_t threads : {1u, 2u, 3u, 8u}) {
    ThreadPool pool(threads, name_of);
    auto out = parallel_map(&pool, 10000, 7, [](std::size_t i) {
      // Uneven work so pieces finish out of order.
      volatile std::size_t spin = (i * 7919) % 300;
      while (spin > 0) spin = spin - 1;
      return i * 3;
    });
    ASSERT_EQ(out.size(), 10000u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * 3);
  }
  auto seq = parallel_map(nullptr, 5, 1, [](std::size_t i) { return i + 1; });
  EXPECT_EQ(seq, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

TEST(ThreadPool, ExceptionReachesCallerAndStopsPieces) {
  ThreadPool pool(4, name_of);
  std::atomic<int> ran{0};
  std::atomic<bool> failed{false};
  EXPECT_THROW(parallel_for(&pool, 0, 100000, 1,
                            [&](std::size_t lo, std::size_t) {
                              if (failed.load()) return;  // the caller's stop flag
                              ran++;
                              if (lo == 0) {
                                failed = true;
                                throw std::runtime_error("boom");
                              }
                            }),
               std::runtime_error);
  try {
    pool.install([] { throw std::logic_error("inside"); });
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "inside");
  }
}

TEST(ThreadPool, TryMapReportsLowestFailingIndex) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    ThreadPool pool(threads, name_of);
    std::atomic<std::size_t> calls{0};
    auto r = try_parallel_map(&pool, 100000, 16, [&](std::size_t i) -> Result<int, std::string> {
      calls++;
      if (i == 777 || i == 50000 || i == 99999) return err(std::to_string(i));
      return static_cast<int>(i);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "777");
    auto ok = try_parallel_map(&pool, 1000, 16,
                               [&](std::size_t i) -> Result<int, std::string> { return int(i) * 2; });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value()[999], 1998);
  }
}

TEST(ThreadPool, WorkersAreNamedAndJoinedOnDrop) {
  const std::size_t before = settled_thread_count(1);
  {
    ThreadPool pool(3, name_of);
    std::multiset<std::string> names;
    for (int tries = 0; tries < 200; ++tries) {
      names = thread_names();
      if (names.count("tolmark-test-0") + names.count("tolmark-test-1") + names.count("tolmark-test-2") == 3)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(names.count("tolmark-test-0"), 1u);
    EXPECT_EQ(names.count("tolmark-test-1"), 1u);
    EXPECT_EQ(names.count("tolmark-test-2"), 1u);
    EXPECT_EQ(count_threads(), before + 3);
  }
  EXPECT_EQ(settled_thread_count(before), before);
}

TEST(ThreadPool, NamesAreCutTo15Bytes) {
  ThreadPool pool(1, [](std::size_t) { return std::string("tolmark-very-long-name"); });
  std::string seen = pool.install([] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
  EXPECT_EQ(seen, "tolmark-very-lo");
}

TEST(ThreadPool, CurrentWorkerRecord) {
  EXPECT_FALSE(current_worker().has_value());
  ThreadPool pool(2, name_of);
  auto cw = pool.install([] { return current_worker(); });
  ASSERT_TRUE(cw.has_value());
  EXPECT_EQ(cw->pool, &pool);
  EXPECT_LT(cw->index, 2u);
}

TEST(ThreadPool, JoinFromOutsideAndPerPieceState) {
  ThreadPool pool(2, name_of);
  int a = 0, b = 0;
  pool.join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
  std::atomic<long> total{0};
  parallel_for_init(
      &pool, 0, 1000, 10, [] { return std::vector<int>(); },
      [&](std::vector<int>& scratch, std::size_t lo, std::size_t hi) {
        EXPECT_TRUE(scratch.empty());
        for (std::size_t i = lo; i < hi; ++i) scratch.push_back(int(i));
        total += std::accumulate(scratch.begin(), scratch.end(), 0L);
      });
  EXPECT_EQ(total.load(), 999L * 1000 / 2);
}

// The stage helper: 0 or 1 workers never builds a pool; a built pool of the
// asked size runs the stage on one of its workers; a pool that cannot be
// built either runs the stage here or answers with its text, as the stage's
// policy says.
TEST(StagePool, EachPolicyOnABuildThatWorksAndOneThatFails) {
  std::size_t asked = 0;
  PoolBuilder working = [&](std::size_t n) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    asked = n;
    return std::make_unique<ThreadPool>(n, name_of);
  };
  PoolBuilder failing = [&](std::size_t n) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    asked = n;
    return err(std::string("no threads today"));
  };
  PoolBuilder empty = [](std::size_t) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    return std::unique_ptr<ThreadPool>();
  };
  using Out = Result<std::size_t, std::string>;
  // The stage's answer: the size of the pool it ran on, 0 on the calling thread.
  auto stage = [](ThreadPool* pool) -> Out {
    if (pool == nullptr) return std::size_t{0};
    auto w = current_worker();
    EXPECT_TRUE(w && w->pool == pool);
    return pool->num_threads();
  };
  auto report = [](std::string text) -> Out { return err(std::move(text)); };

  EXPECT_EQ(on_stage_pool(0, failing, stage).value(), 0u);
  EXPECT_EQ(on_stage_pool(0, failing, stage, report).value(), 0u);
  EXPECT_EQ(on_stage_pool(1, failing, stage, report).value(), 0u);
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(on_stage_pool(3, working, stage).value(), 3u);
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(on_stage_pool(2, working, stage, report).value(), 2u);
  EXPECT_EQ(on_stage_pool(4, failing, stage).value(), 0u);
  EXPECT_EQ(asked, 4u);
  auto reported = on_stage_pool(4, failing, stage, report);
  ASSERT_FALSE(reported.ok());
  EXPECT_EQ(reported.error(), "no threads today");
  EXPECT_EQ(on_stage_pool(4, empty, stage).value(), 0u);
  EXPECT_EQ(on_stage_pool(4, empty, stage, report).error(), "no pool was built");
}

// A worker starts on a CPU of its own when the creator's set has one for
// each, and then may run anywhere the creator may: its mask is the
// creator's, whether the set is the whole machine, two CPUs, or fewer CPUs
// than workers.
TEST(ThreadPool, WorkersKeepTheCreatorsCpus) {
  cpu_set_t whole;
  ASSERT_EQ(sched_getaffinity(0, sizeof whole, &whole), 0);
  // The test thread gets its whole set back however the test ends.
  struct Restore {
    cpu_set_t set;
    ~Restore() { (void)sched_setaffinity(0, sizeof set, &set); }
  } restore{whole};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &whole)) cpus.push_back(c);
  auto masks_of = [](std::size_t n) {
    std::mutex mu;
    std::vector<cpu_set_t> seen;
    {
      ThreadPool pool(n, name_of, [&] {
        cpu_set_t m;
        CPU_ZERO(&m);
        EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof m, &m), 0);
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(m);
      });
    }  // joined: every start hook has run
    return seen;
  };
  std::vector<cpu_set_t> subsets = {whole};
  if (cpus.size() >= 3) {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[1], &two);
    CPU_SET(cpus[2], &two);
    subsets.push_back(two);
  }
  for (const cpu_set_t& set : subsets) {
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    const std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    for (std::size_t n : {std::size_t{2}, allowed, allowed + 3}) {
      SCOPED_TRACE(std::to_string(allowed) + " CPUs, " + std::to_string(n) + " workers");
      const auto seen = masks_of(n);
      EXPECT_EQ(seen.size(), n);
      for (const cpu_set_t& m : seen) EXPECT_TRUE(CPU_EQUAL(&m, &set));
    }
  }
}

// A stage's pool is dropped without the caller waiting for its workers to
// exit: they leave on their own, the stage after it starts its own at once,
// and none is left once they have gone.
TEST(StagePool, WorkersLeaveAfterTheStageOnTheirOwn) {
  const std::size_t before = settled_thread_count(1);
  PoolBuilder build = [](std::size_t n) -> Result<std::unique_ptr<ThreadPool>, std::string> {
    return std::make_unique<ThreadPool>(n, name_of);
  };
  std::atomic<long> total{0};
  for (int stage = 0; stage < 40; ++stage) {
    const std::size_t n = 2 + static_cast<std::size_t>(stage % 7);
    const long got = on_stage_pool(n, build, [&](ThreadPool* pool) {
      std::atomic<long> sum{0};
      parallel_for(pool, 0, 1000, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) sum += static_cast<long>(i);
      });
      return sum.load();
    });
    EXPECT_EQ(got, 499500);
    total += got;
  }
  EXPECT_EQ(total.load(), 40 * 499500L);
  EXPECT_EQ(settled_thread_count(before), before);
}

// The cap itself is a pool like any other; one more fails before a thread
// starts.
TEST(ThreadPool, CapIsBuiltAndOneMoreFailsBeforeStarting) {
  const std::size_t before = settled_thread_count(1);
  {
    ThreadPool pool(kMaxPoolThreads, name_of);
    EXPECT_EQ(pool.num_threads(), kMaxPoolThreads);
    EXPECT_EQ(count_threads(), before + kMaxPoolThreads);
    std::atomic<long> sum{0};
    parallel_for(&pool, 0, 100000, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) sum += static_cast<long>(i);
    });
    EXPECT_EQ(sum.load(), 4999950000L);
  }
  EXPECT_EQ(settled_thread_count(before), before);
  try {
    ThreadPool pool(kMaxPoolThreads + 1, name_of);
    ADD_FAILURE() << "a pool past the cap was built";
  } catch (const PoolBuildError& e) {
    EXPECT_STREQ(e.what(), "a pool holds at most 1000 threads");
  }
  EXPECT_EQ(count_threads(), before);
}

// Workers run on stacks of kWorkerStackBytes, whatever the stack limit.
TEST(ThreadPool, WorkersRunOnBoundedStacks) {
  auto stack_of_this_thread = [] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    return size;
  };
  ThreadPool pool(3, name_of);
  std::vector<std::size_t> sizes(64);
  parallel_for(&pool, 0, sizes.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) sizes[i] = stack_of_this_thread();
  });
  for (std::size_t s : sizes) {
    EXPECT_GE(s, kWorkerStackBytes);
    EXPECT_LT(s, kWorkerStackBytes + (std::size_t{64} << 10));
  }
}


}  // namespace
}  // namespace tolmark
