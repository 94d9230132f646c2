// Builders of small panoptic images for the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "panoptic/src/image.hpp"
#include "panoptic/src/kernel.hpp"

namespace tolmark::panoptic::testing {

struct Grid {
  std::uint32_t height = 0, width = 0;
  std::vector<std::uint32_t> labels;
};

// "1 1 0 | 2 2 0": rows split by '|', labels by spaces.
inline Grid parse_grid(const std::string& text) {
  Grid g;
  std::stringstream rows(text);
  std::string row;
  while (std::getline(rows, row, '|')) {
    std::stringstream cells(row);
    std::uint64_t v = 0;
    std::uint32_t w = 0;
    while (cells >> v) {
      g.labels.push_back(static_cast<std::uint32_t>(v));
      ++w;
    }
    if (w == 0) continue;
    if (g.height == 0) g.width = w;
    EXPECT_EQ(w, g.width) << "ragged grid " << text;
    ++g.height;
  }
  return g;
}

inline SegmentInfo seg(std::uint32_t id, std::int64_t category, bool crowd = false,
                       std::uint64_t area = 0) {
  return SegmentInfo{id, category, crowd, area};
}

inline PanopticImage build(const Grid& g, std::vector<SegmentInfo> segs, const char* side) {
  auto r = PanopticImage::from_label_map(1, g.height, g.width, g.labels, std::move(segs), side);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : PanopticImage{};
}

// The segments with each declared area set to its pixel count in `g`.
inline std::vector<SegmentInfo> with_pixel_areas(const Grid& g, std::vector<SegmentInfo> segs) {
  std::map<std::uint32_t, std::uint64_t> pixels;
  for (std::uint32_t v : g.labels)
    if (v != 0) ++pixels[v];
  for (SegmentInfo& s : segs) s.area = s.id == 0 ? 0 : pixels[s.id];
  return segs;
}

// A ground truth whose declared areas are its pixel counts.
inline PanopticImage gt_image(const Grid& g, std::vector<SegmentInfo> segs) {
  return build(g, with_pixel_areas(g, std::move(segs)), "gt");
}

// A ground truth with its declared areas as given, past the construction
// check, for the kernel's own arithmetic on areas below the pixel count.
inline PanopticImage gt_image_unchecked(const Grid& g, std::vector<SegmentInfo> segs) {
  auto map = index_segments(1, std::move(segs), "gt");
  EXPECT_TRUE(map.ok());
  return PanopticImage::assemble(g.height, g.width, LabelIds(g.labels.begin(), g.labels.end()),
                                 map.ok() ? std::move(map).value() : SegmentMap{});
}
inline PanopticImage gt_image(const std::string& grid, std::vector<SegmentInfo> segs) {
  return gt_image(parse_grid(grid), std::move(segs));
}
inline PanopticImage dt_image(const Grid& g, std::vector<SegmentInfo> segs) {
  PanopticImage img = build(g, std::move(segs), "dt");
  recompute_segment_areas(img);
  return img;
}
inline PanopticImage dt_image(const std::string& grid, std::vector<SegmentInfo> segs) {
  return dt_image(parse_grid(grid), std::move(segs));
}

inline std::map<std::int64_t, PanopticClassCounts> ordered(const ClassCountsMap& m) {
  return {m.begin(), m.end()};
}

inline PanopticClassCounts counts(double iou_sum, std::uint64_t tp, std::uint64_t fp,
                                  std::uint64_t fn) {
  return PanopticClassCounts{iou_sum, tp, fp, fn};
}

// A random label map of `n_segments` blob-like segments (rectangles painted
// in turn, later ones over earlier ones) with some void.
struct RandomPair {
  Grid gt, dt;
  std::vector<SegmentInfo> gt_segs, dt_segs;
};

inline Grid random_blocks(std::mt19937_64& rng, std::uint32_t h, std::uint32_t w,
                          const std::vector<std::uint32_t>& ids) {
  Grid g{h, w, std::vector<std::uint32_t>(std::size_t{h} * w, 0)};
  std::uniform_int_distribution<std::uint32_t> rr(0, h - 1), cc(0, w - 1);
  for (std::uint32_t id : ids) {
    std::uint32_t r0 = rr(rng), r1 = rr(rng), c0 = cc(rng), c1 = cc(rng);
    if (r0 > r1) std::swap(r0, r1);
    if (c0 > c1) std::swap(c0, c1);
    for (std::uint32_t r = r0; r <= r1; ++r)
      for (std::uint32_t c = c0; c <= c1; ++c) g.labels[std::size_t{r} * w + c] = id;
  }
  return g;
}

}  // namespace tolmark::panoptic::testing
