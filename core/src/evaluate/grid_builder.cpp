/*
 * Fills an EvalGrid along one of three routes that share the member g_ and may not be mixed. In
 * the sequential route, records gather in the seq_ vectors while the offsets grow, and finish()
 * points the pair tables at them. In the placement route, presize() fixes the tables' size,
 * place_block() fills disjoint entries and finish_presized() checks the result and sorts the
 * blocks. place_counted() does it all in one call, turning counts per run into start positions so
 * that runs can write in parallel. The records themselves stay inside blocks, the pair tables hold
 * only pointers to them, and the finishing call moves g_ out, which leaves the builder spent.
 */
#include "core/src/evaluate/grid.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/src/base/checked.hpp"
#include "core/src/base/pool.hpp"

namespace tolmark {

// ---------------------------------------------------------------------------
// EvalGridBuilder

EvalGridBuilder::EvalGridBuilder(std::size_t k, std::size_t a, std::size_t i, bool meta_retained,
                                 bool retain_iou) {
  if (!grid_slot_count(k, a, i)) throw std::length_error("EvalGrid: K*A*I overflows");
  g_.k_ = k;
  g_.a_ = a;
  g_.i_ = i;
  g_.meta_retained_ = meta_retained;
  // K + 1 zeros describe a grid whose categories are all empty, so begin_pair and finish only have
  // to raise the offsets they pass.
  g_.cat_offsets_.assign(k + 1, 0);
  g_.retain_iou_ = retain_iou;
}

// Does nothing when no pair is open, so the first begin_pair and a finish without pairs both get
// through. push_cell already refuses a cell beyond A, so the count test here catches pairs that
// received too few.
void EvalGridBuilder::close_pair() {
  if (!open_) return;
  if (cells_in_pair_ != g_.a_) throw std::logic_error("EvalGridBuilder: pair has the wrong number of cells");
  if (g_.retain_iou_ && !iou_set_) throw std::logic_error("EvalGridBuilder: pair lacks its retained matrix");
  open_ = false;
}

std::size_t EvalGridBuilder::begin_pair(std::size_t k, std::size_t i) {
  if (presized_) throw std::logic_error("EvalGridBuilder: begin_pair on a presized grid");
  close_pair();
  if (k >= g_.k_ || i >= g_.i_) throw std::logic_error("EvalGridBuilder: pair outside the grid");
  if (k < cur_k_) throw std::logic_error("EvalGridBuilder: pairs out of category order");
  // Close the offsets of every category before k.
  std::size_t n = g_.pair_images_.size();
  // Categories skipped on the way to k get an empty range. With pairs (0, 5) and then (2, 1), n is
  // 1 at the second call, so offsets 1 and 2 both become 1: category 0 holds [0, 1), category 1
  // holds nothing and category 2 starts at 1.
  for (std::size_t c = cur_k_; c < k; ++c) g_.cat_offsets_[c + 1] = n;
  // The last image is comparable only if category k already has a pair, that is, if n lies past
  // its start; otherwise it belongs to an earlier category. Equality is refused too, so a pair
  // cannot be started twice.
  if (k == cur_k_ && n > g_.cat_offsets_[k] && g_.pair_images_.back() >= i)
    throw std::logic_error("EvalGridBuilder: images out of order within a category");
  cur_k_ = k;
  g_.pair_images_.push_back(static_cast<std::uint32_t>(i));
  open_ = true;
  iou_set_ = false;
  cells_in_pair_ = 0;
  return n;
}

void EvalGridBuilder::push_cell(PerImageEval&& cell) {
  if (!open_ || cells_in_pair_ >= g_.a_ || g_.meta_retained_)
    throw std::logic_error("EvalGridBuilder: unexpected cell");
  // No pointer to the cell is recorded yet, because seq_cells_ may still move its elements as it
  // grows; finish() takes the addresses after the last push.
  seq_cells_.push_back(std::move(cell));
  ++cells_in_pair_;
}

void EvalGridBuilder::push_cell(PerImageEval&& cell, CellMeta&& meta) {
  if (!open_ || cells_in_pair_ >= g_.a_ || !g_.meta_retained_)
    throw std::logic_error("EvalGridBuilder: unexpected cell");
  // Both lists grow in step, so the record of pair p and area range a sits at index p·A + a in
  // each of them.
  seq_cells_.push_back(std::move(cell));
  seq_metas_.push_back(std::move(meta));
  ++cells_in_pair_;
}

// Accepts one matrix per open pair, and close_pair insists on it, so seq_ious_[p] belongs to pair
// p.
void EvalGridBuilder::set_retained_iou(OwnedMatrix<double>&& m) {
  if (!open_ || !g_.retain_iou_ || iou_set_) throw std::logic_error("EvalGridBuilder: unexpected retained matrix");
  seq_ious_.push_back(std::move(m));
  iou_set_ = true;
}

void EvalGridBuilder::adopt_storage(CellArena&& arena) { g_.storage_.adopt(std::move(arena)); }
void EvalGridBuilder::adopt_lists(CellArena&& arena) { g_.lists_.adopt(std::move(arena)); }

void EvalGridBuilder::presize(std::vector<std::size_t> cat_offsets, std::size_t n_blocks) {
  // The size test comes before front(), which must not be called on an empty vector.
  if (open_ || presized_ || !g_.pair_images_.empty() || cat_offsets.size() != g_.k_ + 1 || cat_offsets.front() != 0)
    throw std::logic_error("EvalGridBuilder: bad presized layout");
  for (std::size_t k = 0; k < g_.k_; ++k)
    if (cat_offsets[k] > cat_offsets[k + 1]) throw std::logic_error("EvalGridBuilder: offsets out of order");
  const std::size_t n = cat_offsets.back();
  if (!checked_mul(n, g_.a_)) throw std::length_error("EvalGrid: too many cells");
  g_.cat_offsets_ = std::move(cat_offsets);
  // No image yet: every pair must be placed before the grid is finished.
  g_.pair_images_.assign(n, std::numeric_limits<std::uint32_t>::max());
  g_.pair_cells_.assign(n, nullptr);
  if (g_.meta_retained_) g_.pair_metas_.assign(n, nullptr);
  if (g_.retain_iou_) g_.pair_ious_.assign(n, nullptr);
  // All tables get their final size here, so place_block writes only to existing elements and
  // threads working on different blocks and pairs do not disturb one another.
  g_.blocks_.resize(n_blocks);
  g_.block_images_.assign(n_blocks, 0);
  g_.pair_ordered_ = false;
  block_pairs_.assign(n_blocks, 0);
  cur_k_ = g_.k_;
  presized_ = true;
}

void EvalGridBuilder::place_block(std::size_t block, std::span<const std::size_t> pairs, std::uint32_t image,
                                  std::vector<PerImageEval>&& cells, std::vector<CellMeta>&& metas,
                                  std::vector<OwnedMatrix<double>>&& ious) {
  const std::size_t A = g_.a_;
  if (!presized_ || block >= block_pairs_.size() || image >= g_.i_)
    throw std::logic_error("EvalGridBuilder: block outside the grid");
  if (cells.size() != pairs.size() * A || metas.size() != (g_.meta_retained_ ? pairs.size() * A : 0) ||
      ious.size() != (g_.retain_iou_ ? pairs.size() : 0))
    throw std::logic_error("EvalGridBuilder: block with the wrong number of records");
  const std::size_t n = g_.pair_images_.size();
  // Pair indices are all checked before the first move, so a rejected block leaves the grid and
  // the caller's records untouched.
  for (const std::size_t p : pairs)
    if (p >= n) throw std::logic_error("EvalGridBuilder: pair outside the grid");
  // The records stay where the block holds them.
  ImageCells& b = g_.blocks_[block];
  // The caller's vector has another allocator type and cannot be taken over whole, so the cells
  // are moved one by one. Only their headers move; the values stay at their address.
  b.cells.assign(std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
  if (g_.meta_retained_) b.metas = std::move(metas);
  if (g_.retain_iou_) b.ious = std::move(ious);
  b.categories.resize(pairs.size());
  for (std::size_t q = 0; q < pairs.size(); ++q) {
    const std::size_t p = pairs[q];
    g_.pair_images_[p] = image;
    // Pair q of the block owns cells q·A to q·A + A - 1: with A = 4, q = 2 starts at cell 8.
    // Without area ranges the pointers stay null, as presize set them.
    if (A > 0) {
      g_.pair_cells_[p] = b.cells.data() + q * A;
      if (g_.meta_retained_) g_.pair_metas_[p] = b.metas.data() + q * A;
    }
    if (g_.retain_iou_) g_.pair_ious_[p] = b.ious.data() + q;
    // The caller passes pair indices only, so the category is recovered from the offsets that
    // presize fixed. The stored-pair walk reads it from here.
    b.categories[q] = static_cast<std::uint32_t>(g_.pair_category(p));
  }
  block_pairs_[block] = pairs.size();
  g_.block_images_[block] = image;
}

EvalGrid EvalGridBuilder::finish_presized() && {
  if (!presized_) throw std::logic_error("EvalGridBuilder: not presized");
  // The total alone could hide one pair placed twice and another left out. With each block placed
  // once, it proves a single placement per pair only together with the loop below, which finds
  // pairs still holding the initial image value.
  std::size_t placed = 0;
  for (std::size_t n : block_pairs_) placed += n;
  if (placed != g_.pair_images_.size()) throw std::logic_error("EvalGridBuilder: pairs placed other than once");
  for (std::size_t k = 0; k < g_.k_; ++k) {
    for (std::size_t p = g_.cat_offsets_[k]; p < g_.cat_offsets_[k + 1]; ++p) {
      const std::uint32_t i = g_.pair_images_[p];
      if (i >= g_.i_) throw std::logic_error("EvalGridBuilder: a pair was not placed");
      if (p > g_.cat_offsets_[k] && g_.pair_images_[p - 1] >= i)
        throw std::logic_error("EvalGridBuilder: images out of order within a category");
    }
  }
  // The stored-pair walk wants the blocks in image order (moving a block
  // leaves its records where they are).
  std::vector<std::size_t> order(g_.blocks_.size());
  for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
  // The sort works on indices, and blocks of the same image keep their block order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return g_.block_images_[x] < g_.block_images_[y]; });
  std::vector<ImageCells> blocks;
  NoInitVector<std::uint32_t> images;
  blocks.reserve(order.size());
  images.reserve(order.size());
  for (std::size_t j : order) {
    // Blocks that were never placed, or hold no pairs, are dropped together with their image
    // entry, so both lists stay parallel.
    if (g_.blocks_[j].n_pairs() == 0) continue;
    blocks.push_back(std::move(g_.blocks_[j]));
    images.push_back(g_.block_images_[j]);
  }
  g_.blocks_ = std::move(blocks);
  g_.block_images_ = std::move(images);
  // A member is not moved implicitly on return; without std::move the grid and all its cells would
  // be copied.
  return std::move(g_);
}

EvalGrid EvalGridBuilder::place_counted(ThreadPool* pool, std::vector<ImageCells>&& blocks,
                                        std::span<const std::uint32_t> images, std::size_t run,
                                        std::span<const std::size_t> run_counts) && {
  if (!g_.blocks_.empty()) throw std::logic_error("EvalGridBuilder: bad counted layout");
  // Taken first, so that on every way out the grid drops the blocks before
  // the arenas that may hold their lists.
  g_.blocks_ = std::move(blocks);
  std::vector<ImageCells>& blocks_in = g_.blocks_;
  const std::size_t K = g_.k_, A = g_.a_, N = blocks_in.size();
  // Rounds up, so a short last run counts: 10 blocks with run = 4 give (10 + 3) / 4 = 3 runs, of
  // 4, 4 and 2 blocks. A zero run is kept out of the division and rejected below unless there are
  // no blocks.
  const std::size_t R = run == 0 ? 0 : (N + run - 1) / run;
  if (open_ || presized_ || !g_.pair_images_.empty() || images.size() != N || (N > 0 && run == 0) ||
      run_counts.size() != R * K)
    throw std::logic_error("EvalGridBuilder: bad counted layout");
  presized_ = true;
  // Where each run's pairs of each category start: category-major, runs in
  // order within a category.
  NoInitVector<std::size_t> base(R * K);
  std::size_t n = 0;
  // With two categories and run counts {2, 1} and {1, 3}, category 0 starts at 0 for run 0 and at
  // 2 for run 1, category 1 at 3 and 4, and the offsets become 0, 3, 7. The ranges do not overlap,
  // so runs need no locking when they write.
  for (std::size_t k = 0; k < K; ++k) {
    g_.cat_offsets_[k] = n;
    for (std::size_t q = 0; q < R; ++q) {
      base[q * K + k] = n;
      const auto next = checked_add(n, run_counts[q * K + k]);
      if (!next) throw std::length_error("EvalGrid: too many pairs");
      n = *next;
    }
  }
  g_.cat_offsets_[K] = n;
  if (!checked_mul(n, A)) throw std::length_error("EvalGrid: too many cells");
  // Sized without being written: every entry is written once below, by the
  // run that holds its pair.
  g_.pair_images_.resize(n);
  g_.pair_cells_.resize(n);
  if (g_.meta_retained_) g_.pair_metas_.resize(n);
  if (g_.retain_iou_) g_.pair_ious_.resize(n);
  g_.block_images_.assign(images.begin(), images.end());
  g_.pair_ordered_ = false;
  const bool meta = g_.meta_retained_, with_ious = g_.retain_iou_;
  parallel_for(pool, 0, R, 1, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::size_t> cursor(K);
    for (std::size_t q = lo; q < hi; ++q) {
      const std::size_t* from = base.data() + q * K;
      const std::size_t* count = run_counts.data() + q * K;
      // The cursors are reused across the runs of one task and must be reset to the start
      // positions of run q.
      std::copy_n(from, K, cursor.begin());
      const std::size_t j_end = std::min(N, (q + 1) * run);
      for (std::size_t j = q * run; j < j_end; ++j) {
        // Each block's category list lies elsewhere on the heap; ask for the
        // next ones while this one is placed.
        if (j + 2 < j_end) __builtin_prefetch(blocks_in[j + 2].categories.data());
        ImageCells& b = blocks_in[j];
        const std::size_t np = b.n_pairs();
        if (b.cells.size() != np * A || b.metas.size() != (meta ? np * A : 0) || b.ious.size() != (with_ious ? np : 0))
          throw std::logic_error("EvalGridBuilder: block with the wrong number of records");
        // Reads only the shared input, so the order is also checked across the border between two
        // runs. Strictly ascending images here are what makes them ascend within a category.
        if (images[j] >= g_.i_ || (j > 0 && images[j - 1] >= images[j]))
          throw std::logic_error("EvalGridBuilder: blocks out of image order");
        for (std::size_t r = 0; r < np; ++r) {
          const std::uint32_t k = b.categories[r];
          // Stops a surplus pair before it is written into the range of the next run or category.
          if (k >= K || cursor[k] >= from[k] + count[k])
            throw std::logic_error("EvalGridBuilder: a run's pairs disagree with its counts");
          const std::size_t p = cursor[k]++;
          g_.pair_images_[p] = images[j];
          // Null is written explicitly when A is 0, since these tables were resized without being
          // initialised.
          g_.pair_cells_[p] = A > 0 ? b.cells.data() + r * A : nullptr;
          if (meta) g_.pair_metas_[p] = A > 0 ? b.metas.data() + r * A : nullptr;
          if (with_ious) g_.pair_ious_[p] = b.ious.data() + r;
        }
      }
      // Catches the opposite case, too few pairs, which would leave uninitialised entries in the
      // tables.
      for (std::size_t k = 0; k < K; ++k)
        if (cursor[k] != from[k] + count[k]) throw std::logic_error("EvalGridBuilder: a run's pairs disagree with its counts");
    }
  });
  return std::move(g_);
}

namespace {
// Points entry p at record p·a: with a = 3, pair 2 starts at record 6. It must run after the last
// push, since a growing vector relocates its records. With a = 0 the entries stay null.
template <class T, class Alloc>
void seal_sequential(const std::vector<T, Alloc>& records, std::size_t n_pairs, std::size_t a, NoInitVector<const T*>& at) {
  at.assign(n_pairs, nullptr);
  if (a == 0 || n_pairs == 0) return;
  for (std::size_t p = 0; p < n_pairs; ++p) at[p] = records.data() + p * a;
}
}  // namespace

EvalGrid EvalGridBuilder::finish() && {
  if (presized_) throw std::logic_error("EvalGridBuilder: finish on a presized grid");
  close_pair();
  const std::size_t n = g_.pair_images_.size();
  // Closes the last category used and any empty ones after it; without pairs all offsets stay 0.
  for (std::size_t c = cur_k_; c < g_.k_; ++c) g_.cat_offsets_[c + 1] = n;
  seal_sequential(seq_cells_, n, g_.a_, g_.pair_cells_);
  if (g_.meta_retained_) seal_sequential(seq_metas_, n, g_.a_, g_.pair_metas_);
  // A pair has one matrix whatever A is, hence the stride of 1.
  if (g_.retain_iou_) seal_sequential(seq_ious_, n, 1, g_.pair_ious_);
  if (!seq_cells_.empty() || !seq_metas_.empty() || !seq_ious_.empty()) {
    // The block's categories stay empty: pair_ordered_ is still true on this route, so the
    // stored-pair walk takes categories from the offsets instead.
    ImageCells block;  // moved whole, so the pointers above stay valid
    block.cells = std::move(seq_cells_);
    block.metas = std::move(seq_metas_);
    block.ious = std::move(seq_ious_);
    g_.blocks_.push_back(std::move(block));
  }
  return std::move(g_);
}

}  // namespace tolmark
