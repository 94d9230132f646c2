// Dense scenes: one (image, category) cell holding hundreds of detections,
// so that its values pass the cell arena's first chunk (4 KB) and, at 700
// detections under ten thresholds (15.6 KB), every growing chunk size up to
// the 64 KB own-chunk limit. Run under AddressSanitizer these catch a block
// placed in a chunk too small for it; the values check that no cell was
// overwritten by another.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {
namespace {

constexpr std::uint32_t kSide = 200;  // image height and width

// Uncompressed column-major counts of the rectangle [x, x+w) x [y, y+h).
std::string rect_rle(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  std::string s = "{\"size\":[" + std::to_string(kSide) + "," + std::to_string(kSide) + "],\"counts\":[";
  s += std::to_string(x * kSide + y);
  for (std::uint32_t c = 0; c < w; ++c) {
    s += "," + std::to_string(h);
    if (c + 1 < w) s += "," + std::to_string(kSide - h);
  }
  s += "," + std::to_string(kSide * kSide - (x + w - 1) * kSide - y - h) + "]}";
  return s;
}

// Seventeen visible keypoints spread over the box.
std::string box_keypoints(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  std::string s = "[";
  for (int j = 0; j < 17; ++j) {
    if (j) s += ",";
    s += std::to_string(x + (j * 7) % w) + "," + std::to_string(y + (j * 11) % h) + ",2";
  }
  return s + "]";
}

std::string shape_fields(KernelKind kind, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  std::string box = "\"bbox\":[" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                    std::to_string(h) + "]";
  if (kind == KernelKind::Segm) return box + ",\"segmentation\":" + rect_rle(x, y, w, h);
  if (kind == KernelKind::Keypoints) return box + ",\"keypoints\":" + box_keypoints(x, y, w, h);
  return box;
}

// One image, one ground truth (a 40 x 40 square: medium), and `n`
// detections of its category with distinct scores, of which the one at
// score rank `hit` (1-based) is the ground truth's exact copy and the others
// lie apart from it.
double score_of(std::size_t j, std::size_t n) {
  return 1.0 - static_cast<double>(j + 1) / static_cast<double>(n + 2);
}

std::string exact(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

struct Scene {
  Dataset dataset;
  CocoDetections detections;
};

Scene dense_scene(KernelKind kind, std::size_t n, std::size_t hit) {
  std::string gt = "{\"images\":[{\"id\":1,\"width\":200,\"height\":200}],\"categories\":[{\"id\":1,\"name\":\"a\"}],"
                   "\"annotations\":[{\"id\":1,\"image_id\":1,\"category_id\":1,\"iscrowd\":0,\"area\":1600,";
  gt += shape_fields(kind, 50, 20, 40, 40);
  if (kind == KernelKind::Keypoints) gt += ",\"num_keypoints\":17";
  gt += "}]}";
  std::string dt = "[";
  for (std::size_t j = 0; j < n; ++j) {
    if (j) dt += ",";
    dt += "{\"image_id\":1,\"category_id\":1,\"score\":" + exact(score_of(j, n)) + ",";
    if (j + 1 == hit) {
      dt += shape_fields(kind, 50, 20, 40, 40);
    } else {
      // 10 x 10 squares in the lower half, far from the ground truth.
      const auto x = static_cast<std::uint32_t>((j * 13) % 190), y = static_cast<std::uint32_t>(100 + (j * 7) % 90);
      dt += shape_fields(kind, x, y, 10, 10);
    }
    dt += "}";
  }
  dt += "]";
  auto ds = Dataset::from_coco_json(gt);
  EXPECT_TRUE(ds.ok()) << ds.error().text();
  auto dets = load_detections_json(dt, kind == KernelKind::Segm ? DtArea::Mask : DtArea::Bbox);
  EXPECT_TRUE(dets.ok()) << dets.error().text();
  return Scene{std::move(ds).value(), std::move(dets).value()};
}

struct DenseCase {
  KernelKind kind;
  std::size_t n;
};

class DenseScene : public ::testing::TestWithParam<DenseCase> {};

TEST_P(DenseScene, CellsKeepTheirValuesAndPrecisionFollowsTheHitsRank) {
  const auto [kind, n] = GetParam();
  const std::size_t hit = n / 3;  // below every ladder's top cap, above its first
  Scene s = dense_scene(kind, n, hit);
  const std::vector<std::vector<std::size_t>> ladders = {{1, 10, 1000}, {10, 100, 1000}, {1, 20, 300}};
  const std::vector<AreaRange> ranges =
      kind == KernelKind::Keypoints ? default_keypoint_area_ranges() : default_area_ranges();
  auto pool = std::make_unique<ThreadPool>(3, [](std::size_t i) { return "dense-" + std::to_string(i); });
  for (const auto& ladder : ladders) {
    for (ParityMode parity : {ParityMode::Strict, ParityMode::Corrected}) {
      EvaluateParams p;
      p.iou_thresholds = default_iou_thresholds();
      p.area_ranges = ranges;
      p.max_dets_per_image = ladder.back();
      KindOptions o;
      o.kind = kind;
      auto seq = evaluate_instances(nullptr, s.dataset, s.detections, p, parity, o);
      ASSERT_TRUE(seq.ok()) << seq.error().text();
      auto par = pool->install([&] { return evaluate_instances(pool.get(), s.dataset, s.detections, p, parity, o); });
      ASSERT_TRUE(par.ok()) << par.error().text();
      const std::size_t D = std::min(n, ladder.back());
      for (std::size_t a = 0; a < ranges.size(); ++a) {
        const PerImageEval* c = seq.value().cell(0, a, 0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->n_dets(), D);
        ASSERT_EQ(c->n_thresholds(), 10u);
        const PerImageEval* q = par.value().cell(0, a, 0);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(*c == *q);
        auto scores = c->dt_scores();
        for (std::size_t d = 0; d < D; ++d)
          ASSERT_EQ(scores[d], score_of(d, n)) << d;
        for (std::size_t t = 0; t < 10; ++t)
          for (std::size_t d = 0; d < D; ++d)
            ASSERT_EQ(c->dt_matched()[t * D + d], d + 1 == hit ? 1 : 0) << t << " " << d;
      }

      AccumulateParams ap;
      ap.iou_thresholds = default_iou_thresholds();
      ap.recall_thresholds = default_recall_thresholds();
      ap.max_dets = ladder;
      ap.n_categories = 1;
      ap.n_area_ranges = ranges.size();
      ap.n_images = 1;
      ap.stop_at_first_unreached = parity == ParityMode::Strict;
      auto acc = accumulate(seq.value(), ap);
      ASSERT_TRUE(acc.ok()) << acc.error().text();
      auto acc_par = pool->install([&] { return accumulate(par.value(), ap, pool.get()); });
      ASSERT_TRUE(acc_par.ok()) << acc_par.error().text();
      EXPECT_TRUE(acc.value().precision.data == acc_par.value().precision.data);
      const std::size_t M = ladder.size(), A = ranges.size(), R = 101;
      // Every recall threshold finds the hit's precision 1/hit once the cap
      // reaches it, and nothing before.
      for (std::size_t m = 0; m < M; ++m) {
        const double want = ladder[m] >= hit ? 1.0 / static_cast<double>(hit) : 0.0;
        for (std::size_t t = 0; t < 10; ++t) {
          EXPECT_EQ(acc.value().recall.data[(t * A + 0) * M + m], ladder[m] >= hit ? 1.0 : 0.0);
          for (std::size_t r = 0; r < R; ++r)
            ASSERT_EQ(acc.value().precision.data[((t * R + r) * A + 0) * M + m], want)
                << "cap " << ladder[m] << " t " << t << " r " << r;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DenseScene,
                         ::testing::Values(DenseCase{KernelKind::Bbox, 150}, DenseCase{KernelKind::Bbox, 400},
                                           DenseCase{KernelKind::Bbox, 700}, DenseCase{KernelKind::Segm, 150},
                                           DenseCase{KernelKind::Segm, 400}, DenseCase{KernelKind::Segm, 700},
                                           DenseCase{KernelKind::Keypoints, 150},
                                           DenseCase{KernelKind::Keypoints, 400},
                                           DenseCase{KernelKind::Keypoints, 700}),
                         [](const ::testing::TestParamInfo<DenseCase>& i) {
                           const char* k = i.param.kind == KernelKind::Bbox   ? "bbox"
                                           : i.param.kind == KernelKind::Segm ? "segm"
                                                                              : "keypoints";
                           return std::string(k) + "_" + std::to_string(i.param.n);
                         });

}  // namespace
}  // namespace tolmark
