#include "core/src/base/block_cache.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/src/base/asan.hpp"

namespace tolmark {

namespace {

void poison(const void* p, std::size_t n) { asan_poison(p, n); }
void unpoison(const void* p, std::size_t n) { asan_unpoison(p, n); }

std::size_t page_size() {
#if defined(__linux__)
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
#else
  return 4096;
#endif
}

// `bytes` (whole pages) of fresh zero-filled memory, or null.
void* map_fresh(std::size_t bytes, bool populate) {
#if defined(__linux__)
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#if defined(MADV_POPULATE_WRITE)
  // One call in place of a fault a page; kernels without it fault lazily.
  if (populate) (void)::madvise(p, bytes, MADV_POPULATE_WRITE);
#else
  (void)populate;
#endif
  return p;
#else
  (void)populate;
  return std::calloc(1, bytes);
#endif
}

void unmap(void* p, std::size_t bytes) {
#if defined(__linux__)
  ::munmap(p, bytes);
#else
  (void)bytes;
  std::free(p);
#endif
}

class BlockCache {
 public:
  static BlockCache& instance() {
    // Never destroyed: lists may be released after static destructors ran.
    static BlockCache* cache = [] {
      auto* c = new BlockCache();
#if defined(__linux__)
      // fork() copies the mutex as it stands: taken by a thread that does
      // not exist in the child, whose first big list would then wait for
      // good. The forking thread holds it across the fork instead, so both
      // processes go on with a whole cache (the child's copy of the kept
      // blocks is its own) and an unlocked mutex.
      pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
#endif
      return c;
    }();
    return *cache;
  }

  // The kept block that best fits `bytes` (at most twice as long), taken
  // out of the cache, or {null, 0}.
  MappedBlock take(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t have = kept_[i].bytes;
      if (have >= bytes && have / 2 <= bytes && (best == kept_.size() || have < kept_[best].bytes)) best = i;
    }
    if (best == kept_.size()) return {};
    const MappedBlock got = kept_[best];
    kept_[best] = kept_.back();
    kept_.pop_back();
    total_ -= got.bytes;
    return got;
  }

  // Keeps the block when there is room; false when the caller must unmap it.
  bool keep(MappedBlock b) {
    std::lock_guard<std::mutex> lock(mu_);
    if (b.bytes > kBlockCacheBytes - total_ || kept_.size() == kBlockCacheCount) return false;
    poison(b.ptr, b.bytes);
    kept_.push_back(b);
    total_ += b.bytes;
    return true;
  }

  std::vector<MappedBlock> take_all() {
    // The room for the next blocks is reserved before the lock is taken, so
    // that keeping never allocates under it.
    std::vector<MappedBlock> all;
    all.reserve(kBlockCacheCount);
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(kept_);
    total_ = 0;
    return all;
  }

  std::size_t bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.size();
  }

 private:
  BlockCache() { kept_.reserve(kBlockCacheCount); }
  static void lock_for_fork() { instance().mu_.lock(); }
  static void unlock_after_fork() { instance().mu_.unlock(); }
  std::mutex mu_;
  std::vector<MappedBlock> kept_;  // reserved up front: keeping never allocates
  std::size_t total_ = 0;
};

}  // namespace

MappedBlock take_block(std::size_t bytes, bool zero, bool populate) {
  const std::size_t page = page_size();
  if (bytes > std::numeric_limits<std::size_t>::max() - page) return {};
  const std::size_t len = bytes < page ? page : (bytes + page - 1) / page * page;
  MappedBlock b = BlockCache::instance().take(len);
  if (b.ptr != nullptr) {
    unpoison(b.ptr, bytes);
    poison(static_cast<char*>(b.ptr) + bytes, b.bytes - bytes);
    if (zero) std::memset(b.ptr, 0, bytes);
    b.reused = true;
    return b;
  }
  void* p = map_fresh(len, populate);
  if (p == nullptr) return {};
  poison(static_cast<char*>(p) + bytes, len - bytes);
  return MappedBlock{p, len};
}

void give_block(MappedBlock block) {
  if (block.ptr == nullptr) return;
  if (BlockCache::instance().keep(block)) return;
  unpoison(block.ptr, block.bytes);
  unmap(block.ptr, block.bytes);
}

void release_kept_blocks() {
  for (const MappedBlock& b : BlockCache::instance().take_all()) {
    unpoison(b.ptr, b.bytes);
    unmap(b.ptr, b.bytes);
  }
}

std::size_t kept_block_bytes() { return BlockCache::instance().bytes(); }
std::size_t kept_block_count() { return BlockCache::instance().count(); }

namespace block_detail {

namespace {
// The mapping's length sits in front of the list, one alignment unit (at
// least a cache line) before it.
std::size_t header_bytes(std::size_t align) { return align < 64 ? 64 : align; }
}  // namespace

void* allocate(std::size_t bytes, std::size_t align) {
  const std::size_t head = header_bytes(align);
  if (bytes < kBlockMinBytes || bytes > std::numeric_limits<std::size_t>::max() - head || head > page_size())
    return ::operator new(bytes, std::align_val_t{align});
  const MappedBlock b = take_block(bytes + head, false);
  if (b.ptr == nullptr) throw std::bad_alloc();
  std::memcpy(b.ptr, &b.bytes, sizeof b.bytes);
  // The header is not the list's: poisoned while the list lives.
  poison(b.ptr, head);
  return static_cast<char*>(b.ptr) + head;
}

void deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
  const std::size_t head = header_bytes(align);
  if (bytes < kBlockMinBytes || bytes > std::numeric_limits<std::size_t>::max() - head || head > page_size()) {
    ::operator delete(p, std::align_val_t{align});
    return;
  }
  char* base = static_cast<char*>(p) - head;
  unpoison(base, head);
  MappedBlock b{base, 0};
  std::memcpy(&b.bytes, base, sizeof b.bytes);
  give_block(b);
}

}  // namespace block_detail

}  // namespace tolmark
