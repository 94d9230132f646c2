// evaluate_semantic_to_partial and merge_semantic_partials.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/semantic/counting.hpp"
#include "ffi/src/semantic/frame.hpp"
#include "ffi/src/semantic/functions.hpp"
#include "ffi/src/semantic/ingest.hpp"
#include "ffi/src/semantic/results.hpp"
#include "semantic/src/distributed.hpp"

namespace tolmark::ffi {

namespace {

// One image, in its own width or widened when the two widths differ.
Status<SemanticError> update_one(StreamingSemanticEvaluator& ev, const IngestedPair& p) {
  // The views borrow the pixels of p, and their variant index stands for the pixel width, so
  // comparing the two indices compares the widths.
  const LabelView gt = p.gt.pixels.view();
  const LabelView dt = p.dt.pixels.view();
  if (gt.index() != dt.index()) {
    // An 8-bit ground truth with a 16-bit prediction, say, has no update of its own: both are
    // copied to 32 bits. The copies are locals, so they live until update_u32 has returned.
    const std::vector<std::uint32_t> gw = widen_label_map(gt);
    const std::vector<std::uint32_t> dw = widen_label_map(dt);
    return ev.update_u32(p.image_id, gw, dw);
  }
  return std::visit(
      [&](auto gs) -> Status<SemanticError> {
        using T = typename decltype(gs)::value_type;
        // Cannot throw bad_variant_access: the index check above has sent unequal widths away, so
        // dt holds the same alternative as gt.
        auto ds = std::get<std::span<const T>>(dt);
        if constexpr (std::is_same_v<T, std::uint8_t>)
          return ev.update_u8(p.image_id, gs, ds);
        else if constexpr (std::is_same_v<T, std::uint16_t>)
          return ev.update_u16(p.image_id, gs, ds);
        else
          return ev.update_u32(p.image_id, gs, ds);
      },
      gt);
}

// Every width group of the batch through the pool, in the order 8, 16, 32
// bits, then widened.
Status<SemanticError> update_groups_in_pool(StreamingSemanticEvaluator& ev, ThreadPool* pool,
                                            std::span<const IngestedPair> pairs) {
  // The groups point into pairs, and the widened ones into g.storage, so g has to stay alive over
  // all four update_batch calls.
  const WidthGroups g = group_by_width(pairs);
  // The first failing group ends the run. Groups before it have already been added to ev, so an
  // error leaves ev partly updated.
  if (!g.u8.empty()) TOLMARK_RETURN_IF_ERROR(ev.update_batch(pool, std::span<const BatchItem<std::uint8_t>>(g.u8)));
  if (!g.u16.empty())
    TOLMARK_RETURN_IF_ERROR(ev.update_batch(pool, std::span<const BatchItem<std::uint16_t>>(g.u16)));
  if (!g.u32.empty())
    TOLMARK_RETURN_IF_ERROR(ev.update_batch(pool, std::span<const BatchItem<std::uint32_t>>(g.u32)));
  if (!g.widened.empty())
    TOLMARK_RETURN_IF_ERROR(ev.update_batch(pool, std::span<const BatchItem<std::uint32_t>>(g.widened)));
  return Unit{};
}

// The groups, with a refusal that names the first refused image in id
// order, as the count on one thread does: the groups go by width.
Status<SemanticError> update_batch_in_pool(StreamingSemanticEvaluator& ev, ThreadPool* pool,
                                           std::span<const IngestedPair> pairs) {
  // Suppose image 1 is 32-bit, image 3 is 8-bit and both hold a refused prediction: the 8-bit
  // group runs first, so this error names image 3. The loop below then finds image 1 first.
  auto s = update_groups_in_pool(ev, pool, pairs);
  // Only an out-of-range prediction is worth a second look; success and other kinds of error go
  // back as they came.
  if (s.ok() || s.error().get_if<SemanticError::PredictionOutOfRange>() == nullptr) return s;
  // Uses the ignore label and class count held by ev, so the pixels are judged by the same
  // settings as in the count. It depends on pairs being in id order, and if it finds nothing the
  // first error stands.
  for (const IngestedPair& p : pairs)
    if (auto refused = prediction_out_of_range(p.image_id, p.gt.pixels.view(), p.dt.pixels.view(), ev.ignore_label(),
                                               ev.confusion().n_classes))
      return err(std::move(*refused));
  return s;
}

// The position of a name is the index to_partial_impl passes to its argument readers, so a
// reordering has to be made in both places and in the docstring's signature.
constexpr const char* kToPartialNames[] = {"gt_label_maps", "dt_label_maps", "n_classes",  "parity_mode",
                                           "rank_id",       "ignore_label",  "num_threads"};
const Params kToPartial{"evaluate_semantic_to_partial", kToPartialNames, 5, 5};

// Arguments are converted and both dicts scanned with the lock held; then the pairs are counted
// batch by batch into one evaluator, which is finally serialized to bytes. The lock is released
// for the counting and the serializing.
PyResult<PyRef> to_partial_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kToPartial, fa));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * gt_dict, keyed_by_image_arg(b, 0, "maps"));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * dt_dict, keyed_by_image_arg(b, 1, "maps"));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t n_classes, arg<std::uint32_t>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t rank_id, arg<std::uint32_t>(b, 4));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> ignore, arg<std::optional<std::uint32_t>>(b, 5));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> threads, num_threads_arg(b, 6));

  if (n_classes == 0) return err(value_error("evaluate_semantic_to_partial requires n_classes >= 1"));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(parity_text));
  TOLMARK_ASSIGN_OR_RETURN(const LabelMapRefs gt, scan_semantic_label_maps(gt_dict, kSemanticGtSide));
  TOLMARK_ASSIGN_OR_RETURN(const LabelMapRefs dt, scan_semantic_label_maps(dt_dict, kSemanticDtSide));
  // With no ground truth this check is skipped, and no EmptyDataset error is raised here as
  // evaluate_semantic_from_arrays does.
  if (!gt.empty()) TOLMARK_RETURN_IF_ERROR(check_predictions(gt, dt));
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<PairRef> pairs, sorted_pairs(gt, dt));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_workers(threads));

  auto created = StreamingSemanticEvaluator::create(n_classes, ignore, parity);
  if (!created.ok()) return err(semantic_error_to_pyerr(created.error()));
  // The evaluator is handed on by move: created, given its rank, then taken into ev. Each step can
  // fail, so each result is checked before its value is moved out.
  auto ranked = StreamingSemanticEvaluator::with_rank(std::move(created).value(), rank_id);
  if (!ranked.ok()) return err(semantic_error_to_pyerr(ranked.error()));
  StreamingSemanticEvaluator ev = std::move(ranked).value();

  // A null pool, for fewer than two workers, selects the one-thread branch in the callback below.
  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<ThreadPool> pool, build_call_pool(workers));
  TOLMARK_RETURN_IF_ERROR(for_each_pair_batch(pairs, std::nullopt, pairs.size(),
                                              [&](std::vector<IngestedPair>& batch) -> PyStatus {
    // The unlocked code only stores the error; it becomes a PyError after run_unlocked has
    // returned and the lock is held again.
    std::optional<SemanticError> failed;
    auto native = [&] {
      if (pool) {
        auto s = update_batch_in_pool(ev, pool.get(), batch);
        if (!s.ok()) failed.emplace(std::move(s).error());
      } else {
        // Stops at the first failure, so with the pairs in id order the error names the lowest
        // refused id without a second pass.
        for (const IngestedPair& p : batch) {
          auto s = update_one(ev, p);
          if (!s.ok()) {
            failed.emplace(std::move(s).error());
            break;
          }
        }
      }
      // Destroys the pairs while the lock is still released, after success and failure alike. An
      // IngestedPair therefore must not own anything whose release needs the lock, such as a
      // Python reference.
      batch.clear();
    };
    TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
    if (failed) return PyStatus(err(semantic_error_to_pyerr(*failed)));
    return PyStatus(Unit{});
  }));
  // The blob carries no skipped pixels: this call reports them, the merge
  // cannot.
  const SkippedPixels skipped = ev.confusion().skipped;
  std::optional<Result<std::vector<std::uint8_t>, SemanticError>> blob;
  auto native = [&] {
    // The counting is over, so the pool goes first, inside the unlocked section, where the end of
    // its threads does not keep the lock.
    pool.reset();
    // Consumes ev, which is why the skipped counts were copied out beforehand.
    blob.emplace(std::move(ev).to_partial());
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!blob->ok()) return err(semantic_error_to_pyerr(blob->error()));
  // Under a Python warnings filter that turns warnings into errors this returns the exception, and
  // no blob is returned.
  TOLMARK_RETURN_IF_ERROR(warn_skipped_pixels(skipped, n_classes));
  return bytes_of_blob(std::move(*blob).value());
}

constexpr const char* kMergeNames[] = {"n_classes", "partials", "parity_mode", "ignore_label", "num_threads"};
const Params kMerge{"merge_semantic_partials", kMergeNames, 3, 3};

// The blobs are checked and pinned with the lock held, then merged and finalized in one unlocked
// section that touches no Python object, only the byte views.
PyResult<PyRef> merge_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kMerge, fa));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t n_classes, arg<std::uint32_t>(b, 0));
  // Taken as the raw object, since the list is walked item by item below. PyList_Check lets
  // subclasses of list through but refuses tuples and other sequences.
  PyObject* partials = b[1];
  if (!PyList_Check(partials)) {
    const std::string msg = partials == Py_None ? std::string("'None' is not an instance of 'list'")
                                                : not_instance_message(partials, "list");
    return err(with_note(type_error(msg), arg_note("partials")));
  }
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> ignore, arg<std::optional<std::uint32_t>>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> threads, num_threads_arg(b, 4));
  // Resolved for its notices only: the merge runs on the calling thread.
  TOLMARK_RETURN_IF_ERROR(resolve_workers(threads));
  if (n_classes == 0) return err(value_error("merge_semantic_partials requires n_classes >= 1"));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(parity_text));

  // The blobs are read in place, each held by a reference of its own: bytes
  // do not change, and a copy of eight blobs of 4,000 classes (a gigabyte)
  // took a third of a second with the lock held, where Ctrl-C waits.
  std::vector<PyRef> held;
  // Each view points into the bytes object held at the same position. Both vectors outlive the
  // unlocked merge, and the references are dropped at return, with the lock held.
  std::vector<std::span<const std::uint8_t>> views;
  const Py_ssize_t n = PyList_Size(partials);
  // Has to come before the casts below: -1 as a size_t would ask reserve for an impossible size.
  if (n < 0) return err(PyError::fetch());
  TOLMARK_RETURN_IF_ERROR(check_partials_given("merge_semantic_partials", n));
  held.reserve(static_cast<std::size_t>(n));
  views.reserve(static_cast<std::size_t>(n));
  // The list may change under a callback-free walk only through another
  // thread, which the lock excludes; its length is read on every step.
  for (Py_ssize_t i = 0; i < PyList_Size(partials); ++i) {
    PyObject* item = PyList_GetItem(partials, i);  // borrowed
    if (item == nullptr) return err(PyError::fetch());
    if (!PyBytes_Check(item))
      return err(value_error("merge_semantic_partials expects a list of bytes objects; partials[" + std::to_string(i) +
                             "] is " + type_name(item) + bytes_slip_hint(item)));
    char* data = nullptr;
    Py_ssize_t len = 0;
    // Passing a length pointer lets the blob contain zero bytes; with a null one CPython would
    // refuse them.
    if (PyBytes_AsStringAndSize(item, &data, &len) < 0) return err(PyError::fetch());
    // The list's own reference is not enough: once the lock is released another thread could
    // remove the item and free the bytes under the merge.
    held.push_back(PyRef::borrow(item));
    views.emplace_back(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  }

  std::optional<Result<SemanticSummary, SemanticError>> out;
  auto native = [&] {
    // A failed merge skips finalize and keeps its error for the code after the lock is back.
    auto merged = merge_semantic_partials_core(n_classes, ignore, parity, views);
    if (!merged.ok())
      out.emplace(err(std::move(merged).error()));
    else
      out.emplace(std::move(merged).value().finalize());
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!out->ok()) return err(semantic_error_to_pyerr(out->error()));
  return PySemanticSummary::create_object(std::move(*out).value());
}

}  // namespace

namespace semantic_functions {

// CPython reads the first docstring line, up to the "--" marker, as the function's text signature,
// so help() and inspect show what is written here and not what kToPartial accepts.
PyMethodDef evaluate_semantic_to_partial = fastcall_method<&to_partial_impl>(
    "evaluate_semantic_to_partial",
    "evaluate_semantic_to_partial(gt_label_maps, dt_label_maps, n_classes, parity_mode, rank_id, *, "
    "ignore_label=None, num_threads=None)\n--\n\n"
    "Counts one rank's share of the images and returns the rank's partial blob as bytes. Merge the\n"
    "blobs of every rank with `merge_semantic_partials` (same n_classes, ignore_label and parity_mode).\n\n"
    TOLMARK_SEMANTIC_PARITY_DOC);

PyMethodDef merge_semantic_partials = fastcall_method<&merge_impl>(
    "merge_semantic_partials",
    "merge_semantic_partials(n_classes, partials, parity_mode, *, ignore_label=None, num_threads=None)\n--\n\n"
    "Validates and sums the partial blobs of every rank and returns the `SemanticSummary`, equal to a\n"
    "one-shot evaluation of all their images. `num_threads` is accepted and not used.\n\n"
    TOLMARK_SEMANTIC_PARITY_DOC);

}  // namespace semantic_functions

}  // namespace tolmark::ffi
