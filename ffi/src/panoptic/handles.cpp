/*
 * Turns Python label maps and JSON bytes into immutable dataset and prediction handles, whose
 * contents evaluations share by pointer. A label map arrives as a numpy buffer or a DLPack capsule
 * and becomes a LabelMapData that either points into the caller's memory or owns a widened u32
 * copy. It is then joined with the segment records of the same image id and encoded. Faults in a
 * map travel as a LabelMapProblem, separate from Python exceptions, so that each caller can word
 * them for its own argument. A view is valid only while its buffer, capsule or copy is held.
 */
#include "ffi/src/panoptic/handles.hpp"

#include <bit>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "ffi/src/dlpack/int_matrix.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/numpy.hpp"
#include "ffi/src/panoptic/frame.hpp"
#include "panoptic/src/records.hpp"

namespace tolmark::ffi {

namespace {

using panoptic::ImageMap;
using panoptic::PanopticError;
using panoptic::PanopticGroundTruth;
using panoptic::PanopticImage;

// The integer element of a buffer format in this machine's byte order
// ("I", "<q", "=b", ...), none for any other.
std::optional<IntElem> native_int_format(const char* f, Py_ssize_t itemsize) {
  // No format means no element type, which read_u32_label_map reports as a type mismatch.
  if (f == nullptr) return std::nullopt;
  std::string_view s(f);
  if (!s.empty() && (s[0] == '@' || s[0] == '=' ||
                     (s[0] == '<' && std::endian::native == std::endian::little) ||
                     (s[0] == '>' && std::endian::native == std::endian::big)))
    s.remove_prefix(1);
  // One leading byte order mark has been dropped if it fits this machine. On a little-endian one
  // "<I" is now "I" and goes on, while ">I" still has two characters and ends here, as do record
  // and repeat formats.
  if (s.size() != 1) return std::nullopt;
  const char c = s[0];
  // The letter decides signedness alone. The width comes from `itemsize`, because "l" is 4 bytes
  // on some platforms and 8 on others.
  const bool is_signed = c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q';
  const bool is_unsigned = c == 'B' || c == 'H' || c == 'I' || c == 'L' || c == 'Q';
  if (!is_signed && !is_unsigned) return std::nullopt;
  if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8) return std::nullopt;
  return IntElem{static_cast<std::uint8_t>(itemsize), is_signed};
}

// Recognises a multi-byte integer marked with a foreign byte order, such as ">i" with itemsize 4
// on a little-endian machine. read_u32_label_map asks this before native_int_format, which would
// also refuse the array but lead to a less precise message.
bool foreign_int_format(const char* f, Py_ssize_t itemsize) {
  // Elements of one byte have no byte order to mismatch.
  if (f == nullptr || itemsize < 2) return false;
  std::string_view s(f);
  const char other = std::endian::native == std::endian::little ? '>' : '<';
  return s.size() == 2 && (s[0] == other || s[0] == '!') && std::string_view("hHiIlLqQ").find(s[1]) != std::string_view::npos;
}

// An ndarray subclass's `dtype` property, or its dtype's str(), is Python
// code: a Ctrl-C in it is passed on, not quoted as "?".
PyResult<std::string> dtype_text(PyObject* obj) {
  // The result is used in error messages alone, so an ordinary failure to read the attribute falls
  // back to "?" and does not hide the error being reported.
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(obj, "dtype"));
  if (!dtype) {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return std::string("?");
  }
  return str_text(dtype.get(), "?");
}

PyError shape_bounds_error(std::int64_t id, const LabelMapProblem& p) {
  return value_error("panoptic label_maps[" + std::to_string(id) + "] shape (" + std::to_string(p.rows) + ", " +
                     std::to_string(p.cols) + ") has a side past 4294967295");
}

PyError bad_value_error(std::int64_t id, const ValueBeyondU32& bad) {
  return value_error("panoptic label map of image_id=" + std::to_string(id) + " holds " + bad.where() +
                     ": a segment id is from 0 to 4294967295");
}

// The two structured cases are tested first because they leave `text` empty, and the general
// message would then end after its colon.
PyError label_map_value_error(std::int64_t id, const LabelMapProblem& p) {
  if (p.too_large) return shape_bounds_error(id, p);
  if (p.bad_value) return bad_value_error(id, *p.bad_value);
  return value_error("panoptic label_maps[" + std::to_string(id) + "] must be a 2-D integer ndarray or CPU tensor: " +
                     p.text);
}

PyResult<BytesView> bytes_arg(const BoundArgs& b, std::size_t i) { return arg<BytesView>(b, i); }

// Reads the bytes in place without a copy, so the result must not outlive the memory that `v`
// points to.
std::string_view text_of(const BytesView& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data), v.size);
}

PyResult<PyObject*> label_maps_arg(const BoundArgs& b, std::size_t i) { return keyed_by_image_arg(b, i, "maps"); }

// The images of `segments`, each built from the label map of the same id.
PyResult<ImageMap> build_images(panoptic::SegmentsById segments, LabelMaps maps, std::string_view side) {
  // The codes of one handle share a slab of the block cache: kept blocks
  // are present already, where fresh heap pages fault and are zeroed.
  const auto slab = std::make_shared<panoptic::LabelSlab>();
  // The loop follows the segment records, so an image needs an entry in both inputs to be built.
  // Records without a map are an error, while a map without records is dropped with `maps`.
  ImageMap images;
  images.reserve(segments.size());
  for (auto& [id, segs] : segments) {
    // The encoding runs with the lock held, image by image (a millisecond
    // or so each): Ctrl-C is looked at between them.
    if (PyErr_CheckSignals() != 0) return err(PyError::fetch());
    auto it = maps.find(id);
    if (it == maps.end())
      return err(value_error("panoptic " + std::string(side) + ": segments_info has image_id=" + std::to_string(id) +
                             " but label_maps does not"));
    // Taking the map out of `maps` ends its life with this iteration, so a widened copy or a held
    // buffer is released once its image is encoded and does not wait for the whole batch.
    LabelMapData map = std::move(it->second);
    maps.erase(it);
    // The view points into `map`, which must therefore stay alive until the encoding is done.
    auto image = PanopticImage::from_label_view(id, map.view, std::move(segs), side, slab);
    if (!image.ok()) return err(panoptic_error_to_pyerr(image.error()));
    // For predictions the areas are recounted from the pixels, whatever the JSON declared. Ground
    // truth does not go through this step.
    if (panoptic::is_prediction_side(side)) recompute_segment_areas(image.value());
    images.emplace(id, std::move(image).value());
  }
  return images;
}

PyResult<panoptic::SegmentsById> segments_arg(const BytesView& json) {
  auto segs = panoptic::ingest_segments_info(text_of(json));
  if (!segs.ok()) return err(panoptic_error_to_pyerr(segs.error()));
  return std::move(segs).value();
}

// Walks the images and not the ids, so repeated ids give one image and ids without an image are
// ignored. With images 1 and 2 and ids [2, 2, 7] the result holds image 2 alone.
PyResult<ImageMap> subset_images(const ImageMap& images, PyObject* ids_obj) {
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids, extract_ids_arg(ids_obj));
  const panoptic::ImageIdSet wanted(ids.begin(), ids.end());
  ImageMap out;
  for (const auto& [id, image] : images)
    if (wanted.count(id) != 0) out.emplace(id, image);
  return out;
}

// The ids come in the iteration order of the map, so callers cannot rely on any order.
PyResult<PyRef> image_id_list(const ImageMap& images) {
  PyRef list = new_list();
  for (const auto& entry : images) TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_int(entry.first)));
  return list;
}

// ---- PanopticDataset

constexpr const char* kDatasetNames[] = {"label_maps", "segments_info", "categories"};
const Params kDatasetFromArrays{"from_arrays", kDatasetNames, 3, 3};

// The order of steps sets which error wins: argument types first, then the label maps, then the
// segment JSON, then the categories. The encoding comes last, so a malformed category list is
// reported before that cost is paid.
PyResult<PyRef> dataset_from_arrays(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kDatasetFromArrays, fa));
  TOLMARK_ASSIGN_OR_RETURN(PyObject* maps_obj, label_maps_arg(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(BytesView segments_json, bytes_arg(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(BytesView categories_json, bytes_arg(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(LabelMaps maps, ingest_label_maps(maps_obj));
  TOLMARK_ASSIGN_OR_RETURN(panoptic::SegmentsById segments, segments_arg(segments_json));
  TOLMARK_ASSIGN_OR_RETURN(panoptic::CategoryMap categories, categories_arg(text_of(categories_json)));
  auto value = std::make_shared<PanopticGroundTruth>();
  // Consumes both inputs. The value is still private to this function here, and it is not changed
  // after it moves into the handle.
  TOLMARK_ASSIGN_OR_RETURN(value->images, build_images(std::move(segments), std::move(maps), "gt"));
  value->categories = std::move(categories);
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPanopticDataset::type_object());
  return make_instance<PyPanopticDataset>(t, PyPanopticDataset{std::move(value)});
}

// The reference points into the handle, so it is valid while `self` is alive.
const PanopticGroundTruth& dataset_of(PyObject* self) { return *value_of<PyPanopticDataset>(self).value; }

PyResult<PyRef> dataset_num_images(PyObject* self) { return new_uint(dataset_of(self).images.size()); }
PyResult<PyRef> dataset_num_categories(PyObject* self) { return new_uint(dataset_of(self).categories.size()); }
PyResult<PyRef> dataset_image_ids(PyObject* self) { return image_id_list(dataset_of(self).images); }

constexpr const char* kIdsNames[] = {"ids"};
// Shared by both handle classes, whose subset methods take the same single argument.
const Params kSubset{"subset_by_image_ids", kIdsNames, 1, 1};
const Params kNumSegmentsFor{"num_segments_for", kIdsNames, 1, 1};

// Builds a new handle and leaves this one unchanged. The categories are copied whole even if no id
// matches, so an empty subset still reports the full category count.
PyResult<PyRef> dataset_subset(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSubset, fa));
  const PanopticGroundTruth& gt = dataset_of(self);
  auto value = std::make_shared<PanopticGroundTruth>();
  TOLMARK_ASSIGN_OR_RETURN(value->images, subset_images(gt.images, b[0]));
  value->categories = gt.categories;
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPanopticDataset::type_object());
  return make_instance<PyPanopticDataset>(t, PyPanopticDataset{std::move(value)});
}

PyResult<PyRef> dataset_repr(PyObject* self) {
  const PanopticGroundTruth& gt = dataset_of(self);
  return new_str("PanopticDataset(images=" + std::to_string(gt.images.size()) +
                 ", categories=" + std::to_string(gt.categories.size()) + ")");
}

// ---- PanopticPredictions

constexpr const char* kPredictionNames[] = {"label_maps", "segments_info"};
const Params kPredictionsFromArrays{"from_arrays", kPredictionNames, 2, 2};

// Follows the steps of dataset_from_arrays without categories. The "dt" side is what makes
// build_images recount the segment areas.
PyResult<PyRef> predictions_from_arrays(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPredictionsFromArrays, fa));
  TOLMARK_ASSIGN_OR_RETURN(PyObject* maps_obj, label_maps_arg(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(BytesView segments_json, bytes_arg(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(LabelMaps maps, ingest_label_maps(maps_obj));
  TOLMARK_ASSIGN_OR_RETURN(panoptic::SegmentsById segments, segments_arg(segments_json));
  TOLMARK_ASSIGN_OR_RETURN(ImageMap images, build_images(std::move(segments), std::move(maps), "dt"));
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPanopticPredictions::type_object());
  // The map is stored as const, so evaluations and subsets that share it cannot alter it.
  return make_instance<PyPanopticPredictions>(
      t, PyPanopticPredictions{std::make_shared<const ImageMap>(std::move(images))});
}

const ImageMap& predictions_of(PyObject* self) { return *value_of<PyPanopticPredictions>(self).images; }

PyResult<PyRef> predictions_num_images(PyObject* self) { return new_uint(predictions_of(self).size()); }
PyResult<PyRef> predictions_num_segments(PyObject* self) { return new_uint(count_segments(predictions_of(self))); }
PyResult<PyRef> predictions_image_ids(PyObject* self) { return image_id_list(predictions_of(self)); }

// The set removes repeated ids before counting: if image 3 has 5 segments and there is no image 9,
// ids [3, 3, 9] give 5.
PyResult<PyRef> predictions_num_segments_for(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kNumSegmentsFor, fa));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids, extract_ids_arg(b[0]));
  return new_uint(count_segments(predictions_of(self), panoptic::ImageIdSet(ids.begin(), ids.end())));
}

// The selected images are copied, so the new handle does not depend on the lifetime of this one.
PyResult<PyRef> predictions_subset(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSubset, fa));
  TOLMARK_ASSIGN_OR_RETURN(ImageMap images, subset_images(predictions_of(self), b[0]));
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPanopticPredictions::type_object());
  return make_instance<PyPanopticPredictions>(
      t, PyPanopticPredictions{std::make_shared<const ImageMap>(std::move(images))});
}

PyResult<PyRef> predictions_repr(PyObject* self) {
  return new_str("PanopticPredictions(images=" + std::to_string(predictions_of(self).size()) + ")");
}

}  // namespace

// Deleter for a heap-allocated Py_buffer that PyObject_GetBuffer has filled. The release must come
// before the delete because it reads the struct, and it needs the lock because it can drop the
// last reference to the array.
void BufferRelease::operator()(Py_buffer* view) const {
  PyBuffer_Release(view);
  delete view;
}

namespace {

// The largest map coded with the lock held: the bytes the readers go
// between looks at a signal.
constexpr std::uint64_t kInPlacePixels = LockedStops::kBudget / sizeof(std::uint32_t);

// A map of another integer type than u32, widened with the check (the
// source is read in the same pass), lock held: a look every few megabytes.
PyResult<Result<LabelMapData, LabelMapProblem>> widened_map(const StridedInts& m) {
  using Out = Result<LabelMapData, LabelMapProblem>;
  // Two layers of result come back from here: the outer one carries Python errors and interrupts,
  // the inner one a fault in the map itself.
  LabelMapData out;
  out.height = m.rows;
  out.width = m.cols;
  LockedStops stops;
  // An error means the read was stopped, and `false` means that a value did not fit in u32, such
  // as -1 or 4294967296.
  TOLMARK_ASSIGN_OR_RETURN(const bool fits, widen_to_u32_looking(m, out.owned, stops));
  if (!fits) {
    LabelMapProblem p;
    // The widening reports only that something did not fit, so the source is read again to locate
    // the value. Other code may have written to the array in between, in which case no such value
    // may be found and the text below is used instead.
    p.bad_value = first_beyond_u32(m);
    if (!p.bad_value) p.text = "the map changed while it was read";
    return Out(err(std::move(p)));
  }
  // Made after the widening has filled `owned`. The view points into that storage, so the two must
  // stay in the same LabelMapData.
  out.view = panoptic::LabelView::of(out.owned.data(), out.height, out.width);
  return Out(std::move(out));
}

PyResult<Result<LabelMapData, LabelMapProblem>> read_dlpack_label_map(PyObject* obj) {
  using Out = Result<LabelMapData, LabelMapProblem>;
  std::string what;
  // An empty optional is a map of the wrong kind, described in `what`. A Python exception raised
  // during the read returns through the macro instead.
  TOLMARK_ASSIGN_OR_RETURN(std::optional<IntMatrix> m, read_int_matrix(obj, "panoptic label map", what));
  if (!m) return Out(err(LabelMapProblem{"got " + what}));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Must come before the narrowing casts below: a side of 4294967296 would become 0 and pass as an
  // empty map.
  if (m->rows > kMax || m->cols > kMax) return Out(err(LabelMapProblem{std::string(), true, m->rows, m->cols}));
  const StridedInts ints{m->base, m->row_step, m->col_step, static_cast<std::uint32_t>(m->rows),
                         static_cast<std::uint32_t>(m->cols), m->elem};
  // Unsigned 4-byte elements are used in place. Signed ones of the same width still take the
  // checked copy, since a negative value would otherwise read as a large segment id.
  if (m->elem.bytes != 4 || m->elem.is_signed) return widened_map(ints);
  LabelMapData out;
  out.height = ints.rows;
  out.width = ints.cols;
  out.view = panoptic::LabelView{reinterpret_cast<const unsigned char*>(m->base), out.height, out.width, m->row_step,
                                 m->col_step};
  // The capsule keeps the producer's memory alive for the view. The widened path has its own copy
  // and lets the capsule go on return.
  out.capsule = std::move(m->capsule);
  return Out(std::move(out));
}

}  // namespace

PyResult<Result<LabelMapData, LabelMapProblem>> read_u32_label_map(PyObject* obj) {
  using Out = Result<LabelMapData, LabelMapProblem>;
  // Without numpy loaded the object cannot be an ndarray, so `ndarray` stays null and the DLPack
  // branch handles it. An ndarray goes through the buffer protocol even though it may also offer
  // `__dlpack__`.
  TOLMARK_ASSIGN_OR_RETURN(const bool have_numpy, numpy_imported());
  PyRef ndarray;
  if (have_numpy) {
    TOLMARK_ASSIGN_OR_RETURN(ndarray, numpy_attr("ndarray"));
  }
  const int is_array = ndarray ? PyObject_IsInstance(obj, ndarray.get()) : 0;
  // PyObject_IsInstance returns -1 when Python code run by the test raises.
  if (is_array < 0) return err(PyError::fetch());
  if (is_array == 0) {
    // A wrapper's `__getattr__` or a `__dlpack__` property runs here.
    TOLMARK_ASSIGN_OR_RETURN(const bool dlpack, has_attribute(obj, "__dlpack__"));
    if (dlpack) return read_dlpack_label_map(obj);
    return Out(err(LabelMapProblem{not_instance_message(obj, "ndarray")}));
  }
  // Held by a raw pointer until the buffer is acquired, because BufferRelease would call
  // PyBuffer_Release on a view that was never filled.
  auto* raw = new Py_buffer{};
  // The flags ask for shape, strides and format and accept a read-only array, so a sliced or
  // transposed map needs no contiguous copy first.
  if (PyObject_GetBuffer(obj, raw, PyBUF_RECORDS_RO) != 0) {
    // An array whose buffer cannot be read (an object dtype, say): reported
    // as its dtype, like any other dtype that is not an integer.
    delete raw;
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    TOLMARK_ASSIGN_OR_RETURN(const std::string dtype, dtype_text(obj));
    return Out(err(LabelMapProblem{"type mismatch: from=" + dtype + ", to=uint32"}));
  }
  // From here on each return releases the buffer, unless ownership moves into the result at the
  // end.
  std::unique_ptr<Py_buffer, BufferRelease> held(raw);
  const Py_buffer& v = *held;
  // Later code reads two entries of `shape` and `strides`, so the dimension count has to be
  // settled first.
  if (v.ndim != 2)
    return Out(err(LabelMapProblem{"dimensionality mismatch: from=" + std::to_string(v.ndim) + ", to=2"}));
  if (foreign_int_format(v.format, v.itemsize)) {
    TOLMARK_ASSIGN_OR_RETURN(const std::string dtype, dtype_text(obj));
    return Out(err(LabelMapProblem{"byte order mismatch: from=" + dtype + ", to=uint32 in native byte order"}));
  }
  // Bool, float and record dtypes have formats outside the accepted letters and end as a type
  // mismatch.
  const std::optional<IntElem> elem = native_int_format(v.format, v.itemsize);
  if (!elem) {
    TOLMARK_ASSIGN_OR_RETURN(const std::string dtype, dtype_text(obj));
    return Out(err(LabelMapProblem{"type mismatch: from=" + dtype + ", to=uint32"}));
  }
  const auto rows = static_cast<std::uint64_t>(v.shape[0]);
  const auto cols = static_cast<std::uint64_t>(v.shape[1]);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The same limit as on the DLPack path, and it too must precede the casts to 32 bits.
  if (rows > kMax || cols > kMax) return Out(err(LabelMapProblem{std::string(), true, rows, cols}));
  // The widened copy does not refer to the array, so `held` releases the buffer when this returns.
  if (elem->bytes != 4 || elem->is_signed)
    return widened_map(StridedInts{static_cast<const char*>(v.buf), v.strides[0], v.strides[1],
                                   static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols), *elem});
  LabelMapData out;
  out.height = static_cast<std::uint32_t>(rows);
  out.width = static_cast<std::uint32_t>(cols);
  // Points straight into the array, with strides in bytes as the buffer protocol gives them. `v`
  // refers to the struct behind `held`, and moving the pointer below leaves that struct where it
  // is.
  out.view = panoptic::LabelView{static_cast<const unsigned char*>(v.buf), out.height, out.width, v.strides[0],
                                 v.strides[1]};
  out.buffer = std::move(held);
  return Out(std::move(out));
}

// Reads every value of the dict into a map by image id and stops at the first fault. Maps that
// need no widening keep their arrays' buffers or capsules held until build_images has consumed
// them.
PyResult<LabelMaps> ingest_label_maps(PyObject* dict) {
  // A snapshot of the items: key conversion may run Python code.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return err(PyError::fetch());
  const Py_ssize_t n = PyList_Size(items.get());
  LabelMaps out;
  out.reserve(static_cast<std::size_t>(n));
  LockedStops stops;
  for (Py_ssize_t i = 0; i < n; ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* value = PyTuple_GetItem(item, 1);
    if (key == nullptr || value == nullptr) return err(PyError::fetch());
    // Python's bool is a subclass of int, so without this True would pass as image id 1.
    TOLMARK_RETURN_IF_ERROR(refuse_bool_key(key, "panoptic label_maps key", "an integer image id"));
    // Accepts anything with `__index__`, numpy integers included, and refuses floats.
    const PyRef index = PyRef::steal(PyNumber_Index(key));
    // The 0 only fills the variable when `index` is null, and the next test returns in that case.
    // Since -1 is also a valid image id, it counts as a failure only if an exception is set, as
    // for an integer beyond 64 bits.
    const long long id = index ? PyLong_AsLongLong(index.get()) : 0;
    if (!index || (id == -1 && PyErr_Occurred() != nullptr))
      return err(replaced(PyError::fetch(), [&](const std::string& why) {
        return value_error("panoptic label_maps dict key must be an integer image id: " + why);
      }));
    TOLMARK_ASSIGN_OR_RETURN(auto map, read_u32_label_map(value));
    if (!map.ok()) return err(label_map_value_error(id, map.error()));
    // Dict keys are distinct as Python objects, but two unequal keys can still convert to the same
    // integer through `__index__`, and the second one is refused here.
    if (!out.emplace(id, std::move(map).value()).second)
      return err(value_error("panoptic label_maps has duplicate image_id=" + std::to_string(id)));
  }
  return out;
}

// The counterpart of label_map_value_error for a map passed as an argument of its own: a wrong
// kind or shape is a TypeError here, while a segment id out of range stays a ValueError.
PyError label_map_type_error(PyObject* obj, const LabelMapProblem& problem, std::int64_t image_id) {
  if (problem.bad_value) return bad_value_error(image_id, *problem.bad_value);
  if (problem.too_large) {
    return type_error("expected a 2-D integer numpy.ndarray or CPU tensor whose sides are at most 4294967295, got shape (" +
                      std::to_string(problem.rows) + ", " + std::to_string(problem.cols) + ")");
  }
  return type_error("expected a 2-D integer numpy.ndarray or CPU tensor, got " + type_name(obj) + " (" +
                    problem.text + ")");
}

// For a map that has been read already. Taking it by value keeps the memory behind the view until
// the encoding is done, and the slab lets a caller share block storage between images.
PyResult<panoptic::PanopticImage> parse_segments_info(std::int64_t image_id, LabelMapData map,
                                                      std::string_view json, std::string_view side,
                                                      const std::shared_ptr<panoptic::LabelSlab>& slab) {
  auto segs = panoptic::parse_segment_list(image_id, json);
  if (!segs.ok()) return err(panoptic_error_to_pyerr(segs.error()));
  auto image = PanopticImage::from_label_view(image_id, map.view, std::move(segs).value(), side, slab);
  if (!image.ok()) return err(panoptic_error_to_pyerr(image.error()));
  if (panoptic::is_prediction_side(side)) recompute_segment_areas(image.value());
  return std::move(image).value();
}

// Reads the map itself, then parses the JSON with the lock held, so malformed input fails before
// the encoding starts.
PyResult<panoptic::PanopticImage> parse_segments_info(std::int64_t image_id, PyObject* array,
                                                      std::string_view json, std::string_view side) {
  TOLMARK_ASSIGN_OR_RETURN(auto map, read_u32_label_map(array));
  if (!map.ok()) return err(label_map_type_error(array, map.error(), image_id));
  auto segs = panoptic::parse_segment_list(image_id, json);
  if (!segs.ok()) return err(panoptic_error_to_pyerr(segs.error()));
  // Left empty until `encode` runs, because the closure has no return value to carry the result.
  std::optional<Result<PanopticImage, PanopticError>> image;
  // Works on native data alone, so it can run with or without the lock. It moves the segment list
  // out and must run just once.
  auto encode = [&] {
    image.emplace(PanopticImage::from_label_view(image_id, map->view, std::move(segs).value(), side, nullptr));
    if (image->ok() && panoptic::is_prediction_side(side)) recompute_segment_areas(image->value());
  };
  // One map can be hundreds of megapixels: coded without the lock, where
  // the coding's checkpoints let Ctrl-C stop it. The map stays held (its
  // buffer or capsule) until this returns, lock held. A map of up to the
  // budget between looks codes in place, lock held (a megapixel in about
  // 0.2 ms): the hand-over to the runner costs some 70 us, thirty times the
  // coding of a 48 x 64 map.
  if (std::uint64_t{map->height} * map->width <= kInPlacePixels) {
    // The pixel count above is formed in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and
    // send a huge map down this branch.
    encode();
  } else {
    // On an error the function leaves here, before the possibly empty `image` is read.
    TOLMARK_RETURN_IF_ERROR(run_unlocked(encode));
  }
  if (!image->ok()) return err(panoptic_error_to_pyerr(image->error()));
  return std::move(*image).value();
}

// Parses the records without any label map, so nothing here compares them with pixels.
PyResult<std::vector<panoptic::SegmentInfo>> parse_segments_info_for_png(std::int64_t image_id,
                                                                         std::string_view json) {
  auto segs = panoptic::parse_segment_list(image_id, json);
  if (!segs.ok()) return err(panoptic_error_to_pyerr(segs.error()));
  return std::move(segs).value();
}

PyResult<panoptic::CategoryMap> categories_arg(std::string_view json) {
  auto cats = panoptic::parse_category_meta_list(json);
  if (!cats.ok()) return err(panoptic_error_to_pyerr(cats.error()));
  return std::move(cats).value();
}

// Returns a copy of the shared pointer and not a reference into the Python object. That lets
// evaluate_panoptic_impl release the lock while the contents stay alive.
PyResult<std::shared_ptr<const PanopticGroundTruth>> extract_panoptic_dataset_arg(PyObject* obj, const char* name) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPanopticDataset::type_object());
  if (const auto* v = value_if<PyPanopticDataset>(obj, t)) return v->value;
  return err(with_note(type_error(not_instance_message(obj, "PanopticDataset")), arg_note(name)));
}

// Like the dataset version, this shares ownership of the images without copying them. The note
// names the argument, so a dataset passed as `dt` can be told from one passed as another argument.
PyResult<std::shared_ptr<const ImageMap>> extract_panoptic_predictions_arg(PyObject* obj, const char* name) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPanopticPredictions::type_object());
  if (const auto* v = value_if<PyPanopticPredictions>(obj, t)) return v->images;
  return err(with_note(type_error(not_instance_message(obj, "PanopticPredictions")), arg_note(name)));
}

// Counts segment records, not the distinct labels found in the pixels.
std::uint64_t count_segments(const ImageMap& images) {
  std::uint64_t n = 0;
  for (const auto& entry : images) n += entry.second.segments().size();
  return n;
}

// Looks up each id instead of walking the images, so the cost follows the size of `ids`. Ids
// without an image add nothing.
std::uint64_t count_segments(const ImageMap& images, const panoptic::ImageIdSet& ids) {
  std::uint64_t n = 0;
  for (std::int64_t id : ids) {
    auto it = images.find(id);
    if (it != images.end()) n += it->second.segments().size();
  }
  return n;
}

// The constructors and extract_panoptic_dataset_arg all take the type from this one static cell,
// so a handle built by one is recognised by the other.
PyResult<PyTypeObject*> PyPanopticDataset::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "PanopticDataset";
    d.doc =
        "Panoptic ground truth parsed once: uint32 label maps (0 = void) with their segments_info\n"
        "records and the category taxonomy. Immutable; evaluations share it without copying.";
    // The size and the deallocator must name the same value type, or instances would be allocated
    // with one layout and destroyed with another.
    d.basicsize = sizeof(Instance<PyPanopticDataset>);
    d.dealloc = &dealloc_instance<PyPanopticDataset>;
    // from_arrays is static and receives no instance, which is why its implementation leaves the
    // first parameter unnamed, while the other methods read their handle from `self`.
    d.methods = {
        fastcall_method<&dataset_from_arrays>(
            "from_arrays",
            "from_arrays(label_maps, segments_info, categories)\n--\n\n"
            "Builds the dataset from {image_id: 2-D integer ndarray or CPU DLPack tensor of segment ids}, segments_info JSON bytes\n"
            "({image_id: [segment records]}) and categories JSON bytes ([{id, isthing}]).",
            METH_STATIC),
        noargs_method<&dataset_image_ids>("image_ids",
                                          "image_ids($self)\n--\n\nThe image ids, in no particular order."),
        fastcall_method<&dataset_subset>(
            "subset_by_image_ids",
            "subset_by_image_ids($self, ids)\n--\n\nA new dataset holding copies of the images whose id is in\n"
            "`ids`, with every category."),
    };
    d.getters = {getter_def("num_images", &dataset_num_images, "Number of images."),
                 getter_def("num_categories", &dataset_num_categories, "Number of distinct category ids.")};
    d.repr = &repr_entry<&dataset_repr>;
    return d;
  });
  return cell.get();
}

// Built like the dataset type, with its own static cell, so the two handle classes stay distinct
// and one is refused where the other is expected.
PyResult<PyTypeObject*> PyPanopticPredictions::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "PanopticPredictions";
    d.doc =
        "Panoptic predictions parsed once: uint32 label maps with their segments_info records\n"
        "(areas recounted from the pixels). Immutable; evaluations share it without copying.";
    d.basicsize = sizeof(Instance<PyPanopticPredictions>);
    d.dealloc = &dealloc_instance<PyPanopticPredictions>;
    // Method names match the dataset class where both offer the operation, but each entry must
    // point to the `predictions_` function, since the two read different value types out of
    // `self`.
    d.methods = {
        fastcall_method<&predictions_from_arrays>(
            "from_arrays",
            "from_arrays(label_maps, segments_info)\n--\n\n"
            "Builds the predictions from {image_id: 2-D integer ndarray or CPU DLPack tensor of segment ids} and\n"
            "segments_info JSON bytes (ids other than uint32 are checked to be from 0 to 4294967295).",
            METH_STATIC),
        noargs_method<&predictions_image_ids>("image_ids",
                                              "image_ids($self)\n--\n\nThe image ids, in no particular order."),
        fastcall_method<&predictions_num_segments_for>(
            "num_segments_for",
            "num_segments_for($self, ids)\n--\n\nSegments over the images whose id is in `ids` (each id once)."),
        fastcall_method<&predictions_subset>(
            "subset_by_image_ids",
            "subset_by_image_ids($self, ids)\n--\n\nA new handle holding copies of the images whose id is in `ids`."),
    };
    d.getters = {getter_def("num_images", &predictions_num_images, "Number of images."),
                 getter_def("num_segments", &predictions_num_segments, "Segments over all images.")};
    d.repr = &repr_entry<&predictions_repr>;
    return d;
  });
  return cell.get();
}

}  // namespace tolmark::ffi
