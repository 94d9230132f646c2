/*
 * Stores text bytes either in a heap block held through an owner or in a packed piece without one,
 * the difference that decides how RleText later releases them.
 */
#include "core/src/dataset/rle_text.hpp"

#include <cstring>

#include "core/src/base/thread_slot.hpp"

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
  if (n == 0) return nullptr;
  if (void* p = packed::take(n)) return static_cast<char*>(p);
  single_.reset(new char[n]);
  return single_.get();
}

RleText TextPacker::take(char* p, std::size_t n) {
  if (n == 0) return RleText();
  // The pointer shows which kind of space room() gave; moving single_ out leaves it null, ready
  // for the next text.
  if (single_ && p == single_.get()) return RleText(std::move(single_), p, n);
  return RleText::adopt_packed(p, n);
}

RleText TextPacker::copy(std::string_view s) {
  char* p = room(s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return take(p, s.size());
}

TextPacker& thread_text_packer() {
  static ThreadSlot<TextPacker> slot;
  return slot.get();
}

}  // namespace tolmark
