// Helpers and fixtures shared by the C++ tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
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

// A box ground truth, its area the box's (a 10 x 10 box at the origin unless
// given); `ignore` is the record's own ignore flag, absent by default.
inline CocoAnnotation gt(std::int64_t id, std::int64_t img, std::int64_t cat, Bbox b = {0, 0, 10, 10},
                         bool crowd = false, std::optional<bool> ignore = std::nullopt) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = img;
  a.category_id = cat;
  a.bbox = b;
  a.area = b[2] * b[3];
  a.iscrowd = crowd;
  a.ignore = ignore;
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
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(r).value();
}

// A dataset of 100 x 100 images whose categories are all named "c", the
// scale the error-analysis scenes are drawn at.
inline Dataset make_small_ds(const std::vector<std::int64_t>& image_ids, const std::vector<std::int64_t>& cat_ids,
                             std::vector<CocoAnnotation> anns) {
  std::vector<ImageMeta> images;
  for (auto id : image_ids) images.push_back(ImageMeta{id, 100, 100, std::nullopt});
  std::vector<CategoryMeta> cats;
  for (auto id : cat_ids) cats.push_back(CategoryMeta{id, "c", std::nullopt});
  auto r = Dataset::from_parts(std::move(images), std::move(anns), std::move(cats));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(r).value();
}

struct Scene {
  Dataset ds;
  CocoDetections dets;
};

// Images 1..n_images of up to four boxes each, categories 3, 6, 9, ...; per
// ground truth up to three detections nearby (mostly of its category, one
// in twenty crowd regions), and a stray box on some images. Scores are
// continuous, or rounded to multiples of 1 / score_steps to make ties.
inline Scene random_scene(std::uint32_t seed, int n_images, int n_cats, int score_steps = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<CocoAnnotation> anns;
  DetectionList dets;
  std::vector<std::int64_t> imgs, cats;
  for (int i = 1; i <= n_images; ++i) imgs.push_back(i);
  for (int c = 1; c <= n_cats; ++c) cats.push_back(3 * c);
  std::int64_t aid = 1, did = 1;
  auto pick = [&] { return cats[static_cast<std::size_t>(u(rng) * n_cats)]; };
  auto score = [&] { return score_steps > 0 ? std::round(u(rng) * score_steps) / score_steps : u(rng); };
  for (int i = 1; i <= n_images; ++i) {
    const int n_gt = static_cast<int>(u(rng) * 5);
    for (int g = 0; g < n_gt; ++g) {
      const Bbox b = {u(rng) * 60, u(rng) * 60, 5 + u(rng) * 30, 5 + u(rng) * 30};
      const std::int64_t cat = pick();
      anns.push_back(gt(aid++, i, cat, b, u(rng) < 0.05));
      for (int j = 0; j < 3; ++j) {
        if (u(rng) < 0.5) continue;
        const double jitter = j == 0 ? 2 : 12;
        const Bbox d = {b[0] + (u(rng) - 0.5) * jitter, b[1] + (u(rng) - 0.5) * jitter, b[2] * (0.7 + 0.6 * u(rng)),
                        b[3] * (0.7 + 0.6 * u(rng))};
        dets.push_back(dt(did++, i, u(rng) < 0.8 ? cat : pick(), d, score()));
      }
    }
    if (u(rng) < 0.6) dets.push_back(dt(did++, i, pick(), {u(rng) * 80, u(rng) * 80, 8, 8}, score()));
  }
  return {make_small_ds(imgs, cats, std::move(anns)), CocoDetections(std::move(dets))};
}

}  // namespace tolmark::testing
