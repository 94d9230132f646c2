// error_decomposition_{bbox,segm,boundary} and fp_iou_histogram_{bbox,segm,boundary}.
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/tide/decomposition.hpp"
#include "ffi/src/analysis/f64_array.hpp"
#include "ffi/src/analysis/frame.hpp"
#include "ffi/src/analysis/functions.hpp"
#include "ffi/src/lib/entry.hpp"

namespace tolmark::ffi {

namespace {

using analysis::Head;

// The two nested dicts are filled first and then moved into the outer one, so `delta` and `config`
// must not be used after that. Any failing dict_set returns its error at once and no partly filled
// dict reaches the caller.
PyResult<PyRef> decomposition_to_dict(const ErrorDecomposition& d) {
  PyRef delta = new_dict();
  for (ErrorKind k : kErrorKinds) {
    // The map may lack an error kind. Looping over kErrorKinds instead of over the map gives the
    // Python dict a key for each listed kind, with 0.0 where the map has no entry, so callers can
    // index it without testing for presence.
    auto it = d.delta.find(k);
    TOLMARK_RETURN_IF_ERROR(dict_set(delta.get(), error_kind_name(k), new_float(it == d.delta.end() ? 0.0 : it->second)));
  }
  PyRef config = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(config.get(), "t_f", new_float(d.t_f)));
  TOLMARK_RETURN_IF_ERROR(dict_set(config.get(), "t_b", new_float(d.t_b)));
  TOLMARK_RETURN_IF_ERROR(dict_set(config.get(), "kernel", new_str(kernel_kind_name(d.kernel))));
  PyRef out = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "baseline_map", new_float(d.baseline_map)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "delta", std::move(delta)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "delta_all_fp_removed", new_float(d.delta_all_fp_removed)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "config", std::move(config)));
  return out;
}

// Takes the histogram by non-const reference because the two IoU vectors are moved out of it and
// it is left empty. Call it once, on a histogram that is no longer needed; the scalar fields are
// only read.
PyResult<PyRef> histogram_to_dict(FpIouHistogram& h) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef same, analysis::f64_array_from(std::move(h.iou_same)));
  TOLMARK_ASSIGN_OR_RETURN(PyRef cross, analysis::f64_array_from(std::move(h.iou_cross)));
  // A moved-from vector is valid but its content is unspecified. Clearing makes both definitely
  // empty before the dict is built.
  h.iou_same.clear();
  h.iou_cross.clear();
  PyRef out = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "iou_same", std::move(same)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "iou_cross", std::move(cross)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "kernel", new_str(kernel_kind_name(h.kernel))));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "t_f", new_float(h.t_f)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "n_total_dts", new_uint(h.n_total_dts)));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "n_fps", new_uint(h.n_fps)));
  return out;
}

// The decomposition takes t_f and t_b; the histogram t_f only (its t_b is 0:
// every false positive is collected whatever its kind).
template <KernelKind Kind, bool Histogram>
struct TideFn {
  // Only the boundary kernel takes a dilation_ratio. This flag decides both the argument count and
  // whether `call` reads that last argument.
  static constexpr bool kDilation = Kind == KernelKind::Boundary;
  // The order is the positional order in which `call` reads the arguments. dilation_ratio has to
  // stay last, because bbox and segm use the same table cut short by one.
  static constexpr const char* kDecompositionNames[] = {"gt_bytes", "dt_bytes", "parity_mode", "t_f", "t_b",
                                                        "max_dets_per_image", "use_cats", "dilation_ratio"};
  static constexpr const char* kHistogramNames[] = {"gt_bytes", "dt_bytes", "parity_mode", "t_f",
                                                    "max_dets_per_image", "use_cats", "dilation_ratio"};
  // Length of the prefix of the name table that this instantiation accepts: 6 for a bbox or segm
  // histogram, 7 for a boundary histogram, 7 for a bbox or segm decomposition and 8 for a boundary
  // decomposition. Adding a parameter means changing the table, this sum and the reads in `call`
  // together.
  static constexpr std::size_t kCount = (Histogram ? 6 : 7) + (kDilation ? 1 : 0);

  // Binds the arguments, checks them, fills one TideConfig and hands run_analysis a callable that
  // picks the core routine for Kind. The result is then turned into a dict. Each step returns its
  // error early, so the analysis starts only after the parity and threshold checks have passed.
  static PyResult<PyRef> call(PyObject*, FastArgs fa, const char* name) {
    const Params p{name, std::span<const char* const>(Histogram ? kHistogramNames : kDecompositionNames, kCount),
                   kCount, kCount};
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    TOLMARK_ASSIGN_OR_RETURN(Head head, analysis::head_args(b));
    // Slots 0 to 2 are gt_bytes, dt_bytes and parity_mode, which head_args covers. From here `i`
    // moves on by one per read, so the order of the reads must match the name table:
    // max_dets_per_image is slot 5 in a decomposition but slot 4 in a histogram.
    std::size_t i = 3;
    // CheckedByCaller leaves NaN to this function; check_unit_threshold deals with it further
    // down.
    TOLMARK_ASSIGN_OR_RETURN(const double t_f, arg<double>(b, i++, NanRule::CheckedByCaller));
    double t_b = 0.0;
    // The histogram neither reads t_b nor advances `i`, so the later slots shift down by one and
    // t_b keeps its 0.0.
    if constexpr (!Histogram) { TOLMARK_ASSIGN_OR_RETURN(t_b, arg<double>(b, i++, NanRule::CheckedByCaller)); }
    TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t max_dets, arg<std::uint64_t>(b, i++));
    TOLMARK_ASSIGN_OR_RETURN(const bool use_cats, analysis::bool_arg(b, i++));
    // Stays 0.0 for bbox and segm, yet it is still passed to check_kind_and_parity, which is
    // called the same way for each kernel.
    double dilation_ratio = 0.0;
    if constexpr (kDilation) {
      TOLMARK_ASSIGN_OR_RETURN(dilation_ratio, arg<double>(b, i++, NanRule::CheckedByCaller));
    }
    // This runs before the threshold checks, so when parity_mode and t_f are both bad, the parity
    // error is the one reported.
    TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, analysis::check_kind_and_parity(Kind, dilation_ratio, head.parity_text));
    TOLMARK_RETURN_IF_ERROR(analysis::check_unit_threshold("t_f", t_f));
    // A background threshold of 0 or less makes a detection that overlaps
    // nothing a localisation error with nothing to fix it against.
    if constexpr (!Histogram) { TOLMARK_RETURN_IF_ERROR(analysis::check_unit_threshold("t_b", t_b, false)); }

    const std::vector<AreaRange> areas = default_area_ranges();
    // The lambdas below capture `config`, `parity` and `dilation_ratio` by reference, so they must
    // have finished running before `call` returns.
    TideConfig config;
    // The IoU thresholds and area ranges come from the core defaults; the Python caller has no
    // argument for either.
    config.iou_thresholds = default_iou_thresholds();
    config.area_ranges = areas;
    config.t_f = t_f;
    config.t_b = t_b;
    config.max_dets_per_image = static_cast<std::size_t>(max_dets);
    config.use_cats = use_cats;
    if constexpr (Histogram) {
      TOLMARK_ASSIGN_OR_RETURN(FpIouHistogram h, analysis::run_analysis<FpIouHistogram>(
          head, parity, [&](const Dataset& ds, const CocoDetections& dets) -> Result<FpIouHistogram, EvalError> {
            // Kind is a template constant, so each instantiation takes just one of these branches.
            // Bbox is served by the default, and only the boundary routine receives
            // dilation_ratio.
            switch (Kind) {
              case KernelKind::Segm: return collect_fp_ious_segm(ds, dets, config, parity);
              case KernelKind::Boundary: return collect_fp_ious_boundary(ds, dets, config, parity, dilation_ratio);
              default: return collect_fp_ious_bbox(ds, dets, config, parity);
            }
          }));
      // `h` is passed as a named variable because histogram_to_dict empties it through a non-const
      // reference.
      return histogram_to_dict(h);
    } else {
      TOLMARK_ASSIGN_OR_RETURN(ErrorDecomposition d, analysis::run_analysis<ErrorDecomposition>(
          head, parity, [&](const Dataset& ds, const CocoDetections& dets) -> Result<ErrorDecomposition, EvalError> {
            switch (Kind) {
              case KernelKind::Segm: return decompose_errors_segm(ds, dets, config, parity);
              case KernelKind::Boundary:
                return decompose_errors_boundary(ds, dets, config, parity, dilation_ratio);
              default: return decompose_errors_bbox(ds, dets, config, parity);
            }
          }));
      return decomposition_to_dict(d);
    }
  }
};

// fastcall_method takes a function address as its template argument and that function receives
// only self and the arguments. This wrapper therefore fixes the Python name that `call` needs for
// its Params.
#define TOLMARK_TIDE_FN(fn, py_name, KIND, HIST) \
  PyResult<PyRef> fn(PyObject* s, FastArgs a) { return TideFn<KIND, HIST>::call(s, a, py_name); }

// The last argument selects the result: false for the decomposition, true for the histogram. The
// quoted names appear again in the method table entries below, so rename both places together.
TOLMARK_TIDE_FN(decomposition_bbox, "error_decomposition_bbox", KernelKind::Bbox, false)
TOLMARK_TIDE_FN(decomposition_segm, "error_decomposition_segm", KernelKind::Segm, false)
TOLMARK_TIDE_FN(decomposition_boundary, "error_decomposition_boundary", KernelKind::Boundary, false)
TOLMARK_TIDE_FN(histogram_bbox, "fp_iou_histogram_bbox", KernelKind::Bbox, true)
TOLMARK_TIDE_FN(histogram_segm, "fp_iou_histogram_segm", KernelKind::Segm, true)
TOLMARK_TIDE_FN(histogram_boundary, "fp_iou_histogram_boundary", KernelKind::Boundary, true)

#define TOLMARK_DECOMPOSITION_DOC                                                                            \
  "`t_f` and `t_b` are the foreground and background thresholds; the customary values are\n"  \
  "0.5 and 0.1 for bbox, 0.1 for `t_b` of segm (anchored on the bbox row), and 0.5 and 0.05 for boundary\n" \
  "(tentative). `max_dets_per_image` matches the reference evaluator's per-image cap (100 there by\n"      \
  "default); `use_cats` mirrors its `useCats`.\n"                                                            \
  "Refused (InvalidConfigError): `t_f` outside [0, 1] and `t_b` outside (0, 1], NaN included. An IoU\n"    \
  "lies in [0, 1], so another `t_f` makes every detection a true-positive candidate or none, and a\n"      \
  "`t_b` of 0 or less makes a detection that overlaps nothing a localisation error with nothing to\n"   \
  "fix it against."
#define TOLMARK_MASK_DOC                                                                                     \
  "\nBoth payloads must carry COCO `segmentation` fields (polygons or compressed masks); in strict parity\n" \
  "a detection without `segmentation` is given a rectangle polygon built from its box, as the reference\n" \
  "evaluator does."
#define TOLMARK_DILATION_DOC \
  "\n`dilation_ratio` is the boundary band thickness (0.02 for COCO, 0.008 for LVIS)."
#define TOLMARK_HISTOGRAM_DOC                                                                                \
  "The result holds parallel `iou_same` and `iou_cross` arrays with one entry per false-positive\n"        \
  "detection (Cls, Loc, Both, Dupe or Bkg, never TP or Ignore), the kernel marker, the `t_f` used to\n"   \
  "tell true positives and ignored detections apart, the total surviving detection count and the\n"       \
  "false-positive count. The caller computes the fraction that would be Bkg at candidate `t_b` values;\n" \
  "the `t_b` parameter of the error decomposition is not consumed here. A `t_f` outside [0, 1], NaN\n"     \
  "included, is refused (InvalidConfigError): an IoU lies in [0, 1], so it would make every detection\n"   \
  "a true-positive candidate or none."

}  // namespace

namespace analysis_functions {

// CPython takes the text before the "--" line as the signature shown by inspect and help. It is
// plain text that nothing ties to kDecompositionNames, so a change to the parameters has to be
// made in both.
PyMethodDef error_decomposition_bbox = fastcall_method<&decomposition_bbox>(
    "error_decomposition_bbox",
    "error_decomposition_bbox(gt_bytes, dt_bytes, parity_mode, t_f, t_b, max_dets_per_image, use_cats)\n--\n\n"
    "TIDE-style error decomposition for the bbox kernel. " TOLMARK_DECOMPOSITION_DOC);

PyMethodDef error_decomposition_segm = fastcall_method<&decomposition_segm>(
    "error_decomposition_segm",
    "error_decomposition_segm(gt_bytes, dt_bytes, parity_mode, t_f, t_b, max_dets_per_image, use_cats)\n--\n\n"
    "TIDE-style error decomposition for the segm kernel. " TOLMARK_DECOMPOSITION_DOC TOLMARK_MASK_DOC);

// The only decomposition with eight parameters; the extra one matches the kDilation term in
// kCount.
PyMethodDef error_decomposition_boundary = fastcall_method<&decomposition_boundary>(
    "error_decomposition_boundary",
    "error_decomposition_boundary(gt_bytes, dt_bytes, parity_mode, t_f, t_b, max_dets_per_image, use_cats, "
    "dilation_ratio)\n--\n\nTIDE-style error decomposition for the Boundary IoU kernel. "
    TOLMARK_DECOMPOSITION_DOC TOLMARK_MASK_DOC TOLMARK_DILATION_DOC);

// The signature has no t_b, in step with kHistogramNames.
PyMethodDef fp_iou_histogram_bbox = fastcall_method<&histogram_bbox>(
    "fp_iou_histogram_bbox",
    "fp_iou_histogram_bbox(gt_bytes, dt_bytes, parity_mode, t_f, max_dets_per_image, use_cats)\n--\n\n"
    "The FP-IoU histogram of the TIDE error decomposition for the bbox kernel. " TOLMARK_HISTOGRAM_DOC);

PyMethodDef fp_iou_histogram_segm = fastcall_method<&histogram_segm>(
    "fp_iou_histogram_segm",
    "fp_iou_histogram_segm(gt_bytes, dt_bytes, parity_mode, t_f, max_dets_per_image, use_cats)\n--\n\n"
    "The FP-IoU histogram for the segm kernel. " TOLMARK_HISTOGRAM_DOC TOLMARK_MASK_DOC);

PyMethodDef fp_iou_histogram_boundary = fastcall_method<&histogram_boundary>(
    "fp_iou_histogram_boundary",
    "fp_iou_histogram_boundary(gt_bytes, dt_bytes, parity_mode, t_f, max_dets_per_image, use_cats, "
    "dilation_ratio)\n--\n\nThe FP-IoU histogram for the Boundary IoU kernel. " TOLMARK_HISTOGRAM_DOC
    TOLMARK_DILATION_DOC);

}  // namespace analysis_functions

}  // namespace tolmark::ffi
