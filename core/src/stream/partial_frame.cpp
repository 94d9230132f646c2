/*
 * Builds and opens framed partial blobs and holds their headers against what a merge expects.
 * Writing archives the header into a fixed record, lays the frame around it and the body, and ends
 * with a checksum over all that precedes it. Opening runs the frame checks first, decodes the
 * record, and returns a body span into the caller's blob, which must outlive it. An opened header
 * can then go to check_partial_header and check_rank_unique; the latter remembers accepted ranks
 * in the caller's RankSet.
 */
#include "core/src/stream/partial_frame.hpp"

#include <zlib.h>

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/src/base/cancel.hpp"
#include "core/src/base/cpu_features.hpp"
#include "core/src/stream/archive.hpp"

namespace tolmark {
namespace {

// Uses memcpy because the address may be unaligned, as with the header length at offset 5. The
// value is read in the machine's own byte order, matching how write_partial_blob stores it.
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

#if defined(__x86_64__) && defined(__GNUC__)
// CRC-32 (the zlib polynomial, reflected) of a multiple of 16 bytes, at
// least 64, by carry-less multiplication: four 128-bit lanes folded 64 bytes
// a step, then into one lane, then Barrett-reduced. `crc` and the result are
// the inverted register, as inside zlib. zlib's table-driven loop runs at
// about 2.5 GB/s and takes a tenth of a merge of 8 blobs of 14 MB.
#define TOLMARK_CLMUL __attribute__((target("pclmul,sse4.1")))
TOLMARK_CLMUL inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Carries `acc` forward onto the next 16 bytes: its two halves times the pair
// of constants in `k` for the fold distance, xored with `next`.
TOLMARK_CLMUL inline __m128i fold16(__m128i acc, __m128i k, __m128i next) {
  // Selector 0x00 multiplies the two low halves and 0x11 the two high ones, so the order of the
  // constants within each pair matters.
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

// The first 64 bytes are loaded without a test, and a `len` below 64 would wrap at the
// subtraction. A tail shorter than 16 bytes would be left out of the sum, so crc_update rounds the
// length down first.
TOLMARK_CLMUL std::uint32_t crc32_fold(const std::uint8_t* buf, std::size_t len,
                                                                  std::uint32_t crc) {
  // k1k2 serves the 64-byte steps and k3k4 the 16-byte ones. The alignment is required by
  // _mm_load_si128; k5k0 is read with a 64-bit load that takes its first element alone.
  alignas(16) static constexpr std::uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr std::uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr std::uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
  alignas(16) static constexpr std::uint64_t poly[2] = {0x01db710641, 0x01f7011641};
  __m128i x1 = load16(buf), x2 = load16(buf + 16), x3 = load16(buf + 32), x4 = load16(buf + 48);
  // Xoring the running register into the first four bytes continues an earlier sum, which is what
  // lets partial_crc32 work piece by piece.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;
  // For 208 bytes, 64 are loaded above, two steps here take 128, and the last 16 go to the
  // single-lane loop.
  while (len >= 64) {
    x1 = fold16(x1, x0, load16(buf));
    x2 = fold16(x2, x0, load16(buf + 16));
    x3 = fold16(x3, x0, load16(buf + 32));
    x4 = fold16(x4, x0, load16(buf + 48));
    buf += 64;
    len -= 64;
  }
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  // x1 holds the earliest bytes, so it must be carried over x2, x3 and x4 in stream order.
  x1 = fold16(x1, x0, x2);
  x1 = fold16(x1, x0, x3);
  x1 = fold16(x1, x0, x4);
  while (len >= 16) {
    x1 = fold16(x1, x0, load16(buf));
    buf += 16;
    len -= 16;
  }
  // 128 bits to 64, then the Barrett reduction to 32.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  // Keeps the lower 32 bits of each 64-bit half, so the multiplications that follow see 32-bit
  // operands.
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), x0, 0x00), x2);
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), x0, 0x10), mask);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  // The remainder sits in the second 32-bit word, hence index 1.
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

#undef TOLMARK_CLMUL

// The fold is compiled for these instructions whatever the build's baseline, so it may run only
// after the processor has been asked at run time.
bool has_clmul() {
  const CpuFeatures& f = cpu_features();
  return f.pclmul && f.sse41;
}
#endif

// A blob is framed, copied and summed 8 MiB at a time, with a look at a stop
// between pieces: a few hundred megabytes take a few tenths of a second.
constexpr std::size_t kFramePiece = std::size_t{8} << 20;

// `crc` comes in and goes out in zlib's finished form. The fold works on the inverted register,
// hence the inversion on both sides of the call.
uLong crc_update(uLong crc, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (n >= 64 && has_clmul()) {
    // Rounds down to a multiple of 16: of 300 bytes, 288 are folded and 12 are left for zlib. If
    // nothing is left, zlib returns the sum unchanged.
    const std::size_t head = n & ~std::size_t{15};
    crc = ~crc32_fold(p, head, ~static_cast<std::uint32_t>(crc)) & 0xffffffffu;
    p += head;
    n -= head;
  }
#endif
  return crc32_z(crc, p, n);
}

}  // namespace

// Each piece starts from the sum of the one before, so the result does not depend on where the
// cuts fall.
std::uint32_t partial_crc32(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  for_each_piece(bytes.size(), kFramePiece,
                 [&](std::size_t at, std::size_t k) { crc = crc_update(crc, bytes.data() + at, k); });
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t partial_crc32_reference(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, bytes.data(), bytes.size());
  return static_cast<std::uint32_t>(crc);
}

// The offsets are repeated in access_partial_header and must change together with it. The gaps
// after the one-byte fields keep the 32-bit values on multiples of 4, and the tail adds up as 20 +
// 32 + 32 + 16 = 100.
std::vector<std::uint8_t> archive_partial_header(const PartialHeader& h) {
  archive::Writer w;
  const std::size_t at = w.reserve(PARTIAL_HEADER_SIZE);
  w.put<std::uint8_t>(at + 0, h.paradigm_kind);
  w.put<std::uint32_t>(at + 4, h.kernel_kind);
  w.put<std::uint8_t>(at + 8, h.parity_mode);
  // The tag is what tells rank 0 from no rank, as both store 0 at offset 16.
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
  // A tag other than 0 or 1 is noted in the reader and comes out at the ok() test below, before a
  // header is returned.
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
  std::vector<std::uint8_t> out;
  // Room for 9 bytes of prefix, the header, the body and 4 bytes of checksum: 113 for an empty
  // body.
  resize_in_pieces(out, body.size() + h.size() + PARTIAL_FRAME_OVERHEAD, kFramePiece);
  std::uint8_t* p = out.data();
  std::memcpy(p, PARTIAL_MAGIC.data(), 4);
  p[4] = PARTIAL_FORMAT_VERSION;
  const auto hl = static_cast<std::uint32_t>(h.size());
  std::memcpy(p + 5, &hl, 4);
  std::memcpy(p + 9, h.data(), h.size());
  // A look between the room's last piece and the body's first too.
  throw_if_cancelled();
  for_each_piece(body.size(), kFramePiece,
                 [&](std::size_t at, std::size_t k) { std::memcpy(p + 9 + h.size() + at, body.data() + at, k); });
  const std::size_t crc_at = out.size() - 4;
  // Must follow all the copies, since the sum covers everything from the magic to the end of the
  // body.
  const std::uint32_t crc = partial_crc32(std::span<const std::uint8_t>(out.data(), crc_at));
  std::memcpy(p + crc_at, &crc, 4);
  return out;
}

Result<OpenedPartial, PartialWireError> open_partial_frame(std::span<const std::uint8_t> blob) {
  // Lengths are computed in 64 bits: a header length near 2^32 must not wrap
  // past the bounds check.
  const std::uint64_t len = blob.size();
  // Every fixed-offset read below, and the subtraction of 4, relies on these 13 bytes being there.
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
  // Comes after magic and version, so foreign data or another format version is named as such, and
  // before the header length, so that a damaged length shows as a checksum error.
  if (load_u32(blob.data() + crc_at) != partial_crc32(blob.first(crc_at)))
    return err(PartialWireError(PartialWireError::Crc{}));
  const std::uint64_t hl = load_u32(blob.data() + 5);
  // In a blob of 116 bytes a header length of 103 just fits and leaves an empty body; 104 gives
  // 112 < 113 and is refused with a minimum of 117. Passing this also keeps the body length below
  // from going negative.
  if (len - 4 < hl + 9)
    return err(PartialWireError(PartialWireError::TooShort{len, hl + PARTIAL_FRAME_OVERHEAD}));
  auto header = access_partial_header(blob.subspan(9, static_cast<std::size_t>(hl)));
  if (!header.ok())
    return err(PartialWireError(PartialWireError::ArchiveDecode{
        "its header does not decode: " + header.error()}));
  OpenedPartial out;
  out.header = std::move(header).value();
  out.header_length = static_cast<std::uint32_t>(hl);
  out.body = blob.subspan(9 + static_cast<std::size_t>(hl),
                          static_cast<std::size_t>(len - hl - PARTIAL_FRAME_OVERHEAD));
  return out;
}

// Returns at the first difference, so a partial of another paradigm is reported as that even when
// its hashes differ too. The rank is not compared here; check_rank_unique handles it.
Status<PartialMergeError> check_partial_header(const PartialHeader& h,
                                               const PartialExpectation& want) {
  using W = PartialWireError;
  if (h.paradigm_kind != want.paradigm_kind)
    return err(PartialMergeError(W(W::ParadigmMismatch{want.paradigm_kind, h.paradigm_kind})));
  // The paradigm goes along because it decides whether the kernel is printed as a name or a
  // number.
  if (h.kernel_kind != want.kernel_kind)
    return err(PartialMergeError(W(W::KernelMismatch{want.kernel_kind, h.kernel_kind, want.paradigm_kind})));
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

std::string partial_owner_text(std::optional<std::uint32_t> rank_id) {
  if (!rank_id) return "a partial without a rank";
  return "the partial of rank " + std::to_string(*rank_id);
}

Status<PartialMergeError> check_rank_unique(RankSet& ranks, std::optional<std::uint32_t> rank_id) {
  // Outside strict mode nothing is recorded, and partials without a rank cannot collide with one
  // another.
  if (!ranks.strict || !rank_id) return Unit{};
  // insert() tests and records in one step; on a collision the set stays as it was.
  if (!ranks.seen.insert(*rank_id).second)
    return err(PartialMergeError(PartialMergeError::RankCollision{*rank_id}));
  return Unit{};
}

}  // namespace tolmark
