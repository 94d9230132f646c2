// `BackgroundPanopticEvaluator`: panoptic quality on one dedicated worker
// thread fed through a bounded queue.
#include "ffi/src/background_classes/py_background_panoptic.hpp"

#include <memory>
#include <string>
#include <utility>

#include "background/src/panoptic_worker.hpp"
#include "ffi/src/background_classes/py_stream_class.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/panoptic/frame.hpp"
#include "ffi/src/panoptic/handles.hpp"
#include "ffi/src/panoptic/results.hpp"
#include "panoptic/src/decode.hpp"

namespace tolmark::ffi {

namespace {

using background::PanopticWorker;
using background::PanopticWorkerMessage;
using panoptic::PanopticError;

// The compile-time `K` that `start_stream_worker`, `send_update` and `StreamMethods` are
// instantiated with. It offers `finalize_notes` and no `summary_warnings`, so it fits the branch
// of `StreamMethods::finalize` for a message that has a `FinalizeNotes` type; the other branch
// would not compile with it.
struct PanopticKind {
  using W = PanopticWorker;
  static constexpr const char* kClass = "BackgroundPanopticEvaluator";
  // Raised when the worker ended before it answered, and also for a submit or finalize in a forked
  // child, which has the object but not the thread.
  static constexpr const char* kUnreachable = "background panoptic worker is no longer reachable";
  static constexpr const char* kFinalized = "BackgroundPanopticEvaluator has already been finalized";
  // Builds a Python exception, so it needs the interpreter lock. The shared code calls it after
  // `run_unlocked` has returned, not inside the unlocked steps.
  static PyError to_pyerr(const PanopticError& e) { return panoptic_error_to_pyerr(e); }
  using Summary = panoptic::PanopticSummary;
  static PyResult<PyRef> summary_object(Summary s) { return PyPanopticSummary::create_object(std::move(s)); }
  // The ground-truth images that disagree with their segments_info, once per
  // finalize: the worker sees every image, PNGs it decodes included.
  static PyStatus finalize_notes(const PanopticWorkerMessage::Notes& notes) {
    return warn_declaration_notice(notes.declarations);
  }
  // The same notice for `finalize_to_partial`. The worker fills the notes before it replies, and
  // they are read here once the blob object exists.
  static PyStatus partial_notes(const PanopticWorkerMessage::Notes& notes) {
    return warn_declaration_notice(notes.declarations);
  }
};

using Native = bgs::StreamNative<PanopticWorker>;

// The value stored inside the Python instance. `StreamMethods` finds the running half through the
// member name `native`, so that name is part of the contract. The two counts are copies taken at
// construction, because the evaluator itself moves to the worker thread.
struct Object {
  std::unique_ptr<Native> native;
  std::uint64_t n_categories = 0;
  std::uint64_t pool_threads = 0;  // 0: the worker has no pool
};

Object& object_of(PyObject* self) { return value_of<Object>(self); }


// The position of a name here is its index in `BoundArgs`: `queue_capacity` is read as `b[5]` and
// `num_threads` as `b[11]`. Inserting or reordering a name means renumbering the reads in
// `bgp_new`.
constexpr const char* kNewNames[] = {"categories",       "parity_mode",  "things_stuff_split",
                                     "retain_per_image_deltas", "rank_id", "queue_capacity",
                                     "worker_affinity",  "worker_nice",  "shutdown_timeout_seconds",
                                     "boundary",         "dilation_ratio", "num_threads"};
// Two arguments may be positional and the same two are required; the rest are keyword-only, as the
// signature in `kClassDoc` says.
const Params kNewParams{"BackgroundPanopticEvaluator", kNewNames, 2, 2};

// Reads and checks the arguments, builds the evaluator, and starts the thread as the last step but
// one. An argument that is refused therefore raises before any worker exists.
PyResult<PyRef> bgp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  TOLMARK_ASSIGN_OR_RETURN(bg::NewCallArgs fast, bg::as_fast_args(args, kwargs));
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kNewParams, fast.fast()));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView categories, extract<BytesView>(b[0], b.name(0)));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, extract<std::string>(b[1], b.name(1)));
  TOLMARK_ASSIGN_OR_RETURN(const bool split, arg_or<bool>(b, 2, true));
  TOLMARK_ASSIGN_OR_RETURN(const bool retain, arg_or<bool>(b, 3, false));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> rank_id, arg<std::optional<std::uint32_t>>(b, 4));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t queue_capacity, arg_or<std::uint64_t>(b, 5, 8));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> affinity, arg<std::optional<std::uint64_t>>(b, 6));
  TOLMARK_ASSIGN_OR_RETURN(const std::int32_t nice, bg::i32_arg(b, 7, 5));
  // A NaN gets through the extraction here; `bg::check_shutdown_timeout` below has to judge the
  // value.
  TOLMARK_ASSIGN_OR_RETURN(const double shutdown_seconds, arg_or<double>(b, 8, 5.0, NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(const bool boundary, arg_or<bool>(b, 9, false));
  // NaN is likewise left to `check_boundary_dilation_ratio`, which also receives `boundary` and so
  // knows whether the ratio is in use.
  TOLMARK_ASSIGN_OR_RETURN(const double dilation_ratio, arg_or<double>(b, 10, 0.02, NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> num_threads, num_threads_arg(b, 11));

  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_panoptic_parity_mode(parity_text));
  TOLMARK_ASSIGN_OR_RETURN(
      panoptic::CategoryMap cats,
      categories_arg(std::string_view(reinterpret_cast<const char*>(categories.data), categories.size)));
  TOLMARK_RETURN_IF_ERROR(check_boundary_dilation_ratio(boundary, dilation_ratio));
  // This has to read `cats` before the evaluator's constructor takes it by move.
  if (auto split_ok = panoptic::check_split_categories(cats, parity, split); !split_ok.ok())
    return err(panoptic_error_to_pyerr(split_ok.error()));
  // Taken before the move below; afterwards `cats` no longer holds the taxonomy to be counted.
  const std::uint64_t n_categories = cats.size();
  panoptic::StreamingPanopticEvaluator ev(std::move(cats), parity, split, retain);
  // `with_rank` consumes the evaluator and hands back a new one or an error. On an error `ev` has
  // been moved from, so the function returns at once and does not go on with it.
  if (rank_id) {
    auto r = panoptic::StreamingPanopticEvaluator::with_rank(std::move(ev), *rank_id);
    if (!r.ok()) return err(panoptic_error_to_pyerr(r.error()));
    ev = std::move(r).value();
  }
  // Applied to the evaluator that already carries the rank, in the same consume-and-replace way.
  if (boundary) {
    auto r = panoptic::StreamingPanopticEvaluator::with_boundary(std::move(ev), dilation_ratio);
    if (!r.ok()) return err(panoptic_error_to_pyerr(r.error()));
    ev = std::move(r).value();
  }
  // The result is both the worker's pool size and the instance's `pool_threads`, so it also
  // decides where `submit_png` decodes.
  TOLMARK_ASSIGN_OR_RETURN(
      const std::size_t workers,
      resolve_num_threads(num_threads ? std::optional<std::size_t>(static_cast<std::size_t>(*num_threads))
                                      : std::nullopt));
  TOLMARK_ASSIGN_OR_RETURN(const bg::Span shutdown_timeout, bg::check_shutdown_timeout(shutdown_seconds));

  // The fields are filled by position. `queue_capacity` and `workers` are neighbouring unsigned
  // integers, so swapping them could compile and exchange queue length with pool size.
  const background::WorkerOptions options{affinity, shutdown_timeout, queue_capacity, workers, nice};
  // The evaluator belongs to the worker from here on. A thread that cannot be spawned or a failed
  // scheduling report comes back as an error, and no instance is made.
  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<Native> native,
                           bgs::start_stream_worker<PanopticKind>(std::move(ev), options));
  return make_instance(cls, Object{std::move(native), n_categories, workers});
}

// ---------------------------------------------------------------------------
// submit, submit_png.

constexpr const char* kSubmitNames[] = {"image_id", "gt_label_map", "gt_segments_info", "dt_label_map",
                                        "dt_segments_info", "timeout"};
// Five required positional arguments, then `timeout` by keyword at index 5.
const Params kSubmitParams{"submit", kSubmitNames, 5, 5};

// A view of the argument's bytes, not a copy. It is valid while the bytes object lives, which the
// call's arguments ensure for the length of the call.
std::string_view text_of(const BytesView& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data), v.size);
}

// Parses both sides before anything is queued, so a malformed pair raises from this call. An error
// of the evaluation itself arises later on the worker, which stores it for a following submit or
// finalize to raise.
PyResult<PyRef> bgp_submit(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSubmitParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(const std::int64_t image_id, extract<std::int64_t>(b[0], b.name(0)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView gt_json, extract<BytesView>(b[2], b.name(2)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView dt_json, extract<BytesView>(b[4], b.name(4)));
  PanopticWorkerMessage::Decoded u;
  u.image_id = image_id;
  // Maps and JSON alternate in the argument list: gt pairs `b[1]` with `b[2]`, dt pairs `b[3]`
  // with `b[4]`.
  TOLMARK_ASSIGN_OR_RETURN(u.gt, parse_segments_info(image_id, b[1], text_of(gt_json), "gt"));
  TOLMARK_ASSIGN_OR_RETURN(u.dt, parse_segments_info(image_id, b[3], text_of(dt_json), "dt"));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<bg::Span> timeout, bg::read_timeout(b.given(5) ? b[5] : nullptr));
  return bgs::send_update<PanopticKind>(*object_of(self).native, PanopticWorkerMessage{std::move(u)}, timeout);
}

constexpr const char* kPngNames[] = {"image_id", "gt_png_bytes", "gt_segments_info", "dt_png_bytes",
                                     "dt_segments_info", "timeout"};
const Params kPngParams{"submit_png", kPngNames, 5, 5};

// The release function given to `HeldBytes`. It can run without the interpreter lock, since
// `send_update` drops an unsent message inside its unlocked section; a bare `Py_DECREF` would then
// change the count unguarded.
void release_bytes_object(void* obj) noexcept { drop_reference(static_cast<PyObject*>(obj)); }

// Takes one reference that the release function later gives back. The interpreter lock must be
// held for the increment. Without the reference the PNG bytes could be freed once `submit_png`
// returns, while the queued message still points at them.
background::HeldBytes hold(const BytesView& v) {
  Py_INCREF(v.obj);
  return background::HeldBytes(std::span<const std::uint8_t>(v.data, v.size), v.obj, &release_bytes_object);
}

// Both paths parse the segments_info here, so bad JSON raises from this call. They differ for a
// bad PNG: with a pool the failure is met on the worker and reaches a later call, without one it
// is raised at once.
PyResult<PyRef> bgp_submit_png(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPngParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(const std::int64_t image_id, extract<std::int64_t>(b[0], b.name(0)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView gt_png, extract<BytesView>(b[1], b.name(1)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView gt_json, extract<BytesView>(b[2], b.name(2)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView dt_png, extract<BytesView>(b[3], b.name(3)));
  TOLMARK_ASSIGN_OR_RETURN(const BytesView dt_json, extract<BytesView>(b[4], b.name(4)));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<bg::Span> timeout, bg::read_timeout(b.given(5) ? b[5] : nullptr));
  // The segments become vectors that the message owns. The JSON bytes are not held past the call,
  // unlike the PNG bytes.
  TOLMARK_ASSIGN_OR_RETURN(std::vector<panoptic::SegmentInfo> gt_segments,
                           parse_segments_info_for_png(image_id, text_of(gt_json)));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<panoptic::SegmentInfo> dt_segments,
                           parse_segments_info_for_png(image_id, text_of(dt_json)));
  Object& o = object_of(self);
  if (o.pool_threads != 0) {
    // The pool decodes the pairs of a batch in parallel; the bytes travel
    // as references, not copies.
    PanopticWorkerMessage::Png u{image_id, hold(gt_png), hold(dt_png), std::move(gt_segments),
                                 std::move(dt_segments)};
    return bgs::send_update<PanopticKind>(*o.native, PanopticWorkerMessage{std::move(u)}, timeout);
  }
  // Without a pool the decode runs here, and its failure is raised here.
  std::optional<Result<panoptic::PanopticImage, PanopticError>> gt, dt;
  // The bytes objects are immutable and held by the call's arguments.
  auto decode = [&] {
    // dt is decoded only if gt succeeded, so after a gt failure `dt` stays an empty optional.
    gt.emplace(panoptic::decode_panoptic_png(image_id, {gt_png.data, gt_png.size}, gt_segments, "gt"));
    if (gt->ok()) dt.emplace(panoptic::decode_panoptic_png(image_id, {dt_png.data, dt_png.size}, dt_segments, "dt"));
  };
  // An error of the unlocked run itself returns first, before either optional is read.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(decode));
  // gt must be tested before dt: when gt failed, `dt` is empty and the next line would dereference
  // nothing.
  if (!gt->ok()) return err(panoptic_error_to_pyerr(gt->error()));
  if (!dt->ok()) return err(panoptic_error_to_pyerr(dt->error()));
  // The same message type that `submit` sends, so from the queue onwards the two entry points are
  // handled alike.
  PanopticWorkerMessage::Decoded u{image_id, std::move(*gt).value(), std::move(*dt).value()};
  return bgs::send_update<PanopticKind>(*o.native, PanopticWorkerMessage{std::move(u)}, timeout);
}

// ---------------------------------------------------------------------------
// Getters and repr.

PyResult<PyRef> bgp_n_categories(PyObject* self) { return new_uint(object_of(self).n_categories); }

// Reads the stored count and takes no mutex, so it still works after a finalize and never waits
// for the worker.
PyResult<PyRef> bgp_repr(PyObject* self) {
  return new_str("BackgroundPanopticEvaluator(n_categories=" + std::to_string(object_of(self).n_categories) + ")");
}

using Methods = bgs::StreamMethods<PanopticKind, Object>;

// The text up to `--` is what CPython turns into the class's signature. Its defaults are repeated
// by hand from `bgp_new`: `worker_nice=5` stands for the 5 in `bg::i32_arg(b, 7, 5)`, so change
// both together.
constexpr const char kClassDoc[] =
    "BackgroundPanopticEvaluator(categories, parity_mode, *, things_stuff_split=True, "
    "retain_per_image_deltas=False, rank_id=None, queue_capacity=8, worker_affinity=None, worker_nice=5, "
    "shutdown_timeout_seconds=5.0, boundary=False, dilation_ratio=0.02, num_threads=None)\n--\n\n"
    "Panoptic quality on a dedicated worker thread fed through a bounded queue.\n\n" TOLMARK_PANOPTIC_PARITY_DOC
    "\n" TOLMARK_WORKER_ARGS_DOC;

constexpr const char kSubmitDoc[] =
    "submit($self, image_id, gt_label_map, gt_segments_info, dt_label_map, dt_segments_info, *, timeout=None)\n"
    "--\n\n"
    "Queue one image pair of 2-D integer label maps (arrays or CPU DLPack tensors of segment ids) with their\n"
    "segments_info JSON bytes.\n"
    "`timeout` mirrors the instance and semantic background classes: None blocks until the queue\n"
    "has room, 0.0 tries once, t > 0 waits up to t seconds; a full queue then raises `QueueFullError`."
    TOLMARK_SUBMIT_INTERRUPT_DOC("`n_images`");

constexpr const char kPngDoc[] =
    "submit_png($self, image_id, gt_png_bytes, gt_segments_info, dt_png_bytes, dt_segments_info, *, "
    "timeout=None)\n--\n\n"
    "Takes panoptic PNG byte blobs instead of decoded uint32 arrays; equivalent to `submit` on the\n"
    "decoded maps.";

constexpr const char kFinalizeDoc[] =
    "finalize($self)\n--\n\n"
    "Drain the queue, finalize the evaluator, and join the worker."
    TOLMARK_STREAM_FINALIZE_AGAIN_DOC("BackgroundPanopticEvaluator");

constexpr const char kPartialDoc[] =
    "finalize_to_partial($self)\n--\n\n"
    "Drain the queue, write the evaluator's state as a panoptic partial blob, and join the worker."
    TOLMARK_STREAM_FINALIZE_AGAIN_DOC("BackgroundPanopticEvaluator");

// Describes the Python type. `basicsize` must cover the whole `Instance<Object>`, since the
// object's value lives inside the Python allocation.
ClassDef make_def() {
  ClassDef d;
  d.name = "BackgroundPanopticEvaluator";
  d.doc = kClassDoc;
  d.basicsize = sizeof(Instance<Object>);
  d.new_fn = &new_entry<&bgp_new>;
  d.repr = &repr_entry<&bgp_repr>;
  // This assignment replaces the list, so it has to come before `add_methods`, which appends to
  // it; the other way round finalize and the context-manager methods would be lost.
  d.methods = {
      fastcall_method<&bgp_submit>("submit", kSubmitDoc),
      fastcall_method<&bgp_submit_png>("submit_png", kPngDoc),
  };
  // Also sets `d.dealloc`, which destroys the `Object` and abandons a queue that is still running.
  Methods::add_methods(d, kFinalizeDoc, kPartialDoc);
  d.getters = {
      getter_def("n_images", &Methods::n_images, "Number of images the worker has evaluated so far. Advisory."),
      getter_def("queue_depth", &Methods::queue_depth, "Approximate count of submitted images waiting in the queue."),
      getter_def("n_categories", &bgp_n_categories, "Number of categories in the taxonomy."),
  };
  return d;
}

}  // namespace

// The local static is built on the first call, and later calls go to the same cell, so the process
// does not define the type twice.
PyResult<PyTypeObject*> PyBackgroundPanopticEvaluator::type_object() {
  static TypeCell cell(&make_def);
  return cell.get();
}

}  // namespace tolmark::ffi
