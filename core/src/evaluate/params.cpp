#include "core/src/evaluate/params.hpp"

#include <span>
#include <vector>

#include "core/src/parity/parity.hpp"

namespace tolmark {

// ---------------------------------------------------------------------------
// Parameters

std::vector<AreaRange> default_area_ranges() {
  return {{0, 0.0, 1e10}, {1, 0.0, 1024.0}, {2, 1024.0, 9216.0}, {3, 9216.0, 1e10}};
}

std::vector<AreaRange> default_keypoint_area_ranges() {
  return {{0, 0.0, 1e10}, {1, 1024.0, 9216.0}, {2, 9216.0, 1e10}};
}


// Never destroyed: a background worker left running at interpreter exit may
// still read them while the process runs its static destructors.
std::span<const double> default_iou_thresholds() {
  static const std::vector<double>& v = *new std::vector<double>(linspace(10, 0.5, 0.95));
  return v;
}

std::span<const double> default_recall_thresholds() {
  static const std::vector<double>& v = *new std::vector<double>(linspace(101, 0.0, 1.0));
  return v;
}

}  // namespace tolmark
