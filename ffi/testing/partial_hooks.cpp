// Test hooks for partial blobs: frame, header checks, the instance body
// archive and the parameter archive, so that Python can check them against
// decoders and encoders written independently with `struct`.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/src/stream/instance_partial.hpp"
#include "core/src/stream/partial_frame.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using ffi::PyError;
using ffi::PyRef;
using ffi::PyResult;
using ffi::PyStatus;

// ---- Reading the nested tuples the tests pass in.

// The error a conversion left set, or TypeError "bad <what>" when it set none.
PyError bad(const char* what) {
  // fetch takes the pending exception, so a failed conversion reports Python's own message and
  // `what` goes unused.
  if (PyErr_Occurred()) return PyError::fetch();
  return ffi::type_error(std::string("bad ") + what);
}

// The items of a tuple of exactly n elements (borrowed from it).
PyResult<std::vector<PyObject*>> tuple_n(PyObject* o, Py_ssize_t n, const char* what) {
  // Only a real tuple of the exact length passes; a list with the same items is refused. Checking
  // here lets the readers index the items freely.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != n)
    return err(ffi::type_error(std::string(what) + " must be a tuple of " + std::to_string(n) + " items"));
  return std::vector<PyObject*>(&PyTuple_GET_ITEM(o, 0), &PyTuple_GET_ITEM(o, 0) + n);
}

// read(o, out, what) fills `out` from `o`; `what` names the value in errors.
// The records name themselves.
PyStatus read(PyObject* o, PartialCellRecord& c, const char*);
// These overloads have to be declared before the templates that call read. For a double or a
// std::vector<double> argument-dependent lookup does not search this namespace, so a template
// would miss an overload that only appears after it.
PyStatus read(PyObject* o, PartialCellMetaRecord& m, const char*);
PyStatus read(PyObject* o, PartialIouRecord& m, const char*);
PyStatus read(PyObject* o, PartialDetectionRecord& d, const char*);
PyStatus read(PyObject* o, AreaRange& a, const char*);
PyStatus read(PyObject* o, Digest32& d, const char* what);
PyStatus read(PyObject* o, ShapeFingerprint& f, const char* what);
template <class T>
  requires std::is_arithmetic_v<T>
PyStatus read(PyObject* o, T& out, const char* what);
template <class T>
PyStatus read(PyObject* o, std::vector<T>& out, const char* what);
template <class T>
PyStatus read(PyObject* o, std::optional<T>& out, const char* what);
template <class T>
PyStatus read(PyObject* o, FlatMatrix<T>& m, const char* what);

// One item of a tuple: where it goes and the name its errors carry.
template <class T>
struct Field {
  // Holds a reference, so a Field is meant to live no longer than the read_items or read_tuple
  // call it is passed to.
  T& out;
  const char* what;
};
// Lets the compiler deduce T, so the long field lists below need not spell out their types.
template <class T>
Field<T> field(T& out, const char* what) {
  return {out, what};
}

// Reads items[0], items[1], ... into the fields in order; the first failure
// ends it.
template <class... T>
PyStatus read_items(PyObject* const* items, Field<T>... fields) {
  // Starts as success, which is also the result when there are no fields.
  PyStatus s = Unit{};
  // The fold over && goes from left to right and stops at the first failure, so j pairs items and
  // fields in order. No length is checked here: the caller must have as many items as fields.
  std::size_t j = 0;
  (void)((s = read(items[j++], fields.out, fields.what)).ok() && ...);
  return s;
}

// A tuple of exactly one item a field.
template <class... T>
PyStatus read_tuple(PyObject* o, const char* what, Field<T>... fields) {
  // The number of fields is the required length, so a new field in a record also lengthens the
  // tuple the tests must pass.
  TOLMARK_ASSIGN_OR_RETURN(const auto items, tuple_n(o, sizeof...(T), what));
  return read_items(items.data(), fields...);
}

// Picks the conversion by the kind of T: floating point, signed or unsigned. A bool is not signed
// and takes the last branch, where True reads as 1.
template <class T>
  requires std::is_arithmetic_v<T>
PyStatus read(PyObject* o, T& out, const char* what) {
  if constexpr (std::is_floating_point_v<T>) {
    out = PyFloat_AsDouble(o);
    // -1.0 is also an ordinary value, so only a pending exception makes it a failure. The integer
    // branches treat their own marks the same way, -1 and the largest unsigned value.
    if (out == -1.0 && PyErr_Occurred()) return err(bad(what));
  } else if constexpr (std::is_signed_v<T>) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return err(bad(what));
    out = static_cast<T>(v);
  } else {
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // A negative number ends here too, since Python raises OverflowError for it instead of
    // wrapping it round.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return err(bad(what));
    out = static_cast<T>(v);
  }
  return Unit{};
}

// A sequence (or, of bytes, a bytes object), its items named `item_what`.
template <class T>
PyStatus read_seq(PyObject* o, std::vector<T>& out, const char* what, const char* item_what) {
  // The shortcut for bytes exists only for one-byte elements. With a wider T a bytes object takes
  // the general path below, where it is a sequence of ints: two bytes 1 and 2 become the numbers 1
  // and 2, not one wider number.
  if constexpr (sizeof(T) == 1) {
    if (PyBytes_Check(o)) {
      const auto* b = reinterpret_cast<const T*>(PyBytes_AS_STRING(o));
      out.assign(b, b + PyBytes_GET_SIZE(o));
      return Unit{};
    }
  }
  // Here `what` is the message of the TypeError raised for an object that cannot be iterated.
  TOLMARK_ASSIGN_OR_RETURN(const PyRef seq, ffi::checked(PySequence_Fast(o, what)));
  // The vector gets its full size first so that each item is read straight into its place. After a
  // failure the rest keep their default values, and the callers give the record up.
  out.resize(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  for (std::size_t j = 0; j < out.size(); ++j)
    TOLMARK_RETURN_IF_ERROR(read(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(j)), out[j], item_what));
  return Unit{};
}

template <class T>
PyStatus read(PyObject* o, std::vector<T>& out, const char* what) {
  // The items carry the name of the whole, so a bad number in dt_scores is reported as dt_scores.
  // Where the two should differ, read_seq is called directly, as for the polygons.
  return read_seq(o, out, what, what);
}

// None leaves it absent.
template <class T>
PyStatus read(PyObject* o, std::optional<T>& out, const char* what) {
  // `out` is not cleared but left alone, which means absent only because the callers pass records
  // they have just made.
  if (o == Py_None) return Unit{};
  // The value is made first and filled in place, so after an error the optional holds a partly
  // read value.
  return read(o, out.emplace(), what);
}

// (rows, cols, data)
template <class T>
PyStatus read(PyObject* o, FlatMatrix<T>& m, const char* what) {
  // The three parts share the name of the matrix, so an error in one of them names the matrix and
  // not the part.
  return read_tuple(o, what, field(m.rows, what), field(m.cols, what), field(m.data, what));
}

PyStatus read(PyObject* o, Digest32& d, const char* what) {
  // The length is tested first because memcpy takes exactly 32 bytes. Only a bytes object will do,
  // not a bytearray or a list of numbers.
  if (!PyBytes_Check(o) || PyBytes_GET_SIZE(o) != 32) return err(ffi::type_error(std::string(what) + " must be 32 bytes"));
  std::memcpy(d.data(), PyBytes_AS_STRING(o), 32);
  return Unit{};
}

PyStatus read(PyObject* o, ShapeFingerprint& f, const char* what) {
  // Goes through a vector so that the count can be tested before anything is copied into the fixed
  // four places of the fingerprint.
  std::vector<std::uint32_t> v;
  TOLMARK_RETURN_IF_ERROR(read(o, v, what));
  if (v.size() != 4) return err(ffi::type_error(std::string(what) + " must hold 4 numbers"));
  std::copy(v.begin(), v.end(), f.begin());
  return Unit{};
}

// (paradigm, kernel, parity, rank or None, dataset_hash, params_hash, fingerprint)
PyStatus read_header(PyObject* o, PartialHeader& h) {
  // The order of the fields is the order of the tuple, and from_header must list them the same way
  // for a header to come back as it was given.
  return read_tuple(o, "header", field(h.paradigm_kind, "paradigm_kind"), field(h.kernel_kind, "kernel_kind"),
                    field(h.parity_mode, "parity_mode"), field(h.rank_id, "rank_id"),
                    field(h.dataset_hash, "dataset_hash"), field(h.params_hash, "params_hash"),
                    field(h.shape_fingerprint, "shape_fingerprint"));
}

// ---- Building the values the hooks return.

PyRef digest_bytes(const Digest32& d) { return ffi::new_bytes(d.data(), d.size()); }
// This and the list makers below serve as converters for from_flat. They differ in that this one
// returns a plain PyRef and the lists a PyResult; from_flat accepts both.
PyRef u8_bytes(const std::vector<std::uint8_t>& v) { return ffi::new_bytes(v.data(), v.size()); }
PyResult<PyRef> i64_list(const std::vector<std::int64_t>& v) { return list_of(v, ffi::new_int); }
PyResult<PyRef> u32_list(const std::vector<std::uint32_t>& v) { return list_of(v, ffi::new_uint); }
PyResult<PyRef> f64_list(const std::vector<double>& v) { return list_of(v, ffi::new_float); }

// The reverse of read_header, with None for an absent rank. The digests come back as 32 bytes and
// the fingerprint as a tuple of four.
PyRef from_header(const PartialHeader& h) {
  const auto& f = h.shape_fingerprint;
  return ffi::tuple_of({ffi::new_uint(h.paradigm_kind), ffi::new_uint(h.kernel_kind), ffi::new_uint(h.parity_mode),
                        h.rank_id ? ffi::new_uint(*h.rank_id) : ffi::none_ref(), digest_bytes(h.dataset_hash),
                        digest_bytes(h.params_hash),
                        ffi::tuple_of({ffi::new_uint(f[0]), ffi::new_uint(f[1]), ffi::new_uint(f[2]),
                                       ffi::new_uint(f[3])})});
}

// (merge index, message, wire index or None, fields)
PyResult<PyRef> merge_tuple(const PartialMergeError& e) {
  // Stays None for the kinds of error not listed below. The layout depends on the kind, so a test
  // has to look at the merge index before it unpacks the fields.
  PyRef fields = ffi::none_ref();
  if (const auto* o = e.get_if<PartialMergeError::PartitionOverlap>())
    fields = ffi::tuple_of({ffi::new_uint(o->rank_a), ffi::new_uint(o->rank_b), ffi::new_int(o->image_id)});
  else if (const auto* r = e.get_if<PartialMergeError::RankCollision>())
    fields = ffi::tuple_of({ffi::new_uint(r->rank_id)});
  else if (const auto* d = e.get_if<PartialMergeError::DatasetHashMismatch>())
    fields = ffi::tuple_of({digest_bytes(d->expected), digest_bytes(d->got)});
  else if (const auto* p = e.get_if<PartialMergeError::ParamsHashMismatch>())
    fields = ffi::tuple_of({digest_bytes(p->expected), digest_bytes(p->got)});
  // None unless the merge error carries a wire error, whose own index is then given.
  TOLMARK_ASSIGN_OR_RETURN(PyRef wire,
                           optional_of(e.wire(), [](const PartialWireError& w) { return ffi::new_uint(w.index()); }));
  return ffi::tuple_of({ffi::new_uint(e.index()), ffi::new_str(e.text()), std::move(wire), std::move(fields)});
}

// ---- The frame.

PyResult<PyRef> partial_write_blob(PyObject*, PyObject* args) {
  // The buffer is held only once the parse has succeeded; after a failed parse PyArg_ParseTuple
  // has already let go of what it had taken.
  PyObject* header;
  HeldBuffer body;
  if (!PyArg_ParseTuple(args, "Oy*", &header, body.out())) return err(PyError::fetch());
  body.hold();
  PartialHeader h;
  TOLMARK_RETURN_IF_ERROR(read_header(header, h));
  auto r = write_partial_blob(h, body.bytes());
  // A refusal by the core is returned as a value, not raised, so a test tells the outcomes apart
  // by type: bytes for a blob, a tuple for an error. Python exceptions are kept for arguments that
  // cannot be read.
  if (!r.ok()) return merge_tuple(r.error());
  return u8_bytes(*r);
}
TOLMARK_TEST_VARARGS_HOOK("partial_write_blob", partial_write_blob);

// ("ok", header, body) or ("err", wire index, kind, message).
PyResult<PyRef> partial_open(PyObject*, PyObject* args) {
  HeldBuffer blob;
  if (!PyArg_ParseTuple(args, "y*", blob.out())) return err(PyError::fetch());
  blob.hold();
  auto r = open_partial_frame(blob.bytes());
  // As in partial_write_blob, a frame that does not open is a result and not an exception. The
  // first item, "ok" or "err", says how to read the rest.
  if (!r.ok()) {
    const auto& e = r.error();
    return ffi::tuple_of(
        {ffi::new_str("err"), ffi::new_uint(e.index()), ffi::new_str(e.kind_name()), ffi::new_str(e.text())});
  }
  return ffi::tuple_of({ffi::new_str("ok"), from_header(r->header), ffi::new_bytes(r->body.data(), r->body.size())});
}
TOLMARK_TEST_VARARGS_HOOK("partial_open", partial_open);

// check_partial_header(header, expectation header): None or the merge error.
PyResult<PyRef> partial_check_header(PyObject*, PyObject* args) {
  PyObject *got, *want;
  if (!PyArg_ParseTuple(args, "OO", &got, &want)) return err(PyError::fetch());
  PartialHeader g, w;
  TOLMARK_RETURN_IF_ERROR(read_header(got, g));
  TOLMARK_RETURN_IF_ERROR(read_header(want, w));
  // The members are filled by position, and the fingerprint comes before the two hashes here,
  // unlike in the header tuple. The rank of the expected header is read but takes no part in the
  // check.
  PartialExpectation e{w.paradigm_kind, w.kernel_kind, w.parity_mode, w.shape_fingerprint, w.dataset_hash,
                       w.params_hash};
  auto r = check_partial_header(g, e);
  if (r.ok()) return ffi::none_ref();
  return merge_tuple(r.error());
}
TOLMARK_TEST_VARARGS_HOOK("partial_check_header", partial_check_header);

// ---- The instance body, as nested tuples (see tests/test_partial_body.py).

PyStatus read(PyObject* o, PartialCellRecord& c, const char*) {
  // A cell is a tuple of seven. The u8 data may be bytes or a list of ints, and the two matrices
  // are (rows, cols, data) tuples.
  return read_tuple(o, "cell", field(c.k, "k"), field(c.a, "a"), field(c.i, "i"), field(c.dt_scores, "dt_scores"),
                    field(c.dt_matched, "dt_matched"), field(c.dt_ignore, "dt_ignore"),
                    field(c.gt_ignore, "gt_ignore"));
}

PyStatus read(PyObject* o, PartialCellMetaRecord& m, const char*) {
  // Twelve items, with the error names "lo" and "hi" for area_lo and area_hi. from_meta returns
  // them in the same order.
  return read_tuple(o, "cell_meta", field(m.k, "k"), field(m.a, "a"), field(m.i, "i"), field(m.image_id, "image_id"),
                    field(m.category_id, "category_id"), field(m.area_lo, "lo"), field(m.area_hi, "hi"),
                    field(m.max_det, "max_det"), field(m.dt_ids, "dt_ids"), field(m.gt_ids, "gt_ids"),
                    field(m.dt_matches, "dt_matches"), field(m.gt_matches, "gt_matches"));
}

PyStatus read(PyObject* o, PartialIouRecord& m, const char*) {
  return read_tuple(o, "iou", field(m.k, "k"), field(m.i, "i"), field(m.retained_iou, "retained_iou"));
}

// ("polygons", [polygon]) or ("rle", height, width, counts string or runs).
PyStatus read_segmentation(PyObject* o, PartialSegmentation& seg) {
  // Two items are enough to read the kind and the polygons. The four that an rle needs are tested
  // further down, once the kind is known.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) < 2) return err(bad("segmentation"));
  const char* kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(o, 0));
  if (!kind) return err(PyError::fetch());
  if (std::strcmp(kind, "polygons") == 0) {
    std::vector<std::vector<double>> polys;
    // read_seq is used directly so that the outer list and a single polygon have different names
    // in errors.
    TOLMARK_RETURN_IF_ERROR(read_seq(PyTuple_GET_ITEM(o, 1), polys, "polygons", "polygon"));
    seg = std::move(polys);
    return Unit{};
  }
  // Whatever kind is not "polygons" is read as an rle.
  TOLMARK_ASSIGN_OR_RETURN(const auto rt, tuple_n(o, 4, "rle"));
  PartialRle rle;
  // Starts at rt[1], since rt[0] is the kind. The counts in rt[3] are handled apart because they
  // may take two forms.
  TOLMARK_RETURN_IF_ERROR(read_items(&rt[1], field(rle.height, "height"), field(rle.width, "width")));
  // The Python type picks the form that is stored: a str goes in as a counts string, a sequence of
  // ints as runs. from_segmentation gives back the same form.
  if (PyUnicode_Check(rt[3])) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(rt[3], &n);
    if (!s) return err(PyError::fetch());
    // The length is passed along, so a counts string with a NUL inside is kept whole instead of
    // ending there.
    rle.counts = std::string(s, static_cast<std::size_t>(n));
  } else {
    std::vector<std::uint32_t> runs;
    TOLMARK_RETURN_IF_ERROR(read(rt[3], runs, "counts"));
    rle.counts = std::move(runs);
  }
  seg = std::move(rle);
  return Unit{};
}

PyStatus read(PyObject* o, PartialDetectionRecord& d, const char*) {
  // The nine places are id, image_id, category_id, score, bbox, area, segmentation, keypoints and
  // num_keypoints. The first four and the last two go through read_items; the three between are
  // taken singly.
  TOLMARK_ASSIGN_OR_RETURN(const auto it, tuple_n(o, 9, "detection"));
  TOLMARK_RETURN_IF_ERROR(read_items(it.data(), field(d.id, "id"), field(d.image_id, "image_id"),
                                     field(d.category_id, "category_id"), field(d.score, "score")));
  TOLMARK_RETURN_IF_ERROR(read(it[5], d.area, "area"));
  // The box has a fixed size of four, so it is read into a vector and counted first, like the
  // fingerprint. Area, at place 5, is read before it, so if both are bad the error names the area.
  std::vector<double> bbox;
  TOLMARK_RETURN_IF_ERROR(read(it[4], bbox, "bbox"));
  if (bbox.size() != 4) return err(bad("bbox"));
  std::copy(bbox.begin(), bbox.end(), d.bbox.begin());
  // Done by hand because a segmentation has a reader of its own and no read overload, so the
  // general handling of None does not reach it.
  if (it[6] != Py_None) TOLMARK_RETURN_IF_ERROR(read_segmentation(it[6], d.segmentation.emplace()));
  return read_items(&it[7], field(d.keypoints, "keypoints"), field(d.num_keypoints, "num_keypoints"));
}

PyStatus read_body(PyObject* o, InstancePartialBody& b) {
  // cell_meta, retained_ious and detections may be None, which leaves that part of the body
  // absent. An empty list is something else: the part is present and has no records.
  return read_tuple(o, "body", field(b.detections_seen, "detections_seen"),
                    field(b.detection_tally, "detection_tally"), field(b.image_ids, "image_ids"),
                    field(b.cells, "cells"), field(b.cell_meta, "cell_meta"),
                    field(b.retained_ious, "retained_ious"), field(b.detections, "detections"));
}

// (rows, cols, data), the data as conv makes it.
template <class T, class Conv>
PyResult<PyRef> from_flat(const FlatMatrix<T>& m, Conv&& conv) {
  // Stored as a PyResult whatever conv returns, so one error check serves bytes and lists alike.
  PyResult<PyRef> data = conv(m.data);
  TOLMARK_RETURN_IF_ERROR(data);
  return ffi::tuple_of({ffi::new_uint(m.rows), ffi::new_uint(m.cols), std::move(data).value()});
}

PyResult<PyRef> from_cell(const PartialCellRecord& c) {
  // The parts that can fail are built before the tuple, so an error leaves the function early and
  // the PyRefs made so far drop their references.
  TOLMARK_ASSIGN_OR_RETURN(PyRef scores, f64_list(c.dt_scores));
  TOLMARK_ASSIGN_OR_RETURN(PyRef matched, from_flat(c.dt_matched, u8_bytes));
  TOLMARK_ASSIGN_OR_RETURN(PyRef ignore, from_flat(c.dt_ignore, u8_bytes));
  return ffi::tuple_of({ffi::new_uint(c.k), ffi::new_uint(c.a), ffi::new_uint(c.i), std::move(scores),
                        std::move(matched), std::move(ignore), u8_bytes(c.gt_ignore)});
}

PyResult<PyRef> from_meta(const PartialCellMetaRecord& m) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef dt_ids, i64_list(m.dt_ids));
  TOLMARK_ASSIGN_OR_RETURN(PyRef gt_ids, i64_list(m.gt_ids));
  TOLMARK_ASSIGN_OR_RETURN(PyRef dt_matches, from_flat(m.dt_matches, i64_list));
  TOLMARK_ASSIGN_OR_RETURN(PyRef gt_matches, from_flat(m.gt_matches, i64_list));
  return ffi::tuple_of({ffi::new_uint(m.k), ffi::new_uint(m.a), ffi::new_uint(m.i), ffi::new_int(m.image_id),
                        ffi::new_int(m.category_id), ffi::new_float(m.area_lo), ffi::new_float(m.area_hi),
                        ffi::new_uint(m.max_det), std::move(dt_ids), std::move(gt_ids), std::move(dt_matches),
                        std::move(gt_matches)});
}

PyResult<PyRef> from_iou(const PartialIouRecord& m) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef iou, from_flat(m.retained_iou, f64_list));
  return ffi::tuple_of({ffi::new_uint(m.k), ffi::new_uint(m.i), std::move(iou)});
}

PyResult<PyRef> from_segmentation(const PartialSegmentation& seg) {
  // Two alternatives are handled, so once the polygons are ruled out the std::get below takes the
  // rle.
  if (const auto* polys = std::get_if<std::vector<std::vector<double>>>(&seg)) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef l, list_of(*polys, f64_list));
    return ffi::tuple_of({ffi::new_str("polygons"), std::move(l)});
  }
  const auto& rle = std::get<PartialRle>(seg);
  // Empty until one of the branches fills it; the macro in the second branch assigns to this
  // variable instead of declaring a new one.
  PyRef counts;
  if (const auto* s = std::get_if<std::string>(&rle.counts)) {
    counts = ffi::new_str(*s);
  } else {
    TOLMARK_ASSIGN_OR_RETURN(counts, u32_list(std::get<std::vector<std::uint32_t>>(rle.counts)));
  }
  return ffi::tuple_of({ffi::new_str("rle"), ffi::new_uint(rle.height), ffi::new_uint(rle.width), std::move(counts)});
}

PyResult<PyRef> from_detection(const PartialDetectionRecord& d) {
  // Parts that the record lacks come out as None, which the reader above takes as absent again.
  TOLMARK_ASSIGN_OR_RETURN(PyRef seg, optional_of(d.segmentation, from_segmentation));
  TOLMARK_ASSIGN_OR_RETURN(PyRef kp, optional_of(d.keypoints, f64_list));
  TOLMARK_ASSIGN_OR_RETURN(PyRef nk, optional_of(d.num_keypoints, ffi::new_uint));
  return ffi::tuple_of({ffi::new_int(d.id), ffi::new_int(d.image_id), ffi::new_int(d.category_id),
                        ffi::new_float(d.score),
                        ffi::tuple_of({ffi::new_float(d.bbox[0]), ffi::new_float(d.bbox[1]),
                                       ffi::new_float(d.bbox[2]), ffi::new_float(d.bbox[3])}),
                        ffi::new_float(d.area), std::move(seg), std::move(kp), std::move(nk)});
}

// The list of from(x) for the records of `v`, or None when they are absent.
template <class Rec, class From>
PyResult<PyRef> optional_records(const std::optional<std::vector<Rec>>& v, From&& from) {
  return optional_of(v, [&](const std::vector<Rec>& records) { return list_of(records, from); });
}

// The reverse of read_body, but in one fixed form: sequences come back as lists, u8 data as bytes,
// records as tuples. A body written with dt_matched data [1, 0] comes back with two bytes, so a
// test that compares both ends should pass bytes from the start.
PyResult<PyRef> from_body(const InstancePartialBody& b) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef image_ids, i64_list(b.image_ids));
  TOLMARK_ASSIGN_OR_RETURN(PyRef cells, list_of(b.cells, from_cell));
  TOLMARK_ASSIGN_OR_RETURN(PyRef metas, optional_records(b.cell_meta, from_meta));
  TOLMARK_ASSIGN_OR_RETURN(PyRef ious, optional_records(b.retained_ious, from_iou));
  TOLMARK_ASSIGN_OR_RETURN(PyRef dets, optional_records(b.detections, from_detection));
  return ffi::tuple_of({ffi::new_uint(b.detections_seen), ffi::new_int(b.detection_tally), std::move(image_ids),
                        std::move(cells), std::move(metas), std::move(ious), std::move(dets)});
}

PyResult<PyRef> instance_body_archive(PyObject*, PyObject* args) {
  PyObject* spec;
  if (!PyArg_ParseTuple(args, "O", &spec)) return err(PyError::fetch());
  InstancePartialBody b;
  TOLMARK_RETURN_IF_ERROR(read_body(spec, b));
  // A failed archive is raised through ffi::value_error, unlike the frame hooks, which return
  // their errors as tuples.
  TOLMARK_ASSIGN_OR_RETURN(const auto bytes, archive_instance_body(b), ffi::value_error);
  return u8_bytes(bytes);
}
TOLMARK_TEST_VARARGS_HOOK("instance_body_archive", instance_body_archive);

PyResult<PyRef> instance_body_access(PyObject*, PyObject* args) {
  HeldBuffer body;
  if (!PyArg_ParseTuple(args, "y*", body.out())) return err(PyError::fetch());
  body.hold();
  // The body alone is expected, without the frame: it is what partial_open returns as its third
  // item. An error is raised, as in instance_body_archive.
  TOLMARK_ASSIGN_OR_RETURN(const InstancePartialBody b, access_instance_body(body.bytes()), ffi::value_error);
  return from_body(b);
}
TOLMARK_TEST_VARARGS_HOOK("instance_body_access", instance_body_access);

// ---- The parameters.

// (index, lo, hi)
PyStatus read(PyObject* o, AreaRange& a, const char*) {
  // A list of these is read by the vector overload, which finds this function through its
  // declaration at the top.
  return read_tuple(o, "area range", field(a.index, "index"), field(a.lo, "lo"), field(a.hi, "hi"));
}

// instance_params_archive(iou_thresholds, [(index, lo, hi)], max_dets, use_cats, retain_iou)
PyResult<OwnedEvaluateParams> read_params(PyObject* args) {
  // Both parameter hooks parse through here, so the same arguments give the archive and the hash
  // of the same parameters.
  PyObject *ious, *ranges;
  unsigned long long max_dets;
  int use_cats, retain_iou;
  // The five arguments are required and given by position; the "p" units accept any object and
  // take its truth value.
  if (!PyArg_ParseTuple(args, "OOKpp", &ious, &ranges, &max_dets, &use_cats, &retain_iou))
    return err(PyError::fetch());
  OwnedEvaluateParams p;
  TOLMARK_RETURN_IF_ERROR(read(ious, p.iou_thresholds, "iou_thresholds"));
  TOLMARK_RETURN_IF_ERROR(read(ranges, p.area_ranges, "area_ranges"));
  p.max_dets_per_image = max_dets;
  p.use_cats = use_cats != 0;
  p.retain_iou = retain_iou != 0;
  return p;
}

PyResult<PyRef> instance_params_archive_hook(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(const OwnedEvaluateParams p, read_params(args));
  return u8_bytes(instance_params_archive(p));
}
TOLMARK_TEST_VARARGS_HOOK("instance_params_archive", instance_params_archive_hook);

PyResult<PyRef> instance_params_hash_hook(PyObject*, PyObject* args) {
  TOLMARK_ASSIGN_OR_RETURN(const OwnedEvaluateParams p, read_params(args));
  return digest_bytes(instance_params_hash(p));
}
TOLMARK_TEST_VARARGS_HOOK("instance_params_hash", instance_params_hash_hook);

// The parameters every instance caller builds by default: the ten default IoU
// thresholds and the four (keypoints: three) default area ranges.
PyResult<PyRef> default_instance_params_hash(PyObject*, PyObject* args) {
  // The start values are the defaults, because PyArg_ParseTuple leaves the variables of omitted
  // arguments untouched. A call without arguments hashes 100 detections per image, categories used
  // and no IoUs retained.
  int keypoints = 0;
  unsigned long long max_dets = 100;
  int use_cats = 1, retain_iou = 0;
  if (!PyArg_ParseTuple(args, "|pKpp", &keypoints, &max_dets, &use_cats, &retain_iou)) return err(PyError::fetch());
  OwnedEvaluateParams p;
  const auto t = default_iou_thresholds();
  p.iou_thresholds.assign(t.begin(), t.end());
  // keypoints changes the area ranges and nothing else; the thresholds are the same either way.
  p.area_ranges = keypoints ? default_keypoint_area_ranges() : default_area_ranges();
  p.max_dets_per_image = max_dets;
  p.use_cats = use_cats != 0;
  p.retain_iou = retain_iou != 0;
  // Returns (archive, digest) of one and the same p, so that a hash that differs can be traced to
  // the bytes of the archive.
  return ffi::tuple_of({u8_bytes(instance_params_archive(p)), digest_bytes(instance_params_hash(p))});
}
TOLMARK_TEST_VARARGS_HOOK("default_instance_params_hash", default_instance_params_hash);

}  // namespace
}  // namespace tolmark::testhooks
