/*
 * Pins the byte layout of the archived instance partial body and checks how the reader treats
 * damaged input. The tests build a body in memory, archive it, look at fixed offsets in the bytes,
 * and read it back to compare with the source. The root is the last 72 bytes of the archive, and
 * its vectors are found through signed offsets counted from the offset field itself. The damage
 * tests lean on that: they patch a copy of a good archive in place and expect a refusal. Later
 * tests cover the parameter archive, the cell conversions and the stop checks during long writes.
 */
#include "core/src/stream/instance_partial.hpp"

#include <gtest/gtest.h>

#include "core/src/base/cancel.hpp"

#include <cstring>
#include <random>

#include "core/src/stream/archive.hpp"
#include "core/src/stream/partial_frame.hpp"

namespace tolmark {
namespace {

// Fills the body with consistent small data that takes many branches of the writer. The records
// describe two thresholds, so the flag matrices have two rows and one column per detection.
InstancePartialBody rich_body() {
  InstancePartialBody b;
  b.detections_seen = 9;
  b.detection_tally = 10;
  b.image_ids = {-5, 1, 3, 77};
  PartialCellRecord c0;
  c0.k = 0;
  c0.a = 1;
  c0.i = 2;
  c0.dt_scores = {0.9, 0.5, 0.25};
  c0.dt_matched = {2, 3, {1, 0, 0, 1, 1, 0}};
  c0.dt_ignore = {2, 3, {0, 0, 1, 0, 0, 1}};
  c0.gt_ignore = {0, 1};
  PartialCellRecord c1;  // ground truth only
  c1.k = 3;
  c1.i = 1;
  // Zero columns still carry the row count, so the shape 2x0 must survive the round trip although
  // no data follows it.
  c1.dt_matched = {2, 0, {}};
  c1.dt_ignore = {2, 0, {}};
  c1.gt_ignore = {0};
  b.cells = {c0, c1};
  PartialCellMetaRecord m;
  m.k = 0;
  m.a = 1;
  m.i = 2;
  m.image_id = 3;
  m.category_id = 18;
  m.area_lo = 0;
  m.area_hi = 1e10;
  m.max_det = 100;
  m.dt_ids = {11, 12, 13};
  m.gt_ids = {5, 6};
  // Rows are thresholds and 0 marks no match. The two tables mirror each other: in the second row
  // detections 11 and 12 take ground truths 5 and 6, so the second row of gt_matches is 11, 12.
  // The nonzero places are also those set in c0.dt_matched.
  m.dt_matches = {2, 3, {5, 0, 0, 5, 6, 0}};
  m.gt_matches = {2, 2, {11, 0, 11, 12}};
  b.cell_meta = std::vector{m};
  // IoUs are keyed by k and i alone, without an a, and hold one 2x3 matrix for the pair.
  b.retained_ious = std::vector{PartialIouRecord{0, 2, {2, 3, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}}}};
  PartialDetectionRecord d0;
  d0.id = 11;
  d0.image_id = 3;
  d0.category_id = 18;
  d0.score = 0.9;
  d0.bbox = {1, 2, 3, 4};
  d0.area = 12;
  // The empty polygon in the middle checks that a nested vector of length zero keeps its place
  // between its neighbours.
  d0.segmentation = std::vector<std::vector<double>>{{0, 0, 1, 0, 1, 1}, {}, {5, 5, 6, 6, 7, 5, 9, 9}};
  d0.keypoints = std::vector<double>{1, 2, 2};
  d0.num_keypoints = 1;
  PartialDetectionRecord d1 = d0;
  d1.id = 12;
  // Five bytes fit inside the string field itself, while the string of d2 is too long for that and
  // lies elsewhere in the archive. Clearing keypoints but not num_keypoints shows that the two
  // options are stored independently.
  d1.segmentation = PartialRle{10, 20, std::string("short")};
  d1.keypoints.reset();
  PartialDetectionRecord d2 = d0;
  d2.id = 13;
  d2.segmentation = PartialRle{10, 20, std::string("a longer counts string: ;5H1Oc0")};
  d2.num_keypoints.reset();
  PartialDetectionRecord d3 = d0;
  d3.id = 14;
  // Counts as integers take the other variant of the RLE counts. The runs add up to 12, the area
  // of a 3x4 mask.
  d3.segmentation = PartialRle{3, 4, std::vector<std::uint32_t>{1, 2, 3, 6}};
  PartialDetectionRecord d4 = d0;
  d4.id = 15;
  d4.segmentation.reset();
  d4.keypoints.reset();
  d4.num_keypoints.reset();
  PartialDetectionRecord d5 = d0;
  // Eight characters fill the eight-byte string field with no room for padding, the boundary
  // between the two string forms. The id stays 11 as in d0, so a repeated detection id must also
  // pass through unchanged.
  d5.segmentation = PartialRle{1, 1, std::string("12345678")};
  b.detections = std::vector{d0, d1, d2, d3, d4, d5};
  return b;
}

// Archives a body that is expected to be valid; a refusal is recorded as a failure of the calling
// test.
std::vector<std::uint8_t> archived(const InstancePartialBody& b) {
  auto r = archive_instance_body(b);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// With no payload in front of it the root starts at byte 0, so its fields can be read at their
// bare offsets: two 8-byte counters, then offset and length pairs at 16 and 24, then three tagged
// options at 32, 44 and 56.
TEST(InstanceBody, EmptyBodyIsTheRootAlone) {
  InstancePartialBody b;
  auto bytes = archived(b);
  ASSERT_EQ(bytes.size(), 72u);
  std::uint64_t seen;
  std::int64_t tally;
  std::memcpy(&seen, bytes.data(), 8);
  std::memcpy(&tally, bytes.data() + 8, 8);
  EXPECT_EQ(seen, 0u);
  // A default body starts its tally at 1, not 0, so this also shows that the field is written from
  // the body and not merely zeroed.
  EXPECT_EQ(tally, 1);
  // The empty vectors point at where the writer stood: the archive start.
  std::int32_t off;
  std::memcpy(&off, bytes.data() + 16, 4);
  EXPECT_EQ(off, -16);
  std::memcpy(&off, bytes.data() + 24, 4);
  EXPECT_EQ(off, -24);
  // These are the length words of the two empty vectors, which follow their offsets at 16 and 24.
  for (std::size_t j : {20, 21, 22, 23, 28, 29, 30, 31}) EXPECT_EQ(bytes[j], 0) << j;
  // Absent optional parts and the reserved tail are zero.
  for (std::size_t j = 32; j < 72; ++j) EXPECT_EQ(bytes[j], 0) << j;
  PartialHeader h;
  // The frame around the body adds 113 bytes to its 72, the checksum at the end included.
  EXPECT_EQ(write_partial_blob(h, bytes)->size(), 185u);
  auto back = access_instance_body(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, b);

  // Optional parts present and empty.
  b.cell_meta.emplace();
  // Present but empty must stay distinct from absent. The size does not change, since an empty
  // vector adds no payload, and the tag byte alone tells the two apart.
  b.retained_ious.emplace();
  b.detections.emplace();
  bytes = archived(b);
  ASSERT_EQ(bytes.size(), 72u);
  EXPECT_EQ(bytes[32], 1);
  EXPECT_EQ(bytes[44], 1);
  EXPECT_EQ(bytes[56], 1);
  EXPECT_EQ(*access_instance_body(bytes), b);
}

TEST(InstanceBody, RoundTripAndDeterminism) {
  const InstancePartialBody b = rich_body();
  auto bytes = archived(b);
  // The root sits at size minus 72 and must be 8-aligned, which holds only if the whole size is a
  // multiple of 8.
  EXPECT_EQ(bytes.size() % 8, 0u);
  auto back = access_instance_body(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->image_ids, b.image_ids);
  EXPECT_EQ(back->cells, b.cells);
  EXPECT_EQ(back->cell_meta, b.cell_meta);
  EXPECT_EQ(back->retained_ious, b.retained_ious);
  ASSERT_TRUE(back->detections);
  // Comparing field by field before the whole body makes a failure name the detection and the
  // field that differ.
  for (std::size_t j = 0; j < b.detections->size(); ++j) {
    const auto& x = (*back->detections)[j];
    const auto& y = (*b.detections)[j];
    EXPECT_EQ(x.segmentation, y.segmentation) << j;
    EXPECT_EQ(x.keypoints, y.keypoints) << j;
    EXPECT_EQ(x.num_keypoints, y.num_keypoints) << j;
    EXPECT_EQ(x, y) << j;
  }
  EXPECT_EQ(*back, b);
  // Archiving the decoded body again must give the same bytes, so nothing in the output may depend
  // on addresses or on how the body was built.
  EXPECT_EQ(archived(*back), bytes);
  // The image ids lead the archive.
  std::int64_t first;
  std::memcpy(&first, bytes.data(), 8);
  EXPECT_EQ(first, -5);
}

TEST(InstanceBody, LongStringsCannotBeArchived) {
  // The limit is checked before any byte is read, so a view that claims
  // 2^30 bytes never touches them.
  const char text[16] = "0123456789abcde";
  const std::string_view huge(text, archive::STRING_LIMIT);
  archive::Writer w;
  const std::size_t field = w.reserve(8);
  w.put_string(field, huge, w.string_bytes(huge));
  ASSERT_TRUE(w.failed());
  EXPECT_NE(w.error().find("too long"), std::string::npos) << w.error();
  // A refused string leaves the writer where the reserve put it: the position is still 8, with no
  // partial payload appended.
  EXPECT_EQ(w.pos(), 8u);
  archive::Writer ok;
  const std::string_view fits(text, 15);
  const std::size_t f2 = ok.reserve(8);
  ok.put_string(f2, fits, ok.string_bytes(fits));
  EXPECT_FALSE(ok.failed());
}

// Patches four bytes in place. The caller keeps at + 4 within the buffer; memcpy makes any
// alignment of the target acceptable.
void put_i32(std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(InstanceBody, ReaderRefusesBrokenLayouts) {
  const auto good = archived(rich_body());
  // Positions below are counted from the root, as the payload in front of it varies in length with
  // the body.
  const std::size_t root = good.size() - 72;
  auto expect_refused = [&](std::vector<std::uint8_t> b, const char* what) {
    auto r = access_instance_body(b);
    EXPECT_FALSE(r.ok()) << what;
  };
  // Shorter than the root.
  expect_refused(std::vector<std::uint8_t>(good.begin(), good.begin() + 71), "short");
  // A root that is not 8-aligned.
  {
    auto b = good;
    // Four bytes in front shift the root to a position that is 4 modulo 8.
    b.insert(b.begin(), 4, 0);
    // Offsets are relative, so the layout still resolves; only alignment fails.
    expect_refused(b, "unaligned root");
  }
  // image_ids pointing past the end, before the start, or unaligned.
  {
    auto b = good;
    put_i32(b, root + 16, 1 << 20);
    expect_refused(b, "past the end");
    b = good;
    // The target is the field position plus the offset: root + 16 - root - 24 = -8. That is
    // 8-aligned, so the bounds check has to catch it, not the alignment check.
    put_i32(b, root + 16, -static_cast<std::int32_t>(root) - 24);
    expect_refused(b, "before the start");
    b = good;
    // This target is byte 4, inside the archive but not a multiple of 8 as 64-bit ids need.
    put_i32(b, root + 16, -static_cast<std::int32_t>(root + 16) + 4);
    expect_refused(b, "unaligned i64");
    b = good;
    // The offset stays valid here; only the count is absurd, about 32 GiB of ids, and must be
    // refused before anything of that size is allocated.
    put_u32(b, root + 20, 0xFFFFFFFFu);
    expect_refused(b, "huge count");
  }
  // Tags other than 0 and 1.
  for (std::size_t tag_at : {32, 44, 56}) {
    auto b = good;
    b[root + tag_at] = 2;
    expect_refused(b, "tag");
  }
  // Aliasing: two records may not claim the same bytes, which bounds what a
  // hostile archive can make the reader allocate.
  {
    InstancePartialBody big;
    PartialCellRecord c;
    c.dt_scores.assign(64, 0.5);
    big.cells = {c, c};
    auto b = archived(big);
    const std::size_t r2 = b.size() - 72;
    std::int32_t rel;
    std::memcpy(&rel, b.data() + r2 + 24, 4);
    // Cell records are 60 bytes apart and keep the offset of their scores at byte 12, with the
    // length in the word after it. The second cell's field is therefore at cells_at + 72.
    const std::size_t cells_at = r2 + 24 + rel;
    // Point the second cell's scores at the first cell's.
    std::int32_t first_rel;
    std::memcpy(&first_rel, b.data() + cells_at + 12, 4);
    const std::size_t first_scores = cells_at + 12 + first_rel;
    put_i32(b, cells_at + 60 + 12, static_cast<std::int32_t>(first_scores) - static_cast<std::int32_t>(cells_at + 72));
    auto r = access_instance_body(b);
    // The two cells still claim 64 scores apiece, as many as the archive holds, so the sum of the
    // claims does not grow.
    ASSERT_TRUE(r.ok()) << r.error();  // still within the total size
    // Many records aliasing one large vector exceed it.
    InstancePartialBody many;
    PartialCellRecord small;
    many.cells.assign(40, small);
    many.cells[0].dt_scores.assign(256, 1.0);
    b = archived(many);
    const std::size_t r3 = b.size() - 72;
    std::memcpy(&rel, b.data() + r3 + 24, 4);
    const std::size_t at3 = r3 + 24 + rel;
    std::memcpy(&first_rel, b.data() + at3 + 12, 4);
    const std::size_t target = at3 + 12 + first_rel;
    // After this loop 40 cells claim the same 256 scores, 40 x 2,048 = 81,920 bytes out of an
    // archive of about 4.5 KB.
    for (std::size_t j = 1; j < 40; ++j) {
      const std::size_t f = at3 + j * 60 + 12;
      put_i32(b, f, static_cast<std::int32_t>(target) - static_cast<std::int32_t>(f));
      put_u32(b, f + 4, 256);
    }
    expect_refused(b, "aliasing");
  }
}

TEST(InstanceBody, StringsMustBeUtf8AndPadded) {
  InstancePartialBody b;
  PartialDetectionRecord d;
  d.segmentation = PartialRle{1, 1, std::string("abc")};
  b.detections = std::vector{d};
  auto good = archived(b);
  // The single detection record takes 120 bytes directly in front of the root. Its short string is
  // stored in place at byte 92 and filled up to eight bytes with 0xFF.
  const std::size_t rec = good.size() - 72 - 120;
  ASSERT_EQ(good[rec + 92], 'a');
  EXPECT_EQ(good[rec + 95], 0xFF);
  auto bad = good;
  bad[rec + 96] = 'x';  // padding interrupted
  EXPECT_FALSE(access_instance_body(bad).ok());
  bad = good;
  bad[rec + 93] = 0xC3;  // truncated two-byte sequence
  EXPECT_FALSE(access_instance_body(bad).ok());
  bad = good;
  bad[rec + 88] = 2;  // counts kind
  EXPECT_FALSE(access_instance_body(bad).ok());
  bad = good;
  bad[rec + 76] = 2;  // segmentation kind
  EXPECT_FALSE(access_instance_body(bad).ok());
  // A valid multi-byte text in place.
  PartialDetectionRecord e;
  // Five bytes ending in a two-byte character, so the reader must find the end of the text at the
  // padding without cutting that character.
  e.segmentation = PartialRle{1, 1, std::string("\xC3\xA9t\xC3\xA9")};
  b.detections = std::vector{e};
  EXPECT_EQ(*access_instance_body(archived(b)), b);
  EXPECT_TRUE(archive::valid_utf8(std::span<const std::uint8_t>()));
  // UTF-8 demands the shortest form of a character and bars the surrogate range, so both sequences
  // are invalid although their lead and continuation bytes line up.
  const std::uint8_t overlong[] = {0xC0, 0xAF};
  EXPECT_FALSE(archive::valid_utf8(overlong));
  const std::uint8_t surrogate[] = {0xED, 0xA0, 0x80};
  EXPECT_FALSE(archive::valid_utf8(surrogate));
}

// Random damage with a recomputed checksum reaches the body reader, which
// must refuse or accept without ever reading outside the blob.
TEST(InstanceBody, RandomMutationsNeverCrash) {
  PartialHeader h;
  h.rank_id = 1;
  const auto body = archived(rich_body());
  const auto blob = *write_partial_blob(h, body);
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(12345);
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    auto m = blob;
    const int n_changes = 1 + static_cast<int>(rng() % 8);
    for (int c = 0; c < n_changes; ++c) {
      // Yields positions 5 to size - 5. With the rounding down to a word below, the first four
      // bytes and the checksum at the end are left alone.
      const std::size_t at = 5 + rng() % (m.size() - 9);
      switch (rng() % 4) {
        case 0: m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: m[at] = static_cast<std::uint8_t>(rng()); break;
        case 2: m[at] = 0xFF; break;
        default: {
          // Overwrite a word with a nearby offset or a big count.
          const std::size_t w = at & ~std::size_t{3};
          if (w + 4 <= m.size() - 4) {
            // The subtraction wraps on purpose: 0 - 256 is stored as the bit pattern of -256, so
            // this half gives offsets from -256 to 255.
            const std::uint32_t v = (rng() & 1) ? static_cast<std::uint32_t>(rng() % 512) - 256
                                                : static_cast<std::uint32_t>(rng());
            std::memcpy(m.data() + w, &v, 4);
          }
        }
      }
    }
    if (rng() % 16 == 0) m.resize(9 + rng() % (m.size() - 9));  // truncate
    if (m.size() >= 13) {
      // The checksum covers everything before its own four bytes. Without a fresh one the frame
      // check would turn the damage away before the body reader saw it.
      const std::uint32_t crc = partial_crc32(std::span<const std::uint8_t>(m.data(), m.size() - 4));
      std::memcpy(m.data() + m.size() - 4, &crc, 4);
    }
    auto o = open_partial_frame(m);
    if (!o.ok()) continue;
    auto b = access_instance_body(o->body);
    if (b.ok()) {
      ++accepted;
      // Whatever was accepted archives again.
      (void)archive_instance_body(*b);
    }
  }
  // Guards the test itself: if the frame or the reader refused every round, the loop would pass
  // without having archived anything again.
  EXPECT_GT(accepted, 0u);
}

TEST(InstanceParams, ArchiveLayout) {
  OwnedEvaluateParams p;
  p.iou_thresholds = {0.5, 0.75};
  p.area_ranges = {AreaRange{0, 0, 1e10}, AreaRange{7, 32, 96}};
  p.max_dets_per_image = (std::uint64_t{1} << 32) + 100;
  p.use_cats = false;
  p.retain_iou = true;
  auto a = instance_params_archive(p);
  // Two thresholds take bytes 0 to 15, two 24-byte area ranges 16 to 63, and the root begins at
  // 64.
  ASSERT_EQ(a.size(), 8u * 2 + 24 * 2 + 24);
  double v;
  std::memcpy(&v, a.data() + 8, 8);
  EXPECT_EQ(v, 0.75);
  std::uint32_t u;
  std::memcpy(&u, a.data() + 16 + 24, 4);
  EXPECT_EQ(u, 7u);
  std::int32_t off;
  std::memcpy(&off, a.data() + 64, 4);
  EXPECT_EQ(off, -64);
  std::memcpy(&u, a.data() + 68, 4);
  EXPECT_EQ(u, 2u);
  std::memcpy(&off, a.data() + 72, 4);
  // The field at 72 points back 56 bytes, to 16, where the area ranges start.
  EXPECT_EQ(off, -(24 * 2 + 8));
  std::memcpy(&u, a.data() + 80, 4);
  // The detection cap is cut to its low 32 bits: 2^32 + 100 is stored as 100. The fingerprint
  // below cuts its counts the same way.
  EXPECT_EQ(u, 100u);
  EXPECT_EQ(a[84], 0);
  EXPECT_EQ(a[85], 1);
  EXPECT_EQ(instance_shape_fingerprint(1, 4, 5000, false), (ShapeFingerprint{1, 4, 5000, 0}));
  EXPECT_EQ(instance_shape_fingerprint((std::uint64_t{1} << 32) + 3, 4, 5000, true),
            (ShapeFingerprint{3, 4, 5000, 1}));
}

TEST(InstanceBody, CellConversions) {
  PerImageEval cell(2, 3, 1);
  cell.dt_scores()[0] = 0.9;
  // Flat index 4 in a 2x3 matrix is row 1, column 1, since rows are stored one after another. The
  // record must keep that order.
  cell.dt_matched()[4] = 1;
  cell.dt_ignore()[2] = 1;
  cell.gt_ignore()[0] = 1;
  const PartialCellRecord r = cell_record(1, 2, 3, cell);
  EXPECT_EQ(r.dt_matched.rows, 2u);
  EXPECT_EQ(r.dt_matched.cols, 3u);
  EXPECT_EQ(r.dt_matched.data, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(r.dt_ignore.data, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(r.gt_ignore, (std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(flat_shape_error("dt_matched", r.dt_matched));
  // 10 x 3 needs 30 entries, one more than the data has.
  FlatMatrix<std::uint8_t> bad{10, 3, std::vector<std::uint8_t>(29)};
  EXPECT_EQ(*flat_shape_error("dt_matched", bad), "dt_matched shape 10x3 doesn't match data len 29");
}

// Writing a body looks for a stop every 4,096 records, and a run past
// 8 MiB between its pieces; a set token stops it.
TEST(InstanceBody, LongBodiesLookForAStop) {
  InstancePartialBody b;
  b.cells.resize(40'000);
  for (std::size_t j = 0; j < b.cells.size(); ++j) {
    b.cells[j].i = static_cast<std::uint32_t>(j);
    b.cells[j].gt_ignore = {1, 0};
  }
  b.image_ids.assign(std::size_t{3} << 20, 7);  // 24 MiB
  CancelToken token;
  CancelScope scope(&token);
  // The counter is running, so only the difference across the call is meaningful.
  const std::uint64_t before = cancel_checkpoints();
  auto bytes = archive_instance_body(b);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // 40,000 x (256 + 64) / 2^20 looks for the cells, two between the ids'
  // three pieces.
  EXPECT_GE(cancel_checkpoints() - before, 12u + 2u);
  auto back = access_instance_body(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, b);
  token.request();
  // A stop arrives as an exception, not as an error in the returned result.
  EXPECT_THROW((void)archive_instance_body(b), Cancelled);
}

}  // namespace
}  // namespace tolmark
