/*
 * Feeds small JSON documents, and sample files when they are present, through the COCO, LVIS and
 * detection loaders and checks either the loaded values or the exact error. Most tests are tables:
 * a document goes in, the Result is turned into text, and that text is compared with the expected
 * one. LVIS documents are assembled from string fragments, so a case spells out just the records
 * it is about. Federated conflicts take two steps, since the load must succeed before the
 * corrected-parity check can refuse the dataset. Error texts are compared literally, so rewording
 * a message or shifting a reported column breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/fingerprint.hpp"
#include "core/src/dataset/test_util.hpp"

namespace tolmark {
namespace {

// Folds success and failure into one string, so a single comparison covers both: a document that
// loads when it should fail shows up as "ok" against the expected error text.
std::string error_text(const Result<Dataset, EvalError>& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

TEST(CocoLoader, Documents) {
  struct Case {
    std::string doc;
    std::string result;  // "ok" or the error text
  };
  // Columns count from 1 and point at the last character read. `{"images": [], "annotations": []}`
  // is 33 characters long, so the missing field is reported at its closing brace, column 33. A
  // repeated key is reported at its own closing quote, column 23, before its value is read. Empty
  // input gives column 0. Adding a space inside a document moves the expected number.
  const Case cases[] = {
      {R"({"images": [], "annotations": [], "categories": []})", "ok"},
      {R"({"categories": [], "info": {"x": [1, 2]}, "images": [], "annotations": []})", "ok"},
      {"[[], [], []]", "ok"},
      {"[[], []]\n", "json: invalid length 2, expected a COCO ground-truth document with 3 elements at line 1 column 8"},
      {"{\"images\": [], \"annotations\": [], \"categories\": []}\n  ", "ok"},
      {R"({"images": [], "annotations": [], "categories": []} {})",
       "json: trailing characters at line 1 column 53"},
      {"", "json: EOF while parsing a value at line 1 column 0"},
      {"   ", "json: EOF while parsing a value at line 1 column 3"},
      {R"({"images": [], "annotations": []})", "json: missing field `categories` at line 1 column 33"},
      {"{}", "json: missing field `images` at line 1 column 2"},
      {R"({"images": [], "images": [], "annotations": [], "categories": []})",
       "json: duplicate field `images` at line 1 column 23"},
      {"null", "json: invalid type: null, expected a COCO ground-truth document at line 1 column 4"},
      {R"({"images": [{"id": 1, "width": 2, "height": 3}], "categories": [{"id": 1, "name": "a"}],
          "annotations": [{"id": 4, "image_id": 9, "category_id": 1, "area": 1, "bbox": [0, 0, 1, 1]}]})",
       "invalid annotation: annotation id=4 references unknown image_id=9"},
  };
  for (const Case& c : cases) {
    auto r = Dataset::from_coco_json(c.doc);
    EXPECT_EQ(error_text(r), c.result) << c.doc;
    // The Result may be dereferenced only when it holds a dataset, and the failing cases share
    // this loop.
    if (r.ok()) {
      EXPECT_FALSE(r->is_federated());
    }
  }
}

// Image 1 repeats category 4 and names -7, which has no category record, while image 2 leaves out
// both lists. Category 2 has the only annotation, on image 1. The expected sets in the next test
// follow from these choices.
constexpr const char* kLvisBase = R"({
  "images": [{"id": 1, "width": 10, "height": 10, "neg_category_ids": [4, 4, -7],
              "not_exhaustive_category_ids": [2]},
             {"id": 2, "width": 10, "height": 10}],
  "categories": [{"id": 2, "name": "a", "frequency": "r"}, {"id": 4, "name": "b", "frequency": "f"}],
  "annotations": [{"id": 1, "image_id": 1, "category_id": 2, "area": 1, "bbox": [0, 0, 1, 1]}]})";

TEST(LvisLoader, BuildsFederatedMetadata) {
  auto r = Dataset::from_lvis_json(kLvisBase);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->is_federated());
  const FederatedMeta& m = *r->federated();
  // Positive sets come from the annotations, yet both images get an entry. Image 2 has no
  // annotation and must still map to an empty set, or `at(2)` would throw.
  EXPECT_EQ(m.pos_category_ids.size(), 2u);
  EXPECT_EQ(m.pos_category_ids.at(1), (IdSet{2}));
  EXPECT_TRUE(m.pos_category_ids.at(2).empty());
  // The list [4, 4, -7] collapses to two ids, and -7 stays although no category record defines it.
  EXPECT_EQ(m.neg_category_ids.at(1), (IdSet{4, -7}));
  EXPECT_TRUE(m.neg_category_ids.at(2).empty());
  EXPECT_EQ(m.not_exhaustive_category_ids.at(1), (IdSet{2}));
  EXPECT_EQ(*m.frequency(2), LvisFrequency::R);
  EXPECT_EQ(*m.frequency(4), LvisFrequency::F);
  EXPECT_TRUE(m.is_negative(1, 4));
  // Category 4 is negative on image 1 only; being listed there says nothing about image 2.
  EXPECT_FALSE(m.is_negative(2, 4));
  // The same document through the COCO loader has no metadata, so another hash.
  auto coco = Dataset::from_coco_json(kLvisBase);
  ASSERT_TRUE(coco.ok());
  EXPECT_FALSE(coco->is_federated());
  EXPECT_NE(coco->dataset_hash(), r->dataset_hash());

  auto empty = Dataset::from_lvis_json(R"({"images": [], "annotations": [], "categories": []})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_federated());
  // With no records at all, the stream still has a fixed length, so a change to what it holds for
  // an empty federated dataset fails here.
  EXPECT_EQ(dataset_hash_stream(*empty).size(), 87u);
}

// Each argument is the inside of a JSON array without its brackets, so an empty string yields `[]`
// and several records need their own commas. The key order and spacing are part of the expected
// error columns.
std::string lvis(std::string images, std::string categories, std::string annotations) {
  return "{\"images\": [" + images + "], \"categories\": [" + categories +
         "], \"annotations\": [" + annotations + "]}";
}
// Area and box are constants because the cases that use this depend only on the ids.
std::string ann(int id, int image, int cat) {
  return "{\"id\": " + std::to_string(id) + ", \"image_id\": " + std::to_string(image) +
         ", \"category_id\": " + std::to_string(cat) + ", \"area\": 1, \"bbox\": [0, 0, 1, 1]}";
}

TEST(LvisLoader, Failures) {
  // All three categories carry a frequency, so documents using them get past that check and reach
  // the later ones.
  const std::string cats = R"({"id": 1, "name": "a", "frequency": "c"}, {"id": 3, "name": "b", "frequency": "c"}, {"id": 5, "name": "c", "frequency": "c"})";
  struct Case {
    std::string doc;
    std::string text;
  };
  // Missing frequencies are gathered over all categories, sorted and kept with duplicates: ids 9,
  // 2, 9 give [2, 9, 9], and a null counts as missing. The second case also has an annotation on
  // unknown image 77, which shows that the frequency check comes first; the fourth reports that
  // image once the frequencies are present.
  const Case cases[] = {
      {lvis("", R"({"id": 9, "name": "a"}, {"id": 2, "name": "b", "frequency": null}, {"id": 9, "name": "c"})",
            ""),
       "lvis dataset is missing `frequency` on 3 categories: [2, 9, 9]"},
      {lvis("", R"({"id": 5, "name": "a"}, {"id": -1, "name": "b"})", ann(1, 77, 5)),
       "lvis dataset is missing `frequency` on 2 categories: [-1, 5]"},
      {lvis("", R"({"id": 5, "name": "a", "frequency": "x"})", ""),
       "json: unknown frequency `x`, expected one of `r`, `c`, `f` at line 1 column 69"},
      {lvis("", cats, ann(1, 77, 5)),
       "invalid annotation: annotation id=1 references unknown image_id=77"},
      {R"({"images": [], "categories": []})", "json: missing field `annotations` at line 1 column 32"},
  };
  for (const Case& c : cases) {
    auto r = Dataset::from_lvis_json(c.doc);
    EXPECT_EQ(error_text(r), c.text) << c.doc;
  }
  // A negative category without a category record is accepted; so is the array form.
  auto neg_only = Dataset::from_lvis_json(
      lvis(R"({"id": 1, "width": 1, "height": 1, "neg_category_ids": [-40]})", cats, ""));
  EXPECT_TRUE(neg_only.ok());
  auto arr = Dataset::from_lvis_json("[[], [], []]");
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->is_federated());
}

// A broken federated rule loads (the LVIS API evaluates such a file, and so
// does strict parity); corrected parity refuses the dataset with the rule's
// text, the first image record in document order naming its smallest
// category.
TEST(LvisLoader, ConflictsLoadAndCorrectedParityRefusesThem) {
  const std::string cats = R"({"id": 1, "name": "a", "frequency": "c"}, {"id": 3, "name": "b", "frequency": "c"}, {"id": 5, "name": "c", "frequency": "c"})";
  const std::string kKept = "; corrected parity refuses such a ground truth, strict evaluates it as the LVIS API does";
  struct Case {
    std::string doc;
    std::string text;
  };
  // In the first case categories 3 and 5 are both annotated and negative; 5 is written first, but
  // 3 is reported. When category 5 is in both lists, the annotation decides the message: with one,
  // the negative rule is broken; without one, the not-exhaustive rule is. Category 99 shows that
  // an id with no category record can conflict too. In the last case image 2 also conflicts, but
  // image 1 is reported because its record comes first.
  const Case cases[] = {
      {lvis(R"({"id": 1, "width": 1, "height": 1, "neg_category_ids": [5, 3, 1]})", cats,
            ann(1, 1, 5) + "," + ann(2, 1, 3)),
       "lvis federated conflict on image_id=1, category_id=3: category has GT on image but is "
       "also in neg_category_ids" + kKept},
      {lvis(R"({"id": 1, "width": 1, "height": 1, "not_exhaustive_category_ids": [5, 3]})", cats, ""),
       "lvis federated conflict on image_id=1, category_id=3: category in "
       "not_exhaustive_category_ids but not in pos (no GT on image)" + kKept},
      {lvis(R"({"id": 1, "width": 1, "height": 1, "neg_category_ids": [5], "not_exhaustive_category_ids": [5]})",
            cats, ann(1, 1, 5)),
       "lvis federated conflict on image_id=1, category_id=5: category has GT on image but is "
       "also in neg_category_ids" + kKept},
      {lvis(R"({"id": 1, "width": 1, "height": 1, "neg_category_ids": [5], "not_exhaustive_category_ids": [5]})",
            cats, ""),
       "lvis federated conflict on image_id=1, category_id=5: category in "
       "not_exhaustive_category_ids but not in pos (no GT on image)" + kKept},
      {lvis(R"({"id": 1, "width": 1, "height": 1, "not_exhaustive_category_ids": [99]})", cats,
            ann(1, 1, 5)),
       "lvis federated conflict on image_id=1, category_id=99: category in "
       "not_exhaustive_category_ids but not in pos (no GT on image)" + kKept},
      // The later of two records with one id supplies the lists.
      {lvis(R"({"id": 1, "width": 1, "height": 1}, {"id": 2, "width": 1, "height": 1, "neg_category_ids": [3]}, {"id": 1, "width": 1, "height": 1, "neg_category_ids": [1]})",
            cats, ann(1, 1, 1) + "," + ann(2, 2, 3)),
       "lvis federated conflict on image_id=1, category_id=1: category has GT on image but is "
       "also in neg_category_ids" + kKept},
  };
  for (const Case& c : cases) {
    auto r = Dataset::from_lvis_json(c.doc);
    // Loading has to succeed here; a failure at this point would mean the conflict was rejected
    // too early, by the loader instead of the parity check.
    ASSERT_TRUE(r.ok()) << c.doc;
    ASSERT_TRUE(r->is_federated());
    auto refused = refuse_for_corrected_parity(*r);
    ASSERT_FALSE(refused.ok()) << c.doc;
    EXPECT_EQ(refused.error().text(), c.text) << c.doc;
  }
  // The lists are kept as written.
  auto ds = Dataset::from_lvis_json(cases[0].doc);
  // Ids 5 and 3 conflict with annotations in this document, so a count of 3 shows that the loader
  // did not drop them to repair it.
  EXPECT_EQ(ds->federated()->neg_category_ids.at(1).size(), 3u);
  // A consistent document is not refused.
  auto fine = Dataset::from_lvis_json(
      lvis(R"({"id": 1, "width": 1, "height": 1, "neg_category_ids": [3], "not_exhaustive_category_ids": [5]})",
           cats, ann(1, 1, 5)));
  ASSERT_TRUE(fine.ok());
  // Category 5 is annotated, so it may be not exhaustive, and category 3 is not annotated, so it
  // may be negative.
  EXPECT_TRUE(refuse_for_corrected_parity(*fine).ok());
}

TEST(CocoLoader, NotesAnLvisDocument) {
  const std::string images = R"("images": [{"id": 1, "width": 2, "height": 3, "neg_category_ids": [], "not_exhaustive_category_ids": []}])";
  // Only a `frequency` key in a category object counts. The same word as a name, inside a string
  // with escaped quotes, or as an element of an array-form category does not, while a space before
  // the colon makes no difference. The images carry the LVIS lists in every case, so those lists
  // alone do not set the note. The binding `lvis` hides the helper function of that name inside
  // the loop.
  for (const auto& [categories, lvis] : std::vector<std::pair<std::string, bool>>{
           {R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b", "frequency": "r", "synset": "b.n.01"}])", true},
           {R"([{"frequency": "f", "id": 1, "name": "a"}])", true},
           {R"([{"id": 1, "name": "a \"frequency\"", "supercategory": "frequency"}])", false},
           {R"([{"id": 1, "name": "frequency", "frequency" : "c"}])", true},
           {R"([[1, "frequency", null]])", false},
           {R"([{"id": 1, "name": "a"}])", false}}) {
    auto ds = Dataset::from_coco_json("{" + images + R"(, "annotations": [], "categories": )" + categories + "}");
    ASSERT_TRUE(ds.ok()) << categories;
    EXPECT_EQ(ds->lvis_read_as_coco(), lvis) << categories;
    EXPECT_FALSE(ds->is_federated());
    // Copies share the note; the LVIS loader never sets it.
    const Dataset copy = *ds;
    EXPECT_EQ(copy.lvis_read_as_coco(), lvis);
  }
}

TEST(DetectionLoader, Documents) {
  // The first record has no id and gets 1; the second is in array form, with its id 9 leading.
  // Under `DtArea::Supplied` the given area 7 wins over the box's 2 * 3 = 6, and a record without
  // an area falls back to its box, 4 * 4 = 16.
  auto ok = load_detections_json(
      R"([{"image_id": 1, "category_id": 2, "score": 0.5, "bbox": [0, 0, 2, 3], "area": 7},
          [9, 1, 2, 0.25, [1, 1, 4, 4]]])",
      DtArea::Supplied);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->detections()[0].id, 1);
  EXPECT_EQ(ok->detections()[0].area, 7);
  EXPECT_EQ(ok->detections()[1].id, 9);
  EXPECT_EQ(ok->detections()[1].area, 16);
  auto empty = load_detections_json(" [] ", DtArea::Bbox);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An object in place of the array, empty input and trailing text all have to end in the same
  // error kind; the wording is left open here.
  for (const char* bad : {"{}", "", "[] x"}) {
    auto r = load_detections_json(bad, DtArea::Bbox);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EvalError::Kind::Json) << bad;
  }
  // Result-file records without a box derive it; others keep the missing-field error.
  auto derived = load_detections_json(
      R"([{"image_id": 1, "category_id": 2, "score": 0.5, "segmentation": {"size": [4, 5], "counts": [6, 3, 11]}},
          {"image_id": 1, "category_id": 2, "score": 0.5, "bbox": [], "keypoints": [1, 2, 2, 5, 9, 2]}])",
      DtArea::Bbox);
  ASSERT_TRUE(derived.ok()) << derived.error().text();
  // The mask is 4 high and 5 wide, and its counts run down the columns: 6 background pixels, then
  // 3 set ones at indices 6, 7 and 8. Those are rows 2 and 3 of column 1 and row 0 of column 2, so
  // the box is x 1, y 0, width 2, height 4.
  EXPECT_EQ(derived->detections()[0].bbox, (Bbox{1, 0, 2, 4}));
  // The area is the number of set pixels, 3, not the box's 2 * 4 = 8.
  EXPECT_EQ(derived->detections()[0].area, 3);
  // An empty `bbox` counts as absent, so the box spans the keypoints (1, 2) and (5, 9): width 4,
  // height 7. With no mask to count, the area is the box's, 28.
  EXPECT_EQ(derived->detections()[1].bbox, (Bbox{1, 2, 4, 7}));
  EXPECT_EQ(derived->detections()[1].area, 28);
  // A polygon segmentation does not yield a box, unlike the run-length mask above.
  auto missing = load_detections_json(
      R"([{"image_id": 1, "category_id": 2, "score": 0.5, "segmentation": [[0, 0, 1, 0, 1, 1]]}])",
      DtArea::Bbox);
  ASSERT_FALSE(missing.ok());
  // `rfind` with position 0 matches only at the start of the text, so this is a prefix test that
  // ignores the reported location.
  EXPECT_EQ(missing.error().text().rfind("json: missing field `bbox`", 0), 0u) << missing.error().text();
}

TEST(SharedSamples, Load) {
  auto dir = testing::shared_data_dir();
  // The skip returns from the test, so `dir` is dereferenced below only when it holds a path.
  if (!dir) GTEST_SKIP() << "shared sample data not present";
  auto coco = Dataset::from_coco_json(testing::read_file(*dir / "coco-val2014-100/instances_val2014_100.json"));
  ASSERT_TRUE(coco.ok()) << coco.error().text();
  EXPECT_EQ(coco->images().size(), 100u);
  EXPECT_EQ(coco->annotations().size(), 839u);
  EXPECT_EQ(coco->categories().size(), 80u);
  for (const char* f : {"coco-val2014-100/fakebbox100_results.json", "coco-val2014-100/fakesegm100_results.json"}) {
    auto dets = load_detections_json(testing::read_file(*dir / f), DtArea::Bbox);
    ASSERT_TRUE(dets.ok()) << f << ": " << dets.error().text();
    // Only a non-empty result is required, so these files may change in length without breaking
    // the test, unlike the ground truths with pinned counts.
    EXPECT_GT(dets->size(), 0u);
  }
  auto lvis = Dataset::from_lvis_json(testing::read_file(*dir / "lvis-v1-val-100/lvis_v1_val_100.json"));
  ASSERT_TRUE(lvis.ok()) << lvis.error().text();
  EXPECT_TRUE(lvis->is_federated());
  EXPECT_EQ(lvis->annotations().size(), 977u);
  EXPECT_EQ(lvis->categories().size(), 1230u);
  // The detections of both sets load, even though one set's ground truth is refused further down;
  // the two kinds of file are parsed independently.
  for (const char* set : {"keypoints-small", "crowdpose-small"}) {
    auto dt = load_detections_json(testing::read_file(*dir / set / "dt.json"), DtArea::Bbox);
    ASSERT_TRUE(dt.ok()) << set << ": " << dt.error().text();
    EXPECT_GT(dt->size(), 0u);
  }
  auto kp = Dataset::from_coco_json(testing::read_file(*dir / "keypoints-small/gt.json"));
  ASSERT_TRUE(kp.ok()) << kp.error().text();
  EXPECT_EQ(kp->annotations().size(), 14u);
  // The CrowdPose-style ground truth carries no `area`, which every
  // annotation record requires.
  auto crowd = Dataset::from_coco_json(testing::read_file(*dir / "crowdpose-small/gt.json"));
  ASSERT_FALSE(crowd.ok());
  // The prefix stops before the line number, so the test does not depend on where in the file the
  // first such record ends.
  EXPECT_EQ(crowd.error().text().rfind("json: missing field `area` at line ", 0), 0u);
}

}  // namespace
}  // namespace tolmark
