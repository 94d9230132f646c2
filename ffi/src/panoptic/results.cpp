/*
 * Presents finished panoptic results to Python as three classes: a summary, the figures of one
 * category and the figures of one class group. Nothing is averaged here; getters, dict builders
 * and reprs read the stored native structs and convert on each call. A summary enters through
 * create_object, its per_class and per_group methods wrap rows in the other two classes, and
 * to_dict lays the same numbers out as nested plain dicts. extract_panoptic_summary_arg goes the
 * other way, from a Python argument back to the native summary. Each class builds its type object
 * through a static cell that all its instances share.
 */
#include "ffi/src/panoptic/results.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/src/base/text.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"

namespace tolmark::ffi {

namespace {

using panoptic::ClassPanopticStats;
using panoptic::GroupPanopticStats;
using panoptic::PanopticSummary;


// The reference points into the Python object, so it is valid only while `self` is alive.
const PanopticSummary& summary_of(PyObject* self) { return value_of<PyPanopticSummary>(self).summary; }

// An absent value becomes None, not 0.0, so a caller can tell "no split was made" from a quality
// that really is zero.
PyRef optional_float(const std::optional<double>& v) { return v ? new_float(*v) : none_ref(); }
PyRef optional_uint(const std::optional<std::uint64_t>& v) { return v ? new_uint(*v) : none_ref(); }

// NAME serves as both the getter's suffix and the summary's field: (pq, new_float) expands to
// get_pq, which returns new_float of the field pq. A new getter needs a line here and an entry in
// the type's getter list. The fields that may be absent take the optional_ makers.
#define TOLMARK_SUMMARY_GETTER(NAME, MAKE) \
  PyResult<PyRef> get_##NAME(PyObject* self) { return MAKE(summary_of(self).NAME); }
TOLMARK_SUMMARY_GETTER(pq, new_float)
TOLMARK_SUMMARY_GETTER(sq, new_float)
TOLMARK_SUMMARY_GETTER(rq, new_float)
TOLMARK_SUMMARY_GETTER(n, new_uint)
TOLMARK_SUMMARY_GETTER(pq_things, optional_float)
TOLMARK_SUMMARY_GETTER(sq_things, optional_float)
TOLMARK_SUMMARY_GETTER(rq_things, optional_float)
TOLMARK_SUMMARY_GETTER(n_things, optional_uint)
TOLMARK_SUMMARY_GETTER(pq_stuff, optional_float)
TOLMARK_SUMMARY_GETTER(sq_stuff, optional_float)
TOLMARK_SUMMARY_GETTER(rq_stuff, optional_float)
TOLMARK_SUMMARY_GETTER(n_stuff, optional_uint)
#undef TOLMARK_SUMMARY_GETTER

PyResult<PyRef> summary_per_class(PyObject* self) {
  // Fetched once before the loop, so a failure to build the row type is reported even when the
  // summary has no classes.
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyClassPanopticStats::type_object());
  PyRef dict = new_dict();
  // Python dicts keep insertion order, so the order of this iteration is the order the caller
  // sees.
  for (const auto& [id, stats] : summary_of(self).per_class) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef row, make_instance<PyClassPanopticStats>(t, PyClassPanopticStats{stats}));
    PyRef key = new_int(id);
    // PyDict_SetItem takes its own references and steals none, so `key` and `row` still release
    // theirs at the end of each turn. On failure the pending Python error is fetched and the
    // partly filled dict is released.
    if (PyDict_SetItem(dict.get(), key.get(), row.get()) < 0) return err(PyError::fetch());
  }
  return dict;
}

// Works as summary_per_class does, but the keys are group labels, which dict_set takes as text;
// the integer category ids there need a key object of their own.
PyResult<PyRef> summary_per_group(PyObject* self) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyGroupPanopticStats::type_object());
  PyRef dict = new_dict();
  for (const auto& [label, stats] : summary_of(self).per_group) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef row, make_instance<PyGroupPanopticStats>(t, PyGroupPanopticStats{stats}));
    TOLMARK_RETURN_IF_ERROR(dict_set(dict.get(), label, std::move(row)));
  }
  return dict;
}

// Builds the four-entry dict used for "All" and, through optional_group_dict, for "Things" and
// "Stuff", so the three have the same keys. `n` stays a Python int while the others are floats.
PyResult<PyRef> group_dict(double pq, double sq, double rq, std::uint64_t n) {
  PyRef d = new_dict();
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "pq", new_float(pq)));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "sq", new_float(sq)));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "rq", new_float(rq)));
  TOLMARK_RETURN_IF_ERROR(dict_set(d.get(), "n", new_uint(n)));
  return d;
}

PyResult<PyRef> optional_group_dict(const std::optional<double>& pq, const std::optional<double>& sq,
                                    const std::optional<double>& rq, const std::optional<std::uint64_t>& n) {
  // The four values count as one unit: if even one is missing the whole group is None, so a caller
  // never meets a dict with gaps. The test also guards the dereferences below.
  if (!pq || !sq || !rq || !n) return none_ref();
  return group_dict(*pq, *sq, *rq, *n);
}

constexpr const char* kToDictNames[] = {"strict"};
// With no positional and no required arguments, `strict` can be given only by keyword:
// to_dict(strict=True) binds, to_dict(True) does not.
const Params kToDict{"to_dict", kToDictNames, 0, 0};

// Fills the outer dict in the order All, Things, Stuff, per_class. An early return on any failed
// step releases what was built so far, since PyRef owns each dict.
PyResult<PyRef> summary_to_dict(PyObject* self, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kToDict, fa));
  TOLMARK_ASSIGN_OR_RETURN(const bool strict, arg_or<bool>(b, 0, false));
  const PanopticSummary& s = summary_of(self);
  PyRef out = new_dict();
  TOLMARK_ASSIGN_OR_RETURN(PyRef all, group_dict(s.pq, s.sq, s.rq, s.n));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "All", std::move(all)));
  // Without the split the key is still present with None as its value, so callers can index
  // "Things" and "Stuff" without testing for the key first.
  TOLMARK_ASSIGN_OR_RETURN(PyRef things, optional_group_dict(s.pq_things, s.sq_things, s.rq_things, s.n_things));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "Things", std::move(things)));
  TOLMARK_ASSIGN_OR_RETURN(PyRef stuff, optional_group_dict(s.pq_stuff, s.sq_stuff, s.rq_stuff, s.n_stuff));
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "Stuff", std::move(stuff)));
  PyRef per_class = new_dict();
  for (const auto& [id, c] : s.per_class) {
    PyRef row = new_dict();
    TOLMARK_RETURN_IF_ERROR(dict_set(row.get(), "pq", new_float(c.pq)));
    TOLMARK_RETURN_IF_ERROR(dict_set(row.get(), "sq", new_float(c.sq)));
    TOLMARK_RETURN_IF_ERROR(dict_set(row.get(), "rq", new_float(c.rq)));
    // The three counts are the only difference between the two shapes. A class with 3 matches, 1
    // extra and 2 missed segments has n_tp 3, n_fp 1 and n_fn 2 by default, and none of those keys
    // when strict.
    if (!strict) {
      TOLMARK_RETURN_IF_ERROR(dict_set(row.get(), "n_tp", new_uint(c.n_tp)));
      TOLMARK_RETURN_IF_ERROR(dict_set(row.get(), "n_fp", new_uint(c.n_fp)));
      TOLMARK_RETURN_IF_ERROR(dict_set(row.get(), "n_fn", new_uint(c.n_fn)));
    }
    // Category ids stay Python ints here, as in per_class(), so the same key finds a class in
    // either dict.
    PyRef key = new_int(id);
    if (PyDict_SetItem(per_class.get(), key.get(), row.get()) < 0) return err(PyError::fetch());
  }
  TOLMARK_RETURN_IF_ERROR(dict_set(out.get(), "per_class", std::move(per_class)));
  return out;
}

// Shows only the figures over all counted classes. The things and stuff values are left out, so
// two summaries with equal text may still differ.
PyResult<PyRef> summary_repr(PyObject* self) {
  const PanopticSummary& s = summary_of(self);
  return new_str("PanopticSummary(pq=" + fixed4(s.pq) + ", sq=" + fixed4(s.sq) + ", rq=" + fixed4(s.rq) +
                 ", n=" + std::to_string(s.n) + ")");
}

// ---- ClassPanopticStats

const ClassPanopticStats& class_of(PyObject* self) { return value_of<PyClassPanopticStats>(self).stats; }

PyResult<PyRef> class_pq(PyObject* self) { return new_float(class_of(self).pq); }
PyResult<PyRef> class_sq(PyObject* self) { return new_float(class_of(self).sq); }
PyResult<PyRef> class_rq(PyObject* self) { return new_float(class_of(self).rq); }
PyResult<PyRef> class_n_tp(PyObject* self) { return new_uint(class_of(self).n_tp); }
PyResult<PyRef> class_n_fp(PyObject* self) { return new_uint(class_of(self).n_fp); }
PyResult<PyRef> class_n_fn(PyObject* self) { return new_uint(class_of(self).n_fn); }
// The sum of overlaps is offered by this getter and the class repr, but not by to_dict, even when
// strict is false.
PyResult<PyRef> class_iou_sum(PyObject* self) { return new_float(class_of(self).iou_sum); }

PyResult<PyRef> class_repr(PyObject* self) {
  const ClassPanopticStats& c = class_of(self);
  return new_str("ClassPanopticStats(pq=" + fixed4(c.pq) + ", sq=" + fixed4(c.sq) + ", rq=" + fixed4(c.rq) +
                 ", n_tp=" + std::to_string(c.n_tp) + ", n_fp=" + std::to_string(c.n_fp) +
                 ", n_fn=" + std::to_string(c.n_fn) + ", iou_sum=" + fixed4(c.iou_sum) + ")");
}

// ---- GroupPanopticStats

const GroupPanopticStats& group_of(PyObject* self) { return value_of<PyGroupPanopticStats>(self).stats; }

PyResult<PyRef> group_label(PyObject* self) { return new_str(group_of(self).label); }
// Builds a new list on each call, so a caller that changes it leaves the stored ids as they were.
PyResult<PyRef> group_members(PyObject* self) {
  PyRef list = new_list();
  for (std::int64_t id : group_of(self).member_category_ids)
    TOLMARK_RETURN_IF_ERROR(list_append(list.get(), new_int(id)));
  return list;
}
PyResult<PyRef> group_pq(PyObject* self) { return new_float(group_of(self).pq); }
PyResult<PyRef> group_sq(PyObject* self) { return new_float(group_of(self).sq); }
PyResult<PyRef> group_rq(PyObject* self) { return new_float(group_of(self).rq); }
PyResult<PyRef> group_n(PyObject* self) { return new_uint(group_of(self).n); }

// The label is quoted here, unlike in the `label` getter, which returns the text as it is. The
// member ids are not shown.
PyResult<PyRef> group_repr(PyObject* self) {
  const GroupPanopticStats& g = group_of(self);
  return new_str("GroupPanopticStats(label=" + debug_quoted(g.label) + ", pq=" + fixed4(g.pq) +
                 ", sq=" + fixed4(g.sq) + ", rq=" + fixed4(g.rq) + ", n=" + std::to_string(g.n) + ")");
}

}  // namespace

// Takes the summary by value and moves it into the instance: a caller that still needs its own
// passes a copy, and one that is done with it can move it in.
PyResult<PyRef> PyPanopticSummary::create_object(panoptic::PanopticSummary summary) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, type_object());
  return make_instance<PyPanopticSummary>(t, PyPanopticSummary{std::move(summary)});
}

// Returns a borrowed pointer into `obj`, not a copy. The caller must keep `obj` alive for as long
// as it uses the summary.
PyResult<const panoptic::PanopticSummary*> extract_panoptic_summary_arg(PyObject* obj, const char* name) {
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyPanopticSummary::type_object());
  if (const auto* v = value_if<PyPanopticSummary>(obj, t)) return &v->summary;
  // None gets a message written out here, while other objects go through not_instance_message.
  // Both are TypeErrors, and both carry a note with the argument's name so that the caller knows
  // which one was refused.
  return err(with_note(type_error(obj == Py_None ? std::string("'None' is not an instance of 'PanopticSummary'")
                                                 : not_instance_message(obj, "PanopticSummary")),
                       arg_note(name)));
}

// The static cell is constructed on the first call and kept from then on, so create_object and the
// argument check compare against one and the same type. The entries under `getters` name no
// setter.
PyResult<PyTypeObject*> PyPanopticSummary::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "PanopticSummary";
    d.doc =
        "Panoptic quality of one evaluation: PQ, SQ and RQ over all counted classes, things and\n"
        "stuff (None without the split), per class and per class group. Frozen.";
    d.basicsize = sizeof(Instance<PyPanopticSummary>);
    d.dealloc = &dealloc_instance<PyPanopticSummary>;
    d.methods = {
        noargs_method<&summary_per_class>(
            "per_class", "per_class($self)\n--\n\nA new dict: category id -> ClassPanopticStats, ascending id."),
        noargs_method<&summary_per_group>(
            "per_group", "per_group($self)\n--\n\nA new dict: group label -> GroupPanopticStats, ascending label."),
        fastcall_method<&summary_to_dict>(
            "to_dict",
            "to_dict($self, *, strict=False)\n--\n\n"
            "The result in panopticapi's pq_compute shape: \"All\", \"Things\", \"Stuff\" and \"per_class\";\n"
            "with strict=True each class has exactly pq, sq and rq, otherwise also n_tp, n_fp and n_fn."),
    };
    d.getters = {getter_def("pq", &get_pq),           getter_def("sq", &get_sq),
                 getter_def("rq", &get_rq),           getter_def("n", &get_n),
                 getter_def("pq_things", &get_pq_things), getter_def("sq_things", &get_sq_things),
                 getter_def("rq_things", &get_rq_things), getter_def("n_things", &get_n_things),
                 getter_def("pq_stuff", &get_pq_stuff), getter_def("sq_stuff", &get_sq_stuff),
                 getter_def("rq_stuff", &get_rq_stuff), getter_def("n_stuff", &get_n_stuff)};
    d.repr = &repr_entry<&summary_repr>;
    return d;
  });
  return cell.get();
}

PyResult<PyTypeObject*> PyClassPanopticStats::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "ClassPanopticStats";
    d.doc = "One category's panoptic quality and its counts (W8: pq, sq, rq plus n_tp, n_fp, n_fn, iou_sum).";
    // Size and dealloc must name the same Instance type as make_instance in summary_per_class, or
    // the memory allocated would not match what is built in it and torn down.
    d.basicsize = sizeof(Instance<PyClassPanopticStats>);
    d.dealloc = &dealloc_instance<PyClassPanopticStats>;
    d.getters = {getter_def("pq", &class_pq),       getter_def("sq", &class_sq),
                 getter_def("rq", &class_rq),       getter_def("n_tp", &class_n_tp),
                 getter_def("n_fp", &class_n_fp),   getter_def("n_fn", &class_n_fn),
                 getter_def("iou_sum", &class_iou_sum)};
    d.repr = &repr_entry<&class_repr>;
    return d;
  });
  return cell.get();
}

// Instances are made by summary_per_group, one for each group of a summary. Only
// `member_category_ids` has a docstring, because it can list ids that the averages beside it do
// not cover.
PyResult<PyTypeObject*> PyGroupPanopticStats::type_object() {
  static TypeCell cell([] {
    ClassDef d;
    d.name = "GroupPanopticStats";
    d.doc = "One class group's panoptic quality: its label, member category ids and averages.";
    d.basicsize = sizeof(Instance<PyGroupPanopticStats>);
    d.dealloc = &dealloc_instance<PyGroupPanopticStats>;
    d.getters = {getter_def("label", &group_label),
                 getter_def("member_category_ids", &group_members,
                            "A new list of the group's ids as given, ascending, without repeats: ids not in the\n"
                            "categories are listed too, though its numbers leave them out."),
                 getter_def("pq", &group_pq),       getter_def("sq", &group_sq),
                 getter_def("rq", &group_rq),       getter_def("n", &group_n)};
    d.repr = &repr_entry<&group_repr>;
    return d;
  });
  return cell.get();
}

}  // namespace tolmark::ffi
