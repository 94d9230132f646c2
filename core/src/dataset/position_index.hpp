// A lookup from ids (one i64 or a pair) to the ascending positions of the
// records that carry them. Built in two passes over the records: all
// positions sit in one array grouped by key, and an open-addressing table
// maps a key to its group, so a lookup allocates nothing and building makes
// no per-key allocation. Iteration order is first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/dataset/id_hash.hpp"

namespace tolmark {

template <class Key, class Hash>
class PositionIndex {
 public:
  struct Entry {
    Key first;
    std::span<const std::uint64_t> second;
  };
  using const_iterator = const Entry*;

  PositionIndex() = default;
  PositionIndex(PositionIndex&&) noexcept = default;
  PositionIndex& operator=(PositionIndex&&) noexcept = default;
  // The entries view the position array, so copies are not made.
  PositionIndex(const PositionIndex&) = delete;
  PositionIndex& operator=(const PositionIndex&) = delete;

  // Groups positions 0..n-1 by `key_of(p)`.
  template <class KeyOf>
  static PositionIndex build(std::size_t n, KeyOf&& key_of) {
    PositionIndex ix;
    std::vector<std::uint32_t> group_of(n);
    std::vector<std::uint64_t> counts;
    // Records usually arrive grouped (result files list an image's
    // detections together): a repeat of the previous key skips the probe.
    Key last{};
    std::uint32_t last_group = 0;
    for (std::size_t p = 0; p < n; ++p) {
      const Key k = key_of(p);
      std::uint32_t g = (p > 0 && k == last) ? last_group : ix.find_slot_or_insert(k, counts);
      ++counts[g];
      group_of[p] = g;
      last = k;
      last_group = g;
    }
    std::vector<std::uint64_t> fill(counts.size());
    std::uint64_t off = 0;
    for (std::size_t g = 0; g < counts.size(); ++g) {
      fill[g] = off;
      off += counts[g];
    }
    ix.positions_.resize(n);
    for (std::size_t p = 0; p < n; ++p) ix.positions_[fill[group_of[p]]++] = p;
    const std::uint64_t* base = ix.positions_.data();
    for (std::size_t g = 0; g < counts.size(); ++g) {
      const std::uint64_t end = fill[g];
      ix.entries_[g].second = std::span<const std::uint64_t>(base + (end - counts[g]), counts[g]);
    }
    return ix;
  }

  const Entry* find(const Key& k) const {
    if (slots_.empty()) return end();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(k) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == 0) return end();
      if (s.key == k) return &entries_[s.entry - 1];
    }
  }
  // The positions of `k`, or an empty view.
  std::span<const std::uint64_t> positions(const Key& k) const {
    const Entry* e = find(k);
    return e == end() ? std::span<const std::uint64_t>() : e->second;
  }
  bool contains(const Key& k) const { return find(k) != end(); }

  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + entries_.size(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::uint32_t find_slot_or_insert(const Key& k, std::vector<std::uint64_t>& counts) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(k) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.entry == 0) {
        entries_.push_back(Entry{k, {}});
        counts.push_back(0);
        s.key = k;
        s.entry = static_cast<std::uint32_t>(entries_.size());
        return s.entry - 1;
      }
      if (s.key == k) return s.entry - 1;
    }
  }
  void grow() {
    std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(cap, Slot{});
    const std::size_t mask = cap - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t i = Hash{}(entries_[e].first) & mask;
      while (slots_[i].entry != 0) i = (i + 1) & mask;
      slots_[i] = Slot{entries_[e].first, static_cast<std::uint32_t>(e + 1)};
    }
  }

  // The key sits in the slot so a probe touches one cache line.
  struct Slot {
    Key key{};
    std::uint32_t entry = 0;  // entry index + 1; 0 = free
  };
  std::vector<std::uint64_t> positions_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

using ImagePositions = PositionIndex<std::int64_t, IdHash>;
using ImageCategoryPositions = PositionIndex<IdPair, IdPairHash>;

}  // namespace tolmark
