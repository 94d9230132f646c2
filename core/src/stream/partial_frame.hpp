// The partial blob frame shared by every paradigm:
//   "TLPS" | version u8 | header length u32 | header | body | CRC-32 u32
// and the header record that says what the body holds. The body is opaque
// here; each paradigm writes and reads its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/stream/partial_error.hpp"

namespace tolmark {

inline constexpr std::array<std::uint8_t, 4> PARTIAL_MAGIC = {'T', 'L', 'P', 'S'};
inline constexpr std::uint8_t PARTIAL_FORMAT_VERSION = 2;
// Bytes of the header record; the frame adds 13 (magic, version, header
// length, checksum) around header and body.
inline constexpr std::size_t PARTIAL_HEADER_SIZE = 100;
inline constexpr std::size_t PARTIAL_FRAME_OVERHEAD = 13;

enum class ParadigmKind : std::uint8_t { Instance = 0, Semantic = 1, Panoptic = 2 };

struct PartialHeader {
  std::uint8_t paradigm_kind = 0;
  std::uint32_t kernel_kind = 0;
  std::uint8_t parity_mode = 0;
  std::optional<std::uint32_t> rank_id;
  Digest32 dataset_hash{};
  Digest32 params_hash{};
  ShapeFingerprint shape_fingerprint{};
  friend bool operator==(const PartialHeader&, const PartialHeader&) = default;
};

// What a merge expects of every header.
struct PartialExpectation {
  std::uint8_t paradigm_kind = 0;
  std::uint32_t kernel_kind = 0;
  std::uint8_t parity_mode = 0;
  ShapeFingerprint shape_fingerprint{};
  Digest32 dataset_hash{};
  Digest32 params_hash{};
};

// The strict-parity rank check of one merge.
struct RankSet {
  bool strict = false;
  std::unordered_set<std::uint32_t> seen;
  explicit RankSet(bool strict_mode = false) : strict(strict_mode) {}
};

// The standard (IEEE 802.3) CRC-32.
std::uint32_t partial_crc32(std::span<const std::uint8_t> bytes);
// The same checksum by zlib's byte loop alone (what the tests hold the fast
// path to).
std::uint32_t partial_crc32_reference(std::span<const std::uint8_t> bytes);

// The 100-byte archived header.
std::vector<std::uint8_t> archive_partial_header(const PartialHeader& h);
// Reads the header record from the last 100 bytes of a header region; the
// error is the archive layer's failure text.
Result<PartialHeader, std::string> access_partial_header(std::span<const std::uint8_t> region);

// Frames an archived body.
Result<std::vector<std::uint8_t>, PartialMergeError> write_partial_blob(
    const PartialHeader& header, std::span<const std::uint8_t> body);

// A blob whose frame and header record have been checked; `body` points
// into the blob.
struct OpenedPartial {
  PartialHeader header;
  std::uint32_t header_length = 0;
  std::span<const std::uint8_t> body;
};

// The frame checks in their order: length, magic, version, checksum, header
// length, header record.
Result<OpenedPartial, PartialWireError> open_partial_frame(std::span<const std::uint8_t> blob);

// The first difference of `h` from `want`: paradigm, kernel, parity and shape
// (as wire errors), then dataset hash, then params hash.
Status<PartialMergeError> check_partial_header(const PartialHeader& h,
                                               const PartialExpectation& want);

// Who a merge's refusal is about: "the partial of rank 3", or "a partial
// without a rank".
std::string partial_owner_text(std::optional<std::uint32_t> rank_id);
// A flag as the Python argument spells it: "True" or "False".
inline const char* flag_text(bool v) { return v ? "True" : "False"; }

// In strict parity a rank id may appear once per merge; records it when accepted.
Status<PartialMergeError> check_rank_unique(RankSet& ranks, std::optional<std::uint32_t> rank_id);

}  // namespace tolmark
