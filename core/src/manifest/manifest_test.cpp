/*
 * Checks the manifest reader from the outside: small JSON documents go through parse_manifest or
 * canonical_manifest_json, and the outcome is compared with exact error texts, index contents or
 * output bytes. The helper doc supplies the envelope around a test's rows and error_text reduces a
 * parse to one string, so an error case is just a pair of strings in a table. The parsing tests
 * share one set of known image ids, which decides whether a row is indexed or reported as missing.
 * Later tests call the quoting and value renderings directly, then check that canonical output is
 * stable and reads back as the same records.
 */
#include "core/src/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolmark {
namespace {

// Zero and a negative id are included so that keys such as "-0" and -3 resolve. The ids 12 and 99
// used below must stay out, since those rows test what happens to unknown keys.
const ImageIdSet kKnown = {7, 8, 0, -3};
const std::unordered_set<std::string> kNoKeys;

// Success becomes "<ok>", so a document that is accepted by mistake shows up as a plain text
// mismatch and error() is not read from a successful result.
std::string error_text(std::string_view doc) {
  auto r = parse_manifest(doc, kKnown, kNoKeys);
  if (r.ok()) return "<ok>";
  return r.error().text();
}

// The spacing here is part of the expected results: the JSON errors carry columns counted through
// this envelope, so changing a space or a member's order shifts them. With the default kind the
// text of `rows` starts at column 60.
std::string doc(std::string_view rows, std::string_view kind = "image_id") {
  return std::string(R"({"manifest_version": "1", "key_kind": ")") + std::string(kind) +
         R"(", "rows": [)" + std::string(rows) + "]}";
}

struct ErrorCase {
  std::string document;
  std::string text;
};

// The table follows the stages a document passes: JSON shape, version and key kind, row keys and
// axis names, then axis values. Row numbers in the messages count from 0, while lines count from
// 1. Non-string axis values are refused for known ids, so those cases use key 7; the unknown key
// 99 takes up row 0 and moves the fault to row 1.
TEST(Manifest, DocumentsAndTheirErrors) {
  // Columns tell how far the reader had got on the line. In the repeated `key` case the row opens
  // at column 60 and the second "key" fills columns 71 to 75, so the error is at 75. An array
  // given as a row is reported at 59, before its bracket is consumed. The key 9223372036854775808
  // is 2^63, one past the largest signed 64-bit value, and is refused both as text and as a
  // number.
  const std::vector<ErrorCase> cases = {
      // Reading.
      {"", "json: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "json: EOF while parsing a value at line 2 column 1"},
      {doc("") + " x", "json: trailing characters at line 1 column 63"},
      {"5", "json: invalid type: integer `5`, expected a manifest document at line 1 column 1"},
      {R"({"manifest_version": 1, "key_kind": "image_id", "rows": []})",
       "json: invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"manifest_version": "1", "key_kind": true, "rows": []})",
       "json: invalid type: boolean `true`, expected a string at line 1 column 42"},
      {R"({"manifest_version": "1", "key_kind": "image_id", "rows": {}})",
       "json: invalid type: map, expected a sequence at line 1 column 58"},
      {doc(R"([7, "a"])"), "json: invalid type: sequence, expected a manifest row at line 1 column 59"},
      {R"({"manifest_version": "1", "manifest_version": "1", "key_kind": "image_id", "rows": []})",
       "json: duplicate field `manifest_version` at line 1 column 44"},
      {doc(R"({"key": 7, "key": 8, "a": "x"})"),
       "json: duplicate field `key` at line 1 column 75"},
      {R"({"key_kind": "image_id", "rows": []})", "json: missing field `manifest_version` at line 1 column 36"},
      {R"({"manifest_version": "1", "rows": []})", "json: missing field `key_kind` at line 1 column 37"},
      {R"({"manifest_version": "1", "key_kind": "image_id"})", "json: missing field `rows` at line 1 column 49"},
      {doc(R"({"a": "x"})"), "json: missing field `key` at line 1 column 69"},
      {R"(["1", "image_id"])",
       "json: invalid length 2, expected a manifest document with 3 elements at line 1 column 17"},
      // Version and key kind.
      {R"({"manifest_version": "2", "key_kind": "image_id", "rows": []})",
       R"(invalid config: unsupported manifest_version "2"; expected "1")"},
      {R"({"manifest_version": "1.0", "key_kind": "image_id", "rows": []})",
       R"(invalid config: unsupported manifest_version "1.0"; expected "1")"},
      {R"({"manifest_version": "1", "key_kind": "Image_Id", "rows": []})",
       R"(invalid config: unknown key_kind "Image_Id"; expected "image_id" or "result")"},
      // Rows.
      {doc(R"({"key": null, "a": "x"})"), "invalid config: row 0: missing `key` column"},
      {doc(R"({"key": 7, "a": "x"}, {"key": 8})"),
       "invalid config: row 1: row has no axis columns beyond `key`"},
      {doc(R"({"key": 7, "b": "x", "a::b": "y"})"),
       R"(invalid config: manifest axis "a::b" contains the reserved separator "::"; rename the column)"},
      {doc(R"({"key": 7, "a": "x"}, {"key": 8, "a::b": "y"})"),
       R"(invalid config: row 1 axes ["a::b"] differ from first row ["a"]; tolmark rejects ragged manifests)"},
      {doc(R"({"key": 7, "weather": "x", "camera": "c"}, {"key": 8, "weather": "y", "camera": "d", "Key": "z"})"),
       R"(invalid config: row 1 axes ["Key", "camera", "weather"] differ from first row ["camera", "weather"]; tolmark rejects ragged manifests)"},
      {doc(R"({"key": " 7", "a": "x"})"), R"(invalid config: row 0: image_id key " 7" is not an integer)"},
      {doc(R"({"key": "7.0", "a": "x"})"), R"(invalid config: row 0: image_id key "7.0" is not an integer)"},
      {doc(R"({"key": "+", "a": "x"})"), R"(invalid config: row 0: image_id key "+" is not an integer)"},
      {doc(R"({"key": "", "a": "x"})"), R"(invalid config: row 0: image_id key "" is not an integer)"},
      {doc(R"({"key": "9223372036854775808", "a": "x"})"),
       R"(invalid config: row 0: image_id key "9223372036854775808" is not an integer)"},
      {doc(R"({"key": 7.0, "a": "x"})"),
       "invalid config: row 0: image_id key must be an integer; got Number(7.0)"},
      {doc(R"({"key": 1.5, "a": "x"})"),
       "invalid config: row 0: image_id key must be an integer; got Number(1.5)"},
      {doc(R"({"key": 1e20, "a": "x"})"),
       "invalid config: row 0: image_id key must be an integer; got Number(1e20)"},
      {doc(R"({"key": 9223372036854775808, "a": "x"})"),
       "invalid config: row 0: image_id key must be an integer; got Number(9223372036854775808)"},
      {doc(R"({"key": true, "a": "x"})"),
       "invalid config: row 0: image_id key must be an integer; got Bool(true)"},
      {doc(R"({"key": [], "a": "x"})"),
       "invalid config: row 0: image_id key must be an integer; got Array []"},
      {doc(R"({"key": {"z": 1, "b": [null, "q\"r"]}, "a": "x"})"),
       R"(invalid config: row 0: image_id key must be an integer; got Object {"b": Array [Null, String("q\"r")], "z": Number(1)})"},
      {doc(R"({"key": 5, "a": "x"})", "result"),
       "invalid config: row 0: result-keyed manifest needs a string key; got Number(5)"},
      // Axis values of known keys.
      {doc(R"({"key": 7, "a": true})"),
       R"(invalid config: row 0 axis "a": axis values must be strings; got a JSON boolean)"},
      {doc(R"({"key": 7, "a": 3})"),
       R"(invalid config: row 0 axis "a": axis values must be strings; numeric slicing is the Breakdown axis)"},
      {doc(R"({"key": 99, "a": "x"}, {"key": 7, "a": null})"),
       R"(invalid config: row 1 axis "a": axis values must be strings; got Null)"},
      {doc(R"({"key": 7, "a\tb": []})"),
       R"(invalid config: row 0 axis "a\tb": axis values must be strings; got Array [])"},
  };
  // The document is printed on a mismatch because the loop gives no other hint of which case
  // failed.
  for (const ErrorCase& c : cases) EXPECT_EQ(error_text(c.document), c.text) << c.document;
}

TEST(Manifest, ReadsAndIndexes) {
  // Object and array forms, extra members skipped, keys in every accepted
  // spelling, unknown keys reported (never value-tested), later axis
  // duplicates winning.
  const std::string rows =
      R"({"key": 7, "w": "rain", "c": "a"},
         {"key": "+007", "c": "b", "w": "sun"},
         {"key": "8", "w": "rain", "c": "a", "w": "sun"},
         {"key": "-0", "w": "rain", "c": "b"},
         {"key": 12, "w": 5, "c": false},
         {"key": "0012", "w": 5, "c": false},
         {"key": -3, "w": "", "c": "a"})";
  // The same rows arrive as an object, as a positional array, and as an object with its members
  // reordered and unknown ones added. "Rows" differs from "rows" in case alone and has to be
  // skipped as unknown. One set of expectations holds for the three.
  for (const std::string& d :
       {doc(rows), std::string(R"(["1", "image_id", [)") + rows + "]]",
        std::string(R"({"comment": {"any": [1, 2]}, "Rows": 3, "rows": [)") + rows +
            R"(], "key_kind": "image_id", "manifest_version": "1"})"}) {
    auto r = parse_manifest(d, kKnown, kNoKeys);
    // Fatal, because the checks below dereference the result.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->key_kind, ManifestKeyKind::ImageId);
    // The number 12 and the text "0012" are both reported in the plain decimal form "12", once per
    // row. Their values 5 and false would be refused on a known id, but cause no error here.
    EXPECT_EQ(r->missing_keys, (std::vector<std::string>{"12", "12"}));
    // Two axes, "w" and "c": the `key` member does not become an axis.
    ASSERT_EQ(r->by_axis.size(), 2u);
    const AxisValueIds& w = r->by_axis.at("w");
    // Id 0 comes from the key "-0". Id 8 is absent although its row says "rain" first, because the
    // later "sun" in that row replaces it.
    EXPECT_EQ(w.at("rain"), (ImageIdSet{7, 0}));
    // Id 7 is here through "+007" as well as under "rain" through its first row: repeated rows for
    // one image add up across values instead of replacing each other.
    EXPECT_EQ(w.at("sun"), (ImageIdSet{7, 8}));
    // An empty string is a value like any other and gets its own entry.
    EXPECT_EQ(w.at(""), (ImageIdSet{-3}));
    // Just "rain", "sun" and "": the rows with unknown keys leave no value behind.
    EXPECT_EQ(w.size(), 3u);
    const AxisValueIds& c = r->by_axis.at("c");
    EXPECT_EQ(c.at("a"), (ImageIdSet{7, 8, -3}));
    EXPECT_EQ(c.at("b"), (ImageIdSet{7, 0}));
    EXPECT_TRUE(r->by_result_key.empty());
  }
}

// With no rows there is no first row to fix the axis names, and the document is still accepted
// with empty indexes. The result-keyed half shows the ragged check, then how repeated and unknown
// keys are handled.
TEST(Manifest, EmptyRowsAndResultKeys) {
  auto empty = parse_manifest(doc(""), kKnown, kNoKeys);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->missing_keys.empty());
  EXPECT_TRUE(empty->by_axis.empty());

  const std::unordered_set<std::string> keys = {"r1"};
  auto res = parse_manifest(doc(R"({"key": "r1", "a": "x"}, {"key": "r2", "a": 1},
                                   {"key": "r1", "b": "y", "a": "z"})",
                                "result"),
                            kKnown, keys);
  // Row 2 has other axes than row 0: ragged.
  ASSERT_FALSE(res.ok());
  // Key "r2" is unknown, so its numeric value 1 is not refused and the key is merely reported as
  // missing.
  res = parse_manifest(doc(R"({"key": "r1", "a": "x"}, {"key": "r2", "a": 1},
                              {"key": "r1", "a": "z"})",
                           "result"),
                       kKnown, keys);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->key_kind, ManifestKeyKind::Result);
  EXPECT_EQ(res->missing_keys, (std::vector<std::string>{"r2"}));
  // For result keys a later row overwrites an earlier one: "r1" has "x" and then "z", and "z"
  // stays. Image ids keep both values in the same situation.
  EXPECT_EQ(res->by_result_key.at("r1").at("a"), "z");
  // Each key kind fills its own index and leaves the other empty.
  EXPECT_TRUE(res->by_axis.empty());
}

TEST(Manifest, RenderingsOfNamesAndValues) {
  EXPECT_EQ(quoted_form("a\"b\\c'd"), R"("a\"b\\c'd")");
  // The length 4 is passed because the literal contains a zero byte, at which a plain C-string
  // constructor would stop.
  EXPECT_EQ(quoted_form(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")");
  EXPECT_EQ(quoted_form("\x01\x7f"), R"("\u{1}\u{7f}")");
  // Non-ASCII printable kept; a combining acute accent, a no-break space and a
  // zero-width space escaped.
  EXPECT_EQ(quoted_form("caf\xc3\xa9 \xe6\x97\xa5"), "\"caf\xc3\xa9 \xe6\x97\xa5\"");
  // The base letter is kept and just the accent that would merge with it is escaped, which keeps
  // the two apart in a message.
  EXPECT_EQ(quoted_form("e\xcc\x81"), R"("e\u{301}")");
  EXPECT_EQ(quoted_form("\xc2\xa0\xe2\x80\x8b"), R"("\u{a0}\u{200b}")");
  // A printable character of four UTF-8 bytes passes through whole.
  EXPECT_EQ(quoted_form("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");
  const std::vector<std::string> names = {"camera", "weather"};
  EXPECT_EQ(list_form(names), R"(["camera", "weather"])");

  // Every text keeps a fraction or an exponent, so a double cannot be mistaken for an integer. The
  // pairs on either side of a switch in notation matter most: 1e15 is still written out while 1e16
  // takes an exponent, and 1e-5 is written out while 1.5e-7 is not.
  const std::vector<std::pair<double, std::string>> numbers = {
      {1.5, "1.5"},       {1.0, "1.0"},     {1e20, "1e20"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {0.1, "0.1"},     {1e-5, "0.00001"}, {1.5e-7, "1.5e-7"},
      {-2.25, "-2.25"},   {0.0, "0.0"},     {123456.789, "123456.789"}, {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (const auto& [v, text] : numbers) {
    // A fresh string for each number, since append_json_f64 adds to what is already there.
    std::string s;
    append_json_f64(s, v);
    EXPECT_EQ(s, text) << v;
  }
  json::Value v;
  // An integer is rendered without ".0", unlike the doubles above.
  v.v = std::int64_t{-4};
  EXPECT_EQ(value_form(v), "Number(-4)");
  v.v = std::string("x");
  EXPECT_EQ(value_form(v), R"(String("x"))");
  v.v = json::Object{};
  EXPECT_EQ(value_form(v), "Object {}");
}

// An empty string passes as a value. Booleans and numbers get wordings of their own, and an object
// falls to the general one, which embeds its value form.
TEST(Manifest, AxisValueMessages) {
  json::Value v;
  v.v = std::string("");
  EXPECT_EQ(*parse_axis_value(v), "");
  v.v = false;
  EXPECT_EQ(parse_axis_value(v).error(), "axis values must be strings; got a JSON boolean");
  v.v = 2.5;
  EXPECT_EQ(parse_axis_value(v).error(),
            "axis values must be strings; numeric slicing is the Breakdown axis");
  // A default-constructed Value stands for JSON null, hence the Null inside the rendering.
  v.v = json::Object{{"k", json::Value{}}};
  EXPECT_EQ(parse_axis_value(v).error(), R"(axis values must be strings; got Object {"k": Null})");
}

// Canonical bytes: compact, members in byte order, values as read; written
// again they do not change, and they read as the same records.
TEST(Manifest, CanonicalJson) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {doc(R"({"zone": "b", "key": 7, "Cam": "c"})"),
       R"({"key_kind":"image_id","manifest_version":"1","rows":[{"Cam":"c","key":7,"zone":"b"}]})"},
      {R"( {"rows": [], "key_kind": "result", "manifest_version": "1"} )",
       R"({"key_kind":"result","manifest_version":"1","rows":[]})"},
      {doc(R"({"a": "x", "key": "007", "a": "y"})"),
       R"({"key_kind":"image_id","manifest_version":"1","rows":[{"a":"y","key":"007"}]})"},
      // Rows that give their names in other orders than the row before, or
      // twice: each sorted on its own.
      {doc(R"({"b": "1", "key": 1, "a": "2"}, {"key": 2, "a": "3", "b": "4"}, {"b": "5", "key": 3, "a": "6", "b": "7"},
             {"b": "8", "key": 4, "a": "9"}, {"b": "0", "key": 5, "a": "1"}, {"key": 6, "b": "2", "c": "3"})"),
       R"({"key_kind":"image_id","manifest_version":"1","rows":[{"a":"2","b":"1","key":1},{"a":"3","b":"4","key":2},)"
       R"({"a":"6","b":"7","key":3},{"a":"9","b":"8","key":4},{"a":"1","b":"0","key":5},{"b":"2","c":"3","key":6}]})"},
      // Keys of every kind: escaped text, past 2^63, negative, fractions.
      {doc(R"({"key": "7", "a": "x"}, {"key": 18446744073709551615, "a": "x"}, {"key": -12, "a": "x"},
             {"key": 1.5, "a": "x"}, {"key": 1e5, "a": "x"}, {"key": null, "a": "x"})"),
       R"({"key_kind":"image_id","manifest_version":"1","rows":[{"a":"x","key":"7"},)"
       R"({"a":"x","key":18446744073709551615},{"a":"x","key":-12},{"a":"x","key":1.5},)"
       R"({"a":"x","key":1e+05},{"a":"x","key":null}]})"},
      {doc(R"({"key": -0, "k": [1.0, -0.0, 1e20, 25e-301, -7, 18446744073709551615, true, null]})"),
       R"({"key_kind":"image_id","manifest_version":"1","rows":[{"k":[1.0,-0.0,1e+20,2.5e-300,-7,)"
       R"(18446744073709551615,true,null],"key":-0}]})"},
      {doc(R"({"key": 1, "\u00e9\/": "\u001f\"\\ \t", "o": {"z": 1, "a": {"y": 2, "b": 3}, "z": 4}})"),
       "{\"key_kind\":\"image_id\",\"manifest_version\":\"1\",\"rows\":[{\"key\":1,\"o\":{\"a\":{\"b\":3,\"y\":2},"
       "\"z\":4},\"\xc3\xa9/\":\"\\u001f\\\"\\\\ \\t\"}]}"},
  };
  for (const Case& c : cases) {
    auto out = canonical_manifest_json(c.in);
    ASSERT_TRUE(out.ok()) << c.in << ": " << out.error().text();
    EXPECT_EQ(*out, c.out) << c.in;
    // Feeding the output back must change nothing, which shows that the canonical form is a fixed
    // point.
    auto again = canonical_manifest_json(*out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *out);
    // Both documents are read from strings that live to the end of the iteration, because the rows
    // only view their text. Passing a temporary here would leave them dangling.
    auto a = read_manifest_doc(c.in);
    auto b = read_manifest_doc(*out);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->manifest_version, b->manifest_version);
    EXPECT_EQ(a->key_kind, b->key_kind);
    // Fatal, because the loop below indexes both documents by the first one's row count.
    ASSERT_EQ(a->rows.size(), b->rows.size());
    for (std::size_t i = 0; i < a->rows.size(); ++i) {
      // Keys and axes are compared as values, since their stored places differ between the two
      // texts. This catches a record that is lost or altered even when the output bytes are
      // stable.
      EXPECT_EQ(a->rows.key_of(i), b->rows.key_of(i)) << c.in;
      EXPECT_EQ(a->rows.materialized_axes(i), b->rows.materialized_axes(i)) << c.in;
    }
  }
  // What the document reader refuses, refused with its error.
  auto bad = canonical_manifest_json("hello");
  ASSERT_FALSE(bad.ok());
  // Compared with the reader's own error instead of a fixed text, so the two functions are held to
  // the same message and position.
  EXPECT_EQ(bad.error().text(), read_manifest_doc("hello").error().text());
}

}  // namespace
}  // namespace tolmark
