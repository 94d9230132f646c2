// Shared helpers of the semantic tests: random label maps and the counting
// rule written out pixel by pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "semantic/src/kernel.hpp"

namespace tolmark::semantic_testing {

// The rule itself, on values widened to u32.
template <class T>
std::vector<std::uint64_t> reference_counts(const std::vector<T>& gt, const std::vector<T>& dt,
                                            std::optional<std::uint32_t> ignore, std::uint32_t n) {
  std::vector<std::uint64_t> c(std::size_t{n} * n, 0);
  for (std::size_t i = 0; i < std::min(gt.size(), dt.size()); ++i) {
    const std::uint32_t g = gt[i], d = dt[i];
    if (ignore && g == *ignore) continue;
    if (g >= n || d >= n) continue;
    ++c[std::size_t{g} * n + d];
  }
  return c;
}

// The pixels the rule skips for a value out of range, by kind.
template <class G, class D>
SkippedPixels reference_skipped(const std::vector<G>& gt, const std::vector<D>& dt,
                                std::optional<std::uint32_t> ignore, std::uint32_t n) {
  SkippedPixels s;
  for (std::size_t i = 0; i < std::min(gt.size(), dt.size()); ++i) {
    const std::uint32_t g = gt[i], d = dt[i];
    if (ignore && g == *ignore) continue;
    if (g >= n)
      ++s.ground_truth;
    else if (d >= n)
      ++s.prediction;
  }
  return s;
}

// A ground-truth map of runs (so whole words are uniform, or equal but
// mixed, as often as not) over values below `hi`, and a prediction that
// copies it with some pixels changed.
template <class T>
std::pair<std::vector<T>, std::vector<T>> random_pair(std::size_t len, std::uint32_t hi,
                                                      std::mt19937& rng) {
  std::vector<T> gt(len), dt(len);
  std::uniform_int_distribution<std::uint32_t> val(0, hi - 1);
  std::uniform_int_distribution<int> run(1, 20), coin(0, 9);
  for (std::size_t i = 0; i < len;) {
    const T v = static_cast<T>(val(rng));
    const int r = coin(rng) < 3 ? 1 : run(rng);
    for (int k = 0; k < r && i < len; ++k, ++i) gt[i] = v;
  }
  const int mode = coin(rng);
  for (std::size_t i = 0; i < len; ++i) {
    if (mode < 3)
      dt[i] = gt[i];
    else
      dt[i] = coin(rng) < mode ? gt[i] : static_cast<T>(val(rng));
  }
  return {gt, dt};
}

}  // namespace tolmark::semantic_testing
