// Errors of the partial-blob frame and of merging partial blobs. They are
// shared by the instance, panoptic and semantic paradigms; the variant order
// is part of the contract with the Python layer (it selects the `kind` string
// of PartialFormatMismatch and the exception class of a merge failure).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolmark {

using Digest32 = std::array<std::uint8_t, 32>;
using ShapeFingerprint = std::array<std::uint32_t, 4>;

// Name of our aligned archive format: it begins the ArchiveDecode messages
// ("aligned archive validation failed: …", "its body does not decode: …")
// and its kind string is "aligned_decode".
inline constexpr std::string_view ARCHIVE_FORMAT_NAME = "aligned";

// "partial params_hash mismatch: expected [..], got [..]", or with `detail`
// "partial params_hash mismatch: {detail} (expected [..], got [..])".
std::string params_mismatch_text(const Digest32& expected, const Digest32& got, std::string_view detail);
// The same for the dataset hash: "partial dataset_hash mismatch: ...".
std::string dataset_mismatch_text(const Digest32& expected, const Digest32& got, std::string_view detail);

// The refusal of a merge given no partials: a summary of nothing would read
// as a result. "{function} got no partials: there is nothing to merge; pass
// the blob of every rank".
std::string nothing_to_merge_message(std::string_view function);

struct PartialWireError {
  struct TooShort {
    std::uint64_t observed;
    std::uint64_t minimum;
    friend bool operator==(const TooShort&, const TooShort&) = default;
  };
  struct WrongMagic {
    std::array<std::uint8_t, 4> got;
    friend bool operator==(const WrongMagic&, const WrongMagic&) = default;
  };
  struct WrongVersion {
    std::uint8_t expected;
    std::uint8_t got;
    friend bool operator==(const WrongVersion&, const WrongVersion&) = default;
  };
  struct Crc {
    friend bool operator==(const Crc&, const Crc&) = default;
  };
  struct ParadigmMismatch {
    std::uint8_t expected;
    std::uint8_t got;
    friend bool operator==(const ParadigmMismatch&, const ParadigmMismatch&) = default;
  };
  struct KernelMismatch {
    std::uint32_t expected;
    std::uint32_t got;
    // The paradigm of the merge: an instance kernel is named by its iou_type.
    std::uint8_t paradigm = 0;
    friend bool operator==(const KernelMismatch&, const KernelMismatch&) = default;
  };
  // `text` is "expected [..], got [..]"; see shape_mismatch().
  struct ShapeFingerprintMismatch {
    std::string text;
    friend bool operator==(const ShapeFingerprintMismatch&,
                           const ShapeFingerprintMismatch&) = default;
  };
  struct ParityMismatch {
    std::uint8_t expected;
    std::uint8_t got;
    friend bool operator==(const ParityMismatch&, const ParityMismatch&) = default;
  };
  struct ArchiveDecode {
    std::string text;
    friend bool operator==(const ArchiveDecode&, const ArchiveDecode&) = default;
  };
  struct Internal {
    std::string text;
    friend bool operator==(const Internal&, const Internal&) = default;
  };

  enum class Kind : std::uint8_t {
    TooShort = 0,
    WrongMagic = 1,
    WrongVersion = 2,
    Crc = 3,
    ParadigmMismatch = 4,
    KernelMismatch = 5,
    ShapeFingerprintMismatch = 6,
    ParityMismatch = 7,
    ArchiveDecode = 8,
    Internal = 9,
  };

  using Variant = std::variant<TooShort, WrongMagic, WrongVersion, Crc, ParadigmMismatch,
                               KernelMismatch, ShapeFingerprintMismatch, ParityMismatch,
                               ArchiveDecode, Internal>;
  Variant v;

  PartialWireError() : v(Crc{}) {}
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  PartialWireError(T&& alt) : v(std::forward<T>(alt)) {}

  // The fingerprint mismatch with its text built from both fingerprints
  // (the merge's first).
  static PartialWireError shape_mismatch(const ShapeFingerprint& expected,
                                         const ShapeFingerprint& got);

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // The variant index, 0 to 9.
  std::uint8_t index() const { return static_cast<std::uint8_t>(v.index()); }
  // "too_short", "wrong_magic", …, "aligned_decode", "internal".
  std::string kind_name() const;
  std::string text() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const PartialWireError&, const PartialWireError&) = default;
};

struct PartialMergeError {
  struct Wire {
    PartialWireError error;
    friend bool operator==(const Wire&, const Wire&) = default;
  };
  // `expected` is the receiving merge's hash, `got` the blob's; `detail`
  // names the setting that differs and the blob's rank, when the merge can
  // tell them (empty otherwise).
  struct DatasetHashMismatch {
    Digest32 expected;
    Digest32 got;
    std::string detail{};
    friend bool operator==(const DatasetHashMismatch&, const DatasetHashMismatch&) = default;
  };
  // `detail` names the setting that differs and the blob's rank, when the
  // merge can tell them (empty otherwise).
  struct ParamsHashMismatch {
    Digest32 expected;
    Digest32 got;
    std::string detail{};
    friend bool operator==(const ParamsHashMismatch&, const ParamsHashMismatch&) = default;
  };
  // rank_a <= rank_b; a blob without a rank counts as NO_RANK.
  struct PartitionOverlap {
    std::uint32_t rank_a;
    std::uint32_t rank_b;
    std::int64_t image_id;
    friend bool operator==(const PartitionOverlap&, const PartitionOverlap&) = default;
  };
  struct RankCollision {
    std::uint32_t rank_id;
    friend bool operator==(const RankCollision&, const RankCollision&) = default;
  };

  enum class Kind : std::uint8_t {
    Wire = 0,
    DatasetHashMismatch = 1,
    ParamsHashMismatch = 2,
    PartitionOverlap = 3,
    RankCollision = 4,
  };

  // The rank a blob without a rank id stands for in PartitionOverlap.
  static constexpr std::uint32_t NO_RANK = 4294967295u;

  using Variant =
      std::variant<Wire, DatasetHashMismatch, ParamsHashMismatch, PartitionOverlap, RankCollision>;
  Variant v;

  PartialMergeError() : v(Wire{}) {}
  PartialMergeError(PartialWireError wire) : v(Wire{std::move(wire)}) {}
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  PartialMergeError(T&& alt) : v(std::forward<T>(alt)) {}

  // Orders the two ranks (smaller first).
  static PartialMergeError overlap(std::uint32_t rank_x, std::uint32_t rank_y,
                                   std::int64_t image_id);

  Kind kind() const { return static_cast<Kind>(v.index()); }
  std::uint8_t index() const { return static_cast<std::uint8_t>(v.index()); }
  std::string text() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  // The wrapped wire error, or null for the other variants.
  const PartialWireError* wire() const {
    const Wire* w = std::get_if<Wire>(&v);
    return w ? &w->error : nullptr;
  }

  friend bool operator==(const PartialMergeError&, const PartialMergeError&) = default;
};

}  // namespace tolmark
