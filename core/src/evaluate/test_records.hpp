// Record builders for tests above the kernel: ground truths, detections and
// small datasets made in a line each.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"

namespace tolmark::testing {

// With `ignore` unset, corrected parity falls back to `crowd` for the base ignore flag; strict
// parity reads `crowd` alone, whatever `ignore` holds.
inline CocoAnnotation gt(std::int64_t id, std::int64_t img, std::int64_t cat, Bbox b = {0, 0, 10, 10},
                         bool crowd = false, std::optional<bool> ignore = std::nullopt) {
  CocoAnnotation a;
  a.id = id;
  a.image_id = img;
  a.category_id = cat;
  a.bbox = b;
  // Width times height: the default box gives 100, inside the small bucket of 0 to 1024.
  a.area = b[2] * b[3];
  a.iscrowd = crowd;
  a.ignore = ignore;
  return a;
}

// The area follows from the box here too, so a test picks the area bucket through width and
// height.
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

// Images of 100 x 100 pixels and categories named "c".
inline Dataset make_ds(const std::vector<std::int64_t>& image_ids, const std::vector<std::int64_t>& cat_ids,
                       std::vector<CocoAnnotation> anns) {
  std::vector<ImageMeta> images;
  for (auto id : image_ids) images.push_back(ImageMeta{id, 100, 100, std::nullopt});
  std::vector<CategoryMeta> cats;
  for (auto id : cat_ids) cats.push_back(CategoryMeta{id, "c", std::nullopt});
  auto r = Dataset::from_parts(std::move(images), std::move(anns), std::move(cats));
  // The streamed message is evaluated only when the check fails, so `error()` is not called on a
  // good result.
  EXPECT_TRUE(r.ok()) << r.error().fmt();
  return std::move(r).value();
}

}  // namespace tolmark::testing
