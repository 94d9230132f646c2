// The column routes of detections ingest: `Detections` dicts of arrays (one
// per image) and the (N, 7) float64 array. Every value is copied out of the
// caller's arrays before ingest returns.
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/src/base/checked.hpp"
#include "core/src/base/text.hpp"
#include "ffi/src/array_ingest/segmentation.hpp"
#include "ffi/src/dlpack/dlpack.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/numbers.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {
namespace {

// The pointer returned is borrowed from the dict, and null with an ok result means the key is
// absent. Callers therefore test twice: the result for a failed lookup, then the pointer for a
// missing field.
PyResult<PyObject*> dict_get(PyObject* dict, const char* key) {
  PyRef k = new_str(key);
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) return err(PyError::fetch());
  return v;
}

// `basis` is the field N was taken from: "boxes", or "scores" for masks
// given without boxes.
std::string length_error(const std::string& path, std::size_t len, std::size_t n, const char* basis) {
  // Shared by the scores, labels and masks checks, so `len` is the length of the field at `path`
  // and `n` the expected one.
  return path + ": length " + std::to_string(len) + " disagrees with " + basis + " (N=" + std::to_string(n) +
         ")";
}

// `rles` given as one array: an (N, H, W) stack of masks is the usual one,
// which a list of its 2-D masks carries. A non-Exception raised by reading
// its `ndim` is returned in place of the refusal.
PyError rles_form_error(const std::string& path, PyObject* obj) {
  std::string msg = path + ": expected a list of RLE dicts or of 2-D bool/uint8 masks, got " +
                    type_name(obj);
  // Its `ndim` (NumPy's and torch's spelling), when it has one.
  PyRef ndim = PyRef::steal(PyObject_GetAttrString(obj, "ndim"));
  // -1 stands for no usable `ndim`. An object without the attribute, or with one that is not an
  // int, keeps it, and the message then ends at the type name.
  long dims = -1;
  if (ndim && PyLong_Check(ndim.get())) dims = PyLong_AsLong(ndim.get());
  // The attribute read may have left an exception pending, most often a plain AttributeError. It
  // has to be cleared here, because the caller gets the TypeError built below instead.
  if (PyErr_Occurred() != nullptr) {
    auto cleared = clear_exception();
    if (!cleared.ok()) return std::move(cleared).error();
  }
  if (dims >= 0) {
    msg += " of " + std::to_string(dims) + (dims == 1 ? " dimension" : " dimensions");
    if (dims == 3) msg += "; pass an (N, H, W) stack as a list of its masks, list(masks)";
  }
  return type_error(std::move(msg));
}

// Reads one image's columns and turns them into one record per detection. N is fixed by the boxes,
// or by the scores when there are none, and each other column is checked against it before the
// last loop, which then indexes the columns without bounds checks. The columns are views of arrays
// held by the `*_cast` and `*_hold` locals, so those must live until the loop is done.
PyResult<std::vector<DetectionInput>> ingest_one_dict(PyObject* d, const FieldPath& base, KernelKind iou_type,
                                                      CoercionState& state, LockedStops& stops) {
  const std::string dict_path = base.str();
  auto sub = [&](const char* tail) { return dict_path + tail; };

  auto image_id = dict_get(d, "image_id");
  TOLMARK_RETURN_IF_ERROR(image_id);
  if (*image_id == nullptr)
    return err(value_error(dict_path +
                           ": missing required field 'image_id' (each Detections dict must carry an "
                           "integer image id)"));
  auto iid = to_id(*image_id);
  if (!iid.ok())
    return err(replaced(iid.error(), [&](const std::string& why) {
      return value_error(sub(".image_id") + ": expected int, got " + why);
    }));

  const bool masks_kind = iou_type == KernelKind::Segm || iou_type == KernelKind::Boundary;
  auto boxes_obj = dict_get(d, "boxes");
  TOLMARK_RETURN_IF_ERROR(boxes_obj);
  // Masks without boxes are taken as result dicts without a "bbox": each
  // box is the mask's tight box, derived at validation.
  const bool has_boxes = *boxes_obj != nullptr;
  // Only the two mask kinds can do without boxes. Keypoints given as columns need them too, unlike
  // keypoints in result dicts, where the box may be derived.
  if (!has_boxes && !masks_kind)
    return err(value_error(dict_path + ": missing required field 'boxes' (N×4 float64 xywh array)"));
  PyRef boxes_hold;  // a coerced copy stays alive while its slice is read
  std::optional<TensorSlice<double>> boxes;
  // Float32 boxes (taken under cast_inputs) keep float32 areas in strict
  // parity, as float32 boxes of result dicts do.
  bool float32_boxes = false;
  if (has_boxes) {
    // Asked of the caller's own object, because after the cast to float64 below the original width
    // can no longer be seen.
    TOLMARK_ASSIGN_OR_RETURN(float32_boxes, holds_float32(*boxes_obj));
    const std::string boxes_path = sub(".boxes");
    auto boxes_cast = cast_array_input(state, PyRef::borrow(*boxes_obj), boxes_path, "float64");
    TOLMARK_RETURN_IF_ERROR(boxes_cast);
    boxes_hold = std::move(boxes_cast).value();
    auto read = read_f64_matrix(boxes_hold.get(), boxes_path, 4);
    TOLMARK_RETURN_IF_ERROR(read);
    boxes.emplace(std::move(read).value());
  }
  const char* basis = has_boxes ? "boxes" : "scores";

  auto scores_obj = dict_get(d, "scores");
  TOLMARK_RETURN_IF_ERROR(scores_obj);
  if (*scores_obj == nullptr)
    return err(value_error(dict_path + ": missing required field 'scores' (length-N float64)"));
  const std::string scores_path = sub(".scores");
  auto scores_cast = cast_array_input(state, PyRef::borrow(*scores_obj), scores_path, "float64");
  TOLMARK_RETURN_IF_ERROR(scores_cast);
  auto scores = read_f64_vector(scores_cast->get(), scores_path);
  TOLMARK_RETURN_IF_ERROR(scores);
  // `count` is the number of values, not of rows: 12 box values are 3 detections. Without boxes
  // the scores set N themselves, so the check that follows can only fail when boxes were given.
  const std::size_t n = has_boxes ? boxes->count / 4 : scores->count;
  if (scores->count != n) return err(value_error(length_error(scores_path, scores->count, n, basis)));

  auto labels_obj = dict_get(d, "labels");
  TOLMARK_RETURN_IF_ERROR(labels_obj);
  if (*labels_obj == nullptr)
    return err(value_error(dict_path + ": missing required field 'labels' (length-N int64)"));
  const std::string labels_path = sub(".labels");
  auto labels_cast = cast_array_input(state, PyRef::borrow(*labels_obj), labels_path, "int64");
  TOLMARK_RETURN_IF_ERROR(labels_cast);
  auto labels = read_i64_vector(labels_cast->get(), labels_path);
  TOLMARK_RETURN_IF_ERROR(labels);
  if (labels->count != n) return err(value_error(length_error(labels_path, labels->count, n, basis)));

  std::vector<Segmentation> masks;
  if (masks_kind) {
    auto rles = dict_get(d, "rles");
    TOLMARK_RETURN_IF_ERROR(rles);
    if (*rles == nullptr)
      return err(value_error(dict_path + ": iou_type=" + std::string(kernel_kind_name(iou_type)) +
                             " requires a 'rles' field (sequence of RLE dicts or 2-D bool/uint8 bitmasks)"));
    PyRef hold = PyRef::borrow(*rles);
    // With no index this path names the whole field, for errors about its form or length. The loop
    // below builds a second path with `k` in it, so that a bad mask is named by its position.
    const FieldPath rles_path{base.head, base.head_index, ".rles", std::nullopt};
    auto seq = is_sequence(hold.get());
    TOLMARK_RETURN_IF_ERROR(seq);
    if (!*seq) return err(rles_form_error(rles_path.str(), hold.get()));
    Py_ssize_t len = PyObject_Length(hold.get());
    if (len < 0) return err(PyError::fetch());
    // After this check `masks` ends up with exactly one entry per detection, which is what makes
    // `masks[j]` in range in the last loop.
    if (static_cast<std::size_t>(len) != n)
      return err(value_error(length_error(rles_path.str(), static_cast<std::size_t>(len), n, basis)));
    masks.reserve(n);
    for (Py_ssize_t k = 0; k < len; ++k) {
      TOLMARK_RETURN_IF_ERROR(stops.record());
      // The reference is owned for the whole step, since a sequence other than a list may create
      // its items on request and nothing else would keep them alive.
      PyRef item = PyRef::steal(PySequence_GetItem(hold.get(), k));
      if (!item) return err(PyError::fetch());
      const FieldPath item_path{base.head, base.head_index, ".rles", static_cast<std::size_t>(k)};
      auto rle = ingest_segmentation(item.get(), item_path, state, false);
      TOLMARK_RETURN_IF_ERROR(rle);
      masks.push_back(Segmentation{std::move(rle).value()});
    }
  }

  std::vector<double> kp_values;
  std::size_t kp_k = 0;
  if (iou_type == KernelKind::Keypoints) {
    auto kp = dict_get(d, "keypoints");
    TOLMARK_RETURN_IF_ERROR(kp);
    if (*kp == nullptr)
      return err(value_error(dict_path +
                             ": iou_type='keypoints' requires a 'keypoints' field ((N, K, 3) float64 array "
                             "of [x, y, v] triplets)"));
    const std::string kp_path = sub(".keypoints");
    auto kp_cast = cast_array_input(state, PyRef::borrow(*kp), kp_path, "float64");
    TOLMARK_RETURN_IF_ERROR(kp_cast);
    auto tensor = read_keypoints_tensor(kp_cast->get(), kp_path);
    TOLMARK_RETURN_IF_ERROR(tensor);
    kp_k = tensor->k;
    // The product is computed with an overflow check because a wrapped value could equal the real
    // count by chance and let the loop below read past the end.
    const auto want = checked_product<std::size_t>(std::array<std::size_t, 3>{n, kp_k, 3});
    if (!want)
      return err(value_error(kp_path + ": shape product (N=" + std::to_string(n) + ", K=" +
                             std::to_string(kp_k) + ", 3) is too large to address"));
    // K comes from the tensor itself, so comparing totals tests its leading dimension against N.
    // For N=2 and K=17 the tensor must hold 102 values.
    if (tensor->values.count != *want)
      return err(value_error(kp_path + ": flat length " + std::to_string(tensor->values.count) +
                             " disagrees with shape (N=" + std::to_string(n) + ", K=" + std::to_string(kp_k) +
                             ", 3)"));
    // Copied because `kp_cast`, which keeps the array alive, goes out of scope with this block,
    // while the values are needed in the loop below.
    kp_values = tensor->values.to_vector();
  }

  std::vector<DetectionInput> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    DetectionInput r;
    r.image_id = *iid;
    r.category_id = (*labels)[j];
    r.score = (*scores)[j];
    // Boxes lie flat, row after row: detection 2 takes values 8 to 11. Without boxes `bbox` stays
    // unset, which is how validation knows to derive it.
    if (has_boxes) r.bbox = Bbox{(*boxes)[4 * j], (*boxes)[4 * j + 1], (*boxes)[4 * j + 2], (*boxes)[4 * j + 3]};
    r.float32_box = float32_boxes;
    // `masks` is empty for the kinds that have none. For a mask kind it could be empty only with
    // N=0, and then this loop does not run.
    if (!masks.empty()) r.segmentation = std::move(masks[j]);
    if (iou_type == KernelKind::Keypoints) {
      // `w` is the number of values per detection. With K=17 it is 51, so detection 1 gets the
      // values from 51 up to, but not including, 102.
      const std::size_t w = 3 * kp_k;
      r.keypoints.emplace(kp_values.begin() + static_cast<std::ptrdiff_t>(w * j),
                          kp_values.begin() + static_cast<std::ptrdiff_t>(w * (j + 1)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Turns an id stored as a double back into an integer. The refusal comes before the cast because
// converting a double outside the int64 range is undefined in C++. Column 0 is named image_id in
// the error and any other column category_id; the caller passes only 0 and 6.
PyResult<std::int64_t> float_to_id(std::size_t column, std::size_t row, double value) {
  const char* name = column == 0 ? "image_id" : "category_id";
  if (auto why = float_id_refusal(value, "the (N, 7) float64 route",
                                  "pass this dataset as a list of result dicts or as JSON"))
    return err(value_error("detections[" + std::to_string(row) + "]." + name + ": " + *why));
  return static_cast<std::int64_t>(value);
}

// Records keep the order of the dicts and, within a dict, of its rows. The first failing dict ends
// the call and what was read before it is dropped. `indexed` only decides whether error paths
// carry the dict's position.
PyResult<std::vector<DetectionInput>> ingest_detections_dicts(const std::vector<PyObject*>& dicts,
                                                              bool indexed, KernelKind iou_type,
                                                              CoercionState& state) {
  std::vector<DetectionInput> out;
  LockedStops stops;
  for (std::size_t i = 0; i < dicts.size(); ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    FieldPath base{"detections", indexed ? std::optional<std::size_t>(i) : std::nullopt, "", std::nullopt};
    auto recs = ingest_one_dict(dicts[i], base, iou_type, state, stops);
    TOLMARK_RETURN_IF_ERROR(recs);
    // While nothing has been gathered, the whole vector is taken over, which spares a single dict
    // a second pass over its records. Later ones are moved in record by record.
    if (out.empty()) {
      out = std::move(recs).value();
    } else {
      out.insert(out.end(), std::make_move_iterator(recs->begin()), std::make_move_iterator(recs->end()));
    }
  }
  return out;
}

PyResult<std::vector<DetectionInput>> ingest_detections_array(PyObject* obj, CoercionState& state) {
  // As with the boxes of a dict, the width has to be read before the cast hides it.
  TOLMARK_ASSIGN_OR_RETURN(const bool float32_boxes, holds_float32(obj));
  auto cast = cast_array_input(state, PyRef::borrow(obj), "detections", "float64");
  TOLMARK_RETURN_IF_ERROR(cast);
  auto m = read_f64_matrix(cast->get(), "detections", 7);
  TOLMARK_RETURN_IF_ERROR(m);
  // The matrix is counted in values, so 14 of them are 2 detections.
  const std::size_t n = m->count / 7;
  std::vector<double> v = m->to_vector();
  std::vector<DetectionInput> out;
  out.reserve(n);
  LockedStops stops;
  for (std::size_t r = 0; r < n; ++r) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    // A row holds image id, the four box numbers, score and category id, in that order. `v` is not
    // resized after this point, so the pointer stays valid for the whole step.
    const double* row = v.data() + 7 * r;
    auto iid = float_to_id(0, r, row[0]);
    TOLMARK_RETURN_IF_ERROR(iid);
    auto cid = float_to_id(6, r, row[6]);
    TOLMARK_RETURN_IF_ERROR(cid);
    DetectionInput d;
    d.image_id = *iid;
    d.category_id = *cid;
    d.score = row[5];
    d.bbox = Bbox{row[1], row[2], row[3], row[4]};
    d.float32_box = float32_boxes;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tolmark::ffi
