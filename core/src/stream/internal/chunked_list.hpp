// An append-only list kept in fixed-size chunks: appending never moves what
// is already stored. The cell store of a streaming evaluator grows by a
// batch at a time to about a million entries for a COCO-val-sized stream; as
// one vector its regrowths copied some 150 MB and touched as many fresh
// pages, which cost as much as evaluating the batches.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace tolmark {

template <class T, std::size_t ChunkSize = 16384>
class ChunkedList {
  static_assert(ChunkSize > 0);

 public:
  using value_type = T;
  using size_type = std::size_t;

  template <bool Const>
  class Iter {
    using Chunks = std::conditional_t<Const, const std::vector<std::vector<T>>, std::vector<std::vector<T>>>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;

    Iter() = default;
    Iter(Chunks* chunks, std::size_t chunk, std::size_t at) : chunks_(chunks), chunk_(chunk), at_(at) { settle(); }
    reference operator*() const { return (*chunks_)[chunk_][at_]; }
    pointer operator->() const { return &(*chunks_)[chunk_][at_]; }
    Iter& operator++() {
      ++at_;
      settle();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& x, const Iter& y) { return x.chunk_ == y.chunk_ && x.at_ == y.at_; }

   private:
    // Steps over the end of a chunk (and over empty chunks) to the next one.
    void settle() {
      while (chunks_ != nullptr && chunk_ < chunks_->size() && at_ >= (*chunks_)[chunk_].size()) {
        ++chunk_;
        at_ = 0;
      }
    }
    Chunks* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ChunkedList() = default;
  // Adopts `items` as its first chunk, without moving them.
  explicit ChunkedList(std::vector<T>&& items) {
    if (!items.empty()) {
      size_ = items.size();
      chunks_.push_back(std::move(items));
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    // A chunk is only appended to below its capacity, so nothing moves.
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back();
      chunks_.back().reserve(ChunkSize);
    }
    T& out = chunks_.back().emplace_back(std::forward<Args>(args)...);
    ++size_;
    return out;
  }

  iterator begin() { return iterator(&chunks_, 0, 0); }
  iterator end() { return iterator(&chunks_, chunks_.size(), 0); }
  const_iterator begin() const { return const_iterator(&chunks_, 0, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size(), 0); }

  // The chunks in order, for callers that split the list into pieces.
  const std::vector<std::vector<T>>& chunks() const { return chunks_; }

 private:
  std::vector<std::vector<T>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace tolmark
