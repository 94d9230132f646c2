#include "core/src/evaluate/grid.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/src/base/block_cache.hpp"
#include "core/src/base/pool.hpp"

namespace tolmark {

// ---------------------------------------------------------------------------
// CellArena

void CellArena::ChunkRelease::operator()(std::byte* p) const noexcept {
  if (mapped == 0) {
    delete[] p;
    return;
  }
  give_block(MappedBlock{p, mapped});
}

CellArena::Chunk CellArena::new_chunk(std::size_t bytes) {
  if (bytes < kBlockMinBytes) return Chunk(new std::byte[bytes], ChunkRelease{});
  // A chunk is filled front to back by the thread that took it. On the
  // calling thread its pages are made present in one call; a pool's worker
  // faults them in as it writes, since that call holds the address space
  // against the faults and mappings of the other workers (on 8 threads, a
  // 500,000-box call ran in a median 106 ms against 121 ms populated).
  const MappedBlock b = take_block(bytes, false, !current_worker().has_value());
  if (b.ptr == nullptr) throw std::bad_alloc();
  return Chunk(static_cast<std::byte*>(b.ptr), ChunkRelease{b.bytes});
}

std::byte* CellArena::allocate_slow(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes > std::numeric_limits<std::size_t>::max() - 7) throw std::length_error("CellArena: block too large");
  const std::size_t need = (bytes + 7) & ~std::size_t{7};
  if (need <= left_) {
    std::byte* out = next_;
    next_ += need;
    left_ -= need;
    return out;
  }
  if (need > kMaxChunk / 4) {
    // A large block gets a chunk of its own; the current one stays open.
    chunks_.push_back(new_chunk(need));
    capacity_ += need;
    return chunks_.back().get();
  }
  // The chunk must hold the block: a block of up to kMaxChunk / 4 can be
  // larger than the next chunk while the sizes still grow (a 5 KB cell when
  // the next chunk is 4 KB), so the size doubles until it fits.
  std::size_t size = next_chunk_;
  while (size < need) size *= 2;
  chunks_.push_back(new_chunk(size));
  capacity_ += size;
  next_ = chunks_.back().get() + need;
  left_ = size - need;
  if (size < kLastHeapChunk) {
    next_chunk_ = size * 2;
  } else {
    next_chunk_ = current_worker().has_value() ? kWorkerChunk : kMaxChunk;
  }
  return chunks_.back().get();
}

void CellArena::adopt(CellArena&& other) {
  if (&other == this) return;
  if (chunks_.empty()) {
    *this = std::move(other);
  } else {
    chunks_.reserve(chunks_.size() + other.chunks_.size());
    for (auto& c : other.chunks_) chunks_.push_back(std::move(c));
    capacity_ += other.capacity_;
  }
  other.chunks_.clear();
  other.next_ = nullptr;
  other.left_ = 0;
  other.next_chunk_ = kFirstChunk;
  other.capacity_ = 0;
}

// ---------------------------------------------------------------------------
// PerImageEval

PerImageEval::PerImageEval(std::size_t t, std::size_t d, std::size_t g) {
  auto n = byte_size(t, d, g);
  if (!n) throw std::length_error("PerImageEval: cell size overflows");
  set_shape(t, d, g);
  if (*n > 0) {
    buf_ = new std::byte[*n];
    owned_ = true;
    std::memset(buf_, 0, *n);
  }
}

PerImageEval::PerImageEval(std::size_t t, std::size_t d, std::size_t g, CellArena& arena) {
  auto n = byte_size(t, d, g);
  if (!n) throw std::length_error("PerImageEval: cell size overflows");
  set_shape(t, d, g);
  if (*n > 0) buf_ = arena.allocate(*n);
}

PerImageEval::PerImageEval(const PerImageEval& o) : t_(o.t_), d_(o.d_), g_(o.g_) {
  const std::size_t n = o.heap_bytes();
  if (n > 0) {
    buf_ = new std::byte[n];
    owned_ = true;
    std::memcpy(buf_, o.buf_, n);
  }
}

PerImageEval& PerImageEval::operator=(const PerImageEval& o) {
  if (this != &o) {
    PerImageEval tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

bool operator==(const PerImageEval& a, const PerImageEval& b) {
  const std::size_t n = a.heap_bytes();
  return a.t_ == b.t_ && a.d_ == b.d_ && a.g_ == b.g_ && (n == 0 || std::memcmp(a.buf_, b.buf_, n) == 0);
}

bool operator==(const CellMeta& a, const CellMeta& b) {
  return a.dt_ids == b.dt_ids && a.gt_ids == b.gt_ids && a.dt_matches == b.dt_matches &&
         a.gt_matches == b.gt_matches && a.image_id == b.image_id && a.category_id == b.category_id &&
         std::memcmp(&a.area_lo, &b.area_lo, sizeof(double)) == 0 &&
         std::memcmp(&a.area_hi, &b.area_hi, sizeof(double)) == 0 && a.max_det == b.max_det;
}

}  // namespace tolmark
