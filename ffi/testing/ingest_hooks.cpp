// Test hooks of the Python input ingest: DLPack readers, casting, segmentation
// and detections ingest, with the records handed back as plain Python values.
#include <string>

#include "ffi/src/array_ingest/segmentation.hpp"
#include "ffi/src/dlpack/dlpack.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/result_ingest/convert.hpp"
#include "ffi/src/result_ingest/detections.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

// Registers a fastcall entry. The flags have to match the entry's signature, because CPython picks
// the calling convention from them and TOLMARK_TEST_HOOK casts the function pointer to
// PyCFunction.
#define FASTCALL_HOOK(name, impl) \
  TOLMARK_TEST_HOOK(name, &::tolmark::ffi::fastcall_entry<impl>, METH_FASTCALL | METH_KEYWORDS)

// The list is created at full length and its slots are then filled. PyList_SetItem steals the
// reference it gets, so release() gives it up; with get() the PyRef would drop it a second time.
PyRef float_list(const std::vector<double>& v) {
  PyRef l = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), new_float(v[i]).release());
  return l;
}

// As float_list, for integer elements. The cast to int64 widens the unsigned types, so a uint32 of
// 4294967295 comes out as that same positive number.
template <class T>
PyRef int_list(const std::vector<T>& v) {
  PyRef l = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), new_int(static_cast<std::int64_t>(v[i])).release());
  return l;
}

// PyDict_SetItemString takes its own reference, unlike PyList_SetItem, so `v` keeps its reference
// here and drops it on return.
void set(PyObject* d, const char* k, PyRef v) { PyDict_SetItemString(d, k, v.get()); }

// Gives polygons as a list of flat float lists and an RLE as a dict with "size" and "counts".
// Dereferencing `rle()` relies on a Segmentation holding an RLE whenever polygons() is null.
PyRef segmentation_value(const Segmentation& s) {
  if (const auto* polys = s.polygons()) {
    PyRef l = PyRef::steal(PyList_New(0));
    // The braces pick vector's iterator-range constructor, which copies the coordinates. The
    // temporary list lives until the statement ends, and PyList_Append has its own reference by
    // then.
    for (const auto p : *polys) PyList_Append(l.get(), float_list({p.begin(), p.end()}).get());
    return l;
  }
  const SegmentationRle& r = *s.rle();
  PyRef d = PyRef::steal(PyDict_New());
  set(d.get(), "size", int_list(std::vector<std::uint32_t>{r.size[0], r.size[1]}));
  if (const auto* text = r.counts.compressed()) {
    set(d.get(), "counts", new_str(*text));
  } else {
    set(d.get(), "counts", int_list(**r.counts.runs()));
  }
  return d;
}

// Each key is present in the dict: an absent optional field becomes None, which a test can tell
// from a field ingested as 0 or as an empty list.
PyRef record_value(const DetectionInput& r) {
  PyRef d = PyRef::steal(PyDict_New());
  set(d.get(), "image_id", new_int(r.image_id));
  set(d.get(), "category_id", new_int(r.category_id));
  set(d.get(), "score", new_float(r.score));
  set(d.get(), "bbox", r.bbox ? float_list({(*r.bbox)[0], (*r.bbox)[1], (*r.bbox)[2], (*r.bbox)[3]}) : none_ref());
  set(d.get(), "id", r.id ? new_int(*r.id) : none_ref());
  set(d.get(), "area", r.area ? new_float(*r.area) : none_ref());
  set(d.get(), "segmentation", r.segmentation ? segmentation_value(*r.segmentation) : none_ref());
  set(d.get(), "keypoints", r.keypoints ? float_list(*r.keypoints) : none_ref());
  set(d.get(), "num_keypoints", r.num_keypoints ? new_int(*r.num_keypoints) : none_ref());
  return d;
}

// dlpack_read(obj, reader, field="x", columns=0) -> (values, extra)
const char* const kReadNames[] = {"obj", "reader", "field", "columns"};
const Params kReadParams{"dlpack_read", kReadNames, 4, 2};

// Converts all arguments first, then picks the reader by name, so a bad `field` is reported before
// an unknown reader. Each reader branch returns a pair: the values as one flat list, and an extra
// that depends on the reader, None where there is nothing to add.
PyResult<PyRef> dlpack_read(PyObject*, FastArgs a) {
  auto b = bind_args(kReadParams, a);
  TOLMARK_RETURN_IF_ERROR(b);
  auto reader = arg<std::string>(*b, 1);
  TOLMARK_RETURN_IF_ERROR(reader);
  std::string field = "x";
  if (b->given(2)) {
    auto f = arg<std::string>(*b, 2);
    TOLMARK_RETURN_IF_ERROR(f);
    field = *f;
  }
  std::size_t columns = 0;
  if (b->given(3)) {
    auto c = arg<std::uint64_t>(*b, 3);
    TOLMARK_RETURN_IF_ERROR(c);
    columns = *c;
  }
  PyObject* obj = (*b)[0];
  auto pack = [](PyRef values, PyRef extra) {
    return PyRef::steal(PyTuple_Pack(2, values.get(), extra.get()));
  };
  if (*reader == "f64_vector") {
    auto s = read_f64_vector(obj, field);
    TOLMARK_RETURN_IF_ERROR(s);
    return pack(float_list(s->to_vector()), none_ref());
  }
  if (*reader == "f64_matrix") {
    auto s = read_f64_matrix(obj, field, columns);
    TOLMARK_RETURN_IF_ERROR(s);
    return pack(float_list(s->to_vector()), new_int(static_cast<std::int64_t>(s->count)));
  }
  if (*reader == "i64_vector") {
    auto s = read_i64_vector(obj, field);
    TOLMARK_RETURN_IF_ERROR(s);
    return pack(int_list(s->to_vector()), none_ref());
  }
  if (*reader == "u32_vector") {
    auto s = read_u32_vector(obj, field);
    TOLMARK_RETURN_IF_ERROR(s);
    return pack(int_list(s->to_vector()), none_ref());
  }
  if (*reader == "keypoints") {
    auto s = read_keypoints_tensor(obj, field);
    TOLMARK_RETURN_IF_ERROR(s);
    return pack(float_list(s->values.to_vector()), new_int(static_cast<std::int64_t>(s->k)));
  }
  if (*reader == "flags") {
    auto s = read_flag_vector(obj, field);
    TOLMARK_RETURN_IF_ERROR(s);
    // Only the store named by `kind` is read. The extra tells which one it was, since both turn
    // into plain ints in Python.
    if (s->kind == FlagVector::Kind::Bytes)
      return pack(int_list(s->bytes.to_vector()), new_str("bytes"));
    return pack(int_list(s->int64.to_vector()), new_str("int64"));
  }
  if (*reader == "bitmask") {
    auto s = read_bitmask(obj, field);
    TOLMARK_RETURN_IF_ERROR(s);
    // The three temporaries live until the end of this full expression, and by then the tuple
    // holds its own references, so get() on them is enough.
    PyRef extra = PyRef::steal(PyTuple_Pack(3, new_int(s->height).get(), new_int(s->width).get(),
                                            new_bool(s->fortran_order).get()));
    return pack(int_list(s->pixels.to_vector()), std::move(extra));
  }
  return err(value_error("unknown reader " + *reader));
}
FASTCALL_HOOK("dlpack_read", &dlpack_read);

// ingest_segmentation(obj, result_route, cast_inputs=False)
const char* const kSegNames[] = {"obj", "result_route"};
const Params kSegParams{"ingest_segmentation", kSegNames, 2, 2};

// Runs one of two ingest routes on the object, chosen by `result_route`, with a default
// CastContext. Both results leave through segmentation_value, so they have the same shape in
// Python.
PyResult<PyRef> ingest_segmentation_hook(PyObject*, FastArgs a) {
  auto b = bind_args(kSegParams, a);
  TOLMARK_RETURN_IF_ERROR(b);
  auto route = arg<bool>(*b, 1);
  TOLMARK_RETURN_IF_ERROR(route);
  CastContext ctx;
  auto state = make_coercion_state(ctx);
  TOLMARK_RETURN_IF_ERROR(state);
  if (*route) {
    auto s = ingest_result_segmentation((*b)[0], "detections", 7, *state);
    TOLMARK_RETURN_IF_ERROR(s);
    return segmentation_value(*s);
  }
  const FieldPath path{"detections", 0, ".rles", 2};
  auto s = ingest_segmentation((*b)[0], path, *state, false);
  TOLMARK_RETURN_IF_ERROR(s);
  return segmentation_value(Segmentation{std::move(s).value()});
}
FASTCALL_HOOK("ingest_segmentation", &ingest_segmentation_hook);

// ingest_detections(obj, iou_type, cast_inputs) -> bytes | list of record dicts
const char* const kDetNames[] = {"obj", "iou_type", "cast_inputs"};
const Params kDetParams{"ingest_detections", kDetNames, 3, 3};

// Shows the ingest result before any conversion to CocoDetections: a JSON source as its raw bytes,
// other input as record dicts.
PyResult<PyRef> ingest_detections_hook(PyObject*, FastArgs a) {
  auto b = bind_args(kDetParams, a);
  TOLMARK_RETURN_IF_ERROR(b);
  auto kind_name = arg<std::string>(*b, 1);
  TOLMARK_RETURN_IF_ERROR(kind_name);
  auto kind = kernel_kind_from_name(*kind_name);
  if (!kind) return err(value_error("unknown iou_type"));
  auto cast = arg<bool>(*b, 2);
  TOLMARK_RETURN_IF_ERROR(cast);
  CastContext ctx;
  ctx.cast_inputs = *cast;
  auto src = ingest_detections((*b)[0], *kind, ctx);
  TOLMARK_RETURN_IF_ERROR(src);
  // The value is a variant, so the alternative is tested first; std::get throws
  // std::bad_variant_access on the wrong one.
  if (src->is_json()) {
    const auto& j = std::get<JsonSource>(src->value);
    return new_bytes(j.data, j.size);
  }
  const auto& recs = std::get<std::vector<DetectionInput>>(src->value);
  PyRef l = PyRef::steal(PyList_New(0));
  for (const auto& r : recs) PyList_Append(l.get(), record_value(r).get());
  return l;
}
FASTCALL_HOOK("ingest_detections", &ingest_detections_hook);

}  // namespace
}  // namespace tolmark::testhooks

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

// coco_detections(obj, iou_type, dt_area="bbox") -> list of validated record dicts
const char* const kConvNames[] = {"obj", "iou_type", "dt_area"};
const Params kConvParams{"coco_detections", kConvNames, 3, 2};

// Goes one step further than ingest_detections: the ingested source is also turned into
// CocoDetections, and those records are listed. Casting stays at the CastContext default.
PyResult<PyRef> coco_detections_hook(PyObject*, FastArgs a) {
  auto b = bind_args(kConvParams, a);
  TOLMARK_RETURN_IF_ERROR(b);
  auto kind_name = arg<std::string>(*b, 1);
  TOLMARK_RETURN_IF_ERROR(kind_name);
  auto kind = kernel_kind_from_name(*kind_name);
  if (!kind) return err(value_error("unknown iou_type"));
  auto area_name = arg_or<std::string>(*b, 2, "bbox");
  TOLMARK_RETURN_IF_ERROR(area_name);
  // Any text other than "mask" or "supplied" selects Bbox, the default among them.
  DtArea area = *area_name == "mask" ? DtArea::Mask : *area_name == "supplied" ? DtArea::Supplied : DtArea::Bbox;
  CastContext ctx;
  auto src = ingest_detections((*b)[0], *kind, ctx);
  TOLMARK_RETURN_IF_ERROR(src);
  // A placeholder error, needed to declare `dets` outside the unlocked block; the block assigns
  // the real result before it is read.
  PyResult<CocoDetections> dets = err(value_error(""));
  {
    // No Python API may be called while this is alive. The block ends before the error check and
    // the building of the dicts, which need the lock again.
    ReleaseLock unlocked;
    dets = into_coco_detections(std::move(src).value(), area);
  }
  TOLMARK_RETURN_IF_ERROR(dets);
  PyRef l = PyRef::steal(PyList_New(0));
  for (const CocoDetection& d : dets->detections()) {
    PyRef r = PyRef::steal(PyDict_New());
    set(r.get(), "id", new_int(d.id));
    set(r.get(), "image_id", new_int(d.image_id));
    set(r.get(), "category_id", new_int(d.category_id));
    set(r.get(), "score", new_float(d.score));
    set(r.get(), "bbox", float_list({d.bbox[0], d.bbox[1], d.bbox[2], d.bbox[3]}));
    set(r.get(), "area", new_float(d.area));
    set(r.get(), "segmentation", d.segmentation ? segmentation_value(*d.segmentation) : none_ref());
    set(r.get(), "keypoints", d.keypoints ? float_list(*d.keypoints) : none_ref());
    PyList_Append(l.get(), r.get());
  }
  return l;
}
FASTCALL_HOOK("coco_detections", &coco_detections_hook);

}  // namespace
}  // namespace tolmark::testhooks
