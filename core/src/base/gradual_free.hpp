// Freeing a long list of records whose members are small heap blocks.
//
// glibc keeps freed blocks of up to 128 bytes on its fast lists, unmerged,
// until a later request of a kilobyte or more, or a free of 64 KiB or more,
// merges them all at once: after the frees of a million records' small
// vectors that one call takes a third of a second, wherever it falls (a
// destructor, an unwinding stop). Emptied a piece at a time, with such a
// request after each piece, the merging is spread over the frees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace tolmark {

// Frees the allocator's fast lists: a request just past the sizes the
// per-thread cache serves merges them (glibc; a no-op's cost elsewhere).
inline void merge_freed_blocks() noexcept {
  void* volatile p = std::malloc(4096);
  std::free(p);
}

// v.clear() and its storage freed, 4,096 elements at a time from the end.
template <class T, class A>
void free_gradually(std::vector<T, A>& v) noexcept {
  constexpr std::size_t kPiece = 4096;
  if (v.size() <= kPiece) {
    std::vector<T, A>().swap(v);
    return;
  }
  while (!v.empty()) {
    v.erase(v.end() - static_cast<std::ptrdiff_t>(std::min(v.size(), kPiece)), v.end());
    merge_freed_blocks();
  }
  std::vector<T, A>().swap(v);
}

}  // namespace tolmark
