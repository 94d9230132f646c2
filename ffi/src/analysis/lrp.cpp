// optimal_lrp_{bbox,segm,boundary,keypoints} and lrp_default_tau_grid.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/lrp/drivers.hpp"
#include "ffi/src/analysis/frame.hpp"
#include "ffi/src/analysis/functions.hpp"
#include "ffi/src/analysis/lrp_dict.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/entry.hpp"

namespace tolmark::ffi {

// This helper and the next stand outside the unnamed namespace, so they have external linkage and
// other files can write the same keys without spelling them again.
PyStatus dict_set_per_class(PyObject* dict, PyRef list) { return dict_set(dict, "per_class", std::move(list)); }

PyStatus dict_set_n_empty_classes(PyObject* dict, std::uint32_t n) {
  return dict_set(dict, "n_empty_classes", new_uint(n));
}

namespace {

// A missing value becomes None, which a caller can tell apart from a real 0.0.
PyRef optional_float(const std::optional<double>& v) { return v ? new_float(*v) : none_ref(); }

}  // namespace

// The result is built from the inside out: the per-class dicts, then the config, then the outer
// dict that takes both over. An error at any step returns at once, and the references held so far
// are released. The interpreter lock must be held.
PyResult<PyRef> lrp_report_to_dict(const LrpReport& report) {
  PyRef per_class = new_list();
  for (const ClassLrp& c : report.per_class) {
    PyRef d = new_dict();
    TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "category_id", new_int(c.category_id)));
    TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "olrp", optional_float(c.olrp)));
    TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "olrp_loc", optional_float(c.olrp_loc)));
    TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "olrp_fp", optional_float(c.olrp_fp)));
    TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "olrp_fn", optional_float(c.olrp_fn)));
    TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "tau", optional_float(c.tau)));
    // The dict is appended once it is complete, and the list keeps the order of report.per_class.
    TOLMARK_RETURN_IF_ERROR(list_append(per_class.get(), std::move(d)));
  }
  // The config records the settings behind the numbers. The grid is represented by its length
  // alone, so the canonical grid shows as 101.
  PyRef config = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(config.get(), "tp_threshold", new_float(report.tp_threshold)));
  TOLMARK_RETURN_IF_ERROR(dict_set(config.get(), "tau_grid_len", new_uint(report.tau_grid_len)));
  TOLMARK_RETURN_IF_ERROR(dict_set(config.get(), "kernel", new_str(kernel_kind_name(report.kernel))));
  PyRef out = new_dict();
  // The four totals are plain doubles and are written as floats, unlike the per-class values
  // above, which may be None.
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "olrp", new_float(report.olrp)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "loc", new_float(report.loc)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "fp", new_float(report.fp)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "fn", new_float(report.fn)));
  TOLMARK_RETURN_IF_ERROR(dict_set_per_class(out.get(), std::move(per_class)));
  TOLMARK_RETURN_IF_ERROR(dict_set_n_empty_classes(out.get(), report.n_empty_classes));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "config", std::move(config)));
  return out;
}

namespace {

using analysis::Head;

// One body serves the four kernels. Kind decides at compile time whether there is an eighth
// parameter and whether it is a dilation ratio or a sigma mapping.
template <KernelKind Kind>
struct LrpFn {
  static constexpr bool kDilation = Kind == KernelKind::Boundary;
  static constexpr bool kSigmas = Kind == KernelKind::Keypoints;
  // The last entry depends on the kernel. For bbox and segm it reads "dilation_ratio" but lies
  // beyond kCount, so it is not part of their signature.
  static constexpr const char* kNames[] = {"gt_bytes",  "dt_bytes", "parity_mode",
                                           "tp_threshold", "tau_grid", "max_dets_per_image",
                                           "use_cats",  kSigmas ? "sigmas" : "dilation_ratio"};
  // The conditional binds more loosely than ||, so this reads as (kDilation || kSigmas) ? 8 : 7.
  static constexpr std::size_t kCount = kDilation || kSigmas ? 8 : 7;

  // The steps run in a fixed order: conversion in signature order, kind and parity, thresholds,
  // the run without the lock, the warnings, and the dict. The checks stand before the run so that
  // a bad value is refused without parsing the payloads.
  static PyResult<PyRef> call(PyObject*, FastArgs fa, const char* name) {
    const Params p{name, std::span<const char* const>(kNames, kCount), kCount, kCount};
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    TOLMARK_ASSIGN_OR_RETURN(Head head, analysis::head_args(b));
    TOLMARK_ASSIGN_OR_RETURN(const double tp_threshold, arg<double>(b, 3, NanRule::CheckedByCaller));
    TOLMARK_ASSIGN_OR_RETURN(std::vector<double> tau_grid, arg<std::vector<double>>(b, 4, NanRule::CheckedByCaller));
    TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t max_dets, arg<std::uint64_t>(b, 5));
    TOLMARK_ASSIGN_OR_RETURN(const bool use_cats, analysis::bool_arg(b, 6));
    double dilation_ratio = 0.0;
    similarity::SigmaTable sigmas;
    // Index 7 is a float for boundary and a mapping for keypoints. The bbox and segm functions
    // bind seven arguments, so both reads must be discarded at compile time for them.
    if constexpr (kDilation) { TOLMARK_ASSIGN_OR_RETURN(dilation_ratio, arg<double>(b, 7, NanRule::CheckedByCaller)); }
    if constexpr (kSigmas) { TOLMARK_ASSIGN_OR_RETURN(sigmas, analysis::sigmas_arg(b, 7)); }
    TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, analysis::check_kind_and_parity(Kind, dilation_ratio, head.parity_text));
    TOLMARK_RETURN_IF_ERROR(analysis::check_lrp_thresholds(tp_threshold, tau_grid));

    const std::vector<AreaRange> areas = tolmark::default_area_ranges();
    // Matching is asked for at a single IoU threshold, the true-positive floor itself: a
    // tp_threshold of 0.5 gives the one-element list {0.5}.
    const double iou[1] = {tp_threshold};
    LrpConfig config;
    // The config views tau_grid and iou without owning them, so these locals must stay alive and
    // unchanged until run_analysis has returned.
    config.tau_grid = tau_grid;
    config.iou_thresholds = std::span<const double>(iou, 1);
    config.area_ranges = areas;
    config.tp_threshold = tp_threshold;
    config.max_dets_per_image = max_dets;
    config.use_cats = use_cats;
    // The run fills this record while the lock is released, when no Python warning can be issued;
    // the warnings are raised from it afterwards.
    DetectionNotices notices;
    config.notices = &notices;
    // The spelled-out return type gives the switch one result type, the one run_analysis expects
    // from its work.
    TOLMARK_ASSIGN_OR_RETURN(LrpReport report, analysis::run_analysis<LrpReport>(
        head, parity, [&](const Dataset& ds, const CocoDetections& dets) -> Result<LrpReport, EvalError> {
          // Kind is fixed per instantiation, so the same case is taken each time. The switch is an
          // ordinary one and its four calls are compiled for every kernel, which is why
          // dilation_ratio and sigmas are declared even where they are not read.
          switch (Kind) {
            case KernelKind::Segm: return compute_lrp_segm(ds, dets, config, parity);
            case KernelKind::Boundary: return compute_lrp_boundary(ds, dets, config, parity, dilation_ratio);
            // Moving the table out is possible because run_analysis calls this lambda at most
            // once; a second call would find it moved from.
            case KernelKind::Keypoints: return compute_lrp_keypoints(ds, dets, config, parity, std::move(sigmas));
            default: return compute_lrp_bbox(ds, dets, config, parity);
          }
        }));
    // This needs the lock, which is held again by now. It comes after a successful run, and an
    // error from it is returned in place of the report.
    TOLMARK_RETURN_IF_ERROR(warn_detection_notices(notices));
    return lrp_report_to_dict(report);
  }
};

// These wrappers give fastcall_method a plain function per kernel and pass the name under which
// the arguments are bound. That name should match the method record below.
PyResult<PyRef> lrp_bbox(PyObject* s, FastArgs a) { return LrpFn<KernelKind::Bbox>::call(s, a, "optimal_lrp_bbox"); }
PyResult<PyRef> lrp_segm(PyObject* s, FastArgs a) { return LrpFn<KernelKind::Segm>::call(s, a, "optimal_lrp_segm"); }
PyResult<PyRef> lrp_boundary(PyObject* s, FastArgs a) {
  return LrpFn<KernelKind::Boundary>::call(s, a, "optimal_lrp_boundary");
}
PyResult<PyRef> lrp_keypoints(PyObject* s, FastArgs a) {
  return LrpFn<KernelKind::Keypoints>::call(s, a, "optimal_lrp_keypoints");
}

// A new list is built on each call, so a caller may change the one it received without affecting
// later calls.
PyResult<PyRef> default_tau_grid_list(PyObject*) {
  PyRef list = new_list();
  for (double v : default_tau_grid()) TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_float(v)));
  return list;
}

// The text starts a new sentence, so a use puts a finished sentence and a space before it.
// Kernel-specific additions begin with "\n" because the tail supplies no newline for them.
#define TOLMARK_LRP_DOC_TAIL                                                                                  \
  "`tp_threshold` is the IoU floor above which a matched pair is a true positive (0.5 customary).\n"         \
  "`tau_grid` holds the score thresholds searched, ascending; the canonical grid is the\n"       \
  "101-point 0.00, 0.01, ..., 1.00 (`lrp_default_tau_grid()`). `max_dets_per_image` matches the\n"          \
  "reference evaluator's per-image cap and `use_cats` mirrors its `useCats`.\n" TOLMARK_USE_CATS_TIES_DOC \
  "\n" TOLMARK_LRP_REFUSALS_DOC

}  // namespace

namespace analysis_functions {

// CPython reads the part before "\n--\n\n" as the text signature, so the parameter list must
// follow the order of kNames and be changed together with it.
PyMethodDef optimal_lrp_bbox = fastcall_method<&lrp_bbox>(
    "optimal_lrp_bbox",
    "optimal_lrp_bbox(gt_bytes, dt_bytes, parity_mode, tp_threshold, tau_grid, max_dets_per_image, use_cats)\n"
    "--\n\nLRP / oLRP for the bbox kernel. " TOLMARK_LRP_DOC_TAIL);

PyMethodDef optimal_lrp_segm = fastcall_method<&lrp_segm>(
    "optimal_lrp_segm",
    "optimal_lrp_segm(gt_bytes, dt_bytes, parity_mode, tp_threshold, tau_grid, max_dets_per_image, use_cats)\n"
    "--\n\nLRP / oLRP for the segm kernel. " TOLMARK_LRP_DOC_TAIL);

// The signature has eight parameters, the last being the ratio read at index 7.
PyMethodDef optimal_lrp_boundary = fastcall_method<&lrp_boundary>(
    "optimal_lrp_boundary",
    "optimal_lrp_boundary(gt_bytes, dt_bytes, parity_mode, tp_threshold, tau_grid, max_dets_per_image, "
    "use_cats, dilation_ratio)\n--\n\nLRP / oLRP for the Boundary IoU kernel. "
    TOLMARK_LRP_DOC_TAIL
    "\n`dilation_ratio` is the boundary band thickness (0.02 for COCO, 0.008 for LVIS).");

// The eighth parameter is a mapping here, where the boundary function takes a number in the same
// position.
PyMethodDef optimal_lrp_keypoints = fastcall_method<&lrp_keypoints>(
    "optimal_lrp_keypoints",
    "optimal_lrp_keypoints(gt_bytes, dt_bytes, parity_mode, tp_threshold, tau_grid, max_dets_per_image, "
    "use_cats, sigmas)\n--\n\nLRP on object keypoint similarity. " TOLMARK_LRP_DOC_TAIL
    "\n`sigmas` is the per-category sigma override map from category id to the list of per-keypoint\n"
    "sigmas; an empty mapping selects the COCO person 17-sigma table for every category.");

// This function takes no arguments, so it is registered through noargs_method and needs no
// parameter list or binding.
PyMethodDef lrp_default_tau_grid = noargs_method<&default_tau_grid_list>(
    "lrp_default_tau_grid",
    "lrp_default_tau_grid()\n--\n\n"
    "The canonical tau grid: 101 floats, element i = i / 100.0, the last exactly 1.0.");

}  // namespace analysis_functions

}  // namespace tolmark::ffi
