/*
 * Pins the wire bytes, the update rules and the merge checks of the streaming semantic evaluator.
 * Small helpers make an evaluator, give it a rank, turn it into a blob and merge a list of blobs.
 * Another one frames an arbitrary body with a matching header and checksum, which lets a test
 * reach the body checks with content that no evaluator writes. Most failures are compared by their
 * whole text, so a changed wording, or a changed order of checks where a blob has two faults,
 * shows up as a failed test.
 */
#include "semantic/src/distributed.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/src/dataset/blake3.hpp"
#include "semantic/src/test_util.hpp"

namespace tolmark {
namespace {

using Blob = std::vector<std::uint8_t>;
using W = PartialWireError;

// A failed expectation does not leave the function, and the value is taken regardless, so pass
// only arguments that create accepts. Tests of a refused configuration call create directly.
StreamingSemanticEvaluator make(std::uint32_t n, std::optional<std::uint32_t> ignore = {},
                                ParityMode p = ParityMode::Strict) {
  auto r = StreamingSemanticEvaluator::create(n, ignore, p);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Consumes the evaluator and hands back the ranked one. It has to be one without updates, because
// with_rank refuses any other.
StreamingSemanticEvaluator ranked(StreamingSemanticEvaluator ev, std::uint32_t rank) {
  auto r = StreamingSemanticEvaluator::with_rank(std::move(ev), rank);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Takes the evaluator by value because to_partial uses it up; callers move in one they have
// finished with.
Blob partial(StreamingSemanticEvaluator ev) {
  auto r = std::move(ev).to_partial();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return std::move(r).value();
}

// The views borrow the bytes of `blobs`, which outlive the call, and list order is kept, so an
// index in an error text is the index in this vector.
Result<StreamingSemanticEvaluator, SemanticError> merge(std::uint32_t n, std::optional<std::uint32_t> ignore,
                                                        ParityMode p, const std::vector<Blob>& blobs) {
  std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
  return merge_semantic_partials_core(n, ignore, p, views);
}

// The frame takes 113 bytes: 109 in front of the body and the 4-byte checksum behind it, so a
// 173-byte blob holds a 60-byte body. The result is a view, valid only while the blob lives, and a
// blob under 113 bytes must not be passed.
std::span<const std::uint8_t> body_of(const Blob& blob) {
  return std::span<const std::uint8_t>(blob).subspan(9 + 100, blob.size() - 113);
}

// Copies bytes because the position need not be aligned for T. The value lands in host byte order,
// which is the wire order on a little-endian host, and at + sizeof v must not pass the end of the
// blob.
template <class T>
void put(Blob& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// The checksum covers everything before its own 4 bytes. Without a new one, a changed body is
// refused at the checksum and the checks behind it are not exercised.
void refresh_crc(Blob& b) {
  const std::uint32_t crc = partial_crc32(std::span<const std::uint8_t>(b.data(), b.size() - 4));
  put(b, b.size() - 4, crc);
}

// A blob with the header of a semantic partial of `n` classes around any body.
Blob framed(std::uint32_t n, const Blob& body, std::optional<std::uint32_t> rank = {},
            ParityMode p = ParityMode::Strict, std::optional<std::uint32_t> ignore = {}) {
  // The class count and the ignore label go into the header alone. The body is not compared with
  // them, so a test can pair a header for 2 classes with a matrix of 3 counts.
  PartialExpectation e = semantic_partial_expectation(n, ignore, p);
  PartialHeader h{e.paradigm_kind, e.kernel_kind, e.parity_mode, rank,
                  e.dataset_hash,  e.params_hash, e.shape_fingerprint};
  return write_partial_blob(h, body).value();
}

TEST(SemanticPartial, GoldenSixtyByteBody) {
  StreamingSemanticEvaluator ev = make(2);
  // The pixel pairs are (0, 0) and (1, 0). With index g * 2 + d they fall into cells 0 and 2,
  // hence the counts 1, 0, 1, 0 below.
  ASSERT_TRUE(ev.update_u8(5, std::vector<std::uint8_t>{0, 1}, std::vector<std::uint8_t>{0, 0}).ok());
  Blob blob = partial(std::move(ev));
  // 4 counts and 1 id of 8 bytes each, then the root: 32 + 8 + 20 = 60, inside the 113 bytes of
  // frame.
  ASSERT_EQ(blob.size(), 60u + 113u);
  // Written out by hand, not built with the writer, so a change of layout, byte order or offset
  // base cannot go unnoticed. The root starts at 40 and the counts at 0, which gives -40; the ids
  // start at 32 and their offset field at 52, which gives -20.
  const Blob want = {
      1, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  // counts (0,0)=1, (0,1)=0
      1, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  // (1,0)=1, (1,1)=0
      5, 0, 0, 0, 0, 0, 0, 0,                           // image 5
      0xd8, 0xff, 0xff, 0xff, 4, 0, 0, 0,               // -40, 4 counts
      1, 0, 0, 0,                                       // one update
      0xec, 0xff, 0xff, 0xff, 1, 0, 0, 0,               // -20, 1 id
  };
  auto body = body_of(blob);
  EXPECT_EQ(Blob(body.begin(), body.end()), want);
  auto opened = open_partial_frame(blob);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->header.paradigm_kind, 1);
  EXPECT_EQ(opened->header.kernel_kind, 0u);
  EXPECT_EQ(opened->header.parity_mode, 0);
  EXPECT_FALSE(opened->header.rank_id.has_value());
  EXPECT_EQ(opened->header.shape_fingerprint, (ShapeFingerprint{2, 0, 0, 0}));
  EXPECT_EQ(opened->header.dataset_hash, semantic_dataset_hash(2, std::nullopt));
  // A literal 0, not the enum, so giving the parity modes other numbers would fail here.
  const std::uint8_t strict = 0;
  EXPECT_EQ(opened->header.params_hash, blake3_digest(std::span<const std::uint8_t>(&strict, 1)));
}

TEST(SemanticPartial, HashInputs) {
  // 0x13 is 19, and the fifth byte is the flag. Label 255 follows it as four bytes, while without
  // a label the input ends at the flag.
  const Blob with = {0x13, 0, 0, 0, 1, 0xff, 0, 0, 0};
  const Blob without = {0x13, 0, 0, 0, 0};
  EXPECT_EQ(semantic_dataset_hash(19, 255u), blake3_digest(with));
  EXPECT_EQ(semantic_dataset_hash(19, std::nullopt), blake3_digest(without));
  const std::uint8_t corrected = 1;
  EXPECT_EQ(semantic_params_hash(ParityMode::Corrected),
            blake3_digest(std::span<const std::uint8_t>(&corrected, 1)));
}

TEST(SemanticPartial, RepeatedImageEmptyEvaluatorAndFailedUpdates) {
  StreamingSemanticEvaluator ev = make(3);
  // The last pixel predicts 9 with 3 classes. make uses the strict parity by default, so that
  // pixel is skipped and each update counts (0, 0), (1, 2) and (2, 2).
  std::vector<std::uint16_t> g = {0, 1, 2, 2}, d = {0, 2, 2, 9};
  ASSERT_TRUE(ev.update_u16(4, g, d).ok());
  ASSERT_TRUE(ev.update_u16(4, g, d).ok());
  // A copy taken after the two good updates; both failures below have to leave the evaluator equal
  // to it.
  const ConfusionAccumulator before = ev.confusion();
  auto bad = ev.update_u16(9, g, std::span<const std::uint16_t>(d).first(3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "semantic shape mismatch on image_id=9: gt=(1, 4), dt=(1, 3)");
  std::vector<std::uint16_t> five(5);
  // The first item is sound and the second pairs 5 pixels with 4. Unchanged counters afterwards
  // show that the first was not counted either.
  std::vector<BatchItem<std::uint16_t>> items = {{10, g, d}, {11, five, g}};
  EXPECT_FALSE(ev.update_batch(nullptr, items).ok());
  EXPECT_EQ(ev.confusion(), before);
  EXPECT_EQ(ev.n_updates(), 2u);
  EXPECT_EQ(ev.seen_image_ids().size(), 1u);
  // Each update has one (2, 2) pixel, so the value 2 shows that a repeated image is counted again
  // although its id is stored once.
  EXPECT_EQ(ev.confusion().at(2, 2), 2u);
  // The temporary blob lives to the end of this statement and the reader copies the arrays out, so
  // the result does not point into it.
  auto body = read_semantic_partial_body(body_of(partial(std::move(ev))));
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->image_ids, std::vector<std::int64_t>{4});
  EXPECT_EQ(body->n_updates, 2u);

  // An evaluator without updates still writes its whole matrix: 7 * 7 zeros of 8 bytes and the
  // root, 412 bytes, with no ids.
  Blob empty = partial(make(7));
  EXPECT_EQ(body_of(empty).size(), 8u * 49 + 20);
}

TEST(SemanticPartial, WithRankOnlyBeforeTheFirstUpdate) {
  StreamingSemanticEvaluator ev = make(2);
  ASSERT_TRUE(ev.update_u32(1, std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{1}).ok());
  auto r = StreamingSemanticEvaluator::with_rank(std::move(ev), 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "partial wire format rejected: aligned archive validation failed: with_rank must be "
            "called before the first update()");
  // Needs a new evaluator, since the refused with_rank above took the first one with it.
  StreamingSemanticEvaluator ok = ranked(make(2), 6);
  EXPECT_EQ(ok.rank_id(), 6u);
  EXPECT_EQ(open_partial_frame(partial(std::move(ok)))->header.rank_id, 6u);
  // 70000 squared is 4900000000 counters, far past the 67108864 a matrix may hold.
  EXPECT_EQ(StreamingSemanticEvaluator::create(70000, std::nullopt, ParityMode::Strict).error().kind(),
            SemanticError::Kind::InvalidConfig);
}

// Each image goes to one of three ranks, batches of random sizes, the
// batches on a pool: the merged counts equal one pass over every image
// (values out of range on both sides under the strict parity, which the
// corrected one would refuse).
TEST(SemanticPartial, RandomBatchesAndMergedRanksEqualOneShot) {
  // A fixed seed, so a failure can be repeated with the same standard library.
  std::mt19937 rng(23);
  const std::uint32_t n = 12;
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> out_of_range, in_range;
  // Length 0 is within the range, so an empty image may turn up and must pass too.
  std::uniform_int_distribution<std::size_t> len(0, 5000);
  for (int i = 0; i < 60; ++i) out_of_range.push_back(semantic_testing::random_pair<std::uint8_t>(len(rng), n + 1, rng));
  for (int i = 0; i < 60; ++i) in_range.push_back(semantic_testing::random_pair<std::uint8_t>(len(rng), n, rng));
  ThreadPool pool(3, [](std::size_t i) { return "sem-dist-" + std::to_string(i); });
  for (ParityMode p : {ParityMode::Strict, ParityMode::Corrected}) {
    const auto& maps = p == ParityMode::Strict ? out_of_range : in_range;
    StreamingSemanticEvaluator one = make(n, 0u, p);
    // The reference: one evaluator sees the images one at a time. Their ids run from -100 to 313
    // in steps of 7, which takes negative ids through the sorting and the wire format.
    for (std::size_t i = 0; i < maps.size(); ++i)
      ASSERT_TRUE(one.update_u8(static_cast<std::int64_t>(i) * 7 - 100, maps[i].first, maps[i].second).ok());

    std::vector<StreamingSemanticEvaluator> ranks;
    // The ranks are 10, 9 and 8, neither ascending nor equal to their positions, so the merge
    // cannot depend on either.
    for (std::uint32_t r = 0; r < 3; ++r) ranks.push_back(ranked(make(n, 0u, p), 10 - r));
    std::vector<std::vector<BatchItem<std::uint8_t>>> pending(3);
    std::uniform_int_distribution<int> who(0, 2), flush(0, 3);
    for (std::size_t i = 0; i < maps.size(); ++i) {
      const int r = who(rng);
      pending[r].push_back({static_cast<std::int64_t>(i) * 7 - 100, maps[i].first, maps[i].second});
      // About one image in four sends off the waiting batches of all three ranks. The last image
      // does so whatever the draw, otherwise the images still waiting would be missing from the
      // merge.
      if (flush(rng) == 0 || i + 1 == maps.size()) {
        for (int k = 0; k < 3; ++k) {
          if (pending[k].empty()) continue;
          // Rank 1 counts on the calling thread and the other two on the pool, so both ways of
          // counting feed the same merge.
          ASSERT_TRUE(ranks[k].update_batch(k == 1 ? nullptr : &pool, pending[k]).ok());
          pending[k].clear();
        }
      }
    }
    std::vector<Blob> blobs;
    for (auto& r : ranks) blobs.push_back(partial(std::move(r)));
    auto merged = merge(n, 0u, p, blobs);
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    // The blobs carry the counts, not the pixels skipped.
    EXPECT_EQ(merged->confusion().counts, one.confusion().counts);
    // Guards the test data: the strict run must really meet predictions out of range and the
    // corrected run must meet none, or the two runs would not cover what they are meant to.
    EXPECT_EQ(one.confusion().skipped.prediction != 0, p == ParityMode::Strict);
    EXPECT_EQ(merged->n_updates(), one.n_updates());
    EXPECT_EQ(merged->seen_image_ids(), one.seen_image_ids());
    EXPECT_FALSE(merged->rank_id().has_value());
    SemanticSummary a = std::move(*merged).finalize();
    SemanticSummary b = std::move(one).finalize();
    // Compared without a tolerance, because both summaries are computed from equal integer counts.
    EXPECT_EQ(a.miou, b.miou);
    EXPECT_EQ(a.mean_accuracy, b.mean_accuracy);
  }
  // An empty list is not an error: it gives an evaluator with zero counts and no ids.
  auto none = merge(4, std::nullopt, ParityMode::Strict, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->confusion(), ConfusionAccumulator(4));
  EXPECT_TRUE(none->seen_image_ids().empty());
}

// A small sound partial: one pixel, class 0 in both maps. The merge cases vary the id, the rank
// and the configuration around it.
Blob with_image(std::uint32_t n, std::int64_t id, std::optional<std::uint32_t> rank,
                std::optional<std::uint32_t> ignore = {}, ParityMode p = ParityMode::Strict) {
  StreamingSemanticEvaluator ev = make(n, ignore, p);
  if (rank) ev = ranked(std::move(ev), *rank);
  std::vector<std::uint32_t> px = {0};
  EXPECT_TRUE(ev.update_u32(id, px, px).ok());
  return partial(std::move(ev));
}

// One row of the error table: the blobs, the arguments of the merge and the full expected text.
// The names "counts outside" and "misaligned" are also looked up in ErrorTable, which checks just
// a prefix for them, so rename them in both places.
struct MergeCase {
  const char* name;
  std::vector<Blob> blobs;
  std::uint32_t n = 2;
  std::optional<std::uint32_t> ignore;
  ParityMode parity = ParityMode::Strict;
  std::string message;  // empty: the merge succeeds
};

std::vector<MergeCase> merge_cases() {
  std::vector<MergeCase> cases;
  const Blob good = with_image(2, 1, std::nullopt);
  cases.push_back({"too short", {Blob(12, 0)}, 2, {}, ParityMode::Strict,
                   "partial wire format rejected: partial too short: observed 12 bytes, minimum 13"});
  // The damaged blob comes second, behind a good one, so the case also shows that later blobs are
  // checked.
  Blob magic = good;
  magic[0] = 'X';
  cases.push_back({"magic", {good, magic}, 2, {}, ParityMode::Strict,
                   "partial wire format rejected: wrong magic bytes: expected \"TLPS\", got [58, 4c, 50, 53]"});
  // The checksum is stale here, as it is for the magic bytes above. The expected texts thus also
  // pin that the magic and the version are read before the checksum is compared.
  Blob version = good;
  version[4] = 3;
  cases.push_back({"version", {version}, 2, {}, ParityMode::Strict,
                   "partial wire format rejected: wrong format_version: expected 2, got 3"});
  Blob crc = good;
  crc[20] ^= 1;
  cases.push_back({"crc", {crc}, 2, {}, ParityMode::Strict, "partial wire format rejected: crc32 footer mismatch"});
  // The params hash differs as well, since it is made from the parity, but the parity byte is
  // compared first and gives the clearer text.
  cases.push_back({"parity", {good}, 2, {}, ParityMode::Corrected,
                   "partial wire format rejected: parity_mode mismatch: expected 'corrected', got 'strict'"});
  cases.push_back({"fingerprint before hashes", {with_image(19, 1, {}, 255u)}, 21, {}, ParityMode::Strict,
                   "partial wire format rejected: shape fingerprint mismatch: expected [21, 0, 0, 0], got [19, 0, 0, 0]"});
  MergeCase ds{"dataset hash", {with_image(19, 1, {}, 255u)}, 19, {}, ParityMode::Strict, ""};
  // The merge names the ignore label the blob was written with.
  ds.message = PartialMergeError(PartialMergeError::DatasetHashMismatch{
                                     semantic_dataset_hash(19, std::nullopt), semantic_dataset_hash(19, 255u),
                                     "a partial without a rank was written with ignore_label=255, this merge has "
                                     "ignore_label=None"})
                   .text();
  cases.push_back(ds);
  // The other way round, from a ranked blob; and a label past the ones
  // tried is named as another one.
  MergeCase none{"dataset hash, none written", {with_image(19, 1, 4u, std::nullopt)}, 19, 3u, ParityMode::Strict, ""};
  none.message = PartialMergeError(PartialMergeError::DatasetHashMismatch{
                                       semantic_dataset_hash(19, 3u), semantic_dataset_hash(19, std::nullopt),
                                       "the partial of rank 4 was written with ignore_label=None, this merge has "
                                       "ignore_label=3"})
                     .text();
  cases.push_back(none);
  // 70000 lies between 65535 and 2^32 - 1, so the search for the label does not hit it. The
  // merge's own label is the last one in the loop, which must be passed over and not reported.
  MergeCase far{"dataset hash, label not tried", {with_image(19, 1, {}, 70000u)}, 19, 65535u, ParityMode::Strict, ""};
  far.message = PartialMergeError(PartialMergeError::DatasetHashMismatch{
                                      semantic_dataset_hash(19, 65535u), semantic_dataset_hash(19, 70000u),
                                      "a partial without a rank was written with another ignore_label, this merge "
                                      "has ignore_label=65535; pass every rank the same ignore_label"})
                    .text();
  cases.push_back(far);
  // The images differ, so the shared rank is the one thing that can be refused. The next case
  // repeats the setup under the corrected parity, where it merges.
  cases.push_back({"strict rank collision", {with_image(2, 1, 4u), with_image(2, 2, 4u)}, 2, {},
                   ParityMode::Strict, "partials share rank_id=4 in strict mode"});
  cases.push_back({"corrected ranks may repeat",
                   {with_image(2, 1, 4u, {}, ParityMode::Corrected), with_image(2, 2, 4u, {}, ParityMode::Corrected)},
                   2, {}, ParityMode::Corrected, ""});
  cases.push_back({"unranked blobs never collide", {with_image(2, 1, {}), with_image(2, 2, {})}, 2, {},
                   ParityMode::Strict, ""});
  // Rank 3 comes first in the list but rank 1 comes first in the text, so the order of the ranks
  // there does not follow the list.
  cases.push_back({"overlap", {with_image(2, 7, 3u), with_image(2, 7, 1u)}, 2, {}, ParityMode::Strict,
                   "partials cover image_id=7 on both rank 1 and rank 3"});
  // The first blob has no rank and shows up as 4294967295. The negative id checks that ids are
  // printed as signed numbers.
  cases.push_back({"overlap without rank", {with_image(2, -7, {}), with_image(2, -7, 0u)}, 2, {},
                   ParityMode::Strict, "partials cover image_id=-7 on both rank 0 and rank 4294967295"});
  // The body has a sound layout, so it decodes, and only the comparison with 2 * 2 = 4 can refuse
  // it.
  cases.push_back({"count length", {framed(2, write_semantic_partial_body(std::vector<std::uint64_t>(3, 1), {}, 1).value())},
                   2, {}, ParityMode::Strict,
                   "partial wire format rejected: aligned archive validation failed: confusion_counts length 3 != n_classes^2 = 4"});
  // The overlap is found before the count length of the same blob.
  cases.push_back({"overlap before count length",
                   {with_image(2, 5, 1u), framed(2, write_semantic_partial_body(std::vector<std::uint64_t>(3, 1),
                                                                                std::vector<std::int64_t>{5}, 1).value(), 2u)},
                   2, {}, ParityMode::Strict, "partials cover image_id=5 on both rank 1 and rank 2"});
  const std::string body_prefix = "partial wire format rejected: aligned archive validation failed: its body does not decode: ";
  // One byte short of the root, the largest body that fails for its size alone.
  cases.push_back({"body shorter than its root", {framed(2, Blob(19, 0))}, 2, {}, ParityMode::Strict,
                   body_prefix + "the 19-byte body cannot hold the 20-byte root"});
  Blob counts_out = write_semantic_partial_body(std::vector<std::uint64_t>(4, 1), {}, 0).value();
  // The root is at 32 and begins with the count offset, so -400 points to 32 - 400 = -368, in
  // front of the body.
  put<std::int32_t>(counts_out, 32, -400);
  cases.push_back({"counts outside", {framed(2, counts_out)}, 2, {}, ParityMode::Strict, ""});
  Blob ids_over = write_semantic_partial_body(std::vector<std::uint64_t>(4, 1), std::vector<std::int64_t>{1}, 0).value();
  // The offset counts from its own field at 40 + 12 = 52, so -44 leads to 8, while the four counts
  // reach to 32.
  put<std::int32_t>(ids_over, 40 + 12, -52 + 8);  // ids at 8, inside the counts
  cases.push_back({"ids overlap counts", {framed(2, ids_over)}, 2, {}, ParityMode::Strict,
                   body_prefix + "image_ids overlap confusion_counts"});
  Blob counts_root = write_semantic_partial_body(std::vector<std::uint64_t>(4, 1), {}, 0).value();
  // Five counts would end at 40. That is inside the 52-byte body but past the root at 32, so a
  // check against the body size alone would let it through.
  put<std::uint32_t>(counts_root, 36, 5);  // five counts run into the root
  cases.push_back({"counts into root", {framed(2, counts_root)}, 2, {}, ParityMode::Strict,
                   body_prefix + "confusion_counts run into the root"});
  Blob odd = write_semantic_partial_body(std::vector<std::uint64_t>(4, 1), {}, 0).value();
  // The root moves from 32 to 33, and the relative offsets still lead to the same data, so
  // alignment is what remains to be refused.
  odd.insert(odd.begin(), 0);  // everything one byte later: misaligned
  cases.push_back({"misaligned", {framed(2, odd)}, 2, {}, ParityMode::Strict, ""});
  // Needs no blob, because the class count is checked before the list is looked at. 8192 squared
  // is 67108864, the limit in the text.
  cases.push_back({"huge class count", {}, 100000, {}, ParityMode::Strict,
                   "invalid semantic configuration: n_classes=100000 needs 10000000000 confusion "
                   "counters, more than the 67108864 (n_classes <= 8192) a confusion matrix may hold"});
  return cases;
}

// Under the corrected parity a prediction out of range under a class
// refuses the update or the batch and leaves the evaluator as it was; under
// the strict one it is skipped and counted, as is a ground truth out of
// range (the ignore label aside).
TEST(SemanticPartial, PredictionsOutOfRangeRefusedOrSkippedByParity) {
  const std::vector<std::uint8_t> ok_g = {0, 1, 2, 1}, ok_d = {0, 1, 1, 1};
  // With 3 classes and ignore label 7, the pairs are (0, 0), which counts, (1, 5) and (1, 6),
  // whose predictions are out of range, (9, 5), whose ground truth is, and (7, 0), which is
  // ignored.
  const std::vector<std::uint8_t> bad_g = {0, 1, 9, 7, 1}, bad_d = {0, 5, 5, 0, 6};
  ThreadPool pool(2, [](std::size_t i) { return "sem-oor-" + std::to_string(i); });
  // Null counts on the calling thread; both ways must refuse the same image and leave the same
  // state.
  for (ThreadPool* tp : {static_cast<ThreadPool*>(nullptr), &pool}) {
    StreamingSemanticEvaluator c = make(3, 7u, ParityMode::Corrected);
    ASSERT_TRUE(c.update_u8(1, ok_g, ok_d).ok());
    const ConfusionAccumulator before = c.confusion();
    auto one = c.update_u8(2, bad_g, bad_d);
    ASSERT_FALSE(one.ok());
    // Two offending pixels are expected, not three: the prediction 5 under ground truth 9 does not
    // add to them, as 9 is no class.
    EXPECT_EQ(one.error(), SemanticError(SemanticError::PredictionOutOfRange{2, 5, 2, 3}));
    EXPECT_EQ(c.confusion(), before);
    EXPECT_EQ(c.n_updates(), 1u);
    // Item 3 is sound and must still not be counted. Items 4 and 5 are equally bad, and the error
    // has to name 4 even if a pool thread gets to 5 earlier.
    const std::vector<BatchItem<std::uint8_t>> items = {{3, ok_g, ok_d}, {4, bad_g, bad_d}, {5, bad_g, bad_d}};
    auto many = c.update_batch(tp, items);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error(), SemanticError(SemanticError::PredictionOutOfRange{4, 5, 2, 3}));
    EXPECT_EQ(c.confusion(), before);
    EXPECT_EQ(c.seen_image_ids().size(), 1u);

    StreamingSemanticEvaluator s = make(3, 7u, ParityMode::Strict);
    // Three bad maps go in, one here and two in the batch, so 3 * 2 = 6 predictions and 3 * 1 = 3
    // ground truths are skipped; the good map adds none.
    ASSERT_TRUE(s.update_u8(2, bad_g, bad_d).ok());
    ASSERT_TRUE(s.update_batch(tp, items).ok());
    // Each bad map: (1, 5) and (1, 6) skipped for the prediction, the 9 for
    // the ground truth; the 7 is ignored.
    EXPECT_EQ(s.confusion().skipped, (SkippedPixels{6, 3}));
  }
}

TEST(SemanticMerge, ErrorTable) {
  for (const MergeCase& c : merge_cases()) {
    SCOPED_TRACE(c.name);
    auto r = merge(c.n, c.ignore, c.parity, c.blobs);
    const std::string name = c.name;
    // For these two the end of the text comes from the archive reader, so only the part in front
    // of it is pinned. rfind with position 0 returns 0 exactly when the text starts with the
    // prefix.
    if (name == "counts outside" || name == "misaligned") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().rfind(
                    "partial wire format rejected: aligned archive validation failed: its body does not decode: ", 0),
                0u)
          << r.error().text();
      continue;
    }
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
}

TEST(SemanticMerge, ParadigmKernelAndParamsHashOfCraftedHeaders) {
  PartialExpectation e = semantic_partial_expectation(2, std::nullopt, ParityMode::Strict);
  Blob body = write_semantic_partial_body(std::vector<std::uint64_t>(4, 0), {}, 0).value();
  // Starts each call from a header that would pass and lets `edit` spoil one field, so edits do
  // not add up. The blob is written after the edit, which keeps the checksum right and lets the
  // header check see the change.
  auto with = [&](auto edit) {
    PartialHeader h{e.paradigm_kind, e.kernel_kind, e.parity_mode, std::nullopt,
                    e.dataset_hash,  e.params_hash, e.shape_fingerprint};
    edit(h);
    auto r = merge(2, std::nullopt, ParityMode::Strict, {write_partial_blob(h, body).value()});
    EXPECT_FALSE(r.ok());
    return r.ok() ? PartialMergeError() : r.error().get_if<SemanticError::Partial>()->error;
  };
  EXPECT_EQ(with([](PartialHeader& h) { h.paradigm_kind = 2; }).text(),
            "partial wire format rejected: paradigm_kind mismatch: expected a semantic partial, got a panoptic partial");
  EXPECT_EQ(with([](PartialHeader& h) { h.kernel_kind = 1; }).text(),
            "partial wire format rejected: kernel_kind mismatch: expected 0, got 1");
  // One flipped bit with the parity byte left alone. A blob of the other parity would be stopped
  // at the parity byte and would not get as far as this hash.
  EXPECT_EQ(with([](PartialHeader& h) { h.params_hash[0] ^= 1; }).kind(),
            PartialMergeError::Kind::ParamsHashMismatch);
}

TEST(SemanticMerge, UpdateTotalSaturates) {
  // The two totals make 8000000000, which does not fit in 32 bits, so 4294967295 is expected,
  // while the counts still add up to 5 + 9 = 14. The bodies list no images, so the blobs cannot
  // overlap.
  Blob a = framed(1, write_semantic_partial_body(std::vector<std::uint64_t>{5}, {}, 4000000000u).value());
  Blob b = framed(1, write_semantic_partial_body(std::vector<std::uint64_t>{9}, {}, 4000000000u).value());
  auto r = merge(1, std::nullopt, ParityMode::Strict, {a, b});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->confusion().counts[0], 14u);
  EXPECT_EQ(r->n_updates(), 4294967295u);
}

// Counts no evaluator writes, in bodies whose layout and checksum are sound:
// a pixel counts once, so all counts together (and every row and column sum
// of the summary) fit in 64 bits, and the ignore label's row stays 0.
TEST(SemanticMerge, ImpossibleCountsAreRefused) {
  // kTop is 2^64 - 1, the largest total allowed. Two kHalf make 2^64, the smallest total that is
  // refused.
  constexpr std::uint64_t kTop = ~std::uint64_t{0}, kHalf = std::uint64_t{1} << 63;
  // Each entry of `bodies` becomes one blob, with its position as its rank.
  struct Case {
    const char* name;
    std::uint32_t n;
    std::optional<std::uint32_t> ignore;
    std::vector<std::vector<std::uint64_t>> bodies;
    std::string message;  // empty: merges
  };
  const std::string prefix = "partial wire format rejected: aligned archive validation failed: ";
  // A total of exactly 2^64 - 1 merges, and kTop - 5 plus 9 is 4 too many. In the halves cases the
  // two counts sit in different cells, so no single cell overflows and only the running total
  // catches them. For the ignored ground truth, index 5 with 3 classes is 1 * 3 + 2, that is
  // ground truth 1 and prediction 2. Label 255 with 2 classes has no row in the matrix, so nothing
  // is checked for it.
  const std::vector<Case> cases = {
      {"every pixel at the top", 1, {}, {{kTop}}, ""},
      {"past the top with the next rank", 1, {}, {{kTop - 5}, {9}},
       prefix + "semantic partial 1: confusion counts add up past 2^64 - 1 at count 0 (9)"},
      {"a row past the top", 2, {}, {{kHalf, kHalf, 0, 0}},
       prefix + "semantic partial 0: confusion counts add up past 2^64 - 1 at count 1 (9223372036854775808)"},
      {"a column past the top", 2, {}, {{kHalf, 0, kHalf, 0}},
       prefix + "semantic partial 0: confusion counts add up past 2^64 - 1 at count 2 (9223372036854775808)"},
      {"two ranks of halves", 2, {}, {{0, 0, 0, kHalf}, {kHalf, 0, 0, 0}},
       prefix + "semantic partial 1: confusion counts add up past 2^64 - 1 at count 0 (9223372036854775808)"},
      {"ignored ground truth counted", 3, 1u, {{1, 0, 0, 0, 0, 5, 0, 0, 1}},
       prefix + "semantic partial 0: confusion count 5 at ground truth 1, prediction 2, but ground truth 1 is the "
                "ignore label, whose pixels are not counted"},
      {"ignore label past the classes", 2, 255u, {{1, 2, 3, 4}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Blob> blobs;
    // The ranks are 0, 1 and so on, because the strict parity refuses a repeated one. The ignore
    // label goes into the header too, or the dataset hash would be refused before the counts are
    // looked at.
    for (const auto& counts : c.bodies)
      blobs.push_back(framed(c.n, write_semantic_partial_body(counts, {}, 1).value(),
                             static_cast<std::uint32_t>(blobs.size()), ParityMode::Strict, c.ignore));
    auto r = merge(c.n, c.ignore, ParityMode::Strict, blobs);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.message);
    // Impossible counts are reported as wire errors, the same kind as a body that does not decode.
    const auto* p = r.error().get_if<SemanticError::Partial>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->error.kind(), PartialMergeError::Kind::Wire);
  }
}

TEST(SemanticMerge, EveryTruncationAndByteFlipOfABlobFailsCleanly) {
  StreamingSemanticEvaluator ev = make(3, 1u);
  std::vector<std::uint8_t> px = {0, 1, 2, 2, 1};
  ASSERT_TRUE(ev.update_u8(3, px, px).ok());
  // Added after image 3 but sorted in front of it in the body, so the blob holds a negative id and
  // two ids in order.
  ASSERT_TRUE(ev.update_u8(-8, px, px).ok());
  Blob blob = partial(std::move(ev));
  // Tries each shorter length, from the empty blob to one that lacks a single byte.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    Blob cut(blob.begin(), blob.begin() + n);
    EXPECT_FALSE(merge(3, 1u, ParityMode::Strict, {cut}).ok());
  }
  // Body bytes changed with the checksum refreshed reach the body checks.
  for (std::size_t i = 113 - 4; i < blob.size() - 4; ++i) {
    // A new copy each time, so one byte differs per round; the index runs from the start of the
    // body at 109 up to the checksum.
    Blob bad = blob;
    // XOR with a nonzero value is sure to change the byte. The outcome is not asserted, since a
    // changed count or id can still be a valid body; the merge just has to return instead of
    // crashing.
    bad[i] ^= 0xa5;
    refresh_crc(bad);
    (void)merge(3, 1u, ParityMode::Strict, {bad});
  }
}

}  // namespace
}  // namespace tolmark
