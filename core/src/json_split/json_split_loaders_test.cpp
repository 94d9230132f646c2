// The parallel loaders against the sequential ones: same dataset (same
// fingerprint) or the same error text, whatever the worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/src/base/text.hpp"
#include "core/src/dataset/fingerprint.hpp"
#include "core/src/dataset/records_json.hpp"
#include "core/src/dataset/test_util.hpp"
#include "core/src/json_split/json_split.hpp"

namespace tolmark {
namespace {

std::string gt_outcome(const Result<Dataset, EvalError>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  std::string s = "hash: " + hex_byte_list(compute_dataset_hash(*r));
  auto note = [&](const char* what, const std::optional<RepeatedId>& id) {
    if (id) s += std::string(" ") + what + std::to_string(id->id) + "@" + std::to_string(id->first) + "," +
                 std::to_string(id->second);
  };
  note("category", r->repeated_ids().category);
  note("annotation", r->repeated_ids().annotation);
  if (r->lvis_read_as_coco()) s += " lvis";
  return s;
}

std::string dt_outcome(const Result<CocoDetections, EvalError>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  std::string s = "n=" + std::to_string(r->size());
  for (const CocoDetection& d : r->detections()) {
    s += ";" + std::to_string(d.id) + "," + std::to_string(d.image_id) + "," +
         std::to_string(d.category_id) + "," + format_f64(d.score) + "," + format_f64(d.area);
    for (double v : d.bbox) s += "," + format_f64(v);
    if (d.segmentation) {
      s += ",seg";
      if (const SegmentationRle* rle = d.segmentation->rle()) {
        s += std::to_string(rle->size[0]) + "x" + std::to_string(rle->size[1]);
        if (const RleText* t = rle->counts.compressed()) s += "'" + t->str() + "'";
      }
    }
    if (d.keypoints) s += ",kp" + std::to_string(d.keypoints->size());
  }
  return s;
}

// The split loaders on a pool of `n` threads built for the read (none for 0).
Result<Dataset, EvalError> gt_on(std::string_view doc, std::size_t n) {
  if (n == 0) return load_coco_json(doc, nullptr);
  ThreadPool pool(n, [](std::size_t i) { return "tolmark-json-" + std::to_string(i); });
  return load_coco_json(doc, &pool);
}
Result<CocoDetections, EvalError> dt_on(std::string_view doc, std::size_t n, DtArea rule) {
  if (n == 0) return load_results_json(doc, rule, nullptr);
  ThreadPool pool(n, [](std::size_t i) { return "tolmark-json-" + std::to_string(i); });
  return load_results_json(doc, rule, &pool);
}

// `id_tail` follows every id (".0": ids written through a float array),
// `int_tail` every other integer field (sizes, crowd flags, keypoint
// counts); `counts` adds a `num_keypoints` to each annotation.
std::string base_gt(int annotations = 30, const std::string& id_tail = "", const std::string& int_tail = "",
                    bool counts = false) {
  std::string s = "{\n  \"info\": {\"year\": 2017, \"v\": [1, 2.5, null, true]},\n  \"images\": [";
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) s += ", ";
    s += "{\"id\": " + std::to_string(i) + id_tail + ", \"width\": " + std::to_string(600 + i) + int_tail +
         ", \"height\": 480" + int_tail + ", \"file_name\": \"img_" + std::to_string(i) +
         ".jpg\", \"coco_url\": \"x\"}";
  }
  s += "],\n  \"licenses\": [{\"id\": 1, \"name\": \"a \\\"b\\\" \\u00e9\"}],\n  \"annotations\": [\n";
  for (int i = 1; i <= annotations; ++i) {
    if (i > 1) s += ",\n";
    s += "    {\"id\": " + std::to_string(i) + id_tail + ", \"image_id\": " + std::to_string(1 + i % 12) +
         id_tail + ", \"category_id\": " + std::to_string(1 + i % 3) + id_tail + ", \"area\": " +
         std::to_string(i * 10) + ".5, \"bbox\": [1, 2.25, 30, 40], \"iscrowd\": " +
         std::to_string(i % 7 == 0 ? 1 : 0) + int_tail;
    if (i % 3 == 0) {
      s += ", \"segmentation\": [[1, 2, 30, 2, 30, 40, 1.5, 40]]";
    } else if (i % 3 == 1) {
      s += ", \"segmentation\": {\"size\": [480, 600], \"counts\": [10, 20, 30]}";
    } else {
      s += ", \"segmentation\": {\"counts\": \"PPYo0\", \"size\": [480, 600]}, \"ignore\": null";
    }
    if (counts) s += ", \"num_keypoints\": " + std::to_string(i % 5) + int_tail;
    s += "}";
  }
  s += "\n  ],\n  \"categories\": [{\"id\": 1" + id_tail + ", \"name\": \"person\", \"supercategory\": \"p\"}, "
       "{\"id\": 2" + id_tail + ", \"name\": \"car\"}, {\"id\": 3" + id_tail +
       ", \"name\": \"dog\", \"frequency\": \"f\"}]\n}\n";
  return s;
}

std::string base_dt(int records = 40) {
  std::string s = "[";
  for (int i = 0; i < records; ++i) {
    if (i) s += ",\n ";
    s += "{\"image_id\": " + std::to_string(1 + i % 12) + ", \"category_id\": " +
         std::to_string(1 + i % 3) + ", \"score\": 0." + std::to_string(10 + i) +
         ", \"bbox\": [1, 2, 3, " + std::to_string(i) + "]";
    if (i % 5 == 0) s += ", \"id\": " + std::to_string(100 + i);
    if (i % 4 == 0) s += ", \"area\": 7";
    s += "}";
  }
  s += "]";
  return s;
}

// Documents near the regular layout: byte edits at random places, and the
// irregular forms the splitter must hand to the sequential loader.
std::vector<std::string> mutants(const std::string& base, std::uint32_t seed, int count) {
  std::vector<std::string> out;
  std::mt19937 rng(seed);
  const std::string alphabet = "{}[],:\"\\ \n0123456789-.eEnutrfalsx\x01\xff";
  for (int k = 0; k < count; ++k) {
    std::string d = base;
    int edits = 1 + static_cast<int>(rng() % 2);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % d.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0:
          d.erase(at, 1);
          break;
        case 1:
          d.insert(at, 1, c);
          break;
        case 2:
          d[at] = c;
          break;
        default: {
          std::size_t len = 1 + rng() % 12;
          d.insert(at, d.substr(rng() % d.size(), len));
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// `s` with the first `from` replaced by `to`.
std::string edited(std::string s, const std::string& from, const std::string& to) {
  const std::size_t p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

TEST(ParallelLoaders, GroundTruthMatchesSequential) {
  const std::string base = base_gt();
  std::vector<std::string> docs = mutants(base, 1234, 400);
  docs.push_back(base);
  docs.push_back("");
  docs.push_back("  \n ");
  docs.push_back("{}");
  docs.push_back("[[],[],[]]");
  docs.push_back("  " + base + "  \n");
  docs.push_back(base + "x");
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string info = "{\"year\": 2017, \"v\": [1, 2.5, null, true]}";
  const std::pair<std::string, std::string> edits[] = {
      // An escaped key that decodes to a known member: alone, and beside the
      // plain one (the sequential reader sees a duplicate).
      {"\"images\"", "\"\\u0069mages\""},
      {"\"info\"", "\"\\u0069mages\""},
      // Nesting inside an element and inside an unrecognised member.
      {"\"coco_url\": \"x\"", "\"coco_url\": " + deep127.substr(2, 250)},
      {"\"coco_url\": \"x\"", "\"coco_url\": " + deep126.substr(2, 248)},
      {info, deep127},
      {info, deep126},
      // A record in array form, a trailing comma, a second images member, an
      // annotation naming an unknown image, a field of the wrong type.
      {"{\"id\": 2, \"name\": \"car\"}", "[2, \"car\"]"},
      {"\"coco_url\": \"x\"}]", "\"coco_url\": \"x\"},]"},
      {"\"licenses\"", "\"images\": [], \"licenses\""},
      {"\"image_id\": 2,", "\"image_id\": 99,"},
      {"\"width\": 605", "\"width\": 605.0"},
      // A category id and an annotation id listed twice.
      {"{\"id\": 2, \"name\": \"car\"}", "{\"id\": 3, \"name\": \"car\"}"},
      // LVIS's `frequency`: not a key, on the first category, or nowhere.
      {"\"frequency\": \"f\"", "\"synset\": \"\\\"frequency\\\": f\""},
      {"\"name\": \"person\"", "\"name\": \"person\", \"frequency\" :\"r\""},
      {", \"frequency\": \"f\"", ""},
      {"{\"id\": 20, \"image_id\"", "{\"id\": 7, \"image_id\""},
  };
  for (const auto& [from, to] : edits) docs.push_back(edited(base, from, to));
  int parallel_loads = 0, errors = 0;
  for (const std::string& d : docs) {
    const std::string want = gt_outcome(Dataset::from_coco_json(d));
    for (std::size_t n : {0u, 1u, 2u, 3u, 8u}) {
      EXPECT_EQ(gt_outcome(gt_on(d, n)), want)
          << "threads " << n << " on:\n" << d;
    }
    if (want.rfind("error", 0) == 0) ++errors; else ++parallel_loads;
  }
  // The corpus exercises both outcomes.
  EXPECT_GT(parallel_loads, 50);
  EXPECT_GT(errors, 50);
  EXPECT_NE(gt_outcome(gt_on(base, 8)).find(" lvis"), std::string::npos);
  EXPECT_EQ(gt_outcome(gt_on(edited(base, ", \"frequency\": \"f\"", ""), 8)).find(" lvis"), std::string::npos);
}

TEST(ParallelLoaders, DetectionsMatchSequential) {
  const std::string base = base_dt();
  std::vector<std::string> docs = mutants(base, 99, 250);
  docs.push_back(base);
  docs.push_back("[]");
  docs.push_back("  [ ]  ");
  docs.push_back("{}");
  docs.push_back("");
  docs.push_back(base + " ]");
  const std::string box = "\"bbox\": [1, 2, 3, 7]";
  docs.push_back(edited(base, box, box + ", \"x\": " + std::string(126, '[') + std::string(126, ']')));
  docs.push_back(edited(base, box, box + ", \"x\": " + std::string(125, '[') + std::string(125, ']')));
  for (DtArea rule : {DtArea::Bbox, DtArea::Supplied, DtArea::FirstRecord}) {
    for (std::size_t k = 0; k < docs.size(); ++k) {
      // The first-record rule on a quarter of the mutants and every fixed form.
      if (rule == DtArea::FirstRecord && k < 250 && k % 4 != 0) continue;
      const std::string& d = docs[k];
      const std::string want = dt_outcome(load_detections_json(d, rule));
      for (std::size_t n : {1u, 2u, 3u, 8u}) {
        EXPECT_EQ(dt_outcome(dt_on(d, n, rule)), want)
            << "threads " << n << " on:\n" << d;
      }
    }
  }
}

TEST(ParallelLoaders, ValidationFailuresMatchSequential) {
  // Records failing validation in any chunk, after records with and without
  // ids (the message names the id counted over the whole list), and a later
  // syntax error that must win over them.
  auto record = [](int i, const std::string& seg) {
    std::string r = "{\"image_id\": " + std::to_string(1 + i % 7) + ", \"category_id\": 1, " +
                    "\"score\": 0.5, \"bbox\": [0, 0, 2, 3]";
    if (i % 3 == 0) r += ", \"id\": " + std::to_string(1000 + i);
    return r + ", \"segmentation\": " + seg + "}";
  };
  const std::string rle = "{\"size\": [4, 4], \"counts\": [2, 5, 9]}";
  for (int bad : {0, 1, 17, 118, 119}) {
    for (const char* fault : {"[[0, 0, 1, 1, 2, 2]]", "null", "syntax"}) {
      std::string doc = "[";
      for (int i = 0; i < 120; ++i) {
        if (i) doc += ",\n";
        const std::string f = fault;
        if (i == bad && f != "syntax") {
          const std::string r = record(i, f);
          doc += f == "null" ? edited(r, ", \"bbox\": [0, 0, 2, 3]", "") : r;
        } else {
          doc += record(i, rle);
        }
      }
      doc += "]";
      std::vector<std::string> variants = {doc};
      std::string later = doc;
      later.replace(later.size() - 20, 1, "?");  // a syntax error after the faulty record
      variants.push_back(later);
      for (const std::string& d : variants) {
        for (DtArea rule : {DtArea::Bbox, DtArea::Mask, DtArea::FirstRecord}) {
          const std::string want = dt_outcome(load_detections_json(d, rule));
          for (std::size_t n : {2u, 3u, 8u})
            EXPECT_EQ(dt_outcome(dt_on(d, n, rule)), want)
                << "threads " << n << " bad " << bad << " " << fault;
        }
      }
    }
  }
  // The mask rule names the counted id of a record without its own id.
  std::string doc = "[";
  for (int i = 0; i < 60; ++i) doc += (i ? "," : "") + record(i, i == 50 ? "[[0,0,1,1,2,2]]" : rle);
  doc += "]";
  auto r = dt_on(doc, 8, DtArea::Mask);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("DT id=34 on image 2"), std::string::npos) << r.error().text();
}

TEST(ParallelLoaders, BigDocumentsMatchSequential) {
  // Documents big enough for the element split by byte ranges, whole and
  // with byte edits anywhere in them.
  const std::string gt = base_gt(9000);
  const std::string dt = base_dt(16000);
  ASSERT_GT(gt.size(), std::size_t{1} << 20);
  ASSERT_GT(dt.size(), std::size_t{1} << 20);
  std::vector<std::string> gt_docs = mutants(gt, 5, 6), dt_docs = mutants(dt, 6, 6);
  gt_docs.push_back(gt);
  dt_docs.push_back(dt);
  dt_docs.push_back(edited(dt, "{\"image_id\": 5,", "{\"image_id\": \"\\\"{\","));
  // First records far longer, or far shorter, than the rest: the list built
  // ahead for the guessed count is too short, or not built.
  dt_docs.push_back(edited(dt, "\"bbox\": [1, 2, 3, 0]", "\"bbox\": [1, 2, 3, 0], \"pad\": \"" + std::string(4000, 'p') + "\""));
  dt_docs.push_back("[{}," + dt.substr(1));
  for (const std::string& d : gt_docs) {
    const std::string want = gt_outcome(Dataset::from_coco_json(d));
    for (std::size_t n : {2u, 3u, 8u}) EXPECT_EQ(gt_outcome(gt_on(d, n)), want) << n;
  }
  int loaded = 0;
  for (const std::string& d : dt_docs) {
    const std::string want = dt_outcome(load_detections_json(d, DtArea::Bbox));
    for (std::size_t n : {2u, 3u, 8u})
      EXPECT_EQ(dt_outcome(dt_on(d, n, DtArea::Bbox)), want) << n;
    loaded += want.rfind("n=", 0) == 0;
  }
  EXPECT_GE(loaded, 1);
}

// Ids written through a float array read as the integers they stand for,
// on every route: the learned layouts leave such records to the general
// reader, which takes them; a float that is no integer fails alike.
TEST(ParallelLoaders, IntegralFloatIdsReadAsIntegers) {
  for (int n_ann : {30, 9000}) {
    const std::string ints = base_gt(n_ann);
    const std::string want = gt_outcome(Dataset::from_coco_json(ints));
    ASSERT_EQ(want.rfind("hash", 0), 0u) << want;
    for (const std::string tail : {".0", "e0", ".000"}) {
      const std::string floats = base_gt(n_ann, tail);
      EXPECT_EQ(gt_outcome(Dataset::from_coco_json(floats)), want) << tail;
      for (std::size_t n : {0u, 2u, 8u}) EXPECT_EQ(gt_outcome(gt_on(floats, n)), want) << n << tail;
    }
    // Integers and floats mixed, record by record.
    std::string mixed = base_gt(n_ann);
    for (int i = 2; i <= n_ann; i += 3) {
      const std::string key = "{\"id\": " + std::to_string(i) + ", \"image_id\"";
      mixed = edited(mixed, key, "{\"id\": " + std::to_string(i) + ".0, \"image_id\"");
      if (i > 60) i += 400;
    }
    for (std::size_t n : {0u, 2u, 8u}) EXPECT_EQ(gt_outcome(gt_on(mixed, n)), want) << n;
    const std::string half = edited(base_gt(n_ann, ".0"), "\"category_id\": 2.0", "\"category_id\": 2.5");
    const std::string refused = gt_outcome(Dataset::from_coco_json(half));
    EXPECT_NE(refused.find("invalid type: floating point `2.5`, expected an integer"), std::string::npos) << refused;
    for (std::size_t n : {0u, 2u, 8u}) EXPECT_EQ(gt_outcome(gt_on(half, n)), refused) << n;
  }
}

// The other integer fields written through a float array read alike on
// every route, and a float standing for no integer fails alike, naming its
// field and record: the parallel read leaves a failing document to the
// sequential reader, which gives the path from the document's top.
TEST(ParallelLoaders, IntegralFloatFieldsReadAsIntegers) {
  for (int n_ann : {30, 9000}) {
    const std::string want = gt_outcome(Dataset::from_coco_json(base_gt(n_ann, "", "", true)));
    ASSERT_EQ(want.rfind("hash", 0), 0u) << want;
    for (const std::string tail : {".0", "e0", ".000"}) {
      const std::string floats = base_gt(n_ann, tail, tail, true);
      EXPECT_EQ(gt_outcome(Dataset::from_coco_json(floats)), want) << tail;
      for (std::size_t n : {0u, 2u, 8u}) EXPECT_EQ(gt_outcome(gt_on(floats, n)), want) << n << tail;
    }
    const struct {
      std::string from, to, text;
    } refused[] = {
        {"\"width\": 605.0", "\"width\": 605.5",
         "images[4].width: invalid type: floating point `605.5`, expected an integer"},
        {"\"height\": 480.0, \"file_name\": \"img_12", "\"height\": -480.0, \"file_name\": \"img_12",
         "images[11].height: invalid value: floating point `-480.0`, expected an integer from 0 to 4294967295"},
        {"\"iscrowd\": 1.0", "\"iscrowd\": 0.25",
         "annotations[6].iscrowd: expected 0 or 1 for COCO bool field, got floating point `0.25`"},
        {"\"num_keypoints\": " + std::to_string(n_ann % 5) + ".0}\n  ]",
         "\"num_keypoints\": NaN}\n  ]",
         "annotations[" + std::to_string(n_ann - 1) + "].num_keypoints: invalid type: floating point `NaN`, expected "
         "an integer"},
    };
    for (const auto& c : refused) {
      const std::string doc = edited(base_gt(n_ann, ".0", ".0", true), c.from, c.to);
      const std::string text = gt_outcome(Dataset::from_coco_json(doc));
      EXPECT_NE(text.find("error: json: " + c.text + " at line "), std::string::npos) << text;
      for (std::size_t n : {0u, 2u, 8u}) EXPECT_EQ(gt_outcome(gt_on(doc, n)), text) << n << c.text;
    }
  }
}

// Python's json.dump writes NaN and the infinities: in a ground truth each is
// refused as a non-finite number, named with its field, record and place,
// alike by the sequential loader and the split one whatever the count
// (past the 1 MiB range split with 9000 annotations).
TEST(ParallelLoaders, NonFiniteNumbersNamedAlike) {
  for (int n_ann : {30, 9000}) {
    const std::string last = std::to_string(n_ann - 1);
    const struct {
      std::string from, to, text;
    } cases[] = {
        {"\"area\": " + std::to_string(n_ann * 10) + ".5", "\"area\": NaN",
         "annotations[" + last + "].area: non-finite number `NaN`"},
        {"\"bbox\": [1, 2.25, 30, 40]", "\"bbox\": [1, -Infinity, 30, 40]",
         "annotations[0].bbox[1]: non-finite number `-Infinity`"},
        {"[[1, 2, 30, 2, 30, 40, 1.5, 40]]", "[[1, 2, 30, Infinity, 30, 40, 1.5, 40]]",
         "annotations[2].segmentation: non-finite number `Infinity`"},
        {"\"v\": [1, 2.5, null, true]", "\"v\": [1, NaN, null, true]", "info: non-finite number `NaN`"},
    };
    for (const auto& c : cases) {
      const std::string doc = edited(base_gt(n_ann), c.from, c.to);
      const auto seq = Dataset::from_coco_json(doc);
      ASSERT_FALSE(seq.ok()) << c.text;
      ASSERT_EQ(seq.error().kind(), EvalError::Kind::Json);
      EXPECT_TRUE(seq.error().get_if<EvalError::Json>()->error.non_finite) << c.text;
      const std::string text = gt_outcome(seq);
      EXPECT_EQ(text.rfind("error: json: " + c.text + ", expected a finite number (JSON has no NaN or Infinity, "
                           "though Python's json.dump writes them) at line ", 0), 0u) << text;
      for (std::size_t n : {0u, 2u, 8u}) {
        const auto par = gt_on(doc, n);
        EXPECT_EQ(gt_outcome(par), text) << n << c.text;
        if (!par.ok() && par.error().kind() == EvalError::Kind::Json) {
          EXPECT_TRUE(par.error().get_if<EvalError::Json>()->error.non_finite) << n << c.text;
        }
      }
    }
  }
}

// A ground truth whose "images" array closes `shift` bytes after the end of
// the first MiB from its `[` (negative: inside it), before a big
// "annotations" array of `annotations` records and a string member of
// `tail` bytes.
std::string images_closing_at(long shift, int annotations = 9000, std::size_t tail = 0) {
  const std::string head = "{\"images\": [";
  const std::size_t target = head.size() - 1 + (std::size_t{1} << 20) + static_cast<std::size_t>(shift);
  std::string s = head;
  auto image = [](int id, std::size_t pad) {
    return "{\"id\": " + std::to_string(id) + ", \"width\": 640, \"height\": 480, \"file_name\": \"" +
           std::string(pad, 'f') + "\"}";
  };
  int id = 1;
  while (s.size() + 200 < target) s += image(id++, 40) + ", ";
  // The last image's name pads the array to put its `]` at `target`.
  s += image(id, 0);
  s.insert(s.size() - 2, std::string(target - s.size(), 'f'));
  s += "],\n \"annotations\": [";
  for (int i = 1; i <= annotations; ++i) {
    if (i > 1) s += ",\n";
    s += "{\"id\": " + std::to_string(i) + ", \"image_id\": " + std::to_string(1 + i % id) +
         ", \"category_id\": 1, \"area\": 10.5, \"bbox\": [1, 2.25, 30, 40], \"iscrowd\": 0}";
  }
  s += "],\n \"notes\": \"" + std::string(tail, 'n') + "\",";
  s += "\n \"categories\": [{\"id\": 1, \"name\": \"person\"}]}";
  EXPECT_EQ(s[target], ']');
  return s;
}

TEST(ParallelLoaders, MemberArraysClosingNearTheSplitSize) {
  // A member array that closes within the first MiB is split on the
  // calling thread, one that does not by byte ranges over the document:
  // closing on the last byte of that MiB, on the first past it, well inside
  // and well past, and with a stray backslash just after the close (the head
  // may end before the block that holds it).
  std::vector<std::string> docs;
  for (long shift : {-300000L, -1L, 0L, 1L, 200000L}) docs.push_back(images_closing_at(shift));
  for (long shift : {-1L, 0L}) docs.push_back(edited(images_closing_at(shift), "],\n \"annotations\"", "]\\,\n \"annotations\""));
  // The small member second: 40 annotations after a big "images", a MiB
  // of the document still after them.
  docs.push_back(images_closing_at(200000, 40, std::size_t{1} << 20));
  int loaded = 0;
  for (const std::string& d : docs) {
    const std::string want = gt_outcome(Dataset::from_coco_json(d));
    for (std::size_t n : {2u, 8u}) EXPECT_EQ(gt_outcome(gt_on(d, n)), want) << n;
    loaded += want.rfind("hash: ", 0) == 0;
  }
  EXPECT_EQ(loaded, 6);  // all but the two with a stray backslash
}

// The general rules alone: the whole list read by the typed reader, then
// validated (no learned layout anywhere).
Result<CocoDetections, EvalError> general_load(std::string_view doc, DtArea rule) {
  auto list = read_detections_json(doc);
  if (!list.ok()) return err(EvalError::json(list.error()));
  return validate_detections(std::move(list).value(), rule);
}

TEST(ParallelLoaders, ChunksInTheLearnedLayoutMatchTheGeneralReader) {
  // 14,000 records past the 1 MiB split, most in one layout with numbers of
  // every short form, broken by stretches the chunk readers hand on: a block
  // with ids (a second layout), records with an exponent or an extra key, and
  // ten key orders in a row (more than the layouts learned without a match).
  constexpr int kRecords = 14000;
  std::mt19937 rng(77);
  auto num = [&](bool integer) {
    std::string v = (rng() % 5 == 0 ? "-" : "") + std::to_string(rng() % 100000);
    if (!integer && rng() % 4 != 0) v += "." + std::to_string(rng() % 1000000);
    return v;
  };
  std::string doc = "[";
  int order[4] = {0, 1, 2, 3};
  for (int i = 0; i < kRecords; ++i) {
    if (i) doc += i % 3 ? ",\n" : " , ";
    const std::string img = std::to_string(1 + i / 3), cat = std::to_string(1 + rng() % 80);
    const std::string box = "[" + num(false) + ", " + num(false) + ", " + num(false) + ", " + num(false) + "]";
    const std::string score = "0." + std::to_string(rng() % 100000);
    if (i >= 6000 && i < 6010) {  // a new key order each
      const std::string m[4] = {"\"image_id\": " + img, "\"category_id\": " + cat, "\"bbox\": " + box,
                                "\"score\": " + score};
      std::next_permutation(order, order + 4);
      doc += "{" + m[order[0]] + ", " + m[order[1]] + ", " + m[order[2]] + ", " + m[order[3]] + "}";
      continue;
    }
    doc += "{\"image_id\": " + img + ", \"category_id\": " + cat + ", \"bbox\": " + box +
           ", \"score\": " + score;
    if (i >= 2500 && i < 4200) doc += ", \"id\": " + std::to_string(50000 + i);
    if (i % 97 == 0) doc += ", \"area\": " + num(false);
    if (i % 1009 == 5) doc += ", \"extra\": [1e3, null]";
    doc += "}";
  }
  doc += "]";
  ASSERT_GT(doc.size(), std::size_t{1} << 20);
  const std::string later = "{\"image_id\": 4300";
  ASSERT_NE(doc.find(later), std::string::npos);
  // The failures: a box that overflows (its error names the record's counted
  // id), a record without a box, a syntax error alone and after an invalid
  // record.
  auto box_at = [&](int image) { return "{\"image_id\": " + std::to_string(image) + ", \"category_id\": "; };
  std::vector<std::string> docs = {doc};
  auto with_box = [&](int image, const std::string& what) {
    std::string d = doc;
    const std::size_t p = d.find("\"bbox\": [", d.find(box_at(image))) + 9;
    d.replace(p, d.find(',', p) - p, what);
    return d;
  };
  docs.push_back(with_box(3000, "1e400"));  // past the numbered block
  docs.push_back(with_box(100, "1e400"));
  docs.push_back(with_box(1100, "-1e999"));  // inside the numbered block
  {
    std::string d = doc;
    const std::size_t p = d.find("\"bbox\"", d.find(box_at(4000)));
    d.replace(p, 2, "\"c");
    docs.push_back(d);  // a misspelt box: missing field
    std::string both = with_box(2000, "1e400");
    both.replace(both.size() - 100, 1, "?");
    docs.push_back(both);
  }
  docs.push_back(edited(doc, later, "{\"image_id\": 43.05"));  // a non-integral float id
  docs.push_back(edited(doc, later, "{\"image_id\": 4300 4"));  // a syntax error
  docs.push_back(with_box(3000, "-Infinity"));  // Python's token: a non-finite box
  docs.push_back(edited(doc, later, "{\"image_id\": 43.00"));  // an integral float id: loads
  int loaded = 0, failed = 0;
  for (const std::string& d : docs) {
    for (DtArea rule : {DtArea::Bbox, DtArea::Supplied}) {
      const std::string want = dt_outcome(general_load(d, rule));
      for (std::size_t n : {2u, 3u, 8u})
        ASSERT_EQ(dt_outcome(dt_on(d, n, rule)), want) << "threads " << n << ": " << want.substr(0, 200);
      (want.rfind("n=", 0) == 0 ? loaded : failed) += 1;
    }
  }
  EXPECT_EQ(loaded, 4);
  EXPECT_EQ(failed, 2 * (static_cast<int>(docs.size()) - 2));
}

TEST(ParallelLoaders, RecordsOwningMembersAmongLayoutRuns) {
  // Past the 1 MiB split: layout runs with now and then a record that keeps
  // a segmentation or keypoints (the list is then dropped record by record;
  // under ASan a record dropped plainly would leak), every record with one,
  // and none; each area rule, against the general reader.
  auto make = [](int every_seg, int every_kp) {
    std::string doc = "[";
    for (int i = 0; i < 16000; ++i) {
      if (i) doc += ", ";
      doc += "{\"image_id\": " + std::to_string(1 + i / 4) + ", \"category_id\": " + std::to_string(1 + i % 7) +
             ", \"bbox\": [" + std::to_string(i % 300) + ".25, 2.5, 30, 4" + std::to_string(i % 10) +
             ".75], \"score\": 0." + std::to_string(100 + i % 900);
      if (every_seg != 0 && i % every_seg == every_seg / 2) doc += ", \"segmentation\": {\"size\": [480, 600], \"counts\": [10, 20, 30]}";
      if (every_kp != 0 && i % every_kp == every_kp / 3) doc += ", \"keypoints\": [1, 2, 2, 5, 6, 2]";
      doc += "}";
    }
    return doc + "]";
  };
  const std::string docs[] = {make(1500, 2100), make(1, 0), make(0, 0), make(0, 4000)};
  int loaded = 0;
  for (const std::string& d : docs) {
    ASSERT_GT(d.size(), std::size_t{1} << 20);
    for (DtArea rule : {DtArea::Bbox, DtArea::Supplied, DtArea::Mask}) {
      const std::string want = dt_outcome(general_load(d, rule));
      for (std::size_t n : {2u, 3u, 8u}) ASSERT_EQ(dt_outcome(dt_on(d, n, rule)), want) << n;
      loaded += want.rfind("n=", 0) == 0;
    }
  }
  EXPECT_EQ(loaded, 9);  // the mask rule refuses the documents with boxes alone
}

TEST(ParallelLoaders, SegmRecordsInTheLearnedLayout) {
  // Segm results past the 1 MiB split and the 1 MiB text chunk: RLE counts
  // strings (escaped backslashes among them, one past an eighth of a chunk),
  // now and then a record the chunk readers hand on (another escape, a
  // non-ASCII byte, a size out of range, counts first or last), and a record
  // that fails (a control byte); each area rule, against the general reader.
  std::mt19937 rng(91);
  auto counts = [&](std::size_t n) {
    std::string c;
    for (std::size_t k = 0; k < n; ++k) {
      const char b = static_cast<char>(48 + rng() % 64);
      c += b == '\\' ? std::string("\\\\") : std::string(1, b);
    }
    return c;
  };
  std::string doc = "[";
  for (int i = 0; i < 7000; ++i) {
    if (i) doc += ", ";
    std::string text = counts(i == 3500 ? 200000 : 50 + rng() % 400);
    std::string size = "[" + std::to_string(100 + i % 500) + ", " + std::to_string(640 - i % 3) + "]";
    if (i % 701 == 3) text.insert(text.size() / 2, i % 2 ? "\\n" : "\xc3\xa9");
    if (i % 997 == 10) size = "[4294967295, 3]";
    if (i % 1201 == 7) text.insert(0, "\\/\\\"");
    doc += "{\"image_id\": " + std::to_string(1 + i / 3) + ", \"category_id\": " + std::to_string(1 + i % 80) +
           ", \"bbox\": [" + std::to_string(i % 300) + ".5, 2.25, 30, 40], \"score\": 0." + std::to_string(1 + rng() % 9999);
    if (i % 1500 == 20)
      doc += ", \"segmentation\": {\"size\": " + size + ", \"counts\": \"" + text + "\"}}";
    else
      doc += ", \"segmentation\": {\"counts\": \"" + text + "\", \"size\": " + size + "}}";
  }
  doc += "]";
  ASSERT_GT(doc.size(), std::size_t{2} << 20);
  std::string bad = doc;
  bad.insert(bad.find("\"counts\": \"", bad.size() / 3) + 15, "\x01");
  std::vector<std::string> docs = {doc, bad};
  for (const char* size : {"[4294967296, 3]", "[-1, 3]", "[-0, 3]", "[2.0, 3]", "[2.5, 3]"}) {
    std::string d = doc;
    const std::size_t at = d.find("\"size\": [", d.size() / 2) + 8;
    d.replace(at, d.find(']', at) + 1 - at, size);
    docs.push_back(d);
  }
  int loaded = 0;
  for (const std::string& d : docs) {
    for (DtArea rule : {DtArea::Bbox, DtArea::Supplied, DtArea::Mask}) {
      const std::string want = dt_outcome(general_load(d, rule));
      ASSERT_EQ(dt_outcome(dt_on(d, 0, rule)), want);
      for (std::size_t n : {2u, 3u, 8u}) ASSERT_EQ(dt_outcome(dt_on(d, n, rule)), want) << n;
      loaded += want.rfind("n=", 0) == 0;
    }
  }
  EXPECT_GE(loaded, 2);
}

TEST(ParallelLoaders, ListsReadTheWayTheirFirstRecordAsks) {
  // Segm results in the learned layout (a box and a counts string) behind a
  // first record of another shape: without a box, every record's area is
  // its mask's pixel count, so no record may be read in the box layout; with
  // a box, a record without one fails wherever it sits, named by its
  // counted id; with keypoints alone, every box is their extent. The
  // sequential loader, the general reader and the split loader agree.
  auto counts = [](int i) { return std::to_string(1000 + i * 7); };  // digits decode to runs
  auto boxed = [&](int i) {
    return "{\"image_id\": " + std::to_string(1 + i % 50) + ", \"category_id\": 1, \"bbox\": [1, 2, 3, " +
           std::to_string(1 + i % 9) + "], \"score\": 0." + std::to_string(100 + i) +
           ", \"segmentation\": {\"size\": [20, 30], \"counts\": \"" + counts(i) + "\"}}";
  };
  auto list = [&](const std::string& first, int at = -1, const std::string& other = "") {
    std::string doc = "[" + first;
    for (int i = 1; i < 3000; ++i) doc += ",\n" + (i == at ? other : boxed(i));
    return doc + "]";
  };
  const std::string maskless = "{\"image_id\": 3, \"category_id\": 1, \"score\": 0.5, \"segmentation\": "
                               "{\"size\": [20, 30], \"counts\": \"4231\"}}";
  const std::string kp = "{\"image_id\": 3, \"category_id\": 1, \"score\": 0.5, \"keypoints\": [1, 2, 2, 9, 7, 1]}";
  const std::string kp_boxed = "{\"image_id\": 4, \"category_id\": 1, \"score\": 0.5, \"bbox\": [0, 0, 1, 1], "
                               "\"keypoints\": [3, 4, 2, 5, 8, 1]}";
  const std::string docs[] = {
      list(boxed(0)),                      // boxes: as "bbox" reads them
      list(maskless),                      // mask areas throughout
      list(boxed(0), 2400, maskless),      // a box-less record late
      list(boxed(0), 1, maskless),         // and early
      list(maskless, 2000, "{\"image_id\": 3, \"category_id\": 1, \"score\": 0.5, \"bbox\": [0, 0, 1, 1]}"),
      list(maskless, 2700, "{\"image_id\": 3, \"category_id\": 1, \"score\": 0.5, \"bbox\": [0, 0, 1, 1], "
                           "\"segmentation\": [[0, 0, 1, 0, 1, 1]]}"),
      "[" + kp + ",\n" + kp_boxed + "]",
      "[" + kp + ",\n" + boxed(1) + "]",
  };
  const char* const outcomes[] = {"n=3000",
                                  "n=3000",
                                  "DT id=2401 on image 3 has no `bbox`",
                                  "DT id=2 on image 3 has no `bbox`",
                                  "DT id=2001 on image 3 has no `segmentation`",
                                  "DT id=2701 on image 3 has a polygon `segmentation`",
                                  "n=2;1,3,1,0.5,40,1,2,8,5,kp6;2,4,1,0.5,8,3,4,2,4,kp6",
                                  "DT id=2 on image 2 has no `keypoints`"};
  for (std::size_t c = 0; c < std::size(docs); ++c) {
    const std::string want = dt_outcome(general_load(docs[c], DtArea::FirstRecord));
    EXPECT_NE(want.find(outcomes[c]), std::string::npos) << c << ": " << want.substr(0, 300);
    EXPECT_EQ(dt_outcome(load_detections_json(docs[c], DtArea::FirstRecord)), want) << c;
    for (std::size_t n : {2u, 3u, 8u})
      EXPECT_EQ(dt_outcome(dt_on(docs[c], n, DtArea::FirstRecord)), want) << c << " " << n;
  }
  // Box lists read as "bbox" reads them; mask-first ones take each mask's
  // pixel count, which "bbox" gives to box-less records alone.
  EXPECT_EQ(dt_outcome(general_load(docs[0], DtArea::FirstRecord)), dt_outcome(general_load(docs[0], DtArea::Bbox)));
  EXPECT_EQ(dt_outcome(general_load(docs[1], DtArea::FirstRecord)), dt_outcome(general_load(docs[1], DtArea::Mask)));
  EXPECT_NE(dt_outcome(general_load(docs[1], DtArea::FirstRecord)), dt_outcome(general_load(docs[1], DtArea::Bbox)));
}

// Numbering from a given start: a document read after others continues their
// count, so two halves read in turn number as the whole; every loader (the
// sequential one, the split one on a pool, the records path) agrees, and a
// failing read leaves the count alone.
TEST(ParallelLoaders, NumberingContinuesFromTheGivenStart) {
  const std::string whole = base_dt(16000);  // past the split's 1 MiB
  const std::size_t cut = whole.find(",\n {", whole.size() / 2);
  const std::string first = whole.substr(0, cut) + "]", second = "[" + whole.substr(cut + 3);
  const std::string want = dt_outcome(load_detections_json(whole, DtArea::Bbox));
  ThreadPool pool(3, [](std::size_t i) { return "tolmark-json-" + std::to_string(i); });
  for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
    std::int64_t next = 1;
    auto a = load_results_json(first, DtArea::Bbox, p, &next);
    const std::int64_t after_first = next;
    auto b = load_results_json(second, DtArea::Bbox, p, &next);
    ASSERT_TRUE(a.ok() && b.ok());
    DetectionList all(a->detections().begin(), a->detections().end());
    all.insert(all.end(), b->detections().begin(), b->detections().end());
    EXPECT_EQ(dt_outcome(CocoDetections(std::move(all))), want);
    EXPECT_EQ(next, 1 + 16000 - 16000 / 5);  // every fifth record has its own id
    std::int64_t again = after_first;
    EXPECT_FALSE(load_results_json("[{\"image_id\": 1}]", DtArea::Bbox, p, &again).ok());
    EXPECT_EQ(again, after_first);
  }
  std::vector<DetectionInput> records(3);
  for (auto& r : records) r.bbox.emplace(Bbox{0, 0, 1, 1});
  records[1].id = 7;
  std::int64_t next = 41;
  auto v = validate_detections(std::move(records), DtArea::Bbox, &next);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->detections()[0].id, 41);
  EXPECT_EQ(v->detections()[1].id, 7);
  EXPECT_EQ(v->detections()[2].id, 42);
  EXPECT_EQ(next, 43);
}

// Strict parity's reading: every record takes the next number, whatever id
// it carries, in every loader (sequential, split on a pool, in the learned
// layout or not, records), continuing from the given start; a refusal
// names the number.
TEST(ParallelLoaders, NumberedListsTakeTheirPlaceAsId) {
  std::string every = "[";  // one layout, each record with its id
  for (int i = 0; i < 16000; ++i) {
    if (i) every += ",\n";
    every += "{\"id\": " + std::to_string(9000000 - 7 * i) + ", \"image_id\": " + std::to_string(1 + i % 50) +
             ", \"category_id\": 1, \"bbox\": [1, 2, 3, 4], \"score\": 0.5}";
  }
  every += "]";
  for (const std::string& doc : {base_dt(16000), every}) {
    ASSERT_GT(doc.size(), std::size_t{1} << 20);
    ThreadPool pool(3, [](std::size_t i) { return "tolmark-json-" + std::to_string(i); });
    ThreadPool wide(8, [](std::size_t i) { return "tolmark-json-" + std::to_string(i); });
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool, &wide}) {
      std::int64_t next = 41;
      auto got = load_results_json(doc, DtArea::Bbox, p, &next, DtIds::Numbered);
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_EQ(got->size(), 16000u);
      for (std::size_t k = 0; k < got->size(); ++k) ASSERT_EQ(got->detections()[k].id, 41 + static_cast<std::int64_t>(k));
      EXPECT_EQ(next, 41 + 16000);
      // Given ids are kept by default.
      auto kept = load_results_json(doc, DtArea::Bbox, p);
      ASSERT_TRUE(kept.ok());
      EXPECT_NE(kept->detections()[0].id, 1);
      // A record past the middle without the box the first record asks for
      // is named by its number.
      const std::size_t at = doc.find("\"bbox\": [1, 2, 3, ", doc.size() / 2 + 100);
      std::string bad = doc;
      bad.replace(at, 6, "\"keypoints\"");
      const auto place = static_cast<std::int64_t>(std::count(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(at), '{'));
      std::int64_t again = 1;
      auto refused = load_results_json(bad, DtArea::FirstRecord, p, &again, DtIds::Numbered);
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.error().text().find("DT id=" + std::to_string(place) + " on image"), std::string::npos)
          << refused.error().text();
      EXPECT_EQ(again, 1);
    }
  }
  std::vector<DetectionInput> records(3);
  for (auto& r : records) r.bbox.emplace(Bbox{0, 0, 1, 1});
  records[1].id = 7;
  std::int64_t next = 41;
  auto v = validate_detections(std::move(records), DtArea::Bbox, &next, DtIds::Numbered);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->detections()[1].id, 42);
  EXPECT_EQ(next, 44);
}

TEST(ParallelLoaders, NumberingNearTheLargestId) {
  // Every record but the last three has its id, so the count reaches the
  // largest id exactly, though a chunk's first guess of the count before it
  // lies far past it.
  std::string doc = "[";
  for (int i = 0; i < 16000; ++i) {
    if (i) doc += ",\n";
    doc += "{\"image_id\": " + std::to_string(1 + i % 50) + ", \"category_id\": 1, \"bbox\": [1, 2, 3, 4], \"score\": 0.5";
    if (i < 16000 - 3) doc += ", \"id\": " + std::to_string(i + 1);
    doc += "}";
  }
  doc += "]";
  ASSERT_GT(doc.size(), std::size_t{1} << 20);
  constexpr std::int64_t kStart = std::numeric_limits<std::int64_t>::max() - 3;
  std::int64_t want_next = kStart;
  const std::string want = dt_outcome(load_detections_json(doc, DtArea::Bbox, &want_next));
  ASSERT_EQ(want_next, std::numeric_limits<std::int64_t>::max());
  for (std::size_t n : {2u, 8u}) {
    ThreadPool pool(n, [](std::size_t i) { return "tolmark-json-" + std::to_string(i); });
    std::int64_t next = kStart;
    EXPECT_EQ(dt_outcome(load_results_json(doc, DtArea::Bbox, &pool, &next)), want) << n;
    EXPECT_EQ(next, want_next) << n;
  }
}

TEST(ParallelLoaders, BigListsBuiltByTheChunksMatchSequential) {
  // Lists past 8 MB whose records each chunk task constructs before it reads
  // them, then adopted whole; with the first record padded the chunks are
  // uneven.
  const std::string dt = base_dt(120000);
  ASSERT_GT(dt.size() / 80 * sizeof(CocoDetection), std::size_t{8} << 20);
  for (const std::string& d :
       {dt, edited(dt, "\"bbox\": [1, 2, 3, 0]", "\"bbox\": [1, 2, 3, 0], \"pad\": \"" + std::string(300, 'p') + "\"")}) {
    const std::string want = dt_outcome(load_detections_json(d, DtArea::Bbox));
    ASSERT_EQ(want.rfind("n=120000;", 0), 0u) << want.substr(0, 100);
    for (std::size_t n : {2u, 3u, 8u})
      EXPECT_EQ(dt_outcome(dt_on(d, n, DtArea::Bbox)), want) << n;
  }
}

TEST(ParallelLoaders, FailuresBeforeLaterChunksStart) {
  // A fault in the first record stops the chunks not yet started; the
  // records of every chunk, started or not, are still released whole (under
  // the leak checker: the run-length counts they own). A syntax error hands
  // the document to the sequential loader; a record failing validation is
  // reported as that loader reports it.
  // 30,000 records: a list of 3 MB, from the block cache.
  std::string dt = "[";
  for (int i = 0; i < 30000; ++i) {
    if (i) dt += ",\n";
    dt += "{\"image_id\": " + std::to_string(1 + i % 50) + ", \"category_id\": 1, \"score\": 0.5, " +
          "\"bbox\": [0, 0, 2, 3], \"segmentation\": {\"size\": [4, 4], \"counts\": [2, 5, 9]}}";
  }
  dt += "]";
  for (const std::string& d : {edited(dt, "\"score\": 0.5", "\"score\": 0.5?"), edited(dt, "\"score\": 0.5", "\"score\": null"),
                               edited(dt, "[0, 0, 2, 3]", "[0, 0, -2, 3]"), dt}) {
    for (DtArea rule : {DtArea::Bbox, DtArea::Mask}) {
      const std::string want = dt_outcome(load_detections_json(d, rule));
      for (std::size_t n : {2u, 8u}) EXPECT_EQ(dt_outcome(dt_on(d, n, rule)), want) << n << " " << d.substr(0, 120);
    }
  }
}

TEST(ParallelLoaders, InsideACallerPool) {
  const std::string gt = base_gt();
  const std::string dt = base_dt();
  ThreadPool pool(4, [](std::size_t i) { return std::to_string(i); });
  std::string got_gt, got_dt;
  pool.install([&] {
    pool.join([&] { got_gt = gt_outcome(load_coco_json(gt, &pool)); },
              [&] { got_dt = dt_outcome(load_results_json(dt, DtArea::Bbox, &pool)); });
  });
  EXPECT_EQ(got_gt, gt_outcome(Dataset::from_coco_json(gt)));
  EXPECT_EQ(got_dt, dt_outcome(load_detections_json(dt, DtArea::Bbox)));
}

TEST(ParallelLoaders, SharedSamples) {
  auto dir = testing::shared_data_dir();
  if (!dir) GTEST_SKIP() << "shared sample data not present";
  for (const char* f : {"coco-val2014-100/instances_val2014_100.json",
                        "lvis-v1-val-100/lvis_v1_val_100.json", "keypoints-small/gt.json",
                        "crowdpose-small/gt.json"}) {
    const std::string doc = testing::read_file(*dir / f);
    const std::string want = gt_outcome(Dataset::from_coco_json(doc));
    // The CrowdPose sample has annotations without `area`; it fails alike.
    if (std::string(f).rfind("crowdpose", 0) != 0) {
      EXPECT_EQ(want.rfind("hash", 0), 0u) << f << ": " << want;
    }
    for (std::size_t n : {2u, 8u}) EXPECT_EQ(gt_outcome(gt_on(doc, n)), want) << f;
  }
  for (const char* f : {"coco-val2014-100/fakebbox100_results.json",
                        "coco-val2014-100/fakesegm100_results.json", "keypoints-small/dt.json",
                        "crowdpose-small/dt.json"}) {
    const std::string doc = testing::read_file(*dir / f);
    const std::string want = dt_outcome(load_detections_json(doc, DtArea::Bbox));
    EXPECT_EQ(want.rfind("n=", 0), 0u) << f << ": " << want.substr(0, 200);
    for (std::size_t n : {2u, 8u})
      EXPECT_EQ(dt_outcome(dt_on(doc, n, DtArea::Bbox)), want) << f;
  }
}

}  // namespace
}  // namespace tolmark
