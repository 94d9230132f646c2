/*
 * Turns evaluation results into Arrow record batches and hands them to Python. An entry function
 * binds and checks its arguments with the interpreter lock held, then gives `export_table` a build
 * callback, which runs unlocked together with the batch conversion; the Python object is made
 * afterwards. Per-pair, per-image and per-class data go through a core table whose columns are
 * copied or taken over, while the per-detection entry gets a row plan that writes straight into
 * Arrow buffers. Columns meet their schema fields by position, so the pushes in a builder must
 * follow its field list.
 */
#include "ffi/src/instance/tables.hpp"

#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/cancel.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/interrupt.hpp"

namespace tolmark::ffi {

namespace {

using arrow::ArrayPtr;
using arrow::Field;
using arrow::RecordBatch;

// A fixed-width column: taken over from an rvalue vector, copied from an
// lvalue one.
template <class T>
ArrayPtr column(arrow::TypePtr type, const std::vector<T>& v) {
  return arrow::primitive_copy<T>(std::move(type), std::span<const T>(v));
}
template <class T>
ArrayPtr column(arrow::TypePtr type, std::vector<T>&& v) {
  // The vector's own storage is handed on, so the caller's member must not be read again after
  // this.
  return arrow::primitive<T>(std::move(type), std::move(v));
}

// Takes a const vector even when the table is an rvalue: optionals keep value and presence flag
// side by side, while Arrow wants packed values and a separate validity bitmap, so the storage
// cannot simply be taken over.
template <class T>
ArrayPtr optional_column(arrow::TypePtr type, const std::vector<std::optional<T>>& v) {
  return arrow::nullable<T>(std::move(type), std::span<const std::optional<T>>(v));
}

// The table name selects the metadata attached to the schema, so it has to be the name of the
// table whose fields are passed.
arrow::Schema schema_of(std::vector<Field> fields, const char* table) {
  return arrow::Schema{std::move(fields), table_schema_metadata(table)};
}

// One body serves both overloads: for a const table `Tab` deduces to a const reference and the
// columns are copied, for an rvalue table they are moved out. Forwarding `t` repeatedly is sound
// because each use touches a different member.
template <class Tab>
arrow::ArrowResult<RecordBatch> per_pair_impl(Tab&& t) {
  auto i64 = arrow::int64();
  arrow::Schema s = schema_of({{"detection_id", i64, false},
                               {"ground_truth_id", i64, false},
                               {"image_id", i64, false},
                               {"category_id", i64, false},
                               {"iou", arrow::float64(), false}},
                              "per_pair");
  std::vector<ArrayPtr> cols;
  cols.push_back(column(i64, std::forward<Tab>(t).detection_id));
  cols.push_back(column(i64, std::forward<Tab>(t).ground_truth_id));
  cols.push_back(column(i64, std::forward<Tab>(t).image_id));
  cols.push_back(column(i64, std::forward<Tab>(t).category_id));
  cols.push_back(column(arrow::float64(), std::forward<Tab>(t).iou));
  return arrow::make_record_batch(std::move(s), std::move(cols));
}

// Names of the count fields after `image_id`. Their order must equal the order of the count
// columns pushed in `per_image_impl`; as they share one type, a swap would mislabel data without a
// type mismatch to reveal it.
constexpr const char* kImageCounts[] = {"n_gt",     "n_dt",     "tp_at_50", "fp_at_50",   "fn_at_50",
                                        "tp_at_75", "fp_at_75", "fn_at_75", "tp_mean_iou"};

// Builds the schema from `image_id` plus one non-null uint32 field per entry of `kImageCounts`,
// then pushes the members in that same order. A new count needs both a name in the list and a push
// here.
template <class Tab>
arrow::ArrowResult<RecordBatch> per_image_impl(Tab&& t) {
  std::vector<Field> fields = {{"image_id", arrow::int64(), false}};
  for (const char* name : kImageCounts) fields.push_back({name, arrow::uint32(), false});
  arrow::Schema s = schema_of(std::move(fields), "per_image");
  auto u32 = arrow::uint32();
  std::vector<ArrayPtr> cols;
  cols.push_back(column(arrow::int64(), std::forward<Tab>(t).image_id));
  cols.push_back(column(u32, std::forward<Tab>(t).n_gt));
  cols.push_back(column(u32, std::forward<Tab>(t).n_dt));
  cols.push_back(column(u32, std::forward<Tab>(t).tp_at_50));
  cols.push_back(column(u32, std::forward<Tab>(t).fp_at_50));
  cols.push_back(column(u32, std::forward<Tab>(t).fn_at_50));
  cols.push_back(column(u32, std::forward<Tab>(t).tp_at_75));
  cols.push_back(column(u32, std::forward<Tab>(t).fp_at_75));
  cols.push_back(column(u32, std::forward<Tab>(t).fn_at_75));
  cols.push_back(column(u32, std::forward<Tab>(t).tp_mean_iou));
  return arrow::make_record_batch(std::move(s), std::move(cols));
}

// The dictionary values of the match status column. A row stores a position in this list, so key 1
// reads as "fp"; reordering the entries would change the meaning of keys already written.
constexpr std::string_view kMatchStatus[] = {"tp", "fp", "ignored"};

// Shared by the table conversion and the direct row writer, so both give the same columns. The
// matched id and the best IoU may be null, the rest may not. The box field exists just when
// geometry is asked for and comes last, which keeps the other positions fixed.
arrow::Schema per_detection_schema(bool with_geometry) {
  auto i64 = arrow::int64();
  auto f64 = arrow::float64();
  std::vector<Field> fields = {{"detection_id", i64, false},
                               {"image_id", i64, false},
                               {"category_id", i64, false},
                               {"score", f64, false},
                               {"area", f64, false},
                               {"match_status_at_50", arrow::dictionary(arrow::int32(), arrow::utf8()), false},
                               {"matched_gt_id_at_50", i64, true},
                               {"best_iou", f64, true}};
  if (with_geometry) fields.push_back({"bbox_xywh", arrow::quad_type(), false});
  return schema_of(std::move(fields), "per_detection");
}

template <class Tab>
arrow::ArrowResult<RecordBatch> per_detection_impl(Tab&& t) {
  auto i64 = arrow::int64();
  auto f64 = arrow::float64();
  // The presence of the boxes decides the schema here and the extra column below; both must use
  // the same test, or field and column counts would differ.
  arrow::Schema s = per_detection_schema(t.bbox_xywh.has_value());
  std::vector<ArrayPtr> cols;
  cols.push_back(column(i64, std::forward<Tab>(t).detection_id));
  cols.push_back(column(i64, std::forward<Tab>(t).image_id));
  cols.push_back(column(i64, std::forward<Tab>(t).category_id));
  cols.push_back(column(f64, std::forward<Tab>(t).score));
  cols.push_back(column(f64, std::forward<Tab>(t).area));
  // This step can fail, and then the error returns at once. With an rvalue table some columns have
  // been moved out by then, so the caller's table is spent even on failure.
  TOLMARK_ASSIGN_OR_RETURN(auto item, arrow::dictionary_column(t.match_status_at_50, kMatchStatus));
  cols.push_back(std::move(item));
  cols.push_back(optional_column(i64, t.matched_gt_id_at_50));
  cols.push_back(optional_column(f64, t.best_iou));
  if (t.bbox_xywh) {
    // A named vector gives `quad_column` an rvalue in both cases: it is move-constructed from an
    // rvalue table and copied from a const one.
    std::vector<std::array<double, 4>> quads(std::forward<Tab>(t).bbox_xywh.value());
    cols.push_back(arrow::quad_column(std::move(quads)));
  }
  return arrow::make_record_batch(std::move(s), std::move(cols));
}

// A conversion's failure is the record-batch build error.
PyResult<RecordBatch> batch_of(arrow::ArrowResult<RecordBatch>&& batch) {
  if (!batch.ok()) return err(record_batch_build_error(batch.error()));
  return std::move(batch).value();
}

// Storage for n values of T that the writer fills whole. A stop of the call
// is looked for before each: a big column's pages are faulted in as it is
// allocated, tens of milliseconds for a table of millions of rows.
template <class T>
arrow::Buffer unfilled(std::size_t n, T** out) {
  // Leaves by exception, not by a returned error, so callers need no check of their own between
  // allocations.
  throw_if_cancelled();
  std::uint8_t* raw = nullptr;
  // The size is in bytes: 1000 rows of an 8-byte type ask for 8000. The contents are indeterminate
  // until the writer has stored every value.
  arrow::Buffer b = arrow::Buffer::allocate_unfilled(n * sizeof(T), &raw);
  *out = reinterpret_cast<T*>(raw);
  return b;
}

// The per-detection batch with its rows written straight into the batch's
// own buffers: no intermediate table, no widening or null-bitmap pass over
// it, so half a million rows cost one write of each column. A grid the fill
// finds unsound raises its fault's class with the core's text.
PyResult<RecordBatch> per_detection_rows_batch(const PerDetectionRows& rows) {
  // Works in three steps whose order matters: allocate the buffers and collect raw pointers to
  // them in `out`, let `fill` write through those pointers, then move the buffers into arrays. The
  // buffers own the memory; `out` merely points into it.
  const std::size_t n = rows.rows();
  const auto len = static_cast<std::int64_t>(n);
  PerDetectionColumns out;
  arrow::Buffer detection_id = unfilled(n, &out.detection_id);
  arrow::Buffer image_id = unfilled(n, &out.image_id);
  arrow::Buffer category_id = unfilled(n, &out.category_id);
  arrow::Buffer score = unfilled(n, &out.score);
  arrow::Buffer area = unfilled(n, &out.area);
  arrow::Buffer status = unfilled(n, &out.match_status_at_50);
  arrow::Buffer matched = unfilled(n, &out.matched_gt_id_at_50);
  // A validity bitmap holds one bit per row, rounded up to whole bytes: 9 rows give (9 + 7) / 8 =
  // 2 bytes, 8 rows give 1 and no rows give 0.
  arrow::Buffer matched_valid = arrow::Buffer::allocate((n + 7) / 8, &out.matched_gt_id_valid);
  arrow::Buffer best = unfilled(n, &out.best_iou);
  arrow::Buffer best_valid = arrow::Buffer::allocate((n + 7) / 8, &out.best_iou_valid);
  arrow::Buffer bbox;
  // Four doubles per row, so 3 rows need 12 values. Without geometry `bbox` stays an empty buffer
  // and is not used below.
  if (rows.with_geometry()) bbox = unfilled(4 * n, &out.bbox_xywh);
  // Has to come after the last allocation and before the first move of a buffer. On failure the
  // partly written buffers are dropped and no batch is made.
  if (auto filled = rows.fill(out); !filled.ok()) return err(eval_error_to_pyerr(std::move(filled).error()));

  auto i64 = arrow::int64();
  auto f64 = arrow::float64();
  std::vector<ArrayPtr> cols;
  // From here the pushes follow the field order of `per_detection_schema`.
  cols.push_back(arrow::fixed_width(i64, len, std::move(detection_id)));
  cols.push_back(arrow::fixed_width(i64, len, std::move(image_id)));
  cols.push_back(arrow::fixed_width(i64, len, std::move(category_id)));
  cols.push_back(arrow::fixed_width(f64, len, std::move(score)));
  cols.push_back(arrow::fixed_width(f64, len, std::move(area)));
  // The status buffer already holds the keys, so they are wrapped with the list of values and not
  // encoded again.
  auto keys = arrow::dictionary_over(std::move(status), len, kMatchStatus);
  if (!keys.ok()) return err(record_batch_build_error(keys.error()));
  cols.push_back(std::move(keys).value());
  // In Arrow a cleared validity bit marks a null, so the unset bits among the first `len` are the
  // null count: 10 rows with 7 matches give 3. It is taken while `matched_valid` still owns the
  // bitmap that `out` points into.
  const std::int64_t no_match = arrow::count_unset(out.matched_gt_id_valid, len);
  cols.push_back(arrow::fixed_width(i64, len, std::move(matched), std::move(matched_valid), no_match));
  const std::int64_t no_best = arrow::count_unset(out.best_iou_valid, len);
  cols.push_back(arrow::fixed_width(f64, len, std::move(best), std::move(best_valid), no_best));
  // The same condition chose the allocation above and chooses the schema below; the three must
  // agree.
  if (rows.with_geometry()) cols.push_back(arrow::quad_over(std::move(bbox), len));
  return batch_of(arrow::make_record_batch(per_detection_schema(rows.with_geometry()), std::move(cols)));
}

// The failure the tests ask for (tables_detail), if this build is it.
arrow::ArrowStatus failure_asked() {
  // The usual case costs one relaxed load: a value of zero or less means no failure is asked for.
  // `per_detection_rows_batch` does not call this, so its builds are not counted.
  if (tables_detail::fail_at.load(std::memory_order_relaxed) <= 0) [[likely]]
    return Unit{};
  // `fetch_sub` returns the value before the decrement. With `fail_at` at 3, two builds see 3 and
  // 2 and pass, the third sees 1 and fails, and the counter rests at 0, which switches the hook
  // off. If threads race past the check above, the one that sees 0 passes too.
  if (tables_detail::fail_at.fetch_sub(1, std::memory_order_relaxed) != 1) return Unit{};
  // Lets a test choose between the two ways a build can fail: an exception for exhausted memory or
  // a returned Arrow error.
  if (tables_detail::fail_with_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  return err(arrow::Error{"Invalid: record batch build stopped by the test hooks"});
}

// Declared ahead because `per_class_table` calls it before its definition; the unnamed namespace
// reopened further down is the same one.
arrow::ArrowResult<RecordBatch> per_class_impl(const PerClassTable& t);

}  // namespace

// Leaves the table usable, at the cost of copying its columns.
arrow::ArrowResult<RecordBatch> per_pair_table(const PerPairTable& table) {
  TOLMARK_RETURN_IF_ERROR(failure_asked());
  return per_pair_impl(table);
}
// Consumes the table. A failure from the test hook returns before anything is moved out.
arrow::ArrowResult<RecordBatch> per_pair_table(PerPairTable&& table) {
  TOLMARK_RETURN_IF_ERROR(failure_asked());
  return per_pair_impl(std::move(table));
}
arrow::ArrowResult<RecordBatch> per_image_table(const PerImageTable& table) {
  TOLMARK_RETURN_IF_ERROR(failure_asked());
  return per_image_impl(table);
}
arrow::ArrowResult<RecordBatch> per_image_table(PerImageTable&& table) {
  TOLMARK_RETURN_IF_ERROR(failure_asked());
  return per_image_impl(std::move(table));
}
arrow::ArrowResult<RecordBatch> per_detection_table(const PerDetectionTable& table) {
  TOLMARK_RETURN_IF_ERROR(failure_asked());
  return per_detection_impl(table);
}
arrow::ArrowResult<RecordBatch> per_detection_table(PerDetectionTable&& table) {
  TOLMARK_RETURN_IF_ERROR(failure_asked());
  return per_detection_impl(std::move(table));
}
// Has no rvalue overload, so the per-class columns are copied even when the table is a temporary.
arrow::ArrowResult<RecordBatch> per_class_table(const PerClassTable& t) {
  TOLMARK_RETURN_IF_ERROR(failure_asked());
  return per_class_impl(t);
}

namespace {

// The nine metric fields are nullable, so a category without a value for a metric gets a null
// there and still keeps its row; ids, names and counts must be present in every row.
arrow::ArrowResult<RecordBatch> per_class_impl(const PerClassTable& t) {
  auto f64 = arrow::float64();
  auto u32 = arrow::uint32();
  arrow::Schema s = schema_of({{"category_id", arrow::int64(), false},
                               {"category_name", arrow::utf8(), false},
                               {"ap", f64, true},
                               {"ap50", f64, true},
                               {"ap75", f64, true},
                               {"ap_s", f64, true},
                               {"ap_m", f64, true},
                               {"ap_l", f64, true},
                               {"ar_max_1", f64, true},
                               {"ar_max_10", f64, true},
                               {"ar_max_100", f64, true},
                               {"n_gt", u32, false},
                               {"n_dt", u32, false}},
                              "per_class");
  std::vector<ArrayPtr> cols;
  cols.push_back(column(arrow::int64(), t.category_id));
  TOLMARK_ASSIGN_OR_RETURN(auto item, arrow::utf8_column(std::span<const std::string>(t.category_name)));
  cols.push_back(std::move(item));
  // Walks pointers to the metric vectors, since an initializer list of the vectors themselves
  // would copy each one. The order must match the fields from `ap` to `ar_max_100`; they share one
  // type, so a swap would go unnoticed.
  for (const auto* metric : {&t.ap, &t.ap50, &t.ap75, &t.ap_s, &t.ap_m, &t.ap_l, &t.ar_max_1, &t.ar_max_10,
                             &t.ar_max_100})
    cols.push_back(optional_column(f64, *metric));
  cols.push_back(column(u32, t.n_gt));
  cols.push_back(column(u32, t.n_dt));
  return arrow::make_record_batch(std::move(s), std::move(cols));
}

// Overloads of `to_batch` let `export_table` pick the conversion from the type its build callback
// returns. A new kind of table needs an overload here.
PyResult<RecordBatch> to_batch(PerClassTable&& t) { return batch_of(per_class_table(t)); }
PyResult<RecordBatch> to_batch(PerPairTable&& t) { return batch_of(per_pair_table(std::move(t))); }
PyResult<RecordBatch> to_batch(PerImageTable&& t) { return batch_of(per_image_table(std::move(t))); }
// Receives a plan, not finished rows: the rows are written during this conversion.
PyResult<RecordBatch> to_batch(PerDetectionRows&& rows) { return per_detection_rows_batch(rows); }

// The core build and the batch conversion, both with the lock released:
// `build` returns the table or an `EvalError`, raised through the one
// mapping; the conversion raises its own error.
template <class Build>
PyResult<PyRef> export_table(Build&& build) {
  // Empty until `native` has run, because a result has no neutral state to start from.
  std::optional<PyResult<RecordBatch>> out;
  // Runs without the interpreter lock, so a build callback must not call the Python API. What it
  // needs from Python arguments has to be read out before `export_table` is called.
  auto native = [&] {
    auto table = build();
    if (!table.ok())
      out.emplace(err(eval_error_to_pyerr(std::move(table).error())));
    else
      out.emplace(to_batch(std::move(table).value()));
  };
  // Must be checked before `out` is read: if the run itself reports an error, `out` may still be
  // empty.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!out->ok()) return err(std::move(*out).error());
  // Creates a Python object, so it has to wait until the unlocked run is over.
  return create_arrow_record_batch_object(out->value());
}

constexpr const char* kPairNames[] = {"grid", "iou_floor", "max_rows"};
// The two numbers are the count of parameters and how many of them, from the first, are required:
// here `grid` must be given, while `iou_floor` and `max_rows` have defaults.
const Params kPairParams{"per_pair_to_arrow_pycapsule", kPairNames, 3, 1};

PyResult<PyRef> per_pair_fn(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kPairParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const PyEvalGrid* g, extract_eval_grid_arg(b[0]));
  TableOptions opts;
  // The defaults here and on the next line are repeated in the signature text of the method
  // definition; change them together.
  TOLMARK_ASSIGN_OR_RETURN(opts.iou_floor, arg_or<double>(b, 1, 0.1));
  TOLMARK_ASSIGN_OR_RETURN(opts.max_rows, arg_or<std::uint64_t>(b, 2, 10000000));
  // A shared reference of its own keeps the ground truth alive during the unlocked build. The grid
  // itself is borrowed and stays valid for the duration of the call.
  std::shared_ptr<const Dataset> ds = g->dataset.dataset;
  return export_table([&]() -> Result<PerPairTable, EvalError> {
    // Pairs are listed from the retained IoU matrices, so a grid built without them is refused
    // before the table build starts. The refusal is an `EvalError` because this code runs
    // unlocked.
    if (!g->grid.has_retained_ious())
      return err(EvalError::invalid_config("per_pair requires the upstream grid to have been built with retain_iou=True"));
    return build_per_pair_table(g->grid, *ds, g->parity, opts);
  });
}

constexpr const char* kClassNames[] = {"grid", "accum", "dataset"};
const Params kClassParams{"per_class_to_arrow_pycapsule", kClassNames, 3, 3};

PyResult<const PyAccumulated*> extract_accumulated_arg(PyObject* obj, const char* name) {
  // Looks up the type first, which can itself fail; an object of another type gives a TypeError
  // with a note naming the argument.
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyAccumulated::type_object());
  if (const PyAccumulated* v = value_if<PyAccumulated>(obj, t)) return v;
  return err(with_note(type_error(not_instance_message(obj, "Accumulated")), arg_note(name)));
}

// The table's ids and names come from `given`: another ground truth of the
// same shape would label every row of the grid with its own.
Status<EvalError> check_grid_dataset(const PyEvalGrid& grid, const Dataset& given) {
  // A grid that holds no ground truth is accepted, as there is nothing to compare `given` with.
  if (grid.dataset.dataset == nullptr || same_ground_truth(*grid.dataset.dataset, given)) return Unit{};
  return err(EvalError::invalid_config(
      "dataset is not the ground truth the grid was evaluated against (its dataset_hash differs from that of "
      "grid.dataset()); the table would label the grid's rows with another dataset's ids and names"));
}

PyResult<PyRef> per_class_fn(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kClassParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const PyEvalGrid* g, extract_eval_grid_arg(b[0]));
  TOLMARK_ASSIGN_OR_RETURN(const PyAccumulated* acc, extract_accumulated_arg(b[1], "accum"));
  TOLMARK_ASSIGN_OR_RETURN(const PyDataset* handle, extract_coco_dataset_arg(b[2], "dataset"));
  // Copies the detection caps from uint64 to the `size_t` vector the core builder takes. It is a
  // local of this function, which outlives the build that refers to it.
  const std::vector<std::size_t> ladder(acc->max_dets.begin(), acc->max_dets.end());
  std::shared_ptr<const Dataset> ds = handle->dataset;
  return export_table([&]() -> Result<PerClassTable, EvalError> {
    // Comes before any table work, so a mismatched dataset yields an error and not a table with
    // wrong labels.
    TOLMARK_RETURN_IF_ERROR(check_grid_dataset(*g, *ds));
    // The support counts are taken from the grid, while the metrics come from the accumulated
    // result.
    const SupportCounts support = support_counts(g->grid, 0);
    return build_per_class_table(acc->accumulated, *ds, g->iou_thresholds, ladder, support);
  });
}

constexpr const char* kImageNames[] = {"grid", "dataset"};
const Params kImageParams{"per_image_to_arrow_pycapsule", kImageNames, 2, 2};

// Both arguments are required. The dataset supplied by the caller, not the one kept on the grid,
// is passed to the builder, hence the check that the two agree.
PyResult<PyRef> per_image_fn(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kImageParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const PyEvalGrid* g, extract_eval_grid_arg(b[0]));
  TOLMARK_ASSIGN_OR_RETURN(const PyDataset* handle, extract_coco_dataset_arg(b[1], "dataset"));
  std::shared_ptr<const Dataset> ds = handle->dataset;
  return export_table([&]() -> Result<PerImageTable, EvalError> {
    TOLMARK_RETURN_IF_ERROR(check_grid_dataset(*g, *ds));
    return build_per_image_table(g->grid, *ds, g->iou_thresholds);
  });
}

// A Python bool or a NumPy boolean scalar, by its truth value.
PyResult<bool> read_geometry_flag(PyObject* obj, const char* name) {
  // `True` and `False` are singletons in Python, so identity is a full test for a bool. Integers
  // such as 1 match neither and end in the TypeError below.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  TOLMARK_ASSIGN_OR_RETURN(const std::string mod, type_module(obj));
  const std::string tname = type_name(obj);
  // The scalar type is called `bool_` or `bool` depending on the NumPy release. Matching on module
  // and type name rejects arrays, whose type name is `ndarray`.
  if (mod == "numpy" && (tname == "bool_" || tname == "bool")) {
    // Returns -1 with a Python exception set on failure; that exception is fetched and passed on
    // instead of being read as true.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return err(PyError::fetch());
    return truth != 0;
  }
  return err(with_note(type_error("'" + tname + "' object cannot be converted to 'bool'; pass True or False"), arg_note(name)));
}

constexpr const char* kDetectionNames[] = {"grid", "with_geometry"};
const Params kDetectionParams{"per_detection_to_arrow_pycapsule", kDetectionNames, 2, 1};

PyResult<PyRef> per_detection_fn(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kDetectionParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const PyEvalGrid* g, extract_eval_grid_arg(b[0]));
  TableOptions opts;
  // When the flag is left out, `opts` keeps the default of `TableOptions`.
  if (b.given(1)) {
    TOLMARK_ASSIGN_OR_RETURN(opts.with_geometry, read_geometry_flag(b[1], "with_geometry"));
  }
  // Tested before the unlocked part, where a Python ValueError can be raised directly and
  // `*g->retained_detections` below is known to hold a value.
  if (!g->retained_detections)
    return err(value_error(
        "per_detection table requires the grid to be built with retain_iou=true; rebuild via "
        "`tables=('per_detection', ...)`"));
  return export_table([&] {
    // Yields the row plan that `to_batch` passes to `per_detection_rows_batch`; grid and
    // detections stay in place because `g` is borrowed for the whole call.
    return plan_per_detection_rows(g->grid, *g->retained_detections, g->iou_thresholds, g->grid.has_retained_ious(),
                                   opts);
  });
}

}  // namespace

namespace instance_functions {

// CPython keeps a pointer to a method definition, so these live in static storage. The first
// docstring line up to the `--` marker is the form from which Python derives the signature shown
// by `inspect`, so it must keep in step with the parameter list.
PyMethodDef per_class_to_arrow_pycapsule = fastcall_method<&per_class_fn>(
    "per_class_to_arrow_pycapsule",
    "per_class_to_arrow_pycapsule(grid, accum, dataset)\n--\n\n"
    "Builds the per-class table (AP, AP50, AP75, AP by area, AR at 1/10/100 detections, support\n"
    "counts; one row per category in ascending id) and returns it as an Arrow record batch\n"
    "wrapped for PyCapsule export. `dataset` must be the grid's ground truth (equal dataset_hash).");

PyMethodDef per_image_to_arrow_pycapsule = fastcall_method<&per_image_fn>(
    "per_image_to_arrow_pycapsule",
    "per_image_to_arrow_pycapsule(grid, dataset)\n--\n\n"
    "Builds the per-image table (ground-truth, detection, TP/FP/FN counts at IoU 0.5 and 0.75)\n"
    "and returns it as an Arrow record batch wrapped for PyCapsule export. `dataset` must be the\n"
    "grid's ground truth (equal dataset_hash).");

PyMethodDef per_detection_to_arrow_pycapsule = fastcall_method<&per_detection_fn>(
    "per_detection_to_arrow_pycapsule",
    "per_detection_to_arrow_pycapsule(grid, with_geometry=False)\n--\n\n"
    "Builds the per-detection table and returns it as an Arrow record batch wrapped for\n"
    "PyCapsule export. It reads the detections retained on `grid` at construction time, so the\n"
    "grid must come from `evaluate_*_grid(..., retain_iou=True)`: the table also needs the retained\n"
    "IoU matrices for the best-IoU lookup, and both are retained together.");

// The defaults in the signature text are for display; the values in effect are those in
// `per_pair_fn`.
PyMethodDef per_pair_to_arrow_pycapsule = fastcall_method<&per_pair_fn>(
    "per_pair_to_arrow_pycapsule",
    "per_pair_to_arrow_pycapsule(grid, iou_floor=0.1, max_rows=10000000)\n--\n\n"
    "Builds the per-pair table (one row per retained (detection, ground truth) similarity at or\n"
    "above `iou_floor`) and returns it as an Arrow record batch wrapped for PyCapsule export.\n"
    "Raises `ValueError` with the per-pair overflow message (\"per_pair table exceeded cap: ...\")\n"
    "when more than `max_rows` rows would be emitted.");

}  // namespace instance_functions

}  // namespace tolmark::ffi
