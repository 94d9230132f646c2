#include "panoptic/src/image.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "panoptic/src/id_lookup.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolmark::panoptic {
namespace {

// Ids up to this take a flat table (256 KB at most) while coding; larger
// ones the hashed lookup, reached once a run of equal ids.
constexpr std::uint32_t DENSE_CODING_LIMIT = 65535;

// Whether the 16 ids from `p` all equal `v`.
inline bool sixteen_equal(const std::uint32_t* p, std::uint32_t v) {
#if defined(__SSE2__)
  const __m128i vv = _mm_set1_epi32(static_cast<int>(v));
  auto eq = [&](int k) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * k)), vv);
  };
  const __m128i all = _mm_and_si128(_mm_and_si128(eq(0), eq(1)), _mm_and_si128(eq(2), eq(3)));
  return _mm_movemask_epi8(all) == 0xFFFF;
#else
  for (int k = 0; k < 16; ++k)
    if (p[k] != v) return false;
  return true;
#endif
}

// Codes pixel by pixel, remembering the last id's code; 16 pixels that all
// repeat it (most of a map: a row crosses a few segment edges) take one
// comparison and one fill. Counts each code's pixels a run at a time and
// notes the first undeclared pixel (`n` when there is none).
template <class Code>
void encode_runs(const std::uint32_t* labels, std::size_t n, const IdLookup& lookup,
                 Code undeclared, Code* out, std::uint64_t* pixels, std::size_t& first_undeclared) {
  std::uint32_t last = 0;
  Code code = 0;
  std::uint64_t run = 0;
  first_undeclared = n;
  auto step = [&](std::size_t p) {
    const std::uint32_t v = labels[p];
    if (v != last) {
      pixels[code] += run;
      run = 0;
      last = v;
      const std::uint32_t pos = v == 0 ? NO_POSITION : lookup.find(v);
      code = v == 0 ? Code{0} : pos == NO_POSITION ? undeclared : static_cast<Code>(pos + 1);
      if (code == undeclared && first_undeclared == n) first_undeclared = p;
    }
    out[p] = code;
    ++run;
  };
  std::size_t p = 0;
  for (; p + 16 <= n; p += 16) {
    if (sixteen_equal(labels + p, last)) {
      std::fill_n(out + p, 16, code);
      run += 16;
      continue;
    }
    for (std::size_t q = p; q < p + 16; ++q) step(q);
  }
  for (; p < n; ++p) step(p);
  pixels[code] += run;
}

}  // namespace

SegmentCodes SegmentCodes::encode(const std::uint32_t* labels, std::size_t n,
                                  const std::vector<std::uint32_t>& ids) {
  SegmentCodes out;
  if (ids.size() > MAX_SHORT_CODED_SEGMENTS) return out;
  const std::uint32_t max_id = ids.empty() ? 0 : ids.back();
  IdLookup lookup;
  lookup.build(ids, max_id, max_id <= DENSE_CODING_LIMIT);
  out.pixels_.assign(ids.size() + 2, 0);
  if (ids.size() <= MAX_BYTE_CODED_SEGMENTS) {
    out.width_ = 1;
    out.bytes_.resize(n);
    encode_runs(labels, n, lookup, static_cast<std::uint8_t>(ids.size() + 1), out.bytes_.data(),
                out.pixels_.data(), out.first_undeclared_);
  } else {
    out.width_ = 2;
    out.shorts_.resize(n);
    encode_runs(labels, n, lookup, static_cast<std::uint16_t>(ids.size() + 1), out.shorts_.data(),
                out.pixels_.data(), out.first_undeclared_);
  }
  return out;
}

Result<SegmentMap, PanopticError> index_segments(std::int64_t image_id,
                                                 std::vector<SegmentInfo> segments,
                                                 std::string_view side) {
  SegmentMap map;
  map.reserve(segments.size());
  for (const SegmentInfo& s : segments)
    if (!map.emplace(s.id, s).second)
      return err(PanopticError(
          PanopticError::DuplicateSegmentId{std::string(side), image_id, s.id}));
  return map;
}

PanopticImage PanopticImage::assemble(std::uint32_t height, std::uint32_t width,
                                      LabelIds label_map, SegmentMap segments) {
  PanopticImage img;
  img.height_ = height;
  img.width_ = width;
  img.label_map_ = std::move(label_map);
  img.segments_ = std::move(segments);
  img.ids_.reserve(img.segments_.size());
  for (const auto& [id, s] : img.segments_) img.ids_.push_back(id);
  std::sort(img.ids_.begin(), img.ids_.end());
  img.codes_ = SegmentCodes::encode(img.label_map_.data(), img.label_map_.size(), img.ids_);
  return img;
}

Result<PanopticImage, PanopticError> PanopticImage::from_label_map(
    std::int64_t image_id, std::uint32_t height, std::uint32_t width,
    const std::vector<std::uint32_t>& label_map, std::vector<SegmentInfo> segments,
    std::string_view side) {
  return from_label_ids(image_id, height, width, LabelIds(label_map.begin(), label_map.end()), std::move(segments),
                        side);
}

Result<PanopticImage, PanopticError> PanopticImage::from_label_ids(
    std::int64_t image_id, std::uint32_t height, std::uint32_t width,
    LabelIds label_map, std::vector<SegmentInfo> segments,
    std::string_view side) {
  const std::uint64_t expected = std::uint64_t{height} * width;
  if (label_map.size() != expected)
    return err(PanopticError(PanopticError::InvalidInput{
        "image_id=" + std::to_string(image_id) + ": label_map.len()=" +
        std::to_string(label_map.size()) + " but height*width=" + std::to_string(expected)}));
  TOLMARK_ASSIGN_OR_RETURN(SegmentMap map, index_segments(image_id, std::move(segments), side));
  PanopticImage img = assemble(height, width, std::move(label_map), std::move(map));
  if (!is_prediction_side(side)) {
    TOLMARK_RETURN_IF_ERROR(check_declared_areas(image_id, img));
    return img;
  }
  const SegmentCodes& codes = img.codes_;
  if (codes.width() != 0) {
    // Coding found the first undeclared pixel and counted every id's.
    if (codes.first_undeclared() < img.label_map_.size())
      return err(PanopticError(
          PanopticError::UnknownSegmentId{image_id, img.label_map_[codes.first_undeclared()]}));
    for (std::size_t k = 0; k < img.ids_.size(); ++k)
      if (codes.pixels(k + 1) == 0)
        return err(PanopticError(PanopticError::DeclaredSegmentMissing{image_id, img.ids_[k]}));
    return img;
  }
  std::unordered_set<std::uint32_t, IdHash> unseen;
  unseen.reserve(img.segments_.size());
  for (const auto& [id, s] : img.segments_) unseen.insert(id);
  // Segments are spatially coherent: most pixels repeat their left
  // neighbour, so one remembered id skips most lookups.
  std::uint32_t last = 0;
  for (std::uint32_t v : img.label_map_) {
    if (v == 0 || v == last) continue;
    if (!img.segments_.contains(v))
      return err(PanopticError(PanopticError::UnknownSegmentId{image_id, v}));
    unseen.erase(v);
    last = v;
  }
  if (!unseen.empty()) {
    // Name the smallest missing id so the message is reproducible.
    const std::uint32_t missing = *std::min_element(unseen.begin(), unseen.end());
    return err(PanopticError(PanopticError::DeclaredSegmentMissing{image_id, missing}));
  }
  return img;
}

std::vector<std::uint64_t> PanopticImage::pixel_counts() const {
  std::vector<std::uint64_t> out(ids_.size(), 0);
  if (codes_.width() != 0) {
    // Counted while coding: a declared id 0 has none, like void.
    for (std::size_t k = 0; k < ids_.size(); ++k) out[k] = codes_.pixels(k + 1);
    return out;
  }
  // Too many segments to code (more than 65534): ids are looked up, once a
  // run of equal ids.
  IdLookup lookup;
  const std::uint32_t max_id = ids_.empty() ? 0 : ids_.back();
  lookup.build(ids_, max_id, max_id <= DENSE_ID_LIMIT);
  CachedLookup position(lookup);
  for (std::uint32_t v : label_map_) {
    if (v == 0) continue;
    const std::uint32_t pos = position(v);
    if (pos != NO_POSITION) ++out[pos];
  }
  return out;
}

void recompute_segment_areas(PanopticImage& image) {
  const std::vector<std::uint64_t> pixels = image.pixel_counts();
  for (std::size_t k = 0; k < image.ids_.size(); ++k) image.segments_.at(image.ids_[k]).area = pixels[k];
}

Status<PanopticError> check_declared_areas(std::int64_t image_id, const PanopticImage& image) {
  const std::vector<std::uint64_t> pixels = image.pixel_counts();
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    const std::uint32_t id = image.ids()[k];
    const std::uint64_t declared = image.find(id)->area;
    if (declared < pixels[k])
      return err(PanopticError(PanopticError::InvalidInput{
          "image_id=" + std::to_string(image_id) + ": ground-truth segment id " + std::to_string(id) +
          " declares area " + std::to_string(declared) + " but covers " + std::to_string(pixels[k]) +
          " pixels; a declared area must be at least the segment's pixel count"}));
  }
  return Unit{};
}

}  // namespace tolmark::panoptic
