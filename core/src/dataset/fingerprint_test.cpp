/*
 * Pins the fingerprint encoding from two sides: the exact bytes of the smallest streams, and which
 * changes to a dataset must or must not alter its hash. Most tests start from sample(), whose
 * records are out of id order and cover the different segmentation forms and optional fields, then
 * edit a copy and compare hashes. The last test checks that copies of a dataset used from several
 * threads share one cached digest.
 */
#include "core/src/dataset/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <thread>

#include "core/src/dataset/dataset.hpp"

namespace tolmark {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> cat_bytes(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

Dataset build(std::vector<ImageMeta> im, std::vector<CocoAnnotation> an, std::vector<CategoryMeta> ca) {
  auto r = Dataset::from_parts(std::move(im), std::move(an), std::move(ca));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(Fingerprint, EmptyStreams) {
  Dataset ds = build({}, {}, {});
  // Each zeros(8) is a 64-bit count of 0. The total is 4 + 1 for the head, 3 * (4 + 8) for the
  // sections and 1 for the absent federated part, 42 in all.
  auto expect = cat_bytes({bytes_of("DSET"), {1}, bytes_of("IMGS"), zeros(8), bytes_of("CATS"),
                           zeros(8), bytes_of("ANNS"), zeros(8), {0}});
  EXPECT_EQ(expect.size(), 42u);
  EXPECT_EQ(dataset_hash_stream(ds), expect);

  Dataset fed = build({}, {}, {});
  DatasetBuilderAccess::attach_federated(fed, FederatedMeta{});
  auto expect_fed = cat_bytes({bytes_of("DSET"), {1}, bytes_of("IMGS"), zeros(8), bytes_of("CATS"),
                               zeros(8), bytes_of("ANNS"), zeros(8), {1}, bytes_of("FEDM"), zeros(8),
                               bytes_of("POS"), zeros(8), bytes_of("NEG"), zeros(8),
                               bytes_of("NEX"), zeros(8)});
  // The first 41 bytes are as before; then come 1 presence byte, 4 + 8 for the frequencies and 3 *
  // (3 + 8) for the id sets, giving 87.
  EXPECT_EQ(expect_fed.size(), 87u);
  EXPECT_EQ(dataset_hash_stream(fed), expect_fed);
  EXPECT_NE(ds.dataset_hash(), fed.dataset_hash());
  EXPECT_EQ(compute_dataset_hash(ds), ds.dataset_hash());
}

CocoAnnotation ann(std::int64_t id, std::int64_t image_id, std::int64_t category_id) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = image_id;
  a.category_id = category_id;
  a.area = 12.5;
  a.bbox = {1, 2, 3, 4};
  return a;
}

struct Parts {
  std::vector<ImageMeta> im;
  std::vector<CocoAnnotation> an;
  std::vector<CategoryMeta> ca;
};

// Ids are unsorted and partly negative, and the file names cover set, absent and empty.
// Annotations 0 to 2 hold polygons, compressed text and runs; annotation 3 has no segmentation but
// sets the keypoint fields and both flags. The edits below rely on these positions.
Parts sample() {
  Parts p;
  p.im = {{3, 640, 480, "a.jpg"}, {-5, 10, 20, std::nullopt}, {9, 1, 1, ""}};
  p.ca = {{2, "dog", "animal"}, {1, "cat", std::nullopt}};
  p.an = {ann(10, 3, 1), ann(-2, -5, 2), ann(4, 9, 1), ann(7, 3, 2)};
  p.an[0].segmentation = Segmentation{std::vector<Polygon>{{1, 2, 3, 4, 5, 6}}};
  p.an[1].segmentation = Segmentation{SegmentationRle{{20, 10}, {std::string("0123")}}};
  p.an[2].segmentation = Segmentation{SegmentationRle{
      {1, 1}, {RunList(std::make_shared<const std::vector<std::uint32_t>>(
                   std::vector<std::uint32_t>{0, 1}))}}};
  p.an[3].keypoints = std::vector<double>{1, 2, 2};
  p.an[3].num_keypoints = 1;
  p.an[3].ignore = true;
  p.an[3].iscrowd = true;
  return p;
}

// Returns the digest by value, because the dataset it comes from is a temporary that ends with
// this statement.
Digest32 hash_of(Parts p) { return build(std::move(p.im), std::move(p.an), std::move(p.ca)).dataset_hash(); }

TEST(Fingerprint, InvariantUnderReordering) {
  const Digest32 base = hash_of(sample());
  Parts p = sample();
  std::reverse(p.im.begin(), p.im.end());
  std::reverse(p.ca.begin(), p.ca.end());
  // Moves ids 10, -2, 4, 7 to -2, 4, 7, 10, which is already ascending; the later swap gives 10,
  // 4, 7, -2, so sorted and unsorted input are both tried.
  std::rotate(p.an.begin(), p.an.begin() + 1, p.an.end());
  EXPECT_EQ(hash_of(p), base);
  std::swap(p.an[0], p.an[3]);
  EXPECT_EQ(hash_of(p), base);
}

TEST(Fingerprint, NegativeIdsComeFirst) {
  Parts p = sample();
  Dataset ds = build(p.im, p.an, p.ca);
  auto s = dataset_hash_stream(ds);
  // First image after "DSET" 0x01 "IMGS" count is id -5.
  std::int64_t first = 0;
  // The id starts at offset 17: 4 for "DSET", 1 for the byte after it, 4 for "IMGS" and 8 for the
  // count. It is read lowest byte first, as the encoder writes it.
  for (int i = 0; i < 8; ++i) first |= static_cast<std::int64_t>(s[17 + i]) << (8 * i);
  EXPECT_EQ(first, -5);
}

TEST(Fingerprint, EveryDistinctionCounts) {
  const Digest32 base = hash_of(sample());
  using Edit = void (*)(Parts&);
  // Each edit changes one field of a fresh sample, so a failure points at that field by its index.
  // Several only swap absent for empty, false or 0, which must not hash alike. The box edit to
  // 4.0000001 would vanish if coordinates were narrowed to float.
  const Edit edits[] = {
      [](Parts& p) { p.an[0].area = -0.0; },
      [](Parts& p) { p.im[1].file_name = ""; },
      [](Parts& p) { p.im[2].file_name.reset(); },
      [](Parts& p) { p.an[0].ignore = false; },
      [](Parts& p) { p.an[0].keypoints = std::vector<double>{}; },
      [](Parts& p) { p.an[0].num_keypoints = 0; },
      [](Parts& p) { p.an[3].iscrowd = false; },
      [](Parts& p) {
        // The size stays 20, 10, but the form byte goes from 2 to 3 and runs replace the text.
        p.an[1].segmentation = Segmentation{SegmentationRle{
            {20, 10}, {RunList(std::make_shared<const std::vector<std::uint32_t>>(
                          std::vector<std::uint32_t>{0, 1}))}}};
      },
      [](Parts& p) { p.an[0].segmentation.reset(); },
      [](Parts& p) { p.an[0].bbox[3] = 4.0000001; },
      [](Parts& p) { p.ca[0].supercategory.reset(); },
      [](Parts& p) { p.im[0].width = 641; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    Parts p = sample();
    edits[i](p);
    EXPECT_NE(hash_of(p), base) << "edit " << i;
  }
  Parts zero = sample();
  zero.an[0].area = 0.0;
  Parts negzero = sample();
  negzero.an[0].area = -0.0;
  EXPECT_NE(hash_of(zero), hash_of(negzero));
  Parts nan1 = sample();
  // Both values are NaN and differ only in the lowest payload bits, so this fails if NaNs are ever
  // normalised before hashing.
  nan1.an[0].area = std::bit_cast<double>(0x7ff8000000000001ULL);
  Parts nan2 = sample();
  nan2.an[0].area = std::bit_cast<double>(0x7ff8000000000002ULL);
  EXPECT_NE(hash_of(nan1), hash_of(nan2));
}

TEST(Fingerprint, FederatedMapsAreOrderFree) {
  auto make = [](bool reversed) {
    Dataset ds = build({{1, 1, 1, {}}, {2, 1, 1, {}}}, {}, {{1, "a", {}}, {2, "b", {}}});
    FederatedMeta m;
    std::vector<std::int64_t> ids = {5, -1, 3, 9, 2};
    if (reversed) std::reverse(ids.begin(), ids.end());
    for (std::int64_t c : ids) m.neg_category_ids[1].insert(c);
    // Indexing alone creates the key with an empty set, which the encoder writes as the id and a
    // count of 0.
    m.neg_category_ids[2];
    m.pos_category_ids[1];
    m.pos_category_ids[2];
    m.not_exhaustive_category_ids[1];
    m.not_exhaustive_category_ids[2];
    // Both variants end with category 1 as R and 2 as F; only the insertion order is swapped.
    m.category_frequency[reversed ? 2 : 1] = reversed ? LvisFrequency::F : LvisFrequency::R;
    m.category_frequency[reversed ? 1 : 2] = reversed ? LvisFrequency::R : LvisFrequency::F;
    DatasetBuilderAccess::attach_federated(ds, std::move(m));
    return ds.dataset_hash();
  };
  EXPECT_EQ(make(false), make(true));
  // An image keyed with an empty set differs from an absent key.
  Dataset a = build({}, {}, {});
  FederatedMeta ma;
  // Key 4 with no members adds 16 bytes, its id and a zero count, and raises the NEG entry count
  // from 0 to 1.
  ma.neg_category_ids[4];
  DatasetBuilderAccess::attach_federated(a, std::move(ma));
  Dataset b = build({}, {}, {});
  DatasetBuilderAccess::attach_federated(b, FederatedMeta{});
  EXPECT_NE(a.dataset_hash(), b.dataset_hash());
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

TEST(Fingerprint, ConcurrentFirstRequestsAgree) {
  Parts p = sample();
  Dataset ds = build(p.im, p.an, p.ca);
  // Computed without touching the cached digest, so the threads below still make the first
  // request.
  const Digest32 expected = compute_dataset_hash(ds);
  std::vector<const Digest32*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    Dataset copy = ds;
    // Each thread owns its copy and writes only its own slot; seen has its full size beforehand,
    // so the slots do not move.
    threads.emplace_back([copy, &seen, t] { seen[t] = &copy.dataset_hash(); });
  }
  for (auto& th : threads) th.join();
  for (const Digest32* h : seen) {
    // Equal addresses show that the copies share one stored digest. It outlives the threads'
    // copies because ds still holds it.
    EXPECT_EQ(h, &ds.dataset_hash());
    EXPECT_EQ(*h, expected);
  }
}

}  // namespace
}  // namespace tolmark
