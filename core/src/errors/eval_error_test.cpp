/*
 * Pins the number of each error kind, the exact message it produces, and the recovery of a wrapped
 * error with its own type. Errors are built through the factory functions, so the way those pass
 * arguments on to the variant is exercised too. Expected texts are literals or come from separate
 * code in the tests, so a change in the formatting fails here instead of moving both sides.
 */
#include "core/src/errors/eval_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmark {
namespace {

// A payload with the text() that the one-argument factories call. Its code does not appear in that
// text, so only reading the object back can show that the code survived.
struct FakeWire {
  int code;
  std::string text() const { return "crc32 footer mismatch"; }
};

// Compares with plain numbers, not Kind names: an alternative inserted in the middle of Variant
// would shift those after it, and kind() is just a cast of that position.
TEST(EvalError, KindsKeepTheirPositions) {
  EXPECT_EQ(EvalError::dimension_mismatch("x").index(), 0);
  EXPECT_EQ(EvalError::invalid_annotation("x").index(), 1);
  EXPECT_EQ(EvalError::json(JsonError{"x", 0, 0}).index(), 2);
  EXPECT_EQ(EvalError::mask(3, "t").index(), 3);
  EXPECT_EQ(EvalError::non_finite("detection score").index(), 4);
  EXPECT_EQ(EvalError::invalid_config("").index(), 5);
  EXPECT_EQ(EvalError::out_of_budget(1, 2).index(), 6);
  EXPECT_EQ(EvalError::not_implemented("x").index(), 7);
  EXPECT_EQ(EvalError::per_pair_overflow(1, 2).index(), 8);
  EXPECT_EQ(EvalError::lvis_federated_conflict(1, 2, "r").index(), 9);
  EXPECT_EQ(EvalError::lvis_missing_frequency({}).index(), 10);
  EXPECT_EQ(EvalError::partial_wire_format(FakeWire{1}).index(), 11);
  EXPECT_EQ(EvalError::partial_dataset_mismatch({}, {}).index(), 12);
  EXPECT_EQ(EvalError::partial_params_mismatch({}, {}).index(), 13);
  EXPECT_EQ(EvalError::partial_partition_overlap(1, 2, 3).index(), 14);
  EXPECT_EQ(EvalError::partial_rank_collision(1).index(), 15);
  EXPECT_EQ(EvalError::partial_rank_collision(1).kind(), EvalError::Kind::PartialRankCollision);
}

std::string zeros_hash() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += i ? ", 00" : "00";
  return s + "]";
}

TEST(EvalError, Texts) {
  Digest32 ramp{};
  std::string ramp_text = "[";
  for (int i = 0; i < 32; ++i) {
    // Steps of 9 wrap at 256: i = 2 gives 18, written 12, and i = 29 gives 261 & 255 = 5, written
    // 05. This checks digit order and the leading zero.
    const int b = (i * 9) & 255;
    ramp[i] = static_cast<std::uint8_t>(b);
    static const char* hex = "0123456789abcdef";
    if (i) ramp_text += ", ";
    ramp_text += hex[b >> 4];
    ramp_text += hex[b & 15];
  }
  ramp_text += "]";
  struct Case {
    EvalError e;
    std::string text;
  };
  const Case cases[] = {
      {EvalError::dimension_mismatch("iou scratch view: bad"),
       "dimension mismatch: iou scratch view: bad"},
      {EvalError::invalid_annotation("annotation id=-3 references unknown image_id=17"),
       "invalid annotation: annotation id=-3 references unknown image_id=17"},
      {EvalError::json(JsonError{"missing field `bbox`", 3, 14}),
       "json: missing field `bbox` at line 3 column 14"},
      {EvalError::json(JsonError{"EOF while parsing a value", 0, 0}),
       "json: EOF while parsing a value"},
      {EvalError::mask(7, "malformed RLE counts string: byte outside legal [0x30, 0x6F] range"),
       "mask: malformed RLE counts string: byte outside legal [0x30, 0x6F] range"},
      {EvalError::non_finite("detection score"), "non-finite value in detection score"},
      {EvalError::invalid_config(""), "invalid config: "},
      {EvalError::out_of_budget(100, 50, {{"cells_store", 70}, {"scores", 30}}),
       "memory budget exceeded: used 100 / budget 50 bytes"},
      {EvalError::not_implemented("boundary on GPU"), "not implemented: boundary on GPU"},
      {EvalError::per_pair_overflow(1000001, 1000000),
       "per_pair table exceeded cap: would emit at least 1000001 rows, cap 1000000"},
      {EvalError::lvis_federated_conflict(-4, 12, "category has GT on image but is also in "
                                                  "neg_category_ids"),
       "lvis federated conflict on image_id=-4, category_id=12: category has GT on image but "
       "is also in neg_category_ids"},
      {EvalError::lvis_missing_frequency({3, 12}),
       "lvis dataset is missing `frequency` on 2 categories: [3, 12]"},
      {EvalError::lvis_missing_frequency({-1, 5}),
       "lvis dataset is missing `frequency` on 2 categories: [-1, 5]"},
      {EvalError::lvis_missing_frequency({}), "lvis dataset is missing `frequency` on 0 categories: []"},
      {EvalError::partial_wire_format(FakeWire{3}),
       "partial wire format rejected: crc32 footer mismatch"},
      {EvalError::partial_dataset_mismatch(Digest32{}, ramp),
       "partial dataset_hash mismatch: expected " + zeros_hash() + ", got " + ramp_text},
      {EvalError::partial_params_mismatch(ramp, Digest32{}),
       "partial params_hash mismatch: expected " + ramp_text + ", got " + zeros_hash()},
      {EvalError::partial_partition_overlap(1, 2, -9),
       "partials cover image_id=-9 on both rank 1 and rank 2"},
      {EvalError::partial_rank_collision(4294967295u),
       "partials share rank_id=4294967295 in strict mode"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.text(), c.text);
  // 32 pairs of digits, 31 two-character separators and two brackets: 64 + 62 + 2 = 128.
  EXPECT_EQ(zeros_hash().size(), 128u);
}

TEST(EvalError, NestedErrorsComeBackUnchanged) {
  EvalError w = EvalError::partial_wire_format(FakeWire{42});
  ASSERT_NE(w.partial_wire_error<FakeWire>(), nullptr);
  EXPECT_EQ(w.partial_wire_error<FakeWire>()->code, 42);
  // The payload type matches, but the active alternative is not Mask, so the lookup returns null
  // before the cast.
  EXPECT_EQ(w.mask_error<FakeWire>(), nullptr);
  EvalError m = EvalError::mask(FakeWire{5});
  EXPECT_EQ(m.text(), "mask: crc32 footer mismatch");
  ASSERT_NE(m.mask_error<FakeWire>(), nullptr);
  EXPECT_EQ(m.mask_error<FakeWire>()->code, 5);
  // Here the alternative matches but the stored type does not; any_cast on a pointer returns null
  // instead of throwing.
  EXPECT_EQ(m.mask_error<int>(), nullptr);
}

}  // namespace
}  // namespace tolmark
