#include "core/src/stream/partial_frame.hpp"

#include <zlib.h>

#include <cstring>

#include "core/src/stream/archive.hpp"

namespace tolmark {
namespace {

std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::uint32_t partial_crc32(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, bytes.data(), bytes.size());
  return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> archive_partial_header(const PartialHeader& h) {
  archive::Writer w;
  const std::size_t at = w.reserve(PARTIAL_HEADER_SIZE);
  w.put<std::uint8_t>(at + 0, h.paradigm_kind);
  w.put<std::uint32_t>(at + 4, h.kernel_kind);
  w.put<std::uint8_t>(at + 8, h.parity_mode);
  w.put<std::uint8_t>(at + 12, h.rank_id ? 1 : 0);
  w.put<std::uint32_t>(at + 16, h.rank_id.value_or(0));
  w.put(at + 20, h.dataset_hash);
  w.put(at + 52, h.params_hash);
  w.put(at + 84, h.shape_fingerprint);
  return w.take();
}

Result<PartialHeader, std::string> access_partial_header(std::span<const std::uint8_t> region) {
  // The root record is the last one of the archive.
  const std::size_t at = region.size() >= PARTIAL_HEADER_SIZE ? region.size() - PARTIAL_HEADER_SIZE : 0;
  archive::Reader r(region);
  if (!r.record(at, PARTIAL_HEADER_SIZE, 4, "header record")) return err(r.error());
  PartialHeader h;
  h.paradigm_kind = r.get<std::uint8_t>(at + 0);
  h.kernel_kind = r.get<std::uint32_t>(at + 4);
  h.parity_mode = r.get<std::uint8_t>(at + 8);
  if (r.tag(at + 12, "rank_id")) h.rank_id = r.get<std::uint32_t>(at + 16);
  if (!r.ok()) return err(r.error());
  h.dataset_hash = r.get<Digest32>(at + 20);
  h.params_hash = r.get<Digest32>(at + 52);
  h.shape_fingerprint = r.get<ShapeFingerprint>(at + 84);
  return h;
}

Result<std::vector<std::uint8_t>, PartialMergeError> write_partial_blob(
    const PartialHeader& header, std::span<const std::uint8_t> body) {
  const std::vector<std::uint8_t> h = archive_partial_header(header);
  if (h.size() > 0xFFFFFFFFu)
    return err(PartialMergeError(PartialWireError::ArchiveDecode{
        "header archive too large: " + std::to_string(h.size()) + " bytes"}));
  std::vector<std::uint8_t> out(body.size() + h.size() + PARTIAL_FRAME_OVERHEAD);
  std::uint8_t* p = out.data();
  std::memcpy(p, PARTIAL_MAGIC.data(), 4);
  p[4] = PARTIAL_FORMAT_VERSION;
  const auto hl = static_cast<std::uint32_t>(h.size());
  std::memcpy(p + 5, &hl, 4);
  std::memcpy(p + 9, h.data(), h.size());
  if (!body.empty()) std::memcpy(p + 9 + h.size(), body.data(), body.size());
  const std::size_t crc_at = out.size() - 4;
  const std::uint32_t crc = partial_crc32(std::span<const std::uint8_t>(out.data(), crc_at));
  std::memcpy(p + crc_at, &crc, 4);
  return out;
}

Result<OpenedPartial, PartialWireError> open_partial_frame(std::span<const std::uint8_t> blob) {
  // Lengths are computed in 64 bits: a header length near 2^32 must not wrap
  // past the bounds check.
  const std::uint64_t len = blob.size();
  if (len < PARTIAL_FRAME_OVERHEAD)
    return err(PartialWireError(PartialWireError::TooShort{len, PARTIAL_FRAME_OVERHEAD}));
  if (std::memcmp(blob.data(), PARTIAL_MAGIC.data(), 4) != 0) {
    PartialWireError::WrongMagic m{};
    std::memcpy(m.got.data(), blob.data(), 4);
    return err(PartialWireError(m));
  }
  if (blob[4] != PARTIAL_FORMAT_VERSION)
    return err(PartialWireError(PartialWireError::WrongVersion{PARTIAL_FORMAT_VERSION, blob[4]}));
  const std::size_t crc_at = blob.size() - 4;
  if (load_u32(blob.data() + crc_at) != partial_crc32(blob.first(crc_at)))
    return err(PartialWireError(PartialWireError::Crc{}));
  const std::uint64_t hl = load_u32(blob.data() + 5);
  if (len - 4 < hl + 9)
    return err(PartialWireError(PartialWireError::TooShort{len, hl + PARTIAL_FRAME_OVERHEAD}));
  auto header = access_partial_header(blob.subspan(9, static_cast<std::size_t>(hl)));
  if (!header.ok())
    return err(PartialWireError(PartialWireError::ArchiveDecode{
        std::string(ARCHIVE_FORMAT_NAME) + "::access(header) failed: " + header.error()}));
  OpenedPartial out;
  out.header = std::move(header).value();
  out.header_length = static_cast<std::uint32_t>(hl);
  out.body = blob.subspan(9 + static_cast<std::size_t>(hl),
                          static_cast<std::size_t>(len - hl - PARTIAL_FRAME_OVERHEAD));
  return out;
}

Status<PartialMergeError> check_partial_header(const PartialHeader& h,
                                               const PartialExpectation& want) {
  using W = PartialWireError;
  if (h.paradigm_kind != want.paradigm_kind)
    return err(PartialMergeError(W(W::ParadigmMismatch{want.paradigm_kind, h.paradigm_kind})));
  if (h.kernel_kind != want.kernel_kind)
    return err(PartialMergeError(W(W::KernelMismatch{want.kernel_kind, h.kernel_kind})));
  if (h.parity_mode != want.parity_mode)
    return err(PartialMergeError(W(W::ParityMismatch{want.parity_mode, h.parity_mode})));
  if (h.shape_fingerprint != want.shape_fingerprint)
    return err(PartialMergeError(W::shape_mismatch(want.shape_fingerprint, h.shape_fingerprint)));
  if (h.dataset_hash != want.dataset_hash)
    return err(PartialMergeError(
        PartialMergeError::DatasetHashMismatch{want.dataset_hash, h.dataset_hash}));
  if (h.params_hash != want.params_hash)
    return err(PartialMergeError(
        PartialMergeError::ParamsHashMismatch{want.params_hash, h.params_hash}));
  return Unit{};
}

Status<PartialMergeError> check_rank_unique(RankSet& ranks, std::optional<std::uint32_t> rank_id) {
  if (!ranks.strict || !rank_id) return Unit{};
  if (!ranks.seen.insert(*rank_id).second)
    return err(PartialMergeError(PartialMergeError::RankCollision{*rank_id}));
  return Unit{};
}

}  // namespace tolmark
