// What the streaming tests build their data and expectations from: random
// keypoints for a ground truth and detections jittered around them,
// validated batches, the one-shot summary of a grid and a bitwise comparison
// of summaries. Included by the tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/summarize/summarize.hpp"

namespace tolmark::stream_test {

using Rng = std::mt19937_64;
using Uniform = std::uniform_real_distribution<double>;

// Seventeen keypoints inside the annotation's box, a quarter of them not
// visible, set on the annotation with their count; returns them.
inline std::vector<double> add_keypoints(CocoAnnotation& a, Rng& rng, Uniform& u) {
  const auto [x, y, w, h] = a.bbox;
  std::vector<double> kp;
  std::uint32_t visible = 0;
  for (int j = 0; j < 17; ++j) {
    const bool v = rng() % 4 != 0;
    kp.insert(kp.end(), {x + u(rng) * w, y + u(rng) * h, v ? 2.0 : 0.0});
    visible += v;
  }
  a.keypoints = kp;
  a.num_keypoints = visible;
  return kp;
}

// The keypoints moved by up to spread / 2 on each axis, all marked visible
// (as a detector reports them).
inline std::vector<double> jittered_keypoints(std::vector<double> kp, double spread, Rng& rng, Uniform& u) {
  for (std::size_t j = 0; j < kp.size(); j += 3) {
    kp[j] += spread * (u(rng) - 0.5);
    kp[j + 1] += spread * (u(rng) - 0.5);
    kp[j + 2] = 1;
  }
  return kp;
}

inline CocoDetections validated(std::vector<DetectionInput> in) {
  auto r = validate_detections(std::move(in), DtArea::Bbox);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The one-shot summary of a grid with the fixed plan of its kind: the
// detection ladder 1, 10, 100, or 20 for keypoints.
inline Summary one_shot_summary(const EvalGrid& grid, const OwnedEvaluateParams& p, ParityMode parity,
                                bool keypoints) {
  static constexpr std::size_t ladder[] = {1, 10, 100};
  static constexpr std::size_t kp_ladder[] = {20};
  AccumulateParams ap{p.iou_thresholds, default_recall_thresholds(), ladder, grid.n_categories(),
                      grid.n_area_ranges(), grid.n_images()};
  if (!keypoints) {
    auto acc = accumulate(grid, ap);
    EXPECT_TRUE(acc.ok());
    auto s = summarize_detection(*acc, p.iou_thresholds, ladder, parity);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  ap.max_dets = kp_ladder;
  auto acc = accumulate(grid, ap);
  EXPECT_TRUE(acc.ok());
  const auto reqs = StatRequest::coco_keypoints_default();
  auto s = summarize(*acc, reqs, p.iou_thresholds, kp_ladder);
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

// Same lines, bit for bit, with the same detection caps.
inline void expect_same(const Summary& a, const Summary& b, const std::string& what = "") {
  ASSERT_EQ(a.lines.size(), b.lines.size()) << what;
  for (std::size_t j = 0; j < a.lines.size(); ++j) {
    EXPECT_EQ(std::memcmp(&a.lines[j].value, &b.lines[j].value, sizeof(double)), 0)
        << what << " line " << j << ": " << a.lines[j].value << " vs " << b.lines[j].value;
    EXPECT_EQ(a.lines[j].max_dets, b.lines[j].max_dets) << what << " line " << j;
  }
}

}  // namespace tolmark::stream_test
