// Result<T, E>: a value or an error value. Core operations return these;
// nothing in the core throws across a subsystem boundary for expected failures.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolmark {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace tolmark

// Propagates the error of a Result-valued expression; yields its value otherwise.
#define TOLMARK_TRY(expr)                                          \
  ({                                                               \
    auto&& tolmark_try_r_ = (expr);                                \
    if (!tolmark_try_r_.ok())                                      \
      return ::tolmark::err(std::move(tolmark_try_r_).error());    \
    std::move(tolmark_try_r_).value();                             \
  })
