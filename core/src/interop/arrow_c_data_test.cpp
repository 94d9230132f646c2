/*
 * Builds small record batches, exports them and reads the raw C structures back, the way a
 * consumer of the interface would. A shared builder supplies five columns of different layouts;
 * the batch is wrapped as a struct array and exported beside its schema. The structures have no
 * destructors, so the tests run each release callback by hand, sometimes after the batch is gone
 * or from other threads. Leak checks compare process-wide counters before and after. One test
 * covers the refusals of the constructors and the metadata size limits.
 */
#include "core/src/interop/arrow_c_data.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tolmark::arrow {
namespace {

// Column order here fixes the child indexes used by the tests: 1 is the nullable column, 2 the
// dictionary, 3 the fixed-size list. It also works for n = 0, which gives five empty columns.
RecordBatch sample(std::size_t n) {
  std::vector<std::int64_t> ids(n);
  std::vector<std::optional<double>> best(n);
  std::vector<std::uint8_t> codes(n);
  std::vector<std::array<double, 4>> boxes(n);
  std::vector<std::string> names(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<std::int64_t>(i);
    // Rows divisible by 3 stay nullopt, so 9 rows have nulls at 0, 3 and 6.
    if (i % 3 != 0) best[i] = 0.5 * static_cast<double>(i);
    // Codes index kValues, so they must stay below 3.
    codes[i] = static_cast<std::uint8_t>(i % 3);
    boxes[i] = {1.0 * i, 2.0 * i, 3.0, 4.0};
    names[i] = "n" + std::to_string(i);
  }
  constexpr std::string_view kValues[] = {"tp", "fp", "ignored"};
  Schema s{{{"id", int64(), false},
            {"best", float64(), true},
            {"status", dictionary(int32(), utf8()), false},
            {"box", quad_type(), false},
            {"name", utf8(), false}},
           {{"tolmark.schema_version", "1"}, {"tolmark.table", "t"}}};
  std::vector<ArrayPtr> cols = {primitive(int64(), std::move(ids)),
                                nullable<double>(float64(), best),
                                dictionary_column(codes, kValues).value(),
                                quad_column(std::move(boxes)),
                                utf8_column(std::span<const std::string>(names)).value()};
  return make_record_batch(std::move(s), std::move(cols)).value();
}

TEST(ArrowCData, StructuresAndMetadata) {
  // The counters run since process start and other tests add to them, so only differences mean
  // anything.
  const ExportCounts before = export_counts();
  {
    RecordBatch b = sample(9);
    ArrowArray a;
    ArrowSchema s;
    ASSERT_TRUE(export_array(batch_as_struct(b), &a).ok());
    ASSERT_TRUE(export_batch_schema(*b.schema, &s).ok());
    EXPECT_STREQ(s.format, "+s");
    EXPECT_EQ(s.name, nullptr);
    EXPECT_EQ(s.flags, 0);
    ASSERT_EQ(s.n_children, 5);
    EXPECT_STREQ(s.children[1]->name, "best");
    EXPECT_EQ(s.children[1]->flags, ARROW_FLAG_NULLABLE);
    EXPECT_STREQ(s.children[2]->format, "i");
    EXPECT_STREQ(s.children[2]->dictionary->format, "u");
    EXPECT_STREQ(s.children[3]->format, "+w:4");
    EXPECT_STREQ(s.children[3]->children[0]->name, "item");
    std::int32_t count = 0;
    std::memcpy(&count, s.metadata, 4);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(a.length, 9);
    EXPECT_EQ(a.children[1]->null_count, 3);
    EXPECT_EQ(a.children[2]->dictionary->length, 3);
    // The list's child is flat: 9 rows of 4 values make 36.
    EXPECT_EQ(a.children[3]->children[0]->length, 36);
    // The validity bitmap: rows 0, 3, 6 null.
    const auto* bits = static_cast<const std::uint8_t*>(a.children[1]->buffers[0]);
    // Bits run from the lowest up and a set bit means valid: rows 1, 2, 4, 5 and 7 give 0xb6, and
    // row 8 is the lowest bit of the next byte.
    EXPECT_EQ(bits[0], 0xb6);
    EXPECT_EQ(bits[1], 0x01);
    a.release(&a);
    s.release(&s);
    EXPECT_EQ(a.release, nullptr);
  }
  const ExportCounts after = export_counts();
  EXPECT_EQ(after.arrays_exported - before.arrays_exported, after.arrays_released - before.arrays_released);
  EXPECT_EQ(after.schemas_exported - before.schemas_exported, after.schemas_released - before.schemas_released);
}

TEST(ArrowCData, BuffersOutliveTheBatchAndMovedChildren) {
  // Taken before any batch exists, as the level to which the count must return at the end.
  const std::int64_t live = live_buffer_count();
  ArrowArray a;
  {
    RecordBatch b = sample(100);
    ASSERT_TRUE(export_array(batch_as_struct(b), &a).ok());
  }
  EXPECT_GT(live_buffer_count(), live);
  // A consumer moves one child out, then releases the parent first.
  ArrowArray moved = *a.children[0];
  // A null release marks the child as moved; without it the parent's release would release the
  // child too, and `moved` would be released twice.
  a.children[0]->release = nullptr;
  a.release(&a);
  EXPECT_GT(live_buffer_count(), live);
  // Buffer 1 holds the values, and the ids equal their row numbers, so the last of 100 rows reads
  // 99.
  EXPECT_EQ(static_cast<const std::int64_t*>(moved.buffers[1])[99], 99);
  moved.release(&moved);
  EXPECT_EQ(live_buffer_count(), live);
}

TEST(ArrowCData, ReleasedOnManyThreads) {
  RecordBatch b = sample(257);
  const ArrayPtr data = batch_as_struct(b);
  constexpr std::size_t kExports = 256;
  std::vector<ArrowArray> arrays(kExports);
  std::vector<ArrowSchema> schemas(kExports);
  for (std::size_t i = 0; i < kExports; ++i) {
    ASSERT_TRUE(export_array(data, &arrays[i]).ok());
    ASSERT_TRUE(export_batch_schema(*b.schema, &schemas[i]).ok());
  }
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes every eighth index, 32 in all: thread 3 gets 3, 11, up to 251. No
      // structure is touched by two threads; what they share is the buffers underneath.
      for (std::size_t i = t; i < kExports; i += 8) {
        arrays[i].release(&arrays[i]);
        schemas[i].release(&schemas[i]);
      }
    });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < kExports; ++i) EXPECT_EQ(arrays[i].release, nullptr);
}

TEST(ArrowCData, ValidatingConstructorAndLimits) {
  // Both fields are non-nullable, which the null case below relies on.
  Schema s{{{"a", int64(), false}, {"b", float64(), false}}, {}};
  auto mismatch = make_record_batch(s, {primitive(int64(), std::vector<std::int64_t>{1, 2}),
                                        primitive(float64(), std::vector<double>{1.0})});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().text().find("expected length 2 but got length 1"), std::string::npos);
  // Lengths agree this time, so the type of the second column is the reason for refusal.
  auto wrong_type = make_record_batch(s, {primitive(int64(), std::vector<std::int64_t>{1}),
                                          primitive(int64(), std::vector<std::int64_t>{1})});
  EXPECT_FALSE(wrong_type.ok());
  const std::vector<std::optional<double>> with_null = {std::nullopt};
  auto nulls = make_record_batch(s, {primitive(int64(), std::vector<std::int64_t>{1}),
                                     nullable<double>(float64(), with_null)});
  ASSERT_FALSE(nulls.ok());
  EXPECT_NE(nulls.error().text().find("non-nullable"), std::string::npos);
  EXPECT_FALSE(make_record_batch(s, {}).ok());

  // Three values allow codes 0 to 2; 3 is the first one out of range.
  const std::uint8_t bad_code[] = {0, 3};
  constexpr std::string_view kValues[] = {"tp", "fp", "ignored"};
  EXPECT_FALSE(dictionary_column(bad_code, kValues).ok());

  // The limit itself passes, and one more in each position fails with its own message.
  EXPECT_TRUE(check_metadata_sizes(2147483647, 2147483647, 2147483647).ok());
  EXPECT_EQ(check_metadata_sizes(2147483648, 0, 0).error().text(),
            "metadata can only have 2147483647 entries, but 2147483648 were provided");
  EXPECT_EQ(check_metadata_sizes(0, 2147483648, 0).error().text(),
            "metadata key can only have 2147483647 bytes, but 2147483648 were provided");
  EXPECT_EQ(check_metadata_sizes(0, 0, 2147483648).error().text(),
            "metadata value can only have 2147483647 bytes, but 2147483648 were provided");

  Schema empty_meta{{{"a", int64(), false}}, {}};
  ArrowSchema out;
  ASSERT_TRUE(export_batch_schema(empty_meta, &out).ok());
  EXPECT_EQ(out.metadata, nullptr);
  out.release(&out);
}

TEST(ArrowCData, EmptyColumnsHaveAddresses) {
  RecordBatch b = sample(0);
  ArrowArray a;
  ASSERT_TRUE(export_array(batch_as_struct(b), &a).ok());
  // Starts at 1 because buffer 0, the validity bitmap, may be null when nothing is null.
  for (std::int64_t c = 0; c < a.n_children; ++c)
    for (std::int64_t j = 1; j < a.children[c]->n_buffers; ++j) EXPECT_NE(a.children[c]->buffers[j], nullptr);
  a.release(&a);
}

}  // namespace
}  // namespace tolmark::arrow
