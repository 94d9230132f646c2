#include "core/src/dataset/boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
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

TEST(Boxed, PackedValuesShareBlocks) {
  // Packed boxes past several 256 KiB blocks, some dropped early, some
  // copied (deep, to the heap), moved, assigned over and dropped on another
  // thread; under ASan a lost or doubled reference shows as a leak or a use
  // after free.
  std::vector<Boxed<Values>> boxes(20000);
  for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i].emplace_packed(Values{double(i), 1.0});
  for (std::size_t i = 0; i < boxes.size(); i += 3) boxes[i].reset();
  Boxed<Values> copy = boxes[1];
  Boxed<Values> moved = std::move(boxes[2]);
  EXPECT_FALSE(boxes[2]);
  boxes[4] = boxes[5];
  boxes[7] = Values{9};
  boxes[8].emplace_packed(Values{8, 8});
  boxes[10] = std::move(boxes[11]);
  EXPECT_EQ(*copy, (Values{1, 1}));
  EXPECT_EQ(*moved, (Values{2, 1}));
  EXPECT_EQ(*boxes[4], (Values{5, 1}));
  EXPECT_EQ(*boxes[7], (Values{9}));
  EXPECT_EQ(*boxes[8], (Values{8, 8}));
  EXPECT_EQ(*boxes[10], (Values{11, 1}));
  EXPECT_EQ(*boxes[19999], (Values{19999, 1}));
  std::optional<Values> out = std::move(boxes[13]);
  EXPECT_EQ(*out, (Values{13, 1}));
  std::thread([b = std::move(boxes)]() mutable { b.clear(); }).join();
  EXPECT_EQ(*copy, (Values{1, 1}));
  EXPECT_EQ(*moved, (Values{2, 1}));
}

TEST(Boxed, PackedTextsOfEverySize) {
  // Counts texts packed as a load packs them: empty, small, at and past the
  // bound of a packed piece (a heap block of its own), copied and moved
  // across threads, each kept byte for byte.
  TextPacker& pk = thread_text_packer();
  std::vector<RleText> texts;
  std::vector<std::string> want;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{400},
                        packed::kMaxPiece - 1, packed::kMaxPiece, packed::kMaxPiece + 1, std::size_t{300000}}) {
    for (int k = 0; k < 40; ++k) {
      std::string s(n, static_cast<char>('0' + k));
      texts.push_back(pk.copy(s));
      want.push_back(std::move(s));
    }
  }
  std::vector<RleText> copies = texts;
  std::vector<RleText> from_thread;
  std::thread([&] {
    for (const std::string& s : want) from_thread.push_back(thread_text_packer().copy(s));
  }).join();
  texts.erase(texts.begin(), texts.begin() + texts.size() / 2);
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(copies[i], want[i]);
    ASSERT_EQ(from_thread[i], want[i]);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], want[want.size() / 2 + i]);
  RleText a = copies[200];
  a = copies[5];
  a = std::move(copies[6]);
  EXPECT_EQ(a, want[6]);
  EXPECT_TRUE(copies[6].empty());
  RleText own(std::string("abc"));
  a = own;
  EXPECT_EQ(a, "abc");
}

}  // namespace
}  // namespace tolmark
