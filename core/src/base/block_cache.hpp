// Big blocks of mapped memory, kept once released and handed to the next
// request of about their size.
//
// A list of tens of megabytes built on every call pays for fresh memory on
// each first touch: one fault and one kernel zeroing a 4 KiB page. For the
// 48 MB record list of a 500,000-detection file and its lookups that is
// about 15% of the load.
// A block taken back from this cache is already present and is not zeroed
// (callers that need zeros say so), so a load repeated in one process, as an
// evaluation run every epoch does, pays that once.
//
// The cache is process-wide and bounded (`kBlockCacheBytes` in all); a block
// is reused for a request of at least half its length. Under
// AddressSanitizer a kept block is poisoned whole, and a reused one past the
// length asked for, so overruns and uses after release are still reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tolmark {

// Requests of this many bytes and more are mapped on their own; smaller
// ones are better served by the heap.
inline constexpr std::size_t kBlockMinBytes = std::size_t{2} << 20;
// The most bytes the cache keeps at once, and the most blocks.
inline constexpr std::size_t kBlockCacheBytes = std::size_t{128} << 20;
inline constexpr std::size_t kBlockCacheCount = 32;

struct MappedBlock {
  void* ptr = nullptr;
  std::size_t bytes = 0;  // the mapping's whole length, a number of pages
  bool reused = false;    // taken back from the cache (else fresh zeros)
};

// A block of at least `bytes` (>= kBlockMinBytes): a kept one when one
// fits, else a fresh zero-filled mapping; {null, 0} when the system refuses.
// A kept block holds whatever its last user wrote unless `zero` is set.
// `populate` asks for a fresh mapping's pages to be made present in one call
// (worth it when the caller writes all of it at once).
MappedBlock take_block(std::size_t bytes, bool zero, bool populate = false);
// Returns a block from `take_block`: kept for reuse, or unmapped when the
// cache is full.
void give_block(MappedBlock block);

// Releases every kept block (tests, and callers about to need the memory).
void release_kept_blocks();
// What the cache keeps now: bytes and blocks.
std::size_t kept_block_bytes();
std::size_t kept_block_count();

namespace block_detail {
// Storage for a list of `bytes` bytes aligned for `align`: big ones from the
// cache behind a header that records the mapping, small ones from the heap.
void* allocate(std::size_t bytes, std::size_t align);
void deallocate(void* p, std::size_t bytes, std::size_t align) noexcept;
// Set while the calling thread grows a list over records already built in
// its spare room (`AdoptBuiltRecords`).
inline thread_local bool adopting_built = false;
// Set while the calling thread drops records that own nothing
// (`DropPlainRecords`).
inline thread_local bool dropping_plain = false;
}  // namespace block_detail

// While alive, a `BlockAllocator` list that grows by default elements on this
// thread takes the elements in its new range as already constructed, by
// placement in the spare room of its reserved storage (`data() + size()` on).
// That lets several threads build a big list's records, first-touching their
// own pages, where `resize` alone builds them on one: 48 MB of detection
// records take 10 ms on one thread, the 8-thread load's longest serial stretch.
// Only for growth within the reserved capacity, every new element built.
class AdoptBuiltRecords {
 public:
  AdoptBuiltRecords() noexcept { block_detail::adopting_built = true; }
  ~AdoptBuiltRecords() { block_detail::adopting_built = false; }
  AdoptBuiltRecords(const AdoptBuiltRecords&) = delete;
  AdoptBuiltRecords& operator=(const AdoptBuiltRecords&) = delete;
};

// While alive (and `plain`), a `BlockAllocator` list destroyed or shrunk on
// this thread releases its elements without running their destructors: for
// records whose destructors would find nothing to free, which the caller
// vouches for. Dropping the 500,000 records of a detection file otherwise
// walks all 48 MB of them: 5 ms after an 8-thread load of 48 ms whose pool
// wrote them.
class DropPlainRecords {
 public:
  explicit DropPlainRecords(bool plain) noexcept : was_(block_detail::dropping_plain) {
    block_detail::dropping_plain = plain;
  }
  ~DropPlainRecords() { block_detail::dropping_plain = was_; }
  DropPlainRecords(const DropPlainRecords&) = delete;
  DropPlainRecords& operator=(const DropPlainRecords&) = delete;

 private:
  bool was_;
};

// The standard allocator's behaviour with big arrays taken from, and given
// back to, the block cache. Stateless: any two compare equal.
template <class T>
struct BlockAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(block_detail::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { block_detail::deallocate(p, n * sizeof(T), alignof(T)); }

  // Value-initialisation, as the standard allocator's, unless the element
  // is adopted (`AdoptBuiltRecords`).
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if (!block_detail::adopting_built) ::new (static_cast<void*>(p)) U();
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  // Destruction, as the standard allocator's, unless the records are plain
  // (`DropPlainRecords`).
  template <class U>
  void destroy(U* p) noexcept {
    if (!block_detail::dropping_plain) p->~U();
  }

  template <class U>
  bool operator==(const BlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tolmark
