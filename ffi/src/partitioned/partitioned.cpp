/*
 * Evaluates instance predictions once over a grid, then summarises that grid for the whole dataset
 * and for each slice a manifest defines. PartitionedFn::call turns the Python arguments into a
 * grid request, a kernel and a statistics plan, and evaluate_instance_partitioned does the work
 * and returns the value that is moved into a PartitionedSummary object. The slices are resolved
 * through a hook that runs between parsing the ground truth and evaluating the grid. Summarising
 * runs with the lock released, while arguments, warnings and errors are handled with it held.
 * Arrow rows are built from the stored slices when Python asks for them.
 */
#include "ffi/src/partitioned/partitioned.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/instance/functions.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/manifest_py/manifest_arg.hpp"
#include "ffi/src/partitioned/report_members.hpp"

namespace tolmark::ffi {

namespace {

// What the driver needs beyond the kernel, the ground truth and the plan. `manifest` is a plain
// pointer that holds no reference, so it is usable only while the call's arguments are alive.
struct PartitionedArgs {
  GridRequest grid;
  PyObject* manifest = nullptr;
  std::optional<std::vector<std::vector<std::string>>> cross_axes;
  std::string key_kind = "image_id";
};

// The shared driver. Lock held on entry and on return.
PyResult<PyPartitionedSummary> evaluate_instance_partitioned(KernelSpec spec, BytesView gt_json,
                                                             PartitionedArgs a, const StatPlan& plan) {
  // The summaries find each line's area range by its label, as the
  // reference's summary does; labels that leave a line no one range to read
  // are refused before any work.
  if (a.grid.area_ranges != nullptr) {
    // Parsed here for the label check and again further down for the summaries; without custom
    // area ranges only the second parse happens.
    TOLMARK_ASSIGN_OR_RETURN(const ParityMode mode, parse_parity_mode(a.grid.parity_mode));
    TOLMARK_ASSIGN_OR_RETURN(const GridOptions given,
                             area_ranges_from_breakdown(spec.kind, mode, std::nullopt, std::nullopt,
                                                        a.grid.area_ranges));
    const bool keypoints = plan.kind == StatPlan::Kind::Keypoints;
    // A trial placement: the request list is local and dropped, and only a failure matters. The
    // labels that count are applied later, through plan.with_area_labels.
    std::vector<StatRequest> requests = keypoints ? keypoints_requests(mode) : detection_requests(mode);
    auto placed = place_areas_by_label(requests, given.area_labels, keypoints ? "keypoints" : "detection");
    if (!placed.ok()) return err(eval_error_to_pyerr(std::move(placed).error()));
  }
  TOLMARK_ASSIGN_OR_RETURN(const PartitionManifest manifest,
                           read_partition_manifest(a.manifest, a.key_kind, std::move(a.cross_axes)));
  // The slices are resolved on the parsed ground truth, before the grid is
  // evaluated: a manifest that cannot be used ends the call there.
  std::optional<Partition> resolved;
  // The hook captures `manifest` and `resolved` by reference, so both must outlive the grid call
  // below. Returning an error ends the evaluation with that error, and nullopt lets it go on.
  a.grid.before_evaluation = [&](const Dataset& dataset) -> std::optional<PyError> {
    auto part = partition_of(manifest, image_index_map(dataset.images()));
    if (!part.ok()) return std::move(part).error();
    resolved.emplace(std::move(part).value());
    return std::nullopt;
  };
  TOLMARK_ASSIGN_OR_RETURN(PyEvalGrid g, evaluate_grid_for_partition(std::move(spec), gt_json, a.grid));
  // Relies on the hook having run: a grid call that succeeds must have passed through
  // before_evaluation, otherwise `resolved` would be empty here.
  Partition partition = std::move(*resolved);
  // Has to come before the summaries, because the partition is moved away there and its
  // missing_keys with it. It also needs the lock, and a warning that Python turns into an
  // exception ends the call before that work starts.
  TOLMARK_RETURN_IF_ERROR(warn_missing_manifest_keys(partition.missing_keys));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(a.grid.parity_mode));
  const std::vector<double> iou = g.iou_thresholds;
  // Given recall thresholds reach the slice summaries too (the default is
  // the 101-point grid either way).
  const std::vector<double> recall = g.recall_thresholds;

  // An optional, because the result is constructed inside the lambda and read only after the lock
  // is held again.
  std::optional<Result<PartitionSummaries, EvalError>> out;
  auto native = [&] {
    out.emplace(summarize_partitioned(g.grid, g.grid.n_categories(), g.grid.n_area_ranges(), g.grid.n_images(),
                                      std::move(partition), iou, parity, plan.with_area_labels(g.area_labels),
                                      recall));
    // Frees whatever the call left in the partition while the lock is still released, instead of
    // at the end of the function with the lock held.
    partition = Partition{};
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // The native error is turned into a Python error only now, after run_unlocked has returned with
  // the lock held.
  if (!out->ok()) return err(eval_error_to_pyerr(std::move(*out).error()));
  PartitionSummaries s = std::move(*out).value();
  return PyPartitionedSummary{std::move(s.overall), std::move(s.slices), s.overall_n_images,
                              s.overall_n_detections};
}

// The arguments, as the instance functions' table names them:
// gt_json, dt, parity_mode, max_dets_per_image, use_cats, [extra], manifest,
// cast_inputs, iou_thresholds, recall_thresholds, area_ranges, cross_axes,
// key_kind, num_threads
template <KernelKind Kind>
struct PartitionedFn {
  // Looks arguments up by name, not by fixed index, so the extra `dilation_ratio` or `sigmas` does
  // not shift the handling of those after it. All conversions come before the kernel is built, so
  // a badly typed argument is reported ahead of a bad ratio, sigma table or cap.
  static PyResult<PyRef> call(PyObject*, FastArgs fa, const char* fn_name) {
    const Params p = instance_params(InstanceForm::Partitioned, Kind, fn_name);
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    TOLMARK_ASSIGN_OR_RETURN(BytesView gt, named_arg<BytesView>(b, "gt_json"));
    PartitionedArgs a;
    a.grid.dt = b[arg_position(b, "dt")];
    TOLMARK_ASSIGN_OR_RETURN(a.grid.parity_mode, named_arg<std::string>(b, "parity_mode"));
    TOLMARK_ASSIGN_OR_RETURN(a.grid.max_dets_per_image, named_arg<std::uint64_t>(b, "max_dets_per_image"));
    TOLMARK_ASSIGN_OR_RETURN(a.grid.use_cats, named_arg<bool>(b, "use_cats"));
    double ratio = 0.0;
    PyObject* sigmas = nullptr;
    if (Kind == KernelKind::Boundary) {
      // The conversion leaves NaN to this function; the ratio goes through check_dilation_ratio
      // below before a kernel is made from it.
      TOLMARK_ASSIGN_OR_RETURN(ratio, named_arg<double>(b, "dilation_ratio", NanRule::CheckedByCaller));
    }
    if (Kind == KernelKind::Keypoints) {
      const std::size_t i = arg_position(b, "sigmas");
      TOLMARK_ASSIGN_OR_RETURN(sigmas, extract_sigmas_arg(b, i));
    }
    a.manifest = b[arg_position(b, "manifest")];
    TOLMARK_ASSIGN_OR_RETURN(a.grid.cast_inputs, named_arg_or<bool>(b, "cast_inputs", false));
    TOLMARK_ASSIGN_OR_RETURN(a.grid.iou_thresholds, named_arg<std::optional<std::vector<double>>>(
                                                         b, "iou_thresholds", NanRule::CheckedByCaller));
    TOLMARK_ASSIGN_OR_RETURN(a.grid.recall_thresholds,
                             named_arg<std::optional<std::vector<double>>>(b, "recall_thresholds",
                                                                           NanRule::CheckedByCaller));
    const std::size_t areas = arg_position(b, "area_ranges");
    // When the argument is omitted, the pointer stays null, and that is what makes the driver skip
    // its label check.
    if (b.given(areas)) { TOLMARK_ASSIGN_OR_RETURN(a.grid.area_ranges, extract_breakdown_arg(b[areas], b.name(areas))); }
    const std::size_t cross = arg_position(b, "cross_axes");
    TOLMARK_ASSIGN_OR_RETURN(a.cross_axes, extract_cross_axes_arg(b.given(cross) ? b[cross] : nullptr));
    TOLMARK_ASSIGN_OR_RETURN(a.key_kind, named_arg_or<std::string>(b, "key_kind", "image_id"));
    TOLMARK_ASSIGN_OR_RETURN(a.grid.num_threads, num_threads_arg(b, arg_position(b, "num_threads")));

    // Starts as the bbox kernel and is replaced for the other kinds. These are ordinary `if`
    // statements on a template constant, so each branch must compile for every Kind, which is why
    // `ratio` and `sigmas` exist in all of them.
    KernelSpec spec = KernelSpec::bbox();
    if (Kind == KernelKind::Segm) spec = KernelSpec::segm();
    if (Kind == KernelKind::Boundary) {
      TOLMARK_RETURN_IF_ERROR(check_dilation_ratio(ratio));
      spec = KernelSpec::boundary(ratio);
    }
    if (Kind == KernelKind::Keypoints) {
      TOLMARK_ASSIGN_OR_RETURN(auto table, sigma_table_from_dict(sigmas));
      spec = KernelSpec::keypoints(std::move(table));
    }
    const StatPlan plan = Kind == KernelKind::Keypoints ? StatPlan::keypoints() : StatPlan::detection();
    // Every slice reports the fixed summary of maxDets 1, 10, 100 (20 for
    // keypoints); a smaller cap would be printed under the last rung's name.
    const std::uint64_t last_rung = Kind == KernelKind::Keypoints ? 20 : 100;
    // The comparison is strict, so the last rung itself is accepted: a bbox call with 50 is
    // refused since 50 < 100, one with 100 passes, and a keypoints call with 20 passes since 20 <
    // 20 is false.
    if (a.grid.max_dets_per_image < last_rung) {
      return err(value_error("max_dets_per_image " + std::to_string(a.grid.max_dets_per_image) + " is below " +
                             std::to_string(last_rung) +
                             ", the largest cap of the summary every slice reports (" +
                             (Kind == KernelKind::Keypoints ? std::string("maxDets=20") : std::string("maxDets=1, 10, 100")) +
                             "): pass " + std::to_string(last_rung) +
                             " or more, or evaluate a grid of that cap and accumulate it over your own ladder"));
    }
    // `gt` is only a view of the bytes argument, so that argument has to stay alive until the
    // driver returns.
    TOLMARK_ASSIGN_OR_RETURN(PyPartitionedSummary v, evaluate_instance_partitioned(std::move(spec), gt, std::move(a), plan));
    TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPartitionedSummary::type_object());
    return make_instance<PyPartitionedSummary>(t, std::move(v));
  }
};

// A named array, because a string literal cannot be passed as a template argument.
constexpr char kStem[] = "partitioned";
template <KernelKind Kind>
constexpr auto kEntry = &partitioned_report::kind_entry<PartitionedFn, Kind, kStem>;

// ---- PartitionedSummary

const PyPartitionedSummary& self_value(PyObject* self) { return value_of<PyPartitionedSummary>(self); }

PyResult<PyRef> get_overall(PyObject* self) { return create_summary_object(self_value(self).overall); }

PyResult<PyRef> repr(PyObject* self) {
  return partitioned_report::repr<PyPartitionedSummary>(self, "PartitionedSummary");
}

// Matched to summary.lines purely by index in slices_table, so reordering either side would
// silently put values under other names.
constexpr const char* kStatColumns[12] = {"ap",   "ap50",  "ap75",   "ap_small", "ap_medium", "ap_large",
                                          "ar_1", "ar_10", "ar_100", "ar_small", "ar_medium", "ar_large"};

arrow::ArrowResult<arrow::RecordBatch> slices_table(const PyPartitionedSummary& v) {
  SliceColumns t(kStatColumns);
  std::vector<double> stats;
  for (const SliceSummary& s : v.slices) {
    stats.clear();
    // Stops at the shorter of the column list and the summary: 12 names and 10 lines give 10
    // values. `stats` is cleared and reused for each slice, which saves an allocation per row.
    for (std::size_t j = 0; j < std::size(kStatColumns) && j < s.summary.lines.size(); ++j)
      stats.push_back(s.summary.lines[j].value);
    t.add(s.slice.axis, s.slice.value, s.n_images, s.n_detections, stats);
  }
  return std::move(t).batch("instance", "ap");
}

// The common end of the four signatures; each docstring supplies the start and any kernel
// argument. The closing "--" line is what CPython looks for to split the text signature from the
// prose, so it must stay last.
#define TOLMARK_PARTITIONED_TAIL                                                                            \
  "manifest, cast_inputs=False, iou_thresholds=None, recall_thresholds=None, area_ranges=None, "           \
  "cross_axes=None, key_kind=\"image_id\", num_threads=None)\n--\n\n"

}  // namespace

// The function-local static makes all callers share one cell, and therefore one Python type.
PyResult<PyTypeObject*> PyPartitionedSummary::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "PartitionedSummary";
    d.doc =
        "Result of an instance-AP partitioned evaluate. The `overall` summary is bit-identical to the\n"
        "un-partitioned path. `slices_capsule()` gives the Arrow `RecordBatch` carrying one row per\n"
        "`(axis, value)` cell.";
    // basicsize, dealloc and value_of must all name the same C++ type, since the value is stored
    // inside the Python object; changing one alone would misread or wrongly destroy it.
    d.basicsize = sizeof(Instance<PyPartitionedSummary>);
    d.dealloc = &dealloc_instance<PyPartitionedSummary>;
    d.methods = {noargs_method<&partitioned_report::slices_capsule<PyPartitionedSummary, &slices_table>>(
        "slices_capsule", "slices_capsule($self)\n--\n\nArrow `RecordBatch` of per-slice rows. Built fresh per call.")};
    d.getters = {getter_def("overall", &get_overall, "Bit-identical to the un-partitioned summary."),
                 getter_def("overall_n_images", &partitioned_report::n_images<PyPartitionedSummary>,
                            "Dataset image count behind `overall`."),
                 getter_def("overall_n_detections", &partitioned_report::n_detections<PyPartitionedSummary>,
                            "Detection count behind `overall`."),
                 getter_def("n_slices", &partitioned_report::n_slices<PyPartitionedSummary>,
                            "Number of `(axis, value)` cells in the partition, excluding `overall`.")};
    d.repr = &repr_entry<&repr>;
    return d;
  });
  return cell.get();
}

namespace partitioned_functions {

// The limits 100 and 20 in this text repeat `last_rung` in PartitionedFn::call, so the two have to
// change together.
PyMethodDef evaluate_bbox_partitioned = fastcall_method<kEntry<KernelKind::Bbox>>(
    "evaluate_bbox_partitioned",
    "evaluate_bbox_partitioned(gt_json, dt, parity_mode, max_dets_per_image, use_cats, " TOLMARK_PARTITIONED_TAIL
    "Bbox partitioned eval: per-slice statistics over the images `manifest` assigns. The grid\n"
    "evaluation extended with `manifest` and an optional `cross_axes` list; the `.overall` of the\n"
    "result is bit-identical to the un-partitioned summary. Every slice reports the 12-line summary\n"
    "of maxDets 1, 10, 100 (keypoints: the 10 lines of maxDets 20), so `max_dets_per_image` must be\n"
    "at least 100 (keypoints: 20).\n\n" TOLMARK_GRID_ARGS_DOC);

PyMethodDef evaluate_segm_partitioned = fastcall_method<kEntry<KernelKind::Segm>>(
    "evaluate_segm_partitioned",
    "evaluate_segm_partitioned(gt_json, dt, parity_mode, max_dets_per_image, use_cats, " TOLMARK_PARTITIONED_TAIL
    "Mirrors `evaluate_bbox_partitioned` for the segm kernel.\n\n" TOLMARK_GRID_ARGS_DOC);

// The kernel argument sits between `use_cats` and the shared tail. The signature is only text: the
// accepted order comes from instance_params, and the two must agree.
PyMethodDef evaluate_boundary_partitioned = fastcall_method<kEntry<KernelKind::Boundary>>(
    "evaluate_boundary_partitioned",
    "evaluate_boundary_partitioned(gt_json, dt, parity_mode, max_dets_per_image, use_cats, dilation_ratio, "
    TOLMARK_PARTITIONED_TAIL "Mirrors `evaluate_bbox_partitioned` for the Boundary IoU kernel.\n\n"
    TOLMARK_GRID_ARGS_DOC);

PyMethodDef evaluate_keypoints_partitioned = fastcall_method<kEntry<KernelKind::Keypoints>>(
    "evaluate_keypoints_partitioned",
    "evaluate_keypoints_partitioned(gt_json, dt, parity_mode, max_dets_per_image, use_cats, sigmas, "
    TOLMARK_PARTITIONED_TAIL
    "Mirrors `evaluate_bbox_partitioned` for the keypoints (OKS) kernel, with the 10-stat keypoints plan.\n\n"
    TOLMARK_GRID_ARGS_DOC);

}  // namespace partitioned_functions

}  // namespace tolmark::ffi
