#include "ffi/src/lib/args.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/handled_errors.hpp"

namespace tolmark::ffi {

namespace {

std::string str_of(PyObject* s) { return utf8_text(s, "?"); }

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "'<type name of obj>" followed by `rest`.
std::string type_text(PyObject* obj, const char* rest) {
  std::string out(1, '\'');
  out += type_name(obj);
  out += rest;
  return out;
}

thread_local int argument_depth = 0;

constexpr std::string_view kSubject = "value";
constexpr std::string_view kRangeLead = "out of range integral type conversion attempted: ";

PyObject* argument_value_class() { return exception_type_object(ExcKind::InvalidConfigError); }
PyObject* argument_range_class() { return PyExc_OverflowError; }

bool is_refusal(const PyError& e) {
  return e.is_deferred() &&
         (e.deferred_class() == &argument_value_class || e.deferred_class() == &argument_range_class);
}

// The refusal's text with `subject` (the old one's tail kept) in place of
// "value".
PyError with_subject(const PyError& e, std::string_view head) {
  std::string msg = e.message();
  const std::size_t at = msg.rfind(kRangeLead, 0) == 0 ? kRangeLead.size() : 0;
  if (msg.compare(at, kSubject.size(), kSubject) != 0) return e;
  msg.replace(at, kSubject.size(), head);
  return PyError::deferred(e.deferred_class(), std::move(msg));
}

// Python's str() of an integer; past the interpreter's digit limit it has
// none, and a phrase stands in.
std::string int_text(PyObject* value) {
  PyRef s = PyRef::steal(PyObject_Str(value));
  if (!s) {
    PyErr_Clear();
    return "an integer too long to print";
  }
  return utf8_text(s.get(), "?");
}

// Refuses bools before a numeric conversion: Python counts True as 1, and
// `rank_id=True` or `timeout=True` is a slip, not a choice.
PyStatus refuse_bool(PyObject* obj, const char* what) {
  if (argument_depth == 0 || PyFloat_Check(obj) || (PyLong_Check(obj) && !PyBool_Check(obj))) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(const bool is_bool, is_bool_value(obj));
  if (!is_bool) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(const std::string text, str_text(obj, "?"));
  return err(argument_value_error(std::string("must be ") + what + ", not a bool (got " + text + ")"));
}

// The integer value of `obj` (its index conversion) in [lo, hi], whose
// texts the range refusal quotes.
PyResult<long long> bounded_int(PyObject* obj, long long lo, unsigned long long hi, const char* lo_text,
                                const char* hi_text, unsigned long long* wide) {
  TOLMARK_RETURN_IF_ERROR(refuse_bool(obj, "an integer"));
  PyObject* idx = PyNumber_Index(obj);
  if (idx == nullptr) {
    if (argument_depth == 0 || !PyFloat_Check(obj)) return err(PyError::fetch());
    // n_classes=19.0, as a computed count often is: say the int to pass (a
    // float subclass's own `__index__` may have raised something else).
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    const double d = PyFloat_AsDouble(obj);
    std::string hint = "; pass an int";
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
      hint += ", such as " + std::to_string(static_cast<long long>(d));
    return err(type_error(type_text(obj, "' object cannot be interpreted as an integer") + hint));
  }
  PyRef owned = PyRef::steal(idx);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  if (overflow > 0 && wide != nullptr) {
    // Past the signed range: read it unsigned.
    const unsigned long long u = PyLong_AsUnsignedLongLong(idx);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return err(argument_range_error(idx, lo_text, hi_text));
    }
    if (u > hi) return err(argument_range_error(idx, lo_text, hi_text));
    *wide = u;
    return 0LL;
  }
  if (overflow != 0 || v < lo || (v >= 0 && static_cast<unsigned long long>(v) > hi))
    return err(argument_range_error(idx, lo_text, hi_text));
  if (wide != nullptr) *wide = static_cast<unsigned long long>(v);
  return v;
}

}  // namespace

ArgumentScope::ArgumentScope() { ++argument_depth; }
ArgumentScope::~ArgumentScope() { --argument_depth; }

PyError argument_value_error(std::string predicate) {
  return PyError::deferred(&argument_value_class, std::string(kSubject) + " " + predicate);
}

PyError argument_range_error(PyObject* value, const char* lo, const char* hi) {
  const std::string got = int_text(value);
  // A count with no bound of its own (max_dets, queue_capacity, ...) is
  // documented as a non-negative integer; 2**64 - 1 is only the width it is
  // kept in, so the text says that rather than print twenty digits.
  if (std::string_view(lo) == "0" && std::string_view(hi) == "18446744073709551615") {
    const bool negative = !got.empty() && got[0] == '-';
    return PyError::deferred(&argument_range_class, std::string(kRangeLead) + std::string(kSubject) +
                                                        " must be a non-negative integer" +
                                                        (negative ? "" : " below 2**64") + ", got " + got);
  }
  return PyError::deferred(&argument_range_class, std::string(kRangeLead) + std::string(kSubject) +
                                                      " must be an integer from " + lo + " to " + hi + ", got " +
                                                      got);
}

PyError at_item(PyError error, std::size_t index) {
  if (!is_refusal(error)) return error;
  return with_subject(error, std::string(kSubject) + "[" + std::to_string(index) + "]");
}

PyError naming_argument(PyError error, std::string_view name) {
  if (!is_refusal(error)) return error;
  return with_subject(error, name);
}

PyResult<bool> is_bool_value(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();  // no memory for the name: no Python code ran
    return false;
  }
  const std::string n = utf8_text(name.get(), "");
  if (n != "bool" && n != "bool_") return false;
  TOLMARK_ASSIGN_OR_RETURN(const std::string module, type_module(obj));
  return module == "numpy";
}

std::string arg_note(const char* name) { return std::string("while processing '") + name + "'"; }

std::string bytes_slip_hint(PyObject* obj) {
  if (PyUnicode_Check(obj))
    return "; pass the file's bytes, open(path, \"rb\").read(), or the JSON text's, text.encode()";
  if (PyDict_Check(obj) || PyList_Check(obj)) return "; pass the JSON bytes, json.dumps(value).encode()";
  if (PyByteArray_Check(obj) || PyMemoryView_Check(obj)) return "; pass bytes(value)";
  // Looked up on the type, as os.fspath does: an instance's `__getattr__`
  // (Python code that Ctrl-C could stop) does not run for a hint.
  if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__") == 1)
    return "; pass the file's bytes: open(path, \"rb\").read()";
  return "";
}

namespace {

// Where a peer's argument goes when the function takes none of the names
// that stand for it.
enum class Elsewhere {
  Nowhere,
  KindInName,      // iouType: the function's name gives the kind
  GridFunction,    // a grid setting: the grid function of the same kind takes it
  ImageSubset,     // imgIds: a manifest slice, or only those images' maps
  CategorySubset,  // catIds: the per-class table
};
// An accepted name the peers spell otherwise, most likely first.
struct PeerSpelling {
  std::string_view peer;
  std::array<const char*, 5> names;
  Elsewhere other;
  const char* grid_arg = nullptr;  // the grid function's name for it
};

// pycocotools', torchmetrics' and LVIS's spellings. The analysis functions
// take one IoU threshold: the LRP's tp_threshold, the error decomposition's
// and the false-positive histogram's t_f.
constexpr PeerSpelling kPeerSpellings[] = {
    {"maxDets", {"max_dets", "max_dets_per_image"}, Elsewhere::Nowhere},
    {"max_detection_thresholds", {"max_dets", "max_dets_per_image"}, Elsewhere::Nowhere},
    {"useCats", {"use_cats"}, Elsewhere::Nowhere},
    {"iouType", {"iou_type"}, Elsewhere::KindInName},
    {"iou_type", {}, Elsewhere::KindInName},
    {"iouThrs",
     {"iou_thresholds", "iou_threshold", "pq_iou_threshold", "tp_threshold", "t_f"},
     Elsewhere::GridFunction,
     "iou_thresholds"},
    {"iou_thrs",
     {"iou_thresholds", "iou_threshold", "pq_iou_threshold", "tp_threshold", "t_f"},
     Elsewhere::GridFunction,
     "iou_thresholds"},
    {"iou_thresholds",
     {"iou_threshold", "pq_iou_threshold", "tp_threshold", "t_f"},
     Elsewhere::GridFunction,
     "iou_thresholds"},
    {"recThrs", {"recall_thresholds"}, Elsewhere::GridFunction, "recall_thresholds"},
    {"rec_thrs", {"recall_thresholds"}, Elsewhere::GridFunction, "recall_thresholds"},
    {"rec_thresholds", {"recall_thresholds"}, Elsewhere::GridFunction, "recall_thresholds"},
    {"areaRng", {"area_ranges"}, Elsewhere::GridFunction, "area_ranges"},
    {"area_rng", {"area_ranges"}, Elsewhere::GridFunction, "area_ranges"},
    {"ignore_index", {"ignore_label"}, Elsewhere::Nowhere},
    {"num_classes", {"n_classes"}, Elsewhere::Nowhere},
    {"kpt_oks_sigmas", {"sigmas"}, Elsewhere::Nowhere},
    {"imgIds", {"ids"}, Elsewhere::ImageSubset},
    {"img_ids", {"ids"}, Elsewhere::ImageSubset},
    {"catIds", {"category_filter", "class_filter"}, Elsewhere::CategorySubset},
    {"cat_ids", {"category_filter", "class_filter"}, Elsewhere::CategorySubset},
};

constexpr std::string_view kKinds[] = {"bbox", "segm", "keypoints", "boundary"};

// The position of `name` in the list, or the list's size.
std::size_t index_of(const Params& params, std::string_view name) {
  for (std::size_t i = 0; i < params.names.size(); ++i)
    if (name == params.names[i]) return i;
  return params.names.size();
}

bool accepts(const Params& params, std::string_view name) { return index_of(params, name) < params.names.size(); }

// Whether the module has an attribute `name` (the functions a hint may
// name: only those that exist are named).
bool module_has(const std::string& name) {
  PyRef module = PyRef::steal(PyImport_ImportModule("tolmark._core"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyObject_HasAttrString(module.get(), name.c_str()) == 1;
}

// The instance kind a function's name holds ("bbox" of optimal_lrp_bbox),
// and where it starts; empty when it names none.
std::pair<std::string_view, std::size_t> kind_in(std::string_view fn) {
  for (std::string_view kind : kKinds) {
    for (std::size_t at = fn.find(kind); at != std::string_view::npos; at = fn.find(kind, at + 1)) {
      const bool starts = at == 0 || fn[at - 1] == '_';
      const std::size_t end = at + kind.size();
      if (starts && (end == fn.size() || fn[end] == '_')) return {kind, at};
    }
  }
  return {{}, 0};
}

// Whether the function is of the panoptic or semantic paradigm
// ("evaluate_panoptic", "BackgroundPanopticEvaluator").
bool of_paradigm(std::string_view fn, std::string_view lower, std::string_view title) {
  return fn.find(lower) != std::string_view::npos || fn.find(title) != std::string_view::npos;
}

// "a, b or c".
std::string either(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::string kind_in_name_hint(const std::string& fn) {
  const auto [kind, at] = kind_in(fn);
  if (kind.empty()) return "";
  std::vector<std::string> siblings;
  for (std::string_view k : kKinds) {
    if (k == kind) continue;
    std::string s = fn.substr(0, at) + std::string(k) + fn.substr(at + kind.size());
    if (module_has(s)) siblings.push_back(std::move(s));
  }
  if (siblings.empty()) return "";
  return "; the function's name gives the kind: call " + either(siblings) + " for another";
}

std::string grid_function_hint(const std::string& fn, const char* grid_arg) {
  if (grid_arg == nullptr) return "";
  const auto kind = kind_in(fn).first;
  std::string other;
  std::string other_arg = grid_arg;
  if (!kind.empty()) {
    other = "evaluate_" + std::string(kind) + "_grid" + (fn.ends_with("_with_dataset") ? "_with_dataset" : "");
  } else if (of_paradigm(fn, "panoptic", "Panoptic") && other_arg == "iou_thresholds") {
    // Panoptic quality matches segments at one IoU threshold, which only
    // the one-shot function lets the caller move.
    other = "evaluate_panoptic";
    other_arg = "pq_iou_threshold";
  }
  if (other.empty() || other == fn || !module_has(other)) return "";
  return "; this function takes none: pass " + other_arg + "= to " + other;
}

// The function of the same kind that takes a manifest: "" where there is
// none.
std::string partitioned_sibling(const std::string& fn) {
  const auto kind = kind_in(fn).first;
  std::string out;
  if (!kind.empty() && fn.starts_with("evaluate_")) out = "evaluate_" + std::string(kind) + "_partitioned";
  if (!kind.empty() && fn.starts_with("optimal_lrp_")) out = "evaluate_" + std::string(kind) + "_partitioned_lrp";
  if (fn == "evaluate_panoptic") out = "evaluate_panoptic_partitioned";
  if (fn == "evaluate_semantic_from_arrays") out = "evaluate_semantic_partitioned";
  return out != fn && !out.empty() && module_has(out) ? out : "";
}

// The two leading arguments keyed by image id (the semantic label maps or
// paths), or nulls.
std::pair<const char*, const char*> keyed_by_image(const Params& params) {
  if (params.names.size() < 2) return {nullptr, nullptr};
  auto keyed = [](std::string_view n) { return n.ends_with("_label_maps") || n.ends_with("_paths"); };
  if (keyed(params.names[0]) && keyed(params.names[1])) return {params.names[0], params.names[1]};
  return {nullptr, nullptr};
}

std::string image_subset_hint(const Params& params) {
  constexpr std::string_view kLead = "for a subset of images, pass manifest= ";
  constexpr std::string_view kSlice = "with a slice of those image ids";
  if (accepts(params, "manifest")) return "; " + std::string(kLead) + std::string(kSlice);
  const auto [gt, dt] = keyed_by_image(params);
  if (gt != nullptr)
    return std::string("; this function takes none: for a subset of images, keep only their keys in ") + gt +
           " and " + dt;
  const std::string sibling = partitioned_sibling(params.function);
  if (sibling.empty()) return "";
  return "; this function takes none: " + std::string(kLead) + "to " + sibling + " " + std::string(kSlice);
}

std::string category_subset_hint(const std::string& fn) {
  const std::string lead = "; this function takes none: read those categories' ";
  const std::string table = "rows of the per-class table, ";
  std::string where;
  if (of_paradigm(fn, "panoptic", "Panoptic")) {
    where = "panoptic_per_class_to_arrow_pycapsule";
  } else if (of_paradigm(fn, "semantic", "Semantic")) {
    const std::string semantic = "semantic_per_class_to_arrow_pycapsule";
    if (semantic == fn || !module_has(semantic)) return "";
    return "; this function takes none: read those classes' " + table + semantic;
  } else if (fn == "BackgroundEvaluator") {
    return lead + table + "finalize_with_tables(per_class=True)";
  } else if (!kind_in(fn).first.empty() && (fn.starts_with("optimal_lrp_") || fn.ends_with("_partitioned_lrp"))) {
    return lead + "entries of the report's per_class list";
  } else if (!kind_in(fn).first.empty() && fn.starts_with("evaluate_")) {
    where = "per_class_to_arrow_pycapsule";
  }
  if (where.empty() || where == fn || !module_has(where)) return "";
  return lead + table + where;
}

std::string elsewhere_hint(const Params& params, const PeerSpelling& p) {
  const std::string fn = params.function;
  switch (p.other) {
    case Elsewhere::KindInName: return kind_in_name_hint(fn);
    case Elsewhere::GridFunction: return grid_function_hint(fn, p.grid_arg);
    case Elsewhere::ImageSubset: return image_subset_hint(params);
    case Elsewhere::CategorySubset: return category_subset_hint(fn);
    case Elsewhere::Nowhere: break;
  }
  return "";
}

// The name lowered, without underscores: maxDets and max_dets meet.
std::string folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Edit distance with transpositions (optimal string alignment), capped.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  if (a.size() > 64 || b.size() > 64) return static_cast<std::size_t>(-1);
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// "; did you mean max_dets?", and when the call already fills it (by
// position, as the ladder of a summary usually is) that the keyword is one
// too many: renaming it would only be refused as a second value.
std::string did_you_mean(const Params& params, const char* name, std::string_view keyword,
                         std::span<const Filled> filled) {
  std::string out = std::string("; did you mean ") + name + "?";
  const std::size_t i = index_of(params, name);
  if (i >= filled.size() || filled[i] == Filled::No) return out;
  out += " It is already given";
  if (filled[i] == Filled::ByPosition) out += " by position";
  return out + ", so drop " + std::string(keyword);
}

}  // namespace

std::string keyword_hint(const Params& params, std::string_view keyword, std::span<const Filled> filled) {
  for (const PeerSpelling& p : kPeerSpellings) {
    if (p.peer != keyword) continue;
    for (const char* name : p.names)
      if (name != nullptr && accepts(params, name)) return did_you_mean(params, name, keyword, filled);
    std::string other = elsewhere_hint(params, p);
    if (!other.empty()) return other;
  }
  // A close misspelling: one edit in a name of 4 to 7 letters, two in a
  // longer one.
  const std::string key = folded(keyword);
  const char* best = nullptr;
  std::size_t best_d = static_cast<std::size_t>(-1);
  for (const char* name : params.names) {
    const std::string n = folded(name);
    const std::size_t limit = n.size() >= 8 ? 2 : (n.size() >= 4 ? 1 : 0);
    const std::size_t d = edit_distance(key, n);
    if (d <= limit && d < best_d) {
      best = name;
      best_d = d;
    }
  }
  // Or the head of one (parity for parity_mode), five letters at least.
  for (const char* name : params.names) {
    if (best != nullptr || key.size() < 5) break;
    if (folded(name).starts_with(key)) best = name;
  }
  if (best != nullptr) return did_you_mean(params, best, keyword, filled);
  return "";
}

std::string argument_type_hint(std::string_view name) {
  if (name == "parity_mode") return "; pass 'strict' or 'corrected'";
  if (name == "iou_type") return "; pass 'bbox', 'segm', 'boundary' or 'keypoints'";
  return "";
}

PyError with_type_hint(PyError error, std::string_view name) {
  if (!error.is_deferred() || error.deferred_class() != &type_error_class) return error;
  const std::string hint = argument_type_hint(name);
  if (hint.empty()) return error;
  return type_error(error.message() + hint);
}

namespace {

// An instance of the module's class called `name` (told by its names: the
// argument layer sees no class of the layers above it).
PyResult<bool> is_module_class(PyObject* obj, const char* name) {
  PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!qual) {
    PyErr_Clear();  // no memory for the name: no Python code ran
    return false;
  }
  if (utf8_text(qual.get(), "") != name) return false;
  TOLMARK_ASSIGN_OR_RETURN(const std::string module, type_module(obj));
  return module == "tolmark._core";
}

}  // namespace

std::optional<PyError> dataset_slip(const BoundArgs& args, std::size_t i, const char* target) {
  PyObject* obj = args[i];
  // Bytes and None (the values taken) cost no look-up.
  if (obj == nullptr || obj == Py_None || PyBytes_Check(obj)) return std::nullopt;
  auto dataset = is_module_class(obj, "CocoDataset");
  if (!dataset.ok()) return std::move(dataset).error();
  if (!*dataset) return std::nullopt;
  const std::string fn = args.function();
  std::string hint;
  if (module_has(fn + "_with_dataset")) {
    hint = "; pass the dataset to " + fn + "_with_dataset";
  } else {
    hint = "; pass the JSON bytes the dataset was read from";
    const auto kind = kind_in(fn).first;
    std::vector<std::string> takers;
    for (const char* route : {"_summary_with_dataset", "_grid_with_dataset"}) {
      std::string f = "evaluate_" + std::string(kind) + route;
      if (!kind.empty() && module_has(f)) takers.push_back(std::move(f));
    }
    if (!takers.empty()) hint += " (" + either(takers) + " takes the dataset itself)";
  }
  return with_note(type_error(std::string("'CocoDataset") + target + hint), arg_note(args.name(i)));
}

PyResult<PyRef> dict_of_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return PyRef::borrow(obj);
  if (obj == Py_None || PyUnicode_Check(obj) || PyBytes_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj))
    return PyRef();
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return err(PyError::fetch());
  PyRef mapping = PyRef::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
  if (!mapping) return err(PyError::fetch());
  const int is = PyObject_IsInstance(obj, mapping.get());
  if (is < 0) return err(PyError::fetch());
  if (is == 0) return PyRef();
  // One read of its items into a dict of our own: what its methods do
  // afterwards (or did to it meanwhile) changes nothing read later.
  PyRef copy = PyRef::steal(PyDict_New());
  if (!copy) return err(PyError::fetch());
  if (PyDict_Merge(copy.get(), obj, 1) < 0) return err(PyError::fetch());
  return copy;
}

PyResult<PyObject*> mapping_value(PyObject* obj, PyRef& hold) {
  if (PyDict_Check(obj)) return obj;
  if (obj == Py_None) return err(type_error("'None' is not an instance of 'Mapping'"));
  TOLMARK_ASSIGN_OR_RETURN(PyRef copy, dict_of_mapping(obj));
  if (!copy) return err(type_error(type_text(obj, "' object is not an instance of 'Mapping'")));
  hold = std::move(copy);
  return hold.get();
}

PyResult<PyObject*> mapping_arg(const BoundArgs& args, std::size_t i) {
  PyRef hold;
  auto r = mapping_value(args[i], hold);
  if (!r.ok()) return err(with_note(std::move(r).error(), arg_note(args.name(i))));
  if (hold) return args.keep(std::move(hold));
  return r;
}

namespace {

// The `ndim` of an array or tensor (NumPy's, torch's, any with the
// attribute), or -1; a non-Exception raised by reading it is returned.
PyResult<long> ndim_of(PyObject* obj) {
  PyRef n = PyRef::steal(PyObject_GetAttrString(obj, "ndim"));
  const long v = n && PyLong_Check(n.get()) ? PyLong_AsLong(n.get()) : -1;
  if (PyErr_Occurred() != nullptr) TOLMARK_RETURN_IF_ERROR(clear_exception());
  return v;
}

// How to key by image id what was given unkeyed: a list or tuple of
// `items`, a batch of maps (B, H, W), one map or one path.
PyResult<std::string> keying_hint(PyObject* obj, std::string_view items) {
  const std::string many = "; key the " + std::string(items) + " by image id: dict(zip(image_ids, " +
                           std::string(items) + "))";
  if (PyList_Check(obj) || PyTuple_Check(obj)) return many;
  if (items == "maps") {
    TOLMARK_ASSIGN_OR_RETURN(const long ndim, ndim_of(obj));
    if (ndim == 3) return many;
    if (ndim == 2) return std::string("; key the map by its image id: {image_id: map}");
  }
  if (items == "paths") {
    bool path = PyUnicode_Check(obj) || PyBytes_Check(obj);
    if (!path) {
      TOLMARK_ASSIGN_OR_RETURN(path, has_attribute(obj, "__fspath__"));
    }
    if (path) return std::string("; key the path by its image id: {image_id: path}");
  }
  return std::string();
}

}  // namespace

PyResult<PyObject*> keyed_by_image_arg(const BoundArgs& args, std::size_t i, std::string_view items) {
  PyRef hold;
  auto r = mapping_value(args[i], hold);
  if (!r.ok()) {
    PyError e = std::move(r).error();
    if (e.is_deferred() && e.deferred_class() == &type_error_class) {
      TOLMARK_ASSIGN_OR_RETURN(const std::string hint, keying_hint(args[i], items));
      if (!hint.empty()) e = type_error(e.message() + hint);
    }
    return err(with_note(std::move(e), arg_note(args.name(i))));
  }
  if (hold) return args.keep(std::move(hold));
  return r;
}

PyStatus refuse_grouping_mapping(PyObject* obj) {
  bool mapping = PyDict_Check(obj);
  if (!mapping && !PySequence_Check(obj) && PyMapping_Check(obj)) {
    TOLMARK_ASSIGN_OR_RETURN(mapping, has_attribute(obj, "items"));
  }
  if (!mapping) return Unit{};
  return err(type_error(type_text(obj, "' object is not an instance of 'Sequence'; pass a list of (label, [class ids]) "
                                       "pairs: list(groups.items())")));
}

PyStatus refuse_bool_key(PyObject* obj, const std::string& what, const char* kind) {
  TOLMARK_ASSIGN_OR_RETURN(const bool is_bool, is_bool_value(obj));
  if (!is_bool) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(const std::string text, str_text(obj, "?"));
  return err(PyError::deferred(&argument_value_class, what + " must be " + kind + ", not a bool (got " + text + ")"));
}

std::size_t arg_position(const BoundArgs& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (name == args.name(i)) return i;
  throw Panic("no parameter '" + std::string(name) + "' in this function's list");
}

namespace {

// Which parameters the call fills, and how, for the hint of an unknown
// keyword: every keyword counts, those after it too.
std::vector<Filled> filled_slots(const Params& params, FastArgs args) {
  std::vector<Filled> out(params.names.size(), Filled::No);
  const std::size_t nargs = std::min(static_cast<std::size_t>(args.nargs), out.size());
  for (std::size_t i = 0; i < nargs; ++i) out[i] = Filled::ByPosition;
  const Py_ssize_t nkw = args.kwnames != nullptr ? PyTuple_Size(args.kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    Py_ssize_t klen = 0;
    PyObject* key = PyTuple_GetItem(args.kwnames, k);
    const char* kname = key != nullptr ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
    if (kname == nullptr) {
      PyErr_Clear();
      continue;
    }
    const std::size_t i = index_of(params, std::string_view(kname, static_cast<std::size_t>(klen)));
    if (i < out.size() && out[i] == Filled::No) out[i] = Filled::ByKeyword;
  }
  return out;
}

}  // namespace

PyResult<BoundArgs> bind_args(const Params& params, FastArgs args) {
  const std::size_t n = params.names.size();
  const std::size_t nargs = static_cast<std::size_t>(args.nargs);
  std::vector<PyObject*> values(n, nullptr);
  const std::string fn = std::string(params.function) + "()";
  if (nargs > params.positional) {
    std::string msg = fn + " takes ";
    if (params.required < params.positional)
      msg += "from " + std::to_string(params.required) + " to " + std::to_string(params.positional);
    else
      msg += std::to_string(params.positional);
    msg += params.positional == 1 && params.required == 1 ? " positional argument"
                                                           : " positional arguments";
    msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    return err(type_error(std::move(msg)));
  }
  for (std::size_t i = 0; i < nargs; ++i) values[i] = args.args[i];
  if (args.kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(args.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(args.kwnames, k);
      if (key == nullptr) return err(PyError::fetch());
      Py_ssize_t klen = 0;
      const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
      if (kname == nullptr) return err(PyError::fetch());
      std::size_t slot = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::strlen(params.names[i]) == static_cast<std::size_t>(klen) &&
            std::memcmp(params.names[i], kname, static_cast<std::size_t>(klen)) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == n)
        return err(type_error(fn + " got an unexpected keyword argument '" + str_of(key) + "'" +
                              keyword_hint(params, std::string_view(kname, static_cast<std::size_t>(klen)),
                                           filled_slots(params, args))));
      if (values[slot] != nullptr)
        return err(type_error(fn + " got multiple values for argument '" + params.names[slot] + "'"));
      values[slot] = args.args[nargs + static_cast<std::size_t>(k)];
    }
  }
  std::vector<const char*> missing_pos, missing_kw;
  for (std::size_t i = 0; i < params.required; ++i) {
    if (values[i] == nullptr) (i < params.positional ? missing_pos : missing_kw).push_back(params.names[i]);
  }
  auto list = [](const std::vector<const char*>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) s += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
      s += "'";
      s += names[i];
      s += "'";
    }
    return s;
  };
  if (!missing_pos.empty())
    return err(type_error(fn + " missing " +
                          plural(missing_pos.size(), "required positional argument",
                                 "required positional arguments") +
                          ": " + list(missing_pos)));
  if (!missing_kw.empty())
    return err(type_error(fn + " missing " +
                          plural(missing_kw.size(), "required keyword-only argument",
                                 "required keyword-only arguments") +
                          ": " + list(missing_kw)));
  return BoundArgs(params, std::move(values));
}

PyResult<bool> FromPy<bool>::convert(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // use_cats=1 is the common slip: an int is not taken as a flag.
  return err(type_error(type_text(obj, "' object cannot be converted to 'bool'; pass True or False")));
}

PyResult<std::int64_t> FromPy<std::int64_t>::convert(PyObject* obj) {
  TOLMARK_ASSIGN_OR_RETURN(const long long v,
                           bounded_int(obj, std::numeric_limits<long long>::min(),
                                       static_cast<unsigned long long>(std::numeric_limits<long long>::max()),
                                       "-9223372036854775808", "9223372036854775807", nullptr));
  return static_cast<std::int64_t>(v);
}

PyResult<std::uint64_t> FromPy<std::uint64_t>::convert(PyObject* obj) {
  unsigned long long v = 0;
  TOLMARK_RETURN_IF_ERROR(bounded_int(obj, 0, std::numeric_limits<unsigned long long>::max(), "0",
                                      "18446744073709551615", &v));
  return static_cast<std::uint64_t>(v);
}

PyResult<std::uint32_t> FromPy<std::uint32_t>::convert(PyObject* obj) {
  TOLMARK_ASSIGN_OR_RETURN(const long long v,
                           bounded_int(obj, 0, std::numeric_limits<std::uint32_t>::max(), "0", "4294967295", nullptr));
  return static_cast<std::uint32_t>(v);
}

PyResult<double> FromPy<double>::convert(PyObject* obj) {
  TOLMARK_RETURN_IF_ERROR(refuse_bool(obj, "a number"));
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  return v;
}

PyResult<std::string> FromPy<std::string>::convert(PyObject* obj) {
  if (!PyUnicode_Check(obj))
    return err(type_error(type_text(obj, "' object cannot be converted to 'str'")));
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(obj, &n);
  if (c == nullptr) return err(PyError::fetch());
  return std::string(c, static_cast<std::size_t>(n));
}

PyResult<BytesView> FromPy<BytesView>::convert(PyObject* obj) {
  if (!PyBytes_Check(obj))
    return err(type_error(type_text(obj, "' object cannot be converted to 'bytes'") + bytes_slip_hint(obj)));
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return err(PyError::fetch());
  return BytesView{obj, reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)};
}

PyResult<std::size_t> check_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj))
    return err(type_error("a str cannot be extracted into a sequence of values"));
  if (!PySequence_Check(obj)) {
    if (obj == Py_None) return err(type_error("'None' is not an instance of 'Sequence'"));
    // A single number where a list is expected (tau_grid=0.5): say how to
    // write the list.
    std::string hint;
    if (PyLong_Check(obj) || PyFloat_Check(obj)) {
      PyRef text = PyRef::steal(PyObject_Repr(obj));
      if (!text) return err(PyError::fetch());
      hint = "; pass a list, such as [" + utf8_text(text.get(), "?") + "] for one value";
    }
    return err(type_error(type_text(obj, "' object is not an instance of 'Sequence'") + hint));
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    // A `__len__` that raised: no size to reserve for.
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return std::size_t{0};
  }
  return static_cast<std::size_t>(n);
}

PyResult<std::optional<std::uint64_t>> count_arg(const BoundArgs& args, std::size_t i, const char* hi_text) {
  if (!args.given(i) || args[i] == Py_None) return std::optional<std::uint64_t>();
  ArgumentScope scope;
  unsigned long long v = 0;
  auto r = bounded_int(args[i], 0, std::numeric_limits<unsigned long long>::max(), "0", hi_text, &v);
  if (!r.ok()) return err(with_note(naming_argument(std::move(r).error(), args.name(i)), arg_note(args.name(i))));
  return std::optional<std::uint64_t>(v);
}

namespace {

// A single number given for a list of caps.
PyStatus refuse_single_cap(const BoundArgs& args, std::size_t i, bool keypoints) {
  PyObject* obj = args[i];
  if (!PyLong_Check(obj) && !PyFloat_Check(obj)) return Unit{};
  const char* ladder = keypoints ? "[20], the keypoints summary's" : "[1, 10, 100], the 12-line summary's";
  return err(with_note(
      type_error(type_text(obj, "' object is not an instance of 'Sequence'; pass a list of caps: ") + ladder),
      arg_note(args.name(i))));
}

}  // namespace

PyResult<std::vector<std::uint64_t>> ladder_arg(const BoundArgs& args, std::size_t i, bool keypoints) {
  if (args.given(i)) TOLMARK_RETURN_IF_ERROR(refuse_single_cap(args, i, keypoints));
  return arg<std::vector<std::uint64_t>>(args, i);
}

PyResult<std::optional<std::vector<std::uint64_t>>> optional_ladder_arg(const BoundArgs& args, std::size_t i,
                                                                        bool keypoints) {
  if (args.given(i)) TOLMARK_RETURN_IF_ERROR(refuse_single_cap(args, i, keypoints));
  return arg<std::optional<std::vector<std::uint64_t>>>(args, i);
}

PyResult<std::vector<std::int64_t>> extract_ids_arg(PyObject* obj) {
  return extract<std::vector<std::int64_t>>(obj, "ids");
}

}  // namespace tolmark::ffi
