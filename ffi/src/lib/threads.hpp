// Worker count of an evaluating call and the per-call pools of its stages.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "ffi/src/lib/args.hpp"

namespace tolmark::ffi {

inline constexpr const char kNumThreadsEnv[] = "TOLMARK_NUM_THREADS";

// The worker count of a call: 0 (sequential, no pool) or at least 2.
// `requested` is the call's `num_threads` (absent for None). 0, asked for
// or from TOLMARK_NUM_THREADS, means every online processor, at most
// kMaxPoolThreads (the largest pool the pool facility builds); a larger
// count asked for fails when its pool is built.
// Lock held: the first count taken from TOLMARK_NUM_THREADS, and the first
// call made from a pool worker, are announced once per process by a
// UserWarning (a warnings filter that makes it an error is passed over).
// It also brings the summation mode in line with the process's NumPy, so
// what reading NumPy's version raised (Ctrl-C) is its error.
PyResult<std::size_t> resolve_num_threads(std::optional<std::size_t> requested);

// The `num_threads` argument, bound at `i`: None, or a count; a negative
// one is refused with the range the user is told of, 0 (every processor)
// to kMaxPoolThreads (a larger count fails when its pool is built).
PyResult<std::optional<std::uint64_t>> num_threads_arg(const BoundArgs& args, std::size_t i);

// Reads a TOLMARK_NUM_THREADS value: white space trimmed at both ends, then an
// unsigned 64-bit decimal with an optional leading '+'. Absent on any failure
// (including text that is not valid UTF-8).
std::optional<std::uint64_t> parse_num_threads_env(std::string_view raw);

// "tolmark-job-<index>": the per-call pool's word keeps names of up to
// 1000 workers within the 15 bytes Linux keeps.
std::string main_pool_thread_name(std::size_t index);

// A pool of exactly `n` threads named by `main_pool_thread_name`, or the text
// of the failure. Counts above kMaxPoolThreads fail before any thread is
// started.
Result<std::unique_ptr<ThreadPool>, std::string> build_thread_pool(std::size_t n);

}  // namespace tolmark::ffi
