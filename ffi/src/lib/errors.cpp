/*
 * Formats time-outs, names the kinds of partial-format errors and builds the errors for a full
 * submit queue and an empty merge. The queue error carries its class, text and plain numbers, and
 * its Python attributes are set through set_exception_attr only once the exception object exists.
 */
#include "ffi/src/lib/errors.hpp"

#include <string>
#include <utility>

namespace tolmark::ffi {

namespace {

std::string strip_fraction(std::string digits) {
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // The caller passes a nonzero fraction, so at least one digit is left.
  return digits;
}

// `whole` units plus `frac` of `frac_digits` decimal digits.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int frac_digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    // to_string drops leading zeros, so they are padded back: 1 s and 50000000 ns gives
    // "050000000", then "1.05s". The fraction must fit in frac_digits digits, or the unsigned
    // subtraction wraps.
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
  // Below one second only nanos counts: 1500000 ns splits into 1 and 500000, giving "1.5ms".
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
  // The table's order must match the wire error's variant indices; an index above 8 reads as
  // "internal".
  if (wire_index < 8) return kinds[wire_index];
  if (wire_index == 8) return std::string(ARCHIVE_FORMAT_NAME) + "_decode";
  return "internal";
}

PyStatus check_partials_given(const char* function, std::int64_t n) {
  if (n != 0) return Unit{};
  return err(value_error(nothing_to_merge_message(function)));
}

PyError queue_full_error(std::uint64_t capacity, Timeout timeout) {
  std::string message = "background submit queue full (capacity=" + std::to_string(capacity) +
                        ", timeout=" + format_duration(timeout) + ")";
  const double seconds = static_cast<double>(timeout.secs) + static_cast<double>(timeout.nanos) / 1e9;
  return PyError::deferred(&exception_class<ExcKind::QueueFullError>, std::move(message))
      .with_attributes([capacity, seconds](PyObject* exc) {
        // Evaluation stops at the first failed assignment, leaving its Python error set.
        return set_exception_attr(exc, "queue_capacity", new_uint(capacity)) &&
               set_exception_attr(exc, "timeout", new_float(seconds));
      });
}

bool set_exception_attr(PyObject* exc, const char* name, PyRef value) {
  return PyObject_SetAttrString(exc, name, value.get()) == 0;
}

}  // namespace tolmark::ffi
