#include "core/src/accumulate/accumulate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "core/src/base/cancel.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {
namespace {

// An owned cell: scores, gt flags and T x D flag matrices (row-major).
struct OwnedCell {
  std::vector<double> scores;
  std::vector<std::uint8_t> gt_ignore;
  std::size_t rows = 0;
  std::vector<std::uint8_t> matched;
  std::vector<std::uint8_t> ignore;

  CellView view() const {
    CellView v;
    v.dt_scores = scores;
    for (auto g : gt_ignore) v.gt_not_ignored += g == 0;
    const std::size_t d = scores.size();
    v.dt_matched = FlagMatrixView{matched.data(), rows, d, static_cast<std::ptrdiff_t>(d), 1};
    v.dt_ignore = FlagMatrixView{ignore.data(), rows, d, static_cast<std::ptrdiff_t>(d), 1};
    return v;
  }
};

// A cell with T = rows, where every threshold row is the same.
OwnedCell cell(std::vector<double> scores, std::vector<int> matched, std::vector<int> ignored,
               std::size_t n_gt, std::size_t n_gt_ignored = 0, std::size_t rows = 1) {
  OwnedCell c;
  c.scores = std::move(scores);
  c.gt_ignore.assign(n_gt, 0);
  for (std::size_t g = 0; g < n_gt_ignored; ++g) c.gt_ignore.push_back(1);
  c.rows = rows;
  for (std::size_t t = 0; t < rows; ++t)
    for (std::size_t j = 0; j < c.scores.size(); ++j) {
      c.matched.push_back(j < matched.size() ? static_cast<std::uint8_t>(matched[j]) : 0);
      c.ignore.push_back(j < ignored.size() ? static_cast<std::uint8_t>(ignored[j]) : 0);
    }
  return c;
}

struct Grid {
  std::vector<std::optional<OwnedCell>> cells;
  std::vector<std::optional<CellView>> views;
  void build() {
    views.clear();
    for (auto& c : cells) views.push_back(c ? std::optional<CellView>(c->view()) : std::nullopt);
  }
};

const std::vector<double> kOneIou = {0.5};

struct AccRun {
  std::vector<double> ious = kOneIou;
  std::vector<double> recs = {0.0, 0.5, 1.0};
  std::vector<std::size_t> ladder = {1, 10, 100};
  std::size_t K = 1, A = 1, I = 1;

  Result<Accumulated, EvalError> go(const Grid& g) const {
    DenseCellSource src(g.views, A, I);
    AccumulateParams p{ious, recs, ladder, K, A, I};
    return accumulate(src, p);
  }
};

TEST(Accumulate, EmptyOrAllIgnoredKeepsMinusOne) {
  Grid g;
  g.cells.push_back(cell({0.9, 0.8}, {0, 0}, {0, 0}, 0, 2));  // only ignored gt
  g.cells.push_back(std::nullopt);
  g.build();
  AccRun r;
  r.A = 2;
  auto acc = r.go(g);
  ASSERT_TRUE(acc.ok());
  for (double v : acc->precision.data) EXPECT_EQ(v, -1.0);
  for (double v : acc->recall.data) EXPECT_EQ(v, -1.0);
  for (double v : acc->scores.data) EXPECT_EQ(v, -1.0);
  EXPECT_EQ(acc->precision.shape, (std::vector<std::size_t>{1, 3, 1, 2, 3}));
  EXPECT_EQ(acc->recall.shape, (std::vector<std::size_t>{1, 1, 2, 3}));
}

TEST(Accumulate, ZeroCapAndAllIgnoredDetections) {
  Grid g;
  g.cells.push_back(cell({0.7, 0.6}, {0, 0}, {1, 1}, 2));
  g.build();
  AccRun r;
  r.ladder = {0, 2};
  auto acc = r.go(g);
  ASSERT_TRUE(acc.ok());
  // m = 0: no detection under the cap: zeros everywhere.
  EXPECT_EQ(acc->recall.data[0], 0.0);
  for (std::size_t rr = 0; rr < 3; ++rr) {
    EXPECT_EQ(acc->precision.data[rr * 2 + 0], 0.0);
    EXPECT_EQ(acc->scores.data[rr * 2 + 0], 0.0);
  }
  // m = 1: all ignored: recall 0, precision 0, score of the top detection
  // at recall threshold 0 only.
  EXPECT_EQ(acc->recall.data[1], 0.0);
  EXPECT_EQ(acc->precision.data[0 * 2 + 1], 0.0);
  EXPECT_EQ(acc->scores.data[0 * 2 + 1], 0.7);
  EXPECT_EQ(acc->scores.data[1 * 2 + 1], 0.0);
  EXPECT_EQ(acc->scores.data[2 * 2 + 1], 0.0);
}

TEST(Accumulate, EnvelopeTiesAndLeftSearch) {
  // Two images, one gt each; a tie across images is ranked in image order.
  Grid g;
  g.cells.push_back(cell({0.9, 0.5}, {0, 1}, {0, 0}, 1));
  g.cells.push_back(cell({0.9, 0.3}, {1, 0}, {0, 0}, 1));
  g.build();
  AccRun r;
  r.I = 2;
  r.ladder = {10};
  r.recs = {0.0, 0.5, 0.51, 1.0};
  auto acc = r.go(g);
  ASSERT_TRUE(acc.ok());
  // Order: img0 0.9 (fp), img1 0.9 (tp), img0 0.5 (tp), img1 0.3 (fp).
  // pr = [0, .5, .667, .5] -> envelope [.667, .667, .667, .5]; rc = [0, .5, 1, 1].
  const double eps = 2.220446049250313e-16;
  const double p3 = 2.0 / (3.0 + eps);
  EXPECT_EQ(acc->recall.data[0], 1.0);
  EXPECT_EQ(acc->precision.data[0], p3);
  EXPECT_EQ(acc->scores.data[0], 0.9);
  EXPECT_EQ(acc->precision.data[1], p3);  // rc = 0.5 reached at the 2nd detection
  EXPECT_EQ(acc->scores.data[1], 0.9);
  EXPECT_EQ(acc->scores.data[2], 0.5);
  EXPECT_EQ(acc->precision.data[3], p3);
}

TEST(Accumulate, BeyondFinalRecallIsZero) {
  Grid g;
  g.cells.push_back(cell({0.9}, {1}, {0}, 2));
  g.build();
  AccRun r;
  r.ladder = {1};
  auto acc = r.go(g);
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc->recall.data[0], 0.5);
  EXPECT_EQ(acc->precision.data[2], 0.0);
  EXPECT_EQ(acc->scores.data[2], 0.0);
}

TEST(Accumulate, ValidationMessages) {
  AccRun r;
  r.K = 1;
  r.A = 4;
  r.I = 3;
  Grid g;
  g.cells.resize(11);
  g.build();
  auto a = r.go(g);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(),
            "dimension mismatch: eval_imgs len 11 != n_categories(1) * n_area_ranges(4) * "
            "n_images(3) = 12");

  AccRun r1;
  Grid g1;
  g1.cells.push_back(cell({0.5}, {0}, {0}, 1, 0, 10));
  g1.build();
  a = r1.go(g1);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "dimension mismatch: PerImageEval row count 10 != iou_thresholds len 1");

  Grid g2;
  g2.cells.push_back(cell({0.5, 0.4}, {0}, {0}, 1));
  g2.cells[0]->ignore.pop_back();
  g2.build();
  g2.views[0]->dt_ignore.cols = 1;
  a = r1.go(g2);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "dimension mismatch: PerImageEval.dt_matched [1, 2] != dt_ignore [1, 1]");

  Grid g3;
  g3.cells.push_back(cell({0.5, 0.4}, {0}, {0}, 1));
  g3.build();
  g3.views[0]->dt_scores = g3.views[0]->dt_scores.first(1);
  a = r1.go(g3);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "dimension mismatch: PerImageEval.dt_matched cols 2 != dt_scores len 1");
}

TEST(Accumulate, EmptyLadder) {
  Grid g;
  g.cells.push_back(cell({0.9}, {1}, {0}, 1));
  g.build();
  AccRun r;
  r.ladder = {};
  auto acc = r.go(g);
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc->precision.shape, (std::vector<std::size_t>{1, 3, 1, 1, 0}));
  EXPECT_TRUE(acc->precision.data.empty());
}

// Random grids with ties, NaN scores and differing ignore flags per area
// range: the sort-reuse paths must give what a fresh sort of every cap gives.
Grid random_grid(std::mt19937_64& rng, std::size_t K, std::size_t A, std::size_t I, std::size_t T,
                 bool with_nan) {
  Grid g;
  g.cells.resize(K * A * I);
  std::uniform_int_distribution<int> nd(0, 12), ng(0, 4), coin(0, 3), lvl(0, 5);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t i = 0; i < I; ++i) {
      if (coin(rng) == 0) continue;
      const int d = nd(rng), gts = ng(rng);
      std::vector<double> scores;
      for (int j = 0; j < d; ++j) scores.push_back(lvl(rng) / 5.0);
      if (with_nan && d > 0 && coin(rng) == 0) scores[d / 2] = std::nan("");
      std::sort(scores.begin(), scores.end(), [](double x, double y) { return x > y; });
      for (std::size_t a = 0; a < A; ++a) {
        OwnedCell c;
        c.scores = scores;
        for (int x = 0; x < gts; ++x) c.gt_ignore.push_back(coin(rng) == 0);
        c.rows = T;
        for (std::size_t t = 0; t < T; ++t)
          for (int j = 0; j < d; ++j) {
            c.matched.push_back(coin(rng) < 2);
            c.ignore.push_back(coin(rng) == 0);
          }
        g.cells[k * A * I + a * I + i] = std::move(c);
      }
    }
  g.build();
  return g;
}

bool bits_equal(const F64Tensor& a, const F64Tensor& b) {
  return a.shape == b.shape && std::memcmp(a.data.data(), b.data.data(),
                                           a.data.size() * sizeof(double)) == 0;
}

TEST(Accumulate, ParallelIsBitIdentical) {
  std::mt19937_64 rng(42);
  for (int trial = 0; trial < 4; ++trial) {
    const std::size_t K = 7, A = 3, I = 9, T = 3;
    Grid g = random_grid(rng, K, A, I, T, trial % 2 == 1);
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs = {0.0, 0.25, 0.5, 0.75, 1.0};
    std::vector<std::size_t> ladder = {1, 3, 100};
    DenseCellSource src(g.views, A, I);
    AccumulateParams p{ious, recs, ladder, K, A, I};
    auto seq = accumulate(src, p);
    ASSERT_TRUE(seq.ok());
    for (std::size_t n : {1, 2, 3, 8}) {
      ThreadPool pool(n, [](std::size_t i) { return "tm-acc-" + std::to_string(i); });
      auto par = pool.install([&] { return accumulate(src, p, &pool); });
      ASSERT_TRUE(par.ok());
      EXPECT_TRUE(bits_equal(seq->precision, par->precision));
      EXPECT_TRUE(bits_equal(seq->recall, par->recall));
      EXPECT_TRUE(bits_equal(seq->scores, par->scores));
      auto par2 = accumulate(src, p, &pool);
      ASSERT_TRUE(par2.ok());
      EXPECT_TRUE(bits_equal(seq->precision, par2->precision));
    }
  }
}

// Without scores, precision and recall are those of the full accumulation
// bit for bit and the scores tensor is left empty, on one thread and on a
// pool, with tensors small and from the block cache.
TEST(Accumulate, WithoutScoresKeepsPrecisionAndRecall) {
  std::mt19937_64 rng(7);
  for (std::size_t K : {std::size_t{6}, std::size_t{40}}) {
    const std::size_t A = 4, I = 3, T = 10, R = 101;
    Grid g = random_grid(rng, K, A, I, T, K == 6);
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs(R);
    for (std::size_t r = 0; r < R; ++r) recs[r] = static_cast<double>(r) / 100.0;
    std::vector<std::size_t> ladder = {1, 10, 100};
    DenseCellSource src(g.views, A, I);
    AccumulateParams p{ious, recs, ladder, K, A, I};
    auto full = accumulate(src, p);
    ASSERT_TRUE(full.ok());
    p.with_scores = false;
    ThreadPool pool(8, [](std::size_t i) { return "tm-noscore-" + std::to_string(i); });
    for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), &pool}) {
      auto got = accumulate(src, p, on);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(bits_equal(full->precision, got->precision)) << K;
      EXPECT_TRUE(bits_equal(full->recall, got->recall)) << K;
      EXPECT_TRUE(got->scores.shape.empty() && got->scores.data.empty()) << K;
    }
  }
}

// The tensors are not filled before the categories write them: over memory
// that just held another accumulation's values (the allocator or the block
// cache hands the freed blocks back), every element without data still
// reads -1.0 and every other one equals a first run's, on every pool size.
// The second case's 3.9 MB tensors (40 categories, 10 thresholds, 101
// recall points) come from the block cache.
TEST(Accumulate, EveryElementWrittenOverReusedMemory) {
  struct Case {
    std::size_t K, A, I, T, R;
  };
  for (const Case& c : {Case{5, 2, 4, 3, 5}, Case{40, 4, 3, 10, 101}}) {
    SCOPED_TRACE(c.K);
    std::mt19937_64 rng(99);
    const std::size_t K = c.K, A = c.A, I = c.I, T = c.T;
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs(c.R);
    for (std::size_t r = 0; r < c.R; ++r) recs[r] = static_cast<double>(r) / static_cast<double>(c.R - 1);
    std::vector<std::size_t> ladder = {1, 3, 100};
    Grid full = random_grid(rng, K, A, I, T, false);
    Grid sparse;  // only category 2 has cells; the rest stay without data
    for (std::size_t s = 0; s < K * A * I; ++s) {
      if (s / (A * I) == 2 && full.cells[s]) sparse.cells.push_back(full.cells[s]);
      else sparse.cells.push_back(std::nullopt);
    }
    sparse.build();
    AccumulateParams p{ious, recs, ladder, K, A, I};
    DenseCellSource full_src(full.views, A, I), sparse_src(sparse.views, A, I);
    auto want = accumulate(sparse_src, p);
    ASSERT_TRUE(want.ok());
    if (K == 40) {
      ASSERT_GE(want->precision.data.size() * sizeof(double), kBlockMinBytes);
    }
    const std::size_t M = ladder.size();
    for (std::size_t x = 0; x < want->precision.data.size(); ++x) {
      if (x / (A * M) % K == 2) continue;
      ASSERT_EQ(want->precision.data[x], -1.0) << x;
      ASSERT_EQ(want->scores.data[x], -1.0) << x;
    }
    for (std::size_t x = 0; x < T * K * A * M; ++x) {
      if (x / (A * M) % K == 2) continue;
      ASSERT_EQ(want->recall.data[x], -1.0) << x;
    }
    for (std::size_t n : {1, 2, 8}) {
      ThreadPool pool(n, [](std::size_t i) { return "tm-reuse-" + std::to_string(i); });
      for (int round = 0; round < 3; ++round) {
        { auto before = accumulate(full_src, p, &pool); ASSERT_TRUE(before.ok()); }
        auto got = accumulate(sparse_src, p, &pool);
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(bits_equal(want->precision, got->precision)) << n;
        EXPECT_TRUE(bits_equal(want->recall, got->recall)) << n;
        EXPECT_TRUE(bits_equal(want->scores, got->scores)) << n;
      }
    }
  }
}

// Each cap accumulated on its own (a one-entry ladder, a fresh sort) equals
// the same cap inside a ladder, where its order is derived.
TEST(Accumulate, DerivedOrdersEqualFreshSorts) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t K = 3, A = 4, I = 6, T = 2;
    Grid g = random_grid(rng, K, A, I, T, trial >= 3);
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs = {0.0, 0.1, 0.5, 0.9, 1.0};
    std::vector<std::size_t> ladder = {100, 1, 3, 0};
    DenseCellSource src(g.views, A, I);
    auto full = accumulate(src, AccumulateParams{ious, recs, ladder, K, A, I});
    ASSERT_TRUE(full.ok());
    const std::size_t M = ladder.size(), R = recs.size();
    for (std::size_t m = 0; m < M; ++m) {
      std::vector<std::size_t> one = {ladder[m]};
      auto single = accumulate(src, AccumulateParams{ious, recs, one, K, A, I});
      ASSERT_TRUE(single.ok());
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t k = 0; k < K; ++k)
          for (std::size_t a = 0; a < A; ++a) {
            for (std::size_t r = 0; r < R; ++r) {
              const std::size_t o = (((t * R + r) * K + k) * A + a);
              const double x = full->precision.data[o * M + m], y = single->precision.data[o];
              EXPECT_EQ(std::memcmp(&x, &y, 8), 0);
              const double s = full->scores.data[o * M + m], u = single->scores.data[o];
              EXPECT_TRUE(std::memcmp(&s, &u, 8) == 0 || (std::isnan(s) && std::isnan(u)));
            }
            const std::size_t o = (t * K + k) * A + a;
            EXPECT_EQ(full->recall.data[o * M + m], single->recall.data[o]);
          }
    }
  }
}

// The same cells in an evaluation grid.
// `rows(k, i, a)`, when given, is a cell's threshold count in place of T
// (its flags are then left zero).
EvalGrid to_eval_grid(const Grid& g, std::size_t K, std::size_t A, std::size_t I, std::size_t T,
                      const std::function<std::size_t(std::size_t, std::size_t, std::size_t)>& rows = {}) {
  EvalGridBuilder b(K, A, I, false, false);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t i = 0; i < I; ++i) {
      if (!g.cells[k * A * I + i]) continue;
      b.begin_pair(k, i);
      for (std::size_t a = 0; a < A; ++a) {
        const OwnedCell& c = *g.cells[k * A * I + a * I + i];
        const std::size_t t = rows ? rows(k, i, a) : T;
        PerImageEval e(t, c.scores.size(), c.gt_ignore.size());
        std::copy(c.scores.begin(), c.scores.end(), e.dt_scores().begin());
        std::copy(c.gt_ignore.begin(), c.gt_ignore.end(), e.gt_ignore().begin());
        if (t == T) {
          std::copy(c.matched.begin(), c.matched.end(), e.dt_matched().begin());
          std::copy(c.ignore.begin(), c.ignore.end(), e.dt_ignore().begin());
        }
        b.push_cell(std::move(e));
      }
    }
  return std::move(b).finish();
}

// The grid's sparse storage reads the same cells as the dense list, with
// more pairs in a category than its reads look ahead.
TEST(Accumulate, GridSourceEqualsDenseList) {
  std::mt19937_64 rng(3);
  const std::size_t K = 4, A = 3, I = 40, T = 2;
  Grid g = random_grid(rng, K, A, I, T, false);
  EvalGrid grid = to_eval_grid(g, K, A, I, T);
  std::vector<double> ious(T, 0.5);
  std::vector<double> recs = {0.0, 0.3, 0.6, 1.0};
  std::vector<std::size_t> ladder = {1, 4, 100};
  AccumulateParams p{ious, recs, ladder, K, A, I};
  auto dense = accumulate(DenseCellSource(g.views, A, I), p);
  auto sparse = accumulate(grid, p);
  ASSERT_TRUE(dense.ok());
  ASSERT_TRUE(sparse.ok());
  EXPECT_TRUE(bits_equal(dense->precision, sparse->precision));
  EXPECT_TRUE(bits_equal(dense->recall, sparse->recall));
  EXPECT_TRUE(bits_equal(dense->scores, sparse->scores));
  // Axis lengths that disagree with the grid are rejected.
  AccumulateParams wrong{ious, recs, ladder, K, A, I + 1};
  auto bad = accumulate(grid, wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EvalError::Kind::DimensionMismatch);
}

// The grid's one-pass read of a category against the dense list: categories
// of 700 images (past the reads' look-ahead and many times the first room
// made for the concatenations), NaN scores, caps below and above the cell
// counts, on pools of every size; and a grid whose cells have more
// thresholds than the accumulation reports the dense list's error.
TEST(Accumulate, LargeGridSourceEqualsDenseList) {
  std::mt19937_64 rng(17);
  struct Case {
    std::size_t K, A, I, T;
    bool nan;
  };
  for (const Case& c : {Case{3, 4, 700, 3, false}, Case{2, 2, 700, 10, true}, Case{5, 1, 90, 1, true}}) {
    Grid g = random_grid(rng, c.K, c.A, c.I, c.T, c.nan);
    EvalGrid grid = to_eval_grid(g, c.K, c.A, c.I, c.T);
    std::vector<double> ious(c.T, 0.5);
    std::vector<double> recs = {0.0, 0.01, 0.3, 0.6, 1.0};
    std::vector<std::size_t> ladder = {1, 4, 100};
    AccumulateParams p{ious, recs, ladder, c.K, c.A, c.I};
    DenseCellSource dense_src(g.views, c.A, c.I);
    auto dense = accumulate(dense_src, p);
    ASSERT_TRUE(dense.ok());
    for (std::size_t n : {0, 2, 8}) {
      std::optional<ThreadPool> pool;
      if (n > 0) pool.emplace(n, [](std::size_t i) { return "tm-grid-" + std::to_string(i); });
      auto sparse = accumulate(grid, p, pool ? &*pool : nullptr);
      ASSERT_TRUE(sparse.ok());
      EXPECT_TRUE(bits_equal(dense->precision, sparse->precision)) << c.I << " " << n;
      EXPECT_TRUE(bits_equal(dense->recall, sparse->recall)) << c.I << " " << n;
      EXPECT_TRUE(bits_equal(dense->scores, sparse->scores)) << c.I << " " << n;
    }
    std::vector<double> more(c.T + 1, 0.5);
    AccumulateParams wrong{more, recs, ladder, c.K, c.A, c.I};
    auto want = accumulate(dense_src, wrong);
    auto got = accumulate(grid, wrong);
    ASSERT_FALSE(want.ok());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(want.error().text(), got.error().text());
  }
}

// Pooled workers take a grid's categories biggest first: categories of very
// different sizes (one spanning every image, the rest a few each, past the
// pool's thread counts) give the sequential tensors bit for bit, and a bad
// cell of a small early category wins over one of the biggest, which is
// taken first.
TEST(Accumulate, UnevenCategoriesOnAnyPool) {
  std::mt19937_64 rng(29);
  const std::size_t K = 13, A = 2, I = 240, T = 3;
  Grid g = random_grid(rng, K, A, I, T, true);
  // Category 9 holds a cell of 12 detections in every image (past the work
  // at which a category spreads its own area ranges over the pool, so those
  // pieces run inside the dealing); category k < 9 keeps its first 2k + 1
  // images; the rest as drawn.
  const OwnedCell big = cell({0.95, 0.9, 0.9, 0.8, 0.7, 0.6, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1},
                             {1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}, 5, 1, T);
  for (std::size_t i = 0; i < I; ++i)
    for (std::size_t a = 0; a < A; ++a) g.cells[9 * A * I + a * I + i] = big;
  for (std::size_t k = 0; k < 9; ++k)
    for (std::size_t i = 2 * k + 1; i < I; ++i)
      for (std::size_t a = 0; a < A; ++a) g.cells[k * A * I + a * I + i].reset();
  g.build();
  EvalGrid grid = to_eval_grid(g, K, A, I, T);
  std::vector<double> ious(T, 0.5);
  std::vector<double> recs = {0.0, 0.25, 0.5, 1.0};
  std::vector<std::size_t> ladder = {1, 5, 100};
  AccumulateParams p{ious, recs, ladder, K, A, I};
  auto want = accumulate(DenseCellSource(g.views, A, I), p);
  ASSERT_TRUE(want.ok());
  for (std::size_t n : {2, 3, 8}) {
    ThreadPool pool(n, [](std::size_t i) { return "tm-uneven-" + std::to_string(i); });
    for (int rep = 0; rep < 3; ++rep) {
      auto got = accumulate(grid, p, &pool);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(bits_equal(want->precision, got->precision)) << n;
      EXPECT_TRUE(bits_equal(want->recall, got->recall)) << n;
      EXPECT_TRUE(bits_equal(want->scores, got->scores)) << n;
    }
  }
  // Cells of the wrong row count in category 9 (the biggest) and category 2,
  // each its own, so that the message tells which one won.
  EvalGrid bad_grid = to_eval_grid(g, K, A, I, T, [&](std::size_t k, std::size_t i, std::size_t a) {
    return k == 9 && i == 7 ? T + 2 : k == 2 && i == 3 && a == 1 ? T + 1 : T;
  });
  auto seq = accumulate(bad_grid, p);
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error().text(), "dimension mismatch: PerImageEval row count 4 != iou_thresholds len 3");
  for (std::size_t n : {2, 8}) {
    ThreadPool pool(n, [](std::size_t i) { return "tm-uneven-bad-" + std::to_string(i); });
    for (int rep = 0; rep < 5; ++rep) {
      auto par = accumulate(bad_grid, p, &pool);
      ASSERT_FALSE(par.ok());
      EXPECT_EQ(par.error().text(), seq.error().text()) << n;
    }
  }
}

// Image subsets accumulated from the one sorted preparation equal a fresh
// accumulation of each subset's cells alone: ties, NaN scores (sorted last),
// caps below and above the cell counts, area ranges sharing one order,
// overlapping subsets, repeated and out-of-range positions, empty subsets.
// Categories hold up to 40 images of up to 12 detections, past the sort's
// runs of 16 and several merge widths.
TEST(Accumulate, ImageSubsetsEqualFreshAccumulations) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t K = 5, A = 3, I = 40, T = 3;
    Grid g = random_grid(rng, K, A, I, T, trial % 2 == 1);
    const EvalGrid grid = to_eval_grid(g, K, A, I, T);
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs = {0.0, 0.2, 0.5, 0.7, 1.0};
    std::vector<std::size_t> ladder = trial < 4 ? std::vector<std::size_t>{1, 5, 100} : std::vector<std::size_t>{3};
    AccumulateParams p{ious, recs, ladder, K, A, I};
    std::vector<std::vector<std::uint64_t>> subsets = {
        {}, {7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {39, 3, 3, 17, 500, 3}};
    std::vector<std::uint64_t> all, odd;
    for (std::uint64_t i = 0; i < I; ++i) {
      all.push_back(I - 1 - i);
      if (i % 2) odd.push_back(i);
    }
    subsets.push_back(all);
    subsets.push_back(odd);
    std::uniform_int_distribution<std::uint64_t> pick(0, I + 2);
    std::vector<std::uint64_t> random;
    for (int n = 0; n < 25; ++n) random.push_back(pick(rng));
    subsets.push_back(random);

    auto whole = accumulate(grid, p);
    ASSERT_TRUE(whole.ok());
    std::vector<std::size_t> seen;
    auto st = accumulate_image_subsets(grid, p, subsets, [&](std::size_t j, const Accumulated& acc) -> Status<EvalError> {
      seen.push_back(j);
      if (j == kWholeGrid) {
        EXPECT_TRUE(bits_equal(whole->precision, acc.precision));
        EXPECT_TRUE(bits_equal(whole->recall, acc.recall));
        EXPECT_TRUE(bits_equal(whole->scores, acc.scores));
        return Unit{};
      }
      std::vector<std::uint8_t> keep(I, 0);
      for (std::uint64_t i : subsets[j])
        if (i < I) keep[i] = 1;
      Grid masked;
      for (std::size_t s = 0; s < K * A * I; ++s)
        masked.cells.push_back(keep[s % I] ? g.cells[s] : std::nullopt);
      masked.build();
      auto want = accumulate(DenseCellSource(masked.views, A, I), p);
      EXPECT_TRUE(want.ok());
      EXPECT_TRUE(bits_equal(want->precision, acc.precision)) << "trial " << trial << " subset " << j;
      EXPECT_TRUE(bits_equal(want->recall, acc.recall)) << "trial " << trial << " subset " << j;
      return Unit{};
    });
    ASSERT_TRUE(st.ok());
    std::vector<std::size_t> order = {kWholeGrid};
    for (std::size_t j = 0; j < subsets.size(); ++j) order.push_back(j);
    EXPECT_EQ(seen, order);
  }
}

// The consumer's first error ends the call; a cell of the wrong shape fails
// before anything is handed over.
TEST(Accumulate, ImageSubsetsStopAtFirstError) {
  std::mt19937_64 rng(5);
  const std::size_t K = 2, A = 1, I = 6, T = 2;
  Grid g = random_grid(rng, K, A, I, T, false);
  const EvalGrid grid = to_eval_grid(g, K, A, I, T);
  std::vector<double> ious(T, 0.5);
  std::vector<std::size_t> ladder = {1, 10};
  std::vector<std::vector<std::uint64_t>> subsets = {{0, 1}, {2}, {3}};
  std::size_t calls = 0;
  auto st = accumulate_image_subsets(grid, AccumulateParams{ious, default_recall_thresholds(), ladder, K, A, I},
                                     subsets, [&](std::size_t j, const Accumulated&) -> Status<EvalError> {
                                       ++calls;
                                       if (j == 0) return err(EvalError::invalid_config("stop"));
                                       return Unit{};
                                     });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "invalid config: stop");
  EXPECT_EQ(calls, 2u);
  std::vector<double> three(3, 0.5);
  calls = 0;
  auto bad = accumulate_image_subsets(grid, AccumulateParams{three, default_recall_thresholds(), ladder, K, A, I},
                                      subsets, [&](std::size_t, const Accumulated&) -> Status<EvalError> {
                                        ++calls;
                                        return Unit{};
                                      });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EvalError::Kind::DimensionMismatch);
  EXPECT_EQ(calls, 0u);
}

// A list that shares most cells with a kept accumulation (the same
// storage) and differs in others, as an error fix rewrites a few pairs:
// cells replaced by new storage (same or other scores, NaN among them),
// removed, added, and kept cells moved to another slot (out of the kept
// order) all give what a fresh accumulation gives, bit for bit.
TEST(Accumulate, ReusingKeptOrdersEqualsFreshAccumulation) {
  std::mt19937_64 rng(23);
  for (int trial = 0; trial < 8; ++trial) {
    // The last trial's categories hold enough work to spread their own
    // sorts and walks over the pool.
    const std::size_t K = 4, A = trial % 2 ? 2 : 1, I = trial == 7 ? 1500 : 40, T = 3;
    Grid base = random_grid(rng, K, A, I, T, false);
    Grid other = random_grid(rng, K, A, I, T, trial >= 6);
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs = {0.0, 0.3, 0.6, 1.0};
    std::vector<std::size_t> ladder = trial < 4 ? std::vector<std::size_t>{100} : std::vector<std::size_t>{1, 4, 100};
    AccumulateParams p{ious, recs, ladder, K, A, I};
    KeptPreparation kept;
    ThreadPool keep_pool(4, [](std::size_t n) { return "tm-keep-" + std::to_string(n); });
    auto first = trial % 2 ? keep_pool.install([&] {
      return accumulate_keeping(DenseCellSource(base.views, A, I), p, kept, &keep_pool);
    }) : accumulate_keeping(DenseCellSource(base.views, A, I), p, kept);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(kept);
    auto plain = accumulate(DenseCellSource(base.views, A, I), p);
    ASSERT_TRUE(bits_equal(first->precision, plain->precision));
    // Replacements keep the content of some cells in new storage.
    Grid copies = base;
    copies.build();
    std::uniform_int_distribution<int> what(0, 9);
    std::vector<std::optional<CellView>> mixed(K * A * I);
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t i = 0; i < I; ++i) {
        const int w = what(rng);
        for (std::size_t a = 0; a < A; ++a) {
          const std::size_t slot = k * A * I + a * I + i;
          if (w < 6) mixed[slot] = base.views[slot];
          else if (w == 6) mixed[slot] = copies.views[slot];
          else if (w == 7) mixed[slot] = other.views[slot];
          else if (w == 8) mixed[slot] = std::nullopt;
          else mixed[slot] = base.views[k * A * I + a * I + (I - 1 - i)];  // a kept cell, out of order
        }
      }
    auto want = accumulate(DenseCellSource(mixed, A, I), p);
    ASSERT_TRUE(want.ok());
    ThreadPool pool(3, [](std::size_t n) { return "tm-reuse-" + std::to_string(n); });
    for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), &pool}) {
      auto got = on ? pool.install([&] { return accumulate_reusing(*kept, DenseCellSource(mixed, A, I), p, on); })
                    : accumulate_reusing(*kept, DenseCellSource(mixed, A, I), p);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(bits_equal(want->precision, got->precision)) << trial;
      EXPECT_TRUE(bits_equal(want->recall, got->recall)) << trial;
      EXPECT_TRUE(bits_equal(want->scores, got->scores)) << trial;
    }
  }
}

// A list patched from a kept accumulation, as an error fix makes it: kept
// cells whole, kept cells with some detections left out, kept cells left
// out, and new cells (in place of kept ones or at images without one),
// with tied scores across cells and a ladder below the cells' counts.
// Equals `accumulate` of the same cells written out, bit for bit, for the
// flagged categories; the others are -1.0.
struct PatchList final : public PatchedCellSource {
  std::vector<std::vector<PatchedCell>> lists;  // k * A + a
  std::size_t A = 1;
  void gather(std::size_t k, std::size_t a, std::vector<PatchedCell>& out) const override { out = lists[k * A + a]; }
};

TEST(Accumulate, PatchedListEqualsFreshAccumulation) {
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t K = 5, A = trial % 2 ? 2 : 1, I = trial == 5 ? 700 : 30, T = 3;
    Grid base = random_grid(rng, K, A, I, T, false);
    Grid other = random_grid(rng, K, A, I, T, false);
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs = {0.0, 0.25, 0.5, 0.75, 1.0};
    std::vector<std::size_t> ladder = trial < 2 ? std::vector<std::size_t>{100} : std::vector<std::size_t>{2, 5, 100};
    AccumulateParams p{ious, recs, ladder, K, A, I};
    KeptPreparation kept;
    ASSERT_TRUE(accumulate_keeping(DenseCellSource(base.views, A, I), p, kept).ok());
    // The written-out cells of the patched list.
    std::vector<OwnedCell> written;
    written.reserve(K * A * I);
    std::vector<std::optional<CellView>> want_cells(K * A * I);
    std::vector<std::vector<std::uint8_t>> drops;
    drops.reserve(K * A * I);
    PatchList list;
    list.A = A;
    list.lists.resize(K * A);
    std::vector<CellView> new_views;
    new_views.reserve(K * A * I);
    std::uniform_int_distribution<int> what(0, 9);
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t a = 0; a < A; ++a) {
        std::uint32_t e = 0;  // kept cell index of (k, a)
        for (std::size_t i = 0; i < I; ++i) {
          const std::size_t slot = k * A * I + a * I + i;
          const int w = what(rng);
          const bool has_kept = base.cells[slot].has_value();
          if (has_kept && w < 4) {
            list.lists[k * A + a].push_back(PatchedCell{e, nullptr, nullptr});
            want_cells[slot] = base.views[slot];
          } else if (has_kept && w < 7) {
            const OwnedCell& c = *base.cells[slot];
            const std::size_t D = c.scores.size();
            drops.emplace_back(D);
            std::uniform_int_distribution<int> coin(0, 2);
            for (auto& f : drops.back()) f = coin(rng) == 0;
            OwnedCell left;
            left.gt_ignore = c.gt_ignore;
            left.rows = T;
            for (std::size_t t = 0; t < T; ++t)
              for (std::size_t j = 0; j < D; ++j)
                if (!drops.back()[j]) {
                  left.matched.push_back(c.matched[t * D + j]);
                  left.ignore.push_back(c.ignore[t * D + j]);
                }
            for (std::size_t j = 0; j < D; ++j)
              if (!drops.back()[j]) left.scores.push_back(c.scores[j]);
            written.push_back(std::move(left));
            want_cells[slot] = written.back().view();
            list.lists[k * A + a].push_back(PatchedCell{e, drops.back().data(), nullptr});
          } else if (w < 9 && other.cells[slot]) {
            new_views.push_back(other.views[slot].value());
            want_cells[slot] = new_views.back();
            list.lists[k * A + a].push_back(PatchedCell{PatchedCell::kNewCell, nullptr, &new_views.back()});
          }
          if (has_kept) ++e;
        }
      }
    }
    std::vector<std::uint8_t> only(K, 1);
    if (trial % 3 == 1) only[2] = 0;
    auto want = accumulate(DenseCellSource(want_cells, A, I), p);
    ASSERT_TRUE(want.ok());
    ThreadPool pool(3, [](std::size_t n) { return "tm-patch-" + std::to_string(n); });
    for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), &pool}) {
      auto got = on ? pool.install([&] { return accumulate_patched(*kept, list, only, p, on); })
                    : accumulate_patched(*kept, list, only, p);
      ASSERT_TRUE(got.ok()) << got.error().text();
      const std::size_t R = recs.size(), M = ladder.size();
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t k = 0; k < K; ++k)
          for (std::size_t a = 0; a < A; ++a)
            for (std::size_t m = 0; m < M; ++m) {
              const std::size_t ri = ((t * K + k) * A + a) * M + m;
              const double wr = only[k] ? want->recall.data[ri] : -1.0;
              EXPECT_EQ(std::bit_cast<std::uint64_t>(got->recall.data[ri]), std::bit_cast<std::uint64_t>(wr))
                  << trial << " t" << t << " k" << k << " a" << a << " m" << m;
              for (std::size_t r = 0; r < R; ++r) {
                const std::size_t pi = (((t * R + r) * K + k) * A + a) * M + m;
                const double wp = only[k] ? want->precision.data[pi] : -1.0;
                const double ws = only[k] ? want->scores.data[pi] : -1.0;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got->precision.data[pi]), std::bit_cast<std::uint64_t>(wp));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got->scores.data[pi]), std::bit_cast<std::uint64_t>(ws));
              }
            }
    }
  }
}

TEST(Accumulate, PatchedListRefusesNanAndDisorder) {
  Grid g;
  g.cells.push_back(cell({0.9, 0.5}, {1, 0}, {}, 1));
  g.cells.push_back(cell({0.8}, {1}, {}, 1));
  g.build();
  const std::vector<double> recs = {0.0, 1.0};
  const std::vector<std::size_t> ladder = {100};
  AccumulateParams p{kOneIou, recs, ladder, 1, 1, 2};
  KeptPreparation kept;
  ASSERT_TRUE(accumulate_keeping(DenseCellSource(g.views, 1, 2), p, kept).ok());
  PatchList list;
  list.lists.resize(1);
  list.lists[0] = {PatchedCell{1, nullptr, nullptr}, PatchedCell{0, nullptr, nullptr}};
  auto r = accumulate_patched(*kept, list, {}, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::DimensionMismatch);
  OwnedCell nan_cell = cell({std::nan("")}, {0}, {}, 1);
  const CellView v = nan_cell.view();
  list.lists[0] = {PatchedCell{0, nullptr, nullptr}, PatchedCell{PatchedCell::kNewCell, nullptr, &v}};
  r = accumulate_patched(*kept, list, {}, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::InvalidConfig);
}

// Each recall threshold is looked up on its own: an unsorted list gives,
// threshold by threshold, the values of the sorted one.
TEST(Accumulate, UnsortedRecallThresholds) {
  std::mt19937_64 rng(11);
  const std::size_t K = 3, A = 4, I = 6, T = 2;
  Grid g = random_grid(rng, K, A, I, T, false);
  std::vector<double> ious(T, 0.5);
  const std::vector<double> sorted = {-0.5, 0.0, 0.1, 0.25, 0.5, 0.75, 1.0, 1.5};
  const std::vector<std::size_t> perm = {6, 2, 0, 7, 4, 1, 5, 3};
  std::vector<double> shuffled;
  for (std::size_t i : perm) shuffled.push_back(sorted[i]);
  std::vector<std::size_t> ladder = {1, 3, 100};
  DenseCellSource src(g.views, A, I);
  auto a = accumulate(src, AccumulateParams{ious, sorted, ladder, K, A, I});
  auto b = accumulate(src, AccumulateParams{ious, shuffled, ladder, K, A, I});
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  const std::size_t R = sorted.size(), KAM = K * A * ladder.size();
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t x = 0; x < KAM; ++x) {
        EXPECT_EQ(b->precision.data[(t * R + r) * KAM + x],
                  a->precision.data[(t * R + perm[r]) * KAM + x]);
        EXPECT_EQ(b->scores.data[(t * R + r) * KAM + x],
                  a->scores.data[(t * R + perm[r]) * KAM + x]);
      }
}

// One category of 200,000 detections looks for a stop inside its own walk,
// not only before it: its radix passes, every 65,536 detections collected
// (three looks) and its curve of 100,000 true positives (one).
TEST(Accumulate, LongCategoryLooksForAStopInsideItsWalk) {
  constexpr std::size_t n = 200000;
  std::vector<double> scores(n);
  std::vector<int> matched(n);
  for (std::size_t i = 0; i < n; ++i) {
    scores[i] = static_cast<double>(i * 7919 % n) / static_cast<double>(n);
    matched[i] = static_cast<int>(i % 2);
  }
  Grid g;
  g.cells.push_back(cell(scores, matched, {}, n / 2));
  g.build();
  AccRun r;
  r.ladder = {n};
  CancelToken token;
  CancelScope scope(&token);
  const std::uint64_t before = cancel_checkpoints();
  auto acc = r.go(g);
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc->recall.data[0], 1.0);
  // Three looks before the category and its two loops (the orders, the
  // walks), then its own.
  EXPECT_GE(cancel_checkpoints() - before, 3u + 3u + 1u);
}

TEST(Accumulate, NanScoresSortLast) {
  // NaN ranks after every number, as NumPy sorts the negated scores.
  Grid g;
  g.cells.push_back(cell({std::nan(""), 0.2}, {1, 0}, {0, 0}, 1));
  g.build();
  AccRun r;
  r.ladder = {10};
  r.recs = {0.0, 1.0};
  auto acc = r.go(g);
  ASSERT_TRUE(acc.ok());
  // Sorted: 0.2 (fp), NaN (tp): recall 1 reached at the second position.
  EXPECT_EQ(acc->recall.data[0], 1.0);
  EXPECT_EQ(acc->scores.data[0], 0.2);
  EXPECT_TRUE(std::isnan(acc->scores.data[1]));
}

// The accumulation written out step by step, as the reference evaluator
// computes it: f64 counters over every sorted position, the full envelope and
// a binary search of each recall threshold (and, when asked, the fill loop
// that leaves at the first threshold out of reach).
Accumulated literal_accumulate(const std::vector<std::optional<CellView>>& cells, const AccumulateParams& p) {
  const std::size_t T = p.iou_thresholds.size(), R = p.recall_thresholds.size(), M = p.max_dets.size();
  const std::size_t K = p.n_categories, A = p.n_area_ranges, I = p.n_images;
  Accumulated acc;
  acc.precision.shape = acc.scores.shape = {T, R, K, A, M};
  acc.recall.shape = {T, K, A, M};
  acc.precision.data.assign(T * R * K * A * M, -1.0);
  acc.scores.data.assign(T * R * K * A * M, -1.0);
  acc.recall.data.assign(T * K * A * M, -1.0);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t a = 0; a < A; ++a) {
      std::vector<CellView> e;
      std::size_t npig = 0;
      for (std::size_t i = 0; i < I; ++i)
        if (const auto& c = cells[k * A * I + a * I + i]) {
          e.push_back(*c);
          npig += c->gt_not_ignored;
        }
      if (e.empty() || npig == 0) continue;
      for (std::size_t m = 0; m < M; ++m) {
        std::vector<double> s;
        std::vector<std::pair<std::size_t, std::size_t>> at;  // (cell, column)
        for (std::size_t c = 0; c < e.size(); ++c)
          for (std::size_t j = 0; j < std::min(p.max_dets[m], e[c].dt_scores.size()); ++j) {
            s.push_back(e[c].dt_scores[j]);
            at.emplace_back(c, j);
          }
        std::vector<std::size_t> order(s.size());
        for (std::size_t q = 0; q < order.size(); ++q) order[q] = q;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
          return !std::isnan(s[x]) && (std::isnan(s[y]) || s[x] > s[y]);
        });
        const std::size_t nd = s.size();
        for (std::size_t t = 0; t < T; ++t) {
          const std::size_t ro = ((t * K + k) * A + a) * M + m;
          auto out = [&](std::size_t r) { return (((t * R + r) * K + k) * A + a) * M + m; };
          if (nd == 0) {
            acc.recall.data[ro] = 0.0;
            for (std::size_t r = 0; r < R; ++r) acc.precision.data[out(r)] = acc.scores.data[out(r)] = 0.0;
            continue;
          }
          std::vector<double> rc(nd), pr(nd);
          double tp = 0.0, fp = 0.0;
          for (std::size_t j = 0; j < nd; ++j) {
            const auto [c, col] = at[order[j]];
            if (!e[c].dt_ignore.at(t, col)) (e[c].dt_matched.at(t, col) ? tp : fp) += 1.0;
            rc[j] = tp / static_cast<double>(npig);
            pr[j] = tp / ((tp + fp) + 2.220446049250313e-16);
          }
          acc.recall.data[ro] = rc[nd - 1];
          for (std::size_t i = nd - 1; i > 0; --i)
            if (pr[i] > pr[i - 1]) pr[i - 1] = pr[i];
          bool stopped = false;  // the reference's fill loop has left
          for (std::size_t r = 0; r < R; ++r) {
            const double x = p.recall_thresholds[r];
            const std::size_t idx = std::isnan(x) ? nd : std::lower_bound(rc.begin(), rc.end(), x) - rc.begin();
            if (idx >= nd && p.stop_at_first_unreached) stopped = true;
            const bool fill = idx < nd && !stopped;
            acc.precision.data[out(r)] = fill ? pr[idx] : 0.0;
            acc.scores.data[out(r)] = fill ? s[order[idx]] : 0.0;
          }
        }
      }
    }
  return acc;
}

bool same_or_both_nan(const F64Tensor& a, const F64Tensor& b) {
  if (a.shape != b.shape || a.data.size() != b.data.size()) return false;
  for (std::size_t i = 0; i < a.data.size(); ++i)
    if (std::memcmp(&a.data[i], &b.data[i], 8) != 0 && !(std::isnan(a.data[i]) && std::isnan(b.data[i])))
      return false;
  return true;
}

// Random grids with some large cells (so a category's area ranges and caps
// are split over the pool), cells whose flags are read through transposed
// strides, more true positives than ground truth, and recall thresholds
// that are unsorted, repeated, negative, above 1 or NaN: the kernel equals
// the literal computation bit for bit, with either fill, on every pool size.
TEST(Accumulate, EqualsLiteralComputation) {
  std::mt19937_64 rng(2024);
  struct Owned {
    std::vector<double> scores;
    std::vector<std::uint8_t> gt_ignore, matched, ignore;  // flags D x T when transposed
    bool transposed = false;
  };
  for (int trial = 0; trial < 8; ++trial) {
    const std::size_t K = 1 + rng() % 5, A = 1 + rng() % 4, I = 2 + rng() % 20, T = 1 + rng() % 10;
    const bool nan_scores = trial % 3 == 1;
    std::vector<std::optional<Owned>> owned(K * A * I);
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t i = 0; i < I; ++i) {
        if (rng() % 4 == 0) continue;
        const std::size_t d = rng() % 5 == 0 ? 150 + rng() % 400 : rng() % 15;
        const std::size_t g = rng() % 6;
        std::vector<double> scores(d);
        for (double& x : scores) x = static_cast<double>(rng() % 9) / 8.0;
        if (nan_scores && d > 0 && rng() % 3 == 0) scores[rng() % d] = std::nan("");
        std::stable_sort(scores.begin(), scores.end(), [](double x, double y) { return x > y; });
        for (std::size_t a = 0; a < A; ++a) {
          // A list source may lack a range's cell that the others hold: the
          // ranges' cell lists differ in length.
          if (A > 1 && rng() % 10 == 0) continue;
          Owned o;
          o.scores = scores;
          if (d > 0 && rng() % 8 == 0) o.scores[rng() % d] = 0.0625;  // differs from the other ranges
          for (std::size_t x = 0; x < g; ++x) o.gt_ignore.push_back(rng() % 4 == 0);
          o.transposed = rng() % 3 == 0;
          for (std::size_t x = 0; x < T * d; ++x) {
            o.matched.push_back(rng() % 3 == 0);
            o.ignore.push_back(rng() % 5 == 0);
          }
          owned[k * A * I + a * I + i] = std::move(o);
        }
      }
    std::vector<std::optional<CellView>> views;
    for (const auto& o : owned) {
      if (!o) {
        views.emplace_back();
        continue;
      }
      CellView v;
      v.dt_scores = o->scores;
      for (auto x : o->gt_ignore) v.gt_not_ignored += x == 0;
      const std::size_t d = o->scores.size();
      const auto rs = static_cast<std::ptrdiff_t>(o->transposed ? 1 : d);
      const auto cs = static_cast<std::ptrdiff_t>(o->transposed ? T : 1);
      v.dt_matched = FlagMatrixView{o->matched.data(), T, d, rs, cs};
      v.dt_ignore = FlagMatrixView{o->ignore.data(), T, d, rs, cs};
      views.push_back(v);
    }
    std::vector<double> ious(T, 0.5);
    std::vector<double> recs = {0.0, 0.5, 0.1, 1.0, 0.5, -0.25, 0.33, 2.0, std::nan(""), 0.9, 0.01, 0.75};
    std::vector<std::size_t> ladder = trial % 2 ? std::vector<std::size_t>{1, 10, 100}
                                                : std::vector<std::size_t>{300, 0, 7, 7, 2};
    for (bool stop : {false, true}) {
      AccumulateParams p{ious, recs, ladder, K, A, I, stop};
      const Accumulated want = literal_accumulate(views, p);
      DenseCellSource src(views, A, I);
      auto seq = accumulate(src, p);
      ASSERT_TRUE(seq.ok());
      EXPECT_TRUE(same_or_both_nan(seq->precision, want.precision)) << trial << " " << stop;
      EXPECT_TRUE(same_or_both_nan(seq->recall, want.recall)) << trial << " " << stop;
      EXPECT_TRUE(same_or_both_nan(seq->scores, want.scores)) << trial << " " << stop;
      for (std::size_t n : {2, 3, 8}) {
        ThreadPool pool(n, [](std::size_t i) { return "tm-lit-" + std::to_string(i); });
        auto par = accumulate(src, p, &pool);
        ASSERT_TRUE(par.ok());
        EXPECT_TRUE(bits_equal(seq->precision, par->precision)) << trial << " " << n;
        EXPECT_TRUE(bits_equal(seq->recall, par->recall)) << trial << " " << n;
        EXPECT_TRUE(bits_equal(seq->scores, par->scores)) << trial << " " << n;
      }
    }
  }
}

// A (category, area range) of n detections over a few cells, scores drawn
// from ties of +0.0 and -0.0, infinities, subnormals, negatives and NaN, for
// n on both sides of where the stable order switches from merging to radix
// passes: the kernel equals the literal computation bit for bit.
TEST(Accumulate, SpecialScoresOnEitherSortPath) {
  std::mt19937_64 rng(77);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, inf, -inf, std::nan(""), 5e-324, -1e-310, 0.5, -0.5, 0.25, 1.0};
  for (std::size_t n : {511u, 512u, 513u, 6000u}) {
    for (int kind = 0; kind < 2; ++kind) {
      const std::size_t I = 7, T = 3;
      std::vector<OwnedCell> owned(I);
      for (std::size_t i = 0; i < I; ++i) {
        const std::size_t d = n / I + (i < n % I ? 1 : 0);
        std::vector<double> scores(d);
        for (double& x : scores)
          x = kind == 0 ? specials[rng() % 11] : static_cast<double>(rng() % 10000) / 10000.0;
        std::stable_sort(scores.begin(), scores.end(),
                         [](double x, double y) { return !std::isnan(x) && (std::isnan(y) || x > y); });
        std::vector<int> matched(d), ignored(d);
        for (std::size_t j = 0; j < d; ++j) {
          matched[j] = rng() % 3 == 0;
          ignored[j] = rng() % 7 == 0;
        }
        owned[i] = cell(std::move(scores), matched, ignored, 1 + rng() % 40, rng() % 3, T);
        // Rows that differ per threshold.
        for (std::size_t x = 0; x < owned[i].matched.size(); ++x) owned[i].matched[x] ^= rng() % 5 == 0;
      }
      std::vector<std::optional<CellView>> views;
      for (const auto& o : owned) views.emplace_back(o.view());
      std::vector<double> ious(T, 0.5);
      std::vector<double> recs = {0.0, 0.1, 0.5, 0.9, 1.0};
      std::vector<std::size_t> ladder = {1, 10, 100, 100000};
      AccumulateParams p{ious, recs, ladder, 1, 1, I};
      const Accumulated want = literal_accumulate(views, p);
      DenseCellSource src(views, 1, I);
      auto got = accumulate(src, p);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(same_or_both_nan(got->precision, want.precision)) << n << " " << kind;
      EXPECT_TRUE(same_or_both_nan(got->recall, want.recall)) << n << " " << kind;
      EXPECT_TRUE(same_or_both_nan(got->scores, want.scores)) << n << " " << kind;
    }
  }
}

// A bad cell is reported, whichever worker meets it first: the lowest
// (category, area range, image) fails, as in the sequential order.
TEST(Accumulate, FirstBadCellWinsOnAnyPool) {
  const std::size_t K = 6, A = 2, I = 3;
  Grid g;
  g.cells.resize(K * A * I);
  for (auto& c : g.cells) c = cell({0.5, 0.4}, {1, 0}, {0, 0}, 1);
  g.cells[3 * A * I + 1 * I + 2] = cell({0.5}, {0}, {0}, 1, 0, 2);   // rows 2 != 1
  g.cells[5 * A * I + 0 * I + 0] = cell({0.5}, {0}, {0}, 1, 0, 3);   // later
  g.build();
  g.views[4 * A * I]->dt_scores = g.views[4 * A * I]->dt_scores.first(1);  // later still than the first
  std::vector<double> recs = {0.0, 1.0};
  std::vector<std::size_t> ladder = {1, 10};
  AccumulateParams p{kOneIou, recs, ladder, K, A, I};
  DenseCellSource src(g.views, A, I);
  const std::string want = "dimension mismatch: PerImageEval row count 2 != iou_thresholds len 1";
  auto seq = accumulate(src, p);
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error().text(), want);
  for (std::size_t n : {2, 8}) {
    ThreadPool pool(n, [](std::size_t i) { return "tm-bad-" + std::to_string(i); });
    for (int rep = 0; rep < 5; ++rep) {
      auto par = accumulate(src, p, &pool);
      ASSERT_FALSE(par.ok());
      EXPECT_EQ(par.error().text(), want);
    }
  }
}

}  // namespace
}  // namespace tolmark
