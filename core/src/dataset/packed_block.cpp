#include "core/src/dataset/packed_block.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/src/base/thread_slot.hpp"

namespace tolmark::packed {

namespace {

// 256 KiB: a block kept alive by one surviving piece costs little, and a
// load of 500,000 segm results (about 200 MB of pieces) takes a block
// 800 times, not a million heap blocks.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kHeaderBytes = 64;
// The thread holds this many references to its current block, minus those
// it hands out (a count kept without atomics); on moving on it gives back
// the ones it did not hand out, and the last piece's release then frees it.
constexpr std::size_t kReserve = kBlockBytes / 16 + 1;

struct Header {
  std::atomic<std::size_t> refs;
};

Header* header_of(const void* p) {
  return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlockBytes - 1));
}

void drop(Header* h, std::size_t n) noexcept {
  if (h->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
    h->~Header();
    std::free(h);
  }
}

struct Current {
  char* block = nullptr;
  std::size_t used = 0;
  std::size_t handed = 0;  // references handed out from the reserve
  ~Current() { retire(); }
  void retire() noexcept {
    if (block == nullptr) return;
    drop(reinterpret_cast<Header*>(block), kReserve - handed);
    block = nullptr;
  }
};

ThreadSlot<Current>& current_slot() {
  static ThreadSlot<Current> slot;
  return slot;
}

}  // namespace

void* take(std::size_t bytes) {
  if (bytes > kMaxPiece) return nullptr;
  bytes = (bytes + 15) & ~std::size_t{15};
  Current& c = current_slot().get();
  if (c.block == nullptr || kBlockBytes - c.used < bytes) {
    c.retire();
    void* b = std::aligned_alloc(kBlockBytes, kBlockBytes);
    if (b == nullptr) throw std::bad_alloc();
    ::new (b) Header{kReserve};
    c.block = static_cast<char*>(b);
    c.used = kHeaderBytes;
    c.handed = 0;
  }
  void* p = c.block + c.used;
  c.used += bytes;
  ++c.handed;
  return p;
}

void retain(const void* p) noexcept { header_of(p)->refs.fetch_add(1, std::memory_order_relaxed); }

void release(const void* p) noexcept { drop(header_of(p), 1); }

}  // namespace tolmark::packed
