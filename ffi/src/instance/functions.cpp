/*
 * Scores detections against ground truth for Python callers and hands back either a finished
 * summary or a grid of per-image cells. A call binds, reads and checks its arguments and converts
 * the detections while the lock is held, then parses and evaluates in a body that runs with the
 * lock released. That body leaves its result or its error in an optional owned by the caller, and
 * warnings wait until the lock is held again. Argument names come from one set of tables, so the
 * tables, the readers and the documented signatures have to change together.
 */
#include "ffi/src/instance/functions.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/instance/pipeline.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/result_ingest/convert.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {

namespace {

// What the summary bodies receive once the arguments are read.
struct SummaryArgs {
  // A plain pointer that takes no reference. It is read by the ingest, before the lock is
  // released, and not by the native bodies.
  PyObject* dt = nullptr;
  std::string parity_mode;
  std::vector<std::uint64_t> max_dets;
  bool use_cats = true;
  bool cast_inputs = false;
  // Empty when the caller gave no count, which resolve_num_threads has to be able to tell from a
  // number.
  std::optional<std::uint64_t> num_threads;
};

// Carries an absent count through as absent instead of turning it into 0, so the choice of a
// default stays with resolve_num_threads.
std::optional<std::size_t> as_size(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

// A summary call's checked arguments and its ingested detections.
struct SummaryCall {
  // Decides more than the evaluation rules: through dt_area_for and dt_ids_for it also sets how
  // the detections' areas and ids are read.
  ParityMode parity = ParityMode::Strict;
  std::size_t workers = 0;
  // Ascending and not empty once open_summary_call has succeeded; duplicates are kept.
  std::vector<std::uint64_t> ladder;
  bool use_cats = true;
  // Moved out by the native body when it parses, so it can be used once per call.
  DetectionsSource source;
};

// The checks and the ingest shared by both summary forms, in argument
// order. Lock held.
PyResult<SummaryCall> open_summary_call(const KernelSpec& spec, SummaryArgs& a) {
  // The cheap option checks come first and the ingest last, so a misspelt parity mode or an empty
  // ladder is refused before the detections are converted.
  SummaryCall c;
  TOLMARK_ASSIGN_OR_RETURN(c.parity, parse_parity_mode(a.parity_mode));
  TOLMARK_RETURN_IF_ERROR(check_max_dets(a.max_dets));
  TOLMARK_ASSIGN_OR_RETURN(c.workers, resolve_num_threads(as_size(a.num_threads)));
  // Takes the list out of the caller's arguments, so a.max_dets must not be read after this. The
  // emptiness check above has to come before the move.
  c.ladder = std::move(a.max_dets);
  // A ladder given as [100, 1, 10] goes on as [1, 10, 100]. Both the evaluation parameters and the
  // accumulation get this sorted list, so they agree on its order.
  sort_ladder(c.ladder);
  c.use_cats = a.use_cats;
  CastContext cast;
  cast.cast_inputs = a.cast_inputs;
  TOLMARK_ASSIGN_OR_RETURN(c.source, ingest_detections(a.dt, spec.kind, cast));
  return c;
}

// Evaluation, accumulation and summary of inputs at hand; `owned`, what
// the call parsed or converted, is freed once the accumulation, which
// needs every core, is done. Lock released.
template <class Owned>
PyResult<Summary> summarize_inputs(const KernelSpec& spec, const SummaryCall& c, const Dataset& dataset,
                                   const CocoDetections& detections, similarity::BoundaryGtCache* boundary_cache,
                                   similarity::SegmGtCache* segm_cache, Owned&& owned,
                                   DetectionNotices& notices) {
  // Owned&& is a forwarding reference: an lvalue argument would deduce a reference type, and the
  // pair built below would then hold a reference instead of owning the inputs. With an rvalue,
  // Owned is the plain type and the pair takes the contents.
  static_assert(!std::is_lvalue_reference_v<Owned>, "the inputs are taken over");
  SummaryParams sp = summary_params(spec, c.ladder, c.use_cats);
  // The dataset and detections may be parts of `owned`, so nothing may be moved out of it until
  // this call and the accumulation are done with them.
  auto grid = run_evaluation_cached(spec, dataset, detections, sp.params, c.parity, boundary_cache, segm_cache,
                                    c.workers, notices);
  // On this path `owned` has not been moved from, so the inputs stay with the caller and are
  // destroyed when its own variable goes out of scope.
  TOLMARK_RETURN_IF_ERROR(grid, eval_error_to_pyerr);
  auto s = accumulate_and_summarize(grid.value(), spec.is_keypoints(), c.parity, c.ladder, c.workers);
  // Runs before the accumulation's result is checked, so the inputs and the grid are handed over
  // for release whether it succeeded or failed. From here on neither `owned` nor `grid` may be
  // read.
  release_after(std::pair<Owned, EvalGrid>(std::move(owned), std::move(grid).value()), c.workers);
  TOLMARK_RETURN_IF_ERROR(s, eval_error_to_pyerr);
  return std::move(s).value();
}

// Turns the outcome of a native body into the Python object; `out` must already hold a result. An
// evaluation error goes first and brings no warnings with it. Warnings come before the object is
// created, because a warning that the user has turned into an error ends the call.
PyResult<PyRef> summary_object(std::optional<PyResult<Summary>>& out, const DetectionNotices& notices,
                               bool lvis_read_as_coco = false) {
  if (!out->ok()) return err(std::move(*out).error());
  TOLMARK_RETURN_IF_ERROR(warn_lvis_read_as_coco(lvis_read_as_coco));
  TOLMARK_RETURN_IF_ERROR(warn_detection_notices(notices));
  return create_summary_object(std::move(*out).value());
}

// Summary with ground-truth JSON bytes. Lock held on entry and on return.
PyResult<PyRef> evaluate_summary_impl(const KernelSpec& spec, BytesView gt_json, SummaryArgs a) {
  // The native body below captures `c` by reference; its parity, workers and ladder are still
  // needed after its source has been moved into the parser.
  TOLMARK_ASSIGN_OR_RETURN(SummaryCall c, open_summary_call(spec, a));
  // Read in place: bytes never change, and the reference keeps them alive
  // while the lock is released (a copy would be a serial pass over them).
  PyRef gt_ref = PyRef::borrow(gt_json.obj);
  const std::string_view gt(reinterpret_cast<const char*>(gt_json.data), gt_json.size);

  // The result slot, the notices and the flag live outside the lambda because the body returns
  // nothing: it fills them in while the lock is released, and summary_object reads them once it is
  // held again.
  std::optional<PyResult<Summary>> out;
  DetectionNotices notices;
  bool lvis_read_as_coco = false;
  auto native = [&] {
    wait_for_releases();
    // The area option is not offered by the summary forms, so Bbox is fixed here. Under strict
    // parity dt_area_for turns it into FirstRecord, under corrected it stays Bbox.
    auto parsed = parse_gt_and_detections(gt, std::move(c.source), dt_area_for(DtArea::Bbox, c.parity),
                                          dt_ids_for(c.parity), c.workers);
    if (!parsed.ok()) {
      // A failure is stored as a value and not raised here, since raising a Python exception needs
      // the lock.
      out.emplace(err(std::move(parsed).error()));
    } else {
      ParsedInputs in = std::move(parsed).value();
      // Has to be read now: summarize_inputs takes `in` over and gives it up for release, so the
      // dataset cannot be asked afterwards.
      lvis_read_as_coco = in.dataset.lvis_read_as_coco();
      // Passing in.dataset next to std::move(in) is sound because the move is just a cast to an
      // rvalue reference; the contents leave `in` inside summarize_inputs, after the evaluation.
      // The null pointers stand for the caches, which belong to a dataset handle.
      out.emplace(summarize_inputs(spec, c, in.dataset, in.detections, nullptr, nullptr, std::move(in), notices));
    }
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  return summary_object(out, notices, lvis_read_as_coco);
}

// Summary against a parsed-once dataset handle; `name`, the function's, heads
// the warning that an LVIS handle gets.
PyResult<PyRef> evaluate_summary_with_dataset_impl(const KernelSpec& spec, const PyDataset& handle,
                                                   SummaryArgs a, const char* name) {
  TOLMARK_ASSIGN_OR_RETURN(SummaryCall c, open_summary_call(spec, a));
  // The call's own copy of the handle, through which the native body reaches the dataset and its
  // caches while the lock is released and other Python threads may run.
  PyDataset ds = handle;

  std::optional<PyResult<Summary>> out;
  DetectionNotices notices;
  auto native = [&] {
    wait_for_releases();
    auto dets = parse_detections(std::move(c.source), dt_area_for(DtArea::Bbox, c.parity), dt_ids_for(c.parity),
                                 c.workers);
    if (!dets.ok()) {
      out.emplace(err(std::move(dets).error()));
    } else {
      CocoDetections d = std::move(dets).value();
      // Hands over the detections alone. The dataset belongs to the handle and has to outlive this
      // call, since the next one may use it again together with its caches.
      out.emplace(summarize_inputs(spec, c, *ds.dataset, d, ds.boundary_cache.get(), ds.segm_cache.get(),
                                   std::move(d), notices));
    }
    // Lets go of the call's copy while the lock is still released, so that if it were the last
    // one, tearing down the dataset would not hold up other Python threads.
    ds = PyDataset{};
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // Asks `handle` and not `ds`, which the native body has just emptied. A failed evaluation skips
  // the warning, so the error is what the user sees.
  if (out->ok()) TOLMARK_RETURN_IF_ERROR(warn_lvis_handle_on_coco_route(handle.dataset->is_federated(), name));
  return summary_object(out, notices);
}

// The grid options as read from the arguments.
struct GridArgs {
  PyObject* dt = nullptr;
  std::string parity_mode;
  // The grid readers replace this value, as the argument is required in their forms. It is one cap
  // for the whole grid, unlike the ladder of a summary.
  std::uint64_t max_dets_per_image = 100;
  bool use_cats = true;
  bool retain_iou = false;
  bool cast_inputs = false;
  // Empty means the default thresholds. A given list is moved into GridOptions, so it is spent
  // once the options have been built.
  std::optional<std::vector<double>> iou_thresholds;
  std::optional<std::vector<double>> recall_thresholds;
  PyObject* area_ranges = nullptr;  // a Breakdown, or null
  std::optional<std::uint64_t> num_threads;
  // Set by GridFn::call from the dt_area text. The dataset and partition forms leave it at Bbox.
  DtArea dt_area = DtArea::Bbox;
  bool retain_meta = false;
  // A check on the parsed ground truth that can refuse the evaluation by returning an error. It
  // runs with the lock released, so it must not touch Python objects; an empty function means no
  // check.
  std::function<std::optional<PyError>(const Dataset&)> before_evaluation;
};

// Takes what the per-image pass needs. Recall thresholds and area labels are absent because they
// go into the grid object through py_eval_grid, for use after this pass.
EvaluateParams grid_params(const std::vector<double>& iou, const std::vector<AreaRange>& areas, const GridArgs& a) {
  EvaluateParams p;
  p.iou_thresholds = iou;
  p.area_ranges = areas;
  p.max_dets_per_image = static_cast<std::size_t>(a.max_dets_per_image);
  p.use_cats = a.use_cats;
  p.retain_iou = a.retain_iou;
  p.retain_meta = a.retain_meta;
  return p;
}

// The Python EvalGrid of one evaluation: its grid, the thresholds it was
// built with, the detections when their IoUs are retained, and its dataset.
PyEvalGrid py_eval_grid(EvalGrid grid, GridOptions&& opts, const GridArgs& a, CocoDetections&& detections,
                        PyDataset dataset, std::size_t workers, ParityMode parity) {
  // Moves from `opts` the thresholds and labels, not its area ranges, which have already served
  // the evaluation through grid_params.
  PyEvalGrid v;
  v.grid = std::move(grid);
  v.iou_thresholds = std::move(opts.iou_thresholds);
  v.recall_thresholds = std::move(opts.recall_thresholds);
  // Without retain_iou nothing is moved, so the detections stay in the caller's variable and are
  // freed with it, and the grid object keeps its empty default.
  if (a.retain_iou) v.retained_detections = std::move(detections);
  // The grid holds its own handle on the dataset, so it stays usable after the caller has dropped
  // the ground truth.
  v.dataset = std::move(dataset);
  v.num_threads = workers;
  v.parity = parity;
  v.max_dets_per_image = a.max_dets_per_image;
  v.area_labels = std::move(opts.area_labels);
  v.use_cats = a.use_cats;
  return v;
}

// Shared by the JSON-bytes grid functions and the partitioned form. `a` is taken by value because
// its threshold lists are moved out; the flags and the cap in it are still read after that.
PyResult<PyEvalGrid> evaluate_grid_impl(KernelSpec spec, BytesView gt_json, GridArgs a) {
  // A bbox or keypoints evaluation has no mask to take an area from, so dt_area='mask' is refused
  // here, before any other check or parsing.
  if (a.dt_area == DtArea::Mask && (spec.kind == KernelKind::Bbox || spec.kind == KernelKind::Keypoints))
    return err(value_error(
        "dt_area='mask' derives the area from each detection's mask; it applies to evaluate_segm_grid and "
        "evaluate_boundary_grid only"));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(a.parity_mode));
  // Needs the parity mode first, because it decides how strict the list checks are: recall
  // thresholds of [1.0, 0.5] pass under strict and are refused under corrected, and so are IoU
  // thresholds of [50, 75].
  TOLMARK_ASSIGN_OR_RETURN(GridOptions opts, area_ranges_from_breakdown(spec.kind, parity, std::move(a.iou_thresholds),
                                                            std::move(a.recall_thresholds), a.area_ranges));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_num_threads(as_size(a.num_threads)));
  // `gt` below is a view into the bytes object and not a copy, so this reference must last until
  // the parse has finished.
  PyRef gt_ref = PyRef::borrow(gt_json.obj);
  const std::string_view gt(reinterpret_cast<const char*>(gt_json.data), gt_json.size);
  CastContext cast;
  cast.cast_inputs = a.cast_inputs;
  // The last step that reads the caller's detections as Python objects; what follows works on
  // `source`, which the native body consumes.
  TOLMARK_ASSIGN_OR_RETURN(DetectionsSource source, ingest_detections(a.dt, spec.kind, cast));
  std::vector<double> iou = opts.iou_thresholds;

  std::optional<PyResult<PyEvalGrid>> out;
  DetectionNotices notices;
  auto native = [&] {
    auto parsed = parse_gt_and_detections(gt, std::move(source), dt_area_for(a.dt_area, parity), dt_ids_for(parity),
                                          workers);
    if (!parsed.ok()) {
      out.emplace(err(std::move(parsed).error()));
    } else {
      ParsedInputs in = std::move(parsed).value();
      std::optional<PyError> refused;
      // The function is tested first because calling an empty std::function throws. It runs
      // between parse and evaluation, so a refusal costs the parse but no matching.
      if (a.before_evaluation) refused = a.before_evaluation(in.dataset);
      if (refused) {
        out.emplace(err(std::move(*refused)));
      } else {
        auto grid = run_evaluation(spec, in.dataset, in.detections, grid_params(iou, opts.area_ranges, a), parity,
                                   workers, notices);
        if (!grid.ok()) {
          out.emplace(err(eval_error_to_pyerr(grid.error())));
        } else {
          // The dataset and the detections leave `in` as separate members, so the order in which
          // these arguments are evaluated does not matter. The dataset is wrapped in a new handle
          // that the grid keeps.
          out.emplace(py_eval_grid(std::move(grid).value(), std::move(opts), a, std::move(in.detections),
                                   PyDataset::from_dataset(std::move(in.dataset)), workers, parity));
        }
      }
    }
    gt_ref = PyRef();  // queued: the lock is released
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // Warnings are issued for a successful evaluation alone; on failure the stored error is returned
  // without them.
  if (out->ok()) {
    // Reads the flag from the dataset now held by the result, because `in` was local to the native
    // body and is gone. The summary form has to save the flag earlier, since there the dataset is
    // not kept.
    TOLMARK_RETURN_IF_ERROR(warn_lvis_read_as_coco(*out->value().dataset.dataset));
    TOLMARK_RETURN_IF_ERROR(warn_detection_notices(notices));
  }
  return std::move(*out);
}

}  // namespace

// Copies the lists, as the request is const and may serve again. Options a request does not carry
// keep their defaults: IoUs and metadata are not retained and dt_area is Bbox, so the mask check
// never refuses this form.
PyResult<PyEvalGrid> evaluate_grid_for_partition(KernelSpec spec, BytesView gt_json, const GridRequest& r) {
  GridArgs a;
  a.dt = r.dt;
  a.parity_mode = r.parity_mode;
  a.max_dets_per_image = r.max_dets_per_image;
  a.use_cats = r.use_cats;
  a.cast_inputs = r.cast_inputs;
  a.iou_thresholds = r.iou_thresholds;
  a.recall_thresholds = r.recall_thresholds;
  a.area_ranges = r.area_ranges;
  a.num_threads = r.num_threads;
  a.before_evaluation = r.before_evaluation;
  return evaluate_grid_impl(std::move(spec), gt_json, std::move(a));
}

namespace {

// ---------------------------------------------------------------------------
// Argument reading.

// The one table of argument names. Every form opens with the ground truth,
// the detections and the three shared options; the kinds with a parameter
// of their own take it next; each form then adds its options.
constexpr const char* kSummaryTail[] = {"cast_inputs", "num_threads"};
// The order is that of the documented signature: TOLMARK_GRID_TAIL spells out the same eight
// names, and a change here has to be made there too.
constexpr const char* kGridTail[] = {"retain_iou",  "cast_inputs", "iou_thresholds", "recall_thresholds",
                                     "area_ranges", "num_threads", "dt_area",        "retain_meta"};
// The grid tail without dt_area. read_grid_args must therefore be called with has_dt_area false
// for this form, or it would look up a name that is not in the list.
constexpr const char* kGridWithDatasetTail[] = {"retain_iou",        "cast_inputs", "iou_thresholds",
                                                "recall_thresholds", "area_ranges", "num_threads",
                                                "retain_meta"};
// The manifest has to stay first: it has no default, and instance_params describes the required
// arguments as a count from the front of the list.
constexpr const char* kPartitionedTail[] = {"manifest",    "cast_inputs", "iou_thresholds", "recall_thresholds",
                                            "area_ranges", "cross_axes",  "key_kind",       "num_threads"};
// Where the kind's own parameter stands, when it has one.
constexpr std::size_t kFirstExtra = 5;

// Puts a form's list together from the five shared names, the kind's own parameter and the tail.
// Summary with Boundary gives gt_json, dt, parity_mode, max_dets, use_cats, dilation_ratio,
// cast_inputs, num_threads. The pointers are to string literals, so they stay valid for the whole
// run.
std::vector<const char*> instance_arg_names(InstanceForm form, KernelKind kind) {
  const bool summary = form == InstanceForm::Summary || form == InstanceForm::SummaryWithDataset;
  const char* ground_truth = form == InstanceForm::SummaryWithDataset ? "dataset"
                             : form == InstanceForm::GridWithDataset  ? "gt"
                                                                      : "gt_json";
  // Exactly five names, which is why kFirstExtra is 5. A sixth shared name would move the kind's
  // parameter and needs that constant changed as well.
  std::vector<const char*> n = {ground_truth, "dt", "parity_mode", summary ? "max_dets" : "max_dets_per_image",
                                "use_cats"};
  if (kind == KernelKind::Boundary) n.push_back("dilation_ratio");
  if (kind == KernelKind::Keypoints) n.push_back("sigmas");
  std::span<const char* const> tail;
  // A form without a case here would keep an empty tail and lose its optional arguments, so a new
  // form needs its own line.
  switch (form) {
    case InstanceForm::Summary:
    case InstanceForm::SummaryWithDataset: tail = kSummaryTail; break;
    case InstanceForm::Grid: tail = kGridTail; break;
    case InstanceForm::GridWithDataset: tail = kGridWithDatasetTail; break;
    case InstanceForm::Partitioned: tail = kPartitionedTail; break;
  }
  n.insert(n.end(), tail.begin(), tail.end());
  return n;
}

template <class T>
PyResult<T> read(const BoundArgs& b, std::size_t i) {
  return arg<T>(b, i);
}


// Kind-specific extra argument of the boundary and keypoints forms.
enum class Extra { None, Dilation, Sigmas };

// For bbox and segm both members keep these defaults, and make_spec does not look at them.
struct ExtraValue {
  double dilation_ratio = 0.0;
  PyObject* sigmas = nullptr;
};

PyResult<ExtraValue> read_extra(const BoundArgs& b, std::size_t i, Extra extra) {
  ExtraValue v;
  if (extra == Extra::Dilation) {
    // The converter leaves NaN to the caller, so a NaN ratio gets as far as check_dilation_ratio,
    // which refuses it along with infinities, zero and negative values.
    TOLMARK_ASSIGN_OR_RETURN(v.dilation_ratio, arg<double>(b, i, NanRule::CheckedByCaller));
  }
  if (extra == Extra::Sigmas) {
    TOLMARK_ASSIGN_OR_RETURN(v.sigmas, extract_sigmas_arg(b, i));
  }
  return v;
}

// The kind-specific step after the last argument: the dilation check or the
// sigma conversion.
PyResult<KernelSpec> make_spec(KernelKind kind, const ExtraValue& extra) {
  // Runs after all arguments have been read, so a wrong type in a later argument such as
  // num_threads is reported before a bad ratio or sigma. A ratio of 0.02 passes, 0 does not.
  switch (kind) {
    case KernelKind::Bbox: return KernelSpec::bbox();
    case KernelKind::Segm: return KernelSpec::segm();
    case KernelKind::Boundary:
      TOLMARK_RETURN_IF_ERROR(check_dilation_ratio(extra.dilation_ratio));
      return KernelSpec::boundary(extra.dilation_ratio);
    case KernelKind::Keypoints: {
      // An empty dict gives an empty table, which the keypoints kind reads as COCO's person sigmas
      // for every category.
      TOLMARK_ASSIGN_OR_RETURN(auto sigmas, sigma_table_from_dict(extra.sigmas));
      return KernelSpec::keypoints(std::move(sigmas));
    }
  }
  // Each case above returns, so this is reached just for a value outside the listed kinds; it
  // gives the function a result on every path.
  return KernelSpec::bbox();
}

// Usable at compile time, which the kExtra constants and the static_assert in grid_with_dataset
// rely on.
constexpr Extra extra_of(KernelKind k) {
  return k == KernelKind::Boundary ? Extra::Dilation : k == KernelKind::Keypoints ? Extra::Sigmas : Extra::None;
}

// What every form reads alike, in argument order: dt, parity_mode, the
// form's detection cap (`read_cap`), use_cats and the kind's own parameter.
template <class Args, class ReadCap>
PyStatus read_shared_args(const BoundArgs& b, Extra extra, Args& out, ExtraValue& ev, ReadCap&& read_cap) {
  // The reading order decides which error a caller sees when several arguments are bad. `dt` is
  // passed on unconverted, as the ingest does its own checks.
  out.dt = b[arg_position(b, "dt")];
  TOLMARK_ASSIGN_OR_RETURN(out.parity_mode, named_arg<std::string>(b, "parity_mode"));
  // The one step that differs between the forms: a summary reads a list here and a grid a single
  // number. The callback stores the value itself, in the same struct that `out` refers to.
  TOLMARK_RETURN_IF_ERROR(read_cap());
  TOLMARK_ASSIGN_OR_RETURN(out.use_cats, named_arg<bool>(b, "use_cats"));
  if (extra != Extra::None) {
    // Read by position because the argument's name depends on the kind while its place does not.
    TOLMARK_ASSIGN_OR_RETURN(ev, read_extra(b, kFirstExtra, extra));
  }
  return Unit{};
}

// gt, dt, parity_mode, max_dets, use_cats, [extra], cast_inputs, num_threads
PyResult<SummaryArgs> read_summary_args(const BoundArgs& b, Extra extra, ExtraValue& ev) {
  // `s` is filled from two sides: read_shared_args writes to it as `out`, and the lambda writes
  // max_dets through its capture.
  SummaryArgs s;
  TOLMARK_RETURN_IF_ERROR(read_shared_args(b, extra, s, ev, [&]() -> PyStatus {
    // The last argument is true for keypoints alone, the one kind whose extra parameter is the
    // sigmas.
    TOLMARK_ASSIGN_OR_RETURN(s.max_dets, ladder_arg(b, arg_position(b, "max_dets"), extra == Extra::Sigmas));
    return Unit{};
  }));
  TOLMARK_ASSIGN_OR_RETURN(s.cast_inputs, named_arg_or<bool>(b, "cast_inputs", false));
  TOLMARK_ASSIGN_OR_RETURN(s.num_threads, num_threads_arg(b, arg_position(b, "num_threads")));
  return s;
}

template <KernelKind Kind>
struct SummaryFn {
  static constexpr Extra kExtra = extra_of(Kind);

  // Binding comes first, then the ground truth and the other arguments, then make_spec. All of it
  // happens before evaluate_summary_impl, so no parsing starts on a call with a malformed
  // argument.
  static PyResult<PyRef> call(PyObject*, FastArgs fa, const char* name) {
    const Params p = instance_params(InstanceForm::Summary, Kind, name);
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    TOLMARK_ASSIGN_OR_RETURN(BytesView gt, read<BytesView>(b, 0));
    ExtraValue ev;
    TOLMARK_ASSIGN_OR_RETURN(SummaryArgs s, read_summary_args(b, kExtra, ev));
    TOLMARK_ASSIGN_OR_RETURN(KernelSpec spec, make_spec(Kind, ev));
    return evaluate_summary_impl(spec, gt, std::move(s));
  }

  static PyResult<PyRef> call_with_dataset(PyObject*, FastArgs fa, const char* name) {
    const Params p = instance_params(InstanceForm::SummaryWithDataset, Kind, name);
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    // Points into the Python object passed as the argument, so it is good for as long as the
    // call's arguments are. The implementation makes its own copy for the unlocked part.
    TOLMARK_ASSIGN_OR_RETURN(const PyDataset* ds, extract_coco_dataset_arg(b[0], "dataset"));
    ExtraValue ev;
    TOLMARK_ASSIGN_OR_RETURN(SummaryArgs s, read_summary_args(b, kExtra, ev));
    TOLMARK_ASSIGN_OR_RETURN(KernelSpec spec, make_spec(Kind, ev));
    return evaluate_summary_with_dataset_impl(spec, *ds, std::move(s), name);
  }
};

// gt, dt, parity_mode, max_dets_per_image, use_cats, [extra], retain_iou,
// cast_inputs, iou_thresholds, recall_thresholds, area_ranges, num_threads,
// [dt_area], retain_meta
PyResult<GridArgs> read_grid_args(const BoundArgs& b, Extra extra, ExtraValue& ev, bool has_dt_area,
                                  std::string& dt_area) {
  // The dt_area text goes out through a parameter and is not parsed here, so that the caller can
  // judge its value after make_spec.
  GridArgs g;
  TOLMARK_RETURN_IF_ERROR(read_shared_args(b, extra, g, ev, [&]() -> PyStatus {
    TOLMARK_ASSIGN_OR_RETURN(g.max_dets_per_image, named_arg<std::uint64_t>(b, "max_dets_per_image"));
    return Unit{};
  }));
  TOLMARK_ASSIGN_OR_RETURN(g.retain_iou, named_arg_or<bool>(b, "retain_iou", false));
  TOLMARK_ASSIGN_OR_RETURN(g.cast_inputs, named_arg_or<bool>(b, "cast_inputs", false));
  // NaN is left to check_thresholds, which names the entry at fault, for instance
  // iou_thresholds[1], and says that thresholds must be finite.
  TOLMARK_ASSIGN_OR_RETURN(g.iou_thresholds, named_arg<std::optional<std::vector<double>>>(
                                                 b, "iou_thresholds", NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(g.recall_thresholds,
                           named_arg<std::optional<std::vector<double>>>(b, "recall_thresholds",
                                                                         NanRule::CheckedByCaller));
  const std::size_t areas = arg_position(b, "area_ranges");
  // When the argument is absent, area_ranges stays null. An explicit None also becomes null in
  // extract_breakdown_arg, so both lead to the kind's default ranges.
  if (b.given(areas)) {
    TOLMARK_ASSIGN_OR_RETURN(g.area_ranges, extract_breakdown_arg(b[areas], b.name(areas)));
  }
  TOLMARK_ASSIGN_OR_RETURN(g.num_threads, num_threads_arg(b, arg_position(b, "num_threads")));
  // The lookup is by name, so it is made just for the form whose list has dt_area. Otherwise the
  // caller's string is left as it was.
  if (has_dt_area) {
    TOLMARK_ASSIGN_OR_RETURN(dt_area, named_arg_or<std::string>(b, "dt_area", "bbox"));
  }
  TOLMARK_ASSIGN_OR_RETURN(g.retain_meta, named_arg_or<bool>(b, "retain_meta", false));
  return g;
}

template <KernelKind Kind>
struct GridFn {
  static constexpr Extra kExtra = extra_of(Kind);

  // The same order as in the summary call, with one step more: the dt_area text is turned into its
  // enum value after the spec is made. An unknown dt_area is thus reported after a bad dilation
  // ratio or sigma table.
  static PyResult<PyRef> call(PyObject*, FastArgs fa, const char* name) {
    const Params p = instance_params(InstanceForm::Grid, Kind, name);
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
    TOLMARK_ASSIGN_OR_RETURN(BytesView gt, read<BytesView>(b, 0));
    ExtraValue ev;
    std::string dt_area_text;
    TOLMARK_ASSIGN_OR_RETURN(GridArgs g, read_grid_args(b, kExtra, ev, true, dt_area_text));
    TOLMARK_ASSIGN_OR_RETURN(KernelSpec spec, make_spec(Kind, ev));
    TOLMARK_ASSIGN_OR_RETURN(g.dt_area, parse_dt_area(dt_area_text));
    TOLMARK_ASSIGN_OR_RETURN(PyEvalGrid v, evaluate_grid_impl(std::move(spec), gt, std::move(g)));
    return create_eval_grid_object(std::move(v));
  }
};

// bbox and segm: the two kinds of the LVIS evaluator, whose federated rules
// only a dataset handle carries.
template <KernelKind Kind>
PyResult<PyRef> grid_with_dataset(FastArgs fa, const char* name) {
  // This function reads no extra argument. A boundary or keypoints instance would reach make_spec
  // with a ratio of 0 or a null sigma dict, so such a use is stopped at compile time.
  static_assert(extra_of(Kind) == Extra::None);
  const Params p = instance_params(InstanceForm::GridWithDataset, Kind, name);
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(p, fa));
  TOLMARK_ASSIGN_OR_RETURN(const PyDataset* handle, extract_coco_dataset_arg(b[0], "gt"));
  ExtraValue ev;
  // Fills the reader's dt_area parameter, which is not written when has_dt_area is false.
  std::string unused;
  TOLMARK_ASSIGN_OR_RETURN(GridArgs a, read_grid_args(b, Extra::None, ev, false, unused));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(a.parity_mode));
  TOLMARK_ASSIGN_OR_RETURN(GridOptions opts, area_ranges_from_breakdown(Kind, parity, std::move(a.iou_thresholds),
                                                            std::move(a.recall_thresholds), a.area_ranges));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_num_threads(as_size(a.num_threads)));
  // Two copies with different ends: eval_ds serves the evaluation and is dropped in the native
  // body, while grid_ds moves into the result and keeps the dataset available to the grid.
  PyDataset eval_ds = *handle;
  PyDataset grid_ds = *handle;
  CastContext cast;
  cast.cast_inputs = a.cast_inputs;
  TOLMARK_ASSIGN_OR_RETURN(DetectionsSource source, ingest_detections(a.dt, Kind, cast));
  std::vector<double> iou = opts.iou_thresholds;
  TOLMARK_ASSIGN_OR_RETURN(const KernelSpec spec, make_spec(Kind, ev));

  std::optional<PyResult<PyEvalGrid>> out;
  DetectionNotices notices;
  auto native = [&] {
    auto dets = parse_detections(std::move(source), dt_area_for(DtArea::Bbox, parity), dt_ids_for(parity), workers);
    if (!dets.ok()) {
      out.emplace(err(std::move(dets).error()));
    } else {
      // Not const, because the federated step below replaces it. With a cap of 300, an image with
      // 400 detections over all categories goes on with 300. The limit takes a signed 64-bit
      // number, so a cap above 9223372036854775807 skips the step instead of turning negative in
      // the cast; no image can hold that many.
      CocoDetections d = std::move(dets).value();
      // Federated ground truth: each image keeps only its top detections by
      // score over all categories, as the LVIS evaluator does before matching
      // (strict: numbered as that evaluator numbers the ones it keeps).
      if (eval_ds.dataset->is_federated() &&
          a.max_dets_per_image <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        d = limit_detections_per_image(d, static_cast<std::int64_t>(a.max_dets_per_image), dt_ids_for(parity));
      // The same cap goes in again through grid_params, so it applies to the evaluation itself as
      // well, also when the dataset is not federated.
      auto grid = run_evaluation_cached(spec, *eval_ds.dataset, d, grid_params(iou, opts.area_ranges, a), parity,
                                        eval_ds.boundary_cache.get(), eval_ds.segm_cache.get(), workers, notices);
      if (!grid.ok()) {
        out.emplace(err(eval_error_to_pyerr(grid.error())));
      } else {
        // With retain_iou the grid keeps `d` as it was evaluated, that is after the per-image
        // limit, so the retained detections match the retained IoUs.
        out.emplace(py_eval_grid(std::move(grid).value(), std::move(opts), a, std::move(d), std::move(grid_ds),
                                 workers, parity));
      }
    }
    // On success the result already holds the dataset through grid_ds, so this drops a reference
    // and frees nothing. It does so before the lock is taken back.
    eval_ds = PyDataset{};
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!out->ok()) return err(std::move(*out).error());
  TOLMARK_RETURN_IF_ERROR(warn_detection_notices(notices));
  return create_eval_grid_object(std::move(*out).value());
}

// A plain function with the two-parameter shape that fastcall_method takes as a template argument;
// the Python name is supplied here because that shape has no room for it.
PyResult<PyRef> bbox_grid_with_dataset(PyObject*, FastArgs fa) {
  return grid_with_dataset<KernelKind::Bbox>(fa, "evaluate_bbox_grid_with_dataset");
}
PyResult<PyRef> segm_grid_with_dataset(PyObject*, FastArgs fa) {
  return grid_with_dataset<KernelKind::Segm>(fa, "evaluate_segm_grid_with_dataset");
}

// `py_name`, the function's name in Python, heads its argument-binding errors.
#define TOLMARK_SUMMARY_FN(fn, py_name, KIND)                                                 \
  PyResult<PyRef> fn(PyObject* self, FastArgs a) { return SummaryFn<KIND>::call(self, a, py_name); }
// Same shape as the macro above, but enters through the dataset form, whose first argument is a
// handle instead of JSON bytes.
#define TOLMARK_SUMMARY_DS_FN(fn, py_name, KIND)                                              \
  PyResult<PyRef> fn(PyObject* self, FastArgs a) {                                            \
    return SummaryFn<KIND>::call_with_dataset(self, a, py_name);                              \
  }
// Covers the JSON-bytes grids. The grids against a dataset are written out above, as they exist
// for bbox and segm alone.
#define TOLMARK_GRID_FN(fn, py_name, KIND) \
  PyResult<PyRef> fn(PyObject* self, FastArgs a) { return GridFn<KIND>::call(self, a, py_name); }

// The strings repeat the names in the method definitions below. Nothing ties the two together, so
// a rename has to be made in both places or errors will name the wrong function.
TOLMARK_SUMMARY_FN(bbox_summary, "evaluate_bbox_summary", KernelKind::Bbox)
TOLMARK_SUMMARY_FN(segm_summary, "evaluate_segm_summary", KernelKind::Segm)
TOLMARK_SUMMARY_FN(boundary_summary, "evaluate_boundary_summary", KernelKind::Boundary)
TOLMARK_SUMMARY_FN(keypoints_summary, "evaluate_keypoints_summary", KernelKind::Keypoints)
TOLMARK_SUMMARY_DS_FN(bbox_summary_ds, "evaluate_bbox_summary_with_dataset", KernelKind::Bbox)
TOLMARK_SUMMARY_DS_FN(segm_summary_ds, "evaluate_segm_summary_with_dataset", KernelKind::Segm)
TOLMARK_SUMMARY_DS_FN(boundary_summary_ds, "evaluate_boundary_summary_with_dataset", KernelKind::Boundary)
TOLMARK_SUMMARY_DS_FN(keypoints_summary_ds, "evaluate_keypoints_summary_with_dataset", KernelKind::Keypoints)
TOLMARK_GRID_FN(bbox_grid, "evaluate_bbox_grid", KernelKind::Bbox)
TOLMARK_GRID_FN(segm_grid, "evaluate_segm_grid", KernelKind::Segm)
TOLMARK_GRID_FN(boundary_grid, "evaluate_boundary_grid", KernelKind::Boundary)
TOLMARK_GRID_FN(keypoints_grid, "evaluate_keypoints_grid", KernelKind::Keypoints)

#define TOLMARK_GRID_TAIL                                                                                   \
  "retain_iou=False, cast_inputs=False, iou_thresholds=None, recall_thresholds=None, area_ranges=None, "    \
  "num_threads=None, dt_area=\"bbox\", retain_meta=False)\n--\n\n"

}  // namespace

// The returned Params holds a span and not a copy, so the name lists have to outlive it; they live
// in a static table for that reason. The form and the kind index the table directly, so a new
// enumerator in either needs the matching count raised.
Params instance_params(InstanceForm form, KernelKind kind, const char* function) {
  constexpr std::size_t kForms = 5, kKinds = 4;
  // Built on the first call, for all 20 pairs of form and kind. The language makes the
  // initialization of a local static safe against concurrent first calls, and later calls just
  // look up.
  static const auto table = [] {
    std::array<std::array<std::vector<const char*>, kKinds>, kForms> t;
    // The casts assume that both enums number their values from 0 without gaps.
    for (std::size_t f = 0; f < kForms; ++f)
      for (std::size_t k = 0; k < kKinds; ++k)
        t[f][k] = instance_arg_names(static_cast<InstanceForm>(f), static_cast<KernelKind>(k));
    return t;
  }();
  const std::vector<const char*>& names = table[static_cast<std::size_t>(form)][static_cast<std::size_t>(kind)];
  // Ground truth, dt, parity_mode, the detection cap and use_cats have no
  // default, nor has the kind's own parameter or a partition's manifest.
  const std::size_t required =
      kFirstExtra + (extra_of(kind) != Extra::None ? 1 : 0) + (form == InstanceForm::Partitioned ? 1 : 0);
  // A partitioned keypoints call requires 5 + 1 + 1 = 7 arguments, the last two being sigmas and
  // manifest; a bbox summary requires 5. The names past that count are the ones with defaults.
  return Params{function, std::span<const char* const>(names.data(), names.size()), names.size(), required};
}

namespace instance_functions {

// CPython takes the text up to the "--" line as the signature shown by inspect and the rest as the
// docstring. The binder does not read it, so names, order and defaults must be kept equal to the
// tables and readers above by hand.
PyMethodDef evaluate_bbox_summary = fastcall_method<&bbox_summary>(
    "evaluate_bbox_summary",
    "evaluate_bbox_summary(gt_json, dt, parity_mode, max_dets, use_cats, cast_inputs=False, num_threads=None)\n"
    "--\n\n"
    "End-to-end bbox evaluation: parse the ground truth, evaluate every\n"
    "(category, area range, image) cell, accumulate and summarize with the 12-statistic plan."
    "\n\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

PyMethodDef evaluate_segm_summary = fastcall_method<&segm_summary>(
    "evaluate_segm_summary",
    "evaluate_segm_summary(gt_json, dt, parity_mode, max_dets, use_cats, cast_inputs=False, num_threads=None)\n"
    "--\n\n"
    "End-to-end segm evaluation, summarized with the 12-statistic plan. Ground truth and detections must carry\n"
    "segmentation fields."
    "\n\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

// dilation_ratio stands sixth, directly after use_cats and before the optional arguments, where
// read_extra looks for it.
PyMethodDef evaluate_boundary_summary = fastcall_method<&boundary_summary>(
    "evaluate_boundary_summary",
    "evaluate_boundary_summary(gt_json, dt, parity_mode, max_dets, use_cats, dilation_ratio, "
    "cast_inputs=False, num_threads=None)\n--\n\n"
    "End-to-end Boundary IoU evaluation, summarized with the 12-statistic plan. Ground truth and detections must\n"
    "carry segmentation fields."
    "\n\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

// `sigmas` has no default: None is refused with a hint to pass {}, so using COCO's table is
// something the caller has to say.
PyMethodDef evaluate_keypoints_summary = fastcall_method<&keypoints_summary>(
    "evaluate_keypoints_summary",
    "evaluate_keypoints_summary(gt_json, dt, parity_mode, max_dets, use_cats, sigmas, cast_inputs=False, "
    "num_threads=None)\n--\n\n"
    "End-to-end keypoints evaluation with the 10-statistic plan. Ground truth\n"
    "and detections must carry `keypoints` fields. `sigmas` maps category_id to per-keypoint sigmas,\n"
    "already divided by 10 as the reference evaluator does internally; an empty dict means the COCO\n"
    "person 17-sigma table for every category."
    "\n\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

// TOLMARK_GRID_TAIL closes the parenthesis and adds the "--" line, so the text before it must end
// in a comma and a space and the description must follow it.
PyMethodDef evaluate_bbox_grid = fastcall_method<&bbox_grid>(
    "evaluate_bbox_grid",
    "evaluate_bbox_grid(gt_json, dt, parity_mode, max_dets_per_image, use_cats, " TOLMARK_GRID_TAIL
    "The bbox per-image evaluation pass, as an `EvalGrid`."
    "\n\n" TOLMARK_GRID_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

PyMethodDef evaluate_segm_grid = fastcall_method<&segm_grid>(
    "evaluate_segm_grid",
    "evaluate_segm_grid(gt_json, dt, parity_mode, max_dets_per_image, use_cats, " TOLMARK_GRID_TAIL
    "The segm per-image evaluation pass, as an `EvalGrid`."
    "\n\n" TOLMARK_GRID_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

PyMethodDef evaluate_boundary_grid = fastcall_method<&boundary_grid>(
    "evaluate_boundary_grid",
    "evaluate_boundary_grid(gt_json, dt, parity_mode, max_dets_per_image, use_cats, dilation_ratio, "
    TOLMARK_GRID_TAIL "The Boundary IoU per-image evaluation pass, as an `EvalGrid`."
    "\n\n" TOLMARK_GRID_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

PyMethodDef evaluate_keypoints_grid = fastcall_method<&keypoints_grid>(
    "evaluate_keypoints_grid",
    "evaluate_keypoints_grid(gt_json, dt, parity_mode, max_dets_per_image, use_cats, sigmas, "
    TOLMARK_GRID_TAIL "The keypoints per-image evaluation pass, as an `EvalGrid`."
    "\n\n" TOLMARK_GRID_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

// The signature is written out in full because this form has no dt_area, which the shared tail
// macro includes.
PyMethodDef evaluate_bbox_grid_with_dataset = fastcall_method<&bbox_grid_with_dataset>(
    "evaluate_bbox_grid_with_dataset",
    "evaluate_bbox_grid_with_dataset(gt, dt, parity_mode, max_dets_per_image, use_cats, retain_iou=False, "
    "cast_inputs=False, iou_thresholds=None, recall_thresholds=None, area_ranges=None, num_threads=None, "
    "retain_meta=False)\n--\n\n"
    "The bbox per-image evaluation pass against a parsed-once dataset. Its federated form is the\n"
    "entry point an LVIS parity harness uses: the JSON-bytes `evaluate_bbox_grid` drops the\n"
    "federated metadata when it loads the ground truth."
    "\n\n" TOLMARK_GRID_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

PyMethodDef evaluate_segm_grid_with_dataset = fastcall_method<&segm_grid_with_dataset>(
    "evaluate_segm_grid_with_dataset",
    "evaluate_segm_grid_with_dataset(gt, dt, parity_mode, max_dets_per_image, use_cats, retain_iou=False, "
    "cast_inputs=False, iou_thresholds=None, recall_thresholds=None, area_ranges=None, num_threads=None, "
    "retain_meta=False)\n--\n\n"
    "The segm per-image evaluation pass against a parsed-once dataset: on a dataset read by\n"
    "`CocoDataset.from_lvis_json`, LVIS mask evaluation with its federated rules (summarize with\n"
    "`Accumulated.summarize_lvis`)."
    "\n\n" TOLMARK_GRID_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

// The first parameter is called `dataset` here but `gt` in the grid form, as instance_arg_names
// has it; keyword callers depend on the difference.
PyMethodDef evaluate_bbox_summary_with_dataset = fastcall_method<&bbox_summary_ds>(
    "evaluate_bbox_summary_with_dataset",
    "evaluate_bbox_summary_with_dataset(dataset, dt, parity_mode, max_dets, use_cats, cast_inputs=False, "
    "num_threads=None)\n--\n\n"
    "The bbox end-to-end pipeline against a parsed-once dataset handle (`CocoDataset`). The only saving\n"
    "over the JSON-bytes function is the ground-truth JSON parse (no ground-truth-side cache for bbox)."
    "\n\n" TOLMARK_LVIS_HANDLE_DOC "\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

PyMethodDef evaluate_segm_summary_with_dataset = fastcall_method<&segm_summary_ds>(
    "evaluate_segm_summary_with_dataset",
    "evaluate_segm_summary_with_dataset(dataset, dt, parity_mode, max_dets, use_cats, cast_inputs=False, "
    "num_threads=None)\n--\n\n"
    "The segm end-to-end pipeline against a parsed-once dataset handle (`CocoDataset`). The dataset\n"
    "keeps what it derives from the ground truths (their bbox and area), so that is reused\n"
    "across calls."
    "\n\n" TOLMARK_LVIS_HANDLE_DOC "\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

// The reuse works through the handle's boundary cache, which evaluate_summary_with_dataset_impl
// passes to the evaluation; the JSON-bytes form passes null there.
PyMethodDef evaluate_boundary_summary_with_dataset = fastcall_method<&boundary_summary_ds>(
    "evaluate_boundary_summary_with_dataset",
    "evaluate_boundary_summary_with_dataset(dataset, dt, parity_mode, max_dets, use_cats, dilation_ratio, "
    "cast_inputs=False, num_threads=None)\n--\n\n"
    "The Boundary IoU end-to-end pipeline against a parsed-once dataset handle (`CocoDataset`). The\n"
    "dataset keeps the ground truths' boundary bands, so their derivation is reused; they are\n"
    "made anew when dilation_ratio differs from the previous call's."
    "\n\n" TOLMARK_LVIS_HANDLE_DOC "\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

// The sigmas are converted anew on each call and are not part of the handle, so one dataset can be
// scored with different tables.
PyMethodDef evaluate_keypoints_summary_with_dataset = fastcall_method<&keypoints_summary_ds>(
    "evaluate_keypoints_summary_with_dataset",
    "evaluate_keypoints_summary_with_dataset(dataset, dt, parity_mode, max_dets, use_cats, sigmas, "
    "cast_inputs=False, num_threads=None)\n--\n\n"
    "The keypoints end-to-end pipeline against a parsed-once dataset handle (`CocoDataset`). The only\n"
    "saving over the JSON-bytes function is the ground-truth JSON parse (no ground-truth-side cache\n"
    "for keypoints)."
    "\n\n" TOLMARK_LVIS_HANDLE_DOC "\n" TOLMARK_SUMMARY_ARGS_DOC TOLMARK_USE_CATS_TIES_DOC);

}  // namespace instance_functions

}  // namespace tolmark::ffi
