#include "core/src/base/block_cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/src/base/asan.hpp"
#include "core/src/base/no_init.hpp"

namespace tolmark {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { release_kept_blocks(); }
  void TearDown() override { release_kept_blocks(); }
};

// A released block comes back for the next request of about its size,
// holding what was written unless zeros are asked for; the cache keeps
// count of it.
TEST_F(BlockCacheTest, ReleasedBlockIsReused) {
  MappedBlock a = take_block(3 * kMiB, false);
  ASSERT_NE(a.ptr, nullptr);
  EXPECT_GE(a.bytes, 3 * kMiB);
  EXPECT_EQ(static_cast<unsigned char*>(a.ptr)[0], 0);  // fresh mappings are zeros
  std::memset(a.ptr, 0x5A, 3 * kMiB);
  give_block(a);
  EXPECT_EQ(kept_block_count(), 1u);
  EXPECT_EQ(kept_block_bytes(), a.bytes);

  MappedBlock b = take_block(3 * kMiB - 100, false);
  EXPECT_EQ(b.ptr, a.ptr);
  EXPECT_EQ(b.bytes, a.bytes);
  EXPECT_EQ(static_cast<unsigned char*>(b.ptr)[3 * kMiB - 101], 0x5A);
  EXPECT_EQ(kept_block_count(), 0u);
  give_block(b);

  MappedBlock c = take_block(3 * kMiB, true);
  EXPECT_EQ(c.ptr, a.ptr);
  const auto* bytes = static_cast<const unsigned char*>(c.ptr);
  for (std::size_t i = 0; i < 3 * kMiB; i += 4093) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[3 * kMiB - 1], 0);
  give_block(c);
}

// A kept block serves requests from half its length to all of it, the
// smallest that fits first; others get fresh memory.
TEST_F(BlockCacheTest, BestFitWithinTwice) {
  MappedBlock big = take_block(8 * kMiB, false);
  MappedBlock mid = take_block(5 * kMiB, false);
  give_block(big);
  give_block(mid);
  MappedBlock small = take_block(2 * kMiB, false);  // both more than twice as long
  EXPECT_NE(small.ptr, big.ptr);
  EXPECT_NE(small.ptr, mid.ptr);
  MappedBlock four = take_block(4 * kMiB, false);  // both fit: the smaller
  EXPECT_EQ(four.ptr, mid.ptr);
  MappedBlock nine = take_block(9 * kMiB, false);  // none is long enough
  EXPECT_NE(nine.ptr, big.ptr);
  MappedBlock eight = take_block(8 * kMiB, false);
  EXPECT_EQ(eight.ptr, big.ptr);
  for (MappedBlock b : {small, four, nine, eight}) give_block(b);
}

// The cache holds no more than its byte and block bounds; the rest is
// returned to the system.
TEST_F(BlockCacheTest, KeepsWithinBounds) {
  std::vector<MappedBlock> blocks;
  const std::size_t each = kBlockCacheBytes / 5;
  for (int i = 0; i < 8; ++i) blocks.push_back(take_block(each, false));
  for (MappedBlock b : blocks) give_block(b);
  EXPECT_LE(kept_block_bytes(), kBlockCacheBytes);
  EXPECT_EQ(kept_block_count(), 4u);
  release_kept_blocks();
  EXPECT_EQ(kept_block_count(), 0u);
  EXPECT_EQ(kept_block_bytes(), 0u);

  blocks.clear();
  for (std::size_t i = 0; i < kBlockCacheCount + 4; ++i) blocks.push_back(take_block(kBlockMinBytes, false));
  for (MappedBlock b : blocks) give_block(b);
  EXPECT_EQ(kept_block_count(), kBlockCacheCount);
}

// Lists on both sides of the size where the cache takes over, and growing
// across it, keep their values and alignment.
TEST_F(BlockCacheTest, AllocatorAcrossTheThreshold) {
  struct alignas(128) Wide {
    std::uint64_t v[16];
  };
  for (std::size_t bytes : {kBlockMinBytes - 64, kBlockMinBytes - 1, kBlockMinBytes, kBlockMinBytes + 1,
                            3 * kBlockMinBytes + 8}) {
    std::vector<std::uint64_t, BlockAllocator<std::uint64_t>> v(bytes / 8 + 1);
    // Blocks start a cache line after the mapping's header; heap lists as
    // their type asks.
    const std::size_t align = v.size() * 8 >= kBlockMinBytes ? 64 : alignof(std::uint64_t);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % align, 0u) << bytes;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i * 3;
    EXPECT_EQ(v.back(), (v.size() - 1) * 3);
    std::vector<Wide, BlockAllocator<Wide>> w(bytes / sizeof(Wide) + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data()) % alignof(Wide), 0u) << bytes;
    w.back().v[15] = 7;
  }
  std::vector<std::uint32_t, BlockAllocator<std::uint32_t>> grown;
  for (std::uint32_t i = 0; i < 3 * kBlockMinBytes / 4; ++i) grown.push_back(i);
  for (std::uint32_t i = 0; i < grown.size(); i += 997) ASSERT_EQ(grown[i], i);
  EXPECT_GT(kept_block_count(), 0u);  // the big lists went back to the cache
  const std::size_t kept = kept_block_count();
  std::vector<std::uint64_t, BlockAllocator<std::uint64_t>> again((3 * kBlockMinBytes + 8) / 8 + 1);
  EXPECT_EQ(kept_block_count(), kept - 1);  // taken from it
}

// A reused block is handed out as it was left: the no-init list over it
// keeps the old values (nothing zeroes them), and a list of records that
// need constructing still gets them constructed.
TEST_F(BlockCacheTest, NoInitListOverAReusedBlock) {
  const std::size_t n = kBlockMinBytes / 8 * 2;
  std::uintptr_t first = 0;
  {
    BlockNoInitVector<std::uint64_t> v(n);
    first = reinterpret_cast<std::uintptr_t>(v.data());
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
  }
  BlockNoInitVector<std::uint64_t> w(n);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data()), first);
  std::vector<std::uint64_t, NoInitAllocator<std::uint64_t, BlockAllocator>> filled(n, 9);
  EXPECT_EQ(filled[n - 1], 9u);
}

// Growth by default elements value-initialises them, even over a reused
// block that holds old values, and on other threads while this one adopts;
// inside the adoption scope the list keeps the records that several threads
// built in its spare room, and past the scope growth constructs again.
TEST_F(BlockCacheTest, AdoptedRecordsAreKept) {
  using List = std::vector<std::uint64_t, BlockAllocator<std::uint64_t>>;
  const std::size_t n = kBlockMinBytes / 8 * 2;
  { List old(n, 5); }
  List zeroed;
  zeroed.resize(n);
  EXPECT_EQ(static_cast<std::size_t>(std::count(zeroed.begin(), zeroed.end(), 0u)), n);
  List built;
  built.reserve(n + 1);
  std::uint64_t* room = built.data();
  std::vector<std::thread> ts;
  for (std::size_t t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (std::size_t i = t * n / 4; i < (t + 1) * n / 4; ++i) ::new (static_cast<void*>(room + i)) std::uint64_t(i * 7);
    });
  for (auto& t : ts) t.join();
  {
    AdoptBuiltRecords adopt;
    std::size_t other = 0;
    std::thread([&] {
      List v;
      v.reserve(n);
      std::fill_n(v.data(), n, std::uint64_t{3});  // spare room with old values
      v.resize(n);
      other = static_cast<std::size_t>(std::count(v.begin(), v.end(), 0u));
    }).join();
    EXPECT_EQ(other, n);
    built.resize(n);
  }
  ASSERT_EQ(built.data(), room);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(built[i], i * 7) << i;
  built.data()[n] = 11;
  built.resize(n + 1);
  EXPECT_EQ(built[n], 0u);
}

// Inside the plain scope a list dropped or shrunk on this thread runs no
// destructor, on other threads and outside the scope (and with `plain`
// false) every one runs; the scopes nest.
TEST_F(BlockCacheTest, PlainRecordsDropWithoutDestructors) {
  static thread_local int destroyed = 0;
  struct Counted {
    ~Counted() { ++destroyed; }
  };
  using List = std::vector<Counted, BlockAllocator<Counted>>;
  const std::size_t n = kBlockMinBytes * 2;  // past the cache's threshold
  auto drop = [&](std::size_t count, bool plain) {
    destroyed = 0;
    List v(count);
    DropPlainRecords guard(plain);
    v.resize(count / 2);
    v = List();
    return destroyed;
  };
  for (std::size_t count : {std::size_t{7}, n}) {
    EXPECT_EQ(drop(count, false), static_cast<int>(count));
    EXPECT_EQ(drop(count, true), 0);
    int other = -1;
    {
      DropPlainRecords guard(true);
      std::thread([&] { other = drop(count, false); }).join();
      {
        DropPlainRecords inner(false);
        destroyed = 0;
        { List v(count); }
        EXPECT_EQ(destroyed, static_cast<int>(count));
      }
      destroyed = 0;
      { List v(count); }
      EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(other, static_cast<int>(count));
    destroyed = 0;
    { List v(count); }
    EXPECT_EQ(destroyed, static_cast<int>(count));
  }
}

// Lists built and dropped on several threads at once (run under the
// thread sanitizer as well).
TEST_F(BlockCacheTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::uint32_t, BlockAllocator<std::uint32_t>> v(kBlockMinBytes / 4 + 1000 * (t + round));
        v.front() = static_cast<std::uint32_t>(t);
        v.back() = static_cast<std::uint32_t>(round);
        ASSERT_EQ(v.front(), static_cast<std::uint32_t>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(kept_block_bytes(), kBlockCacheBytes);
}

// A process whose threads take and give blocks all the time forks, and the
// child takes and gives blocks of its own: the cache's mutex, which some
// thread holds at almost any instant, is never left taken in a child. A
// child that does not answer within seconds is killed by its alarm.
TEST_F(BlockCacheTest, ForkedChildUsesTheCacheWhileOthersHammerIt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        MappedBlock b = take_block((2 + t) * kMiB, false);
        give_block(b);
      }
    });
  }
  int hung = 0, failed = 0;
  for (int round = 0; round < 200 && hung == 0; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      MappedBlock b = take_block(3 * kMiB, true);
      if (b.ptr == nullptr) _exit(2);
      static_cast<unsigned char*>(b.ptr)[0] = 1;
      give_block(b);
      _exit(kept_block_count() >= 1 ? 0 : 3);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
      ++failed;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

#if defined(TOLMARK_ASAN)
// Kept blocks are poisoned whole; a reused one past the length asked for,
// so overruns are still reported.
TEST_F(BlockCacheTest, PoisonedWhileKeptAndPastTheRequest) {
  MappedBlock a = take_block(3 * kMiB, false);
  const char* p = static_cast<const char*>(a.ptr);
  EXPECT_FALSE(__asan_address_is_poisoned(p + 3 * kMiB - 1));
  give_block(a);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 3 * kMiB - 1));
  MappedBlock b = take_block(2 * kMiB, false);
  ASSERT_EQ(b.ptr, a.ptr);
  EXPECT_FALSE(__asan_address_is_poisoned(p));
  EXPECT_FALSE(__asan_address_is_poisoned(p + 2 * kMiB - 1));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 2 * kMiB));
  give_block(b);

  std::vector<char, BlockAllocator<char>> v(kBlockMinBytes);
  EXPECT_TRUE(__asan_address_is_poisoned(v.data() - 1));  // the header
  EXPECT_FALSE(__asan_address_is_poisoned(v.data() + v.size() - 1));
  EXPECT_TRUE(__asan_address_is_poisoned(v.data() + v.size()));
}
#endif

}  // namespace
}  // namespace tolmark
