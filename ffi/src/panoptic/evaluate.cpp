// evaluate_panoptic: one-shot panoptic quality over two handles.
#include <memory>
#include <optional>
#include <utility>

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
#include "panoptic/src/drivers.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::ffi {

namespace {

using panoptic::PanopticError;

// A tuple (or subclass) of exactly `n` items; the conversion errors of the
// binding layer otherwise.
PyStatus check_tuple(PyObject* obj, std::size_t n) {
  // PyTuple_Check accepts subclasses and must come first: PyTuple_Size on a non-tuple would return
  // -1 with an exception set, and the cast below would turn that into a huge length.
  if (!PyTuple_Check(obj)) return err(type_error(not_instance_message(obj, "tuple")));
  const auto len = static_cast<std::size_t>(PyTuple_Size(obj));
  if (len != n)
    return err(value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                           std::to_string(len)));
  return Unit{};
}

// The length check runs before the two reads, so indexes 0 and 1 are in range. PyTuple_GetItem
// returns borrowed references, which stay valid while the caller holds the tuple.
PyResult<panoptic::PanopticClassGroup> class_group_item(PyObject* item) {
  TOLMARK_RETURN_IF_ERROR(check_tuple(item, 2));
  panoptic::PanopticClassGroup g;
  TOLMARK_ASSIGN_OR_RETURN(g.label, FromPy<std::string>::convert(PyTuple_GetItem(item, 0)));
  TOLMARK_ASSIGN_OR_RETURN(g.category_ids, FromPy<std::vector<std::uint32_t>>::convert(PyTuple_GetItem(item, 1)));
  return g;
}

// The mapping check precedes read_sequence, so a refused object never reaches class_group_item and
// the caller gets the mapping error instead of one about an item.
PyResult<std::vector<panoptic::PanopticClassGroup>> class_groups(PyObject* obj) {
  ArgumentScope scope;
  TOLMARK_RETURN_IF_ERROR(refuse_grouping_mapping(obj));
  return read_sequence<panoptic::PanopticClassGroup>(obj, class_group_item);
}

// Both halves must be present: a caller who wants to move thing ids alone still passes an empty
// first sequence.
PyResult<StuffThingPartition> stuff_thing(PyObject* obj) {
  ArgumentScope scope;
  TOLMARK_RETURN_IF_ERROR(check_tuple(obj, 2));
  StuffThingPartition p;
  TOLMARK_ASSIGN_OR_RETURN(p.first, FromPy<std::vector<std::uint32_t>>::convert(PyTuple_GetItem(obj, 0)));
  TOLMARK_ASSIGN_OR_RETURN(p.second, FromPy<std::vector<std::uint32_t>>::convert(PyTuple_GetItem(obj, 1)));
  return p;
}

// The position of a name here is the index the function below passes to `b`, so both must change
// together: 6 is class_grouping and 9 is dilation_ratio.
constexpr const char* kNames[] = {"gt",           "dt",       "parity_mode",   "things_stuff_split",
                                  "pq_iou_threshold", "category_filter", "class_grouping",
                                  "stuff_thing_partition", "boundary", "dilation_ratio", "num_threads"};
// Of the eleven names the first four may be given by position and the first three are required, as
// in the signature string at the end of the file.
const Params kParams{"evaluate_panoptic", kNames, 4, 3};

// Converts the arguments, checks their values, scores with the lock released, and turns the
// outcome into a summary object or an exception. `gt` and `dt` are shared pointers, so the data
// stays alive during the unlocked part even if Python drops its handles.
PyResult<PyRef> evaluate_panoptic_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(auto gt, extract_panoptic_dataset_arg(b[0], "gt"));
  TOLMARK_ASSIGN_OR_RETURN(auto dt, extract_panoptic_predictions_arg(b[1], "dt"));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const bool things_stuff_split, arg_or<bool>(b, 3, true));
  panoptic::PanopticEvalOptions options;
  // NaN included, `check_pq_iou_threshold` refuses it naming [0, 1).
  TOLMARK_ASSIGN_OR_RETURN(options.pq_iou_threshold, arg<std::optional<double>>(b, 4, NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(options.summary.category_filter, arg<std::optional<std::vector<std::uint32_t>>>(b, 5));
  // An omitted argument is read as None, so leaving it out and passing None both give an empty
  // optional.
  TOLMARK_ASSIGN_OR_RETURN(options.summary.class_grouping,
                           extract_class_grouping_arg(b.given(6) ? b[6] : Py_None, "class_grouping"));
  TOLMARK_ASSIGN_OR_RETURN(auto partition,
                           extract_stuff_thing_arg(b.given(7) ? b[7] : Py_None, "stuff_thing_partition"));
  TOLMARK_ASSIGN_OR_RETURN(options.boundary, arg_or<bool>(b, 8, false));
  TOLMARK_ASSIGN_OR_RETURN(options.dilation_ratio, arg_or<double>(b, 9, 0.02, NanRule::CheckedByCaller));
  TOLMARK_ASSIGN_OR_RETURN(const auto num_threads, num_threads_arg(b, 10));

  // Value checks start once the arguments have been converted, so a wrong type in a later argument
  // is reported ahead of an unknown parity word.
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_panoptic_parity_mode(parity_text));
  TOLMARK_RETURN_IF_ERROR(check_pq_iou_threshold(options.pq_iou_threshold));
  TOLMARK_RETURN_IF_ERROR(check_boundary_dilation_ratio(options.boundary, options.dilation_ratio));
  // A result of 0 selects the branch of `native` that runs without a pool.
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_num_threads(num_threads));
  // The override goes into a copy because the handle's categories are shared with other
  // evaluations. Without a partition `options.categories` stays empty, and the check below falls
  // back to the handle's own map.
  if (partition) options.categories = apply_stuff_thing(gt->categories, *partition);
  // A category set the strict split cannot average is refused before any
  // image is scored, in the words of the batch routes that refuse it when
  // built.
  if (auto split = panoptic::check_split_categories(options.categories ? *options.categories : gt->categories,
                                                    parity, things_stuff_split);
      !split.ok())
    return err(panoptic_error_to_pyerr(split.error()));

  // Taken now because `native` resets `gt` before it returns, while the warning is issued after
  // the run.
  const panoptic::DeclarationNotice notice = panoptic::declaration_notice(gt->images);
  // Filled inside the closure. A run that completes sets either `out` or `no_pool`, not both.
  std::optional<Result<panoptic::PanopticSummary, PanopticError>> out;
  std::optional<std::string> no_pool;
  auto native = [&] {
    if (workers == 0) {
      out.emplace(panoptic::evaluate_and_summarize(*gt, *dt, parity, things_stuff_split, options));
    } else {
      auto pool = build_thread_pool(workers);
      if (!pool.ok())
        no_pool = std::move(pool).error();
      else
        out.emplace(panoptic::evaluate_and_summarize(*gt, *dt, parity, things_stuff_split, options,
                                                     pool.value().get()));
    }
    // The references are dropped inside the closure, so if they are the last ones the images are
    // freed while the lock is released. Nothing after the run may use `gt`, `dt` or `options`.
    options = panoptic::PanopticEvalOptions{};
    gt.reset();
    dt.reset();
  };
  // An error returned here leaves before `out` is read, since it may still be empty.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // Tested before `out`, which is empty when the pool could not be built.
  if (no_pool) return err(pool_failure_as_partial(std::move(*no_pool)));
  if (!out->ok()) return err(panoptic_error_to_pyerr(out->error()));
  // The warning is issued after a successful evaluation, and an error from it is returned in place
  // of the summary.
  TOLMARK_RETURN_IF_ERROR(warn_declaration_notice(notice));
  return PyPanopticSummary::create_object(std::move(*out).value());
}

}  // namespace

PyResult<std::optional<std::vector<panoptic::PanopticClassGroup>>> extract_class_grouping_arg(PyObject* obj,
                                                                                             const char* name) {
  using Out = std::optional<std::vector<panoptic::PanopticClassGroup>>;
  if (obj == Py_None) return Out();
  auto groups = class_groups(obj);
  // Adds the argument name as a note on the original error, so its type and text are kept.
  if (!groups.ok()) return err(with_note(std::move(groups).error(), arg_note(name)));
  return Out(std::move(groups).value());
}

PyResult<std::optional<StuffThingPartition>> extract_stuff_thing_arg(PyObject* obj, const char* name) {
  using Out = std::optional<StuffThingPartition>;
  if (obj == Py_None) return Out();
  auto p = stuff_thing(obj);
  if (!p.ok()) return err(with_note(std::move(p).error(), arg_note(name)));
  return Out(std::move(p).value());
}

// For categories {1: true, 2: false}, stuff ids {1, 2} and thing ids {2, 9}, the result is {1:
// false, 2: true}: id 2 is in both lists and the later loop wins, and 9 is not added.
panoptic::CategoryMap apply_stuff_thing(const panoptic::CategoryMap& categories, const StuffThingPartition& p) {
  panoptic::CategoryMap out = categories;
  for (std::uint32_t id : p.first)
    if (auto it = out.find(id); it != out.end()) it->second = false;
  for (std::uint32_t id : p.second)
    if (auto it = out.find(id); it != out.end()) it->second = true;
  return out;
}

namespace panoptic_functions {

// CPython takes the text before the `--` line as the signature shown to users, so the defaults
// written there must match those given to `arg_or` above.
PyMethodDef evaluate_panoptic = fastcall_method<&evaluate_panoptic_impl>(
    "evaluate_panoptic",
    "evaluate_panoptic(gt, dt, parity_mode, things_stuff_split=True, *, pq_iou_threshold=None, "
    "category_filter=None, class_grouping=None, stuff_thing_partition=None, boundary=False, "
    "dilation_ratio=0.02, num_threads=None)\n--\n\n"
    "Panoptic quality of the predictions `dt` against the dataset `gt`, every ground-truth image\n"
    "paired with the prediction of the same id. `category_filter` limits the classes of the\n"
    "averages, `class_grouping` adds (label, ids) group rows (in both, ids not in the categories\n"
    "are left out of the numbers, though a group's `member_category_ids` lists them, and a repeated\n"
    "label keeps the later group), `stuff_thing_partition` overrides the dataset's isthing flags\n"
    "for this call (stuff ids, then thing ids), and `boundary=True` matches on min(mask IoU,\n"
    "Boundary IoU) with bands of `dilation_ratio` (default 0.02) of the image diagonal. Returns a\n"
    "`PanopticSummary`.\n\n" TOLMARK_PANOPTIC_PARITY_DOC);

}  // namespace panoptic_functions

}  // namespace tolmark::ffi
