// An optional value kept behind a pointer: `std::optional`'s interface and
// value semantics (copies are deep) in the space of one pointer. Big lists of
// small records whose rare large members stay empty (a bbox detection has no
// segmentation or keypoints) then take half the memory to build, touch and
// free. The records of a load keep theirs packed in shared blocks
// (`emplace_packed`): no heap block of their own to take or give back.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "core/src/dataset/packed_block.hpp"

namespace tolmark {

template <class T>
class Boxed {
  static_assert(alignof(T) >= 2 && alignof(T) <= 16, "the low bit marks a packed box");

 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(const T& v) : bits_(heap(new T(v))) {}
  Boxed(T&& v) : bits_(heap(new T(std::move(v)))) {}
  Boxed(const std::optional<T>& v) : bits_(v ? heap(new T(*v)) : 0) {}
  Boxed(std::optional<T>&& v) : bits_(v ? heap(new T(std::move(*v))) : 0) {}
  Boxed(const Boxed& o) : bits_(o ? heap(new T(*o)) : 0) {}
  Boxed(Boxed&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  ~Boxed() { reset(); }

  Boxed& operator=(const Boxed& o) {
    if (this != &o) assign_from(o.get());
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept {
    if (this != &o) {
      reset();
      bits_ = std::exchange(o.bits_, 0);
    }
    return *this;
  }
  Boxed& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  Boxed& operator=(const T& v) {
    emplace(v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    emplace(std::move(v));
    return *this;
  }
  Boxed& operator=(const std::optional<T>& v) {
    assign_from(v ? &*v : nullptr);
    return *this;
  }
  Boxed& operator=(std::optional<T>&& v) {
    if (v)
      emplace(std::move(*v));
    else
      reset();
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    T* p = new T(std::forward<Args>(args)...);
    reset();
    bits_ = heap(p);
    return *p;
  }
  // The same with the value packed into this thread's current block
  // (`packed::take`), for the records of a load.
  template <class... Args>
  T& emplace_packed(Args&&... args) {
    void* m = packed::take(sizeof(T));
    if (m == nullptr) return emplace(std::forward<Args>(args)...);
    T* p;
    try {
      p = ::new (m) T(std::forward<Args>(args)...);
    } catch (...) {
      packed::release(m);
      throw;
    }
    reset();
    bits_ = reinterpret_cast<std::uintptr_t>(p) | 1;
    return *p;
  }
  void reset() noexcept {
    if (bits_ == 0) return;
    T* p = get();
    if (bits_ & 1) {
      p->~T();
      packed::release(p);
    } else {
      delete p;
    }
    bits_ = 0;
  }

  bool has_value() const noexcept { return bits_ != 0; }
  explicit operator bool() const noexcept { return bits_ != 0; }

  T& operator*() & { return *get(); }
  const T& operator*() const& { return *get(); }
  T&& operator*() && { return std::move(*get()); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

  T& value() & { return bits_ ? *get() : throw std::bad_optional_access(); }
  const T& value() const& { return bits_ ? *get() : throw std::bad_optional_access(); }

  // For the many places that hold the value as a plain optional.
  operator std::optional<T>() const& { return bits_ ? std::optional<T>(*get()) : std::nullopt; }
  operator std::optional<T>() && {
    return bits_ ? std::optional<T>(std::move(*get())) : std::nullopt;
  }

  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.bits_; }
  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.bits_ && b.bits_ ? *a == *b : !a.bits_ && !b.bits_;
  }

 private:
  static std::uintptr_t heap(T* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }
  T* get() const noexcept { return reinterpret_cast<T*>(bits_ & ~std::uintptr_t{1}); }
  void assign_from(const T* v) {
    if (v == nullptr)
      reset();
    else if (bits_)
      *get() = *v;
    else
      bits_ = heap(new T(*v));
  }

  // The value's address; the low bit set when it is packed.
  std::uintptr_t bits_ = 0;
};

}  // namespace tolmark
