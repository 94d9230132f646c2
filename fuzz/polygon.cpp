// Polygon rasterization with any coordinates (huge, tiny, negative, NaN,
// infinite, denormal) at any image height: validation refuses in its fixed
// order, and a drawn mask's runs cover the image exactly; the union of
// several polygons holds each of them.
#include <cmath>
#include <numeric>
#include <vector>

#include "core/src/mask/ops/mod.hpp"
#include "core/src/mask/polygon.hpp"
#include "core/src/mask/rle.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace tolmark::mask;

// A tag byte, then: a small fixed-point value (most tags, so the fuzzer finds
// shapes inside the image), a raw double, or a value far outside it.
double coordinate(tolmark::fuzz::ByteStream& in) {
  const auto tag = in.take<std::uint8_t>();
  if (tag < 200) return in.take<std::int16_t>() / 8.0;
  if (tag < 240) return in.take<double>();
  return in.take<std::int32_t>() * 1024.0;
}

std::uint64_t run_total(const Rle& m) {
  std::uint64_t t = 0;
  for (std::uint32_t r : m.counts()) t += r;
  return t;
}

void check_validation(std::span<const double> xy, const MaskError& e) {
  FUZZ_CHECK(e.kind() == MaskError::Kind::MalformedPolygon || e.kind() == MaskError::Kind::MalformedRleString);
  if (e.kind() != MaskError::Kind::MalformedPolygon) return;
  const PolygonError& pe = std::get<MaskError::MalformedPolygon>(e.detail).error;
  if (xy.size() % 2 != 0) {
    FUZZ_CHECK(pe.kind == PolygonErrorKind::OddLength && pe.value == xy.size());
  } else if (xy.size() < 6) {
    FUZZ_CHECK(pe.kind == PolygonErrorKind::TooFewVertices && pe.value == xy.size() / 2);
  } else {
    FUZZ_CHECK(pe.kind == PolygonErrorKind::NonFiniteCoordinate);
    FUZZ_CHECK(pe.value < xy.size() && !std::isfinite(xy[pe.value]));
    for (std::size_t i = 0; i < pe.value; ++i) FUZZ_CHECK(std::isfinite(xy[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolmark::fuzz::ByteStream in(data, size);
  const auto flags = in.take<std::uint8_t>();
  std::uint32_t h = in.take<std::uint32_t>();
  std::uint32_t w = in.take<std::uint16_t>();
  // Mostly small images; now and then one up to 2^32 - 1 rows high and
  // 65535 columns wide (slow under the sanitizers, so rarely).
  if ((flags & 0x81) != 0x81) {
    h %= 301;
    w %= 301;
  }
  const std::size_t n_polys = 1 + ((flags >> 1) & 63) % 3;
  std::vector<std::vector<double>> polys(n_polys);
  for (std::size_t p = 0; p < n_polys; ++p) {
    const std::size_t n = in.take<std::uint8_t>() % 64;
    for (std::size_t i = 0; i < n && in.remaining() > 0; ++i) polys[p].push_back(coordinate(in));
  }

  std::vector<std::uint64_t> areas;
  for (const auto& xy : polys) {
    auto m = rasterize_polygon(xy, h, w);
    if (!m.ok()) {
      check_validation(xy, m.error());
      continue;
    }
    FUZZ_CHECK(m->h() == h && m->w() == w);
    if (m->pixels() == 0) {
      FUZZ_CHECK(m->counts().empty());
    } else {
      FUZZ_CHECK(run_total(*m) == m->pixels());
    }
    areas.push_back(mask_extent(*m).area);
  }
  auto u = Rle::from_polygons(polys, h, w);
  if (!u.ok()) {
    FUZZ_CHECK(areas.size() < polys.size() || u.error().kind() == MaskError::Kind::MalformedRleString);
    return 0;
  }
  FUZZ_CHECK(areas.size() == polys.size());
  if (u->pixels() != 0) FUZZ_CHECK(run_total(*u) == u->pixels());
  const std::uint64_t total = mask_extent(*u).area;
  for (std::uint64_t a : areas) FUZZ_CHECK(a <= total);
  FUZZ_CHECK(total <= std::accumulate(areas.begin(), areas.end(), std::uint64_t{0}));
  return 0;
}
