#include "core/src/base/cancel.hpp"

#include <gtest/gtest.h>

#include "core/src/base/gradual_free.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/stable_order.hpp"

namespace tolmark {
namespace {

std::string name_of(std::size_t i) { return "tolmark-test-" + std::to_string(i); }

// A stop and a commit exclude each other: whichever comes first wins.
TEST(CancelToken, StopAndCommitExcludeEachOther) {
  CancelToken stopped;
  EXPECT_TRUE(stopped.request());
  EXPECT_FALSE(stopped.commit());
  EXPECT_TRUE(stopped.requested());

  CancelToken committed;
  EXPECT_TRUE(committed.commit());
  EXPECT_FALSE(committed.request());
  EXPECT_FALSE(committed.requested());
  EXPECT_TRUE(committed.committed());
}

// A commit that comes while the deciding thread checks waits for its
// decision: a stop decided then makes the commit fail, none lets it pass.
TEST(CancelToken, CommitWaitsForTheCheck) {
  for (bool stop : {true, false}) {
    CancelToken t;
    ASSERT_TRUE(t.begin_check());
    std::atomic<int> outcome{-1};
    std::thread work([&] { outcome.store(t.commit() ? 1 : 0); });
    // The commit cannot finish while the check is open; the decision ends
    // it either way.
    EXPECT_EQ(t.end_check(stop), stop);
    work.join();
    EXPECT_EQ(outcome.load(), stop ? 0 : 1);
    EXPECT_FALSE(t.begin_check());  // decided: nothing left to check
  }
}

TEST(CancelToken, EndRunsTheUndoNewestFirst) {
  CancelToken t;
  std::vector<int> order;
  bool seen_stopped = false;
  t.at_end([&](bool s) { order.push_back(1), seen_stopped = s; });
  t.at_end([&](bool) { order.push_back(2); });
  t.end(true);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_TRUE(seen_stopped);
  t.end(false);  // run once only
  EXPECT_EQ(order.size(), 2u);
}

// The jobs of a parallel loop carry the token of the thread that made them:
// once it is set, every worker stops at its next piece and the loop throws
// Cancelled to its caller, which stops all but a few pieces of the loop.
TEST(Cancel, ParallelLoopStopsOnEveryWorker) {
  ThreadPool pool(4, name_of);
  CancelToken t;
  CancelScope scope(&t);
  std::atomic<std::size_t> ran{0};
  constexpr std::size_t kPieces = 100000;
  EXPECT_THROW(pool.install([&] {
    parallel_for(&pool, 0, kPieces, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        throw_if_cancelled();
        if (ran.fetch_add(1) == 100) t.request();
      }
    });
  }),
               Cancelled);
  EXPECT_LT(ran.load(), kPieces / 10);
  // A thread without the token goes on.
  std::thread other([&] { EXPECT_FALSE(cancel_requested()); });
  other.join();
}

struct Keyed {
  std::uint64_t key = 0;
  std::uint32_t pos = 0;
};

// n records with keys of few values (many equal), positions ascending.
std::vector<Keyed> keyed(std::size_t n) {
  std::vector<Keyed> v(n);
  std::uint64_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v[i] = {(x >> 33) % 1000, static_cast<std::uint32_t>(i)};
  }
  return v;
}

// Checkpoints one sort of `v` passes under a token that is not set.
template <class Sort>
std::uint64_t looks(std::vector<Keyed>& v, Sort sort) {
  CancelToken t;
  CancelScope scope(&t);
  const std::uint64_t before = cancel_checkpoints();
  sort(v);
  return cancel_checkpoints() - before;
}

// The long sorts look for a stop between their passes and blocks of 65,536
// entries; below that size they never look (the many small sorts of cells
// would pay more for it than they sort). Their orders are the stable ones.
TEST(Cancel, LongSortsLookBetweenPasses) {
  const auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  auto stable = [&](std::vector<Keyed> v) {
    std::stable_sort(v.begin(), v.end(), by_key);
    return v;
  };
  auto same = [](const std::vector<Keyed>& a, const std::vector<Keyed>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Keyed& x, const Keyed& y) {
             return x.key == y.key && x.pos == y.pos;
           });
  };
  for (const std::size_t n : {std::size_t{1000}, std::size_t{65535}, 3 * kStableCheckedRun + 7}) {
    SCOPED_TRACE(n);
    const bool long_list = n >= kStableCheckedRun;
    const std::vector<Keyed> input = keyed(n), want = stable(input);
    std::vector<Keyed> tmp;
    std::vector<Keyed> a = input, b = input, c = input;
    // Four blocks of 65,536 and three merges; runs of 32 in four blocks of
    // 65,536, then 13 merge passes; two radix passes (the keys differ in
    // their two low bytes only).
    const std::uint64_t pieces = looks(a, [&](std::vector<Keyed>& v) { stable_sort_in_pieces(v, by_key); });
    const std::uint64_t merges = looks(b, [&](std::vector<Keyed>& v) { stable_sort_with(v, tmp, by_key); });
    const std::uint64_t radix = looks(c, [&](std::vector<Keyed>& v) { radix_sort_by_key(v, tmp); });
    EXPECT_TRUE(same(a, want));
    EXPECT_TRUE(same(b, want));
    EXPECT_TRUE(same(c, want));
    EXPECT_EQ(pieces, long_list ? 4u + 3u : 0u);
    EXPECT_EQ(merges, long_list ? 4u + 13u : 0u);
    EXPECT_EQ(radix, long_list ? 2u : 0u);
  }
  // Once stopped, a long sort throws at its first look.
  CancelToken t;
  t.request();
  CancelScope scope(&t);
  std::vector<Keyed> v = keyed(kStableCheckedRun + 1), tmp;
  EXPECT_THROW(stable_sort_with(v, tmp, by_key), Cancelled);
  EXPECT_THROW(radix_sort_by_key(v, tmp), Cancelled);
  EXPECT_THROW(stable_sort_in_pieces(v, by_key), Cancelled);
}

// Pieces that cover [0, n) in order, a look between each two; a listing
// past the sort's 65,536-element block and its 4,096-record look, sorted as
// std::sort sorts, what `pick` makes of each element kept.
TEST(Cancel, PiecesAndSortedListingsLookForAStop) {
  CancelToken t;
  CancelScope scope(&t);
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{9}, std::size_t{17}}) {
    std::vector<std::size_t> covered;
    const std::uint64_t before = cancel_checkpoints();
    for_each_piece(n, 8, [&](std::size_t at, std::size_t k) {
      EXPECT_EQ(at, covered.size());
      EXPECT_LE(k, 8u);
      for (std::size_t j = 0; j < k; ++j) covered.push_back(at + j);
    });
    EXPECT_EQ(covered.size(), n);
    EXPECT_EQ(cancel_checkpoints() - before, n == 0 ? 0u : (n - 1) / 8);
  }
  std::unordered_set<std::int64_t> ids;
  for (std::int64_t j = 0; j < 200'000; ++j) ids.insert(j * 7919 % 1'000'003 - 500'000);
  std::vector<std::int64_t> want(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  const std::uint64_t before = cancel_checkpoints();
  EXPECT_EQ(sorted_in_pieces(ids), want);
  // 200,000 / 4,096 looks listing, four blocks and three merges sorting.
  EXPECT_GE(cancel_checkpoints() - before, 48u + 4u + 3u);
  const auto negated = sorted_in_pieces(ids, std::greater<>{}, [](std::int64_t id) { return -id; });
  EXPECT_TRUE(std::equal(negated.begin(), negated.end(), want.begin(), [](auto a, auto b) { return a == -b; }));
  t.request();
  EXPECT_THROW(for_each_piece(9, 8, [](std::size_t, std::size_t) {}), Cancelled);
  EXPECT_THROW((void)sorted_in_pieces(ids), Cancelled);
}

TEST(Cancel, WaitsThrowOnceStopped) {
  std::mutex mu;
  std::condition_variable cv;
  CancelToken t;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    t.request();
  });
  {
    CancelScope scope(&t);
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_THROW(wait_cancellable(cv, lk, [] { return false; }), Cancelled);
  }
  stopper.join();
  // Without a token the same wait is a plain one: a true predicate returns.
  std::unique_lock<std::mutex> lk(mu);
  wait_cancellable(cv, lk, [] { return true; });
  std::timed_mutex held;
  std::unique_lock<std::timed_mutex> owner(held);
  CancelScope scope(&t);  // already stopped
  std::thread locker([&] { EXPECT_FALSE(t.committed()); });
  locker.join();
  EXPECT_THROW((void)lock_cancellable(held), Cancelled);
  EXPECT_THROW(commit_call(), Cancelled);
}

TEST(FreeGradually, EmptiesAndFreesTheList) {
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{4096}, std::size_t{10'001}}) {
    std::vector<std::vector<int>> v(n, std::vector<int>{1, 2, 3});
    free_gradually(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), 0u);
  }
}

}  // namespace
}  // namespace tolmark
