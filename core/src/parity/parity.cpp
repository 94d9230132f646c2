/*
 * Sorts keys in descending order, sums doubles and builds evenly spaced grids, with the order of
 * the floating-point operations fixed because regrouping them can change the last bit. Sums pass
 * through one recursive block routine, either over the whole array or over consecutive buffers.
 * Which of the two applies depends on a process-wide setting that each sum reads, so it has to be
 * set before the first sum that relies on it.
 */
#include "core/src/parity/parity.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <cmath>
#include <numeric>

#include "core/src/base/stable_order.hpp"

namespace tolmark {

namespace {

// Below this many keys a comparison sort beats the radix passes.
constexpr std::size_t kRadixMin = 512;

}  // namespace

std::vector<std::size_t> argsort_desc_stable(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n < kRadixMin) {
    // NaN sorts below every number, which keeps the comparator a strict weak
    // order (the sort stays in bounds whatever the keys are).
    return stable_argsort(n, [&](std::size_t a, std::size_t b) {
      const double va = values[a];
      const double vb = values[b];
      return va > vb || (std::isnan(vb) && !std::isnan(va));
    });
  }
  std::vector<std::size_t> order(n);
  struct Item {
    std::uint64_t key;
    std::size_t index;
  };
  std::vector<Item> a(n), b;
  // Items enter in index order, so the index order of equal keys depends on the radix sort being
  // stable.
  for (std::size_t i = 0; i < n; ++i) a[i] = Item{descending_key(values[i]), i};
  radix_sort_by_key(a, b);
  for (std::size_t i = 0; i < n; ++i) order[i] = a[i].index;
  return order;
}

namespace parity_detail {

double pairwise_block(const double* a, std::size_t n) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i];
    return s;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // Values past the last full group of eight are added one by one after the accumulators are
    // combined: for n = 10, a[8] and a[9] join the finished sum of the first eight.
    const std::size_t full = n - (n % 8);
    for (; i < full; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] = r[j] + a[i + j];
    }
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s = s + a[i];
    return s;
  }
  std::size_t m = n / 2;
  // Rounding the split down to a multiple of 8 keeps the left part in full groups: 129 splits into
  // 64 and 65. As n is above 128 here, neither part is empty.
  m -= m % 8;
  return pairwise_block(a, m) + pairwise_block(a + m, n - m);
}

}  // namespace parity_detail

namespace {
// Relaxed access is enough because the number stands alone and no other data is published through
// it.
std::atomic<std::size_t> g_reduce_buffer{0};
}  // namespace

void set_numpy_reduce_buffer(std::size_t values) { g_reduce_buffer.store(values, std::memory_order_relaxed); }

std::size_t numpy_reduce_buffer() { return g_reduce_buffer.load(std::memory_order_relaxed); }

std::size_t numpy_reduce_buffer_for_version(unsigned major, unsigned minor) {
  return (major < 2 || (major == 2 && minor < 3)) ? parity_detail::kLegacyReduceBuffer : 0;
}

double pairwise_sum(std::span<const double> values) {
  double s = 0.0;
  const double* a = values.data();
  std::size_t n = values.size();
  // Read once, so a single sum cannot mix two buffer sizes.
  const std::size_t buffer = numpy_reduce_buffer();
  if (buffer == 0) return n == 0 ? s : s + parity_detail::pairwise_block(a, n);
  // With a buffer of 8192, 20000 values are summed in runs of 8192, 8192 and 3616.
  while (n > 0) {
    const std::size_t len = std::min(n, buffer);
    s = s + parity_detail::pairwise_block(a, len);
    a += len;
    n -= len;
  }
  return s;
}

std::vector<double> linspace(std::size_t n, double start, double stop) {
  std::vector<double> out;
  if (n == 0) return out;
  out.resize(n);
  if (n == 1) {
    out[0] = start;
    return out;
  }
  const double step = (stop - start) / static_cast<double>(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double prod = static_cast<double>(i) * step;
    out[i] = prod + start;
  }
  // Assigned directly, since (n - 1) * step + start may round to a neighbour of stop.
  out[n - 1] = stop;
  return out;
}

}  // namespace tolmark
