#include "core/src/evaluate/grid.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/src/evaluate/params.hpp"

namespace tolmark {

// ---------------------------------------------------------------------------
// Parameters

std::vector<AreaRange> default_area_ranges() {
  return {{0, 0.0, 1e10}, {1, 0.0, 1024.0}, {2, 1024.0, 9216.0}, {3, 9216.0, 1e10}};
}

std::vector<AreaRange> default_keypoint_area_ranges() {
  return {{0, 0.0, 1e10}, {1, 1024.0, 9216.0}, {2, 9216.0, 1e10}};
}

namespace {
// NumPy's linspace: each entry a separately rounded multiply then add (the
// build forbids contraction into a fused multiply-add), the last entry
// exactly `stop`.
std::vector<double> linspace_local(double start, double stop, std::size_t n) {
  std::vector<double> out(n);
  if (n == 0) return out;
  if (n == 1) {
    out[0] = start;
    return out;
  }
  double step = (stop - start) / static_cast<double>(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    out[j] = static_cast<double>(j) * step + start;
  }
  out[n - 1] = stop;
  return out;
}
}  // namespace

std::span<const double> default_iou_thresholds() {
  static const std::vector<double> v = linspace_local(0.5, 0.95, 10);
  return v;
}

std::span<const double> default_recall_thresholds() {
  static const std::vector<double> v = linspace_local(0.0, 1.0, 101);
  return v;
}

// ---------------------------------------------------------------------------
// PerImageEval

std::optional<std::size_t> PerImageEval::byte_size(std::size_t t, std::size_t d, std::size_t g) {
  std::size_t td = 0, td2 = 0, sc = 0, total = 0;
  if (__builtin_mul_overflow(t, d, &td)) return std::nullopt;
  if (__builtin_mul_overflow(td, std::size_t{2}, &td2)) return std::nullopt;
  if (__builtin_mul_overflow(d, sizeof(double), &sc)) return std::nullopt;
  if (__builtin_add_overflow(sc, g, &total)) return std::nullopt;
  if (__builtin_add_overflow(total, td2, &total)) return std::nullopt;
  return total;
}

PerImageEval::PerImageEval(std::size_t t, std::size_t d, std::size_t g) : t_(t), d_(d), g_(g) {
  auto n = byte_size(t, d, g);
  if (!n) throw std::length_error("PerImageEval: cell size overflows");
  bytes_ = *n;
  if (bytes_ > 0) {
    buf_.reset(new std::byte[bytes_]);
    std::memset(buf_.get(), 0, bytes_);
  }
}

PerImageEval::PerImageEval(const PerImageEval& o) : t_(o.t_), d_(o.d_), g_(o.g_), bytes_(o.bytes_) {
  if (bytes_ > 0) {
    buf_.reset(new std::byte[bytes_]);
    std::memcpy(buf_.get(), o.buf_.get(), bytes_);
  }
}

PerImageEval& PerImageEval::operator=(const PerImageEval& o) {
  if (this != &o) {
    PerImageEval tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

bool operator==(const PerImageEval& a, const PerImageEval& b) {
  return a.t_ == b.t_ && a.d_ == b.d_ && a.g_ == b.g_ &&
         (a.bytes_ == 0 || std::memcmp(a.buf_.get(), b.buf_.get(), a.bytes_) == 0);
}

bool operator==(const CellMeta& a, const CellMeta& b) {
  return a.dt_ids == b.dt_ids && a.gt_ids == b.gt_ids && a.dt_matches == b.dt_matches &&
         a.gt_matches == b.gt_matches && a.image_id == b.image_id && a.category_id == b.category_id &&
         std::memcmp(&a.area_lo, &b.area_lo, sizeof(double)) == 0 &&
         std::memcmp(&a.area_hi, &b.area_hi, sizeof(double)) == 0 && a.max_det == b.max_det;
}

// ---------------------------------------------------------------------------
// EvalGrid

std::optional<std::size_t> grid_slot_count(std::size_t k, std::size_t a, std::size_t i) {
  std::size_t ka = 0, kai = 0;
  if (__builtin_mul_overflow(k, a, &ka)) return std::nullopt;
  if (__builtin_mul_overflow(ka, i, &kai)) return std::nullopt;
  return kai;
}

std::optional<std::size_t> EvalGrid::find_pair(std::size_t k, std::size_t i) const {
  if (k >= k_ || i >= i_) return std::nullopt;
  auto first = pair_images_.begin() + static_cast<std::ptrdiff_t>(cat_offsets_[k]);
  auto last = pair_images_.begin() + static_cast<std::ptrdiff_t>(cat_offsets_[k + 1]);
  auto it = std::lower_bound(first, last, static_cast<std::uint32_t>(i));
  if (it == last || *it != i) return std::nullopt;
  return static_cast<std::size_t>(it - pair_images_.begin());
}

std::size_t EvalGrid::pair_category(std::size_t p) const {
  auto it = std::upper_bound(cat_offsets_.begin(), cat_offsets_.end(), p);
  return static_cast<std::size_t>(it - cat_offsets_.begin()) - 1;
}

const PerImageEval* EvalGrid::cell(std::size_t k, std::size_t a, std::size_t i) const {
  if (a >= a_) return nullptr;
  auto p = find_pair(k, i);
  return p ? &cells_[*p * a_ + a] : nullptr;
}

const PerImageEval* EvalGrid::eval_img(std::size_t slot) const {
  std::size_t ai = a_ * i_;
  if (ai == 0 || slot >= k_ * ai) return nullptr;
  std::size_t k = slot / ai, rem = slot % ai;
  return cell(k, rem / i_, rem % i_);
}

const CellMeta* EvalGrid::meta(std::size_t k, std::size_t a, std::size_t i) const {
  if (!meta_retained_ || a >= a_) return nullptr;
  auto p = find_pair(k, i);
  return p ? &metas_[*p * a_ + a] : nullptr;
}

const CellMeta* EvalGrid::meta(std::size_t slot) const {
  std::size_t ai = a_ * i_;
  if (ai == 0 || slot >= k_ * ai) return nullptr;
  std::size_t k = slot / ai, rem = slot % ai;
  return meta(k, rem / i_, rem % i_);
}

const OwnedMatrix<double>* EvalGrid::retained_iou(std::size_t k, std::size_t i) const {
  if (!ious_) return nullptr;
  auto p = find_pair(k, i);
  return p ? &(*ious_)[*p] : nullptr;
}

bool operator==(const EvalGrid& a, const EvalGrid& b) {
  return a.k_ == b.k_ && a.a_ == b.a_ && a.i_ == b.i_ && a.meta_retained_ == b.meta_retained_ &&
         a.cat_offsets_ == b.cat_offsets_ && a.pair_images_ == b.pair_images_ && a.cells_ == b.cells_ &&
         a.metas_ == b.metas_ && a.ious_ == b.ious_;
}

// ---------------------------------------------------------------------------
// EvalGridBuilder

EvalGridBuilder::EvalGridBuilder(std::size_t k, std::size_t a, std::size_t i, bool meta_retained,
                                 bool retain_iou) {
  if (!grid_slot_count(k, a, i)) throw std::length_error("EvalGrid: K*A*I overflows");
  g_.k_ = k;
  g_.a_ = a;
  g_.i_ = i;
  g_.meta_retained_ = meta_retained;
  g_.cat_offsets_.assign(k + 1, 0);
  if (retain_iou) g_.ious_.emplace();
}

void EvalGridBuilder::reserve_pairs(std::size_t n) {
  g_.pair_images_.reserve(n);
  std::size_t cells = 0;
  if (!__builtin_mul_overflow(n, g_.a_, &cells)) {
    g_.cells_.reserve(cells);
    if (g_.meta_retained_) g_.metas_.reserve(cells);
  }
  if (g_.ious_) g_.ious_->reserve(n);
}

void EvalGridBuilder::close_pair() {
  if (!open_) return;
  if (cells_in_pair_ != g_.a_) throw std::logic_error("EvalGridBuilder: pair has the wrong number of cells");
  if (g_.ious_ && !iou_set_) throw std::logic_error("EvalGridBuilder: pair lacks its retained matrix");
  open_ = false;
}

std::size_t EvalGridBuilder::begin_pair(std::size_t k, std::size_t i) {
  close_pair();
  if (k >= g_.k_ || i >= g_.i_) throw std::logic_error("EvalGridBuilder: pair outside the grid");
  if (k < cur_k_) throw std::logic_error("EvalGridBuilder: pairs out of category order");
  // Close the offsets of every category before k.
  std::size_t n = g_.pair_images_.size();
  for (std::size_t c = cur_k_; c < k; ++c) g_.cat_offsets_[c + 1] = n;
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
  g_.cells_.push_back(std::move(cell));
  ++cells_in_pair_;
}

void EvalGridBuilder::push_cell(PerImageEval&& cell, CellMeta&& meta) {
  if (!open_ || cells_in_pair_ >= g_.a_ || !g_.meta_retained_)
    throw std::logic_error("EvalGridBuilder: unexpected cell");
  g_.cells_.push_back(std::move(cell));
  g_.metas_.push_back(std::move(meta));
  ++cells_in_pair_;
}

void EvalGridBuilder::set_retained_iou(OwnedMatrix<double>&& m) {
  if (!open_ || !g_.ious_ || iou_set_) throw std::logic_error("EvalGridBuilder: unexpected retained matrix");
  g_.ious_->push_back(std::move(m));
  iou_set_ = true;
}

void EvalGridBuilder::presize(std::vector<std::size_t> cat_offsets, std::vector<std::uint32_t> pair_images) {
  if (open_ || !g_.pair_images_.empty() || cat_offsets.size() != g_.k_ + 1 || cat_offsets.front() != 0 ||
      cat_offsets.back() != pair_images.size())
    throw std::logic_error("EvalGridBuilder: bad presized layout");
  for (std::size_t k = 0; k < g_.k_; ++k) {
    if (cat_offsets[k] > cat_offsets[k + 1]) throw std::logic_error("EvalGridBuilder: offsets out of order");
    for (std::size_t p = cat_offsets[k]; p < cat_offsets[k + 1]; ++p) {
      if (pair_images[p] >= g_.i_ || (p > cat_offsets[k] && pair_images[p - 1] >= pair_images[p]))
        throw std::logic_error("EvalGridBuilder: images out of order within a category");
    }
  }
  std::size_t n_cells = 0;
  if (__builtin_mul_overflow(pair_images.size(), g_.a_, &n_cells)) throw std::length_error("EvalGrid: too many cells");
  g_.cat_offsets_ = std::move(cat_offsets);
  g_.pair_images_ = std::move(pair_images);
  g_.cells_.resize(n_cells);
  if (g_.meta_retained_) g_.metas_.resize(n_cells);
  if (g_.ious_) g_.ious_->resize(g_.pair_images_.size());
  cur_k_ = g_.k_;
}

void EvalGridBuilder::place_cell(std::size_t pair, std::size_t a, PerImageEval&& cell) {
  if (pair >= g_.pair_images_.size() || a >= g_.a_) throw std::logic_error("EvalGridBuilder: cell outside the grid");
  g_.cells_[pair * g_.a_ + a] = std::move(cell);
}

void EvalGridBuilder::place_meta(std::size_t pair, std::size_t a, CellMeta&& meta) {
  if (!g_.meta_retained_ || pair >= g_.pair_images_.size() || a >= g_.a_)
    throw std::logic_error("EvalGridBuilder: metadata outside the grid");
  g_.metas_[pair * g_.a_ + a] = std::move(meta);
}

void EvalGridBuilder::place_retained_iou(std::size_t pair, OwnedMatrix<double>&& m) {
  if (!g_.ious_ || pair >= g_.pair_images_.size()) throw std::logic_error("EvalGridBuilder: matrix outside the grid");
  (*g_.ious_)[pair] = std::move(m);
}

EvalGrid EvalGridBuilder::finish_presized() && { return std::move(g_); }

EvalGrid EvalGridBuilder::finish() && {
  close_pair();
  std::size_t n = g_.pair_images_.size();
  for (std::size_t c = cur_k_; c < g_.k_; ++c) g_.cat_offsets_[c + 1] = n;
  return std::move(g_);
}

}  // namespace tolmark
