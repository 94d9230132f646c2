// Segment id -> position tables. Ids up to DENSE_ID_LIMIT use a flat array
// (at most 1,000,001 u32 entries, 4 MB), larger ids (RGB-encoded maps reach
// 16,777,215) a hash map: a per-pixel lookup then costs an array read, not a
// hash.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/src/dataset/id_hash.hpp"

namespace tolmark::panoptic {

inline constexpr std::uint32_t DENSE_ID_LIMIT = 1'000'000;
inline constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;

class IdLookup {
 public:
  // Both sides of a pair must agree on the form, hence `dense` from outside.
  void build(std::span<const std::uint32_t> ids, std::uint32_t max_id, bool dense) {
    dense_ = dense;
    table_.clear();
    map_.clear();
    if (dense_) {
      table_.assign(std::size_t{max_id} + 1, NO_POSITION);
      for (std::size_t k = 0; k < ids.size(); ++k) table_[ids[k]] = static_cast<std::uint32_t>(k);
    } else {
      map_.reserve(ids.size() + 1);
      for (std::size_t k = 0; k < ids.size(); ++k) map_[ids[k]] = static_cast<std::uint32_t>(k);
    }
  }
  void set(std::uint32_t id, std::uint32_t pos) {
    if (dense_) {
      if (id >= table_.size()) table_.resize(std::size_t{id} + 1, NO_POSITION);
      table_[id] = pos;
    } else {
      map_[id] = pos;
    }
  }
  std::uint32_t find(std::uint32_t id) const {
    if (dense_) return id < table_.size() ? table_[id] : NO_POSITION;
    auto it = map_.find(id);
    return it == map_.end() ? NO_POSITION : it->second;
  }
  bool dense() const { return dense_; }

 private:
  bool dense_ = true;
  std::vector<std::uint32_t> table_;
  std::unordered_map<std::uint32_t, std::uint32_t, IdHash> map_;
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
