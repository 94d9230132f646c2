#include "core/src/dataset/boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/src/dataset/detections.hpp"

namespace tolmark {
namespace {

using Values = std::vector<double>;

TEST(Boxed, BehavesAsAnOptionalWithDeepCopies) {
  Boxed<Values> a;
  EXPECT_FALSE(a);
  EXPECT_TRUE(a == std::nullopt);
  a = Values{1, 2};
  ASSERT_TRUE(a.has_value());
  Boxed<Values> b = a;  // deep: changing one leaves the other
  b->push_back(3);
  EXPECT_EQ(*a, (Values{1, 2}));
  EXPECT_EQ(*b, (Values{1, 2, 3}));
  b = a;
  EXPECT_EQ(*b, (Values{1, 2}));
  b = b;  // self-assignment keeps the value
  EXPECT_EQ(*b, (Values{1, 2}));
  Boxed<Values> moved = std::move(b);
  EXPECT_EQ(*moved, (Values{1, 2}));

  // From and to plain optionals, both ways and both empty and set.
  std::optional<Values> none, some = Values{4};
  a = none;
  EXPECT_FALSE(a);
  a = some;
  EXPECT_EQ(*a, (Values{4}));
  a = std::optional<Values>{};
  EXPECT_FALSE(a);
  a = std::optional<Values>(Values{5, 6});
  EXPECT_EQ(a.value(), (Values{5, 6}));
  std::optional<Values> back = a;
  EXPECT_EQ(back, (std::optional<Values>(Values{5, 6})));
  a = std::nullopt;
  back = a;
  EXPECT_FALSE(back);
  EXPECT_THROW((void)a.value(), std::bad_optional_access);
  a.emplace(3, 7.0);
  EXPECT_EQ(*a, (Values{7, 7, 7}));
  a.reset();
  EXPECT_FALSE(a);
}

TEST(Boxed, KeepsDetectionRecordsSmall) {
  // The point of the box: a detection list of half a million records is
  // built, touched and freed on every load.
  EXPECT_EQ(sizeof(Boxed<Segmentation>), sizeof(void*));
  EXPECT_LE(sizeof(CocoDetection), 96u);
  CocoDetection d;
  d.keypoints = std::vector<double>{1, 2, 2};
  d.segmentation = Segmentation{std::vector<Polygon>{Polygon{0, 0, 1, 0, 1, 1}}};
  const CocoDetection copy = d;
  d.segmentation.reset();
  ASSERT_TRUE(copy.segmentation);
  EXPECT_EQ(copy.segmentation->polygons()->size(), 1u);
  EXPECT_EQ(*copy.keypoints, (std::vector<double>{1, 2, 2}));
}

}  // namespace
}  // namespace tolmark
