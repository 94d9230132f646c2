// confusion_matrix_{bbox,segm,boundary}: the instance confusion cells as a
// long-format dict of parallel lists.
#include <cstdint>
#include <span>
#include <string>

#include "core/src/tide/confusion.hpp"
#include "ffi/src/analysis/frame.hpp"
#include "ffi/src/analysis/functions.hpp"
#include "ffi/src/lib/entry.hpp"

namespace tolmark::ffi {

namespace {

using analysis::Head;

// A class index on the axis gives its category id in decimal; none (or an
// index off the axis) gives "__none__".
std::string confusion_class_label(const InstanceConfusionCells& c, std::size_t index) {
  // With class_ids {1, 3}, index 1 gives "3" and index 2, one past the end, gives "__none__".
  return index < c.class_ids.size() ? std::to_string(c.class_ids[index]) : std::string("__none__");
}

// The map's order is the reported one: ground-truth class ascending with none
// last, then detection class the same way.
PyResult<PyRef> confusion_matrix_to_dict(const InstanceConfusionCells& c, double iou_threshold, KernelKind kind) {
  // The three lists are filled in one pass over the cells, so entry i of each describes the same
  // cell and their lengths agree. A failed append returns at once and the partly built lists are
  // dropped.
  PyRef gt = new_list();
  PyRef dt = new_list();
  PyRef count = new_list();
  for (const auto& [key, n] : c.cells) {
    TOLMARK_RETURN_IF_ERROR(list_append(gt.get(), new_str(confusion_class_label(c, key.first))));
    TOLMARK_RETURN_IF_ERROR(list_append(dt.get(), new_str(confusion_class_label(c, key.second))));
    TOLMARK_RETURN_IF_ERROR(list_append(count.get(), new_uint(n)));
  }
  // The lists are moved into the dict, so gt, dt and count must not be used after their own line
  // here.
  PyRef out = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "gt_class", std::move(gt)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "dt_class", std::move(dt)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "count", std::move(count)));
  // The threshold and the kernel name go in beside the cells so that a result can be read without
  // knowing the call that made it.
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "iou_threshold", new_float(iou_threshold)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "kernel", new_str(kernel_kind_name(kind))));
  return out;
}

// The order of the tests decides which error a caller with several bad options sees: the threshold
// first, then the cap, then use_cats.
PyStatus check_confusion_options(double iou_threshold, std::uint64_t max_dets, bool use_cats) {
  // zero_allowed keeps its default of true, so both 0.0 and 1.0 pass, while NaN and the infinities
  // are refused.
  TOLMARK_RETURN_IF_ERROR(analysis::check_unit_threshold("iou_threshold", iou_threshold));
  // The value is unsigned, so zero is the one cap below 1 that can arrive here.
  if (max_dets == 0)
    return err(value_error("max_dets_per_image must be >= 1 (matches the matching path's per-image cap)"));
  if (!use_cats)
    return err(value_error(
        "use_cats=False is not supported for confusion_matrix \xe2\x80\x94 a category-collapsed evaluation "
        "collapses every cell to a single virtual class and so has no meaningful confusion matrix"));
  return Unit{};
}

// One body serves the three kernels. Kind is a compile-time constant that fixes the number of
// parameters, whether a dilation ratio is read, and the kernel handed to the computation.
template <KernelKind Kind>
struct ConfusionFn {
  static constexpr bool kDilation = Kind == KernelKind::Boundary;
  // The boundary-only name must stay last: the bbox and segm functions use the first six names as
  // their whole signature, and the indices passed to the converters below are positions in this
  // list.
  static constexpr const char* kNames[] = {"gt_bytes",           "dt_bytes", "parity_mode",   "iou_threshold",
                                           "max_dets_per_image", "use_cats", "dilation_ratio"};
  static constexpr std::size_t kCount = kDilation ? 7 : 6;

  // Arguments are converted in signature order, then the kind and parity are checked, then the
  // options, and the payloads are parsed last. Moving a step changes which error is raised when
  // several arguments are wrong.
  static PyResult<PyRef> call(PyObject*, FastArgs fa, const char* name) {
    const Params p{name, std::span<const char* const>(kNames, kCount), kCount, kCount};
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    TOLMARK_ASSIGN_OR_RETURN(Head head, analysis::head_args(b));
    // NaN is let through the conversion and refused later by check_confusion_options, whose
    // message names the parameter and the permitted range.
    TOLMARK_ASSIGN_OR_RETURN(const double iou_threshold, arg<double>(b, 3, NanRule::CheckedByCaller));
    TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t max_dets, arg<std::uint64_t>(b, 4));
    // The flag is not passed on to the computation. It is converted so that a wrong type is
    // reported and so that False can be refused below.
    TOLMARK_ASSIGN_OR_RETURN(const bool use_cats, analysis::bool_arg(b, 5));
    double dilation_ratio = 0.0;
    // Index 6 exists in the boundary signature alone. For the other kernels this branch is
    // discarded at compile time and the ratio stays 0.0, which check_kind_and_parity does not look
    // at.
    if constexpr (kDilation) { TOLMARK_ASSIGN_OR_RETURN(dilation_ratio, arg<double>(b, 6, NanRule::CheckedByCaller)); }
    TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, analysis::check_kind_and_parity(Kind, dilation_ratio, head.parity_text));
    // This has to come before run_analysis, so that a bad option costs no parsing of the payloads.
    TOLMARK_RETURN_IF_ERROR(check_confusion_options(iou_threshold, max_dets, use_cats));
    // The lambda runs with the interpreter lock released, so it must not touch Python objects.
    // Capturing by reference works because run_analysis finishes the work on this thread before it
    // returns.
    TOLMARK_ASSIGN_OR_RETURN(InstanceConfusionCells cells, analysis::run_analysis<InstanceConfusionCells>(
        head, parity, [&](const Dataset& ds, const CocoDetections& dets) {
          return compute_confusion_cells(ds, dets, Kind, parity, dilation_ratio, iou_threshold, max_dets);
        }));
    // The dict is built here, after run_analysis has retaken the lock, because creating Python
    // objects requires it.
    return confusion_matrix_to_dict(cells, iou_threshold, Kind);
  }
};

// A plain function per kernel gives fastcall_method an address to take as its template argument.
// The name passed on should stay equal to the one in the method record below.
PyResult<PyRef> confusion_bbox(PyObject* s, FastArgs a) {
  return ConfusionFn<KernelKind::Bbox>::call(s, a, "confusion_matrix_bbox");
}
PyResult<PyRef> confusion_segm(PyObject* s, FastArgs a) {
  return ConfusionFn<KernelKind::Segm>::call(s, a, "confusion_matrix_segm");
}
PyResult<PyRef> confusion_boundary(PyObject* s, FastArgs a) {
  return ConfusionFn<KernelKind::Boundary>::call(s, a, "confusion_matrix_boundary");
}

// The text begins in mid-sentence and ends without a newline, so a use puts the opening words
// before it and starts an addition with "\n".
#define TOLMARK_CONFUSION_DOC                                                                                  \
  "a sibling capability of the TIDE error decomposition. The payloads are the shapes that pycocotools'\n"   \
  "`COCO(...)` and `loadRes(...)` consume; `parity_mode` is \"strict\" or \"corrected\" as for the evaluations; 0.5 is the customary COCO value\n" \
  "of `iou_threshold`; `max_dets_per_image` matches the per-image cap of the matching path so that the\n"   \
  "side-pass rows line up; `use_cats` is reserved and must be True. An `iou_threshold` outside [0, 1],\n"  \
  "NaN included, is refused (InvalidConfigError): an IoU lies in [0, 1], so it would match every\n"        \
  "overlap or none."

}  // namespace

namespace analysis_functions {

// CPython takes the part of the docstring before "\n--\n\n" as the text signature shown by help
// and inspect. It has to list the parameters in the order of kNames.
PyMethodDef confusion_matrix_bbox = fastcall_method<&confusion_bbox>(
    "confusion_matrix_bbox",
    "confusion_matrix_bbox(gt_bytes, dt_bytes, parity_mode, iou_threshold, max_dets_per_image, use_cats)\n--\n\n"
    "The confusion matrix of the bbox kernel, " TOLMARK_CONFUSION_DOC);

PyMethodDef confusion_matrix_segm = fastcall_method<&confusion_segm>(
    "confusion_matrix_segm",
    "confusion_matrix_segm(gt_bytes, dt_bytes, parity_mode, iou_threshold, max_dets_per_image, use_cats)\n--\n\n"
    "The confusion matrix of the segm kernel, " TOLMARK_CONFUSION_DOC
    "\nBoth payloads must carry COCO `segmentation` fields (polygon or RLE).");

// The seventh parameter in this signature matches the kCount of 7 that ConfusionFn uses for the
// boundary kernel.
PyMethodDef confusion_matrix_boundary = fastcall_method<&confusion_boundary>(
    "confusion_matrix_boundary",
    "confusion_matrix_boundary(gt_bytes, dt_bytes, parity_mode, iou_threshold, max_dets_per_image, use_cats, "
    "dilation_ratio)\n--\n\nThe confusion matrix of the Boundary IoU kernel, "
    TOLMARK_CONFUSION_DOC "\nBoth payloads must carry COCO `segmentation` fields (polygon or RLE); the customary\n"
    "`dilation_ratio` values are 0.02 (COCO) and 0.008 (LVIS).");

}  // namespace analysis_functions

}  // namespace tolmark::ffi
