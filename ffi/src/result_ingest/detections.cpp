/*
 * Turns the Python object given as detections into a `DetectionsSource`: either JSON bytes, kept
 * unparsed with their owner, or a vector of records read here. `ingest_detections` is the entry
 * and tries the accepted forms in a fixed order, since one object can fit several of them. Lists
 * and single dicts meet in one routing step, where the first dict decides whether all are read as
 * result dicts or as columns per image. The code calls the Python API throughout, so it must run
 * with the interpreter lock held, and Python exceptions leave it as error results.
 */
#include "ffi/src/result_ingest/detections.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/src/dataset/detections.hpp"
#include "ffi/src/array_ingest/segmentation.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/numbers.hpp"

namespace tolmark::ffi {
namespace {

// `key` is a string literal (its interned str is looked up by address).
PyResult<bool> dict_has(PyObject* dict, const char* key) {
  // When there is no interned str for the key, a temporary one is made, and `made` owns it until
  // the lookup is over.
  PyObject* k = interned_key(key);
  PyRef made = k == nullptr ? new_str(key) : PyRef();
  int r = PyDict_Contains(dict, k != nullptr ? k : made.get());
  if (r < 0) return err(PyError::fetch());
  return r == 1;
}

// The dict's own lookup; null when absent. `key` is a string literal.
PyResult<PyObject*> dict_get(PyObject* dict, const char* key) {
  // The value is borrowed from the dict. Callers that go on to run Python code with it take their
  // own reference first, as is done for "segmentation" and "keypoints".
  PyObject* k = interned_key(key);
  PyRef made = k == nullptr ? new_str(key) : PyRef();
  PyObject* v = PyDict_GetItemWithError(dict, k != nullptr ? k : made.get());
  if (v == nullptr && PyErr_Occurred()) return err(PyError::fetch());
  return v;
}

// Gives messages such as "detections[3].score: missing required field", where the index is the
// dict's position in the caller's list.
PyError field_error(std::size_t i, const char* key, const std::string& msg) {
  return value_error("detections[" + std::to_string(i) + "]." + key + ": " + msg);
}

// Bools are refused first because bool is a subclass of int, and PyFloat_AsDouble would read True
// as 1.0.
PyResult<double> to_f64(PyObject* obj) {
  TOLMARK_RETURN_IF_ERROR(refuse_bool_number(obj));
  double d = PyFloat_AsDouble(obj);
  // -1.0 is also an ordinary value, so only a pending exception makes it a failure.
  if (d == -1.0 && PyErr_Occurred()) return err(PyError::fetch());
  return d;
}

std::string seq_message(PyObject* obj) {
  if (obj == Py_None) return "'None' is not an instance of 'Sequence'";
  return not_instance_message(obj, "Sequence");
}

// Floats of a list (read directly), another Sequence (sequence protocol) or
// a 1-D NumPy array (its buffer). `bad_form` is the message for anything
// else; `check_len` runs before any element is read.
template <class CheckLen>
PyResult<std::vector<double>> read_float_seq(PyObject* obj, std::size_t i, const char* key,
                                             const char* bad_form, CheckLen check_len) {
  // Lists and tuples are known to be sequences, so both skip the costlier `is_sequence` test, and
  // only other objects are tried as arrays.
  bool is_list = PyList_Check(obj);
  if (!is_list) {
    bool seq = false;
    if (!PyTuple_Check(obj)) {
      auto s = is_sequence(obj);
      TOLMARK_RETURN_IF_ERROR(s);
      seq = *s;
    } else {
      seq = true;
    }
    if (!seq) {
      auto arr = read_flat_array(obj);
      TOLMARK_RETURN_IF_ERROR(arr);
      if (!arr->flat) return err(field_error(i, key, std::string(bad_form) + seq_message(obj)));
      // A flat array without `values` is no error: it falls through and is read item by item by
      // the sequence protocol below.
      if (arr->values) {
        if (auto m = check_len(arr->values->size()); !m.empty()) return err(field_error(i, key, m));
        return std::move(*arr->values);
      }
    }
  }
  Py_ssize_t n = is_list ? PyList_Size(obj) : PyObject_Length(obj);
  if (n < 0) return err(PyError::fetch());
  if (auto m = check_len(static_cast<std::size_t>(n)); !m.empty()) return err(field_error(i, key, m));
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) {
    // `item` holds a reference because `to_f64` may run a `__float__` written in Python, which
    // could change the list. If the list shrinks meanwhile, PyList_GetItem returns null and the
    // call fails with its exception.
    PyRef item = is_list ? PyRef::borrow(PyList_GetItem(obj, j)) : PyRef::steal(PySequence_GetItem(obj, j));
    if (!item) return err(PyError::fetch());
    auto d = to_f64(item.get());
    if (!d.ok())
      return err(replaced(d.error(), [&](const std::string& why) {
        return field_error(i, key, "element " + std::to_string(j) + " is not a float: " + why);
      }));
    out.push_back(*d);
  }
  return out;
}

// Whether the numbers the reference's result loader computes with are
// float32: those at `at` (a box's width and height), or with `at` empty
// every x and y of flat (x, y, v) keypoints. A float32 array holds them, or
// a sequence of NumPy float32 scalars; NumPy then computes in float32.
PyResult<bool> float32_numbers(PyObject* obj, std::initializer_list<Py_ssize_t> at) {
  // A buffer has one dtype for all its elements, so `at` plays no part here. For a list or tuple
  // each number that counts must be a float32 scalar, and one that is not makes the answer false.
  if (PyObject_CheckBuffer(obj)) return holds_float32(obj);
  const bool list = PyList_Check(obj);
  if (!list && !PyTuple_Check(obj)) return false;
  const Py_ssize_t n = list ? PyList_Size(obj) : PyTuple_Size(obj);
  auto item = [&](Py_ssize_t j) { return list ? PyList_GetItem(obj, j) : PyTuple_GetItem(obj, j); };
  if (at.size() != 0) {
    for (Py_ssize_t j : at) {
      if (j >= n) return false;
      TOLMARK_ASSIGN_OR_RETURN(const bool f32, is_float32_scalar(item(j)));
      if (!f32) return false;
    }
    return true;
  }
  for (Py_ssize_t j = 0; j < n; ++j) {
    // Every third number is the visibility flag and does not count. Of six numbers, those at 0, 1,
    // 3 and 4 are tested.
    if (j % 3 == 2) continue;
    TOLMARK_ASSIGN_OR_RETURN(const bool f32, is_float32_scalar(item(j)));
    if (!f32) return false;
  }
  // An empty sequence would pass the loop untested, so it is answered with false.
  return n != 0;
}

// Reads one record field by field, so with several bad fields the first in this order is reported.
// Whether a missing box is an error can only be settled near the end, once the segmentation and
// the keypoints it might be derived from have been read.
PyResult<DetectionInput> ingest_result_dict(PyObject* d, std::size_t i, KernelKind iou_type,
                                            CoercionState& state) {
  DetectionInput rec;
  // Only an absent key is reported as missing here. A None is handed on, and it is up to the
  // field's converter to deal with it.
  auto required = [&](const char* key) -> PyResult<PyObject*> {
    auto v = dict_get(d, key);
    TOLMARK_RETURN_IF_ERROR(v);
    if (*v == nullptr) return err(field_error(i, key, "missing required field"));
    return *v;
  };
  // None counts as absent, so a record with "id": None reads like one without the key.
  auto optional = [&](const char* key) -> PyResult<PyObject*> {
    auto v = dict_get(d, key);
    TOLMARK_RETURN_IF_ERROR(v);
    return *v == Py_None ? nullptr : *v;
  };
  auto as_int = [&](PyObject* v, const char* key) -> PyResult<std::int64_t> {
    auto r = to_id(v);
    if (!r.ok()) return err(replaced(r.error(), [&](const std::string& why) {
      return field_error(i, key, "expected int: " + why);
    }));
    return *r;
  };
  auto as_float = [&](PyObject* v, const char* key) -> PyResult<double> {
    auto r = to_f64(v);
    if (!r.ok()) return err(replaced(r.error(), [&](const std::string& why) {
      return field_error(i, key, "expected float: " + why);
    }));
    return *r;
  };

  auto image_id = required("image_id");
  TOLMARK_RETURN_IF_ERROR(image_id);
  auto iid = as_int(*image_id, "image_id");
  TOLMARK_RETURN_IF_ERROR(iid);
  rec.image_id = *iid;

  auto category_id = required("category_id");
  TOLMARK_RETURN_IF_ERROR(category_id);
  auto cid = as_int(*category_id, "category_id");
  TOLMARK_RETURN_IF_ERROR(cid);
  rec.category_id = *cid;

  auto score = required("score");
  TOLMARK_RETURN_IF_ERROR(score);
  auto sc = as_float(*score, "score");
  TOLMARK_RETURN_IF_ERROR(sc);
  rec.score = *sc;
  // Refused here, in the words of the JSON route's validation.
  if (!std::isfinite(rec.score))
    return err(PyError::deferred(&exception_class<ExcKind::NonFiniteError>,
                                 non_finite_score(i, rec.score, rec.image_id).text()));

  // Result files of the reference often carry no box for segm and keypoints
  // results: an absent or empty "bbox" is derived from the RLE segmentation
  // or the keypoints at validation, as the JSON route does.
  auto bbox = dict_get(d, "bbox");
  // Neither helper fits this field: absence is not yet an error, and None is not treated as
  // absence but goes on to `read_float_seq`.
  TOLMARK_RETURN_IF_ERROR(bbox);
  // Only an empty list asks for a derived box. An empty tuple goes on to the length check and is
  // refused as "got length 0".
  const bool derive_box = *bbox == nullptr || (PyList_Check(*bbox) && PyList_Size(*bbox) == 0);
  if (!derive_box) {
    auto box = read_float_seq(*bbox, i, "bbox", "expected a 4-element sequence: ", [](std::size_t n) {
      return n == 4 ? std::string() : "expected length-4 [x, y, w, h], got length " + std::to_string(n);
    });
    TOLMARK_RETURN_IF_ERROR(box);
    rec.bbox = Bbox{(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
    // Tested on the caller's object, since `box` already holds doubles. Positions 2 and 3 are the
    // width and height in [x, y, w, h].
    TOLMARK_ASSIGN_OR_RETURN(rec.float32_box, float32_numbers(*bbox, {2, 3}));
  }

  auto id = optional("id");
  TOLMARK_RETURN_IF_ERROR(id);
  if (*id != nullptr) {
    auto v = as_int(*id, "id");
    TOLMARK_RETURN_IF_ERROR(v);
    rec.id = *v;
  }

  auto seg = optional("segmentation");
  TOLMARK_RETURN_IF_ERROR(seg);
  if (*seg != nullptr) {
    PyRef hold = PyRef::borrow(*seg);
    auto s = ingest_result_segmentation(hold.get(), "detections", i, state);
    TOLMARK_RETURN_IF_ERROR(s);
    rec.segmentation = std::move(s).value();
  }

  // For other kinds a "keypoints" field is not looked at, so it can neither fail the record nor
  // supply its box.
  if (iou_type == KernelKind::Keypoints) {
    auto kp = required("keypoints");
    TOLMARK_RETURN_IF_ERROR(kp);
    PyRef hold = PyRef::borrow(*kp);
    auto vals = read_float_seq(hold.get(), i, "keypoints", "expected a flat [x, y, v, ...] sequence: ",
                               [](std::size_t n) {
                                 // 51 numbers are 17 triplets and pass, 50 are refused. An empty
                                 // sequence passes as well, since 0 is a multiple of 3.
                                 return n % 3 == 0 ? std::string()
                                                   : "length " + std::to_string(n) +
                                                         " is not a multiple of 3 (x, y, v triplets)";
                               });
    TOLMARK_RETURN_IF_ERROR(vals);
    rec.keypoints = std::move(vals).value();
    TOLMARK_ASSIGN_OR_RETURN(rec.float32_keypoints, float32_numbers(hold.get(), {}));
  }

  auto nk = optional("num_keypoints");
  TOLMARK_RETURN_IF_ERROR(nk);
  if (*nk != nullptr) {
    auto v = to_u32(*nk);
    if (v.ok()) {
      rec.num_keypoints = *v;
    } else {
      // An integral float (17.0), as the JSON route reads it.
      std::optional<std::int64_t> f;
      // An int that `to_u32` refused, being negative or too large, is not tried again: `f` stays
      // empty and the first error is the one reported. That also holds when the second reading
      // fails.
      if (!PyLong_Check(*nk)) {
        auto r = to_id(*nk);
        if (r.ok()) f = *r;
      }
      // The range is tested before the narrowing cast below, which would otherwise wrap. 17.0
      // gives 17, while -1.0 and 4294967296.0 are refused.
      if (!f || *f < 0 || *f > static_cast<std::int64_t>(UINT32_MAX))
        return err(replaced(v.error(), [&](const std::string& why) {
          return field_error(i, "num_keypoints", "expected int: " + why);
        }));
      rec.num_keypoints = static_cast<std::uint32_t>(*f);
    }
  }

  // A segmentation counts only when it is held as an RLE. Since keypoints are read for the
  // keypoints kind alone, a segm record that has keypoints but no box or mask is refused here.
  if (derive_box && !(rec.segmentation && rec.segmentation->rle()) && !rec.keypoints)
    return err(field_error(i, "bbox", "missing required field"));

  auto area = optional("area");
  TOLMARK_RETURN_IF_ERROR(area);
  if (*area != nullptr) {
    auto v = as_float(*area, "area");
    TOLMARK_RETURN_IF_ERROR(v);
    rec.area = *v;
  }
  return rec;
}

}  // namespace

// True means a COCO result dict, false a Detections dict of columns. The order of the keys
// matters: "boxes" is asked first, so a dict with both "boxes" and "bbox" reads as columns. One
// with none of the three also goes to the column route, whose errors then name what is missing.
PyResult<bool> classify_detections_dict(PyObject* dict) {
  for (const char* key : {"boxes", "bbox", "category_id"}) {
    auto has = dict_has(dict, key);
    TOLMARK_RETURN_IF_ERROR(has);
    if (*has) return std::string_view(key) != "boxes";
  }
  return false;
}

// Each dict gives exactly one record, so the index in an error message is also the record's index
// in the result.
PyResult<std::vector<DetectionInput>> ingest_result_dicts(const std::vector<PyObject*>& dicts,
                                                          KernelKind iou_type, CoercionState& state) {
  std::vector<DetectionInput> out;
  out.reserve(dicts.size());
  LockedStops stops;
  for (std::size_t i = 0; i < dicts.size(); ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    auto rec = ingest_result_dict(dicts[i], i, iou_type, state);
    TOLMARK_RETURN_IF_ERROR(rec);
    out.push_back(std::move(rec).value());
  }
  return out;
}

namespace {

// `data` points into the bytes object itself, without a copy, and stays valid only as long as
// `py_owner` holds that object. Moving the reference into `src` does not move the buffer.
DetectionsSource json_source(PyRef bytes) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  PyBytes_AsStringAndSize(bytes.get(), &data, &len);  // cannot fail on a bytes object
  JsonSource src;
  src.data = data;
  src.size = static_cast<std::size_t>(len);
  src.py_owner = std::move(bytes);
  return DetectionsSource{std::move(src)};
}

// A bytearray or a memoryview of bytes holds the file's bytes as well as a
// bytes object does. It is copied: the caller may change it while the
// evaluation runs without the interpreter lock.
PyResult<PyRef> copy_byte_buffer(PyObject* obj) {
  Py_buffer view;
  // The flags ask for strides and format and accept a read-only buffer. A strided or oddly typed
  // view is thus handed over and can be refused below with a message of our own.
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) return err(PyError::fetch());
  // In the buffer protocol a null format means unsigned bytes. The string_view may point into the
  // view, so the message below has to be built before the release.
  const std::string_view format = view.format != nullptr ? view.format : "B";
  // One-byte items must also lie side by side: a memoryview sliced with [::2] has stride 2 and is
  // refused. A view with no dimensions is a single byte and has no stride to test.
  const bool bytes = view.itemsize == 1 && (format == "B" || format == "b" || format == "c") && view.ndim <= 1 &&
                     (view.ndim == 0 || view.strides == nullptr || view.strides[0] == 1);
  if (!bytes) {
    std::string msg =
        "detections given as a memoryview must view contiguous JSON bytes (one dimension, format 'B'); got format '" +
        std::string(format) + "' in " + std::to_string(view.ndim) + " dimension" + (view.ndim == 1 ? "" : "s") +
        "; pass an (N, 7) float64 array itself, or bytes(value)";
    PyBuffer_Release(&view);
    return err(type_error(std::move(msg)));
  }
  PyRef copy = PyRef::steal(PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len));
  PyBuffer_Release(&view);
  if (!copy) return err(PyError::fetch());
  return copy;
}

// A dict that holds detections without being one: what `json.load` gives of
// a file that wraps its records ({"annotations": [...]}) or groups them by
// image ({"1": [...]}). Its form is named, and the list to pass instead,
// where "missing required field 'image_id'" would name a field it never
// meant to have.
PyStatus refuse_wrapper_dict(PyObject* dict) {
  // One known field name is enough to let the dict through, so that a record lacking some fields
  // gets the ordinary error for the one it misses.
  for (const char* key : {"image_id", "boxes", "scores", "labels", "bbox", "category_id", "score"}) {
    TOLMARK_ASSIGN_OR_RETURN(const bool has, dict_has(dict, key));
    if (has) return Unit{};
  }
  TOLMARK_ASSIGN_OR_RETURN(const bool wrapped, dict_has(dict, "annotations"));
  if (wrapped)
    return err(type_error(
        "detections is a dict with an 'annotations' list, as a COCO document holds its records; pass the list "
        "of result dicts itself (value[\"annotations\"]), each with image_id, category_id, bbox and score"));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Only the first entry is examined, as a sample of the keys. An empty dict is let through and is
  // refused later for its missing 'image_id'.
  if (PyDict_Next(dict, &pos, &key, &value) == 0) return Unit{};
  bool id_key = PyLong_Check(key) && !PyBool_Check(key);
  if (!id_key && PyUnicode_Check(key)) {
    const std::string text = utf8_text(key, "");
    // This tests characters and does not parse a number: "12" and "-3" count as ids, "img_1" does
    // not.
    id_key = !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos;
  }
  if (id_key)
    return err(type_error(
        "detections is a dict keyed by image id; pass a list: of result dicts (each with its image_id), or of "
        "Detections dicts, one per image with its image_id, boxes, scores and labels"));
  return Unit{};
}

}  // namespace

// The order of the tests matters. Byte objects come first because they would also pass as
// sequences, dicts come before the array probe, and text and paths are turned away before the
// general sequence test. A bytes object is shared without a copy, which its immutability allows.
PyResult<DetectionsSource> ingest_detections(PyObject* obj, KernelKind iou_type, CastContext& cast) {
  if (PyBytes_Check(obj)) return json_source(PyRef::borrow(obj));
  if (PyByteArray_Check(obj) || PyMemoryView_Check(obj)) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef copy, copy_byte_buffer(obj));
    return json_source(std::move(copy));
  }

  auto route = [&](const std::vector<PyObject*>& dicts, bool indexed) -> PyResult<DetectionsSource> {
    auto state = make_coercion_state(cast);
    TOLMARK_RETURN_IF_ERROR(state);
    // With no first dict there is nothing to classify, so an empty list is a valid source with no
    // records.
    if (dicts.empty()) return DetectionsSource{std::vector<DetectionInput>{}};
    // Only the first dict is classified. In a mixed list the others are read by the same route and
    // fail there on the fields they lack.
    auto is_result = classify_detections_dict(dicts[0]);
    TOLMARK_RETURN_IF_ERROR(is_result);
    auto recs = *is_result ? ingest_result_dicts(dicts, iou_type, *state)
                           : ingest_detections_dicts(dicts, indexed, iou_type, *state);
    TOLMARK_RETURN_IF_ERROR(recs);
    return DetectionsSource{std::move(recs).value()};
  };

  if (PyDict_Check(obj)) {
    TOLMARK_RETURN_IF_ERROR(refuse_wrapper_dict(obj));
    // `indexed` is false because a lone dict has no position to name. Only the column route uses
    // the flag; a lone result dict is still reported as "detections[0]".
    return route({obj}, false);
  }

  PyRef dl = PyRef::steal(PyObject_GetAttrString(obj, "__dlpack_device__"));
  if (dl) {
    auto state = make_coercion_state(cast);
    TOLMARK_RETURN_IF_ERROR(state);
    auto recs = ingest_detections_array(obj, *state);
    TOLMARK_RETURN_IF_ERROR(recs);
    return DetectionsSource{std::move(recs).value()};
  }
  // A missing attribute just means this is no array, and the error is cleared so that later calls
  // start without a pending exception. Anything else raised by the lookup goes to the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return err(PyError::fetch());
  PyErr_Clear();
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    // Any other Mapping reads as a dict of its items.
    TOLMARK_ASSIGN_OR_RETURN(PyRef copy, dict_of_mapping(obj));
    // An empty `copy` means the object is no Mapping and falls through to the sequence tests.
    // `route` gets a bare pointer, so it has to be called while `copy` is in scope.
    if (copy) {
      TOLMARK_RETURN_IF_ERROR(refuse_wrapper_dict(copy.get()));
      return route({copy.get()}, false);
    }
  }

  // A str is a sequence too, but of characters: a path or JSON text given
  // where the file's bytes belong.
  TOLMARK_ASSIGN_OR_RETURN(const bool path_like,
                           PyUnicode_Check(obj) ? PyResult<bool>(true) : has_attribute(obj, "__fspath__"));
  if (path_like)
    return err(type_error("detections must be bytes, a Detections dict, a sequence of Detections dicts, a list of "
                          "COCO result dicts, or an (N, 7) float64 array; got " +
                          type_name(obj) + bytes_slip_hint(obj)));
  auto seq = is_sequence(obj);
  TOLMARK_RETURN_IF_ERROR(seq);
  if (!*seq)
    return err(type_error(
        "detections must be bytes, a Detections dict, a sequence of Detections dicts, a list of COCO "
        "result dicts, or an (N, 7) float64 array; got " +
        type_name(obj)));
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return err(PyError::fetch());
  // `items` owns the references and `dicts` holds bare pointers to the same objects. `items` must
  // outlive the call to `route`, since a sequence may produce items that nothing else refers to.
  std::vector<PyRef> items;
  items.reserve(static_cast<std::size_t>(n));
  std::vector<PyObject*> dicts;
  dicts.reserve(static_cast<std::size_t>(n));
  LockedStops stops;
  for (Py_ssize_t i = 0; i < n; ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return err(PyError::fetch());
    if (!PyDict_Check(item.get())) {
      TOLMARK_ASSIGN_OR_RETURN(PyRef copy, dict_of_mapping(item.get()));
      if (!copy)
        return err(type_error("detections[" + std::to_string(i) +
                              "]: expected a Detections dict: " + not_instance_message(item.get(), "dict")));
      item = std::move(copy);
    }
    // The pointer has to be taken before the next line moves `item` away.
    dicts.push_back(item.get());
    items.push_back(std::move(item));
  }
  // By now every item is known to be a dict, so a wrong type at position 5 is reported ahead of a
  // bad field at position 0.
  return route(dicts, true);
}

}  // namespace tolmark::ffi
