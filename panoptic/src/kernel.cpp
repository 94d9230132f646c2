#include "panoptic/src/kernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/base/checked.hpp"
#include "panoptic/src/boundary.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolmark::panoptic {
namespace {

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Calls f(first, count) over [0, n) in pieces of a millisecond or so of
// counting, looking for a stop between them: one image of 16000 x 16000
// takes a second.
template <class F>
void in_pieces(std::size_t n, F&& f) {
  constexpr std::size_t kPixelsPerCheck = std::size_t{1} << 20;
  for (std::size_t lo = 0; lo < n; lo += kPixelsPerCheck) {
    if (lo != 0) throw_if_cancelled();
    f(lo, std::min(kPixelsPerCheck, n - lo));
  }
}

// Counts the pixel pairs (gt label, dt label) into `table`, the labels
// ids or codes as the images hold them. With membership masks only pixels
// that are members on both sides count (the band table).
template <bool Masked, class G, class D, class Row, class Col>
void fill_table(const G* gt, const D* dt, std::size_t n, const std::uint8_t* gt_member,
                const std::uint8_t* dt_member, Row&& row, Col&& col, std::uint64_t* table, std::size_t n_dt) {
  for (std::size_t p = 0; p < n; ++p) {
    if constexpr (Masked) {
      if ((gt_member[p] & dt_member[p]) == 0) continue;
    }
    const std::uint32_t c = col(dt[p]);
    if (c == NO_POSITION) continue;
    const std::uint32_t r = row(gt[p]);
    if (r == NO_POSITION) continue;
    ++table[std::size_t{r} * n_dt + c];
  }
}

// How far the run of (g, d) starting before `p` goes: the first q >= p
// with (gt[q], dt[q]) != (g, d), or n. Four pixels a step while both maps
// (of ids) stay on the pair.
template <class G, class D>
inline std::size_t run_end(const G* gt, const D* dt, std::size_t p, std::size_t n, G g, D d) {
#if defined(__SSE2__)
  if constexpr (sizeof(G) == 4 && sizeof(D) == 4) {
    const __m128i vg = _mm_set1_epi32(static_cast<int>(g));
    const __m128i vd = _mm_set1_epi32(static_cast<int>(d));
    while (p + 4 <= n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gt + p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dt + p));
      const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(a, vg), _mm_cmpeq_epi32(b, vd));
      const int mask = _mm_movemask_ps(_mm_castsi128_ps(same));
      if (mask != 0xF) return p + static_cast<std::size_t>(std::countr_one(static_cast<unsigned>(mask)));
      p += 4;
    }
  }
#endif
  while (p < n && gt[p] == g && dt[p] == d) ++p;
  return p;
}

// fill_table without membership masks, a run of one pair at a time: label
// maps hold long runs (a row crosses a few segment edges), so a run costs
// one lookup of each id and one addition however long it is. Pixel by
// pixel, successive increments of one cell wait on each other.
template <class G, class D, class Row, class Col>
void fill_table_runs(const G* gt, const D* dt, std::size_t n, Row&& row, Col&& col, std::uint64_t* table,
                     std::size_t n_dt) {
  std::size_t p = 0;
  while (p < n) {
    const G g = gt[p];
    const D d = dt[p];
    const std::size_t q = run_end(gt, dt, p + 1, n, g, d);
    const std::uint32_t c = col(d);
    const std::uint32_t r = c == NO_POSITION ? NO_POSITION : row(g);
    if (r != NO_POSITION) table[std::size_t{r} * n_dt + c] += q - p;
    p = q;
  }
}

#if defined(__SSE2__)
// Bit i of the result: pixel p + i continues the run of pixel p + i - 1 on
// both maps, for 16 pixels (p >= 1).
template <class Code>
inline unsigned same_as_previous16(const Code* gt, const Code* dt, std::size_t p) {
  auto load = [](const Code* m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m)); };
  if constexpr (sizeof(Code) == 1) {
    const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(load(gt + p), load(gt + p - 1)),
                                       _mm_cmpeq_epi8(load(dt + p), load(dt + p - 1)));
    return static_cast<unsigned>(_mm_movemask_epi8(same));
  } else {
    auto half = [&](std::size_t q) {
      return _mm_and_si128(_mm_cmpeq_epi16(load(gt + q), load(gt + q - 1)),
                           _mm_cmpeq_epi16(load(dt + q), load(dt + q - 1)));
    };
    // All-ones and zero lanes narrow to all-ones and zero bytes.
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(half(p), half(p + 8))));
  }
}
#endif

// Adds every run of equal (gt code, dt code) pixels into cell[g] + col[d]
// of `table`. Run starts are found 64 pixels at a time as a bit mask and
// taken out of it one by one, so a run costs a few instructions and no
// mispredicted loop exit of its own: with a run every 23 pixels (segment
// edges and speckle), the exits of a scan run by run cost more than
// reading the maps.
template <class G, class D>
void fill_table_code_runs(const G* gt, const D* dt, std::size_t n, const std::size_t* cell,
                          const std::size_t* col, std::uint64_t* table) {
  if (n == 0) return;
  std::size_t start = 0;
  std::size_t at = cell[gt[0]] + col[dt[0]];
  auto run_starts_at = [&](std::size_t q) {
    table[at] += q - start;
    start = q;
    at = cell[gt[q]] + col[dt[q]];
  };
  std::size_t p = 1;
#if defined(__SSE2__)
  if constexpr (sizeof(G) == sizeof(D)) {
    for (; p + 64 <= n; p += 64) {
      std::uint64_t same = 0;
      for (unsigned k = 0; k < 4; ++k)
        same |= std::uint64_t{same_as_previous16(gt, dt, p + 16 * k)} << (16 * k);
      for (std::uint64_t starts = ~same; starts != 0; starts &= starts - 1)
        run_starts_at(p + static_cast<std::size_t>(std::countr_zero(starts)));
    }
  }
#endif
  for (; p < n; ++p)
    if (gt[p] != gt[p - 1] || dt[p] != dt[p - 1]) run_starts_at(p);
  table[at] += n - start;
}

// Calls f with the image's code array, or returns false when it has none.
template <class F>
bool with_codes(const SegmentCodes& codes, F&& f) {
  if (codes.width() == 1) return f(codes.bytes()), true;
  if (codes.width() == 2) return f(codes.shorts()), true;
  return false;
}

// The intersection table from the two images' codes; false (nothing
// counted) when either has none. The table is filled with one spare row and
// column, where pixels without a row or column land, and then closed up:
// a ground-truth code is void (row n_gt), a declared id (its position) or
// an undeclared id (the spare row); a predicted code is a declared id (its
// column), an undeclared id (the spare column) or void, which has a column
// only when the prediction declares id 0 (the id lookups' rule).
bool fill_overlap_codes(const PanopticImage& gt, const PanopticImage& dt, SegmentOverlap& ov) {
  if (gt.codes().width() == 0 || dt.codes().width() == 0) return false;
  const std::size_t n_gt = ov.n_gt, n_dt = ov.n_dt, stride = n_dt + 1;
  std::vector<std::size_t> cell(n_gt + 2), col(n_dt + 2);
  cell[0] = n_gt * stride;
  for (std::size_t k = 0; k < n_gt; ++k) cell[k + 1] = k * stride;
  cell[n_gt + 1] = (n_gt + 1) * stride;
  col[0] = !ov.dt_ids.empty() && ov.dt_ids[0] == 0 ? 0 : n_dt;
  for (std::size_t k = 0; k < n_dt; ++k) col[k + 1] = k;
  col[n_dt + 1] = n_dt;
  std::vector<std::uint64_t>& table = ov.table;
  table.assign((n_gt + 2) * stride, 0);
  const std::size_t n = gt.pixel_count();
  with_codes(gt.codes(), [&](const auto* g) {
    with_codes(dt.codes(), [&](const auto* d) {
      in_pieces(n, [&](std::size_t lo, std::size_t len) {
        fill_table_code_runs(g + lo, d + lo, len, cell.data(), col.data(), table.data());
      });
    });
  });
  // Row r moves from r * stride to r * n_dt: never past a row not yet moved.
  for (std::size_t r = 1; r <= n_gt; ++r)
    std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(r * stride), n_dt,
                table.begin() + static_cast<std::ptrdiff_t>(r * n_dt));
  table.resize((n_gt + 1) * n_dt);
  return true;
}

// Calls f(labels, position) with one side's pixels, codes when the image
// has them and ids otherwise, and the row (ground truth) or column
// (prediction) of a pixel's label: `lookup` is that side's id lookup
// (gt_rows or dt_cols), whose rules a code follows through it (a code
// k + 1 is the k-th declared id, 0 is id 0, an undeclared code has none).
template <class F>
void with_positions(const PanopticImage& img, const IdLookup& lookup, std::vector<std::uint32_t>& of_code, F&& f) {
  const SegmentCodes& codes = img.codes();
  if (codes.width() != 0) {
    const std::size_t n = img.ids().size();
    of_code.assign(n + 2, NO_POSITION);
    of_code[0] = lookup.find(0);
    for (std::size_t k = 0; k < n; ++k) of_code[k + 1] = lookup.find(img.ids()[k]);
    // A declared id 0 codes as void: code 1 never occurs, and id 0 keeps
    // the lookup's answer through code 0.
    auto position = [&](std::uint32_t c) { return of_code[c]; };
    with_codes(codes, [&](const auto* labels) { f(labels, position); });
  } else if (lookup.dense()) {
    f(img.label_map().data(), [&](std::uint32_t id) { return lookup.find(id); });
  } else {
    CachedLookup position(lookup);
    f(img.label_map().data(), position);
  }
}

// The intersection table (or with membership masks the band table) by
// pixel: any mix of codes and ids, for what fill_overlap_codes leaves.
template <bool Masked>
void fill_overlap(const PanopticImage& gt, const PanopticImage& dt, const std::uint8_t* gt_member,
                  const std::uint8_t* dt_member, const SegmentOverlap& ov,
                  std::vector<std::uint64_t>& table) {
  const std::size_t n = gt.pixel_count();
  std::vector<std::uint32_t> gt_of_code, dt_of_code;
  with_positions(gt, ov.gt_rows, gt_of_code, [&](const auto* g, auto&& row) {
    with_positions(dt, ov.dt_cols, dt_of_code, [&](const auto* d, auto&& col) {
      in_pieces(n, [&](std::size_t lo, std::size_t len) {
        if constexpr (Masked)
          fill_table<true>(g + lo, d + lo, len, gt_member + lo, dt_member + lo, row, col, table.data(), ov.n_dt);
        else
          fill_table_runs(g + lo, d + lo, len, row, col, table.data(), ov.n_dt);
      });
    });
  });
}

}  // namespace

Result<std::uint64_t, PanopticError> overlap_cells(std::int64_t image_id, std::uint64_t n_gt,
                                                   std::uint64_t n_dt) {
  const auto rows = checked_add<std::uint64_t>(n_gt, 1);
  const auto cells = rows ? checked_mul<std::uint64_t>(*rows, n_dt) : std::nullopt;
  if (!cells || *cells > MAX_OVERLAP_CELLS)
    return err(PanopticError(PanopticError::InvalidInput{
        "image_id=" + std::to_string(image_id) + ": " + std::to_string(n_gt) +
        " ground-truth and " + std::to_string(n_dt) +
        " predicted segments need an intersection table over the limit of " +
        std::to_string(MAX_OVERLAP_CELLS) + " cells"}));
  return *cells;
}

std::uint64_t segment_index_lookup(const SegmentOverlap& overlap, std::uint32_t gt_id,
                                   std::uint32_t dt_id) {
  const std::uint32_t r = overlap.gt_rows.find(gt_id);
  const std::uint32_t c = overlap.dt_cols.find(dt_id);
  if (r == NO_POSITION || c == NO_POSITION) return 0;
  return overlap.table[std::size_t{r} * overlap.n_dt + c];
}

Result<SegmentMatching, PanopticError> match_segments(std::int64_t image_id,
                                                      const PanopticImage& gt,
                                                      const PanopticImage& dt,
                                                      const BoundaryBands* gt_bands,
                                                      const BoundaryBands* dt_bands,
                                                      double threshold) {
  if (gt.height() != dt.height() || gt.width() != dt.width())
    return err(PanopticError(PanopticError::ShapeMismatch{image_id, gt.height(), gt.width(),
                                                          dt.height(), dt.width()}));
  SegmentMatching out;
  out.image_id = image_id;
  SegmentOverlap& ov = out.overlap;
  ov.gt_ids = gt.ids();
  ov.dt_ids = dt.ids();
  const std::uint64_t n_gt = ov.gt_ids.size();
  const std::uint64_t n_dt = ov.dt_ids.size();
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t cells, overlap_cells(image_id, n_gt, n_dt));
  ov.n_gt = static_cast<std::uint32_t>(n_gt);
  ov.n_dt = static_cast<std::uint32_t>(n_dt);
  const std::uint32_t max_gt = ov.gt_ids.empty() ? 0 : ov.gt_ids.back();
  const std::uint32_t max_dt = ov.dt_ids.empty() ? 0 : ov.dt_ids.back();
  const bool dense = max_gt <= DENSE_ID_LIMIT && max_dt <= DENSE_ID_LIMIT;
  ov.gt_rows.build(ov.gt_ids, max_gt, dense);
  ov.gt_rows.set(0, ov.n_gt);
  ov.dt_cols.build(ov.dt_ids, max_dt, dense);

  if (n_dt == 0 || !fill_overlap_codes(gt, dt, ov)) {
    ov.table.assign(cells, 0);
    if (n_dt != 0) fill_overlap<false>(gt, dt, nullptr, nullptr, ov, ov.table);
  }
  const bool banded = gt_bands != nullptr && dt_bands != nullptr;
  std::vector<std::uint64_t> band_table;
  if (banded && n_dt != 0) {
    band_table.assign(cells, 0);
    fill_overlap<true>(gt, dt, gt_bands->member.data(), dt_bands->member.data(), ov, band_table);
  }

  std::vector<std::uint8_t> gt_matched(n_gt, 0), dt_matched(n_dt, 0);
  const std::uint64_t* void_row = ov.table.data() + n_gt * n_dt;
  for (std::size_t r = 0; r < n_gt && n_dt != 0; ++r) {
    const SegmentInfo& g = *gt.find(ov.gt_ids[r]);
    if (g.iscrowd) continue;
    // A ground truth that declares id 0 makes its void pixels that segment's,
    // as panopticapi reads it (corrected parity refuses such a ground truth).
    const std::size_t gr = g.id == 0 ? n_gt : r;
    const std::uint64_t* row = ov.table.data() + gr * n_dt;
    for (std::size_t c = 0; c < n_dt; ++c) {
      if (dt_matched[c]) continue;
      const std::uint64_t inter = row[c];
      if (inter == 0) continue;
      const SegmentInfo& d = *dt.find(ov.dt_ids[c]);
      if (g.category_id != d.category_id) continue;
      const std::uint64_t void_px = void_row[c];
      const std::uint64_t uni = sub_floor0(saturating_add<std::uint64_t>(g.area, d.area), inter);
      if (uni <= void_px) continue;
      const double iou = static_cast<double>(inter) / static_cast<double>(uni - void_px);
      double value = iou;
      if (banded) {
        const std::uint64_t b_inter = band_table[gr * n_dt + c];
        const std::uint64_t b_void = band_table[n_gt * n_dt + c];
        const std::uint64_t b_uni =
            sub_floor0(saturating_add<std::uint64_t>(gt_bands->area_of(g.id), dt_bands->area_of(d.id)), b_inter);
        const double b_iou = b_uni > b_void ? static_cast<double>(b_inter) /
                                                  static_cast<double>(b_uni - b_void)
                                            : 0.0;
        value = b_iou < iou ? b_iou : iou;
        if (std::isnan(value)) value = iou;
      }
      if (value > threshold) {
        out.matches.push_back(SegmentMatch{g.category_id, value, g.id, d.id});
        gt_matched[r] = 1;
        dt_matched[c] = 1;
        break;
      }
    }
  }
  for (std::size_t r = 0; r < n_gt; ++r)
    if (!gt_matched[r]) out.unmatched_gt.push_back(ov.gt_ids[r]);
  for (std::size_t c = 0; c < n_dt; ++c)
    if (!dt_matched[c]) out.unmatched_dt.push_back(ov.dt_ids[c]);
  return out;
}

ClassCountsMap image_class_counts(const PanopticImage& gt, const PanopticImage& dt,
                                  const SegmentMatching& matching, ParityMode parity) {
  ClassCountsMap counts;
  for (const SegmentMatch& m : matching.matches) {
    PanopticClassCounts& c = counts[m.category_id];
    c.iou_sum += m.iou;
    ++c.n_tp;
  }
  // Crowd regions per category (crowds are never matched): strict parity
  // reads the one panopticapi keeps, the last listed (PanopticImage::
  // strict_crowd), corrected parity all of them.
  const bool strict = parity == ParityMode::Strict;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>, IdHash> crowd;
  for (std::uint32_t id : matching.unmatched_gt) {
    const SegmentInfo* g = gt.find(id);
    if (g == nullptr) continue;
    if (!g->iscrowd) {
      ++counts[g->category_id].n_fn;
      continue;
    }
    if (!strict) crowd[g->category_id].push_back(id);
  }
  for (std::uint32_t id : matching.unmatched_dt) {
    const SegmentInfo* d = dt.find(id);
    if (d == nullptr) continue;
    const std::uint64_t void_px = segment_index_lookup(matching.overlap, 0, id);
    std::uint64_t crowd_px = 0;
    if (strict) {
      if (const auto c = gt.strict_crowd(d->category_id)) crowd_px = segment_index_lookup(matching.overlap, *c, id);
    } else if (auto it = crowd.find(d->category_id); it != crowd.end()) {
      for (std::uint32_t c : it->second) crowd_px += segment_index_lookup(matching.overlap, c, id);
    }
    // More than half of the prediction on void or same-category crowd pixels.
    if (2 * (void_px + crowd_px) > d->area) continue;
    ++counts[d->category_id].n_fp;
  }
  return counts;
}

}  // namespace tolmark::panoptic
