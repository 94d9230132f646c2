// The text of a COCO compressed counts string, immutable and shared by
// copies. Texts read from JSON are packed into shared blocks
// (`TextPacker`, `packed::take`), as polygons are packed into chunks: with a
// heap block for each counts string of a segm result file of 500,000
// records, freeing those blocks (their unlinking and consolidation) is 5%
// of a one-thread segm evaluation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/dataset/packed_block.hpp"

namespace tolmark {

class RleText {
 public:
  RleText() = default;
  // A copy in a block of its own (hand-built records, Python ingest).
  RleText(std::string_view s);  // NOLINT: implicit on purpose
  RleText(const std::string& s) : RleText(std::string_view(s)) {}  // NOLINT
  RleText(const char* s) : RleText(std::string_view(s)) {}         // NOLINT
  // `size` bytes at `data`, inside a block that `owner` keeps alive.
  RleText(std::shared_ptr<const void> owner, const char* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // `size` (> 0) bytes at `data`, a piece from `packed::take` whose
  // reference the text takes over.
  static RleText adopt_packed(const char* data, std::size_t size) {
    RleText t;
    t.data_ = data;
    t.size_ = size;
    return t;
  }

  RleText(const RleText& o) : owner_(o.owner_), data_(o.data_), size_(o.size_) {
    if (packed()) packed::retain(data_);
  }
  RleText(RleText&& o) noexcept
      : owner_(std::move(o.owner_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  RleText& operator=(const RleText& o) {
    if (this != &o) *this = RleText(o);
    return *this;
  }
  RleText& operator=(RleText&& o) noexcept {
    if (this != &o) {
      drop();
      owner_ = std::move(o.owner_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~RleText() { drop(); }

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string str() const { return std::string(view()); }

  // Same bytes (another text compares through its view).
  friend bool operator==(const RleText& a, std::string_view b) { return a.view() == b; }

 private:
  // A packed piece: bytes without an owner.
  bool packed() const { return data_ != nullptr && !owner_; }
  void drop() noexcept {
    if (packed()) packed::release(data_);
  }

  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Packs texts: `room(n)` gives space for `n` bytes, `take(p, n)` makes the
// text of them once written. Texts past a packed piece's bound get a block
// of their own.
class TextPacker {
 public:
  char* room(std::size_t n);
  RleText take(char* p, std::size_t n);
  // A packed copy of `s`.
  RleText copy(std::string_view s);

 private:
  // The block of its own of the text being packed.
  std::shared_ptr<char[]> single_;
};

// This thread's packer.
TextPacker& thread_text_packer();

}  // namespace tolmark
