// The text of a COCO compressed counts string, immutable and shared by
// copies. Texts read from JSON are regions of larger chunks (`TextPacker`),
// as polygons are: a segm result file of 500,000 records had cost a heap
// block for each counts string, and freeing those blocks (their unlinking
// and consolidation) was 5% of a one-thread segm evaluation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string str() const { return std::string(view()); }

  // Same bytes (another text compares through its view).
  friend bool operator==(const RleText& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Packs texts into this thread's current chunk: `room(n)` gives space for
// up to `n` bytes, `take(p, used)` keeps the first `used` of them as a text.
// Chunks are released when the last text in them goes (and the packer has
// moved on); a text too big for a share of a chunk gets a block of its own.
class TextPacker {
 public:
  char* room(std::size_t n);
  RleText take(char* p, std::size_t used);
  // A packed copy of `s`.
  RleText copy(std::string_view s);

 private:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  std::shared_ptr<char[]> chunk_;
  std::size_t used_ = 0;
  std::size_t cap_ = 0;
  // A block of its own for the text being packed (too big for a chunk).
  std::shared_ptr<char[]> single_;
};

// This thread's packer.
TextPacker& thread_text_packer();

}  // namespace tolmark
