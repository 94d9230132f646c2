#include "core/src/dataset/detection_layout.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/src/dataset/records_json.hpp"

namespace tolmark {
namespace {

// A segmentation's contents, every byte of a counts text shown.
std::string segmentation_text(const Segmentation& seg) {
  std::string s;
  if (const PolygonList* polys = seg.polygons()) {
    s += " polygons";
    for (auto p : *polys) s += " " + std::to_string(p.size());
    return s;
  }
  const SegmentationRle& rle = *seg.rle();
  s += " rle " + std::to_string(rle.size[0]) + "x" + std::to_string(rle.size[1]);
  if (const RleText* t = rle.counts.compressed()) {
    s += " text(" + std::to_string(t->size()) + ")'";
    for (char c : t->view()) s += (c >= 0x20 && c < 0x7F) ? std::string(1, c) : "\\x" + std::to_string(static_cast<unsigned char>(c));
    s += "'";
  } else {
    s += " runs";
    if (*rle.counts.runs())
      for (std::uint32_t v : **rle.counts.runs()) s += " " + std::to_string(v);
  }
  return s;
}

// What a load gave: each detection's fields (doubles in hexadecimal, so
// every bit shows) and its (image, category) lookup, or the error text.
std::string outcome(const Result<CocoDetections, EvalError>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  std::string s = std::to_string(r->by_image().size()) + " images;";
  char line[320];
  for (const CocoDetection& d : r->detections()) {
    std::snprintf(line, sizeof line, " %lld %lld %lld %a [%a %a %a %a] %a %c%c%c lookup",
                  static_cast<long long>(d.id), static_cast<long long>(d.image_id),
                  static_cast<long long>(d.category_id), d.score, d.bbox[0], d.bbox[1], d.bbox[2],
                  d.bbox[3], d.area, d.segmentation ? 's' : '-', d.keypoints ? 'k' : '-',
                  d.num_keypoints ? 'n' : '-');
    s += line;
    if (d.segmentation) s += segmentation_text(*d.segmentation);
    for (std::uint64_t p : r->det_indices(d.image_id, d.category_id)) s += " " + std::to_string(p);
    s += ";";
  }
  return s;
}

// The general rules alone: the whole list read by the typed reader, then
// validated.
Result<CocoDetections, EvalError> general_load(std::string_view doc, DtArea rule, std::int64_t first_id) {
  auto list = read_detections_json(doc);
  if (!list.ok()) return err(EvalError::json(list.error()));
  return validate_detections(std::move(list).value(), rule, &first_id);
}

// Both loads of `doc` under every area rule, the document held in a buffer
// of exactly its size (so a read past its end is caught under ASan).
void expect_same_loads(const std::string& text) {
  const std::vector<char> bytes(text.begin(), text.end());
  const std::string_view doc(bytes.data(), bytes.size());
  for (DtArea rule : {DtArea::Bbox, DtArea::Supplied, DtArea::Mask}) {
    std::int64_t next = 5;
    const std::string got = outcome(load_detections_json(doc, rule, &next));
    const std::string want = outcome(general_load(doc, rule, 5));
    ASSERT_EQ(got, want) << "rule " << static_cast<int>(rule) << ": " << text;
  }
}

std::string digits(std::mt19937_64& rng, std::size_t n, bool lead) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
  return s;
}

// Number spellings: mostly the short ones, some long, with exponents,
// leading zeros, signs and a few that are not numbers at all.
std::string literal(std::mt19937_64& rng, bool integer) {
  const std::uint64_t kind = rng() % 100;
  if (kind < 2) {
    const char* const odd[] = {"01", "-", "1.", ".5", "1e", "+1", "--1", "0x1", "1.5.2", "null", "\"1\"", "true"};
    return odd[rng() % std::size(odd)];
  }
  std::string s = rng() % 5 == 0 ? "-" : "";
  const std::size_t ni = kind < 8 ? 8 + rng() % 14 : 1 + rng() % 7;
  s += rng() % 10 == 0 ? "0" : digits(rng, ni, true);
  if (!integer || kind < 12) {
    if (rng() % 6 != 0) s += "." + digits(rng, kind < 16 ? 7 + rng() % 12 : 1 + rng() % 7, false);
  }
  if (kind >= 96) s += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : "+") + digits(rng, 1 + rng() % 3, false);
  return s;
}

// A counts string: mostly RLE text (escaped backslashes among it), or,
// when mutated, any of the spellings the general reader takes otherwise or
// refuses: other escapes, control and non-ASCII bytes, an unterminated
// text, a number.
std::string counts_literal(std::mt19937_64& rng, bool mutate) {
  std::string s = "\"";
  const std::size_t n = rng() % 4 == 0 ? rng() % 4 : rng() % 90;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(48 + rng() % 64);
    if (c == '\\')
      s += "\\\\";
    else
      s += c;
  }
  if (mutate && rng() % 2 == 0) {
    const char* const odd[] = {"\\\"", "\\/", "\\n", "\\u0041", "\\u00e9", "\xc3\xa9", "\x01", "\x7f",
                               "\\", "\\x", "\xff"};
    s.insert(1 + rng() % (s.size()), odd[rng() % std::size(odd)]);
  }
  if (mutate && rng() % 10 == 0) return rng() % 2 ? "7" : s;
  return s + "\"";
}

struct Style {
  std::string open, colon, comma, close, box_open, box_comma, box_close;
};

std::string record(std::mt19937_64& rng, const Style& st, const std::vector<std::string>& keys, bool mutate) {
  std::string s = st.open;
  bool first = true;
  for (const std::string& k : keys) {
    if (!first) s += st.comma;
    first = false;
    s += "\"" + (k.substr(0, 3) == "rle" ? std::string("segmentation") : k) + "\"" + st.colon;
    if (k == "bbox") {
      const std::size_t n = mutate && rng() % 8 == 0 ? rng() % 6 : 4;
      s += st.box_open;
      for (std::size_t i = 0; i < n; ++i) s += (i ? st.box_comma : "") + literal(rng, false);
      s += st.box_close;
    } else if (k == "segmentation") {
      s += rng() % 2 ? "{\"size\": [2, 2], \"counts\": [1, 2, 1]}" : "[[0, 0, 1, 0, 1, 1]]";
    } else if (k == "rle" || k == "rle_size_first") {
      s += "{";
      const std::string counts = "\"counts\"" + st.colon + counts_literal(rng, mutate);
      std::string size = "\"size\"" + st.colon + st.box_open;
      if (mutate && rng() % 3 == 0) {
        const char* const odd[] = {"-1", "-0", "4294967296", "4294967295", "2.0", "1e1", "00", "0"};
        size += odd[rng() % std::size(odd)];
      } else {
        size += std::to_string(rng() % 1000);
      }
      size += st.box_comma + std::to_string(rng() % 1000) + st.box_close;
      s += k == "rle" ? counts + st.comma + size : size + st.comma + counts;
      s += "}";
    } else if (k == "keypoints") {
      s += "[1, 2, 2, 3.5, 4, 1]";
    } else if (k == "num_keypoints" || (k == "id" && mutate && rng() % 4 == 0)) {
      s += rng() % 2 ? "null" : "2";
    } else if (k == "junk") {
      s += "{\"a\": [1, {\"b\": \"}\"}]}";
    } else {
      s += literal(rng, k.size() >= 2 && k.substr(k.size() - 2) == "id");
    }
  }
  return s + st.close;
}

TEST(DetectionLayout, LoadsAgreeWithTheGeneralRules) {
  // Documents of records that mostly repeat one layout, with some records
  // in another (keys reordered, added, dropped or repeated, spacing
  // changed, values spelled oddly, boxes of other lengths), counts past the
  // learning budget, and endings cut short: the load must give what the
  // general rules give, field for field or error text for error text.
  std::mt19937_64 rng(3);
  const Style styles[] = {
      {"{", ": ", ", ", "}", "[", ", ", "]"},
      {"{", ":", ",", "}", "[", ",", "]"},
      {"{\n  ", ": ", ",\n  ", "\n}", "[\n    ", ",\n    ", "\n  ]"},
      {"{ ", " : ", " , ", " }", "[ ", " , ", " ]"},
      {"{\t", ":\t", ",\r\n", "}", "[", ",\t", "]"},
      // Separators past the 24 bytes compared as three words, long enough
      // for a word after those (a key's last byte in it).
      {"{\n                ", ": ", ",\n                ", "\n            }", "[\n                    ",
       ",\n                    ", "\n                ]"},
  };
  const std::vector<std::vector<std::string>> layouts = {
      {"image_id", "category_id", "bbox", "score"},
      {"id", "image_id", "category_id", "score", "bbox"},
      {"image_id", "category_id", "bbox", "score", "area"},
      {"area", "bbox", "score", "category_id", "image_id", "id"},
      {"image_id", "category_id", "bbox", "score", "segmentation"},
      {"image_id", "category_id", "bbox", "score", "rle"},
      {"id", "image_id", "category_id", "bbox", "score", "area", "rle_size_first"},
      {"image_id", "category_id", "score", "rle"},
      {"image_id", "category_id", "score", "keypoints"},
      {"image_id", "category_id", "bbox", "score", "junk"},
      {"image_id", "category_id", "bbox", "score", "num_keypoints"},
      {"image_id", "category_id", "bbox"},
      {"image_id", "image_id", "category_id", "bbox", "score"},
      {"image_id", "category_id", "bbox", "score", "bbox"},
      {"image_i\\u0064", "category_id", "bbox", "score"},
      // Another key that differs from a known one only in its last byte.
      {"image_id", "category_ic", "bbox", "score"},
  };
  for (int doc_no = 0; doc_no < 3000; ++doc_no) {
    const Style& st = styles[rng() % std::size(styles)];
    const std::size_t main_layout = rng() % 4 == 0 ? rng() % layouts.size() : rng() % 6 < 4 ? rng() % 4 : 5 + rng() % 3;
    const std::size_t n = rng() % 3 == 0 ? rng() % 40 : rng() % 6;
    const int odd_rate = static_cast<int>(rng() % 4) * 10;  // in 1/100 per record
    std::string doc = std::string(rng() % 2, ' ') + "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) doc += rng() % 2 ? ", " : ",\n";
      const bool odd = static_cast<int>(rng() % 100) < odd_rate;
      const Style& sti = odd && rng() % 3 == 0 ? styles[rng() % std::size(styles)] : st;
      doc += record(rng, sti, layouts[odd ? rng() % layouts.size() : main_layout], odd);
    }
    doc += rng() % 50 == 0 ? ",]" : "]";
    doc += std::string(rng() % 3, '\n');
    if (rng() % 20 == 0) doc.resize(rng() % (doc.size() + 1));
    ASSERT_NO_FATAL_FAILURE(expect_same_loads(doc));
  }
}

TEST(DetectionLayout, RecordsInOneLayoutReadStraightIn) {
  // One layout throughout, past the budget of failed learnings and near the
  // end of the bytes, where a record is too close to the end for the
  // learned layout and goes to the general rules.
  for (std::size_t n : {1, 2, 9, 10, 300}) {
    std::string doc = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) doc += ", ";
      doc += "{\"image_id\": " + std::to_string(i % 7) + ", \"category_id\": " + std::to_string(i % 3 + 1) +
             ", \"bbox\": [" + std::to_string(i) + ".5, 2.25, 10, 20.125], \"score\": 0." +
             std::to_string(i % 10) + "}";
    }
    doc += "]";
    ASSERT_NO_FATAL_FAILURE(expect_same_loads(doc));
    auto r = load_detections_json(doc, DtArea::Bbox);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), n);
    const CocoDetection& last = r->detections().back();
    EXPECT_EQ(last.id, static_cast<std::int64_t>(n));
    EXPECT_EQ(last.bbox[0], static_cast<double>(n - 1) + 0.5);
    EXPECT_EQ(last.area, 201.25);
  }
}

TEST(DetectionLayout, KeysDifferingAtEveryByteOfTheirSeparator) {
  // A record whose key differs from the learned one in one byte, with the
  // indentation before it shifting that byte through every word of the
  // separator's compare: the general rules read it (a missing field).
  for (std::size_t indent = 0; indent < 40; ++indent) {
    for (const char* other : {"category_ic", "categorx_id", "Category_id"}) {
      const std::string ind(indent, ' ');
      auto rec = [&](const char* cat) {
        return "{\n" + ind + "\"image_id\": 1,\n" + ind + "\"" + cat + "\": 2,\n" + ind +
               "\"bbox\": [1, 2, 3, 4],\n" + ind + "\"score\": 0.5\n}";
      };
      ASSERT_NO_FATAL_FAILURE(expect_same_loads("[" + rec("category_id") + ", " + rec(other) + "]"));
      ASSERT_NO_FATAL_FAILURE(expect_same_loads("[" + rec("category_id") + ", " + rec("category_id") + "]"));
    }
  }
}

TEST(DetectionLayout, ReaderTakesOnlyTheLearnedLayout) {
  struct Got {
    DetectionList out;
    DetectionKeys keys;
    long end = -1;
  };
  std::int64_t next = 1;
  auto read = [&next](DetectionLayoutReader& lr, const std::string& text, std::size_t limit = 100,
                      std::uint32_t depth = 1) {
    Got g;
    json::Reader r(text, 0, depth);
    if (lr.read_run(r, g.out, g.keys, next, limit) != 0) g.end = static_cast<long>(r.offset());
    EXPECT_EQ(g.out.size(), g.keys.size());
    return g;
  };
  DetectionLayoutReader lr(DtArea::Supplied);
  const std::string a = "{\"image_id\": 3, \"category_id\": 4, \"bbox\": [1, 2, 3, 4], \"score\": 0.5, \"area\": 7}";
  const std::string b = "{\"image_id\": 5, \"category_id\": 6, \"bbox\": [1, 2, 3, 4], \"score\": 0.5, \"area\": 8}";
  Got g = read(lr, a + " ]");
  EXPECT_EQ(g.end, static_cast<long>(a.size()));
  ASSERT_EQ(g.out.size(), 1u);
  EXPECT_EQ(g.out[0].id, 1);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(g.out[0].area, 7.0);  // supplied
  EXPECT_EQ(g.keys[0], IdPair(3, 4));
  // A run stops before the comma of a record it does not take, and at the
  // limit.
  const std::string odd = "{\"image_id\": 3.0, \"category_id\": 4, \"bbox\": [1, 2, 3, 4], \"score\": 0.5, \"area\": 7}";
  g = read(lr, a + " ,\n" + b + "," + odd + "]");
  EXPECT_EQ(g.end, static_cast<long>(a.size() + 3 + b.size()));
  ASSERT_EQ(g.out.size(), 2u);
  EXPECT_EQ(g.keys[1], IdPair(5, 6));
  EXPECT_EQ(g.out[1].id, 3);
  g = read(lr, a + "," + b + "]", 1);
  EXPECT_EQ(g.end, static_cast<long>(a.size()));
  g = read(lr, a + ",]");
  EXPECT_EQ(g.end, static_cast<long>(a.size()));
  // An exponent, a float id, an escaped key and a null are the general
  // reader's.
  for (const char* no : {"{\"image_id\": 3, \"category_id\": 4, \"bbox\": [1, 2, 3, 4e0], \"score\": 0.5, \"area\": 7}",
                         "{\"image_id\": 3.0, \"category_id\": 4, \"bbox\": [1, 2, 3, 4], \"score\": 0.5, \"area\": 7}",
                         "{\"image_\\u0069d\": 3, \"category_id\": 4, \"bbox\": [1, 2, 3, 4], \"score\": 0.5}",
                         "{\"image_id\": 3, \"category_id\": 4, \"bbox\": [1, 2, 3, 4], \"score\": 0.5, \"area\": null}"}) {
    const std::int64_t before = next;
    g = read(lr, no);
    EXPECT_EQ(g.end, -1L) << no;
    EXPECT_TRUE(g.out.empty()) << no;
    EXPECT_EQ(next, before) << no;
  }
  // The mask rule needs a segmentation: never read here.
  DetectionLayoutReader mask(DtArea::Mask);
  EXPECT_EQ(read(mask, a).end, -1L);
  // Nested so deep that the box could not open.
  DetectionLayoutReader deep(DtArea::Bbox);
  EXPECT_EQ(read(deep, a, 100, json::kRecursionLimit - 2).end, -1L);
  EXPECT_EQ(read(deep, a, 100, json::kRecursionLimit - 3).end, static_cast<long>(a.size()));
}

TEST(DetectionLayout, SegmRecordsReadStraightIn) {
  // Box records with an RLE counts string: read in the layout, the text
  // decoded (each escape the byte after its backslash) into packed chunks,
  // the size as the general reader takes it. A size out of range, another
  // escape or the mask rule are the general reader's; so is the last
  // record, too close to the end.
  std::int64_t next = 1;
  DetectionLayoutReader lr(DtArea::Bbox);
  auto rec = [](const std::string& counts, const std::string& size) {
    return "{\"image_id\": 3, \"category_id\": 4, \"bbox\": [1, 2, 3, 4], \"score\": 0.5, \"segmentation\": "
           "{\"size\": " + size + ", \"counts\": \"" + counts + "\"}}";
  };
  const std::string a = rec("ab\\\\c\\/d\\\"", "[480, 640]");
  const std::string b = rec("", "[0, 4294967295]");
  // A record in another spacing, then room enough for a string's reach.
  const std::string tail = ", " + rec("x", "[1,1]") + "]" + std::string(600, ' ');
  DetectionList out;
  DetectionKeys keys;
  {
    const std::string two = a + ", " + b + tail;
    json::Reader r(two, 0, 1);
    ASSERT_EQ(lr.read_run(r, out, keys, next), 2u);
    EXPECT_EQ(r.offset(), a.size() + 2 + b.size());
  }
  EXPECT_TRUE(lr.owns());
  ASSERT_EQ(out.size(), 2u);
  const SegmentationRle* ra = out[0].segmentation->rle();
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->size[0], 480u);
  EXPECT_EQ(ra->size[1], 640u);
  ASSERT_NE(ra->counts.compressed(), nullptr);
  EXPECT_EQ(*ra->counts.compressed(), "ab\\c/d\"");
  const SegmentationRle* rb = out[1].segmentation->rle();
  EXPECT_EQ(rb->size[1], 4294967295u);
  EXPECT_TRUE(rb->counts.compressed()->empty());
  EXPECT_EQ(out[1].area, 12.0);
  for (const std::string& no : {rec("a", "[4294967296, 1]"), rec("a", "[-1, 1]"), rec("a", "[1, -0]"), rec("a", "[1.5, 1]"),
                                rec("a\\n", "[1, 1]"), rec("\xc3\xa9", "[1, 1]"), rec("a", "[1, 1, 1]")}) {
    const std::string text = no + tail;
    json::Reader r(text, 0, 1);
    EXPECT_EQ(lr.read_run(r, out, keys, next), 0u) << no;
    EXPECT_EQ(r.offset(), 0u) << no;
  }
  DetectionLayoutReader mask(DtArea::Mask);
  const std::string one = a + tail;
  json::Reader rm(one, 0, 1);
  EXPECT_EQ(mask.read_run(rm, out, keys, next), 0u);
  // The segmentation's list opens a level below the box's.
  DetectionLayoutReader deep(DtArea::Bbox);
  json::Reader r3(one, 0, json::kRecursionLimit - 3);
  EXPECT_EQ(deep.read_run(r3, out, keys, next), 0u);
  json::Reader r4(one, 0, json::kRecursionLimit - 4);
  EXPECT_EQ(deep.read_run(r4, out, keys, next), 1u);
  // Every record with its text, against the general rules, in one layout
  // past the 1 MiB text chunk and with a text past an eighth of one.
  std::string doc = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i) doc += ", ";
    std::string c(i == 1000 ? 150000 : 300 + i % 200, static_cast<char>('0' + i % 60));
    if (i % 7 == 0) c.insert(c.size() / 3, "\\\\");
    doc += rec(c, "[" + std::to_string(i % 500) + ", 600]");
  }
  doc += "]";
  ASSERT_NO_FATAL_FAILURE(expect_same_loads(doc));
}

}  // namespace
}  // namespace tolmark
