// What the ground-truth caches (segm and boundary) share about interruptible
// calls: each entry records the call that derived it, and a call reported
// stopped (cancel.hpp) takes its entries back out, so that it leaves the
// cache as it found it.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/src/base/cancel.hpp"

namespace tolmark::similarity {

// Notes `call` as inserting into `entries` (the cache's write lock `mu`
// held), once per stretch of inserts: `noted_call` is the last call noted.
// Call 0, outside any interruptible call, is never taken back. The cache
// must outlive the call.
template <class Entry>
void note_inserting_call(std::shared_mutex& mu, std::unordered_map<std::uint64_t, Entry>& entries,
                         std::uint64_t& noted_call, std::uint64_t call) {
  if (call == 0 || call == noted_call) return;
  noted_call = call;
  at_call_end([&mu, &entries, &noted_call, call](bool stopped) {
    if (!stopped) return;
    std::unique_lock lock(mu);
    std::erase_if(entries, [&](const auto& e) { return e.second.call == call; });
    if (noted_call == call) noted_call = 0;
  });
}

}  // namespace tolmark::similarity
