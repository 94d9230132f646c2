#include "core/src/dataset/rle_text.hpp"

#include <cstring>

namespace tolmark {

RleText::RleText(std::string_view s) {
  if (s.empty()) return;
  std::shared_ptr<char[]> block(new char[s.size()]);
  std::memcpy(block.get(), s.data(), s.size());
  data_ = block.get();
  size_ = s.size();
  owner_ = std::move(block);
}

char* TextPacker::room(std::size_t n) {
  // A text past an eighth of a chunk would waste up to that much of one.
  if (n > kChunkBytes / 8) {
    single_.reset(new char[n]);
    return single_.get();
  }
  if (cap_ - used_ < n) {
    chunk_.reset(new char[kChunkBytes]);
    cap_ = kChunkBytes;
    used_ = 0;
  }
  return chunk_.get() + used_;
}

RleText TextPacker::take(char* p, std::size_t used) {
  if (used == 0) {
    single_.reset();
    return RleText();
  }
  if (single_ && p == single_.get()) return RleText(std::move(single_), p, used);
  used_ += used;
  return RleText(chunk_, p, used);
}

RleText TextPacker::copy(std::string_view s) {
  char* p = room(s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return take(p, s.size());
}

TextPacker& thread_text_packer() {
  thread_local TextPacker packer;
  return packer;
}

}  // namespace tolmark
