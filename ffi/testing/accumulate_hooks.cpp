// Test hooks for accumulation and summaries: cells and tensors come in as
// Python buffers (NumPy arrays), results go back as bytes plus shapes.
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/summarize/summarize.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

// Holds one Py_buffer for as long as its memory is read. The exporter keeps the array's memory in
// place until PyBuffer_Release, so a span taken from as() is valid no longer than this object.
// HookCells keeps these behind unique_ptr: the view's own fields can point into the struct, so it
// must not move, and a copy would release the same view twice.
struct Buffer {
  Py_buffer view{};
  // Set once PyObject_GetBuffer has succeeded, so that the destructor does not release a view that
  // was never filled.
  bool held = false;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
  bool get(PyObject* o) {
    // C-contiguous is required because as() reads the memory as one flat run from buf; a strided
    // or transposed array fails here with a Python exception set.
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
    held = true;
    return true;
  }
  template <class T>
  std::span<const T> as() const {
    // len counts bytes, so the element count is len / sizeof(T): 24 bytes read as double give 3
    // elements. The buffer's format is not compared with T, so the caller must hand in arrays of
    // the matching element type.
    return {static_cast<const T*>(view.buf), static_cast<std::size_t>(view.len) / sizeof(T)};
  }
};

// Replaces out with the sequence's values. On false a Python exception is set and out may hold the
// items converted before the failure, so callers return nullptr at once.
bool read_doubles(PyObject* seq, std::vector<double>& out) {
  // PySequence_Fast gives back the list or tuple itself, or a new list made from another iterable.
  // The items read below are borrowed from it, so owned_fast must live through the loop.
  PyRef owned_fast = PyRef::steal(PySequence_Fast(seq, "expected a sequence of floats"));
  PyObject* fast = owned_fast.get();
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast, i));
    // PyFloat_AsDouble reports failure as -1.0, which is also a legal value; the pending exception
    // tells the two apart.
    if (v == -1.0 && PyErr_Occurred()) {
      return false;
    }
    out.push_back(v);
  }
  return true;
}

// Same scheme as read_doubles for unsigned sizes. A negative or too large int makes
// PyLong_AsSize_t raise OverflowError, and a float raises TypeError, so neither is silently
// converted.
bool read_sizes(PyObject* seq, std::vector<std::size_t>& out) {
  PyRef owned_fast = PyRef::steal(PySequence_Fast(seq, "expected a sequence of ints"));
  PyObject* fast = owned_fast.get();
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::size_t v = PyLong_AsSize_t(PySequence_Fast_GET_ITEM(fast, i));
    // The failure value is the largest size_t, which a caller could also pass on purpose, hence
    // the second test.
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
      return false;
    }
    out.push_back(v);
  }
  return true;
}

// Turns a core error into a pending ValueError and returns nullptr, so a hook can return the
// call's result directly. It needs the interpreter lock, which is why the hooks call it after
// Py_END_ALLOW_THREADS.
PyObject* error_out(const EvalError& e) {
  PyErr_SetString(PyExc_ValueError, e.text().c_str());
  return nullptr;
}

// Returns a new (bytes, shape) pair. The bytes are a copy of the doubles in native byte order, so
// the tensor may be destroyed afterwards; a shape of (2, 3) goes with 6 * 8 = 48 bytes.
PyObject* tensor_out(const F64Tensor& t) {
  PyObject* shape = PyTuple_New(static_cast<Py_ssize_t>(t.shape.size()));
  for (std::size_t i = 0; i < t.shape.size(); ++i)
    PyTuple_SET_ITEM(shape, static_cast<Py_ssize_t>(i), PyLong_FromSize_t(t.shape[i]));
  PyObject* data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(t.data.data()),
                                             static_cast<Py_ssize_t>(t.data.size() * sizeof(double)));
  // "N" passes ownership of both new objects to the tuple; "O" would add a reference and leak
  // them.
  return Py_BuildValue("(NN)", data, shape);
}

// Owned form of the cells handed in from Python.
struct HookCells {
  // Four buffers for each cell that is not None; they pin the memory that the flag matrices in
  // views point to, so both must be kept together.
  std::vector<std::unique_ptr<Buffer>> buffers;
  // One entry per input item in input order, with nullopt for None.
  std::vector<std::optional<CellView>> views;
};

// cells: list of None or (dt_scores f64[D], gt_ignore u8[G], dt_matched u8[T*D],
// dt_ignore u8[T*D], rows T, ignore_rows T'); the last two allow shape faults.
bool read_cells(PyObject* list, HookCells& hc) {
  PyRef owned_fast = PyRef::steal(PySequence_Fast(list, "cells must be a sequence"));
  PyObject* fast = owned_fast.get();
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  hc.views.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    if (item == Py_None) {
      // None still takes up a slot, because a cell is found by its position in the list.
      hc.views.emplace_back(std::nullopt);
      continue;
    }
    PyObject *sc, *gi, *dm, *di;
    Py_ssize_t rows, irows;
    // The four objects are borrowed from the tuple; the buffers taken below hold their own
    // references to the exporters.
    if (!PyArg_ParseTuple(item, "OOOOnn", &sc, &gi, &dm, &di, &rows, &irows)) {
      return false;
    }
    Buffer* b[4];
    PyObject* objs[4] = {sc, gi, dm, di};
    for (int j = 0; j < 4; ++j) {
      // The Buffer joins hc before get() runs, so a failure on the third array still leaves the
      // first two owned and released. The raw pointer in b stays valid when the vector grows,
      // since only the unique_ptr moves.
      hc.buffers.push_back(std::make_unique<Buffer>());
      b[j] = hc.buffers.back().get();
      if (!b[j]->get(objs[j])) {
        return false;
      }
    }
    CellView v;
    v.dt_scores = b[0]->as<double>();
    // Ground truths reach the cell as a count of zero flags: gt_ignore of 0, 1, 0 adds 2.
    for (auto g : b[1]->as<std::uint8_t>()) v.gt_not_ignored += g == 0;
    auto m = b[2]->as<std::uint8_t>();
    auto ig = b[3]->as<std::uint8_t>();
    const std::size_t r = static_cast<std::size_t>(rows), ir = static_cast<std::size_t>(irows);
    // The column count comes from the buffer length and the stated rows, not from the number of
    // scores: 30 flags with 10 rows give 3 columns. Zero rows give zero columns, which avoids a
    // division by zero.
    const std::size_t mc = r == 0 ? 0 : m.size() / r, ic = ir == 0 ? 0 : ig.size() / ir;
    // Row-major layout: a step of mc flags leads to the next threshold and a step of 1 to the next
    // detection. The view borrows m's memory.
    v.dt_matched = FlagMatrixView{m.data(), r, mc, static_cast<std::ptrdiff_t>(mc), 1};
    v.dt_ignore = FlagMatrixView{ig.data(), ir, ic, static_cast<std::ptrdiff_t>(ic), 1};
    hc.views.emplace_back(v);
  }
  return true;
}

// accumulate(cells, n_iou, recall_thresholds, max_dets, K, A, I, n_threads)
// -> ((precision bytes, shape), (recall ...), (scores ...)).
PyObject* accumulate_hook(PyObject*, PyObject* args) {
  PyObject *cells_obj, *rec_obj, *md_obj;
  Py_ssize_t n_iou, K, A, I, n_threads;
  if (!PyArg_ParseTuple(args, "OnOOnnnn", &cells_obj, &n_iou, &rec_obj, &md_obj, &K, &A, &I,
                        &n_threads))
    return nullptr;
  // Declared ahead of src and the result so that the pinned arrays outlive the whole accumulation.
  HookCells hc;
  std::vector<double> recs;
  std::vector<std::size_t> ladder;
  if (!read_cells(cells_obj, hc) || !read_doubles(rec_obj, recs) || !read_sizes(md_obj, ladder))
    return nullptr;
  // The caller gives just the number of IoU thresholds; each gets the placeholder value 0.5, since
  // matching was already done in the cells.
  std::vector<double> ious(static_cast<std::size_t>(n_iou), 0.5);
  DenseCellSource src(hc.views, static_cast<std::size_t>(A), static_cast<std::size_t>(I));
  AccumulateParams p{ious, recs, ladder, static_cast<std::size_t>(K), static_cast<std::size_t>(A),
                     static_cast<std::size_t>(I)};
  // Sits outside the block that Py_BEGIN_ALLOW_THREADS opens, so the result is still in scope
  // after the lock is taken back.
  std::optional<Result<Accumulated, EvalError>> res;
  // The interpreter lock is released from here on, so nothing up to Py_END_ALLOW_THREADS may touch
  // Python objects. The cells' memory stays readable because hc holds the buffers.
  Py_BEGIN_ALLOW_THREADS;
  // Zero or a negative count runs on the calling thread with no pool; 1 goes through a pool of one
  // thread, so both paths can be tested.
  if (n_threads <= 0) {
    res.emplace(accumulate(src, p));
  } else {
    ThreadPool pool(static_cast<std::size_t>(n_threads),
                    [](std::size_t i) { return "tm-acc-hook-" + std::to_string(i); });
    res.emplace(pool.install([&] { return accumulate(src, p, &pool); }));
  }
  Py_END_ALLOW_THREADS;
  if (!res->ok()) return error_out(res->error());
  const Accumulated& acc = res->value();
  return Py_BuildValue("(NNN)", tensor_out(acc.precision), tensor_out(acc.recall),
                       tensor_out(acc.scores));
}
TOLMARK_TEST_HOOK("accumulate", accumulate_hook, METH_VARARGS);

// Copies the doubles into t, which lets the local Buffer release the array on return.
bool read_tensor(PyObject* data, PyObject* shape, F64Tensor& t) {
  Buffer b;
  if (!b.get(data) || !read_sizes(shape, t.shape)) return false;
  auto s = b.as<double>();
  t.data.assign(s.begin(), s.end());
  return true;
}

bool parse_request(PyObject* item, StatRequest& r) {
  // (metric "ap"/"ar", iou None|float, md_kind, md_n, area_label, area_index,
  //  cat_kind, cat_arg)
  const char *metric, *md_kind, *label, *cat_kind;
  PyObject *iou, *cat_arg;
  Py_ssize_t md_n, area_index;
  if (!PyArg_ParseTuple(item, "sOsnsnsO", &metric, &iou, &md_kind, &md_n, &label, &area_index,
                        &cat_kind, &cat_arg))
    return false;
  // Any metric string other than "ap" selects Ar.
  r.metric = std::string(metric) == "ap" ? StatMetric::Ap : StatMetric::Ar;
  if (iou == Py_None) {
    r.iou = IouSelector::all();
  } else {
    double x = PyFloat_AsDouble(iou);
    if (x == -1.0 && PyErr_Occurred()) return false;
    r.iou = IouSelector::single(x);
  }
  const std::string mk = md_kind;
  // Converted for every selector kind, though "last" does not use it.
  const auto n = static_cast<std::size_t>(md_n);
  if (mk == "last") r.max_dets = MaxDetsSelector::last();
  else if (mk == "value") r.max_dets = MaxDetsSelector::by_value(n);
  else if (mk == "index") r.max_dets = MaxDetsSelector::by_index(n);
  else if (mk == "value_if_present") r.max_dets = MaxDetsSelector::by_value_if_present(n);
  else {
    PyErr_SetString(PyExc_ValueError, "unknown max_dets selector");
    return false;
  }
  r.area = AreaSelector{label, static_cast<std::size_t>(area_index)};
  const std::string ck = cat_kind;
  if (ck == "all") {
    r.categories = CategoryFilter::all();
  } else if (ck == "frequency") {
    const std::string f = PyUnicode_AsUTF8(cat_arg);
    // Any text other than "r" or "c" selects F.
    r.categories = CategoryFilter::by_frequency(f == "r"   ? LvisFrequency::R
                                                : f == "c" ? LvisFrequency::C
                                                           : LvisFrequency::F);
  } else if (ck == "ids") {
    // The ids pass through read_sizes, so a negative id raises instead of reaching the filter.
    std::vector<std::size_t> ids;
    if (!read_sizes(cat_arg, ids)) return false;
    r.categories = CategoryFilter::by_ids(std::vector<std::int64_t>(ids.begin(), ids.end()));
  } else {
    // Any other cat_kind lands here, and cat_arg is then the grouping's name.
    r.categories = CategoryFilter::by_grouping(PyUnicode_AsUTF8(cat_arg));
  }
  return true;
}

// summarize(precision, p_shape, recall, r_shape, iou_thresholds, max_dets,
//           plan, parity, requests, lvis) -> (values, lines, max_dets shown)
// plan: "detection" (summarize_detection with the given ladder), "plan_detection",
// "plan_keypoints", "keypoints" (the keypoints requests on the given ladder),
// "custom". lvis: None or (category_ids, {id: "r"/"c"/"f"} or None).
PyObject* summarize_hook(PyObject*, PyObject* args) {
  PyObject *pd, *ps, *rd, *rs, *iou_obj, *md_obj, *req_obj, *lvis;
  const char *plan, *parity;
  if (!PyArg_ParseTuple(args, "OOOOOOssOO", &pd, &ps, &rd, &rs, &iou_obj, &md_obj, &plan, &parity,
                        &req_obj, &lvis))
    return nullptr;
  // Precision and recall are filled from the caller's arrays; the scores tensor keeps its default
  // state.
  Accumulated acc;
  std::vector<double> ious;
  std::vector<std::size_t> ladder;
  if (!read_tensor(pd, ps, acc.precision) || !read_tensor(rd, rs, acc.recall) ||
      !read_doubles(iou_obj, ious) || !read_sizes(md_obj, ladder))
    return nullptr;
  // Any parity string other than "strict" means Corrected.
  const ParityMode mode = std::string(parity) == "strict" ? ParityMode::Strict : ParityMode::Corrected;
  std::vector<StatRequest> reqs;
  // None leaves reqs empty, which suits the named plans because they do not read it.
  if (req_obj != Py_None) {
    PyRef owned_fast = PyRef::steal(PySequence_Fast(req_obj, "requests must be a sequence"));
    PyObject* fast = owned_fast.get();
    if (fast == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
      StatRequest r;
      if (!parse_request(PySequence_Fast_GET_ITEM(fast, i), r)) {
        return nullptr;
      }
      reqs.push_back(std::move(r));
    }
  }
  std::vector<std::size_t> cat_ids_u;
  std::vector<std::int64_t> cat_ids;
  std::vector<std::pair<std::int64_t, LvisFrequency>> freq;
  bool has_freq = false;
  if (lvis != Py_None) {
    PyObject *ids_obj, *freq_obj;
    if (!PyArg_ParseTuple(lvis, "OO", &ids_obj, &freq_obj) || !read_sizes(ids_obj, cat_ids_u))
      return nullptr;
    cat_ids.assign(cat_ids_u.begin(), cat_ids_u.end());
    if (freq_obj != Py_None) {
      // Tells an empty dict from None: the empty dict still installs a lookup, which then answers
      // nullopt for each id, while None installs none.
      has_freq = true;
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      // PyDict_Next hands out borrowed references and keeps its place in pos, which must start at
      // 0 and not be changed here.
      while (PyDict_Next(freq_obj, &pos, &key, &value)) {
        const std::string f = PyUnicode_AsUTF8(value);
        freq.emplace_back(PyLong_AsLongLong(key), f == "r"   ? LvisFrequency::R
                                                  : f == "c" ? LvisFrequency::C
                                                             : LvisFrequency::F);
      }
    }
  }
  const std::string pl = plan;
  std::optional<Result<Summary, EvalError>> res;
  // The named plans are tested first, so lvis has an effect just for another plan name. The two
  // plan_ variants and the custom one go through summarize_with_plan, which is not given the
  // ladder directly; custom carries it inside the plan.
  if (pl == "detection") {
    res.emplace(summarize_detection(acc, ious, ladder, mode));
  } else if (pl == "plan_detection") {
    res.emplace(summarize_with_plan(StatPlan::detection(), acc, ious, mode));
  } else if (pl == "plan_keypoints") {
    res.emplace(summarize_with_plan(StatPlan::keypoints(), acc, ious, mode));
  } else if (pl == "keypoints") {
    auto kp = StatRequest::coco_keypoints_default();
    res.emplace(summarize(acc, kp, ious, ladder));
  } else if (lvis != Py_None) {
    LvisSummaryContext ctx;
    ctx.category_ids = cat_ids;
    if (has_freq)
      ctx.frequency = [&freq](std::int64_t id) -> std::optional<LvisFrequency> {
        for (auto& [k, f] : freq)
          if (k == id) return f;
        return std::nullopt;
      };
    res.emplace(summarize_with_lvis(acc, reqs, ious, ladder, ctx));
  } else {
    res.emplace(summarize_with_plan(StatPlan::custom(reqs, ladder), acc, ious, mode));
  }
  if (!res->ok()) return error_out(res->error());
  const Summary& s = res->value();
  auto lines = format_summary_lines(s);
  PyObject* values = PyList_New(static_cast<Py_ssize_t>(s.lines.size()));
  PyObject* texts = PyList_New(static_cast<Py_ssize_t>(s.lines.size()));
  PyObject* caps = PyList_New(static_cast<Py_ssize_t>(s.lines.size()));
  // The three lists run in parallel with s.lines, and texts needs a formatted line at each of its
  // indices. PyList_SET_ITEM takes over each new object.
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    PyList_SET_ITEM(values, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(s.lines[i].value));
    PyList_SET_ITEM(texts, static_cast<Py_ssize_t>(i), PyUnicode_FromString(lines[i].c_str()));
    PyList_SET_ITEM(caps, static_cast<Py_ssize_t>(i), PyLong_FromSize_t(s.lines[i].max_dets));
  }
  return Py_BuildValue("(NNN)", values, texts, caps);
}
TOLMARK_TEST_HOOK("summarize", summarize_hook, METH_VARARGS);

// accumulate_grid_timed(cells, n_iou, recall_thresholds, max_dets, K, A, I,
//                       n_threads, repeats) -> (best seconds, stats, lines):
// copies the cells into an evaluation grid once, then times accumulation of
// the grid plus the strict detection summary (the benchmark's native side).
PyObject* accumulate_grid_timed_hook(PyObject*, PyObject* args) {
  PyObject *cells_obj, *rec_obj, *md_obj;
  Py_ssize_t n_iou, K, A, I, n_threads, repeats;
  if (!PyArg_ParseTuple(args, "OnOOnnnnn", &cells_obj, &n_iou, &rec_obj, &md_obj, &K, &A, &I,
                        &n_threads, &repeats))
    return nullptr;
  std::vector<double> recs;
  std::vector<std::size_t> ladder;
  if (!read_doubles(rec_obj, recs) || !read_sizes(md_obj, ladder)) return nullptr;
  const auto uk = static_cast<std::size_t>(K), ua = static_cast<std::size_t>(A),
             ui = static_cast<std::size_t>(I), ut = static_cast<std::size_t>(n_iou);
  // Outlives the block below, which drops the Python buffers once the grid holds its own copies;
  // the timed loop then reads the grid alone.
  EvalGrid grid;
  {
    HookCells hc;
    if (!read_cells(cells_obj, hc)) return nullptr;
    // The flat order is category, area, image, at k * A * I + a * I + i. With A = 4 and I = 10,
    // cell (1, 2, 3) sits at 40 + 20 + 3 = 63. The length check keeps that index in range.
    if (hc.views.size() != uk * ua * ui) {
      PyErr_SetString(PyExc_ValueError, "cell list length != K * A * I");
      return nullptr;
    }
    EvalGridBuilder b(uk, ua, ui, false, false);
    for (std::size_t k = 0; k < uk; ++k)
      for (std::size_t i = 0; i < ui; ++i) {
        // The cell of area 0 decides for the pair: if it is None, the pair is not added to the
        // grid.
        if (!hc.views[k * ua * ui + i]) continue;
        // Each begun pair is followed by one push_cell per area, in area order.
        b.begin_pair(k, i);
        for (std::size_t a = 0; a < ua; ++a) {
          const auto& v = hc.views[k * ua * ui + a * ui + i];
          // Checked before the copy because the loops below read ut rows from both flag matrices.
          if (!v || v->dt_matched.rows != ut || v->dt_ignore.rows != ut) {
            PyErr_SetString(PyExc_ValueError, "cells of one pair must all be present with T rows");
            return nullptr;
          }
          const std::size_t D = v->dt_scores.size();
          // Only the count of ground truths that are not ignored matters here.
          PerImageEval e(ut, D, v->gt_not_ignored);
          std::copy(v->dt_scores.begin(), v->dt_scores.end(), e.dt_scores().begin());
          for (std::size_t t = 0; t < ut; ++t)
            for (std::size_t j = 0; j < D; ++j) {
              e.dt_matched()[t * D + j] = v->dt_matched.at(t, j);
              e.dt_ignore()[t * D + j] = v->dt_ignore.at(t, j);
            }
          b.push_cell(std::move(e));
        }
      }
    grid = std::move(b).finish();
  }
  std::vector<double> ious(ut, 0.5);
  const auto dflt = default_iou_thresholds();
  // With as many thresholds as the default set, the real default values replace the 0.5
  // placeholders, so that the detection summary can look up its thresholds; another count keeps
  // 0.5 throughout.
  if (ut == dflt.size()) ious.assign(dflt.begin(), dflt.end());
  AccumulateParams p{ious, recs, ladder, uk, ua, ui};
  double best = 1e300;
  std::optional<Result<Summary, EvalError>> sum;
  Py_BEGIN_ALLOW_THREADS;
  // Made before the clock starts, so thread start-up is not timed, and destroyed inside the block,
  // while the interpreter lock is still released.
  std::unique_ptr<ThreadPool> pool;
  if (n_threads > 1)
    pool = std::make_unique<ThreadPool>(static_cast<std::size_t>(n_threads),
                                        [](std::size_t i) { return "tm-bench-" + std::to_string(i); });
  // At least one run takes place even for repeats of 0, so sum is set and best is a measured time.
  for (Py_ssize_t rep = 0; rep < std::max<Py_ssize_t>(repeats, 1); ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    auto acc = pool ? pool->install([&] { return accumulate(grid, p, pool.get()); }) : accumulate(grid, p);
    if (acc.ok()) {
      sum.emplace(summarize_detection(*acc, ious, ladder, ParityMode::Strict));
    } else {
      // Carries the accumulation error into sum, so one check after the loop covers both steps.
      sum.emplace(err(acc.error()));
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Keeps the fastest run, which is least disturbed by other load; the statistics returned are
    // those of the last run.
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  Py_END_ALLOW_THREADS;
  if (!sum->ok()) return error_out(sum->error());
  auto lines = format_summary_lines(sum->value());
  PyObject* stats = PyList_New(static_cast<Py_ssize_t>(lines.size()));
  PyObject* texts = PyList_New(static_cast<Py_ssize_t>(lines.size()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    PyList_SET_ITEM(stats, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(sum->value().lines[i].value));
    PyList_SET_ITEM(texts, static_cast<Py_ssize_t>(i), PyUnicode_FromString(lines[i].c_str()));
  }
  return Py_BuildValue("(dNN)", best, stats, texts);
}
TOLMARK_TEST_HOOK("accumulate_grid_timed", accumulate_grid_timed_hook, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
