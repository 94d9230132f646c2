/*
 * Computes a BLAKE3 digest from input fed in pieces of any size. Bytes fill 64-byte blocks, blocks
 * chain into 1024-byte chunks, and finished chunks are merged pairwise into a binary tree whose
 * pending left subtrees wait on a stack. A full block or chunk is compressed only once more input
 * arrives, since the last one needs different flags. Finalizing works on copies: it closes the
 * current chunk, folds the stack into it from the top and marks the last compression as the root.
 */
#include "core/src/dataset/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace tolmark {

namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kChunkLen = 1024;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes four state words with two message words, in place. The additions wrap modulo 2^32, and
// each step uses the result of the one before, so the order is part of the hash.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word output of the compression function.
void compress(const std::uint32_t cv[8], const std::uint32_t block[16], std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  std::uint32_t m[16];
  // The message is permuted between rounds, so a local copy keeps the caller's block unchanged.
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    // These four calls mix the columns of the 4x4 state; the next four mix its diagonals. Each
    // call in a group touches different words, so only the order of the two groups matters.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // No round follows the seventh, so a permutation there would have no effect.
    if (r < 6) {
      std::uint32_t t[16];
      for (int i = 0; i < 16; ++i) t[i] = m[kPerm[i]];
      std::memcpy(m, t, sizeof m);
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Assembles words from little-endian bytes by shifting, which gives the same words on any host
// byte order.
void words_from_bytes(const std::uint8_t* b, std::uint32_t w[16]) {
  for (int i = 0; i < 16; ++i) {
    w[i] = static_cast<std::uint32_t>(b[4 * i]) | static_cast<std::uint32_t>(b[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(b[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
  }
}

void compress_cv(const std::uint32_t cv[8], const std::uint32_t block[16], std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags, std::uint32_t out_cv[8]) {
  // The full output goes to a local array first, so out_cv may be the same array as cv, as
  // chunk_update relies on.
  std::uint32_t out[16];
  compress(cv, block, counter, block_len, flags, out);
  std::memcpy(out_cv, out, 8 * sizeof(std::uint32_t));
}

// A pending node: the inputs of a compression not yet run.
struct Output {
  std::uint32_t cv[8];
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    compress_cv(cv, block, counter, block_len, flags, out);
  }
};

// A parent's block is its two children's chaining values, 32 bytes each, so it is always a full 64
// bytes. The order matters: swapping left and right changes the digest.
Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8]) {
  Output o;
  std::memcpy(o.cv, kIv, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.block_len = 64;
  o.flags = kParent;
  return o;
}

}  // namespace

Blake3::Blake3() { reset_chunk(0); }

void Blake3::reset_chunk(std::uint64_t counter) {
  std::memcpy(chunk_.cv, kIv, sizeof chunk_.cv);
  chunk_.counter = counter;
  // finalize reads all 64 bytes whatever block_len says, so the unused tail must be zero.
  std::memset(chunk_.block, 0, sizeof chunk_.block);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// Appends bytes to the current chunk; the caller must keep n within the room left in it. A full
// block stays buffered until another byte comes, because only then is it known not to be the
// chunk's last block.
void Blake3::chunk_update(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (chunk_.block_len == 64) {
      std::uint32_t w[16];
      words_from_bytes(chunk_.block, w);
      const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      compress_cv(chunk_.cv, w, chunk_.counter, 64, flags, chunk_.cv);
      ++chunk_.blocks_compressed;
      std::memset(chunk_.block, 0, sizeof chunk_.block);
      chunk_.block_len = 0;
    }
    const std::size_t take = std::min<std::size_t>(64 - chunk_.block_len, n);
    std::memcpy(chunk_.block + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

// total_chunks counts the finished chunks including this one and must be at least 1, or the merge
// loop would not end. At 4, the new value merges with chunk 3, then with the subtree of chunks 1
// and 2, leaving one entry. Afterwards the stack holds one entry per set bit of the count.
void Blake3::push_cv(const std::uint32_t cv_in[8], std::uint64_t total_chunks) {
  std::uint32_t cv[8];
  std::memcpy(cv, cv_in, sizeof cv);
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    // The popped entry covers earlier input, so it is the left child. parent_output copies both
    // children, so the result can overwrite cv.
    parent_output(stack_[stack_len_], cv).chaining_value(cv);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_], cv, sizeof cv);
  ++stack_len_;
}

void Blake3::update(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    // A chunk is full at 15 compressed blocks plus 64 buffered bytes. It is closed only when more
    // input follows; an input of exactly 1024 bytes stays here so that finalize can make it the
    // root.
    if (chunk_.len() == kChunkLen) {
      std::uint32_t w[16];
      words_from_bytes(chunk_.block, w);
      std::uint32_t cv[8];
      const std::uint32_t flags =
          (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
      compress_cv(chunk_.cv, w, chunk_.counter, chunk_.block_len, flags, cv);
      const std::uint64_t total = chunk_.counter + 1;
      push_cv(cv, total);
      reset_chunk(total);
    }
    const std::size_t take = std::min(kChunkLen - chunk_.len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

std::array<std::uint8_t, 32> Blake3::finalize() const {
  Output o;
  std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
  words_from_bytes(chunk_.block, o.block);
  o.counter = chunk_.counter;
  o.block_len = chunk_.block_len;
  o.flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  // Entries nearer the top cover later and smaller subtrees, so folding starts there. With three
  // chunks, the stack holds the parent of the first two, which is joined with the third. Each node
  // stays uncompressed until another is known to sit above it, so the last can still receive the
  // root flag.
  for (std::size_t i = stack_len_; i > 0; --i) {
    std::uint32_t cv[8];
    o.chaining_value(cv);
    o = parent_output(stack_[i - 1], cv);
  }
  std::uint32_t out[16];
  // The counter can be a constant 0: parents use 0, and a chunk that is itself the root is the
  // first one.
  compress(o.cv, o.block, 0, o.block_len, o.flags | kRoot, out);
  std::array<std::uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(out[i]);
    digest[4 * i + 1] = static_cast<std::uint8_t>(out[i] >> 8);
    digest[4 * i + 2] = static_cast<std::uint8_t>(out[i] >> 16);
    digest[4 * i + 3] = static_cast<std::uint8_t>(out[i] >> 24);
  }
  return digest;
}

std::array<std::uint8_t, 32> blake3_digest(std::span<const std::uint8_t> bytes) {
  Blake3 h;
  h.update(bytes);
  return h.finalize();
}

}  // namespace tolmark
