/*
 * Pins the panoptic partial blob down to its bytes, then drives blobs through the merge, comparing
 * error texts exactly or by prefix. Evaluators are filled from tiny label grids, written as blobs,
 * optionally damaged and framed again, and merged under a configuration that may differ from the
 * writer's. Helpers put a fresh checksum around a changed header or body, so a test reaches the
 * check behind the frame. The last tests compare merged counts with those of one evaluator or a
 * sum made by hand, including sums that depend on the order of floating-point additions.
 */
#include "panoptic/src/partial.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "core/src/dataset/blake3.hpp"
#include "panoptic/src/test_util.hpp"

namespace tolmark::panoptic {
namespace {

using testing::dt_image;
using testing::gt_image;
using testing::seg;
using Bytes = std::vector<std::uint8_t>;

// Category 1 is a thing and category 2 is not. The two entries give the shape fingerprint [2, 0,
// 0, 0] that later tests expect.
const CategoryMap kCats = {{1, true}, {2, false}};

// Copies the bytes instead of casting the pointer, since offsets such as 4 or 12 are not aligned
// for an i64. It checks no bounds and reads in host byte order, so callers assert the size first
// and the expected values assume a little-endian host.
template <class T>
T load(const Bytes& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

TEST(PanopticHashes, DatasetHashInput) {
  // The size is 4 + 2 * 9 = 22 bytes: the count 2, then id 1 with isthing 1, then id 2 with
  // isthing 0. There is no padding between categories.
  const Bytes want = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(panoptic_dataset_hash_input(kCats), want);
  EXPECT_EQ(panoptic_dataset_hash(kCats), blake3_digest(want));
  // Signed order: -1 before 0.
  const Bytes neg = panoptic_dataset_hash_input({{0, false}, {-1, true}});
  // Offset 4 is the first id after the u32 count, and its isthing byte follows at 4 + 8 = 12.
  // Sorting the ids as unsigned would put 0 there instead.
  EXPECT_EQ(load<std::int64_t>(neg, 4), -1);
  EXPECT_EQ(neg[12], 1);
}

TEST(PanopticHashes, ParamsHashInput) {
  // With the boundary variant off the input is just three bytes: strict as 0, the split as 1,
  // retention as 0.
  EXPECT_EQ(panoptic_params_hash_input(ParityMode::Strict, true, false, false, 0.02), (Bytes{0, 1, 0}));
  // The ratio does not enter with the boundary variant off.
  EXPECT_EQ(panoptic_params_hash(ParityMode::Strict, true, false, false, 0.02),
            panoptic_params_hash(ParityMode::Strict, true, false, false, 0.7));
  // The boundary variant adds a marker byte and the eight bytes of the ratio, so the size becomes
  // 3 + 1 + 8 = 12.
  Bytes with = {0, 1, 0, 1};
  const double r = 0.02;
  const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
  with.insert(with.end(), p, p + 8);
  const Bytes got = panoptic_params_hash_input(ParityMode::Strict, true, false, true, 0.02);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got, with);
  EXPECT_EQ(got[4], 0x7b);  // 0.02 = 0x3f947ae147ae147b, little-endian
  EXPECT_EQ(got[11], 0x3f);
  EXPECT_EQ(panoptic_params_hash_input(ParityMode::Corrected, false, true, false, 0), (Bytes{1, 0, 1}));
}

// One category total, two seen images, no retention.
StreamingPanopticEvaluator two_image_evaluator(std::optional<std::uint32_t> rank = std::nullopt,
                                               std::optional<double> boundary = std::nullopt) {
  // The boundary and the rank are set before the first update, each by moving the evaluator
  // through a function that returns a Result; a refused setting would fail at value().
  StreamingPanopticEvaluator e(kCats, ParityMode::Strict, true, false);
  if (boundary) e = std::move(StreamingPanopticEvaluator::with_boundary(std::move(e), *boundary)).value();
  if (rank) e = std::move(StreamingPanopticEvaluator::with_rank(std::move(e), *rank)).value();
  // Image 11 goes in before -4, so a body that lists -4 first shows that the writer sorts. In both
  // images segment 5 covers exactly the pixels of segment 1 in the same category, giving an IoU of
  // 1 and one match per image.
  for (std::int64_t id : {11, -4})
    EXPECT_TRUE(e.update(id, gt_image("1 1 0", {seg(1, 1)}), dt_image("5 5 0", {seg(5, 1)})).ok());
  return e;
}

// The folded counts live as long as the test: the state points into them.
PanopticPartialState state_of(const StreamingPanopticEvaluator& e) {
  // Each map sits behind its own unique_ptr, so growing the vector moves only the pointers and
  // states handed out earlier keep valid addresses.
  static std::vector<std::unique_ptr<ClassCountsMap>> kept;
  kept.push_back(std::make_unique<ClassCountsMap>(e.counts()));
  PanopticPartialState s;
  // Categories, seen ids and retained deltas are pointed to in the evaluator, not copied, so the
  // evaluator must outlive the state. Only the counts get a copy of their own.
  s.categories = &e.categories();
  s.counts = kept.back().get();
  s.seen = &e.seen();
  s.retained = e.retained() ? &*e.retained() : nullptr;
  s.rank_id = e.rank_id();
  s.boundary = e.boundary();
  s.dilation_ratio = e.dilation_ratio();
  s.parity = e.parity();
  s.things_stuff_split = e.things_stuff_split();
  s.retain_per_image_deltas = e.retain_per_image_deltas();
  return s;
}

// The size is one 40-byte class record, two 8-byte image ids and the 32-byte root: 40 + 16 + 32 =
// 88. The record starts at 0, the ids at 40 and the root at 56.
TEST(PanopticBody, GoldenEightyEightBytes) {
  const StreamingPanopticEvaluator e = two_image_evaluator();
  auto body = archive_panoptic_body(state_of(e));
  ASSERT_TRUE(body.ok());
  const Bytes& b = *body;
  ASSERT_EQ(b.size(), 88u);
  EXPECT_EQ(load<std::int64_t>(b, 0), 1);
  // Two perfect matches sum to an IoU of 2.0 with n_tp = 2, and leave no false positive or false
  // negative.
  EXPECT_EQ(load<double>(b, 8), 2.0);
  EXPECT_EQ(load<std::uint64_t>(b, 16), 2u);
  EXPECT_EQ(load<std::uint64_t>(b, 24), 0u);
  EXPECT_EQ(load<std::uint64_t>(b, 32), 0u);
  EXPECT_EQ(load<std::int64_t>(b, 40), -4);
  EXPECT_EQ(load<std::int64_t>(b, 48), 11);
  // Offsets are relative to their own field: the field at 56 holds -56, so the class counts start
  // at 56 - 56 = 0.
  EXPECT_EQ(load<std::int32_t>(b, 56), -56);
  EXPECT_EQ(load<std::uint32_t>(b, 60), 1u);
  // Without retention the presence byte, the padding after it, and the offset and count of the
  // delta entries are all zero.
  EXPECT_EQ(b[64], 0);
  EXPECT_EQ(b[65] | b[66] | b[67], 0);
  EXPECT_EQ(load<std::int32_t>(b, 68), 0);
  EXPECT_EQ(load<std::uint32_t>(b, 72), 0u);
  // The field sits at 56 + 20 = 76, and 76 - 36 = 40 is where the image ids begin.
  EXPECT_EQ(load<std::int32_t>(b, 76), -36);
  EXPECT_EQ(load<std::uint32_t>(b, 80), 2u);
  EXPECT_EQ(load<std::uint32_t>(b, 84), 2u);
  // The blob frames that body: 113 bytes around it.
  auto blob = StreamingPanopticEvaluator::to_partial(two_image_evaluator(5));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->size(), 88u + 113u);
  // The body ends right before the 4-byte checksum, so it is found by counting back from the end.
  // Setting a rank changes the header but none of these 88 bytes.
  EXPECT_EQ(Bytes(blob->end() - 4 - 88, blob->end() - 4), b);
  auto opened = open_partial_frame(*blob);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->header.paradigm_kind, 2);
  EXPECT_EQ(opened->header.kernel_kind, 0u);
  EXPECT_EQ(opened->header.rank_id, 5u);
  EXPECT_EQ(opened->header.shape_fingerprint, (ShapeFingerprint{2, 0, 0, 0}));
  EXPECT_EQ(opened->header.dataset_hash, panoptic_dataset_hash(kCats));
}

// Covers three shapes of retained image: one with counts in both categories, one empty, and one
// whose segments disagree on the category. Ids are fed in descending order to exercise the
// sorting.
TEST(PanopticBody, RetainedDeltasRoundTrip) {
  StreamingPanopticEvaluator e(kCats, ParityMode::Corrected, false, true);
  ASSERT_TRUE(e.update(8, gt_image("1 1 2", {seg(1, 1), seg(2, 2)}), dt_image("5 5 0", {seg(5, 1)})).ok());
  ASSERT_TRUE(e.update(3, gt_image("0 0 0", {}), dt_image("0 0 0", {})).ok());  // no counts
  ASSERT_TRUE(e.update(-2, gt_image("2 2 2", {seg(2, 2)}), dt_image("7 7 7", {seg(7, 1)})).ok());
  auto body = archive_panoptic_body(state_of(e));
  ASSERT_TRUE(body.ok());
  auto back = access_panoptic_body(*body);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->has_deltas);
  EXPECT_EQ(back->image_ids, (std::vector<std::int64_t>{-2, 3, 8}));
  EXPECT_EQ(back->seen_count, 3u);
  // Image 3 has no class records but still keeps its own entry, hence three deltas. They are
  // compared index by index, so their order has to survive the round trip as well as their values.
  ASSERT_EQ(back->deltas.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(back->deltas[k], (*e.retained())[k]);
  ASSERT_EQ(back->totals.size(), 2u);
  EXPECT_EQ(back->totals[0].category_id, 1);
  EXPECT_EQ(back->totals[1].counts, e.counts().at(2));
}

// Takes the evaluator by value because to_partial consumes it; a caller that still needs its
// evaluator passes a copy.
Bytes blob_of(StreamingPanopticEvaluator e) {
  return std::move(StreamingPanopticEvaluator::to_partial(std::move(e))).value();
}

// A blob with a valid frame around any header and body.
Bytes framed(const PartialHeader& h, const Bytes& body) {
  // The frame is written anew around the given bytes, so a damaged body gets past the checksum and
  // meets the body checks.
  return std::move(write_partial_blob(h, body)).value();
}

PartialHeader header_of(const Bytes& blob) { return std::move(open_partial_frame(blob)).value().header; }

// The opened frame's body is copied out, so the result can be edited without touching the blob.
Bytes body_of(const Bytes& blob) {
  auto p = std::move(open_partial_frame(blob)).value();
  return Bytes(p.body.begin(), p.body.end());
}

// The last four bytes hold the CRC of everything before them. Call this after editing a blob in
// place, or the merge stops at the checksum and never reaches the edited field.
void fix_crc(Bytes& b) {
  const std::uint32_t crc = partial_crc32(std::span<const std::uint8_t>(b.data(), b.size() - 4));
  std::memcpy(b.data() + b.size() - 4, &crc, 4);
}

// The defaults match what two_image_evaluator writes, so a test names only the arguments up to the
// one it changes.
Result<StreamingPanopticEvaluator, PanopticError> merge(const std::vector<Bytes>& blobs,
                                                        ParityMode p = ParityMode::Strict,
                                                        CategoryMap cats = kCats, bool split = true,
                                                        bool retain = false, bool boundary = false,
                                                        double ratio = 0.02) {
  return merge_panoptic_partials_core(std::move(cats), p, split, retain, boundary, blobs, ratio);
}

// Success becomes the text "ok", so accepted and refused merges are tested by the same string
// comparison.
std::string merge_error(const std::vector<Bytes>& blobs, ParityMode p = ParityMode::Strict,
                        CategoryMap cats = kCats, bool split = true, bool retain = false,
                        bool boundary = false, double ratio = 0.02) {
  auto r = merge(blobs, p, std::move(cats), split, retain, boundary, ratio);
  return r.ok() ? "ok" : r.error().text();
}

TEST(MergePanopticPartials, FrameChecksInOrder) {
  const Bytes good = blob_of(two_image_evaluator(0));
  // The 13-byte minimum is 4 bytes of magic, 1 of version, 4 of header length and 4 of checksum;
  // 12 bytes fall one short.
  EXPECT_EQ(merge_error({Bytes(good.begin(), good.begin() + 12)}),
            "partial wire format rejected: partial too short: observed 12 bytes, minimum 13");
  // The checksum is left stale here and in the version case. That the magic or the version is
  // reported instead shows that both are checked before the CRC.
  Bytes magic = good;
  magic[0] = 'X';
  EXPECT_EQ(merge_error({magic}),
            "partial wire format rejected: wrong magic bytes: expected \"TLPS\", got [58, 4c, 50, 53]");
  Bytes version = good;
  version[4] = 3;
  EXPECT_EQ(merge_error({version}), "partial wire format rejected: wrong format_version: expected 2, got 3");
  Bytes crc = good;
  crc[50] ^= 1;
  EXPECT_EQ(merge_error({crc}), "partial wire format rejected: crc32 footer mismatch");
  // The header length is the u32 at byte 5. A claim of 100000 needs 100000 + 13 = 100013 bytes
  // while the blob has 88 + 113 = 201.
  Bytes hlen = good;
  const std::uint32_t big = 100000;
  std::memcpy(hlen.data() + 5, &big, 4);
  fix_crc(hlen);
  EXPECT_EQ(merge_error({hlen}), "partial wire format rejected: partial too short: observed 201 bytes, minimum 100013");
  // A length of 50 fits inside the blob, so the size check passes, and the failure comes from
  // decoding a header that is cut short.
  Bytes short_header = good;
  const std::uint32_t small = 50;
  std::memcpy(short_header.data() + 5, &small, 4);
  fix_crc(short_header);
  EXPECT_NE(merge_error({short_header}).find("aligned archive validation failed: its header does not decode"),
            std::string::npos);
}

TEST(MergePanopticPartials, HeaderChecksInOrder) {
  const Bytes good = blob_of(two_image_evaluator(0));
  const Bytes body = body_of(good);
  PartialHeader h = header_of(good);
  // Both the paradigm and the kernel are wrong here, and the paradigm must be the one reported.
  // The next case does the same for kernel before parity.
  PartialHeader paradigm = h;
  paradigm.paradigm_kind = 1;
  paradigm.kernel_kind = 3;
  EXPECT_EQ(merge_error({framed(paradigm, body)}),
            "partial wire format rejected: paradigm_kind mismatch: expected a panoptic partial, got a semantic partial");
  PartialHeader kernel = h;
  kernel.kernel_kind = 3;
  kernel.parity_mode = 1;
  EXPECT_EQ(merge_error({framed(kernel, body)}),
            "partial wire format rejected: kernel_kind mismatch: expected 0, got 3");
  EXPECT_EQ(merge_error({good}, ParityMode::Corrected),
            "partial wire format rejected: parity_mode mismatch: expected 'corrected', got 'strict'");
  // One category against two differs in shape as well as in dataset hash, and the shape is
  // reported first.
  EXPECT_EQ(merge_error({good}, ParityMode::Strict, {{1, true}}),
            "partial wire format rejected: shape fingerprint mismatch: expected [1, 0, 0, 0], got [2, 0, 0, 0]");
  // Two categories on both sides let the shape pass, so a changed isthing flag or id is caught
  // only by the dataset hash. These checks compare just the start of the text, since the hash
  // bytes follow.
  EXPECT_EQ(merge_error({good}, ParityMode::Strict, {{1, true}, {2, true}}).rfind("partial dataset_hash mismatch: expected [", 0), 0u);
  EXPECT_EQ(merge_error({good}, ParityMode::Strict, {{1, true}, {3, false}}).rfind("partial dataset_hash mismatch", 0), 0u);
  EXPECT_EQ(merge_error({good}, ParityMode::Strict, kCats, false).rfind("partial params_hash mismatch", 0), 0u);
  // The writer's retain flag is in the params hash.
  EXPECT_EQ(merge_error({good}, ParityMode::Strict, kCats, true, true).rfind("partial params_hash mismatch", 0), 0u);
  // A boundary blob merges only under the same ratio: 0.03 instead of 0.02, or the variant
  // switched off, changes the params hash.
  const Bytes banded = blob_of(two_image_evaluator(std::nullopt, 0.02));
  EXPECT_EQ(merge_error({banded}, ParityMode::Strict, kCats, true, false, true, 0.02), "ok");
  EXPECT_EQ(merge_error({banded}, ParityMode::Strict, kCats, true, false, true, 0.03).rfind("partial params_hash mismatch", 0), 0u);
  EXPECT_EQ(merge_error({banded}).rfind("partial params_hash mismatch", 0), 0u);
}

TEST(MergePanopticPartials, RanksAndOverlaps) {
  // Builds a blob for one rank in which each image is a single matching pixel, so the cases differ
  // only in rank, ids and parity.
  auto with_ids = [](std::uint32_t rank, std::initializer_list<std::int64_t> ids, ParityMode p) {
    StreamingPanopticEvaluator e(kCats, p, true, false);
    e = std::move(StreamingPanopticEvaluator::with_rank(std::move(e), rank)).value();
    for (auto id : ids) EXPECT_TRUE(e.update(id, gt_image("1", {seg(1, 1)}), dt_image("1", {seg(1, 1)})).ok());
    return blob_of(std::move(e));
  };
  // The image ids are disjoint, so nothing but the shared rank 4 can cause the refusal. The same
  // pair merges under corrected parity.
  const Bytes a = with_ids(4, {1, 2}, ParityMode::Strict), b = with_ids(4, {3}, ParityMode::Strict);
  EXPECT_EQ(merge_error({a, b}), "partials share rank_id=4 in strict mode");
  const Bytes ca = with_ids(4, {1, 2}, ParityMode::Corrected), cb = with_ids(4, {3}, ParityMode::Corrected);
  EXPECT_EQ(merge_error({ca, cb}, ParityMode::Corrected), "ok");
  // Rank 9 comes first in the list, yet the message names rank 2 first, so the order of the blobs
  // does not show in the text.
  const Bytes hi = with_ids(9, {5, 6}, ParityMode::Strict), lo = with_ids(2, {6, 7}, ParityMode::Strict);
  EXPECT_EQ(merge_error({hi, lo}), "partials cover image_id=6 on both rank 2 and rank 9");
  // A blob without a rank is reported as 4294967295, the largest u32, and so is named after rank
  // 3. The blobs share both -4 and 11, and the lower id is the one reported.
  const Bytes anon = blob_of(two_image_evaluator());
  const Bytes r3 = blob_of(two_image_evaluator(3));
  EXPECT_EQ(merge_error({anon, r3}), "partials cover image_id=-4 on both rank 3 and rank 4294967295");
}

TEST(MergePanopticPartials, EmptyListGivesAnEvaluatorWithoutImages) {
  // With no blobs there is no header to compare, so the result carries only the configuration
  // passed in, and finalizing it must still succeed.
  auto m = merge({}, ParityMode::Corrected);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->seen().empty());
  auto s = StreamingPanopticEvaluator::finalize(std::move(m).value());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->n, 0u);
}

TEST(MergePanopticPartials, RetainedMergeNeedsDeltas) {
  const StreamingPanopticEvaluator e = two_image_evaluator(1);
  // The header takes its params hash from the retain flag, while the presence of deltas in the
  // body follows the retained pointer. Setting only the flag makes the two disagree, and the
  // params hash still matches the merge.
  PanopticPartialState s = state_of(e);
  s.retain_per_image_deltas = true;  // the header claims retention, the body has none
  const Bytes blob = std::move(write_panoptic_partial(s)).value();
  EXPECT_EQ(merge_error({blob}, ParityMode::Strict, kCats, true, true),
            "partial wire format rejected: aligned archive validation failed: strict-mode panoptic merge "
            "expected per_image_deltas; partial was emitted with retain_per_image_deltas=false");
}

TEST(MergePanopticPartials, BodiesWithForeignOrRepeatedImagesAreRefused) {
  ClassCountsMap counts = {{1, {1.0, 1, 0, 0}}};
  ImageIdSet seen = {1, 2};
  PanopticPartialState s;
  s.categories = &kCats;
  s.counts = &counts;
  s.seen = &seen;
  s.things_stuff_split = true;
  s.retain_per_image_deltas = true;
  s.rank_id = 0;
  // The state points at the parameter, which is enough because the blob is fully written before
  // the call returns. Each call sets the pointer again.
  auto attempt = [&](std::vector<PerImageDeltas> deltas) {
    s.retained = &deltas;
    return merge_error({std::move(write_panoptic_partial(s)).value()}, ParityMode::Strict, kCats, true, true);
  };
  EXPECT_EQ(attempt({{1, counts}, {2, counts}}), "ok");
  // Image 7 is missing from the seen ids {1, 2}; the next case lists image 2 twice. Both fail
  // while the body is decoded, before any counts are merged.
  EXPECT_EQ(attempt({{1, counts}, {7, counts}}),
            "partial wire format rejected: aligned archive validation failed: its body does not decode: "
            "per-image counts of image 7 which the image ids do not list");
  EXPECT_EQ(attempt({{2, counts}, {2, counts}}),
            "partial wire format rejected: aligned archive validation failed: its body does not decode: "
            "per-image counts of image 2 appear twice");
}

// Values no evaluator writes, in bodies whose layout and checksum are sound
// (each would otherwise merge into a quality outside [0, 1], a wrapped
// count or a class of no category).
TEST(MergePanopticPartials, ImpossibleValuesAreRefused) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // This is 2^63. Two of them add up to 2^64, one more than a u64 can hold, while either alone is
  // a valid count.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const std::string prefix = "partial wire format rejected: aligned archive validation failed: ";
  // One blob per map of counts, the first image's per-image counts equal to
  // the totals when retained; images 10 * k and 10 * k + 1 for blob k.
  auto blobs_of = [](const std::vector<ClassCountsMap>& totals, bool retain) {
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < totals.size(); ++k) {
      // Ids 10 * k and 10 * k + 1 never repeat between blobs, and each blob gets rank k, so
      // neither the overlap check nor the rank check hides the value under test.
      const ImageIdSet seen = {std::int64_t(10 * k), std::int64_t(10 * k + 1)};
      // Only the first of the two seen images has an entry. The retained "ok" case shows that a
      // seen image without per-image counts is accepted.
      const std::vector<PerImageDeltas> deltas = {{std::int64_t(10 * k), totals[k]}};
      PanopticPartialState s;
      s.categories = &kCats;
      s.counts = &totals[k];
      s.seen = &seen;
      s.retained = retain ? &deltas : nullptr;
      s.rank_id = static_cast<std::uint32_t>(k);
      s.things_stuff_split = true;
      s.retain_per_image_deltas = retain;
      out.push_back(std::move(write_panoptic_partial(s)).value());
    }
    return out;
  };
  // Each map in totals becomes one blob, so a case with two maps merges two ranks. An empty
  // retained text means that the unretained one is expected in both modes.
  struct Case {
    const char* name;
    std::vector<ClassCountsMap> totals;
    std::string unretained, retained;  // "ok": merges
  };
  // The first case sits on the upper bound: an IoU sum of 2.0 with two matches is allowed. The
  // last is valid blob by blob and overflows only in the sum: 2^63 false positives plus 2^63 false
  // negatives. Without retention that shows when partial 1 is added; with it, when image 10
  // follows image 0.
  const std::vector<Case> cases = {
      {"iou sum of every match", {{{1, {2.0, 2, 0, 0}}, {2, {0.0, 0, 1, 0}}}}, "ok", "ok"},
      {"nan iou sum", {{{1, {kNaN, 2, 0, 0}}}},
       prefix + "panoptic partial 0: class counts of category_id=1: iou_sum NaN is not between 0 and n_tp=2",
       prefix + "panoptic partial 0: class counts of category_id=1: iou_sum NaN is not between 0 and n_tp=2"},
      {"infinite iou sum", {{{1, {kInf, 2, 0, 0}}}},
       prefix + "panoptic partial 0: class counts of category_id=1: iou_sum inf is not between 0 and n_tp=2", ""},
      {"negative iou sum", {{{1, {-5.0, 2, 0, 0}}}},
       prefix + "panoptic partial 0: class counts of category_id=1: iou_sum -5 is not between 0 and n_tp=2", ""},
      {"iou sum above the matches", {{{1, {50.0, 2, 0, 0}}}},
       prefix + "panoptic partial 0: class counts of category_id=1: iou_sum 50 is not between 0 and n_tp=2", ""},
      {"undeclared category", {{{1, {1.0, 1, 0, 0}}, {3, {0.0, 0, 1, 0}}}},
       prefix + "panoptic partial 0: class counts of category_id=3, which the 2 categories do not declare", ""},
      {"a record of nothing", {{{2, {0.0, 0, 0, 0}}}},
       prefix + "panoptic partial 0: class counts of category_id=2 with no match, false positive or false negative", ""},
      {"counts past the top", {{{2, {0.0, 0, kHalf, kHalf}}}},
       prefix + "panoptic partial 0: class counts of category_id=2: n_tp=0, n_fp=9223372036854775808 and "
                "n_fn=9223372036854775808 add up past 2^64 - 1",
       ""},
      {"two ranks past the top", {{{2, {0.0, 0, kHalf, 0}}}, {{{2, {0.0, 0, 0, kHalf}}}}},
       prefix + "panoptic partial 1: the counts of category_id=2 add up past 2^64 - 1 with those of the partials before",
       prefix + "panoptic partials: the counts of category_id=2 add up past 2^64 - 1 at image 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_error(blobs_of(c.totals, false)), c.unretained);
    // Retained: the per-image records hold the same values (checked first
    // among the per-image records only when the totals pass).
    const std::string retained = merge_error(blobs_of(c.totals, true), ParityMode::Strict, kCats, true, true);
    EXPECT_EQ(retained, c.retained.empty() ? c.unretained : c.retained);
  }
  // Per-image records checked as the totals are.
  {
    // The totals are valid and only image 5 carries a NaN, so the merge has to get past the totals
    // and past image 4 to find it.
    const ClassCountsMap totals = {{1, {1.0, 1, 0, 0}}};
    const ClassCountsMap bad = {{1, {kNaN, 1, 0, 0}}};
    const ImageIdSet seen = {4, 5};
    const std::vector<PerImageDeltas> deltas = {{4, totals}, {5, bad}};
    PanopticPartialState s;
    s.categories = &kCats;
    s.counts = &totals;
    s.seen = &seen;
    s.retained = &deltas;
    s.things_stuff_split = true;
    s.retain_per_image_deltas = true;
    EXPECT_EQ(merge_error({std::move(write_panoptic_partial(s)).value()}, ParityMode::Strict, kCats, true, true),
              prefix + "panoptic partial 0: per-image class counts of image 5, category_id=1: iou_sum NaN is not "
                       "between 0 and n_tp=1");
  }
  // A seen count other than the number of image ids.
  const Bytes good = blob_of(two_image_evaluator(0));
  // The seen count is the last u32 of the root and therefore of the body. Writing 3 there leaves
  // the two listed ids as they are, so the two numbers disagree.
  Bytes body = body_of(good);
  const std::uint32_t three = 3;
  std::memcpy(body.data() + body.size() - 4, &three, 4);
  EXPECT_EQ(merge_error({framed(header_of(good), body)}),
            prefix + "panoptic partial 0: seen image count 3 differs from the 2 image ids");
}

TEST(MergePanopticPartials, BadBodiesAreRefused) {
  const Bytes good = blob_of(two_image_evaluator(0));
  const PartialHeader h = header_of(good);
  const Bytes body = body_of(good);
  // Overwrites one value of the sound body and frames it again. The root starts at 56, so the
  // offsets below read as 56 plus the field's place in the root.
  auto with = [&](std::size_t at, auto v) {
    Bytes b = body;
    std::memcpy(b.data() + at, &v, sizeof v);
    return merge_error({framed(h, b)});
  };
  const std::string prefix =
      "partial wire format rejected: aligned archive validation failed: its body does not decode: ";
  EXPECT_EQ(with(56 + 4, std::uint32_t{0xFFFFFFFF}).rfind(prefix, 0), 0u);  // huge count
  // Counted from the field at 56, -60 points to -4, before the body, and -52 points to 4, which is
  // not a multiple of 8.
  EXPECT_EQ(with(56 + 0, std::int32_t{-60}).rfind(prefix, 0), 0u);          // before the body
  EXPECT_EQ(with(56 + 0, std::int32_t{-52}).rfind(prefix, 0), 0u);          // misaligned
  // The field at 76 holding -76 points to 0, where the class record already lies; sections must
  // follow one another without overlap.
  EXPECT_EQ(with(56 + 20, std::int32_t{-76}).rfind(prefix, 0), 0u);         // ids overlap counts
  EXPECT_EQ(with(56 + 8, std::uint8_t{2}).rfind(prefix, 0), 0u);            // bad presence tag
  // Twenty bytes cannot hold the 32-byte root. In the next case two bytes are cut from the front,
  // which moves the root to 54, and its offset of -56 then points to -2.
  EXPECT_EQ(merge_error({framed(h, Bytes(body.begin(), body.begin() + 20))}).rfind(prefix, 0), 0u);
  EXPECT_EQ(merge_error({framed(h, Bytes(body.begin() + 2, body.end()))}).rfind(prefix, 0), 0u);
  Bytes dup = body;
  // Copies the id -4 over the 11 after it, so the list is no longer strictly ascending.
  std::memcpy(dup.data() + 48, dup.data() + 40, 8);
  EXPECT_EQ(merge_error({framed(h, dup)}), prefix + "image id -4 is listed twice");
}

TEST(MergePanopticPartials, MutatedBodiesNeverCrash) {
  StreamingPanopticEvaluator e(kCats, ParityMode::Strict, true, true);
  for (std::int64_t id = 0; id < 6; ++id)
    ASSERT_TRUE(e.update(id, gt_image("1 1 2", {seg(1, 1), seg(2, 2)}), dt_image("5 5 5", {seg(5, 1)})).ok());
  const Bytes body = *archive_panoptic_body(state_of(e));
  // The fixed seed repeats the same damage on each run, so a failing trial can be reproduced.
  std::mt19937_64 rng(17);
  int refused = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes b = body;
    // Overwrites one to four bytes at random places, possibly the same place twice. Every seventh
    // trial also cuts the body to a random shorter length, which may be zero.
    for (int k = 0; k < 1 + trial % 4; ++k) b[rng() % b.size()] = rng();
    if (trial % 7 == 0) b.resize(rng() % b.size());
    refused += !access_panoptic_body(b).ok();
  }
  // Some mutations still decode, for example a changed count, so the test does not ask for every
  // body to be refused. The bound of 100 in 3000 only shows that damage is being noticed; the main
  // point is that no trial crashes.
  EXPECT_GT(refused, 100);
}

// Several ranks, images spread at random: with retained deltas the totals
// equal one evaluator's over every image in ascending id, to the bit.
TEST(MergePanopticPartials, RetainedMergeDoesNotDependOnTheSpread) {
  std::mt19937_64 rng(23);
  std::vector<std::tuple<std::int64_t, PanopticImage, PanopticImage>> images;
  // Ids run from -20 to 19, so ascending order has to be signed. The images are stored in that
  // order, which is also the order in which the single evaluator sees them.
  for (std::int64_t id = -20; id < 20; ++id) {
    testing::Grid g = testing::random_blocks(rng, 16, 16, {1, 2, 3});
    testing::Grid d = g;
    testing::Grid noise = testing::random_blocks(rng, 16, 16, {8});
    // About half of the pixels under the noise become segment 8. Matched segments lose pixels,
    // which gives fractional IoUs whose floating-point sum depends on the order of addition.
    for (std::size_t p = 0; p < d.labels.size(); ++p)
      if (noise.labels[p] && rng() % 2) d.labels[p] = 8;
    // Only labels still present in the grid are declared as segments, since noise may have erased
    // one. The category 1 + j % 2 gives segments 1, 2 and 3 the categories of their ground truth:
    // 2, 1 and 2.
    std::set<std::uint32_t> present(d.labels.begin(), d.labels.end());
    std::vector<SegmentInfo> ds;
    for (std::uint32_t j : {1u, 2u, 3u, 8u})
      if (present.contains(j)) ds.push_back(seg(j, 1 + j % 2));
    images.emplace_back(id, gt_image(g, {seg(1, 2), seg(2, 1), seg(3, 2)}), dt_image(d, ds));
  }
  StreamingPanopticEvaluator one(kCats, ParityMode::Strict, true, false);
  for (auto& [id, g, d] : images) ASSERT_TRUE(one.update(id, g, d).ok());
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<StreamingPanopticEvaluator> ranks;
    for (std::uint32_t r = 0; r < 3; ++r)
      ranks.push_back(std::move(StreamingPanopticEvaluator::with_rank(
                                    StreamingPanopticEvaluator(kCats, ParityMode::Strict, true, true), r))
                          .value());
    // Images reach the ranks in shuffled order and each goes to a random rank, so neither the
    // order within a rank nor the split between ranks matches the single evaluator.
    std::vector<std::size_t> order(images.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t k : order) {
      auto& [id, g, d] = images[k];
      ASSERT_TRUE(ranks[rng() % 3].update(id, g, d).ok());
    }
    std::vector<Bytes> blobs;
    for (auto& r : ranks) blobs.push_back(blob_of(std::move(r)));
    std::shuffle(blobs.begin(), blobs.end(), rng);
    auto m = merge(blobs, ParityMode::Strict, kCats, true, true);
    ASSERT_TRUE(m.ok()) << m.error().text();
    // Equality is exact, with no tolerance. It holds only if the merge adds the per-image counts
    // in ascending id; adding rank totals could round differently.
    EXPECT_EQ(m->counts(), one.counts());
    EXPECT_EQ(m->seen(), one.seen());
    // The merged evaluator keeps neither the deltas nor a rank, even though the merge was asked
    // for retained deltas.
    EXPECT_FALSE(m->retained());
    EXPECT_FALSE(m->rank_id());
  }
}

TEST(MergePanopticPartials, UnretainedMergeAddsTotalsInListOrder) {
  auto r0 = two_image_evaluator(0);
  StreamingPanopticEvaluator r1(kCats, ParityMode::Strict, true, false);
  r1 = std::move(StreamingPanopticEvaluator::with_rank(std::move(r1), 1)).value();
  // Predicted segment 1 covers three pixels and shares two with the truth, so its IoU is 2/3 and
  // it matches, while segment 2 goes unmatched. The merged counts are therefore three matches with
  // an IoU sum of 2 + 2/3 for category 1, and one false negative for category 2.
  ASSERT_TRUE(r1.update(50, gt_image("1 1 2 2", {seg(1, 1), seg(2, 2)}), dt_image("1 1 1 0", {seg(1, 1)})).ok());
  // The expected sum starts from rank 0 and then adds rank 1, the order of the blobs in the list.
  // It is taken before both evaluators are moved into their blobs.
  ClassCountsMap want = r0.counts();
  for (auto& [c, v] : r1.counts()) want[c] += v;
  auto m = merge({blob_of(std::move(r0)), blob_of(std::move(r1))});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->counts(), want);
  EXPECT_EQ(m->seen(), (ImageIdSet{-4, 11, 50}));
}

}  // namespace
}  // namespace tolmark::panoptic
