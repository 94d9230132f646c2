#include "core/src/interop/arrow_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace tolmark::arrow {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::size_t padded(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// Sizes on both sides of the size from which columns get mappings of their
// own, whole pages and not.
const std::size_t kSizes[] = {1, 2 * kMiB - 64, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 4 * kMiB - 8 * 1000,
                              4000000, 3 * kMiB + 5, 9 * kMiB};

TEST(Buffer, AllocatedStorageIsAlignedZeroFilledAndWritable) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::uint8_t* out = nullptr;
    Buffer b = Buffer::allocate(n, &out);
    ASSERT_EQ(b.data(), out);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % 64, 0u);
    EXPECT_TRUE(all_zero(out, padded(n)));
    std::memset(out, 0xAB, n);
    EXPECT_EQ(out[n - 1], 0xAB);
  }
}

TEST(Buffer, UnfilledStorageZeroesItsPaddingOnly) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::uint8_t* out = nullptr;
    Buffer b = Buffer::allocate_unfilled(n, &out);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out) % 64, 0u);
    EXPECT_TRUE(all_zero(out + n, padded(n) - n));
    std::memset(out, 0xCD, n);
  }
}

// Storage released by one batch and taken again by the next holds the old
// values: a zero-filled allocation must still come back zeroed, and the
// padding after an unfilled one too.
TEST(Buffer, ReusedStorageIsZeroedAgain) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    for (int round = 0; round < 3; ++round) {
      std::uint8_t* a = nullptr;
      std::uint8_t* b = nullptr;
      {
        Buffer dirty = Buffer::allocate_unfilled(padded(n), &a);
        std::memset(a, 0xEF, padded(n));
      }
      {
        Buffer dirty = Buffer::allocate_unfilled(padded(n), &a);
        std::memset(a, 0xEF, padded(n));
      }
      Buffer filled = Buffer::allocate(n, &b);
      EXPECT_TRUE(all_zero(b, padded(n)));
      std::memset(b, 0xEF, padded(n));
      Buffer unfilled = Buffer::allocate_unfilled(n, &a);
      EXPECT_TRUE(all_zero(a + n, padded(n) - n));
    }
  }
}

TEST(Buffer, LiveCountFollowsMappedAndHeapStorage) {
  const std::int64_t before = live_buffer_count();
  {
    std::vector<Buffer> held;
    for (std::size_t n : kSizes) {
      std::uint8_t* out = nullptr;
      held.push_back(Buffer::allocate_unfilled(n, &out));
    }
    EXPECT_EQ(live_buffer_count(), before + static_cast<std::int64_t>(std::size(kSizes)));
  }
  EXPECT_EQ(live_buffer_count(), before);
}

// More large buffers alive at once than are ever kept for reuse, released
// in an order other than their allocation.
TEST(Buffer, ManyLargeBuffersReleaseInAnyOrder) {
  std::vector<Buffer> held;
  std::vector<std::uint8_t*> ptrs;
  for (int i = 0; i < 40; ++i) {
    std::uint8_t* out = nullptr;
    held.push_back(Buffer::allocate(3 * kMiB + static_cast<std::size_t>(i) * 4096, &out));
    out[0] = static_cast<std::uint8_t>(i);
    ptrs.push_back(out);
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ptrs[i][0], static_cast<std::uint8_t>(i));
  for (std::size_t i = 0; i < held.size(); i += 2) held[i] = Buffer();
  held.clear();
  std::uint8_t* out = nullptr;
  Buffer again = Buffer::allocate(3 * kMiB, &out);
  EXPECT_TRUE(all_zero(out, 3 * kMiB));
}

// Large buffers made on one thread and released on another, eight at a
// time, as consumers release exported batches: reused storage must come
// back zeroed on whichever thread takes it.
TEST(Buffer, LargeBuffersReleasedOnOtherThreads) {
  constexpr int kThreads = 8;
  std::vector<std::vector<Buffer>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 4; ++i) {
      std::uint8_t* out = nullptr;
      made[t].push_back(Buffer::allocate_unfilled(2 * kMiB + static_cast<std::size_t>(i) * 64, &out));
      std::memset(out, 0x5A, 2 * kMiB);
    }
  }
  std::vector<int> clean(kThreads, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      made[(t + 1) % kThreads].clear();
      for (int i = 0; i < 4; ++i) {
        std::uint8_t* out = nullptr;
        Buffer b = Buffer::allocate(2 * kMiB, &out);
        if (!all_zero(out, 2 * kMiB)) clean[t] = 0;
        std::memset(out, 0x5A, 2 * kMiB);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(clean[t], 1) << t;
}

#if defined(__SANITIZE_ADDRESS__)
// Mapped storage is poisoned past its padding and while it is kept for
// reuse, so the sanitizer still sees overruns and uses after release.
TEST(BufferDeathTest, MappedStorageOverrunAndReuseAfterReleaseAreCaught) {
  const std::size_t n = 3 * kMiB + 5;
  EXPECT_DEATH(
      {
        std::uint8_t* out = nullptr;
        Buffer b = Buffer::allocate_unfilled(n, &out);
        volatile std::uint8_t* past = out + padded(n);
        *past = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        std::uint8_t* out = nullptr;
        { Buffer b = Buffer::allocate_unfilled(n, &out); }
        volatile std::uint8_t* gone = out;
        *gone = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace tolmark::arrow
