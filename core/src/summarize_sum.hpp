// The sum behind a summary mean: NumPy's pairwise summation of a contiguous
// float64 array, so that means equal the reference's np.mean bit for bit.
#pragma once

#include <cstddef>
#include <span>

namespace tolmark {

inline double summary_pairwise_block(const double* a, std::size_t n) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i];
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += a[i];
    return s;
  }
  std::size_t m = n / 2;
  m -= m % 8;
  return summary_pairwise_block(a, m) + summary_pairwise_block(a + m, n - m);
}

inline double summary_sum(std::span<const double> v) {
  return 0.0 + summary_pairwise_block(v.data(), v.size());
}

}  // namespace tolmark
