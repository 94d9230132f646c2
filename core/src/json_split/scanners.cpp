#include "core/src/json_split/scanners.hpp"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>

#include "core/src/base/cpu_features.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/json/reader.hpp"

namespace tolmark {

namespace {

// Index of the first byte in [pos, end) equal to one of the N targets, or
// end. Eight bytes per step.
template <std::size_t N>
std::size_t find_any(std::string_view b, std::size_t pos, const unsigned char (&t)[N]) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const char* d = b.data();
  const std::size_t end = b.size();
  while (pos + 8 <= end) {
    std::uint64_t w;
    std::memcpy(&w, d + pos, 8);
    std::uint64_t hit = 0;
    for (unsigned char c : t) {
      std::uint64_t x = w ^ (ones * c);
      hit |= (x - ones) & ~x & highs;
    }
    if (hit != 0) break;
    pos += 8;
  }
  for (; pos < end; ++pos) {
    unsigned char c = static_cast<unsigned char>(d[pos]);
    for (unsigned char x : t)
      if (c == x) return pos;
  }
  return end;
}

}  // namespace

std::optional<std::size_t> skip_json_string(std::string_view b, std::size_t q) {
  const std::size_t len = b.size();
  std::size_t pos = q + 1;
  const std::size_t limit = std::min(len, q + 33);
  while (pos < limit) {
    char c = b[pos];
    if (c == '\\') {
      pos += 2;
    } else if (c == '"') {
      return pos + 1;
    } else {
      pos += 1;
    }
  }
  if (pos > len) return std::nullopt;
  static constexpr unsigned char targets[] = {'\\', '"'};
  for (;;) {
    std::size_t j = find_any(b, pos, targets);
    if (j >= len) return std::nullopt;
    if (b[j] == '"') return j + 1;
    pos = j + 2;
    if (pos > len) return std::nullopt;
  }
}

std::optional<std::size_t> skip_json_container(std::string_view b, std::size_t s) {
  const std::size_t len = b.size();
  if (s >= len) return std::nullopt;
  unsigned char open = static_cast<unsigned char>(b[s]);
  unsigned char close;
  if (open == '[') {
    close = ']';
  } else if (open == '{') {
    close = '}';
  } else {
    return std::nullopt;
  }
  const unsigned char targets[] = {'"', open, close};
  std::size_t depth = 0;
  std::size_t pos = s;
  for (;;) {
    std::size_t j = find_any(b, pos, targets);
    if (j >= len) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(b[j]);
    if (c == '"') {
      auto k = skip_json_string(b, j);
      if (!k) return std::nullopt;
      pos = *k;
    } else if (c == open) {
      ++depth;
      pos = j + 1;
    } else {
      if (depth == 1) return j + 1;
      --depth;
      pos = j + 1;
    }
  }
}

// ---------------------------------------------------------------------------
// Element splitting, 64 bytes at a time. The byte search above finds one hit
// per step, and in a file of short records that is every few bytes; here each
// 64-byte block is classified at once (quotes, backslashes, braces), strings
// are masked out with a prefix XOR of the unescaped quotes, and only the
// braces outside strings are visited.
//
// The block rule treats every backslash as an escape, while the byte rule
// sees one only inside a string. They agree on every document until a
// backslash stands outside a string; the first such backslash is outside a
// string under both rules (they agree up to it), so the block scan sees it
// and hands the whole split to the byte rule.

namespace {

struct BlockMasks {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

inline std::uint64_t eq_mask16(__m128i v, __m128i c) {
  return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
}

using json::detail::prefix_xor;

// The classes of a 64-byte block from 16-byte loads, and the prefix XOR by
// shifts: the form every x86-64 processor runs.
struct NarrowScan {
  static BlockMasks classify(const char* p) {
    const __m128i q = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'), o = _mm_set1_epi8('{'),
                  c = _mm_set1_epi8('}');
    BlockMasks m;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      m.quote |= eq_mask16(v, q) << (16 * k);
      m.backslash |= eq_mask16(v, bs) << (16 * k);
      m.open |= eq_mask16(v, o) << (16 * k);
      m.close |= eq_mask16(v, c) << (16 * k);
    }
    return m;
  }
  static std::uint64_t prefix(std::uint64_t x) { return prefix_xor(x); }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOLMARK_SCAN_AVX2 1
__attribute__((target("avx2"))) inline std::uint64_t eq_mask32(__m256i v, __m256i c) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c)));
}

// The same masks from two 32-byte loads, and the prefix XOR as one
// carry-less product by all ones; only where `wide_scan_supported()`. Their
// callers are flattened AVX2 forms, into which these inline.
struct WideScan {
  __attribute__((target("avx2"))) static BlockMasks classify(const char* p) {
    const __m256i q = _mm256_set1_epi8('"'), bs = _mm256_set1_epi8('\\'), o = _mm256_set1_epi8('{'),
                  c = _mm256_set1_epi8('}');
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    BlockMasks m;
    m.quote = eq_mask32(lo, q) | eq_mask32(hi, q) << 32;
    m.backslash = eq_mask32(lo, bs) | eq_mask32(hi, bs) << 32;
    m.open = eq_mask32(lo, o) | eq_mask32(hi, o) << 32;
    m.close = eq_mask32(lo, c) | eq_mask32(hi, c) << 32;
    return m;
  }
  __attribute__((target("pclmul,sse2"))) static std::uint64_t prefix(std::uint64_t x) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0)));
  }
};
#define TOLMARK_SCAN_TARGET "avx2,pclmul,popcnt,bmi"
#endif

bool wide_supported() {
#ifdef TOLMARK_SCAN_AVX2
  const CpuFeatures& f = cpu_features();
  return f.avx2 && f.pclmul && f.popcnt && f.bmi;
#else
  return false;
#endif
}

bool use_wide(scanners_detail::ScanWidth width) {
  return width == scanners_detail::ScanWidth::Best && wide_supported();
}

// The masks of the block at `base` (zeros past the end of `b`).
template <class Scan>
[[gnu::always_inline]] inline BlockMasks block_at(std::string_view b, std::size_t base) {
  constexpr std::size_t kAhead = 1024;
  if (b.size() - base >= 64) {
    // The scans' own dependencies keep few loads in flight: fetch ahead.
    if (b.size() - base >= 64 + kAhead) _mm_prefetch(b.data() + base + kAhead, _MM_HINT_T0);
    return Scan::classify(b.data() + base);
  }
  char tail[64] = {};
  std::memcpy(tail, b.data() + base, b.size() - base);
  return Scan::classify(tail);
}

}  // namespace

// Bytes after an odd run of backslashes are escaped. Runs are told apart by
// the parity of their start: adding a run's start bit to the backslashes
// carries past its end, and the bit it lands on is odd for an odd run from
// an even start and even for an odd run from an odd start. No branch, so a
// block of RLE strings thick with escapes costs what a plain one does (a
// loop over the backslashes takes about 30 ms of a 234 MB segm file's
// split).
std::uint64_t scanners_detail::escaped_bits(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t even = 0x5555555555555555ULL;
  if ((backslash | carry) == 0) return 0;  // most blocks of most files
  const std::uint64_t bs = backslash & ~carry;  // escaped by the previous block: starts nothing
  const std::uint64_t starts = bs & ~(bs << 1);
  const std::uint64_t even_ends = (bs + (starts & even)) & ~bs;
  std::uint64_t odd_ends = 0;
  const bool over = __builtin_add_overflow(bs, starts & ~even, &odd_ends);
  odd_ends &= ~bs;
  const std::uint64_t escaped = (even_ends & ~even) | (odd_ends & even) | carry;
  carry = over ? 1 : 0;  // an odd run from an odd start reaches the block's end
  return escaped;
}

bool scanners_detail::wide_scan_available() { return wide_supported(); }

namespace {

using scanners_detail::escaped_bits;

// The braces outside strings of b[from, len), block by block, in order.
template <class Scan>
class BraceScan {
 public:
  BraceScan(std::string_view b, std::size_t from) : b_(b), next_(from) {}

  // The next brace at or after `pos` (outside strings): its index, or none
  // at the end of the input. `stray` is set when the block rule cannot be
  // trusted from here on.
  [[gnu::always_inline]] std::optional<std::size_t> next_brace(std::size_t pos) {
    for (;;) {
      if (pos >= base_ && pos < base_ + 64) {
        const std::uint64_t bits = braces_ & (~std::uint64_t{0} << (pos - base_));
        if (bits != 0) return base_ + static_cast<std::size_t>(__builtin_ctzll(bits));
        pos = base_ + 64;
      }
      if (next_ >= b_.size() || stray) return std::nullopt;
      load_block();
      if (stray) return std::nullopt;
      if (pos < base_) pos = base_;
    }
  }
  bool is_open(std::size_t j) const { return (open_ >> (j - base_)) & 1u; }

  bool stray = false;

 private:
  [[gnu::always_inline]] void load_block() {
    base_ = next_;
    next_ += 64;
    const BlockMasks m = block_at<Scan>(b_, base_);
    const std::uint64_t escaped = escaped_bits(m.backslash, escape_carry_);
    const std::uint64_t in_string = Scan::prefix(m.quote & ~escaped) ^ in_string_carry_;
    in_string_carry_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
    if ((m.backslash & ~in_string) != 0) stray = true;
    open_ = m.open & ~in_string;
    braces_ = (m.open | m.close) & ~in_string;
  }

  std::string_view b_;
  std::size_t next_;            // start of the next block to load
  std::size_t base_ = static_cast<std::size_t>(-1) / 2;  // the loaded block (none yet)
  std::uint64_t braces_ = 0, open_ = 0;
  std::uint64_t escape_carry_ = 0;     // bit 0: the next block's first byte is escaped
  std::uint64_t in_string_carry_ = 0;  // all ones: the next block starts inside a string
};

using BlockSplit = std::optional<std::pair<std::vector<ElementRange>, std::size_t>>;

// `split_array_elements` from the first element at `pos` on; none also when
// the block rule cannot decide (`stray`).
template <class Scan>
[[gnu::always_inline]] inline BlockSplit split_by_blocks_with(std::string_view b, std::size_t pos, bool& stray) {
  const std::size_t len = b.size();
  BraceScan<Scan> scan(b, pos);
  std::vector<ElementRange> out;
  for (;;) {
    if (b[pos] != '{') return std::nullopt;
    // The element's `{` is the next brace; its match closes the element.
    std::size_t depth = 0;
    std::size_t j = pos;
    std::size_t e;
    for (;;) {
      auto hit = scan.next_brace(j);
      if (!hit) {
        stray = scan.stray;
        return std::nullopt;
      }
      j = *hit;
      if (scan.is_open(j)) {
        ++depth;
      } else if (--depth == 0) {
        e = j + 1;
        break;
      }
      ++j;
    }
    out.push_back(ElementRange{pos, e});
    if (out.size() == 1) {
      // Room for as many elements as the first one's size suggests, so the
      // list of a big array is not copied again and again while it grows.
      const std::size_t first = std::max<std::size_t>(e - pos, 64);
      out.reserve(1 + (len - e) / first + (len - e) / (8 * first));
    }
    if (e >= len) return std::nullopt;
    pos = skip_json_ws(b, e);
    if (pos >= len) return std::nullopt;
    if (b[pos] == ']') return std::make_pair(std::move(out), pos + 1);
    if (b[pos] != ',') return std::nullopt;
    pos = skip_json_ws(b, pos + 1);
    if (pos >= len) return std::nullopt;
  }
}

BlockSplit split_by_blocks_narrow(std::string_view b, std::size_t pos, bool& stray) {
  return split_by_blocks_with<NarrowScan>(b, pos, stray);
}
#ifdef TOLMARK_SCAN_AVX2
__attribute__((target(TOLMARK_SCAN_TARGET), flatten)) BlockSplit split_by_blocks_wide(std::string_view b,
                                                                                       std::size_t pos,
                                                                                       bool& stray) {
  return split_by_blocks_with<WideScan>(b, pos, stray);
}
#endif

BlockSplit split_by_blocks(bool wide, std::string_view b, std::size_t pos, bool& stray) {
#ifdef TOLMARK_SCAN_AVX2
  if (wide) return split_by_blocks_wide(b, pos, stray);
#endif
  (void)wide;
  return split_by_blocks_narrow(b, pos, stray);
}

}  // namespace

std::optional<std::pair<std::vector<ElementRange>, std::size_t>> scanners_detail::split_array_elements(
    ScanWidth width, std::string_view b, std::size_t s) {
  const std::size_t len = b.size();
  if (s >= len || b[s] != '[') return std::nullopt;
  std::size_t pos = skip_json_ws(b, s + 1);
  if (pos >= len) return std::nullopt;
  std::vector<ElementRange> out;
  if (b[pos] == ']') return std::make_pair(std::move(out), pos + 1);
  bool stray = false;
  auto fast = split_by_blocks(use_wide(width), b, pos, stray);
  if (!stray) return fast;
  // A backslash outside a string: the byte rule decides.
  for (;;) {
    if (b[pos] != '{') return std::nullopt;
    auto e = skip_json_container(b, pos);
    if (!e) return std::nullopt;
    out.push_back(ElementRange{pos, *e});
    if (*e >= len) return std::nullopt;
    pos = skip_json_ws(b, *e);
    if (pos >= len) return std::nullopt;
    if (b[pos] == ']') return std::make_pair(std::move(out), pos + 1);
    if (b[pos] != ',') return std::nullopt;
    pos = skip_json_ws(b, pos + 1);
    if (pos >= len) return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Splitting by byte ranges. Whether a byte is escaped depends only on the run
// of backslashes before it, so each range knows its first byte's escape at
// once; whether it starts inside a string depends on the quotes before it, so
// the first pass notes every brace under both answers (the in-string masks
// of the two are complements) and the quote count, and a prefix over the
// ranges picks the answer and the brace depth each range starts at. The
// second pass walks each range's braces from that depth, finds the elements
// (depth 0 to 1 and back) and checks the separators after each. A brace is
// noted in 4 bytes, its offset in the range (at most 1 GiB) and two flags,
// and the list is sized for one brace in 32 bytes: 8-byte entries reserved
// for one in 16 would have the 48 MB bbox file's ranges reserve 24 MB. The
// decision is the block rule's, so a backslash outside a string before it
// hands the split to the byte rule, as the block scan does.

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct RangeScan {
  // First pass. Braces: offset in the range << 2, bit 1 set when the brace
  // stands outside strings only if the range starts inside one, bit 0 for `{`.
  std::vector<std::uint32_t> braces;
  bool odd_quotes = false;
  std::int64_t delta[2] = {0, 0};    // brace depth change, by start state
  std::size_t stray[2] = {kNone, kNone};  // first backslash outside strings
  // Second pass, from the range's actual start state.
  std::size_t starts = 0;
  std::size_t first_start = kNone;
  std::size_t last_end = kNone;   // end of the last element starting here, if it ends here
  std::size_t first_end = kNone;  // end of the first element ending here
  std::size_t stop = kNone;       // after the closing `]`, or where the layout broke
  bool closed = false;            // `stop` is the array's end (else a failure)
};

// The largest range: its offsets, shifted by the two flags, fit 32 bits.
constexpr std::size_t kMaxRangeBytes = std::size_t{1} << 30;

template <class Scan>
[[gnu::always_inline]] inline void scan_range_with(std::string_view b, std::size_t first, std::size_t a,
                                                   std::size_t e, RangeScan& r) {
  std::uint64_t escape_carry = 0;
  for (std::size_t i = a; i > first && b[i - 1] == '\\'; --i) escape_carry ^= 1;
  std::uint64_t in_carry = 0;
  r.braces.reserve((e - a) / 32);
  std::int64_t d0 = 0, d1 = 0;
  for (std::size_t base = a; base < e; base += 64) {
    const BlockMasks m = block_at<Scan>(b, base);
    const std::uint64_t escaped = escaped_bits(m.backslash, escape_carry);
    const std::uint64_t in0 = Scan::prefix(m.quote & ~escaped) ^ in_carry;
    in_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in0) >> 63);
    if (const std::uint64_t s0 = m.backslash & ~in0; s0 != 0 && r.stray[0] == kNone)
      r.stray[0] = base + static_cast<std::size_t>(__builtin_ctzll(s0));
    if (const std::uint64_t s1 = m.backslash & in0; s1 != 0 && r.stray[1] == kNone)
      r.stray[1] = base + static_cast<std::size_t>(__builtin_ctzll(s1));
    std::uint64_t bits = m.open | m.close;
    while (bits != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(bits));
      bits &= bits - 1;
      const std::uint32_t open = (m.open >> i) & 1u;
      const std::uint32_t tag = (in0 >> i) & 1u;
      (tag != 0 ? d1 : d0) += open != 0 ? 1 : -1;
      r.braces.push_back(static_cast<std::uint32_t>((base - a + i) << 2) | (tag << 1) | open);
    }
  }
  r.delta[0] = d0;
  r.delta[1] = d1;
  r.odd_quotes = in_carry != 0;
}

// The walk over the braces of the range from `a`, from `depth`, under start
// state `tag`.
void walk_range(std::string_view b, std::size_t a, std::uint64_t tag, std::int64_t depth, RangeScan& r) {
  const std::size_t len = b.size();
  for (const std::uint32_t w : r.braces) {
    if (((w >> 1) & 1u) != tag) continue;
    const std::size_t p = a + (w >> 2);
    if (w & 1u) {
      if (depth++ == 0) {
        ++r.starts;
        if (r.first_start == kNone) r.first_start = p;
        r.last_end = kNone;
      }
      continue;
    }
    if (--depth != 0) continue;
    const std::size_t end = p + 1;
    if (r.first_end == kNone) r.first_end = end;
    if (r.starts != 0) r.last_end = end;
    std::size_t q = skip_json_ws(b, end);
    if (q < len && b[q] == ']') {
      r.stop = q + 1;
      r.closed = true;
      return;
    }
    if (q >= len || b[q] != ',' || (q = skip_json_ws(b, q + 1)) >= len || b[q] != '{') {
      r.stop = end;
      return;
    }
  }
}

void scan_range_narrow(std::string_view b, std::size_t first, std::size_t a, std::size_t e, RangeScan& r) {
  scan_range_with<NarrowScan>(b, first, a, e, r);
}
#ifdef TOLMARK_SCAN_AVX2
__attribute__((target(TOLMARK_SCAN_TARGET), flatten)) void scan_range_wide(std::string_view b, std::size_t first,
                                                                            std::size_t a, std::size_t e,
                                                                            RangeScan& r) {
  scan_range_with<WideScan>(b, first, a, e, r);
}
#endif

void scan_range(bool wide, std::string_view b, std::size_t first, std::size_t a, std::size_t e, RangeScan& r) {
#ifdef TOLMARK_SCAN_AVX2
  if (wide) return scan_range_wide(b, first, a, e, r);
#endif
  (void)wide;
  scan_range_narrow(b, first, a, e, r);
}

}  // namespace

std::optional<std::pair<std::vector<ElementChunk>, std::size_t>> scanners_detail::split_array_by_ranges(
    ScanWidth width, ThreadPool* pool, std::string_view b, std::size_t s, std::size_t pieces) {
  const std::size_t len = b.size();
  if (s >= len || b[s] != '[') return std::nullopt;
  const std::size_t first = skip_json_ws(b, s + 1);
  if (first >= len) return std::nullopt;
  std::vector<ElementChunk> chunks;
  if (b[first] == ']') return std::make_pair(std::move(chunks), first + 1);
  if (b[first] != '{') return std::nullopt;
  const std::size_t total = len - first;
  const std::size_t want = std::max<std::size_t>(pieces, 1);
  const std::size_t step =
      std::min(kMaxRangeBytes, std::max<std::size_t>(64, (total / want + 64) & ~std::size_t{63}));
  const std::size_t n = (total + step - 1) / step;
  const bool wide = use_wide(width);
  std::vector<RangeScan> ranges(n);
  auto range_begin = [&](std::size_t k) { return first + k * step; };
  auto range_end = [&](std::size_t k) { return std::min(len, first + (k + 1) * step); };
  parallel_for(pool, 0, n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) scan_range(wide, b, first, range_begin(k), range_end(k), ranges[k]);
  });
  std::vector<std::uint64_t> tag(n);
  std::vector<std::int64_t> depth(n);
  std::uint64_t t = 0;
  std::int64_t d = 0;
  for (std::size_t k = 0; k < n; ++k) {
    tag[k] = t;
    depth[k] = d;
    d += ranges[k].delta[t];
    t ^= ranges[k].odd_quotes ? 1u : 0u;
  }
  parallel_for(pool, 0, n, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k)
      walk_range(b, range_begin(k), tag[k], depth[k], ranges[k]);
  });
  auto byte_rule = [&]() -> std::optional<std::pair<std::vector<ElementChunk>, std::size_t>> {
    auto split = split_array_elements(width, b, s);
    if (!split) return std::nullopt;
    // The same grouping: elements by the range they start in.
    std::vector<ElementChunk> out;
    for (const ElementRange& el : split->first) {
      const std::size_t k = (el.start - first) / step;
      if (out.empty() || (out.back().start - first) / step != k)
        out.push_back(ElementChunk{0, el.start, el.end});
      ++out.back().count;
      out.back().end = el.end;
    }
    return std::make_pair(std::move(out), split->second);
  };
  bool open_chunk = false;
  for (std::size_t k = 0; k < n; ++k) {
    const RangeScan& r = ranges[k];
    const std::size_t stray = r.stray[tag[k]];
    if (stray != kNone && (r.stop == kNone || stray < r.stop)) return byte_rule();
    if (open_chunk && r.first_end != kNone) {
      chunks.back().end = r.first_end;
      open_chunk = false;
    }
    if (r.starts != 0) {
      chunks.push_back(ElementChunk{r.starts, r.first_start, r.last_end});
      open_chunk = r.last_end == kNone;
    }
    if (r.stop != kNone) {
      if (!r.closed) return std::nullopt;
      return std::make_pair(std::move(chunks), r.stop);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> skip_json_value(std::string_view b, std::size_t key_start,
                                           std::size_t value_start, std::uint32_t depth) {
  const std::size_t len = b.size();
  if (key_start > len) return std::nullopt;
  {
    json::Reader r(b, key_start, depth);
    if (r.peek_ws() != '"') return std::nullopt;
    std::string scratch;
    if (!r.string(scratch).ok()) return std::nullopt;
  }
  if (value_start > len) return std::nullopt;
  json::Reader r(b, value_start, depth);
  int first = r.peek_ws();
  if (first == -1) return std::nullopt;
  if (!r.skip_value().ok()) return std::nullopt;
  const std::size_t end = r.offset();
  if (first != '"' && first != '[' && first != '{' && end < len) {
    switch (b[end]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '"':
      case ',':
      case ':':
      case '[':
      case ']':
      case '{':
      case '}':
        break;
      default:
        return std::nullopt;
    }
  }
  return end;
}

}  // namespace tolmark
