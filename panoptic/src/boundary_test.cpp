#include "panoptic/src/boundary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "panoptic/src/test_util.hpp"

namespace tolmark::panoptic {
namespace {

using testing::dt_image;
using testing::gt_image;
using testing::ordered;
using testing::seg;

TEST(BandDistance, RoundsHalfToEvenAndNeverGoesBelowOne) {
  EXPECT_EQ(band_distance(0.02, 100, 100), 3u);  // 2.828... -> 3
  EXPECT_EQ(band_distance(0.02, 10, 10), 1u);    // 0.28... -> 0 -> 1
  EXPECT_EQ(band_distance(0.5, 3, 4), 2u);       // 2.5 -> 2
  EXPECT_EQ(band_distance(0.7, 3, 4), 4u);       // 3.5 -> 4
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) EXPECT_EQ(band_distance(bad, 50, 50), 1u);
  EXPECT_EQ(band_distance(1e300, 50, 50), 4294967295u);
}

// A pixel of segment s is in its band when some pixel within Chebyshev
// distance d is outside the image or not s.
std::vector<std::uint8_t> reference_member(const PanopticImage& img, std::uint32_t d) {
  const std::int64_t H = img.height(), W = img.width();
  std::vector<std::uint8_t> m(img.label_map().size(), 0);
  for (std::int64_t r = 0; r < H; ++r)
    for (std::int64_t c = 0; c < W; ++c) {
      const std::uint32_t s = img.label_map()[r * W + c];
      if (s == 0) {
        m[r * W + c] = 1;
        continue;
      }
      if (img.find(s) == nullptr) continue;
      bool edge = false;
      for (std::int64_t dr = -std::int64_t{d}; dr <= d && !edge; ++dr)
        for (std::int64_t dc = -std::int64_t{d}; dc <= d && !edge; ++dc) {
          const std::int64_t rr = r + dr, cc = c + dc;
          edge = rr < 0 || cc < 0 || rr >= H || cc >= W || img.label_map()[rr * W + cc] != s;
        }
      m[r * W + c] = edge;
    }
  return m;
}

TEST(BoundaryBands, RandomImagesAgreeWithTheDefinition) {
  std::mt19937_64 rng(11);
  BandScratch scratch;  // reused across images on purpose
  for (int trial = 0; trial < 80; ++trial) {
    const std::uint32_t h = 1 + rng() % 30, w = 1 + rng() % 30, d = 1 + rng() % 4;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t k = 1; k <= 1 + rng() % 8; ++k) ids.push_back(trial % 3 == 0 ? 4294967295u - k : k * 7);
    testing::Grid g = testing::random_blocks(rng, h, w, ids);
    std::vector<SegmentInfo> segs;
    for (auto id : ids) segs.push_back(seg(id, 1));
    segs.push_back(seg(999, 1));  // declared, no pixel
    PanopticImage img = gt_image(g, segs);
    BoundaryBands b = boundary_bands(img, d, scratch);
    const auto want = reference_member(img, d);
    ASSERT_EQ(b.member, want) << trial;
    for (std::uint32_t id : img.ids()) {
      std::uint64_t n = 0;
      for (std::size_t p = 0; p < want.size(); ++p) n += want[p] && img.label_map()[p] == id;
      EXPECT_EQ(b.area_of(id), n) << trial << " id " << id;
    }
  }
}

TEST(BoundaryBands, ThinSegmentsAndBorderSegmentsAreAllBand) {
  BandScratch scratch;
  // A 5-wide segment at d = 3 (needs 7 for an interior) and a single pixel.
  PanopticImage img = gt_image(
      "0 0 0 0 0 0 0 0 0 | 0 1 1 1 1 1 0 2 0 | 0 1 1 1 1 1 0 0 0 | 0 1 1 1 1 1 0 0 0 | "
      "0 1 1 1 1 1 0 0 0 | 0 1 1 1 1 1 0 0 0 | 0 0 0 0 0 0 0 0 0",
      {seg(1, 1), seg(2, 1)});
  BoundaryBands b = boundary_bands(img, 3, scratch);
  EXPECT_EQ(b.area_of(1), 25u);
  EXPECT_EQ(b.area_of(2), 1u);
  // The whole 12x12 image as one segment at d = 1: its border ring of 44.
  testing::Grid full{12, 12, std::vector<std::uint32_t>(144, 4)};
  BoundaryBands f = boundary_bands(gt_image(full, {seg(4, 1)}), 1, scratch);
  EXPECT_EQ(f.area_of(4), 44u);
}

TEST(MatchSegmentsBoundary, IdenticalSegmentsScoreOne) {
  BandScratch a, b;
  testing::Grid g{20, 20, std::vector<std::uint32_t>(400, 0)};
  for (int r = 3; r < 15; ++r)
    for (int c = 2; c < 17; ++c) g.labels[r * 20 + c] = 4294967295u;
  PanopticImage gt = gt_image(g, {seg(4294967295u, 1)});
  PanopticImage dt = dt_image(g, {seg(4294967295u, 1)});
  auto m = match_segments_boundary(1, gt, dt, a, b, 0.5, 0.1);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->matches.size(), 1u);
  EXPECT_EQ(m->matches[0].iou, 1.0);
}

TEST(MatchSegmentsBoundary, ShiftedOutlineFailsThroughTheBand) {
  // A 40x40 square against the same square shifted by 4 pixels: mask IoU
  // 36*40 / (2*1600 - 1440 - 160 on void) = 0.9, far less band overlap at d = 2.
  testing::Grid g{60, 60, std::vector<std::uint32_t>(3600, 0)}, d = g;
  for (int r = 10; r < 50; ++r)
    for (int c = 10; c < 50; ++c) {
      g.labels[r * 60 + c] = 1;
      d.labels[r * 60 + c + 4] = 5;
    }
  PanopticImage gt = gt_image(g, {seg(1, 1)});
  PanopticImage dt = dt_image(d, {seg(5, 1)});
  auto plain = match_segments(1, gt, dt, nullptr, nullptr, 0.5);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->matches.size(), 1u);
  EXPECT_EQ(plain->matches[0].iou, 1440.0 / 1600.0);
  BandScratch a, b;
  const double ratio = 2.0 / std::sqrt(2.0 * 60 * 60);  // d = 2
  ASSERT_EQ(band_distance(ratio, 60, 60), 2u);
  auto banded = match_segments_boundary(1, gt, dt, a, b, 0.5, ratio);
  ASSERT_TRUE(banded.ok());
  EXPECT_TRUE(banded->matches.empty());
  auto c = ordered(image_class_counts(gt, dt, *banded, ParityMode::Strict));
  EXPECT_EQ(c.at(1), (PanopticClassCounts{0.0, 0, 1, 1}));
}

TEST(MatchSegmentsBoundary, ShapeMismatchBeforeAnyBandWork) {
  BandScratch a, b;
  auto m = match_segments_boundary(4, gt_image("0 0", {}), dt_image("0 | 0", {}), a, b, 0.5, 0.02);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "panoptic shape mismatch on image_id=4: gt=(1, 2), dt=(2, 1)");
}

// Boundary IoU from the brute-force bands, combined as min(mask, band).
TEST(MatchSegmentsBoundary, RandomImagesAgreeWithTheDefinition) {
  std::mt19937_64 rng(5);
  BandScratch a, b;
  int matched = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint32_t h = 8 + rng() % 30, w = 8 + rng() % 30;
    std::vector<std::uint32_t> gi = {1, 2, 3}, di = {4, 5, 6};
    testing::Grid g = testing::random_blocks(rng, h, w, gi);
    testing::Grid d = g;
    // Predictions: the ground truth relabelled, then blocks painted over.
    for (auto& v : d.labels) v = v ? v + 3 : 0;
    testing::Grid noise = testing::random_blocks(rng, h, w, {6});
    for (std::size_t p = 0; p < d.labels.size(); ++p)
      if (noise.labels[p] && rng() % 2) d.labels[p] = 6;
    std::vector<SegmentInfo> gs, ds;
    for (auto id : gi) gs.push_back(seg(id, 1));
    std::set<std::uint32_t> present(d.labels.begin(), d.labels.end());
    for (auto id : di)
      if (present.contains(id)) ds.push_back(seg(id, 1));
    PanopticImage gt = gt_image(g, gs), dt = dt_image(d, ds);
    const double ratio = 0.05;
    const std::uint32_t dist = band_distance(ratio, h, w);
    const auto gm = reference_member(gt, dist), dm = reference_member(dt, dist);
    auto m = match_segments_boundary(trial, gt, dt, a, b, 0.5, ratio);
    ASSERT_TRUE(m.ok());
    auto plain = match_segments(trial, gt, dt, nullptr, nullptr, 0.5);
    for (const SegmentMatch& x : m->matches) {
      ++matched;
      double bi = 0, bu_g = 0, bu_d = 0, bv = 0, mi = 0, mv = 0;
      for (std::size_t p = 0; p < gm.size(); ++p) {
        const auto gl = gt.label_map()[p], dl = dt.label_map()[p];
        const bool gb = gm[p] && gl == x.gt_id, db = dm[p] && dl == x.dt_id;
        bi += gb && db;
        bu_g += gb;
        bu_d += db;
        bv += gm[p] && gl == 0 && db;
        mi += gl == x.gt_id && dl == x.dt_id;
        mv += gl == 0 && dl == x.dt_id;
      }
      const double mask_iou = mi / (gt.find(x.gt_id)->area + dt.find(x.dt_id)->area - mi - mv);
      const double bu = bu_g + bu_d - bi;
      const double band_iou = bu > bv ? bi / (bu - bv) : 0.0;
      EXPECT_NEAR(x.iou, std::min(mask_iou, band_iou), 1e-12) << trial;
    }
    // Banding only removes matches.
    EXPECT_LE(m->matches.size(), plain->matches.size());
  }
  EXPECT_GT(matched, 20);
}

// Bands and the boundary matching read codes where an image has them and
// ids where it has none. Images built from a caller's map (codes alone up
// to 65534 segments; 255 needs two bytes), from a list (ids and codes) and
// with too many segments to code (ids alone; a ground truth may declare
// segments without pixels) all give the definition's bands and matches,
// bit for bit. Void, undeclared ground-truth ids and a declared void id 0
// among the pixels.
struct ReadCase {
  const char* name;
  std::uint32_t n_gt, n_dt;  // segments on pixels
  std::uint32_t gt_unused;   // ground-truth segments declared without pixels
  bool gt_declares_zero;
};

class BoundaryReads : public ::testing::TestWithParam<ReadCase> {};

// Bands by the definition, from label_at: `band` marks the pixels of a
// declared segment (a declared 0 too) within d of a pixel outside it or of
// the border; `member` the band pixels of non-zero ids and every void pixel.
struct DefinedBands {
  std::vector<std::uint8_t> member, band;
};
DefinedBands bands_by_definition(const PanopticImage& img, std::uint32_t d) {
  const std::int64_t H = img.height(), W = img.width();
  DefinedBands out{std::vector<std::uint8_t>(img.pixel_count(), 0), std::vector<std::uint8_t>(img.pixel_count(), 0)};
  for (std::int64_t r = 0; r < H; ++r)
    for (std::int64_t c = 0; c < W; ++c) {
      const std::uint32_t s = img.label_at(r * W + c);
      out.member[r * W + c] = s == 0;
      if (img.find(s) == nullptr) continue;
      bool edge = false;
      for (std::int64_t dr = -std::int64_t{d}; dr <= d && !edge; ++dr)
        for (std::int64_t dc = -std::int64_t{d}; dc <= d && !edge; ++dc) {
          const std::int64_t rr = r + dr, cc = c + dc;
          edge = rr < 0 || cc < 0 || rr >= H || cc >= W || img.label_at(rr * W + cc) != s;
        }
      out.band[r * W + c] = edge;
      out.member[r * W + c] |= edge;
    }
  return out;
}

TEST_P(BoundaryReads, EveryFormGivesTheDefinition) {
  const ReadCase& tc = GetParam();
  std::mt19937_64 rng(tc.n_gt * 7 + tc.n_dt);
  const bool big = tc.n_dt > 1000;
  const std::uint32_t h = big ? 256 : 40, w = big ? 300 : 52;
  std::vector<std::uint32_t> gt_ids, dt_ids;
  if (tc.gt_declares_zero) gt_ids.push_back(0);
  for (std::uint32_t k = 1; k <= tc.n_gt; ++k) gt_ids.push_back(k * 3);
  for (std::uint32_t k = 1; k <= tc.n_dt; ++k) dt_ids.push_back(5'000'000 + k);
  // The same blocks on both sides (the first nine ids of each, in the
  // same categories), then speckle of any id, void and undeclared ids.
  // Every prediction id gets a pixel of its own first.
  const testing::Grid blocks = testing::random_blocks(rng, h, w, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  std::map<std::uint32_t, std::int64_t> category;
  auto paint = [&](const std::vector<std::uint32_t>& ids, bool gt) {
    testing::Grid g{h, w, std::vector<std::uint32_t>(std::size_t{h} * w, 0)};
    for (std::size_t k = 0; k < ids.size(); ++k) category[ids[k]] = k < 9 ? std::int64_t(k % 3) : ids[k] % 3;
    std::size_t p = 0;
    if (!gt)
      for (std::uint32_t id : ids) g.labels[p++] = id;
    for (; p < g.labels.size(); ++p) {
      const std::uint32_t k = blocks.labels[p];
      const std::uint64_t pick = rng() % 40;
      g.labels[p] = pick == 0 && !ids.empty() ? ids[rng() % ids.size()]
                    : pick == 1 && gt         ? 900'000 + static_cast<std::uint32_t>(rng() % 3)  // undeclared
                    : pick == 2 || k == 0 || k > ids.size() ? 0
                                                            : ids[k - 1];
    }
    return g;
  };
  const testing::Grid g = paint(gt_ids, true);
  testing::Grid d = paint(dt_ids, false);
  std::set<std::uint32_t> present(d.labels.begin(), d.labels.end());
  std::vector<SegmentInfo> gs, ds;
  for (std::uint32_t id : gt_ids) gs.push_back(seg(id, category[id], id % 11 == 0));
  gs = testing::with_pixel_areas(g, gs);
  for (std::uint32_t k = 0; k < tc.gt_unused; ++k) gs.push_back(seg(10'000'000 + k, 2));
  for (std::uint32_t id : dt_ids)
    if (present.contains(id)) ds.push_back(seg(id, category[id]));
  ASSERT_EQ(ds.size(), dt_ids.size());

  auto slab = std::make_shared<LabelSlab>();
  auto gt_view = PanopticImage::from_label_view(1, LabelView::of(g.labels.data(), h, w), gs, "gt", slab);
  auto dt_view = PanopticImage::from_label_view(1, LabelView::of(d.labels.data(), h, w), ds, "dt", slab);
  ASSERT_TRUE(gt_view.ok()) << gt_view.error().text();
  ASSERT_TRUE(dt_view.ok()) << dt_view.error().text();
  recompute_segment_areas(*dt_view);
  const PanopticImage gt_list = gt_image(g, gs), dt_list = dt_image(d, ds);
  const double ratio = 0.01;
  const std::uint32_t dist = band_distance(ratio, h, w);
  BandScratch a, b;
  for (const PanopticImage* img : {&std::as_const(*gt_view), &std::as_const(*dt_view), &gt_list}) {
    const BoundaryBands bands = boundary_bands(*img, dist, a);
    const DefinedBands want = bands_by_definition(*img, dist);
    ASSERT_EQ(bands.member, want.member);
    std::map<std::uint32_t, std::uint64_t> area;
    for (std::size_t p = 0; p < want.band.size(); ++p)
      if (want.band[p]) ++area[img->label_at(p)];
    for (std::uint32_t id : img->ids()) ASSERT_EQ(bands.area_of(id), area[id]) << id;
  }

  // Matches by the definition: greedy in ascending (gt id, dt id) over the
  // pairs that share a pixel, the value min(mask IoU, band IoU) as the
  // kernel computes it.
  const std::vector<std::uint8_t> gm = bands_by_definition(*gt_view, dist).member;
  const std::vector<std::uint8_t> dm = bands_by_definition(*dt_view, dist).member;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> inter, band;
  std::map<std::uint32_t, std::uint64_t> gt_band, dt_band;
  for (std::size_t p = 0; p < gm.size(); ++p) {
    const std::uint32_t gl = gt_view->label_at(p), dl = d.labels[p];
    const std::uint32_t row = gl == 0 || gt_view->find(gl) == nullptr ? 0 : gl;
    if (gl == 0 || gt_view->find(gl) != nullptr) ++inter[{row, dl}];
    if (gm[p] && dm[p] && (gl == 0 || gt_view->find(gl) != nullptr)) ++band[{row, dl}];
    if (gm[p] && gl != 0 && gt_view->find(gl) != nullptr) ++gt_band[gl];
    if (dm[p] && dl != 0) ++dt_band[dl];
  }
  auto at = [](const auto& m, auto key) {
    auto it = m.find(key);
    return it == m.end() ? std::uint64_t{0} : it->second;
  };
  std::vector<SegmentMatch> want;
  std::set<std::uint32_t> used;
  for (std::uint32_t gi : gt_view->ids()) {
    const SegmentInfo& gsi = *gt_view->find(gi);
    if (gsi.iscrowd || gi == 0) continue;
    for (auto it = inter.lower_bound({gi, 0}); it != inter.end() && it->first.first == gi; ++it) {
      const std::uint32_t di = it->first.second;
      const SegmentInfo* dsi = dt_view->find(di);
      if (dsi == nullptr || used.contains(di) || dsi->category_id != gsi.category_id) continue;
      const std::uint64_t i = it->second, v = at(inter, std::pair{0u, di});
      const std::uint64_t u = gsi.area + dsi->area - i;
      if (u <= v) continue;
      const double iou = static_cast<double>(i) / static_cast<double>(u - v);
      const std::uint64_t bi = at(band, std::pair{gi, di}), bv = at(band, std::pair{0u, di});
      const std::uint64_t bu = at(gt_band, gi) + at(dt_band, di) - bi;
      const double biou = bu > bv ? static_cast<double>(bi) / static_cast<double>(bu - bv) : 0.0;
      const double value = biou < iou ? biou : iou;
      if (value > 0.5) {
        want.push_back(SegmentMatch{gsi.category_id, value, gi, di});
        used.insert(di);
        break;
      }
    }
  }
  auto run = [&](const PanopticImage& gt, const PanopticImage& dt) {
    auto m = match_segments_boundary(1, gt, dt, a, b, 0.5, ratio);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
    return m.ok() ? m->matches : std::vector<SegmentMatch>{};
  };
  EXPECT_EQ(run(*gt_view, *dt_view), want);
  EXPECT_EQ(run(gt_list, dt_list), want);
  EXPECT_EQ(run(*gt_view, dt_list), want);
  EXPECT_EQ(run(gt_list, *dt_view), want);
  EXPECT_GT(want.size(), 0u);
  // And the plain matching is the same through every form.
  auto plain = match_segments(1, *gt_view, *dt_view, nullptr, nullptr, 0.5);
  auto plain_list = match_segments(1, gt_list, dt_list, nullptr, nullptr, 0.5);
  ASSERT_TRUE(plain.ok() && plain_list.ok());
  EXPECT_EQ(plain->matches, plain_list->matches);
  EXPECT_EQ(plain->overlap.table, plain_list->overlap.table);
  for (ParityMode parity : {ParityMode::Strict, ParityMode::Corrected})
    EXPECT_EQ(ordered(image_class_counts(*gt_view, *dt_view, *plain, parity)),
              ordered(image_class_counts(gt_list, dt_list, *plain_list, parity)));
}

INSTANTIATE_TEST_SUITE_P(Forms, BoundaryReads,
                         ::testing::Values(ReadCase{"bytes", 12, 10, 0, false},
                                           ReadCase{"bytes_void_declared", 12, 10, 0, true},
                                           ReadCase{"gt_shorts_first", 255, 9, 0, true},
                                           ReadCase{"dt_shorts_first", 9, 255, 0, false},
                                           ReadCase{"gt_ids_against_bytes", 12, 10, 65535, true},
                                           ReadCase{"bytes_against_dt_ids", 12, 65535, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolmark::panoptic
