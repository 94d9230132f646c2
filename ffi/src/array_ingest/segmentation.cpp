/*
 * Turns one Python mask value into a run-length mask or a list of polygons. ingest_segmentation
 * serves the columns, and ingest_result_segmentation serves result dicts and calls it for
 * everything but polygons. Both test in the same order: a dict, then an object with
 * `__dlpack_device__`, then any other mapping; what is left is an error for the columns and a
 * polygon list for result dicts. The `result_route` flag widens the forms of `counts` that are
 * accepted. The functions call the Python C API, so the interpreter lock must be held, and
 * CoercionState keeps one NumPy function between calls.
 */
#include "ffi/src/array_ingest/segmentation.hpp"

#include <limits>
#include <vector>

#include "core/src/mask/rle.hpp"
#include "ffi/src/dlpack/dlpack.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/numbers.hpp"
#include "ffi/src/lib/numpy.hpp"

namespace tolmark::ffi {
namespace {

// Looked up on the first call and reused afterwards. Callers get a borrowed reference and must not
// release it.
PyObject* sequence_abc() {
  static PyObject* cls = [] {
    const PyRef mod = PyRef::steal(PyImport_ImportModule("collections.abc"));
    return mod ? PyObject_GetAttrString(mod.get(), "Sequence") : nullptr;  // kept for the life of the process
  }();
  return cls;
}

// True when `obj` has `__dlpack_device__`; an error other than a missing
// attribute passes through.
PyResult<bool> has_dlpack(PyObject* obj) {
  PyRef attr = PyRef::steal(PyObject_GetAttrString(obj, "__dlpack_device__"));
  if (attr) return true;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  return err(PyError::fetch());
}

// A dict's own item lookup (no subclass __getitem__); null when absent.
PyResult<PyObject*> dict_item(PyObject* dict, const char* key) {
  // When there is no interned string for the key, a temporary one is made, and `made` owns it
  // until the lookup is done. The returned value is borrowed from the dict.
  PyObject* k = interned_key(key);
  PyRef made = k == nullptr ? new_str(key) : PyRef();
  PyObject* v = PyDict_GetItemWithError(dict, k != nullptr ? k : made.get());
  if (v == nullptr && PyErr_Occurred()) return err(PyError::fetch());
  return v;
}

PyResult<Py_ssize_t> seq_len(PyObject* obj) {
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return err(PyError::fetch());
  return n;
}

PyResult<PyRef> seq_item(PyObject* obj, Py_ssize_t i) {
  PyRef v = PyRef::steal(PySequence_GetItem(obj, i));
  if (!v) return err(PyError::fetch());
  return v;
}

// Reads `size` first and then picks a reader by the type of `counts`. The order of those tests
// matters, since each branch relies on the earlier ones having taken or refused their types. The
// compressed string is stored as text and is not decoded here.
PyResult<SegmentationRle> ingest_rle_dict(PyObject* obj, const FieldPath& path, bool result_route) {
  const std::string p = path.str();
  auto counts = dict_item(obj, "counts");
  TOLMARK_RETURN_IF_ERROR(counts);
  if (*counts == nullptr) return err(value_error(p + ": missing 'counts' (uint32 1-D array or bytes)"));
  auto size = dict_item(obj, "size");
  TOLMARK_RETURN_IF_ERROR(size);
  if (*size == nullptr) return err(value_error(p + ": missing 'size' (h, w) tuple"));
  PyObject* size_obj = *size;
  // Keep both alive while Python code (sequence protocol) runs.
  PyRef counts_ref = PyRef::borrow(*counts);
  PyRef size_ref = PyRef::borrow(size_obj);

  auto seq = is_sequence(size_obj);
  TOLMARK_RETURN_IF_ERROR(seq);
  if (!*seq) {
    // A 1-D NumPy array is read through the sequence protocol, as a tuple.
    auto arr = read_flat_array(size_obj);
    TOLMARK_RETURN_IF_ERROR(arr);
    if (!arr->flat)
      return err(type_error(p + ".size: expected (h, w) sequence: " + not_instance_message(size_obj, "Sequence")));
  }
  auto n = seq_len(size_obj);
  TOLMARK_RETURN_IF_ERROR(n);
  if (*n != 2)
    return err(value_error(p + ".size: expected length-2 (h, w), got length " + std::to_string(*n)));
  // The order is height, then width: a size of [480, 640] means 480 rows and 640 columns.
  std::uint32_t hw[2] = {0, 0};
  const char* what[2] = {".size[0] (height)", ".size[1] (width)"};
  for (int k = 0; k < 2; ++k) {
    auto item = seq_item(size_obj, k);
    TOLMARK_RETURN_IF_ERROR(item);
    auto v = to_u32(item->get());
    if (!v.ok())
      return err(replaced(v.error(), [&](const std::string& why) {
        return value_error(p + what[k] + ": expected non-negative int: " + why);
      }));
    hw[k] = *v;
  }

  SegmentationRle out;
  out.size = {hw[0], hw[1]};
  PyObject* c = counts_ref.get();
  // Accepted on both routes, so it is tested before anything that depends on `result_route`.
  if (PyBytes_Check(c)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(c, &data, &len) < 0) return err(PyError::fetch());
    // The decoding serves only as a check. Its result is dropped and the original bytes are
    // copied, by length, into the record.
    PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(data, len, "strict"));
    if (!decoded) {
      PyErr_Clear();
      return err(value_error(p + ".counts: compressed RLE bytes must be valid UTF-8 ASCII (COCO 6-bit string)"));
    }
    out.counts.value = std::string(data, static_cast<std::size_t>(len));
    return out;
  }
  // On the column route a str falls through to the error further down, which tells the caller to
  // encode it.
  if (result_route && PyUnicode_Check(c)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(c, &len);
    if (s == nullptr) return err(PyError::fetch());
    out.counts.value = std::string(s, static_cast<std::size_t>(len));
    return out;
  }
  // Refused on both routes, and before the array test, so that neither type is ever read as run
  // lengths.
  if (PyByteArray_Check(c) || Py_IS_TYPE(c, &PyMemoryView_Type)) {
    return err(type_error(
        p + ".counts: got " + type_name(c) +
        ", which is ambiguous — its elements are the bytes of a compressed COCO string on one reading "
        "and uncompressed run lengths on the other. Pass `bytes(...)` (or `str`) for compressed counts, "
        "or a uint32 array / list of ints for uncompressed ones"));
  }
  // The column route does not take this branch; its lists and tuples end in the error that
  // suggests np.asarray.
  if (result_route && (PyList_Check(c) || PyTuple_Check(c))) {
    auto len = seq_len(c);
    TOLMARK_RETURN_IF_ERROR(len);
    // Built behind a shared pointer so that the finished runs are handed to RunList by moving the
    // pointer, not by copying the numbers.
    auto runs = std::make_shared<std::vector<std::uint32_t>>();
    runs->reserve(static_cast<std::size_t>(*len));
    LockedStops stops;  // one mask of millions of runs
    // Converting an item can run Python code that changes the list. seq_item checks the index
    // against the current length, so a shrunken list gives an error and not a read past its end.
    for (Py_ssize_t i = 0; i < *len; ++i) {
      auto item = seq_item(c, i);
      TOLMARK_RETURN_IF_ERROR(item);
      auto v = to_u32(item->get());
      if (!v.ok())
        return err(replaced(v.error(), [&](const std::string& why) {
          return value_error(p + ".counts[" + std::to_string(i) + "]: expected a non-negative int: " + why);
        }));
      runs->push_back(*v);
      // Each run is reported to `stops` in the same unit as a polygon coordinate, and an error
      // from it ends the loop.
      TOLMARK_RETURN_IF_ERROR(stops.bytes(sizeof(double)));
    }
    out.counts.value = RunList(std::move(runs));
    return out;
  }
  // The columns take compressed counts as bytes and run lengths as an
  // array; the forms result dicts take besides are named with the way over.
  TOLMARK_ASSIGN_OR_RETURN(const bool array, has_dlpack(c));
  if (!array) {
    if (result_route)
      return err(type_error(p + ".counts: expected compressed counts (a str or bytes) or run lengths (a list of "
                                "ints or a 1-D uint32 array), got " +
                            type_name(c)));
    // Stays empty for types that have no simple conversion; the message then ends with the type
    // name.
    std::string how;
    if (PyUnicode_Check(c))
      how = "; pass compressed counts as bytes, counts.encode()";
    else if (PyList_Check(c) || PyTuple_Check(c))
      how = "; pass run lengths as an array, np.asarray(counts, np.uint32)";
    return err(type_error(p + ".counts: an 'rles' entry takes compressed counts as bytes or run lengths as a 1-D "
                              "uint32 array, got " +
                          type_name(c) + how));
  }
  auto slice = read_u32_vector(c, p + ".counts");
  TOLMARK_RETURN_IF_ERROR(slice);
  // The runs are copied, so the mask does not depend on the caller's array afterwards.
  out.counts.value = RunList(std::make_shared<const std::vector<std::uint32_t>>(slice->to_vector()));
  return out;
}

// Encodes a 2-D bitmask as runs. COCO run lengths go down the columns, so the pixels must be in
// Fortran order: in a 2 by 3 mask the pixel at row 1, column 2 is at offset 1 + 2 * 2 = 5. A
// C-order mask is first copied by NumPy.
PyResult<SegmentationRle> ingest_mask(PyObject* obj, const FieldPath& path, CoercionState& state) {
  // Fetched once and kept in `state`, so later masks skip the lookup. It happens before the layout
  // is known, hence also for a mask that needs no copy.
  if (!state.asfortranarray) {
    auto fn = numpy_attr("asfortranarray");
    if (!fn)
      return err(replaced(fn.error(), [&](const std::string& why) {
        return type_error("C-order bitmask ingest requires numpy for an asfortranarray copy: " + why);
      }));
    state.asfortranarray = std::move(*fn);
  }
  const std::string p = path.str();
  auto view = read_bitmask(obj, p);
  TOLMARK_RETURN_IF_ERROR(view);
  if (!view->fortran_order) {
    // Lets go of the first view before NumPy is called on the same object.
    view = BitmaskView{};
    PyRef copy = PyRef::steal(PyObject_CallFunctionObjArgs(state.asfortranarray.get(), obj, nullptr));
    if (!copy)
      return err(replaced(PyError::fetch(), [&](const std::string& why) {
        return type_error(p + ": numpy.asfortranarray copy failed: " + why);
      }));
    // `copy` goes out of scope at the end of this block while the pixels are read below, so the
    // new view has to keep them alive by itself.
    view = read_bitmask(copy.get(), p);
    TOLMARK_RETURN_IF_ERROR(view);
  }
  const BitmaskView& v = *view;
  auto rle = mask::Rle::from_raster(std::span<const std::uint8_t>(v.pixels.data, v.pixels.count),
                                    v.height, v.width);
  if (!rle.ok()) return err(value_error(p + ": " + rle.error().text()));
  SegmentationRle out;
  out.size = {v.height, v.width};
  out.counts.value = RunList(rle->shared_counts());
  return out;
}

}  // namespace

// Lists and tuples are answered without the slower isinstance call. A str also counts as a
// Sequence, so callers that must not accept text have to rule it out first, whereas a NumPy array
// does not count and needs its own path.
PyResult<bool> is_sequence(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
  PyObject* abc = sequence_abc();
  if (abc == nullptr) return err(PyError::fetch());
  int r = PyObject_IsInstance(obj, abc);
  if (r < 0) return err(PyError::fetch());
  return r == 1;
}

// Tries the integer protocol first and falls back to an integral float. Accepts 0 to 4294967295.
PyResult<std::uint32_t> to_u32(PyObject* obj) {
  PyRef idx = PyRef::steal(PyNumber_Index(obj));
  if (!idx) {
    // Fetching clears the pending exception so that to_id can run, and keeps it as the error to
    // report if the fallback fails too.
    PyError not_index = PyError::fetch();
    // An integral float (480.0) in a size or run length, as the JSON route
    // and the reference read it.
    if (PyLong_Check(obj) || !is_exception(not_index)) return err(std::move(not_index));
    auto f = to_id(obj);
    if (!f.ok() && !is_exception(f.error())) return err(std::move(f).error());
    // 480.0 gives 480, while -1.0 or 4294967296.0 brings back the original "not an integer" error
    // and not a range error.
    if (!f.ok() || *f < 0 || *f > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return err(std::move(not_index));
    return static_cast<std::uint32_t>(*f);
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return err(PyError::fetch());
  // For an integer too big for long long the call returns -1 with `overflow` set and no exception,
  // so the error test above does not catch it. A genuine -1 is caught here by v < 0.
  if (overflow != 0 || v < 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max()))
    return err(PyError::deferred(overflow_error_class, "out of range integral type conversion attempted"));
  return static_cast<std::uint32_t>(v);
}

PyError segmentation_form_error(const FieldPath& path, PyObject* obj) {
  return type_error(path.str() +
                    ": expected an RLE dict {counts, size}, a polygon list [[x0, y0, x1, y1, …], …], or a "
                    "2-D bool/uint8 bitmask, got " +
                    type_name(obj));
}

// Produces run lengths only; a polygon list ends in the type error below.
PyResult<SegmentationRle> ingest_segmentation(PyObject* obj, const FieldPath& path,
                                              CoercionState& state, bool result_route) {
  if (PyDict_Check(obj)) return ingest_rle_dict(obj, path, result_route);
  auto dl = has_dlpack(obj);
  TOLMARK_RETURN_IF_ERROR(dl);
  if (!*dl) {
    // Any other Mapping reads as a dict of its items.
    TOLMARK_ASSIGN_OR_RETURN(PyRef copy, dict_of_mapping(obj));
    if (copy) return ingest_rle_dict(copy.get(), path, result_route);
  }
  if (!*dl)
    return err(type_error(path.str() + ": expected RLE dict {counts, size} or 2-D bool/uint8 array, got " +
                          type_name(obj) +
                          " (polygons are accepted on the result-dict and JSON routes, not on the "
                          "columnar `rles` field)"));
  return ingest_mask(obj, path, state);
}

PyResult<Segmentation> ingest_result_segmentation(PyObject* obj, std::string_view base,
                                                  std::size_t index, CoercionState& state) {
  const FieldPath path{base, index, ".segmentation", std::nullopt};
  // Passes true for `result_route`, which allows str counts and plain lists of runs.
  auto as_rle = [&](PyObject* form) -> PyResult<Segmentation> {
    auto r = ingest_segmentation(form, path, state, true);
    TOLMARK_RETURN_IF_ERROR(r);
    return Segmentation{std::move(r).value()};
  };
  if (PyDict_Check(obj)) return as_rle(obj);
  auto dl = has_dlpack(obj);
  TOLMARK_RETURN_IF_ERROR(dl);
  if (*dl) return as_rle(obj);
  {
    TOLMARK_ASSIGN_OR_RETURN(PyRef copy, dict_of_mapping(obj));
    if (copy) return as_rle(copy.get());
  }
  // A str is a Sequence, so without this line its characters would be taken for polygons.
  if (PyUnicode_Check(obj)) return err(segmentation_form_error(path, obj));
  auto seq = is_sequence(obj);
  TOLMARK_RETURN_IF_ERROR(seq);
  if (!*seq) return err(segmentation_form_error(path, obj));

  const std::string p = path.str();
  auto n = seq_len(obj);
  TOLMARK_RETURN_IF_ERROR(n);
  // Gathered apart and packed at the end: reading a coordinate may run
  // Python code (`__float__`), which must not find this thread's packer
  // in the middle of a list.
  std::vector<std::vector<double>> polygons;
  polygons.reserve(static_cast<std::size_t>(*n));
  LockedStops stops;  // one polygon of millions of points
  for (Py_ssize_t i = 0; i < *n; ++i) {
    auto item = seq_item(obj, i);
    TOLMARK_RETURN_IF_ERROR(item);
    PyObject* poly = item->get();
    std::vector<double> coords;
    auto coord = [&](PyObject* v, Py_ssize_t j) -> PyStatus {
      double d = PyFloat_AsDouble(v);
      // -1.0 is also a valid coordinate, so it means failure only when an exception is pending.
      if (d == -1.0 && PyErr_Occurred())
        return err(replaced(PyError::fetch(), [&](const std::string& why) {
          return value_error(p + "[" + std::to_string(i) + "][" + std::to_string(j) + "]: expected a float: " + why);
        }));
      coords.push_back(d);
      return stops.bytes(sizeof(double));
    };
    if (PyList_Check(poly)) {
      const Py_ssize_t start_len = PyList_Size(poly);
      coords.reserve(static_cast<std::size_t>(start_len));
      // The size is read again on each pass because `__float__` of a coordinate may shorten the
      // list. The starting length is the other bound, so items appended meanwhile are not read.
      for (Py_ssize_t j = 0; j < start_len && j < PyList_Size(poly); ++j) {
        // PyList_GetItem returns a borrowed reference; it is held here in case the conversion
        // removes the item from the list.
        PyRef v = PyRef::borrow(PyList_GetItem(poly, j));
        TOLMARK_RETURN_IF_ERROR(coord(v.get(), j));
      }
    } else {
      auto is_seq = is_sequence(poly);
      TOLMARK_RETURN_IF_ERROR(is_seq);
      std::optional<FlatArray> arr;
      if (!*is_seq) {
        auto a = read_flat_array(poly);
        TOLMARK_RETURN_IF_ERROR(a);
        arr.emplace(std::move(a).value());
      }
      // The array reader already delivered the coordinates as doubles, so they are taken over
      // whole and the item-by-item reading is skipped.
      if (arr && arr->values) {
        polygons.push_back(std::move(*arr->values));
        continue;
      }
      // `arr` is set exactly when the item is not a Sequence, so the first test must stay in front
      // of the dereference.
      if (!*is_seq && !arr->flat)
        return err(type_error(p + "[" + std::to_string(i) +
                              "]: expected a flat [x0, y0, x1, y1, …] polygon; COCO nests polygons one "
                              "level ([[…], […]]): " +
                              not_instance_message(poly, "Sequence")));
      // Reached by tuples, other sequences and flat arrays that came without ready values; all are
      // read item by item.
      auto m = seq_len(poly);
      TOLMARK_RETURN_IF_ERROR(m);
      for (Py_ssize_t j = 0; j < *m; ++j) {
        auto v = seq_item(poly, j);
        TOLMARK_RETURN_IF_ERROR(v);
        TOLMARK_RETURN_IF_ERROR(coord(v->get(), j));
      }
    }
    polygons.push_back(std::move(coords));
  }
  return Segmentation{PolygonList(polygons)};
}

}  // namespace tolmark::ffi
