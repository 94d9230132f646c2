/*
 * Computes LRP reports for a whole dataset and for each slice a manifest defines, and offers them
 * to Python as a report object. PartitionedLrpFn::call converts the arguments and wraps the
 * kernel's own evaluation in a closure, so one driver serves the four kinds. That driver parses
 * both documents, resolves the partition on the parsed images and then runs the closure. Parsing
 * and evaluation run with the lock released, each leaving its outcome in locals that are inspected
 * once the lock is held again. The overall dict and the slices batch are made from the stored
 * result on request.
 */
#include "ffi/src/partitioned/partitioned_lrp.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/partition/partition.hpp"
#include "ffi/src/analysis/frame.hpp"
#include "ffi/src/analysis/lrp_dict.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/json_documents.hpp"
#include "ffi/src/manifest_py/manifest_arg.hpp"
#include "ffi/src/partitioned/report_members.hpp"

namespace tolmark::ffi {

namespace {

using KindClosure = std::function<Result<PartitionedLrpResult, EvalError>(
    const Dataset&, const CocoDetections&, const LrpConfig&, ParityMode, const Partition&)>;

// The two views and the manifest pointer borrow from the Python arguments and own nothing, so they
// are good only for the duration of the call. The driver copies the bytes before it releases the
// lock.
struct LrpPartitionedArgs {
  BytesView gt;
  BytesView dt;
  std::string parity_mode;
  double tp_threshold = 0.0;
  std::vector<double> tau_grid;
  std::uint64_t max_dets_per_image = 0;
  bool use_cats = true;
  PyObject* manifest = nullptr;
  std::optional<std::vector<std::vector<std::string>>> cross_axes;
  std::string key_kind = "image_id";
};

// "TypeName: str()" of the exception a loader error becomes; the text of a
// parse failure, which this family reports inside a ValueError. Lock held.
std::string render_exception(const PyError& error) {
  // Every failed Python call in here is followed by PyErr_Clear, since the caller goes on to raise
  // an error of its own and a pending exception must not be left behind. The function always
  // yields some text: a ValueError with the message "bad" gives "ValueError: bad", and a part that
  // cannot be read is replaced by a placeholder.
  PyRef exc = error.materialise();
  if (!exc) {
    PyErr_Clear();
    return "<exception>: <exception str() failed>";
  }
  std::string out = "<exception>";
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(exc.get())));
  if (name)
    out = utf8_text(name.get(), out);
  else
    PyErr_Clear();
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  if (!text) {
    PyErr_Clear();
    return out + ": <exception str() failed>";
  }
  return out + ": " + utf8_text(text.get(), "<exception str() failed>");
}

// The shared driver. Lock held on entry and on return.
PyResult<PyPartitionedLrpReport> evaluate_lrp_partitioned(LrpPartitionedArgs a, KindClosure closure) {
  // The mode and thresholds are checked first, so a bad setting is refused before the documents
  // are copied or parsed.
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(a.parity_mode));
  TOLMARK_RETURN_IF_ERROR(analysis::check_lrp_thresholds(a.tp_threshold, a.tau_grid));
  // Own copies, so that the unlocked section can read the documents and also free them without
  // touching Python objects.
  std::string gt(reinterpret_cast<const char*>(a.gt.data), a.gt.size);
  std::string dt(reinterpret_cast<const char*>(a.dt.data), a.dt.size);
  // Reads Python objects and so belongs before the unlocked part. A malformed manifest is
  // therefore reported ahead of a malformed document.
  TOLMARK_ASSIGN_OR_RETURN(const PartitionManifest manifest,
                           read_partition_manifest(a.manifest, a.key_kind, std::move(a.cross_axes)));

  std::optional<Dataset> dataset;
  std::optional<CocoDetections> detections;
  // Made while the documents are still held: a document of the other shape says so.
  std::optional<PyError> parse_error;
  // Leaves either parse_error set or both optionals filled. Detections are parsed only once the
  // ground truth has loaded, so if both documents are bad, the error names gt_bytes.
  auto native = [&] {
    auto d = Dataset::from_coco_json(gt);
    if (!d.ok()) {
      parse_error.emplace(json_argument_error(std::move(d).error(), gt, "gt_bytes", JsonDocument::GroundTruth));
    } else {
      dataset.emplace(std::move(d).value());
      auto dets = load_detections_json(dt, DtArea::Bbox, nullptr, dt_ids_for(parity));
      if (!dets.ok())
        parse_error.emplace(json_argument_error(std::move(dets).error(), dt, "dt_bytes", JsonDocument::Results));
      else
        detections.emplace(std::move(dets).value());
    }
    // Swapping with an empty string gives the buffer back at once, where clear() may keep its
    // capacity. It has to follow the error construction above, which still reads the text.
    std::string().swap(gt);
    std::string().swap(dt);
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (parse_error) {
    // Told inside this family's "invalid config: " text, raised as its fault's class.
    std::string text = "invalid config: " + render_exception(*parse_error);
    // A deferred error still carries its exception class, so the new error keeps it; otherwise a
    // ValueError is raised. A deferred ValueError "bad" thus reads "invalid config: ValueError:
    // bad".
    if (!parse_error->is_deferred()) return err(value_error(std::move(text)));
    return err(PyError::deferred(parse_error->deferred_class(), std::move(text)));
  }

  // Dereferencing is valid from here on, because an empty parse_error means that the dataset and
  // the detections were both loaded.
  TOLMARK_ASSIGN_OR_RETURN(Partition partition, resolve_partition_arg(manifest, image_index_map(dataset->images())));
  // Read now because the dataset is destroyed inside `evaluate`, before the warning that depends
  // on this flag is issued.
  const bool lvis_read_as_coco = dataset->lvis_read_as_coco();

  const std::vector<AreaRange> areas = tolmark::default_area_ranges();  // all, small, medium, large for every kind
  // The single matching threshold is the true-positive threshold itself: 0.5 gives the list {0.5}
  // and a tp_threshold of 0.5. The config holds a span over this array, so the array must outlive
  // the closure call.
  const double iou[1] = {a.tp_threshold};
  LrpConfig config;
  config.tau_grid = a.tau_grid;
  config.iou_thresholds = std::span<const double>(iou, 1);
  config.area_ranges = areas;
  config.tp_threshold = a.tp_threshold;
  config.max_dets_per_image = a.max_dets_per_image;
  config.use_cats = a.use_cats;
  // Filled through the config's pointer during the unlocked evaluation and turned into Python
  // warnings afterwards, when the lock is held.
  DetectionNotices notices;
  config.notices = &notices;

  std::optional<Result<PartitionedLrpResult, EvalError>> out;
  auto evaluate = [&] {
    out.emplace(closure(*dataset, *detections, config, parity, partition));
    // The inputs are released here, after the result is stored, so that large structures are freed
    // without the lock. Clearing the closure also frees the sigma table it may own. None of these
    // may be used after run_unlocked returns.
    closure = nullptr;
    partition = Partition{};
    detections.reset();
    dataset.reset();
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(evaluate));
  // Errors are checked ahead of the warnings, so a failed evaluation raises without warning first.
  // A warning that Python turns into an exception discards the finished report.
  if (!out->ok()) return err(eval_error_to_pyerr(std::move(*out).error()));
  TOLMARK_RETURN_IF_ERROR(warn_lvis_read_as_coco(lvis_read_as_coco));
  TOLMARK_RETURN_IF_ERROR(warn_detection_notices(notices));
  PyPartitionedLrpReport v;
  // Moves the native result into the base part of the report object, so fields added to
  // PartitionedLrpResult are carried over without a change here.
  static_cast<PartitionedLrpResult&>(v) = std::move(*out).value();
  return v;
}

// gt_bytes, dt_bytes, parity_mode, tp_threshold, tau_grid,
// max_dets_per_image, use_cats, [dilation_ratio | sigmas], manifest,
// cross_axes, key_kind
template <KernelKind Kind>
struct PartitionedLrpFn {
  static constexpr bool kExtra = Kind == KernelKind::Boundary || Kind == KernelKind::Keypoints;
  // Seven leading arguments and three trailing ones make 10, and the kernel argument makes 11.
  // Only `cross_axes` and `key_kind` may be left out, which gives 8 and 9 required.
  static constexpr std::size_t kCount = kExtra ? 11 : 10;
  static constexpr std::size_t kRequired = kExtra ? 9 : 8;

  // The order is the contract with `call`, which reads arguments by index: inserting a name here
  // shifts the positions used there and changes kCount.
  static std::vector<const char*> names() {
    std::vector<const char*> n = {"gt_bytes", "dt_bytes", "parity_mode", "tp_threshold",
                                  "tau_grid", "max_dets_per_image", "use_cats"};
    if (Kind == KernelKind::Boundary) n.push_back("dilation_ratio");
    if (Kind == KernelKind::Keypoints) n.push_back("sigmas");
    for (const char* s : {"manifest", "cross_axes", "key_kind"}) n.push_back(s);
    return n;
  }

  static PyResult<PyRef> call(PyObject*, FastArgs fa, const char* fn_name) {
    // A static local of a template member, so each kind has its own list, built on the first call
    // and kept alive for the span in `p`.
    static const std::vector<const char*> kNames = names();
    const Params p{fn_name, std::span<const char* const>(kNames.data(), kNames.size()), kCount, kRequired};
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    LrpPartitionedArgs a;
    TOLMARK_ASSIGN_OR_RETURN(a.gt, analysis::bytes_arg(b, 0));
    TOLMARK_ASSIGN_OR_RETURN(a.dt, analysis::bytes_arg(b, 1));
    TOLMARK_ASSIGN_OR_RETURN(a.parity_mode, analysis::str_arg(b, 2));
    TOLMARK_ASSIGN_OR_RETURN(a.tp_threshold, arg<double>(b, 3, NanRule::CheckedByCaller));
    TOLMARK_ASSIGN_OR_RETURN(a.tau_grid, arg<std::vector<double>>(b, 4, NanRule::CheckedByCaller));
    TOLMARK_ASSIGN_OR_RETURN(a.max_dets_per_image, arg<std::uint64_t>(b, 5));
    TOLMARK_ASSIGN_OR_RETURN(a.use_cats, analysis::bool_arg(b, 6));
    // A cursor over the part whose positions depend on the kind. For bbox, `manifest` is 7,
    // `cross_axes` 8 and `key_kind` 9; for boundary, the ratio takes 7 and the others move to 8, 9
    // and 10.
    std::size_t i = 7;
    double ratio = 0.0;
    PyObject* sigmas = nullptr;
    if (Kind == KernelKind::Boundary) {
      TOLMARK_ASSIGN_OR_RETURN(ratio, arg<double>(b, i++, NanRule::CheckedByCaller));
    }
    if (Kind == KernelKind::Keypoints) {
      TOLMARK_ASSIGN_OR_RETURN(sigmas, extract_sigmas_arg(b, i));
      ++i;
    }
    a.manifest = b[i++];
    TOLMARK_ASSIGN_OR_RETURN(a.cross_axes, extract_cross_axes_arg(b.given(i) ? b[i] : nullptr));
    ++i;
    // When omitted, the "image_id" default of LrpPartitionedArgs stays in place.
    if (b.given(i)) { TOLMARK_ASSIGN_OR_RETURN(a.key_kind, analysis::str_arg(b, i)); }

    KindClosure closure;
    // With if constexpr only the branch of this Kind is instantiated, so each instantiation refers
    // to a single kernel function. Every closure has the same signature, and kernel parameters
    // travel as captures.
    if constexpr (Kind == KernelKind::Bbox) {
      closure = [](const Dataset& ds, const CocoDetections& dets, const LrpConfig& c, ParityMode m,
                   const Partition& part) { return partitioned_lrp_bbox(ds, dets, c, m, part); };
    } else if constexpr (Kind == KernelKind::Segm) {
      closure = [](const Dataset& ds, const CocoDetections& dets, const LrpConfig& c, ParityMode m,
                   const Partition& part) { return partitioned_lrp_segm(ds, dets, c, m, part); };
    } else if constexpr (Kind == KernelKind::Boundary) {
      // The ratio was converted without a NaN check, so it is checked here, before the driver
      // parses any document.
      TOLMARK_RETURN_IF_ERROR(check_dilation_ratio(ratio));
      closure = [ratio](const Dataset& ds, const CocoDetections& dets, const LrpConfig& c, ParityMode m,
                        const Partition& part) { return partitioned_lrp_boundary(ds, dets, c, m, part, ratio); };
    } else {
      // Converting the dict needs the lock, and the closure runs without it. The table is
      // therefore built here and moved into the closure, which owns it from then on.
      TOLMARK_ASSIGN_OR_RETURN(similarity::SigmaTable table, sigma_table_from_dict(sigmas));
      closure = [table = std::move(table)](const Dataset& ds, const CocoDetections& dets, const LrpConfig& c,
                                           ParityMode m, const Partition& part) {
        return partitioned_lrp_keypoints(ds, dets, c, m, part, table);
      };
    }
    TOLMARK_ASSIGN_OR_RETURN(PyPartitionedLrpReport v, evaluate_lrp_partitioned(std::move(a), std::move(closure)));
    return create_partitioned_lrp_report_object(std::move(v));
  }
};

// Passed as a template argument, which a string literal cannot be; hence a named array.
constexpr char kStem[] = "partitioned_lrp";
template <KernelKind Kind>
constexpr auto kEntry = &partitioned_report::kind_entry<PartitionedLrpFn, Kind, kStem>;

// ---- PartitionedLrpReport

const PyPartitionedLrpReport& self_value(PyObject* self) { return value_of<PyPartitionedLrpReport>(self); }

PyResult<PyRef> get_overall(PyObject* self) { return lrp_report_to_dict(self_value(self).overall); }

PyResult<PyRef> repr(PyObject* self) {
  return partitioned_report::repr<PyPartitionedLrpReport>(self, "PartitionedLrpReport");
}

// The names and the braced values pair up by position, so both lists must keep the order olrp,
// loc, fp, fn.
arrow::ArrowResult<arrow::RecordBatch> slices_table(const PyPartitionedLrpReport& v) {
  SliceColumns t({"olrp", "olrp_loc", "olrp_fp", "olrp_fn"});
  for (const LrpSliceRow& s : v.slices)
    t.add(s.slice.axis, s.slice.value, s.n_images, s.n_detections,
          {s.report.olrp, s.report.loc, s.report.fp, s.report.fn});
  return std::move(t).batch("instance", "lrp");
}

// Head, optional kernel argument and tail join into one signature. Its order must follow names()
// above, as nothing ties the text to the binding.
#define TOLMARK_LRP_HEAD "(gt_bytes, dt_bytes, parity_mode, tp_threshold, tau_grid, max_dets_per_image, use_cats, "
#define TOLMARK_LRP_TAIL "manifest, cross_axes=None, key_kind=\"image_id\")\n--\n\n"

}  // namespace

// Takes the report by value and moves it into the new object, so a caller that passes an rvalue
// avoids copying the slices.
PyResult<PyRef> create_partitioned_lrp_report_object(PyPartitionedLrpReport value) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPartitionedLrpReport::type_object());
  return make_instance<PyPartitionedLrpReport>(t, std::move(value));
}

PyResult<PyTypeObject*> PyPartitionedLrpReport::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "PartitionedLrpReport";
    d.doc =
        "Result of an instance-LRP partitioned evaluate. The `overall`\n"
        "report is bit-identical to the un-partitioned LRP path; `slices_capsule()`\n"
        "gives the Arrow `RecordBatch` carrying one row per `(axis, value)`\n"
        "cell with the four headline LRP stats.";
    // The size, the deallocator and value_of have to name the same C++ type, because the report
    // lives inside the Python object.
    d.basicsize = sizeof(Instance<PyPartitionedLrpReport>);
    d.dealloc = &dealloc_instance<PyPartitionedLrpReport>;
    d.methods = {noargs_method<&partitioned_report::slices_capsule<PyPartitionedLrpReport, &slices_table>>(
        "slices_capsule",
        "slices_capsule($self)\n--\n\n"
        "Build the slices Arrow RecordBatch and return its PyCapsule-\n"
        "exporting wrapper. Materialised on demand so a report whose\n"
        "slices are never read pays no Arrow build cost.")};
    d.getters = {getter_def("overall", &get_overall,
                            "Bit-identical to the un-partitioned LRP report. Same dict shape\n"
                            "as the per-kernel `optimal_lrp_*` functions return."),
                 getter_def("overall_n_images", &partitioned_report::n_images<PyPartitionedLrpReport>,
                            "Dataset image count behind `overall`."),
                 getter_def("overall_n_detections", &partitioned_report::n_detections<PyPartitionedLrpReport>,
                            "Detection count behind `overall`."),
                 getter_def("n_slices", &partitioned_report::n_slices<PyPartitionedLrpReport>,
                            "Number of `(axis, value)` cells in the partition (excluding\n`overall`).")};
    d.repr = &repr_entry<&repr>;
    return d;
  });
  return cell.get();
}

namespace partitioned_functions {

PyMethodDef evaluate_bbox_partitioned_lrp = fastcall_method<kEntry<KernelKind::Bbox>>(
    "evaluate_bbox_partitioned_lrp",
    "evaluate_bbox_partitioned_lrp" TOLMARK_LRP_HEAD TOLMARK_LRP_TAIL
    "Bbox LRP partitioned eval.\n\n"
    "Builds a `PartitionedLrpReport` over a `(gt, dt)` pair partitioned\n"
    "by `manifest`. The matching pass runs **once** internally; the\n"
    "per-class decompose pipeline runs once for the overall report and\n"
    "once per slice over that slice's images.\n\n" TOLMARK_GRID_ARGS_DOC "\n" TOLMARK_LRP_REFUSALS_DOC);

PyMethodDef evaluate_segm_partitioned_lrp = fastcall_method<kEntry<KernelKind::Segm>>(
    "evaluate_segm_partitioned_lrp",
    "evaluate_segm_partitioned_lrp" TOLMARK_LRP_HEAD TOLMARK_LRP_TAIL
    "Segm LRP partitioned eval. Mirrors `evaluate_bbox_partitioned_lrp`\n"
    "for the segmentation-mask IoU kernel.\n\n" TOLMARK_GRID_ARGS_DOC);

// The kernel argument goes between the two macros, which is index 7, the slot where `call` reads
// it.
PyMethodDef evaluate_boundary_partitioned_lrp = fastcall_method<kEntry<KernelKind::Boundary>>(
    "evaluate_boundary_partitioned_lrp",
    "evaluate_boundary_partitioned_lrp" TOLMARK_LRP_HEAD "dilation_ratio, " TOLMARK_LRP_TAIL
    "Boundary LRP partitioned eval: `evaluate_bbox_partitioned_lrp` on Boundary IoU.\n\n" TOLMARK_GRID_ARGS_DOC);

PyMethodDef evaluate_keypoints_partitioned_lrp = fastcall_method<kEntry<KernelKind::Keypoints>>(
    "evaluate_keypoints_partitioned_lrp",
    "evaluate_keypoints_partitioned_lrp" TOLMARK_LRP_HEAD "sigmas, " TOLMARK_LRP_TAIL
    "Keypoints (OKS) LRP partitioned eval: `evaluate_bbox_partitioned_lrp` on keypoint similarity.\n\n"
    TOLMARK_GRID_ARGS_DOC);

}  // namespace partitioned_functions

}  // namespace tolmark::ffi
