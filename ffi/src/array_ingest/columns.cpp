// The column routes of detections ingest: `Detections` dicts of arrays (one
// per image) and the (N, 7) float64 array. Every value is copied out of the
// caller's arrays before ingest returns.
#include <cmath>
#include <string>

#include "core/src/base/text.hpp"
#include "ffi/src/array_ingest/segmentation.hpp"
#include "ffi/src/dlpack/dlpack.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {
namespace {

// Returns a borrowed reference. Success with a null pointer means the key is absent, so callers
// test first for an error and then for null. The object passed must be a dict.
PyResult<PyObject*> dict_get(PyObject* dict, const char* key) {
  PyRef k = new_str(key);
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  // PyDict_GetItemWithError returns null both for an absent key and for a failed lookup, for
  // instance when hashing or comparing raises. Only the pending exception tells them apart.
  if (v == nullptr && PyErr_Occurred()) return err(PyError::fetch());
  return v;
}

std::string length_error(const std::string& path, std::size_t len, std::size_t n) {
  return path + ": length " + std::to_string(len) + " disagrees with boxes (N=" + std::to_string(n) + ")";
}

// Reads the columns of one image and turns them into one record per detection. `boxes` comes first
// because it fixes N, and each later column is checked against that N before the final loop
// indexes it. Masks and keypoints are read only for the kernels that need them, and any error
// drops the whole dict.
PyResult<std::vector<DetectionInput>> ingest_one_dict(PyObject* d, const FieldPath& base,
                                                      KernelKind iou_type, CoercionState& state) {
  const std::string dict_path = base.str();
  auto sub = [&](const char* tail) { return dict_path + tail; };

  auto image_id = dict_get(d, "image_id");
  if (!image_id.ok()) return err(std::move(image_id).error());
  if (*image_id == nullptr)
    return err(value_error(dict_path +
                           ": missing required field 'image_id' (each Detections dict must carry an "
                           "integer image id)"));
  std::int64_t iid = 0;
  {
    // PyNumber_Index accepts any object with `__index__`, such as a NumPy integer, and refuses
    // floats, even 3.0.
    PyRef idx = PyRef::steal(PyNumber_Index(*image_id));
    long long v = idx ? PyLong_AsLongLong(idx.get()) : -1;
    // -1 is both a possible id and the error value of PyLong_AsLongLong, so it counts as a failure
    // only when an exception is pending. An image_id of -1 passes.
    if (!idx || (v == -1 && PyErr_Occurred()))
      return err(value_error(sub(".image_id") + ": expected int, got " + python_error_text(PyError::fetch())));
    iid = v;
  }

  auto boxes_obj = dict_get(d, "boxes");
  if (!boxes_obj.ok()) return err(std::move(boxes_obj).error());
  if (*boxes_obj == nullptr)
    return err(value_error(dict_path + ": missing required field 'boxes' (N×4 float64 xywh array)"));
  const std::string boxes_path = sub(".boxes");
  // The cast may yield a new object, so the result is held in a local that stays in scope until
  // the final loop has read the boxes. The scores and labels below follow the same pattern.
  auto boxes_cast = cast_array_input(state, PyRef::borrow(*boxes_obj), boxes_path, "float64");
  if (!boxes_cast.ok()) return err(std::move(boxes_cast).error());
  auto boxes = read_f64_matrix(boxes_cast->get(), boxes_path, 4);
  if (!boxes.ok()) return err(std::move(boxes).error());
  // `count` is the number of values, not of rows: 12 values make 3 boxes. An empty array gives N =
  // 0, and the other columns must then be empty too.
  const std::size_t n = boxes->count / 4;

  auto scores_obj = dict_get(d, "scores");
  if (!scores_obj.ok()) return err(std::move(scores_obj).error());
  if (*scores_obj == nullptr)
    return err(value_error(dict_path + ": missing required field 'scores' (length-N float64)"));
  const std::string scores_path = sub(".scores");
  auto scores_cast = cast_array_input(state, PyRef::borrow(*scores_obj), scores_path, "float64");
  if (!scores_cast.ok()) return err(std::move(scores_cast).error());
  auto scores = read_f64_vector(scores_cast->get(), scores_path);
  if (!scores.ok()) return err(std::move(scores).error());
  // The final loop indexes scores by box number, so a shorter array would be read past its end
  // without this check.
  if (scores->count != n) return err(value_error(length_error(scores_path, scores->count, n)));

  auto labels_obj = dict_get(d, "labels");
  if (!labels_obj.ok()) return err(std::move(labels_obj).error());
  if (*labels_obj == nullptr)
    return err(value_error(dict_path + ": missing required field 'labels' (length-N int64)"));
  const std::string labels_path = sub(".labels");
  auto labels_cast = cast_array_input(state, PyRef::borrow(*labels_obj), labels_path, "int64");
  if (!labels_cast.ok()) return err(std::move(labels_cast).error());
  auto labels = read_i64_vector(labels_cast->get(), labels_path);
  if (!labels.ok()) return err(std::move(labels).error());
  if (labels->count != n) return err(value_error(length_error(labels_path, labels->count, n)));

  std::vector<Segmentation> masks;
  // For the other kernels `masks` stays empty, even if the dict has an 'rles' entry.
  if (iou_type == KernelKind::Segm || iou_type == KernelKind::Boundary) {
    auto rles = dict_get(d, "rles");
    if (!rles.ok()) return err(std::move(rles).error());
    if (*rles == nullptr)
      return err(value_error(dict_path + ": iou_type=" + std::string(kernel_kind_name(iou_type)) +
                             " requires a 'rles' field (sequence of RLE dicts or 2-D bool/uint8 bitmasks)"));
    // The dict lookup gave a borrowed reference. Asking for the length and the items can run
    // Python code that changes the dict, so the object is held for the whole loop.
    PyRef hold = PyRef::borrow(*rles);
    const FieldPath rles_path{base.head, base.head_index, ".rles", std::nullopt};
    auto seq = is_sequence(hold.get());
    if (!seq.ok()) return err(std::move(seq).error());
    if (!*seq)
      return err(type_error(rles_path.str() + ": expected a sequence of RLE dicts or 2-D bool/uint8 bitmasks: " +
                            not_instance_message(hold.get(), "Sequence")));
    Py_ssize_t len = PyObject_Length(hold.get());
    if (len < 0) return err(PyError::fetch());
    if (static_cast<std::size_t>(len) != n)
      return err(value_error(length_error(rles_path.str(), static_cast<std::size_t>(len), n)));
    masks.reserve(n);
    for (Py_ssize_t k = 0; k < len; ++k) {
      // The length was taken before the loop. If the sequence shrinks meanwhile, this call fails
      // with an exception that is passed on, so `masks` has exactly N entries when the loop
      // completes.
      PyRef item = PyRef::steal(PySequence_GetItem(hold.get(), k));
      if (!item) return err(PyError::fetch());
      const FieldPath item_path{base.head, base.head_index, ".rles", static_cast<std::size_t>(k)};
      // The false selects the column rules: compressed counts as bytes, run lengths as an array,
      // while str and list counts are refused.
      auto rle = ingest_segmentation(item.get(), item_path, state, false);
      if (!rle.ok()) return err(std::move(rle).error());
      masks.push_back(Segmentation{std::move(rle).value()});
    }
  }

  std::vector<double> kp_values;
  std::size_t kp_k = 0;
  if (iou_type == KernelKind::Keypoints) {
    auto kp = dict_get(d, "keypoints");
    if (!kp.ok()) return err(std::move(kp).error());
    if (*kp == nullptr)
      return err(value_error(dict_path +
                             ": iou_type='keypoints' requires a 'keypoints' field ((N, K, 3) float64 array "
                             "of [x, y, v] triplets)"));
    const std::string kp_path = sub(".keypoints");
    auto kp_cast = cast_array_input(state, PyRef::borrow(*kp), kp_path, "float64");
    if (!kp_cast.ok()) return err(std::move(kp_cast).error());
    auto tensor = read_keypoints_tensor(kp_cast->get(), kp_path);
    if (!tensor.ok()) return err(std::move(tensor).error());
    kp_k = tensor->k;
    std::size_t want = 0;
    // The product is checked for overflow because a wrapped value could happen to equal the real
    // length. For N = 2 and K = 17, `want` is 102.
    if (__builtin_mul_overflow(n, kp_k, &want) || __builtin_mul_overflow(want, std::size_t{3}, &want))
      return err(value_error(kp_path + ": shape product (N=" + std::to_string(n) + ", K=" +
                             std::to_string(kp_k) + ", 3) overflows usize"));
    if (tensor->values.count != want)
      return err(value_error(kp_path + ": flat length " + std::to_string(tensor->values.count) +
                             " disagrees with shape (N=" + std::to_string(n) + ", K=" + std::to_string(kp_k) +
                             ", 3)"));
    kp_values = tensor->values.to_vector();
  }

  std::vector<DetectionInput> out;
  out.reserve(n);
  // From here nothing is validated any more: the checks above guarantee that each index below is
  // in range.
  for (std::size_t j = 0; j < n; ++j) {
    DetectionInput r;
    r.image_id = iid;
    r.category_id = (*labels)[j];
    r.score = (*scores)[j];
    // Box j occupies values 4j to 4j + 3, so box 2 is read from 8 to 11.
    r.bbox = Bbox{(*boxes)[4 * j], (*boxes)[4 * j + 1], (*boxes)[4 * j + 2], (*boxes)[4 * j + 3]};
    // A non-empty `masks` holds one entry per box, and each is moved out once.
    if (!masks.empty()) r.segmentation = std::move(masks[j]);
    if (iou_type == KernelKind::Keypoints) {
      // Each detection owns 3K consecutive values. With K = 17, w is 51 and detection 2 takes the
      // range from 102 up to but not including 153.
      const std::size_t w = 3 * kp_k;
      r.keypoints.emplace(kp_values.begin() + static_cast<std::ptrdiff_t>(w * j),
                          kp_values.begin() + static_cast<std::ptrdiff_t>(w * (j + 1)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Converts one id cell without loss or returns an error that names its row. `column` only selects
// the name in the message: 0 gives image_id, any other value category_id.
PyResult<std::int64_t> float_to_id(std::size_t column, std::size_t row, double value) {
  const char* name = column == 0 ? "image_id" : "category_id";
  const std::string where = "detections[" + std::to_string(row) + "]." + name + ": ";
  // This has to come first: infinity equals its own truncation and would pass the next test, and
  // NaN would be reported there as merely not an integer.
  if (!std::isfinite(value)) return err(value_error(where + "expected an integer, got " + format_f64(value)));
  if (std::trunc(value) != value)
    return err(value_error(where + format_f64(value) +
                           " is not an integer; the (N, 7) float64 route will not truncate an id"));
  // 2^53 itself is still accepted. The bound also keeps the cast below within the range of int64,
  // outside which the conversion would be undefined.
  if (std::fabs(value) > 9007199254740992.0)
    return err(value_error(where + format_f64(value) +
                           " exceeds 2^53, beyond which float64 cannot represent every integer exactly; "
                           "pass this dataset as a list of result dicts or as JSON"));
  return static_cast<std::int64_t>(value);
}

// Joins the records of all dicts in order; the first failing dict ends the ingest with its error.
// `indexed` decides whether error paths carry the position in the list.
PyResult<std::vector<DetectionInput>> ingest_detections_dicts(const std::vector<PyObject*>& dicts,
                                                              bool indexed, KernelKind iou_type,
                                                              CoercionState& state) {
  std::vector<DetectionInput> out;
  for (std::size_t i = 0; i < dicts.size(); ++i) {
    FieldPath base{"detections", indexed ? std::optional<std::size_t>(i) : std::nullopt, "", std::nullopt};
    auto recs = ingest_one_dict(dicts[i], base, iou_type, state);
    if (!recs.ok()) return err(std::move(recs).error());
    // Takes over the first non-empty result whole instead of moving its records one by one. Dicts
    // with no detections leave `out` empty, so this may happen later than on the first pass.
    if (out.empty()) {
      out = std::move(recs).value();
    } else {
      out.insert(out.end(), std::make_move_iterator(recs->begin()), std::make_move_iterator(recs->end()));
    }
  }
  return out;
}

// Column order is image_id, the four box values, score, category_id. All seven arrive as float64,
// which is why both ids go through float_to_id.
PyResult<std::vector<DetectionInput>> ingest_detections_array(PyObject* obj, CoercionState& state) {
  auto cast = cast_array_input(state, PyRef::borrow(obj), "detections", "float64");
  if (!cast.ok()) return err(std::move(cast).error());
  auto m = read_f64_matrix(cast->get(), "detections", 7);
  if (!m.ok()) return err(std::move(m).error());
  const std::size_t n = m->count / 7;
  // The copy is one contiguous run in row order, so row r starts at 7r and plain pointer
  // arithmetic is enough below.
  std::vector<double> v = m->to_vector();
  std::vector<DetectionInput> out;
  out.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = v.data() + 7 * r;
    auto iid = float_to_id(0, r, row[0]);
    if (!iid.ok()) return err(std::move(iid).error());
    auto cid = float_to_id(6, r, row[6]);
    if (!cid.ok()) return err(std::move(cid).error());
    DetectionInput d;
    d.image_id = *iid;
    d.category_id = *cid;
    d.score = row[5];
    d.bbox = Bbox{row[1], row[2], row[3], row[4]};
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tolmark::ffi
