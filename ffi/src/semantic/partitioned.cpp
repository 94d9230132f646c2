// evaluate_semantic_partitioned and PartitionedSemanticReport.
//
// Each image is counted once and its matrix added into the overall sum and
// into the sum of every slice that holds it; only one batch of per-image
// matrices is alive at a time. Keeping every image's n x n matrix until the
// slices are summed would cost 5,000 images x 1,000 classes x 8 MB = 40 GB;
// the sums are the same integers.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/src/base/cancel.hpp"
#include "core/src/partition/partition.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/docs.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/manifest_py/manifest_arg.hpp"
#include "ffi/src/semantic/frame.hpp"
#include "ffi/src/semantic/functions.hpp"
#include "ffi/src/semantic/ingest.hpp"
#include "ffi/src/semantic/results.hpp"

namespace tolmark::ffi {

namespace {

// 64 MiB of per-image matrices per batch (at least one image): 370 images at
// 150 classes, 8 at 1,000.
constexpr std::uint64_t kBatchMatrixBytes = std::uint64_t{64} << 20;

// Turns the byte budget into a pair count at 8 bytes per cell. For 1,000 classes a matrix takes
// 8,000,000 bytes and 67,108,864 / 8,000,000 gives 8. For 3,000 classes it takes 72,000,000 bytes,
// the division gives 0 and the outer max lifts it to 1, so a batch still holds an image. The inner
// max keeps the divisor above 0.
std::size_t max_batch_pairs(std::uint32_t n_classes) {
  const std::uint64_t matrix = std::uint64_t{n_classes} * n_classes * 8;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, kBatchMatrixBytes / std::max<std::uint64_t>(matrix, 1)));
}

// The overall sum, one sum per non-empty slice, and for each image the
// slices it is added to.
struct SliceSums {
  // Receives every image passed to add, also one that no slice holds. Its skipped counters feed
  // the warning at the end of the call.
  ConfusionAccumulator overall;
  // Indexed like the partition's slices and the report's rows. A slice without images stays
  // nullopt and costs no matrix.
  std::vector<std::optional<ConfusionAccumulator>> slices;
  // Image id to indexes into slices. An image that no slice holds has no entry.
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>, IdHash> membership;

  void add(std::int64_t image_id, const ConfusionAccumulator& m) {
    overall.merge(m);
    auto it = membership.find(image_id);
    if (it == membership.end()) return;
    // The dereference relies on the setup in partitioned, where an index enters membership only
    // after its slice has been given a matrix. An image in slices 0 and 3 is merged three times in
    // all: into overall and into those two.
    for (std::uint32_t s : it->second) slices[s]->merge(m);
  }
};

// Under the corrected parity the first image of the batch (in order) with a
// prediction at or above n_classes is refused; the call then fails whole.
std::optional<SemanticError> count_into(ThreadPool* pool, std::span<const IngestedPair> batch,
                                        std::optional<std::uint32_t> ignore, ParityMode parity, SliceSums& sums,
                                        ConfusionAccumulator& scratch) {
  const std::uint32_t n = sums.overall.n_classes;
  // Only a matrix with skipped predictions becomes an error, so the pixel views are handed on just
  // for the image that fails. Under another parity the skipped pixels stay in the counters and are
  // left to the warning.
  auto refused = [&](const IngestedPair& p, const ConfusionAccumulator& m) -> std::optional<SemanticError> {
    if (parity != ParityMode::Corrected || m.skipped.prediction == 0) return std::nullopt;
    return prediction_out_of_range(p.image_id, p.gt.pixels.view(), p.dt.pixels.view(), ignore, n);
  };
  // Without a pool the images are counted one after another on the calling thread, all into the
  // one scratch matrix.
  if (pool == nullptr) {
    for (const IngestedPair& p : batch) {
      throw_if_cancelled();
      // The scratch matrix is reused, so counts and skipped must both be cleared here; otherwise
      // one image's pixels would leak into the slices of the next.
      std::fill(scratch.counts.begin(), scratch.counts.end(), 0);
      scratch.skipped = {};
      accumulate_confusion(p.gt.pixels.view(), p.dt.pixels.view(), ignore, scratch);
      // Tested before add, so a refused image does not reach the sums. Images before it already
      // have, which is harmless only because the caller then drops the sums.
      if (auto e = refused(p, scratch)) return e;
      sums.add(p.image_id, scratch);
    }
    return std::nullopt;
  }
  // The items hold views into the pixels of batch, so batch must stay unchanged until
  // collect_confusion has returned.
  std::vector<CollectItem> items;
  items.reserve(batch.size());
  for (const IngestedPair& p : batch) items.push_back(CollectItem{p.image_id, p.gt.pixels.view(), p.dt.pixels.view()});
  // All matrices of the batch are alive from here to the return; this is the memory that
  // max_batch_pairs limits.
  const auto counted = collect_confusion(pool, items, ignore, n);
  // Merging runs on the calling thread alone, so SliceSums needs no lock. Results are walked in
  // batch order, and counted[i] must belong to batch[i], so the image named in an error does not
  // depend on which worker finished first.
  for (std::size_t i = 0; i < counted.size(); ++i) {
    if (auto e = refused(batch[i], counted[i].second)) return e;
    sums.add(counted[i].first, counted[i].second);
  }
  return std::nullopt;
}

// The order fixes the index that partitioned uses for an argument: 4 is manifest, 10 is key_kind.
// Moving a name means changing those indexes and the signature text of the method too.
constexpr const char* kNames[] = {"gt_label_maps", "dt_label_maps",  "n_classes",  "parity_mode",
                                  "manifest",      "ignore_label",   "label_remap", "class_filter",
                                  "class_grouping", "cross_axes",    "key_kind",    "num_threads"};
const Params kPartitioned{"evaluate_semantic_partitioned", kNames, 5, 5};

// Arguments are converted first, then checked, then the manifest is resolved and the shapes
// compared, and only then does counting start. When several inputs are wrong, this order decides
// which error the caller sees.
PyResult<PyPartitionedSemanticReport> partitioned(const BoundArgs& b) {
  TOLMARK_ASSIGN_OR_RETURN(PyObject * gt_dict, keyed_by_image_arg(b, 0, "maps"));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * dt_dict, keyed_by_image_arg(b, 1, "maps"));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t n_classes, arg<std::uint32_t>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity_text, arg<std::string>(b, 3));
  PyObject* manifest = b[4];
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> ignore, arg<std::optional<std::uint32_t>>(b, 5));
  TOLMARK_ASSIGN_OR_RETURN(PyObject * remap_dict, optional_dict_arg(b, 6));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint32_t>> filter,
                           arg<std::optional<std::vector<std::uint32_t>>>(b, 7));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::vector<SemanticClassGroup>> groups, class_grouping_arg(b, 8));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::vector<std::vector<std::string>>> cross,
                           extract_cross_axes_arg(b.given(9) ? b[9] : nullptr));
  TOLMARK_ASSIGN_OR_RETURN(const std::string key_kind, arg_or<std::string>(b, 10, "image_id"));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> threads, num_threads_arg(b, 11));

  if (n_classes == 0) return err(value_error("semantic evaluator requires n_classes >= 1"));
  TOLMARK_ASSIGN_OR_RETURN(const ParityMode parity, parse_parity_mode(parity_text));
  TOLMARK_ASSIGN_OR_RETURN(const LabelMapRefs gt, scan_semantic_label_maps(gt_dict, kSemanticGtSide));
  TOLMARK_ASSIGN_OR_RETURN(const LabelMapRefs dt, scan_semantic_label_maps(dt_dict, kSemanticDtSide));
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<LabelRemap> remap, extract_label_remap(remap_dict));
  TOLMARK_RETURN_IF_ERROR(check_predictions(gt, dt));
  if (gt.empty()) return err(semantic_error_to_pyerr(SemanticError::EmptyDataset{}));
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<PairRef> pairs, pair_up(gt, dt));

  TOLMARK_ASSIGN_OR_RETURN(const PartitionManifest manifest_doc, read_partition_manifest(manifest, key_kind, cross));
  // Maps an image id to its position in pairs, so that the manifest can be resolved against the
  // images under evaluation.
  ImageIndex index;
  index.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) index.emplace(pairs[i].image_id, i);
  TOLMARK_ASSIGN_OR_RETURN(Partition partition, resolve_partition_arg(manifest_doc, index));

  PyPartitionedSemanticReport report;
  report.overall_n_images = pairs.size();
  // The rows are made while the partition still exists and keep its slice order, which the later
  // writes to report.slices[s] depend on. The lambda supplies 0 as the detection count.
  report.slices = partition_slice_rows<4>(partition, [](const PartitionSlice&) { return std::uint64_t{0}; });

  TOLMARK_RETURN_IF_ERROR(check_pair_shapes(pairs));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_workers(threads));

  // create can report failure, unlike the plain constructors used below with the same n_classes,
  // so it goes first and a size it refuses ends the call with an error.
  auto overall = ConfusionAccumulator::create(n_classes);
  if (!overall.ok()) return err(semantic_error_to_pyerr(overall.error()));
  SliceSums sums{std::move(overall).value(), {}, {}};
  ConfusionAccumulator scratch(n_classes);
  sums.slices.resize(partition.slices.size());
  for (std::size_t s = 0; s < partition.slices.size(); ++s) {
    // An empty slice gets no matrix, and its row keeps the metrics it was created with.
    if (partition.slices[s].image_ids.empty()) continue;
    sums.slices[s].emplace(n_classes);
    // Relies on image_ids naming an id once per slice, since a repeat would add the image twice.
    // Memory grows with the non-empty slices: 20 of them at 1,000 classes need 21 matrices with
    // overall, about 168 MB.
    for (std::int64_t id : partition.slices[s].image_ids) sums.membership[id].push_back(static_cast<std::uint32_t>(s));
  }
  // Frees the id lists before counting starts. The rows and the membership map already hold what
  // is needed from them.
  partition = Partition{};

  TOLMARK_ASSIGN_OR_RETURN(std::unique_ptr<ThreadPool> pool, build_call_pool(workers));
  TOLMARK_RETURN_IF_ERROR(
      for_each_pair_batch(pairs, remap, max_batch_pairs(n_classes), [&](std::vector<IngestedPair>& batch) -> PyStatus {
        std::optional<SemanticError> failed;
        // Runs with the interpreter lock released, so it must not touch Python objects; a failure
        // is carried out through failed. The batch is cleared only after count_into, which reads
        // its pixels through views.
        auto native = [&] {
          failed = count_into(pool.get(), batch, ignore, parity, sums, scratch);
          batch.clear();
        };
        TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
        // Building the Python exception needs the lock, hence after run_unlocked. Returning an
        // error here also ends the loop over the batches.
        if (failed) return PyStatus(err(semantic_error_to_pyerr(*failed)));
        return PyStatus(Unit{});
      }));
  // Warns once for the whole data set, not per batch or slice. It needs the lock and must come
  // before sums.overall is moved from below; its own error fails the call.
  TOLMARK_RETURN_IF_ERROR(warn_skipped_pixels(sums.overall.skipped, n_classes));
  auto native = [&] {
    // Counting is over, so the pool goes before the summaries are computed, and it is destroyed
    // with the lock released.
    pool.reset();
    for (std::size_t s = 0; s < sums.slices.size(); ++s) {
      if (!sums.slices[s]) continue;
      // The matrix is moved into the summary, which dies at the end of the iteration, so slice
      // matrices are given up one by one. The filter and groups apply to slices and overall alike.
      const SemanticSummary m = summarize_confusion(std::move(*sums.slices[s]), parity, filter, groups);
      sums.slices[s].reset();
      // The order must match the column names of kSlices in tables.cpp, since the values are
      // stored by position only.
      report.slices[s].metrics = {m.miou, m.fwiou, m.pixel_accuracy, m.mean_accuracy};
    }
    report.overall = summarize_confusion(std::move(sums.overall), parity, filter, groups);
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  return report;
}

PyResult<PyRef> partitioned_impl(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPartitioned, fa));
  TOLMARK_ASSIGN_OR_RETURN(PyPartitionedSemanticReport report, partitioned(b));
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject * cls, PyPartitionedSemanticReport::type_object());
  return make_instance(cls, std::move(report));
}

const PyPartitionedSemanticReport& report_of(PyObject* self) { return value_of<PyPartitionedSemanticReport>(self); }

// create_object takes its argument by value, so the summary is copied, matrix included, and the
// report stays unchanged.
PyResult<PyRef> get_overall(PyObject* self) { return PySemanticSummary::create_object(report_of(self).overall); }
PyResult<PyRef> get_n_images(PyObject* self) { return new_uint(report_of(self).overall_n_images); }
PyResult<PyRef> get_n_detections(PyObject*) { return new_uint(0); }
PyResult<PyRef> get_n_slices(PyObject* self) { return new_uint(report_of(self).slices.size()); }

PyResult<PyRef> report_repr(PyObject* self) {
  const PyPartitionedSemanticReport& r = report_of(self);
  return new_str("PartitionedSemanticReport(overall_n_images=" + std::to_string(r.overall_n_images) +
                 ", n_slices=" + std::to_string(r.slices.size()) + ")");
}

PyResult<PyRef> slices_capsule(PyObject* self) { return semantic_slices_object(report_of(self).slices); }

}  // namespace

PyResult<PyTypeObject*> PyPartitionedSemanticReport::type_object() {
  // The function-local static is initialized once, on first use, and later calls get the type from
  // the same cell.
  static TypeCell cell([] {
    ClassDef d;
    d.name = "PartitionedSemanticReport";
    d.doc =
        "Result of a sliced semantic evaluation: the `overall` summary, equal to the unsliced one, and one\n"
        "row per `(axis, value)` slice with its image count, mIoU, fwIoU, pixel and mean accuracy.";
    d.basicsize = sizeof(Instance<PyPartitionedSemanticReport>);
    d.dealloc = &dealloc_instance<PyPartitionedSemanticReport>;
    d.methods = {noargs_method<&slices_capsule>(
        "slices_capsule", "slices_capsule($self)\n--\n\nArrow `RecordBatch` of per-slice rows. Built fresh per call.")};
    d.getters = {getter_def("overall", &get_overall, "A new `SemanticSummary` of the whole dataset."),
                 getter_def("overall_n_images", &get_n_images, "Ground-truth image count behind `overall`."),
                 getter_def("overall_n_detections", &get_n_detections, "Always 0: semantic maps have no detections."),
                 getter_def("n_slices", &get_n_slices, "Number of slices, empty ones included.")};
    d.repr = &repr_entry<&report_repr>;
    return d;
  });
  return cell.get();
}

namespace semantic_functions {

// The text up to the "--" line is what Python shows as the signature, so it must agree with kNames
// and its counts: five parameters before the star, seven after it.
PyMethodDef evaluate_semantic_partitioned = fastcall_method<&partitioned_impl>(
    "evaluate_semantic_partitioned",
    "evaluate_semantic_partitioned(gt_label_maps, dt_label_maps, n_classes, parity_mode, manifest, *, "
    "ignore_label=None, label_remap=None, class_filter=None, class_grouping=None, cross_axes=None, "
    "key_kind=\"image_id\", num_threads=None)\n--\n\n"
    "Semantic metrics once for the whole dataset and once per `(axis, value)` slice of `manifest`, each\n"
    "image counted once. `overall` equals `evaluate_semantic_from_arrays` over the same inputs.\n\n"
    TOLMARK_SEMANTIC_PARITY_DOC);

}  // namespace semantic_functions

}  // namespace tolmark::ffi
