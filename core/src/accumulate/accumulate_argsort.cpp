// The stable descending argsort of a category's scores that accumulation
// sorts with: radix passes over the scores' order keys for large lists,
// insertion-sorted runs and merges for small ones.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/accumulate/accumulate_common.hpp"
#include "core/src/base/stable_order.hpp"

namespace tolmark::accumulate_detail {

namespace {

// From this many scores on the radix passes beat the merges: 6,000 scores
// of a category sort in about half the time.
constexpr std::size_t kRadixSortMin = 512;

}  // namespace

// Stable order of `scores` by descending value; NaN scores go last, in
// position order, as NumPy's stable sort of the negated scores puts them.
void argsort_desc_into(std::span<const double> scores, std::vector<std::uint32_t>& order,
                       std::vector<Keyed>& a, std::vector<Keyed>& b) {
  const std::size_t m = scores.size();
  a.resize(m);
  for (std::size_t i = 0; i < m; ++i) a[i] = Keyed{descending_key(scores[i]), static_cast<std::uint32_t>(i)};
  order.resize(m);
  if (m >= kRadixSortMin) {
    radix_sort_by_key(a, b);
    for (std::size_t i = 0; i < m; ++i) order[i] = a[i].pos;
    return;
  }
  // Insertion sort on runs of 16, then bottom-up merges; a later element
  // only moves before an earlier one when its key is strictly smaller.
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < m; lo += kRun) {
    const std::size_t hi = std::min(m, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      Keyed v = a[i];
      std::size_t j = i;
      while (j > lo && v.key < a[j - 1].key) {
        a[j] = a[j - 1];
        --j;
      }
      a[j] = v;
    }
  }
  const Keyed* src = a.data();
  if (m > kRun) {
    b.resize(m);
    Keyed* s = a.data();
    Keyed* dst = b.data();
    for (std::size_t width = kRun; width < m; width *= 2) {
      for (std::size_t lo = 0; lo < m; lo += 2 * width) {
        const std::size_t mid = std::min(m, lo + width);
        const std::size_t hi = std::min(m, lo + 2 * width);
        std::size_t i = lo, j = mid, o = lo;
        // Branch-free: which side moves depends on the data, not a pattern.
        while (i < mid && j < hi) {
          const bool right = s[j].key < s[i].key;
          const Keyed* from = right ? s + j : s + i;
          dst[o++] = *from;
          j += right;
          i += !right;
        }
        while (i < mid) dst[o++] = s[i++];
        while (j < hi) dst[o++] = s[j++];
      }
      std::swap(s, dst);
    }
    src = s;
  }
  for (std::size_t i = 0; i < m; ++i) order[i] = src[i].pos;
}

}  // namespace tolmark::accumulate_detail
