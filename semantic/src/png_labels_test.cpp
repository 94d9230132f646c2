/*
 * Checks label PNG decoding, bounded file reading and the evaluation over file lists, from single
 * buffers up to a random dataset. Files are written into a scratch directory, so the evaluation
 * tests go through the same path as real input: look up, read, decode, compare shapes, count.
 * Expected counts come from a reference counter on the raw pixels. The sequential result, checked
 * against it, then serves as the yardstick for the pooled runs, in values and in errors.
 */
#include "semantic/src/png_labels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>

#include "core/src/base/png_test_util.hpp"
#include "core/src/base/scratch_dir_test_util.hpp"
#include "semantic/src/test_util.hpp"

namespace tolmark {
namespace {

namespace fs = std::filesystem;
using testing::PngSpec;
using testing::write_png;

// `px` holds w * h bytes, row by row. Width comes first here, while decode_label_png returns
// height first.
std::vector<std::uint8_t> gray_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px,
                                   bool interlaced = false) {
  return write_png(PngSpec{w, h, PNG_COLOR_TYPE_GRAY, 8, interlaced}, px);
}

using PngFiles = testing::ScratchDirTest;

TEST(LabelPng, DecodesGrayscaleAndNamesEveryOtherFormat) {
  std::vector<std::uint8_t> px = {0, 1, 2, 3, 250, 255};
  // Starts longer than the image and filled with another value, so the comparison with `px` fails
  // if the decoder leaves the old size or any old bytes behind.
  std::vector<std::uint8_t> out(100, 9);
  // An interlaced file stores its pixels in several passes; the decoded rows must come out the
  // same.
  for (bool il : {false, true}) {
    auto r = decode_label_png(4, gray_png(3, 2, px, il), out);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (std::pair<std::uint32_t, std::uint32_t>(2, 3)));
    EXPECT_EQ(out, px);
  }
  struct Case {
    int color, depth;
    const char* format;
  };
  for (const Case& c : {Case{PNG_COLOR_TYPE_RGB, 8, "Rgb/Eight"},
                        Case{PNG_COLOR_TYPE_GRAY, 16, "Grayscale/Sixteen"},
                        Case{PNG_COLOR_TYPE_GRAY, 4, "Grayscale/Four"},
                        Case{PNG_COLOR_TYPE_PALETTE, 8, "Indexed/Eight"},
                        Case{PNG_COLOR_TYPE_GRAY_ALPHA, 8, "GrayscaleAlpha/Eight"},
                        Case{PNG_COLOR_TYPE_RGB_ALPHA, 16, "Rgba/Sixteen"}}) {
    PngSpec spec{4, 4, c.color, c.depth, false};
    // The row size depends on colour type and depth, so the zero buffer is sized per format: four
    // rows for the 4 x 4 image.
    auto file = write_png(spec, std::vector<std::uint8_t>(testing::png_row_bytes(spec) * 4, 0));
    std::vector<std::uint8_t> buf;
    auto r = decode_label_png(-7, file, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("image_id=-7: unsupported PNG format ") + c.format +
                                       "; evaluate_from_pngs requires 8-bit grayscale label maps");
    EXPECT_TRUE(buf.empty());  // refused from the header alone
  }
}

TEST(LabelPng, UndecodableBytesAndLyingHeaders) {
  std::vector<std::uint8_t> buf;
  // Forty equal bytes carry no PNG signature, so opening the decoder already fails.
  auto r = decode_label_png(3, std::vector<std::uint8_t>(40, 'q'), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SemanticError::Kind::PngDecode);
  // rfind with position 0 is a prefix test: only the fixed part of the message is compared, not
  // the decoder's own wording after it.
  EXPECT_EQ(r.error().text().rfind("PNG decode failed for image_id=3: ", 0), 0u);
  // 1000000 x 1000000 is 10^12 pixels, far over the 2^28 cap. The empty buffer below shows that
  // the size was refused before any resize.
  auto huge = decode_label_png(8, testing::png_with_header(1000000, 1000000), buf);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), SemanticError::Kind::PngDecode);
  EXPECT_NE(huge.error().text().find("exceeds the decoder limit"), std::string::npos);
  EXPECT_TRUE(buf.empty());
  // 500 x 400 is 200000 pixels, within the cap, so this one gets past the size check and fails
  // only when the pixels are read. The buffer may have been resized by then and is not checked.
  auto truncated = decode_label_png(8, testing::png_with_header(500, 400), buf);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind(), SemanticError::Kind::PngDecode);
}

// Each case sets up one or two faults and expects the one the evaluation meets first: empty list,
// class count, lookup, reading, decoding, shape.
TEST_F(PngFiles, ErrorsInTheirOrder) {
  auto one = gray_png(1, 1, {1});
  auto two = gray_png(2, 1, {1, 1});
  SemanticPngLookup none;
  // The prediction path names no file, but an empty ground-truth list returns before any lookup.
  auto st = evaluate_from_pngs(nullptr, {}, {{1, "x"}}, 3, std::nullopt, ParityMode::Strict);
  EXPECT_EQ(st.error(), SemanticError(SemanticError::EmptyDataset{}));

  // No prediction: reported before the (missing) ground-truth file is read.
  st = evaluate_from_pngs(nullptr, {{5, missing("gt5.png")}}, none, 3, std::nullopt, ParityMode::Strict);
  EXPECT_EQ(st.error(), SemanticError(SemanticError::MissingPrediction{5}));

  // An unreadable prediction wins over an undecodable ground truth.
  std::string bad_gt = write("bad.png", {1, 2, 3});
  st = evaluate_from_pngs(nullptr, {{6, bad_gt}}, {{6, missing("dt6.png")}}, 3, std::nullopt,
                          ParityMode::Strict);
  ASSERT_EQ(st.error().kind(), SemanticError::Kind::Io);
  EXPECT_EQ(st.error().text(), "I/O error reading " + missing("dt6.png") + ": No such file or directory");

  // Shapes print as (height, width): the file 2 wide and 1 high shows up as (1, 2).
  st = evaluate_from_pngs(nullptr, {{7, write("one.png", one)}}, {{7, write("two.png", two)}}, 3,
                          std::nullopt, ParityMode::Strict);
  EXPECT_EQ(st.error().text(), "semantic shape mismatch on image_id=7: gt=(1, 1), dt=(1, 2)");

  st = evaluate_from_pngs(nullptr, {{8, write("one.png", one)}}, {{8, dir_.string()}}, 3,
                          std::nullopt, ParityMode::Strict);
  EXPECT_EQ(st.error().kind(), SemanticError::Kind::Io);  // a directory

  // The files are valid and identical, so only the class count of 0 can be refused.
  st = evaluate_from_pngs(nullptr, {{9, write("one.png", one)}}, {{9, write("one.png", one)}}, 0,
                          std::nullopt, ParityMode::Strict);
  EXPECT_EQ(st.error().kind(), SemanticError::Kind::InvalidConfig);
}

TEST_F(PngFiles, NonRegularAndOversizedFilesAreRefusedBeforeReading) {
  std::vector<std::uint8_t> buf;
  // A device reads without end; a FIFO without a writer would block.
  auto zero = read_label_file("/dev/zero", buf);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "I/O error reading /dev/zero: not a regular file");
  // Capacity, not size, is checked: a buffer that was allocated and then cleared would also have
  // size 0.
  EXPECT_EQ(buf.capacity(), 0u);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_label_file(fifo, buf).error().text(), "I/O error reading " + fifo + ": not a regular file");
  EXPECT_EQ(read_label_file(dir_.string(), buf).error().text(),
            "I/O error reading " + dir_.string() + ": Is a directory");
  // Sparse files at the limit and one byte past it: the first is read (and
  // is no PNG), the second refused with nothing allocated.
  const std::uint64_t limit = max_label_file_bytes();
  // 2^28 pixels at one byte each, plus an eighth of that, 2^25: 301989888 bytes in all.
  EXPECT_EQ(limit, (std::uint64_t{1} << 28) + (std::uint64_t{1} << 25));
  const std::string big = (dir_ / "big.png").string();
  std::ofstream(big).close();
  // Growing an empty file this way sets its length without writing the data, which keeps the test
  // quick on file systems with sparse files.
  fs::resize_file(big, limit + 1);
  auto over = read_label_file(big, buf);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "I/O error reading " + big + ": file of " + std::to_string(limit + 1) +
                                        " bytes exceeds the limit of " + std::to_string(limit) +
                                        " bytes for a label PNG");
  EXPECT_EQ(buf.capacity(), 0u);
  // Shrunk by one byte to exactly the limit, which is still accepted.
  fs::resize_file(big, limit);
  ASSERT_TRUE(read_label_file(big, buf).ok());
  EXPECT_EQ(buf.size(), limit);
  // Swapping with a temporary gives the 288 MiB back; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(buf);
  fs::remove(big);
  // Small files still read whole, an empty one as nothing.
  EXPECT_TRUE(read_label_file(write("empty.png", {}), buf).ok());
  EXPECT_TRUE(buf.empty());
  ASSERT_TRUE(read_label_file(write("three.png", {1, 2, 3}), buf).ok());
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(PngFiles, IgnoreLabelOnGroundTruthOnly) {
  // gt 255 is ignored; a predicted 255 is dropped only as out of range.
  auto gt = gray_png(4, 1, {255, 0, 1, 1});
  auto dt = gray_png(4, 1, {0, 255, 1, 0});
  // Strict parity is needed here, as the corrected one would refuse the image for its predicted
  // 255. Counts are row-major by ground truth, so (1, 0) lands at 1 * 3 + 0 = 3 and (1, 1) at 4.
  auto s = evaluate_from_pngs(nullptr, {{1, write("g.png", gt)}}, {{1, write("d.png", dt)}}, 3, 255u,
                              ParityMode::Strict);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Pairs: (255, 0) ignored, (0, 255) out of range, (1, 1), (1, 0).
  EXPECT_EQ(s->confusion_matrix.counts, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 0, 0, 0, 0}));
}

// Input lists for one evaluation, with the n * n confusion counts expected over all its images.
struct Dataset {
  SemanticPngList gt;
  SemanticPngLookup dt;
  std::vector<std::uint64_t> counts;
};

TEST_F(PngFiles, PooledEqualsSequentialAndTheRule) {
  std::mt19937 rng(17);
  const std::uint32_t n = 19;
  Dataset d;
  d.counts.assign(n * n, 0);
  std::uniform_int_distribution<std::uint32_t> side(1, 90);
  for (int i = 0; i < 37; ++i) {
    const std::uint32_t w = side(rng), h = side(rng);
    auto [g, p] = semantic_testing::random_pair<std::uint8_t>(std::size_t{w} * h, n + 2, rng);
    // Every 13th ground-truth pixel gets the ignore label, so each image has at least one ignored
    // pixel.
    for (std::size_t k = 0; k < g.size(); k += 13) g[k] = 255;
    // Ids run down from 100 to -8, so list order is the reverse of id order and negative ids are
    // covered.
    const std::int64_t id = 100 - i * 3;
    // With every third ground truth and every fourth prediction interlaced, all four pairings
    // occur: both at i = 0, neither at 1, one alone at 3 and at 4.
    d.gt.push_back({id, write("g" + std::to_string(i) + ".png", gray_png(w, h, g, i % 3 == 0))});
    d.dt[id] = write("d" + std::to_string(i) + ".png", gray_png(w, h, p, i % 4 == 0));
    auto r = semantic_testing::reference_counts(g, p, 255u, n);
    for (std::size_t k = 0; k < r.size(); ++k) d.counts[k] += r[k];
  }
  // A prediction without ground truth. Only listed images are looked up, so its path must not be
  // opened; doing so would fail the run.
  d.dt[999] = missing("never-read.png");
  // Predictions out of range (n and n + 1): left out under the strict
  // parity, the first image in list order refused under the corrected one.
  auto seq = evaluate_from_pngs(nullptr, d.gt, d.dt, n, 255u, ParityMode::Strict);
  ASSERT_TRUE(seq.ok()) << seq.error().text();
  EXPECT_EQ(seq->confusion_matrix.counts, d.counts);
  EXPECT_NE(seq->confusion_matrix.skipped.prediction, 0u);
  auto refused = evaluate_from_pngs(nullptr, d.gt, d.dt, n, 255u, ParityMode::Corrected);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), SemanticError::Kind::PredictionOutOfRange);
  for (std::size_t threads : {2u, 5u}) {
    ThreadPool pool(threads, [](std::size_t i) { return "sem-png-" + std::to_string(i); });
    auto refused_par = evaluate_from_pngs(&pool, d.gt, d.dt, n, 255u, ParityMode::Corrected);
    ASSERT_FALSE(refused_par.ok());
    EXPECT_EQ(refused_par.error(), refused.error());
    auto par = evaluate_from_pngs(&pool, d.gt, d.dt, n, 255u, ParityMode::Strict);
    ASSERT_TRUE(par.ok()) << par.error().text();
    EXPECT_EQ(par->confusion_matrix, seq->confusion_matrix);
    // Exact equality of doubles holds because workers merge integer counts and the metrics are
    // computed once, from the merged total.
    EXPECT_EQ(par->miou, seq->miou);
    EXPECT_EQ(par->fwiou, seq->fwiou);
  }

  // Several bad images: every worker count reports the first in list order.
  Dataset bad = d;
  // Three different faults, at list positions 11, 20 and 29: undecodable, no prediction,
  // unreadable. Strict parity keeps out-of-range predictions from failing an earlier image.
  bad.gt[29].second = missing("gone29.png");
  bad.gt[11].second = write("junk11.png", {0, 1});
  bad.dt.erase(bad.gt[20].first);
  auto want = evaluate_from_pngs(nullptr, bad.gt, bad.dt, n, 255u, ParityMode::Strict);
  ASSERT_FALSE(want.ok());
  // Position 11 has id 100 - 11 * 3 = 67.
  EXPECT_EQ(want.error().text().rfind("PNG decode failed for image_id=67: ", 0), 0u)
      << want.error().text();
  for (std::size_t threads : {2u, 4u}) {
    ThreadPool pool(threads, [](std::size_t i) { return "sem-png-" + std::to_string(i); });
    // Which worker hits its bad image first can vary between runs, so each pool repeats the check.
    for (int rep = 0; rep < 3; ++rep) {
      auto got = evaluate_from_pngs(&pool, bad.gt, bad.dt, n, 255u, ParityMode::Strict);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), want.error());
    }
  }
}

}  // namespace
}  // namespace tolmark
