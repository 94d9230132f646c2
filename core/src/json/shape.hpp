// Object layouts learned from one record and matched against the next ones.
//
// A list of records written by one program repeats one layout: the same
// keys in the same order with the same spacing, only the number literals
// differing. An `ObjectShape` keeps the literal bytes between the values of
// one such object; matching a later object compares those bytes a word at a
// time and converts the literals between them, instead of reading every
// separator, key and value by the general rules (for a detection file that
// general reading costs about 230 ns a record).
//
// Soundness: the learned literal bytes hold the braces, brackets, keys,
// colons, commas and whitespace of a well-formed object (objects nested in
// it too), every value place is one number (or one element of a list of
// numbers) or one string, and a match accepts only literals in spellings
// the general reader converts to the same value (integers of up to 16
// digits, decimals without an exponent of up to 19 significant digits),
// followed at once by the next literal byte (whitespace, a comma, a
// bracket or a brace). A string value place (the RLE counts of segm
// results) accepts printable ASCII with no escapes but \\, \" and \/, each
// standing for the byte after its backslash: a string the general reader
// takes to those bytes. So an object that matches is one that the general
// reader reads without error, to the same key-value pairs; anything else is
// refused and left to the general reader, which then gives its own result
// and error texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolmark::json {

class ObjectShape {
 public:
  // Bounds of a learnable layout; larger objects are left to the general
  // reader.
  static constexpr std::size_t kMaxValues = 16;
  static constexpr std::size_t kMaxMembers = 16;
  static constexpr std::size_t kMaxLiteralBytes = 480;

  // How a value place is converted: an integer of at most 16 digits (the
  // value the i64 and u64 readers give), the same without a sign (what the
  // unsigned readers take: "-0" is refused), a double as the f64 reader
  // gives it, or a string (fixed by `learn`, never set).
  enum class Kind : std::uint8_t { I64, U64, F64, Str };

  // No parent: a member of the object itself.
  static constexpr std::uint8_t kTop = 0xFF;

  struct Member {
    std::string_view key;       // the key's bytes, viewing the shape's own copy
    std::uint8_t first = 0;     // index of its first value place
    std::uint8_t count = 0;     // value places: 1 for a number or string, n for a list of n,
                                // those of its members for an object
    bool list = false;          // written as a list of numbers
    bool object = false;        // written as an object (its members follow it)
    std::uint8_t parent = kTop; // the member whose object holds it
  };

  // A matched string: its bytes between the quotes, and how many escapes
  // (each two bytes standing for the second) they hold.
  struct Text {
    const char* p;
    std::uint32_t len;
    std::uint32_t escapes;
  };

  // The values of one matched object, by value place.
  struct Values {
    std::int64_t i[kMaxValues];
    double f[kMaxValues];
    Text s[kMaxValues];
  };

  // Learns the layout of the object starting at `p` (its opening brace):
  // members with plain keys (ASCII without escapes or control bytes) and
  // values that are numbers, non-empty lists of numbers, strings or
  // objects of such members. False (and no layout) for any other object, or
  // one past the bounds above. The number literals and strings are not
  // checked here: `match` does that, so a layout learned from a record with
  // an odd literal simply fails to match it. Every number value place starts
  // as `Kind::F64`.
  bool learn(const char* p, const char* end);
  bool learned() const { return n_values_ != 0; }
  void clear() { n_values_ = 0; }

  std::size_t member_count() const { return n_members_; }
  const Member& member(std::size_t k) const { return members_[k]; }
  std::size_t value_count() const { return n_values_; }
  Kind kind(std::size_t value) const { return kind_[value]; }
  // For number places only.
  void set_kind(std::size_t value, Kind k) {
    if (kind_[value] == Kind::Str) return;
    kind_[value] = k;
    if (k == Kind::U64) plain_kinds_ = false;
  }
  // The deepest nesting of the layout: 1 for numbers alone, 2 with a list
  // or an object, 3 with a list in an object.
  std::size_t depth() const { return depth_; }

  // The end of the object at `p` when it has the learned layout and every
  // value converts (filling `out` by value place); null otherwise. Reads no
  // byte at or past `end`.
  const char* match(const char* p, const char* end, Values& out) const;

  // Whether this CPU matches number-only layouts in the wide form (AVX2
  // compares, SSSE3 digit sums); both forms give the same results. A shape
  // uses it where the CPU has it, unless told not to (tests compare both).
  static bool wide_supported();
  void use_wide(bool on) { wide_ = on && wide_supported(); }

 private:
  // One literal run: its first 32 bytes as four words with the masks of
  // the bytes that belong to it (most runs fit: `, "category_id": ` is 17),
  // and where the whole run sits in `lit_`. The plain form compares the
  // first three words, the wide form all four at once.
  static constexpr std::size_t kHeadBytes = 32;
  struct Run {
    alignas(32) std::uint64_t w[4] = {};
    alignas(32) std::uint64_t m[4] = {};
    std::uint16_t at = 0;
    std::uint16_t len = 0;
  };
  // How a run's head is compared and digits are summed: in general
  // registers, or in vector ones.
  struct PlainOps;
  struct WideOps;
  bool add_run(const char* b, const char* e);
  // The members of the object at `q` (its opening brace), nested `level`
  // deep, to just past its closing brace.
  bool learn_object(const char*& q, const char* end, const char*& run_begin, std::size_t& values,
                    std::uint8_t parent, std::size_t level);
  template <class Ops>
  bool same(const char* p, const Run& run) const;
  // The bytes of a run past the `from` its head compare covered.
  bool same_tail(const char* p, const Run& run, std::size_t from) const;
  // `match` where every byte up to `reach_` from `p` may be read.
  // Strings are scanned no further than `end`; after each, the rest of the
  // match must have its whole reach before `end`.
  const char* match_unbounded(const char* p, const char* end, Values& out) const;
  // The same for a layout of numbers alone, in either form.
  template <class Ops>
  const char* match_plain(const char* p, Values& out) const;
  const char* match_plain_wide(const char* p, Values& out) const;

  static constexpr std::size_t kValueReach = 32;
  static constexpr std::size_t kMaxReach = kMaxLiteralBytes + kValueReach * kMaxValues + kHeadBytes;

  // The runs before each value place and the closing run after the last
  // (n_values_ + 1 of them), stored end to end with room for a whole last
  // word after them.
  std::array<char, kMaxLiteralBytes + 8> lit_{};
  std::array<Run, kMaxValues + 1> runs_{};
  std::array<Kind, kMaxValues> kind_{};
  std::array<Member, kMaxMembers> members_{};
  std::size_t n_values_ = 0;
  std::size_t n_members_ = 0;
  std::size_t lit_len_ = 0;
  std::size_t n_runs_ = 0;
  // The most bytes a match can look at from the object's start.
  std::size_t reach_ = 0;
  std::size_t depth_ = 0;
  bool strings_ = false;
  // Every value place is an I64 or F64 number (a box record's layout).
  bool plain_kinds_ = true;
  bool wide_ = wide_supported();
};

}  // namespace tolmark::json
