/*
 * Compile-time checks pin which element types are left unset; the test then grows vectors and
 * reads back default initialisers, fill values and pushed values.
 */
#include "core/src/base/no_init.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace tolmark {
namespace {

// std::pair's default constructor is not trivial, so this type counts as left unset only through
// the aggregate half of kLeftUnset.
struct Plain {
  std::pair<std::int64_t, std::int64_t> key;
  std::span<const std::uint64_t> positions;
};
struct Owning {
  std::string name = "set";
  int n = 7;
};

static_assert(no_init_detail::kLeftUnset<double>);
static_assert(no_init_detail::kLeftUnset<Plain>);
static_assert(!no_init_detail::kLeftUnset<Owning>);
static_assert(!no_init_detail::kLeftUnset<std::string>);

// Records that own something are still constructed; values given to
// resize or push_back are kept.
TEST(NoInitVector, ConstructsWhatNeedsIt) {
  NoInitVector<Owning> owning;
  owning.resize(3);
  for (const Owning& o : owning) {
    EXPECT_EQ(o.name, "set");
    EXPECT_EQ(o.n, 7);
  }
  NoInitVector<int> filled(4, 9);
  filled.push_back(1);
  EXPECT_EQ(filled.size(), 5u);
  EXPECT_EQ(filled[0], 9);
  EXPECT_EQ(filled[4], 1);
  // Both elements start unset, so plain[1] is assigned before it is read.
  NoInitVector<Plain> plain(2);
  plain[1] = Plain{{1, 2}, {}};
  EXPECT_EQ(plain[1].key.second, 2);
}

}  // namespace
}  // namespace tolmark
