// Test-only fixture: a directory of its own for each test, removed after it,
// with files written into it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolmark::testing {

// Gives a test its own directory, created by SetUp and deleted with its contents by TearDown, plus
// helpers that return paths inside it as strings.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates concurrent runs of one binary, and the suite and test names
    // separate tests within a run.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tolmark_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string p = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  std::string missing(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

}  // namespace tolmark::testing
