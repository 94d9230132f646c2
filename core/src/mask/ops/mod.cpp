#include "core/src/mask/ops/mod.hpp"

#include <algorithm>

#include "core/src/base/cancel.hpp"
#include "core/src/mask/ops/erode.hpp"

namespace tolmark::mask {

namespace {

// Walks the foreground runs of `mask`, clipped to its h*w pixels, calling
// fn(start, end) for every non-empty interval in ascending order.
template <class Fn>
void for_each_foreground(const Rle& mask, Fn&& fn) {
  const std::uint64_t total = mask.pixels();
  if (total == 0) return;
  const auto runs = mask.counts();
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < runs.size() && p < total; ++i) {
    const std::uint64_t end = std::min<std::uint64_t>(p + runs[i], total);
    if ((i & 1) != 0 && end > p) fn(p, end);
    p = end;
  }
}

// Moves (col, col_start) to the column of pixel p of a column-major mask of
// height h, p at or past col_start: one step into the next column, else a
// division.
[[gnu::always_inline]] inline void follow_column(std::uint64_t p, std::uint64_t h, std::uint64_t& col,
                                                 std::uint64_t& col_start) {
  const std::uint64_t off = p - col_start;
  if (off >= h) {
    if (off - h < h) {
      ++col;
      col_start += h;
    } else {
      col = p / h;
      col_start = col * h;
    }
  }
}

// Fed the foreground intervals in ascending order.
struct ExtentBuilder {
  std::uint64_t h;
  std::uint64_t col_lo = UINT64_MAX, col_hi = 0, row_lo = UINT64_MAX, row_hi = 0;
  std::uint64_t area = 0;
  // Column `col` covers pixels [col_start, col_start + h). Pixels arrive in
  // ascending order, mostly in the same or the next column: the column is
  // followed instead of divided for (two 64-bit divisions an interval are
  // half the time of building a mask's intervals).
  std::uint64_t col = 0, col_start = 0;

  std::uint64_t column_of(std::uint64_t p) {
    follow_column(p, h, col, col_start);
    return col;
  }

  void add(std::uint64_t start, std::uint64_t end) {
    const std::uint64_t last = end - 1;
    const std::uint64_t c0 = column_of(start);
    const std::uint64_t r0 = start - col_start;
    const std::uint64_t c1 = column_of(last);
    col_lo = std::min(col_lo, c0);
    col_hi = std::max(col_hi, c1);
    if (c1 > c0) {
      row_lo = 0;
      row_hi = h - 1;
    } else {
      row_lo = std::min(row_lo, r0);
      row_hi = std::max(row_hi, last - col_start);
    }
    area += end - start;
  }

  ExtentArea finish() const {
    if (area == 0) return ExtentArea{};
    return ExtentArea::of(area, col_lo, col_hi, row_lo, row_hi);
  }
};

}  // namespace

void push_foreground_intervals(IntervalArena& arena, const Rle& mask) {
  for_each_foreground(mask, [&](std::uint64_t s, std::uint64_t e) {
    arena.bounds.push_back(s);
    arena.bounds.push_back(e);
  });
  arena.close_list();
}

ExtentArea push_foreground_with_extent(IntervalArena& arena, const Rle& mask, bool past_image) {
  // One (background, foreground) pair of runs a step, everything in locals
  // and the list written through a pointer: the builder above, its state
  // spilled to the stack and two capacity checks an interval, takes as long
  // as decoding the counts string of a result's mask.
  const std::uint64_t total = mask.pixels();
  const auto runs = mask.counts();
  const std::size_t m = runs.size();
  if (total == 0 || m < 2) {
    arena.close_list();
    return {};
  }
  const std::uint64_t h = mask.h();
  const std::size_t old = arena.bounds.size();
  const std::size_t pairs = m / 2;
  arena.bounds.resize(old + pairs * 2);
  std::uint64_t* const o = arena.bounds.data() + old;
  const std::uint32_t* const r = runs.data();
  std::size_t k = 0;
  std::uint64_t p = 0, area = 0;
  // The first pixel of the latest interval start's column, followed rather
  // than divided for (intervals ascend, mostly within one column or into the
  // next). The columns themselves are divided for once, from the list's ends.
  std::uint64_t col_start = 0;
  std::uint64_t row_lo = UINT64_MAX, row_hi = 0;
  // An interval that crosses into another column ends h or more past its
  // start's column, and the extent then takes every row: the largest end
  // offset tells, with no test in the loop (the tests and the first
  // interval's column inside the loop make 43 instructions an interval).
  const auto add = [&](std::uint64_t e) {
    o[k] = p;
    o[k + 1] = e;
    k += 2;
    const std::uint64_t off = p - col_start;
    if (off >= h) col_start = off - h < h ? col_start + h : p - p % h;
    row_lo = std::min(row_lo, p - col_start);
    row_hi = std::max(row_hi, e - 1 - col_start);
    area += e - p;
  };
  // Runs that stay inside the image (every well-formed mask) need no
  // clipping: they are walked without its two tests and clip an interval,
  // and walked again with them only when they turn out to pass h*w (493 M
  // instructions for the detections of a one-thread segm call, against 576 M
  // clipping every interval and 553 M summing the runs in a pass first).
  for (std::size_t q = 0; q < pairs; ++q) {
    p += r[2 * q];
    const std::uint64_t e = p + r[2 * q + 1];
    if (e == p) continue;
    add(e);
    p = e;
  }
  if (p > total && !past_image) {
    k = 0;
    p = 0;
    area = 0;
    col_start = 0;
    row_lo = UINT64_MAX;
    row_hi = 0;
    for (std::size_t q = 0; q < pairs; ++q) {
      p += r[2 * q];
      if (p >= total) break;
      const std::uint64_t e = std::min<std::uint64_t>(p + r[2 * q + 1], total);
      if (e == p) continue;
      add(e);
      p = e;
    }
  }
  arena.bounds.resize(old + k);
  arena.close_list();
  if (area == 0) return ExtentArea{};
  return ExtentArea::of_list(area, o[0], o[k - 1], h, row_lo, row_hi);
}

ExtentArea mask_extent(const Rle& mask) {
  ExtentBuilder b{mask.h()};
  for_each_foreground(mask, [&](std::uint64_t s, std::uint64_t e) { b.add(s, e); });
  return b.finish();
}

void push_intervals(IntervalArena& arena, std::span<const std::uint64_t> pairs) {
  arena.bounds.insert(arena.bounds.end(), pairs.begin(), pairs.end());
  arena.close_list();
}

namespace {

// The first interval (pair index, times two) of `list` that ends after
// `start`: the ones before it cannot meet anything at or past `start`.
std::size_t first_ending_after(const std::uint64_t* list, std::size_t pairs, std::uint64_t start) {
  std::size_t lo = 0, hi = pairs;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (list[2 * mid + 1] <= start) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return 2 * lo;
}

}  // namespace

std::uint64_t intersection_len(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  const std::size_t na = a.size() & ~std::size_t{1};
  const std::size_t nb = b.size() & ~std::size_t{1};
  if (na == 0 || nb == 0) return 0;
  // Masks whose boxes overlap often share only some columns: the walk
  // starts where the later list begins (a search instead of a third of the
  // steps), and each step advances one side without a branch.
  std::size_t i = first_ending_after(a.data(), na / 2, b[0]);
  std::size_t j = first_ending_after(b.data(), nb / 2, a[0]);
  std::uint64_t total = 0;
  const std::uint64_t* pa = a.data() + i;
  const std::uint64_t* pb = b.data() + j;
  const std::uint64_t* const end_a = a.data() + na;
  const std::uint64_t* const end_b = b.data() + nb;
  while (pa < end_a && pb < end_b) {
    // A step moves one side by one interval, so this many steps stay
    // inside both lists: one count to test a step instead of two bounds
    // (455 M to 406 M instructions in a one-thread segm call).
    std::size_t steps = static_cast<std::size_t>(std::min(end_a - pa, end_b - pb)) / 2;
    do {
      const std::uint64_t lo = std::max(pa[0], pb[0]);
      const std::uint64_t ea = pa[1];
      const std::uint64_t eb = pb[1];
      const std::uint64_t hi = std::min(ea, eb);
      total += hi > lo ? hi - lo : 0;
      const bool step_a = ea <= eb;
      pa += step_a ? 2 : 0;
      pb += step_a ? 0 : 2;
    } while (--steps != 0);
  }
  return total;
}

std::uint64_t boundary_band(const Rle& mask, ErodeScratch& scratch, IntervalArena& band,
                            double ratio) {
  const std::uint32_t h = mask.h();
  if (h == 0 || mask.w() == 0) {
    band.close_list();
    return 0;
  }
  const ExtentArea ea = mask_extent(mask);
  const std::uint32_t r = dilation_radius(ratio, h, mask.w());
  if (ea.area == 0) {
    band.close_list();
    return 0;
  }
  const MaskExtent& ext = ea.extent;
  mask.to_raster(scratch.window, RasterWindow{ext.x0, ext.y0, ext.cols, ext.rows});
  erode(scratch, ext.cols, ext.rows, r);

  const std::uint8_t* win = scratch.window.data();
  const std::uint8_t* ero = scratch.eroded.data();
  std::uint64_t count = 0;
  // Scans `len` window bytes starting at window offset `off`, whose first byte is
  // image pixel `base`, appending maximal band stretches: one that starts
  // where the list's last ends continues it, so that a run scanned in pieces
  // gives the stretches of one scan.
  const std::size_t list_begin = band.bounds.size();
  const auto scan = [&](std::size_t off, std::size_t len, std::uint64_t base) {
    std::size_t k = 0;
    while (k < len) {
      while (k < len && !(win[off + k] != 0 && ero[off + k] == 0)) ++k;
      if (k == len) break;
      const std::size_t s = k;
      while (k < len && win[off + k] != 0 && ero[off + k] == 0) ++k;
      if (s == 0 && band.bounds.size() > list_begin && band.bounds.back() == base) {
        band.bounds.back() = base + k;
      } else {
        band.bounds.push_back(base + s);
        band.bounds.push_back(base + k);
      }
      count += k - s;
    }
  };
  // Looks for a stop every 4 MiB of window scanned.
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 22;
  CheckpointCountdown countdown(kPiece);
  const std::uint64_t rows = ext.rows;
  if (ext.rows == h) {
    // Whole columns: the window is one run of the image.
    const std::uint64_t n = rows * ext.cols;
    for (std::uint64_t off = 0; off < n; off += kPiece) {
      const std::uint64_t len = std::min(kPiece, n - off);
      countdown.spend(len);
      scan(static_cast<std::size_t>(off), static_cast<std::size_t>(len), std::uint64_t{ext.x0} * h + off);
    }
  } else {
    for (std::uint64_t c = 0; c < ext.cols; ++c) {
      countdown.spend(rows);
      scan(static_cast<std::size_t>(c * rows), static_cast<std::size_t>(rows),
           (ext.x0 + c) * h + ext.y0);
    }
  }
  band.close_list();
  return count;
}

}  // namespace tolmark::mask
