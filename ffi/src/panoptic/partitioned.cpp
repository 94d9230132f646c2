// Sliced panoptic evaluation: every image matched once, the per-image
// counts folded for the whole dataset and for each slice of a manifest.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/partition/partition.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/manifest_py/manifest_arg.hpp"
#include "ffi/src/panoptic/frame.hpp"
#include "ffi/src/panoptic/functions.hpp"
#include "ffi/src/panoptic/handles.hpp"
#include "ffi/src/panoptic/results.hpp"
#include "ffi/src/panoptic/tables.hpp"
#include "panoptic/src/drivers.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::ffi {

namespace {

using panoptic::PanopticError;

// Carries the outcome of the unlocked pass back to the code that holds the lock, which alone
// builds the Python report from it.
struct SlicedResult {
  panoptic::PanopticSummary overall;
  std::vector<PanopticSliceRow> rows;
};

// Lock released: the matching pass once, then one fold and summary for the
// whole dataset and for every slice that holds images; the matching on
// `pool` (null: on the calling thread).
Result<SlicedResult, PanopticError> evaluate_slices(const panoptic::PanopticGroundTruth& gt,
                                                    const panoptic::ImageMap& dt, ParityMode parity,
                                                    bool things_stuff_split, const panoptic::PanopticEvalOptions& o,
                                                    ThreadPool* pool, std::vector<PanopticSliceRow> rows,
                                                    const Partition& partition) {
  // This is the only step that gets the pool and the only one that compares segments. The folds
  // below run one after another on the calling thread and reuse these per-image counts, so a
  // further slice costs a fold and a summary, not another matching.
  auto deltas = panoptic::evaluate_per_image(gt, dt, parity, o, pool);
  if (!deltas.ok()) return err(std::move(deltas).error());
  const std::vector<panoptic::PerImageDeltas>& per_image = deltas.value();
  // One set of default options serves the overall summary and each slice, so their figures differ
  // only by the images folded.
  const panoptic::PanopticSummaryOptions no_filter;
  SlicedResult out;
  // With no id set passed, the fold takes in the counts of the whole dataset. It is summarized
  // before any slice, so an error that the whole set also has is returned without a slice name.
  TOLMARK_ASSIGN_OR_RETURN(out.overall, panoptic::summarize_panoptic(panoptic::fold_per_image_deltas(per_image),
                                                                     gt.categories, parity, things_stuff_split,
                                                                     no_filter));
  // Row k and slice k are paired by position alone. The rows must therefore come from this same
  // partition, in its order, as the caller builds them with partition_slice_rows.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const PartitionSlice& slice = partition.slices[k];
    // A slice without images keeps its row, with the metrics it came in with, and so still counts
    // in n_slices. Summarizing it would average over nothing.
    if (slice.image_ids.empty()) continue;
    auto s = panoptic::summarize_panoptic(panoptic::fold_per_image_deltas(per_image, &slice.image_ids),
                                          gt.categories, parity, things_stuff_split, no_filter);
    if (!s.ok()) {
      // The whole set was averaged: the refusal is this slice's, and says so.
      PanopticError e = std::move(s).error();
      // Only this kind of error has a place for the slice; others pass through unchanged. For axis
      // "weather" and value "fog" the name becomes "weather=fog".
      if (auto* empty = std::get_if<PanopticError::EmptyCategoryFilter>(&e.v))
        empty->slice = slice.axis + "=" + slice.value;
      return err(std::move(e));
    }
    rows[k].metrics = {s->pq, s->sq, s->rq};
  }
  out.rows = std::move(rows);
  return out;
}

// The position of a name here is the index used to read it from the bound arguments, so "manifest"
// is b[6] and "num_threads" is b[9]. Reordering the names means renumbering those reads.
constexpr const char* kNames[] = {"gt",       "dt",         "parity_mode", "things_stuff_split", "boundary",
                                  "dilation_ratio", "manifest", "cross_axes", "key_kind",      "num_threads"};
// Nine of the ten names may be given by position and the first seven are required. That leaves
// cross_axes and key_kind optional and num_threads keyword-only, as the signature in the docstring
// has it.
const Params kParams{"evaluate_panoptic_partitioned", kNames, 9, 7};

// Converts the arguments, runs the cheap checks, then reads the manifest, so a bad option is
// reported before any manifest is opened. The counts and the notice are taken next, while the
// handles are still held, and only then is the lock released for the matching.
PyResult<PyRef> partitioned_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kParams, fa));
  TOLMARK_ASSIGN_OR_RETURN(auto gt, extract_panoptic_dataset_arg(b[0], "gt"));
  TOLMARK_ASSIGN_OR_RETURN(auto dt, extract_panoptic_predictions_arg(b[1], "dt"));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const bool things_stuff_split, arg<bool>(b, 3));
  panoptic::PanopticEvalOptions options;
  TOLMARK_ASSIGN_OR_RETURN(options.boundary, arg<bool>(b, 4));
  // The conversion leaves NaN to this function, and check_boundary_dilation_ratio below looks at
  // the ratio together with the boundary flag.
  TOLMARK_ASSIGN_OR_RETURN(options.dilation_ratio, arg<double>(b, 5, NanRule::CheckedByCaller));
  PyObject* manifest = b[6];
  // An argument that was not passed is handed on as a null pointer, which keeps it apart from an
  // explicit value.
  TOLMARK_ASSIGN_OR_RETURN(auto cross_axes, extract_cross_axes_arg(b.given(7) ? b[7] : nullptr));
  TOLMARK_ASSIGN_OR_RETURN(const std::string key_kind, arg_or<std::string>(b, 8, "image_id"));
  TOLMARK_ASSIGN_OR_RETURN(const auto num_threads, num_threads_arg(b, 9));

  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_panoptic_parity_mode(parity_text));
  TOLMARK_RETURN_IF_ERROR(check_boundary_dilation_ratio(options.boundary, options.dilation_ratio));
  // As the one-shot: a category set the strict split cannot average is
  // refused before any work.
  if (auto split = panoptic::check_split_categories(gt->categories, parity, things_stuff_split); !split.ok())
    return err(panoptic_error_to_pyerr(split.error()));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_num_threads(num_threads));
  TOLMARK_ASSIGN_OR_RETURN(const PartitionManifest manifest_doc,
                           read_partition_manifest(manifest, key_kind, std::move(cross_axes)));

  std::vector<std::int64_t> ids;
  ids.reserve(gt->images.size());
  for (const auto& entry : gt->images) ids.push_back(entry.first);
  // Sorting gives each image a position that does not depend on the iteration order of the map.
  // Ids 42, 7 and 19 become 7 at 0, 19 at 1 and 42 at 2.
  std::sort(ids.begin(), ids.end());
  ImageIndex index;
  index.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) index.emplace(ids[k], k);
  TOLMARK_ASSIGN_OR_RETURN(Partition partition, resolve_partition_arg(manifest_doc, index));

  PyPartitionedPanopticReport report;
  report.overall_n_images = gt->images.size();
  // Counts the segments of all prediction images, while a slice row counts only those of its own
  // ids. The slice counts therefore need not add up to this total.
  report.overall_n_detections = count_segments(*dt);
  std::vector<PanopticSliceRow> rows = partition_slice_rows<3>(
      partition, [&](const PartitionSlice& slice) { return count_segments(*dt, slice.image_ids); });

  // Taken now because the native step drops its hold on the ground truth. The warning itself waits
  // until the lock is back and the evaluation has succeeded.
  const panoptic::DeclarationNotice notice = panoptic::declaration_notice(gt->images);
  std::optional<Result<SlicedResult, PanopticError>> out;
  std::optional<std::string> no_pool;
  // Runs without the lock, so it raises nothing: a failure is left in `no_pool` or `out` and
  // turned into a Python error afterwards. A run that completes sets exactly one of the two.
  auto native = [&] {
    std::unique_ptr<ThreadPool> pool;
    // Zero workers leaves the pool null, and the matching then stays on the calling thread.
    if (workers != 0) {
      auto built = build_thread_pool(workers);
      if (built.ok())
        pool = std::move(built).value();
      else
        no_pool = std::move(built).error();
    }
    if (!no_pool)
      out.emplace(evaluate_slices(*gt, *dt, parity, things_stuff_split, options, pool.get(), std::move(rows), partition));
    // Dropped here and not at the end of the function, so that if these are the last references,
    // the threads are joined and the images freed while other Python threads can run. Nothing
    // after this point may read `gt`, `dt` or `partition`.
    pool.reset();
    partition = Partition{};
    gt.reset();
    dt.reset();
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // Must come before `out` is read: when the pool could not be built, `out` was never filled and
  // dereferencing it would be undefined.
  if (no_pool) return err(pool_failure_as_partial(std::move(*no_pool)));
  if (!out->ok()) return err(panoptic_error_to_pyerr(out->error()));
  // Python can be set to raise warnings as errors. In that case the call ends here and no report
  // is returned.
  TOLMARK_RETURN_IF_ERROR(warn_declaration_notice(notice));
  report.overall = std::move(out->value().overall);
  report.slices = std::move(out->value().rows);
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPartitionedPanopticReport::type_object());
  return make_instance<PyPartitionedPanopticReport>(t, std::move(report));
}

const PyPartitionedPanopticReport& report_of(PyObject* self) { return value_of<PyPartitionedPanopticReport>(self); }

// The report is const here and create_object takes its argument by value, so the summary is copied
// and the report keeps its own.
PyResult<PyRef> get_overall(PyObject* self) { return PyPanopticSummary::create_object(report_of(self).overall); }
PyResult<PyRef> get_n_images(PyObject* self) { return new_uint(report_of(self).overall_n_images); }
PyResult<PyRef> get_n_detections(PyObject* self) { return new_uint(report_of(self).overall_n_detections); }
PyResult<PyRef> get_n_slices(PyObject* self) { return new_uint(report_of(self).slices.size()); }

PyResult<PyRef> report_repr(PyObject* self) {
  const PyPartitionedPanopticReport& r = report_of(self);
  return new_str("PartitionedPanopticReport(overall_n_images=" + std::to_string(r.overall_n_images) +
                 ", overall_n_detections=" + std::to_string(r.overall_n_detections) +
                 ", n_slices=" + std::to_string(r.slices.size()) + ")");
}

PyResult<PyRef> report_slices_capsule(PyObject* self) { return panoptic_slices_object(report_of(self).slices); }

}  // namespace

PyResult<PyTypeObject*> PyPartitionedPanopticReport::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "PartitionedPanopticReport";
    d.doc =
        "Result of a sliced panoptic evaluation: the `overall` summary, equal to `evaluate_panoptic`\n"
        "over the same handles, and one row per (axis, value) slice with its image and segment counts\n"
        "and its PQ, SQ and RQ.";
    // The size is that of the whole Python instance around the report, matching the dealloc
    // function for the same type. The report's size alone would leave no room for the object
    // header.
    d.basicsize = sizeof(Instance<PyPartitionedPanopticReport>);
    d.dealloc = &dealloc_instance<PyPartitionedPanopticReport>;
    d.methods = {noargs_method<&report_slices_capsule>(
        "slices_capsule", "slices_capsule($self)\n--\n\nArrow `RecordBatch` of the slice rows. Built fresh per call.")};
    d.getters = {getter_def("overall", &get_overall, "A new `PanopticSummary` of the whole dataset."),
                 getter_def("overall_n_images", &get_n_images, "Images of the dataset."),
                 getter_def("overall_n_detections", &get_n_detections, "Predicted segments over all prediction images."),
                 getter_def("n_slices", &get_n_slices, "Number of slices, empty ones included.")};
    d.repr = &repr_entry<&report_repr>;
    return d;
  });
  return cell.get();
}

namespace panoptic_functions {

// The text up to the "--" line is what CPython parses as the signature shown by help and inspect.
// It is not used for binding, so a changed default or order must be made in kParams and
// partitioned_impl as well.
PyMethodDef evaluate_panoptic_partitioned = fastcall_method<&partitioned_impl>(
    "evaluate_panoptic_partitioned",
    "evaluate_panoptic_partitioned(gt, dt, parity_mode, things_stuff_split, boundary, dilation_ratio, manifest, "
    "cross_axes=None, key_kind=\"image_id\", *, num_threads=None)\n--\n\n"
    "Panoptic quality overall and for every (axis, value) slice of `manifest` (a dict, a .json\n"
    "path or an Arrow table of image ids), each image matched once. Returns a\n"
    "`PartitionedPanopticReport`.\n\n" TOLMARK_PANOPTIC_PARITY_DOC);

}  // namespace panoptic_functions

}  // namespace tolmark::ffi
