// Segment id -> position tables. Ids up to DENSE_ID_LIMIT use a flat array
// (at most 1,000,001 u32 entries, 4 MB), larger ids (RGB-encoded maps reach
// 16,777,215) a hash table: a per-pixel lookup then costs an array read, not a
// hash.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace tolmark::panoptic {

inline constexpr std::uint32_t DENSE_ID_LIMIT = 1'000'000;
inline constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;

class IdLookup {
 public:
  // Both sides of a pair must agree on the form, hence `dense` from outside.
  void build(std::span<const std::uint32_t> ids, std::uint32_t max_id, bool dense) {
    dense_ = dense;
    table_.clear();
    slots_.clear();
    used_ = 0;
    if (dense_) {
      table_.assign(std::size_t{max_id} + 1, NO_POSITION);
      for (std::size_t k = 0; k < ids.size(); ++k) table_[ids[k]] = static_cast<std::uint32_t>(k);
    } else {
      // Room for one set() beyond the ids (the void row) without growing.
      rehash(ids.size() + 1);
      for (std::size_t k = 0; k < ids.size(); ++k) insert(ids[k], static_cast<std::uint32_t>(k));
    }
  }
  void set(std::uint32_t id, std::uint32_t pos) {
    if (dense_) {
      if (id >= table_.size()) table_.resize(std::size_t{id} + 1, NO_POSITION);
      table_[id] = pos;
    } else {
      if (2 * (used_ + 1) > slots_.size()) rehash(used_ + 1);
      insert(id, pos);
    }
  }
  std::uint32_t find(std::uint32_t id) const {
    if (dense_) return id < table_.size() ? table_[id] : NO_POSITION;
    for (std::size_t i = slot_of(id);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.pos == NO_POSITION) return NO_POSITION;
      if (s.id == id) return s.pos;
    }
  }
  bool dense() const { return dense_; }

 private:
  // Open addressing over a power-of-two table at most half full, ids spread
  // by a multiplicative hash; an empty slot holds position NO_POSITION
  // (positions are below it). A probe costs a multiply and a compare or
  // two, where a node-based map's division and pointer chase take a third
  // of a pair's matching time.
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t pos = NO_POSITION;
  };
  std::size_t slot_of(std::uint32_t id) const {
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void insert(std::uint32_t id, std::uint32_t pos) {
    for (std::size_t i = slot_of(id);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.pos == NO_POSITION) {
        s = Slot{id, pos};
        ++used_;
        return;
      }
      if (s.id == id) {
        s.pos = pos;
        return;
      }
    }
  }
  // A table for at least `count` entries, the present ones moved over.
  void rehash(std::size_t count) {
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(8, 2 * count));
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    used_ = 0;
    for (const Slot& s : old)
      if (s.pos != NO_POSITION) insert(s.id, s.pos);
  }

  bool dense_ = true;
  std::vector<std::uint32_t> table_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  unsigned shift_ = 61;
};

// find() with the previous pixel's answer remembered: label maps repeat the
// same id along a row, so most pixels skip the table.
class CachedLookup {
 public:
  explicit CachedLookup(const IdLookup& l) : l_(l) {}
  std::uint32_t operator()(std::uint32_t id) {
    if (id != last_id_ || !primed_) {
      last_id_ = id;
      last_pos_ = l_.find(id);
      primed_ = true;
    }
    return last_pos_;
  }

 private:
  const IdLookup& l_;
  std::uint32_t last_id_ = 0;
  std::uint32_t last_pos_ = NO_POSITION;
  bool primed_ = false;
};

}  // namespace tolmark::panoptic
