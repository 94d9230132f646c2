/*
 * Checks slice order, id sets and positions, the cap, refusals and stops of partition resolution.
 * Small manifests are built as JSON text by manifest(), indexes by index_of(), and slice lists are
 * compared as (axis, value) pairs through names(). Two tests hold separate routes to one answer:
 * the document check against the refusals of the resolution, and the indexed manifest against its
 * document. The last test counts looks for a stop and then sets the token.
 */
#include "core/src/partition/partition.hpp"

#include <gtest/gtest.h>

#include "core/src/base/cancel.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tolmark {
namespace {

using Tuples = std::vector<std::vector<std::string>>;

// Goes through image_index_map, so ids may come in any order; the other ImageMeta fields play no
// part in the index.
ImageIndex index_of(std::vector<std::int64_t> ids) {
  std::vector<ImageMeta> images;
  for (std::int64_t id : ids) images.push_back(ImageMeta{id, 1, 1, std::nullopt});
  return image_index_map(images);
}

// A manifest from (key, [(axis, value)...]) rows.
std::string manifest(const std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, std::string>>>>& rows) {
  // Names and values are pasted in without escaping, so they must hold no quote or backslash. Keys
  // are written as JSON numbers.
  std::string s = R"({"manifest_version": "1", "key_kind": "image_id", "rows": [)";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r) s += ", ";
    s += "{\"key\": " + std::to_string(rows[r].first);
    for (const auto& [axis, value] : rows[r].second) s += ", \"" + axis + "\": \"" + value + "\"";
    s += "}";
  }
  return s + "]}";
}

std::vector<std::pair<std::string, std::string>> names(const Partition& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PartitionSlice& s : p.slices) out.emplace_back(s.axis, s.value);
  return out;
}

TEST(Partition, ImageIndexFollowsAscendingIds) {
  const ImageIndex idx = index_of({30, -2, 7});
  EXPECT_EQ(idx.at(-2), 0u);
  EXPECT_EQ(idx.at(7), 1u);
  EXPECT_EQ(idx.at(30), 2u);
  EXPECT_TRUE(index_of({}).empty());
}

TEST(Partition, EightSlicesWithACrossUnlistedImagesAndUnknownKeys) {
  // Images 1..5: 1 (a, rain), 2 (b, rain), 3 (a, rain), 4 unlisted, 5 (b, rain).
  const ImageIndex idx = index_of({1, 2, 3, 4, 5});
  // Key 99 is no image, so it ends in missing_keys and its value z makes no slice on either axis.
  const std::string m = manifest({{1, {{"camera", "a"}, {"weather", "rain"}}},
                                  {2, {{"camera", "b"}, {"weather", "rain"}}},
                                  {3, {{"camera", "a"}, {"weather", "rain"}}},
                                  {5, {{"camera", "b"}, {"weather", "rain"}}},
                                  {99, {{"camera", "z"}, {"weather", "z"}}}});
  // The tuple order names the axis "weather::camera" and puts the weather value first, though
  // camera sorts before weather among the single axes.
  const Tuples cross = {{"weather", "camera"}};
  auto p = resolve_partition(m, idx, cross);
  ASSERT_TRUE(p.ok()) << p.error().text();
  // Camera gives 2 + 1 slices, weather 1 + 1 and the cross 1 * 2 + 1, eight in all. The unassigned
  // slice ends each single axis, but in the cross it leads, as "_" is a lower byte than "r".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"camera", "a"},           {"camera", "b"},           {"camera", "__unassigned__"},
      {"weather", "rain"},       {"weather", "__unassigned__"},
      {"weather::camera", "__unassigned__"}, {"weather::camera", "rain::a"},
      {"weather::camera", "rain::b"}};
  EXPECT_EQ(names(*p), want);
  EXPECT_EQ(p->missing_keys, (std::vector<std::string>{"99"}));
  EXPECT_EQ(p->slices[0].image_ids, (ImageIdSet{1, 3}));
  EXPECT_EQ(p->slices[0].image_indices, (ImagePositionSet{0, 2}));
  // These are the three unassigned slices, of camera, weather and the cross. Image 4 has no row,
  // so each holds it alone, at position 3.
  for (std::size_t s : {2u, 4u, 5u}) {
    EXPECT_EQ(p->slices[s].image_ids, (ImageIdSet{4}));
    EXPECT_EQ(p->slices[s].image_indices, (ImagePositionSet{3}));
  }
  // Slice 7 is "rain::b": all listed images have rain, so camera b alone decides, giving images 2
  // and 5.
  EXPECT_EQ(p->slices[7].image_ids, (ImageIdSet{2, 5}));
  EXPECT_EQ(p->slices[7].image_indices, (ImagePositionSet{1, 4}));
}

TEST(Partition, ByteOrderOfNamesAndValues) {
  const ImageIndex idx = index_of({1, 2, 3, 4});
  // Order goes by byte, not by number or alphabet: "10" comes before "9" since "1" is lower than
  // "9", and "B" before "a" since uppercase bytes are lower. The axis "W" leads "ab" for the same
  // reason.
  const std::string m = manifest({{1, {{"w", "B"}, {"W", "x"}, {"ab", "y"}}},
                                  {2, {{"w", "a"}, {"W", "x"}, {"ab", "y"}}},
                                  {3, {{"w", "10"}, {"W", "x"}, {"ab", "y"}}},
                                  {4, {{"w", "9"}, {"W", "x"}, {"ab", "y"}}}});
  auto p = resolve_partition(m, idx, {});
  ASSERT_TRUE(p.ok()) << p.error().text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"W", "x"},  {"W", "__unassigned__"},  {"ab", "y"}, {"ab", "__unassigned__"},
      {"w", "10"}, {"w", "9"}, {"w", "B"}, {"w", "a"}, {"w", "__unassigned__"}};
  EXPECT_EQ(names(*p), want);
  // Every image is listed: the unassigned slices are present and empty.
  EXPECT_TRUE(p->slices.back().image_ids.empty());
}

TEST(Partition, CrossTuplesSortTogether) {
  const ImageIndex idx = index_of({1, 2, 3, 4});
  const std::string m = manifest({{1, {{"camera", "a"}, {"weather", "Rain"}}},
                                  {2, {{"camera", "b"}, {"weather", "sun"}}},
                                  {3, {{"camera", "a"}, {"weather", "sun"}}}});
  // The first and third tuples are the same, and the second has their names reversed. A repeated
  // tuple is allowed; it is a name repeated inside one tuple that is refused.
  const Tuples cross = {{"weather", "camera"}, {"camera", "weather"}, {"weather", "camera"}};
  auto p = resolve_partition(m, idx, cross);
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::vector<std::pair<std::string, std::string>> got = names(*p);
  // Six single-axis slices go, 2 + 1 for each axis: five here and one on the next line. The three
  // tuples leave 3 * (2 * 2 + 1) = 15.
  got.erase(got.begin(), got.begin() + 5);  // camera: a, b, un; weather: Rain, sun, un
  got.erase(got.begin());
  // Equal pairs from the two like tuples stand side by side, and "__unassigned__" falls between
  // "Rain" and "sun".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"camera::weather", "__unassigned__"}, {"camera::weather", "a::Rain"},
      {"camera::weather", "a::sun"},         {"camera::weather", "b::Rain"},
      {"camera::weather", "b::sun"},
      {"weather::camera", "Rain::a"},        {"weather::camera", "Rain::a"},
      {"weather::camera", "Rain::b"},        {"weather::camera", "Rain::b"},
      {"weather::camera", "__unassigned__"}, {"weather::camera", "__unassigned__"},
      {"weather::camera", "sun::a"},         {"weather::camera", "sun::a"},
      {"weather::camera", "sun::b"},         {"weather::camera", "sun::b"}};
  EXPECT_EQ(got, want);
  // A combination without common images is still a slice.
  for (const PartitionSlice& s : p->slices) {
    // Image 1 alone has Rain and image 2 alone has b, so this combination has no common image.
    if (s.value == "Rain::b") {
      EXPECT_TRUE(s.image_ids.empty());
    }
  }
}

TEST(Partition, SliceCap) {
  // One axis of v values gives v + 1 slices; a tuple (a, b) adds |a|·|b| + 1.
  auto run = [](std::size_t values_a) {
    ImageIndex idx;
    std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, std::string>>>> rows;
    for (std::size_t i = 0; i < values_a; ++i) {
      idx.emplace(static_cast<std::int64_t>(i), i);
      // Axis a gets a fresh value for each row while b alternates between "0" and "1", so the
      // slice count is steered through a alone.
      rows.push_back({static_cast<std::int64_t>(i), {{"a", "v" + std::to_string(i)}, {"b", std::to_string(i % 2)}}});
    }
    const Tuples cross = {{"a", "b"}};
    return resolve_partition(manifest(rows), idx, cross);
  };
  // a: 84 values (85 slices), b: 2 values (3), a×b: 168 + 1 -> 257.
  auto over = run(84);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(),
            "invalid config: partition would produce 257 slices but the cap is 256; reduce cross_axes "
            "or narrow the manifest");
  // 83 values: 84 + 3 + 167 = 254 slices; add a third value of b on one more axis... instead
  // check exactly 256 with a single axis of 255 values.
  auto ok = run(83);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->slices.size(), 254u);
  ImageIndex idx;
  std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, std::string>>>> rows;
  // 256 rows over 255 values: row 255 comes back to value "0" by 255 % 255, so the axis gives 255
  // + 1 = 256 slices, exactly the cap, which is allowed.
  for (std::int64_t i = 0; i < 256; ++i) {
    idx.emplace(i, static_cast<std::uint64_t>(i));
    rows.push_back({i, {{"a", std::to_string(i % 255)}}});
  }
  auto exact = resolve_partition(manifest(rows), idx, {});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->slices.size(), 256u);
  // A second row for key 0 adds a 256th value to the axis, one slice over the cap. An id may thus
  // lie in two values of one axis.
  rows.push_back({0, {{"a", "extra"}}});
  auto more = resolve_partition(manifest(rows), idx, {});
  ASSERT_FALSE(more.ok());
  EXPECT_NE(more.error().text().find("would produce 257 slices but the cap is 256"), std::string::npos);
}

TEST(Partition, Errors) {
  const ImageIndex idx = index_of({1, 2});
  const std::string m = manifest({{1, {{"camera", "a"}, {"weather", "rain"}}}});
  struct Case {
    Tuples cross;
    std::string text;
  };
  // The errors come in the order of the checks: length, then presence, then repetition, so
  // {"lens", "lens"} is reported as absent. In the last case the first tuple passes and the empty
  // second one is refused.
  const std::vector<Case> cases = {
      {{{"camera"}}, R"(invalid config: cross_axes requires at least two axes per tuple; got 1 (["camera"]))"},
      {{{"camera", "lens"}}, R"(invalid config: cross_axes references axis "lens" which is not present in the manifest)"},
      {{{"camera", "camera"}}, R"(invalid config: cross_axes tuple ["camera", "camera"] repeats axis "camera")"},
      {{{"lens", "lens"}}, R"(invalid config: cross_axes references axis "lens" which is not present in the manifest)"},
      {{{"camera", "weather"}, {}}, "invalid config: cross_axes requires at least two axes per tuple; got 0 ([])"},
  };
  for (const Case& c : cases) {
    auto p = resolve_partition(m, idx, c.cross);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.text);
  }
  // No known key: no slices at all, and any tuple names an absent axis.
  const std::string unknown = manifest({{7, {{"camera", "a"}, {"weather", "rain"}}}});
  auto none = resolve_partition(unknown, idx, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->slices.empty());
  EXPECT_EQ(none->missing_keys, (std::vector<std::string>{"7"}));
  const Tuples cw = {{"camera", "weather"}};
  EXPECT_FALSE(resolve_partition(unknown, idx, cw).ok());

  const std::string result = R"({"manifest_version": "1", "key_kind": "result", "rows": [{"key": "r", "a": "x"}]})";
  auto r = resolve_partition(result, idx, {});
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().get_if<EvalError::InvalidConfig>()->detail;
  EXPECT_EQ(text,
            "evaluate_partitioned consumes key_kind=\"image_id\" manifests; a key_kind=\"result\" "
            "manifest must be routed through tolmark.aggregate / `tolmark aggregate`");
  EXPECT_EQ(text.size(), 152u);
  // A malformed row fails first with its own error.
  auto bad = resolve_partition(R"({"manifest_version": "1", "key_kind": "result", "rows": [{"key": 5, "a": "x"}]})", idx, {});
  // The kind is refused after a successful parse, and key 5 stops the parse under the result kind,
  // which needs string keys.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("needs a string key"), std::string::npos);
}

TEST(Partition, UnassignedValueSpelledInTheManifestIsASecondSlice) {
  const ImageIndex idx = index_of({1, 2});
  auto p = resolve_partition(manifest({{1, {{"a", "__unassigned__"}}}}), idx, {});
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->slices.size(), 2u);
  // Values are pushed before the axis's own unassigned slice, so position is what tells the two
  // apart: slice 0 has the image whose row spells the name, slice 1 the image without a row.
  EXPECT_EQ(p->slices[0].value, "__unassigned__");
  EXPECT_EQ(p->slices[0].image_ids, (ImageIdSet{1}));
  EXPECT_EQ(p->slices[1].value, "__unassigned__");
  EXPECT_EQ(p->slices[1].image_ids, (ImageIdSet{2}));
}

TEST(Partition, ManifestDocumentIsCheckedWithoutTheImages) {
  EXPECT_TRUE(check_partition_manifest(R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":5,"a":"x"}]})").ok());
  // A number as an axis value waits for the images: only a held image's values are read.
  EXPECT_TRUE(check_partition_manifest(R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":5,"a":1}]})").ok());
  // The faults lie in the syntax, version, kind, keys or axis names. The axis values given are all
  // strings, so a refusal can't come from a value.
  const char* refused[] = {
      "{rows",
      R"({"manifest_version":"2","key_kind":"image_id","rows":[]})",
      R"({"manifest_version":"1","key_kind":"result","rows":[]})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":5,"a":"x"},{"key":6,"b":"y"}]})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":"five","a":"x"}]})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":5,"a::b":"x"}]})",
      // The first refusal of a row under the document's key kind, which may
      // come after the rows; a refused row passes under the other kind.
      R"({"rows":[{"key":5,"a":"x"}],"key_kind":"result","manifest_version":"1"})",
      R"({"rows":[{"key":"five","a":"x"}],"manifest_version":"1","key_kind":"image_id"})",
      R"({"rows":[{"key":"r","a":"x"},{"key":7,"a":"y"}],"manifest_version":"1","key_kind":"result"})",
      R"({"rows":[{"key":7,"a":"x"},{"key":"r","a":"y"},{"key":8,"b":"y"}],"key_kind":"image_id","manifest_version":"1"})",
      R"({"manifest_version":"1","key_kind":"result","rows":[{"key":"r","a":"x"},{"key":"s","b":"y"}]})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":"five","a":"x"},{"key":6,"b":"y"}]})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":5,"a":"x"},{"key":null,"a":"y"}]})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":5,"a":"x"},{"key":6}]})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":18446744073709551615,"a":"x"}]})",
      // The document's own faults first: after a refused row, a syntax
      // error, a missing member, another version or key kind.
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":"five","a":"x"},{"key":6,"a":"y"}])",
      R"({"rows":[{"key":"five","a":"x"}],"manifest_version":"1"})",
      R"({"rows":[{"key":"five","a":"x"}],"key_kind":"image_id","manifest_version":"2"})",
      R"({"rows":[{"key":"five","a":"x"}],"key_kind":"images","manifest_version":"1"})",
      R"({"manifest_version":"1","key_kind":"image_id","rows":[{"key":"five","a":"x"},{"key":6,"a":"y","key":7}]})",
  };
  for (const char* doc : refused) {
    auto checked = check_partition_manifest(doc);
    ASSERT_FALSE(checked.ok()) << doc;
    // The same refusal as the resolution against any images.
    auto resolved = resolve_partition(doc, ImageIndex{{5, 0}}, {});
    ASSERT_FALSE(resolved.ok()) << doc;
    // Image 5 is known to the second call, while the check takes no images, so equal texts show
    // that the refusal doesn't depend on the dataset.
    EXPECT_EQ(checked.error().text(), resolved.error().text()) << doc;
  }
}

// The rows a partitioned call keeps from its check resolve as the document
// itself does: the same slices with their sets filled in the same order, the
// same missing keys, the same refusals.
TEST(Partition, CheckedManifestResolvesAsItsDocument) {
  std::string many = R"({"manifest_version": "1", "key_kind": "image_id", "rows": [)";
  // Rows 0 to 4999 pass the look for a stop at row 4095 once. The remainders give a 2 values, b 3
  // and c 7.
  for (int i = 0; i < 5000; ++i) {
    if (i) many += ",";
    // Names in two orders, past the 4,096 rows between two looks at a stop.
    many += i % 2 ? "{\"key\": " + std::to_string(i) + ", \"c\": \"c" + std::to_string(i % 7) + "\", \"b\": \"b" +
                        std::to_string(i % 3) + "\", \"a\": \"a" + std::to_string(i % 2) + "\"}"
                  : "{\"a\": \"a" + std::to_string(i % 2) + "\", \"key\": " + std::to_string(i) + ", \"b\": \"b" +
                        std::to_string(i % 3) + "\", \"c\": \"c" + std::to_string(i % 7) + "\"}";
  }
  many += "]}";
  const std::string head = R"({"manifest_version": "1", "key_kind": "image_id", "rows": [)";
  const std::vector<std::string> docs = {
      // Names in any order, a name given twice keeps its later value.
      head + R"({"key": 1, "b": "x", "a": "p"}, {"a": "q", "key": 2, "b": "y"}, {"key": 3, "b": "x", "a": "p", "b": "z"},
                {"b": "y", "key": 4, "a": "q"}]})",
      // A value of unknown rows only makes no slice; keys as strings, "-0"
      // and escapes.
      head + R"({"key": 99, "a": "ghost"}, {"key": "\u0031", "a": "\u00e9"}, {"key": -0, "a": "x"},
                {"key": "+2", "a": "x"}]})",
      // Refused values wait for a known image; a string spelled as a refusal
      // is a value like any other.
      head + R"({"key": 5, "a": 1}, {"key": 1, "a": "axis values must be strings; got a JSON boolean"},
                {"key": 2, "a": true}, {"key": 3, "a": false}, {"key": 4, "a": {"z": 1, "b": [null]}}]})",
      // The rows before the key kind and version.
      R"({"rows": [{"key": 1, "a": "x"}, {"key": 2, "a": "y"}], "key_kind": "image_id", "manifest_version": "1"})",
      many,
  };
  const std::vector<std::vector<std::int64_t>> image_sets = {{1, 2, 3, 4}, {0, 1}, {1}, {}, {1, 3, 4}};
  // Over the large document the three-way tuple gives at most 2 * 3 * 7 + 1 = 43 slices on top of
  // 3 + 4 + 8 = 15 single ones, well under the cap. Documents without axis b refuse both tuples,
  // which is compared too.
  const std::vector<Tuples> crosses = {{}, {{"b", "a"}}, {{"a", "b", "c"}}};
  for (const std::string& doc : docs) {
    auto index = index_partition_manifest(doc);
    ASSERT_TRUE(index.ok()) << index.error().text();
    std::vector<std::vector<std::int64_t>> sets = image_sets;
    // The large document is recognised by its address as the last in docs. Its third set is the
    // 2,000 multiples of 3 below 6000: 1,667 of them have a row, and the 333 from 5001 up are
    // unassigned.
    if (&doc == &docs.back()) sets = {{}, {7, 8, 4999}, [] {
      std::vector<std::int64_t> ids;
      for (int i = 0; i < 6000; i += 3) ids.push_back(i);
      return ids;
    }()};
    for (const auto& ids : sets) {
      const ImageIndex idx = index_of(ids);
      for (const Tuples& cross : crosses) {
        auto want = resolve_partition(doc, idx, cross);
        auto got = resolve_partition(*index, idx, cross);
        ASSERT_EQ(got.ok(), want.ok()) << doc.substr(0, 200) << " " << ids.size();
        // A refusal is a valid outcome here, as long as both routes give the same text; there are
        // no slices to compare then.
        if (!want.ok()) {
          EXPECT_EQ(got.error().text(), want.error().text());
          continue;
        }
        EXPECT_EQ(names(*got), names(*want));
        EXPECT_EQ(got->missing_keys, want->missing_keys);
        ASSERT_EQ(got->slices.size(), want->slices.size());
        for (std::size_t k = 0; k < want->slices.size(); ++k) {
          const PartitionSlice& g = got->slices[k];
          const PartitionSlice& w = want->slices[k];
          // Equality of unordered sets ignores order, so the ids are copied out to vectors to
          // compare the order of iteration too. That order depends on how the sets were filled.
          EXPECT_EQ(std::vector<std::int64_t>(g.image_ids.begin(), g.image_ids.end()),
                    std::vector<std::int64_t>(w.image_ids.begin(), w.image_ids.end()));
          EXPECT_EQ(std::vector<std::uint64_t>(g.image_indices.begin(), g.image_indices.end()),
                    std::vector<std::uint64_t>(w.image_indices.begin(), w.image_indices.end()));
        }
      }
    }
  }
  // What the two give for the third document, spelled out.
  auto refused = resolve_partition(*index_partition_manifest(docs[2]), index_of({1, 2}), {});
  // Rows count from 0, unknown keys included: key 5 is row 0 and its number is skipped, as image 5
  // isn't held; key 1 passes, and key 2 in row 2 is refused.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().get_if<EvalError::InvalidConfig>()->detail,
            "row 2 axis \"a\": axis values must be strings; got a JSON boolean");
  // Without image 2 the refused values are all in unknown rows. What remains is the text of row 1,
  // which reads like a refusal but was given as a string, so it is a value.
  auto kept = resolve_partition(*index_partition_manifest(docs[2]), index_of({1}), {});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(names(*kept), (std::vector<std::pair<std::string, std::string>>{
                              {"a", "axis values must be strings; got a JSON boolean"}, {"a", "__unassigned__"}}));
  // The row of key 3 gives b as "x" and then "z", and the later one counts. Images 1, 2 and 4
  // aren't held, so "x", "y" and "q" make no slices.
  auto first = resolve_partition(*index_partition_manifest(docs[0]), index_of({3}), {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(names(*first), (std::vector<std::pair<std::string, std::string>>{
                               {"a", "p"}, {"a", "__unassigned__"}, {"b", "z"}, {"b", "__unassigned__"}}));
}

// The sets of a partition of many images look for a stop every 4,096 ids
// as they are built and copied: the index, the known ids, each axis's
// unassigned ids, each slice's positions; and a set token stops them.
TEST(Partition, ImageSetsLookForAStop) {
  constexpr std::int64_t kImages = 100'000;
  // 100,000 / 4096 is 24.4, so a full pass has 24 whole stretches. The unassigned passes have
  // 99,990 ids and still hold 24, so the same bound serves them.
  constexpr std::uint64_t kPerPass = kImages / 4096;  // 24
  std::vector<ImageMeta> images;
  for (std::int64_t id = kImages; id >= 1; --id) images.push_back(ImageMeta{id, 1, 1, std::nullopt});
  std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, std::string>>>> rows;
  // Ten images have rows, five in each half, which leaves 99,990 for the unassigned slice.
  for (std::int64_t id = 1; id <= 10; ++id) rows.push_back({id, {{"half", id % 2 ? "a" : "b"}}});
  const std::string m = manifest(rows);
  CancelToken token;
  CancelScope scope(&token);
  const std::uint64_t before = cancel_checkpoints();
  const ImageIndex idx = image_index_map(images);
  const std::uint64_t index_looks = cancel_checkpoints() - before;
  EXPECT_GE(index_looks, kPerPass);
  auto p = resolve_partition(m, idx, {});
  ASSERT_TRUE(p.ok()) << p.error().text();
  // The known ids, the unassigned ones, and their positions.
  EXPECT_GE(cancel_checkpoints() - before - index_looks, 3 * kPerPass);
  ASSERT_EQ(p->slices.size(), 3u);
  const PartitionSlice& unassigned = p->slices[2];
  EXPECT_EQ(unassigned.value, kUnassignedValue);
  EXPECT_EQ(unassigned.image_ids.size(), static_cast<std::size_t>(kImages - 10));
  EXPECT_EQ(unassigned.image_indices.size(), static_cast<std::size_t>(kImages - 10));

  const std::uint64_t before_copy = cancel_checkpoints();
  const PartitionSlice copy = copy_slice(unassigned);
  // One pass for the ids and one for the positions, 48 looks at least.
  EXPECT_GE(cancel_checkpoints() - before_copy, 2 * kPerPass);
  EXPECT_EQ(copy.axis, unassigned.axis);
  EXPECT_EQ(copy.value, unassigned.value);
  EXPECT_EQ(copy.image_ids, unassigned.image_ids);
  EXPECT_EQ(copy.image_indices, unassigned.image_indices);

  // The scope is still open, so the request reaches both calls below. It ends them by an
  // exception, not by an EvalError in the result.
  token.request();
  EXPECT_THROW((void)resolve_partition(m, idx, {}), Cancelled);
  EXPECT_THROW((void)copy_slice(unassigned), Cancelled);
}

}  // namespace
}  // namespace tolmark
