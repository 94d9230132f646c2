/*
 * Turns three Python objects, a dict of image columns, a dict of annotation columns and a sequence
 * of category dicts, into vectors of C++ records. In the two column sections the row count comes
 * from the 'id' column, and the other columns are held to it before any row is built. Arrays are
 * cast and read into typed slices first; then the rows are assembled one at a time, with range and
 * finiteness checks on the values. One CoercionState is passed by reference through the casts of
 * both sections. A failure ends the whole ingest, and nothing partial is returned.
 */
#include "ffi/src/gt_ingest/gt_columns.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/src/base/text.hpp"
#include "ffi/src/array_ingest/segmentation.hpp"
#include "ffi/src/dlpack/dlpack.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/numbers.hpp"

namespace tolmark::ffi {
namespace {

// `column` brings its own leading dot, so "images" and ".width" give "images.width"; an empty
// column gives the section name alone, as the categories use it.
std::string col_path(const char* section, const char* column) { return std::string(section) + column; }
// The index counts from 0: ("annotations", 3, ".bbox") gives "annotations[3].bbox".
std::string row_path(const char* section, std::size_t i, const char* column) {
  return std::string(section) + "[" + std::to_string(i) + "]" + column;
}

// Must run before the lookups, since PyDict_GetItemWithError works on dicts and answers anything
// else with an internal error instead of this message.
PyStatus expect_column_dict(PyObject* obj, const char* section) {
  if (PyDict_Check(obj)) return Unit{};
  return err(type_error(std::string(section) + ": expected a dict of columns, got " + type_name(obj)));
}

// Gives a borrowed reference that stays good while the dict holds the value. A null success means
// the key is absent; PyErr_Occurred tells that apart from a lookup that raised, for which Python
// returns null as well.
PyResult<PyObject*> lookup(PyObject* dict, const char* key) {
  PyRef k = new_str(key);
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) return err(PyError::fetch());
  return v;
}

// None counts as missing, so {"id": None} fails in the same way as a dict without the key, and
// callers get a pointer that is not null.
PyResult<PyObject*> required_column(PyObject* dict, const char* key, const char* section) {
  auto v = lookup(dict, key);
  TOLMARK_RETURN_IF_ERROR(v);
  if (*v == nullptr || *v == Py_None)
    return err(value_error(std::string(section) + ": missing required column '" + key + "'"));
  return *v;
}

// Folds None into nullptr, so callers have one test for "no column"; an error in the lookup itself
// is still passed on.
PyResult<PyObject*> optional_column(PyObject* dict, const char* key) {
  auto v = lookup(dict, key);
  TOLMARK_RETURN_IF_ERROR(v);
  return *v == Py_None ? nullptr : *v;
}

// The message names the section's 'id' column as the reference, so `n` has to be the count of that
// column.
PyStatus check_len(std::size_t n_actual, std::size_t n, const char* section, const char* column) {
  if (n_actual == n) return Unit{};
  return err(value_error(col_path(section, column) + ": length " + std::to_string(n_actual) +
                         " disagrees with " + section + "['id'] (N=" + std::to_string(n) + ")"));
}

// A sequence holding one Python object per entry (never a numeric array).
PyResult<PyRef> object_column(PyObject* obj, const char* section, const char* column) {
  const std::string path = col_path(section, column);
  auto not_array = [&] {
    return type_error(path + ": expected a list, got " + type_name(obj) +
                      "; this column holds one Python object per entry and is not an array column");
  };
  // A str is itself a sequence and would pass the test at the end as a column of one-character
  // entries, so it is refused up front.
  if (PyUnicode_Check(obj)) return err(not_array());
  {
    // The attribute alone does not make the object a tensor: it is refused only if `__dlpack__`
    // also delivers. A NumPy array of dtype object has the attribute but cannot be exported, so it
    // goes on to be read as a sequence.
    PyRef dev = PyRef::steal(PyObject_GetAttrString(obj, "__dlpack_device__"));
    if (dev) {
      PyRef cap = PyRef::steal(PyObject_CallMethod(obj, "__dlpack__", nullptr));
      if (cap) return err(not_array());
    }
    // No tensor, or one that refused: read as a sequence. Ctrl-C in its
    // `__getattr__` or `__dlpack__` is passed on.
    if (PyErr_Occurred() != nullptr) TOLMARK_RETURN_IF_ERROR(clear_exception());
  }
  // Takes a reference of its own, so the result owns what it points to whether it stays the
  // caller's object or becomes the list from `tolist`.
  PyRef taken = PyRef::borrow(obj);
  // Lists and tuples are taken as they are; other objects are asked for `tolist`. Lacking that
  // method is no failure, as the object may still be a sequence itself, but any other error from
  // the attribute lookup or the call ends the ingest.
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    PyRef tolist = PyRef::steal(PyObject_GetAttrString(obj, "tolist"));
    if (tolist) {
      PyRef lst = PyRef::steal(PyObject_CallNoArgs(tolist.get()));
      if (!lst) return err(PyError::fetch());
      taken = std::move(lst);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    } else {
      return err(PyError::fetch());
    }
  }
  // The test is made on the converted object, while the message names the type of the object the
  // caller passed.
  auto seq = is_sequence(taken.get());
  TOLMARK_RETURN_IF_ERROR(seq);
  if (!*seq) return err(type_error(path + ": expected a sequence, got " + type_name(obj)));
  return taken;
}

// Casts to int64 where the coercion rules allow it, then reads a vector. The length is not checked
// here, because the 'id' columns, which set the length, come through here too.
PyResult<TensorSlice<std::int64_t>> int64_column(PyObject* obj, const char* section, const char* column,
                                                 CoercionState& state) {
  const std::string path = col_path(section, column);
  auto cast = cast_array_input(state, PyRef::borrow(obj), path, "int64");
  TOLMARK_RETURN_IF_ERROR(cast);
  return read_i64_vector(cast->get(), path);
}

// Tries the column as it stands and casts to int64 only if that fails, so a column that already
// reads as flags keeps its own kind, Bytes or Int64, and needs no cast.
PyResult<FlagVector> flag_column(PyObject* obj, const char* section, const char* column, bool required,
                                 CoercionState& state) {
  const std::string path = col_path(section, column);
  auto first = read_flag_vector(obj, path);
  PyResult<FlagVector> out = std::move(first);
  if (!out.ok()) {
    auto cast = cast_array_input(state, PyRef::borrow(obj), path, "int64");
    TOLMARK_RETURN_IF_ERROR(cast);
    // The same object back means the cast changed nothing; reading it again would fail alike, so
    // the first error is the one reported.
    if (cast->get() == obj) return out;
    out = read_flag_vector(cast->get(), path);
    if (!out.ok()) return out;
  }
  // Only the Int64 kind can hold a negative entry, so the Bytes kind is not scanned. With iscrowd
  // [0, -1] the error names annotations[1].iscrowd; the same values in the optional ignore column
  // pass, and fill_annotation leaves the second row's flag unset.
  if (required && out->kind == FlagVector::Kind::Int64) {
    for (std::size_t i = 0; i < out->int64.count; ++i) {
      const std::int64_t v = out->int64[i];
      if (v < 0)
        return err(value_error(row_path(section, i, column) + ": " + std::to_string(v) +
                               " is not a valid flag; this column is required on every annotation, so there "
                               "is no \"absent\" for a negative entry to mean (use 0 for false)"));
    }
  }
  return out;
}

// Expects the full path, row and element index included, so that a message can point at a single
// number such as annotations[3].bbox[2].
PyError finite_error(const std::string& path, double v) {
  return value_error(path + ": expected a finite float, got " + format_f64(v) +
                     "; a GT JSON file cannot carry NaN or Infinity, so neither does this route");
}

// Copies by explicit length, so embedded NUL characters survive and the result does not depend on
// the Python string. A string with a lone surrogate has no UTF-8 form and fails with Python's own
// error. The type error carries no path; callers wrap it with theirs.
PyResult<std::string> str_value(PyObject* v) {
  if (!PyUnicode_Check(v)) {
    return err(type_error("'" + type_name(v) + "' object is not an instance of 'str'"));
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  if (s == nullptr) return err(PyError::fetch());
  return std::string(s, static_cast<std::size_t>(n));
}

// Reads whole columns first and builds rows last, so a missing or wrongly sized column is reported
// before a bad value in a row.
PyResult<std::vector<ImageMeta>> ingest_images(PyObject* images, CoercionState& state) {
  const char* S = "images";
  TOLMARK_RETURN_IF_ERROR(expect_column_dict(images, S));
  auto id_obj = required_column(images, "id", S);
  TOLMARK_RETURN_IF_ERROR(id_obj);
  auto ids = int64_column(*id_obj, S, ".id", state);
  TOLMARK_RETURN_IF_ERROR(ids);
  // From here on `n` is the row count that the width, height and file_name columns must match.
  const std::size_t n = ids->count;
  // Index 0 is the width and 1 the height, here and in `dim_cols`, `dim_keys` and `wh`; the four
  // must keep the same order.
  TensorSlice<std::int64_t> dims[2];
  const char* dim_cols[2] = {".width", ".height"};
  const char* dim_keys[2] = {"width", "height"};
  for (int k = 0; k < 2; ++k) {
    auto obj = required_column(images, dim_keys[k], S);
    TOLMARK_RETURN_IF_ERROR(obj);
    auto col = int64_column(*obj, S, dim_cols[k], state);
    TOLMARK_RETURN_IF_ERROR(col);
    TOLMARK_RETURN_IF_ERROR(check_len(col->count, n, S, dim_cols[k]));
    dims[k] = std::move(col).value();
  }
  // Starts as n empty optionals, so a missing column and a None entry both leave the image without
  // a name.
  std::vector<std::optional<std::string>> names(n);
  auto fn = optional_column(images, "file_name");
  TOLMARK_RETURN_IF_ERROR(fn);
  if (*fn != nullptr) {
    auto col = object_column(*fn, S, ".file_name");
    TOLMARK_RETURN_IF_ERROR(col);
    // A negative length means that Python raised; it has to be caught before the cast to size_t
    // would turn it into a huge count.
    Py_ssize_t len = PyObject_Length(col->get());
    if (len < 0) return err(PyError::fetch());
    if (auto s = check_len(static_cast<std::size_t>(len), n, S, ".file_name"); !s.ok())
      return err(std::move(s).error());
    LockedStops stops;
    for (std::size_t i = 0; i < n; ++i) {
      TOLMARK_RETURN_IF_ERROR(stops.record());
      // PySequence_GetItem returns a new reference, hence `steal`; the item stays alive while its
      // text is copied.
      PyRef item = PyRef::steal(PySequence_GetItem(col->get(), static_cast<Py_ssize_t>(i)));
      if (!item) return err(PyError::fetch());
      if (item.get() == Py_None) continue;
      auto s = str_value(item.get());
      if (!s.ok())
        return err(replaced(s.error(), [&](const std::string& why) {
          return type_error(row_path(S, i, ".file_name") + ": expected a str or None: " + why);
        }));
      names[i] = std::move(s).value();
    }
  }
  std::vector<ImageMeta> out(n);
  LockedStops stops;
  for (std::size_t i = 0; i < n; ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    std::uint32_t wh[2];
    for (int k = 0; k < 2; ++k) {
      // The range is tested on the signed 64-bit value, before narrowing: unchecked, -1 would
      // become 4294967295 and 4294967296 would become 0.
      const std::int64_t v = dims[k][i];
      if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return err(value_error(row_path(S, i, dim_cols[k]) + ": " + std::to_string(v) +
                               " is out of range for a pixel dimension (0..=4294967295)"));
      wh[k] = static_cast<std::uint32_t>(v);
    }
    out[i].id = (*ids)[i];
    out[i].width = wh[0];
    out[i].height = wh[1];
    out[i].file_name = std::move(names[i]);
  }
  return out;
}

// Goes entry by entry, as categories have no id column: the length of the sequence itself is the
// count, and 'id', 'name' and 'supercategory' are looked up in each dict.
PyResult<std::vector<CategoryMeta>> ingest_categories(PyObject* categories) {
  const char* S = "categories";
  auto col = object_column(categories, S, "");
  TOLMARK_RETURN_IF_ERROR(col);
  Py_ssize_t k = PyObject_Length(col->get());
  if (k < 0) return err(PyError::fetch());
  std::vector<CategoryMeta> out(static_cast<std::size_t>(k));
  LockedStops stops;
  for (Py_ssize_t i = 0; i < k; ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    const auto ui = static_cast<std::size_t>(i);
    PyRef entry = PyRef::steal(PySequence_GetItem(col->get(), i));
    if (!entry) return err(PyError::fetch());
    // A real dict is used without a copy. Another mapping is replaced by a dict of its items; a
    // null copy leaves the entry as it was, for the test below to refuse.
    if (!PyDict_Check(entry.get())) {
      TOLMARK_ASSIGN_OR_RETURN(PyRef copy, dict_of_mapping(entry.get()));
      if (copy) entry = std::move(copy);
    }
    if (!PyDict_Check(entry.get()))
      return err(type_error(row_path(S, ui, "") + ": expected a dict with 'id' and 'name', got " +
                            type_name(entry.get())));
    // Builds paths such as "categories[2].id"; `key` includes its dot.
    auto entry_error = [&](const char* key, const std::string& text) {
      return value_error(row_path(S, ui, key) + ": " + text);
    };
    auto id = lookup(entry.get(), "id");
    TOLMARK_RETURN_IF_ERROR(id);
    if (*id == nullptr) return err(entry_error(".id", "missing required field"));
    // An integral float (1.0) is the id it stands for, as in a result dict.
    auto idv = to_id(*id);
    if (!idv.ok()) return err(replaced(idv.error(), [&](const std::string& why) {
      return entry_error(".id", "expected int: " + why);
    }));
    out[ui].id = *idv;
    auto name = lookup(entry.get(), "name");
    TOLMARK_RETURN_IF_ERROR(name);
    // Absence alone is "missing" here, as `lookup` does not fold None: a name of None goes on to
    // str_value and is refused by its type.
    if (*name == nullptr) return err(entry_error(".name", "missing required field"));
    auto nm = str_value(*name);
    if (!nm.ok()) return err(replaced(nm.error(), [&](const std::string& why) {
      return entry_error(".name", "expected str: " + why);
    }));
    out[ui].name = std::move(nm).value();
    auto sup = lookup(entry.get(), "supercategory");
    TOLMARK_RETURN_IF_ERROR(sup);
    // The field is optional, so an absent key and None both leave it untouched, while a value of
    // another type is an error.
    if (*sup != nullptr && *sup != Py_None) {
      auto s = str_value(*sup);
      if (!s.ok()) return err(replaced(s.error(), [&](const std::string& why) {
        return entry_error(".supercategory", "expected str: " + why);
      }));
      out[ui].supercategory = std::move(s).value();
    }
  }
  return out;
}

// The columns of the annotations section, each checked against the number
// of ids.
struct AnnotationColumns {
  // Set from the id column before the other columns are read, since their length checks compare
  // against it.
  std::size_t n = 0;
  TensorSlice<std::int64_t> ids, image_ids, category_ids;
  // Flat and row by row: `bbox` has 4 values a row, so row 2 is values 8 to 11, and `area` has
  // one.
  TensorSlice<double> bbox, area;
  FlagVector crowd;
  // Empty when there is no column. A negative Int64 entry has the same effect for its single row.
  std::optional<FlagVector> ignore;
  // Either empty, for no column, or n long; fill_annotation relies on this when it tests empty()
  // before indexing.
  std::vector<std::optional<Segmentation>> segs;
  // K is the same for all rows, and row i starts at value 3 * K * i.
  std::optional<KeypointsSlice> kps;
  std::optional<TensorSlice<std::int64_t>> nkp;
};

// A required int64 column of n rows.
PyResult<TensorSlice<std::int64_t>> required_int64_column(PyObject* dict, const char* key, const char* section,
                                                          const char* column, std::size_t n, CoercionState& state) {
  // `key` finds the column in the dict; `column`, with its dot, serves the messages alone.
  TOLMARK_ASSIGN_OR_RETURN(PyObject* obj, required_column(dict, key, section));
  TOLMARK_ASSIGN_OR_RETURN(TensorSlice<std::int64_t> col, int64_column(obj, section, column, state));
  TOLMARK_RETURN_IF_ERROR(check_len(col.count, n, section, column));
  return col;
}

// A required float64 column of n rows of `width` values (a vector when
// `width` is 0).
PyResult<TensorSlice<double>> required_f64_column(PyObject* dict, const char* key, const char* section,
                                                  const char* column, std::size_t width, std::size_t n,
                                                  CoercionState& state) {
  TOLMARK_ASSIGN_OR_RETURN(PyObject* obj, required_column(dict, key, section));
  const std::string path = col_path(section, column);
  TOLMARK_ASSIGN_OR_RETURN(PyRef cast, cast_array_input(state, PyRef::borrow(obj), path, "float64"));
  auto values = width == 0 ? read_f64_vector(cast.get(), path) : read_f64_matrix(cast.get(), path, width);
  TOLMARK_RETURN_IF_ERROR(values);
  // `count` is in values, not rows: 8 values at width 4 are 2 rows. A vector has width 0, so it
  // must take the undivided count, or this would divide by zero.
  TOLMARK_RETURN_IF_ERROR(check_len(width == 0 ? values->count : values->count / width, n, section, column));
  return std::move(values).value();
}

// iscrowd (required) and ignore (optional).
PyStatus read_annotation_flags(PyObject* annotations, const char* S, CoercionState& state, AnnotationColumns& c) {
  // The two columns differ in the `required` argument: a negative iscrowd is an error, a negative
  // ignore means "not given".
  TOLMARK_ASSIGN_OR_RETURN(PyObject* crowd_obj, required_column(annotations, "iscrowd", S));
  TOLMARK_ASSIGN_OR_RETURN(c.crowd, flag_column(crowd_obj, S, ".iscrowd", true, state));
  TOLMARK_RETURN_IF_ERROR(check_len(c.crowd.size(), c.n, S, ".iscrowd"));
  TOLMARK_ASSIGN_OR_RETURN(PyObject* ign_obj, optional_column(annotations, "ignore"));
  if (ign_obj != nullptr) {
    TOLMARK_ASSIGN_OR_RETURN(FlagVector f, flag_column(ign_obj, S, ".ignore", false, state));
    TOLMARK_RETURN_IF_ERROR(check_len(f.size(), c.n, S, ".ignore"));
    c.ignore = std::move(f);
  }
  return Unit{};
}

// The optional segmentation column, one entry (or None) per row.
PyStatus read_annotation_segmentations(PyObject* annotations, const char* S, CoercionState& state,
                                       AnnotationColumns& c) {
  // Filled row by row (no column: left empty), not preset: presetting
  // millions of rows is a pass over fresh pages with the lock held.
  TOLMARK_ASSIGN_OR_RETURN(PyObject* seg_obj, optional_column(annotations, "segmentation"));
  if (seg_obj == nullptr) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(PyRef col, object_column(seg_obj, S, ".segmentation"));
  Py_ssize_t len = PyObject_Length(col.get());
  if (len < 0) return err(PyError::fetch());
  // Checked before the loop, so that a column of the wrong length fails before any segmentation is
  // converted.
  TOLMARK_RETURN_IF_ERROR(check_len(static_cast<std::size_t>(len), c.n, S, ".segmentation"));
  c.segs.reserve(c.n);
  LockedStops stops;
  for (std::size_t i = 0; i < c.n; ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    PyRef item = PyRef::steal(PySequence_GetItem(col.get(), static_cast<Py_ssize_t>(i)));
    if (!item) return err(PyError::fetch());
    // The slot is added before the None test, so a None entry still takes its place and segs[i]
    // keeps belonging to ids[i].
    std::optional<Segmentation>& seg = c.segs.emplace_back();
    if (item.get() == Py_None) continue;
    TOLMARK_ASSIGN_OR_RETURN(seg, ingest_result_segmentation(item.get(), "annotations", i, state));
  }
  return Unit{};
}

// The optional keypoints (N x K x 3) and num_keypoints columns.
PyStatus read_annotation_keypoints(PyObject* annotations, const char* S, CoercionState& state,
                                   AnnotationColumns& c) {
  TOLMARK_ASSIGN_OR_RETURN(PyObject* kp_obj, optional_column(annotations, "keypoints"));
  if (kp_obj != nullptr) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef cast,
                             cast_array_input(state, PyRef::borrow(kp_obj), col_path(S, ".keypoints"), "float64"));
    TOLMARK_ASSIGN_OR_RETURN(KeypointsSlice t, read_keypoints_tensor(cast.get(), col_path(S, ".keypoints")));
    // With K = 17 and 102 values a row has 51 values, which makes 2 rows. K = 0 has no values to
    // count rows by: the divisor is kept from being 0 and the rows count as 0, so such a tensor
    // fits an annotations section without rows.
    const std::size_t per_row = t.k == 0 ? 1 : 3 * t.k;
    const std::size_t rows = t.k == 0 ? 0 : t.values.count / per_row;
    TOLMARK_RETURN_IF_ERROR(check_len(rows, c.n, S, ".keypoints"));
    c.kps = std::move(t);
  }
  TOLMARK_ASSIGN_OR_RETURN(PyObject* nkp_obj, optional_column(annotations, "num_keypoints"));
  // Read on its own, whether or not there are keypoints; the two columns are not compared with
  // each other.
  if (nkp_obj != nullptr) {
    TOLMARK_ASSIGN_OR_RETURN(TensorSlice<std::int64_t> col, int64_column(nkp_obj, S, ".num_keypoints", state));
    TOLMARK_RETURN_IF_ERROR(check_len(col.count, c.n, S, ".num_keypoints"));
    c.nkp = std::move(col);
  }
  return Unit{};
}

// Row i of the columns as an annotation (its segmentation moved out):
// finite boxes, areas and keypoints, a num_keypoints that fits a u32.
PyStatus fill_annotation(AnnotationColumns& c, std::size_t i, const char* S, CocoAnnotation& a) {
  // Works on columns whose lengths are already checked, so indexing by row i stays in range; what
  // is left to check is the values. The error path ends in j, as in "annotations[2].bbox[3]".
  for (std::size_t j = 0; j < 4; ++j) {
    const double v = c.bbox[4 * i + j];
    if (!std::isfinite(v)) return err(finite_error(row_path(S, i, ".bbox") + "[" + std::to_string(j) + "]", v));
    a.bbox[j] = v;
  }
  a.area = c.area[i];
  if (!std::isfinite(a.area)) return err(finite_error(row_path(S, i, ".area"), a.area));
  if (c.kps) {
    // The index in an error counts flat within the row, three values to a keypoint: [4] is the
    // second value of the second keypoint.
    const std::size_t w = 3 * c.kps->k;
    std::vector<double> row(w);
    for (std::size_t j = 0; j < w; ++j) {
      row[j] = c.kps->values[w * i + j];
      if (!std::isfinite(row[j]))
        return err(finite_error(row_path(S, i, ".keypoints") + "[" + std::to_string(j) + "]", row[j]));
    }
    a.keypoints = std::move(row);
  }
  a.id = c.ids[i];
  a.image_id = c.image_ids[i];
  a.category_id = c.category_ids[i];
  // Any nonzero entry is true in both kinds; negative int64 entries were already refused by
  // flag_column.
  a.iscrowd = c.crowd.kind == FlagVector::Kind::Bytes ? c.crowd.bytes[i] != 0 : c.crowd.int64[i] != 0;
  // An int64 column has three outcomes: 0 gives false, 1 gives true, and -1 leaves `a.ignore` as
  // it was constructed. A byte column has no way to say "absent".
  if (c.ignore) {
    if (c.ignore->kind == FlagVector::Kind::Bytes) {
      a.ignore = c.ignore->bytes[i] != 0;
    } else if (c.ignore->int64[i] >= 0) {
      a.ignore = c.ignore->int64[i] != 0;
    }
  }
  // Moved, not copied, so a row can be filled from the columns once.
  if (!c.segs.empty()) a.segmentation = std::move(c.segs[i]);
  if (c.nkp) {
    // A negative count means "absent" and leaves the field unset, while one above the u32 range is
    // an error; 4294967295 still fits.
    const std::int64_t v = (*c.nkp)[i];
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return err(value_error(row_path(S, i, ".num_keypoints") + ": " + std::to_string(v) +
                             " exceeds 4294967295"));
    if (v >= 0) a.num_keypoints = static_cast<std::uint32_t>(v);
  }
  return Unit{};
}

// The id column has to come first, since it sets `c.n`. The remaining columns are then read in
// full, so that a wrong shape or length shows before the first record is built.
PyResult<std::vector<CocoAnnotation>> ingest_annotations(PyObject* annotations, CoercionState& state) {
  const char* S = "annotations";
  TOLMARK_RETURN_IF_ERROR(expect_column_dict(annotations, S));
  AnnotationColumns c;
  TOLMARK_ASSIGN_OR_RETURN(PyObject* id_obj, required_column(annotations, "id", S));
  TOLMARK_ASSIGN_OR_RETURN(c.ids, int64_column(id_obj, S, ".id", state));
  c.n = c.ids.count;
  TOLMARK_ASSIGN_OR_RETURN(c.image_ids, required_int64_column(annotations, "image_id", S, ".image_id", c.n, state));
  TOLMARK_ASSIGN_OR_RETURN(c.category_ids,
                           required_int64_column(annotations, "category_id", S, ".category_id", c.n, state));
  TOLMARK_ASSIGN_OR_RETURN(c.bbox, required_f64_column(annotations, "bbox", S, ".bbox", 4, c.n, state));
  TOLMARK_ASSIGN_OR_RETURN(c.area, required_f64_column(annotations, "area", S, ".area", 0, c.n, state));
  TOLMARK_RETURN_IF_ERROR(read_annotation_flags(annotations, S, state, c));
  TOLMARK_RETURN_IF_ERROR(read_annotation_segmentations(annotations, S, state, c));
  TOLMARK_RETURN_IF_ERROR(read_annotation_keypoints(annotations, S, state, c));

  // Reserved, not sized: sizing millions of rows is a pass over fresh
  // pages with the lock held, where the rows come with looks between them.
  std::vector<CocoAnnotation> out;
  out.reserve(c.n);
  LockedStops stops;
  for (std::size_t i = 0; i < c.n; ++i) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    // The record is appended first and filled in place; if filling fails, `out` is dropped whole,
    // so the half-filled record does not escape.
    TOLMARK_RETURN_IF_ERROR(fill_annotation(c, i, S, out.emplace_back()));
  }
  return out;
}

}  // namespace

// Images come first, then categories, then annotations, so with faults in several sections the
// earliest in that order is the one reported.
PyResult<GtColumns> ingest_gt_columns(PyObject* images, PyObject* annotations, PyObject* categories,
                                      CoercionState& state) {
  GtColumns out;
  // Any Mapping of columns reads as a dict of its items.
  TOLMARK_ASSIGN_OR_RETURN(const PyRef image_dict, dict_of_mapping(images));
  TOLMARK_ASSIGN_OR_RETURN(const PyRef annotation_dict, dict_of_mapping(annotations));
  // The parameters now borrow from the two dicts, which live until the function returns. A null
  // dict leaves the caller's object in place, and expect_column_dict then decides on it.
  if (image_dict) images = image_dict.get();
  if (annotation_dict) annotations = annotation_dict.get();
  auto im = ingest_images(images, state);
  TOLMARK_RETURN_IF_ERROR(im);
  out.images = std::move(im).value();
  auto cats = ingest_categories(categories);
  TOLMARK_RETURN_IF_ERROR(cats);
  out.categories = std::move(cats).value();
  auto anns = ingest_annotations(annotations, state);
  TOLMARK_RETURN_IF_ERROR(anns);
  out.annotations = std::move(anns).value();
  return out;
}

}  // namespace tolmark::ffi
