// Mapping of core error values to Python exceptions.
//
// Deferred errors (class and message only) may be made without the lock, on
// any thread; every exception that carries attributes is materialised at once
// and needs the lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/src/stream/partial_error.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark {
struct EvalError;
}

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

// General mapping: four kinds get typed exceptions, the rest ValueError.
PyError eval_error_to_pyerr(EvalError error);
// Every kind as ValueError with its text.
PyError eval_error_to_value_error(EvalError error);
// Streaming, background and distributed paths (lock held).
PyError streaming_error_to_pyerr(EvalError error);
// A merge error as one of the five partial exceptions (lock held).
PyError partial_error_to_pyerr(const PartialMergeError& error);
// QueueFullError of a background submit (lock held).
PyError queue_full_error(std::uint64_t capacity, Timeout timeout);

// Builders shared by the partial mappers (lock held); each returns the
// materialised exception, or the error of a failed attribute assignment.
PyError set_partial_format_kind(const std::string& message, std::uint8_t wire_index);
PyError set_partial_hash_mismatch(const std::string& message, const Digest32& expected,
                                  const Digest32& actual, bool dataset_hash);
PyError set_partial_overlap(const std::string& message, std::uint32_t rank_a, std::uint32_t rank_b,
                            std::int64_t image_id);
PyError set_partial_rank_collision(const std::string& message, std::uint32_t rank_id);
// Sets `breakdown` on `exc` (the dict reference is taken over).
PyStatus set_breakdown_attr(PyObject* exc, PyRef dict);

// The semantic and panoptic merges: an empty list is refused with ValueError
// `nothing_to_merge_message(function)` (the instance merge refuses it in its
// core entry, after the kind check).
PyStatus check_partials_given(const char* function, std::int64_t n);

// OutOfBudgetError with used_bytes, budget_bytes and breakdown (lock held).
PyError out_of_budget_error(std::uint64_t used_bytes, std::uint64_t budget_bytes,
                            const std::map<std::string_view, std::uint64_t>& breakdown);

}  // namespace tolmark::ffi
