#include "panoptic/src/boundary.hpp"

#include <algorithm>

#include "core/src/base/cancel.hpp"

namespace tolmark::panoptic {

std::uint64_t BoundaryBands::area_of(std::uint32_t id) const {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return 0;
  return areas[static_cast<std::size_t>(it - ids.begin())];
}

std::uint32_t band_distance(double dilation_ratio, std::uint32_t height, std::uint32_t width) {
  return mask::dilation_radius(dilation_ratio, height, width);
}

namespace {

// Pixels passed between checkpoints: a few milliseconds of any pass.
constexpr std::uint64_t kPixelsPerCheck = std::uint64_t{1} << 21;

// The bands of `image` from its pixels `labels` (ids or codes): `pos` gives
// a label's position among the declared ids (NO_POSITION for none), `label`
// the label of the k-th declared id, and label 0 is void.
template <class T, class Pos, class Label>
BoundaryBands bands_of(const PanopticImage& image, const T* labels, std::uint32_t d, BandScratch& scratch,
                       Pos&& pos, Label&& label) {
  const std::uint32_t H = image.height(), W = image.width();
  const std::size_t n_px = image.pixel_count();
  BoundaryBands out;
  out.ids = image.ids();
  const std::size_t n = out.ids.size();
  out.areas.assign(n, 0);
  resize_in_pieces(out.member, n_px, kPixelsPerCheck);
  // Every pass over pixels counts them down to a checkpoint: the band of one
  // segment of a 16000 x 16000 image takes seconds.
  CheckpointCountdown countdown(kPixelsPerCheck);
  for (std::size_t lo = 0; lo < n_px; lo += kPixelsPerCheck) {
    const std::size_t hi = std::min(n_px, lo + kPixelsPerCheck);
    countdown.spend(hi - lo);
    for (std::size_t p = lo; p < hi; ++p) out.member[p] = labels[p] == 0 ? 1 : 0;
  }
  if (n == 0) return out;

  scratch.counts.assign(n, 0);
  scratch.boxes.assign(n, BandScratch::Box{0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0});
  {
    const T* row = labels;
    for (std::uint32_t r = 0; r < H; ++r, row += W) {
      countdown.spend(W);
      for (std::uint32_t c = 0; c < W; ++c) {
        const std::uint32_t k = pos(row[c]);
        if (k == NO_POSITION) continue;
        BandScratch::Box& b = scratch.boxes[k];
        ++scratch.counts[k];
        b.r0 = std::min(b.r0, r);
        b.r1 = std::max(b.r1, r);
        b.c0 = std::min(b.c0, c);
        b.c1 = std::max(b.c1, c);
      }
    }
  }

  mask::ErodeScratch& es = scratch.erode;
  for (std::size_t k = 0; k < n; ++k) {
    if (scratch.counts[k] == 0) continue;
    // Each segment costs a pass over its box: fragments scattered over a
    // big image make every box the whole image.
    throw_if_cancelled();
    const std::uint32_t s = label(k);
    const BandScratch::Box& b = scratch.boxes[k];
    const std::uint32_t rows = b.r1 - b.r0 + 1, cols = b.c1 - b.c0 + 1;
    // The erosion works on a column-major window of the segment's box. The
    // pointers live in locals: the byte stores may alias any field, which
    // would be read again after each.
    resize_in_pieces(es.window, std::size_t{rows} * cols, kPixelsPerCheck);
    std::uint8_t* window = es.window.data();
    const T* box = labels + std::size_t{b.r0} * W + b.c0;
    for (std::uint32_t c = 0; c < cols; ++c) {
      countdown.spend(rows);
      for (std::uint32_t r = 0; r < rows; ++r)
        window[std::size_t{c} * rows + r] = box[std::size_t{r} * W + c] == s ? 1 : 0;
    }
    mask::erode(es, cols, rows, d);
    const std::uint8_t* kept = es.window.data();
    const std::uint8_t* eroded = es.eroded.data();
    std::uint8_t* member = out.member.data() + std::size_t{b.r0} * W + b.c0;
    std::uint64_t count = 0;
    for (std::uint32_t c = 0; c < cols; ++c) {
      countdown.spend(rows);
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::size_t w = std::size_t{c} * rows + r;
        const std::uint8_t band = kept[w] & static_cast<std::uint8_t>(eroded[w] == 0);
        member[std::size_t{r} * W + c] |= band;
        count += band;
      }
    }
    out.areas[k] = count;
  }
  return out;
}

}  // namespace

BoundaryBands boundary_bands(const PanopticImage& image, std::uint32_t d, BandScratch& scratch) {
  const std::vector<std::uint32_t>& ids = image.ids();
  const std::size_t n = ids.size();
  const SegmentCodes& codes = image.codes();
  if (codes.width() != 0) {
    // Code k + 1 is the k-th declared id; a declared id 0 codes as void, so
    // void pixels are that segment's, as its id says.
    const bool void_declared = n != 0 && ids[0] == 0;
    std::vector<std::uint32_t>& of_code = scratch.code_positions;
    of_code.assign(n + 2, NO_POSITION);
    if (void_declared) of_code[0] = 0;
    for (std::size_t k = void_declared ? 1 : 0; k < n; ++k) of_code[k + 1] = static_cast<std::uint32_t>(k);
    auto pos = [&](std::uint32_t c) { return of_code[c]; };
    auto label = [&](std::size_t k) { return ids[k] == 0 ? 0u : static_cast<std::uint32_t>(k + 1); };
    if (codes.width() == 1) return bands_of(image, codes.bytes(), d, scratch, pos, label);
    return bands_of(image, codes.shorts(), d, scratch, pos, label);
  }
  const std::uint32_t max_id = n == 0 ? 0 : ids.back();
  scratch.positions.build(ids, max_id, max_id <= DENSE_ID_LIMIT);
  CachedLookup pos(scratch.positions);
  return bands_of(image, image.label_map().data(), d, scratch, pos,
                  [&](std::size_t k) { return ids[k]; });
}

Result<SegmentMatching, PanopticError> match_segments_boundary(
    std::int64_t image_id, const PanopticImage& gt, const PanopticImage& dt, BandScratch& gt_scratch,
    BandScratch& dt_scratch, double threshold, double dilation_ratio) {
  if (gt.height() != dt.height() || gt.width() != dt.width())
    return err(PanopticError(PanopticError::ShapeMismatch{image_id, gt.height(), gt.width(),
                                                          dt.height(), dt.width()}));
  TOLMARK_RETURN_IF_ERROR(overlap_cells(image_id, gt.ids().size(), dt.ids().size()));
  const std::uint32_t d = band_distance(dilation_ratio, gt.height(), gt.width());
  const BoundaryBands gt_bands = boundary_bands(gt, d, gt_scratch);
  const BoundaryBands dt_bands = boundary_bands(dt, d, dt_scratch);
  return match_segments(image_id, gt, dt, &gt_bands, &dt_bands, threshold);
}

}  // namespace tolmark::panoptic
