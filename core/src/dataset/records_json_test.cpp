/*
 * Tests of the JSON readers for COCO and LVIS ground truth and for detections, covering accepted
 * spellings, stored values and exact error texts. Table tests send a literal input through one
 * dispatch helper and compare the whole message, position included. Polygon and run-length tests
 * build lists from fixed seeds or tables and check the doubles bit for bit against `from_chars` or
 * the general JSON reader. The last tests place a record several times in one document after a
 * record that sets the layout, and require the same values or error as when that record is read
 * alone.
 */
#include "core/src/dataset/records_json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <span>
#include <cstring>
#include <functional>
#include <string>

namespace tolmark {
namespace {

// Selects the reader that `outcome` runs. The first four kinds are single records read as a
// document of their own; the last three go through the entry points for whole files. A new kind
// needs its own case in that switch.
enum class Rec { Image, Category, Annotation, LvisCategory, Detections, Coco, Lvis };

// Reads `input` as a whole document of the record kind; "ok" or the error text.
std::string outcome(Rec kind, const std::string& input) {
  // Generic because each reader returns a `Result` with a different value type; just the verdict
  // and the error text are common to them.
  auto text = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().text(); };
  switch (kind) {
    case Rec::Image:
      return text(json::read_document<ImageMeta>(input));
    case Rec::Category:
      return text(json::read_document<CategoryMeta>(input));
    case Rec::Annotation:
      return text(json::read_document<CocoAnnotation>(input));
    case Rec::LvisCategory:
      return text(json::read_document<LvisCategoryRaw>(input));
    case Rec::Detections:
      return text(read_detections_json(input));
    case Rec::Coco:
      return text(read_coco_json(input));
    case Rec::Lvis:
      return text(read_lvis_json(input));
  }
  // Reached only for a value outside the enumerators. The text matches neither "ok" nor an error
  // message, so such a row fails instead of passing by accident.
  return "?";
}

// An annotation object with the given extra members after the required ones.
std::string ann(const std::string& extra) {
  // `extra` must bring its own leading comma. The fixed part is 62 bytes long, so `extra` starts
  // at column 63: in `,"iscrowd":2` the 2 stands at column 74. Changing the fixed members shifts
  // every column expected in the rows built with this helper.
  return R"({"id":1,"image_id":1,"category_id":1,"area":1,"bbox":[1,2,3,4])" + extra + "}";
}

// One row of an error table. `expected` is compared whole, with line and column, so any edit to
// `input` ahead of the fault means recounting the column.
struct Case {
  Rec kind;
  std::string input;
  std::string expected;  // "ok" or the exact error text
};

// Pins the exact wording and position of errors, record kind by record kind. The rows are
// independent of one another. Values behind an "ok" are not looked at here; `FieldValues` does
// that.
TEST(RecordsJson, ErrorTable) {
  // Arrays nested 126 and 127 deep, inside the document's object.
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  // Used after the five bytes `{"x":`, whose object is level 1, so the 127th bracket opens level
  // 128 and is refused at column 5 + 127 = 132. The reader stops there, which is why that row
  // needs no further members. With 126 brackets the depth is 127 and the document reads.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  // The column depends on the kind of error. A refused float is placed on its last character:
  // `640.5` fills columns 17 to 21 and gives 21. A missing field is placed on the closing brace, a
  // duplicate on the closing quote of the second key, and a wrong bracket type one column before
  // the bracket, hence column 0 for `{}` as detections. The id 9007199254740994.0 is integral yet
  // refused: it is 2^53 + 2, and past 2^53 a double can no longer tell neighbouring integers
  // apart.
  const Case cases[] = {
      // Images.
      {Rec::Image, R"({"id":1,"width":640,"height":480})", "ok"},
      {Rec::Image, R"({"id":1,"width":640,"height":480,"file_name":null})", "ok"},
      // Integer fields written through a float array: an integral float is
      // the integer it stands for; any other float, and one out of the
      // field's range, is refused naming the field.
      {Rec::Image, R"({"id":1,"width":640.0,"height":480e0})", "ok"},
      {Rec::Image, R"({"id":1,"width":640.5,"height":480})",
       "width: invalid type: floating point `640.5`, expected an integer at line 1 column 21"},
      {Rec::Image, R"({"id":1,"width":-1.0,"height":480})",
       "width: invalid value: floating point `-1.0`, expected an integer from 0 to 4294967295 at line 1 column 20"},
      {Rec::Image, R"({"id":1,"width":-0.0,"height":480})", "ok"},
      {Rec::Image, R"({"id":1,"width":4294967295.0,"height":480})", "ok"},
      {Rec::Image, R"({"id":1,"width":4294967296.0,"height":480})",
       "width: invalid value: floating point `4294967296.0`, expected an integer from 0 to 4294967295 at line 1 "
       "column 28"},
      {Rec::Image, R"({"id":1,"width":640,"height":NaN})",
       "height: invalid type: floating point `NaN`, expected an integer at line 1 column 32"},
      {Rec::Image, R"({"id":1,"width":Infinity,"height":480})",
       "width: invalid type: floating point `Infinity`, expected an integer at line 1 column 24"},
      {Rec::Image, R"({"id":-Infinity,"width":640,"height":480})",
       "id: invalid type: floating point `-Infinity`, expected an integer at line 1 column 15"},
      {Rec::Image, R"({"id":1,"width":Inf,"height":480})", "expected value at line 1 column 17"},
      {Rec::Image, R"({"id":1,"width":-1,"height":480})",
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 18"},
      {Rec::Image, R"({"id":1,"width":4294967296,"height":480})",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at line 1 column 26"},
      {Rec::Image, R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {Rec::Image, R"({"id":1 , "id" :2})", "duplicate field `id` at line 1 column 15"},
      {Rec::Image, R"([1,640,480])", "ok"},
      {Rec::Image, R"([1,640])",
       "invalid length 2, expected an image record with 4 elements at line 1 column 7"},
      {Rec::Image, R"([1,640,480,null,5])", "trailing characters at line 1 column 17"},
      {Rec::Image, R"(5)", "invalid type: integer `5`, expected an image record at line 1 column 1"},
      {Rec::Image, R"("x")",
       "invalid type: string \"x\", expected an image record at line 1 column 3"},
      {Rec::Image, R"({"id":1,"width":640})", "missing field `height` at line 1 column 20"},
      {Rec::Image, R"({"id":null,"width":1,"height":1})",
       "invalid type: null, expected an integer at line 1 column 10"},
      {Rec::Image, R"({"id":"1","width":1,"height":1})",
       "invalid type: string \"1\", expected an integer at line 1 column 9"},
      {Rec::Image, R"({"id":9223372036854775807,"width":1,"height":1})", "ok"},
      {Rec::Image, R"({"id":-9223372036854775808,"width":1,"height":1})", "ok"},
      {Rec::Image, R"({"id":9223372036854775808,"width":1,"height":1})",
       "invalid value: integer `9223372036854775808`, expected an integer from -9223372036854775808 to 9223372036854775807 "
       "at line 1 column 25"},
      {Rec::Image, R"({"id":-9223372036854775809,"width":1,"height":1})",
       "invalid value: integer `-9223372036854775809`, expected an integer from -9223372036854775808 to 9223372036854775807 "
       "at line 1 column 26"},
      // Ids written through a float array: an integral float is the id it
      // stands for, any other float is refused.
      {Rec::Image, R"({"id":1e2,"width":1,"height":1})", "ok"},
      {Rec::Image, R"({"id":1.5,"width":1,"height":1})",
       "id: invalid type: floating point `1.5`, expected an integer at line 1 column 9"},
      {Rec::Image, R"({"id":9007199254740994.0,"width":1,"height":1})",
       "id: invalid type: floating point `9007199254740994.0`, expected an integer at line 1 column 24"},
      {Rec::Image, R"([1.5,640,480])",
       "id: invalid type: floating point `1.5`, expected an integer at line 1 column 4"},
      {Rec::Image, R"({"ID":1,"id":1,"width":1,"height":1,"extra":{"a":[1,{"b":null}]}})", "ok"},
      // Categories.
      {Rec::Category, R"({"id":1})", "missing field `name` at line 1 column 8"},
      {Rec::LvisCategory, R"({"id":1})", "missing field `name` at line 1 column 8"},
      {Rec::LvisCategory, R"({"id":1,"name":"a","frequency":"x"})",
       "unknown frequency `x`, expected one of `r`, `c`, `f` at line 1 column 34"},
      {Rec::LvisCategory, R"({"id":1,"name":"a","frequency":"R"})",
       "unknown frequency `R`, expected one of `r`, `c`, `f` at line 1 column 34"},
      {Rec::LvisCategory, R"({"id":1,"name":"a","frequency":null})", "ok"},
      {Rec::LvisCategory, R"({"id":1,"name":"a","frequency":"f"})", "ok"},
      // Annotations: missing fields in declaration order.
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"bbox":[1,2,3,4]})",
       "missing field `area` at line 1 column 54"},
      {Rec::Annotation, R"({"category_id":1,"bbox":[1,2,3,4]})",
       "missing field `id` at line 1 column 34"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":1})",
       "missing field `bbox` at line 1 column 46"},
      // The COCO booleans.
      {Rec::Annotation, ann(R"(,"iscrowd":true)"), "ok"},
      {Rec::Annotation, ann(R"(,"iscrowd":1)"), "ok"},
      {Rec::Annotation, ann(R"(,"iscrowd":2)"),
       "expected 0 or 1 for COCO bool field, got 2 at line 1 column 75"},
      {Rec::Annotation, ann(R"(,"iscrowd":-3)"),
       "expected 0 or 1 for COCO bool field, got -3 at line 1 column 76"},
      {Rec::Annotation, ann(R"(,"iscrowd":1.0, "x":1)"), "ok"},
      {Rec::Annotation, ann(R"(,"iscrowd":0e0,"ignore":1.0)"), "ok"},
      {Rec::Annotation, ann(R"(,"iscrowd":0.5)"),
       "iscrowd: expected 0 or 1 for COCO bool field, got floating point `0.5` at line 1 column 76"},
      {Rec::Annotation, ann(R"(,"iscrowd":2.0)"),
       "iscrowd: expected 0 or 1 for COCO bool field, got floating point `2.0` at line 1 column 76"},
      {Rec::Annotation, ann(R"(,"ignore":-Infinity)"),
       "ignore: expected 0 or 1 for COCO bool field, got floating point `-Infinity` at line 1 column 81"},
      {Rec::Annotation, ann(R"(,"num_keypoints":3.0)"), "ok"},
      {Rec::Annotation, ann(R"(,"num_keypoints":null)"), "ok"},
      {Rec::Annotation, ann(R"(,"num_keypoints":2.5)"),
       "num_keypoints: invalid type: floating point `2.5`, expected an integer at line 1 column 82"},
      {Rec::Annotation, ann(R"(,"num_keypoints":-1)"),
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 81"},
      {Rec::Annotation, ann(R"(,"iscrowd":"1")"),
       "expected a boolean or an integer (true, false, 0 or 1) at line 1 column 77"},
      {Rec::Annotation, ann(R"(,"iscrowd":null)"),
       "expected a boolean or an integer (true, false, 0 or 1) at line 1 column 78"},
      {Rec::Annotation, ann(R"(,"iscrowd":9223372036854775808)"),
       "expected a boolean or an integer (true, false, 0 or 1) at line 1 column 93"},
      {Rec::Annotation, ann(R"(,"ignore":null)"), "ok"},
      {Rec::Annotation, ann(R"(,"ignore":0)"), "ok"},
      {Rec::Annotation, ann(R"(,"ignore":null,"ignore":1)"),
       "duplicate field `ignore` at line 1 column 85"},
      {Rec::Annotation, ann(R"(,"ignore":nul)"), "expected ident at line 1 column 76"},
      // bbox.
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":1,"bbox":[1,2,3]})",
       "invalid length 3, expected an array of length 4 at line 1 column 60"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":1,"bbox":[1,2,3,4,5]})",
       "trailing characters at line 1 column 63"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":1,"bbox":{}})",
       "invalid type: map, expected an array of length 4 at line 1 column 53"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":1,"bbox":[-1,0,0,-2.5]})",
       "ok"},
      // Segmentations.
      {Rec::Annotation, ann(R"(,"segmentation":[])"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":[[1,2,3,4,5,6]])"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":[[]])"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":null)"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":{"size":[2,3],"counts":[0,6]})"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":{"size":[2,3],"counts":"06"})"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":{"counts":"06","size":[2,3],"x":[{}]})"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":[[2,3],"06"])"), "ok"},
      {Rec::Annotation, ann(R"(,"segmentation":{"counts":[1,2]})"),
       "expected a segmentation: a list of polygons or an RLE object with size and counts at line 1 column 95"},
      {Rec::Annotation, ann(R"(,"segmentation":{"size":[2],"counts":[1,2]})"),
       "expected a segmentation: a list of polygons or an RLE object with size and counts at line 1 column 106"},
      {Rec::Annotation, ann(R"(,"segmentation":{"size":[2,3],"counts":[-1]})"),
       "expected a segmentation: a list of polygons or an RLE object with size and counts at line 1 column 107"},
      {Rec::Annotation, ann(R"(,"segmentation":{"size":[2,3],"counts":[1.5]})"),
       "expected a segmentation: a list of polygons or an RLE object with size and counts at line 1 column 108"},
      {Rec::Annotation, ann(R"(,"segmentation":{"size":[2,3],"size":[2,3],"counts":[1]})"),
       "expected a segmentation: a list of polygons or an RLE object with size and counts at line 1 column 119"},
      {Rec::Annotation, ann(R"(,"segmentation":[[1,"a"]])"),
       "expected a segmentation: a list of polygons or an RLE object with size and counts at line 1 column 88"},
      {Rec::Annotation, ann(R"(,"segmentation":5)"),
       "expected a segmentation: a list of polygons or an RLE object with size and counts at line 1 column 80"},
      // A syntax fault inside an untagged value is reported as such.
      {Rec::Annotation, ann(R"(,"segmentation":[[1,2],[1,tru]])"),
       "expected ident at line 1 column 92"},
      // Detections.
      {Rec::Detections, R"([])", "ok"},
      {Rec::Detections, R"([[]])",
       "invalid length 1, expected a detection record with 9 elements at line 1 column 3"},
      {Rec::Detections, R"([[null,1,2,0.5,[1,2,3,4]]])", "ok"},
      {Rec::Detections, R"([[7,1,2,0.5,[1,2,3,4],null,null,[1,2,2]]])", "ok"},
      {Rec::Detections, R"([{"id":null,"image_id":1,"category_id":2,"score":0.5,"bbox":[1,2,3,4]}])",
       "ok"},
      {Rec::Detections, R"([{"image_id":1,"category_id":2,"score":0.5}])",
       "missing field `bbox` at line 1 column 43"},
      {Rec::Detections, R"([{"image_id":1,"category_id":2,"bbox":[1,2,3,4]}])",
       "missing field `score` at line 1 column 48"},
      {Rec::Detections, R"([{"image_id":1,"category_id":2,"score":0.5,"bbox":[]}])",
       "missing field `bbox` at line 1 column 53"},
      // A box derivable from an RLE or keypoints may be left out (or empty).
      {Rec::Detections,
       R"([{"image_id":1,"category_id":2,"score":0.5,"segmentation":{"size":[1,1],"counts":"01"}}])",
       "ok"},
      {Rec::Detections,
       R"([{"image_id":1,"category_id":2,"score":0.5,"bbox":[],"keypoints":[1,2,2]}])", "ok"},
      {Rec::Detections,
       R"([{"image_id":1,"category_id":2,"score":0.5,"segmentation":[[1,2,3,4,5,6]]}])",
       "missing field `bbox` at line 1 column 74"},
      {Rec::Detections, R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {Rec::Detections, R"([] x)", "trailing characters at line 1 column 4"},
      {Rec::Detections, "", "EOF while parsing a value at line 1 column 0"},
      // Whole COCO documents.
      {Rec::Coco, R"({"images":[],"annotations":[],"categories":[]})", "ok"},
      {Rec::Coco, R"({"categories":[],"info":{"x":[1]},"images":[],"annotations":[]})", "ok"},
      {Rec::Coco, "{\"images\":[],\"annotations\":[],\"categories\":[]}\n  ", "ok"},
      {Rec::Coco, R"([[],[],[]])", "ok"},
      {Rec::Coco, R"([[],[]])",
       "invalid length 2, expected a COCO ground-truth document with 3 elements at line 1 column 7"},
      {Rec::Coco, R"([[],[],[],[]])", "trailing characters at line 1 column 11"},
      {Rec::Coco, "", "EOF while parsing a value at line 1 column 0"},
      {Rec::Coco, "   \n  ", "EOF while parsing a value at line 2 column 2"},
      {Rec::Coco, R"({"images":[],"annotations":[],"categories":[]} {})",
       "trailing characters at line 1 column 48"},
      {Rec::Coco, "x", "expected value at line 1 column 1"},
      {Rec::Coco, "null", "invalid type: null, expected a COCO ground-truth document at line 1 column 4"},
      {Rec::Coco, R"({"images":[],"annotations":[]})",
       "missing field `categories` at line 1 column 30"},
      {Rec::Coco, R"({})", "missing field `images` at line 1 column 2"},
      {Rec::Coco, R"({"images":[],"images":[],"annotations":[],"categories":[]})",
       "duplicate field `images` at line 1 column 21"},
      {Rec::Coco,
       "{\"images\":[\n{\"id\":1,\"width\":2,\n\"height\":\"a\\u0041\"}],\"annotations\":[],"
       "\"categories\":[]}",
       "invalid type: string \"aA\", expected an integer at line 3 column 18"},
      {Rec::Coco,
       R"({"images":[{"id":1,"width":2,"height":3,"neg_category_ids":[1]}],"annotations":[],"categories":[{"id":1,"name":"a","frequency":"q"}]})",
       "ok"},
      {Rec::Lvis,
       R"({"images":[{"id":1,"width":2,"height":3,"neg_category_ids":[1]}],"annotations":[],"categories":[{"id":1,"name":"a","frequency":"r"}]})",
       "ok"},
      {Rec::Lvis,
       R"({"images":[{"id":1,"width":2,"height":3,"neg_category_ids":[1.0, 2e0]}],"annotations":[],"categories":[]})",
       "ok"},
      {Rec::Lvis,
       R"({"images":[{"id":1,"width":2,"height":3,"neg_category_ids":[1.5]}],"annotations":[],"categories":[]})",
       "images[0].neg_category_ids[0]: invalid type: floating point `1.5`, expected an integer at line 1 column 63"},
      {Rec::Lvis,
       R"({"images":[{"id":1,"width":2,"height":3},{"id":2,"width":2,"height":3,)"
       R"("not_exhaustive_category_ids":[4,NaN]}],"annotations":[],"categories":[]})",
       "images[1].not_exhaustive_category_ids[1]: invalid type: floating point `NaN`, expected an integer at line 1 "
       "column 106"},
      {Rec::Lvis,
       R"({"images":[],"annotations":[],"categories":[{"id":1,"name":"a"},[2.5,"b"]]})",
       "categories[1].id: invalid type: floating point `2.5`, expected an integer at line 1 column 68"},
      {Rec::Coco,
       R"({"images":[],"annotations":[{"id":1,"image_id":1,"category_id":1,"area":1,"bbox":[1,2,3,4]},)"
       R"({"id":2,"image_id":1,"category_id":1,"area":1,"bbox":[1,2,3,4],"iscrowd":1e-1}],"categories":[]})",
       "annotations[1].iscrowd: expected 0 or 1 for COCO bool field, got floating point `0.1` at line 1 column 169"},
      // Nesting: 127 levels read, 128 are refused (the document's own level counted).
      {Rec::Coco, R"({"x":)" + deep126 + R"(,"images":[],"annotations":[],"categories":[]})",
       "ok"},
      {Rec::Coco, R"({"x":)" + deep127 + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  // `EXPECT_EQ` lets the loop go on after a mismatch, so one run reports every row that differs,
  // with its input printed.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.kind, c.input), c.expected) << c.input;
  }
}

// Complements the error table by checking what is stored: defaults of absent members, decoded
// escapes, and which alternative a segmentation or its counts end up in.
TEST(RecordsJson, FieldValues) {
  // The array form assigns by position: id, width, height, then the optional file name, which may
  // be left off the end and then stays empty.
  auto img = json::read_document<ImageMeta>(R"([1, 640, 480])");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->id, 1);
  EXPECT_EQ(img->width, 640u);
  EXPECT_EQ(img->height, 480u);
  EXPECT_FALSE(img->file_name.has_value());

  auto named = json::read_document<ImageMeta>(R"({"file_name":"a\"b\u00e9.jpg","id":-3,"width":0,"height":4294967295})");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named->file_name, "a\"b\xc3\xa9.jpg");
  EXPECT_EQ(named->id, -3);
  EXPECT_EQ(named->height, 4294967295u);

  auto a = json::read_document<CocoAnnotation>(
      ann(R"(,"iscrowd":1,"ignore":0,"segmentation":[[1,2,3.5,4,5,6]],"keypoints":[1,2,2],"num_keypoints":1)"));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->iscrowd);
  // `ignore` has three states. A written 0 must be present and false, while the record without the
  // key, further down, must give no value at all.
  ASSERT_TRUE(a->ignore.has_value());
  EXPECT_FALSE(*a->ignore);
  EXPECT_EQ(a->bbox, (Bbox{1, 2, 3, 4}));
  ASSERT_TRUE(a->segmentation && a->segmentation->polygons());
  EXPECT_EQ(*a->segmentation->polygons(), (std::vector<Polygon>{{1, 2, 3.5, 4, 5, 6}}));
  EXPECT_EQ(*a->keypoints, (std::vector<double>{1, 2, 2}));
  EXPECT_EQ(*a->num_keypoints, 1u);

  // With just the required members, `iscrowd` falls back to false and the optional members stay
  // empty.
  auto plain = json::read_document<CocoAnnotation>(ann(""));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->iscrowd);
  EXPECT_FALSE(plain->ignore.has_value());
  EXPECT_FALSE(plain->segmentation.has_value());

  // Two arrays of numbers are two polygons; a size then a string is an RLE.
  auto two = json::read_document<CocoAnnotation>(ann(R"(,"segmentation":[[2,3],[0,6]])"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->segmentation->polygons()->size(), 2u);
  auto rle = json::read_document<CocoAnnotation>(ann(R"(,"segmentation":[[2,3],"06"])"));
  ASSERT_TRUE(rle.ok());
  // `rle()` is a null pointer when the segmentation holds something else, so this assertion guards
  // the dereferences below it.
  ASSERT_NE(rle->segmentation->rle(), nullptr);
  EXPECT_EQ(rle->segmentation->rle()->size, (std::array<std::uint32_t, 2>{2, 3}));
  // Counts written as a string stay in their compressed form. Counts written as a list, as in the
  // next record, are reached through `runs()` instead.
  EXPECT_EQ(*rle->segmentation->rle()->counts.compressed(), "06");
  // The unknown member holds a `size` key of its own, which must be skipped with its object and
  // neither be taken for the mask's size nor counted as a duplicate. The last run is the largest
  // 32-bit value.
  auto runs = json::read_document<CocoAnnotation>(
      ann(R"(,"segmentation":{"extra":{"size":1},"size":[2,3],"counts":[0,6,4294967295]})"));
  ASSERT_TRUE(runs.ok());
  // `runs()` gives a pointer to a shared-style list type that is dereferenced once more to reach
  // the vector, hence the two stars across these lines.
  const RunList& rl = *runs->segmentation->rle()->counts.runs();
  EXPECT_EQ(*rl, (std::vector<std::uint32_t>{0, 6, 4294967295u}));

  auto cat = json::read_document<LvisCategoryRaw>(R"({"id":2,"name":"x","frequency":"c"})");
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->frequency, LvisFrequency::C);

  // One list may mix both record forms: the first detection is an array, the second an object. The
  // second may have an empty box because it has keypoints to derive one from.
  auto dets = read_detections_json(
      R"([[null,1,2,0.5,[1,2,3,4]], {"id":9,"image_id":1,"category_id":2,"score":1e-3,"bbox":[],"keypoints":[1,2,2]}])");
  ASSERT_TRUE(dets.ok());
  ASSERT_EQ(dets->size(), 2u);
  EXPECT_FALSE((*dets)[0].id.has_value());
  EXPECT_EQ((*dets)[0].bbox, (Bbox{1, 2, 3, 4}));
  EXPECT_EQ((*dets)[1].id, 9);
  // The empty array is stored as no box, not as four zeros, so later code can tell that the box
  // still has to be derived.
  EXPECT_FALSE((*dets)[1].bbox.has_value());
  EXPECT_EQ((*dets)[1].score, 0.001);
}

// Detections accept non-finite floats where a float belongs, while ground-truth records refuse
// them. Integer fields refuse them in both, and take a float just when it stands for an integer in
// range.
TEST(RecordsJson, DetectionsTakePythonNumbers) {
  // What json.dump writes: non-finite floats as NaN / Infinity / -Infinity,
  // and ids that went through a float array as 5.0.
  auto dets = read_detections_json(
      R"([{"image_id":5.0,"category_id":2e0,"id":-3.0,"score":NaN,"bbox":[Infinity,-Infinity,1,2],)"
      R"("area":-Infinity,"keypoints":[NaN,1,2],"extra":[NaN,{"x":-Infinity}],"num_keypoints":1.0},)"
      R"([-0.0,1,2,-Infinity,[1,2,3,4]]])");
  // The input also has non-finite numbers inside the unknown member `extra`, so skipping a value
  // has to accept them as well as reading one.
  ASSERT_TRUE(dets.ok()) << dets.error().text();
  ASSERT_EQ(dets->size(), 2u);
  const DetectionInput& a = (*dets)[0];
  EXPECT_EQ(a.image_id, 5);
  EXPECT_EQ(a.category_id, 2);
  EXPECT_EQ(a.id, -3);
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(a.score));
  // `HUGE_VAL` is positive infinity for IEEE doubles, so these lines check the two infinities and
  // their signs.
  EXPECT_EQ((*a.bbox)[0], HUGE_VAL);
  EXPECT_EQ((*a.bbox)[1], -HUGE_VAL);
  EXPECT_EQ(a.area, -HUGE_VAL);
  EXPECT_TRUE(std::isnan((*a.keypoints)[0]));
  EXPECT_EQ(a.num_keypoints, 1u);
  // The id was written -0.0: an integral float, stored as the integer 0.
  EXPECT_EQ((*dets)[1].id, 0);
  EXPECT_EQ((*dets)[1].score, -HUGE_VAL);

  // One detection with the given image id, score and further members.
  auto one = [](const std::string& id, const std::string& score, const std::string& more = "") {
    // `id` starts at column 14, after `[{"image_id":`. With a one-character id, `score` starts at
    // column 40, which gives the columns in the rows below: `nan` is taken for the start of `null`
    // and fails on its second letter, column 41.
    return R"([{"image_id":)" + id + R"(,"category_id":1,"score":)" + score + R"(,"bbox":[1,2,3,4])" + more + "}]";
  };
  // Float errors in detections come without a field path, while the same faults in annotations are
  // prefixed with theirs, such as `id: ` or `bbox[1]: `. The two kinds of row are side by side
  // here to keep that difference fixed.
  const Case cases[] = {
      {Rec::Detections, one("5.5", "1"), "invalid type: floating point `5.5`, expected an integer at line 1 column 16"},
      {Rec::Detections, one("NaN", "1"), "invalid type: floating point `NaN`, expected an integer at line 1 column 16"},
      {Rec::Detections, one("-Infinity", "1"),
       "invalid type: floating point `-Infinity`, expected an integer at line 1 column 22"},
      {Rec::Detections, one("9007199254740994.0", "1"),
       "invalid type: floating point `9007199254740994.0`, expected an integer at line 1 column 31"},
      {Rec::Detections, one("1", "1", R"(,"num_keypoints":-1.0)"),
       "invalid value: floating point `-1.0`, expected an integer from 0 to 4294967295 at line 1 column 78"},
      {Rec::Detections, one("1", "nan"), "expected ident at line 1 column 41"},
      {Rec::Detections, one("1", "-NaN"), "invalid number at line 1 column 41"},
      {Rec::Detections, one("1", "Infinit"), "expected value at line 1 column 40"},
      // Where a record goes, the token is named as the float it is; in a
      // ground-truth record it is refused as a non-finite number, with its
      // field, and in an integer field as the float it is.
      {Rec::Detections, R"([NaN])",
       "invalid type: floating point `NaN`, expected a detection record at line 1 column 4"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":NaN,"bbox":[1,2,3,4]})",
       "area: non-finite number `NaN`, expected a finite number (JSON has no NaN or Infinity, though Python's "
       "json.dump writes them) at line 1 column 47"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":1,"bbox":[1,-Infinity,3,4]})",
       "bbox[1]: non-finite number `-Infinity`, expected a finite number (JSON has no NaN or Infinity, though "
       "Python's json.dump writes them) at line 1 column 65"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":1,"area":1,"bbox":[1,2,3,4],"x":[Infinity]})",
       "x: non-finite number `Infinity`, expected a finite number (JSON has no NaN or Infinity, though "
       "Python's json.dump writes them) at line 1 column 76"},
      {Rec::Annotation, R"({"id":1,"image_id":1.0,"category_id":1,"area":1,"bbox":[1,2,3,4]})", "ok"},
      {Rec::Annotation, R"({"id":1,"image_id":1,"category_id":-1.25,"area":1,"bbox":[1,2,3,4]})",
       "category_id: invalid type: floating point `-1.25`, expected an integer at line 1 column 40"},
      {Rec::Annotation, R"({"id":NaN,"image_id":1,"category_id":1,"area":1,"bbox":[1,2,3,4]})",
       "id: invalid type: floating point `NaN`, expected an integer at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.kind, c.input), c.expected) << c.input;
}

// `depth` is what the caller says encloses the record, and the reader adds it to the nesting it
// finds. The record's object and its 125 arrays make 126 levels: fine with 0 around them, but 128
// with 2 around them, past the limit of 127.
TEST(RecordsJson, RecordAtPositionCountsDocumentDepth) {
  // An element nested so that it is fine alone but too deep in its document.
  std::string inner = std::string(125, '[') + std::string(125, ']');
  // The record is the sole element of an array, so it starts at byte 1 and the last byte of `doc`
  // is the array's closing bracket.
  std::string doc = R"([{"id":1,"width":1,"height":1,"x":)" + inner + "}]";
  std::size_t end = 0;
  // The limit `doc.size() - 1` shuts out that closing bracket, so the reader sees the record and
  // nothing behind it.
  auto alone = read_record_at<ImageMeta>(doc, 1, doc.size() - 1, 0, end);
  ASSERT_TRUE(alone.ok());
  // The offset just past the record's closing brace is the index of the array's bracket, from
  // which a caller would go on.
  EXPECT_EQ(end, doc.size() - 1);
  // Same bytes and same limit as before; the claimed depth is the one thing that changes, so the
  // refusal can come from nothing else.
  auto nested = read_record_at<ImageMeta>(doc, 1, doc.size() - 1, 2, end);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message, "recursion limit exceeded");
}

// Each literal is a special case of number reading: signed zeros, more digits than a double holds,
// exponents, the smallest subnormal, underflow, and 2^64, which no 64-bit integer can hold.
TEST(RecordsJson, PolygonCoordinatesReadAsF64) {
  // Coordinates take the polygon reader's own loop; each must be the double
  // the literal stands for (integers through their i64/u64, so "-0" is +0).
  const char* coords[] = {"0",      "-0",         "-0.0",  "12",     "123.45", "0.1",
                          "-286.55", "1234567.1234567", "12345678.12", "1.123456789",
                          "0.30000000000000004", "9007199254740993.5", "1e2", "-2.5E-3",
                          "5e-324", "1e-400", "18446744073709551616", "7"};
  std::string list;
  for (const char* c : coords) list += std::string(list.empty() ? "" : ", ") + c;
  // The same list is read twice: once with the input ending right behind it, and once followed by
  // an empty polygon and 20 blanks. Code that looks ahead in blocks may take different paths in
  // the two, and both must give the same bits.
  for (const std::string& doc : {"[[" + list + "]]", "[[" + list + "], []]  " + std::string(20, ' ')}) {
    json::Reader r(doc);
    std::optional<Segmentation> seg;
    ASSERT_TRUE(read_segmentation(r, seg).ok()) << doc;
    ASSERT_TRUE(seg && seg->polygons());
    const std::span<const double> poly = (*seg->polygons())[0];
    // Stops the test before the loop indexes `coords` by a polygon of another length.
    ASSERT_EQ(poly.size(), std::size(coords));
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const std::string c = coords[i];
      double want = 0.0;
      // `from_chars` would give -0.0 for this spelling, but the reader takes it as an integer,
      // which has no negative zero. "-0.0" has a point, goes to `from_chars`, and must keep its
      // sign.
      if (c == "-0") {
        want = 0.0;
      } else if (std::from_chars(c.data(), c.data() + c.size(), want).ec != std::errc()) {
        want = 0.0;  // underflow to zero
      }
      // Compares the bytes because `==` calls -0.0 and +0.0 equal and would hide a lost sign.
      EXPECT_EQ(std::memcmp(&want, &poly[i], sizeof want), 0) << c << " gave " << poly[i];
    }
  }
}

// A random literal: mostly the short spellings of coordinates, some longer
// ones, exponents, and a few that JSON refuses.
std::string random_literal(std::mt19937_64& rng) {
  // Most of these are syntax errors, but `true` and `"1"` are valid JSON values that are not
  // numbers. Those two lead the caller into its separate branch where the general reader succeeds
  // and the polygon reader must still refuse.
  static const char* const kRefused[] = {"01",  "-01.5", "1.",   ".5",  "-",    "1.2.3", "--1",
                                         "+1",  "0x1",   "1-2",  "00",  "-.5",  "1..2",  "1e",
                                         "true", "\"1\"", "-0-", "1.5.", "0.1-", "2e+"};
  // With `lead_nonzero` the first digit is drawn from 1 to 9, since JSON refuses a number such as
  // 012. Fractions and exponents may start with a zero, so they pass false.
  auto digits = [&](std::size_t n, bool lead_nonzero) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i)
      d += static_cast<char>('0' + (i == 0 && lead_nonzero ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  // One draw out of 1000 sets the rare features: below 4 a refused spelling, below 60 a long whole
  // part, below 90 a long fraction, and from 990 on an exponent. The ranges nest, so a literal
  // with a long whole part also gets a long fraction if it gets one.
  const std::uint64_t kind = rng() % 1000;
  if (kind < 4) return kRefused[rng() % std::size(kRefused)];
  std::string lit = rng() % 4 == 0 ? "-" : "";
  // Long means 9 to 22 digits, which goes past the 20 digits of the largest unsigned 64-bit
  // integer; the usual length is 1 to 8 digits.
  const std::size_t ni = kind < 60 ? 9 + rng() % 14 : 1 + rng() % 8;
  lit += rng() % 12 == 0 ? "0" : digits(ni, true);
  if (rng() % 10 < 7) lit += "." + digits(kind < 90 ? 8 + rng() % 12 : 1 + rng() % 8, false);
  // Up to three exponent digits reach far beyond the range of a double, roughly 1e308 upwards and
  // 5e-324 downwards. The caller makes no assumption about such literals and follows the general
  // reader's verdict.
  if (kind >= 990) lit += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : "") + digits(1 + rng() % 3, false);
  return lit;
}

// Uses the general reader as the oracle. Each document ends in one of three outcomes: a syntax
// error, valid JSON with something other than a number in a polygon, or polygons whose doubles
// must agree bit for bit.
TEST(RecordsJson, PolygonSpellingsAgreeWithTheGeneralReader) {
  // Lists of random spellings and separators, each value at every offset of
  // the reader's 64-byte windows and near the document's end: the polygons
  // hold exactly the doubles the general reader gives, and a list it refuses
  // fails here too, with its syntax error when it has one.
  std::mt19937_64 rng(11);
  // The repeated entries make no space or one space the likeliest padding. Each entry is legal
  // JSON whitespace, so padding alone cannot make a document invalid.
  const char* const kSpace[] = {"", "", " ", " ", "  ", "\n", "\t", "\r\n   "};
  for (int doc_no = 0; doc_no < 4000; ++doc_no) {
    // Up to two leading blanks shift all that follows, so equal spellings fall at different
    // offsets from one document to the next.
    std::string doc(rng() % 3, ' ');
    doc += "[";
    const std::size_t n_polys = 1 + rng() % 3;
    for (std::size_t k = 0; k < n_polys; ++k) {
      doc += k ? ", [" : "[";
      // One polygon in eight gets 0 to 2 values, which covers empty and very short lists; the
      // others get 1 to 48.
      const std::size_t n = rng() % 8 == 0 ? rng() % 3 : 1 + rng() % 48;
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
          // Four separators in a thousand are broken: a blank without a comma, or two commas. The
          // rest are one comma with random padding on both sides.
          const std::uint64_t sep = rng() % 1000;
          doc += sep < 2 ? std::string(" ") : sep < 4 ? std::string(",,") : kSpace[rng() % 8] + std::string(",") + kSpace[rng() % 8];
        }
        doc += random_literal(rng);
      }
      // A rare comma before the closing bracket, which JSON refuses both after a value and in an
      // empty list.
      if (rng() % 500 == 0) doc += ",";
      doc += kSpace[rng() % 8] + std::string("]");
    }
    doc += "]";
    // Varies the distance between the last value and the end of the input from 0 to 99 bytes, for
    // code that reads ahead in blocks.
    doc += std::string(rng() % 100, ' ');
    const auto general = json::read_document<json::Value>(doc);
    json::Reader r(doc);
    std::optional<Segmentation> seg;
    const auto got = read_segmentation(r, seg);
    if (!general.ok()) {
      ASSERT_FALSE(got.ok()) << doc;
      // The status from `read_segmentation` has no position; `to_json_error` adds line and column
      // from the reader. The texts therefore agree only if the reader stands at the same byte
      // where the general reader gave up.
      EXPECT_EQ(r.to_json_error(got.error()).text(), general.error().text()) << doc;
      continue;
    }
    // The dereference holds because each generated document is an outer array of arrays, and a
    // document that failed to parse has already left through the branch above.
    const json::Array& polys = *general->as_array();
    bool numbers = true;
    // Looks for `true` or a quoted string among the values, which parse without error but are no
    // coordinates.
    for (const json::Value& p : polys)
      for (const json::Value& v : *p.as_array())
        numbers = numbers && (v.as_u64() || v.as_i64() || v.as_f64());
    // Here the fault is one of type, not of syntax, so the general segmentation message is
    // expected. It is compared without a position, straight from the status.
    if (!numbers) {
      ASSERT_FALSE(got.ok()) << doc;
      EXPECT_EQ(got.error().text(), "expected a segmentation: a list of polygons or an RLE object with size and counts");
      continue;
    }
    ASSERT_TRUE(got.ok()) << doc << ": " << got.error().text();
    ASSERT_TRUE(seg && seg->polygons());
    ASSERT_EQ(seg->polygons()->size(), polys.size()) << doc;
    for (std::size_t k = 0; k < polys.size(); ++k) {
      const json::Array& want = *polys[k].as_array();
      const std::span<const double> poly = (*seg->polygons())[k];
      ASSERT_EQ(poly.size(), want.size()) << doc;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const json::Value& v = want[i];
        // Takes the integer forms before the double, as the polygon reader is expected to: an
        // integer is converted from its 64-bit value, and what does not fit one is read as a
        // double.
        const double d = v.as_u64()   ? static_cast<double>(*v.as_u64())
                         : v.as_i64() ? static_cast<double>(*v.as_i64())
                                      : *v.as_f64();
        ASSERT_EQ(std::memcmp(&d, &poly[i], sizeof d), 0) << doc << " at " << k << "," << i;
      }
    }
  }
}

// The spellings stay within eight bytes after the sign, so nearly all the work falls on the bulk
// conversion, and lists of up to 200 values run through many blocks.
TEST(RecordsJson, ShortCoordinateSpellingsReadExactly) {
  // Only the spellings a window converts in bulk (at most 8 bytes after the
  // sign, one point at the most): integers up to 8 digits, "0", "-0" and
  // "-0.0", fractions of every split, in lists long enough for many
  // windows, each value against from_chars ("-0" is +0, as an integer).
  std::mt19937_64 rng(23);
  for (int doc_no = 0; doc_no < 3000; ++doc_no) {
    std::vector<std::string> lits;
    std::string doc = "[[";
    const std::size_t n = 1 + rng() % 200;
    for (std::size_t i = 0; i < n; ++i) {
      std::string lit = rng() % 4 == 0 ? "-" : "";
      // `body` is the planned length after the sign, point included. A point needs at least three
      // characters, one digit on each side.
      const std::size_t body = 1 + rng() % 8;
      const bool point = body >= 3 && rng() % 4 != 0;
      // Leaves room for the point and at least one digit behind it. With `body` 5 the whole part
      // has 1 to 3 digits; a draw of 2 gives a form like 12.34.
      const std::size_t ni = point ? 1 + rng() % (body - 2) : body;
      // One whole part in sixteen is a single zero whatever length was planned, so the literal may
      // come out shorter than `body`. This is where "0", "-0" and forms such as "-0.0" come from.
      if (rng() % 16 == 0) {
        lit += "0";
      } else {
        lit += static_cast<char>('1' + rng() % 9);
        for (std::size_t k = 1; k < ni; ++k) lit += static_cast<char>('0' + rng() % 10);
      }
      if (point) {
        lit += ".";
        // Adds `body - ni - 1` digits: for `body` 5 and `ni` 2 that is k = 3 and 4, two digits.
        for (std::size_t k = ni + 1; k < body; ++k) lit += static_cast<char>('0' + rng() % 10);
      }
      // Must come before the move below, which leaves `lit` without a reliable content.
      doc += (i ? (rng() % 3 ? ", " : ",") : "") + lit;
      lits.push_back(std::move(lit));
    }
    doc += "]]" + std::string(rng() % 40, ' ');
    json::Reader r(doc);
    std::optional<Segmentation> seg;
    ASSERT_TRUE(read_segmentation(r, seg).ok()) << doc;
    const std::span<const double> got = (*seg->polygons())[0];
    ASSERT_EQ(got.size(), lits.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& c = lits[i];
      double want = 0.0;
      ASSERT_EQ(std::from_chars(c.data(), c.data() + c.size(), want).ec, std::errc());
      // Not a null operation: -0.0 compares equal to 0.0, so this replaces the -0.0 that
      // `from_chars` gives for "-0" with +0.0. A literal with a point keeps its sign.
      if (c.find('.') == std::string::npos && want == 0.0) want = 0.0;  // integers: no -0
      ASSERT_EQ(std::memcmp(&want, &got[i], sizeof want), 0) << c << " gave " << got[i];
    }
  }
}

// Checks that values survive the change from one storage chunk to another. The reader handles all
// ten polygons in one call, so a mistake in carrying over a partly filled list shows up as a wrong
// length or a shifted value.
TEST(RecordsJson, PolygonLengthsPastTheBufferSizes) {
  // Coordinates go to a chunk of 32,768 words, a list that outgrows it to a
  // chunk of its own: lists around the sizes of a run of values and of the
  // chunk, one past it, and a polygon after a huge one keep every value in
  // order; a bad value in a long list rewinds to the segmentation error.
  std::mt19937_64 rng(7);
  std::vector<std::vector<std::string>> polys;
  // The lengths sit on either side of 32 and of 32,768. The 70,000 values cannot fit one normal
  // chunk, and the 3 after them show that reading goes on properly behind an oversized list.
  for (std::size_t n : {1u, 31u, 32u, 33u, 65u, 1000u, 32766u, 32768u, 70000u, 3u}) {
    std::vector<std::string> p;
    for (std::size_t i = 0; i < n; ++i) {
      // `frac` is not padded, so 45 is written as `.45`, not `.045`. That does no harm, as the
      // expected value is parsed from the same text. Each literal has a point, so no exception for
      // an integer "-0" is needed below.
      const std::uint64_t whole = rng() % 100000, frac = rng() % 1000;
      p.push_back((rng() % 2 ? "-" : "") + std::to_string(whole) + "." + std::to_string(frac));
    }
    polys.push_back(std::move(p));
  }
  std::string doc = "[";
  for (std::size_t k = 0; k < polys.size(); ++k) {
    doc += k ? ", [" : "[";
    for (std::size_t i = 0; i < polys[k].size(); ++i) doc += (i ? ", " : "") + polys[k][i];
    doc += "]";
  }
  doc += "]";
  json::Reader r(doc);
  std::optional<Segmentation> seg;
  ASSERT_TRUE(read_segmentation(r, seg).ok());
  ASSERT_TRUE(seg && seg->polygons());
  ASSERT_EQ(seg->polygons()->size(), polys.size());
  for (std::size_t k = 0; k < polys.size(); ++k) {
    const std::span<const double> got = (*seg->polygons())[k];
    ASSERT_EQ(got.size(), polys[k].size()) << k;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& c = polys[k][i];
      double want = 0.0;
      ASSERT_EQ(std::from_chars(c.data(), c.data() + c.size(), want).ec, std::errc());
      ASSERT_EQ(std::memcmp(&want, &got[i], sizeof want), 0) << c << " gave " << got[i];
    }
  }
  // `substr(2, 2000)` skips the two opening brackets and may end in the middle of a number.
  // Cutting at the last comma drops that piece, and `true` takes its place. The list is then valid
  // JSON up to a value that is not a number, so the segmentation message is expected and not a
  // syntax error.
  std::string bad = "[[" + std::string("1.5, ") + doc.substr(2, 2000);
  bad = bad.substr(0, bad.rfind(',')) + ", true]]";
  json::Reader rb(bad);
  std::optional<Segmentation> none;
  auto s = read_segmentation(rb, none);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "expected a segmentation: a list of polygons or an RLE object with size and counts");
}

// Successful lists are kept in `got` while masks and failures are read in between. What a failed
// or abandoned trial wrote must neither appear in a later list nor damage an earlier one.
TEST(RecordsJson, PackedPolygonsSurviveChunkChangesAndFailedTrials) {
  // Many segmentations read one after another share chunks and cross from
  // one to the next mid-list; a list that turns out to be a run-length mask
  // or no segmentation at all leaves nothing behind. Every list kept alive
  // still reads back its own values, also after the others are dropped.
  std::mt19937_64 rng(11);
  // `want` and `got` grow together, one entry per polygon list. The mask and failure branches
  // leave the loop round before either is touched, so an index means the same list in both.
  std::vector<std::vector<std::vector<double>>> want;
  std::vector<Segmentation> got;
  for (int s = 0; s < 3000; ++s) {
    const int kind = static_cast<int>(rng() % 8);
    if (kind == 0) {
      // The value begins like a list of polygons, and the string in second place shows it to be a
      // mask in array form. The numbers 2 and 3 may already have been taken as coordinates by then
      // and must not remain as a polygon.
      json::Reader r(R"([[2, 3], "06"])");
      std::optional<Segmentation> seg;
      ASSERT_TRUE(read_segmentation(r, seg).ok());
      ASSERT_NE(seg->rle(), nullptr);
      continue;
    }
    if (kind == 1) {
      // Fails late on purpose: one whole polygon and two values of the next come before the
      // string, so there is something to give back.
      json::Reader r("[[1.5, 2.5, 3.5, 4.5], [1, 2, \"x\"]]");
      std::optional<Segmentation> seg;
      ASSERT_FALSE(read_segmentation(r, seg).ok());
      continue;
    }
    // Zero to two polygons, each of 0 to 299 values, so empty lists and empty polygons are kept
    // among the others.
    std::vector<std::vector<double>> polys(rng() % 3);
    std::string doc = "[";
    for (std::size_t k = 0; k < polys.size(); ++k) {
      doc += k ? ", [" : "[";
      const std::size_t n = rng() % 300;
      for (std::size_t i = 0; i < n; ++i) {
        // Values run from 0.00 to 999.99 in hundredths. `to_chars` without a precision writes the
        // shortest text that reads back as the same double, so `want` can be compared for exact
        // equality.
        const double v = static_cast<double>(rng() % 100000) / 100.0;
        polys[k].push_back(v);
        char buf[32];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        doc += (i ? ", " : "") + std::string(buf, end);
      }
      doc += "]";
    }
    doc += "]";
    json::Reader r(doc);
    std::optional<Segmentation> seg;
    ASSERT_TRUE(read_segmentation(r, seg).ok()) << doc;
    ASSERT_TRUE(seg && seg->polygons());
    want.push_back(std::move(polys));
    got.push_back(std::move(*seg));
  }
  // Compares in both directions: the packed list unpacked to vectors, and the expected vectors
  // packed into a new list. The second also tests equality between lists that were built in
  // different ways.
  auto check = [&](std::size_t from, std::size_t step) {
    for (std::size_t s = from; s < got.size(); s += step) {
      const PolygonList& list = *got[s].polygons();
      ASSERT_EQ(list.to_vectors(), want[s]) << s;
      ASSERT_EQ(list, PolygonList(want[s])) << s;
    }
  };
  check(0, 1);
  // Drops every second segmentation, which releases its hold on storage that its neighbours may
  // share. The check after it covers the odd entries left; freeing a chunk too early would show
  // there.
  for (std::size_t s = 0; s < got.size(); s += 2) got[s] = Segmentation{};
  check(1, 2);
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

// An error text of a record read alone, placed on the second line as the
// documents below put their records.
std::string on_second_line(std::string text) {
  // Searches from the end, so a quoted value inside the message cannot be mistaken for the
  // position. The pattern is 18 characters long, and its replacement differs just in the line
  // number. The column can stay because the documents put a line break directly before the record.
  const std::size_t at = text.rfind(" at line 1 column ");
  if (at != std::string::npos) text.replace(at, 18, " at line 2 column ");
  return text;
}

// Annotations after a first one whose layout is learned: each variant reads
// as it does alone (values, or the error text at the same column of its own
// line), whether it keeps the layout, leaves it, or breaks it part way.
TEST(RecordsJson, AnnotationsInALearnedLayoutReadAsAlone) {
  // This record sets the layout the reader can learn: key order, the blank after each colon and
  // comma, and which members are there.
  const std::string first =
      R"({"id": 1, "image_id": 1, "category_id": 1, "area": 2.5, "bbox": [1.5, 2, 3, 4], "iscrowd": 0, "segmentation": [[1, 2, 3, 4, 5, 6]]})";
  // Builds a record with the same keys, order and spacing as `first`, so only the spelling of the
  // values can push it off the learned path.
  auto same_layout = [](const std::string& id, const std::string& area, const std::string& crowd,
                        const std::string& seg) {
    return R"({"id": )" + id + R"(, "image_id": 1, "category_id": 1, "area": )" + area +
           R"(, "bbox": [10.25, 20.5, 30, 40], "iscrowd": )" + crowd + R"(, "segmentation": )" + seg + "}";
  };
  const std::string poly = "[[1.5, 2, 3, 4, 5, 6.25]]";
  // The first group keeps the layout and stresses the values: ids of 16 and 17 digits, 2^63 (one
  // more than a signed 64-bit id holds), leading zeros, a lone minus sign, and a mask or null in
  // place of polygons. The second group changes the layout itself: swapped, added, missing and
  // repeated keys, no blanks, and a blank before the closing brace.
  const std::string variants[] = {
      same_layout("7", "3.75", "1", poly),
      same_layout("-0", "12", "0", poly),
      same_layout("1234567890123456", "0.5", "0", poly),
      same_layout("12345678901234567", "1e2", "0", poly),
      same_layout("9223372036854775808", "1", "0", poly),
      same_layout("1.0", "1", "0", poly),
      same_layout("01", "1", "0", poly),
      same_layout("-", "1", "0", poly),
      same_layout("3", "-1.5", "true", poly),
      same_layout("3", "1", "2", poly),
      same_layout("3", "1", "0.0", poly),
      same_layout("3", "1", "01", poly),
      same_layout("3", "1", "1", R"({"size": [4, 4], "counts": [3, 13]})"),
      same_layout("3", "1", "1", "[[1, 2, x]]"),
      same_layout("3", "1", "0", "null"),
      same_layout("3", "\"1\"", "0", poly),
      R"({"image_id": 1, "id": 5, "category_id": 1, "area": 2.5, "bbox": [1, 2, 3, 4], "iscrowd": 0, "segmentation": [[1, 2, 3, 4, 5, 6]]})",
      R"({"id": 5, "image_id": 1, "category_id": 1, "area": 2.5, "bbox": [1, 2, 3, 4], "iscrowd": 0, "segmentation": [[1, 2, 3, 4, 5, 6]], "x": [1]})",
      R"({"id": 5, "image_id": 1, "category_id": 1, "area": 2.5, "bbox": [1, 2, 3, 4], "iscrowd": 0})",
      R"({"id": 5, "image_id": 1, "category_id": 1, "area": 2.5, "bbox": [1, 2, 3], "iscrowd": 0, "segmentation": [[1, 2, 3, 4, 5, 6]]})",
      R"({"id": 5, "image_id": 1, "category_id": 1, "area": 2.5, "bbox": [1, 2, 3, 4], "iscrowd": 0, "id": 6})",
      R"({"id": 5, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "iscrowd": 0, "segmentation": [[1, 2, 3, 4, 5, 6]]})",
      R"({"id":5,"image_id":1,"category_id":1,"area":2.5,"bbox":[1,2,3,4],"iscrowd":0,"segmentation":[[1,2,3,4,5,6]]})",
      R"({"id": 5, "image_id": 1, "category_id": 1, "area": 2.5, "bbox": [1.5, 2, 3, 4], "iscrowd": 0, "segmentation": [[1, 2, 3, 4, 5, 6]] })",
  };
  for (const std::string& v : variants) {
    // The trace names the variant in each failure message, since the assertions below print just
    // the field that differs.
    SCOPED_TRACE(v);
    // Three times in a row: learned from `first`, then from the variant.
    const std::string doc = R"({"images": [{"id": 1, "width": 9, "height": 9}], "annotations": [)" + first +
                            ",\n" + v + "\n,\n" + v + "\n,\n" + v + "\n, " + first +
                            R"(], "categories": [{"id": 1, "name": "a"}]})";
    // The record read alone is the reference. The test states no expected result of its own, so it
    // holds for accepted and refused variants alike.
    auto alone = json::read_document<CocoAnnotation>(v);
    auto all = read_coco_json(doc);
    // Both ways of reading must agree on acceptance before values or messages are compared.
    ASSERT_EQ(alone.ok(), all.ok());
    if (!alone.ok()) {
      // A float refused in an integer field is named by its path, which
      // the document gives in full.
      std::string want = on_second_line(alone.error().text());
      if (want.starts_with("id: ") || want.starts_with("width: ")) want = "images[1]." + want;
      EXPECT_EQ(all.error().text(), want);
      continue;
    }
    // `first`, three copies of the variant, then `first` again.
    ASSERT_EQ(all->annotations.size(), 5u);
    // The first copy meets the layout of `first`; the later two may meet whatever was learned
    // since. All three must equal the reference.
    for (std::size_t k = 1; k <= 3; ++k) {
      const CocoAnnotation& a = all->annotations[k];
      const CocoAnnotation& b = *alone;
      EXPECT_EQ(a.id, b.id);
      EXPECT_EQ(a.image_id, b.image_id);
      EXPECT_EQ(a.category_id, b.category_id);
      // Bytewise, so that a difference in the last bit or in the sign of zero counts.
      EXPECT_EQ(std::memcmp(&a.area, &b.area, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(a.bbox.data(), b.bbox.data(), sizeof(a.bbox)), 0);
      EXPECT_EQ(a.iscrowd, b.iscrowd);
      ASSERT_EQ(a.segmentation.has_value(), b.segmentation.has_value());
      if (a.segmentation) {
        // Equal indices mean both hold the same kind of segmentation, which makes the dereference
        // of `b`'s polygons below valid once `a` is known to have them.
        ASSERT_EQ(a.segmentation->value.index(), b.segmentation->value.index());
        if (const PolygonList* p = a.segmentation->polygons()) {
          const PolygonList& q = *b.segmentation->polygons();
          ASSERT_EQ(p->size(), q.size());
          for (std::size_t i = 0; i < p->size(); ++i) {
            ASSERT_EQ((*p)[i].size(), q[i].size());
            EXPECT_EQ(std::memcmp((*p)[i].data(), q[i].data(), q[i].size() * sizeof(double)), 0);
          }
        }
      }
    }
    // The original record comes back after the variant, so a layout learned in between must not
    // spoil the reading of the old one.
    EXPECT_EQ(all->annotations[4].id, 1);
    EXPECT_EQ(all->annotations[4].bbox[0], 1.5);
  }
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

// Run-length lists, on the short cursor or by the full rules: the same runs,
// integral floats read as the reference reads them, and the same refusals
// (a fraction, a negative or too large run, a leading zero, a list cut short).
TEST(RecordsJson, RunLengthListSpellings) {
  // `counts` is the JSON text put in as the mask's counts. `runs` matters only where `ok` is true;
  // refused rows leave it empty.
  struct RunCase {
    std::string counts;
    bool ok;
    std::vector<std::uint32_t> runs;
  };
  // The bounds are those of an unsigned 32-bit run: 4294967295 reads, also as a float, and
  // 4294967296 is refused in both spellings. Integral floats count as integers, so 1e2 gives 100,
  // while 1.5 and -1.0 are refused. Refused forms mostly follow a good first value, so the fault
  // is met inside the list.
  const RunCase cases[] = {
      {"[]", true, {}},
      {"[ ]", true, {}},
      {"[0, 12, 1234567, 5]", true, {0, 12, 1234567, 5}},
      {"[0,12 ,\n1234567\t]", true, {0, 12, 1234567}},
      {"[12345678, 4294967295, 3]", true, {12345678, 4294967295u, 3}},
      {"[4294967296]", false, {}},
      {"[1, 01]", false, {}},
      {"[1, -1]", false, {}},
      {"[1, 1.0]", true, {1, 1}},
      {"[1, 1e2, 4294967295.0]", true, {1, 100, 4294967295u}},
      {"[1, 1.5]", false, {}},
      {"[1, -1.0]", false, {}},
      {"[4294967296.0]", false, {}},
      {"[1, ]", false, {}},
      {"[1 2]", false, {}},
      {"[1, \"2\"]", false, {}},
  };
  for (const RunCase& c : cases) {
    // Reads the same list with nothing behind the record and with 40 blanks behind it, so that
    // code which looks ahead is tried with and without room to do so.
    for (const std::string& tail : {std::string(), std::string(40, ' ')}) {
      // Close to the end of the input and far from it.
      const std::string doc = ann(R"(,"segmentation":{"size":[2,2],"counts":)" + c.counts + "}") + tail;
      SCOPED_TRACE(doc);
      auto a = json::read_document<CocoAnnotation>(doc);
      ASSERT_EQ(a.ok(), c.ok);
      if (!c.ok) continue;
      const SegmentationRle* rle = a->segmentation->rle();
      ASSERT_NE(rle, nullptr);
      // One star for the pointer `runs()` returns, one for the list type around the vector.
      EXPECT_EQ(**rle->counts.runs(), c.runs);
    }
  }
}

}  // namespace
}  // namespace tolmark

namespace tolmark {
namespace {

// Image records after a first one whose layout is learned read as each does
// alone: values, or the error text at the same column of its own line.
TEST(RecordsJson, ImagesInALearnedLayoutReadAsAlone) {
  // `license` and `coco_url` are not among the four fields of an image record. They are part of
  // the learned layout all the same, so the reader has to step over them in place.
  const std::string first =
      R"({"id": 1, "width": 640, "height": 480, "file_name": "a.jpg", "license": 1, "coco_url": "http://x/a.jpg"})";
  // Varies id, width and file name, and leaves the spacing, key order and unknown members as in
  // `first`.
  auto same_layout = [](const std::string& id, const std::string& width, const std::string& name) {
    return R"({"id": )" + id + R"(, "width": )" + width + R"(, "height": 480, "file_name": )" + name +
           R"(, "license": 1, "coco_url": "http://x/b.jpg"})";
  };
  // Values that keep the layout come first: ids of 16 and 17 digits, widths of 7 and 8 digits, the
  // 32-bit limit and one past it, integral floats, an escaped name and a number in place of the
  // name. After them come records with swapped, missing or repeated keys.
  const std::string variants[] = {
      same_layout("2", "1234567", "\"b.jpg\""),
      same_layout("-0", "0", "null"),
      same_layout("1234567890123456", "12345678", "\"b\\u0041.jpg\""),
      same_layout("12345678901234567", "4294967295", "\"b.jpg\""),
      same_layout("3", "4294967296", "\"b.jpg\""),
      same_layout("3", "-1", "\"b.jpg\""),
      same_layout("3", "-0", "\"b.jpg\""),
      same_layout("3", "01", "\"b.jpg\""),
      same_layout("3", "640.0", "\"b.jpg\""),
      same_layout("3", "6e2", "\"b.jpg\""),
      same_layout("3.5", "640", "\"b.jpg\""),
      same_layout("3", "640", "7"),
      R"({"width": 640, "id": 5, "height": 480, "file_name": "a.jpg", "license": 1, "coco_url": "http://x/a.jpg"})",
      R"({"id": 5, "width": 640, "height": 480})",
      R"({"id": 5, "width": 640, "file_name": "a.jpg", "license": 1, "coco_url": "http://x/a.jpg"})",
      R"({"id": 5, "width": 640, "height": 480, "file_name": "a.jpg", "license": 1, "coco_url": "http://x/a.jpg", "id": 6})",
  };
  for (const std::string& v : variants) {
    SCOPED_TRACE(v);
    const std::string doc = R"({"images": [)" + first + ",\n" + v + "\n,\n" + v + "\n,\n" + v + "\n, " + first +
                            R"(], "annotations": [], "categories": []})";
    auto alone = json::read_document<ImageMeta>(v);
    auto all = read_coco_json(doc);
    ASSERT_EQ(alone.ok(), all.ok());
    if (!alone.ok()) {
      // A float refused in an integer field is named by its path, which
      // the document gives in full.
      std::string want = on_second_line(alone.error().text());
      // The first copy is element 1 of `images`. For the id 3.5 the record alone reports `id:
      // invalid type...`, and the document must report `images[1].id: invalid type...`. Messages
      // without a field path are compared as they are.
      if (want.starts_with("id: ") || want.starts_with("width: ")) want = "images[1]." + want;
      EXPECT_EQ(all.error().text(), want);
      continue;
    }
    ASSERT_EQ(all->images.size(), 5u);
    // Elements 1 to 3 are the copies of the variant; 0 and 4 are `first`.
    for (std::size_t k = 1; k <= 3; ++k) {
      const ImageMeta& a = all->images[k];
      EXPECT_EQ(a.id, alone->id);
      EXPECT_EQ(a.width, alone->width);
      EXPECT_EQ(a.height, alone->height);
      EXPECT_EQ(a.file_name, alone->file_name);
    }
    // The last element has the original layout again and must still get its own file name, not one
    // left over from the variant before it.
    EXPECT_EQ(all->images[4].file_name, "a.jpg");
  }
}

}  // namespace
}  // namespace tolmark
