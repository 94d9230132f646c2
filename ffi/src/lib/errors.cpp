#include "ffi/src/lib/errors.hpp"

#include <string>

namespace tolmark::ffi {

namespace {

// Materialises `cls(message)`.
PyResult<PyRef> make_exception(ExcKind kind, const std::string& message) {
  PyRef msg = new_str(message);
  return checked(PyObject_CallFunctionObjArgs(exception_type_object(kind), msg.get(), nullptr));
}

PyStatus set_attr(PyObject* exc, const char* name, PyRef value) {
  if (PyObject_SetAttrString(exc, name, value.get()) < 0) return err(PyError::fetch());
  return Unit{};
}

// Drops the half-built exception on failure and returns that failure instead.
#define TOLMARK_SET_OR_RETURN(expr)                     \
  do {                                                  \
    auto tolmark_set_r_ = (expr);                       \
    if (!tolmark_set_r_.ok()) return std::move(tolmark_set_r_).error(); \
  } while (0)

std::string strip_fraction(std::string digits) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// `whole` units plus `frac` of `frac_digits` decimal digits.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int frac_digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f = std::string(static_cast<std::size_t>(frac_digits) - f.size(), '0') + f;
    out += '.';
    out += strip_fraction(std::move(f));
  }
  return out + unit;
}

}  // namespace

std::string format_duration(Timeout t) {
  if (t.secs > 0) return with_fraction(t.secs, t.nanos, 9, "s");
  const std::uint64_t ns = t.nanos;
  if (ns >= 1000000) return with_fraction(ns / 1000000, ns % 1000000, 6, "ms");
  if (ns >= 1000) return with_fraction(ns / 1000, ns % 1000, 3, "\xc2\xb5s");
  return std::to_string(ns) + "ns";
}

std::string partial_format_kind(std::uint8_t wire_index) {
  static const char* const kinds[] = {
      "too_short",         "wrong_magic",     "wrong_version", "crc", "paradigm_mismatch",
      "kernel_mismatch",   "grid_mismatch",   "parity_mismatch",
  };
  if (wire_index < 8) return kinds[wire_index];
  if (wire_index == 8) return std::string(ARCHIVE_FORMAT_NAME) + "_decode";
  return "internal";
}

PyStatus set_breakdown_attr(PyObject* exc, PyRef dict) {
  return set_attr(exc, "breakdown", std::move(dict));
}

PyError set_partial_format_kind(const std::string& message, std::uint8_t wire_index) {
  auto exc = make_exception(ExcKind::PartialFormatMismatch, message);
  if (!exc.ok()) return std::move(exc).error();
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "kind", new_str(partial_format_kind(wire_index))));
  return PyError::materialised(std::move(exc).value());
}

PyError set_partial_hash_mismatch(const std::string& message, const Digest32& expected,
                                  const Digest32& actual, bool dataset_hash) {
  auto exc = make_exception(dataset_hash ? ExcKind::PartialDatasetMismatch : ExcKind::PartialParamsMismatch,
                            message);
  if (!exc.ok()) return std::move(exc).error();
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "expected", new_bytes(expected.data(), expected.size())));
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "actual", new_bytes(actual.data(), actual.size())));
  return PyError::materialised(std::move(exc).value());
}

PyError set_partial_overlap(const std::string& message, std::uint32_t rank_a, std::uint32_t rank_b,
                            std::int64_t image_id) {
  auto exc = make_exception(ExcKind::PartialPartitionOverlap, message);
  if (!exc.ok()) return std::move(exc).error();
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "rank_a", new_uint(rank_a)));
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "rank_b", new_uint(rank_b)));
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "image_id", new_int(image_id)));
  return PyError::materialised(std::move(exc).value());
}

PyError set_partial_rank_collision(const std::string& message, std::uint32_t rank_id) {
  auto exc = make_exception(ExcKind::PartialRankCollision, message);
  if (!exc.ok()) return std::move(exc).error();
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "rank_id", new_uint(rank_id)));
  return PyError::materialised(std::move(exc).value());
}

PyStatus check_partials_given(const char* function, std::int64_t n) {
  if (n != 0) return Unit{};
  return err(value_error(nothing_to_merge_message(function)));
}

PyError out_of_budget_error(std::uint64_t used_bytes, std::uint64_t budget_bytes,
                            const std::map<std::string_view, std::uint64_t>& breakdown) {
  const std::string message = "memory budget exceeded: used " + std::to_string(used_bytes) + " / budget " +
                              std::to_string(budget_bytes) + " bytes";
  auto exc = make_exception(ExcKind::OutOfBudgetError, message);
  if (!exc.ok()) return std::move(exc).error();
  PyRef dict = new_dict();
  for (const auto& [name, bytes] : breakdown) TOLMARK_SET_OR_RETURN(dict_set(dict.get(), name, new_uint(bytes)));
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "used_bytes", new_uint(used_bytes)));
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "budget_bytes", new_uint(budget_bytes)));
  TOLMARK_SET_OR_RETURN(set_breakdown_attr(exc->get(), std::move(dict)));
  return PyError::materialised(std::move(exc).value());
}

PyError partial_error_to_pyerr(const PartialMergeError& error) {
  const std::string message = error.text();
  using M = PartialMergeError;
  if (const auto* w = error.get_if<M::Wire>()) return set_partial_format_kind(message, w->error.index());
  if (const auto* h = error.get_if<M::DatasetHashMismatch>())
    return set_partial_hash_mismatch(message, h->expected, h->got, true);
  if (const auto* h = error.get_if<M::ParamsHashMismatch>())
    return set_partial_hash_mismatch(message, h->expected, h->got, false);
  if (const auto* o = error.get_if<M::PartitionOverlap>())
    return set_partial_overlap(message, o->rank_a, o->rank_b, o->image_id);
  const auto* r = error.get_if<M::RankCollision>();
  return set_partial_rank_collision(message, r->rank_id);
}

PyError queue_full_error(std::uint64_t capacity, Timeout timeout) {
  const std::string message = "background submit queue full (capacity=" + std::to_string(capacity) +
                              ", timeout=" + format_duration(timeout) + ")";
  auto exc = make_exception(ExcKind::QueueFullError, message);
  if (!exc.ok()) return std::move(exc).error();
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "queue_capacity", new_uint(capacity)));
  const double seconds = static_cast<double>(timeout.secs) + static_cast<double>(timeout.nanos) / 1e9;
  TOLMARK_SET_OR_RETURN(set_attr(exc->get(), "timeout", new_float(seconds)));
  return PyError::materialised(std::move(exc).value());
}

}  // namespace tolmark::ffi
