// Breakdowns: named partition axes given by range buckets or by class
// groups. The Python `Breakdown` handle holds one; its constructors
// establish the invariants noted on the fields.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tolmark {

enum class BreakdownKind : std::uint8_t { Range = 0, ClassGroups = 1 };

struct BreakdownValue;

// A bucket [lo, hi], closed at both ends: a key on a shared boundary lies in
// both neighbours. lo and hi finite, 0 <= lo <= hi; labels unique.
struct RangeBucket {
  std::string label;
  std::uint64_t index = 0;  // position in construction order
  double lo = 0.0;
  double hi = 0.0;
};

struct Breakdown {
  std::string axis;
  std::vector<RangeBucket> buckets;  // at least one

  // Equality of two breakdown values (kind, axis, entries by position).
  static bool eq(const BreakdownValue& a, const BreakdownValue& b);
};

// class_ids ascending and non-empty; no id in two groups; labels unique.
struct ClassGroup {
  std::vector<std::uint32_t> class_ids;
  std::string label;
  std::uint64_t index = 0;  // position in construction order
};

struct ClassGroupBreakdown {
  std::string axis;
  std::vector<ClassGroup> groups;  // at least one
};

// One breakdown of either kind.
struct BreakdownValue {
  std::variant<Breakdown, ClassGroupBreakdown> value;

  BreakdownKind kind() const { return static_cast<BreakdownKind>(value.index()); }
  const std::string& axis() const {
    return value.index() == 0 ? std::get<0>(value).axis : std::get<1>(value).axis;
  }
  const Breakdown* range() const { return std::get_if<Breakdown>(&value); }
  const ClassGroupBreakdown* class_groups() const { return std::get_if<ClassGroupBreakdown>(&value); }

  friend bool operator==(const BreakdownValue& a, const BreakdownValue& b) {
    return Breakdown::eq(a, b);
  }
};

// Equal when kinds and axes match and the entries match position by
// position: labels and indices exactly, bounds under IEEE comparison
// (-0.0 == 0.0, a NaN equals nothing), class ids in their stored order.
inline bool Breakdown::eq(const BreakdownValue& a, const BreakdownValue& b) {
  if (a.kind() != b.kind() || a.axis() != b.axis()) return false;
  if (const Breakdown* ra = a.range()) {
    const Breakdown& rb = *b.range();
    if (ra->buckets.size() != rb.buckets.size()) return false;
    for (std::size_t i = 0; i < ra->buckets.size(); ++i) {
      const RangeBucket& x = ra->buckets[i];
      const RangeBucket& y = rb.buckets[i];
      if (x.label != y.label || x.index != y.index || !(x.lo == y.lo) || !(x.hi == y.hi)) return false;
    }
    return true;
  }
  const ClassGroupBreakdown& ga = *a.class_groups();
  const ClassGroupBreakdown& gb = *b.class_groups();
  if (ga.groups.size() != gb.groups.size()) return false;
  for (std::size_t i = 0; i < ga.groups.size(); ++i) {
    const ClassGroup& x = ga.groups[i];
    const ClassGroup& y = gb.groups[i];
    if (x.index != y.index || x.label != y.label || x.class_ids != y.class_ids) return false;
  }
  return true;
}

}  // namespace tolmark
