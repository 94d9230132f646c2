/*
 * Converts and checks the arguments the analysis functions share, before a payload is parsed. The
 * converters test the Python type first and extract the value second, and a type failure carries a
 * note naming the parameter. The value checks return a status, so the caller's order of calls
 * decides which error is reported.
 */
#include "ffi/src/analysis/frame.hpp"

#include <cmath>

#include "core/src/base/text.hpp"
#include "core/src/lrp/tau_search.hpp"
#include "ffi/src/instance/frame.hpp"
#include "ffi/src/lib/cast.hpp"

namespace tolmark::ffi::analysis {

namespace {

// None gets its own wording: for a str parameter the message starts "'None' is not an instance of
// 'str'", and the hint follows.
PyError not_instance(const BoundArgs& b, std::size_t i, const char* target, const std::string& hint = {}) {
  PyObject* obj = b[i];
  std::string msg = (obj == Py_None ? std::string("'None' is not an instance of '") + target + "'"
                                    : not_instance_message(obj, target)) +
                    hint;
  return with_note(type_error(std::move(msg)), arg_note(b.name(i)));
}

}  // namespace

PyResult<BytesView> bytes_arg(const BoundArgs& b, std::size_t i) {
  // This test comes first so that its more specific message wins over the general one for bytes.
  if (auto e = dataset_slip(b, i, "' object is not an instance of 'bytes'")) return err(std::move(*e));
  if (!PyBytes_Check(b[i])) return err(not_instance(b, i, "bytes", bytes_slip_hint(b[i])));
  return extract<BytesView>(b[i], b.name(i));
}

PyResult<std::string> str_arg(const BoundArgs& b, std::size_t i) {
  if (!PyUnicode_Check(b[i])) return err(not_instance(b, i, "str", argument_type_hint(b.name(i))));
  return extract<std::string>(b[i], b.name(i));
}

PyResult<bool> bool_arg(const BoundArgs& b, std::size_t i) {
  PyObject* obj = b[i];
  // The two singletons settle a plain bool by identity; other objects go through is_bool_value.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  TOLMARK_ASSIGN_OR_RETURN(const bool is_bool, is_bool_value(obj));
  if (is_bool) {
    const int t = PyObject_IsTrue(obj);
    // PyObject_IsTrue returns -1 when the object's own truth test raises, and that exception is
    // passed on with the parameter's note.
    if (t < 0) return err(with_note(PyError::fetch(), arg_note(b.name(i))));
    return t == 1;
  }
  return err(not_instance(b, i, "bool", "; pass True or False"));
}

PyResult<similarity::SigmaTable> sigmas_arg(const BoundArgs& b, std::size_t i) {
  TOLMARK_ASSIGN_OR_RETURN(PyObject* dict, extract_sigmas_arg(b, i));
  auto table = sigma_table_from_dict(dict);
  if (!table.ok()) return err(with_note(std::move(table).error(), arg_note(b.name(i))));
  return std::move(table).value();
}

PyResult<Head> head_args(const BoundArgs& b) {
  Head h;
  TOLMARK_ASSIGN_OR_RETURN(h.gt, bytes_arg(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(h.dt, bytes_arg(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(h.parity_text, str_arg(b, 2));
  return h;
}

PyStatus check_unit_threshold(const char* name, double value, bool zero_allowed) {
  // With zero_allowed false, 0.0 is refused and 0.001 passes; 1.0 passes either way.
  const bool low_ok = zero_allowed ? value >= 0.0 : value > 0.0;
  if (std::isfinite(value) && low_ok && value <= 1.0) return Unit{};
  return err(PyError::deferred(&exception_class<ExcKind::InvalidConfigError>,
                               std::string(name) + " must be a finite float in " + (zero_allowed ? "[" : "(") +
                                   "0, 1], got " + format_f64(value)));
}

PyStatus check_lrp_thresholds(double tp_threshold, std::span<const double> tau_grid) {
  // This returns before tp_threshold is looked at, so with an empty grid neither value is judged
  // here.
  if (tau_grid.empty()) return Unit{};
  LrpConfig config;
  config.tau_grid = tau_grid;
  config.tp_threshold = tp_threshold;
  auto checked = validate_tp_threshold(config);
  if (!checked.ok()) return err(eval_error_to_pyerr(std::move(checked).error()));
  return Unit{};
}

PyResult<ParityMode> check_kind_and_parity(KernelKind kind, double dilation_ratio, const std::string& parity) {
  // The ratio is ignored for other kernels, so their callers can pass a placeholder.
  if (kind == KernelKind::Boundary) TOLMARK_RETURN_IF_ERROR(check_dilation_ratio(dilation_ratio));
  return parse_parity_mode(parity);
}

}  // namespace tolmark::ffi::analysis
