// BLAKE3 (unkeyed hash mode, 32-byte output): a portable implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolmark {

class Blake3 {
 public:
  Blake3();
  void update(const void* data, std::size_t len);
  void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the hasher may keep being fed.
  std::array<std::uint8_t, 32> finalize() const;

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t block[64];
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::size_t len() const { return 64u * blocks_compressed + block_len; }
  };
  void reset_chunk(std::uint64_t counter);
  void chunk_update(const std::uint8_t* p, std::size_t n);
  void push_cv(const std::uint32_t cv[8], std::uint64_t total_chunks);

  ChunkState chunk_;
  std::uint32_t stack_[54][8];
  std::size_t stack_len_ = 0;
};

std::array<std::uint8_t, 32> blake3_digest(std::span<const std::uint8_t> bytes);

}  // namespace tolmark
