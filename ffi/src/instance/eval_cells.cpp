/*
 * Holds a sparse store of per-image evaluation cells and offers it to Python as the class
 * EvalCells. A store is built either by copying an evaluation grid or from a Python dict that
 * spells the cells out; both ways append to `slots` and `cells` in step and in ascending slot
 * order, which the binary search in `cell` relies on. The Python methods read the finished store
 * by const reference. Calibration runs on it with the interpreter lock released, and its result is
 * turned into Python numbers and Arrow batches once the lock is held again.
 */
#include "ffi/src/instance/eval_cells.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/src/base/checked.hpp"
#include "core/src/base/text.hpp"
#include "core/src/calibration/calibration.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"

namespace tolmark::ffi {

// The position found in `slots` is also the position in `cells`. With slots {2, 5, 9}, slot 5
// gives cells[1], while slot 6 lands on 9 and gives nullptr, as does any slot past the last. The
// pointer leads into the vector, so it is good only while the store is alive and unchanged.
const PerImageEval* EvalCells::cell(std::uint64_t slot) const {
  auto it = std::lower_bound(slots.begin(), slots.end(), slot);
  if (it == slots.end() || *it != slot) return nullptr;
  return &cells[static_cast<std::size_t>(it - slots.begin())];
}

EvalCells cells_of_grid(const EvalGrid& grid, std::vector<double> iou_thresholds, ParityMode parity) {
  EvalCells out;
  const std::size_t K = grid.n_categories(), A = grid.n_area_ranges(), I = grid.n_images();
  out.n_slots = grid.n_slots();
  out.n_categories = K;
  out.n_area_ranges = A;
  out.iou_thresholds = std::move(iou_thresholds);
  out.parity_mode = parity;
  // Each pair gives one cell per area range, so the room is known beforehand and the appends need
  // not move cells already stored.
  out.slots.reserve(grid.n_pairs() * A);
  out.cells.reserve(grid.n_pairs() * A);
  // Slot k·A·I + a·I + i: within a category, area range by area range, and
  // the category's images ascending within each.
  for (std::size_t k = 0; k < K; ++k) {
    // The area loop must stay outside the pair loop: swapped, the slots of a category would jump
    // back and forth between area ranges and lose the ascending order.
    for (std::size_t a = 0; a < A; ++a) {
      for (std::size_t p = grid.pair_begin(k); p < grid.pair_end(k); ++p) {
        // With A = 2 and I = 3, category 1, area range 1 and image 2 give 1*2*3 + 1*3 + 2 = 11,
        // the last of the 12 slots when K is 2.
        out.slots.push_back(static_cast<std::uint64_t>(k * A * I + a * I + grid.pair_image(p)));
        out.cells.push_back(grid.pair_cell(p, a));  // a deep copy that owns its block
      }
    }
  }
  return out;
}

// Marks a number as floating point: a finite value gets ".0" if format_f64 prints it without a
// point, and very small or large magnitudes are written with a bare exponent, so 1e-5 reads "1e-5"
// and 1e16 reads "1e16".
std::string format_f64_debug(double v) {
  // Zero is excluded because it is below 1e-4 and would otherwise be written with an exponent; NaN
  // and the infinities also go to format_f64.
  if (std::isfinite(v) && v != 0.0 && (std::fabs(v) < 1e-4 || std::fabs(v) >= 1e16)) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // to_chars pads the exponent to two digits and signs it, as in "1e-05" or "1e+16". Reading it
    // back as an int and printing that drops the padding and the plus.
    const std::size_t e = sci.find('e');
    int exp10 = 0;
    const char* first = sci.data() + e + 1;
    // from_chars accepts a minus sign but not a plus, so a plus has to be stepped over or the
    // exponent would stay 0.
    if (*first == '+') ++first;
    std::from_chars(first, sci.data() + sci.size(), exp10);
    return std::string(sci.substr(0, e)) + "e" + std::to_string(exp10);
  }
  std::string s = format_f64(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

// ---------------------------------------------------------------------------
// The class.

PyResult<PyRef> cells_repr(PyObject* self) {
  const EvalCells& c = value_of<PyEvalCells>(self).value;
  // `n_cells` is the full slot count with the empty ones, `populated` the number of cells actually
  // held.
  return new_str("EvalCells(n_categories=" + std::to_string(c.n_categories) +
                 ", n_area_ranges=" + std::to_string(c.n_area_ranges) + ", n_cells=" + std::to_string(c.n_slots) +
                 ", populated=" + std::to_string(c.cells.size()) + ")");
}

// The f64 machine epsilon, 2^-52: thresholds are pinned values, matched
// exactly but for the last bit.
constexpr double kParityEps = std::numeric_limits<double>::epsilon();

constexpr const char* kIouNames[] = {"iou"};
const Params kIouParams{"iou_to_index", kIouNames, 1, 1};

// Returns the position in the store's own threshold list, which is what calibrate takes as
// `iou_index`; the first threshold within the tolerance wins.
PyResult<PyRef> cells_iou_to_index(PyObject* self, FastArgs a) {
  const EvalCells& c = value_of<PyEvalCells>(self).value;
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kIouParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const double iou, arg<double>(b, 0, NanRule::CheckedByCaller));
  // The argument is read with NaN let through, so this test has to catch it. NaN compares false
  // with every threshold and would otherwise end in the "matches none" error.
  if (!std::isfinite(iou)) return err(value_error("iou must be finite, got " + format_f64(iou)));
  for (std::size_t t = 0; t < c.iou_thresholds.size(); ++t)
    if (std::fabs(c.iou_thresholds[t] - iou) <= kParityEps) return new_uint(t);
  // The list uses the debug form, so a threshold of one is shown as 1.0 and reads as a float. For
  // 0.1 + 0.2 the search above still finds a threshold of 0.3, as the two differ by about 5.6e-17.
  std::string list = "[";
  for (std::size_t t = 0; t < c.iou_thresholds.size(); ++t) {
    if (t > 0) list += ", ";
    list += format_f64_debug(c.iou_thresholds[t]);
  }
  list += "]";
  return err(value_error("iou " + format_f64(iou) + " matches none of the cells' IoU thresholds to within " +
                         format_f64_debug(kParityEps) + "; available: " + list));
}

// ---------------------------------------------------------------------------
// calibrate.

constexpr const char* kCalibrateNames[] = {"iou_index", "n_bins",   "binning",
                                           "min_score", "confidence", "per_class",
                                           "per_class_aggregation"};
// The order of the names fixes the positions that read_calibration_config reads by number, so the
// two must change together.
const Params kCalibrateParams{"calibrate", kCalibrateNames, 7, 7};

// Converts all seven arguments before it judges the option words, so a wrong type in the last
// argument is reported ahead of a misspelt `binning`. The numbers are not range-checked here.
PyResult<CalibrationConfig> read_calibration_config(const BoundArgs& b) {
  CalibrationConfig c;
  TOLMARK_ASSIGN_OR_RETURN(c.iou_index, arg<std::uint64_t>(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(c.n_bins, arg<std::uint64_t>(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(const std::string binning, arg<std::string>(b, 2));
  TOLMARK_ASSIGN_OR_RETURN(c.min_score, arg<double>(b, 3));
  TOLMARK_ASSIGN_OR_RETURN(const std::string confidence, arg<std::string>(b, 4));
  TOLMARK_ASSIGN_OR_RETURN(c.per_class, arg<bool>(b, 5));
  TOLMARK_ASSIGN_OR_RETURN(const std::string aggregation, arg<std::string>(b, 6));
  // The words are matched exactly, case included; anything else is an error that quotes the word
  // given, with no fallback to a default.
  if (binning == "quantile")
    c.binning = CalibrationBinning::Quantile;
  else if (binning == "equal_width")
    c.binning = CalibrationBinning::EqualWidth;
  else
    return err(value_error("binning must be 'quantile' or 'equal_width', got " + binning));
  if (confidence == "wilson")
    c.confidence = ConfidenceMethod::Wilson;
  else if (confidence == "clopper_pearson")
    c.confidence = ConfidenceMethod::ClopperPearson;
  else
    return err(value_error("confidence must be 'wilson' or 'clopper_pearson', got " + confidence));
  if (aggregation == "macro")
    c.per_class_aggregation = PerClassAggregation::Macro;
  else if (aggregation == "micro")
    c.per_class_aggregation = PerClassAggregation::Micro;
  else
    return err(value_error("per_class_aggregation must be 'macro' or 'micro', got " + aggregation));
  return c;
}

// Takes the columns over by moving them into Arrow arrays, so `r` is used up. Schema fields and
// arrays are paired by position: a column that is added or moved has to change in both lists, with
// the same type.
arrow::ArrowResult<arrow::RecordBatch> reliability_table(ReliabilityColumns&& r) {
  auto f64 = arrow::float64();
  arrow::Schema s{{{"bin_id", arrow::uint32(), false},
                   {"score_lo", f64, false},
                   {"score_hi", f64, false},
                   {"mean_score", f64, false},
                   {"accuracy", f64, false},
                   {"count", arrow::uint64(), false},
                   {"gap", f64, false},
                   {"ci_lo", f64, false},
                   {"ci_hi", f64, false}},
                  table_schema_metadata("calibration_reliability")};
  std::vector<arrow::ArrayPtr> cols = {
      arrow::primitive(arrow::uint32(), std::move(r.bin_id)), arrow::primitive(f64, std::move(r.score_lo)),
      arrow::primitive(f64, std::move(r.score_hi)),           arrow::primitive(f64, std::move(r.mean_score)),
      arrow::primitive(f64, std::move(r.accuracy)),           arrow::primitive(arrow::uint64(), std::move(r.count)),
      arrow::primitive(f64, std::move(r.gap)),                arrow::primitive(f64, std::move(r.ci_lo)),
      arrow::primitive(f64, std::move(r.ci_hi))};
  return arrow::make_record_batch(std::move(s), std::move(cols));
}

// Same pairing by position as in the reliability table, here with one row per class.
arrow::ArrowResult<arrow::RecordBatch> per_class_calibration_table(PerClassCalibration&& r) {
  auto f64 = arrow::float64();
  arrow::Schema s{{{"class_id", arrow::uint32(), false},
                   {"ece", f64, false},
                   {"mce", f64, false},
                   {"n", arrow::uint64(), false}},
                  table_schema_metadata("calibration_per_class")};
  std::vector<arrow::ArrayPtr> cols = {
      arrow::primitive(arrow::uint32(), std::move(r.class_id)), arrow::primitive(f64, std::move(r.ece)),
      arrow::primitive(f64, std::move(r.mce)), arrow::primitive(arrow::uint64(), std::move(r.n))};
  return arrow::make_record_batch(std::move(s), std::move(cols));
}

PyResult<PyRef> cells_calibrate(PyObject* self, FastArgs a) {
  // Only a reference is taken, although the work below runs without the lock: the caller's
  // reference keeps the object alive during the call, and the class has no method that alters the
  // store.
  const EvalCells& c = value_of<PyEvalCells>(self).value;
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kCalibrateParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const CalibrationConfig config, read_calibration_config(b));
  // Neither the aggregation option nor the store's parity mode changes the
  // result; both are carried for the caller.
  std::optional<Result<CalibrationSummary, EvalError>> out;
  // The callable hands back no value of its own, so the outcome goes into `out`, an optional
  // because there is nothing to hold before the run. It touches C++ data only, as it must without
  // the lock.
  auto native = [&] {
    out.emplace(calibrate(c.n_slots, c.slots, c.cells, c.n_categories, c.n_area_ranges, config));
  };
  // Two failures are kept apart: that of the unlocked run itself, after which `out` may be empty
  // and is not looked at, and the evaluation error inside `out`, which becomes a Python exception
  // here with the lock held.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!out->ok()) return err(eval_error_to_pyerr(std::move(*out).error()));
  CalibrationSummary summary = std::move(*out).value();
  TOLMARK_ASSIGN_OR_RETURN(PyRef reliability, record_batch_object(reliability_table(std::move(summary.bins))));
  // Starts as None and is replaced when the summary has per-class rows, so the returned tuple has
  // six entries either way.
  PyRef per_class = none_ref();
  if (summary.per_class) {
    TOLMARK_ASSIGN_OR_RETURN(per_class, record_batch_object(per_class_calibration_table(std::move(*summary.per_class))));
  }
  // The order is part of the Python interface, as callers unpack by position. The two tables were
  // moved out of the summary above, which leaves its plain numbers readable here.
  return tuple_of({new_float(summary.ece), new_float(summary.mce), new_uint(summary.n_detections),
                   new_uint(summary.effective_n_bins), std::move(reliability), std::move(per_class)});
}

// ---------------------------------------------------------------------------
// from_python_cells.

PyError cells_error(std::string msg) { return value_error("from_python_cells: " + std::move(msg)); }

// The value of `key` (borrowed), the missing-key error, or the lookup's own.
PyResult<PyObject*> required(PyObject* dict, const char* key) {
  // A value of None is returned like any other and left to the conversion; only an absent key
  // gives the "missing key" error.
  PyRef k = new_str(key);
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr) {
    if (PyErr_Occurred() != nullptr) return err(PyError::fetch());
    return err(cells_error(std::string("missing key ") + key));
  }
  return v;
}

// The target type picks the conversion. The converter is not told the key, so an error from it
// cannot name the key, unlike the missing-key error.
template <class T>
PyResult<T> read_key(PyObject* dict, const char* key) {
  TOLMARK_ASSIGN_OR_RETURN(PyObject* v, required(dict, key));
  return FromPy<T>::convert(v);
}

using FlagRows = std::vector<std::vector<bool>>;

// Flattens the rows into one block, threshold by threshold: with d = 3, detection 2 of row 1 goes
// to index 1*3 + 2 = 5. `out` must have room for rows.size() * d entries, which read_cell ensures
// by checking the outer length first. The length of a row is checked before it is written, so a
// long one cannot spill into the next.
PyStatus fill_rows(const FlagRows& rows, std::span<std::uint8_t> out, std::size_t d, std::size_t i, const char* key) {
  for (std::size_t t = 0; t < rows.size(); ++t) {
    if (rows[t].size() != d)
      return err(cells_error("cells[" + std::to_string(i) + "]." + key + "[" + std::to_string(t) + "] len " +
                             std::to_string(rows[t].size()) + " != D " + std::to_string(d)));
    for (std::size_t j = 0; j < d; ++j) out[t * d + j] = rows[t][j] ? 1 : 0;
  }
  return Unit{};
}

// The number of detections D is taken from `dt_scores`, and both flag tables must be T rows of D
// entries. `i` serves the messages alone.
PyResult<PerImageEval> read_cell(PyObject* entry, std::size_t i, std::size_t T) {
  if (!PyDict_Check(entry)) return err(cells_error("cells[" + std::to_string(i) + "] must be None or a dict"));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<double> scores, read_key<std::vector<double>>(entry, "dt_scores"));
  TOLMARK_ASSIGN_OR_RETURN(FlagRows matched, read_key<FlagRows>(entry, "dt_matched"));
  TOLMARK_ASSIGN_OR_RETURN(FlagRows ignored, read_key<FlagRows>(entry, "dt_ignore"));
  const std::size_t D = scores.size();
  auto outer = [&](const FlagRows& rows, const char* key) -> PyStatus {
    if (rows.size() != T)
      return err(cells_error("cells[" + std::to_string(i) + "]." + key + " outer len " + std::to_string(rows.size()) +
                             " != n_iou_thresholds " + std::to_string(T)));
    return Unit{};
  };
  // Has to come before the fills: the cell is sized for T rows, and further rows would be written
  // past its end.
  TOLMARK_RETURN_IF_ERROR(outer(matched, "dt_matched"));
  TOLMARK_RETURN_IF_ERROR(outer(ignored, "dt_ignore"));
  PerImageEval cell(T, D, 0);
  TOLMARK_RETURN_IF_ERROR(fill_rows(matched, cell.dt_matched(), D, i, "dt_matched"));
  TOLMARK_RETURN_IF_ERROR(fill_rows(ignored, cell.dt_ignore(), D, i, "dt_ignore"));
  std::copy(scores.begin(), scores.end(), cell.dt_scores().begin());
  return cell;
}

constexpr const char* kFromNames[] = {"cells_json"};
const Params kFromParams{"from_python_cells", kFromNames, 1, 1};

// A static method, so the first parameter goes unused. The store is filled in a local and handed
// over at the end; an error on the way drops it.
PyResult<PyRef> cells_from_python(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kFromParams, a));
  PyObject* dict = b[0];
  if (!PyDict_Check(dict)) return err(cells_error("expected a dict argument"));
  EvalCells c;
  TOLMARK_ASSIGN_OR_RETURN(c.n_categories, read_key<std::uint64_t>(dict, "n_categories"));
  TOLMARK_ASSIGN_OR_RETURN(c.n_area_ranges, read_key<std::uint64_t>(dict, "n_area_ranges"));
  // Needed just to check the length of the list; the store itself keeps the total slot count and
  // not the number of images.
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t n_images, read_key<std::uint64_t>(dict, "n_images"));
  TOLMARK_ASSIGN_OR_RETURN(c.iou_thresholds, read_key<std::vector<double>>(dict, "iou_thresholds"));
  TOLMARK_ASSIGN_OR_RETURN(const std::string parity, read_key<std::string>(dict, "parity_mode"));
  if (parity == "strict")
    c.parity_mode = ParityMode::Strict;
  else if (parity == "corrected")
    c.parity_mode = ParityMode::Corrected;
  else
    return err(value_error("parity_mode must be 'strict' or 'corrected', got " + parity));
  TOLMARK_ASSIGN_OR_RETURN(PyObject* list, required(dict, "cells"));
  if (!PyList_Check(list)) return err(cells_error("'cells' must be a list"));
  // Saturates instead of wrapping: 2^32 categories times 2^32 area ranges would wrap to 0 and
  // match an empty list, whereas the saturated product is longer than any list can be.
  const std::uint64_t want =
      saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(c.n_categories, c.n_area_ranges), n_images);
  const auto len = static_cast<std::uint64_t>(PyList_Size(list));
  if (len != want)
    return err(cells_error("cells len " + std::to_string(len) + " != n_categories(" + std::to_string(c.n_categories) +
                           ") * n_area_ranges(" + std::to_string(c.n_area_ranges) + ") * n_images(" +
                           std::to_string(n_images) + ") = " + std::to_string(want)));
  c.n_slots = len;
  const std::size_t T = c.iou_thresholds.size();
  for (std::size_t i = 0; i < len; ++i) {
    // The call checks its bounds, so a list that a conversion has shortened since its length was
    // read ends in an IndexError and not in a read past the end.
    PyObject* entry = PyList_GetItem(list, static_cast<Py_ssize_t>(i));
    if (entry == nullptr) return err(PyError::fetch());
    // A None entry is a slot without a cell: it stays out of both vectors, yet `n_slots` counts
    // it.
    if (entry == Py_None) continue;
    PyRef hold = PyRef::borrow(entry);  // the list may change under a conversion
    TOLMARK_ASSIGN_OR_RETURN(PerImageEval cell, read_cell(entry, i, T));
    // The list position is the slot number, and `i` only rises, so `slots` comes out sorted. Both
    // vectors grow only after the cell has been read, which keeps them in step.
    c.slots.push_back(i);
    c.cells.push_back(std::move(cell));
  }
  return create_eval_cells_object(std::move(c));
}

ClassDef make_eval_cells_def() {
  ClassDef d;
  d.name = "EvalCells";
  d.doc =
      "Opaque handle over the cell store needed by the calibration\n"
      "summarizer (`calibrate`). Immutable: `calibrate` and `iou_to_index` may be called any\n"
      "number of times, from several threads at once.";
  // Size and dealloc have to name the same Instance type, since the dealloc must tear down the
  // very layout the size was taken from.
  d.basicsize = sizeof(Instance<PyEvalCells>);
  d.dealloc = &dealloc_instance<PyEvalCells>;
  d.methods = {
      fastcall_method<&cells_iou_to_index>(
          "iou_to_index",
          "iou_to_index($self, iou)\n--\n\nThe index of the IoU threshold equal to `iou` within 2^-52, for "
          "`calibrate`'s `iou_index`."),
      fastcall_method<&cells_calibrate>(
          "calibrate",
          "calibrate($self, iou_index, n_bins, binning, min_score, confidence, per_class, "
          "per_class_aggregation)\n--\n\n"
          "Score calibration at IoU threshold `iou_index` over the cells of area range 0: returns\n"
          "(ece, mce, n_detections, effective_n_bins, reliability bins as an ArrowRecordBatch,\n"
          "per-class rows as an ArrowRecordBatch or None). `binning`: 'quantile' or 'equal_width';\n"
          "`confidence`: 'wilson' or 'clopper_pearson', which is not implemented yet and is refused\n"
          "(InvalidConfigError) once a bin holds a detection; `per_class_aggregation`: 'macro' or 'micro'.\n"
          "Kept scores all equal (a single detection included) give quantile bins one edge and no bin:\n"
          "n_detections 0, ece and mce NaN, as when no score is kept (equal-width bins: when every kept\n"
          "score is 1). A NaN `min_score` is refused (InvalidConfigError): no score compares with it, so\n"
          "it would keep every score and leave the bins' low edge undefined."),
      fastcall_method<&cells_from_python>(
          "from_python_cells",
          "from_python_cells(cells_json)\n--\n\nA store built from a dict spelling the cells out (n_categories,\n"
          "n_area_ranges, n_images, iou_thresholds, parity_mode, cells: K*A*I entries, each None or\n"
          "{dt_scores, dt_matched, dt_ignore}). Outside the stable interface.",
          METH_STATIC),
  };
  d.repr = &repr_entry<&cells_repr>;
  return d;
}

constexpr const char* kGridNames[] = {"grid"};
const Params kGridParams{"cells_from_grid", kGridNames, 1, 1};

// `g` points into the argument, which the caller keeps alive for the call. The thresholds are
// copied by the by-value parameter and the cells by cells_of_grid, so the new object does not
// depend on the grid afterwards.
PyResult<PyRef> cells_from_grid_fn(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kGridParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const PyEvalGrid* g, extract_eval_grid_arg(b[0]));
  return create_eval_cells_object(cells_of_grid(g->grid, g->iou_thresholds, g->parity));
}

}  // namespace

// The static is set up once per process, on the first call, so instances share one type object; an
// error in making the type reaches the caller through `get`.
PyResult<PyTypeObject*> PyEvalCells::type_object() {
  static TypeCell cell(&make_eval_cells_def);
  return cell.get();
}

// Both ways of building a store end here. The value is taken over and moved into the new object,
// so no cells are copied on the way.
PyResult<PyRef> create_eval_cells_object(EvalCells value) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyEvalCells::type_object());
  return make_instance<PyEvalCells>(t, PyEvalCells{std::move(value)});
}

namespace instance_functions {

// Has static storage because CPython keeps a pointer to the method definition inside the function
// object it makes, so the definition must outlive that function.
PyMethodDef cells_from_grid = fastcall_method<&cells_from_grid_fn>(
    "cells_from_grid",
    "cells_from_grid(grid)\n--\n\n"
    "An `EvalCells` holding deep copies of the grid's populated cells, its IoU thresholds, K, A\n"
    "and parity mode, for `EvalCells.calibrate`. The grid is left unchanged.");

}  // namespace instance_functions

}  // namespace tolmark::ffi
