// Polygon rasterization.
//
// The reference traces every edge point by point on a x5 grid and keeps the
// points where the outline crosses a pixel column's centre line. Storing the
// traced points costs memory in proportion to the outline's length on that
// grid, which a single far-away coordinate makes gigabytes long. Here each
// edge's column crossings are generated directly instead: along an edge the
// traced column u(t) is monotone in the step t, so the step at which it passes
// a given centre line is found by estimate and correction, and the crossing is
// then computed from the same two traced points, with the same floating-point
// operations, as the reference. Work grows with the number of image columns an
// edge crosses, not with its length.
#include "mask/src/polygon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tolmark::mask {

namespace {

constexpr std::int32_t kGridLimit = 536870911;  // 2^29 - 1

// Truncation toward zero to a signed 32-bit integer, saturating at its ends.
std::int32_t trunc_i32(double v) {
  if (!(v > -2147483649.0)) return std::numeric_limits<std::int32_t>::min();
  if (!(v < 2147483648.0)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t upsample(double c) {
  const std::int32_t g = trunc_i32(5.0 * c + 0.5);
  return std::clamp(g, -kGridLimit, kGridLimit);
}

struct Point {
  std::int64_t u;
  std::int64_t v;
};

// One traced edge: points t = 0 ..= len, listed in tracing order from t = 0
// up (or from t = len down when `flip`); `major_u` says whether u or v is the
// coordinate that advances by one per step.
struct Edge {
  std::int64_t base_major;  // xs (major_u) or ys
  std::int64_t base_minor;  // ys (major_u) or xs
  double slope;
  std::int64_t len;
  bool major_u;
  bool flip;

  // The reference's saturating truncation never saturates here: |base_minor|
  // < 2^29, |slope| <= 1 and 0 <= t <= len <= 2^30 keep the value below 2^31
  // (the two range tests were an eighth of the rasterizer's instructions). The
  // value is monotone in t, each rounded operation being so.
  std::int64_t minor(std::int64_t t) const {
    return static_cast<std::int64_t>(static_cast<double>(base_minor) + slope * static_cast<double>(t) + 0.5);
  }
  Point at(std::int64_t t) const {
    const std::int64_t a = base_major + t;
    const std::int64_t b = minor(t);
    return major_u ? Point{a, b} : Point{b, a};
  }
  std::int64_t u_at(std::int64_t t) const { return major_u ? base_major + t : minor(t); }
  Point first() const { return at(flip ? len : 0); }
  Point last() const { return at(flip ? 0 : len); }
};

Edge make_edge(std::int64_t xs, std::int64_t ys, std::int64_t xe, std::int64_t ye) {
  const std::int64_t dx = xe > xs ? xe - xs : xs - xe;
  const std::int64_t dy = ye > ys ? ye - ys : ys - ye;
  Edge e{};
  if (dx >= dy) {
    e.flip = xs > xe;
    if (e.flip) {
      std::swap(xs, xe);
      std::swap(ys, ye);
    }
    e.slope = dx == 0 ? 0.0 : static_cast<double>(ye - ys) / static_cast<double>(dx);
    e.base_major = xs;
    e.base_minor = ys;
    e.len = dx;
    e.major_u = true;
  } else {
    e.flip = ys > ye;
    if (e.flip) {
      std::swap(xs, xe);
      std::swap(ys, ye);
    }
    e.slope = static_cast<double>(xe - xs) / static_cast<double>(dy);
    e.base_major = ys;
    e.base_minor = xs;
    e.len = dy;
    e.major_u = false;
  }
  return e;
}

std::int64_t floor_div5(std::int64_t a) { return a >= 0 ? a / 5 : -((-a + 4) / 5); }

// A crossing as (column << 32) | row: ordered as its pixel index column *
// h + row (a row clamped to h ties with the next column's row 0, the same
// pixel), and its column is read without a division.
std::uint64_t crossing_key(std::uint64_t col, std::uint64_t row) { return (col << 32) | row; }
std::uint32_t key_column(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

struct CrossingSink {
  std::uint32_t h;
  std::uint32_t w;
  std::vector<std::uint64_t>& out;  // crossing keys
  std::uint32_t col_lo = UINT32_MAX;
  std::uint32_t col_hi = 0;

  void push(std::uint64_t row, std::uint32_t col) {
    out.push_back(crossing_key(col, row));
    col_lo = std::min(col_lo, col);
    col_hi = std::max(col_hi, col);
  }

  // The reference's test for two consecutive traced points.
  void pair(Point e, Point l) {
    if (l.u == e.u) return;
    const std::int64_t xi = l.u < e.u ? l.u : l.u - 1;
    const double xd = (static_cast<double>(xi) + 0.5) / 5.0 - 0.5;
    if (xd != std::trunc(xd) || xd < 0.0 || xd > static_cast<double>(w) - 1.0) return;
    double yd = (static_cast<double>(std::min(l.v, e.v)) + 0.5) / 5.0 - 0.5;
    if (yd < 0.0) yd = 0.0;
    if (yd > static_cast<double>(h)) yd = static_cast<double>(h);
    yd = std::ceil(yd);
    push(static_cast<std::uint64_t>(yd), static_cast<std::uint32_t>(xd));
  }

  // The pair of steps (t, t+1) in tracing order.
  void step_pair(const Edge& ed, std::int64_t t) {
    const Point a = ed.at(t);
    const Point b = ed.at(t + 1);
    if (ed.flip) {
      pair(b, a);
    } else {
      pair(a, b);
    }
  }

  // The crossing of grid column 5k + 2 (image column k) whose lower traced
  // row is vmin. Integer form of the reference's floating-point steps: for
  // x = 5k + 2, (x + 0.5) / 5 - 0.5 is exactly k, and ceil((v + 0.5) / 5 -
  // 0.5) = ceil((v - 2) / 5) because the quotient is either a whole number,
  // computed exactly, or at least 0.2 away from one.
  std::uint64_t crossing_row(std::int64_t vmin) const {
    const std::int64_t yd = vmin <= 2 ? 0 : (vmin - 2 + 4) / 5;
    return static_cast<std::uint64_t>(std::min(yd, std::int64_t{h}));
  }
  void column_crossing(std::int64_t k, std::int64_t vmin) { push(crossing_row(vmin), static_cast<std::uint32_t>(k)); }

  // Every crossing inside one edge.
  void edge(const Edge& ed) {
    if (ed.len == 0) return;
    const std::int64_t u0 = ed.u_at(0);
    const std::int64_t u1 = ed.u_at(ed.len);
    if (u0 == u1) return;  // monotone, so constant
    const bool rising = u1 > u0;
    // A crossing between steps with columns a < b names a grid column x with
    // a <= x < b; only x = 5k + 2 for an image column k can pass the test.
    const std::int64_t lo = rising ? u0 : u1;
    const std::int64_t hi = (rising ? u1 : u0) - 1;
    const std::int64_t k_lo = std::max<std::int64_t>(0, floor_div5(lo - 2 + 4));
    const std::int64_t k_hi = std::min<std::int64_t>(std::int64_t{w} - 1, floor_div5(hi - 2));
    if (k_lo > k_hi) return;
    if (ed.major_u) {
      // u advances by one per step: the pair (t, t+1) with u(t) = x. One
      // crossing a column, each column once: the keys are written in place
      // and the columns' range taken once (a push and two comparisons a
      // crossing were half of this loop's instructions).
      // The lower of the pair's rows is the earlier step's when the edge
      // rises or is flat, the later one's when it falls (minor is monotone).
      const auto count = static_cast<std::size_t>(k_hi - k_lo + 1);
      const std::size_t old = out.size();
      out.resize(old + count);
      std::uint64_t* const o = out.data() + old;
      const std::int64_t t0 = 2 - ed.base_major + (ed.slope < 0.0 ? 1 : 0);
      for (std::int64_t k = k_lo; k <= k_hi; ++k) {
        o[k - k_lo] = crossing_key(static_cast<std::uint64_t>(k), crossing_row(ed.minor(5 * k + t0)));
      }
      col_lo = std::min(col_lo, static_cast<std::uint32_t>(k_lo));
      col_hi = std::max(col_hi, static_cast<std::uint32_t>(k_hi));
      return;
    }
    // v advances by one per step and u(t) is monotone: find the first step
    // tau whose column lies past x (rising) or at or before x (falling); the
    // crossing of x lies between tau - 1 and tau.
    const double inv = 1.0 / ed.slope;
    const double from = 0.5 - static_cast<double>(ed.base_minor);
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      const std::int64_t x = 5 * k + 2;
      const double est = std::ceil((static_cast<double>(x) + from) * inv);
      std::int64_t tau = est < 0.0 ? 0 : est > static_cast<double>(ed.len) ? ed.len : static_cast<std::int64_t>(est);
      if (rising) {
        while (tau > 0 && ed.u_at(tau - 1) > x) --tau;
        while (tau <= ed.len && ed.u_at(tau) <= x) ++tau;
      } else {
        while (tau > 0 && ed.u_at(tau - 1) <= x) --tau;
        while (tau <= ed.len && ed.u_at(tau) > x) ++tau;
      }
      if (tau < 1 || tau > ed.len) continue;
      // The reference names the column from the later point of the pair; it
      // is x unless u jumps by two in one step (possible only through
      // rounding, for slopes within 2^-22 of 1), then the literal test decides.
      const std::int64_t ua = ed.u_at(tau - 1), ub = ed.u_at(tau);
      const std::int64_t named = ed.flip ? (rising ? ua : ua - 1) : (rising ? ub - 1 : ub);
      if (named == x) {
        column_crossing(k, ed.base_major + tau - 1);
      } else {
        step_pair(ed, tau - 1);
      }
    }
  }
};

MaskError run_overflow() { return MaskError::rle_string(RleStringError::RunOutOfRange); }

void insertion_sort(std::uint64_t* a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t v = a[i];
    std::size_t j = i;
    for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

// Per-thread workspace of the rasterizer, so that a thread rasterizing many
// polygons allocates only their results.
struct RasterScratch {
  std::vector<std::uint64_t> pos;  // crossing keys
  std::vector<std::uint64_t> sorted;
  std::vector<std::uint32_t> bucket;

  // One outsized polygon must not pin its memory to the thread for good.
  void trim() {
    constexpr std::size_t kKeep = std::size_t{1} << 16;
    if (pos.capacity() > kKeep || sorted.capacity() > kKeep || bucket.capacity() > kKeep) {
      *this = RasterScratch{};
    }
  }
};

// The calling thread's workspace. Out of line on purpose: in the shared
// module a thread-local's address costs a __tls_get_addr call, which the
// compiler would otherwise repeat inside the rasterizer's loops; a returned
// reference is fetched once per polygon.
[[gnu::noinline]] RasterScratch& raster_scratch() {
  thread_local RasterScratch scratch;
  return scratch;
}

// Sorts the crossings ascending. Each column holds few of them (two per
// outline passing through it), so a counting pass by column followed by
// sorting each column's few is linear in practice.
void sort_crossings(RasterScratch& s, std::uint32_t col_lo, std::uint32_t col_hi) {
  const std::size_t n = s.pos.size();
  if (n <= 48) {
    insertion_sort(s.pos.data(), n);
    return;
  }
  const std::size_t span = std::size_t{col_hi} - col_lo + 1;
  if (span > 4 * n) {
    std::sort(s.pos.begin(), s.pos.end());
    return;
  }
  s.bucket.assign(span + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++s.bucket[key_column(s.pos[i]) - col_lo + 1];
  for (std::size_t b = 1; b <= span; ++b) s.bucket[b] += s.bucket[b - 1];
  s.sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.sorted[s.bucket[key_column(s.pos[i]) - col_lo]++] = s.pos[i];
  // Keys of one column sort within it. Most columns hold two crossings in
  // either order (a polygon's upper and lower outline): those are ordered
  // without a branch, since an insertion pass mispredicted on every second
  // column and took a fifth of the rasterizer's time.
  std::uint64_t* const keys = s.sorted.data();
  std::size_t begin = 0;
  for (std::size_t b = 0; b < span; ++b) {
    const std::size_t end = s.bucket[b];
    const std::size_t size = end - begin;
    if (size == 2) {
      const std::uint64_t a = keys[begin], c = keys[begin + 1];
      keys[begin] = std::min(a, c);
      keys[begin + 1] = std::max(a, c);
    } else if (size > 2) {
      insertion_sort(keys + begin, size);
    }
    begin = end;
  }
  s.pos.swap(s.sorted);
}

// Sorted crossing keys to pixel indices (toggles) and those to runs:
// differences with zero runs folded; the image's end closes the last run.
// The end is the key of column w, row 0 (pixel h * w, after every crossing),
// and each key becomes its pixel as the differences are taken (a pass of its
// own over the keys was 8% of the rasterizer's instructions).
MaskResult<Rle> runs_from_positions(std::vector<std::uint64_t>& pos, std::uint32_t h,
                                    std::uint32_t w) {
  pos.push_back(crossing_key(w, 0));
  const auto pixel = [h](std::uint64_t key) { return std::uint64_t{key_column(key)} * h + (key & 0xFFFFFFFFu); };
  const std::size_t n = pos.size();
  RunArray out(n);
  std::uint32_t* const o = out.data();
  std::size_t m = 0;
  std::uint64_t prev = pixel(pos[0]);
  if (prev > 0xFFFFFFFFull) return err(run_overflow());
  o[m++] = static_cast<std::uint32_t>(prev);
  for (std::size_t i = 1; i < n;) {
    const std::uint64_t cur = pixel(pos[i]);
    const std::uint64_t len = cur - prev;
    prev = cur;
    ++i;
    if (len > 0) {
      if (len > 0xFFFFFFFFull) return err(run_overflow());
      o[m++] = static_cast<std::uint32_t>(len);
    } else if (i < n) {
      const std::uint64_t next = pixel(pos[i]);
      const std::uint64_t sum = std::uint64_t{o[m - 1]} + (next - prev);
      prev = next;
      ++i;
      if (sum > 0xFFFFFFFFull) return err(run_overflow());
      o[m - 1] = static_cast<std::uint32_t>(sum);
    }
  }
  out.resize(m);
  return Rle::from_counts(h, w, std::move(out));
}

std::optional<MaskError> validate_polygon(std::span<const double> xy) {
  const std::size_t n = xy.size();
  if (n % 2 != 0) return MaskError::polygon(PolygonErrorKind::OddLength, n);
  if (n < 6) return MaskError::polygon(PolygonErrorKind::TooFewVertices, n / 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(xy[i])) return MaskError::polygon(PolygonErrorKind::NonFiniteCoordinate, i);
  }
  return std::nullopt;
}

// The crossing keys of a valid polygon (h and w not 0), sorted, in
// scratch.pos.
void sorted_crossings(RasterScratch& scratch, std::span<const double> xy, std::uint32_t h, std::uint32_t w) {
  const std::size_t k = xy.size() / 2;
  scratch.pos.clear();
  CrossingSink sink{h, w, scratch.pos};
  std::int64_t x0 = upsample(xy[0]), y0 = upsample(xy[1]);
  std::int64_t xs = x0, ys = y0;
  Point prev{};
  for (std::size_t j = 0; j < k; ++j) {
    std::int64_t xe, ye;
    if (j + 1 < k) {
      xe = upsample(xy[2 * j + 2]);
      ye = upsample(xy[2 * j + 3]);
    } else {
      xe = x0;
      ye = y0;
    }
    const Edge ed = make_edge(xs, ys, xe, ye);
    if (j > 0) sink.pair(prev, ed.first());
    sink.edge(ed);
    prev = ed.last();
    xs = xe;
    ys = ye;
  }
  sort_crossings(scratch, sink.col_lo, sink.col_hi);
}

MaskResult<Rle> rasterize_valid(std::span<const double> xy, std::uint32_t h, std::uint32_t w) {
  if (h == 0 || w == 0) return Rle::from_shared(h, w, shared_empty_runs());
  RasterScratch& scratch = raster_scratch();
  sorted_crossings(scratch, xy, h, w);
  auto result = runs_from_positions(scratch.pos, h, w);
  scratch.trim();
  return result;
}

}  // namespace

MaskResult<Unit> validate_polygons(const PolygonList& polygons) {
  for (const std::span<const double> p : polygons) {
    if (auto e = validate_polygon(p)) return err(std::move(*e));
  }
  return Unit{};
}

ExtentArea push_polygon_with_extent(IntervalArena& arena, std::span<const double> xy, std::uint32_t h,
                                    std::uint32_t w) {
  const std::uint64_t total = std::uint64_t{h} * w;
  if (total == 0) {
    arena.close_list();
    return {};
  }
  RasterScratch& scratch = raster_scratch();
  sorted_crossings(scratch, xy, h, w);
  // The sorted toggles t0 <= t1 <= ... name the foreground [t0, t1), [t2,
  // t3), ..., the last one closed by the image's end when their number is
  // odd; an empty one is dropped and one that starts where the last ends
  // extends it, which gives the maximal stretches that the runs (their zero
  // runs folded) list. Written straight from the keys, without the runs in
  // between (the runs, their array and their walk into intervals were a
  // third of a ground truth's rasterising).
  const std::vector<std::uint64_t>& pos = scratch.pos;
  const std::size_t n = pos.size();
  if (n == 0) {
    arena.close_list();
    scratch.trim();
    return {};
  }
  const std::uint64_t hh = h;
  const auto pixel = [hh](std::uint64_t key) { return std::uint64_t{key_column(key)} * hh + (key & 0xFFFFFFFFu); };
  const std::size_t old = arena.bounds.size();
  arena.bounds.resize(old + n + 1);
  std::uint64_t* const o = arena.bounds.data() + old;
  std::size_t m = 0;
  // The extent is taken from the pieces before they join, in the same pass
  // (a walk of its own over the finished list was as much again): pieces
  // join only where one ends and the next begins, which inside a column
  // adds no row and across one takes every row either way, the first
  // piece reaching the column's last row and the next starting at row 0.
  // A start's row is its key's, or 0 for a key clamped to row h.
  std::uint64_t last_end = UINT64_MAX;
  std::uint64_t row_lo = UINT64_MAX, row_hi = 0, area = 0;
  const auto take = [&](std::uint64_t ka, std::uint64_t b) {
    const std::uint64_t a = pixel(ka);
    if (b == a) return;
    if (a == last_end) {
      o[m - 1] = b;
    } else {
      o[m] = a;
      o[m + 1] = b;
      m += 2;
    }
    last_end = b;
    area += b - a;
    const std::uint64_t key_row = ka & 0xFFFFFFFFu;
    const std::uint64_t row = key_row == hh ? 0 : key_row;
    row_lo = std::min(row_lo, row);
    row_hi = std::max(row_hi, b - 1 - (a - row));
  };
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) take(pos[i], pixel(pos[i + 1]));
  if (i < n) take(pos[i], total);
  arena.bounds.resize(old + m);
  arena.close_list();
  scratch.trim();
  if (m == 0) return ExtentArea{};
  return ExtentArea::of_list(area, o[0], o[m - 1], hh, row_lo, row_hi);
}

MaskResult<Rle> rasterize_polygon(std::span<const double> xy, std::uint32_t h, std::uint32_t w) {
  if (auto e = validate_polygon(xy)) return err(std::move(*e));
  return rasterize_valid(xy, h, w);
}

MaskResult<RunArray> rle_merge_pair(std::span<const std::uint32_t> a,
                                    std::span<const std::uint32_t> b) {
  RunArray out;
  out.reserve(a.size() + b.size());
  // A cursor over one list: the run left (0 once exhausted) and its value.
  struct Cursor {
    std::span<const std::uint32_t> runs;
    std::size_t next = 0;
    std::uint64_t left = 0;
    bool fg = false;
    // Moves past zero-length runs; an exhausted list reads as background.
    void load() {
      while (left == 0 && next < runs.size()) {
        left = runs[next];
        fg = (next & 1) != 0;
        ++next;
      }
      if (left == 0) fg = false;
    }
  };
  Cursor ca{a}, cb{b};
  ca.load();
  cb.load();
  bool v = ca.fg || cb.fg;
  if (v) out.push_back(0);  // both start with foreground
  std::uint64_t cc = 0;
  for (;;) {
    if (ca.left == 0 && cb.left == 0) {
      if (cc > 0xFFFFFFFFull) return err(run_overflow());
      out.push_back(static_cast<std::uint32_t>(cc));
      break;
    }
    const std::uint64_t c = ca.left == 0 ? cb.left : cb.left == 0 ? ca.left : std::min(ca.left, cb.left);
    cc += c;
    if (ca.left) ca.left -= c;
    if (cb.left) cb.left -= c;
    ca.load();
    cb.load();
    const bool nv = ca.fg || cb.fg;
    if (nv != v && (ca.left != 0 || cb.left != 0)) {
      if (cc > 0xFFFFFFFFull) return err(run_overflow());
      out.push_back(static_cast<std::uint32_t>(cc));
      cc = 0;
    }
    v = nv;
  }
  return out;
}

MaskResult<Rle> Rle::merge(std::span<const Rle> masks) {
  if (masks.empty()) return Rle();
  const Rle& first = masks[0];
  for (std::size_t i = 1; i < masks.size(); ++i) {
    if (masks[i].h() != first.h() || masks[i].w() != first.w()) {
      return err(MaskError{MaskError::DimensionMismatch{MaskShape{first.h(), first.w()},
                                                        MaskShape{masks[i].h(), masks[i].w()}}});
    }
  }
  if (masks.size() == 1 || first.h() == 0 || first.w() == 0) return first;
  auto acc = rle_merge_pair(first.counts(), masks[1].counts());
  TOLMARK_RETURN_IF_ERROR(acc);
  RunArray runs = std::move(acc).value();
  for (std::size_t i = 2; i < masks.size(); ++i) {
    auto next = rle_merge_pair(runs, masks[i].counts());
    TOLMARK_RETURN_IF_ERROR(next);
    runs = std::move(next).value();
  }
  return from_counts(first.h(), first.w(), std::move(runs));
}

MaskResult<Rle> Rle::from_polygons(const PolygonList& polygons, std::uint32_t h, std::uint32_t w) {
  if (polygons.empty()) {
    const std::uint64_t total = std::uint64_t{h} * w;
    if (total == 0) return from_shared(h, w, shared_empty_runs());
    if (total > 0xFFFFFFFFull) return err(run_overflow());
    return from_counts(h, w, RunArray{static_cast<std::uint32_t>(total)});
  }
  // Validation is cheap and ordered: report the first invalid polygon before
  // spending any work on the others.
  for (const std::span<const double> p : polygons) {
    if (auto e = validate_polygon(p)) return err(std::move(*e));
  }
  if (polygons.size() == 1) return rasterize_valid(polygons[0], h, w);
  std::vector<Rle> parts;
  parts.reserve(polygons.size());
  for (const std::span<const double> p : polygons) {
    auto r = rasterize_valid(p, h, w);
    TOLMARK_RETURN_IF_ERROR(r);
    parts.push_back(std::move(r).value());
  }
  return merge(parts);
}

}  // namespace tolmark::mask
