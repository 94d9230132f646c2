/*
 * Feeds literal JSON to the segment, category and image-key parsers and compares the parsed values
 * or the error texts. Refusals of flags and keys are matched word for word, so rewording a message
 * in the parsers means changing it here too. JSON errors are matched by fragment or prefix.
 * Records appear both as objects and as arrays, since both forms go through the same field tables.
 */
#include "panoptic/src/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tolmark::panoptic {
namespace {

using panoptic::PanopticError;

// The limits take different paths to refusal: 9223372036854775808 passes each digit check and
// fails when the sign is applied, while -9223372036854775809 already fails at its last digit.
TEST(ImageIdKey, SignedDecimalOnly) {
  struct Case {
    const char* key;
    bool ok;
    std::int64_t id;
  } cases[] = {
      {"0", true, 0},
      {"-3", true, -3},
      {"+4", true, 4},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1e3", false, 0},
      {"0x1", false, 0},
      {"--1", false, 0},
  };
  for (const Case& c : cases) {
    // A start value that no case expects, so a parser that returns true without writing the id is
    // caught.
    std::int64_t id = 12345;
    EXPECT_EQ(parse_image_id_key(c.key, id), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.key;
    }
  }
}

// One list covers each accepted spelling of the crowd flag, its absence, an unknown member that is
// skipped, and array records with and without the optional tail.
TEST(SegmentsInfo, CrowdFlagAndDefaults) {
  auto r = ingest_segments_info(
      R"({"1": [{"id": 1, "category_id": 2, "iscrowd": true},
                {"id": 2, "category_id": 2, "iscrowd": 1, "area": 18446744073709551615},
                {"id": 3, "category_id": 2, "iscrowd": 0},
                {"id": 4, "category_id": 2, "iscrowd": false},
                {"id": 5, "category_id": 2, "iscrowd": null},
                {"id": 6, "category_id": 2},
                {"id": 7, "category_id": -9, "extra": [null]},
                [8, 3],
                [9, 3, 1, 4]]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r.value().size(), 1u);
  const auto& segs = r.value()[0].second;
  ASSERT_EQ(segs.size(), 9u);
  // Entry k belongs to the record with id k + 1, so the crowd segments are ids 1, 2 and 9.
  const bool crowd[] = {true, true, false, false, false, false, false, false, true};
  for (std::size_t k = 0; k < segs.size(); ++k) EXPECT_EQ(segs[k].iscrowd, crowd[k]) << k;
  // The largest unsigned 64-bit value must arrive exactly; passing through a double would round
  // it.
  EXPECT_EQ(segs[1].area, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(segs[6].category_id, -9);
  EXPECT_EQ(segs[6].area, 0u);
  EXPECT_EQ(segs[8].area, 4u);
}

// iscrowd is 0, 1, true, false or null: the reference tests iscrowd == 1,
// which a 1.0 passes and a -1 or a 2 does not, where a nonzero-integer rule
// read them the other way. Refused on both readers, naming record and image.
TEST(SegmentsInfo, CrowdFlagOtherValuesAreRefused) {
  // Each pair is the value as written and as the message shows it. 9223372036854775808 is past the
  // signed range but fits in 64 unsigned bits, so it is refused for being above 1 and not as bad
  // JSON.
  const std::pair<const char*, const char*> bad[] = {
      {"2", "2"},         {"-1", "-1"},     {"1.0", "1.0"}, {"0.0", "0.0"}, {"\"1\"", "\"1\""},
      {"[1]", "[1]"},     {"{\"a\": [1]}", "{\"a\": [1]}"}, {"9223372036854775808", "9223372036854775808"},
  };
  for (const auto& [value, shown] : bad) {
    // The bad flag sits in the second record, which separates the position in the message (1,
    // counted from 0) from the id (7).
    const std::string list =
        std::string(R"([{"id": 4, "category_id": 1}, {"id": 7, "category_id": 1, "iscrowd": )") + value + "}]";
    const std::string want = std::string("invalid panoptic input: segments_info record 1 (id=7) of image_id=3 has "
                                         "iscrowd ") + shown + "; iscrowd must be 0, 1, true or false";
    // The same list goes through the per-image object and the single-image reader, and both must
    // give the identical text.
    auto whole = ingest_segments_info(R"({"3": )" + list + "}");
    ASSERT_FALSE(whole.ok()) << value;
    EXPECT_EQ(whole.error().kind(), PanopticError::Kind::InvalidInput) << value;
    EXPECT_EQ(whole.error().text(), want);
    auto one = parse_segment_list(3, list);
    ASSERT_FALSE(one.ok()) << value;
    EXPECT_EQ(one.error().text(), want);
  }
  // The array form reads the same.
  auto arr = ingest_segments_info(R"({"-2": [[9, 3, 1.0, 4]]})");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().text(), "invalid panoptic input: segments_info record 0 (id=9) of image_id=-2 has iscrowd "
                                   "1.0; iscrowd must be 0, 1, true or false");
}

// Keys are written as 5 then -2 to show that the output order comes from the ids and not from the
// document.
TEST(SegmentsInfo, KeysAscendingAndEachImageOnce) {
  auto r = ingest_segments_info(R"({"5": [[2, 1], [3, 1]], "-2": [[1, 1]]})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].first, -2);
  EXPECT_EQ(r.value()[1].first, 5);
  EXPECT_EQ(r.value()[1].second.size(), 2u);

  // Another key stands between the two equal ones, so a check of neighbours alone would miss the
  // repeat.
  auto same = ingest_segments_info(R"({"5": [[2, 1]], "-2": [], "5": []})");
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text(), "invalid panoptic input: segments_info key \"5\" is given twice");
  // Two spellings of one id get a different message, which quotes both keys.
  auto twice = ingest_segments_info(R"({"7": [], "+7": []})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "invalid panoptic input: segments_info keys \"7\" and \"+7\" both name image_id=7");
  auto bad = ingest_segments_info(R"({"x": []})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid panoptic input: segments_info key x is not an integer image id");
}

// These cases must come back as the Json kind, apart from the InvalidInput used for bad flags and
// keys. 4294967296 is 2 to the power 32, one more than the 32-bit segment id can hold.
TEST(SegmentsInfo, JsonErrorsNameTheRecordAndPosition) {
  struct Case {
    const char* doc;
    const char* fragment;
  } cases[] = {
      {R"({"1": [{"category_id": 1}]})", "missing field `id`"},
      {R"({"1": [{"id": 1}]})", "missing field `category_id`"},
      {R"({"1": [{"id": 1, "id": 1, "category_id": 1}]})", "duplicate field `id`"},
      {R"({"1": [{"id": 4294967296, "category_id": 1}]})", "line 1"},
      {R"({"1": [{"id": 1.5, "category_id": 1}]})", "line 1"},
      {R"({"1": [[1, 2, 3, 4, 5]]})", "trailing characters"},
      {R"({"1": [[1]]})", "a segments_info record with 4 elements"},
      {R"({"1": []} [])", "trailing characters"},
      {R"([])", "invalid type"},
      {R"({"1": [)", "EOF"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    auto r = ingest_segments_info(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    ASSERT_EQ(r.error().kind(), PanopticError::Kind::Json) << c.doc;
    // A fragment is enough here because the full text also carries the position.
    EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << c.doc << " -> " << r.error().text();
    // rfind with start 0 can match at the beginning alone, so this is a starts-with test.
    EXPECT_EQ(r.error().text().rfind("panoptic JSON parse error: ", 0), 0u);
  }
}

TEST(SegmentsInfo, DeepNestingIsRefusedNotRecursedInto) {
  // An ignored member nested far past the reader's limit.
  std::string doc = R"({"1": [{"id": 1, "category_id": 1, "x": )";
  // The brackets balance and the document is valid JSON, which leaves the depth as the one reason
  // to refuse it. The member is unknown, so this exercises the skipping of values.
  doc += std::string(100000, '[') + std::string(100000, ']') + "}]}";
  auto r = ingest_segments_info(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("recursion limit exceeded"), std::string::npos);
}

// Id 1 comes first as a thing and last as stuff; two entries with a false flag for id 1 show that
// the later record replaced the earlier.
TEST(Categories, LaterFlagWinsAndErrors) {
  auto r = parse_category_meta_list(R"([{"id": 1, "isthing": 1}, [2, false], {"id": 1, "isthing": 0}])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 2u);
  EXPECT_FALSE(r.value().at(1));
  EXPECT_FALSE(r.value().at(2));
  EXPECT_TRUE(parse_category_meta_list("[]").value().empty());
  auto missing = parse_category_meta_list(R"([{"id": 1}])");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("missing field `isthing`"), std::string::npos);
  auto short_array = parse_category_meta_list(R"([[1]])");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().text().find("a panoptic category record with 2 elements"), std::string::npos);
}

// isthing is 0, 1, true or false; any other value is refused naming the
// record, where the flag rule would have read 2 as a thing and 1.0 as stuff.
TEST(Categories, IsThingMustBeZeroOneTrueOrFalse) {
  auto ok = parse_category_meta_list(R"([{"id": 1, "isthing": true}, {"id": 2, "isthing": 1 }, [3, 0], [4, false]])");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(ok.value().at(1));
  EXPECT_TRUE(ok.value().at(2));
  EXPECT_FALSE(ok.value().at(3));
  EXPECT_FALSE(ok.value().at(4));
  // Unlike iscrowd, null is refused here. 18446744073709551616 is 2 to the power 64, one past the
  // unsigned range, yet it is still reported as a bad flag. In the long string the opening quote
  // counts as one of the 40 bytes shown.
  const std::pair<const char*, const char*> bad[] = {
      {"2", "2"},         {"-1", "-1"}, {"1.0", "1.0"},   {"0.0", "0.0"},  {"1e0", "1e0"},
      {"null", "null"},   {"\"1\"", "\"1\""}, {"[1]", "[1]"}, {"{}", "{}"},
      {"18446744073709551616", "18446744073709551616"},
      {"\"a long string past the forty bytes shown of it\"", "\"a long string past the forty bytes show..."},
  };
  for (const auto& [value, shown] : bad) {
    // A good record precedes the bad one, so the message has to say record 1.
    auto r = parse_category_meta_list(std::string(R"([{"id": 5, "isthing": true}, {"id": 7, "isthing": )") + value +
                                      "}]");
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error().kind(), panoptic::PanopticError::Kind::InvalidInput) << value;
    EXPECT_EQ(r.error().text(), std::string("invalid panoptic input: categories record 1 (id=7) has isthing ") +
                                       shown + "; isthing must be 0, 1, true or false");
  }
  // The array form reads the same.
  auto arr = parse_category_meta_list("[[9, 3]]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().text(),
            "invalid panoptic input: categories record 0 (id=9) has isthing 3; isthing must be 0, 1, true or false");
}

TEST(SegmentList, OneImagesArray) {
  auto r = parse_segment_list(4, R"([{"id": 3, "category_id": 1, "area": 7}])");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].area, 7u);
  // An object where an array is expected is a JSON error, and the prefix shows that it is wrapped
  // with the image id.
  auto bad = parse_segment_list(4, R"({"id": 3})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("invalid panoptic input: segments_info JSON for image_id=4 is invalid: ", 0), 0u);
}

}  // namespace
}  // namespace tolmark::panoptic
