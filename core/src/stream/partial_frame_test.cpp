/*
 * Exercises the frame from the checksum up to cancellation, mostly by building a blob with
 * write_partial_blob, altering bytes and handing it to open_partial_frame. Because opening
 * verifies the checksum before it looks at the header length and record, a change aimed at those
 * later checks needs refresh_crc after the last edit; without it the result is a Crc error. The
 * header and rank checks are tested directly on structs, with no blob involved.
 */
#include "core/src/stream/partial_frame.hpp"

#include <gtest/gtest.h>

#include "core/src/base/cancel.hpp"

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace tolmark {
namespace {

using W = PartialWireError;

// The dataset hash counts up from 1 and the params hash down from 200, so the byte tests can tell
// the two apart by their first byte, and a shifted offset shows.
PartialHeader sample_header() {
  PartialHeader h;
  h.paradigm_kind = 0;
  h.kernel_kind = 3;
  h.parity_mode = 1;
  h.rank_id = 7;
  for (int j = 0; j < 32; ++j) {
    h.dataset_hash[j] = static_cast<std::uint8_t>(j + 1);
    h.params_hash[j] = static_cast<std::uint8_t>(200 - j);
  }
  h.shape_fingerprint = {80, 4, 5000, 1};
  return h;
}

// Positional initialisation: the shape comes before the hashes in PartialExpectation but last in
// PartialHeader. The two hashes share a type, so swapping them would still compile.
PartialExpectation expectation_of(const PartialHeader& h) {
  return PartialExpectation{h.paradigm_kind, h.kernel_kind,  h.parity_mode,
                            h.shape_fingerprint, h.dataset_hash, h.params_hash};
}

// Uses EXPECT because googletest's fatal ASSERT macros return without a value and so do not fit a
// function that returns one.
std::vector<std::uint8_t> blob_of(const PartialHeader& h, std::vector<std::uint8_t> body) {
  auto r = write_partial_blob(h, body);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Rewrites the checksum so that a deliberate change reaches the later checks.
void refresh_crc(std::vector<std::uint8_t>& b) {
  // Uses the same function that opening verifies with, over all but the last 4 bytes, so it has to
  // be called after the final edit.
  const std::uint32_t crc = partial_crc32(std::span<const std::uint8_t>(b.data(), b.size() - 4));
  std::memcpy(b.data() + b.size() - 4, &crc, 4);
}

void set_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// The folded checksum against zlib's loop: every length around the fold's
// 16-, 64- and 128-byte steps, every start offset within 16 bytes, and a
// megabyte of noise; the check value of "123456789" is 0xCBF43926.
TEST(PartialFrame, ChecksumEqualsZlibAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> noise(1 << 20);
  // A fixed non-zero seed makes the noise the same on every run; with zero, the shifts and xors
  // below would yield nothing but zeros.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  const std::span<const std::uint8_t> all(noise);
  for (std::size_t offset = 0; offset < 16; ++offset)
    for (std::size_t n = 0; n <= 300; ++n)
      ASSERT_EQ(partial_crc32(all.subspan(offset, n)), partial_crc32_reference(all.subspan(offset, n)))
          << offset << " " << n;
  EXPECT_EQ(partial_crc32(all), partial_crc32_reference(all));
  // Starts at an odd address and leaves 11 bytes beyond the last multiple of 16, so a long input
  // goes through both the fold and the zlib tail.
  EXPECT_EQ(partial_crc32(all.subspan(3, all.size() - 5)), partial_crc32_reference(all.subspan(3, all.size() - 5)));
  // Constant inputs at two extremes; 4099 is 3 more than a multiple of 16 and so leaves a tail.
  const std::vector<std::uint8_t> zeros(4096, 0), ones(4099, 0xFF);
  EXPECT_EQ(partial_crc32(zeros), partial_crc32_reference(zeros));
  EXPECT_EQ(partial_crc32(ones), partial_crc32_reference(ones));
  // Nine bytes are too few for the fold, so this ties the zlib path to the standard's value, and
  // the comparisons above tie the fold to zlib.
  const std::string check = "123456789";
  EXPECT_EQ(partial_crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
}

TEST(PartialFrame, EmptyBodyIs113Bytes) {
  PartialHeader h;
  auto b = blob_of(h, {});
  // 9 bytes of prefix, 100 of header record, no body, 4 of checksum.
  ASSERT_EQ(b.size(), 113u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "TLPS");
  EXPECT_EQ(b[4], 2);
  std::uint32_t hl;
  std::memcpy(&hl, b.data() + 5, 4);
  EXPECT_EQ(hl, 100u);
  auto o = open_partial_frame(b);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->header, h);
  EXPECT_TRUE(o->body.empty());
}

TEST(PartialFrame, HeaderRoundTripAndBytes) {
  const PartialHeader h = sample_header();
  const std::vector<std::uint8_t> body = {1, 2, 3, 4, 5};
  auto b = blob_of(h, body);
  ASSERT_EQ(b.size(), 118u);
  auto o = open_partial_frame(b);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->header, h);
  EXPECT_EQ(std::vector<std::uint8_t>(o->body.begin(), o->body.end()), body);
  // Field positions of the archived header (frame offset 9).
  const std::uint8_t* a = b.data() + 9;
  EXPECT_EQ(a[0], 0);
  std::uint32_t kk, rank;
  std::memcpy(&kk, a + 4, 4);
  std::memcpy(&rank, a + 16, 4);
  EXPECT_EQ(kk, 3u);
  EXPECT_EQ(a[8], 1);
  EXPECT_EQ(a[12], 1);
  EXPECT_EQ(rank, 7u);
  EXPECT_EQ(a[20], 1);
  EXPECT_EQ(a[52], 200);
  // The gaps between fields must be zero, so that equal headers archive to equal bytes.
  for (int z : {1, 2, 3, 9, 10, 11, 13, 14, 15}) EXPECT_EQ(a[z], 0) << z;

  PartialHeader no_rank = h;
  no_rank.rank_id.reset();
  auto b2 = blob_of(no_rank, body);
  // Without a rank, both the tag and the value are zero in the blob, and reading it back must give
  // an empty optional rather than rank 0.
  EXPECT_EQ(b2[9 + 12], 0);
  std::memcpy(&rank, b2.data() + 9 + 16, 4);
  EXPECT_EQ(rank, 0u);
  EXPECT_EQ(open_partial_frame(b2)->header, no_rank);
}

TEST(PartialFrame, EverySingleByteChangeIsCaught) {
  auto b = blob_of(sample_header(), {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42});
  // Runs through the last four bytes as well, where the stored checksum is altered instead of the
  // data it covers.
  for (std::size_t at = 0; at < b.size(); ++at) {
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto m = b;
      m[at] ^= flip;
      auto o = open_partial_frame(m);
      ASSERT_FALSE(o.ok()) << at;
      // Follows the order of the checks: magic and version have their own errors ahead of the
      // checksum. Bytes 5 to 8 hold the header length, yet a change there is a Crc error because
      // the sum is verified first.
      const W::Kind want = at < 4 ? W::Kind::WrongMagic : at == 4 ? W::Kind::WrongVersion : W::Kind::Crc;
      EXPECT_EQ(o.error().kind(), want) << "byte " << at << " flip " << int(flip);
    }
  }
}

TEST(PartialFrame, LengthChecks) {
  // Twelve zero bytes have a wrong magic too; getting TooShort shows that the length is looked at
  // first.
  std::vector<std::uint8_t> b12(12, 0);
  auto o = open_partial_frame(b12);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), W(W::TooShort{12, 13}));
  EXPECT_EQ(o.error().text(), "partial too short: observed 12 bytes, minimum 13");

  // A header length that claims more than the blob holds, with a valid
  // checksum; lengths near 2^32 must not wrap past the check.
  for (std::uint32_t hl : {104u, 1000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    auto b = blob_of(sample_header(), {1, 2, 3});
    set_u32(b, 5, hl);
    refresh_crc(b);
    auto r = open_partial_frame(b);
    ASSERT_FALSE(r.ok());
    // The minimum is formed in 64 bits: 0xFFFFFFFF + 13 is 4294967308, where 32 bits would wrap to
    // 12.
    EXPECT_EQ(r.error(), W(W::TooShort{b.size(), std::uint64_t{hl} + 13})) << hl;
    // The same damage without a refreshed checksum is a checksum failure.
    b[b.size() - 1] ^= 1;
    EXPECT_EQ(open_partial_frame(b).error().kind(), W::Kind::Crc);
  }
}

TEST(PartialFrame, HeaderRecordChecks) {
  // A region shorter than 100 bytes.
  auto b = blob_of(sample_header(), {1, 2, 3, 4});
  // With 99 the frame still adds up, since the last header byte simply counts as body. The refusal
  // thus comes from the record check and not from the length check.
  set_u32(b, 5, 99);
  refresh_crc(b);
  auto r = open_partial_frame(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), W::Kind::ArchiveDecode);
  EXPECT_EQ(r.error().kind_name(), "aligned_decode");
  EXPECT_EQ(r.error().text().rfind("aligned archive validation failed: its header does not decode: ", 0), 0u)
      << r.error().text();

  // A region whose length minus 100 is not a multiple of 4: the record would
  // start unaligned. 102 bytes with the record at 2.
  b = blob_of(sample_header(), {1, 2, 3, 4});
  set_u32(b, 5, 102);
  refresh_crc(b);
  EXPECT_EQ(open_partial_frame(b).error().kind(), W::Kind::ArchiveDecode);
  // 104 bytes: the record starts at 4 (aligned), read from the last 100 bytes.
  b = blob_of(sample_header(), {1, 2, 3, 4});
  // Puts four filler bytes between the prefix and the record. The old checksum moves along at the
  // end and is overwritten by refresh_crc.
  std::vector<std::uint8_t> shifted(b.begin(), b.begin() + 9);
  shifted.insert(shifted.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  shifted.insert(shifted.end(), b.begin() + 9, b.end());
  set_u32(shifted, 5, 104);
  refresh_crc(shifted);
  auto s = open_partial_frame(shifted);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->header, sample_header());
  EXPECT_EQ(s->body.size(), 4u);

  // Rank tags other than 0 and 1.
  for (std::uint8_t tag : {2, 255}) {
    b = blob_of(sample_header(), {});
    // Offset 9 is where the header starts in the frame, and 12 is the rank tag within it.
    b[9 + 12] = tag;
    refresh_crc(b);
    EXPECT_EQ(open_partial_frame(b).error().kind(), W::Kind::ArchiveDecode) << int(tag);
  }
  // Reserved bytes are not examined.
  b = blob_of(sample_header(), {});
  b[9 + 1] = 0x55;
  b[9 + 13] = 0x66;
  refresh_crc(b);
  EXPECT_TRUE(open_partial_frame(b).ok());
}

TEST(PartialHeaderCheck, PrecedenceAndTexts) {
  const PartialHeader base = sample_header();
  const PartialExpectation want = expectation_of(base);
  EXPECT_TRUE(check_partial_header(base, want).ok());

  // Each row changes one more field than the last; the earliest check wins.
  PartialHeader h = base;
  // Fields are changed in the reverse of the checking order and `h` keeps every earlier change, so
  // each new error also proves that its check runs ahead of the ones before.
  h.params_hash[0] ^= 1;
  auto r = check_partial_header(h, want);
  EXPECT_EQ(r.error(), PartialMergeError(PartialMergeError::ParamsHashMismatch{want.params_hash, h.params_hash}));
  h.dataset_hash[31] ^= 1;
  r = check_partial_header(h, want);
  EXPECT_EQ(r.error(), PartialMergeError(PartialMergeError::DatasetHashMismatch{want.dataset_hash, h.dataset_hash}));
  h.shape_fingerprint[3] = 0;
  r = check_partial_header(h, want);
  ASSERT_NE(r.error().wire(), nullptr);
  EXPECT_EQ(r.error().wire()->kind(), W::Kind::ShapeFingerprintMismatch);
  EXPECT_EQ(r.error().text(),
            "partial wire format rejected: shape fingerprint mismatch: expected [80, 4, 5000, 1], "
            "got [80, 4, 5000, 0]");
  h.parity_mode = 0;
  r = check_partial_header(h, want);
  EXPECT_EQ(r.error(), PartialMergeError(W(W::ParityMismatch{1, 0})));
  h.kernel_kind = 0;
  r = check_partial_header(h, want);
  // The third field is left at its default, which has to equal the expected paradigm of 0 for the
  // two errors to compare equal.
  EXPECT_EQ(r.error(), PartialMergeError(W(W::KernelMismatch{3, 0})));
  h.paradigm_kind = 2;
  r = check_partial_header(h, want);
  EXPECT_EQ(r.error(), PartialMergeError(W(W::ParadigmMismatch{0, 2})));
  EXPECT_EQ(r.error().text(),
            "partial wire format rejected: paradigm_kind mismatch: expected an instance partial, got a panoptic "
            "partial");
}

TEST(RankSet, StrictRejectsRepeatsOnly) {
  RankSet strict(true);
  EXPECT_TRUE(check_rank_unique(strict, 3).ok());
  // An absent rank is accepted twice even in strict mode, as it is never recorded.
  EXPECT_TRUE(check_rank_unique(strict, std::nullopt).ok());
  EXPECT_TRUE(check_rank_unique(strict, std::nullopt).ok());
  EXPECT_TRUE(check_rank_unique(strict, 4).ok());
  auto r = check_rank_unique(strict, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), PartialMergeError(PartialMergeError::RankCollision{3}));
  // Without strict mode the same rank passes repeatedly.
  RankSet corrected(false);
  EXPECT_TRUE(check_rank_unique(corrected, 3).ok());
  EXPECT_TRUE(check_rank_unique(corrected, 3).ok());
}

// A blob past 8 MiB is laid out, copied and summed in 8 MiB pieces with a
// look between them; a set token stops it.
TEST(PartialFrame, LongBodyLooksForAStop) {
  // 20 MiB and 5 bytes make pieces of 8, 8 and a little over 4 MiB, so there is more than one cut
  // and a last piece of uneven length.
  std::vector<std::uint8_t> body((std::size_t{20} << 20) + 5);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
  const PartialHeader h = sample_header();
  CancelToken token;
  CancelScope scope(&token);
  // The counter may already have moved before this test, so just the difference is compared.
  const std::uint64_t before = cancel_checkpoints();
  auto blob = write_partial_blob(h, body);
  // Three pieces each: two looks touching the room, three copying, two
  // summing.
  EXPECT_GE(cancel_checkpoints() - before, 7u);
  ASSERT_TRUE(blob.ok());
  const std::size_t crc_at = blob->size() - 4;
  std::uint32_t crc = 0;
  std::memcpy(&crc, blob->data() + crc_at, 4);
  // Checks the stored sum against a single zlib pass, which shows that chaining the pieces gives
  // the same value as one run.
  EXPECT_EQ(crc, partial_crc32_reference(std::span<const std::uint8_t>(blob->data(), crc_at)));
  auto opened = open_partial_frame(*blob);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(std::equal(opened->body.begin(), opened->body.end(), body.begin(), body.end()));
  token.request();
  // The scope is still in force, so the requested stop reaches the writer. It leaves by exception
  // and not through the returned Result, which callers have to allow for.
  EXPECT_THROW((void)write_partial_blob(h, body), Cancelled);
}

}  // namespace
}  // namespace tolmark
