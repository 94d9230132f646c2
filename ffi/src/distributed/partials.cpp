/*
 * Implements the two halves of distributed instance evaluation: one function turns a rank's
 * detections into a partial blob, the other merges the ranks' blobs into a Summary. Both read the
 * same block of settings through read_settings and check_settings, so that a rank and its merge
 * derive the detection cap alike. The rank side parses the ground truth, builds an evaluator for
 * the iou_type, fixes its rank, ladder and area rule, feeds it once and spends it to write the
 * blob. The merge side holds the blobs in place, merges them into one evaluator and finalizes it.
 * The heavy steps run with the interpreter lock released, while arguments, errors and warnings are
 * handled with it held.
 */
#include "ffi/src/distributed/partials.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/stream/internal/streaming_kinds.hpp"
#include "core/src/stream/internal/streaming_merge.hpp"
#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/json_documents.hpp"
#include "ffi/src/result_ingest/convert.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {

namespace {

// 8 GiB: a rank's share of a COCO-sized set stays far below it.
constexpr std::uint64_t kDefaultBudget = 8589934592ull;
// The share of the memory budget given to the evaluators as their soft-warn threshold. With the
// default budget of 8 GiB it comes to 6.4 GiB.
constexpr double kSoftWarnFraction = 0.8;

// The keyword-only settings both functions share, in parameter order.
struct PartialSettings {
  // The defaults here are passed on by hand in read_settings, except for this one, which is read
  // back from the field. A changed default has to be changed in both places and in the signatures
  // shown to Python.
  std::string parity_mode = "corrected";
  std::optional<std::vector<std::uint64_t>> max_dets;  // none: the kind's ladder
  bool use_cats = true;
  std::optional<std::uint64_t> memory_budget_bytes;
  double dilation_ratio = 0.02;
  // A plain pointer that owns no reference, so it may be used only while the call's arguments are
  // alive.
  PyObject* sigmas = nullptr;  // a dict, or null
  bool retain_iou = false;
  bool cast_inputs = false;
};

// Reads eight consecutive arguments starting at index i: 4 for the rank function and 3 for the
// merge. Both name tables must keep these eight names in this order. With i = 4, for example,
// dilation_ratio is argument 8 and sigmas argument 9. iou_type is needed only to tell the ladder
// reader about keypoints.
PyResult<PartialSettings> read_settings(const BoundArgs& b, std::size_t i, const std::string& iou_type) {
  PartialSettings s;
  TOLMARK_ASSIGN_OR_RETURN(s.parity_mode, arg_or<std::string>(b, i, s.parity_mode));
  TOLMARK_ASSIGN_OR_RETURN(s.max_dets, optional_ladder_arg(b, i + 1, iou_type == "keypoints"));
  TOLMARK_ASSIGN_OR_RETURN(s.use_cats, arg_or<bool>(b, i + 2, true));
  TOLMARK_ASSIGN_OR_RETURN(s.memory_budget_bytes, arg<std::optional<std::uint64_t>>(b, i + 3));
  // The ratio is not checked at this point; the callers pass it to check_dilation_ratio
  // themselves.
  TOLMARK_ASSIGN_OR_RETURN(s.dilation_ratio, arg_or<double>(b, i + 4, 0.02, NanRule::CheckedByCaller));
  // An explicit None counts as absent and leaves the pointer null, so later code has one case to
  // test.
  if (b.given(i + 5) && b[i + 5] != Py_None) { TOLMARK_ASSIGN_OR_RETURN(s.sigmas, extract_sigmas_arg(b, i + 5)); }
  TOLMARK_ASSIGN_OR_RETURN(s.retain_iou, arg_or<bool>(b, i + 6, false));
  TOLMARK_ASSIGN_OR_RETURN(s.cast_inputs, arg_or<bool>(b, i + 7, false));
  return s;
}

// Parity, the ladder and its largest entry (the detection cap; 100 without
// a ladder given), checked before the ground truth is read. A rank's blob holds cells cut at the cap;
// the merge's ladder is the one its summary reads.
struct CheckedSettings {
  ParityMode parity = ParityMode::Corrected;
  std::vector<std::uint64_t> ladder;
  std::uint64_t max_dets_per_image = 100;
};

// Derives the cap from the ladder that was given. A list of [1, 10, 500] gives a cap of 500.
PyResult<CheckedSettings> check_settings(const PartialSettings& s, const std::string& iou_type) {
  CheckedSettings c;
  TOLMARK_ASSIGN_OR_RETURN(c.parity, parse_parity_mode(s.parity_mode));
  // Must come before max_element below, which returns the end iterator for an empty list, and that
  // may not be dereferenced.
  if (s.max_dets && s.max_dets->empty()) return err(value_error("max_dets must contain at least one entry"));
  c.ladder = s.max_dets ? *s.max_dets
                        : default_ladder(iou_type == "keypoints" ? KernelKind::Keypoints : KernelKind::Bbox);
  // Without a given ladder the cap is 100 and not the largest default entry. For keypoints the two
  // differ: the default ladder is [20], yet the cap stays 100.
  c.max_dets_per_image = s.max_dets ? *std::max_element(c.ladder.begin(), c.ladder.end()) : 100;
  return c;
}

// Parsed in place (bytes never change, and the call's arguments hold them)
// with the lock released, so that Ctrl-C stops a long parse.
PyResult<Dataset> parse_gt(BytesView gt) {
  std::optional<Result<Dataset, EvalError>> ds;
  const std::string_view doc(reinterpret_cast<const char*>(gt.data), gt.size);
  auto parse = [&] { ds.emplace(Dataset::from_coco_json(doc)); };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(parse));
  // The document is passed along because the error text is worked out from it. It is still
  // readable, as parsing only viewed the bytes.
  if (!ds->ok()) return err(json_argument_error(std::move(*ds).error(), doc, "gt_json", JsonDocument::GroundTruth));
  return std::move(*ds).value();
}

using RankEvaluator = std::variant<BboxStreamingEvaluator, SegmStreamingEvaluator, BoundaryStreamingEvaluator,
                                   KeypointsStreamingEvaluator>;

// Picks the evaluator type from the kernel kind and stores it in the variant, so that later steps
// can be written once with std::visit. The dataset and parameters are moved into the single branch
// that runs. The dilation ratio is read only for boundary and the sigmas only for keypoints.
Result<RankEvaluator, EvalError> make_rank_evaluator(KernelSpec spec, Dataset dataset, OwnedEvaluateParams params,
                                                     ParityMode parity, std::uint64_t budget) {
  switch (spec.kind) {
    case KernelKind::Bbox:
    {
      TOLMARK_ASSIGN_OR_RETURN(auto e,
                               make_bbox_evaluator(std::move(dataset), std::move(params), parity, budget,
                                                   kSoftWarnFraction));
      return RankEvaluator(std::move(e));
    }
    case KernelKind::Segm:
    {
      TOLMARK_ASSIGN_OR_RETURN(auto e,
                               make_segm_evaluator(std::move(dataset), std::move(params), parity, budget,
                                                   kSoftWarnFraction));
      return RankEvaluator(std::move(e));
    }
    case KernelKind::Boundary:
    {
      TOLMARK_ASSIGN_OR_RETURN(auto e, make_boundary_evaluator(std::move(dataset), std::move(params), parity,
                                                               budget, spec.dilation_ratio, kSoftWarnFraction));
      return RankEvaluator(std::move(e));
    }
    case KernelKind::Keypoints:
    {
      TOLMARK_ASSIGN_OR_RETURN(auto e, make_keypoints_evaluator(std::move(dataset), std::move(params), parity,
                                                                budget, std::move(spec.sigmas),
                                                                kSoftWarnFraction));
      return RankEvaluator(std::move(e));
    }
  }
  // Reached only if kind holds a value outside the four cases; it gives the function a defined
  // result there.
  return err(EvalError::invalid_config("unknown kernel kind"));
}

// Gives the evaluator its rank before any detections are added. The old evaluator is consumed and
// a new one of the same type returned, so the caller must go on with the result.
Result<RankEvaluator, EvalError> fix_rank(RankEvaluator ev, std::uint32_t rank) {
  return std::visit(
      [&](auto& e) -> Result<RankEvaluator, EvalError> {
        using E = std::decay_t<decltype(e)>;
        // with_rank is called on the type itself, so the concrete type is first recovered from the
        // visited object.
        TOLMARK_ASSIGN_OR_RETURN(auto ranked, E::with_rank(std::move(e), rank));
        return RankEvaluator(std::move(ranked));
      },
      ev);
}

// warnings.warn(message, MemoryBudgetWarning); its exception ends the call.
PyStatus warn_memory_budget(std::uint64_t used) {
  // The call goes through Python's own warnings module, so the user's filters apply and may
  // silence the warning or raise it.
  TOLMARK_ASSIGN_OR_RETURN(PyRef warnings, checked(PyImport_ImportModule("warnings")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef warn, checked(PyObject_GetAttrString(warnings.get(), "warn")));
  PyRef msg = new_str("evaluation memory use crossed the soft-warn threshold of memory_budget_bytes (" + std::to_string(used) +
                      " bytes used)");
  PyObject* category = exception_type_object(ExcKind::MemoryBudgetWarning);
  // The null pointer ends the argument list of this variadic call and must stay last.
  TOLMARK_RETURN_IF_ERROR(checked(PyObject_CallFunctionObjArgs(warn.get(), msg.get(), category, nullptr)));
  return Unit{};
}

// The order fixes the argument indexes: the shared settings fill 4 to 11, and dt_area follows at
// 12, outside the block that read_settings reads.
constexpr const char* kToPartialNames[] = {"gt_json",     "detections", "iou_type",          "rank_id",
                                           "parity_mode", "max_dets",   "use_cats",          "memory_budget_bytes",
                                           "dilation_ratio", "sigmas",  "retain_iou",        "cast_inputs",
                                           "dt_area"};
const Params kToPartial{"evaluate_instance_to_partial", kToPartialNames, 4, 4};

// Runs in the order that fails cheaply first: arguments and settings, then the ground truth, then
// the evaluator, and only then the detections. Once the evaluator exists, its rank, ladder and
// area rule are all set before the update, and the warnings are given before the blob is written.
PyResult<PyRef> to_partial_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kToPartial, fa));
  TOLMARK_ASSIGN_OR_RETURN(BytesView gt, arg<BytesView>(b, 0));
  // Kept as a raw object for now, because reading it depends on the kernel kind and the cast
  // setting, which are settled further down.
  PyObject* detections = b[1];
  TOLMARK_ASSIGN_OR_RETURN(std::string iou_type, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t rank_id, arg<std::uint32_t>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(PartialSettings s, read_settings(b, 4, iou_type));
  TOLMARK_ASSIGN_OR_RETURN(const std::string dt_area_text, arg_or<std::string>(b, 12, "bbox"));
  TOLMARK_ASSIGN_OR_RETURN(CheckedSettings c, check_settings(s, iou_type));
  TOLMARK_ASSIGN_OR_RETURN(const DtArea dt_area, parse_dt_area(dt_area_text));
  TOLMARK_ASSIGN_OR_RETURN(Dataset dataset, parse_gt(gt));
  // Read now because the dataset is moved into the evaluator below; the warning itself waits until
  // the detections have been accepted.
  const bool lvis_read_as_coco = dataset.lvis_read_as_coco();

  KernelSpec spec;
  if (iou_type == "bbox") {
    spec = KernelSpec::bbox();
  } else if (iou_type == "segm") {
    spec = KernelSpec::segm();
  } else if (iou_type == "boundary") {
    // Checked for boundary only, as the other kinds do not use the ratio in this function.
    TOLMARK_RETURN_IF_ERROR(check_dilation_ratio(s.dilation_ratio));
    spec = KernelSpec::boundary(s.dilation_ratio);
  } else if (iou_type == "keypoints") {
    similarity::SigmaTable sigmas;
    // Without sigmas the table stays empty and is passed on like that. For other kinds a given
    // dict is not turned into a table.
    if (s.sigmas) { TOLMARK_ASSIGN_OR_RETURN(sigmas, sigma_table_from_dict(s.sigmas)); }
    spec = KernelSpec::keypoints(std::move(sigmas));
  } else {
    return err(value_error("invalid iou_type " + iou_type +
                           "; expected 'bbox', 'segm', 'boundary', or 'keypoints'"));
  }
  OwnedEvaluateParams params = merge_params(spec.kind, c.max_dets_per_image, s.use_cats, s.retain_iou);
  const std::uint64_t budget = s.memory_budget_bytes.value_or(kDefaultBudget);
  // Copied before spec is moved away on the next line; ingest_detections still needs it.
  const KernelKind kind = spec.kind;
  auto built = make_rank_evaluator(std::move(spec), std::move(dataset), std::move(params), c.parity, budget);
  if (!built.ok()) return err(eval_error_to_pyerr(std::move(built).error()));
  auto ranked = fix_rank(std::move(built).value(), rank_id);
  if (!ranked.ok()) return err(eval_error_to_pyerr(std::move(ranked).error()));
  RankEvaluator ev = std::move(ranked).value();
  // The blob holds no ladder, but a ladder the merge's summary cannot read
  // is refused here, before the rank's work.
  auto laddered = std::visit([&](auto& e) { return e.set_summary_ladder(c.ladder); }, ev);
  if (!laddered.ok()) return err(eval_error_to_pyerr(std::move(laddered).error()));

  CastContext cast;
  cast.cast_inputs = s.cast_inputs;
  // Reads the Python detections while the lock is held, so that the later conversion can work from
  // source without it.
  TOLMARK_ASSIGN_OR_RETURN(DetectionsSource source, ingest_detections(detections, kind, cast));
  // Read as the one-shot reads its list (strict "bbox": the way the first
  // record asks); the blob records the rule, so that the merge refuses
  // ranks whose first records asked differently.
  const DtArea area_rule = resolve_source_dt_area(source, dt_area_for(dt_area, c.parity));
  // The rule is worked out while source is still intact, since the update below moves source away.
  // The same area_rule is used for the conversion, so what the blob records is what was applied.
  std::visit([&](auto& e) { e.set_area_rule(partial_area_rule(area_rule)); }, ev);

  // Conversion errors are deferred (no lock needed); core errors are mapped
  // once the lock is back, since some carry attributes.
  std::optional<PyError> ingest_failed;
  // Together with ingest_failed this carries failures out of the unlocked lambda. At most one of
  // the two is set, because the update runs only if the conversion succeeded.
  std::optional<EvalError> failed;
  bool soft_warn = false;
  // Converts and evaluates in one unlocked stretch. It creates no Python exception itself; it only
  // records what happened for the code after it.
  auto update = [&] {
    // Strict: numbered 1..N in the rank's order; the merge moves each rank's
    // numbers past those of the partials before it.
    auto dets = into_coco_detections(std::move(source), area_rule, nullptr, nullptr, "detections",
                                     dt_ids_for(c.parity));
    if (!dets.ok()) {
      ingest_failed.emplace(std::move(dets).error());
    } else {
      auto stats = std::visit([&](auto& e) { return e.update(std::move(dets).value()); }, ev);
      if (stats.ok())
        soft_warn = stats.value().soft_warn_triggered;
      else
        failed.emplace(std::move(stats).error());
    }
  };
  // An error from the run itself is returned first, and only then are the recorded failures looked
  // at. soft_warn is true only after a successful update.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(update));
  if (ingest_failed) return err(std::move(*ingest_failed));
  if (failed) return err(eval_error_to_pyerr(std::move(*failed)));
  if (soft_warn) {
    // Has to be read before the evaluator is moved into the write step below.
    const std::uint64_t used = std::visit([](const auto& e) { return e.memory_used_bytes(); }, ev);
    TOLMARK_RETURN_IF_ERROR(warn_memory_budget(used));
  }
  // All warnings come before the blob is written, so a warning that a filter turns into an
  // exception ends the call without the cost of writing.
  TOLMARK_RETURN_IF_ERROR(warn_lvis_read_as_coco(lvis_read_as_coco));
  TOLMARK_RETURN_IF_ERROR(
      warn_detection_notices(std::visit([](const auto& e) -> const DetectionNotices& { return e.input_notices(); }, ev)));
  std::optional<Result<std::vector<std::uint8_t>, EvalError>> blob;
  auto write = [&] {
    // The evaluator is spent here, lock released, whether the write ends or
    // is stopped: freeing the cells of a million detections takes a few
    // tenths of a second.
    RankEvaluator spent = std::move(ev);
    // to_partial consumes the evaluator, so it is called on an rvalue. The result is kept in the
    // optional and turned into a Python bytes object only after the lock is back.
    blob.emplace(std::visit([](auto& e) { return std::move(e).to_partial(); }, spent));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(write));
  if (!blob->ok()) return err(eval_error_to_pyerr(std::move(*blob).error()));
  return bytes_of_blob(std::move(*blob).value());
}

// A merge left at its default parity, given blobs written in strict
// parity, says that "corrected" was its default and what to pass.
void name_the_default_parity(EvalError& e) {
  // Adds the hint only to a parity mismatch in which the blob was written in strict mode; every
  // other error is left as it is. The caller makes sure that parity_mode was not given.
  const auto* wire = e.partial_wire_error<PartialWireError>();
  const auto* parity = wire ? std::get_if<PartialWireError::ParityMismatch>(&wire->v) : nullptr;
  if (parity == nullptr || parity->got != static_cast<std::uint8_t>(ParityMode::Strict)) return;
  // std::get throws if the error holds another alternative, so this line must stay behind the
  // tests above, which establish that it is a wire error. The text is appended, keeping the
  // original message in front.
  std::get<EvalError::PartialWireFormat>(e.v).text +=
      "; 'corrected' is merge_instance_partials' default parity_mode: pass parity_mode=\"strict\" to merge "
      "partials written in strict parity";
}

// There is no rank_id here, so the shared settings start at index 3, one place earlier than in the
// rank function.
constexpr const char* kMergeNames[] = {"gt_json",     "partials", "iou_type",          "parity_mode",
                                       "max_dets",    "use_cats", "memory_budget_bytes", "dilation_ratio",
                                       "sigmas",      "retain_iou", "cast_inputs"};
const Params kMerge{"merge_instance_partials", kMergeNames, 3, 3};

// Checks the settings, parses the ground truth, collects the blobs, then merges and finalizes in
// two unlocked steps. The caller passes the ground truth and settings again, and they travel in
// the request together with the blobs.
PyResult<PyRef> merge_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kMerge, fa));
  TOLMARK_ASSIGN_OR_RETURN(BytesView gt, arg<BytesView>(b, 0));
  PyObject* partials = b[1];
  // Lists and their subclasses pass; a tuple of blobs is refused. The list calls below depend on
  // this check.
  if (!PyList_Check(partials))
    return err(with_note(type_error(not_instance_message(partials, "list")), arg_note("partials")));
  TOLMARK_ASSIGN_OR_RETURN(std::string iou_type, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(PartialSettings s, read_settings(b, 3, iou_type));
  TOLMARK_ASSIGN_OR_RETURN(CheckedSettings c, check_settings(s, iou_type));

  TOLMARK_ASSIGN_OR_RETURN(Dataset merge_gt, parse_gt(gt));
  const bool lvis_read_as_coco = merge_gt.lvis_read_as_coco();
  // Starts with the parsed ground truth; the empty places for the sigmas and the iou_type are
  // filled in below, once the blobs have been read.
  InstanceMergeRequest r{{}, std::string(), std::move(merge_gt), {}};
  const Py_ssize_t n = PyList_Size(partials);
  if (n < 0) return err(PyError::fetch());
  // The blobs are read in place: each bytes object (immutable) is held for
  // the merge, so a list changed meanwhile by another thread cannot free it.
  // Copying them first would cost about a tenth of the merge (8 blobs of
  // 14 MB).
  std::vector<PyRef> held;
  // Each span points into a bytes object kept alive by the entry of held with the same index.
  // Growing either vector would not move those bytes, so reserving only saves reallocations.
  std::vector<std::span<const std::uint8_t>> blobs;
  held.reserve(static_cast<std::size_t>(n));
  blobs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(partials, i);  // borrowed
    if (item == nullptr) return err(PyError::fetch());
    if (!PyBytes_Check(item))
      return err(value_error("partials must be a sequence of bytes objects; partials[" + std::to_string(i) + "] is " +
                             type_name(item) + bytes_slip_hint(item)));
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(item, &data, &len) < 0) return err(PyError::fetch());
    // Turns the borrowed item into a reference that held owns. It is taken in the same pass in
    // which the span is made, before the lock is released for the merge.
    held.push_back(PyRef::borrow(item));
    blobs.emplace_back(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  }
  // Sigmas given for another iou_type are not read. This line also has to precede the move of
  // iou_type just below.
  if (iou_type == "keypoints" && s.sigmas != nullptr) { TOLMARK_ASSIGN_OR_RETURN(r.sigmas, sigma_table_from_dict(s.sigmas)); }
  // Checked here for every iou_type, unlike in the rank function, because the ratio is always put
  // into the request.
  TOLMARK_RETURN_IF_ERROR(check_dilation_ratio(s.dilation_ratio));
  r.iou_type = std::move(iou_type);
  r.max_dets_per_image = c.max_dets_per_image;
  // The ladder can be moved because its largest entry was already taken out as max_dets_per_image.
  r.ladder = std::move(c.ladder);
  r.memory_budget_bytes = s.memory_budget_bytes.value_or(kDefaultBudget);
  r.soft_warn_fraction = kSoftWarnFraction;
  r.dilation_ratio = s.dilation_ratio;
  r.use_cats = s.use_cats;
  r.retain_iou = s.retain_iou;
  r.parity_mode = c.parity;

  std::optional<Result<MergedInstanceEvaluator, EvalError>> merged;
  // The request is moved in and is spent afterwards, while the blobs are passed as views and must
  // stay alive until the merge returns.
  auto merge = [&] {
    merged.emplace(merge_instance_partials_core(std::move(r), blobs));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(merge));
  // The views go first, as they point into the objects that held releases. Dropping references
  // needs the lock, so this stands after the unlocked run and not inside it.
  blobs.clear();
  held.clear();
  if (!merged->ok()) {
    EvalError e = std::move(*merged).error();
    // Argument 3 is parity_mode. If the caller wrote "corrected" explicitly, the mismatch is
    // reported without the hint about the default.
    if (!b.given(3)) name_the_default_parity(e);
    return err(eval_error_to_pyerr(std::move(e)));
  }
  MergedInstanceEvaluator ev = std::move(*merged).value();
  // Destroys the emptied result, so that no second evaluator object lingers while the summary is
  // computed.
  merged.reset();
  std::optional<Result<Summary, EvalError>> summary;
  auto finalize = [&] {
    // finalize consumes the evaluator, so ev must not be used after this step.
    summary.emplace(std::visit([](auto& e) { return std::move(e).finalize(); }, ev));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(finalize));
  if (!summary->ok()) return err(eval_error_to_pyerr(std::move(*summary).error()));
  // Given only once the summary exists, so a failed merge reports its error alone. If a filter
  // raises the warning, the summary is dropped and the exception returned.
  TOLMARK_RETURN_IF_ERROR(warn_lvis_read_as_coco(lvis_read_as_coco));
  return create_summary_object(std::move(*summary).value());
}

}  // namespace

namespace distributed_functions {

// Defined outside the unnamed namespace, so that code in another source file can refer to the
// entry; the implementation it wraps stays local.
PyMethodDef evaluate_instance_to_partial = fastcall_method<&to_partial_impl>(
    "evaluate_instance_to_partial",
    "evaluate_instance_to_partial(gt_json, detections, iou_type, rank_id, *, parity_mode=\"corrected\", "
    "max_dets=None, use_cats=True, memory_budget_bytes=None, dilation_ratio=0.02, sigmas=None, "
    "retain_iou=False, cast_inputs=False, dt_area=\"bbox\")\n--\n\n"
    "Evaluates one rank's share of the detections against the full ground truth and returns the\n"
    "rank's partial blob as bytes. Merge the blobs of every rank with `merge_instance_partials`.\n\n"
    TOLMARK_PARITY_MODE_DOC
    "`max_dets` is a ladder of per-image detection caps, a list of ints (pycocotools' `maxDets`); the\n"
    "blob keeps each image's detections up to its largest entry (None: 100, for keypoints too), and\n"
    "the merge, whose `max_dets` is the ladder its summary reads, needs the same largest entry.\n"
    TOLMARK_USE_CATS_DOC
    "`dt_area` is the grid functions' (\"bbox\", \"supplied\", \"mask\"); strict \"bbox\" reads the\n"
    "rank's detections the way its first record asks, and the merge refuses ranks read differently.\n\n"
    TOLMARK_USE_CATS_TIES_DOC);

// The signature text repeats the defaults held in PartialSettings, and nothing ties the two
// together, so they have to be changed at the same time.
PyMethodDef merge_instance_partials = fastcall_method<&merge_impl>(
    "merge_instance_partials",
    "merge_instance_partials(gt_json, partials, iou_type, *, parity_mode=\"corrected\", "
    "max_dets=None, use_cats=True, memory_budget_bytes=None, dilation_ratio=0.02, sigmas=None, "
    "retain_iou=False, cast_inputs=False)\n--\n\n"
    "Validates and merges the partial blobs of every rank (same ground truth, iou_type, parity_mode,\n"
    "largest max_dets entry, use_cats and retain_iou as the ranks) and returns the `Summary`, equal\n"
    "to the one-shot evaluation of all detections with the same `max_dets`.\n\n"
    TOLMARK_PARITY_MODE_DOC
    "`max_dets` is the ladder of per-image detection caps the summary reads, a list of ints\n"
    "(pycocotools' `maxDets`); its largest entry must be the ranks'. None merges blobs written with\n"
    "None: the cap is the writer's 100 and the summary reads [1, 10, 100], or [20] for keypoints.\n"
    "So keypoints blobs written at the default refuse max_dets=[20] (a cap of 20, not their 100),\n"
    "and blobs written with max_dets=[20] merge with [20].\n"
    TOLMARK_USE_CATS_DOC "\n" TOLMARK_USE_CATS_TIES_DOC);

}  // namespace distributed_functions

}  // namespace tolmark::ffi
