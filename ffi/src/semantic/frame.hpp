// The frame every semantic entry point stands in: the error mapping and the
// argument conversions they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/pool.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/py.hpp"
#include "semantic/src/error.hpp"
#include "semantic/src/kernel.hpp"
#include "semantic/src/summarize.hpp"

namespace tolmark::ffi {

// The partial kind goes to the partial exceptions, a shape mismatch to
// DimensionMismatchError, a class count that cannot be held to
// InvalidConfigError and a repeated image to InvalidAnnotationError, as on
// the instance paths; every other kind to ValueError with its text.
PyError semantic_error_to_pyerr(const SemanticError& error);

// The UserWarning of the pixels left out for a value at or above
// n_classes, issued once per call when there are any (lock held): the
// strict parity skips both kinds; the corrected one refuses the predictions
// before, so only ground truths out of range are left to report.
PyStatus warn_skipped_pixels(const SkippedPixels& skipped, std::uint32_t n_classes);

// A dict, or a copy of another mapping (`mapping_arg`), borrowed; TypeError
// with the argument's note otherwise.
PyResult<PyObject*> dict_arg(const BoundArgs& b, std::size_t i);
// Absent or None gives null; otherwise as dict_arg.
PyResult<PyObject*> optional_dict_arg(const BoundArgs& b, std::size_t i);

// None, or a sequence of (str, sequence of u32) pairs.
PyResult<std::optional<std::vector<SemanticClassGroup>>> class_grouping_arg(const BoundArgs& b, std::size_t i);

// The call's worker count (`num_threads` None or an int >= 0), resolved.
PyResult<std::size_t> resolve_workers(std::optional<std::uint64_t> num_threads);

// The call's pool for 2 or more workers (null below), built with the lock
// released; ValueError with the builder's message when it cannot be built.
PyResult<std::unique_ptr<ThreadPool>> build_call_pool(std::size_t workers);

}  // namespace tolmark::ffi
