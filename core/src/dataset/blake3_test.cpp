#include "core/src/dataset/blake3.hpp"

#include <gtest/gtest.h>

#include <vector>


namespace tolmark {
namespace {

std::vector<std::uint8_t> ramp(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Digests against the published BLAKE3 vectors are checked in the Python
// tests with the `blake3` package; here: independence from how the input is fed.
TEST(Blake3, SplitFeedingGivesTheSameDigest) {
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 3073u, 65536u, 100001u}) {
    auto data = ramp(n);
    auto whole = blake3_digest(data);
    for (std::size_t step : {1u, 7u, 64u, 1000u, 4096u}) {
      Blake3 h;
      for (std::size_t off = 0; off < n; off += step)
        h.update(data.data() + off, std::min(step, n - off));
      EXPECT_EQ(h.finalize(), whole) << n << " by " << step;
    }
  }
}

}  // namespace
}  // namespace tolmark
