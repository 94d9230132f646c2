#include "panoptic/src/image.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>

#include "core/src/base/cancel.hpp"
#include "panoptic/src/id_lookup.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace tolmark::panoptic {
namespace {

// Ids up to this take a flat table (256 KB at most) while coding; larger
// ones the hashed lookup, reached once a run of equal ids.
constexpr std::uint32_t DENSE_CODING_LIMIT = 65535;

// Codes a label map a run of equal ids at a time, fed in pieces of row-major
// pixels. Run starts are found 16 pixels at a time as a bit mask (each id
// against its left neighbour) and taken out of it one by one; a run costs
// one lookup (none when it returns to the id before the last, as speckle
// does), one count and one fill. Pixel by pixel, the coding costs as much
// as reading the map twice.
template <class Code>
class RunCoder {
 public:
  RunCoder(const IdLookup& lookup, Code undeclared, Code* out, std::size_t n, std::uint64_t* pixels)
      : lookup_(lookup), out_(out), n_(n), pixels_(pixels), undeclared_(undeclared) {
    s_.first_undeclared = n;
  }

  // Codes the next `len` pixels, `v` their ids.
  void feed(const std::uint32_t* v, std::size_t len) {
    if (len == 0) return;
    // The state in locals: stores of the codes (bytes) may alias any
    // member, which would be read again after each.
    State s = s_;
    const Sink sink{out_, n_, pixels_};
    const std::size_t base = at_;
    if (v[0] != s.last) run_starts(s, sink, base, v[0]);
    std::size_t i = 1;
#if defined(__SSE2__)
    for (; i + 16 <= len; i += 16) {
      // The map comes from memory once, ahead of the reads: a map is
      // bigger than the caches.
      _mm_prefetch(reinterpret_cast<const char*>(v + i) + 2048, _MM_HINT_T0);
      unsigned same = 0;
      for (unsigned k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 4 * k));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 4 * k - 1));
        same |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y)))) << (4 * k);
      }
      for (unsigned starts = ~same & 0xFFFFu; starts != 0; starts &= starts - 1) {
        const std::size_t q = i + static_cast<std::size_t>(std::countr_zero(starts));
        run_starts(s, sink, base + q, v[q]);
      }
    }
#endif
    for (; i < len; ++i)
      if (v[i] != v[i - 1]) run_starts(s, sink, base + i, v[i]);
    at_ = base + len;
    s_ = s;
  }

  // Closes the last run; the first undeclared pixel (n when none).
  std::size_t finish() {
    close(s_, Sink{out_, n_, pixels_}, n_);
    return s_.first_undeclared;
  }

 private:
  struct State {
    std::size_t start = 0;  // the current run's first pixel
    std::size_t first_undeclared = 0;
    std::uint32_t last = 0, prev_id = 0;
    Code code = 0, prev_code = 0;
  };
  struct Sink {
    Code* out;
    std::size_t n;
    std::uint64_t* pixels;
  };

  static void close(State& s, const Sink& k, std::size_t q) {
    const std::size_t len = q - s.start;
    Code* p = k.out + s.start;
#if defined(__SSE2__)
    // A short run takes one 32-byte store, the part past its end written
    // over by the runs after it.
    if (len <= 32 / sizeof(Code) && s.start + 32 / sizeof(Code) <= k.n) {
      const __m128i c = sizeof(Code) == 1 ? _mm_set1_epi8(static_cast<char>(s.code))
                                          : _mm_set1_epi16(static_cast<short>(s.code));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p) + 1, c);
    } else
#endif
      std::fill_n(p, len, s.code);
    k.pixels[s.code] += len;
    s.start = q;
  }
  void run_starts(State& s, const Sink& k, std::size_t q, std::uint32_t id) const {
    close(s, k, q);
    if (id == s.prev_id) {
      std::swap(s.last, s.prev_id);
      std::swap(s.code, s.prev_code);
      return;
    }
    s.prev_id = s.last;
    s.prev_code = s.code;
    s.last = id;
    if (id == 0) {
      s.code = 0;
      return;
    }
    const std::uint32_t pos = lookup_.find(id);
    s.code = pos == NO_POSITION ? undeclared_ : static_cast<Code>(pos + 1);
    if (pos == NO_POSITION && s.first_undeclared == k.n) s.first_undeclared = q;
  }

  const IdLookup& lookup_;
  Code* out_;
  std::size_t n_;
  std::uint64_t* pixels_;
  Code undeclared_;
  std::size_t at_ = 0;  // pixels fed
  State s_;
};

// Codes `n` pixels into `out`, sized here and never zero-filled; `feed`
// hands the coder the pixels in row-major order.
template <class Code, class Out, class Feed>
std::size_t encode_into(std::size_t n, const IdLookup& lookup, Code undeclared, Out& out, std::uint64_t* pixels,
                        Feed&& feed) {
  out.resize(n);
  RunCoder<Code> coder(lookup, undeclared, out.data(), n, pixels);
  feed(coder);
  return coder.finish();
}

// The codes of `n` pixels; `feed` as above.
template <class Feed>
SegmentCodes::Parts encode_codes(std::size_t n, const std::vector<std::uint32_t>& ids,
                                 const std::shared_ptr<LabelSlab>& slab, Feed&& feed) {
  SegmentCodes::Parts out;
  if (ids.size() > MAX_SHORT_CODED_SEGMENTS) return out;
  const std::uint32_t max_id = ids.empty() ? 0 : ids.back();
  IdLookup lookup;
  lookup.build(ids, max_id, max_id <= DENSE_CODING_LIMIT);
  out.pixels.assign(ids.size() + 2, 0);
  if (ids.size() <= MAX_BYTE_CODED_SEGMENTS) {
    out.width = 1;
    out.bytes = CodeBytes(SlabAllocator<std::uint8_t>(slab));
    out.first_undeclared = encode_into(n, lookup, static_cast<std::uint8_t>(ids.size() + 1), out.bytes,
                                       out.pixels.data(), feed);
  } else {
    out.width = 2;
    out.shorts = CodeShorts(SlabAllocator<std::uint16_t>(slab));
    out.first_undeclared = encode_into(n, lookup, static_cast<std::uint16_t>(ids.size() + 1), out.shorts,
                                       out.pixels.data(), feed);
  }
  return out;
}

// The id of pixel p of `labels`.
std::uint32_t id_at(const LabelView& labels, std::size_t p) {
  std::uint32_t v;
  std::memcpy(&v,
              labels.base + static_cast<std::ptrdiff_t>(p / labels.width) * labels.row_stride +
                  static_cast<std::ptrdiff_t>(p % labels.width) * labels.col_stride,
              4);
  return v;
}

}  // namespace

const std::uint32_t* LabelView::contiguous() const {
  const bool cols = width <= 1 || col_stride == 4;
  const bool rows = height <= 1 || row_stride == std::ptrdiff_t{4} * width;
  if (!cols || !rows || reinterpret_cast<std::uintptr_t>(base) % alignof(std::uint32_t) != 0) return nullptr;
  return reinterpret_cast<const std::uint32_t*>(base);
}

void LabelView::copy_to(LabelIds& out) const {
  const std::size_t n = pixel_count();
  if (n == 0) return;
  if (const std::uint32_t* ids = contiguous()) {
    out.insert(out.end(), ids, ids + n);
    return;
  }
  out.reserve(out.size() + n);
  for (std::size_t p = 0; p < n; ++p) out.push_back(id_at(*this, p));
}

SegmentCodes SegmentCodes::encode(const std::uint32_t* labels, std::size_t n,
                                  const std::vector<std::uint32_t>& ids) {
  return SegmentCodes(encode_codes(n, ids, nullptr, [&](auto& coder) { coder.feed(labels, n); }));
}

SegmentCodes SegmentCodes::encode(const LabelView& labels, const std::vector<std::uint32_t>& ids,
                                  const std::shared_ptr<LabelSlab>& slab) {
  return SegmentCodes(encode_codes(labels.pixel_count(), ids, slab, [&](auto& coder) {
    // In pieces with a checkpoint between them: a 16000 x 16000 map takes
    // about half a second.
    if (const std::uint32_t* flat = labels.contiguous()) {
      constexpr std::size_t kPiece = std::size_t{1} << 20;
      const std::size_t n = labels.pixel_count();
      for (std::size_t at = 0; at < n; at += kPiece) {
        throw_if_cancelled();
        coder.feed(flat + at, std::min(kPiece, n - at));
      }
      return;
    }
    // Strided: a row at a time through a scratch row.
    std::vector<std::uint32_t> row(labels.width);
    for (std::uint32_t r = 0; r < labels.height; ++r) {
      throw_if_cancelled();
      const unsigned char* src = labels.base + static_cast<std::ptrdiff_t>(r) * labels.row_stride;
      for (std::uint32_t c = 0; c < labels.width; ++c)
        std::memcpy(&row[c], src + static_cast<std::ptrdiff_t>(c) * labels.col_stride, 4);
      coder.feed(row.data(), row.size());
    }
  }));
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

StrictCrowds strict_crowds(std::span<const SegmentInfo> segments) {
  StrictCrowds out;
  for (const SegmentInfo& s : segments)
    if (s.iscrowd) out.emplace_back(s.category_id, s.id);
  // By category, list order kept within one; then the last of each run.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (kept > 0 && out[kept - 1].first == out[j].first)
      out[kept - 1].second = out[j].second;
    else
      out[kept++] = out[j];
  }
  out.resize(kept);
  return out;
}

std::optional<std::uint32_t> PanopticImage::strict_crowd(std::int64_t category) const {
  auto it = std::lower_bound(strict_crowds_.begin(), strict_crowds_.end(), category,
                             [](const auto& c, std::int64_t k) { return c.first < k; });
  if (it == strict_crowds_.end() || it->first != category) return std::nullopt;
  return it->second;
}

PanopticImage PanopticImage::assemble(std::uint32_t height, std::uint32_t width,
                                      LabelIds label_map, SegmentMap segments,
                                      std::optional<StrictCrowds> crowds) {
  PanopticImage img;
  img.height_ = height;
  img.width_ = width;
  img.segments_ = std::move(segments);
  img.sort_ids();
  if (crowds) {
    img.strict_crowds_ = std::move(*crowds);
  } else {
    std::vector<SegmentInfo> in_id_order;
    in_id_order.reserve(img.ids_.size());
    for (std::uint32_t id : img.ids_) in_id_order.push_back(img.segments_.at(id));
    img.strict_crowds_ = strict_crowds(in_id_order);
  }
  img.codes_ = SegmentCodes::encode(LabelView::of(label_map.data(), height, width), img.ids_,
                                    label_map.get_allocator().slab());
  img.label_map_ = std::move(label_map);
  return img;
}

void PanopticImage::sort_ids() {
  ids_.clear();
  ids_.reserve(segments_.size());
  for (const auto& [id, s] : segments_) ids_.push_back(id);
  std::sort(ids_.begin(), ids_.end());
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
  StrictCrowds crowds = strict_crowds(segments);
  TOLMARK_ASSIGN_OR_RETURN(SegmentMap map, index_segments(image_id, std::move(segments), side));
  PanopticImage img = assemble(height, width, std::move(label_map), std::move(map), std::move(crowds));
  TOLMARK_RETURN_IF_ERROR(img.check(image_id, LabelView::of(img.label_map_.data(), height, width), side));
  return img;
}

Result<PanopticImage, PanopticError> PanopticImage::from_label_view(std::int64_t image_id, const LabelView& labels,
                                                                    std::vector<SegmentInfo> segments,
                                                                    std::string_view side,
                                                                    const std::shared_ptr<LabelSlab>& slab) {
  StrictCrowds crowds = strict_crowds(segments);
  TOLMARK_ASSIGN_OR_RETURN(SegmentMap map, index_segments(image_id, std::move(segments), side));
  PanopticImage img;
  img.height_ = labels.height;
  img.width_ = labels.width;
  img.segments_ = std::move(map);
  img.sort_ids();
  img.strict_crowds_ = std::move(crowds);
  img.codes_ = SegmentCodes::encode(labels, img.ids_, slab);
  const bool coded = img.codes_.width() != 0;
  // A prediction with an undeclared id fails below, and ground truth keeps
  // its undeclared ids (the codes lump them into one).
  const bool keep_ids = !coded || (!is_prediction_side(side) && img.codes_.first_undeclared() < labels.pixel_count());
  if (keep_ids) {
    img.label_map_ = LabelIds(SlabAllocator<std::uint32_t>(slab));
    labels.copy_to(img.label_map_);
  }
  TOLMARK_RETURN_IF_ERROR(img.check(image_id, labels, side));
  return img;
}

Status<PanopticError> PanopticImage::check(std::int64_t image_id, const LabelView& labels,
                                           std::string_view side) {
  if (!is_prediction_side(side)) return check_ground_truth(image_id);
  if (codes_.width() != 0) {
    // Coding found the first undeclared pixel and counted every id's.
    if (codes_.first_undeclared() < labels.pixel_count())
      return err(PanopticError(PanopticError::UnknownSegmentId{image_id, id_at(labels, codes_.first_undeclared())}));
    for (std::size_t k = 0; k < ids_.size(); ++k)
      if (codes_.pixels(k + 1) == 0)
        return err(PanopticError(PanopticError::DeclaredSegmentMissing{image_id, ids_[k]}));
    return Unit{};
  }
  std::unordered_set<std::uint32_t, IdHash> unseen;
  unseen.reserve(segments_.size());
  for (const auto& [id, s] : segments_) unseen.insert(id);
  // Segments are spatially coherent: most pixels repeat their left
  // neighbour, so one remembered id skips most lookups.
  std::uint32_t last = 0;
  for (std::uint32_t v : label_map_) {
    if (v == 0 || v == last) continue;
    if (!segments_.contains(v))
      return err(PanopticError(PanopticError::UnknownSegmentId{image_id, v}));
    unseen.erase(v);
    last = v;
  }
  if (!unseen.empty()) {
    // Name the smallest missing id so the message is reproducible.
    const std::uint32_t missing = *std::min_element(unseen.begin(), unseen.end());
    return err(PanopticError(PanopticError::DeclaredSegmentMissing{image_id, missing}));
  }
  return Unit{};
}

std::uint32_t PanopticImage::label_at(std::size_t p) const {
  if (holds_ids()) return label_map_[p];
  const std::uint32_t code = codes_.at(p);
  return code == 0 ? 0 : ids_[code - 1];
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

Status<PanopticError> PanopticImage::check_ground_truth(std::int64_t image_id) {
  const std::vector<std::uint64_t> pixels = pixel_counts();
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    const std::uint32_t id = ids_[k];
    const std::uint64_t declared = find(id)->area;
    if (declared < pixels[k])
      return err(PanopticError(PanopticError::InvalidInput{
          "image_id=" + std::to_string(image_id) + ": ground-truth segment id " + std::to_string(id) +
          " declares area " + std::to_string(declared) + " but covers " + std::to_string(pixels[k]) +
          " pixels; a declared area must be at least the segment's pixel count"}));
  }
  // The faults in the prediction side's order: an undeclared id (its first
  // pixel), a declared id without pixels, then an area above the pixels.
  declaration_fault_.reset();
  const std::size_t n = static_cast<std::size_t>(pixel_count());
  std::size_t undeclared = n;
  if (codes_.width() != 0) {
    undeclared = codes_.first_undeclared();
  } else {
    std::uint32_t last = 0;  // most pixels repeat their left neighbour
    for (std::size_t p = 0; p < label_map_.size(); ++p) {
      const std::uint32_t v = label_map_[p];
      if (v == 0 || v == last) continue;
      if (!segments_.contains(v)) {
        undeclared = p;
        break;
      }
      last = v;
    }
  }
  if (undeclared < n) {
    declaration_fault_ = DeclarationFault{DeclarationFault::Kind::UndeclaredId, label_at(undeclared), 0, 0};
    return Unit{};
  }
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    if (pixels[k] != 0) continue;
    declaration_fault_ =
        DeclarationFault{DeclarationFault::Kind::MissingSegment, ids_[k], find(ids_[k])->area, 0};
    return Unit{};
  }
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    const std::uint64_t declared = find(ids_[k])->area;
    if (declared == pixels[k]) continue;
    declaration_fault_ = DeclarationFault{DeclarationFault::Kind::AreaAbovePixels, ids_[k], declared, pixels[k]};
    return Unit{};
  }
  return Unit{};
}

PanopticError declaration_fault_error(std::int64_t image_id, const DeclarationFault& f) {
  switch (f.kind) {
    case DeclarationFault::Kind::UndeclaredId:
      return PanopticError::UnknownSegmentId{image_id, f.segment_id, true};
    case DeclarationFault::Kind::MissingSegment:
      return PanopticError::DeclaredSegmentMissing{image_id, f.segment_id, true};
    case DeclarationFault::Kind::AreaAbovePixels:
      break;
  }
  return PanopticError::InvalidInput{"image_id=" + std::to_string(image_id) + ": ground-truth segment id " +
                                     std::to_string(f.segment_id) + " declares area " +
                                     std::to_string(f.declared_area) + " but covers " + std::to_string(f.pixels) +
                                     " pixels; parity_mode=\"corrected\" takes a declared area only when it is "
                                     "the segment's pixel count"};
}

void DeclarationNotice::add(std::int64_t image_id, const DeclarationFault& fault) {
  if (images == 0 || image_id < first_image) {
    first_image = image_id;
    first = fault;
  }
  ++images;
}

void DeclarationNotice::merge(const DeclarationNotice& later) {
  if (later.images == 0) return;
  const std::uint64_t n = images;
  add(later.first_image, later.first);
  images = n + later.images;
}

std::string DeclarationNotice::text() const {
  if (images == 0) return {};
  const bool one = images == 1;
  return "tolmark: " + std::to_string(images) + " panoptic ground-truth image" +
         (one ? " disagrees with its" : "s disagree with their") +
         " segments_info (the first: " + declaration_fault_error(first_image, first).text() +
         "); parity_mode=\"strict\" reads such a ground truth as panopticapi does (an id no segment declares is "
         "neither a segment nor void, a declared segment without pixels is missed, a declared area is taken as "
         "given, a declared id 0 makes the void pixels that segment), parity_mode=\"corrected\" refuses it";
}

}  // namespace tolmark::panoptic
