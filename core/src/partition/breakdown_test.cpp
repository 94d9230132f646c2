#include "core/src/partition/breakdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolmark {
namespace {

BreakdownValue ranges(std::string axis, std::vector<RangeBucket> b) {
  return BreakdownValue{Breakdown{std::move(axis), std::move(b)}};
}

// Class groups as a constructor would hold them: ids sorted.
BreakdownValue groups(std::string axis, std::vector<std::pair<std::string, std::vector<std::uint32_t>>> g) {
  ClassGroupBreakdown out{std::move(axis), {}};
  for (std::size_t i = 0; i < g.size(); ++i) {
    std::sort(g[i].second.begin(), g[i].second.end());
    out.groups.push_back(ClassGroup{g[i].second, g[i].first, i});
  }
  return BreakdownValue{std::move(out)};
}

TEST(Breakdown, RangeEquality) {
  const std::vector<RangeBucket> base = {{"small", 0, 0.0, 32.0}, {"big", 1, 32.0, 1e10}};
  const BreakdownValue a = ranges("area", base);
  EXPECT_TRUE(Breakdown::eq(a, ranges("area", base)));
  EXPECT_EQ(a.kind(), BreakdownKind::Range);

  auto changed = [&](auto&& edit) {
    std::vector<RangeBucket> b = base;
    edit(b);
    return ranges("area", b);
  };
  EXPECT_FALSE(Breakdown::eq(a, changed([](auto& b) { b[0].label = "Small"; })));
  EXPECT_FALSE(Breakdown::eq(a, changed([](auto& b) { b[1].hi = 1e9; })));
  EXPECT_FALSE(Breakdown::eq(a, changed([](auto& b) { b[1].index = 2; })));
  EXPECT_FALSE(Breakdown::eq(a, changed([](auto& b) { std::swap(b[0], b[1]); })));
  EXPECT_FALSE(Breakdown::eq(a, changed([](auto& b) { b.pop_back(); })));
  EXPECT_FALSE(Breakdown::eq(a, ranges("Area", base)));
  EXPECT_TRUE(Breakdown::eq(a, changed([](auto& b) { b[0].lo = -0.0; })));
  // A NaN bound equals nothing, itself included.
  const BreakdownValue n = changed([](auto& b) { b[0].hi = std::numeric_limits<double>::quiet_NaN(); });
  EXPECT_FALSE(Breakdown::eq(n, n));
  // Different kinds never compare equal, even with the same axis.
  EXPECT_FALSE(Breakdown::eq(a, groups("area", {{"small", {1}}})));
  EXPECT_TRUE(a == ranges("area", base));
  EXPECT_TRUE(a != n);
}

TEST(Breakdown, ClassGroupEquality) {
  const BreakdownValue a = groups("g", {{"a", {3, 1}}, {"b", {2}}});
  EXPECT_TRUE(Breakdown::eq(a, groups("g", {{"a", {1, 3}}, {"b", {2}}})));
  EXPECT_EQ(a.kind(), BreakdownKind::ClassGroups);
  EXPECT_FALSE(Breakdown::eq(a, groups("g", {{"b", {2}}, {"a", {1, 3}}})));
  EXPECT_FALSE(Breakdown::eq(a, groups("g", {{"a", {1, 3, 4}}, {"b", {2}}})));
  EXPECT_FALSE(Breakdown::eq(a, groups("g", {{"a", {1, 4}}, {"b", {2}}})));
  EXPECT_FALSE(Breakdown::eq(a, groups("h", {{"a", {1, 3}}, {"b", {2}}})));
  EXPECT_FALSE(Breakdown::eq(a, groups("g", {{"A", {1, 3}}, {"b", {2}}})));
}

}  // namespace
}  // namespace tolmark
