// Test hooks for the error analysis: LRP, the TIDE-style decomposition and
// labels, and calibration, on COCO JSON bytes, so that pytest can hold them
// against pycocotools, tidecv and NumPy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/calibration/calibration.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/lrp/drivers.hpp"
#include "core/src/tide/assignment.hpp"
#include "core/src/tide/cross_class.hpp"
#include "core/src/tide/decomposition.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

// Sets a ValueError and returns nullptr for direct use in a return statement.
PyObject* raise(const EvalError& e) {
  PyErr_SetString(PyExc_ValueError, e.text().c_str());
  return nullptr;
}

// Borrows the object's memory without copying, so b must outlive the view. The macros do not check
// the type; the hooks' "S" format has already made sure that b is a bytes object.
std::string_view bytes_of(PyObject* b) {
  return {PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

// Converts the whole sequence and looks for an error once at the end, where a failed item has left
// its exception pending. On false, out has its full length but its values must not be used.
bool doubles(PyObject* seq, std::vector<double>& out) {
  const ffi::PyRef fast = ffi::PyRef::steal(PySequence_Fast(seq, "expected a sequence of floats"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j)
    out[static_cast<std::size_t>(j)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), j));
  return !PyErr_Occurred();
}

// Returns a new reference in both cases, so a caller can hand it to an "N" format.
PyObject* optional_float(const std::optional<double>& v) {
  if (v) return PyFloat_FromDouble(*v);
  Py_RETURN_NONE;
}

// Starts empty; load fills both members together, after both inputs have parsed, so a hook may
// dereference them once load has returned true.
struct Inputs {
  std::optional<Dataset> ds;
  std::optional<CocoDetections> dets;
};

// Ground truth and detections from COCO JSON bytes (detection areas from
// their boxes).
bool load(PyObject* gt, PyObject* dt, Inputs& in) {
  auto ds = Dataset::from_coco_json(bytes_of(gt));
  // The comma operator runs raise for its exception and then returns false.
  if (!ds.ok()) return raise(ds.error()), false;
  auto dets = load_detections_json(bytes_of(dt), DtArea::Bbox);
  if (!dets.ok()) return raise(dets.error()), false;
  in.ds.emplace(std::move(ds).value());
  in.dets.emplace(std::move(dets).value());
  return true;
}

ParityMode parity_of(int strict) { return strict ? ParityMode::Strict : ParityMode::Corrected; }

// lrp_bbox(gt: bytes, dt: bytes, tp_threshold, tau_grid, max_dets, use_cats, strict, threads)
//   -> (per_class [(category_id, olrp, loc, fp, fn, tau)], (olrp, loc, fp, fn, n_empty))
PyObject* lrp_bbox(PyObject*, PyObject* args) {
  // Parses the inputs, runs the LRP computation and turns its result into tuples. The
  // configuration is filled from named locals that stay alive until the computation is done.
  PyObject *gt, *dt, *taus_obj;
  double tp;
  unsigned long long max_dets;
  int use_cats, strict, threads;
  if (!PyArg_ParseTuple(args, "SSdOKppi", &gt, &dt, &tp, &taus_obj, &max_dets, &use_cats, &strict, &threads))
    return nullptr;
  std::vector<double> taus;
  if (!doubles(taus_obj, taus)) return nullptr;
  Inputs in;
  if (!load(gt, dt, in)) return nullptr;
  // The one threshold tp serves both as the list of IoU thresholds and as tp_threshold.
  const std::vector<double> thr = {tp};
  const std::vector<AreaRange> ranges = default_area_ranges();
  LrpConfig c;
  c.tau_grid = taus;
  c.iou_thresholds = thr;
  c.area_ranges = ranges;
  c.tp_threshold = tp;
  c.max_dets_per_image = max_dets;
  c.use_cats = use_cats;
  std::optional<ThreadPool> pool;
  // One thread or fewer leaves the pool empty, and the computation then gets nullptr.
  if (threads > 1) pool.emplace(static_cast<std::size_t>(threads), [](std::size_t i) { return "lrp-" + std::to_string(i); });
  auto r = compute_lrp_bbox(*in.ds, *in.dets, c, parity_of(strict), pool ? &*pool : nullptr);
  if (!r.ok()) return raise(r.error());
  // Each optional_float result is a new reference that "N" hands to the row, so a missing value
  // shows up as None.
  PyObject* rows = new_list_of(r->per_class, [](const ClassLrp& k) {
    return Py_BuildValue("(LNNNNN)", static_cast<long long>(k.category_id), optional_float(k.olrp),
                         optional_float(k.olrp_loc), optional_float(k.olrp_fp), optional_float(k.olrp_fn),
                         optional_float(k.tau));
  });
  return Py_BuildValue("(N(ddddI))", rows, r->olrp, r->loc, r->fp, r->fn, r->n_empty_classes);
}

// Shared by tide_decompose and tide_labels, so equal arguments give both the same configuration.
// Callers keep thr and ranges as locals until their computation has finished.
TideConfig tide_config(const std::vector<double>& thr, const std::vector<AreaRange>& ranges, double t_f, double t_b,
                       unsigned long long max_dets, int use_cats) {
  TideConfig c;
  c.iou_thresholds = thr;
  c.area_ranges = ranges;
  c.t_f = t_f;
  c.t_b = t_b;
  c.max_dets_per_image = max_dets;
  c.use_cats = use_cats;
  return c;
}

// tide_decompose(gt, dt, kind: "bbox"|"segm", t_f, t_b, max_dets, use_cats, strict)
//   -> (baseline_map, {kind name: delta}, delta_all_fp_removed)
PyObject* tide_decompose(PyObject*, PyObject* args) {
  PyObject *gt, *dt;
  const char* kind;
  double t_f, t_b;
  unsigned long long max_dets;
  int use_cats, strict;
  if (!PyArg_ParseTuple(args, "SSsddKpp", &gt, &dt, &kind, &t_f, &t_b, &max_dets, &use_cats, &strict)) return nullptr;
  Inputs in;
  if (!load(gt, dt, in)) return nullptr;
  const std::vector<double> thr(default_iou_thresholds().begin(), default_iou_thresholds().end());
  const std::vector<AreaRange> ranges = default_area_ranges();
  const TideConfig c = tide_config(thr, ranges, t_f, t_b, max_dets, use_cats);
  // Any kind other than "segm" takes the bbox path.
  auto r = std::string_view(kind) == "segm" ? decompose_errors_segm(*in.ds, *in.dets, c, parity_of(strict))
                                            : decompose_errors_bbox(*in.ds, *in.dets, c, parity_of(strict));
  if (!r.ok()) return raise(r.error());
  // Held by a PyRef so that an early return frees the dict; release() at the end passes it to the
  // result tuple.
  ffi::PyRef delta = ffi::PyRef::steal(PyDict_New());
  if (!delta) return nullptr;
  for (const auto& [k, v] : r->delta) {
    // PyDict_SetItemString adds its own reference instead of taking this one, so f has to drop it
    // at the end of each turn.
    const ffi::PyRef f = ffi::PyRef::steal(PyFloat_FromDouble(v));
    if (!f || PyDict_SetItemString(delta.get(), std::string(error_kind_name(k)).c_str(), f.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(dNd)", r->baseline_map, delta.release(), r->delta_all_fp_removed);
}

// Indexed by the integer value of a label's outcome, so the names must stay in the order of that
// enum, and a new outcome needs a name here.
constexpr const char* kOutcomeNames[] = {"tp", "ignore", "cls", "loc", "both", "dupe", "bkg"};

// tide_labels(gt, dt, t_f, t_b, max_dets, use_cats)
//   -> ([(detection index, outcome name, iou_same, iou_cross, target annotation id or None)],
//       [missed annotation id])
PyObject* tide_labels(PyObject*, PyObject* args) {
  PyObject *gt, *dt;
  double t_f, t_b;
  unsigned long long max_dets;
  int use_cats;
  if (!PyArg_ParseTuple(args, "SSddKp", &gt, &dt, &t_f, &t_b, &max_dets, &use_cats)) return nullptr;
  Inputs in;
  if (!load(gt, dt, in)) return nullptr;
  const std::vector<double> thr(default_iou_thresholds().begin(), default_iou_thresholds().end());
  const std::vector<AreaRange> ranges = default_area_ranges();
  const TideConfig c = tide_config(thr, ranges, t_f, t_b, max_dets, use_cats);
  // The overlaps must exist before errors are assigned, and they are computed with the same
  // max_dets that the configuration carries.
  auto ious = cross_class_ious_bbox(*in.ds, *in.dets, max_dets);
  if (!ious.ok()) return raise(ious.error());
  auto a = assign_errors(*in.ds, *in.dets, *ious, c);
  if (!a.ok()) return raise(a.error());
  const auto& anns = in.ds->annotations();
  const auto& dets = in.dets->detections();
  ffi::PyRef labels = ffi::PyRef::steal(PyList_New(0));
  if (!labels) return nullptr;
  // j is the position in the loaded detection list and is reported as such. Detections without a
  // label are left out, so the positions in the output can have gaps.
  for (std::size_t j = 0; j < dets.size(); ++j) {
    const DtLabel* l = a->label(j);
    if (!l) continue;
    ffi::PyRef target = ffi::none_ref();
    if (l->target_gt_local_idx != kNoTarget) {
      // The target is counted within its image and has to be translated: if the image's annotation
      // indices are 4, 9, 12 and the local index is 1, the target is anns[9]. Passing nullopt asks
      // for the list without a category, as a target may belong to another class.
      const auto list = in.ds->ann_indices(dets[j].image_id, std::nullopt);
      target = ffi::PyRef::steal(PyLong_FromLongLong(anns[list[l->target_gt_local_idx]].id));
      if (!target) return nullptr;
    }
    // release() hands target to the tuple through "N"; without a target, that is the None set
    // above.
    if (!append_new(labels.get(), Py_BuildValue("(nsddN)", static_cast<Py_ssize_t>(j),
                                                kOutcomeNames[static_cast<int>(l->outcome)], l->iou_same,
                                                l->iou_cross, target.release())))
      return nullptr;
  }
  // Here m.second already indexes the whole annotation list, so the per-image step used for
  // targets is not needed.
  PyObject* missed = new_list_of(a->missed, [&](const auto& m) { return PyLong_FromLongLong(anns[m.second].id); });
  return Py_BuildValue("(NN)", labels.release(), missed);
}

PyObject* f64_list(const std::vector<double>& v) { return new_list_of(v, PyFloat_FromDouble); }

// calibrate_samples(scores, is_tp, n_bins, binning: "quantile"|"equal_width", min_score)
//   -> (score_lo, score_hi, mean_score, accuracy, counts, ci_lo, ci_hi, ece, mce, n_detections, effective_n_bins)
// over one cell of one threshold holding the samples in the given order.
PyObject* calibrate_samples(PyObject*, PyObject* args) {
  PyObject *scores_obj, *tp_obj;
  unsigned long long n_bins;
  const char* binning;
  double min_score;
  if (!PyArg_ParseTuple(args, "OOKsd", &scores_obj, &tp_obj, &n_bins, &binning, &min_score)) return nullptr;
  std::vector<double> scores, tp;
  if (!doubles(scores_obj, scores) || !doubles(tp_obj, tp)) return nullptr;
  // Checked first because the copy loop indexes both vectors by the same d.
  if (scores.size() != tp.size()) {
    PyErr_SetString(PyExc_ValueError, "scores and is_tp differ in length");
    return nullptr;
  }
  std::vector<std::optional<PerImageEval>> slots(1);
  // One threshold, one detection per sample and no ground truths; the single slot matches the 1, 1
  // passed to calibrate.
  slots[0].emplace(1, scores.size(), 0);
  for (std::size_t d = 0; d < scores.size(); ++d) {
    slots[0]->dt_scores()[d] = scores[d];
    // is_tp was read as doubles, so True arrives as 1.0; any nonzero value counts as a match.
    slots[0]->dt_matched()[d] = tp[d] != 0.0;
  }
  CalibrationConfig c;
  c.n_bins = n_bins;
  c.min_score = min_score;
  // Any binning other than "equal_width" means Quantile.
  c.binning = std::string_view(binning) == "equal_width" ? CalibrationBinning::EqualWidth : CalibrationBinning::Quantile;
  auto r = calibrate(slots, 1, 1, c);
  if (!r.ok()) return raise(r.error());
  // Takes the first size() entries of count, so the list has one number per bin even if the
  // storage is longer.
  PyObject* counts = new_list_of(std::span(r->bins.count).first(r->bins.size()),
                                 [](auto n) { return PyLong_FromUnsignedLongLong(n); });
  // The seven "N" items are new lists that the tuple takes over; the two sizes are widened because
  // "K" reads an unsigned long long from the argument list.
  return Py_BuildValue("(NNNNNNNddKK)", f64_list(r->bins.score_lo), f64_list(r->bins.score_hi),
                       f64_list(r->bins.mean_score), f64_list(r->bins.accuracy), counts, f64_list(r->bins.ci_lo),
                       f64_list(r->bins.ci_hi), r->ece, r->mce, static_cast<unsigned long long>(r->n_detections),
                       static_cast<unsigned long long>(r->effective_n_bins));
}

TOLMARK_TEST_HOOK("lrp_bbox", lrp_bbox, METH_VARARGS);
TOLMARK_TEST_HOOK("tide_decompose", tide_decompose, METH_VARARGS);
TOLMARK_TEST_HOOK("tide_labels", tide_labels, METH_VARARGS);
TOLMARK_TEST_HOOK("calibrate_samples", calibrate_samples, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
