#include "ffi/src/instance/frame.hpp"

#include <algorithm>
#include <cmath>

#include "core/src/base/text.hpp"
#include "core/src/errors/eval_error.hpp"
#include "ffi/src/dataset/breakdown.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"

namespace tolmark::ffi {

namespace {

PyError invalid_config(std::string detail) {
  return eval_error_to_pyerr(EvalError::invalid_config(std::move(detail)));
}

// A NaN threshold makes every comparison false, so the matching and the
// recall search silently read it as "never" (or "always"); an infinite IoU
// threshold cannot be met or missed either way.
PyStatus check_thresholds(const std::vector<double>& values, const char* name, bool unit_interval) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v))
      return err(invalid_config(std::string(name) + "[" + std::to_string(i) + "] is " + format_f64(v) +
                                "; thresholds must be finite"));
    if (unit_interval && (v < 0.0 || v > 1.0))
      return err(invalid_config(std::string(name) + "[" + std::to_string(i) + "] is " + format_f64(v) +
                                "; recall thresholds lie in [0, 1]"));
  }
  return Unit{};
}

// An IoU lies in [0, 1]: a threshold above 1 matches nothing and one below 0
// matches every pair, so AP comes out plausible but means nothing (thresholds
// of 50 and 75 written as percentages gave AP 0.505 on a two-box set).
// pycocotools takes them, so strict does too.
PyStatus check_unit_iou_thresholds(const std::vector<double>& values) {
  bool all_above = !values.empty();
  for (double v : values) all_above = all_above && v > 1.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (v >= 0.0 && v <= 1.0) continue;
    std::string text = "iou_thresholds[" + std::to_string(i) + "] is " + format_f64(v) +
                       "; parity_mode=\"corrected\" takes IoU thresholds in [0, 1]";
    if (all_above) text += "; IoU thresholds are fractions: 0.5, not 50";
    return err(invalid_config(std::move(text)));
  }
  return Unit{};
}

// pycocotools fills precision down an unsorted list only until the first
// threshold that recall does not reach, so [1.0, 0.5] reads as AP 0; strict
// keeps that, corrected takes the list in order only.
PyStatus check_ascending_recall(const std::vector<double>& values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] < values[i - 1])
      return err(invalid_config("recall_thresholds[" + std::to_string(i) + "] is " + format_f64(values[i]) +
                                ", below " + format_f64(values[i - 1]) +
                                " before it; parity_mode=\"corrected\" takes recall thresholds in ascending order"));
  return Unit{};
}

}  // namespace

PyResult<ParityMode> parse_parity_mode(const std::string& text) {
  if (text == "strict") return ParityMode::Strict;
  if (text == "corrected") return ParityMode::Corrected;
  return err(value_error("invalid parity_mode " + debug_quoted(text) + "; expected 'strict' or 'corrected'"));
}

PyResult<DtArea> parse_dt_area(const std::string& text) {
  if (text == "bbox") return DtArea::Bbox;
  if (text == "supplied") return DtArea::Supplied;
  if (text == "mask") return DtArea::Mask;
  return err(value_error("invalid dt_area " + debug_quoted(text) + "; expected 'bbox', 'supplied' or 'mask'"));
}

PyStatus check_dilation_ratio(double ratio) {
  if (std::isfinite(ratio) && ratio > 0.0) return Unit{};
  return err(fault_error(EvalError::Kind::InvalidConfig,
                         "dilation_ratio must be a positive finite float, got " + format_f64(ratio)));
}

PyResult<PyObject*> extract_sigmas_arg(const BoundArgs& b, std::size_t i) {
  PyObject* obj = b[i];
  // None stands for "the defaults" in the peers' APIs; here that is the
  // empty table, which scores every category with COCO's person sigmas. A
  // list of sigmas (torchmetrics' kpt_oks_sigmas) is one category's.
  const char* hint = nullptr;
  if (obj == Py_None) hint = "; pass {} for COCO's sigmas";
  if (PyList_Check(obj) || PyTuple_Check(obj)) hint = "; key the sigmas by category id: {category_id: sigmas}";
  if (hint != nullptr) {
    const std::string what =
        obj == Py_None ? "'None' is not an instance of 'Mapping'" : not_instance_message(obj, "Mapping");
    return err(with_note(type_error(what + hint), arg_note(b.name(i))));
  }
  return mapping_arg(b, i);
}

PyResult<similarity::SigmaTable> sigma_table_from_dict(PyObject* dict) {
  ArgumentScope scope;  // the table is an argument: a bool is no sigma
  similarity::SigmaTable table;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Borrowed references; the dict is not touched by the conversions.
  PyRef hold = PyRef::borrow(dict);
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    auto id = FromPy<std::int64_t>::convert(k.get());
    if (!id.ok()) return err(naming_argument(std::move(id).error(), "sigmas key"));
    auto sig = FromPy<std::vector<double>>::convert(v.get());
    if (!sig.ok()) return err(naming_argument(std::move(sig).error(), "sigmas[" + std::to_string(*id) + "]"));
    for (std::size_t i = 0; i < sig->size(); ++i) {
      // A NaN sigma turns every OKS into NaN, which the matching reads as
      // a perfect match; so does a zero one at an exact keypoint (0 / 0). A
      // negative one squares to the positive sigma, so it is a slip.
      const double v = (*sig)[i];
      if (!std::isfinite(v))
        return err(invalid_config("sigmas for category " + std::to_string(*id) + ": entry " + std::to_string(i) +
                                  " is " + format_f64(v) + "; sigmas must be finite"));
      if (!(v > 0.0))
        return err(invalid_config("sigmas for category " + std::to_string(*id) + ": entry " + std::to_string(i) +
                                  " is " + format_f64(v) + "; sigmas must be positive"));
    }
    table[*id] = std::move(sig).value();
  }
  return table;
}

PyResult<PyObject*> extract_breakdown_arg(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return static_cast<PyObject*>(nullptr);
  auto t = PyBreakdown::type_object();
  TOLMARK_RETURN_IF_ERROR(t);
  if (value_if<PyBreakdown>(obj, *t) != nullptr) return obj;
  return err(with_note(type_error(not_instance_message(obj, "Breakdown")), arg_note(name)));
}

std::vector<AreaRange> default_area_ranges(KernelKind kind) {
  return kind == KernelKind::Keypoints ? default_keypoint_area_ranges() : tolmark::default_area_ranges();
}

PyResult<GridOptions> area_ranges_from_breakdown(KernelKind kind, ParityMode parity,
                                                 std::optional<std::vector<double>> iou,
                                                 std::optional<std::vector<double>> recall,
                                                 PyObject* breakdown) {
  GridOptions out;
  if (iou) {
    TOLMARK_RETURN_IF_ERROR(check_thresholds(*iou, "iou_thresholds", false));
    if (parity == ParityMode::Corrected) TOLMARK_RETURN_IF_ERROR(check_unit_iou_thresholds(*iou));
    out.iou_thresholds = std::move(*iou);
  } else {
    auto d = default_iou_thresholds();
    out.iou_thresholds.assign(d.begin(), d.end());
  }
  if (recall) {
    TOLMARK_RETURN_IF_ERROR(check_thresholds(*recall, "recall_thresholds", true));
    if (parity == ParityMode::Corrected) TOLMARK_RETURN_IF_ERROR(check_ascending_recall(*recall));
    out.recall_thresholds = std::move(*recall);
  } else {
    auto d = default_recall_thresholds();
    out.recall_thresholds.assign(d.begin(), d.end());
  }
  if (breakdown == nullptr) {
    out.area_ranges = default_area_ranges(kind);
    if (kind == KernelKind::Keypoints)
      out.area_labels = {"all", "medium", "large"};
    else
      out.area_labels = {"all", "small", "medium", "large"};
    return out;
  }
  const BreakdownValue& b = value_of<PyBreakdown>(breakdown).value;
  const Breakdown* range = b.range();
  if (range == nullptr)
    return err(value_error(
        "area_ranges must be a range Breakdown (Breakdown.from_ranges); class-groups breakdowns belong on "
        "semantic / panoptic class_grouping"));
  out.area_ranges.reserve(range->buckets.size());
  for (const RangeBucket& bucket : range->buckets) {
    out.area_ranges.push_back(AreaRange{bucket.index, bucket.lo, bucket.hi});
    out.area_labels.push_back(bucket.label);
  }
  return out;
}

PyStatus check_max_dets(const std::vector<std::uint64_t>& max_dets) {
  if (max_dets.empty()) return err(value_error("max_dets must contain at least one entry"));
  return Unit{};
}

void sort_ladder(std::vector<std::uint64_t>& max_dets) { std::sort(max_dets.begin(), max_dets.end()); }

PyStatus warn_detection_notices(const DetectionNotices& notices) {
  if (notices.empty()) return Unit{};
  return warn_user(notices.text());
}

}  // namespace tolmark::ffi
