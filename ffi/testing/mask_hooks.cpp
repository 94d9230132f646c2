// Test hooks for the mask layer: compressed counts, rasters, polygons, merge
// and boundary bands, compared against pycocotools.mask by the Python tests.
#include <string>
#include <vector>

#include "core/src/mask/ops/erode.hpp"
#include "core/src/mask/ops/mod.hpp"
#include "core/src/mask/polygon.hpp"
#include "core/src/mask/rle.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyRef;

using mask::MaskError;
using mask::Rle;
using mask::RunArray;

// Sets a ValueError with the mask error's text and returns null, so a hook can pass a failed
// result on in one return statement. The interpreter lock must be held.
PyObject* raise_mask_error(const MaskError& e) {
  PyErr_SetString(PyExc_ValueError, e.text().c_str());
  return nullptr;
}

// Gives a new reference to a list of ints, or null with the Python error already set. An empty
// span gives an empty list.
PyObject* runs_list(std::span<const std::uint32_t> runs) {
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(runs.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(runs[i]);
    // Leaving early drops the half-filled list through `out`; slots not yet written are null,
    // which list deallocation accepts.
    if (v == nullptr) return nullptr;
    // The macro takes over the reference to `v` and ignores what the slot held before, which is
    // right only because the list is new and each index is written once.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
  }
  return out.release();
}

// Resizes `out` to the sequence's length and fills it in order. False means a Python exception is
// set and `out` is not to be used: [2.5, "x"] leaves {2.5, -1.0}.
bool read_doubles(PyObject* seq, std::vector<double>& out) {
  // A list or tuple comes back as itself with a new reference, any other iterable as a new list.
  // `items` below points into that object, so `owned_fast` has to outlive the loop.
  PyRef owned_fast = PyRef::steal(PySequence_Fast(seq, "expected a sequence of numbers"));
  PyObject* fast = owned_fast.get();
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = PyFloat_AsDouble(items[i]);
    // The conversion reports failure as -1.0, which is also a valid number, so only the pending
    // exception tells the two apart. No exception may be pending on entry.
    if (PyErr_Occurred()) {
      return false;
    }
  }
  return true;
}

// Each polygon is one flat sequence of numbers, and an empty one becomes an empty vector. An
// exception set by `read_doubles` passes through unchanged.
bool read_polygons(PyObject* seq, std::vector<std::vector<double>>& out) {
  PyRef owned_fast = PyRef::steal(PySequence_Fast(seq, "expected a sequence of polygons"));
  PyObject* fast = owned_fast.get();
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!read_doubles(PySequence_Fast_GET_ITEM(fast, i), out[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  return true;
}

bool read_runs(PyObject* seq, RunArray& out) {
  PyRef owned_fast = PyRef::steal(PySequence_Fast(seq, "expected a sequence of run lengths"));
  PyObject* fast = owned_fast.get();
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned long v = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(fast, i));
    // Where unsigned long has 64 bits, 4294967296 converts without error and is caught only by the
    // comparison; 4294967295 still passes. Negative values already fail in the conversion.
    if (PyErr_Occurred() || v > 0xFFFFFFFFul) {
      // An exception from the conversion, such as the TypeError for a non-integer, is kept; the
      // range error is set only when there is none.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "run beyond u32");
      return false;
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(v);
  }
  return true;
}

// mask_decode(counts: bytes) -> list of runs
PyObject* hook_decode(PyObject*, PyObject* args) {
  const char* data;
  Py_ssize_t len;
  // `data` is borrowed from the argument, which `args` keeps alive for the whole call. The
  // explicit length lets zero bytes reach the decoder.
  if (!PyArg_ParseTuple(args, "y#", &data, &len)) return nullptr;
  auto r = mask::decode_coco_rle_string(std::string_view(data, static_cast<std::size_t>(len)));
  if (!r) return raise_mask_error(r.error());
  return runs_list(*r);
}
TOLMARK_TEST_HOOK("mask_decode", hook_decode, METH_VARARGS);

// mask_from_raster(column-major bytes, h, w) -> list of runs
PyObject* hook_from_raster(PyObject*, PyObject* args) {
  Py_buffer buf;
  unsigned int h, w;
  if (!PyArg_ParseTuple(args, "y*II", &buf, &h, &w)) return nullptr;
  auto r = Rle::from_raster(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf.buf), static_cast<std::size_t>(buf.len)),
      h, w);
  // Released before `r` is examined, so the error return and the normal return both give the
  // buffer back.
  PyBuffer_Release(&buf);
  if (!r) return raise_mask_error(r.error());
  return runs_list(r->counts());
}
TOLMARK_TEST_HOOK("mask_from_raster", hook_from_raster, METH_VARARGS);

// mask_from_polygons(list of polygons, h, w) -> list of runs
PyObject* hook_from_polygons(PyObject*, PyObject* args) {
  PyObject* seq;
  unsigned int h, w;
  if (!PyArg_ParseTuple(args, "OII", &seq, &h, &w)) return nullptr;
  std::vector<std::vector<double>> polys;
  if (!read_polygons(seq, polys)) return nullptr;
  // All polygons go into one mask here, whereas `hook_rasterize_many` makes one mask for each.
  auto r = Rle::from_polygons(polys, h, w);
  if (!r) return raise_mask_error(r.error());
  return runs_list(r->counts());
}
TOLMARK_TEST_HOOK("mask_from_polygons", hook_from_polygons, METH_VARARGS);

// mask_rasterize_many(list of polygons, h, w, return_runs) -> list of run
// lists (return_runs) or the total number of runs: one polygon per mask.
PyObject* hook_rasterize_many(PyObject*, PyObject* args) {
  PyObject* seq;
  unsigned int h, w;
  // The argument is optional, and parsing leaves this value alone when it is omitted, so run lists
  // are the default.
  int return_runs = 1;
  if (!PyArg_ParseTuple(args, "OII|p", &seq, &h, &w, &return_runs)) return nullptr;
  std::vector<std::vector<double>> polys;
  if (!read_polygons(seq, polys)) return nullptr;
  std::vector<Rle> out(polys.size());
  // The failure is carried out of the unlocked loop in these two variables, because a Python
  // exception may be set only once the lock is held again.
  bool failed = false;
  MaskError error{};
  // From here to the matching macro no Python object may be touched; the loop works only on the
  // C++ copies made above.
  Py_BEGIN_ALLOW_THREADS
  for (std::size_t i = 0; i < polys.size(); ++i) {
    auto r = mask::rasterize_polygon(polys[i], h, w);
    if (!r) {
      failed = true;
      error = r.error();
      // A return here would skip taking the lock back. The break ends the loop at the first
      // failing polygon and still reaches the closing macro.
      break;
    }
    out[i] = std::move(r).value();
  }
  Py_END_ALLOW_THREADS
  if (failed) return raise_mask_error(error);
  if (!return_runs) {
    std::size_t total = 0;
    // Masks with 3 and 5 runs give 8; no run list is built on this path.
    for (const auto& m : out) total += m.counts().size();
    return PyLong_FromSize_t(total);
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(out.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < out.size(); ++i) {
    PyObject* runs = runs_list(out[i].counts());
    if (runs == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), runs);
  }
  return list.release();
}
TOLMARK_TEST_HOOK("mask_rasterize_many", hook_rasterize_many, METH_VARARGS);

// mask_merge(list of (runs, h, w)) -> list of runs
PyObject* hook_merge(PyObject*, PyObject* args) {
  PyObject* seq;
  if (!PyArg_ParseTuple(args, "O", &seq)) return nullptr;
  PyRef owned_fast = PyRef::steal(PySequence_Fast(seq, "expected a sequence of (runs, h, w)"));
  PyObject* fast = owned_fast.get();
  if (fast == nullptr) return nullptr;
  std::vector<Rle> masks;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* runs_obj;
    unsigned int h, w;
    RunArray runs;
    // `runs_obj` is set only if the tuple parsed, so the order of the two tests matters. Both
    // leave an exception set on failure.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "OII", &runs_obj, &h, &w) ||
        !read_runs(runs_obj, runs)) {
      return nullptr;
    }
    masks.push_back(Rle::from_counts(h, w, std::move(runs)));
  }
  auto r = Rle::merge(masks);
  if (!r) return raise_mask_error(r.error());
  return runs_list(r->counts());
}
TOLMARK_TEST_HOOK("mask_merge", hook_merge, METH_VARARGS);

// mask_area(runs, h, w) -> (area, clipped area)
PyObject* hook_area(PyObject*, PyObject* args) {
  PyObject* runs_obj;
  unsigned int h, w;
  if (!PyArg_ParseTuple(args, "OII", &runs_obj, &h, &w)) return nullptr;
  RunArray runs;
  if (!read_runs(runs_obj, runs)) return nullptr;
  const Rle m = Rle::from_counts(h, w, std::move(runs));
  // Variadic arguments are not converted to match the format, so the casts supply exactly the type
  // "K" reads.
  return Py_BuildValue("KK", static_cast<unsigned long long>(m.area()),
                       static_cast<unsigned long long>(mask::mask_extent(m).area));
}
TOLMARK_TEST_HOOK("mask_area", hook_area, METH_VARARGS);

// mask_to_raster(runs, h, w, x0, y0, cols, rows) -> bytes (column-major)
PyObject* hook_to_raster(PyObject*, PyObject* args) {
  PyObject* runs_obj;
  unsigned int h, w;
  mask::RasterWindow win;
  // The window is parsed straight into its fields, x before y and columns before rows, although
  // the mask size is given height first.
  if (!PyArg_ParseTuple(args, "OIIIIII", &runs_obj, &h, &w, &win.x0, &win.y0, &win.cols, &win.rows))
    return nullptr;
  RunArray runs;
  if (!read_runs(runs_obj, runs)) return nullptr;
  std::vector<std::uint8_t> out;
  Rle::from_counts(h, w, std::move(runs)).to_raster(out, win);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                   static_cast<Py_ssize_t>(out.size()));
}
TOLMARK_TEST_HOOK("mask_to_raster", hook_to_raster, METH_VARARGS);

// mask_band(runs, h, w, ratio) -> (flat interval list, pixel count)
PyObject* hook_band(PyObject*, PyObject* args) {
  PyObject* runs_obj;
  unsigned int h, w;
  double ratio;
  if (!PyArg_ParseTuple(args, "OIId", &runs_obj, &h, &w, &ratio)) return nullptr;
  RunArray runs;
  if (!read_runs(runs_obj, runs)) return nullptr;
  mask::ErodeScratch scratch;
  mask::IntervalArena band;
  const std::uint64_t n = mask::boundary_band(Rle::from_counts(h, w, std::move(runs)), scratch, band, ratio);
  // Read only after `boundary_band` has filled `band`. The list's length counts its entries, while
  // the pixel count comes separately in `n`.
  const auto list = band.last();
  PyRef flat = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
  if (!flat) return nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(list[i]);
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(flat.get(), static_cast<Py_ssize_t>(i), v);
  }
  // "N" takes over the reference that `release` gives up; "O" would add one of its own and leak
  // the list.
  return Py_BuildValue("NK", flat.release(), static_cast<unsigned long long>(n));
}
TOLMARK_TEST_HOOK("mask_band", hook_band, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
