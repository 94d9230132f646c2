/*
 * Pins the ordering, summation and grid primitives to exact results, down to the last bit and the
 * sign of zero. Orders are compared with tables and with std::stable_sort, on sizes either side of
 * the switch to the radix sort. Sums are compared with block sums grouped by hand, so a change in
 * grouping fails even when the numeric error is tiny. The reduce buffer is shared by the whole
 * process, so the test that changes it restores it on exit.
 */
#include "core/src/parity/parity.hpp"

#include "core/src/base/cancel.hpp"
#include "core/src/parity/ordering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace tolmark {
namespace {

TEST(ArgsortDescStable, Table) {
  struct Case {
    std::vector<double> values;
    std::vector<std::size_t> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The zero pairs appear in both orders to show that sign does not break the tie. In the last row
  // the numbers come first as 3, 1, then the NaNs in index order as 0, 2.
  const std::vector<Case> cases = {
      {{0.5, 0.9, 0.5, 0.9}, {1, 3, 0, 2}},
      {{}, {}},
      {{0.3}, {0}},
      {{0.0, -0.0}, {0, 1}},
      {{-0.0, 0.0}, {0, 1}},
      {{1.0, 2.0, 3.0}, {2, 1, 0}},
      {{nan, 1.0, nan, 2.0}, {3, 1, 0, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argsort_desc_stable(c.values), c.want);
  }
}

TEST(ArgsortDescStable, ManyTiesKeepIndexOrder) {
  std::vector<double> v(5000);
  // Only seven distinct keys in 5000 values, so nearly all neighbours in the result are ties, and
  // the length is enough for the radix path.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 7);
  const auto order = argsort_desc_stable(v);
  for (std::size_t p = 1; p < order.size(); ++p) {
    const double a = v[order[p - 1]];
    const double b = v[order[p]];
    // Checking neighbours is enough: if each pair descends, or ties with a rising index, the whole
    // order does.
    ASSERT_TRUE(a > b || (a == b && order[p - 1] < order[p]));
  }
}

// Large inputs take the radix path; it must give the comparison sort's order.
TEST(ArgsortDescStable, RadixPathMatchesComparisonSort) {
  std::mt19937_64 rng(9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Signed zeros, infinities, NaN and subnormals are where a key built from the bits of a double
  // could order differently from the comparison.
  const double specials[] = {0.0, -0.0, inf, -inf, nan, 1e-310, -1e-310, 0.5, -0.5};
  // 511 still uses the comparison sort and 512 is the first size on the radix path, so an error at
  // the boundary shows.
  for (std::size_t n : {511u, 512u, 513u, 5000u, 100000u}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> v(n);
      for (auto& x : v) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        // Kind 0 has few ties, kind 1 has just eight levels from 0 to 0.875, and kind 2 mixes the
        // special values, some scaled by u.
        x = kind == 0 ? u : kind == 1 ? std::floor(u * 8.0) / 8.0 : specials[rng() % 9] * (rng() % 2 ? 1.0 : u);
      }
      std::vector<std::size_t> want(n);
      for (std::size_t i = 0; i < n; ++i) want[i] = i;
      std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
        // Ranking NaN below each number keeps this a strict weak order, which std::stable_sort
        // requires; a bare greater-than would not be one with NaN present.
        return v[a] > v[b] || (std::isnan(v[b]) && !std::isnan(v[a]));
      });
      ASSERT_EQ(argsort_desc_stable(v), want) << n << " " << kind;
    }
  }
}

// One image's long list is ordered with a look at a stop between blocks of
// 65,536 positions gathered and cut and between the sort's passes (23 for
// 200,000 detections under a cap that keeps them all, 20 under a cap of 10),
// and the order is the stable descending one; a short list never looks.
TEST(TopDetections, LongListLooksForAStop) {
  struct Record {
    double score = 0.0;
  };
  for (const std::size_t n : {std::size_t{5000}, std::size_t{200000}}) {
    for (const std::size_t cap : {std::size_t{10}, n}) {
      SCOPED_TRACE(n);
      SCOPED_TRACE(cap);
      std::vector<Record> records(n);
      std::vector<std::size_t> positions(n);
      for (std::size_t i = 0; i < n; ++i) {
        // 7919 shares no factor with 1000, so each score from 0 to 999 occurs equally often: 5
        // times among 5000 records and 200 times among 200000. Stability therefore decides much of
        // the order.
        records[i].score = static_cast<double>(i * 7919 % 1000);
        positions[i] = i;
      }
      std::vector<std::size_t> want = positions;
      std::stable_sort(want.begin(), want.end(),
                       [&](std::size_t a, std::size_t b) { return records[a].score > records[b].score; });
      want.resize(std::min(cap, n));
      std::vector<std::size_t> out, order;
      std::vector<double> scores;
      CancelToken token;
      CancelScope scope(&token);
      // The counter may already have moved in earlier rounds, so only the difference belongs to
      // this call.
      const std::uint64_t before = cancel_checkpoints();
      top_detections(out, scores, order, records, std::span<const std::size_t>(positions), cap);
      const std::uint64_t looks = cancel_checkpoints() - before;
      EXPECT_EQ(out, want);
      // 200000 positions fill four blocks, and the first is entered without a look, which gives 3
      // for the gather. The sort adds 17. The cut adds 3 more when all are kept and none for a cap
      // of 10, which fits in one block.
      EXPECT_EQ(looks, n < kStableCheckedRun ? 0u : cap < n ? 3u + 17u : 3u + 17u + 3u);
    }
  }
}

TEST(PairwiseSum, Table) {
  struct Case {
    std::size_t n;
    double value;
    double want;
  };
  // Ten times 0.1 gives exactly 1.0 only with this grouping: eight accumulators combine to 0.8,
  // then 0.1 is added twice. Plain left-to-right addition gives 0.9999999999999999.
  const std::vector<Case> cases = {
      {10, 0.1, 1.0},
      {8, 0.1, 0.8},
      {1000, 0.1, 100.00000000000001},
      {0, 0.1, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<double> v(c.n, c.value);
    // Exact equality on purpose: EXPECT_DOUBLE_EQ tolerates a few units in the last place and
    // would hide a changed grouping.
    EXPECT_EQ(pairwise_sum(v), c.want) << c.n;
  }
}

TEST(PairwiseSum, NegativeZeroSumsToPositiveZero) {
  for (std::size_t n : {1u, 8u, 9u, 200u, 9000u}) {
    // From 8 values on, the accumulators themselves hold -0.0, and only the +0.0 start in
    // pairwise_sum turns the result positive.
    std::vector<double> v(n, -0.0);
    const double s = pairwise_sum(v);
    EXPECT_EQ(s, 0.0);
    // -0.0 == 0.0 is true, so the equality above cannot tell the two apart.
    EXPECT_FALSE(std::signbit(s)) << n;
  }
}

TEST(PairwiseSum, SplitsAbove128) {
  // 129 values split as 64 + 65; 128 do not split. Values chosen so the
  // grouping shows in the last bit.
  std::vector<double> v(129);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 3);
  // 129 / 2 = 64 is already a multiple of 8, so the right part gets the odd value and adds it
  // after its accumulators.
  const double want129 = parity_detail::pairwise_block(v.data(), 64) +
                         parity_detail::pairwise_block(v.data() + 64, 65);
  EXPECT_EQ(pairwise_sum(v), 0.0 + want129);
  std::vector<double> v128(v.begin(), v.begin() + 128);
  // The accumulators are built by hand here, so the expected value does not depend on
  // pairwise_block.
  double r[8];
  for (int j = 0; j < 8; ++j) r[j] = v128[j];
  for (int i = 8; i < 128; i += 8)
    for (int j = 0; j < 8; ++j) r[j] += v128[i + j];
  const double want128 = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  EXPECT_EQ(pairwise_sum(v128), want128);
}

// Restores the process-wide reduce buffer when a test ends.
struct ReduceBufferGuard {
  // Saved on construction and put back by the destructor, so the setting is restored even when a
  // failed ASSERT leaves the test early.
  std::size_t saved = numpy_reduce_buffer();
  ~ReduceBufferGuard() { set_numpy_reduce_buffer(saved); }
};

TEST(PairwiseSum, ReduceBufferModes) {
  ReduceBufferGuard guard;
  std::vector<double> v(20000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 1);
  const double b0 = parity_detail::pairwise_block(v.data(), 8192);
  const double b1 = parity_detail::pairwise_block(v.data() + 8192, 8192);
  // The last buffer is a partial one of 3616 values.
  const double b2 = parity_detail::pairwise_block(v.data() + 16384, 20000 - 16384);
  const double whole = parity_detail::pairwise_block(v.data(), v.size());
  ASSERT_NE(((0.0 + b0) + b1) + b2, whole);  // the two modes differ on this input

  set_numpy_reduce_buffer(numpy_reduce_buffer_for_version(2, 2));
  EXPECT_EQ(numpy_reduce_buffer(), 8192u);
  EXPECT_EQ(pairwise_sum(v), ((0.0 + b0) + b1) + b2);
  // Exactly one full buffer: the loop runs once, and adding the block to 0.0 leaves it unchanged.
  std::vector<double> small(v.begin(), v.begin() + 8192);
  EXPECT_EQ(pairwise_sum(small), b0);

  set_numpy_reduce_buffer(numpy_reduce_buffer_for_version(2, 3));
  EXPECT_EQ(numpy_reduce_buffer(), 0u);
  EXPECT_EQ(pairwise_sum(v), 0.0 + whole);
  // A major version below 2 selects the buffer whatever its minor number, and one above 2 selects
  // the whole-array sum even with minor 0.
  EXPECT_EQ(numpy_reduce_buffer_for_version(1, 26), 8192u);
  EXPECT_EQ(numpy_reduce_buffer_for_version(3, 0), 0u);
}

TEST(Linspace, Table) {
  const auto iou = linspace(10, 0.5, 0.95);
  // The ninth value, 8 * step + 0.5, rounds to just below 0.9, and a grid written out as decimals
  // would miss that. The last is stop itself.
  const std::vector<double> want = {0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.8999999999999999, 0.95};
  EXPECT_EQ(iou, want);

  const auto rec = linspace(101, 0.0, 1.0);
  ASSERT_EQ(rec.size(), 101u);
  // Start is 0.0 and the step is 1.0 / 100, so each value is the bare product i * 0.01; for i = 35
  // that lands just above 0.35.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(rec[i], static_cast<double>(i) * 0.01);
  EXPECT_EQ(rec[35], 0.35000000000000003);
  EXPECT_EQ(rec[100], 1.0);

  EXPECT_TRUE(linspace(0, 3.0, 7.0).empty());
  // A single point is start and ignores stop; this case also avoids dividing by n - 1 = 0.
  EXPECT_EQ(linspace(1, 3.0, 7.0), std::vector<double>{3.0});
  EXPECT_EQ(linspace(2, 3.0, 7.0), (std::vector<double>{3.0, 7.0}));
}

}  // namespace
}  // namespace tolmark
