// Bytes that belong to someone else, held for as long as a message needs
// them: a view plus the owner and how to let it go. The background
// evaluators hold a Python bytes object this way without copying it; its
// release function queues the reference for the next holder of the
// interpreter lock, so a worker can drop it anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace tolmark::background {

class HeldBytes {
 public:
  using Release = void (*)(void*) noexcept;

  HeldBytes() = default;
  HeldBytes(std::span<const std::uint8_t> bytes, void* owner, Release release)
      : bytes_(bytes), owner_(owner), release_(release) {}
  HeldBytes(HeldBytes&& o) noexcept
      : bytes_(std::exchange(o.bytes_, {})), owner_(std::exchange(o.owner_, nullptr)), release_(o.release_) {}
  HeldBytes& operator=(HeldBytes&& o) noexcept {
    if (this != &o) {
      reset();
      bytes_ = std::exchange(o.bytes_, {});
      owner_ = std::exchange(o.owner_, nullptr);
      release_ = o.release_;
    }
    return *this;
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { reset(); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  void reset() noexcept {
    bytes_ = {};
    if (owner_ != nullptr && release_ != nullptr) release_(std::exchange(owner_, nullptr));
    owner_ = nullptr;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  void* owner_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace tolmark::background
