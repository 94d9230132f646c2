// `BackgroundSemanticEvaluator`: semantic segmentation metrics on one
// dedicated worker thread fed through a bounded queue.
#include "ffi/src/background_classes/py_background_semantic.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "background/src/semantic_worker.hpp"
#include "ffi/src/background_classes/py_stream_class.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/semantic/frame.hpp"
#include "ffi/src/semantic/ingest.hpp"
#include "ffi/src/semantic/results.hpp"
#include "semantic/src/png_labels.hpp"

namespace tolmark::ffi {

namespace {

using background::SemanticWorker;
using background::SemanticWorkerMessage;

// The `K` of this class for the shared templates. The skipped-pixel count of a finalize comes from
// the summary through `summary_warnings`; that of a partial has to travel in separate notes, since
// the blob does not carry it.
struct SemanticKind {
  using W = SemanticWorker;
  static constexpr const char* kClass = "BackgroundSemanticEvaluator";
  // Used for a worker that ended without answering and for a submit or finalize made in a forked
  // child.
  static constexpr const char* kUnreachable = "background semantic worker is no longer reachable";
  static constexpr const char* kFinalized = "BackgroundSemanticEvaluator has already been finalized";
  // Creates a Python exception, so the interpreter lock must be held; the code below keeps a
  // `SemanticError` as a plain value until then.
  static PyError to_pyerr(const SemanticError& e) { return semantic_error_to_pyerr(e); }
  using Summary = SemanticSummary;
  static PyResult<PyRef> summary_object(Summary s) { return PySemanticSummary::create_object(std::move(s)); }
  // The pixels left out for values out of range, once per finalize: the
  // submits are counted on the worker, so finalize is the first call that
  // knows them all.
  static auto summary_warnings(const Summary& s) {
    // Copies the two numbers and keeps no reference to the summary. `StreamMethods::finalize`
    // makes this callable first, then moves the summary into its Python object, and runs the
    // callable after that.
    return [skipped = s.confusion_matrix.skipped, n_classes = s.confusion_matrix.n_classes] {
      return warn_skipped_pixels(skipped, n_classes);
    };
  }
  // The same for finalize_to_partial, from what the worker noted.
  static PyStatus partial_notes(const SemanticWorkerMessage::PartialNotes& notes) {
    return warn_skipped_pixels(notes.skipped, notes.n_classes);
  }
};

using Native = bgs::StreamNative<SemanticWorker>;

// The value inside the Python instance. `StreamMethods` relies on the member name `native`.
// `n_classes` is a copy for the getter and repr, since the evaluator lives with the worker.
struct Object {
  std::unique_ptr<Native> native;
  std::uint32_t n_classes = 0;
};

Object& object_of(PyObject* self) { return value_of<Object>(self); }


// Order gives the index used in `bgs_new`: `queue_capacity` is `b[4]`, `num_threads` is `b[8]`. A
// new name in the middle shifts the reads after it.
constexpr const char* kNewNames[] = {"n_classes",       "parity_mode",     "ignore_label",
                                     "rank_id",         "queue_capacity",  "worker_affinity",
                                     "worker_nice",     "shutdown_timeout_seconds", "num_threads"};
// `n_classes` and `parity_mode` are required and may be positional; the others are keyword-only.
const Params kNewParams{"BackgroundSemanticEvaluator", kNewNames, 2, 2};

// Argument errors, a refused class count and a refused rank all return before the worker is
// started, so none of them leaves a thread behind.
PyResult<PyRef> bgs_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  TOLMARK_ASSIGN_OR_RETURN(bg::NewCallArgs fast, bg::as_fast_args(args, kwargs));
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kNewParams, fast.fast()));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t n_classes, extract<std::uint32_t>(b[0], b.name(0)));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, extract<std::string>(b[1], b.name(1)));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> ignore_label,
                           arg<std::optional<std::uint32_t>>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> rank_id, arg<std::optional<std::uint32_t>>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t queue_capacity, arg_or<std::uint64_t>(b, 4, 8));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> affinity, arg<std::optional<std::uint64_t>>(b, 5));
  TOLMARK_ASSIGN_OR_RETURN(const std::int32_t nice, bg::i32_arg(b, 6, 5));
  // NaN is let through here and left to `bg::check_shutdown_timeout`.
  TOLMARK_ASSIGN_OR_RETURN(const double shutdown_seconds, arg_or<double>(b, 7, 5.0, NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> num_threads, num_threads_arg(b, 8));

  // Zero classes are refused here, under the Python class's own name, before the parity text is
  // even looked at.
  if (n_classes == 0) return err(value_error("BackgroundSemanticEvaluator requires n_classes >= 1"));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(parity_text));
  // The n x n counters are checked against what can be held before any
  // is allocated.
  auto created = StreamingSemanticEvaluator::create(n_classes, ignore_label, parity);
  // A class count whose counters cannot be held ends up here as a Python error.
  if (!created.ok()) return err(semantic_error_to_pyerr(created.error()));
  StreamingSemanticEvaluator ev = std::move(created).value();
  // `with_rank` takes the evaluator by move and returns its replacement. After an error `ev` is
  // moved from and must not be used, hence the immediate return.
  if (rank_id) {
    auto r = StreamingSemanticEvaluator::with_rank(std::move(ev), *rank_id);
    if (!r.ok()) return err(semantic_error_to_pyerr(r.error()));
    ev = std::move(r).value();
  }
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_workers(num_threads));
  TOLMARK_ASSIGN_OR_RETURN(const bg::Span shutdown_timeout, bg::check_shutdown_timeout(shutdown_seconds));

  // Positional initialisation: capacity and worker count are adjacent unsigned integers, so an
  // exchange of the two might not be caught by the compiler.
  const background::WorkerOptions options{affinity, shutdown_timeout, queue_capacity, workers, nice};
  // Hands the evaluator to the worker and waits briefly for its scheduling report. On an error no
  // Python instance is created.
  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<Native> native,
                           bgs::start_stream_worker<SemanticKind>(std::move(ev), options));
  return make_instance(cls, Object{std::move(native), n_classes});
}

// ---------------------------------------------------------------------------
// submit, submit_png.

template <class T>
SemanticWorkerMessage update_of(std::int64_t image_id, std::vector<T> gt, std::vector<T> dt) {
  // `T` picks the message alternative, so the pixel width is part of the message's type. The
  // vectors are moved, which spares a copy of the pixels.
  return SemanticWorkerMessage{background::SemanticUpdate<T>{image_id, std::move(gt), std::move(dt)}};
}

// A map widened to u32 with the lock held, in pieces with a look between
// them (a 24000 x 24000 map is 2.3 GB of u32).
PyResult<std::vector<std::uint32_t>> widened(const LabelView& map, LockedStops& stops) {
  return std::visit(
      [&](auto px) -> PyResult<std::vector<std::uint32_t>> {
        // Counted in output pixels, not bytes: a budget of 4096 bytes would give pieces of 1024
        // u32 values.
        constexpr std::size_t kPiece = static_cast<std::size_t>(LockedStops::kBudget) / sizeof(std::uint32_t);
        std::vector<std::uint32_t> out;
        out.reserve(px.size());
        for (std::size_t at = 0; at < px.size(); at += kPiece) {
          // The last piece may be shorter. With pieces of 1000, a map of 2500 pixels is copied as
          // 1000, 1000 and 500; an empty map never enters the loop.
          const std::size_t k = std::min(kPiece, px.size() - at);
          out.insert(out.end(), px.begin() + static_cast<std::ptrdiff_t>(at),
                     px.begin() + static_cast<std::ptrdiff_t>(at + k));
          // Reports the bytes just written and lets a pending stop end the copy. The partly filled
          // vector is then dropped and the error returned.
          TOLMARK_RETURN_IF_ERROR(stops.bytes(k * sizeof(std::uint32_t)));
        }
        return out;
      },
      map);
}

// Equal widths travel at their own width; a mixed pair is widened to u32
// (every pairing crossed by tests/test_semantic_crossings.py).
PyResult<SemanticWorkerMessage> pair_message(std::int64_t image_id, IngestedLabelMap& gt, IngestedLabelMap& dt) {
  // The variant index stands for the pixel width. Two u8 maps have equal indices and go out as u8;
  // a u8 map with a u32 map differs, and both go out as u32.
  if (gt.pixels.pixels.index() == dt.pixels.pixels.index()) {
    return std::visit(
        [&](auto& g) {
          using V = std::decay_t<decltype(g)>;
          // `std::get<V>` cannot throw here because the indices were found equal. Both vectors are
          // moved out, so the caller's maps have no pixels left afterwards.
          return update_of(image_id, std::move(g), std::move(std::get<V>(dt.pixels.pixels)));
        },
        gt.pixels.pixels);
  }
  // One object serves both maps, so the second copy reports to the same stops as the first.
  LockedStops stops;
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::uint32_t> g, widened(gt.pixels.view(), stops));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::uint32_t> d, widened(dt.pixels.view(), stops));
  return update_of(image_id, std::move(g), std::move(d));
}

constexpr const char* kSubmitNames[] = {"image_id", "gt", "dt", "timeout"};
// Three required positional arguments, then `timeout` by keyword at index 3.
const Params kSubmitParams{"submit", kSubmitNames, 3, 3};

// Brings both maps into owned pixels and checks their shapes while still in the caller's thread,
// then queues them. A fault in the input raises here; an error the worker stores is raised by a
// later submit or finalize.
PyResult<PyRef> bgs_submit(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSubmitParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(const std::int64_t image_id, extract<std::int64_t>(b[0], b.name(0)));
  PyObject* timeout_obj = b.given(3) ? b[3] : nullptr;
  // A type check alone, with the value thrown away: a `timeout` that is no number fails before the
  // maps are ingested. NaN passes and meets `bg::read_timeout` further down.
  if (timeout_obj != nullptr && timeout_obj != Py_None)
    TOLMARK_RETURN_IF_ERROR(extract<double>(timeout_obj, "timeout", NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(IngestedLabelMap gt,
                           ingest_semantic_label_map(b[1], "BackgroundSemanticEvaluator gt", image_id));
  TOLMARK_ASSIGN_OR_RETURN(IngestedLabelMap dt,
                           ingest_semantic_label_map(b[2], "BackgroundSemanticEvaluator dt", image_id));
  // Both dimensions are compared because the message carries flat pixel vectors and no shape. A 2
  // x 6 map and a 3 x 4 map both have 12 pixels, and the worker could not tell them apart.
  if (gt.height != dt.height || gt.width != dt.width)
    return err(semantic_error_to_pyerr(SemanticError(SemanticError::ShapeMismatch{image_id, gt.shape(), dt.shape()})));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<bg::Span> timeout, bg::read_timeout(timeout_obj));
  // Empties gt and dt on the equal-width path, so it comes after everything that needs the maps.
  TOLMARK_ASSIGN_OR_RETURN(SemanticWorkerMessage message, pair_message(image_id, gt, dt));
  return bgs::send_update<SemanticKind>(*object_of(self).native, std::move(message), timeout);
}

constexpr const char* kPngNames[] = {"image_id", "gt_png_bytes", "dt_png_bytes", "timeout"};
const Params kPngParams{"submit_png", kPngNames, 3, 3};

// Decodes both PNGs on the calling thread whatever `num_threads` is, so a bad file or a shape
// mismatch raises from this very call and nothing is queued.
PyResult<PyRef> bgs_submit_png(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPngParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(const std::int64_t image_id, extract<std::int64_t>(b[0], b.name(0)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView gt_png, extract<BytesView>(b[1], b.name(1)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView dt_png, extract<BytesView>(b[2], b.name(2)));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<bg::Span> timeout, bg::read_timeout(b.given(3) ? b[3] : nullptr));
  // Bytes objects are immutable and the call's arguments hold them, so the
  // decode reads them in place with the lock released.
  std::vector<std::uint8_t> gt, dt;
  // Holds the failure as a C++ value while the interpreter lock is released; the Python exception
  // is made from it once the lock is back.
  std::optional<SemanticError> failure;
  // Stops at the first failure: gt, then dt, then the comparison of shapes. When gt fails, dt is
  // not decoded at all.
  auto decode = [&] {
    // Fills the pixel vector and returns the dimensions as a pair. Comparing whole pairs below
    // catches a swapped height and width, which equal pixel counts would hide.
    auto g = decode_label_png(image_id, {gt_png.data, gt_png.size}, gt);
    if (!g.ok()) {
      failure.emplace(std::move(g).error());
    } else {
      auto d = decode_label_png(image_id, {dt_png.data, dt_png.size}, dt);
      if (!d.ok())
        failure.emplace(std::move(d).error());
      else if (g.value() != d.value())
        failure.emplace(SemanticError::ShapeMismatch{image_id, {g.value().first, g.value().second},
                                                     {d.value().first, d.value().second}});
    }
  };
  // An error of the unlocked run takes precedence and returns before `failure` is read.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(decode));
  if (failure) return err(semantic_error_to_pyerr(*failure));
  // Both vectors are u8 by construction, so no widening is needed and `pair_message` is bypassed.
  return bgs::send_update<SemanticKind>(*object_of(self).native, update_of(image_id, std::move(gt), std::move(dt)),
                                        timeout);
}

// ---------------------------------------------------------------------------
// Getters and repr.

PyResult<PyRef> bgs_n_classes(PyObject* self) { return new_uint(object_of(self).n_classes); }

// Uses the stored class count, so it needs neither the worker nor the state mutex and works on a
// finalized object.
PyResult<PyRef> bgs_repr(PyObject* self) {
  return new_str("BackgroundSemanticEvaluator(n_classes=" + std::to_string(object_of(self).n_classes) + ")");
}

using Methods = bgs::StreamMethods<SemanticKind, Object>;

// CPython reads the signature from the text before `--`. The defaults are written out by hand and
// must follow `bgs_new`, for example `queue_capacity=8` and the 8 passed to `arg_or`.
constexpr const char kClassDoc[] =
    "BackgroundSemanticEvaluator(n_classes, parity_mode, *, ignore_label=None, rank_id=None, queue_capacity=8, "
    "worker_affinity=None, worker_nice=5, shutdown_timeout_seconds=5.0, num_threads=None)\n--\n\n"
    "Semantic segmentation metrics on a dedicated worker thread fed through a bounded queue.\n\n"
    TOLMARK_SEMANTIC_PARITY_DOC "\n" TOLMARK_WORKER_ARGS_DOC;

constexpr const char kSubmitDoc[] =
    "submit($self, image_id, gt, dt, *, timeout=None)\n--\n\n"
    "Queue one pair of 2-D integer label maps (arrays or CPU DLPack tensors) of one shape.\n"
    "`timeout` None blocks until the queue has room, 0.0 tries once, t > 0 waits up to t seconds;\n"
    "a full queue then raises `QueueFullError`." TOLMARK_SUBMIT_INTERRUPT_DOC("`n_images`");

constexpr const char kPngDoc[] =
    "submit_png($self, image_id, gt_png_bytes, dt_png_bytes, *, timeout=None)\n--\n\n"
    "Queue one pair of 8-bit grayscale label PNGs, decoded on the calling thread; equivalent to\n"
    "`submit` on the decoded maps.";

constexpr const char kFinalizeDoc[] =
    "finalize($self)\n--\n\n"
    "Drain the queue, summarize the confusion counts, and join the worker. Pixels left out for a value at or\n"
    "above n_classes are reported in one UserWarning."
    TOLMARK_STREAM_FINALIZE_AGAIN_DOC("BackgroundSemanticEvaluator");

constexpr const char kPartialDoc[] =
    "finalize_to_partial($self)\n--\n\n"
    "Drain the queue, write the evaluator's state as a semantic partial blob, and join the worker. Pixels left\n"
    "out for a value at or above n_classes are reported in one UserWarning (the blob does not carry them)."
    TOLMARK_STREAM_FINALIZE_AGAIN_DOC("BackgroundSemanticEvaluator");

// Ties the functions above to the Python type. The size is that of `Instance<Object>`, because the
// value is stored within the Python object.
ClassDef make_def() {
  ClassDef d;
  d.name = "BackgroundSemanticEvaluator";
  d.doc = kClassDoc;
  d.basicsize = sizeof(Instance<Object>);
  d.new_fn = &new_entry<&bgs_new>;
  d.repr = &repr_entry<&bgs_repr>;
  // Must precede `add_methods`: an assignment after it would wipe out the shared methods that it
  // appends.
  d.methods = {
      fastcall_method<&bgs_submit>("submit", kSubmitDoc),
      fastcall_method<&bgs_submit_png>("submit_png", kPngDoc),
  };
  // Appends finalize, finalize_to_partial, `__enter__`, `__exit__` and `__del__`, and installs the
  // deallocator.
  Methods::add_methods(d, kFinalizeDoc, kPartialDoc);
  // `n_images` and `queue_depth` read atomics and give 0 once the evaluator is finalized, while
  // `n_classes` keeps its value.
  d.getters = {
      getter_def("n_images", &Methods::n_images,
                 "Number of image pairs the worker has counted so far. Advisory: updated by the worker after each pair."),
      getter_def("n_classes", &bgs_n_classes, "Number of evaluation classes; constant for the evaluator's life."),
      getter_def("queue_depth", &Methods::queue_depth, "Approximate count of submitted pairs waiting in the queue."),
  };
  return d;
}

}  // namespace

// The static cell is initialised once, even with several threads calling, and each call asks that
// one cell for the type.
PyResult<PyTypeObject*> PyBackgroundSemanticEvaluator::type_object() {
  static TypeCell cell(&make_def);
  return cell.get();
}

}  // namespace tolmark::ffi
