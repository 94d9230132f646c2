/*
 * Exercises the merge of instance partials by writing hand-built bodies to bytes and reading those
 * bytes into a fresh accumulator. A shared fixture owns a small dataset, the settings, and the
 * grid shape and expected header derived from both; it frames a body under that header, then
 * merges a list of such blobs. The shape and the expectation are computed once at construction, so
 * a test that changes the settings has to derive both again before it writes a blob. Outcomes are
 * checked on the merged state, or on the kind and text of the error that ended the merge.
 */
#include "core/src/stream/instance_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/text.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {
namespace {

using W = PartialWireError;

// Images -5, 1, 3, 7, 9 (indices 0..4), categories 10, 20 (indices 0, 1).
Dataset small_dataset() {
  // The ids go in unsorted and category 20 comes before 10, so a reader that took positions from
  // the input order would give other indices than the ascending ones which the cells below rely
  // on: image 3 is first here but has index 2.
  std::vector<ImageMeta> images;
  for (std::int64_t id : {3, -5, 9, 1, 7}) images.push_back(ImageMeta{id, 640, 480, std::nullopt});
  std::vector<CategoryMeta> cats = {CategoryMeta{20, "b", std::nullopt}, CategoryMeta{10, "a", std::nullopt}};
  auto ds = Dataset::from_parts(std::move(images), {}, std::move(cats));
  EXPECT_TRUE(ds.ok());
  return std::move(ds).value();
}

// The two thresholds set the row count of every matrix that cell() builds. retain_iou shows up as
// the last number of the shape fingerprint, [2, 4, 5, 0] without it and [2, 4, 5, 1] with it, so
// blobs written under one value do not match an expectation made under the other.
OwnedEvaluateParams params(bool retain_iou = false) {
  OwnedEvaluateParams p;
  p.iou_thresholds = {0.5, 0.75};
  p.area_ranges = default_area_ranges();
  p.max_dets_per_image = 100;
  p.retain_iou = retain_iou;
  return p;
}

// Builds a record that fits the two thresholds of params(): one column per score and two rows,
// stored row by row. An empty score list gives 2x0 matrices without data, which is a legal cell.
PartialCellRecord cell(std::uint32_t k, std::uint32_t a, std::uint32_t i, std::vector<double> scores,
                       std::uint8_t seed) {
  PartialCellRecord c;
  c.k = k;
  c.a = a;
  c.i = i;
  // The count has to be taken before the scores are moved into the record, since both matrices are
  // sized by it.
  const auto d = static_cast<std::uint32_t>(scores.size());
  c.dt_scores = std::move(scores);
  c.dt_matched = {2, d, std::vector<std::uint8_t>(2 * d)};
  c.dt_ignore = {2, d, std::vector<std::uint8_t>(2 * d)};
  for (std::uint32_t j = 0; j < 2 * d; ++j) {
    // Flag j is bit j mod 8 of the seed, lowest bit first. Seed 0x5A with two scores gives bits 0
    // to 3, so the flags are 0, 1, 0, 1: the second detection is matched at both thresholds.
    c.dt_matched.data[j] = (seed >> (j % 8)) & 1;
    c.dt_ignore.data[j] = j == 0 ? 7 : 0;  // any non-zero byte is a true flag
  }
  c.gt_ignore = {0, 1};
  return c;
}

// The members depend on their order: ds and p are built first, shape is derived from them, and the
// constructor fills expect last. Moving expect above ds or p would hash members that are not
// constructed yet. Assigning a new p later changes neither shape nor expect.
struct Fixture {
  explicit Fixture(ParityMode parity = ParityMode::Strict)
      : expect(instance_partial_expectation(ds, p, KernelKind::Bbox, parity)) {}

  Dataset ds = small_dataset();
  OwnedEvaluateParams p = params();
  InstanceMergeShape shape = InstanceMergeShape::of(ds, p);
  PartialExpectation expect;

  // Copies each checked field from the expectation, so an unchanged header passes and a test can
  // spoil just the field it is about. The rank is the one free value; nullopt writes a blob
  // without a rank.
  PartialHeader header(std::optional<std::uint32_t> rank) const {
    PartialHeader h;
    h.paradigm_kind = expect.paradigm_kind;
    h.kernel_kind = expect.kernel_kind;
    h.parity_mode = expect.parity_mode;
    h.rank_id = rank;
    h.dataset_hash = expect.dataset_hash;
    h.params_hash = expect.params_hash;
    h.shape_fingerprint = expect.shape_fingerprint;
    return h;
  }
  // Goes through the real writer, so the frame, layout and checksum are sound even when the body
  // holds impossible values. A refusal then comes from the checks on the content and not from a
  // broken frame.
  std::vector<std::uint8_t> blob(const InstancePartialBody& b, std::optional<std::uint32_t> rank) const {
    auto r = write_instance_partial(header(rank), b);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Each call starts from a new state, so merges do not influence one another. The strict argument
  // only sets up the rank set; the parity rules on images and values follow the expectation, and a
  // test may combine the two freely. No rule hashes or settings are passed, so a params mismatch
  // is reported here without naming the setting.
  Result<InstanceMergeState, EvalError> merge(const std::vector<std::vector<std::uint8_t>>& blobs,
                                              bool strict = true) const {
    InstanceMergeState st(strict);
    std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
    auto r = merge_instance_blobs(st, views, expect, shape);
    TOLMARK_RETURN_IF_ERROR(r);
    return st;
  }
};

// Three ranks over disjoint images: ids -5 and 1, id 3 (and an unknown id
// 100), ids 7 and 9.
std::vector<InstancePartialBody> three_ranks() {
  // Each tally is its body's detections_seen + 1, the largest value allowed. The counts seen may
  // exceed what the cells hold: rank 0 saw 4 detections, while its area range 0 holds 2.
  InstancePartialBody r0, r1, r2;
  r0.detections_seen = 4;
  r0.detection_tally = 5;
  r0.image_ids = {-5, 1};
  r0.cells = {cell(0, 0, 0, {0.9, 0.4}, 0x5A), cell(1, 2, 1, {0.3}, 0x01)};
  r1.detections_seen = 3;
  r1.detection_tally = 4;
  r1.image_ids = {3, 100};
  r1.cells = {cell(0, 1, 2, {0.8, 0.7, 0.6}, 0xFF)};
  r2.detections_seen = 7;
  r2.detection_tally = 8;
  r2.image_ids = {7, 9};
  r2.cells = {cell(1, 3, 3, {}, 0), cell(0, 0, 4, {0.55}, 0x02)};
  return {r0, r1, r2};
}

// Corrected blobs: the unknown image 100 is listed and has no cell.
TEST(InstanceMerge, EveryOrderGivesTheSameState) {
  // Corrected parity in the header is what lets image 100 through. The merge still uses a strict
  // rank set, which the distinct ranks 0, 1 and 2 satisfy.
  Fixture f(ParityMode::Corrected);
  const auto bodies = three_ranks();
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::uint32_t r = 0; r < 3; ++r) blobs.push_back(f.blob(bodies[r], r));
  std::vector<int> order = {0, 1, 2};
  std::map<CellKey, PerImageEval> first;
  // next_permutation visits all 3! = 6 orders only because the list starts ascending; it returns
  // false after the last one, which ends the loop.
  do {
    std::vector<std::vector<std::uint8_t>> ordered;
    for (int j : order) ordered.push_back(blobs[j]);
    auto st = f.merge(ordered);
    ASSERT_TRUE(st.ok()) << st.error().text();
    // The counts add up, 4 + 3 + 7 = 14, while the tally below is the largest one, max(5, 4, 8) =
    // 8, and not their sum. Both results are independent of the order.
    EXPECT_EQ(st->detections_seen, 14u);
    EXPECT_EQ(st->detection_tally, 8);
    EXPECT_EQ(st->image_owner.size(), 6u);
    EXPECT_EQ(st->image_owner.at(100), 1u);
    // The state lists cells in reading order, which differs from one permutation to the next.
    // Sorting them by key leaves only the content to compare, and the size check shows that all 2
    // + 1 + 2 keys are distinct.
    std::map<CellKey, PerImageEval> cells(st->cells.begin(), st->cells.end());
    ASSERT_EQ(cells.size(), 5u);
    if (first.empty()) first = cells;
    EXPECT_EQ(cells, first);
  } while (std::next_permutation(order.begin(), order.end()));
  const PerImageEval& c = first.at(CellKey{0, 0, 0});
  EXPECT_EQ(c.n_thresholds(), 2u);
  EXPECT_EQ(c.n_dets(), 2u);
  EXPECT_EQ(c.dt_ignore()[0], 1);  // a non-zero byte reads as true
  EXPECT_EQ(std::vector<std::uint8_t>(c.dt_matched().begin(), c.dt_matched().end()),
            (std::vector<std::uint8_t>{0, 1, 0, 1}));
  // Round trip: the cells archive back to the records they came from.
  PartialCellRecord again = cell_record(0, 0, 0, c);
  // The record was written with 7 as its first ignore flag, but the state holds flags as 0 or 1.
  // The expected record needs that one byte normalized before the two can be equal.
  PartialCellRecord want = three_ranks()[0].cells[0];
  want.dt_ignore.data[0] = 1;
  EXPECT_EQ(again, want);
}

// A strict rank refuses detections on images the ground truth lacks, so a
// strict blob that lists one is refused, naming the smallest such id and its
// rank, in any order of the blobs.
TEST(InstanceMerge, StrictBlobsMustListDatasetImagesOnly) {
  Fixture f;
  auto bodies = three_ranks();
  // Two unknown ids are now present, 50 on rank 2 and 100 on rank 1. When rank 1 is read first,
  // 100 is met before 50, yet the error must still name 50, so the choice cannot simply be the
  // first unknown id found.
  bodies[2].image_ids.push_back(50);
  std::vector<std::vector<std::uint8_t>> blobs;
  for (std::uint32_t r = 0; r < 3; ++r) blobs.push_back(f.blob(bodies[r], r));
  std::vector<int> order = {0, 1, 2};
  do {
    std::vector<std::vector<std::uint8_t>> ordered;
    for (int j : order) ordered.push_back(blobs[j]);
    auto st = f.merge(ordered);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), EvalError::Kind::InvalidAnnotation);
    EXPECT_EQ(st.error().text(),
              "invalid annotation: partial of rank 2: image_id=50 names an image the ground truth lacks; strict "
              "parity refuses such results, as the reference's loadRes does (\"Results do not correspond to "
              "current coco set\")");
  } while (std::next_permutation(order.begin(), order.end()));
  // With 50 and 100 both gone the same cells merge, which shows that the lists of images alone
  // caused the refusal.
  bodies[2].image_ids.pop_back();
  bodies[1].image_ids = {3};
  EXPECT_TRUE(f.merge({f.blob(bodies[0], 0), f.blob(bodies[1], 1), f.blob(bodies[2], 2)}).ok());
}

// Guards the rule that a key appears once in the state even if a single body repeats it. The
// copies replace one another in the order of the body: (1, 2, 1) arrives with first scores 0.1,
// 0.5 and 0.7 and keeps 0.7, also taking over the last copy's detection count.
TEST(InstanceMerge, CellsOutOfOrderOrRepeatedKeepTheLastCopyOfEachKey) {
  Fixture f;
  InstancePartialBody b;
  // Area range 0 holds three detections if both copies of (0, 0, 0) are counted and two if only
  // the last is. A count of 3 covers either way, so the limit on detections per area range does
  // not interfere.
  b.detections_seen = 3;
  b.detection_tally = 4;
  b.image_ids = {-5, 1, 3};
  // Descending, with (0, 0, 0) twice and (1, 2, 1) three times: a writer never
  // lists them so, but a blob may.
  b.cells = {cell(1, 2, 1, {0.1}, 0x01), cell(0, 0, 2, {0.2}, 0x02), cell(0, 0, 0, {0.3}, 0x03),
             cell(1, 2, 1, {0.5, 0.4}, 0x04), cell(0, 0, 0, {0.6}, 0x05), cell(1, 2, 1, {0.7}, 0x06)};
  InstancePartialBody other;
  other.detections_seen = 1;
  other.detection_tally = 2;
  other.image_ids = {9};
  other.cells = {cell(0, 1, 4, {0.8}, 0x07)};
  // Rank 1 is placed before rank 0, so the position of its cell at the front shows that reading
  // order decides, not the rank.
  auto st = f.merge({f.blob(other, 1), f.blob(b, 0)});
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::map<CellKey, double> first_score;
  for (const auto& [key, c] : st->cells) {
    // emplace reports false for a key that is already there, so this fails on a repeated key that
    // building a map directly from the list would hide. The -1 would mark a cell without
    // detections.
    ASSERT_TRUE(first_score.emplace(key, c.n_dets() ? c.dt_scores()[0] : -1.0).second);
  }
  EXPECT_EQ(first_score, (std::map<CellKey, double>{
                             {CellKey{0, 0, 0}, 0.6}, {CellKey{0, 0, 2}, 0.2}, {CellKey{1, 2, 1}, 0.7},
                             {CellKey{0, 1, 4}, 0.8}}));
  // A blob in the writer's order stays in its order after the earlier blob's cells.
  EXPECT_EQ(st->cells.front().first, (CellKey{0, 1, 4}));
}

TEST(InstanceMerge, EmptyListAndEmptyBodies) {
  Fixture f;
  auto st = f.merge({});
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->cells.empty());
  // A tally of 1 is the starting value of a state that has read nothing, the same as the tally of
  // a partial that saw no detections.
  EXPECT_EQ(st->detection_tally, 1);
  // Blobs without images may repeat (corrected parity, or without a rank).
  InstancePartialBody empty;
  auto b = f.blob(empty, std::nullopt);
  // The rank set is strict here, but blobs without a rank are not treated as repeats of each
  // other, and with no images listed there is nothing to overlap.
  EXPECT_TRUE(f.merge({b, b}).ok());
}

// Two separate guards are tested: the rank set, which refuses a repeated rank in strict mode, and
// the owner table, which refuses an image id that is already taken. The second one works without
// the first, so turning off strict ranks, or leaving out the rank, does not let an image be
// counted twice.
TEST(InstanceMerge, RanksAndOverlaps) {
  Fixture f;
  const auto bodies = three_ranks();
  const auto with3 = f.blob(bodies[0], 3);
  // Strict: a repeated rank is refused before the body is read.
  auto r = f.merge({with3, with3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::PartialRankCollision);
  EXPECT_EQ(r.error().text(), "partials share rank_id=3 in strict mode");
  // Corrected: the same blob overlaps itself on its first image.
  r = f.merge({with3, with3}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "partials cover image_id=-5 on both rank 3 and rank 3");
  // Without a rank id: 4294967295 on both sides.
  const auto none = f.blob(bodies[0], std::nullopt);
  r = f.merge({none, none});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "partials cover image_id=-5 on both rank 4294967295 and rank 4294967295");
  // Rank 5 after a blob without a rank: ranks ordered.
  InstancePartialBody other = bodies[1];
  // The body takes over image 1, which the first blob also lists. Its only cell belongs to image 3
  // and has to go, because a cell on an image that the body does not list is an error of its own.
  other.image_ids = {1};
  other.cells.clear();
  r = f.merge({none, f.blob(other, 5)});
  ASSERT_FALSE(r.ok());
  const auto* o = r.error().get_if<EvalError::PartialPartitionOverlap>();
  ASSERT_NE(o, nullptr);
  // The blob with rank 5 is read second but is reported first: the pair is given in ascending
  // order, and a missing rank counts as 4294967295, the largest 32-bit value.
  EXPECT_EQ(o->rank_a, 5u);
  EXPECT_EQ(o->rank_b, 4294967295u);
  EXPECT_EQ(o->image_id, 1);
  // An id listed twice in one body.
  InstancePartialBody twice;
  // The first 9 is already owned when the second one is read, so the body collides with itself and
  // both sides of the message carry the same rank.
  twice.image_ids = {9, 9};
  r = f.merge({f.blob(twice, 2)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "partials cover image_id=9 on both rank 2 and rank 2");
}

// Fixes the order of the header checks as well as their errors. All cases but the last spoil two
// fields, and the earlier check has to win: paradigm before kernel, kernel before parity, parity
// before shape fingerprint, fingerprint before dataset hash, dataset hash before params hash.
// Reordering the checks would change which error a caller sees.
TEST(InstanceMerge, HeaderChecksMapToTheirErrors) {
  Fixture f;
  const InstancePartialBody empty;
  struct Case {
    void (*change)(PartialHeader&);
    EvalError::Kind kind;
    // Only the start of the text is compared, since the hash messages go on with the bytes of both
    // digests.
    const char* text_start;
  };
  const std::vector<Case> cases = {
      {[](PartialHeader& h) { h.paradigm_kind = 2; h.kernel_kind = 1; }, EvalError::Kind::PartialWireFormat,
       "partial wire format rejected: paradigm_kind mismatch: expected an instance partial, got a panoptic partial"},
      {[](PartialHeader& h) { h.kernel_kind = 1; h.parity_mode = 1; }, EvalError::Kind::PartialWireFormat,
       "partial wire format rejected: kernel_kind mismatch: expected iou_type 'bbox', got 'segm'"},
      {[](PartialHeader& h) { h.parity_mode = 1; h.shape_fingerprint[3] = 1; }, EvalError::Kind::PartialWireFormat,
       "partial wire format rejected: parity_mode mismatch"},
      {[](PartialHeader& h) { h.shape_fingerprint[3] = 1; h.dataset_hash[0] ^= 1; },
       EvalError::Kind::PartialWireFormat,
       "partial wire format rejected: shape fingerprint mismatch: expected [2, 4, 5, 0], got [2, 4, 5, 1]"},
      {[](PartialHeader& h) { h.dataset_hash[0] ^= 1; h.params_hash[0] ^= 1; }, EvalError::Kind::PartialDatasetMismatch,
       "partial dataset_hash mismatch: expected ["},
      {[](PartialHeader& h) { h.params_hash[0] ^= 1; }, EvalError::Kind::PartialParamsMismatch,
       "partial params_hash mismatch: expected ["},
  };
  for (const auto& c : cases) {
    PartialHeader h = f.header(1);
    c.change(h);
    auto blob = write_instance_partial(h, empty);
    ASSERT_TRUE(blob.ok());
    auto r = f.merge({*blob});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text().rfind(c.text_start, 0), 0u) << r.error().text();
  }
  // The frame failures come first and keep their wire kinds.
  auto blob = f.blob(empty, 1);
  // The magic byte lies in the range that the checksum covers, so this change spoils both;
  // WrongMagic shows that the magic is checked first. The sound blob ahead of it shows that a
  // later blob's failure still fails the merge.
  blob[0] = 'X';
  auto r = f.merge({f.blob(empty, 2), blob});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().partial_wire_error<PartialWireError>(), nullptr);
  EXPECT_EQ(r.error().partial_wire_error<PartialWireError>()->kind(), W::Kind::WrongMagic);
}

// A params hash mismatch names what differs, found by hashing the merge's
// settings again with one changed, and by the blob's cells.
TEST(InstanceMerge, ParamsMismatchNamesTheSetting) {
  // Every case writes the same body and varies only the settings hashed into its header. The
  // message therefore has to come from the hash and from what the cells show, in that the cells
  // can contradict the hash, as with the default thresholds.
  Fixture f;
  InstancePartialBody body = three_ranks()[0];  // its cells hold 2 thresholds and at most 2 detections
  OwnedEvaluateParams default_ious = f.p;
  const auto defaults = default_iou_thresholds();
  default_ious.iou_thresholds.assign(defaults.begin(), defaults.end());
  OwnedEvaluateParams three_ious = f.p;
  three_ious.iou_thresholds = {0.5, 0.6, 0.7};
  OwnedEvaluateParams other_areas = f.p;
  other_areas.area_ranges[1].hi = 1000.0;
  // The cap equals the two detections of the fullest cell in the body, so the cells and the
  // writer's setting agree.
  OwnedEvaluateParams cap_of_two = f.p;
  cap_of_two.max_dets_per_image = 2;
  OwnedEvaluateParams no_cats = f.p;
  no_cats.use_cats = false;
  struct Case {
    OwnedEvaluateParams writer;
    OwnedEvaluateParams merger;
    PartialAreaRule rule;
    std::optional<std::uint32_t> rank;
    std::string detail;
  };
  // A setting is named when one change to the merger's settings accounts for the blob. With three
  // merger thresholds the two rows of the cells are enough. The default thresholds are recognized
  // by hash, as the two rows match the merger. The last case differs in both area ranges and
  // max_dets, so no single change fits and the general message is given.
  const std::vector<Case> cases = {
      {cap_of_two, f.p, PartialAreaRule::Box, 4,
       "the partial of rank 4 was written with max_dets up to 2, this merge has max_dets up to 100"},
      {no_cats, f.p, PartialAreaRule::Mask, 4,
       "the partial of rank 4 was written with use_cats=False, this merge has use_cats=True"},
      {f.p, three_ious, PartialAreaRule::Box, 4,
       "the partial of rank 4 holds 2 IoU thresholds a cell, this merge's iou_thresholds 3 [0.5, 0.6, 0.7]"},
      {default_ious, f.p, PartialAreaRule::Box, std::nullopt,
       "a partial without a rank was written with the default iou_thresholds (0.50:0.05:0.95), this merge has "
       "[0.5, 0.75]"},
      {f.p, other_areas, PartialAreaRule::Supplied, 0,
       "the partial of rank 0 was written with the default area ranges, this merge has others"},
      {other_areas, cap_of_two, PartialAreaRule::Box, 0,
       "the partial of rank 0 was written with other settings: its iou_thresholds, area ranges, max_dets or "
       "use_cats differ from this merge's"},
  };
  for (const Case& c : cases) {
    PartialHeader h = f.header(c.rank);
    // Replaces the fixture's params hash with the one the writer would have stored under the
    // case's area rule. The remaining header fields still match, so the merge gets as far as the
    // params check.
    h.params_hash = instance_params_hash(c.writer, c.rule);
    auto blob = write_instance_partial(h, body);
    ASSERT_TRUE(blob.ok());
    PartialExpectation expect = f.expect;
    expect.params_hash = instance_params_hash(c.merger);
    // The table is indexed by the rule's code and holds the merger's hash under every rule. A blob
    // that differed only in its area rule would match one entry, so a mismatch here means that
    // some other setting differs.
    std::array<Digest32, PARTIAL_AREA_RULE_COUNT> rule_hashes;
    for (std::uint8_t code = 0; code < PARTIAL_AREA_RULE_COUNT; ++code)
      rule_hashes[code] = instance_params_hash(c.merger, static_cast<PartialAreaRule>(code));
    InstanceMergeState st(true);
    const std::span<const std::uint8_t> view(*blob);
    // Calls the merge directly because the fixture's helper passes neither the rule hashes nor the
    // settings, and without the settings the mismatch would carry no detail.
    auto r = merge_instance_blobs(st, std::span(&view, 1), expect, f.shape, rule_hashes, &c.merger);
    ASSERT_FALSE(r.ok());
    const auto* m = r.error().get_if<EvalError::PartialParamsMismatch>();
    ASSERT_NE(m, nullptr) << r.error().text();
    EXPECT_EQ(m->detail, c.detail);
    EXPECT_EQ(m->actual, h.params_hash);
    EXPECT_EQ(r.error().text().rfind("partial params_hash mismatch: " + c.detail + " (expected [", 0), 0u)
        << r.error().text();
  }
}

TEST(InstanceMerge, RecordsMustFitTheGridAndTheirOwnImages) {
  Fixture f;
  // Expects a decoding error whose text contains the wanted part. The helper takes the body by
  // value and writes it with sound framing, so the refusal has to come from checking the records
  // against the grid and the image list.
  auto refused = [&](InstancePartialBody b, const std::string& want) {
    auto r = f.merge({f.blob(b, 0)});
    ASSERT_FALSE(r.ok()) << want;
    const auto* w = r.error().partial_wire_error<PartialWireError>();
    ASSERT_NE(w, nullptr) << r.error().text();
    EXPECT_EQ(w->kind(), W::Kind::ArchiveDecode);
    EXPECT_NE(r.error().text().find(want), std::string::npos) << r.error().text();
  };
  InstancePartialBody b;
  b.detections_seen = 2;
  b.detection_tally = 3;
  b.image_ids = {-5};
  b.cells = {cell(0, 0, 0, {0.5}, 1)};
  // The unchanged body is accepted, so each refusal below is due to the one thing that was
  // altered.
  EXPECT_TRUE(f.merge({f.blob(b, 0)}).ok());

  auto bad = b;
  // 10x3 needs 30 flags and 29 are given. The shape also disagrees with the two thresholds and the
  // single score, so the expected text shows that the data length is checked before the shape is
  // compared with anything else.
  bad.cells[0].dt_matched = {10, 3, std::vector<std::uint8_t>(29)};
  refused(bad, "aligned archive validation failed: dt_matched shape 10x3 doesn't match data len 29");
  bad = b;
  bad.cells[0].dt_ignore = {2, 3, std::vector<std::uint8_t>(5)};
  refused(bad, "dt_ignore shape 2x3 doesn't match data len 5");
  bad = b;
  // This matrix is consistent in itself, 1x2 with two flags, and even has the right number of
  // values; only the comparison with the 2x1 matched matrix can refuse it.
  bad.cells[0].dt_ignore = {1, 2, std::vector<std::uint8_t>(2)};
  refused(bad, "dt_ignore shape 1x2 differs from dt_matched shape 2x1");
  bad = b;
  bad.cells[0].dt_scores = {0.5, 0.25};
  refused(bad, "dt_matched has 1 columns for 2 dt_scores");
  bad = b;
  bad.cells[0] = cell(0, 0, 0, {0.5}, 1);
  // Both matrices change together to a consistent 3x1. If only one did, the shapes would differ
  // from each other and the threshold count would not be reached.
  bad.cells[0].dt_matched = {3, 1, {0, 0, 0}};
  bad.cells[0].dt_ignore = {3, 1, {0, 0, 0}};
  refused(bad, "dt_matched has 3 rows for 2 IoU thresholds");
  bad = b;
  // The next three cases put one index at a time just past its end: category 2 of 0..1, area range
  // 4 of 0..3 and image 5 of 0..4.
  bad.cells[0].k = 2;
  refused(bad, "cell (2, 0, 0) lies outside the grid of 2 categories, 4 area ranges and 5 images");
  bad = b;
  bad.cells[0].a = 4;
  refused(bad, "lies outside the grid");
  bad = b;
  bad.cells[0].i = 5;
  refused(bad, "lies outside the grid");
  bad = b;
  bad.cells[0].i = 1;  // image 1, listed by another rank
  refused(bad, "cell (0, 0, 1) belongs to image_id=1, which the partial does not list");

  // Metadata, matrices and detections follow the same rule.
  auto meta = b;
  PartialCellMetaRecord m;
  // Index 3 is image 7, which exists in the grid but is not listed by this body. The matches are
  // valid 2x0 matrices, so the image is the only thing wrong.
  m.i = 3;
  m.dt_matches = {2, 0, {}};
  m.gt_matches = {2, 0, {}};
  meta.cell_meta = std::vector{m};
  refused(meta, "cell_meta (0, 0, 3) belongs to image_id=7");
  // Back on the listed image -5, the record now fails on its sizes. First there is a matches
  // column without a ground truth id; then, with the id added, 2x1 needs two values and has one.
  meta.cell_meta->at(0).i = 0;
  meta.cell_meta->at(0).gt_matches = {2, 1, {4, 5}};
  refused(meta, "do not fit 0 dt_ids and 0 gt_ids");
  meta.cell_meta->at(0).gt_ids = {12};
  meta.cell_meta->at(0).gt_matches = {2, 1, {4}};
  refused(meta, "gt_matches shape 2x1 doesn't match data len 1");
  auto ious = b;
  ious.retained_ious = std::vector{PartialIouRecord{0, 4, {1, 1, {0.5}}}};
  refused(ious, "retained_iou (0, 4) belongs to image_id=9");
  ious.retained_ious->at(0) = PartialIouRecord{0, 0, {2, 2, {0.5}}};
  refused(ious, "retained_iou shape 2x2 doesn't match data len 1");
  auto dets = b;
  // The single retained detection and the single detection of the cell both fit a count of 1, and
  // the tally of 2 is count + 1. Only the image of the detection can be refused.
  dets.detections_seen = 1;
  dets.detection_tally = 2;
  PartialDetectionRecord d;
  d.id = 44;
  d.image_id = 3;
  dets.detections = std::vector{d};
  refused(dets, "detection id=44 belongs to image_id=3");
}

// Values no writer produces, in blobs whose layout and checksum are sound.
TEST(InstanceMerge, ImpossibleValuesAreRefused) {
  Fixture f;
  // Retained matrices need retain_iou, which is part of the fingerprint, so the shape and the
  // expectation are derived again from the new settings.
  f.p = params(true);
  f.shape = InstanceMergeShape::of(f.ds, f.p);
  f.expect = instance_partial_expectation(f.ds, f.p, KernelKind::Bbox, ParityMode::Strict);
  // The baseline that the cases below alter. It sits on several limits on purpose: the tally is
  // exactly count + 1, the two retained detections equal the count, and the second cell has tied
  // scores, which are allowed because only a rising score is refused.
  InstancePartialBody good;
  good.detections_seen = 2;
  good.detection_tally = 3;
  good.image_ids = {-5};
  good.cells = {cell(0, 0, 0, {0.9, 0.5}, 1), cell(0, 1, 0, {0.9, 0.9}, 1)};
  // 1.0 and 0.0 lie in the range of every kernel kind and parity, so the IoU cases further down
  // can reuse this body and change just the second value.
  good.retained_ious = std::vector{PartialIouRecord{0, 0, {1, 2, {1.0, 0.0}}}};
  PartialDetectionRecord d;
  d.image_id = -5;
  d.score = 0.9;
  d.bbox = {1, 2, 3, 4};
  good.detections = std::vector{d, d};
  {
    auto st = f.merge({f.blob(good, 0)});
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // Both constants are static so that the lambdas below can use them without a capture; a lambda
  // that captures does not convert to the function pointer held in Case.
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    void (*change)(InstancePartialBody&);
    const char* want;
  };
  // A change that would trip two checks adjusts the other fields to keep to its own. To reach the
  // cell count check, cells_past_seen drops the retained detections and lowers the tally to 2
  // along with the count of 1. In seen_at_the_top the count is 2^64 - 1, where count + 1 would
  // wrap to 0, so the count has to be bounded before the tally is compared with it.
  const Case cases[] = {
      {"nan_score", [](InstancePartialBody& b) { b.cells[0].dt_scores[1] = kNaN; }, "cell (0, 0, 0): dt_scores[1] is NaN"},
      {"infinite_score", [](InstancePartialBody& b) { b.cells[1].dt_scores[0] = kInf; },
       "cell (0, 1, 0): dt_scores[0] is inf"},
      {"rising_scores", [](InstancePartialBody& b) { b.cells[0].dt_scores = {0.5, 0.9}; },
       "dt_scores[1] = 0.9 follows 0.5"},
      {"seen_at_the_top", [](InstancePartialBody& b) { b.detections_seen = ~std::uint64_t{0}; b.detection_tally = INT64_MAX; },
       "detections_seen=18446744073709551615 is more than the 9223372036854775806 detections a partial can "
       "count"},
      {"tally_past_the_count", [](InstancePartialBody& b) { b.detection_tally = 4; },
       "detection_tally=4 does not lie between 1 and detections_seen + 1 = 3"},
      {"tally_below_its_start", [](InstancePartialBody& b) { b.detection_tally = 0; },
       "detection_tally=0 does not lie between 1 and detections_seen + 1 = 3"},
      {"more_retained_than_seen", [](InstancePartialBody& b) { b.detections->push_back(b.detections->at(0)); },
       "detections_seen=2 but 3 retained detections"},
      {"cells_past_seen",
       [](InstancePartialBody& b) { b.detections.reset(); b.detections_seen = 1; b.detection_tally = 2; },
       "the cells of area range 0 hold 2 or more detections, more than detections_seen=1"},
      {"negative_iou", [](InstancePartialBody& b) { b.retained_ious->at(0).retained_iou.data[0] = -0.25; },
       "retained_iou (0, 0): value 0 is -0.25; a box IoU of parity_mode=\"strict\" is NaN, in [+0, inf] or a "
       "finite value at most -1"},
      {"nan_detection_score", [](InstancePartialBody& b) { b.detections->at(1).score = kNaN; },
       "detection id=0: score NaN and bbox [1, 2, 3, 4] must be finite"},
      {"infinite_detection_box", [](InstancePartialBody& b) { b.detections->at(0).bbox[2] = kInf; },
       "bbox [1, 2, inf, 4] must be finite"},
  };
  for (const Case& c : cases) {
    InstancePartialBody b = good;
    c.change(b);
    auto r = f.merge({f.blob(b, 0)});
    ASSERT_FALSE(r.ok()) << c.name;
    const auto* w = r.error().partial_wire_error<PartialWireError>();
    ASSERT_NE(w, nullptr) << c.name << ": " << r.error().text();
    EXPECT_EQ(w->kind(), W::Kind::ArchiveDecode) << c.name;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
  }
  // Each kind and parity takes what its similarity gives (box IoUs past 1,
  // NaN, and in strict at most -1 or +inf; OKS past 1 or NaN) and nothing
  // else.
  struct IouCase {
    KernelKind kind;
    ParityMode parity;
    double v;
    const char* refusal;  // null: taken
  };
  // The bounds are exact, without a tolerance: 1.0000000000000002, the next double above 1, is
  // refused for a boundary IoU. Negative zero is refused as well, which a plain comparison with 0
  // would let pass, so the sign has to be looked at. A box value of -2.006425698685583 is taken
  // under strict parity and refused under corrected.
  const IouCase iou_cases[] = {
      {KernelKind::Bbox, ParityMode::Strict, 1.3157894736842102, nullptr},
      {KernelKind::Bbox, ParityMode::Strict, -2.006425698685583, nullptr},
      {KernelKind::Bbox, ParityMode::Strict, kInf, nullptr},
      {KernelKind::Bbox, ParityMode::Strict, kNaN, nullptr},
      {KernelKind::Bbox, ParityMode::Strict, -0.5, "value 1 is -0.5; a box IoU of parity_mode=\"strict\""},
      {KernelKind::Bbox, ParityMode::Strict, -kInf, "value 1 is -inf; a box IoU"},
      {KernelKind::Bbox, ParityMode::Corrected, 1.3157894736842102, nullptr},
      {KernelKind::Bbox, ParityMode::Corrected, kNaN, nullptr},
      {KernelKind::Bbox, ParityMode::Corrected, -2.006425698685583,
       "value 1 is -2.006425698685583; a box IoU of parity_mode=\"corrected\" is NaN or in [+0, inf]"},
      {KernelKind::Bbox, ParityMode::Corrected, -0.0, "value 1 is -0"},
      {KernelKind::Keypoints, ParityMode::Strict, 518.0128246679124, nullptr},
      {KernelKind::Keypoints, ParityMode::Corrected, kNaN, nullptr},
      {KernelKind::Keypoints, ParityMode::Corrected, -0.5, "value 1 is -0.5; an OKS is NaN or in [+0, inf]"},
      {KernelKind::Segm, ParityMode::Strict, 1.0, nullptr},
      {KernelKind::Segm, ParityMode::Strict, 1.5, "retained_iou (0, 0): value 1 is 1.5, not in [0, 1]"},
      {KernelKind::Segm, ParityMode::Corrected, kNaN, "retained_iou (0, 0): value 1 is NaN, not in [0, 1]"},
      {KernelKind::Boundary, ParityMode::Strict, 1.0000000000000002, "value 1 is 1.0000000000000002, not in [0, 1]"},
  };
  for (const IouCase& c : iou_cases) {
    // The constructor builds its expectation for Bbox without retained IoUs, so the kind and the
    // new settings have to be put in here before the blob is written.
    Fixture k(c.parity);
    k.p = params(true);
    k.shape = InstanceMergeShape::of(k.ds, k.p);
    k.expect = instance_partial_expectation(k.ds, k.p, c.kind, c.parity);
    InstancePartialBody b = good;
    b.retained_ious->at(0).retained_iou.data[1] = c.v;
    auto r = k.merge({k.blob(b, 0)});
    const std::string name = std::string(kernel_kind_name(c.kind)) + " " + format_f64(c.v);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.ok()) << name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << name << ": " << r.error().text();
  }
  // A merge counts at most what one partial may, 2^63 - 2, so its state
  // written out merges again: two ranks that each saw 2^63 - 2 are refused,
  // as are three (past 2^64 - 1).
  auto counted = [&](std::uint64_t seen, std::int64_t image, std::uint32_t rank) {
    InstancePartialBody b;
    b.detections_seen = seen;
    // The sum is unsigned, so it does not overflow at a count of 2^63 - 2; the result is 2^63 - 1,
    // which is INT64_MAX and still fits the signed tally.
    b.detection_tally = static_cast<std::int64_t>(std::min<std::uint64_t>(seen + 1, INT64_MAX));
    b.image_ids = {image};
    return f.blob(b, rank);
  };
  constexpr std::uint64_t most = static_cast<std::uint64_t>(INT64_MAX) - 1;
  // (2^63 - 7) + 5 = 2^63 - 2 is exactly the most that may be counted, so this merge is accepted;
  // the limit itself is included.
  auto two = f.merge({counted(most - 5, -5, 0), counted(5, 1, 1)});
  ASSERT_TRUE(two.ok()) << two.error().text();
  EXPECT_EQ(two->detections_seen, most);
  std::vector<std::vector<std::uint8_t>> blobs;
  // The size is read before the push, so the blobs get ranks 0, 1 and 2 on three different images
  // and collide in nothing but their counts.
  for (std::int64_t image : {-5, 1, 3}) blobs.push_back(counted(most, image, static_cast<std::uint32_t>(blobs.size())));
  const char* past = "detections_seen=9223372036854775806 and the 9223372036854775806 of the partials before add up "
                     "past the 9223372036854775806 detections a partial can count";
  // The same text is expected for two blobs and for three: the second blob already passes the
  // limit and ends the merge, so the sum that would exceed 64 bits is not formed.
  for (std::size_t n : {2, 3}) {
    auto r = f.merge({blobs.begin(), blobs.begin() + static_cast<std::ptrdiff_t>(n)});
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_NE(r.error().text().find(past), std::string::npos) << r.error().text();
  }
  // A merged state's tally is the largest, not the sum: below the count + 1.
  InstancePartialBody merged_then_written = good;
  merged_then_written.detection_tally = 2;
  EXPECT_TRUE(f.merge({f.blob(merged_then_written, 0)}).ok());
}

// Follows each optional part of a body from the in-memory types to records, through the bytes, and
// back. Corrected parity keeps the ids 101 and 102 as they were written, so the metadata can be
// compared for equality.
TEST(InstanceMerge, RetainedStateRoundTrips) {
  Fixture f;
  f.p = params(true);
  f.shape = InstanceMergeShape::of(f.ds, f.p);
  f.expect = instance_partial_expectation(f.ds, f.p, KernelKind::Segm, ParityMode::Corrected);
  EXPECT_EQ(f.expect.shape_fingerprint, (ShapeFingerprint{2, 4, 5, 1}));
  CellMeta meta;
  meta.dt_ids = {101, 102};
  meta.gt_ids = {7};
  meta.dt_matches = OwnedMatrix<std::int64_t>(2, 2, std::vector<std::int64_t>{7, 0, 0, 0});
  meta.gt_matches = OwnedMatrix<std::int64_t>(2, 1, std::vector<std::int64_t>{101, 0});
  meta.image_id = 9;
  meta.category_id = 10;
  meta.area_lo = 0;
  meta.area_hi = 1e10;
  meta.max_det = 100;
  OwnedMatrix<double> iou(1, 2, std::vector<double>{0.8, 0.1});
  CocoDetection det;
  det.id = 101;
  det.image_id = 9;
  det.category_id = 10;
  det.score = 0.9;
  det.bbox = {1, 2, 3, 4};
  det.area = 12;
  SegmentationRle rle;
  // The runs have to cover the mask: 3 + 4 + 13 = 20 pixels for a size of 4 by 5.
  rle.size = {4, 5};
  rle.counts.value = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{3, 4, 13});
  det.segmentation = Segmentation{rle};
  det.keypoints = std::vector<double>{1, 1, 2};
  CocoDetection det2 = det;
  det2.id = 102;
  // The second detection takes the other branches of the conversion: polygons in place of run
  // lengths, and a keypoint count without the keypoints themselves.
  det2.segmentation = Segmentation{std::vector<Polygon>{{0, 0, 4, 0, 4, 4}}};
  det2.keypoints.reset();
  det2.num_keypoints = 3;

  InstancePartialBody b;
  b.detections_seen = 2;
  b.detection_tally = 3;
  b.image_ids = {9};
  b.cells = {cell(0, 0, 4, {0.9, 0.2}, 3)};
  b.cell_meta = std::vector{cell_meta_record(0, 0, 4, meta)};
  b.retained_ious = std::vector{iou_record(0, 4, iou)};
  b.detections = std::vector{detection_record(det), detection_record(det2)};
  auto st = f.merge({f.blob(b, 0)}, false);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->cell_meta.at(CellKey{0, 0, 4}), meta);
  EXPECT_EQ(st->retained_ious.at(PairKey{0, 4}), iou);
  ASSERT_EQ(st->retained_detections.size(), 2u);
  EXPECT_EQ(detection_record(st->retained_detections[0]), detection_record(det));
  EXPECT_EQ(detection_record(st->retained_detections[1]), detection_record(det2));
  // Comparing records only shows that both sides convert alike. Reading the runs shows that the
  // merged detection holds the original run lengths.
  EXPECT_EQ(**st->retained_detections[0].segmentation->rle()->counts.runs(), (std::vector<std::uint32_t>{3, 4, 13}));
}

// A strict rank numbers its detections 1..n, as the reference's result
// loader numbers a list; the merge moves each rank's numbers past the
// detections of the partials before it (matched ids in gt_matches too, 0
// staying "no match"), as the one-shot over the ranks' lists in that order
// numbers them. Corrected ids are the ranks' own.
TEST(InstanceMerge, StrictRanksNumberOnInPartialOrder) {
  for (const ParityMode parity : {ParityMode::Strict, ParityMode::Corrected}) {
    // The merge's strict flag and the parity of the header are set to agree in this test, since
    // the renumbering is expected only when both are strict.
    Fixture f;
    f.p = params(true);
    f.shape = InstanceMergeShape::of(f.ds, f.p);
    f.expect = instance_partial_expectation(f.ds, f.p, KernelKind::Bbox, parity);
    // Rank r's image (1, then 9) holds its detections 1 and 2, detection 1
    // matching ground truth 7 at the first threshold; rank 0 saw 3.
    auto body = [&](std::int64_t image, std::uint32_t i, std::uint64_t seen) {
      CellMeta meta;
      meta.dt_ids = {1, 2};
      meta.gt_ids = {7};
      meta.dt_matches = OwnedMatrix<std::int64_t>(2, 2, std::vector<std::int64_t>{7, 0, 0, 0});
      meta.gt_matches = OwnedMatrix<std::int64_t>(2, 1, std::vector<std::int64_t>{1, 0});
      meta.image_id = image;
      meta.category_id = 10;
      meta.area_lo = 0;
      meta.area_hi = 1e10;
      meta.max_det = 100;
      InstancePartialBody b;
      // Rank 0 is given a count of 3 while it retains two detections. The shift has to use the
      // count seen, 3, and a merge that used the number of retained detections would shift by 2
      // and fail.
      b.detections_seen = seen;
      b.detection_tally = static_cast<std::int64_t>(seen) + 1;
      b.image_ids = {image};
      b.cells = {cell(0, 0, i, {0.9, 0.2}, 3)};
      b.cell_meta = std::vector{cell_meta_record(0, 0, i, meta)};
      b.retained_ious = std::vector{iou_record(0, i, OwnedMatrix<double>(1, 2, std::vector<double>{0.8, 0.1}))};
      std::vector<PartialDetectionRecord> dets;
      for (std::int64_t id : {1, 2}) {
        CocoDetection d;
        d.id = id;
        d.image_id = image;
        d.category_id = 10;
        d.score = id == 1 ? 0.9 : 0.2;
        d.bbox = {1, 2, 3, 4};
        d.area = 12;
        dets.push_back(detection_record(d));
      }
      b.detections = std::move(dets);
      return b;
    };
    const auto rank0 = f.blob(body(1, 1, 3), 0);
    const auto rank1 = f.blob(body(9, 4, 2), 1);
    const bool strict = parity == ParityMode::Strict;
    // Both orders are tried because the shift depends on the position in the list and not on the
    // rank.
    for (const bool rank0_first : {true, false}) {
      auto st = rank0_first ? f.merge({rank0, rank1}, strict) : f.merge({rank1, rank0}, strict);
      ASSERT_TRUE(st.ok()) << st.error().text();
      // The shift of each rank: the detections of the partials before it.
      const std::int64_t shift0 = strict && !rank0_first ? 2 : 0;
      // When rank 1 is read second, its ids 1 and 2 become 4 and 5. In the other order rank 0
      // comes after two detections and its ids become 3 and 4.
      const std::int64_t shift1 = strict && rank0_first ? 3 : 0;
      for (const auto& [key, shift] : {std::pair{CellKey{0, 0, 1}, shift0}, std::pair{CellKey{0, 0, 4}, shift1}}) {
        const CellMeta& m = st->cell_meta.at(key);
        EXPECT_EQ(m.dt_ids, (std::vector<std::int64_t>{1 + shift, 2 + shift}));
        // The matched id in gt_matches is a detection id and has to move with dt_ids. The 0 stays,
        // because shifting it would turn an unmatched ground truth into a match.
        EXPECT_EQ(std::vector<std::int64_t>(m.gt_matches.values().begin(), m.gt_matches.values().end()),
                  (std::vector<std::int64_t>{1 + shift, 0}));
        // dt_matches holds ground truth ids, here 7, which are the same in every rank, so the
        // shift must leave them alone.
        EXPECT_EQ(std::vector<std::int64_t>(m.dt_matches.values().begin(), m.dt_matches.values().end()),
                  (std::vector<std::int64_t>{7, 0, 0, 0}));
      }
      std::vector<std::pair<std::int64_t, std::int64_t>> ids;  // (image, id)
      for (const CocoDetection& d : st->retained_detections) ids.emplace_back(d.image_id, d.id);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {1, 1 + shift0}, {1, 2 + shift0}, {9, 1 + shift1}, {9, 2 + shift1}}));
    }
  }
}

// Random damage with a recomputed checksum, through the whole merge reader.
TEST(InstanceMerge, RandomMutationsNeverCrash) {
  Fixture f;
  f.p = params(true);
  f.shape = InstanceMergeShape::of(f.ds, f.p);
  f.expect = instance_partial_expectation(f.ds, f.p, KernelKind::Bbox, ParityMode::Strict);
  // The body fills every optional section as well as the cells, so that random damage can land in
  // each kind of record.
  InstancePartialBody b = three_ranks()[0];
  b.detections_seen = 2;  // the two retained below
  b.detection_tally = 3;
  PartialCellMetaRecord m;
  m.dt_ids = {1, 2};
  m.dt_matches = {2, 2, {0, 1, 0, 1}};
  m.gt_matches = {2, 0, {}};
  b.cell_meta = std::vector{m};
  b.retained_ious = std::vector{PartialIouRecord{0, 0, {1, 2, {0.5, 0.25}}}};
  PartialDetectionRecord d;
  d.image_id = -5;
  d.segmentation = PartialRle{2, 2, std::string("a counts string past eight bytes")};
  d.keypoints = std::vector<double>{1, 2, 3};
  PartialDetectionRecord d2 = d;
  d2.segmentation = std::vector<std::vector<double>>{{1, 2, 3, 4, 5, 6}, {7, 8}};
  b.detections = std::vector{d, d2};
  const auto blob = f.blob(b, 1);
  // The undamaged blob has to merge; otherwise the rounds below could all be refused for a reason
  // unrelated to the damage.
  ASSERT_TRUE(f.merge({blob}).ok());
  // The fixed seed makes each run produce the same mutations, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(2024);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    auto mb = blob;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < n; ++c) {
      // The position runs from 9 to size - 5, which leaves out the last four bytes, where the
      // checksum is stored.
      const std::size_t at = 9 + rng() % (mb.size() - 13);
      if (rng() & 1) {
        mb[at] = static_cast<std::uint8_t>(rng());
      } else {
        // Rounds down to a multiple of four so that whole 32-bit values are replaced, then caps
        // the start at size - 8 so that the four bytes end before the checksum.
        const std::size_t w = std::min(at & ~std::size_t{3}, mb.size() - 8);
        // Half of the words are small, from -512 to 511, which can pass as plausible lengths or
        // distances within the blob and get further into the reader; the others can be any 32-bit
        // value.
        const std::uint32_t v = (rng() & 1) ? static_cast<std::uint32_t>(static_cast<std::int32_t>(rng() % 1024) - 512)
                                            : static_cast<std::uint32_t>(rng());
        std::memcpy(mb.data() + w, &v, 4);
      }
    }
    // Covers everything but the last four bytes, which then receive the new value. Without this
    // step the checksum would stop the damaged blobs before the body was read.
    const std::uint32_t crc = partial_crc32(std::span<const std::uint8_t>(mb.data(), mb.size() - 4));
    std::memcpy(mb.data() + mb.size() - 4, &crc, 4);
    if (f.merge({mb}).ok()) ++accepted;
  }
  // Damage may leave a valid blob, for example by changing a flag to another non-zero byte, so
  // acceptance is no failure. At least one acceptance shows that mutated blobs do get through the
  // whole reader.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tolmark
