// `Breakdown`: the Python handle of one partition axis, range buckets or
// class groups, validated once at construction and read-only afterwards.
#include "ffi/src/dataset/breakdown.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>

#include "core/src/base/text.hpp"
#include "ffi/src/array_ingest/segmentation.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"

namespace tolmark::ffi {

// Holds one (label, lo, hi) tuple as read from Python, before any check of its values. from_ranges
// checks it and turns it into a RangeBucket.
struct BucketArg {
  std::string label;
  double lo = 0.0;
  double hi = 0.0;
};
// Holds one (label, class_ids) tuple as read from Python, with the ids still in the caller's
// order. from_class_groups checks and sorts them.
struct GroupArg {
  std::string label;
  std::vector<std::uint32_t> class_ids;
};

namespace {

// Checks the type first and the length second, then hands back obj itself without taking a
// reference. The converters below rely on the length, since they fetch items at fixed positions. A
// list of three values is refused as not being a tuple, while an instance of a tuple subclass
// passes.
PyResult<PyObject*> tuple_of(PyObject* obj, Py_ssize_t want) {
  if (!PyTuple_Check(obj)) return err(type_error(not_instance_message(obj, "tuple")));
  const Py_ssize_t n = PyTuple_Size(obj);
  if (n != want)
    return err(value_error("expected tuple of length " + std::to_string(want) + ", but got tuple of length " +
                           std::to_string(n)));
  return obj;
}

}  // namespace

// This specialization has to be declared before the first use that would instantiate FromPy for
// BucketArg, which is the vector argument read in from_ranges.
template <>
struct FromPy<BucketArg> {
  static PyResult<BucketArg> convert(PyObject* obj) {
    auto t = tuple_of(obj, 3);
    TOLMARK_RETURN_IF_ERROR(t);
    BucketArg b;
    // PyTuple_GetItem returns a borrowed reference, so nothing is released here; the tuple keeps
    // its items alive. The parts are converted from left to right and the first failure is
    // returned, so a bad label is reported before a bad lo.
    auto label = FromPy<std::string>::convert(PyTuple_GetItem(obj, 0));
    TOLMARK_RETURN_IF_ERROR(label);
    auto lo = FromPy<double>::convert(PyTuple_GetItem(obj, 1));
    TOLMARK_RETURN_IF_ERROR(lo);
    auto hi = FromPy<double>::convert(PyTuple_GetItem(obj, 2));
    TOLMARK_RETURN_IF_ERROR(hi);
    return BucketArg{std::move(label).value(), *lo, *hi};
  }
};

// The same scheme as for BucketArg, with a tuple of two. An empty id list converts without error
// here and is refused later by from_class_groups, which can name the group.
template <>
struct FromPy<GroupArg> {
  static PyResult<GroupArg> convert(PyObject* obj) {
    auto t = tuple_of(obj, 2);
    TOLMARK_RETURN_IF_ERROR(t);
    auto label = FromPy<std::string>::convert(PyTuple_GetItem(obj, 0));
    TOLMARK_RETURN_IF_ERROR(label);
    auto ids = FromPy<std::vector<std::uint32_t>>::convert(PyTuple_GetItem(obj, 1));
    TOLMARK_RETURN_IF_ERROR(ids);
    return GroupArg{std::move(label).value(), std::move(ids).value()};
  }
};

namespace {

// Borrows the value inside the Python object, so the reference is good only while self is alive.
// The getters below copy what they return into new Python objects.
const BreakdownValue& self_value(PyObject* self) { return value_of<PyBreakdown>(self).value; }

// Both constructors end here, after their checks, so that a Python object is created only for a
// value that has passed them.
PyResult<PyRef> make(BreakdownValue v) {
  auto t = PyBreakdown::type_object();
  TOLMARK_RETURN_IF_ERROR(t);
  return make_instance(*t, PyBreakdown{std::move(v)});
}

// The order of the names fixes the indexes used with arg below: 0 is the axis and 1 is the list of
// buckets.
const char* const kRangeNames[] = {"axis", "buckets"};
const Params kFromRanges{"from_ranges", kRangeNames, 2, 2};
const char* const kGroupNames[] = {"axis", "groups"};
const Params kFromGroups{"from_class_groups", kGroupNames, 2, 2};

// Converts both arguments in full, then checks the buckets in input order and stops at the first
// bad one. The error names its position, as in "bucket[2] ", or the label when that is a
// duplicate.
PyResult<PyRef> from_ranges(PyObject*, FastArgs a) {
  auto b = bind_args(kFromRanges, a);
  TOLMARK_RETURN_IF_ERROR(b);
  auto axis = arg<std::string>(*b, 0);
  TOLMARK_RETURN_IF_ERROR(axis);
  auto items = arg<std::vector<BucketArg>>(*b, 1);
  TOLMARK_RETURN_IF_ERROR(items);
  const std::string P = "Breakdown.from_ranges: ";
  if (items->empty()) return err(value_error(P + "buckets must be non-empty"));
  Breakdown out{std::move(axis).value(), {}};
  std::set<std::string> labels;
  for (std::size_t i = 0; i < items->size(); ++i) {
    BucketArg& it = (*items)[i];
    const std::string at = "bucket[" + std::to_string(i) + "] ";
    // isfinite also refuses NaN. With NaN excluded from both ends, the lo > hi test below is
    // meaningful, as a comparison with NaN would be false and let the bucket through. An hi of
    // minus infinity fails that test, since every finite lo is above it. Equal ends pass, so (5,
    // 5) is a bucket holding the single value 5.
    if (!std::isfinite(it.lo)) return err(value_error(P + at + "lo must be finite, got " + format_f64(it.lo)));
    // pycocotools takes an open top (hi = inf) and so do the area tests.
    if (std::isnan(it.hi)) return err(value_error(P + at + "hi must be a number, got " + format_f64(it.hi)));
    // A negative lo is taken as pycocotools takes it: every area at or above
    // it is in range, so with the usual areas (>= 0) the figures are those
    // of a lo of 0.
    if (it.lo > it.hi)
      return err(value_error(P + at + "requires lo <= hi, got lo=" + format_f64(it.lo) + ", hi=" + format_f64(it.hi)));
    // The set takes a copy of the label, which must happen before the next line moves the label
    // out of the item.
    if (!labels.insert(it.label).second) return err(value_error(P + "duplicate bucket label " + it.label));
    out.buckets.push_back(RangeBucket{std::move(it.label), i, it.lo, it.hi});
  }
  return make(BreakdownValue{std::move(out)});
}

// Enforces that a class id occurs once in the whole argument. Classes that no group names are not
// reported here.
PyResult<PyRef> from_class_groups(PyObject*, FastArgs a) {
  auto b = bind_args(kFromGroups, a);
  TOLMARK_RETURN_IF_ERROR(b);
  auto axis = arg<std::string>(*b, 0);
  TOLMARK_RETURN_IF_ERROR(axis);
  auto items = arg<std::vector<GroupArg>>(*b, 1);
  TOLMARK_RETURN_IF_ERROR(items);
  const std::string P = "Breakdown.from_class_groups: ";
  if (items->empty()) return err(value_error(P + "groups must be non-empty"));
  ClassGroupBreakdown out{std::move(axis).value(), {}};
  std::set<std::string> labels;
  // Shared by all groups, not reset per group. With groups [1, 2] and [2, 3] the second 2 fails to
  // insert and the call is refused; an id listed twice inside one group is refused in the same
  // way.
  std::unordered_set<std::uint32_t> seen;
  for (std::size_t i = 0; i < items->size(); ++i) {
    GroupArg& g = (*items)[i];
    if (g.class_ids.empty())
      return err(value_error(P + "group[" + std::to_string(i) + "] " + g.label + " has empty class_ids"));
    if (!labels.insert(g.label).second) return err(value_error(P + "duplicate group label " + g.label));
    for (std::uint32_t id : g.class_ids) {
      if (!seen.insert(id).second)
        return err(value_error(P + "class id " + std::to_string(id) +
                               " appears in multiple groups (partition discipline)"));
    }
    // Sorting makes the stored ids independent of the caller's order: [7, 1, 3] is kept as [1, 3,
    // 7]. The groups themselves keep their input order, and i records it.
    std::sort(g.class_ids.begin(), g.class_ids.end());
    out.groups.push_back(ClassGroup{std::move(g.class_ids), std::move(g.label), i});
  }
  return make(BreakdownValue{std::move(out)});
}

PyResult<PyRef> axis(PyObject* self) { return new_str(self_value(self).axis()); }
PyResult<PyRef> kind(PyObject* self) {
  return new_str(self_value(self).kind() == BreakdownKind::Range ? "range" : "class_groups");
}

// Builds a new list on each call, so a caller who changes the list does not change the breakdown.
// A null range() means the value holds class groups, which is answered with an AttributeError.
PyResult<PyRef> buckets(PyObject* self) {
  const Breakdown* r = self_value(self).range();
  if (r == nullptr)
    return err(PyError::deferred(&attribute_error_class,
                                 "Breakdown.buckets is only available on range breakdowns; this breakdown was "
                                 "built via from_class_groups — use .class_groups instead"));
  auto l = checked(PyList_New(0));
  TOLMARK_RETURN_IF_ERROR(l);
  for (const RangeBucket& bk : r->buckets) {
    // PyTuple_Pack takes its own references to the items, so the temporaries may be dropped at the
    // end of this statement. PyList_Append likewise adds a reference, and t releases its own at
    // the end of each pass.
    PyRef t = PyRef::steal(PyTuple_Pack(3, new_str(bk.label).get(), new_float(bk.lo).get(), new_float(bk.hi).get()));
    if (!t || PyList_Append(l->get(), t.get()) < 0) return err(PyError::fetch());
  }
  return std::move(l).value();
}

// The counterpart of buckets: the ids of each group go into a fresh inner list, in the ascending
// order set at construction.
PyResult<PyRef> class_groups(PyObject* self) {
  const ClassGroupBreakdown* g = self_value(self).class_groups();
  if (g == nullptr)
    return err(PyError::deferred(&attribute_error_class,
                                 "Breakdown.class_groups is only available on class-group breakdowns; this "
                                 "breakdown was built via from_ranges — use .buckets instead"));
  auto l = checked(PyList_New(0));
  TOLMARK_RETURN_IF_ERROR(l);
  for (const ClassGroup& grp : g->groups) {
    PyRef ids = PyRef::steal(PyList_New(0));
    if (!ids) return err(PyError::fetch());
    for (std::uint32_t id : grp.class_ids)
      if (PyList_Append(ids.get(), new_int(id).get()) < 0) return err(PyError::fetch());
    PyRef t = PyRef::steal(PyTuple_Pack(2, new_str(grp.label).get(), ids.get()));
    if (!t || PyList_Append(l->get(), t.get()) < 0) return err(PyError::fetch());
  }
  return std::move(l).value();
}

Py_ssize_t length(PyObject* self) noexcept { return static_cast<Py_ssize_t>(self_value(self).size()); }

PyResult<PyRef> repr(PyObject* self) {
  const BreakdownValue& v = self_value(self);
  return new_str("Breakdown(kind=" + std::string(v.kind() == BreakdownKind::Range ? "range" : "class_groups") +
                 ", axis=" + v.axis() + ", len=" + std::to_string(v.size()) + ")");
}

// For another type, or for an ordering such as <, it returns NotImplemented instead of an error.
// Python then tries the other operand, and in the end compares identity for == or raises TypeError
// for <.
PyResult<PyRef> richcompare(PyObject* self, PyObject* other, int op) {
  auto t = PyBreakdown::type_object();
  TOLMARK_RETURN_IF_ERROR(t);
  const PyBreakdown* o = value_if<PyBreakdown>(other, *t);
  if (o == nullptr || (op != Py_EQ && op != Py_NE)) return PyRef::borrow(Py_NotImplemented);
  const bool eq = BreakdownValue::eq(self_value(self), o->value);
  return new_bool(op == Py_EQ ? eq : !eq);
}

ClassDef make_def() {
  ClassDef d;
  d.name = "Breakdown";
  d.doc = "One partition axis of a sliced evaluation: range buckets over a numeric key\n"
          "(`from_ranges`) or groups of class ids (`from_class_groups`).";
  d.basicsize = sizeof(Instance<PyBreakdown>);
  d.dealloc = &dealloc_instance<PyBreakdown>;
  d.methods = {
      fastcall_method<&from_ranges>(
          "from_ranges",
          "from_ranges($cls, axis, buckets)\n--\n\n"
          "Range buckets: `buckets` is a sequence of (label, lo, hi) tuples with a finite lo,\n"
          "lo <= hi (hi may be inf) and unique labels. A negative lo is taken, as pycocotools\n"
          "takes it: no area lies below it, so the figures are those of a lo of 0. Intervals\n"
          "are closed at both ends (quirk D6): a key on a shared boundary lies in both adjacent\n"
          "buckets. Buckets may overlap.",
          METH_CLASS),
      fastcall_method<&from_class_groups>(
          "from_class_groups",
          "from_class_groups($cls, axis, groups)\n--\n\n"
          "Class groups: `groups` is a sequence of (label, class_ids) tuples with non-empty\n"
          "class_ids and unique labels; no class id may appear in two groups. Ids are kept\n"
          "in ascending order.",
          METH_CLASS),
  };
  d.getters = {
      getter_def("axis", &axis, "The axis name."),
      getter_def("kind", &kind, "\"range\" or \"class_groups\"."),
      getter_def("buckets", &buckets, "The (label, lo, hi) buckets of a range breakdown, in input order."),
      getter_def("class_groups", &class_groups,
                 "The (label, class_ids) groups of a class-group breakdown, in input order."),
  };
  d.repr = &repr_entry<&repr>;
  d.len = &len_entry<&length>;
  d.richcompare = &richcompare_entry<&richcompare>;
  return d;
}

}  // namespace

// The cell is a function-local static, so it is constructed on the first call and shared by all
// later ones. Instances and type checks therefore refer to the same cell.
PyResult<PyTypeObject*> PyBreakdown::type_object() {
  static TypeCell cell(&make_def);
  return cell.get();
}

}  // namespace tolmark::ffi
