// The aligned archive behind partial blobs: a little-endian byte layout in
// which a record is written after everything its vectors and strings point
// to, vectors and long strings are reached through i32 offsets relative to
// the field that holds them, and every gap is zero. Positions are relative to
// the start of the archive, so alignment is a property of positions and the
// bytes can be read from any address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/base/cancel.hpp"

namespace tolmark::archive {

// Strings of this many bytes or more cannot be archived.
inline constexpr std::uint64_t STRING_LIMIT = std::uint64_t{1} << 30;

class Writer {
 public:
  std::size_t pos() const { return buf_.size(); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  void align(std::size_t a) {
    while (buf_.size() % a) buf_.push_back(0);
  }
  // Zero bytes at the end; returns their position.
  std::size_t reserve(std::size_t n) {
    const std::size_t at = buf_.size();
    buf_.resize(at + n, 0);
    return at;
  }
  // A long run is copied 8 MiB at a time, with a look at a stop between
  // pieces: the counts of a semantic partial of 4,000 classes are 128 MB.
  void bytes(const void* p, std::size_t n) {
    if (n == 0) return;
    constexpr std::size_t kPiece = std::size_t{8} << 20;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (n > kPiece) buf_.reserve(buf_.size() + n);
    for_each_piece(n, kPiece, [&](std::size_t at, std::size_t k) { buf_.insert(buf_.end(), b + at, b + at + k); });
  }
  // Aligns, then writes the elements; returns where they start (also for an
  // empty list, which writes nothing past the alignment).
  template <class T>
  std::size_t array(std::span<const T> v, std::size_t alignment = alignof(T)) {
    static_assert(std::is_trivially_copyable_v<T>);
    align(alignment);
    const std::size_t at = pos();
    bytes(v.data(), v.size() * sizeof(T));
    return at;
  }

  template <class T>
  void put(std::size_t at, T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(buf_.data() + at, &v, sizeof v);
  }
  // A vector field at `field`: the offset to `target` and the count.
  void put_vec(std::size_t field, std::size_t target, std::size_t count) {
    put_offset(field, target);
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      fail("vector of " + std::to_string(count) + " elements exceeds 4294967295, the most a partial can count");
      return;
    }
    put<std::uint32_t>(field + 4, static_cast<std::uint32_t>(count));
  }
  // The i32 at `field` holds target − base (base defaults to the field).
  void put_offset(std::size_t field, std::size_t target) { put_offset(field, target, field); }
  void put_offset(std::size_t field, std::size_t target, std::size_t base) {
    const std::int64_t rel = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(base);
    if (rel < std::numeric_limits<std::int32_t>::min() ||
        rel > std::numeric_limits<std::int32_t>::max()) {
      fail("relative offset " + std::to_string(rel) + " does not fit in i32");
      return;
    }
    put<std::int32_t>(field, static_cast<std::int32_t>(rel));
  }

  // Out-of-line bytes of a string longer than 8 bytes (written unaligned);
  // returns their position, or 0 for a string kept in place.
  std::size_t string_bytes(std::string_view s) {
    if (s.size() <= 8) return 0;
    if (s.size() >= STRING_LIMIT) {
      fail("string of " + std::to_string(s.size()) + " bytes is too long to archive");
      return 0;
    }
    const std::size_t at = pos();
    bytes(s.data(), s.size());
    return at;
  }
  // The 8-byte string field at `field`; `target` is what string_bytes gave.
  void put_string(std::size_t field, std::string_view s, std::size_t target) {
    if (s.size() <= 8) {
      std::memset(buf_.data() + field, 0xFF, 8);
      if (!s.empty()) std::memcpy(buf_.data() + field, s.data(), s.size());
      return;
    }
    if (s.size() >= STRING_LIMIT) {
      fail("string of " + std::to_string(s.size()) + " bytes is too long to archive");
      return;
    }
    const auto len = static_cast<std::uint32_t>(s.size());
    put<std::uint32_t>(field, (len & 63u) | 0x80u | ((len >> 6) << 8));
    // The offset counts from the start of the string field.
    put_offset(field + 4, target, field);
  }

  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
  std::string error_;
};

// A checked view of an archive. Every accessor validates bounds, alignment
// and tags before it reads; the first violation is kept and later calls
// return zero values, so a decoder checks ok() at its milestones. The sum of
// the bytes that vectors and strings claim may not exceed the archive's size:
// a well-formed archive never lets two of them share bytes, and the limit
// keeps a hostile archive from making the decoder allocate beyond its input.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : buf_(bytes) {}

  std::size_t size() const { return buf_.size(); }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  // A record of `size` bytes at `at` must lie inside and be aligned.
  bool record(std::size_t at, std::size_t size, std::size_t alignment, const char* what) {
    if (!ok()) return false;
    if (at > buf_.size() || size > buf_.size() - at) {
      fail(std::string(what) + " at " + std::to_string(at) + " (" + std::to_string(size) +
           " bytes) lies outside the " + std::to_string(buf_.size()) + "-byte archive");
      return false;
    }
    if (at % alignment) {
      fail(std::string(what) + " at " + std::to_string(at) + " is not aligned to " +
           std::to_string(alignment));
      return false;
    }
    return true;
  }

  // Reads inside a record already checked by record().
  template <class T>
  T get(std::size_t at) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (at <= buf_.size() && sizeof(T) <= buf_.size() - at) std::memcpy(&v, buf_.data() + at, sizeof v);
    return v;
  }

  // A 0/1 tag byte.
  bool tag(std::size_t at, const char* what) {
    const auto t = get<std::uint8_t>(at);
    if (t > 1) {
      fail(std::string("invalid ") + what + " tag " + std::to_string(t) + " at " +
           std::to_string(at));
      return false;
    }
    return t == 1;
  }
  // A small enumeration byte below `n`.
  std::uint8_t discriminant(std::size_t at, std::uint8_t n, const char* what) {
    const auto t = get<std::uint8_t>(at);
    if (t >= n) {
      fail(std::string("invalid ") + what + " " + std::to_string(t) + " at " +
           std::to_string(at));
      return 0;
    }
    return t;
  }

  struct Span {
    std::size_t start = 0;
    std::uint32_t count = 0;
  };
  // The vector field at `field` (inside a checked record): its elements of
  // `elem_size` bytes must lie inside and be aligned to `alignment`.
  Span vec(std::size_t field, std::size_t elem_size, std::size_t alignment, const char* what) {
    if (!ok()) return {};
    const std::int64_t rel = get<std::int32_t>(field);
    const std::uint32_t count = get<std::uint32_t>(field + 4);
    const std::int64_t start = static_cast<std::int64_t>(field) + rel;
    const std::uint64_t n_bytes = std::uint64_t{count} * elem_size;
    if (start < 0 || static_cast<std::uint64_t>(start) > buf_.size() ||
        n_bytes > buf_.size() - static_cast<std::uint64_t>(start)) {
      fail(std::string(what) + ": " + std::to_string(count) + " elements at offset " +
           std::to_string(start) + " lie outside the " + std::to_string(buf_.size()) +
           "-byte archive");
      return {};
    }
    if (count != 0 && static_cast<std::uint64_t>(start) % alignment) {
      fail(std::string(what) + ": elements at " + std::to_string(start) +
           " are not aligned to " + std::to_string(alignment));
      return {};
    }
    if (!claim(n_bytes, what)) return {};
    return Span{static_cast<std::size_t>(start), count};
  }

  // The first byte of a span returned by vec() (its elements may be
  // unaligned in memory: read them with memcpy).
  const std::uint8_t* bytes_at(const Span& s) const { return buf_.data() + s.start; }

  template <class T>
  std::vector<T> copy(const Span& s) const {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<T> out(s.count);
    if (s.count) std::memcpy(out.data(), buf_.data() + s.start, std::size_t{s.count} * sizeof(T));
    return out;
  }
  template <class T>
  std::vector<T> vec_copy(std::size_t field, const char* what) {
    const Span s = vec(field, sizeof(T), alignof(T), what);
    if (!ok()) return {};
    return copy<T>(s);
  }

  // The 8-byte string field at `field`; the text must be valid UTF-8.
  std::string str(std::size_t field, const char* what);

 private:
  bool claim(std::uint64_t n, const char* what) {
    if (n > buf_.size() - claimed_) {
      fail(std::string(what) + ": the archive's vectors and strings claim more bytes than it holds");
      return false;
    }
    claimed_ += n;
    return true;
  }

  std::span<const std::uint8_t> buf_;
  std::string error_;
  std::uint64_t claimed_ = 0;
};

bool valid_utf8(std::span<const std::uint8_t> s);

}  // namespace tolmark::archive
