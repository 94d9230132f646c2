#include "core/src/mask/rle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tolmark::mask {
namespace {

using Runs = std::vector<std::uint32_t>;

TEST(CocoString, DecodesKnownStrings) {
  const struct {
    std::string text;
    Runs runs;
  } cases[] = {
      {"", {}},
      {"1", {1}},
      {"04", {0, 4}},
      {"52203", {5, 2, 2, 2, 5}},
      {":d0n0KK", {10, 20, 30, 15, 25}},
      {"oooooo3", {4294967295u}},
  };
  for (const auto& c : cases) {
    auto r = decode_coco_rle_string(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.runs) << c.text;
  }
}

TEST(CocoString, RefusesMalformedStrings) {
  const std::string seven_cont(7, '\x60');
  const struct {
    std::string text;
    RleStringError kind;
  } cases[] = {
      {"PPPPPP4", RleStringError::RunOutOfRange},
      {"K", RleStringError::RunOutOfRange},
      {"1K", RleStringError::RunOutOfRange},     // second run absolute, negative
      {"111K", RleStringError::RunOutOfRange},   // delta 1 + (-5) < 0
      {"P", RleStringError::EndedMidRun},
      {"\x2f", RleStringError::ByteOutOfRange},
      {"\x70", RleStringError::ByteOutOfRange},
      {"1\x80", RleStringError::ByteOutOfRange},
      {seven_cont + "0", RleStringError::TooManyChars},
      {seven_cont + "\x2f", RleStringError::ByteOutOfRange},
      {seven_cont, RleStringError::EndedMidRun},
  };
  for (const auto& c : cases) {
    auto r = decode_coco_rle_string(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    ASSERT_EQ(r.error().kind(), MaskError::Kind::MalformedRleString);
    EXPECT_EQ(std::get<MaskError::MalformedRleString>(r.error().detail).kind, c.kind) << c.text;
  }
  auto r = decode_coco_rle_string("P");
  EXPECT_EQ(r.error().text(),
            "malformed RLE counts string: string ended mid-run (continuation bit set on final byte)");
}

// The decoder as the format states it, one character at a time: the oracle
// of the random strings below.
MaskResult<Runs> literal_decode(const std::string& text) {
  Runs counts;
  const auto in_range = [](unsigned char c) { return c >= 0x30 && c <= 0x6F; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::int64_t x = 0;
    for (unsigned k = 0;; ++k) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (!in_range(c)) return err(MaskError::rle_string(RleStringError::ByteOutOfRange));
      const unsigned v = c - 0x30u;
      x |= static_cast<std::int64_t>(v & 0x1Fu) << (5 * k);
      ++pos;
      if (v & 0x20u) {
        if (pos == text.size()) return err(MaskError::rle_string(RleStringError::EndedMidRun));
        if (k == 6)
          return err(MaskError::rle_string(in_range(static_cast<unsigned char>(text[pos]))
                                               ? RleStringError::TooManyChars
                                               : RleStringError::ByteOutOfRange));
        continue;
      }
      if (v & 0x10u) x -= std::int64_t{1} << (5 * (k + 1));
      break;
    }
    if (counts.size() >= 3) x += counts[counts.size() - 2];
    if (x < 0 || x > 0xFFFFFFFFll) return err(MaskError::rle_string(RleStringError::RunOutOfRange));
    counts.push_back(static_cast<std::uint32_t>(x));
  }
  return counts;
}

// The decoder on both of its paths against the literal one: the same runs
// or the same error. True when the string decodes to a non-empty list.
bool expect_literal_decode(const std::string& text, int trial) {
  auto want = literal_decode(text);
  for (bool wide : {false, true}) {
    Runs got;
    auto r = rle_testing::decode_coco_rle_string_on(wide, text, got);
    EXPECT_EQ(r.ok(), want.ok()) << trial << (wide ? " wide" : " scalar");
    if (!r.ok() || !want.ok()) {
      if (!r.ok() && !want.ok()) {
        EXPECT_EQ(std::get<MaskError::MalformedRleString>(r.error().detail).kind,
                  std::get<MaskError::MalformedRleString>(want.error().detail).kind)
            << trial << (wide ? " wide" : " scalar");
      }
      continue;
    }
    EXPECT_EQ(got, *want) << trial << (wide ? " wide" : " scalar");
  }
  // The checker on both paths, its room reused across every string of the
  // test (long ones and short ones): the decoder's verdict.
  static RunArray check_room;
  for (bool wide : {false, true}) {
    auto c = rle_testing::check_coco_rle_string_on(wide, text, check_room);
    EXPECT_EQ(c.ok(), want.ok()) << trial << (wide ? " wide check" : " scalar check");
    if (!c.ok() && !want.ok()) {
      EXPECT_EQ(std::get<MaskError::MalformedRleString>(c.error().detail).kind,
                std::get<MaskError::MalformedRleString>(want.error().detail).kind)
          << trial << (wide ? " wide check" : " scalar check");
    }
  }
  // The check that also sums the runs: the same verdict and the literal
  // runs' total, on both paths (its blocks add their chains' runs).
  for (bool wide : {false, true}) {
    auto t = rle_testing::check_coco_rle_string_total_on(wide, text, check_room);
    EXPECT_EQ(t.ok(), want.ok()) << trial << (wide ? " wide total" : " scalar total");
    if (t.ok() && want.ok()) {
      EXPECT_EQ(*t, run_total(*want)) << trial << (wide ? " wide total" : " scalar total");
    }
    if (!t.ok() && !want.ok()) {
      EXPECT_EQ(std::get<MaskError::MalformedRleString>(t.error().detail).kind,
                std::get<MaskError::MalformedRleString>(want.error().detail).kind)
          << trial << (wide ? " wide total" : " scalar total");
    }
  }
  auto plain = decode_coco_rle_string(text);
  EXPECT_EQ(plain.ok(), want.ok()) << trial;
  if (plain.ok() && want.ok()) {
    EXPECT_EQ(*plain, *want) << trial;
  }
  return want.ok() && !want->empty();
}

// Random strings, mostly one-character runs with longer ones, negative
// deltas, a stray byte outside the alphabet or a dangling continuation now
// and then, up to a few thousand characters: the same runs, or the same
// error, as the literal decoder.
TEST(CocoString, RandomStringsEqualLiteralDecoder) {
  std::mt19937_64 rng(17);
  std::size_t decoded = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    std::string text;
    // Small absolute runs first, so that later deltas can stay in range.
    const std::size_t n_runs = rng() % (trial % 10 == 0 ? 3000 : 60);
    for (std::size_t r = 0; r < n_runs; ++r) {
      const unsigned pick = rng() % 100;
      if (pick < 70) {
        text.push_back(static_cast<char>(0x30 + rng() % 0x20));  // one character, either sign
      } else if (pick < 97) {
        const unsigned extra = 1 + rng() % 3;  // continuation characters
        for (unsigned k = 0; k < extra; ++k) text.push_back(static_cast<char>(0x50 + rng() % 0x20));
        text.push_back(static_cast<char>(0x30 + rng() % 0x20));
      } else if (pick < 98) {
        text.push_back(static_cast<char>(rng() % 2 ? 0x2F : 0x70 + rng() % 0x90));
      } else {
        text.push_back(static_cast<char>(0x50 + rng() % 0x20));  // may end the string mid-run
      }
    }
    decoded += expect_literal_decode(text, trial);
  }
  EXPECT_GT(decoded, 100u);  // the valid side is exercised too
}

// One signed value as the format writes it: five bits a character, low
// first, continuation while the rest is not the sign's extension.
std::string encode_value(std::int64_t x) {
  std::string out;
  for (bool more = true; more;) {
    unsigned c = static_cast<unsigned>(x & 0x1F);
    x >>= 5;
    more = (c & 0x10) ? x != -1 : x != 0;
    if (more) c |= 0x20;
    out.push_back(static_cast<char>(c + 0x30));
  }
  return out;
}

// Long stretches of one-character runs (the sixteen-run blocks of the wide
// decoder), entered with the runs two back at 0, near the 2^30 ceiling of
// the wide lanes, near 2^31, near the u32 limit and at either side of the
// check's chain-sum bounds (eight steepest falls, 128, and 2^32 - 128),
// so that blocks go
// negative, cross the ceiling or a bound or overflow u32 in any lane; a
// long run or a bad byte at random places, and lengths around multiples of
// sixteen.
TEST(CocoString, WideBlocksEqualLiteralDecoder) {
  std::mt19937_64 rng(29);
  const std::int64_t starts[] = {0,
                                 3,
                                 40,
                                 127,
                                 128,
                                 250,
                                 (std::int64_t{1} << 30) - 60,
                                 (std::int64_t{1} << 30) + 5,
                                 (std::int64_t{1} << 31) - 30,
                                 0xFFFFFFFFll - 250,
                                 0xFFFFFFFFll - 128,
                                 0xFFFFFFFFll - 127,
                                 0xFFFFFFFFll - 50,
                                 0xFFFFFFFFll};
  std::size_t decoded = 0, failed = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    std::string text;
    for (int r = 0; r < 3; ++r) text += encode_value(starts[rng() % std::size(starts)]);
    const std::size_t n = 16 * (1 + rng() % 40) + rng() % 3 - 1 + (trial % 7 == 0 ? rng() % 16 : 0);
    const unsigned dirt = trial % 3 == 0 ? 0 : 1 + rng() % 40;  // per mille
    // A drift keeps a chain falling or rising for a while.
    const int drift = static_cast<int>(rng() % 3) - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned pick = rng() % 1000;
      if (pick < dirt) {
        text += encode_value(static_cast<std::int64_t>(rng() % 4000) - 2000);
      } else if (pick < dirt + 1 && trial % 5 == 0) {
        text.push_back(static_cast<char>(rng() % 2 ? 0x2F : 0x70));
      } else {
        const int v = std::clamp(static_cast<int>(rng() % 9) - 4 + drift * 12, -16, 15);
        text.push_back(static_cast<char>(0x30 + (v & 0x1F)));
      }
    }
    const std::size_t ok = expect_literal_decode(text, trial);
    decoded += ok;
    failed += !ok;
  }
  EXPECT_GT(decoded, 1000u);
  EXPECT_GT(failed, 300u);
}

// A checked string whose last two runs land, after stretches of
// one-character runs that the check walks by chain sums alone, exactly on
// 0 or 2^32 - 1 (accepted) or one past (refused): the verdict pins each
// chain's sum to the run.
TEST(CocoString, CheckedChainsLandOnTheBounds) {
  std::mt19937_64 rng(31);
  const std::int64_t targets[] = {0, -1, 0xFFFFFFFFll, 0x100000000ll, 1, 0xFFFFFFFEll};
  std::size_t accepted = 0, refused = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::string text;
    for (int r = 0; r < 3; ++r) {
      const std::int64_t start = 128 + static_cast<std::int64_t>(rng() % 2 ? rng() % 1000 : rng() % 0xFFFFFE00ull);
      text += encode_value(start);
    }
    const std::size_t n = 16 * (1 + rng() % 8) + (trial % 4 == 0 ? rng() % 16 : 0);
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(0x30 + rng() % 0x20));
    auto runs = literal_decode(text);
    if (!runs.ok()) continue;  // a chain left u32 before the end
    const std::size_t m = runs->size();
    const std::int64_t ta = targets[rng() % std::size(targets)], tb = targets[rng() % std::size(targets)];
    text += encode_value(ta - (*runs)[m - 2]);
    text += encode_value(tb - (*runs)[m - 1]);
    const bool ok = expect_literal_decode(text, trial);
    EXPECT_EQ(ok, ta >= 0 && ta <= 0xFFFFFFFFll && tb >= 0 && tb <= 0xFFFFFFFFll) << trial;
    accepted += ok;
    refused += !ok;
  }
  EXPECT_GT(accepted, 300u);
  EXPECT_GT(refused, 300u);
  // Steepest stretches ('@' is -16, '?' is +15 on each run's chain), and
  // falls that climb back within the block, entered on either side of the
  // bounds: a block may leave u32 in its last lane or only in its middle.
  const std::string dip = std::string(8, '@') + std::string(8, '?');
  for (const std::int64_t base : {std::int64_t{0}, std::int64_t{0xFFFFFFFF} - 255}) {
    for (std::int64_t start = base; start < base + 256; ++start) {
      for (const std::string& unit : {std::string(1, '@'), std::string(1, '?'), dip}) {
        for (const std::size_t n : {16, 17, 31, 32, 48}) {
          std::string text = encode_value(start) + encode_value(start) + encode_value(start);
          const std::size_t head = text.size();
          while (text.size() < head + n) text += unit;
          expect_literal_decode(text, static_cast<int>(start - base));
        }
      }
    }
  }
}

// The check's blocks of sixty-four one-character runs: entered at either
// side of their bounds (32 steepest falls, 512, and 2^32 - 512, with the
// sixteen-run bounds 128 and 2^32 - 128 between), over stretches of
// steepest falls, rises and a fall that climbs back, at lengths around one,
// two and three blocks, whole or broken by a run of two characters after
// an odd or an even number of runs (16, 17, 40, 63); and blocks refused for
// a long run or a bad byte at any of their places, or for a chain that
// leaves u32 only in their middle.
TEST(CocoString, CheckedSixtyFourRunBlocksEqualLiteralDecoder) {
  const std::string dip = std::string(32, '@') + std::string(32, '?');
  const std::string climb = std::string(32, '?') + std::string(32, '@');
  struct Span {
    std::int64_t from, to;
  };
  const Span spans[] = {{0, 40},     {100, 140},    {480, 530},   {1000, 1040},
                        {0xFFFFFFFFll - 1040, 0xFFFFFFFFll - 1000},
                        {0xFFFFFFFFll - 530, 0xFFFFFFFFll - 480}, {0xFFFFFFFFll - 140, 0xFFFFFFFFll - 100},
                        {0xFFFFFFFFll - 40, 0xFFFFFFFFll + 1}};
  int trial = 0;
  for (const Span& sp : spans) {
    for (std::int64_t start = sp.from; start < sp.to; ++start) {
      for (const std::string& unit : {std::string(1, '@'), std::string(1, '?'), dip, climb, std::string(1, '0')}) {
        for (const std::size_t n : {63, 64, 65, 127, 128, 129, 192, 200}) {
          for (const std::size_t cut : {0, 16, 17, 40, 63}) {
            std::string text = encode_value(start) + encode_value(start) + encode_value(start);
            const std::size_t head = text.size();
            while (text.size() < head + n) text += unit;
            text.resize(head + n);
            if (cut != 0) text.insert(head + cut, "Y0");  // 9, in two characters
            expect_literal_decode(text, trial++);
          }
        }
      }
    }
  }
  std::mt19937_64 rng(37);
  for (int k = 0; k < 2000; ++k) {
    std::string text = encode_value(300) + encode_value(200) + encode_value(300);
    const std::size_t head = text.size();
    text.resize(head + 64 * (1 + rng() % 3) + rng() % 20, '0');
    for (std::size_t i = head; i < text.size(); ++i) text[i] = static_cast<char>(0x30 + rng() % 3);  // 0, +1, +2
    const std::size_t at = head + rng() % (text.size() - head);
    switch (k % 4) {
      case 0: text[at] = 'Y'; break;           // a run of two characters ('Y' continues)
      case 1: text[at] = '\x2F'; break;        // below the alphabet
      case 2: text[at] = '\x70'; break;        // above it
      default: text.insert(at, encode_value(-1000)); break;  // a chain through zero
    }
    expect_literal_decode(text, trial++);
  }
}

TEST(CocoString, FromCocoStringKeepsSizeAndTotal) {
  auto r = Rle::from_coco_string("52203", 3, 2);  // total 16 != 6 is kept as is
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->h(), 3u);
  EXPECT_EQ(r->w(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(r->counts().begin(), r->counts().end()), (Runs{5, 2, 2, 2, 5}));
  EXPECT_EQ(r->area(), 4u);
  EXPECT_EQ(run_total(r->counts()), 16u);
  EXPECT_EQ(run_total(Runs{0xFFFFFFFFu, 0xFFFFFFFFu, 2}), 0x200000000ull);  // no wrap at 32 bits
  RunArray room;
  EXPECT_EQ(*check_coco_rle_string_total("52203", room), 16u);
  EXPECT_EQ(*check_coco_rle_string_total("", room), 0u);
}

TEST(MaskErrorText, AllVariants) {
  EXPECT_EQ((MaskError{MaskError::DimensionMismatch{{480, 640}, {480, 641}}}).text(),
            "mask dimension mismatch: expected (480, 640), got (480, 641)");
  EXPECT_EQ((MaskError{MaskError::RasterShape{2, 3, 6, 5}}).text(),
            "raster length 5 bytes does not match shape (2, 3) (expected h*w = 6)");
  EXPECT_EQ(MaskError::polygon(PolygonErrorKind::OddLength, 5).text(),
            "malformed polygon: vertex slice length must be even (got 5)");
  EXPECT_EQ(MaskError::polygon(PolygonErrorKind::TooFewVertices, 2).text(),
            "malformed polygon: polygon needs at least 3 vertices (got 2)");
  EXPECT_EQ(MaskError::polygon(PolygonErrorKind::NonFiniteCoordinate, 3).text(),
            "malformed polygon: coordinate at index 3 is not finite");
  EXPECT_EQ(MaskError::rle_string(RleStringError::TooManyChars).text(),
            "malformed RLE counts string: run encoding exceeds maximum char count");
  EXPECT_EQ(MaskError::rle_string(RleStringError::ByteOutOfRange).text(),
            "malformed RLE counts string: byte outside legal [0x30, 0x6F] range");
  EXPECT_EQ(MaskError::rle_string(RleStringError::RunOutOfRange).text(),
            "malformed RLE counts string: decoded run length outside 0 to 4294967295");
}

Runs runs_of(const Rle& m) { return Runs(m.counts().begin(), m.counts().end()); }

TEST(Raster, EncodesDenseMasks) {
  const std::vector<std::uint8_t> ones{1, 1, 1, 1};
  auto a = Rle::from_raster(ones, 2, 2);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(runs_of(*a), (Runs{0, 4}));
  const std::vector<std::uint8_t> diag{1, 0, 0, 7};
  auto b = Rle::from_raster(diag, 2, 2);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(runs_of(*b), (Runs{0, 1, 2, 1}));
  auto e = Rle::from_raster({}, 0, 7);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->h(), 0u);
  EXPECT_EQ(e->w(), 7u);
  EXPECT_TRUE(e->counts().empty());
  EXPECT_EQ(e->shared_counts(), shared_empty_runs());
  const std::vector<std::uint8_t> five(5, 0);
  auto bad = Rle::from_raster(five, 2, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "raster length 5 bytes does not match shape (2, 3) (expected h*w = 6)");
}

TEST(Raster, WindowRoundTripOnRandomMasks) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> out;
  for (int it = 0; it < 300; ++it) {
    const std::uint32_t h = rng() % 12, w = rng() % 12;
    std::vector<std::uint8_t> dense(std::size_t{h} * w);
    const int density = static_cast<int>(rng() % 5);
    for (auto& b : dense) b = (static_cast<int>(rng() % 4) < density) ? 1 : 0;
    auto m = Rle::from_raster(dense, h, w);
    ASSERT_TRUE(m.ok());
    std::uint64_t total = 0;
    for (auto c : m->counts()) total += c;
    EXPECT_EQ(total, std::uint64_t{h} * w);
    // Random windows, partly outside the image.
    const RasterWindow win{static_cast<std::uint32_t>(rng() % 14), static_cast<std::uint32_t>(rng() % 14),
                           static_cast<std::uint32_t>(rng() % 14), static_cast<std::uint32_t>(rng() % 14)};
    m->to_raster(out, win);
    ASSERT_EQ(out.size(), std::size_t{win.cols} * win.rows);
    for (std::uint32_t c = 0; c < win.cols; ++c) {
      for (std::uint32_t k = 0; k < win.rows; ++k) {
        const std::uint32_t x = win.x0 + c, y = win.y0 + k;
        const std::uint8_t want = (x < w && y < h) ? dense[std::size_t{x} * h + y] : 0;
        ASSERT_EQ(out[std::size_t{c} * win.rows + k], want) << it;
      }
    }
  }
}

TEST(Raster, WindowEdgeCases) {
  std::vector<std::uint8_t> out{9, 9, 9};
  const Rle m = Rle::from_counts(4, 4, {5, 2, 9});
  m.to_raster(out, RasterWindow{3, 0, 1, 4});  // no foreground reaches column 3
  EXPECT_EQ(out, std::vector<std::uint8_t>(4, 0));
  m.to_raster(out, RasterWindow{0, 0, 0, 4});
  EXPECT_TRUE(out.empty());
  // Runs past h*w are drawn only where the window reaches their columns.
  const Rle over = Rle::from_counts(2, 2, {4, 2});
  over.to_raster(out, RasterWindow{0, 0, 2, 2});
  EXPECT_EQ(out, std::vector<std::uint8_t>(4, 0));
  over.to_raster(out, RasterWindow{2, 0, 1, 2});
  EXPECT_EQ(out, std::vector<std::uint8_t>({1, 1}));
}

}  // namespace
}  // namespace tolmark::mask
