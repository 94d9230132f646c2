// evaluate_semantic_from_arrays and evaluate_semantic_from_pngs.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/semantic/counting.hpp"
#include "ffi/src/semantic/frame.hpp"
#include "ffi/src/semantic/functions.hpp"
#include "ffi/src/semantic/ingest.hpp"
#include "ffi/src/semantic/results.hpp"
#include "semantic/src/png_labels.hpp"

namespace tolmark::ffi {

namespace {

// from_arrays_impl reads these by position, 0 for gt_label_maps to 8 for num_threads. A new name
// in the middle shifts the indices of those after it.
constexpr const char* kArraysNames[] = {"gt_label_maps", "dt_label_maps", "n_classes",      "parity_mode", "ignore_label",
                                        "label_remap",   "class_filter",  "class_grouping", "num_threads"};
const Params kArrays{"evaluate_semantic_from_arrays", kArraysNames, 4, 4};

// Runs in a fixed order: convert the arguments, scan both dicts, count all pairs into one
// accumulator, refuse or tolerate out-of-range predictions, then summarize. Cheap refusals come
// before the matrix is allocated and the threads are started.
PyResult<PyRef> from_arrays_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kArrays, fa));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * gt_dict, keyed_by_image_arg(b, 0, "maps"));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * dt_dict, keyed_by_image_arg(b, 1, "maps"));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t n_classes, arg<std::uint32_t>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> ignore, arg<std::optional<std::uint32_t>>(b, 4));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * remap_dict, optional_dict_arg(b, 5));
  TOLMARK_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint32_t>> filter,
                           arg<std::optional<std::vector<std::uint32_t>>>(b, 6));
  TOLMARK_ASSIGN_OR_RETURN(std::optional<std::vector<SemanticClassGroup>> groups, class_grouping_arg(b, 7));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> threads, num_threads_arg(b, 8));

  if (n_classes == 0) return err(value_error("semantic evaluator requires n_classes >= 1"));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(parity_text));
  TOLMARK_ASSIGN_OR_RETURN(const LabelMapRefs gt, scan_semantic_label_maps(gt_dict, kSemanticGtSide));
  TOLMARK_ASSIGN_OR_RETURN(const LabelMapRefs dt, scan_semantic_label_maps(dt_dict, kSemanticDtSide));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<LabelRemap> remap, extract_label_remap(remap_dict));
  if (!gt.empty()) TOLMARK_RETURN_IF_ERROR(check_predictions(gt, dt));
  // Comes after the remap is read, so a malformed label_remap is reported even when there are no
  // images.
  if (gt.empty()) return err(semantic_error_to_pyerr(SemanticError::EmptyDataset{}));
  // The id order matters beyond the count: refuse_out_of_range names the first offending pair of
  // this list, so the error does not depend on the dict's order.
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<PairRef> pairs, sorted_pairs(gt, dt));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_workers(threads));

  // A class count whose matrix cannot be held fails here, before a pool is built for it.
  auto acc = ConfusionAccumulator::create(n_classes);
  if (!acc.ok()) return err(semantic_error_to_pyerr(acc.error()));
  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<ThreadPool> pool, build_call_pool(workers));
  // Must be called with the lock held; it releases the lock itself while counting. An out-of-range
  // prediction does not stop it but is tallied in acc->skipped.
  TOLMARK_RETURN_IF_ERROR(count_label_pairs(pairs, remap, ignore, pool.get(), *acc));
  // With n_classes 19, a pixel of ground truth 3 predicted as 200 makes skipped.prediction 1.
  // Corrected parity then walks the pairs again to raise an error with the image's name; strict
  // parity goes on and the pixel ends up in the warning below. The second walk costs nothing when
  // no prediction was skipped.
  if (parity == ParityMode::Corrected && acc->skipped.prediction != 0)
    TOLMARK_RETURN_IF_ERROR(refuse_out_of_range(pairs, remap, ignore, n_classes));
  // Filled inside the unlocked section and read only after run_unlocked has succeeded.
  std::optional<SemanticSummary> summary;
  auto native = [&] {
    // Its workers' exits on a thread of their own.
    drop_pool(std::move(pool));
    // The filter and the groups enter only here, so they shape the summary and leave the counting
    // alone. The accumulator is moved away, so the skipped counts are read from the summary's
    // matrix afterwards.
    summary.emplace(summarize_confusion(std::move(acc).value(), parity, filter, groups));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // Issued before the summary is moved into its Python object. If the warnings filter makes it an
  // exception, the call fails and the summary is dropped.
  TOLMARK_RETURN_IF_ERROR(warn_skipped_pixels(summary->confusion_matrix.skipped, n_classes));
  return PySemanticSummary::create_object(std::move(*summary));
}

// The position is again the index used by the reader, from_pngs_impl. There is no remap, filter or
// grouping on this path.
constexpr const char* kPngNames[] = {"gt_paths", "dt_paths", "n_classes", "parity_mode", "ignore_label", "num_threads"};
const Params kPngs{"evaluate_semantic_from_pngs", kPngNames, 4, 4};

// Only the path strings are taken from Python under the lock; reading, decoding and counting all
// happen in one unlocked section. Parity is passed down with them, so a refusal comes back as the
// error in out, without a second pass here.
PyResult<PyRef> from_pngs_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPngs, fa));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * gt_dict, keyed_by_image_arg(b, 0, "paths"));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * dt_dict, keyed_by_image_arg(b, 1, "paths"));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t n_classes, arg<std::uint32_t>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> ignore, arg<std::optional<std::uint32_t>>(b, 4));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> threads, num_threads_arg(b, 5));

  if (n_classes == 0) return err(value_error("evaluate_semantic_from_pngs requires n_classes >= 1"));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(parity_text));
  TOLMARK_ASSIGN_OR_RETURN(SemanticPngList gt, extract_png_paths(gt_dict, kSemanticGtSide));
  // Ids are unique (refused otherwise), so the order is fixed.
  std::sort(gt.begin(), gt.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  TOLMARK_ASSIGN_OR_RETURN(SemanticPngList dt_list, extract_png_paths(dt_dict, kSemanticDtSide));
  // Predictions are keyed by id while the ground truths stay a sorted list. The paths are moved
  // out of dt_list, which is not to be read after the loop.
  SemanticPngLookup dt;
  dt.reserve(dt_list.size());
  for (auto& [id, path] : dt_list) dt[id] = std::move(path);
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_workers(threads));

  std::optional<Result<SemanticSummary, SemanticError>> out;
  // After the unlocked section exactly one of out and no_pool is set: no_pool when the pool could
  // not be built, otherwise out with a summary or an error.
  std::optional<std::string> no_pool;
  auto native = [&] {
    // The pool is built, used and destroyed within this block, so its threads start and end with
    // the lock released. Zero or one worker runs on the calling thread with a null pool.
    if (workers >= 2) {
      auto pool = build_thread_pool(workers);
      if (!pool.ok())
        no_pool = std::move(pool).error();
      else
        out.emplace(evaluate_from_pngs(pool.value().get(), gt, dt, n_classes, ignore, parity));
    } else {
      out.emplace(evaluate_from_pngs(nullptr, gt, dt, n_classes, ignore, parity));
    }
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // Has to be tested before out, which is still empty when the pool failed; dereferencing it then
  // would be undefined behaviour.
  if (no_pool) return err(pool_failure_as_partial(std::move(*no_pool)));
  if (!out->ok()) return err(semantic_error_to_pyerr(out->error()));
  // Reads the counts through out before the next line moves the summary away.
  TOLMARK_RETURN_IF_ERROR(warn_skipped_pixels(out->value().confusion_matrix.skipped, n_classes));
  return PySemanticSummary::create_object(std::move(*out).value());
}

}  // namespace

namespace semantic_functions {

// The first docstring line is parsed by CPython as the text signature, so its names, order and
// defaults have to be kept in step with kArraysNames by hand.
PyMethodDef evaluate_semantic_from_arrays = fastcall_method<&from_arrays_impl>(
    "evaluate_semantic_from_arrays",
    "evaluate_semantic_from_arrays(gt_label_maps, dt_label_maps, n_classes, parity_mode, *, ignore_label=None, "
    "label_remap=None, class_filter=None, class_grouping=None, num_threads=None)\n--\n\n"
    "Counts one confusion matrix over every ground-truth image (dicts of 2-D integer arrays or CPU\n"
    "DLPack tensors keyed by image id; ids other than uint8/uint16/uint32 are checked to be from 0 to\n"
    "4294967295) and returns its `SemanticSummary`. Ground-truth pixels equal to\n"
    "`ignore_label` are not counted (AJ2); `label_remap` renames predicted class ids before counting\n"
    "(AK2). A prediction (remapped) at or above `n_classes` under a ground-truth class is refused\n"
    "under parity_mode=\"corrected\" (ValueError naming the image) and left out under \"strict\"; pixels left\n"
    "out for a value at or above `n_classes` are reported in one UserWarning a call.\n"
    "`class_filter` limits the classes of the means (a class listed twice weighs twice) and\n"
    "`class_grouping` adds (label, ids) group rows (a repeated label keeps the later group); ids\n"
    "at or above `n_classes` are left out of both.\n\n"
    TOLMARK_SEMANTIC_PARITY_DOC);

// As above, the signature line is kept in step by hand, here with kPngNames.
PyMethodDef evaluate_semantic_from_pngs = fastcall_method<&from_pngs_impl>(
    "evaluate_semantic_from_pngs",
    "evaluate_semantic_from_pngs(gt_paths, dt_paths, n_classes, parity_mode, *, ignore_label=None, "
    "num_threads=None)\n--\n\n"
    "Reads, decodes and counts 8-bit grayscale PNG label maps (dicts of paths keyed by image id) and\n"
    "returns the `SemanticSummary`. Ground-truth pixels equal to `ignore_label` are not counted (AJ2).\n"
    "No label remap applies here (AK2 belongs to the array path). Values at or above `n_classes` are\n"
    "handled as in `evaluate_semantic_from_arrays`.\n\n"
    TOLMARK_SEMANTIC_PARITY_DOC);

}  // namespace semantic_functions

}  // namespace tolmark::ffi
