/*
 * Checks the equality of breakdowns over range buckets and class groups: entry order, axis name,
 * kind, and the floating-point cases of signed zero and NaN.
 */
#include "core/src/partition/breakdown.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolmark {
namespace {

BreakdownValue ranges(std::vector<RangeBucket> b, std::string axis = "area") {
  return BreakdownValue{Breakdown{std::move(axis), std::move(b)}};
}

TEST(BreakdownEq, ComparesKindAxisAndEntriesByPosition) {
  const auto a = ranges({{"all", 0, 0.0, 1e10}, {"small", 1, 0.0, 1024.0}});
  EXPECT_TRUE(BreakdownValue::eq(a, a));
  EXPECT_FALSE(BreakdownValue::eq(a, ranges({{"all", 0, 0.0, 1e10}, {"small", 1, 0.0, 1024.0}}, "size")));
  // The same labels and bounds in swapped places: position 0 already differs by label, so order
  // counts.
  EXPECT_FALSE(BreakdownValue::eq(a, ranges({{"small", 0, 0.0, 1024.0}, {"all", 1, 0.0, 1e10}})));
  EXPECT_TRUE(BreakdownValue::eq(ranges({{"z", 0, -0.0, 1.0}}), ranges({{"z", 0, 0.0, 1.0}})));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(BreakdownValue::eq(ranges({{"z", 0, nan, 1.0}}), ranges({{"z", 0, nan, 1.0}})));
  const BreakdownValue g{ClassGroupBreakdown{"area", {{{1, 2, 3}, "all", 0}}}};
  // Both axes read "area", so a shared name does not make a range breakdown equal to a class
  // grouping.
  EXPECT_FALSE(BreakdownValue::eq(a, g));
  EXPECT_TRUE(BreakdownValue::eq(g, BreakdownValue{ClassGroupBreakdown{"area", {{{1, 2, 3}, "all", 0}}}}));
  EXPECT_FALSE(BreakdownValue::eq(g, BreakdownValue{ClassGroupBreakdown{"area", {{{1, 2}, "all", 0}}}}));
}

}  // namespace
}  // namespace tolmark
