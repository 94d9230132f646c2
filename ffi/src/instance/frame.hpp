// The argument rules shared by every instance-evaluation function: the
// similarity kind with its parameter, the option parsers, the grid options
// and the detection-cap ladder. Everything here runs with the lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/notices.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/oks.hpp"
#include "core/src/summarize/summarize.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// The similarity kind of one evaluation and its parameter. `kind` is also the
// detection kind handed to the ingest.
struct KernelSpec {
  KernelKind kind = KernelKind::Bbox;
  double dilation_ratio = 0.0;       // Boundary only, already checked
  similarity::SigmaTable sigmas;     // Keypoints only; empty = COCO person table

  static KernelSpec bbox() { return KernelSpec{KernelKind::Bbox, 0.0, {}}; }
  static KernelSpec segm() { return KernelSpec{KernelKind::Segm, 0.0, {}}; }
  static KernelSpec boundary(double ratio) { return KernelSpec{KernelKind::Boundary, ratio, {}}; }
  static KernelSpec keypoints(similarity::SigmaTable s) {
    return KernelSpec{KernelKind::Keypoints, 0.0, std::move(s)};
  }
  std::uint32_t tag() const { return static_cast<std::uint32_t>(kind); }
  bool is_keypoints() const { return kind == KernelKind::Keypoints; }
};

// "strict" or "corrected", exactly.
PyResult<ParityMode> parse_parity_mode(const std::string& text);
// "bbox", "supplied" or "mask", exactly.
PyResult<DtArea> parse_dt_area(const std::string& text);
// The rule the detections are read by: strict parity reads "bbox" as the
// reference's result loader does, the whole list the way its first record
// asks; corrected parity lets each record without a box derive its own.
inline DtArea dt_area_for(DtArea chosen, ParityMode parity) {
  return chosen == DtArea::Bbox && parity == ParityMode::Strict ? DtArea::FirstRecord : chosen;
}
// How the detections' ids are read: strict parity numbers them 1..N in list
// order as the reference's result loader does, whatever ids they carry;
// corrected parity keeps a given id.
inline DtIds dt_ids_for(ParityMode parity) {
  return parity == ParityMode::Strict ? DtIds::Numbered : DtIds::Given;
}
// Finite and greater than 0.
PyStatus check_dilation_ratio(double ratio);

// Bound argument `i`, the sigma table, as a dict: a dict, or a copy of
// another mapping (see `mapping_arg`). Its refusal of None says to pass {}
// for COCO's sigmas; that of a list, to key it by category id.
PyResult<PyObject*> extract_sigmas_arg(const BoundArgs& b, std::size_t i);
// The dict's keys as i64 and values as f64 lists; conversion errors as the
// converters report them (no parameter note).
PyResult<similarity::SigmaTable> sigma_table_from_dict(PyObject* dict);

// None, or a `Breakdown` instance (borrowed); anything else names `name`.
PyResult<PyObject*> extract_breakdown_arg(PyObject* obj, const char* name);

// All, small, medium, large; all, medium, large for keypoints.
std::vector<AreaRange> default_area_ranges(KernelKind kind);

struct GridOptions {
  std::vector<double> iou_thresholds;
  std::vector<double> recall_thresholds;
  std::vector<AreaRange> area_ranges;
  std::vector<std::string> area_labels;  // one per area range: the defaults' names or the bucket labels
};

// Defaults for absent options; given lists are kept as they are, except that
// corrected mode refuses descending recall thresholds and IoU thresholds
// outside [0, 1].
// `breakdown` is null or a `Breakdown` instance.
PyResult<GridOptions> area_ranges_from_breakdown(KernelKind kind, ParityMode parity,
                                                 std::optional<std::vector<double>> iou,
                                                 std::optional<std::vector<double>> recall,
                                                 PyObject* breakdown);

// One UserWarning with the notices' text, none when they are empty. Lock
// held; the warning's exception (warnings made errors) ends the call.
PyStatus warn_detection_notices(const DetectionNotices& notices);

// ValueError for an empty ladder.
PyStatus check_max_dets(const std::vector<std::uint64_t>& max_dets);
// Ascending (duplicates kept).
void sort_ladder(std::vector<std::uint64_t>& max_dets);

}  // namespace tolmark::ffi
