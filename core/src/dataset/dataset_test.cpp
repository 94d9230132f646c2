#include "core/src/dataset/dataset.hpp"

#include <gtest/gtest.h>

#include <limits>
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
CocoAnnotation ann(std::int64_t id, std::int64_t image_id, std::int64_t category_id) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = image_id;
  a.category_id = category_id;
  a.area = 10;
  a.bbox = {0, 0, 2, 5};
  return a;
}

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
    EXPECT_EQ(ds.error().fmt(), c.text);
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
  const Case cases[] = {
      {run, {0, 5001, 5064, -1, kMin, kMax}},
      {gappy, {-3001, -2999, 1, 2, 3001, 3003, kMin, kMax}},
      {{kMin, kMax}, {0, kMin + 1, kMax - 1}},
      {{kMin, kMin + 63, kMin + 64}, {kMin + 1, kMin + 65, kMax, 0}},
      {{7, 1'000'000'007}, {8, 1'000'000'006, -7}},
      {{-5}, {-4, -6, 5}},
  };
  for (const Case& c : cases) {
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
        with_bad.push_back(ann(-1, images_side ? bad : 1, images_side ? 1 : bad));
        auto ds = Dataset::from_parts(images, with_bad, cats);
        ASSERT_FALSE(ds.ok()) << bad;
        EXPECT_EQ(ds.error().fmt(), "invalid annotation: annotation id=-1 references unknown " +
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
  EXPECT_EQ(v(ds->ann_indices(5, std::nullopt)), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(v(ds->ann_indices(5, 2)), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(v(ds->ann_indices(5, 1)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(v(ds->ann_indices(6, std::nullopt)), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(ds->ann_indices(6, 1).empty());
  EXPECT_TRUE(ds->ann_indices(7, std::nullopt).empty());
  EXPECT_EQ(ds->by_image().size(), 2u);
  EXPECT_EQ(ds->by_image_category().size(), 3u);
}

TEST(Dataset, CopiesShareRecordsAndFingerprint) {
  auto ds = Dataset::from_parts({img(1)}, {ann(1, 1, 1)}, {cat(1)});
  ASSERT_TRUE(ds.ok());
  Dataset copy = *ds;
  EXPECT_EQ(&copy.annotations(), &ds->annotations());
  EXPECT_FALSE(ds->hash_filled());
  const Digest32& h = copy.dataset_hash();
  EXPECT_TRUE(ds->hash_filled());
  EXPECT_EQ(&h, &ds->dataset_hash());
}

}  // namespace
}  // namespace tolmark
