// Fast non-cryptographic hashing of ids for the lookup tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tolmark {

inline std::uint64_t mix_id(std::uint64_t x) {
  // splitmix64 finaliser: consecutive ids spread over the whole table.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

struct IdHash {
  std::size_t operator()(std::int64_t id) const {
    return static_cast<std::size_t>(mix_id(static_cast<std::uint64_t>(id)));
  }
};

using IdPair = std::pair<std::int64_t, std::int64_t>;

struct IdPairHash {
  std::size_t operator()(const IdPair& p) const {
    return static_cast<std::size_t>(
        mix_id(static_cast<std::uint64_t>(p.first) * 0x9e3779b97f4a7c15ULL ^
               mix_id(static_cast<std::uint64_t>(p.second))));
  }
};

}  // namespace tolmark
