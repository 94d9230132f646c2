// COCO compressed counts strings and the run-length operations over what
// they decode to: the decoder refuses with MalformedRleString or gives runs
// that every reader keeps inside the image, whatever their total; on small
// images the readers agree with a dense raster of the same mask.
#include <algorithm>
#include <vector>

#include "core/src/mask/ops/erode.hpp"
#include "core/src/mask/ops/mod.hpp"
#include "core/src/mask/polygon.hpp"
#include "core/src/mask/rle.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace tolmark::mask;

constexpr std::uint64_t kRasterPixels = std::uint64_t{1} << 18;

std::uint64_t ones(const std::vector<std::uint8_t>& r) {
  return static_cast<std::uint64_t>(std::count(r.begin(), r.end(), std::uint8_t{1}));
}

// The checks of one decoded mask; its dense raster when the image is small.
void check_mask(const Rle& m, double ratio, std::vector<std::uint8_t>* raster) {
  IntervalArena arena;
  const ExtentArea ea = push_foreground_with_extent(arena, m);
  const ExtentArea alone = mask_extent(m);
  FUZZ_CHECK(alone.extent == ea.extent && alone.area == ea.area);
  FUZZ_CHECK(std::uint64_t{ea.extent.x0} + ea.extent.cols <= m.w());
  FUZZ_CHECK(std::uint64_t{ea.extent.y0} + ea.extent.rows <= m.h());
  FUZZ_CHECK(ea.area <= m.pixels() && ea.area <= m.area());
  std::uint64_t listed = 0;
  const auto pairs = arena.last();
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    FUZZ_CHECK(pairs[i] < pairs[i + 1] && pairs[i + 1] <= m.pixels());
    if (i >= 2) FUZZ_CHECK(pairs[i] >= pairs[i - 1]);
    listed += pairs[i + 1] - pairs[i];
  }
  FUZZ_CHECK(listed == ea.area);
  FUZZ_CHECK(intersection_len(pairs, pairs) == ea.area);
  if (raster == nullptr) return;
  m.to_raster(*raster, RasterWindow{0, 0, m.w(), m.h()});
  FUZZ_CHECK(raster->size() == m.pixels());
  FUZZ_CHECK(ones(*raster) == ea.area);
  auto again = Rle::from_raster(*raster, m.h(), m.w());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->area() == ea.area);
  ErodeScratch scratch;
  IntervalArena band;
  FUZZ_CHECK(boundary_band(m, scratch, band, ratio) <= ea.area);
  FUZZ_CHECK(band.size() == 1);
  // A window that may reach past the image.
  std::vector<std::uint8_t> part;
  const RasterWindow win{m.w() / 3, m.h() / 2, std::min(m.w(), 512u) / 2 + 3, std::min(m.h(), 512u) / 3 + 2};
  m.to_raster(part, win);
  FUZZ_CHECK(part.size() == std::uint64_t{win.cols} * win.rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolmark::fuzz::ByteStream in(data, size);
  const auto flags = in.take<std::uint8_t>();
  auto h = in.take<std::uint32_t>();
  auto w = in.take<std::uint32_t>();
  // Mostly images small enough to draw; now and then any size at all.
  if ((flags & 1) == 0) {
    h %= 97;
    w %= 97;
  }
  const double ratio = in.take<std::uint8_t>() / 64.0;
  const std::string_view a = in.take_until('\n');
  const std::string_view b = in.rest();

  Rle masks[2];
  std::vector<std::uint8_t> rasters[2];
  const bool small = std::uint64_t{h} * w <= kRasterPixels;
  int decoded = 0;
  for (const std::string_view text : {a, b}) {
    auto runs = decode_coco_rle_string(text);
    auto m = Rle::from_coco_string(text, h, w);
    FUZZ_CHECK(runs.ok() == m.ok());
    // The check that sums its runs in its own pass: the decoder's verdict
    // and the decoded runs' total.
    static RunArray check_room;
    auto total = check_coco_rle_string_total(text, check_room);
    FUZZ_CHECK(total.ok() == runs.ok());
    if (total.ok()) FUZZ_CHECK(*total == run_total(*runs));
    if (!m.ok()) {
      FUZZ_CHECK(m.error().kind() == MaskError::Kind::MalformedRleString);
      FUZZ_CHECK(!m.error().text().empty());
      return 0;
    }
    FUZZ_CHECK(std::equal(runs->begin(), runs->end(), m->counts().begin(), m->counts().end()));
    check_mask(*m, ratio, small ? &rasters[decoded] : nullptr);
    masks[decoded++] = std::move(m).value();
  }

  auto merged = Rle::merge(masks);
  auto pair = rle_merge_pair(masks[0].counts(), masks[1].counts());
  if (!pair.ok()) FUZZ_CHECK(pair.error().kind() == MaskError::Kind::MalformedRleString);
  if (h == 0 || w == 0) {
    FUZZ_CHECK(merged.ok() && merged->counts().data() == masks[0].counts().data());
  } else {
    FUZZ_CHECK(merged.ok() == pair.ok());
    if (!pair.ok()) return 0;
    FUZZ_CHECK(std::equal(pair->begin(), pair->end(), merged->counts().begin(), merged->counts().end()));
  }
  const ExtentArea u = mask_extent(*merged);
  const ExtentArea e0 = mask_extent(masks[0]), e1 = mask_extent(masks[1]);
  FUZZ_CHECK(u.area >= std::max(e0.area, e1.area) && u.area <= e0.area + e1.area);
  IntervalArena arena;
  push_foreground_intervals(arena, masks[0]);
  push_foreground_intervals(arena, masks[1]);
  const std::uint64_t both = intersection_len(arena.list(0), arena.list(1));
  FUZZ_CHECK(both == e0.area + e1.area - u.area);
  if (small) {
    std::uint64_t either = 0;
    for (std::size_t i = 0; i < rasters[0].size(); ++i) either += (rasters[0][i] | rasters[1][i]);
    FUZZ_CHECK(either == u.area);
  }
  // Masks of two sizes never merge.
  const Rle other = Rle::from_counts(h + 1, w, RunArray(masks[1].counts().begin(), masks[1].counts().end()));
  const Rle mixed[2] = {masks[0], other};
  auto refused = Rle::merge(mixed);
  FUZZ_CHECK(!refused.ok() && refused.error().kind() == MaskError::Kind::DimensionMismatch);
  return 0;
}
