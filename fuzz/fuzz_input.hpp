// What every fuzz target shares: a check that aborts with a message (so the
// fuzzer records the input), and a reader that takes fixed-size fields from
// the front of an input and zeros once it runs dry, so any byte string is a
// valid structured input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ::tolmark::fuzz::print_context(__VA_ARGS__);                             \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace tolmark::fuzz {

inline void print_context() {}
inline void print_context(std::string_view a) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(a.size()), a.data());
}
inline void print_context(std::string_view a, std::string_view b) {
  print_context(a);
  print_context(b);
}

class ByteStream {
 public:
  ByteStream(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  template <class T>
  T take() {
    T v{};
    const std::size_t k = n_ < sizeof(T) ? n_ : sizeof(T);
    std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }
  // Up to `k` bytes.
  std::span<const std::uint8_t> take_bytes(std::size_t k) {
    if (k > n_) k = n_;
    std::span<const std::uint8_t> s(p_, k);
    p_ += k;
    n_ -= k;
    return s;
  }
  // Bytes up to the next `sep` (dropped) or the end.
  std::string_view take_until(std::uint8_t sep) {
    const void* hit = n_ ? std::memchr(p_, sep, n_) : nullptr;
    const std::size_t k = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p_) : n_;
    std::string_view s(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    n_ -= k;
    if (hit) {
      ++p_;
      --n_;
    }
    return s;
  }
  std::string_view rest() {
    std::string_view s(reinterpret_cast<const char*>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }
  std::size_t remaining() const { return n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tolmark::fuzz
