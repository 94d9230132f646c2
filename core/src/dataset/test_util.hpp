// Helpers shared by this folder's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tolmark::testing {

// ../shared/data beside the repository root (or $TOLMARK_SHARED_DATA), when
// present.
inline std::optional<std::filesystem::path> shared_data_dir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("TOLMARK_SHARED_DATA")) {
    std::error_code ec;
    if (fs::is_directory(env, ec)) return fs::path(env);
  }
  fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  fs::path dir = root / ".." / "shared" / "data";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tolmark::testing
