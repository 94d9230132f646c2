#include "core/src/base/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/base/cancel.hpp"
#include "core/src/base/scratch_dir_test_util.hpp"

namespace tolmark {
namespace {

using BoundedFiles = testing::ScratchDirTest;

TEST_F(BoundedFiles, ReadsWholeFilesAcrossReadBlocks) {
  std::vector<std::uint8_t> out(5, 7);
  ASSERT_TRUE(read_bounded_file(write("empty", {}), 100, "a test", out).ok());
  EXPECT_TRUE(out.empty());
  // Past the 8 MiB asked of one read, and not a whole number of them.
  std::vector<std::uint8_t> big((std::size_t{8} << 20) * 2 + 12345);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 2654435761u >> 13);
  ASSERT_TRUE(read_bounded_file(write("big", big), big.size(), "a test", out).ok());
  EXPECT_EQ(out, big);
}

TEST_F(BoundedFiles, RefusesWhatCannotBeReadAndFilesPastTheLimit) {
  std::vector<std::uint8_t> out;
  EXPECT_EQ(read_bounded_file("/dev/zero", 100, "a test", out).error(), "not a regular file");
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_bounded_file(fifo, 100, "a test", out).error(), "not a regular file");
  EXPECT_EQ(read_bounded_file(dir_.string(), 100, "a test", out).error(), std::strerror(EISDIR));
  EXPECT_EQ(read_bounded_file((dir_ / "absent").string(), 100, "a test", out).error(), std::strerror(ENOENT));
  EXPECT_EQ(out.capacity(), 0u);
  // At the limit the file is read; one byte more, and it is refused with
  // nothing allocated.
  const std::string ten = write("ten", std::vector<std::uint8_t>(10, 1));
  ASSERT_TRUE(read_bounded_file(ten, 10, "a test", out).ok());
  EXPECT_EQ(out.size(), 10u);
  std::vector<std::uint8_t> fresh;
  EXPECT_EQ(read_bounded_file(ten, 9, "a test", fresh).error(),
            "file of 10 bytes exceeds the limit of 9 bytes for a test");
  EXPECT_EQ(fresh.capacity(), 0u);
}

// The size a file states is a hint: /proc files state 0 and hold more, as a
// file that grows while it is read does; what lies past the limit is refused.
TEST_F(BoundedFiles, ReadsPastTheStatedSizeUpToTheLimit) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(read_bounded_file("/proc/self/status", 1 << 20, "a test", out).ok());
  EXPECT_GT(out.size(), 100u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "Name:");
  EXPECT_EQ(read_bounded_file("/proc/self/status", 100, "a test", out).error(),
            "file grew past the limit of 100 bytes for a test while read");
}

// A stopped call stops the read before its next block.
TEST_F(BoundedFiles, StopsWhenTheCallIsStopped) {
  const std::string f = write("f", std::vector<std::uint8_t>(100, 3));
  std::vector<std::uint8_t> out;
  CancelToken token;
  CancelScope scope(&token);
  ASSERT_TRUE(read_bounded_file(f, 100, "a test", out).ok());
  EXPECT_EQ(out.size(), 100u);
  token.request();
  EXPECT_THROW((void)read_bounded_file(f, 100, "a test", out), Cancelled);
}

}  // namespace
}  // namespace tolmark
