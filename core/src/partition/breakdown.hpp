// A named partition axis: range buckets over a numeric key, or groups of
// class ids. Built once (by the Python `Breakdown` constructors, which
// validate it) and never changed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tolmark {

enum class BreakdownKind : std::uint8_t { Range = 0, ClassGroups = 1 };

// [lo, hi], closed at both ends: a key on a shared boundary lies in both buckets.
struct RangeBucket {
  std::string label;
  std::uint64_t index = 0;
  double lo = 0.0;
  double hi = 0.0;
};

struct Breakdown {
  std::string axis;
  std::vector<RangeBucket> buckets;
};

struct ClassGroup {
  std::vector<std::uint32_t> class_ids;  // ascending, each id in one group only
  std::string label;
  std::uint64_t index = 0;
};

struct ClassGroupBreakdown {
  std::string axis;
  std::vector<ClassGroup> groups;
};

struct BreakdownValue {
  std::variant<Breakdown, ClassGroupBreakdown> value;

  BreakdownKind kind() const { return static_cast<BreakdownKind>(value.index()); }
  const Breakdown* range() const { return std::get_if<Breakdown>(&value); }
  const ClassGroupBreakdown* class_groups() const { return std::get_if<ClassGroupBreakdown>(&value); }
  const std::string& axis() const {
    return range() != nullptr ? range()->axis : class_groups()->axis;
  }
  std::size_t size() const { return range() != nullptr ? range()->buckets.size() : class_groups()->groups.size(); }

  // Same kind, byte-equal axis, and entries equal position by position
  // (bounds under IEEE comparison).
  static bool eq(const BreakdownValue& a, const BreakdownValue& b);
};

}  // namespace tolmark
