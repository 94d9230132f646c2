// Small immutable pieces of loaded records (a detection's segmentation box,
// its counts text) packed into this thread's current block instead of a
// heap block each. A block is aligned to its size, so a piece finds its
// block's count from its own address; the count holds one reference per
// live piece, and the block is freed with the last of them once the thread
// has moved on to another block. With a heap block each, loading 500,000
// segm results costs a million mallocs, and dropping them a million frees
// (with their unlinking and consolidation): 8% of a one-thread segm
// evaluation.
#pragma once

#include <cstddef>

namespace tolmark::packed {

// Room for `bytes` (rounded up to 16) in this thread's current block,
// holding one reference to it. Pieces past `kMaxPiece` bytes are refused
// (null): the caller takes a heap block for them.
void* take(std::size_t bytes);
// Another reference to the block of the piece at `p`.
void retain(const void* p) noexcept;
// Drops a reference taken by `take` or `retain` (the piece's destructor,
// if any, already run).
void release(const void* p) noexcept;

inline constexpr std::size_t kMaxPiece = std::size_t{16} << 10;

}  // namespace tolmark::packed
