// Test hooks for the panoptic core: evaluate label maps given as NumPy
// arrays with their segment lists (through the per-image drivers, single
// streaming updates, streaming batches or per-rank partial blobs and their
// merge) and decode PNG label maps, so that pytest can compare the results
// with torchmetrics and a NumPy reference.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/pool.hpp"
#include "ffi/testing/hooks.hpp"
#include "panoptic/src/decode.hpp"
#include "panoptic/src/drivers.hpp"
#include "panoptic/src/partial.hpp"
#include "panoptic/src/streaming.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

using namespace tolmark::panoptic;

// One image as pytest hands it over, copied out of the Python objects so that it can be used with
// the GIL released. The maps keep sizes of their own, h by w for gt_map and dh by dw for dt_map,
// because nothing in these hooks compares them: a pair of different shapes goes on to the core as
// it is.
struct ImageIn {
  std::int64_t id = 0;
  std::uint32_t h = 0, w = 0, dh = 0, dw = 0;
  std::vector<std::uint32_t> gt_map, dt_map;
  std::vector<SegmentInfo> gt_segs, dt_segs;
};

// A uint32 label map must be 2-D and in this machine's byte order: the
// bytes are taken as they are, so a big-endian array would read as other ids.
bool native_u32_format(const char* f) {
  // A missing format means unsigned bytes in the buffer protocol, so it cannot be a label map.
  if (f == nullptr) return false;
  std::string_view s(f);
  // A byte-order mark is dropped only if it means this machine's order. On a little-endian host
  // "<I" becomes "I" and passes, while ">I" keeps its mark and fails the comparison below.
  if (!s.empty() && (s[0] == '@' || s[0] == '=' ||
                     (s[0] == '<' && std::endian::native == std::endian::little) ||
                     (s[0] == '>' && std::endian::native == std::endian::big)))
    s.remove_prefix(1);
  // An "L" passes only where unsigned long has 4 bytes, as on Windows.
  return s == "I" || (s == "L" && sizeof(unsigned long) == 4);
}

// Copies the array into `out` and takes h and w from its shape. On false a Python exception is
// set, and the callers rely on that to tell failure from success.
bool label_map(PyObject* obj, std::vector<std::uint32_t>& out, std::uint32_t& h, std::uint32_t& w) {
  Py_buffer view;
  // A strided view such as a[:, ::2] is refused here with Python's own exception, which is what
  // lets one memcpy take the whole map. Nothing was acquired in that case, so there is nothing to
  // release.
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
  const bool ok = view.ndim == 2 && view.itemsize == 4 && native_u32_format(view.format);
  if (!ok) {
    // The view has to be released on this path too, or the exporting array would stay locked
    // against resizing.
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_ValueError, "label map must be a 2-D C-contiguous native-byte-order uint32 array");
    return false;
  }
  h = static_cast<std::uint32_t>(view.shape[0]);
  w = static_cast<std::uint32_t>(view.shape[1]);
  // view.len counts bytes: a 2 x 3 map has 24 of them and gives 6 labels.
  out.resize(static_cast<std::size_t>(view.len) / 4);
  // An empty map, say 0 x 5, may leave out.data() null, which memcpy must not be given even for
  // zero bytes.
  if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * 4);
  PyBuffer_Release(&view);
  return true;
}

// [(id, category, iscrowd, area), ...]; iscrowd and area may be left out.
bool segments(PyObject* seq, std::vector<SegmentInfo>& out) {
  // The items read below are borrowed from `fast`, so it has to live as long as the loop.
  const PyRef fast = PyRef::steal(PySequence_Fast(seq, "segments must be a sequence"));
  if (!fast) return false;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast.get()); ++k) {
    PyObject* t = PySequence_Fast_GET_ITEM(fast.get(), k);
    const Py_ssize_t n = PySequence_Size(t);
    // PySequence_Size gives -1 for an object without a length, so this test catches that case as
    // well and puts the clearer ValueError in place of the first exception.
    if (n < 2) {
      PyErr_SetString(PyExc_ValueError, "a segment is (id, category[, iscrowd[, area]])");
      return false;
    }
    SegmentInfo s;
    // A missing item gives 0 and a failed conversion -1, both with the exception left set. Neither
    // is tested here: the PyErr_Occurred at the end of the function turns the whole list down.
    auto field = [&](Py_ssize_t i) {
      const PyRef v = PyRef::steal(PySequence_GetItem(t, i));
      return v ? PyLong_AsLongLong(v.get()) : 0LL;
    };
    s.id = static_cast<std::uint32_t>(field(0));
    s.category_id = field(1);
    // Fields left out count as zero: (5, 1) is no crowd and has area 0, (5, 1, 1) is a crowd with
    // area 0.
    s.iscrowd = n > 2 && field(2) != 0;
    s.area = n > 3 ? static_cast<std::uint64_t>(field(3)) : 0;
    out.push_back(s);
  }
  return !PyErr_Occurred();
}

// A failure inside the loop only breaks out of it, and the exception already set decides the
// return value. `out` may then hold the images before the bad one, so a caller must drop it on
// false.
bool images_arg(PyObject* seq, std::vector<ImageIn>& out) {
  const PyRef fast = PyRef::steal(PySequence_Fast(seq, "images must be a sequence"));
  if (!fast) return false;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast.get()); ++k) {
    PyObject* t = PySequence_Fast_GET_ITEM(fast.get(), k);
    PyObject *id, *gm, *gs, *dm, *ds;
    if (!PyArg_ParseTuple(t, "OOOOO", &id, &gm, &gs, &dm, &ds)) break;
    ImageIn im;
    im.id = PyLong_AsLongLong(id);
    // The id needs PyErr_Occurred because -1 is both a legal id and the mark of a failed
    // conversion. The || chain stops at the first failure, so no later reader runs with an
    // exception pending.
    if (PyErr_Occurred() || !label_map(gm, im.gt_map, im.h, im.w) || !label_map(dm, im.dt_map, im.dh, im.dw) ||
        !segments(gs, im.gt_segs) || !segments(ds, im.dt_segs))
      break;
    out.push_back(std::move(im));
  }
  return !PyErr_Occurred();
}

bool categories_arg(PyObject* d, CategoryMap& out) {
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // PyDict_Next finds no entries in an object that is not a dict and sets no exception, so without
  // this test a list would pass as an empty category map.
  if (!PyDict_Check(d)) {
    PyErr_SetString(PyExc_TypeError, "categories must be a dict id -> isthing");
    return false;
  }
  while (PyDict_Next(d, &pos, &k, &v)) out[PyLong_AsLongLong(k)] = PyObject_IsTrue(v) == 1;
  return !PyErr_Occurred();
}

// Returns null so that a hook can end with `return raise(...)`. It sets a Python exception and
// therefore needs the GIL, so the callers use it after Py_END_ALLOW_THREADS.
PyObject* raise(const PanopticError& e) {
  PyErr_SetString(PyExc_ValueError, e.text().c_str());
  return nullptr;
}

// Both helpers return a new reference, None included, because the "N" units in summary_dict take
// ownership of what they are given.
PyObject* opt_float(const std::optional<double>& v) { return v ? PyFloat_FromDouble(*v) : Py_NewRef(Py_None); }
PyObject* opt_int(const std::optional<std::uint64_t>& v) {
  return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
}

// Builds Python objects and so needs the GIL. An entry of per_class is (pq, sq, rq, n_tp, n_fp,
// n_fn, iou_sum) under its category id, one of per_group is (pq, sq, rq, n) under its label; the
// tests read them by position.
PyObject* summary_dict(const PanopticSummary& s) {
  PyRef per = PyRef::steal(PyDict_New());
  if (!per) return nullptr;
  for (const auto& [id, c] : s.per_class) {
    // The counts are cast because "K" takes an unsigned long long from variable arguments, where
    // the compiler converts nothing to fit the format.
    if (!dict_set_new(per.get(), PyLong_FromLongLong(id),
                      Py_BuildValue("(dddKKKd)", c.pq, c.sq, c.rq, (unsigned long long)c.n_tp,
                                    (unsigned long long)c.n_fp, (unsigned long long)c.n_fn, c.iou_sum)))
      return nullptr;
  }
  PyRef groups = PyRef::steal(PyDict_New());
  if (!groups) return nullptr;
  for (const auto& [label, g] : s.per_group) {
    if (!dict_set_new(groups.get(), PyUnicode_FromString(label.c_str()),
                      Py_BuildValue("(dddK)", g.pq, g.sq, g.rq, (unsigned long long)g.n)))
      return nullptr;
  }
  // "N" takes over a reference without adding one, hence the release() of both dicts. The things
  // and stuff values are None where the summary has none, and a helper that failed makes the whole
  // call return null.
  return Py_BuildValue("{s:d,s:d,s:d,s:K,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "pq", s.pq, "sq", s.sq, "rq",
                       s.rq, "n", (unsigned long long)s.n, "pq_things", opt_float(s.pq_things), "sq_things",
                       opt_float(s.sq_things), "rq_things", opt_float(s.rq_things), "n_things",
                       opt_int(s.n_things), "pq_stuff", opt_float(s.pq_stuff), "sq_stuff", opt_float(s.sq_stuff),
                       "rq_stuff", opt_float(s.rq_stuff), "n_stuff", opt_int(s.n_stuff), "per_class",
                       per.release(), "per_group", groups.release());
}

// index lists (list of lists of int) into the image list
bool index_lists(PyObject* obj, std::vector<std::vector<std::size_t>>& out) {
  const PyRef fast = PyRef::steal(PySequence_Fast(obj, "expected a list of index lists"));
  if (!fast) return false;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast.get()); ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), k);
    const PyRef inner = PyRef::steal(PySequence_Fast(item, "expected a list of indices"));
    if (!inner) break;
    std::vector<std::size_t> v;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(inner.get()); ++j)
      v.push_back(PyLong_AsSize_t(PySequence_Fast_GET_ITEM(inner.get(), j)));
    out.push_back(std::move(v));
  }
  // The inner loop does not stop at a bad index. A negative one, for example, pushes a stray value
  // and leaves an exception set, which turns the result to false here.
  return !PyErr_Occurred();
}

// The images are keyed by id, so a plan, which counts positions in the caller's list, finds its
// images through `order`.
struct Built {
  PanopticGroundTruth gt;
  ImageMap dt;
  std::vector<std::int64_t> order;  // the given image order
};

// Moves the maps and segments out of `in`, so the list is spent after one call. No Python object
// is touched, which lets the hooks run this without the GIL. The first image that is refused ends
// the build with its error.
Result<Built, PanopticError> build_images(std::vector<ImageIn>& in, CategoryMap cats) {
  Built b;
  b.gt.categories = std::move(cats);
  for (ImageIn& im : in) {
    TOLMARK_ASSIGN_OR_RETURN(PanopticImage g, PanopticImage::from_label_map(im.id, im.h, im.w, std::move(im.gt_map),
                                                                std::move(im.gt_segs), "gt"));
    TOLMARK_ASSIGN_OR_RETURN(PanopticImage d, 
        PanopticImage::from_label_map(im.id, im.dh, im.dw, std::move(im.dt_map), std::move(im.dt_segs), "dt"));
    // Only the dt image is recomputed; the gt image stays as from_label_map returned it.
    recompute_segment_areas(d);
    // With a repeated id the last image wins, yet `order` still gets both entries: two images with
    // id 7 leave the second one in the map and order {7, 7}.
    b.gt.images.insert_or_assign(im.id, std::move(g));
    b.dt.insert_or_assign(im.id, std::move(d));
    b.order.push_back(im.id);
  }
  return b;
}

// panoptic_eval(images, categories, parity="strict", things_stuff_split=True,
//               boundary=False, dilation_ratio=0.02, threshold=None,
//               num_threads=0, mode="driver", plan=None, retain=False)
// mode: "driver" (evaluate_and_summarize), "updates" (one streaming update
// per image in list order), "batches" (plan: index lists, one batch each),
// "partials" (plan: index lists, one rank each; blobs merged in plan order).
PyObject* panoptic_eval(PyObject*, PyObject* args, PyObject* kwargs) {
  // The names, the format string and the pointers must keep the same order. After the "|" the
  // units s p p d O n s O p O stand for parity up to class_groups.
  static const char* kw[] = {"images", "categories", "parity", "things_stuff_split", "boundary",
                             "dilation_ratio", "threshold", "num_threads", "mode", "plan", "retain",
                             "class_groups", nullptr};
  PyObject *images_obj, *cats_obj, *threshold_obj = Py_None, *plan_obj = Py_None, *groups_obj = Py_None;
  const char* parity_s = "strict";
  const char* mode_s = "driver";
  int split = 1, boundary = 0, retain = 0;
  double ratio = 0.02;
  Py_ssize_t threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|sppdOnsOpO", const_cast<char**>(kw), &images_obj, &cats_obj,
                                   &parity_s, &split, &boundary, &ratio, &threshold_obj, &threads, &mode_s,
                                   &plan_obj, &retain, &groups_obj))
    return nullptr;
  std::vector<ImageIn> in;
  CategoryMap cats;
  if (!images_arg(images_obj, in) || !categories_arg(cats_obj, cats)) return nullptr;
  // Only the exact string "corrected" selects that mode; other strings mean strict.
  const ParityMode parity = std::string_view(parity_s) == "corrected" ? ParityMode::Corrected : ParityMode::Strict;
  const std::string mode = mode_s;
  std::vector<std::vector<std::size_t>> plan;
  if (plan_obj != Py_None && !index_lists(plan_obj, plan)) return nullptr;
  // These options reach the driver mode alone. The streaming modes take boundary and ratio as
  // separate arguments and never see threshold or class_groups, while retain has an effect only on
  // them.
  PanopticEvalOptions opts;
  opts.boundary = boundary;
  opts.dilation_ratio = ratio;
  if (threshold_obj != Py_None) {
    opts.pq_iou_threshold = PyFloat_AsDouble(threshold_obj);
    if (PyErr_Occurred()) return nullptr;
  }
  // None leaves class_grouping as the options start out, whereas an empty dict sets it to an empty
  // list of groups.
  if (groups_obj != Py_None) {
    std::vector<PanopticClassGroup> groups;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(groups_obj, &pos, &k, &v)) {
      PanopticClassGroup g;
      g.label = PyUnicode_AsUTF8(k);
      const PyRef fast = PyRef::steal(PySequence_Fast(v, "group ids"));
      if (!fast) return nullptr;
      for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(fast.get()); ++j)
        g.category_ids.push_back(static_cast<std::uint32_t>(PyLong_AsLong(PySequence_Fast_GET_ITEM(fast.get(), j))));
      groups.push_back(std::move(g));
    }
    opts.summary.class_grouping = std::move(groups);
  }

  // Declared ahead of the block because Py_BEGIN_ALLOW_THREADS opens a scope of its own: what is
  // declared inside is gone when the result is read.
  std::optional<Result<PanopticSummary, PanopticError>> out;
  Py_BEGIN_ALLOW_THREADS;
  // The work sits in a lambda so that its early returns leave only the lambda. A return straight
  // from the hook would skip Py_END_ALLOW_THREADS, and the thread would go back to Python without
  // the GIL.
  out.emplace([&]() -> Result<PanopticSummary, PanopticError> {
    TOLMARK_ASSIGN_OR_RETURN(Built b, build_images(in, cats));
    std::optional<ThreadPool> pool;
    // With 0 or 1 threads no pool is made and p stays null. The pool is declared after b, so it is
    // destroyed before the images its workers read.
    if (threads >= 2) pool.emplace(static_cast<std::size_t>(threads), [](std::size_t i) { return "pan-hook-" + std::to_string(i); });
    ThreadPool* p = pool ? &*pool : nullptr;
    if (mode == "driver") return evaluate_and_summarize(b.gt, b.dt, parity, split, opts, p);
    // Makes an evaluator with the call's settings. The partials mode needs a new one for each
    // rank, since to_partial uses it up.
    auto fresh = [&]() -> Result<StreamingPanopticEvaluator, PanopticError> {
      StreamingPanopticEvaluator e(b.gt.categories, parity, split, retain);
      if (boundary) return StreamingPanopticEvaluator::with_boundary(std::move(e), ratio);
      return e;
    };
    if (mode == "updates") {
      TOLMARK_ASSIGN_OR_RETURN(StreamingPanopticEvaluator e, fresh());
      for (std::int64_t id : b.order) TOLMARK_RETURN_IF_ERROR(e.update(id, b.gt.images.at(id), b.dt.at(id)));
      return StreamingPanopticEvaluator::finalize(std::move(e));
    }
    // Turns a plan entry into stream items. The numbers are positions, not ids: with image ids 10,
    // 20 and 30, the entry [0, 2] gives the items of 10 and 30.
    auto items = [&](const std::vector<std::size_t>& idx) {
      std::vector<StreamItem> v;
      for (std::size_t i : idx) {
        const std::int64_t id = b.order.at(i);
        v.push_back(StreamItem{id, b.gt.images.at(id), b.dt.at(id)});
      }
      return v;
    };
    if (mode == "batches") {
      TOLMARK_ASSIGN_OR_RETURN(StreamingPanopticEvaluator e, fresh());
      // One evaluator sees the batches in turn, so the summary covers the whole plan.
      for (const auto& idx : plan) TOLMARK_RETURN_IF_ERROR(e.evaluate_images_parallel(items(idx), p));
      return StreamingPanopticEvaluator::finalize(std::move(e));
    }
    std::vector<std::vector<std::uint8_t>> blobs;
    // Reached by the modes not handled above. The place in the plan is the rank id, so the plan
    // [[0, 2], [1]] makes blobs of rank 0 and rank 1.
    for (std::size_t r = 0; r < plan.size(); ++r) {
      TOLMARK_ASSIGN_OR_RETURN(StreamingPanopticEvaluator e, fresh());
      TOLMARK_ASSIGN_OR_RETURN(e, StreamingPanopticEvaluator::with_rank(std::move(e), static_cast<std::uint32_t>(r)));
      TOLMARK_RETURN_IF_ERROR(e.evaluate_images_parallel(items(plan[r]), p));
      TOLMARK_ASSIGN_OR_RETURN(auto item, StreamingPanopticEvaluator::to_partial(std::move(e)));
      blobs.push_back(std::move(item));
    }
    // The merge gets the same parity, split, retain, boundary and ratio the ranks were made with.
    TOLMARK_ASSIGN_OR_RETURN(StreamingPanopticEvaluator m, 
        merge_panoptic_partials_core(b.gt.categories, parity, split, retain, boundary, blobs, ratio));
    return StreamingPanopticEvaluator::finalize(std::move(m));
  }());
  Py_END_ALLOW_THREADS;
  if (!out->ok()) return raise(out->error());
  return summary_dict(out->value());
}
TOLMARK_TEST_HOOK("panoptic_eval", panoptic_eval, METH_VARARGS | METH_KEYWORDS);

// panoptic_decode_png(image_id, png_bytes, segments, side) ->
// (height, width, label map bytes (uint32), {id: area})
PyObject* panoptic_decode_png(PyObject*, PyObject* args) {
  long long id;
  Py_buffer png;
  PyObject* segs_obj;
  const char* side;
  if (!PyArg_ParseTuple(args, "Ly*Os", &id, &png, &segs_obj, &side)) return nullptr;
  std::vector<SegmentInfo> segs;
  // From here on png is held, so this early exit has to release it as well.
  if (!segments(segs_obj, segs)) {
    PyBuffer_Release(&png);
    return nullptr;
  }
  std::optional<Result<PanopticImage, PanopticError>> r;
  Py_BEGIN_ALLOW_THREADS;
  // The span points into the caller's bytes, which the held buffer keeps in place while other
  // Python threads run. It can be released only after the GIL is back.
  r.emplace(decode_panoptic_png(id, std::span(static_cast<const std::uint8_t*>(png.buf), png.len), segs, side));
  Py_END_ALLOW_THREADS;
  PyBuffer_Release(&png);
  if (!r->ok()) return raise(r->error());
  const PanopticImage& img = r->value();
  PyRef areas = PyRef::steal(PyDict_New());
  if (!areas) return nullptr;
  for (std::uint32_t s : img.ids()) {
    if (!dict_set_new(areas.get(), PyLong_FromUnsignedLong(s), PyLong_FromUnsignedLongLong(img.find(s)->area)))
      return nullptr;
  }
  // "y#" copies the labels into a new bytes object before `r` goes away. Its length is in bytes,
  // 24 for a 2 x 3 map, and the labels are in this machine's byte order.
  return Py_BuildValue("(IIy#N)", img.height(), img.width(), reinterpret_cast<const char*>(img.label_map().data()),
                       static_cast<Py_ssize_t>(img.label_map().size() * 4), areas.release());
}
TOLMARK_TEST_HOOK("panoptic_decode_png", panoptic_decode_png, METH_VARARGS);


// Best of `repeats` timed runs of `run` (a Result-returning call); the
// last result is kept in `out`.
template <class Run>
double best_seconds(int repeats, std::optional<Result<PanopticSummary, PanopticError>>& out, Run&& run) {
  double best = 1e300;
  // At least one run takes place even for 0 or negative repeats, so `out` is filled when the
  // callers look at it.
  for (int r = 0; r < std::max(repeats, 1); ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    out.emplace(run());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!out->ok()) break;
  }
  return best;
}

// The pool lives in the caller's optional, and the pointer is good only as long as that is. Below
// 2 threads the optional stays empty and the pointer is null.
ThreadPool* bench_pool(std::optional<ThreadPool>& pool, Py_ssize_t threads) {
  if (threads < 2) return nullptr;
  pool.emplace(static_cast<std::size_t>(threads), [](std::size_t i) { return "pan-bench-" + std::to_string(i); });
  return &*pool;
}

// panoptic_eval_seconds(images, categories, num_threads, repeats) ->
// (best seconds, summary, construction seconds, coding seconds): the driver
// alone (evaluate_and_summarize, strict parity), on images and a pool built
// once outside the clock; then how long building the images took, and the
// best of `repeats` codings of their segment codes (part of construction).
PyObject* panoptic_eval_seconds(PyObject*, PyObject* args) {
  PyObject *images_obj, *cats_obj;
  Py_ssize_t threads = 0;
  int repeats = 1;
  if (!PyArg_ParseTuple(args, "OOni", &images_obj, &cats_obj, &threads, &repeats)) return nullptr;
  std::vector<ImageIn> in;
  CategoryMap cats;
  if (!images_arg(images_obj, in) || !categories_arg(cats_obj, cats)) return nullptr;
  std::optional<Result<PanopticSummary, PanopticError>> out;
  // The start value of `coding` is never returned: the loop below runs at least once, and a failed
  // build raises instead.
  double best = 0, construction = 0, coding = 1e300;
  Py_BEGIN_ALLOW_THREADS;
  const auto t0 = std::chrono::steady_clock::now();
  auto built = build_images(in, cats);
  construction = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The build error is moved into `out`, so it leaves by the same check as an error of the driver.
  if (!built.ok()) {
    out.emplace(err(std::move(built).error()));
  } else {
    std::optional<ThreadPool> pool;
    ThreadPool* p = bench_pool(pool, threads);
    const Built& b = built.value();
    best = best_seconds(repeats, out, [&] {
      return evaluate_and_summarize(b.gt, b.dt, ParityMode::Strict, true, PanopticEvalOptions{}, p);
    });
    // Codes the gt and dt images one after the other on this thread, whatever num_threads is, and
    // keeps the fastest pass over both maps.
    for (int r = 0; r < std::max(repeats, 1); ++r) {
      const auto c0 = std::chrono::steady_clock::now();
      for (const ImageMap* m : {&b.gt.images, &b.dt})
        for (const auto& [id, img] : *m) {
          const SegmentCodes codes = SegmentCodes::encode(img.label_map().data(), img.label_map().size(), img.ids());
          volatile unsigned width = codes.width();  // the coding stays in
          (void)width;
        }
      coding = std::min(coding, std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
    }
  }
  Py_END_ALLOW_THREADS;
  if (!out->ok()) return raise(out->error());
  return Py_BuildValue("(dNdd)", best, summary_dict(out->value()), construction, coding);
}
TOLMARK_TEST_HOOK("panoptic_eval_seconds", panoptic_eval_seconds, METH_VARARGS);

// panoptic_png_eval_seconds(items, categories, num_threads, repeats) ->
// (best seconds, summary), items [(id, gt_png, gt_segments, dt_png,
// dt_segments)]: decoding every pair on the pool and the driver, both inside
// the clock.
PyObject* panoptic_png_eval_seconds(PyObject*, PyObject* args) {
  PyObject *items_obj, *cats_obj;
  Py_ssize_t threads = 0;
  int repeats = 1;
  if (!PyArg_ParseTuple(args, "OOni", &items_obj, &cats_obj, &threads, &repeats)) return nullptr;
  CategoryMap cats;
  if (!categories_arg(cats_obj, cats)) return nullptr;
  const PyRef fast = PyRef::steal(PySequence_Fast(items_obj, "items must be a sequence"));
  if (!fast) return nullptr;
  // The bytes objects stay alive through `fast` while the spans point at them.
  std::vector<PngPairItem> items;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast.get()); ++k) {
    PyObject *id, *gp, *gs, *dp, *ds;
    // "S" admits only bytes objects, which the unchecked PyBytes macros below depend on.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), k), "OSOSO", &id, &gp, &gs, &dp, &ds)) break;
    PngPairItem it;
    it.image_id = PyLong_AsLongLong(id);
    it.gt_png = std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(gp)),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(gp)));
    it.dt_png = std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(dp)),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(dp)));
    if (PyErr_Occurred() || !segments(gs, it.gt_segments) || !segments(ds, it.dt_segments)) break;
    items.push_back(std::move(it));
  }
  if (PyErr_Occurred()) return nullptr;
  std::optional<Result<PanopticSummary, PanopticError>> out;
  double best = 0;
  Py_BEGIN_ALLOW_THREADS;
  std::optional<ThreadPool> pool;
  ThreadPool* p = bench_pool(pool, threads);
  // Each run decodes again, so the pairs are its own and can be moved from, while `cats` is copied
  // because the next run needs it. The pool is built before the clock starts.
  best = best_seconds(repeats, out, [&]() -> Result<PanopticSummary, PanopticError> {
    TOLMARK_ASSIGN_OR_RETURN(std::vector<DecodedPair> pairs, decode_png_pair_job(items, p));
    PanopticGroundTruth gt;
    gt.categories = cats;
    ImageMap dt;
    for (DecodedPair& d : pairs) {
      gt.images.insert_or_assign(d.image_id, std::move(d.gt));
      dt.insert_or_assign(d.image_id, std::move(d.dt));
    }
    return evaluate_and_summarize(gt, dt, ParityMode::Strict, true, PanopticEvalOptions{}, p);
  });
  Py_END_ALLOW_THREADS;
  if (!out->ok()) return raise(out->error());
  return Py_BuildValue("(dN)", best, summary_dict(out->value()));
}
TOLMARK_TEST_HOOK("panoptic_png_eval_seconds", panoptic_png_eval_seconds, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
