// Distributed panoptic evaluation: one rank's images into a partial blob,
// and every rank's blob merged into the summary of all images.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/panoptic/frame.hpp"
#include "ffi/src/panoptic/functions.hpp"
#include "ffi/src/panoptic/handles.hpp"
#include "ffi/src/panoptic/results.hpp"
#include "panoptic/src/partial.hpp"
#include "panoptic/src/streaming.hpp"

namespace tolmark::ffi {

namespace {

using panoptic::PanopticError;
using panoptic::StreamingPanopticEvaluator;
using panoptic::StreamItem;

// The settings the ranks and the merge must share.
struct RankSettings {
  // `read_flags` leaves this at its default; both entry points overwrite it with the parsed
  // `parity_mode` before the settings are used.
  ParityMode parity = ParityMode::Strict;
  bool things_stuff_split = true;
  bool retain_per_image_deltas = false;
  bool boundary = false;
  // `make_evaluator` passes this on only when `boundary` is set. The default is written again in
  // `read_flags` and in both signature strings, so a change has to reach them all.
  double dilation_ratio = 0.02;
};

// Reads the keyword-only flags starting at bound argument `i`.
PyResult<RankSettings> read_flags(const BoundArgs& b, std::size_t i) {
  // Takes four consecutive arguments, so both name tables must list these flags side by side in
  // this order. `to_partial_impl` starts at 4 and covers 4 to 7; `merge_impl` starts at 3 and
  // covers 3 to 6.
  RankSettings s;
  TOLMARK_ASSIGN_OR_RETURN(s.things_stuff_split, arg_or<bool>(b, i, true));
  TOLMARK_ASSIGN_OR_RETURN(s.retain_per_image_deltas, arg_or<bool>(b, i + 1, false));
  TOLMARK_ASSIGN_OR_RETURN(s.boundary, arg_or<bool>(b, i + 2, false));
  // NaN is let through here, which obliges each caller to run `check_boundary_dilation_ratio`
  // before using the ratio.
  TOLMARK_ASSIGN_OR_RETURN(s.dilation_ratio, arg_or<double>(b, i + 3, 0.02, NanRule::CheckedByCaller));
  return s;
}

// Returns the caller's own list as a plain pointer, without a copy or a new reference. Other
// sequences, such as a tuple, get a type error whose note names the argument.
PyResult<PyObject*> list_arg(const BoundArgs& b, std::size_t i) {
  if (PyList_Check(b[i])) return b[i];
  return err(with_note(type_error(not_instance_message(b[i], "list")), arg_note(b.name(i))));
}

// bytes, a bytearray, or any sequence of ints 0..255 (a str is refused).
PyResult<std::string> byte_string(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return err(PyError::fetch());
    // Built from the pointer and the length, so zero bytes inside the data are kept.
    return std::string(data, static_cast<std::size_t>(n));
  }
  if (PyByteArray_Check(obj))
    return std::string(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::uint32_t> values, FromPy<std::vector<std::uint32_t>>::convert(obj));
  std::string out;
  out.reserve(values.size());
  for (std::uint32_t v : values) {
    // The elements are read as 32-bit values, so the byte range needs its own test: 255 is stored,
    // 256 raises the overflow error.
    if (v > 255) return err(PyError::deferred(overflow_error_class, "out of range integral type conversion attempted"));
    out.push_back(static_cast<char>(v));
  }
  return out;
}

PyResult<LabelMapData> label_map_item(PyObject* obj, std::int64_t image_id) {
  // There are two layers of failure: the macro returns a raised Python error, while `map` may
  // still hold a label map type error, which is reported together with the image id.
  TOLMARK_ASSIGN_OR_RETURN(auto map, read_u32_label_map(obj));
  if (!map.ok()) return err(label_map_type_error(obj, map.error(), image_id));
  return std::move(map).value();
}

// One (image_id, gt_map, gt_segments_info, dt_map, dt_segments_info) item.
PyResult<StreamItem> convert_item(PyObject* item) {
  if (!PyTuple_Check(item))
    return err(value_error("evaluate_panoptic_to_partial expects a list of 5-tuples (image_id, gt_label_map, "
                           "gt_segments_info, dt_label_map, dt_segments_info)"));
  const Py_ssize_t len = PyTuple_Size(item);
  if (len != 5)
    return err(value_error("evaluate_panoptic_to_partial expects 5-tuples; got " + std::to_string(len) + "-tuple"));
  StreamItem out;
  // The id is converted first because the label map and segment errors below are built with it.
  TOLMARK_ASSIGN_OR_RETURN(out.image_id, FromPy<std::int64_t>::convert(PyTuple_GetItem(item, 0)));
  TOLMARK_ASSIGN_OR_RETURN(LabelMapData gt_map, label_map_item(PyTuple_GetItem(item, 1), out.image_id));
  TOLMARK_ASSIGN_OR_RETURN(std::string gt_json, byte_string(PyTuple_GetItem(item, 2)));
  TOLMARK_ASSIGN_OR_RETURN(LabelMapData dt_map, label_map_item(PyTuple_GetItem(item, 3), out.image_id));
  TOLMARK_ASSIGN_OR_RETURN(std::string dt_json, byte_string(PyTuple_GetItem(item, 4)));
  // Parsing starts only after all five elements are converted, so a `dt_label_map` of the wrong
  // type is reported ahead of malformed ground truth JSON.
  TOLMARK_ASSIGN_OR_RETURN(out.gt, parse_segments_info(out.image_id, std::move(gt_map), gt_json, "gt"));
  TOLMARK_ASSIGN_OR_RETURN(out.dt, parse_segments_info(out.image_id, std::move(dt_map), dt_json, "dt"));
  return out;
}

PyResult<StreamingPanopticEvaluator> make_evaluator(panoptic::CategoryMap categories, const RankSettings& s,
                                                    std::optional<std::uint32_t> rank) {
  // This has to come before the constructor, which moves `categories` away.
  if (auto split = panoptic::check_split_categories(categories, s.parity, s.things_stuff_split); !split.ok())
    return err(panoptic_error_to_pyerr(split.error()));
  StreamingPanopticEvaluator ev(std::move(categories), s.parity, s.things_stuff_split, s.retain_per_image_deltas);
  // Tests whether a rank was given, not its value, so rank 0 is applied like the others.
  if (rank) {
    auto ranked = StreamingPanopticEvaluator::with_rank(std::move(ev), *rank);
    if (!ranked.ok()) return err(panoptic_error_to_pyerr(ranked.error()));
    ev = std::move(ranked).value();
  }
  // `with_rank` and `with_boundary` each consume the evaluator and give back a new one or an
  // error, hence the move out and the reassignment.
  if (s.boundary) {
    auto banded = StreamingPanopticEvaluator::with_boundary(std::move(ev), s.dilation_ratio);
    if (!banded.ok()) return err(panoptic_error_to_pyerr(banded.error()));
    ev = std::move(banded).value();
  }
  return ev;
}

// The position in this table is the index used in `to_partial_impl`: 0 to 3 are the required
// arguments, 4 to 7 go to `read_flags`, and 8 is `num_threads`. Reordering the names means
// changing those indexes too.
constexpr const char* kToPartialNames[] = {"images",           "categories",          "parity_mode",
                                           "rank_id",          "things_stuff_split",  "retain_per_image_deltas",
                                           "boundary",         "dilation_ratio",      "num_threads"};
const Params kToPartial{"evaluate_panoptic_to_partial", kToPartialNames, 4, 4};

PyResult<PyRef> to_partial_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kToPartial, fa));
  TOLMARK_ASSIGN_OR_RETURN(PyObject* images, list_arg(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(BytesView categories_json, arg<BytesView>(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t rank_id, arg<std::uint32_t>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(RankSettings s, read_flags(b, 4));
  TOLMARK_ASSIGN_OR_RETURN(const auto num_threads, num_threads_arg(b, 8));

  // The values are interpreted only after every argument has been converted, so a `num_threads` of
  // the wrong type is reported before an unknown parity mode.
  TOLMARK_ASSIGN_OR_RETURN(s.parity, parse_panoptic_parity_mode(parity_text));
  TOLMARK_ASSIGN_OR_RETURN(
      panoptic::CategoryMap categories,
      categories_arg(std::string_view(reinterpret_cast<const char*>(categories_json.data), categories_json.size)));
  TOLMARK_RETURN_IF_ERROR(check_boundary_dilation_ratio(s.boundary, s.dilation_ratio));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_num_threads(num_threads));
  TOLMARK_ASSIGN_OR_RETURN(StreamingPanopticEvaluator ev, make_evaluator(std::move(categories), s, rank_id));

  // With no workers, the images are converted and evaluated one by one on the calling thread, so
  // only one converted item is held at a time.
  if (workers == 0) {
    // Other Python threads run while each image is matched, so the list is
    // measured again before every item.
    const Py_ssize_t initial = PyList_Size(images);
    // Items appended during the run are ignored and a shortened list ends the loop early: with 3
    // images at the start and one removed during the first, the loop stops after index 1.
    for (Py_ssize_t i = 0; i < initial && i < PyList_Size(images); ++i) {
      // The reference keeps the tuple alive during conversion even if the list drops it.
      PyRef item = PyRef::borrow(PyList_GetItem(images, i));
      TOLMARK_ASSIGN_OR_RETURN(StreamItem in, convert_item(item.get()));
      std::optional<Status<PanopticError>> updated;
      auto native = [&] {
        // The item is emptied inside the lambda so that its label maps are freed while the lock is
        // still released.
        updated.emplace(ev.update(in.image_id, in.gt, in.dt));
        in = StreamItem{};
      };
      // A failure of the unlocked run itself is returned first; only after that is `updated` read
      // for the evaluator's own error.
      TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
      if (!updated->ok()) return err(panoptic_error_to_pyerr(updated->error()));
    }
  } else {
    const Py_ssize_t n = PyList_Size(images);
    std::vector<StreamItem> items;
    items.reserve(static_cast<std::size_t>(n));
    // Everything is converted before the first image is evaluated. A bad tuple at index 5
    // therefore fails the call with no work done, where the serial branch would already have
    // evaluated images 0 to 4. The price is that all converted label maps are in memory together.
    for (Py_ssize_t i = 0; i < n; ++i) {
      TOLMARK_ASSIGN_OR_RETURN(StreamItem in, convert_item(PyList_GetItem(images, i)));
      items.push_back(std::move(in));
    }
    auto pool = build_thread_pool(workers);
    if (!pool.ok()) return err(value_error("building the worker pool failed: " + pool.error()));
    std::optional<Status<PanopticError>> updated;
    auto native = [&] {
      updated.emplace(ev.evaluate_images_parallel(std::move(items), pool.value().get()));
      // Destroying the pool here keeps its shutdown out of the time the lock is held.
      pool.value().reset();
    };
    TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
    if (!updated->ok()) return err(panoptic_error_to_pyerr(updated->error()));
  }
  // Must be read now, because `to_partial` below consumes the evaluator.
  const panoptic::DeclarationNotice notice = ev.declaration_notice();
  std::optional<Result<std::vector<std::uint8_t>, PanopticError>> blob;
  auto native = [&] {
    blob.emplace(StreamingPanopticEvaluator::to_partial(std::move(ev)));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!blob->ok()) return err(panoptic_error_to_pyerr(blob->error()));
  // Python can be set to turn warnings into exceptions; in that case the call fails here although
  // the blob was built.
  TOLMARK_RETURN_IF_ERROR(warn_declaration_notice(notice));
  return bytes_of_blob(std::move(*blob).value());
}

// `categories` comes first here but second in `evaluate_panoptic_to_partial`. The three required
// arguments are followed directly by the four flags, which is why `read_flags` starts at 3.
constexpr const char* kMergeNames[] = {"categories",         "partials", "parity_mode", "things_stuff_split",
                                       "retain_per_image_deltas", "boundary", "dilation_ratio"};
const Params kMerge{"merge_panoptic_partials", kMergeNames, 3, 3};

PyResult<PyRef> merge_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kMerge, fa));
  TOLMARK_ASSIGN_OR_RETURN(BytesView categories_json, arg<BytesView>(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(PyObject* partials, list_arg(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(RankSettings s, read_flags(b, 3));

  TOLMARK_ASSIGN_OR_RETURN(s.parity, parse_panoptic_parity_mode(parity_text));
  TOLMARK_ASSIGN_OR_RETURN(
      panoptic::CategoryMap categories,
      categories_arg(std::string_view(reinterpret_cast<const char*>(categories_json.data), categories_json.size)));
  TOLMARK_RETURN_IF_ERROR(check_boundary_dilation_ratio(s.boundary, s.dilation_ratio));
  // The merge does not go through `make_evaluator`, so it makes the same category check itself,
  // before `categories` is moved.
  if (auto split = panoptic::check_split_categories(categories, s.parity, s.things_stuff_split); !split.ok())
    return err(panoptic_error_to_pyerr(split.error()));
  const Py_ssize_t n = PyList_Size(partials);
  // A negative size would turn into a huge count in the `reserve` calls below.
  if (n < 0) return err(PyError::fetch());
  TOLMARK_RETURN_IF_ERROR(check_partials_given("merge_panoptic_partials", n));
  // Read in place, each blob held by a reference of its own (bytes do not
  // change): a copy would run with the lock held, where Ctrl-C waits.
  std::vector<PyRef> held;
  // These spans point into the bytes objects owned by `held`, so `held` must stay alive until the
  // unlocked merge has finished.
  std::vector<std::span<const std::uint8_t>> blobs;
  held.reserve(static_cast<std::size_t>(n));
  blobs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(partials, i);
    // A bytearray is refused as well: its buffer can change or move while other threads run, which
    // would break the spans.
    if (!PyBytes_Check(item))
      return err(value_error("merge_panoptic_partials expects a list of bytes objects; partials[" + std::to_string(i) +
                             "] is " + type_name(item) + bytes_slip_hint(item)));
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(item, &data, &len) < 0) return err(PyError::fetch());
    held.push_back(PyRef::borrow(item));
    blobs.emplace_back(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  }
  std::optional<Result<panoptic::PanopticSummary, PanopticError>> out;
  // Merging and finalizing share one unlocked run. `finalize` is reached only with a merged
  // evaluator; a merge error is stored in `out` and raised once the lock is held again.
  auto native = [&] {
    auto merged = panoptic::merge_panoptic_partials_core(std::move(categories), s.parity, s.things_stuff_split,
                                                         s.retain_per_image_deltas, s.boundary, blobs,
                                                         s.dilation_ratio);
    if (!merged.ok())
      out.emplace(err(std::move(merged).error()));
    else
      out.emplace(StreamingPanopticEvaluator::finalize(std::move(merged).value()));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!out->ok()) return err(panoptic_error_to_pyerr(out->error()));
  return PyPanopticSummary::create_object(std::move(*out).value());
}

}  // namespace

namespace panoptic_functions {

// The first line of the doc string, up to the `--` marker, is what Python reads as the signature,
// so its names, order and defaults must agree with `kToPartialNames` and `read_flags`.
PyMethodDef evaluate_panoptic_to_partial = fastcall_method<&to_partial_impl>(
    "evaluate_panoptic_to_partial",
    "evaluate_panoptic_to_partial(images, categories, parity_mode, rank_id, *, things_stuff_split=True, "
    "retain_per_image_deltas=False, boundary=False, dilation_ratio=0.02, num_threads=None)\n--\n\n"
    "Evaluates one rank's images, a list of (image_id, gt_label_map, gt_segments_info, dt_label_map,\n"
    "dt_segments_info) tuples, and returns the rank's partial blob as bytes. Merge the blobs of\n"
    "every rank with `merge_panoptic_partials`.\n\n" TOLMARK_PANOPTIC_PARITY_DOC);

// The signature line repeats `kMergeNames` and the flag defaults by hand, so they have to be
// changed together.
PyMethodDef merge_panoptic_partials = fastcall_method<&merge_impl>(
    "merge_panoptic_partials",
    "merge_panoptic_partials(categories, partials, parity_mode, *, things_stuff_split=True, "
    "retain_per_image_deltas=False, boundary=False, dilation_ratio=0.02)\n--\n\n"
    "Validates and merges the partial blobs of every rank (written with the same categories and\n"
    "options) and returns the `PanopticSummary` of all their images.\n\n" TOLMARK_PANOPTIC_PARITY_DOC);

}  // namespace panoptic_functions

}  // namespace tolmark::ffi
