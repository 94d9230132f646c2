// An append-only list kept in fixed-size chunks: appending never moves what
// is already stored. The cell store of a streaming evaluator grows by a
// batch at a time to about a million entries for a COCO-val-sized stream; as
// one vector its regrowths would copy some 150 MB and touch as many fresh
// pages, which costs as much as evaluating the batches.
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
  // Takes the items over in order (each moved once into its chunk).
  explicit ChunkedList(std::vector<T>&& items) {
    for (T& x : items) emplace_back(std::move(x));
    items.clear();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    // Every chunk but the last holds exactly ChunkSize entries (what the
    // positional access relies on), and none ever grows past its reserve.
    if (chunks_.empty() || chunks_.back().size() == ChunkSize) {
      chunks_.emplace_back();
      chunks_.back().reserve(ChunkSize);
    }
    T& out = chunks_.back().emplace_back(std::forward<Args>(args)...);
    ++size_;
    return out;
  }

  // The entry at position `at` in append order (below size()).
  T& operator[](std::size_t at) { return chunks_[at / ChunkSize][at % ChunkSize]; }
  const T& operator[](std::size_t at) const { return chunks_[at / ChunkSize][at % ChunkSize]; }

  iterator begin() { return iterator(&chunks_, 0, 0); }
  iterator end() { return iterator(&chunks_, chunks_.size(), 0); }
  const_iterator begin() const { return const_iterator(&chunks_, 0, 0); }
  const_iterator end() const { return const_iterator(&chunks_, chunks_.size(), 0); }

  std::size_t n_chunks() const { return chunks_.size(); }

 private:
  std::vector<std::vector<T>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace tolmark
