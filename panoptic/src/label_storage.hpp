// Storage for the label maps a handle keeps. A handle of 100 maps of
// 640 x 480 keeps 123 MB of ids: taken from the heap a map at a time, a
// build could fault in and zero fresh pages for all of them (26,000 faults,
// more than half of the build, in a process whose heap has just been given
// back). A `LabelSlab` hands out room in 16 MiB blocks of the block cache
// instead: a kept block is already present and is not zeroed again, and the
// blocks go back to the cache when the last map in them is freed. The slabs
// of the process hold at most what the cache can keep, so that every block
// taken is kept again; past that the maps come from the heap, one by one (a
// second handle of that size, or both sides of one evaluation).
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "core/src/base/block_cache.hpp"

namespace tolmark::panoptic {

class LabelSlab {
 public:
  static constexpr std::size_t BLOCK_BYTES = std::size_t{16} << 20;

  LabelSlab() = default;
  LabelSlab(const LabelSlab&) = delete;
  LabelSlab& operator=(const LabelSlab&) = delete;
  ~LabelSlab() {
    std::size_t bytes = 0;
    for (const MappedBlock& b : blocks_) {
      bytes += b.bytes;
      give_block(b);
    }
    live_bytes().fetch_sub(bytes, std::memory_order_relaxed);
  }

  // Room for `bytes` (64-byte aligned), or null when the cache refuses (the
  // caller then takes heap memory). A request of half a block or more gets
  // a block of its own.
  void* take(std::size_t bytes) {
    bytes = (bytes + 63) & ~std::size_t{63};
    std::lock_guard<std::mutex> g(mu_);
    if (bytes >= BLOCK_BYTES / 2) {
      const MappedBlock b = new_block(bytes);
      return b.ptr;
    }
    if (current_ == nullptr || used_ + bytes > BLOCK_BYTES) {
      const MappedBlock b = new_block(BLOCK_BYTES);
      if (b.ptr == nullptr) return nullptr;
      current_ = static_cast<char*>(b.ptr);
      used_ = 0;
    }
    void* p = current_ + used_;
    used_ += bytes;
    return p;
  }

  bool owns(const void* p) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto* c = static_cast<const char*>(p);
    for (const MappedBlock& b : blocks_)
      if (c >= static_cast<const char*>(b.ptr) && c < static_cast<const char*>(b.ptr) + b.bytes) return true;
    return false;
  }

 private:
  // Block bytes of every live slab of the process.
  static std::atomic<std::size_t>& live_bytes() {
    static std::atomic<std::size_t> bytes{0};
    return bytes;
  }

  // A block within the cache's capacity, or {null}. Lock held.
  MappedBlock new_block(std::size_t bytes) {
    if (live_bytes().fetch_add(bytes, std::memory_order_relaxed) + bytes > kBlockCacheBytes) {
      live_bytes().fetch_sub(bytes, std::memory_order_relaxed);
      return {};
    }
    const MappedBlock b = take_block(bytes, false, true);
    if (b.ptr == nullptr) {
      live_bytes().fetch_sub(bytes, std::memory_order_relaxed);
      return {};
    }
    blocks_.push_back(b);
    return b;
  }

  mutable std::mutex mu_;
  std::vector<MappedBlock> blocks_;
  char* current_ = nullptr;
  std::size_t used_ = 0;
};

// An allocator over a shared slab (none: the heap), whose storage holds as
// long as any list in it; new elements are left unset (every list is
// written whole right after it is sized). Copies of a list go to the heap.
template <class T>
class SlabAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  SlabAllocator() noexcept = default;
  explicit SlabAllocator(std::shared_ptr<LabelSlab> slab) noexcept : slab_(std::move(slab)) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& o) noexcept : slab_(o.slab()) {}

  T* allocate(std::size_t n) {
    if (slab_ != nullptr)
      if (void* p = slab_->take(n * sizeof(T))) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (slab_ != nullptr && slab_->owns(p)) return;  // freed with the slab
    ::operator delete(p);
  }
  template <class U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_default_constructible_v<U>);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  SlabAllocator select_on_container_copy_construction() const noexcept { return SlabAllocator(); }

  const std::shared_ptr<LabelSlab>& slab() const noexcept { return slab_; }
  template <class U>
  bool operator==(const SlabAllocator<U>& o) const noexcept {
    return slab_ == o.slab();
  }

 private:
  std::shared_ptr<LabelSlab> slab_;
};

// A label map's ids, row-major.
using LabelIds = std::vector<std::uint32_t, SlabAllocator<std::uint32_t>>;

}  // namespace tolmark::panoptic
