/*
 * Checks how a dataset is built from record lists: which reference errors are reported, which
 * positions the lookups return, how repeated ids are merged and reported, and what copies share.
 * Small helpers make records that differ only in the fields a case needs, and the tests pass them
 * to from_parts or from_document. Results are compared as positions in the dataset's own
 * annotation list, which after from_document can differ from the order passed in. Error texts are
 * compared in full, so rewording a message means changing the expectations here too.
 */
#include "core/src/dataset/dataset.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace tolmark {
namespace {

ImageMeta img(std::int64_t id) { return ImageMeta{id, 640, 480, std::nullopt}; }
CategoryMeta cat(std::int64_t id) {
  std::string name = std::to_string(id);
  name.insert(name.begin(), 'c');
  return CategoryMeta{id, std::move(name), {}};
}
// The area equals the box's 2 by 5, so the two fields agree; the tests vary only ids and, through
// `boxed`, the box's x.
CocoAnnotation ann(std::int64_t id, std::int64_t image_id, std::int64_t category_id) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = image_id;
  a.category_id = category_id;
  a.area = 10;
  a.bbox = {0, 0, 2, 5};
  return a;
}

// std::span has no equality operator, so lookups are copied into vectors before they are compared.
std::vector<std::uint64_t> v(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

TEST(Dataset, EmptyBuilds) {
  auto ds = Dataset::from_parts({}, {}, {});
  ASSERT_TRUE(ds.ok());
  EXPECT_TRUE(ds->by_image().empty());
  EXPECT_TRUE(ds->by_image_category().empty());
  EXPECT_TRUE(ds->ann_indices(1, std::nullopt).empty());
  EXPECT_TRUE(ds->ann_indices(1, 2).empty());
  EXPECT_FALSE(ds->is_federated());
  EXPECT_FALSE(ds->hash_filled());
  // A known image without annotations gives an empty view, just as an unknown image does; the
  // lookup doesn't tell the two apart.
  auto only_records = Dataset::from_parts({img(1)}, {}, {cat(1)});
  ASSERT_TRUE(only_records.ok());
  EXPECT_TRUE(only_records->ann_indices(1, std::nullopt).empty());
}

TEST(Dataset, ReferenceErrors) {
  struct Case {
    std::vector<ImageMeta> images;
    std::vector<CocoAnnotation> anns;
    std::vector<CategoryMeta> cats;
    std::string text;
  };
  // These cases fix the order of the checks. Annotation 4 with both references unknown reports its
  // image, so the image is checked before the category. In the list 7, 8, 9 the error is 7's
  // category although 9 has an unknown image, so the first bad record in list order wins over the
  // kind of fault. Checking all images first and then all categories would change that answer.
  const Case cases[] = {
      {{}, {ann(1, 1, 1)}, {cat(1)}, "invalid annotation: annotation id=1 references unknown image_id=1"},
      {{img(1)}, {ann(4, 2, 9)}, {cat(1)},
       "invalid annotation: annotation id=4 references unknown image_id=2"},
      {{img(1)}, {ann(4, 1, 9)}, {},
       "invalid annotation: annotation id=4 references unknown category_id=9"},
      {{img(1)}, {ann(7, 1, 3), ann(8, 1, 1), ann(9, 5, 1)}, {cat(1)},
       "invalid annotation: annotation id=7 references unknown category_id=3"},
      {{img(1)}, {ann(-3, 17, 1)}, {cat(1)},
       "invalid annotation: annotation id=-3 references unknown image_id=17"},
  };
  for (const Case& c : cases) {
    auto ds = Dataset::from_parts(c.images, c.anns, c.cats);
    ASSERT_FALSE(ds.ok());
    EXPECT_EQ(ds.error().kind(), EvalError::Kind::InvalidAnnotation);
    EXPECT_EQ(ds.error().text(), c.text);
  }
}

TEST(Dataset, ReferencesCheckedOverDenseAndScatteredIds) {
  // Ids close together are checked as bits over their range, scattered ones
  // by hashing: the ids just outside each range, in the gaps, and at the
  // ends of i64 are unknown; every listed id is known.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> unknown;
  };
  std::vector<std::int64_t> run;  // 1 to 5000, past a word of bits many times
  for (std::int64_t i = 1; i <= 5000; ++i) run.push_back(i);
  std::vector<std::int64_t> gappy;  // every third id: bits, with holes
  for (std::int64_t i = -3000; i <= 3000; i += 3) gappy.push_back(i);
  // The extreme cases guard the range arithmetic. The distance from kMin to kMax doesn't fit a
  // signed 64-bit integer, so a signed subtraction there would overflow. The ids kMin, kMin + 63
  // and kMin + 64 lie at offsets 0, 63 and 64, on both sides of a 64-bit word boundary, with
  // unknown neighbours at offsets 1 and 65.
  const Case cases[] = {
      {run, {0, 5001, 5064, -1, kMin, kMax}},
      {gappy, {-3001, -2999, 1, 2, 3001, 3003, kMin, kMax}},
      {{kMin, kMax}, {0, kMin + 1, kMax - 1}},
      {{kMin, kMin + 63, kMin + 64}, {kMin + 1, kMin + 65, kMax, 0}},
      {{7, 1'000'000'007}, {8, 1'000'000'006, -7}},
      {{-5}, {-4, -6, 5}},
  };
  for (const Case& c : cases) {
    // Each id list is tried once as image ids and once as category ids. The other side uses id 1
    // throughout, so its record list repeats that id, which from_parts accepts.
    for (bool images_side : {true, false}) {
      std::vector<ImageMeta> images;
      std::vector<CategoryMeta> cats;
      std::vector<CocoAnnotation> anns;
      for (std::int64_t id : c.ids) {
        images.push_back(img(images_side ? id : 1));
        cats.push_back(cat(images_side ? 1 : id));
        anns.push_back(ann(static_cast<std::int64_t>(anns.size()), images_side ? id : 1,
                           images_side ? 1 : id));
      }
      ASSERT_TRUE(Dataset::from_parts(images, anns, cats).ok()) << c.ids.front();
      for (std::int64_t bad : c.unknown) {
        std::vector<CocoAnnotation> with_bad = anns;
        // The bad annotation goes last, after records already shown to be valid, so the error can
        // only come from it.
        with_bad.push_back(ann(-1, images_side ? bad : 1, images_side ? 1 : bad));
        auto ds = Dataset::from_parts(images, with_bad, cats);
        ASSERT_FALSE(ds.ok()) << bad;
        EXPECT_EQ(ds.error().text(), "invalid annotation: annotation id=-1 references unknown " +
                                        std::string(images_side ? "image_id=" : "category_id=") +
                                        std::to_string(bad));
      }
    }
  }
}

TEST(Dataset, LookupsListPositionsAscending) {
  // Image 5 appears twice; annotation id 3 twice.
  auto ds = Dataset::from_parts({img(5), img(6), img(5)},
                                {ann(3, 5, 2), ann(3, 6, 2), ann(1, 5, 1), ann(2, 5, 2)},
                                {cat(1), cat(2)});
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ(ds->images().size(), 3u);
  EXPECT_EQ(ds->annotations().size(), 4u);
  // The numbers are positions in annotations(), not annotation ids: image 5 is named by the
  // records at 0, 2 and 3, whose ids are 3, 1 and 2.
  EXPECT_EQ(v(ds->ann_indices(5, std::nullopt)), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(v(ds->ann_indices(5, 2)), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(v(ds->ann_indices(5, 1)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(v(ds->ann_indices(6, std::nullopt)), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(ds->ann_indices(6, 1).empty());
  EXPECT_TRUE(ds->ann_indices(7, std::nullopt).empty());
  EXPECT_EQ(ds->by_image().size(), 2u);
  // The distinct pairs are (5, 2), (6, 2) and (5, 1); the second annotation of (5, 2) adds a
  // position, not an entry.
  EXPECT_EQ(ds->by_image_category().size(), 3u);
}

CocoAnnotation boxed(std::int64_t id, std::int64_t image_id, std::int64_t category_id, double x) {
  CocoAnnotation a = ann(id, image_id, category_id);
  a.bbox = {x, 0, 2, 5};
  return a;
}

TEST(DatasetFromDocument, RepeatedIdsAsTheReferenceIndexesThem) {
  // Category 2 twice: one category, the later record in the earlier place.
  // Annotation id 3 twice: its last record (image 6, at x = 2) wherever the
  // id is listed, the annotations gathered by image id, then in document
  // order within an image.
  std::vector<CategoryMeta> cats = {cat(2), cat(1), cat(2)};
  // Both records have id 2, so the changed name is what shows which of them was kept.
  cats[2].name = "later";
  auto ds = Dataset::from_document({img(6), img(5), img(6)},
                                   {boxed(3, 5, 2, 1), boxed(1, 6, 1, 9), boxed(3, 6, 2, 2), boxed(4, 5, 1, 4)},
                                   cats);
  ASSERT_TRUE(ds.ok()) << ds.error().text();
  ASSERT_EQ(ds->categories().size(), 2u);
  EXPECT_EQ(ds->categories()[0].id, 2);
  EXPECT_EQ(ds->categories()[0].name, "later");
  // Repeated image ids are not merged: both records of image 6 stay in the list.
  EXPECT_EQ(ds->images().size(), 3u);
  std::vector<std::pair<std::int64_t, double>> got;
  for (const CocoAnnotation& a : ds->annotations()) got.emplace_back(a.id, a.bbox[0]);
  // Each listing is gathered under the image it names itself, and only the record is replaced by
  // the last one with its id. Image 5 is named by listings 0 (id 3) and 3 (id 4), image 6 by
  // listings 1 (id 1) and 2 (id 3), which gives 3, 4, 1, 3. The leading entry therefore holds the
  // image 6 record with x = 2 although its place comes from image 5. Replacing first and sorting
  // afterwards would put id 4 in front.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, double>>{{3, 2}, {4, 4}, {1, 9}, {3, 2}}));
  EXPECT_EQ(v(ds->ann_indices(6, 2)), (std::vector<std::uint64_t>{0, 3}));
  // The only listing with this pair was the earlier record of id 3, which was replaced, so the
  // lookups follow the records kept and not those listed.
  EXPECT_TRUE(ds->ann_indices(5, 2).empty());
  EXPECT_EQ(v(ds->ann_indices(5, std::nullopt)), (std::vector<std::uint64_t>{1}));
  const RepeatedIds& r = ds->repeated_ids();
  ASSERT_TRUE(r.category && r.annotation);
  EXPECT_EQ(r.category->id, 2);
  // These positions refer to the lists as passed in: the second is 2 although the merged category
  // list has only two entries.
  EXPECT_EQ((std::array<std::size_t, 2>{r.category->first, r.category->second}), (std::array<std::size_t, 2>{0, 2}));
  EXPECT_EQ(r.annotation->id, 3);
  EXPECT_EQ((std::array<std::size_t, 2>{r.annotation->first, r.annotation->second}),
            (std::array<std::size_t, 2>{0, 2}));
  // Both a category and an annotation id repeat here, and the refusal names the category.
  auto refused = refuse_repeated_ids(*ds);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "invalid annotation: category id=2 is listed more than once in the ground truth (categories[0] and "
            "categories[2]); corrected parity refuses duplicate category ids, strict evaluates each id once");
  auto anns_only = Dataset::from_document({img(1)}, {ann(7, 1, 1), ann(8, 1, 1), ann(7, 1, 1)}, {cat(1)});
  ASSERT_TRUE(anns_only.ok());
  EXPECT_EQ(refuse_repeated_ids(*anns_only).error().text(),
            "invalid annotation: annotation id=7 is listed more than once in the ground truth (annotations[0] and "
            "annotations[2]); corrected parity refuses duplicate annotation ids, strict evaluates the last record "
            "with the id wherever the id is listed");

  // Nothing repeated: the lists as given, in their order.
  auto plain = Dataset::from_document({img(6), img(5)}, {boxed(3, 6, 2, 1), boxed(1, 5, 1, 9)}, {cat(2), cat(1)});
  ASSERT_TRUE(plain.ok());
  // Id 3 belongs to image 6 and still comes before the annotation of image 5: without a repeat the
  // list isn't regrouped by image id.
  EXPECT_EQ(plain->annotations()[0].id, 3);
  EXPECT_FALSE(plain->repeated_ids().category || plain->repeated_ids().annotation);
  EXPECT_TRUE(refuse_repeated_ids(*plain).ok());
  // A reference error names the record the document lists first.
  auto bad = Dataset::from_document({img(1), img(2)}, {ann(5, 2, 1), ann(5, 1, 1), ann(6, 9, 1), ann(7, 8, 1)},
                                    {cat(1)});
  ASSERT_FALSE(bad.ok());
  // Gathering by image id would put image 8 before image 9, so naming annotation 6 shows that
  // references are checked in document order.
  EXPECT_EQ(bad.error().text(), "invalid annotation: annotation id=6 references unknown image_id=9");
}

TEST(DatasetFromDocument, RepeatsFoundAcrossTheIdRange) {
  // Ids in a window around the median of five spread over the list (here
  // the five ids themselves), 32 per annotation plus 2048 on each side,
  // take a bit each; the rest, and the smallest id of all, which the far
  // table keeps aside, go to the table.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // This is 2208, or 32 * 5 + 2048, the reach for a list of five ids. The lists built from it need
  // exactly five ids with m as their median; another length or middle id would move the edges away
  // from the values tried.
  constexpr std::int64_t h = 32 * (5 + 64);
  struct Case {
    std::vector<std::int64_t> ids;
    std::optional<std::array<std::size_t, 2>> repeat;
  };
  std::vector<Case> cases;
  for (std::int64_t m : {std::int64_t{1000}, std::int64_t{-900100000000}, std::int64_t{900100000000}}) {
    // For m = 1000 the ids are -1209, -1208, 1000, 3207 and 3208: neighbours on both sides of each
    // edge, which must not be taken for one another.
    cases.push_back({{m - h - 1, m - h, m, m + h - 1, m + h}, std::nullopt});
    cases.push_back({{m - h, m - h, m, m + h - 1, m + h - 1}, std::array<std::size_t, 2>{0, 1}});
    // Two ids outside the window repeat, at 0 and 3 and at 1 and 4; the pair whose id is listed
    // first is expected.
    cases.push_back({{m + h, m - h - 1, m, m + h, m - h - 1}, std::array<std::size_t, 2>{0, 3}});
  }
  cases.push_back({{5, 6, kMin, 7, kMin}, std::array<std::size_t, 2>{2, 4}});
  cases.push_back({{5, kMin, kMax, 0, kMax - 1}, std::nullopt});
  cases.push_back({{kMax, 1, 2, 3, kMax}, std::array<std::size_t, 2>{0, 4}});
  cases.push_back({{1, 2, 3}, std::nullopt});
  cases.push_back({{-3, 4, 9, 4}, std::array<std::size_t, 2>{1, 3}});
  for (const Case& c : cases) {
    std::vector<CocoAnnotation> anns;
    for (std::int64_t id : c.ids) anns.push_back(ann(id, 1, 1));
    auto ds = Dataset::from_document({img(1)}, anns, {cat(1)});
    ASSERT_TRUE(ds.ok());
    const auto& r = ds->repeated_ids().annotation;
    ASSERT_EQ(r.has_value(), c.repeat.has_value()) << c.ids.size() << " ids from " << c.ids.front();
    if (r) {
      EXPECT_EQ((std::array<std::size_t, 2>{r->first, r->second}), *c.repeat);
    }
  }
  // 5,000 scattered ids (distinct: an odd multiplier is a bijection), then
  // one of them again: found through the table's probes.
  std::vector<CocoAnnotation> anns;
  // The counter is unsigned so that the product wraps modulo 2^64; a signed overflow would be
  // undefined.
  for (std::uint64_t i = 1; i <= 5000; ++i)
    anns.push_back(ann(static_cast<std::int64_t>(i * 0x9e3779b97f4a7c15ULL), 1, 1));
  auto distinct = Dataset::from_document({img(1)}, anns, {cat(1)});
  ASSERT_TRUE(distinct.ok());
  EXPECT_FALSE(distinct->repeated_ids().annotation);
  // The list holds 5000 records at this point, so the copy lands at position 5000, the second
  // position expected below.
  anns.push_back(anns[3171]);
  auto again = Dataset::from_document({img(1)}, anns, {cat(1)});
  ASSERT_TRUE(again.ok() && again->repeated_ids().annotation);
  EXPECT_EQ(again->repeated_ids().annotation->first, 3171u);
  EXPECT_EQ(again->repeated_ids().annotation->second, 5000u);
}

TEST(Dataset, CopiesShareRecordsAndFingerprint) {
  auto ds = Dataset::from_parts({img(1)}, {ann(1, 1, 1)}, {cat(1)});
  ASSERT_TRUE(ds.ok());
  Dataset copy = *ds;
  // Equal addresses, not just equal contents, show that the copy shares the list.
  EXPECT_EQ(&copy.annotations(), &ds->annotations());
  EXPECT_FALSE(ds->hash_filled());
  // Requested through the copy, the fingerprint also appears filled in the original, because both
  // point to one cell; the later request returns the same stored object.
  const Digest32& h = copy.dataset_hash();
  EXPECT_TRUE(ds->hash_filled());
  EXPECT_EQ(&h, &ds->dataset_hash());
}

}  // namespace
}  // namespace tolmark
