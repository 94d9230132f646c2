// Mapping of core error values to Python exceptions.
//
// Every mapped error is deferred (class, message and native attribute
// values): it is made without the lock, on any thread, and its exception
// object when it is raised.
#pragma once

#include <cstdint>
#include <string>

#include "core/src/errors/eval_error.hpp"
#include "core/src/stream/partial_error.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/py.hpp"


namespace tolmark::ffi {

// A time-out: whole seconds and nanoseconds.
struct Timeout {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// Duration notation: the largest of s, ms, µs, ns in which the integer part is
// at least 1 (ns for zero), the fraction without trailing zeros: "500ms",
// "2s", "1.25s", "0ns".
std::string format_duration(Timeout t);

// The `kind` of PartialFormatMismatch for a wire error's variant index.
std::string partial_format_kind(std::uint8_t wire_index);

// The one mapping of the core's errors: a kind of fault raises one class on
// every route (docs/architecture.md, Errors, lists them), with its
// attributes. Deferred, so it needs no lock and may run on a pool worker.
PyError eval_error_to_pyerr(EvalError error);
// The same class with `message` for the text (the error's text behind a
// prefix that names the stage, say).
PyError eval_error_to_pyerr(EvalError error, std::string message);
// The class of a fault without attributes (a dimension mismatch, an invalid
// annotation or configuration, a non-finite value; ValueError for the
// others), for the errors of other subsystems that are faults of the kind.
PyError fault_error(EvalError::Kind kind, std::string message);
// A merge error of the panoptic and semantic paths, mapped as the instance
// paths map the same refusal; the error stays with the caller.
PyError partial_error_to_pyerr(const PartialMergeError& error);
// A per-call pool that could not be built, on the routes that raise it as
// PartialFormatMismatch of kind "internal": the builder's message alone, as
// no blob is involved.
PyError pool_failure_as_partial(std::string builder_message);
// QueueFullError of a background submit.
PyError queue_full_error(std::uint64_t capacity, Timeout timeout);
// One attribute of an exception being made (lock held): false, the Python
// error set, when the assignment fails.
bool set_exception_attr(PyObject* exc, const char* name, PyRef value);

// The semantic and panoptic merges: an empty list is refused with ValueError
// `nothing_to_merge_message(function)` (the instance merge refuses it in its
// core entry, after the kind check).
PyStatus check_partials_given(const char* function, std::int64_t n);

}  // namespace tolmark::ffi
