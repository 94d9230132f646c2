/*
 * Turns evaluation results into the frozen Python objects EvalGrid, Accumulated and Summary and
 * implements their methods. Data moves one way: a grid is accumulated into tensors, and the
 * tensors are summarized by the detection, keypoints or LVIS plan. The accumulation takes over the
 * grid's parity, area labels, IoU thresholds, use_cats and dataset, and the summaries check their
 * arguments against them. Arguments are read and checked with the interpreter lock held; the
 * numeric work then runs in a closure without it, and its error becomes a Python exception once
 * the lock is back. Arrays leave as NumPy copies, so Python code cannot write into the stored
 * results.
 */
#include "ffi/src/instance/results.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "core/src/base/text.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/instance/pipeline.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/numpy.hpp"
#include "ffi/src/lib/numpy_parity.hpp"

namespace tolmark::ffi {

// ---------------------------------------------------------------------------
// NumPy arrays, filled through the buffer protocol.

PyResult<PyRef> new_numpy_array(const char* dtype, std::span<const std::size_t> shape, const void* data,
                                std::size_t itemsize) {
  // Calls numpy.empty(shape, dtype=...) through the Python API and copies `data` into the new
  // array, so the caller keeps its own buffer. `data` must hold the product of `shape` times
  // `itemsize` bytes in row-major order, and `itemsize` must be the width of `dtype`; neither is
  // checked against the source.
  TOLMARK_ASSIGN_OR_RETURN(PyRef empty, numpy_attr("empty"));
  PyRef dims = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return err(PyError::fetch());
  // Starts at 1, so an empty shape counts one element, as a zero-dimensional array has; a zero in
  // any dimension makes the count 0.
  std::size_t n = 1;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    n *= shape[d];
    PyRef v = new_uint(shape[d]);
    // PyTuple_SetItem takes over the reference, hence release(): a PyRef that kept it would drop
    // it a second time.
    PyTuple_SetItem(dims.get(), static_cast<Py_ssize_t>(d), v.release());
  }
  PyRef args = PyRef::steal(PyTuple_Pack(1, dims.get()));
  if (!args) return err(PyError::fetch());
  PyRef kwargs = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(kwargs.get(), "dtype", new_str(dtype)));
  TOLMARK_ASSIGN_OR_RETURN(PyRef arr, checked(PyObject_Call(empty.get(), args.get(), kwargs.get())));
  Py_buffer view;
  // Asking for a C-contiguous writable view makes the call fail unless the memory is one row-major
  // block, which the single memcpy below relies on.
  if (PyObject_GetBuffer(arr.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return err(PyError::fetch());
  // For example, shape (10, 101) of float64 gives n = 1010 and 8080 bytes.
  const std::size_t bytes = n * itemsize;
  // Compared before the copy, so a size mismatch cannot write past the array. The view is released
  // before the throw, as an exported buffer would otherwise stay pinned.
  if (static_cast<std::size_t>(view.len) != bytes) {
    PyBuffer_Release(&view);
    throw Panic("numpy.empty gave a buffer of unexpected size");
  }
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (bytes != 0) std::memcpy(view.buf, data, bytes);
  PyBuffer_Release(&view);
  return arr;
}

namespace {

// Copies the values into a new Python list in order; an append that fails ends the loop, and its
// error is returned instead of a partial list.
PyResult<PyRef> f64_list(std::span<const double> values) {
  PyRef list = new_list();
  for (double v : values) TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_float(v)));
  return list;
}

PyResult<PyRef> i64_list(std::span<const std::int64_t> values) {
  PyRef list = new_list();
  for (std::int64_t v : values) TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_int(v)));
  return list;
}

// The tensor's shape is passed on unchanged, so its data must already be laid out with the last
// axis running fastest.
PyResult<PyRef> f64_tensor(const F64Tensor& t) {
  return new_numpy_array("float64", t.shape, t.data.data(), sizeof(double));
}

PyResult<std::vector<std::uint64_t>> read_ladder(PyObject* obj, const char* name) {
  return extract<std::vector<std::uint64_t>>(obj, name);
}

// Goes through the same mapping as errors of the native stages, so a bad ladder raises the same
// Python exception whether it is caught here or during the computation.
PyError invalid_config(std::string detail) {
  return eval_error_to_pyerr(EvalError::invalid_config(std::move(detail)));
}

// Writes a ladder the way Python prints a list, for error messages: {1, 10, 100} becomes "[1, 10,
// 100]", an empty one "[]".
std::string ladder_text(const std::vector<std::uint64_t>& ladder) {
  std::string s = "[";
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(ladder[i]);
  }
  return s + "]";
}

// The tensors' M axis holds the accumulation's caps: a summary ladder of the
// same length but other caps would print those caps over the wrong numbers.
// (A ladder of another length is refused by the axis check.)
PyStatus check_summary_ladder(const std::vector<std::uint64_t>& ladder, const PyAccumulated& acc) {
  // Both sides must be sorted for this comparison: grid_accumulate stores its ladder after
  // sorting, and the callers sort theirs before the call. So [100, 1, 10] matches an accumulation
  // made with [1, 10, 100], while [1, 10, 300] is refused.
  if (ladder.size() != acc.max_dets.size() || ladder == acc.max_dets) return Unit{};
  return err(invalid_config("max_dets " + ladder_text(ladder) + " does not match the ladder " +
                            ladder_text(acc.max_dets) + " the accumulation was made with"));
}

// The plan's lines read the accumulation's area ranges by label, as the
// reference's summary does: a label the ranges lack gives -1.
PyStatus place_plan_areas(std::vector<StatRequest>& plan, const char* plan_name, const PyAccumulated& acc) {
  // The plan is changed in place, so this has to run before the plan is handed to the summary;
  // `plan_name` is passed along for the error text.
  auto placed = place_areas_by_label(plan, acc.area_labels, plan_name);
  if (!placed.ok()) return err(eval_error_to_pyerr(std::move(placed).error()));
  return Unit{};
}

// ---------------------------------------------------------------------------
// Summary

PyResult<PyRef> summary_stats(PyObject* self) {
  // Takes the values out of the summary lines in line order, so position i here belongs to entry i
  // of pretty_lines().
  const Summary& s = value_of<PySummary>(self).summary;
  std::vector<double> values;
  values.reserve(s.lines.size());
  for (const SummaryLine& l : s.lines) values.push_back(l.value);
  return f64_list(values);
}

PyResult<PyRef> summary_pretty_lines(PyObject* self) {
  const std::vector<std::string> lines = format_summary_lines(value_of<PySummary>(self).summary);
  PyRef list = new_list();
  for (const std::string& l : lines) TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_str(l)));
  return list;
}

PyResult<PyRef> summary_repr(PyObject* self) {
  return new_str("Summary(lines=" + std::to_string(value_of<PySummary>(self).summary.lines.size()) + ")");
}

// Describes the Python type. `basicsize` and `dealloc` must name the same payload: Python
// allocates that many bytes for an instance, and the deallocator destroys the payload as that
// type. The doc strings open with a signature ended by "--", which CPython splits off as the
// method's text signature.
ClassDef make_summary_def() {
  ClassDef d;
  d.name = "Summary";
  d.doc =
      "The summary statistics of one evaluation. Frozen — the value is made once by an\n"
      "`evaluate_*_summary` call or `Accumulated.summarize` and never changes.";
  d.basicsize = sizeof(Instance<PySummary>);
  d.dealloc = &dealloc_instance<PySummary>;
  d.methods = {noargs_method<&summary_pretty_lines>(
      "pretty_lines",
      "pretty_lines($self)\n--\n\nOne pretty-printed line per stat, matching the pycocotools\n"
      "`Average Precision (AP) @[ ... ] = 0.xxx` shape.")};
  d.getters = {getter_def("stats", &summary_stats, "The statistics in pycocotools' order, as many as the summary's plan gives: 12 for\n"
                              "bbox, segm and boundary (the detection plan), 10 for keypoints, 13 for\n"
                              "LVIS (`summarize_lvis`).")};
  d.repr = &repr_entry<&summary_repr>;
  return d;
}

// ---------------------------------------------------------------------------
// Accumulated

PyResult<PyRef> accumulated_precision(PyObject* self) {
  return f64_tensor(value_of<PyAccumulated>(self).accumulated.precision);
}
PyResult<PyRef> accumulated_recall(PyObject* self) {
  return f64_tensor(value_of<PyAccumulated>(self).accumulated.recall);
}
PyResult<PyRef> accumulated_scores(PyObject* self) {
  return f64_tensor(value_of<PyAccumulated>(self).accumulated.scores);
}

// [T, R, K, A, M] from the precision tensor's shape.
std::vector<std::size_t> accumulated_counts_of(const PyAccumulated& a) {
  // The resize guarantees five entries, so callers may index K as counts[2] without a check; axes
  // the shape does not have read as 0.
  std::vector<std::size_t> shape = a.accumulated.precision.shape;
  shape.resize(5, 0);
  return shape;
}

PyResult<PyRef> accumulated_counts(PyObject* self) {
  PyRef list = new_list();
  for (std::size_t n : accumulated_counts_of(value_of<PyAccumulated>(self)))
    TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_uint(n)));
  return list;
}

PyResult<PyRef> accumulated_repr(PyObject* self) {
  // A tensor of 10 thresholds, 101 recall points, 80 categories, 4 area ranges and 3 caps prints
  // as "Accumulated(precision=10x101x80x4x3)".
  const auto c = accumulated_counts_of(value_of<PyAccumulated>(self));
  std::string s = "Accumulated(precision=";
  for (std::size_t d = 0; d < c.size(); ++d) {
    if (d) s += "x";
    s += std::to_string(c[d]);
  }
  return new_str(s + ")");
}

constexpr const char* kSummarizeNames[] = {"max_dets", "plan"};
// The two numbers follow the signature in the method's doc: one argument may be given by position
// (`max_dets`), and none is required, so `plan` is keyword-only.
const Params kSummarize{"summarize", kSummarizeNames, 1, 0};

// Reads the optional ladder and plan name, checks them against the accumulation, and computes the
// summary with the lock released. The order matters: the ladder is checked, then sorted, then
// compared with the stored one, and the plan's areas are placed before the computation reads them.
PyResult<PyRef> accumulated_summarize(PyObject* self, FastArgs a) {
  TOLMARK_RETURN_IF_ERROR(sync_numpy_parity());
  const PyAccumulated& acc = value_of<PyAccumulated>(self);
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSummarize, a));
  std::optional<std::vector<std::uint64_t>> given;
  // An explicit None counts as not given, so the accumulation's own ladder is used below.
  if (b.given(0) && b[0] != Py_None) {
    TOLMARK_ASSIGN_OR_RETURN(given, read_ladder(b[0], "max_dets"));
  }
  bool keypoints = false;
  // None keeps the detection plan; a name other than the two known ones is a ValueError that
  // quotes the input.
  if (b.given(1) && b[1] != Py_None) {
    TOLMARK_ASSIGN_OR_RETURN(std::string plan, extract<std::string>(b[1], "plan"));
    if (plan == "keypoints") {
      keypoints = true;
    } else if (plan != "detection") {
      return err(value_error("invalid plan " + debug_quoted(plan) + "; expected 'detection' or 'keypoints'"));
    }
  }
  std::vector<std::uint64_t> ladder = given ? std::move(*given) : acc.max_dets;
  TOLMARK_RETURN_IF_ERROR(check_max_dets(ladder));
  sort_ladder(ladder);
  TOLMARK_RETURN_IF_ERROR(check_summary_ladder(ladder, acc));
  std::vector<StatRequest> plan = keypoints ? keypoints_requests(acc.parity) : detection_requests(acc.parity);
  TOLMARK_RETURN_IF_ERROR(place_plan_areas(plan, keypoints ? "keypoints" : "detection", acc));
  const std::vector<double> iou = acc.iou_thresholds;
  const std::vector<std::string> labels = acc.area_labels;
  // Empty until the closure fills it, since the result is produced inside run_unlocked.
  std::optional<Result<Summary, EvalError>> r;
  // Runs without the interpreter lock, so it must not touch Python objects; it reads C++ values
  // and stores its result or error in `r`.
  auto native = [&] {
    r.emplace(keypoints ? summarize(acc.accumulated, plan, iou, ladder)
                        : summarize_detection(acc.accumulated, iou, ladder, acc.parity, nullptr, labels));
  };
  // Two separate failures are checked: first that of the unlocked run itself, after which `r` may
  // be empty, then the error of the summary. Swapping the two lines could dereference an empty
  // optional.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  TOLMARK_RETURN_IF_ERROR(*r, eval_error_to_pyerr);
  return create_summary_object(std::move(*r).value());
}

// Builds the 13 LVIS lines: AP over all thresholds, at 0.5 and at 0.75, AP by size, AP by category
// frequency, then four recall lines. label_lvis_lines finds the lines by their position, so a
// change of order or number here needs the same change there.
std::vector<StatRequest> lvis_requests(ParityMode parity) {
  const auto all = IouSelector::all();
  const auto last = MaxDetsSelector::last();
  auto req = [&](StatMetric m, IouSelector iou, const char* area, std::size_t a, CategoryFilter f) {
    StatRequest r;
    r.iou = iou;
    r.max_dets = last;
    // Carries both a label and an index, such as "small" with 1. The index follows the order all,
    // small, medium, large; place_plan_areas later looks the label up in the ranges the
    // accumulation really has.
    r.area = AreaSelector{area, a};
    r.categories = std::move(f);
    r.metric = m;
    // As the LVIS API: a threshold or area range the settings lack prints
    // -1, and in strict parity a repeated threshold enters again.
    r.every_match = parity == ParityMode::Strict;
    r.absent_is_missing = true;
    return r;
  };
  const auto any = CategoryFilter::all();
  return {
      req(StatMetric::Ap, all, "all", 0, any),
      req(StatMetric::Ap, IouSelector::single(0.5), "all", 0, any),
      req(StatMetric::Ap, IouSelector::single(0.75), "all", 0, any),
      req(StatMetric::Ap, all, "small", 1, any),
      req(StatMetric::Ap, all, "medium", 2, any),
      req(StatMetric::Ap, all, "large", 3, any),
      req(StatMetric::Ap, all, "all", 0, CategoryFilter::by_frequency(LvisFrequency::R)),
      req(StatMetric::Ap, all, "all", 0, CategoryFilter::by_frequency(LvisFrequency::C)),
      req(StatMetric::Ap, all, "all", 0, CategoryFilter::by_frequency(LvisFrequency::F)),
      req(StatMetric::Ar, all, "all", 0, any),
      req(StatMetric::Ar, all, "small", 1, any),
      req(StatMetric::Ar, all, "medium", 2, any),
      req(StatMetric::Ar, all, "large", 3, any),
  };
}

// The LVIS API's printed lines name the area range by its initial and the
// categories read (all, or the frequency group r, c or f), so APr, APc and
// APf do not read as three copies of AP.
void label_lvis_lines(Summary& s) {
  // Runs parallel to the list in lvis_requests: entries 6, 7 and 8 are the three lines filtered by
  // frequency.
  static constexpr const char* kCats[] = {"all", "all", "all", "all", "all", "all", "r", "c", "f",
                                          "all", "all", "all", "all"};
  // Bounded by both lengths, so a summary with another number of lines cannot run past the table.
  for (std::size_t i = 0; i < s.lines.size() && i < std::size(kCats); ++i) {
    SummaryLine& l = s.lines[i];
    // "small" becomes "s", "medium" "m" and "large" "l", while "all" stays whole. The empty label
    // is left out because resize(1) would lengthen it to a single NUL character.
    if (l.area_label != "all" && !l.area_label.empty()) l.area_label.resize(1);
    l.category_label = kCats[i];
  }
}

constexpr const char* kSummarizeLvisNames[] = {"gt", "max_dets"};
// Both arguments may be given by position, and the first, `gt`, is required.
const Params kSummarizeLvis{"summarize_lvis", kSummarizeLvisNames, 2, 1};

// Follows the same path as accumulated_summarize with the LVIS plan, but first proves that the
// grid belongs to `gt`. Those checks read the datasets, so they sit in the unlocked closure and
// report through `r` like an error of the computation.
PyResult<PyRef> accumulated_summarize_lvis(PyObject* self, FastArgs a) {
  TOLMARK_RETURN_IF_ERROR(sync_numpy_parity());
  const PyAccumulated& acc = value_of<PyAccumulated>(self);
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSummarizeLvis, a));
  TOLMARK_ASSIGN_OR_RETURN(const PyDataset* gt, extract_coco_dataset_arg(b[0], "gt"));
  std::vector<std::uint64_t> ladder = acc.max_dets;
  if (b.given(1) && b[1] != Py_None) {
    TOLMARK_ASSIGN_OR_RETURN(ladder, read_ladder(b[1], "max_dets"));
  }
  TOLMARK_RETURN_IF_ERROR(check_max_dets(ladder));
  sort_ladder(ladder);
  TOLMARK_RETURN_IF_ERROR(check_summary_ladder(ladder, acc));
  std::vector<StatRequest> plan = lvis_requests(acc.parity);
  TOLMARK_RETURN_IF_ERROR(place_plan_areas(plan, "LVIS", acc));
  const std::vector<double> iou = acc.iou_thresholds;
  // Copies of the shared pointers keep both datasets alive while the lock is released. `evaluated`
  // may be null, and the closure tests for that before it dereferences it.
  std::shared_ptr<const Dataset> ds = gt->dataset;
  std::shared_ptr<const Dataset> evaluated = acc.dataset;
  std::optional<Result<Summary, EvalError>> r;
  auto native = [&] {
    // Federated figures need the federated rules: a grid evaluated without
    // them (from the LVIS bytes by evaluate_bbox_grid, against another
    // dataset, or against a handle without federated metadata, as
    // CocoDataset.from_json reads an LVIS file) gives LVIS-looking numbers,
    // APr / APc / APf -1, that LVIS does not give.
    const bool refused =
        !ds->is_federated() || evaluated == nullptr || !same_ground_truth(*evaluated, *ds);
    // The sorted ids name the rows of the K axis: ids 7, 3, 5 are passed as 3, 5, 7, and row 0 is
    // read as category 3. An order that differs from the grid's would put categories into the
    // wrong frequency group without an error, since the check below compares the number alone.
    std::vector<std::int64_t> ids;
    ids.reserve(ds->categories().size());
    for (const CategoryMeta& c : ds->categories()) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    const auto counts = accumulated_counts_of(acc);
    // The first refusal that holds is reported. The pooled case comes before the size check, so a
    // use_cats=False grid gets its own message instead of a puzzling mismatch between 1 and the
    // number of categories.
    if (refused) {
      r.emplace(err(EvalError::invalid_config(
          "summarize_lvis: the accumulation's grid was not evaluated with gt's LVIS federated rules; load the "
          "ground truth with CocoDataset.from_lvis_json and evaluate the grid against that handle with "
          "evaluate_bbox_grid_with_dataset(gt, ...) or evaluate_segm_grid_with_dataset(gt, ...)")));
    } else if (!acc.use_cats) {
      // A pooled grid has one category row (K = 1): no line of it is a
      // per-category LVIS figure, and its K axis would not match gt's ids.
      r.emplace(err(EvalError::invalid_config(
          "summarize_lvis: LVIS summaries need a grid evaluated with use_cats=True; this accumulation's grid was "
          "evaluated with use_cats=False, which pools the categories into one")));
    } else if (ids.size() != counts[2]) {
      r.emplace(err(EvalError::invalid_config("category_ids len " + std::to_string(ids.size()) +
                                              " != precision K-axis " + std::to_string(counts[2]))));
    } else {
      LvisSummaryContext ctx;
      ctx.category_ids = ids;
      if (const FederatedMeta* fed = ds->federated()) {
        // Captures a raw pointer into `ds`, so the context must not outlive the dataset; it ends
        // with this branch, before the reset below. A category without a recorded frequency gives
        // nullopt rather than an error.
        ctx.frequency = [fed](std::int64_t id) -> std::optional<LvisFrequency> {
          const LvisFrequency* f = fed->frequency(id);
          if (f == nullptr) return std::nullopt;
          return *f;
        };
      }
      r.emplace(summarize_with_lvis(acc.accumulated, plan, iou, ladder, ctx));
    }
    // Dropped inside the closure, so if these copies turn out to be the last owners, a large
    // dataset is freed without holding up other Python threads.
    ds.reset();
    evaluated.reset();
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  TOLMARK_RETURN_IF_ERROR(*r, eval_error_to_pyerr);
  Summary s = std::move(*r).value();
  // Has to happen before the object is made, as a Summary does not change afterwards.
  label_lvis_lines(s);
  return create_summary_object(std::move(s));
}

// As for Summary, `basicsize` and `dealloc` must name the same payload type. The getters build
// their arrays on access, so code that reads a tensor repeatedly pays for a copy at each read.
ClassDef make_accumulated_def() {
  ClassDef d;
  d.name = "Accumulated";
  d.doc =
      "The accumulated curves of one evaluation, frozen. Precision, recall\n"
      "and score tensors of one accumulation (pycocotools' `COCOeval.eval`\n"
      "shapes); every tensor read returns a new array.";
  d.basicsize = sizeof(Instance<PyAccumulated>);
  d.dealloc = &dealloc_instance<PyAccumulated>;
  d.methods = {
      fastcall_method<&accumulated_summarize>(
          "summarize",
          "summarize($self, max_dets=None, *, plan=None)\n--\n\n"
          "Summary statistics of the tensors: the 12-statistic detection plan (default) or the\n"
          "10-statistic keypoints plan; `max_dets` defaults to the accumulation's ladder."),
      fastcall_method<&accumulated_summarize_lvis>(
          "summarize_lvis",
          "summarize_lvis($self, gt, max_dets=None)\n--\n\n"
          "The 13 LVIS statistics, with the rare / common / frequent lines read from `gt`'s\n"
          "federated metadata. `gt` must be read by `CocoDataset.from_lvis_json` and be the dataset\n"
          "the grid was evaluated against (evaluate_bbox_grid_with_dataset or\n"
          "evaluate_segm_grid_with_dataset), which applied its federated rules; LVIS summaries need a\n"
          "grid evaluated with use_cats=True (a pooled grid keeps no category apart). Any other `gt`\n"
          "or grid is refused (InvalidConfigError)."),
  };
  d.getters = {
      getter_def("precision", &accumulated_precision, "float64 array (T, R, K, A, M); -1 where no data."),
      getter_def("recall", &accumulated_recall, "float64 array (T, K, A, M); -1 where no data."),
      getter_def("scores", &accumulated_scores, "float64 array (T, R, K, A, M)."),
      getter_def("counts", &accumulated_counts, "[T, R, K, A, M]."),
  };
  d.repr = &repr_entry<&accumulated_repr>;
  return d;
}

PyResult<PyRef> create_accumulated_object(PyAccumulated value) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyAccumulated::type_object());
  return make_instance<PyAccumulated>(t, std::move(value));
}

// ---------------------------------------------------------------------------
// EvalGrid

PyResult<PyRef> grid_n_categories(PyObject* self) {
  return new_uint(value_of<PyEvalGrid>(self).grid.n_categories());
}
PyResult<PyRef> grid_n_area_ranges(PyObject* self) {
  return new_uint(value_of<PyEvalGrid>(self).grid.n_area_ranges());
}
PyResult<PyRef> grid_n_images(PyObject* self) { return new_uint(value_of<PyEvalGrid>(self).grid.n_images()); }

PyResult<PyRef> grid_repr(PyObject* self) {
  const EvalGrid& g = value_of<PyEvalGrid>(self).grid;
  return new_str("EvalGrid(n_categories=" + std::to_string(g.n_categories()) +
                 ", n_area_ranges=" + std::to_string(g.n_area_ranges()) +
                 ", n_images=" + std::to_string(g.n_images()) + ")");
}

PyResult<PyRef> grid_dataset(PyObject* self) { return PyDataset::create_object(value_of<PyEvalGrid>(self).dataset); }

// Builds one entry of eval_imgs() under pycocotools' key names. Scores and ignore flags come from
// the cell, while ids, area bounds, cap and match matrices come from the retained metadata, so
// both must belong to the same pair and area range.
PyResult<PyRef> eval_img_dict(const PerImageEval& cell, const CellMeta& meta) {
  PyRef d = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "image_id", new_int(meta.image_id)));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "category_id", new_int(meta.category_id)));
  TOLMARK_ASSIGN_OR_RETURN(PyRef rng, f64_list(std::vector<double>{meta.area_lo, meta.area_hi}));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "aRng", std::move(rng)));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "maxDet", new_uint(meta.max_det)));
  TOLMARK_ASSIGN_OR_RETURN(auto dt_ids, i64_list(meta.dt_ids));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "dtIds", std::move(dt_ids)));
  TOLMARK_ASSIGN_OR_RETURN(auto gt_ids, i64_list(meta.gt_ids));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "gtIds", std::move(gt_ids)));
  const std::size_t T = cell.n_thresholds();
  const std::size_t D = cell.n_dets();
  const std::size_t G = cell.n_gts();
  const std::size_t td[2] = {T, D};
  // The match arrays take their shape from the matrices themselves, so the number of bytes copied
  // agrees with the data even if it were to differ from T, D and G.
  const std::size_t tg[2] = {meta.gt_matches.rows(), meta.gt_matches.cols()};
  const std::size_t tdm[2] = {meta.dt_matches.rows(), meta.dt_matches.cols()};
  const std::size_t g1[1] = {G};
  // The trailing 8 is the width of an int64 in bytes; the ignore flags below are one byte each.
  TOLMARK_ASSIGN_OR_RETURN(auto dt_matches, new_numpy_array("int64", tdm, meta.dt_matches.values().data(), 8));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "dtMatches", std::move(dt_matches)));
  TOLMARK_ASSIGN_OR_RETURN(auto gt_matches, new_numpy_array("int64", tg, meta.gt_matches.values().data(), 8));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "gtMatches", std::move(gt_matches)));
  TOLMARK_ASSIGN_OR_RETURN(auto dt_scores, f64_list(cell.dt_scores()));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "dtScores", std::move(dt_scores)));
  // One flag per ground truth, shape (G), while dtIgnore is (T, D), because whether a detection is
  // ignored can change with the threshold.
  TOLMARK_ASSIGN_OR_RETURN(auto gt_ignore, new_numpy_array("uint8", g1, cell.gt_ignore().data(), 1));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "gtIgnore", std::move(gt_ignore)));
  TOLMARK_ASSIGN_OR_RETURN(auto dt_ignore, new_numpy_array("uint8", td, cell.dt_ignore().data(), 1));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "dtIgnore", std::move(dt_ignore)));
  return d;
}

// Lists the cells with the category outermost, then the area range, then the image, so cell (k, a,
// i) stands at (k*A + a)*I + i. With A = 4 and I = 5, cell (1, 2, 3) is at (4 + 2)*5 + 3 = 33.
PyResult<PyRef> grid_eval_imgs(PyObject* self) {
  const EvalGrid& g = value_of<PyEvalGrid>(self).grid;
  if (!g.meta_retained())
    return err(value_error("EvalGrid.eval_imgs() needs per-cell metadata; build the grid with retain_meta=True"));
  const std::size_t K = g.n_categories(), A = g.n_area_ranges(), I = g.n_images();
  PyRef list = new_list();
  for (std::size_t k = 0; k < K; ++k) {
    // The grid stores pairs just for some images of a category. `images` holds their positions,
    // and the pair of images[j] has index base + j.
    const auto images = g.category_images(k);
    const std::size_t base = g.pair_begin(k);
    for (std::size_t a = 0; a < A; ++a) {
      // Walks `images` beside the full image range, which needs them in ascending order. With
      // images {1, 3}, base 10 and I = 4, image 0 gives None, 1 reads pair 10, 2 gives None and 3
      // reads pair 11. The walk restarts for each area range.
      std::size_t j = 0;
      for (std::size_t i = 0; i < I; ++i) {
        if (j < images.size() && images[j] == i) {
          const std::size_t p = base + j;
          // Advanced before the metadata is tested, so a pair without metadata yields None and
          // does not block the images after it.
          ++j;
          const CellMeta* meta = g.pair_meta(p, a);
          if (meta != nullptr) {
            TOLMARK_ASSIGN_OR_RETURN(PyRef item, eval_img_dict(g.pair_cell(p, a), *meta));
            TOLMARK_RETURN_IF_ERROR(list_append(list.get(), std::move(item)));
            continue;
          }
        }
        // Fills the place of an image without a stored pair or metadata; leaving it out would
        // shift the later entries and break indexing by position.
        TOLMARK_RETURN_IF_ERROR(list_append(list.get(), none_ref()));
      }
    }
  }
  return list;
}

// Builds a dict with one matrix per (image, category) pair. Pairs with no detections or no ground
// truths get no key at all, so callers must expect missing keys rather than empty arrays.
PyResult<PyRef> grid_ious(PyObject* self) {
  const EvalGrid& g = value_of<PyEvalGrid>(self).grid;
  if (!g.has_retained_ious())
    return err(value_error(
        "EvalGrid.ious() needs the per-(image, category) similarity matrices; build the grid with "
        "retain_iou=True"));
  PyRef out = new_dict();
  // The ids are read from the metadata of area range 0 below, which does not exist when there are
  // no ranges.
  if (g.n_area_ranges() == 0) return out;
  for (std::size_t p = 0; p < g.n_pairs(); ++p) {
    const OwnedMatrix<double>* m = g.pair_iou(p);
    if (m == nullptr || m->rows() == 0 || m->cols() == 0) continue;
    // The similarity matrix belongs to the pair as a whole, and its image and category ids do not
    // depend on the area range, so the first range's metadata is enough.
    const CellMeta* meta = g.pair_meta(p, 0);
    if (meta == nullptr) continue;
    // Stored with ground truths as rows: 2 ground truths and 5 detections give a (2, 5) array,
    // whose transposed view has the documented shape (5, 2).
    const std::size_t shape[2] = {m->rows(), m->cols()};
    TOLMARK_ASSIGN_OR_RETURN(PyRef arr, new_numpy_array("float64", shape, m->values().data(), sizeof(double)));
    // The transposed view: (D, G), column-major in memory.
    TOLMARK_ASSIGN_OR_RETURN(PyRef t, checked(PyObject_GetAttrString(arr.get(), "T")));
    PyRef key = tuple_of({new_int(meta->image_id), new_int(meta->category_id)});
    // PyDict_SetItem takes references of its own, so `key` and `t` may drop theirs at the end of
    // the round; the view in turn keeps the array it was made from alive.
    if (PyDict_SetItem(out.get(), key.get(), t.get()) != 0) return err(PyError::fetch());
  }
  return out;
}

constexpr const char* kAccumulateNames[] = {"max_dets"};
// The single argument `max_dets` is required: unlike a summary, an accumulation has no earlier
// ladder to fall back on.
const Params kAccumulate{"accumulate", kAccumulateNames, 1, 1};

PyResult<PyRef> grid_accumulate(PyObject* self, FastArgs a) {
  const PyEvalGrid& g = value_of<PyEvalGrid>(self);
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kAccumulate, a));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ladder, read_ladder(b[0], "max_dets"));
  TOLMARK_RETURN_IF_ERROR(check_max_dets(ladder));
  // Sorting makes back() the largest cap, which the next check compares with the grid's; back()
  // also needs at least one entry. On a grid evaluated with a cap of 100, [1, 10, 500] is refused
  // and [1, 10, 100] accepted.
  sort_ladder(ladder);
  // The cells hold each image's top max_dets_per_image detections only: a
  // larger cap would report the figures of the grid's cap under its own.
  if (ladder.back() > g.max_dets_per_image)
    return err(invalid_config("max_dets " + ladder_text(ladder) + " reaches past the max_dets_per_image " +
                              std::to_string(g.max_dets_per_image) + " the grid was evaluated with"));
  std::vector<double> iou = g.iou_thresholds;
  const std::vector<double> recall = g.recall_thresholds;
  // `with_scores` keeps its default here, unlike in accumulate_and_summarize, which turns it off:
  // this object exposes the scores tensor to Python.
  AccumulateParams ap;
  ap.iou_thresholds = iou;
  ap.recall_thresholds = recall;
  // The field is a view of `ladder`, not a copy, so the vector must stay untouched until the
  // accumulation has run; it is moved into the result after that.
  ap.max_dets = ladder;
  ap.n_categories = g.grid.n_categories();
  ap.n_area_ranges = g.grid.n_area_ranges();
  ap.n_images = g.grid.n_images();
  // Taken from the grid and not from an argument, so the curves follow the parity the cells were
  // matched under.
  ap.stop_at_first_unreached = g.parity == ParityMode::Strict;
  std::optional<Result<Accumulated, EvalError>> r;
  auto native = [&] {
    // The thread count chosen when the grid was made is reused; 2 or more builds a pool for this
    // call, otherwise the work stays on this thread.
    r.emplace(accumulate_in_pool(g.grid, ap, g.num_threads));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  TOLMARK_RETURN_IF_ERROR(*r, eval_error_to_pyerr);
  PyAccumulated value;
  // What the later summaries depend on is recorded here: the sorted ladder for
  // check_summary_ladder, the labels for placing areas, and use_cats and the shared dataset for
  // the checks of summarize_lvis.
  value.max_dets = std::move(ladder);
  value.area_labels = g.area_labels;
  value.iou_thresholds = std::move(iou);
  value.accumulated = std::move(*r).value();
  value.parity = g.parity;
  value.use_cats = g.use_cats;
  value.dataset = g.dataset.dataset;
  return create_accumulated_object(std::move(value));
}

ClassDef make_eval_grid_def() {
  ClassDef d;
  d.name = "EvalGrid";
  d.doc =
      "The per-image evaluation of one call, frozen. Per-image evaluation\n"
      "results, one cell per (category, area range, image), as pycocotools'\n"
      "`COCOeval.evaluate()` leaves them.";
  d.basicsize = sizeof(Instance<PyEvalGrid>);
  d.dealloc = &dealloc_instance<PyEvalGrid>;
  d.methods = {
      noargs_method<&grid_dataset>("dataset",
                                   "dataset($self)\n--\n\nA `CocoDataset` over the ground truth the grid was "
                                   "evaluated against (shared, not parsed again)."),
      noargs_method<&grid_eval_imgs>("eval_imgs",
                                     "eval_imgs($self)\n--\n\npycocotools' `evalImgs`: K*A*I entries, each None "
                                     "or a per-image dict (needs retain_meta or retain_iou)."),
      noargs_method<&grid_ious>("ious",
                                "ious($self)\n--\n\npycocotools' `ious`: {(image_id, category_id): (D, G) "
                                "float64 array} for the pairs with detections and ground truth (needs "
                                "retain_iou).\n\nKeypoint similarity takes the C library's exp. pycocotools "
                                "takes NumPy's, which on processors with AVX-512 runs NumPy's own vector "
                                "routine and differs in the last bit for about 4-5% of the terms (with "
                                "NPY_DISABLE_CPU_FEATURES=\"AVX512_ICL X86_V4\" the two agree); the "
                                "statistics differ only where an OKS lies within an ulp of a threshold."),
      fastcall_method<&grid_accumulate>("accumulate",
                                        "accumulate($self, max_dets)\n--\n\nPrecision, recall and score "
                                        "tensors for the ladder `max_dets`, as an `Accumulated`."),
  };
  d.getters = {
      getter_def("n_categories", &grid_n_categories, "K (1 without categories)."),
      getter_def("n_area_ranges", &grid_n_area_ranges, "A."),
      getter_def("n_images", &grid_n_images, "I."),
  };
  d.repr = &repr_entry<&grid_repr>;
  return d;
}

}  // namespace

// The static cell serves the whole process, so creation and the type checks on arguments work with
// the same type object.
PyResult<PyTypeObject*> PySummary::type_object() {
  static TypeCell cell(&make_summary_def);
  return cell.get();
}

PyResult<PyTypeObject*> PyEvalGrid::type_object() {
  static TypeCell cell(&make_eval_grid_def);
  return cell.get();
}

PyResult<PyTypeObject*> PyAccumulated::type_object() {
  static TypeCell cell(&make_accumulated_def);
  return cell.get();
}

// Takes the summary by value and moves it into the new object, so a caller that passes an rvalue
// avoids copying the lines.
PyResult<PyRef> create_summary_object(Summary summary) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PySummary::type_object());
  return make_instance<PySummary>(t, PySummary{std::move(summary)});
}

PyResult<PyRef> create_eval_grid_object(PyEvalGrid value) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyEvalGrid::type_object());
  return make_instance<PyEvalGrid>(t, std::move(value));
}

// Returns a pointer into the Python object without taking a reference, so it is valid just as long
// as the caller keeps `obj` alive. An object of another type gives a TypeError with a note naming
// the argument `grid`.
PyResult<const PyEvalGrid*> extract_eval_grid_arg(PyObject* obj) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyEvalGrid::type_object());
  if (const PyEvalGrid* v = value_if<PyEvalGrid>(obj, t)) return v;
  return err(with_note(type_error(not_instance_message(obj, "EvalGrid")), arg_note("grid")));
}

}  // namespace tolmark::ffi
