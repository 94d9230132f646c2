#include "semantic/src/kernel.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__SSE2__) || defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/src/base/cpu_features.hpp"

namespace tolmark {

Status<SemanticError> check_n_classes(std::uint32_t n_classes) {
  if (n_classes == 0)
    return err(SemanticError(SemanticError::InvalidConfig{"n_classes must be at least 1"}));
  const std::uint64_t counters = std::uint64_t{n_classes} * n_classes;
  if (counters > MAX_CONFUSION_COUNTERS)
    return err(SemanticError(SemanticError::InvalidConfig{
        "n_classes=" + std::to_string(n_classes) + " needs " + std::to_string(counters) +
        " confusion counters, more than the " + std::to_string(MAX_CONFUSION_COUNTERS) +
        " (n_classes <= 8192) a confusion matrix may hold"}));
  return Unit{};
}

Result<ConfusionAccumulator, SemanticError> ConfusionAccumulator::create(std::uint32_t n_classes) {
  TOLMARK_RETURN_IF_ERROR(check_n_classes(n_classes));
  return ConfusionAccumulator(n_classes);
}

void ConfusionAccumulator::merge(const ConfusionAccumulator& other) {
  const std::size_t n = std::min(counts.size(), other.counts.size());
  std::uint64_t* a = counts.data();
  const std::uint64_t* b = other.counts.data();
  for (std::size_t i = 0; i < n; ++i) a[i] += b[i];
  skipped.prediction += other.skipped.prediction;
  skipped.ground_truth += other.skipped.ground_truth;
}

void ConfusionAccumulator::subtract(const ConfusionAccumulator& other) {
  const std::size_t n = std::min(counts.size(), other.counts.size());
  for (std::size_t i = 0; i < n; ++i) counts[i] -= other.counts[i];
  skipped.prediction -= other.skipped.prediction;
  skipped.ground_truth -= other.skipped.ground_truth;
}

std::size_t SemanticLabelMap::size() const {
  return std::visit([](const auto& v) { return v.size(); }, pixels);
}

LabelView SemanticLabelMap::view() const {
  return std::visit([](const auto& v) -> LabelView { return std::span(v.data(), v.size()); },
                    pixels);
}

namespace {

// The rule on 64-bit words, straight into the u64 counters: for maps too
// short to repay the table of count_u8_table.
void count_u8_direct(const std::uint8_t* g8, const std::uint8_t* d8, std::size_t len,
                     std::uint32_t ign, ConfusionAccumulator& acc) {
  const std::uint32_t n = acc.n_classes;
  const std::size_t diag = std::size_t{n} + 1;
  std::uint64_t* c = acc.counts.data();
  std::uint64_t skipped_dt = 0, skipped_gt = 0;
  auto pair = [&](std::uint32_t g, std::uint32_t d) {
    if (g == ign) return;
    if (g >= n)
      ++skipped_gt;
    else if (d >= n)
      ++skipped_dt;
    else
      ++c[std::size_t{g} * n + d];
  };
  const std::size_t words = len / 8;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t a, b;
    std::memcpy(&a, g8 + w * 8, 8);
    std::memcpy(&b, d8 + w * 8, 8);
    if (a == b && a == std::rotr(a, 8)) {
      // Eight identical correct pixels: one addition.
      const auto v = static_cast<std::uint32_t>(a & 0xff);
      if (v == ign) continue;
      if (v < n)
        c[v * diag] += 8;
      else
        skipped_gt += 8;
      continue;
    }
    for (int k = 0; k < 64; k += 8)
      pair(static_cast<std::uint32_t>((a >> k) & 0xff), static_cast<std::uint32_t>((b >> k) & 0xff));
  }
  for (std::size_t i = words * 8; i < len; ++i) pair(g8[i], d8[i]);
  acc.skipped.prediction += skipped_dt;
  acc.skipped.ground_truth += skipped_gt;
}

// Bit j of the mask is set when pixel p + j starts a new run: its pair
// differs from the pair of pixel p + j - 1 (p >= 1 and 64 pixels from p).
struct RunStartsPortable {
  std::uint64_t operator()(const std::uint8_t* g, const std::uint8_t* d) const {
    std::uint64_t m = 0;
    for (int j = 0; j < 64; ++j)
      m |= static_cast<std::uint64_t>((g[j] != g[j - 1]) | (d[j] != d[j - 1])) << j;
    return m;
  }
};
#if defined(__SSE2__)
struct RunStartsSse2 {
  std::uint64_t operator()(const std::uint8_t* g, const std::uint8_t* d) const {
    std::uint64_t m = 0;
    for (int q = 0; q < 4; ++q) {
      auto at = [&](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q)); };
      const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(at(g), at(g - 1)), _mm_cmpeq_epi8(at(d), at(d - 1)));
      m |= std::uint64_t{~static_cast<std::uint32_t>(_mm_movemask_epi8(same)) & 0xFFFFu} << (16 * q);
    }
    return m;
  }
};
#endif
#if defined(__x86_64__)
#define TOLMARK_RUNS_TARGET "avx2,bmi,popcnt"
struct RunStartsAvx2 {
  __attribute__((target(TOLMARK_RUNS_TARGET))) std::uint64_t operator()(const std::uint8_t* g,
                                                                        const std::uint8_t* d) const {
    const auto* g0 = reinterpret_cast<const __m256i*>(g);
    const auto* g1 = reinterpret_cast<const __m256i*>(g - 1);
    const auto* d0 = reinterpret_cast<const __m256i*>(d);
    const auto* d1 = reinterpret_cast<const __m256i*>(d - 1);
    const __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(g0), _mm256_loadu_si256(g1)),
                                        _mm256_cmpeq_epi8(_mm256_loadu_si256(d0), _mm256_loadu_si256(d1)));
    const __m256i hi =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(g0 + 1), _mm256_loadu_si256(g1 + 1)),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256(d0 + 1), _mm256_loadu_si256(d1 + 1)));
    const std::uint64_t same = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))} |
                               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
    return ~same;
  }
};
#endif

// Narrow counters: a table of (m + 2) x (m + 1) u32 cells, m = min(n, 256)
// (a byte names no class above 255), whose row m takes the ground truths
// out of range, row m + 1 the ignored ones and column m the predictions out
// of range, found through two 256-entry offset tables, so that no pixel
// needs a branch; the skipped pixels are read off the last row and column
// when the table is summed. Pixels are counted a run at a
// time: a mask of where the pair changes, 64 pixels at once, gives the run
// starts, and each run adds its length to its cell. Label maps change pair
// every few dozen pixels (a region edge, a wrong pixel), so runs cost less
// than their pixels one by one: with a run start every 8 to 30 pixels,
// 0.36 to 0.16 ns a pixel pair against the word kernel's 0.55. Blocks of 64
// where the pair changes at more than 24 pixels (noise) are counted pixel
// by pixel instead (0.72 ns a pair on random maps); a table of
// at most U8_COPY_CELLS cells is then kept in four copies, a pixel's copy
// chosen by its position, so that increments of one cell do not wait on
// each other.
constexpr std::size_t U8_COPY_CELLS = 1024;
constexpr std::size_t U8_COPIES = 4;
constexpr int U8_DENSE_STARTS = 24;

struct U8Table {
  std::uint32_t* t[U8_COPIES];
  const std::uint32_t* row;
  const std::uint32_t* col;
};

// The run loop of both layouts: `starts(p)` the mask of the 64 pixels from
// p, `cell(q)` the table cell of pixel q, `dense(p)` those 64 pixels one by
// one into the copies. Pixels of one cell in a row count as one run, so the
// tail compares cells.
template <class Starts, class CellAt, class Dense>
[[gnu::always_inline]] inline void count_runs_by(std::uint32_t* t0, std::size_t len, Starts&& starts, CellAt&& cell,
                                                 Dense&& dense) {
  std::uint32_t cur = cell(0);
  std::size_t start = 0;
  std::size_t p = 1;
  for (; p + 64 <= len; p += 64) {
    std::uint64_t m = starts(p);
    if (m == 0) continue;
    if (std::popcount(m) > U8_DENSE_STARTS) {
      t0[cur] += static_cast<std::uint32_t>(p - start);
      dense(p);
      cur = cell(p + 63);
      start = p + 64;
      continue;
    }
    do {
      const std::size_t q = p + static_cast<std::size_t>(std::countr_zero(m));
      t0[cur] += static_cast<std::uint32_t>(q - start);
      start = q;
      cur = cell(q);
      m &= m - 1;
    } while (m != 0);
  }
  for (; p < len; ++p) {
    const std::uint32_t c = cell(p);
    if (c == cur) continue;
    t0[cur] += static_cast<std::uint32_t>(p - start);
    start = p;
    cur = c;
  }
  t0[cur] += static_cast<std::uint32_t>(len - start);
}

template <class Starts>
[[gnu::always_inline]] inline void count_runs(const U8Table& tb, const std::uint8_t* g, const std::uint8_t* d,
                                              std::size_t len, Starts starts) {
  const std::uint32_t* const row = tb.row;
  const std::uint32_t* const col = tb.col;
  count_runs_by(
      tb.t[0], len, [&](std::size_t p) { return starts(g + p, d + p); },
      [&](std::size_t q) { return row[g[q]] + col[d[q]]; },
      [&](std::size_t p) {
        for (std::size_t j = 0; j < 64; j += 8) {
          std::uint64_t a, b;
          std::memcpy(&a, g + p + j, 8);
          std::memcpy(&b, d + p + j, 8);
          for (int k = 0; k < 8; ++k) ++tb.t[k & 3][row[(a >> (8 * k)) & 0xff] + col[(b >> (8 * k)) & 0xff]];
        }
      });
}

// Masks written by a copy (copy_byte_pairs, copy_pairs_as_cells), one a
// block in order, for either layout.
struct GivenStarts {
  const std::uint64_t* next;
  template <class... Block>
  std::uint64_t operator()(Block...) {
    return *next++;
  }
};

using CountRuns = void (*)(const U8Table&, const std::uint8_t*, const std::uint8_t*, std::size_t,
                           const std::uint64_t*);
using CopyPairs = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*,
                           std::uint64_t*);

// Null `given`: the masks are computed here.
void count_runs_portable(const U8Table& tb, const std::uint8_t* g, const std::uint8_t* d, std::size_t len,
                         const std::uint64_t* given) {
  if (given != nullptr) {
    count_runs(tb, g, d, len, GivenStarts{given});
    return;
  }
#if defined(__SSE2__)
  count_runs(tb, g, d, len, RunStartsSse2{});
#else
  count_runs(tb, g, d, len, RunStartsPortable{});
#endif
}

// The copy, then the masks from the copy.
void copy_pairs_portable(const std::uint8_t* g, const std::uint8_t* d, std::size_t n, std::uint8_t* og,
                         std::uint8_t* od, std::uint64_t* starts) {
  if (n == 0) return;
  std::memcpy(og, g, n);
  std::memcpy(od, d, n);
  for (std::size_t p = 1; p + 64 <= n; p += 64) {
#if defined(__SSE2__)
    *starts++ = RunStartsSse2{}(og + p, od + p);
#else
    *starts++ = RunStartsPortable{}(og + p, od + p);
#endif
  }
}

#if defined(__x86_64__)
__attribute__((target(TOLMARK_RUNS_TARGET), flatten)) void count_runs_avx2(const U8Table& tb, const std::uint8_t* g,
                                                                          const std::uint8_t* d, std::size_t len,
                                                                          const std::uint64_t* given) {
  if (given != nullptr) {
    count_runs(tb, g, d, len, GivenStarts{given});
    return;
  }
  count_runs(tb, g, d, len, RunStartsAvx2{});
}

// The masks computed from the loaded source while the copy waits on memory,
// where they cost nothing: on 200 Cityscapes-sized pairs the copy takes
// 17 ms against memcpy's 19 and the count 30 against 37 (it does not read
// the pairs a second time).
__attribute__((target(TOLMARK_RUNS_TARGET))) void copy_pairs_avx2(const std::uint8_t* g, const std::uint8_t* d,
                                                                 std::size_t n, std::uint8_t* og, std::uint8_t* od,
                                                                 std::uint64_t* starts) {
  if (n == 0) return;
  og[0] = g[0];
  od[0] = d[0];
  std::size_t p = 1;
  for (; p + 64 <= n; p += 64) {
    // Half a page ahead: the hardware's prefetch stops at each 4 KiB page.
    _mm_prefetch(reinterpret_cast<const char*>(g + p) + 2048, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(d + p) + 2048, _MM_HINT_T0);
    const auto* gs = reinterpret_cast<const __m256i*>(g + p);
    const auto* ds = reinterpret_cast<const __m256i*>(d + p);
    const __m256i g0 = _mm256_loadu_si256(gs), g1 = _mm256_loadu_si256(gs + 1);
    const __m256i d0 = _mm256_loadu_si256(ds), d1 = _mm256_loadu_si256(ds + 1);
    auto* go = reinterpret_cast<__m256i*>(og + p);
    auto* dout = reinterpret_cast<__m256i*>(od + p);
    _mm256_storeu_si256(go, g0);
    _mm256_storeu_si256(go + 1, g1);
    _mm256_storeu_si256(dout, d0);
    _mm256_storeu_si256(dout + 1, d1);
    const auto* gp = reinterpret_cast<const __m256i*>(g + p - 1);
    const auto* dp = reinterpret_cast<const __m256i*>(d + p - 1);
    const __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(g0, _mm256_loadu_si256(gp)),
                                        _mm256_cmpeq_epi8(d0, _mm256_loadu_si256(dp)));
    const __m256i hi = _mm256_and_si256(_mm256_cmpeq_epi8(g1, _mm256_loadu_si256(gp + 1)),
                                        _mm256_cmpeq_epi8(d1, _mm256_loadu_si256(dp + 1)));
    *starts++ = ~(std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))} |
                  std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32);
  }
  std::memcpy(og + p, g + p, n - p);
  std::memcpy(od + p, d + p, n - p);
}
#undef TOLMARK_RUNS_TARGET
#endif

// ---------------------------------------------------------------------------
// Cells: each pixel pair as its narrow-table cell, row[g] + col[d], written
// by the copy (which waits on memory and has the arithmetic to spare) so
// that the count reads one 16-bit value a run instead of two bytes and two
// offset tables: on 200 Cityscapes-sized pairs the count takes 58 M cycles
// against 68 from byte pairs, and the copy is no slower for it.

std::uint16_t pair_cell(std::uint32_t g, std::uint32_t d, PairCellCode code) {
  const std::uint32_t gm = code.has_ignore && g == code.ignore ? code.m + 1 : g < code.m ? g : code.m;
  const std::uint32_t dm = d < code.m ? d : code.m;
  return static_cast<std::uint16_t>(gm * (code.m + 1) + dm);
}

struct CellStartsPortable {
  std::uint64_t operator()(const std::uint16_t* c) const {
    std::uint64_t m = 0;
    for (int j = 0; j < 64; ++j) m |= static_cast<std::uint64_t>(c[j] != c[j - 1]) << j;
    return m;
  }
};
template <class Starts>
[[gnu::always_inline]] inline void count_cell_runs(std::uint32_t* const* t, const std::uint16_t* c, std::size_t len,
                                                   Starts starts) {
  count_runs_by(
      t[0], len, [&](std::size_t p) { return starts(c + p); }, [&](std::size_t q) { return std::uint32_t{c[q]}; },
      [&](std::size_t p) {
        for (std::size_t j = 0; j < 64; ++j) ++t[j & 3][c[p + j]];
      });
}

// Null `given`: the masks are computed from the cells.
void count_cells_portable(std::uint32_t* const* t, const std::uint16_t* c, std::size_t len,
                          const std::uint64_t* given) {
  if (given != nullptr)
    count_cell_runs(t, c, len, GivenStarts{given});
  else
    count_cell_runs(t, c, len, CellStartsPortable{});
}

// The copy, then the masks from the cells.
template <class G, class D>
void copy_cells_portable(const G* g, const D* d, std::size_t n, PairCellCode code, std::uint16_t* cells,
                         std::uint64_t* starts) {
  for (std::size_t i = 0; i < n; ++i) cells[i] = pair_cell(g[i], d[i], code);
  for (std::size_t p = 1; p + 64 <= n; p += 64) *starts++ = CellStartsPortable{}(cells + p);
}

#if defined(__x86_64__)
#define TOLMARK_CELLS_TARGET "avx2,bmi,popcnt"

// The run starts of 64 cells from four vectors of 16-bit equalities (all
// ones where a cell equals the one before).
__attribute__((target(TOLMARK_CELLS_TARGET))) inline std::uint64_t starts_of_equal16(const __m256i* eq) {
  const __m256i lo = _mm256_permute4x64_epi64(_mm256_packs_epi16(eq[0], eq[1]), 0xD8);
  const __m256i hi = _mm256_permute4x64_epi64(_mm256_packs_epi16(eq[2], eq[3]), 0xD8);
  return ~(std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32);
}

// Whether pixel i of the four vectors of 16 cells differs from pixel i - 1
// (`last` holds the pixel before the first in its top lane).
__attribute__((target(TOLMARK_CELLS_TARGET))) inline std::uint64_t cell_starts_avx2(const __m256i* c,
                                                                                    __m256i last) {
  __m256i eq[4];
  for (int k = 0; k < 4; ++k) {
    const __m256i prev = _mm256_alignr_epi8(c[k], _mm256_permute2x128_si256(last, c[k], 0x21), 14);
    eq[k] = _mm256_cmpeq_epi16(c[k], prev);
    last = c[k];
  }
  return starts_of_equal16(eq);
}

struct CellStartsAvx2 {
  __attribute__((target(TOLMARK_CELLS_TARGET))) std::uint64_t operator()(const std::uint16_t* c) const {
    __m256i eq[4];
    for (int k = 0; k < 4; ++k)
      eq[k] = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * k - 1)));
    return starts_of_equal16(eq);
  }
};

__attribute__((target(TOLMARK_CELLS_TARGET), flatten)) void count_cells_avx2(std::uint32_t* const* t,
                                                                            const std::uint16_t* c, std::size_t len,
                                                                            const std::uint64_t* given) {
  if (given != nullptr)
    count_cell_runs(t, c, len, GivenStarts{given});
  else
    count_cell_runs(t, c, len, CellStartsAvx2{});
}

// 64 pixels from `src` as two vectors of bytes, each value lane(v) (a value
// from 0 to 255 in each element of T's width).
template <class T, class Lane>
__attribute__((target(TOLMARK_CELLS_TARGET))) inline void packed_bytes_avx2(const T* src, Lane lane, __m256i out[2]) {
  const auto* v = reinterpret_cast<const __m256i*>(src);
  if constexpr (sizeof(T) == 1) {
    out[0] = lane(_mm256_loadu_si256(v));
    out[1] = lane(_mm256_loadu_si256(v + 1));
  } else if constexpr (sizeof(T) == 2) {
    // Values at most 255: the unsigned saturation of the pack leaves them
    // as they are.
    for (int h = 0; h < 2; ++h) {
      const __m256i a = lane(_mm256_loadu_si256(v + 2 * h));
      const __m256i b = lane(_mm256_loadu_si256(v + 2 * h + 1));
      out[h] = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    }
  } else {
    for (int h = 0; h < 2; ++h) {
      __m256i w[2];
      for (int k = 0; k < 2; ++k) {
        const __m256i a = lane(_mm256_loadu_si256(v + 4 * h + 2 * k));
        const __m256i b = lane(_mm256_loadu_si256(v + 4 * h + 2 * k + 1));
        w[k] = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
      }
      out[h] = _mm256_permute4x64_epi64(_mm256_packus_epi16(w[0], w[1]), 0xD8);
    }
  }
}

// min(v, m) in each element of T's width.
template <class T>
struct ClampLane {
  __m256i lim;
  __attribute__((target(TOLMARK_CELLS_TARGET))) explicit ClampLane(std::uint32_t m) {
    if constexpr (sizeof(T) == 1)
      lim = _mm256_set1_epi8(static_cast<char>(m));
    else if constexpr (sizeof(T) == 2)
      lim = _mm256_set1_epi16(static_cast<short>(m));
    else
      lim = _mm256_set1_epi32(static_cast<int>(m));
  }
  __attribute__((target(TOLMARK_CELLS_TARGET))) __m256i operator()(__m256i v) const {
    if constexpr (sizeof(T) == 1) return _mm256_min_epu8(v, lim);
    else if constexpr (sizeof(T) == 2) return _mm256_min_epu16(v, lim);
    else return _mm256_min_epu32(v, lim);
  }
};

// 1 in each element of T's width that equals `value`, else 0.
template <class T>
struct EqualLane {
  __m256i x, one;
  __attribute__((target(TOLMARK_CELLS_TARGET))) explicit EqualLane(std::uint32_t value) {
    if constexpr (sizeof(T) == 1) {
      x = _mm256_set1_epi8(static_cast<char>(value));
      one = _mm256_set1_epi8(1);
    } else if constexpr (sizeof(T) == 2) {
      x = _mm256_set1_epi16(static_cast<short>(value));
      one = _mm256_set1_epi16(1);
    } else {
      x = _mm256_set1_epi32(static_cast<int>(value));
      one = _mm256_set1_epi32(1);
    }
  }
  __attribute__((target(TOLMARK_CELLS_TARGET))) __m256i operator()(__m256i v) const {
    if constexpr (sizeof(T) == 1) return _mm256_and_si256(_mm256_cmpeq_epi8(v, x), one);
    else if constexpr (sizeof(T) == 2) return _mm256_and_si256(_mm256_cmpeq_epi16(v, x), one);
    else return _mm256_and_si256(_mm256_cmpeq_epi32(v, x), one);
  }
};

template <class G, class D>
__attribute__((target(TOLMARK_CELLS_TARGET))) void copy_cells_avx2(const G* g, const D* d, std::size_t n,
                                                                  PairCellCode code, std::uint16_t* cells,
                                                                  std::uint64_t* starts) {
  if (n == 0) return;
  cells[0] = pair_cell(g[0], d[0], code);
  // A label past the values of G meets no pixel.
  const bool has_ignore = code.has_ignore && std::uint64_t{code.ignore} < (std::uint64_t{1} << (8 * sizeof(G)));
  const __m256i ignored_row = _mm256_set1_epi8(static_cast<char>(code.m + 1));
  const ClampLane<G> g_clamp(code.m);
  const ClampLane<D> d_clamp(code.m);
  const EqualLane<G> g_ignored(code.ignore);
  const __m256i s = _mm256_set1_epi16(static_cast<short>(code.m + 1));
  __m256i last = _mm256_set1_epi16(static_cast<short>(cells[0]));
  std::size_t p = 1;
  for (; p + 64 <= n; p += 64) {
    // Half a page ahead: the hardware's prefetch stops at each 4 KiB page.
    for (std::size_t b = 0; b < sizeof(G); ++b)
      _mm_prefetch(reinterpret_cast<const char*>(g + p) + 2048 + 64 * b, _MM_HINT_T0);
    for (std::size_t b = 0; b < sizeof(D); ++b)
      _mm_prefetch(reinterpret_cast<const char*>(d + p) + 2048 + 64 * b, _MM_HINT_T0);
    __m256i gb[2], db[2];
    packed_bytes_avx2(g + p, g_clamp, gb);
    packed_bytes_avx2(d + p, d_clamp, db);
    // 1 where the ground truth is the ignore label, as all ones.
    __m256i ig[2];
    if (has_ignore) {
      packed_bytes_avx2(g + p, g_ignored, ig);
      for (int h = 0; h < 2; ++h) ig[h] = _mm256_sub_epi8(_mm256_setzero_si256(), ig[h]);
    }
    __m256i c[4];
    for (int h = 0; h < 2; ++h) {
      // An ignored pixel goes to row m + 1, the others out of range to row m.
      if (has_ignore) gb[h] = _mm256_blendv_epi8(gb[h], ignored_row, ig[h]);
      const __m256i g0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(gb[h]));
      const __m256i g1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(gb[h], 1));
      const __m256i d0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(db[h]));
      const __m256i d1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(db[h], 1));
      c[2 * h] = _mm256_add_epi16(_mm256_mullo_epi16(g0, s), d0);
      c[2 * h + 1] = _mm256_add_epi16(_mm256_mullo_epi16(g1, s), d1);
    }
    auto* out = reinterpret_cast<__m256i*>(cells + p);
    for (int k = 0; k < 4; ++k) _mm256_storeu_si256(out + k, c[k]);
    *starts++ = cell_starts_avx2(c, last);
    last = c[3];
  }
  for (; p < n; ++p) cells[p] = pair_cell(g[p], d[p], code);
}
#undef TOLMARK_CELLS_TARGET
#endif

using CountCells = void (*)(std::uint32_t* const*, const std::uint16_t*, std::size_t, const std::uint64_t*);

// What the AVX2 run and cell kernels need.
bool runs_avx2() {
#if defined(__x86_64__)
  const CpuFeatures& f = cpu_features();
  return f.avx2 && f.bmi && f.popcnt;
#else
  return false;
#endif
}

// The machine's best kernels, chosen once; `KernelChoice::Portable` takes
// the portable ones instead.
const bool cells_avx2 = runs_avx2();
CountCells pick_count_cells() {
#if defined(__x86_64__)
  if (runs_avx2()) return &count_cells_avx2;
#endif
  return &count_cells_portable;
}
const CountCells count_cells_best = pick_count_cells();
CountCells count_cells_for(KernelChoice k) {
  return k == KernelChoice::Portable ? &count_cells_portable : count_cells_best;
}

CountRuns pick_count_runs() {
#if defined(__x86_64__)
  if (runs_avx2()) return &count_runs_avx2;
#endif
  return &count_runs_portable;
}
CopyPairs pick_copy_pairs() {
#if defined(__x86_64__)
  if (runs_avx2()) return &copy_pairs_avx2;
#endif
  return &copy_pairs_portable;
}

const CountRuns count_runs_best = pick_count_runs();
const CopyPairs copy_pairs_best = pick_copy_pairs();
CountRuns count_runs_for(KernelChoice k) { return k == KernelChoice::Portable ? &count_runs_portable : count_runs_best; }

}  // namespace

U8Counter::U8Counter(ConfusionAccumulator& acc, std::optional<std::uint32_t> ignore_label, std::size_t chunk,
                     KernelChoice kernels)
    : acc_(&acc), chunk_(std::max<std::size_t>(chunk, 1)), kernels_(kernels) {
  const std::uint32_t n = acc.n_classes;
  m_ = std::min<std::uint32_t>(n, 256);
  const std::size_t s = std::size_t{m_} + 1;
  cells_ = (s + 1) * s;
  copies_ = cells_ <= U8_COPY_CELLS ? U8_COPIES : 1;
  table_.assign(cells_ * copies_, 0);
  // 256 stands for "no active ignore label": no byte equals it.
  const std::uint32_t ign = ignore_label && *ignore_label < 256 ? *ignore_label : 256;
  for (std::uint32_t v = 0; v < 256; ++v) {
    row_[v] = static_cast<std::uint32_t>((v == ign ? m_ + 1 : v < m_ ? v : m_) * s);
    col_[v] = v < m_ ? v : m_;
  }
}

void U8Counter::count_predictions_as(std::span<const std::uint32_t, 256> value_of) {
  for (std::uint32_t v = 0; v < 256; ++v) col_[v] = value_of[v] < m_ ? value_of[v] : m_;
}

void U8Counter::add(const std::uint8_t* gt, const std::uint8_t* dt, std::size_t len) {
  U8Table tb{{}, row_, col_};
  for (std::size_t k = 0; k < U8_COPIES; ++k) tb.t[k] = table_.data() + (copies_ == 1 ? 0 : k * cells_);
  const CountRuns count_runs = count_runs_for(kernels_);
  while (len > 0) {
    // No cell passes `chunk_` pixels between two sums.
    const std::size_t piece = std::min(len, chunk_ - pending_);
    count_runs(tb, gt, dt, piece, nullptr);
    gt += piece;
    dt += piece;
    len -= piece;
    pending_ += piece;
    if (pending_ == chunk_) finish();
  }
}

void U8Counter::add_with_starts(const std::uint8_t* gt, const std::uint8_t* dt, const std::uint64_t* starts,
                                std::size_t len) {
  if (len > chunk_ - pending_) {
    // The masks start at `gt`; a sum on the way would split them.
    add(gt, dt, len);
    return;
  }
  U8Table tb{{}, row_, col_};
  for (std::size_t k = 0; k < U8_COPIES; ++k) tb.t[k] = table_.data() + (copies_ == 1 ? 0 : k * cells_);
  count_runs_for(kernels_)(tb, gt, dt, len, starts);
  pending_ += len;
  if (pending_ == chunk_) finish();
}

void copy_byte_pairs(const std::uint8_t* gt, const std::uint8_t* dt, std::size_t n, std::uint8_t* gt_out,
                     std::uint8_t* dt_out, std::uint64_t* starts, KernelChoice kernels) {
  (kernels == KernelChoice::Portable ? &copy_pairs_portable : copy_pairs_best)(gt, dt, n, gt_out, dt_out, starts);
}

std::optional<PairCellCode> pair_cell_code(std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label) {
  if (n_classes > MAX_CELL_CLASSES) return std::nullopt;
  return PairCellCode{n_classes, ignore_label.value_or(0), ignore_label.has_value()};
}

template <class G, class D>
void copy_pairs_as_cells(const G* gt, const D* dt, std::size_t n, PairCellCode code, std::uint16_t* cells,
                         std::uint64_t* starts, KernelChoice kernels) {
#if defined(__x86_64__)
  if (cells_avx2 && kernels == KernelChoice::Best) {
    copy_cells_avx2(gt, dt, n, code, cells, starts);
    return;
  }
#endif
  copy_cells_portable(gt, dt, n, code, cells, starts);
}

#define TOLMARK_CELL_COPY(G, D)                                                                              \
  template void copy_pairs_as_cells<G, D>(const G*, const D*, std::size_t, PairCellCode, std::uint16_t*, \
                                          std::uint64_t*, KernelChoice);
TOLMARK_CELL_COPY(std::uint8_t, std::uint8_t)
TOLMARK_CELL_COPY(std::uint8_t, std::uint16_t)
TOLMARK_CELL_COPY(std::uint8_t, std::uint32_t)
TOLMARK_CELL_COPY(std::uint16_t, std::uint8_t)
TOLMARK_CELL_COPY(std::uint16_t, std::uint16_t)
TOLMARK_CELL_COPY(std::uint16_t, std::uint32_t)
TOLMARK_CELL_COPY(std::uint32_t, std::uint8_t)
TOLMARK_CELL_COPY(std::uint32_t, std::uint16_t)
TOLMARK_CELL_COPY(std::uint32_t, std::uint32_t)
#undef TOLMARK_CELL_COPY

void U8Counter::add_cells(const std::uint16_t* cells, const std::uint64_t* starts, std::size_t len) {
  std::uint32_t* t[U8_COPIES];
  for (std::size_t k = 0; k < U8_COPIES; ++k) t[k] = table_.data() + (copies_ == 1 ? 0 : k * cells_);
  // The masks start at `cells`: a sum on the way splits them, so pieces
  // after the first find their own.
  const CountCells count_cells = count_cells_for(kernels_);
  while (len > 0) {
    const std::size_t piece = std::min(len, chunk_ - pending_);
    count_cells(t, cells, piece, starts);
    starts = nullptr;
    cells += piece;
    len -= piece;
    pending_ += piece;
    if (pending_ == chunk_) finish();
  }
}

void U8Counter::finish() {
  if (pending_ == 0) return;
  const std::uint32_t n = acc_->n_classes;
  const std::size_t s = std::size_t{m_} + 1;
  for (std::uint32_t g = 0; g < m_; ++g)
    for (std::uint32_t d = 0; d < m_; ++d) {
      std::uint64_t sum = 0;
      for (std::size_t k = 0; k < copies_; ++k) sum += table_[k * cells_ + g * s + d];
      acc_->counts[std::size_t{g} * n + d] += sum;
    }
  // Column m under the class rows, and row m.
  std::uint64_t dt_out = 0, gt_out = 0;
  for (std::size_t k = 0; k < copies_; ++k) {
    const std::uint32_t* t = table_.data() + k * cells_;
    for (std::uint32_t g = 0; g < m_; ++g) dt_out += t[g * s + m_];
    for (std::uint32_t d = 0; d <= m_; ++d) gt_out += t[m_ * s + d];
  }
  acc_->skipped.prediction += dt_out;
  acc_->skipped.ground_truth += gt_out;
  std::fill(table_.begin(), table_.end(), 0u);
  pending_ = 0;
}

void accumulate_confusion_u8_chunked(std::span<const std::uint8_t> gt, std::span<const std::uint8_t> dt,
                                     std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc,
                                     std::size_t chunk, KernelChoice kernels) {
  const std::size_t len = std::min(gt.size(), dt.size());
  // Both sides of the switch against the rule: TableKernel.EqualsTheRuleAcrossTheSwitchAndTheSums.
  if (len < u8_table_min_pixels(acc.n_classes)) {
    // 256 stands for "no active ignore label": no byte equals it.
    const std::uint32_t ign = ignore_label && *ignore_label < 256 ? *ignore_label : 256;
    count_u8_direct(gt.data(), dt.data(), len, ign, acc);
    return;
  }
  U8Counter counter(acc, ignore_label, chunk, kernels);
  counter.add(gt.data(), dt.data(), len);
  counter.finish();
}

std::size_t u8_table_min_pixels(std::uint32_t n_classes) {
  const std::size_t s = std::size_t{std::min<std::uint32_t>(n_classes, 256)} + 1;
  const std::size_t cells = (s + 1) * s;
  // Eight pixels a counter the table sets up, sums and clears.
  return 8 * cells * (cells <= U8_COPY_CELLS ? U8_COPIES : 1);
}

void accumulate_confusion_u8(std::span<const std::uint8_t> gt, std::span<const std::uint8_t> dt,
                             std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc,
                             KernelChoice kernels) {
  accumulate_confusion_u8_chunked(gt, dt, ignore_label, acc, U8_CHUNK_PIXELS, kernels);
}

namespace {

// The rule a run of equal pairs at a time, values taken as u32.
template <class G, class D>
void accumulate_runs(const G* gt, const D* dt, std::size_t len, std::optional<std::uint32_t> ignore_label,
                     ConfusionAccumulator& acc) {
  const std::uint32_t n = acc.n_classes;
  const bool has_ign = ignore_label.has_value();
  const std::uint32_t ign = ignore_label.value_or(0);
  std::uint64_t* c = acc.counts.data();
  for (std::size_t i = 0; i < len;) {
    const std::uint32_t g = gt[i];
    const std::uint32_t d = dt[i];
    std::size_t j = i + 1;
    while (j < len && gt[j] == gt[i] && dt[j] == dt[i]) ++j;
    if (!(has_ign && g == ign)) {
      if (g >= n)
        acc.skipped.ground_truth += j - i;
      else if (d >= n)
        acc.skipped.prediction += j - i;
      else
        c[std::size_t{g} * n + d] += j - i;
    }
    i = j;
  }
}

// Pixels of one block narrowed on the stack.
constexpr std::size_t NARROW_BLOCK = 4096;

template <class T>
const std::uint8_t* narrowed(const T* in, std::size_t k, std::uint8_t* buf, KernelChoice kernels) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return in;
  } else {
    narrow_labels(in, k, buf, kernels);
    return buf;
  }
}

// Any two widths. With n <= MAX_NARROW_CLASSES both sides are narrowed a
// block at a time and counted as bytes: as fast a pixel as 8-bit maps, and
// no widened copy of a whole map.
template <class G, class D>
void accumulate_any(std::span<const G> gt, std::span<const D> dt, std::optional<std::uint32_t> ignore_label,
                    ConfusionAccumulator& acc, KernelChoice kernels = KernelChoice::Best) {
  const std::size_t len = std::min(gt.size(), dt.size());
  if constexpr (std::is_same_v<G, std::uint8_t> && std::is_same_v<D, std::uint8_t>) {
    accumulate_confusion_u8(gt, dt, ignore_label, acc, kernels);
  } else {
    // Both ways against the rule: WideMaps.NarrowedOrNotEqualTheRule.
    if (acc.n_classes > MAX_NARROW_CLASSES || len < u8_table_min_pixels(acc.n_classes) ||
        !narrowed_gt_exact(8 * sizeof(G), ignore_label)) {
      accumulate_runs(gt.data(), dt.data(), len, ignore_label, acc);
      return;
    }
    U8Counter counter(acc, ignore_label, U8_CHUNK_PIXELS, kernels);
    std::uint8_t gb[NARROW_BLOCK], db[NARROW_BLOCK];
    for (std::size_t lo = 0; lo < len; lo += NARROW_BLOCK) {
      const std::size_t k = std::min(NARROW_BLOCK, len - lo);
      counter.add(narrowed(gt.data() + lo, k, gb, kernels), narrowed(dt.data() + lo, k, db, kernels), k);
    }
    counter.finish();
  }
}

template <class T>
void accumulate_same(std::span<const T> gt, std::span<const T> dt, std::optional<std::uint32_t> ignore_label,
                     ConfusionAccumulator& acc) {
  accumulate_any(gt, dt, ignore_label, acc);
}

template <class T>
[[gnu::always_inline]] inline void narrow_loop(const T* in, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] < 255 ? in[i] : 255);
}
template <class T>
void narrow_base(const T* in, std::size_t n, std::uint8_t* out) {
  narrow_loop(in, n, out);
}
#if defined(__x86_64__)
template <class T>
__attribute__((target("avx2"), flatten)) void narrow_avx2(const T* in, std::size_t n, std::uint8_t* out) {
  narrow_loop(in, n, out);
}
#endif
template <class T>
using NarrowFn = void (*)(const T*, std::size_t, std::uint8_t*);
template <class T>
NarrowFn<T> pick_narrow() {
#if defined(__x86_64__)
  if (cpu_features().avx2) return &narrow_avx2<T>;
#endif
  return &narrow_base<T>;
}
const NarrowFn<std::uint16_t> narrow16 = pick_narrow<std::uint16_t>();
const NarrowFn<std::uint32_t> narrow32 = pick_narrow<std::uint32_t>();

// Pair and batch items alike: every item's two sequences counted.
template <class Item>
ConfusionAccumulator items_fold(ThreadPool* pool, std::span<const Item> items,
                                std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return fold_in_splits(
      pool, items.size(), fold_splits(pool, items.size(), n_classes),
      [&] { return ConfusionAccumulator(n_classes); },
      [&](ConfusionAccumulator& acc, std::size_t i) {
        accumulate_same(items[i].gt, items[i].dt, ignore_label, acc);
      },
      [](ConfusionAccumulator& l, ConfusionAccumulator&& r) { l.merge(r); });
}

}  // namespace

void narrow_labels(const std::uint16_t* in, std::size_t n, std::uint8_t* out, KernelChoice kernels) {
  (kernels == KernelChoice::Portable ? &narrow_base<std::uint16_t> : narrow16)(in, n, out);
}
void narrow_labels(const std::uint32_t* in, std::size_t n, std::uint8_t* out, KernelChoice kernels) {
  (kernels == KernelChoice::Portable ? &narrow_base<std::uint32_t> : narrow32)(in, n, out);
}

void accumulate_confusion_u16(std::span<const std::uint16_t> gt, std::span<const std::uint16_t> dt,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  accumulate_any(gt, dt, ignore_label, acc);
}
void accumulate_confusion_u32(std::span<const std::uint32_t> gt, std::span<const std::uint32_t> dt,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  accumulate_any(gt, dt, ignore_label, acc);
}

std::vector<std::uint32_t> widen_label_map(const LabelView& map) {
  return std::visit(
      [](auto s) { return std::vector<std::uint32_t>(s.begin(), s.end()); }, map);
}

void accumulate_confusion(const LabelView& gt, const LabelView& dt,
                          std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc,
                          KernelChoice kernels) {
  std::visit([&](auto g, auto d) { accumulate_any(g, d, ignore_label, acc, kernels); }, gt, dt);
}

std::optional<SemanticError> prediction_out_of_range(std::int64_t image_id, const LabelView& gt,
                                                     const LabelView& dt,
                                                     std::optional<std::uint32_t> ignore_label,
                                                     std::uint32_t n_classes) {
  return std::visit(
      [&](auto g, auto d) -> std::optional<SemanticError> {
        const std::size_t len = std::min(g.size(), d.size());
        std::uint64_t pixels = 0, first = 0;
        for (std::size_t i = 0; i < len; ++i) {
          const std::uint32_t gv = g[i];
          if ((ignore_label && gv == *ignore_label) || gv >= n_classes || d[i] < n_classes) continue;
          if (pixels++ == 0) first = d[i];
        }
        if (pixels == 0) return std::nullopt;
        return SemanticError(SemanticError::PredictionOutOfRange{image_id, first, pixels, n_classes});
      },
      gt, dt);
}

std::size_t fold_splits(const ThreadPool* pool, std::size_t n_items, std::uint32_t n_classes) {
  if (pool == nullptr || pool->num_threads() < 2 || n_items <= 1) return 1;
  const std::uint64_t matrix_bytes = std::uint64_t{n_classes} * n_classes * 8;
  const std::uint64_t by_memory = std::max<std::uint64_t>(1, (std::uint64_t{1} << 30) / matrix_bytes);
  const std::uint64_t by_threads = std::uint64_t{pool->num_threads()} * 8;
  return static_cast<std::size_t>(std::min({std::uint64_t{n_items}, by_threads, by_memory}));
}

ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint8_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint16_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint32_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}

void count_confusion_parallel(ThreadPool* pool, std::span<const PairItem<std::uint32_t>> items,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc) {
  acc.merge(items_fold(pool, items, ignore_label, acc.n_classes));
}

ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint8_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint16_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}
ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint32_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes) {
  return items_fold(pool, items, ignore_label, n_classes);
}

std::vector<std::pair<std::int64_t, ConfusionAccumulator>> collect_confusion(
    ThreadPool* pool, std::span<const CollectItem> items, std::optional<std::uint32_t> ignore_label,
    std::uint32_t n_classes) {
  return parallel_map(pool, items.size(), 1, [&](std::size_t i) {
    ConfusionAccumulator acc(n_classes);
    accumulate_confusion(items[i].gt, items[i].dt, ignore_label, acc);
    return std::pair<std::int64_t, ConfusionAccumulator>(items[i].image_id, std::move(acc));
  });
}

}  // namespace tolmark
