// Helpers and fixtures shared by the C++ tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"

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

// A box ground truth, its area the box's.
inline CocoAnnotation gt(std::int64_t id, std::int64_t img, std::int64_t cat, Bbox b, bool crowd = false) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = img;
  a.category_id = cat;
  a.bbox = b;
  a.area = b[2] * b[3];
  a.iscrowd = crowd;
  return a;
}

// A box detection, its area the box's.
inline CocoDetection dt(std::int64_t id, std::int64_t img, std::int64_t cat, Bbox b, double score) {
  CocoDetection d;
  d.id = id;
  d.image_id = img;
  d.category_id = cat;
  d.bbox = b;
  d.area = b[2] * b[3];
  d.score = score;
  return d;
}

// A dataset of these images (all width × height) and categories (named
// "cat<id>") holding `anns`; a dataset that cannot be built fails the test.
inline Dataset make_ds(std::vector<std::int64_t> image_ids, std::vector<std::int64_t> cat_ids,
                       std::vector<CocoAnnotation> anns, std::uint32_t width = 640, std::uint32_t height = 480) {
  std::vector<ImageMeta> images;
  for (auto id : image_ids) images.push_back(ImageMeta{id, width, height, std::nullopt});
  std::vector<CategoryMeta> cats;
  for (auto id : cat_ids) cats.push_back(CategoryMeta{id, "cat" + std::to_string(id), std::nullopt});
  auto r = Dataset::from_parts(std::move(images), std::move(anns), std::move(cats));
  EXPECT_TRUE(r.ok()) << r.error().fmt();
  return std::move(r).value();
}

}  // namespace tolmark::testing
