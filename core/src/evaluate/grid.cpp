/*
 * Reads, empties, copies and compares a sparse grid of results. Only evaluated category and image
 * pairs are stored, ordered by category and then image, and cat_offsets_ marks where each
 * category's pairs begin. A lookup turns a slot number into three positions, finds the pair by
 * binary search, and then picks the area range within the pair's records. The per-pair pointers
 * lead into memory the grid itself owns, which is why copying has to rebuild them.
 */
#include "core/src/evaluate/grid.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "core/src/base/checked.hpp"
#include "core/src/base/pool.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

// ---------------------------------------------------------------------------
// EvalGrid

std::optional<std::size_t> grid_slot_count(std::size_t k, std::size_t a, std::size_t i) {
  return checked_product<std::size_t>(std::initializer_list<std::size_t>{k, a, i});
}

std::optional<std::size_t> EvalGrid::find_pair(std::size_t k, std::size_t i) const {
  // Checking i against the axis first also keeps the 32-bit cast below from cutting off a large
  // value.
  if (k >= k_ || i >= i_) return std::nullopt;
  auto first = pair_images_.begin() + static_cast<std::ptrdiff_t>(cat_offsets_[k]);
  auto last = pair_images_.begin() + static_cast<std::ptrdiff_t>(cat_offsets_[k + 1]);
  // Needs ascending images within a category. With offsets {0, 2, 3} and images {0, 2, 1}, the
  // pair (0, 2) is found at index 1, while (1, 2) searches only the last entry and finds nothing.
  auto it = std::lower_bound(first, last, static_cast<std::uint32_t>(i));
  if (it == last || *it != i) return std::nullopt;
  return static_cast<std::size_t>(it - pair_images_.begin());
}

std::size_t EvalGrid::pair_category(std::size_t p) const {
  // upper_bound steps over empty categories: with offsets {0, 2, 2, 5}, pair 2 gives index 3, less
  // 1 is category 2, not the empty category 1. p must be below the number of pairs.
  auto it = std::upper_bound(cat_offsets_.begin(), cat_offsets_.end(), p);
  return static_cast<std::size_t>(it - cat_offsets_.begin()) - 1;
}

const PerImageEval* EvalGrid::cell(std::size_t k, std::size_t a, std::size_t i) const {
  if (a >= a_) return nullptr;
  auto p = find_pair(k, i);
  return p ? &pair_cells_[*p][a] : nullptr;
}

namespace {
// The (k, a, i) of a slot in the reference's K·A·I order, or none past the
// last slot.
std::optional<std::array<std::size_t, 3>> slot_position(std::size_t slot, std::size_t K, std::size_t A,
                                                        std::size_t I) {
  const std::size_t ai = A * I;
  // An empty axis would otherwise lead to a division by zero below.
  if (ai == 0 || slot >= K * ai) return std::nullopt;
  // With A = 4 and I = 3, slot 17 leaves 17 % 12 = 5, so it is category 1, area range 1, image 2.
  const std::size_t rem = slot % ai;
  return std::array<std::size_t, 3>{slot / ai, rem / I, rem % I};
}
}  // namespace

const PerImageEval* EvalGrid::eval_img(std::size_t slot) const {
  const auto at = slot_position(slot, k_, a_, i_);
  return at ? cell((*at)[0], (*at)[1], (*at)[2]) : nullptr;
}

const CellMeta* EvalGrid::meta(std::size_t k, std::size_t a, std::size_t i) const {
  if (!meta_retained_ || a >= a_) return nullptr;
  auto p = find_pair(k, i);
  return p ? &pair_metas_[*p][a] : nullptr;
}

const CellMeta* EvalGrid::meta(std::size_t slot) const {
  const auto at = slot_position(slot, k_, a_, i_);
  return at ? meta((*at)[0], (*at)[1], (*at)[2]) : nullptr;
}

const OwnedMatrix<double>* EvalGrid::retained_iou(std::size_t k, std::size_t i) const {
  if (!retain_iou_) return nullptr;
  auto p = find_pair(k, i);
  return p ? pair_ious_[*p] : nullptr;
}

std::optional<CellMeta> EvalGrid::take_pair_meta(std::size_t p, std::size_t a) {
  // Leaves an empty record behind, so a second take returns an empty one. The indices are not
  // checked.
  if (!meta_retained_) return std::nullopt;
  // The records lie in this grid's own blocks; only the pointer is const.
  return std::exchange(const_cast<CellMeta&>(pair_metas_[p][a]), CellMeta{});
}

std::optional<OwnedMatrix<double>> EvalGrid::take_pair_iou(std::size_t p) {
  if (!retain_iou_) return std::nullopt;
  // The matrices lie in this grid's own blocks; only the pointer is const.
  return std::exchange(const_cast<OwnedMatrix<double>&>(*pair_ious_[p]), OwnedMatrix<double>{});
}

PerImageEval EvalGrid::take_pair_cell(std::size_t p, std::size_t a) {
  // The cells lie in this grid's own blocks; only the pointer is const.
  return std::exchange(const_cast<PerImageEval&>(pair_cells_[p][a]), PerImageEval{});
}

CellArena EvalGrid::take_storage() {
  CellArena out;
  out.adopt(std::move(storage_));
  return out;
}

namespace {
// Copies of the A records of every pair, in pair order, as one block, with
// the pointer to each pair's first record.
template <class List, class T>
List copy_pairs(std::size_t n_pairs, std::size_t a, const NoInitVector<const T*>& from, NoInitVector<const T*>& to) {
  // With no area ranges the pointers stay null although the pairs exist.
  to.assign(n_pairs, nullptr);
  List block;
  if (n_pairs == 0 || a == 0) return block;
  block.reserve(n_pairs * a);
  for (std::size_t p = 0; p < n_pairs; ++p)
    for (std::size_t j = 0; j < a; ++j) block.push_back(from[p][j]);
  // Pointers are taken only once the block is full, when no further push can move the records.
  for (std::size_t p = 0; p < n_pairs; ++p) to[p] = block.data() + p * a;
  return block;  // moved: the records stay where they are
}
}  // namespace

EvalGrid::EvalGrid(const EvalGrid& o)
    : k_(o.k_),
      a_(o.a_),
      i_(o.i_),
      meta_retained_(o.meta_retained_),
      retain_iou_(o.retain_iou_),
      cat_offsets_(o.cat_offsets_),
      pair_images_(o.pair_images_) {
  // One block in pair order.
  ImageCells block;
  block.cells = copy_pairs<ArenaList<PerImageEval>>(o.n_pairs(), a_, o.pair_cells_, pair_cells_);
  if (meta_retained_) block.metas = copy_pairs<std::vector<CellMeta>>(o.n_pairs(), a_, o.pair_metas_, pair_metas_);
  // A pair has one matrix whatever the number of area ranges, hence the count of 1.
  if (retain_iou_)
    block.ious = copy_pairs<std::vector<OwnedMatrix<double>>>(o.n_pairs(), 1, o.pair_ious_, pair_ious_);
  if (!block.cells.empty() || !block.metas.empty() || !block.ious.empty()) blocks_.push_back(std::move(block));
}

EvalGrid& EvalGrid::operator=(const EvalGrid& o) {
  if (this != &o) {
    // The copy is completed before anything here changes, so if it throws, this grid keeps its
    // contents.
    EvalGrid tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

bool operator==(const EvalGrid& a, const EvalGrid& b) {
  // Equal pair lists must be established first, as the loop below uses the same p for both grids.
  if (!(a.k_ == b.k_ && a.a_ == b.a_ && a.i_ == b.i_ && a.meta_retained_ == b.meta_retained_ &&
        a.retain_iou_ == b.retain_iou_ && a.cat_offsets_ == b.cat_offsets_ && a.pair_images_ == b.pair_images_))
    return false;
  for (std::size_t p = 0; p < a.n_pairs(); ++p) {
    // Stands outside the area loop, so matrices are compared even when there are no area ranges.
    if (a.retain_iou_ && !(*a.pair_iou(p) == *b.pair_iou(p))) return false;
    for (std::size_t j = 0; j < a.a_; ++j) {
      if (!(a.pair_cell(p, j) == b.pair_cell(p, j))) return false;
      if (a.meta_retained_ && !(*a.pair_meta(p, j) == *b.pair_meta(p, j))) return false;
    }
  }
  return true;
}

}  // namespace tolmark
