/*
 * Exposes native semantic results to Python as four classes. A small accessor per class fetches
 * the native value from the Python object by const reference, and the getters, methods and reprs
 * read through it and convert to Python values. A summary is the root: its matrix, class rows and
 * group rows are copied into new objects on request, so these do not depend on the summary's
 * lifetime. The type_object functions tie the getters to their class and must be called before an
 * instance can be made. Other sources enter through create_object, to wrap a summary, and
 * extract_semantic_summary_arg, to get one back from an argument.
 */
#include "ffi/src/semantic/results.hpp"

#include <string>
#include <utility>

#include "core/src/base/text.hpp"
#include "ffi/src/instance/results.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/semantic/frame.hpp"

namespace tolmark::ffi {

namespace {

// ---- SemanticSummary

const SemanticSummary& summary_of(PyObject* self) { return value_of<PySemanticSummary>(self).summary; }

PyResult<PyRef> summary_miou(PyObject* self) { return new_float(summary_of(self).miou); }
PyResult<PyRef> summary_fwiou(PyObject* self) { return new_float(summary_of(self).fwiou); }
PyResult<PyRef> summary_pixel_accuracy(PyObject* self) { return new_float(summary_of(self).pixel_accuracy); }
PyResult<PyRef> summary_mean_accuracy(PyObject* self) { return new_float(summary_of(self).mean_accuracy); }

// Copies the whole matrix on each access, 8 MB at 1,000 classes, so a caller that reads many cells
// should keep the returned object instead of going through the property again.
PyResult<PyRef> summary_confusion_matrix(PyObject* self) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject * cls, PyConfusionMatrix::type_object());
  return make_instance(cls, PyConfusionMatrix{summary_of(self).confusion_matrix});
}

// The dict keeps insertion order, so the ascending ids promised in the method's doc come from the
// order of per_class; nothing is sorted here.
PyResult<PyRef> summary_per_class(PyObject* self) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject * cls, PyClassSemanticStats::type_object());
  PyRef out = new_dict();
  for (const ClassSemanticStats& c : summary_of(self).per_class) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef row, make_instance(cls, PyClassSemanticStats{c}));
    PyRef key = new_uint(c.class_id);
    // PyDict_SetItem takes its own references, so key and row still release theirs at the end of
    // the iteration. On failure the pending Python exception becomes the returned error and the
    // partly filled dict is dropped.
    if (PyDict_SetItem(out.get(), key.get(), row.get()) < 0) return err(PyError::fetch());
  }
  return out;
}

PyResult<PyRef> summary_per_group(PyObject* self) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject * cls, PyGroupSemanticStats::type_object());
  PyRef out = new_dict();
  // As with the classes, the order of the dict is the order of the native container. The label
  // serves as the key and is also kept inside the copied row.
  for (const auto& [label, g] : summary_of(self).per_group) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef row, make_instance(cls, PyGroupSemanticStats{g}));
    TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), label, std::move(row)));
  }
  return out;
}

PyResult<PyRef> summary_repr(PyObject* self) {
  const SemanticSummary& s = summary_of(self);
  return new_str("SemanticSummary(miou=" + fixed4(s.miou) + ", fwiou=" + fixed4(s.fwiou) +
                 ", pixel_accuracy=" + fixed4(s.pixel_accuracy) + ", mean_accuracy=" + fixed4(s.mean_accuracy) +
                 ")");
}

// ---- ClassSemanticStats

const ClassSemanticStats& class_of(PyObject* self) { return value_of<PyClassSemanticStats>(self).stats; }

PyResult<PyRef> class_id(PyObject* self) { return new_uint(class_of(self).class_id); }
PyResult<PyRef> class_iou(PyObject* self) { return new_float(class_of(self).iou); }
PyResult<PyRef> class_accuracy(PyObject* self) { return new_float(class_of(self).accuracy); }
PyResult<PyRef> class_precision(PyObject* self) { return new_float(class_of(self).precision); }
PyResult<PyRef> class_n_gt(PyObject* self) { return new_uint(class_of(self).n_gt_pixels); }
PyResult<PyRef> class_n_dt(PyObject* self) { return new_uint(class_of(self).n_dt_pixels); }

PyResult<PyRef> class_repr(PyObject* self) {
  const ClassSemanticStats& c = class_of(self);
  return new_str("ClassSemanticStats(class_id=" + std::to_string(c.class_id) + ", iou=" + fixed4(c.iou) +
                 ", accuracy=" + fixed4(c.accuracy) + ", precision=" + fixed4(c.precision) +
                 ", n_gt_pixels=" + std::to_string(c.n_gt_pixels) + ", n_dt_pixels=" +
                 std::to_string(c.n_dt_pixels) + ")");
}

// ---- GroupSemanticStats

const GroupSemanticStats& group_of(PyObject* self) { return value_of<PyGroupSemanticStats>(self).stats; }

PyResult<PyRef> group_label(PyObject* self) { return new_str(group_of(self).label); }
// Builds a new list per access, so a caller that changes it does not alter the stored members. A
// failed append ends the loop and returns its error.
PyResult<PyRef> group_members(PyObject* self) {
  PyRef out = new_list();
  for (std::uint32_t id : group_of(self).member_class_ids) TOLMARK_RETURN_IF_ERROR(list_append(out.get(), new_uint(id)));
  return out;
}
PyResult<PyRef> group_miou(PyObject* self) { return new_float(group_of(self).miou); }
PyResult<PyRef> group_mean_accuracy(PyObject* self) { return new_float(group_of(self).mean_accuracy); }
PyResult<PyRef> group_pixel_accuracy(PyObject* self) { return new_float(group_of(self).pixel_accuracy); }
PyResult<PyRef> group_fwiou(PyObject* self) { return new_float(group_of(self).fwiou); }

PyResult<PyRef> group_repr(PyObject* self) {
  const GroupSemanticStats& g = group_of(self);
  return new_str("GroupSemanticStats(label=" + debug_quoted(g.label) + ", miou=" + fixed4(g.miou) +
                 ", mean_accuracy=" + fixed4(g.mean_accuracy) + ", pixel_accuracy=" + fixed4(g.pixel_accuracy) +
                 ", fwiou=" + fixed4(g.fwiou) + ")");
}

// ---- ConfusionMatrix

const ConfusionAccumulator& matrix_of(PyObject* self) { return value_of<PyConfusionMatrix>(self).matrix; }

PyResult<PyRef> matrix_n_classes(PyObject* self) { return new_uint(matrix_of(self).n_classes); }

// Walks all n x n cells on every call, as nothing is cached; at 1,000 classes that is a million
// additions per read of total or repr. For the counts 5, 1, 2, 7 of a 2 x 2 matrix the result is
// 15.
std::uint64_t total_of(const ConfusionAccumulator& m) {
  std::uint64_t total = 0;
  for (std::uint64_t c : m.counts) total += c;
  return total;
}

// The counts lie row after row, so the diagonal cell of row g is at g * n + g, which is g * (n +
// 1). For 3 classes these are the indexes 0, 4 and 8; for the 2 x 2 counts 5, 1, 2, 7 the result
// is 5 + 7 = 12.
std::uint64_t trace_of(const ConfusionAccumulator& m) {
  std::uint64_t trace = 0;
  // Widening n_classes before adding 1 keeps the sum and the product out of 32-bit arithmetic.
  for (std::size_t g = 0; g < m.n_classes; ++g) trace += m.counts[g * (std::size_t{m.n_classes} + 1)];
  return trace;
}

PyResult<PyRef> matrix_total(PyObject* self) { return new_uint(total_of(matrix_of(self))); }
PyResult<PyRef> matrix_trace(PyObject* self) { return new_uint(trace_of(matrix_of(self))); }

constexpr const char* kGetNames[] = {"g", "d"};
// Both arguments are required and may be given by position, g first.
const Params kGet{"get", kGetNames, 2, 2};

PyResult<PyRef> matrix_get(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kGet, fa));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t g, arg<std::uint32_t>(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t d, arg<std::uint32_t>(b, 1));
  const ConfusionAccumulator& m = matrix_of(self);
  // Both indexes are tested separately, before the cell is read. A wrong column could otherwise
  // still land inside the flat array: with 3 classes (0, 3) would fall on index 3, which is cell
  // (1, 0). The largest valid pair there is (2, 2).
  if (g >= m.n_classes || d >= m.n_classes)
    return err(value_error("ConfusionMatrix.get index out of range: (" + std::to_string(g) + ", " +
                           std::to_string(d) + ") for n_classes=" + std::to_string(m.n_classes)));
  return new_uint(m.at(g, d));
}

// Hands over the flat counts with an n x n shape, which requires counts to hold exactly n * n
// values in row order. The dtype name and the element size describe the same type and must change
// together.
PyResult<PyRef> matrix_counts(PyObject* self) {
  const ConfusionAccumulator& m = matrix_of(self);
  const std::size_t shape[2] = {m.n_classes, m.n_classes};
  return new_numpy_array("uint64", shape, m.counts.data(), sizeof(std::uint64_t));
}

PyResult<PyRef> matrix_repr(PyObject* self) {
  const ConfusionAccumulator& m = matrix_of(self);
  return new_str("ConfusionMatrix(n_classes=" + std::to_string(m.n_classes) + ", total=" +
                 std::to_string(total_of(m)) + ", trace=" + std::to_string(trace_of(m)) + ")");
}

}  // namespace

// Builds the Python class on first use and returns the same one afterwards. The size, the dealloc
// function and the value type read by summary_of must all name PySemanticSummary; with a different
// type in one of them, memory would be sized, read or destroyed as the wrong object.
PyResult<PyTypeObject*> PySemanticSummary::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "SemanticSummary";
    d.doc =
        "Result of a semantic-segmentation evaluation: mean IoU, frequency-weighted IoU, pixel accuracy\n"
        "and mean accuracy, per-class and per-group rows, and the pixel confusion counts. Per-class\n"
        "ratios without support are NaN under strict parity and 0.0 under corrected parity (AL2).";
    d.basicsize = sizeof(Instance<PySemanticSummary>);
    d.dealloc = &dealloc_instance<PySemanticSummary>;
    // These are methods and not properties because they build a dict with a new object per row on
    // every call.
    d.methods = {
        noargs_method<&summary_per_class>("per_class",
                                          "per_class($self)\n--\n\nA new dict: class id -> `ClassSemanticStats`, "
                                          "ascending class id."),
        noargs_method<&summary_per_group>("per_group",
                                          "per_group($self)\n--\n\nA new dict: label -> `GroupSemanticStats`, "
                                          "ascending label; empty without `class_grouping`.")};
    d.getters = {getter_def("miou", &summary_miou, "Mean IoU over the classes present in ground truth or prediction."),
                 getter_def("fwiou", &summary_fwiou, "Frequency-weighted IoU."),
                 getter_def("pixel_accuracy", &summary_pixel_accuracy, "Correct pixels over counted pixels."),
                 getter_def("mean_accuracy", &summary_mean_accuracy,
                            "Mean per-class accuracy over the classes present in ground truth."),
                 getter_def("confusion_matrix", &summary_confusion_matrix,
                            "A new `ConfusionMatrix` holding a copy of the counts.")};
    d.repr = &repr_entry<&summary_repr>;
    return d;
  });
  return cell.get();
}

// Takes the summary by value: a caller that passes an lvalue keeps its own copy, while one that
// moves avoids copying the matrix. Fails if the class itself cannot be created.
PyResult<PyRef> PySemanticSummary::create_object(SemanticSummary summary) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject * cls, type_object());
  return make_instance(cls, PySemanticSummary{std::move(summary)});
}

// Instances come from summary_per_class, which copies one row into each, so they outlive the
// summary they were read from.
PyResult<PyTypeObject*> PyClassSemanticStats::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "ClassSemanticStats";
    d.doc = "One class of a `SemanticSummary`: IoU, accuracy, precision and pixel supports.";
    d.basicsize = sizeof(Instance<PyClassSemanticStats>);
    d.dealloc = &dealloc_instance<PyClassSemanticStats>;
    d.getters = {getter_def("class_id", &class_id), getter_def("iou", &class_iou),
                 getter_def("accuracy", &class_accuracy), getter_def("precision", &class_precision),
                 getter_def("n_gt_pixels", &class_n_gt, "Ground-truth pixels of the class (row sum)."),
                 getter_def("n_dt_pixels", &class_n_dt, "Predicted pixels of the class (column sum).")};
    d.repr = &repr_entry<&class_repr>;
    return d;
  });
  return cell.get();
}

// Instances come from summary_per_group. The type named in the size and in dealloc must stay the
// one that group_of reads.
PyResult<PyTypeObject*> PyGroupSemanticStats::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "GroupSemanticStats";
    d.doc = "One class group of a `SemanticSummary`: its members and headline numbers.";
    d.basicsize = sizeof(Instance<PyGroupSemanticStats>);
    d.dealloc = &dealloc_instance<PyGroupSemanticStats>;
    d.getters = {getter_def("label", &group_label),
                 getter_def("member_class_ids", &group_members,
                            "A new list of the member ids below n_classes, ascending, without repeats."),
                 getter_def("miou", &group_miou), getter_def("mean_accuracy", &group_mean_accuracy),
                 getter_def("pixel_accuracy", &group_pixel_accuracy), getter_def("fwiou", &group_fwiou)};
    d.repr = &repr_entry<&group_repr>;
    return d;
  });
  return cell.get();
}

PyResult<PyTypeObject*> PyConfusionMatrix::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "ConfusionMatrix";
    d.doc = "Pixel confusion counts: row = ground-truth class, column = predicted class.";
    d.basicsize = sizeof(Instance<PyConfusionMatrix>);
    d.dealloc = &dealloc_instance<PyConfusionMatrix>;
    // get takes arguments and goes through bind_args, while counts takes none and is registered
    // with the simpler entry.
    d.methods = {fastcall_method<&matrix_get>("get", "get($self, g, d)\n--\n\nThe count of cell (g, d)."),
                 noargs_method<&matrix_counts>(
                     "counts", "counts($self)\n--\n\nA new (N, N) uint64 array holding a copy of the counts.")};
    // total and trace look like plain attributes but are summed from the cells on each read.
    d.getters = {getter_def("n_classes", &matrix_n_classes, "The matrix side N."),
                 getter_def("total", &matrix_total, "Sum of all cells."),
                 getter_def("trace", &matrix_trace, "Sum of the diagonal cells.")};
    d.repr = &repr_entry<&matrix_repr>;
    return d;
  });
  return cell.get();
}

// The returned pointer points into obj, so the caller must keep a reference to obj for as long as
// it uses the summary, also while the interpreter lock is released.
PyResult<const SemanticSummary*> extract_semantic_summary_arg(PyObject* obj, const char* name) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject * cls, PySemanticSummary::type_object());
  if (const PySemanticSummary* v = value_if<PySemanticSummary>(obj, cls)) return &v->summary;
  // None gets a message that quotes it as a value; other objects go through the shared helper. The
  // note added below tells which argument was wrong.
  const std::string msg = obj == Py_None ? std::string("'None' is not an instance of 'SemanticSummary'")
                                         : not_instance_message(obj, "SemanticSummary");
  return err(with_note(type_error(msg), arg_note(name)));
}

}  // namespace tolmark::ffi
