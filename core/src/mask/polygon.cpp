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
// edge crosses, not with its length. The crossings are then ordered by column
// and, within a column, by row: linear in their number and the columns, but
// for a column crossed s > 32 times in an image taller than 4s rows, sorted
// in O(s log s). An outline of a million vertices whose edges cross the same
// columns over and over costs little more than its crossings.
#include "core/src/mask/polygon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "core/src/base/thread_slot.hpp"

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
  // (the two range tests would be an eighth of the rasterizer's
  // instructions). The value is monotone in t, each rounded operation being
  // so.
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

// A growable list of crossing keys whose new entries are left unwritten
// until used: every entry is written before it is read, and zeroing them
// (as a vector's resize does) takes 5% of a 1,000,000-vertex outline's time.
class KeyBuffer {
 public:
  std::uint64_t* data() { return data_.get(); }
  const std::uint64_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }
  // The size set to n; entries past the old size are unwritten.
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // Room for `more` entries past the end, to be written and then counted
  // with `commit`.
  std::uint64_t* room(std::size_t more) {
    if (cap_ - size_ < more) grow(size_ + more);
    return data_.get() + size_;
  }
  void commit(std::size_t more) { size_ += more; }
  void push_back(std::uint64_t key) {
    *room(1) = key;
    ++size_;
  }
  void swap(KeyBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max(need, 2 * cap_);
    auto next = std::make_unique_for_overwrite<std::uint64_t[]>(cap);
    if (size_ != 0) std::memcpy(next.get(), data_.get(), size_ * sizeof(std::uint64_t));
    data_ = std::move(next);
    cap_ = cap;
  }

  std::unique_ptr<std::uint64_t[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The crossings of a polygon's edges, handed to `out` (one of the outputs
// below) as they are found: `push` (column, row) one by one, `columns`
// those of the columns k_lo ..= k_hi, one each, their rows given by a
// function of the column.
template <class Out>
struct CrossingWalk {
  std::uint32_t h;
  std::uint32_t w;
  Out& out;

  void push(std::uint64_t row, std::uint32_t col) { out.push(col, row); }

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
      // u advances by one per step: the pair (t, t+1) with u(t) = x, one
      // crossing a column, each column once. The lower of the pair's rows
      // is the earlier step's when the edge rises or is flat, the later
      // one's when it falls (minor is monotone).
      const std::int64_t t0 = 2 - ed.base_major + (ed.slope < 0.0 ? 1 : 0);
      out.columns(k_lo, k_hi, [&](std::int64_t k) { return crossing_row(ed.minor(5 * k + t0)); });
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

  // Every crossing of the polygon xy (valid, h and w not 0), edge after
  // edge, each edge's start joined to the previous edge's end.
  void polygon(std::span<const double> xy) {
    const std::size_t k = xy.size() / 2;
    const std::int64_t x0 = upsample(xy[0]), y0 = upsample(xy[1]);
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
      if (j > 0) pair(prev, ed.first());
      edge(ed);
      prev = ed.last();
      xs = xe;
      ys = ye;
    }
  }
};

// Keys appended in tracing order, with the range of their columns. A
// column range is written at once and its bounds taken once (a push and
// two comparisons a crossing are half of the walk's instructions).
struct AppendKeys {
  KeyBuffer& keys;
  std::uint32_t col_lo = UINT32_MAX;
  std::uint32_t col_hi = 0;

  void push(std::uint32_t col, std::uint64_t row) {
    keys.push_back(crossing_key(col, row));
    col_lo = std::min(col_lo, col);
    col_hi = std::max(col_hi, col);
  }
  template <class Row>
  void columns(std::int64_t k_lo, std::int64_t k_hi, const Row& row) {
    const auto count = static_cast<std::size_t>(k_hi - k_lo + 1);
    std::uint64_t* const o = keys.room(count);
    for (std::int64_t k = k_lo; k <= k_hi; ++k) o[k - k_lo] = crossing_key(static_cast<std::uint64_t>(k), row(k));
    keys.commit(count);
    col_lo = std::min(col_lo, static_cast<std::uint32_t>(k_lo));
    col_hi = std::max(col_hi, static_cast<std::uint32_t>(k_hi));
  }
};

// The first of two walks: the crossings of each column of col_lo ..= col_hi
// counted in count[column - col_lo + 1], their rows not computed. A column
// outside the range (the bound promises none) is noted in `outside`.
struct CountColumns {
  std::uint32_t* count;
  std::uint32_t col_lo;
  std::uint32_t col_hi;
  bool outside = false;

  void push(std::uint32_t col, std::uint64_t) {
    if (col < col_lo || col > col_hi) {
      outside = true;
      return;
    }
    ++count[col - col_lo + 1];
  }
  template <class Row>
  void columns(std::int64_t k_lo, std::int64_t k_hi, const Row&) {
    if (k_lo < col_lo || k_hi > col_hi) {
      outside = true;
      return;
    }
    for (std::int64_t k = k_lo; k <= k_hi; ++k) ++count[k - col_lo + 1];
  }
};

// The second walk, the same crossings in the same order: each key written at
// its column's next free place, next[column - col_lo].
struct PlaceColumns {
  std::uint64_t* keys;
  std::uint32_t* next;
  std::uint32_t col_lo;

  void push(std::uint32_t col, std::uint64_t row) { keys[next[col - col_lo]++] = crossing_key(col, row); }
  template <class Row>
  void columns(std::int64_t k_lo, std::int64_t k_hi, const Row& row) {
    for (std::int64_t k = k_lo; k <= k_hi; ++k) {
      keys[next[k - col_lo]++] = crossing_key(static_cast<std::uint64_t>(k), row(k));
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
  KeyBuffer pos;  // crossing keys
  KeyBuffer sorted;
  std::vector<std::uint32_t> bucket;
  std::vector<std::uint64_t> rows;  // crossings a row, all 0 between columns

  // One outsized polygon must not pin its memory to the thread for good.
  void trim() {
    constexpr std::size_t kKeep = std::size_t{1} << 16;
    if (pos.capacity() > kKeep || sorted.capacity() > kKeep || bucket.capacity() > kKeep ||
        rows.capacity() > kKeep) {
      *this = RasterScratch{};
    }
  }
};

// The calling thread's workspace. Out of line on purpose: the key lookup is a
// library call, which the compiler would otherwise repeat inside the
// rasterizer's loops; a returned reference is fetched once per polygon.
[[gnu::noinline]] RasterScratch& raster_scratch() {
  static ThreadSlot<RasterScratch> slot;
  return slot.get();
}

// Columns up to this many crossings are sorted by insertion; past it the
// quadratic insertion pass dominates (a 50,000-vertex outline zigzagging
// through the same columns takes seconds by insertion).
constexpr std::size_t kInsertionMax = 32;

// One column's keys (all of column `col`, rows 0 ..= h), sorted by counting
// their rows: linear in the keys and the rows, and the keys are rewritten
// from the counts, since they differ only in their row.
void counting_sort_column(std::uint64_t* keys, std::size_t size, std::uint32_t col, std::uint64_t* rows,
                          std::uint32_t h) {
  for (std::size_t i = 0; i < size; ++i) ++rows[keys[i] & 0xFFFFFFFFu];
  std::uint64_t* o = keys;
  for (std::uint64_t r = 0; r <= h; ++r) {
    const std::uint64_t c = rows[r];
    if (c == 0) continue;
    rows[r] = 0;
    const std::uint64_t key = crossing_key(col, r);
    for (std::uint64_t i = 0; i < c; ++i) *o++ = key;
  }
}

// Sorts each column's keys, keys[ends[b - 1] .. ends[b]) for column col_lo
// + b (ends[-1] read as 0). Most columns hold two crossings in either order
// (a polygon's upper and lower outline): those are ordered without a
// branch, since an insertion pass mispredicts on every second column and
// takes a fifth of the rasterizer's time. A column crossed by many edges is
// sorted by counting its rows when they are not many more than its keys,
// else by comparison: O(keys + rows) or O(keys log keys) a column.
void sort_columns(RasterScratch& s, std::uint64_t* keys, const std::uint32_t* ends, std::size_t span,
                  std::uint32_t col_lo, std::uint32_t h) {
  const std::uint64_t row_slots = std::uint64_t{h} + 1;
  std::size_t begin = 0;
  for (std::size_t b = 0; b < span; ++b) {
    const std::size_t end = ends[b];
    const std::size_t size = end - begin;
    if (size == 2) {
      const std::uint64_t a = keys[begin], c = keys[begin + 1];
      keys[begin] = std::min(a, c);
      keys[begin + 1] = std::max(a, c);
    } else if (size <= kInsertionMax) {
      insertion_sort(keys + begin, size);
    } else if (row_slots <= 4 * std::uint64_t{size}) {
      // The row counts cost at most four times this column's keys, so
      // they stay proportional to the work.
      if (s.rows.size() != row_slots) s.rows.assign(row_slots, 0);
      counting_sort_column(keys + begin, size, col_lo + static_cast<std::uint32_t>(b), s.rows.data(), h);
    } else {
      std::sort(keys + begin, keys + end);
    }
    begin = end;
  }
}

// Sorts the crossings of s.pos ascending: few by insertion, more by a
// counting pass by column and a sort of each column's few (linear in
// practice).
void sort_crossings(RasterScratch& s, std::uint32_t col_lo, std::uint32_t col_hi, std::uint32_t h) {
  const std::size_t n = s.pos.size();
  if (n <= 48) {
    insertion_sort(s.pos.data(), n);
    return;
  }
  const std::size_t span = std::size_t{col_hi} - col_lo + 1;
  if (span > 4 * n || n > UINT32_MAX) {
    std::sort(s.pos.data(), s.pos.data() + n);
    return;
  }
  const std::uint64_t* const pos = s.pos.data();
  s.bucket.assign(span + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++s.bucket[key_column(pos[i]) - col_lo + 1];
  for (std::size_t b = 1; b <= span; ++b) s.bucket[b] += s.bucket[b - 1];
  s.sorted.resize(n);
  std::uint64_t* const keys = s.sorted.data();
  for (std::size_t i = 0; i < n; ++i) keys[s.bucket[key_column(pos[i]) - col_lo]++] = pos[i];
  sort_columns(s, keys, s.bucket.data(), span, col_lo, h);
  s.pos.swap(s.sorted);
}

// Sorted keys pos[0 .. n) (the last the image's end) to runs: differences
// with zero runs folded, written over the keys (o[m] after pos[m] is read).
// Returns their number, or 0 for a run beyond u32.
std::size_t fold_runs(std::uint64_t* pos, std::size_t n, std::uint32_t h) {
  std::uint64_t* const o = pos;
  const auto pixel = [h](std::uint64_t key) { return std::uint64_t{key_column(key)} * h + (key & 0xFFFFFFFFu); };
  std::size_t m = 0;
  std::uint64_t prev = pixel(pos[0]);
  if (prev > 0xFFFFFFFFull) return 0;
  o[m++] = prev;
  for (std::size_t i = 1; i < n;) {
    const std::uint64_t cur = pixel(pos[i]);
    const std::uint64_t len = cur - prev;
    prev = cur;
    ++i;
    if (len > 0) {
      if (len > 0xFFFFFFFFull) return 0;
      o[m++] = len;
    } else if (i < n) {
      const std::uint64_t next = pixel(pos[i]);
      const std::uint64_t sum = o[m - 1] + (next - prev);
      prev = next;
      ++i;
      if (sum > 0xFFFFFFFFull) return 0;
      o[m - 1] = sum;
    }
  }
  return m;
}

// Sorted crossing keys to pixel indices (toggles) and those to runs:
// differences with zero runs folded; the image's end closes the last run.
// The end is the key of column w, row 0 (pixel h * w, after every crossing),
// and each key becomes its pixel as the differences are taken (a pass of its
// own over the keys is 8% of the rasterizer's instructions). The runs are
// folded over the keys and copied out at their number: a zigzag outline's
// millions of crossings may fold to a few thousand runs.
MaskResult<Rle> runs_from_positions(KeyBuffer& keys, std::uint32_t h, std::uint32_t w) {
  keys.push_back(crossing_key(w, 0));
  const std::size_t n = keys.size();
  const std::size_t m = fold_runs(keys.data(), n, h);
  if (m == 0) return err(run_overflow());
  return Rle::from_counts(h, w, RunArray(keys.data(), keys.data() + m));
}

// At most `count` crossings, all in columns col_lo ..= col_hi (none when
// col_lo > col_hi): each edge gives at most one a centre line x = 5k + 2 (k
// an image column) within its traced columns, which stay within one column
// of its end vertices' (the reference rounds a traced negative column toward
// zero), and each vertex where two edges meet one more, in a column its
// edges trace.
struct CrossingBound {
  std::uint64_t count = 0;
  std::int64_t col_lo = 0;
  std::int64_t col_hi = -1;
};

CrossingBound crossing_bound(std::span<const double> xy, std::uint32_t w) {
  const std::size_t k = xy.size() / 2;
  CrossingBound b;
  b.count = k;
  const std::int64_t x0 = upsample(xy[0]);
  std::int64_t xs = x0, x_min = x0, x_max = x0;
  for (std::size_t j = 0; j < k; ++j) {
    const std::int64_t xe = j + 1 < k ? upsample(xy[2 * j + 2]) : x0;
    const std::int64_t lo = std::min(xs, xe) - 1, hi = std::max(xs, xe) + 1;
    const std::int64_t k_lo = std::max<std::int64_t>(0, floor_div5(lo - 2 + 4));
    const std::int64_t k_hi = std::min<std::int64_t>(std::int64_t{w} - 1, floor_div5(hi - 2));
    if (k_lo <= k_hi) b.count += static_cast<std::uint64_t>(k_hi - k_lo + 1);
    x_min = std::min(x_min, xe);
    x_max = std::max(x_max, xe);
    xs = xe;
  }
  b.col_lo = std::max<std::int64_t>(0, floor_div5(x_min - 1 - 2 + 4));
  b.col_hi = std::min<std::int64_t>(std::int64_t{w} - 1, floor_div5(x_max + 1 - 2));
  return b;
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

// Past this many crossings the keys are placed by column straight from the
// walk, which is then walked twice (once to count each column's, once to
// place them): one key list instead of two and no pass over it to count and
// move it, where a large outline's time goes to memory (fresh pages are a
// third of a 1,000,000-vertex outline's). Below it, one walk into a list
// that stays in cache is faster.
constexpr std::uint64_t kPlaceMin = std::uint64_t{1} << 16;
// Outlines of at most this many vertices are walked once, without a bound.
constexpr std::size_t kFewVertices = 64;

// The keys of a polygon with at least kPlaceMin crossings (by its bound)
// placed by column straight from two walks, and each column sorted; false,
// with no key written, below it.
bool place_by_column(RasterScratch& scratch, std::span<const double> xy, const CrossingBound& bound,
                     std::uint32_t h, std::uint32_t w) {
  if (bound.count < kPlaceMin || bound.count > UINT32_MAX || bound.col_lo > bound.col_hi) return false;
  const auto col_lo = static_cast<std::uint32_t>(bound.col_lo);
  const auto col_hi = static_cast<std::uint32_t>(bound.col_hi);
  const std::size_t span = std::size_t{col_hi} - col_lo + 1;
  scratch.bucket.assign(span + 1, 0);
  CountColumns counter{scratch.bucket.data(), col_lo, col_hi};
  CrossingWalk<CountColumns>{h, w, counter}.polygon(xy);
  if (counter.outside) return false;
  std::uint32_t* const next = scratch.bucket.data();
  for (std::size_t b = 1; b <= span; ++b) next[b] += next[b - 1];
  // One more for the image's end, appended by the caller.
  scratch.pos.reserve(std::size_t{next[span]} + 1);
  scratch.pos.resize(next[span]);
  PlaceColumns placer{scratch.pos.data(), next, col_lo};
  CrossingWalk<PlaceColumns>{h, w, placer}.polygon(xy);
  // next[b] is now column b's end.
  sort_columns(scratch, scratch.pos.data(), next, span, col_lo, h);
  return true;
}

// The crossing keys of a valid polygon (h and w not 0), sorted, in
// scratch.pos. Past kFewVertices the key list is sized once from the bound,
// sparing the copies and fresh pages of its doubling; most outlines have
// fewer vertices and crossings, and for them the bound's own pass over the
// vertices costs more (5% of a COCO polygon's time) than it saves.
void sorted_crossings(RasterScratch& scratch, std::span<const double> xy, std::uint32_t h, std::uint32_t w) {
  scratch.pos.clear();
  if (xy.size() > 2 * kFewVertices) {
    const CrossingBound bound = crossing_bound(xy, w);
    if (place_by_column(scratch, xy, bound, h, w)) return;
    scratch.pos.reserve(static_cast<std::size_t>(bound.count + 1));
  }
  AppendKeys keys{scratch.pos};
  CrossingWalk<AppendKeys>{h, w, keys}.polygon(xy);
  sort_crossings(scratch, keys.col_lo, keys.col_hi, h);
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
  // between (the runs, their array and their walk into intervals are a
  // third of a ground truth's rasterising). The bounds are written over the
  // keys already read (bounds m and m + 1 after keys i and i + 1, m <= i) and
  // appended at their number.
  const std::size_t n = scratch.pos.size();
  if (n == 0) {
    arena.close_list();
    scratch.trim();
    return {};
  }
  scratch.pos.reserve(n + 1);  // the last piece may end one past the keys
  std::uint64_t* const pos = scratch.pos.data();
  const std::uint64_t hh = h;
  const auto pixel = [hh](std::uint64_t key) { return std::uint64_t{key_column(key)} * hh + (key & 0xFFFFFFFFu); };
  std::uint64_t* const o = pos;
  std::size_t m = 0;
  // The extent is taken from the pieces before they join, in the same pass
  // (a walk of its own over the finished list costs as much again): pieces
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
  arena.bounds.insert(arena.bounds.end(), o, o + m);
  arena.close_list();
  const ExtentArea out = m == 0 ? ExtentArea{} : ExtentArea::of_list(area, o[0], o[m - 1], hh, row_lo, row_hi);
  scratch.trim();
  return out;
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
  // Merged in pairs, then pairs of those, and so on, so that each mask's
  // runs pass through log2(n) merges instead of up to n (adding 32,000 small
  // polygons one at a time takes 6 s). The union's runs do not depend on the
  // order, a merge's runs being the canonical ones of its union. Nor does a
  // refusal, for masks without zero runs past the first (every rasterized
  // one): a partial union's background run lies within one of an input's
  // runs and its foreground run within one of the whole union's.
  std::vector<RunArray> level;
  level.reserve(masks.size() / 2);
  for (std::size_t i = 0; i + 1 < masks.size(); i += 2) {
    auto pair = rle_merge_pair(masks[i].counts(), masks[i + 1].counts());
    TOLMARK_RETURN_IF_ERROR(pair);
    level.push_back(std::move(pair).value());
  }
  if (masks.size() % 2 != 0) {
    auto last = rle_merge_pair(level.back(), masks.back().counts());
    TOLMARK_RETURN_IF_ERROR(last);
    level.back() = std::move(last).value();
  }
  while (level.size() > 1) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      if (i + 1 == level.size()) {
        level[kept++] = std::move(level[i]);
        break;
      }
      auto pair = rle_merge_pair(level[i], level[i + 1]);
      TOLMARK_RETURN_IF_ERROR(pair);
      level[kept++] = std::move(pair).value();
    }
    level.resize(kept);
  }
  return from_counts(first.h(), first.w(), std::move(level[0]));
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
