/*
 * Turns Python call arguments into checked C++ values and worker failures into Python exceptions
 * for the background classes. Failures travel as `PyError` values inside `PyResult` or `PyStatus`,
 * so a caller must pass them on. The header's templates lead here: `call_failure_to_pyerr` ends in
 * `refused_updates_error` when there are images or further refusals to report, and `hand_over`
 * calls `run_pending` before it lets go of a kept result. The code works on Python objects with
 * the interpreter lock held; only the wait for the scheduling report gives it up, between looks.
 */
#include "ffi/src/background_classes/py_worker_common.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/src/base/text.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"

namespace tolmark::ffi::bg {

namespace {
constexpr int kReportPolls = 10;
}

PyError finalized_error(const char* text) { return eval_error_to_pyerr(EvalError::invalid_config(text)); }

PyError worker_lost_error(const char* text) { return eval_error_to_pyerr(EvalError::invalid_config(text)); }

PyError forked_error(const char* text) { return with_note(worker_lost_error(text), kForkedNote); }

// Lays out positional values first, then keyword values, with `names` matching that tail in order:
// `(1, 2, x=3)` gives values 1, 2, 3, `n_positional` 2 and names `("x",)`. The values are
// borrowed, so `args` and `kwargs` must outlive the result. Without keywords `names` stays null.
PyResult<NewCallArgs> as_fast_args(PyObject* args, PyObject* kwargs) {
  NewCallArgs out;
  const Py_ssize_t n = PyTuple_Size(args);
  // A negative size means `args` was no tuple, and the Python error is already set.
  if (n < 0) return err(PyError::fetch());
  out.n_positional = n;
  for (Py_ssize_t i = 0; i < n; ++i) out.values.push_back(PyTuple_GetItem(args, i));
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    std::vector<PyObject*> keys;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      keys.push_back(key);
      out.values.push_back(value);
    }
    out.names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    if (!out.names) return err(PyError::fetch());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // `PyTuple_SetItem` steals a reference while `PyDict_Next` only lends one; without this the
      // tuple would later release the dict's own reference.
      Py_INCREF(keys[i]);
      PyTuple_SetItem(out.names.get(), static_cast<Py_ssize_t>(i), keys[i]);
    }
  }
  return out;
}

// Reads 64 bits first and narrows after the check, so 2147483648 reaches the range error instead
// of wrapping to a negative number.
PyResult<std::int32_t> i32_arg(const BoundArgs& b, std::size_t i, std::int32_t fallback) {
  if (!b.given(i)) return fallback;
  TOLMARK_ASSIGN_OR_RETURN(const std::int64_t v, extract<std::int64_t>(b[i], b.name(i)));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    PyRef value = new_int(v);
    return err(with_note(naming_argument(argument_range_error(value.get(), "-2147483648", "2147483647"), b.name(i)),
                         arg_note(b.name(i))));
  }
  return static_cast<std::int32_t>(v);
}

PyResult<std::optional<Span>> read_timeout(PyObject* obj) {
  // The empty optional makes `send_leg` block without a deadline, unlike 0, which tries once.
  if (obj == nullptr || obj == Py_None) return std::optional<Span>();
  // Read as a number only, so NaN meets the time-out's own message below.
  TOLMARK_ASSIGN_OR_RETURN(const double v, extract<double>(obj, "timeout", NanRule::CheckedByCaller));
  // The finiteness test is needed beside the sign test, because `NaN < 0` is false.
  if (!std::isfinite(v) || v < 0)
    return err(value_error("timeout must be a non-negative finite float or None, got " + format_f64(v)));
  return std::optional<Span>(background::span_from_seconds(v));
}

PyResult<Span> check_shutdown_timeout(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0)
    return err(value_error("shutdown_timeout_seconds must be a non-negative finite float, got " + format_f64(seconds)));
  return background::span_from_seconds(seconds);
}

namespace {

// The ids a note shows of a refused batch; `refused_image_ids` holds all.
constexpr std::size_t kNotedImages = 5;

// "image_ids 1, 2, 3", or for a long batch its first ids and the count:
// "image_ids 1, 2, 3, 4, 5 and 2495 more (2500 images)".
std::string images_text(const std::vector<std::int64_t>& ids) {
  std::string out = ids.size() == 1 ? "image_id " : "image_ids ";
  // Six ids are still listed in full, as "and 1 more" would save nothing; seven become five ids
  // "and 2 more (7 images)".
  const std::size_t shown = ids.size() > kNotedImages + 1 ? kNotedImages : ids.size();
  for (std::size_t j = 0; j < shown; ++j) {
    if (j != 0) out += ", ";
    out += std::to_string(ids[j]);
  }
  if (shown < ids.size())
    out += " and " + std::to_string(ids.size() - shown) + " more (" + std::to_string(ids.size()) + " images)";
  return out;
}

// "TypeName: message" of an exception object (lock held).
PyResult<std::string> exception_text(PyObject* exc) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__name__");
  if (name == nullptr) return err(PyError::fetch());
  PyRef name_held = PyRef::steal(name);
  // The UTF-8 buffer belongs to the string object, so `name_held` has to live until the copy into
  // `out`.
  const char* name_utf8 = PyUnicode_AsUTF8AndSize(name, nullptr);
  if (name_utf8 == nullptr) return err(PyError::fetch());
  std::string out = name_utf8;
  PyObject* text = PyObject_Str(exc);
  if (text == nullptr) return err(PyError::fetch());
  PyRef held = PyRef::steal(text);
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) return err(PyError::fetch());
  // An exception with an empty message gives the type name alone, without a colon. Appending by
  // length keeps any embedded NUL.
  if (len > 0) {
    out += ": ";
    out.append(utf8, static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace

PyError refused_updates_error(PyError first, const std::vector<std::int64_t>& first_images,
                              std::vector<std::pair<PyError, std::vector<std::int64_t>>> others) {
  PyRef exc = first.materialise();
  // `exc` stays a second reference to the exception, so the attribute can still be set on it after
  // `out` has moved through the notes.
  PyError out = PyError::materialised(PyRef(exc));
  if (!first_images.empty()) out = with_note(std::move(out), "that submit held " + images_text(first_images));
  // Collects ids without removing duplicates: first images 4, 7 and another refusal's 7, 9 give
  // `[4, 7, 7, 9]`.
  PyRef ids = new_list();
  for (std::int64_t id : first_images)
    if (auto s = list_append(ids.get(), new_int(id)); !s.ok()) return std::move(s).error();
  for (auto& [error, images] : others) {
    PyRef other = error.materialise();
    auto text = exception_text(other.get());
    if (!text.ok()) return std::move(text).error();
    std::string note = "another submit was refused too";
    if (!images.empty()) note += ", holding " + images_text(images);
    out = with_note(std::move(out), note + ": " + text.value());
    for (std::int64_t id : images)
      if (auto s = list_append(ids.get(), new_int(id)); !s.ok()) return std::move(s).error();
  }
  if (PyObject_SetAttrString(exc.get(), "refused_image_ids", ids.get()) < 0) return PyError::fetch();
  return out;
}

PyStatus run_pending() {
  // Older interpreters run the handlers in Py_MakePendingCalls too, newer
  // ones only the queued calls.
  if (PyErr_CheckSignals() != 0 || Py_MakePendingCalls() != 0) return err(PyError::fetch());
  return Unit{};
}

// Running out of looks without a report counts as success, so a slow worker delays the caller only
// briefly.
PyStatus wait_for_scheduling_report(
    const char* cls, const std::function<PyResult<std::optional<background::SchedulingReport>>()>& take) {
  for (int poll = 0; poll < kReportPolls; ++poll) {
    TOLMARK_ASSIGN_OR_RETURN(std::optional<background::SchedulingReport> r, take());
    if (r) {
      if (r->is_ok()) return Unit{};
      return warn_user(std::string(cls) + " scheduling: " + *r->error);
    }
    // Scoped to the loop body, so the lock is held again before the next `take()`.
    ReleaseLock unlocked;
    background::sleep_for(std::chrono::milliseconds(1));
  }
  return Unit{};
}

}  // namespace tolmark::ffi::bg
