// Stable orderings: the one place that sorts positions so that equivalent
// entries keep their input order, which is what makes every result here
// independent of how the input was split or of the standard library's sort.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/src/base/cancel.hpp"

namespace tolmark {

// Below this many entries an insertion sort beats merging.
constexpr std::size_t kStableInsertionRun = 32;
// From this many entries on a sort looks for a stop of the call every this
// many entries sorted into runs and after each merge pass: one image's
// million detections take a fifth of a second to order, and a look at every
// pass of the many small sorts would cost more than they do.
constexpr std::size_t kStableCheckedRun = std::size_t{1} << 16;

// Stable sort of `v` under the strict order `before(x, y)` ("x goes before
// y"), allocating nothing beyond `tmp` (grown to the length once, then
// reused): insertion-sorted runs, then bottom-up merges that take the right
// entry only when it goes strictly before the left one, so equivalent
// entries keep their order.
template <class T, class Before>
void stable_sort_with(std::vector<T>& v, std::vector<T>& tmp, Before before) {
  const std::size_t n = v.size();
  const bool checked = n >= kStableCheckedRun;
  T* data = v.data();
  for (std::size_t lo = 0; lo < n; lo += kStableInsertionRun) {
    if (checked && lo % kStableCheckedRun == 0) throw_if_cancelled();
    const std::size_t hi = std::min(n, lo + kStableInsertionRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      const T x = data[i];
      std::size_t j = i;
      while (j > lo && before(x, data[j - 1])) {
        data[j] = data[j - 1];
        --j;
      }
      data[j] = x;
    }
  }
  if (n <= kStableInsertionRun) return;
  tmp.resize(n);
  T* src = data;
  T* dst = tmp.data();
  for (std::size_t width = kStableInsertionRun; width < n; width *= 2) {
    if (checked) throw_if_cancelled();
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) dst[o++] = before(src[b], src[a]) ? src[b++] : src[a++];
      while (a < mid) dst[o++] = src[a++];
      while (b < hi) dst[o++] = src[b++];
    }
    std::swap(src, dst);
  }
  if (src != data) std::copy(src, src + n, data);
}

// A u64 whose ascending order is the descending order of the score: equal
// scores (+0.0 and -0.0 included) map to one value, NaN after every number.
inline std::uint64_t descending_key(double v) {
  if (std::isnan(v)) return ~std::uint64_t{0};
  if (v == 0.0) v = 0.0;
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  const std::uint64_t asc = (b >> 63) != 0 ? ~b : (b | (std::uint64_t{1} << 63));
  return ~asc;
}

// Least-significant-byte radix sort of `a` (records with a u64 `key`) by
// ascending key, stable by construction, with `b` as the scatter buffer
// (grown to the length once, then reused). The eight byte counts come from
// one read; a byte position where every key agrees costs no pass (scores in
// [0, 1] share their top bytes, and four-decimal scores their lowest).
template <class Item>
void radix_sort_by_key(std::vector<Item>& a, std::vector<Item>& b) {
  const std::size_t n = a.size();
  if (n < 2) return;
  b.resize(n);
  std::array<std::array<std::size_t, 256>, 8> hist{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = a[i].key;
    for (int d = 0; d < 8; ++d) ++hist[d][(k >> (8 * d)) & 0xff];
  }
  Item* src = a.data();
  Item* dst = b.data();
  const std::uint64_t first = src[0].key;
  for (int d = 0; d < 8; ++d) {
    auto& h = hist[d];
    if (h[(first >> (8 * d)) & 0xff] == n) continue;
    if (n >= kStableCheckedRun) throw_if_cancelled();
    std::size_t sum = 0;
    for (auto& c : h) {
      const std::size_t t = c;
      c = sum;
      sum += t;
    }
    for (std::size_t i = 0; i < n; ++i) dst[h[(src[i].key >> (8 * d)) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  if (src != a.data()) std::copy(src, src + n, a.data());
}

// The positions 0 … n-1 in the stable order of `before(a, b)` over positions.
template <class Before>
std::vector<std::size_t> stable_argsort(std::size_t n, Before before) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), before);
  return order;
}

// The positions of `records` (anything with an `id`) by ascending id, equal
// ids in input order. Lists already in id order, the usual case, cost one
// pass and no sort.
template <class Records>
std::vector<std::size_t> argsort_by_id(const Records& records) {
  const std::size_t n = records.size();
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = records[i - 1].id <= records[i].id;
  if (sorted) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
  }
  return stable_argsort(n, [&](std::size_t a, std::size_t b) { return records[a].id < records[b].id; });
}

}  // namespace tolmark
