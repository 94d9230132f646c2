// Vectors sized first and then written in parallel: resize(n) leaves new
// plain elements unset, so their pages are first touched by the threads
// that fill them rather than zeroed on one.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/base/block_cache.hpp"

namespace tolmark {

namespace no_init_detail {
// Plain records (aggregates with nothing to destroy, of members such as
// numbers, pairs and spans) live as soon as their storage is allocated, so
// leaving them unconstructed is sound; their default member initialisers
// are not applied either.
template <class U>
inline constexpr bool kLeftUnset =
    std::is_trivially_default_constructible_v<U> || (std::is_aggregate_v<U> && std::is_trivially_destructible_v<U>);
}  // namespace no_init_detail

template <class T, template <class> class Base = std::allocator>
struct NoInitAllocator : Base<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U, Base>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U, Base>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (!no_init_detail::kLeftUnset<U>) ::new (static_cast<void*>(p)) U();
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using NoInitVector = std::vector<T, NoInitAllocator<T>>;

// The same with big arrays from the block cache, for lists rebuilt on
// every call (a load's lookups): a reused block is neither faulted in nor
// zeroed again.
template <class T>
using BlockNoInitVector = std::vector<T, NoInitAllocator<T, BlockAllocator>>;

}  // namespace tolmark
