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

// Passing errors on. Each form evaluates its Result-valued expression once
// and, when it holds an error, returns that error from the enclosing
// function, passed first through the optional mapping (any callable or
// function name taking the error: `TOLMARK_RETURN_IF_ERROR(r, EvalError::json)`).
//
//   TOLMARK_RETURN_IF_ERROR(expr [, map]);       // the value, if any, is dropped
//   TOLMARK_ASSIGN_OR_RETURN(lhs, expr [, map]);  // lhs = the value
//
// `lhs` is a declaration (`auto x`, `const T& y`) or an assignable
// expression; ASSIGN_OR_RETURN expands to more than one statement, so a lone
// `if` or `for` body needs braces around it.
#define TOLMARK_RETURN_IF_ERROR(expr, ...)                                                         \
  do {                                                                                             \
    auto&& tolmark_status_ = (expr);                                                               \
    if (!tolmark_status_.ok())                                                                     \
      return ::tolmark::err(TOLMARK_MAPPED_ERROR_(std::move(tolmark_status_).error() __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)

#define TOLMARK_ASSIGN_OR_RETURN(lhs, expr, ...) \
  TOLMARK_ASSIGN_OR_RETURN_(TOLMARK_RESULT_NAME_(__COUNTER__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)

#define TOLMARK_ASSIGN_OR_RETURN_(tmp, lhs, expr, ...)                                             \
  auto&& tmp = (expr);                                                                             \
  if (!tmp.ok()) return ::tolmark::err(TOLMARK_MAPPED_ERROR_(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  lhs = std::move(tmp).value()

#define TOLMARK_MAPPED_ERROR_(error, ...) TOLMARK_MAPPED_ERROR_IMPL_(error __VA_OPT__(, ) __VA_ARGS__, TOLMARK_UNMAPPED_)
#define TOLMARK_MAPPED_ERROR_IMPL_(error, map, ...) map(error)
#define TOLMARK_UNMAPPED_(error) error
#define TOLMARK_RESULT_NAME_(n) TOLMARK_RESULT_NAME_JOIN_(tolmark_result_, n)
#define TOLMARK_RESULT_NAME_JOIN_(a, b) a##b

// The older form, a GNU statement expression that yields the value inside an
// expression; kept for the call sites merged in with it (new code uses the
// two standard forms above).
#define TOLMARK_TRY(expr)                                          \
  ({                                                               \
    auto&& tolmark_try_r_ = (expr);                                \
    if (!tolmark_try_r_.ok())                                      \
      return ::tolmark::err(std::move(tolmark_try_r_).error());    \
    std::move(tolmark_try_r_).value();                             \
  })
