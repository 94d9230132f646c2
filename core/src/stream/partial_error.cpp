/*
 * Turns the partial-blob and merge errors into text. Each `text()` visits its variant and picks
 * one lambda per alternative, and small helpers spell out mode, paradigm and kernel bytes. A merge
 * error that wraps a wire error prefixes the wire error's own text, so a change to a wire message
 * also shows up in merge messages. Nothing here keeps state; each call builds a new string.
 */
#include "core/src/stream/partial_error.hpp"

#include <span>

#include "core/src/base/text.hpp"

namespace tolmark {

std::string nothing_to_merge_message(std::string_view function) {
  return std::string(function) + " got no partials: there is nothing to merge; pass the blob of every rank";
}
namespace {

// The mode as the user passed it: parity_mode='strict' is byte 0.
std::string parity_text(std::uint8_t mode) {
  if (mode == 0) return "'strict'";
  if (mode == 1) return "'corrected'";
  // An unknown byte is still reported rather than rejected. `std::to_string` promotes it to int,
  // so 7 gives "mode byte 7" and not a character.
  return "mode byte " + std::to_string(mode);
}

// "an instance partial": the paradigms as a user knows them.
std::string paradigm_text(std::uint8_t kind) {
  if (kind == 0) return "an instance partial";
  if (kind == 1) return "a semantic partial";
  if (kind == 2) return "a panoptic partial";
  return "paradigm byte " + std::to_string(kind);
}

// An instance partial's kernel is the iou_type it was evaluated with.
std::string kernel_text(std::uint8_t paradigm, std::uint32_t kernel, bool first) {
  static constexpr const char* kNames[] = {"'bbox'", "'segm'", "'boundary'", "'keypoints'"};
  // `first` puts "iou_type " before the expected side only, so kernels 0 and 1 read "expected
  // iou_type 'bbox', got 'segm'". The `kernel < 4` test keeps the index inside `kNames`; other
  // kernels and other paradigms print as plain numbers.
  if (paradigm == 0 && kernel < 4) return (first ? std::string("iou_type ") : std::string()) + kNames[kernel];
  return std::to_string(kernel);
}

std::string fingerprint_list(const ShapeFingerprint& f) {
  std::string s = "[";
  for (std::size_t j = 0; j < f.size(); ++j) {
    if (j) s += ", ";
    s += std::to_string(f[j]);
  }
  s += ']';
  return s;
}

// Inherits the call operator of every lambda passed in, so `std::visit` selects by overload
// resolution. An alternative that no lambda accepts is a compile error, which catches a variant
// extended without a message.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

PartialWireError PartialWireError::shape_mismatch(const ShapeFingerprint& expected,
                                                  const ShapeFingerprint& got) {
  // Only the finished text is stored, so two shape mismatches compare equal when their texts do.
  // {1, 2, 3, 4} is rendered as "[1, 2, 3, 4]".
  return ShapeFingerprintMismatch{"expected " + fingerprint_list(expected) + ", got " +
                                  fingerprint_list(got)};
}

std::string PartialWireError::kind_name() const {
  // `kind()` is the variant index cast to `Kind`, so the enumerators must stay in the order of the
  // variant's alternatives or errors get the wrong name.
  switch (kind()) {
    case Kind::TooShort: return "too_short";
    case Kind::WrongMagic: return "wrong_magic";
    case Kind::WrongVersion: return "wrong_version";
    case Kind::Crc: return "crc";
    case Kind::ParadigmMismatch: return "paradigm_mismatch";
    case Kind::KernelMismatch: return "kernel_mismatch";
    case Kind::ShapeFingerprintMismatch: return "grid_mismatch";
    case Kind::ParityMismatch: return "parity_mismatch";
    case Kind::ArchiveDecode: return std::string(ARCHIVE_FORMAT_NAME) + "_decode";
    case Kind::Internal: return "internal";
  }
  // Reached only for a value outside the enumerators, such as a valueless variant, whose index
  // casts to 255.
  return "internal";
}

std::string PartialWireError::text() const {
  // `std::visit` needs one return type from all lambdas, which is why the fixed crc message is
  // wrapped in `std::string`.
  return std::visit(
      Overload{
          [](const TooShort& e) {
            return "partial too short: observed " + std::to_string(e.observed) +
                   " bytes, minimum " + std::to_string(e.minimum);
          },
          [](const WrongMagic& e) {
            return "wrong magic bytes: expected \"TLPS\", got " + hex_byte_list(e.got);
          },
          [](const WrongVersion& e) {
            return "wrong format_version: expected " + std::to_string(e.expected) + ", got " +
                   std::to_string(e.got);
          },
          [](const Crc&) { return std::string("crc32 footer mismatch"); },
          [](const ParadigmMismatch& e) {
            return "paradigm_kind mismatch: expected " + paradigm_text(e.expected) + ", got " +
                   paradigm_text(e.got);
          },
          [](const KernelMismatch& e) {
            return "kernel_kind mismatch: expected " + kernel_text(e.paradigm, e.expected, true) + ", got " +
                   kernel_text(e.paradigm, e.got, false);
          },
          [](const ShapeFingerprintMismatch& e) {
            return "shape fingerprint mismatch: " + e.text;
          },
          [](const ParityMismatch& e) {
            return "parity_mode mismatch: expected " + parity_text(e.expected) + ", got " + parity_text(e.got);
          },
          [](const ArchiveDecode& e) {
            return std::string(ARCHIVE_FORMAT_NAME) + " archive validation failed: " + e.text;
          },
          [](const Internal& e) { return "partial wire-format internal error: " + e.text; },
      },
      v);
}

PartialMergeError PartialMergeError::overlap(std::uint32_t rank_x, std::uint32_t rank_y,
                                             std::int64_t image_id) {
  // Ranks 5 and 2 give `rank_a` 2 and `rank_b` 5, so the same overlap compares equal whichever
  // side was found first. `NO_RANK` is the largest 32-bit value and therefore lands in `rank_b`.
  return PartitionOverlap{rank_x < rank_y ? rank_x : rank_y, rank_x < rank_y ? rank_y : rank_x,
                          image_id};
}

namespace {

std::string hash_mismatch_text(std::string_view hash, const Digest32& expected, const Digest32& got,
                               std::string_view detail) {
  const std::string lead = "partial " + std::string(hash) + " mismatch: ";
  const std::string hashes = "expected " + hex_byte_list(expected) + ", got " + hex_byte_list(got);
  if (detail.empty()) return lead + hashes;
  return lead + std::string(detail) + " (" + hashes + ")";
}

}  // namespace

std::string params_mismatch_text(const Digest32& expected, const Digest32& got, std::string_view detail) {
  return hash_mismatch_text("params_hash", expected, got, detail);
}

std::string dataset_mismatch_text(const Digest32& expected, const Digest32& got, std::string_view detail) {
  return hash_mismatch_text("dataset_hash", expected, got, detail);
}

std::string PartialMergeError::text() const {
  // A default-constructed error holds a default wire error, which is `Crc`, and reads "partial
  // wire format rejected: crc32 footer mismatch".
  return std::visit(
      Overload{
          [](const Wire& e) { return "partial wire format rejected: " + e.error.text(); },
          [](const DatasetHashMismatch& e) { return dataset_mismatch_text(e.expected, e.got, e.detail); },
          [](const ParamsHashMismatch& e) { return params_mismatch_text(e.expected, e.got, e.detail); },
          [](const PartitionOverlap& e) {
            return "partials cover image_id=" + std::to_string(e.image_id) + " on both rank " +
                   std::to_string(e.rank_a) + " and rank " + std::to_string(e.rank_b);
          },
          [](const RankCollision& e) {
            return "partials share rank_id=" + std::to_string(e.rank_id) + " in strict mode";
          },
      },
      v);
}

}  // namespace tolmark
