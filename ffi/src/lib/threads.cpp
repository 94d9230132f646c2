/*
 * Turns a call's requested worker count into the count it runs with, and builds a pool of a given
 * size. The decision goes from the calling thread (a pool worker gets 0) through the explicit
 * request to the environment variable, whose text is decoded and parsed strictly, so that an
 * unusable value counts as unset. Two process-wide flags, shared by all calls, keep each notice to
 * a single issue. A count above the pool limit is not cut down when it is resolved; the pool
 * builder refuses it.
 */
#include "ffi/src/lib/threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/numpy_parity.hpp"

namespace tolmark::ffi {

namespace {

constexpr const char kPoolWord[] = "work-stealing";

// Both flags are set by an exchange before the warning is issued: of several threads arriving
// together one issues it, and a notice that fails is not tried again.
std::atomic<bool> worker_notice_issued{false};
std::atomic<bool> env_notice_issued{false};

// Decodes one UTF-8 code point at `s[i]`; false on malformed input.
bool decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  // n is the length the lead byte claims and min the smallest code point that needs that length. A
  // stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up matches no form and is
  // malformed.
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode and surrogates: 0xC0 0x80 decodes to 0,
  // below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// At most the largest pool: "every processor" of a bigger machine is all
// the pool can hold.
std::size_t online_processors() {
  // sysconf gives -1 when it cannot tell; the 0 returned for that ends as the sequential path.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? std::min(static_cast<std::size_t>(n), kMaxPoolThreads) : 0;
}

// 0 and 1 mean the sequential path.
std::size_t at_least_two(std::size_t n) { return n < 2 ? 0 : n; }

}  // namespace

std::optional<std::uint64_t> parse_num_threads_env(std::string_view raw) {
  // Split into code points, validating the whole text first.
  std::vector<std::pair<std::size_t, std::size_t>> cps;  // (offset, length)
  std::vector<char32_t> vals;
  for (std::size_t i = 0; i < raw.size();) {
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(raw, i, cp, len)) return std::nullopt;
    cps.emplace_back(i, len);
    vals.push_back(cp);
    i += len;
  }
  std::size_t lo = 0, hi = vals.size();
  while (lo < hi && is_white_space(vals[lo])) ++lo;
  while (hi > lo && is_white_space(vals[hi - 1])) --hi;
  if (lo == hi) return std::nullopt;
  // Code-point indices are turned back into byte offsets, as white space may take several bytes. "
  // +8 " leaves "+8", and then "8" once the sign is dropped.
  std::string_view t = raw.substr(cps[lo].first, cps[hi - 1].first + cps[hi - 1].second - cps[lo].first);
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of 5
    // gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

PyResult<std::optional<std::uint64_t>> num_threads_arg(const BoundArgs& args, std::size_t i) {
  static const std::string largest = std::to_string(kMaxPoolThreads);
  return count_arg(args, i, largest.c_str());
}

PyResult<std::size_t> resolve_num_threads(std::optional<std::size_t> requested) {
  // Every evaluating call passes here first with the lock held.
  TOLMARK_RETURN_IF_ERROR(sync_numpy_parity());
  if (current_worker().has_value()) {
    if (!worker_notice_issued.exchange(true)) {
      // A failed or filtered notice is dropped: the call goes on sequentially.
      TOLMARK_RETURN_IF_ERROR(dropping_exception(
          warn_user(std::string("tolmark: num_threads ignored \xe2\x80\x94 called from inside a ") + kPoolWord +
                    " worker; falling back to the sequential path to avoid oversubscription")));
    }
    return std::size_t{0};
  }
  if (requested.has_value()) {
    if (*requested == 0) return at_least_two(online_processors());
    return at_least_two(*requested);
  }
  const char* raw = std::getenv(kNumThreadsEnv);
  if (raw == nullptr) return 0;
  std::optional<std::uint64_t> parsed = parse_num_threads_env(raw);
  if (!parsed.has_value()) return 0;
  std::size_t count = *parsed == 0 ? online_processors() : static_cast<std::size_t>(*parsed);
  count = at_least_two(count);
  // A value of 1 ends here without using up the notice, so a later usable value can still be
  // announced.
  if (count == 0) return 0;
  if (!env_notice_issued.exchange(true)) {
    TOLMARK_RETURN_IF_ERROR(dropping_exception(
        warn_user("tolmark: num_threads=" + std::to_string(count) + " (from " + kNumThreadsEnv + ")")));
  }
  return count;
}

std::string main_pool_thread_name(std::size_t index) { return "tolmark-job-" + std::to_string(index); }

Result<std::unique_ptr<ThreadPool>, std::string> build_thread_pool(std::size_t n) {
  const std::string prefix =
      std::string("failed to build ") + kPoolWord + " pool of " + std::to_string(n) + " threads: ";
  if (n > kMaxPoolThreads)
    return err(prefix + "a pool holds at most " + std::to_string(kMaxPoolThreads) + " threads");
  try {
    return std::make_unique<ThreadPool>(n, &main_pool_thread_name);
  } catch (const PoolBuildError& e) {
    // The advice is added only when the pool reports that a thread could not be started.
    return err(prefix + e.what() + (e.thread_start() ? kThreadStartAdvice : ""));
  } catch (const std::exception& e) {
    return err(prefix + e.what());
  }
}

}  // namespace tolmark::ffi
