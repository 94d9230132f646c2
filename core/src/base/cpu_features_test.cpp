#include "core/src/base/cpu_features.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace tolmark {
namespace {

bool same(const CpuFeatures& a, const CpuFeatures& b) { return std::memcmp(&a, &b, sizeof(CpuFeatures)) == 0; }

// Threads that ask first at once all get the one record, equal to a fresh
// read of the processor.
TEST(CpuFeatures, ReadOnceAndTheSameOnEveryThread) {
  std::vector<const CpuFeatures*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &cpu_features(); });
  for (std::thread& t : threads) t.join();
  for (const CpuFeatures* p : seen) EXPECT_EQ(p, &cpu_features());
  EXPECT_TRUE(same(cpu_features(), cpu_features_detail::read_cpu_features()));
}

// The features the processor reports nest as the instruction sets do: every
// x86-64 processor has SSE2, and each wider set comes with the narrower ones
// (a feature read from the wrong bit breaks one of these).
TEST(CpuFeatures, WiderSetsComeWithTheNarrowerOnes) {
  const CpuFeatures& f = cpu_features();
#if defined(__x86_64__)
  EXPECT_TRUE(f.sse2);
#endif
  EXPECT_TRUE(!f.sse42 || f.sse41);
  EXPECT_TRUE(!f.sse41 || f.sse2);
  EXPECT_TRUE(!f.avx2 || f.avx);
  EXPECT_TRUE(!f.avx || f.sse42);
  EXPECT_TRUE(!(f.avx512bw || f.avx512dq || f.avx512cd || f.avx512vl || f.avx512vbmi2) || f.avx512f);
  EXPECT_TRUE(!f.avx512f || f.avx2);
}

}  // namespace
}  // namespace tolmark
