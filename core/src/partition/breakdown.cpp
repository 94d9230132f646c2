/*
 * Compares two breakdowns entry by entry, after a first test of kind, axis and entry count that
 * lets the loops index both sides with one counter.
 */
#include "core/src/partition/breakdown.hpp"

namespace tolmark {

bool BreakdownValue::eq(const BreakdownValue& a, const BreakdownValue& b) {
  if (a.kind() != b.kind() || a.axis() != b.axis() || a.size() != b.size()) return false;
  if (const Breakdown* ra = a.range()) {
    const Breakdown* rb = b.range();
    for (std::size_t i = 0; i < ra->buckets.size(); ++i) {
      const RangeBucket& x = ra->buckets[i];
      const RangeBucket& y = rb->buckets[i];
      // The bounds use the == of double, so -0.0 matches 0.0 and a NaN bound differs even from
      // itself.
      if (x.label != y.label || x.index != y.index || !(x.lo == y.lo) || !(x.hi == y.hi)) return false;
    }
    return true;
  }
  const ClassGroupBreakdown* ga = a.class_groups();
  const ClassGroupBreakdown* gb = b.class_groups();
  for (std::size_t i = 0; i < ga->groups.size(); ++i) {
    const ClassGroup& x = ga->groups[i];
    const ClassGroup& y = gb->groups[i];
    if (x.index != y.index || x.label != y.label || x.class_ids != y.class_ids) return false;
  }
  return true;
}

}  // namespace tolmark
