/*
 * Builds Arrow structures by hand around local buffers and holds the importer to exact results:
 * sound columns must come out as the expected JSON text, broken ones must be refused with a
 * message naming the fault. Batch wires one column into a struct schema and array, and a test then
 * calls check() before json(), since json() goes straight to the transcription. The capsule tests
 * wrap the same structures in named views and look at the release callbacks afterwards to see who
 * owns them. The last test exercises the name matching alone.
 */
#include "core/src/interop/arrow_manifest.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tolmark::arrow {
namespace {

// A null release is how the Arrow C Data Interface marks a structure as released. Nothing is
// freed, because the structures and buffers belong to the Batch and the test's locals.
void no_release(ArrowSchema* s) { s->release = nullptr; }
void no_release(ArrowArray* a) { a->release = nullptr; }

// One struct batch of a single column `key` of format `fmt`.
struct Batch {
  // The structures below point at one another and at the storage of bufs, so a copied or moved
  // Batch would still point into the one it came from. Build it in place, and keep the column
  // buffers alive as long as it is used.
  ArrowSchema child_s{};
  ArrowSchema* kids_s[1]{};
  ArrowSchema schema{};
  ArrowArray child{};
  ArrowArray* kids[1]{};
  // A struct array carries one buffer, the validity bitmap; null there means that no row is null.
  const void* top_bufs[1]{nullptr};
  ArrowArray top{};
  std::vector<const void*> bufs;

  // A negative child_rows gives the child the parent's length. Any other value makes the two
  // disagree, as in the test with 2 rows over a child of length 1.
  Batch(const char* fmt, std::vector<const void*> b, std::int64_t rows, std::int64_t child_rows = -1)
      : bufs(std::move(b)) {
    child_s = ArrowSchema{fmt, "key", nullptr, 0, 0, nullptr, nullptr, &no_release, nullptr};
    kids_s[0] = &child_s;
    schema = ArrowSchema{"+s", "", nullptr, 0, 1, kids_s, nullptr, &no_release, nullptr};
    child.length = child_rows < 0 ? rows : child_rows;
    // The count follows the list passed in, so a test can hand over too few buffers: {nullptr} for
    // "l" declares 1, where a validity and a data buffer are needed.
    child.n_buffers = static_cast<std::int64_t>(bufs.size());
    child.buffers = bufs.data();
    child.release = &no_release;
    kids[0] = &child;
    top.length = rows;
    top.n_buffers = 1;
    top.n_children = 1;
    top.buffers = top_bufs;
    top.children = kids;
    top.release = &no_release;
  }

  std::string check() const { return check_batch(schema, top); }
  std::string json() const {
    const ArrowArray* b[] = {&top};
    auto r = manifest_from_arrow(schema, b, "image_id");
    // A refusal comes back as text, so a failed comparison prints its reason.
    return r.ok() ? std::string(r.value().begin(), r.value().end()) : "error: " + r.error();
  }
};

TEST(ArrowManifest, SoundColumnsTranscribe) {
  const std::int64_t ids[] = {7, -2};
  Batch b("l", {nullptr, ids}, 2);
  ASSERT_EQ(check_schema(b.schema), "");
  ASSERT_EQ(b.check(), "");
  EXPECT_EQ(b.json(), R"({"key_kind":"image_id","manifest_version":"1","rows":[{"key":7},{"key":-2}]})");

  // Offsets 0, 1, 3 cut the text into bytes [0, 1), "a", and bytes [1, 3), a control character and
  // a quote, both of which JSON must escape.
  const std::int32_t off[] = {0, 1, 3};
  const char text[] = "a\x01\"";
  Batch s("u", {nullptr, off, text}, 2);
  ASSERT_EQ(s.check(), "");
  EXPECT_EQ(s.json(), R"({"key_kind":"image_id","manifest_version":"1","rows":[{"key":"a"},{"key":"\u0001\""}]})");
}

TEST(ArrowManifest, MalformedColumnsAreRefusedBeforeReading) {
  const std::int32_t falling[] = {0, 3, 1};
  // These offsets rise throughout, so the order check alone would pass them; the sign of the first
  // has to be checked too.
  const std::int32_t negative[] = {-4, 0, 1};
  const char text[] = "abc";
  EXPECT_NE(Batch("u", {nullptr, falling, text}, 2).check().find("offsets decrease"), std::string::npos);
  EXPECT_NE(Batch("u", {nullptr, negative, text}, 2).check().find("negative"), std::string::npos);
  EXPECT_NE(Batch("u", {nullptr, nullptr, text}, 2).check().find("offsets buffer is null"), std::string::npos);
  const std::int64_t ids[] = {1, 2};
  EXPECT_NE(Batch("l", {nullptr, ids}, 2, 1).check().find("shorter"), std::string::npos);
  EXPECT_NE(Batch("l", {nullptr}, 2).check().find("buffers"), std::string::npos);
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte. The offsets 0, 2 put both
  // bytes in one row.
  const char bad_utf8[] = "\xc3\x28";
  const std::int32_t two[] = {0, 2};
  EXPECT_NE(Batch("u", {nullptr, two, bad_utf8}, 1).check().find("UTF-8"), std::string::npos);
}

// A column name that is not UTF-8 would have been written into the document
// as it was: refused with the schema.
TEST(ArrowManifest, ColumnNamesMustBeUtf8) {
  const std::int64_t ids[] = {7};
  // In turn: a lead byte followed by another lead byte, a sequence cut off by the end of the name,
  // and an encoded surrogate.
  for (const char* name : {"\xcf\xcf", "k\xc3", "\xed\xa0\x80"}) {
    Batch b("l", {nullptr, ids}, 1);
    // The parent schema holds a pointer to child_s, so a name changed after construction is what
    // check_schema sees.
    b.child_s.name = name;
    EXPECT_EQ(check_schema(b.schema), "schema child 0 has a name that is not valid UTF-8") << name;
  }
  Batch ok("l", {nullptr, ids}, 1);
  ok.child_s.name = "k\xc3\xa9y";
  EXPECT_EQ(check_schema(ok.schema), "");
}

TEST(ArrowManifest, ViewsStayInsideTheirBuffers) {
  // A string view takes 16 bytes: length at 0, a prefix at 4, buffer index at 8, offset at 12. The
  // prefix stays zero here, and check_batch still accepts the view.
  auto view = [](std::int32_t len, std::int32_t idx, std::int32_t off) {
    std::vector<std::uint8_t> v(16, 0);
    std::memcpy(v.data(), &len, 4);
    std::memcpy(v.data() + 8, &idx, 4);
    std::memcpy(v.data() + 12, &off, 4);
    return v;
  };
  const char data[] = "0123456789abcdefXYZ";
  // The last buffer of a view column lists the data buffers' sizes. 19 leaves out the literal's
  // closing null byte.
  const std::int64_t sizes[] = {19};
  // Texts of up to 12 bytes sit inside the view itself, so 13 is the shortest that uses the index
  // and offset. It ends at 3 + 13 = 16, within 19.
  auto ok = view(13, 0, 3);
  Batch good("vu", {nullptr, ok.data(), data, sizes}, 1);
  ASSERT_EQ(good.check(), "");
  EXPECT_NE(good.json().find(R"("3456789abcdef")"), std::string::npos);
  // 7 + 13 = 20 runs one byte past the declared size.
  auto past = view(13, 0, 7);
  EXPECT_NE(Batch("vu", {nullptr, past.data(), data, sizes}, 1).check().find("outside"), std::string::npos);
  // With one data buffer, 0 is the only valid index.
  auto index = view(13, 1, 0);
  EXPECT_NE(Batch("vu", {nullptr, index.data(), data, sizes}, 1).check().find("index"), std::string::npos);
}

TEST(ArrowManifest, JsonStringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  // The slash, 0x7f and the two-byte character must pass through unchanged. The length 12 counts
  // the bytes without the closing null.
  append_json_string(out, std::string_view("/\x7f\xc3\xa9\b\t\n\f\r\x1f\\\"", 12));
  EXPECT_EQ(out, "\"/\x7f\xc3\xa9\\b\\t\\n\\f\\r\\u001f\\\\\\\"\"");
  EXPECT_TRUE(valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(valid_utf8("\xe2\x82"));      // truncated
}

// A structure behind a misnamed capsule is never read: each test hands one
// byte where the structure would be, which a sanitizer build reports the
// moment anything reads past it.
TEST(ArrowCapsules, NamesAreCheckedBeforeAnyStructureIsRead) {
  const std::int64_t ids[] = {7};
  Batch b("l", {nullptr, ids}, 1);
  auto poison = std::make_unique<std::uint8_t[]>(1);
  const CapsuleView schema{"arrow_schema", &b.schema};
  const CapsuleView array{"arrow_array", &b.top};
  const CapsuleView wrong_schema{"arrow_array", poison.get()};
  const CapsuleView wrong_array{"arrow_schema", poison.get()};
  const CapsuleView unnamed{nullptr, poison.get()};

  // This import takes over b's structures, so the loop below cannot hand them in again.
  auto ok = import_array_capsules(schema, array, "image_id");
  ASSERT_TRUE(ok.ok()) << ok.error().text();

  struct Case {
    CapsuleView s, a;
    const char* text;
  };
  const Case cases[] = {
      {wrong_schema, array,
       R"(__arrow_c_array__() item 0: unexpected Arrow capsule name "arrow_array"; expected a capsule named "arrow_schema")"},
      {schema, wrong_array,
       R"(__arrow_c_array__() item 1: unexpected Arrow capsule name "arrow_schema"; expected a capsule named "arrow_array")"},
      {unnamed, array, R"(__arrow_c_array__() item 0: Arrow capsule has no name; expected a capsule named "arrow_schema")"},
  };
  for (const Case& c : cases) {
    Batch fresh("l", {nullptr, ids}, 1);
    // A pointer to b only marks the capsule that should be sound in this case; a fresh structure
    // takes its place, so that its release can be checked afterwards.
    const CapsuleView s = c.s.pointer == &b.schema ? CapsuleView{"arrow_schema", &fresh.schema} : c.s;
    const CapsuleView a = c.a.pointer == &b.top ? CapsuleView{"arrow_array", &fresh.top} : c.a;
    auto r = import_array_capsules(s, a, "image_id");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().type_error);
    EXPECT_EQ(r.error().text(), c.text);
    // Neither structure was taken over: the producer still owns its release.
    EXPECT_NE(fresh.top.release, nullptr);
    EXPECT_NE(fresh.schema.release, nullptr);
  }

  // The first name is a prefix of the expected one and the last an extension of it.
  for (const char* name : {"arrow_array", "arrow_schema", "arrow_array_stream_v2"}) {
    auto r = import_stream_capsule(CapsuleView{name, poison.get()}, "image_id");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().type_error);
    EXPECT_EQ(r.error().text(), std::string("__arrow_c_stream__(): unexpected Arrow capsule name \"") + name +
                                  "\"; expected a capsule named \"arrow_array_stream\"");
  }
}

TEST(CapsuleNames, SayWhatWasExpected) {
  EXPECT_EQ(match_capsule_name("dltensor", kDlpackCapsule).value(), 0u);
  EXPECT_EQ(match_capsule_name("dltensor_versioned", kDlpackCapsule).value(), 1u);
  // The name left by a consumer gets its own message instead of being reported as unexpected.
  EXPECT_EQ(match_capsule_name("used_dltensor", kDlpackCapsule).error(), "DLPack capsule has already been consumed");
  EXPECT_EQ(match_capsule_name("arrow_array", kDlpackCapsule).error(),
            R"(unexpected DLPack capsule name "arrow_array"; expected a capsule named "dltensor" or "dltensor_versioned")");
  EXPECT_EQ(match_capsule_name(nullptr, kArrowArrayCapsule).error(),
            R"(Arrow capsule has no name; expected a capsule named "arrow_array")");
  // A name is compared whole: a prefix or an extension of the right one is another name.
  EXPECT_FALSE(match_capsule_name("arrow_arra", kArrowArrayCapsule).ok());
  EXPECT_FALSE(match_capsule_name("arrow_array\n", kArrowArrayCapsule).ok());
}

}  // namespace
}  // namespace tolmark::arrow
