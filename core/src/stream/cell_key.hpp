// Keys of the streaming cell store: (category, area range, image) for cells
// and (category, image) for retained similarity matrices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/src/dataset/id_hash.hpp"

namespace tolmark {

struct CellKey {
  std::uint64_t k = 0, a = 0, i = 0;
  friend bool operator==(const CellKey&, const CellKey&) = default;
  friend auto operator<=>(const CellKey&, const CellKey&) = default;
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& c) const {
    return static_cast<std::size_t>(mix_id(mix_id(c.k * 0x9e3779b97f4a7c15ULL ^ c.a) ^ (c.i + 0x632be59bd9b4e019ULL)));
  }
};

struct PairKey {
  std::uint64_t k = 0, i = 0;
  friend bool operator==(const PairKey&, const PairKey&) = default;
  friend auto operator<=>(const PairKey&, const PairKey&) = default;
};

struct PairKeyHash {
  std::size_t operator()(const PairKey& p) const {
    return static_cast<std::size_t>(mix_id(p.k * 0x9e3779b97f4a7c15ULL ^ mix_id(p.i)));
  }
};

}  // namespace tolmark
