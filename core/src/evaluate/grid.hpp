// The result record of one instance evaluation: one optional cell per
// (category, area range, image), addressed by the slot k·A·I + a·I + i.
//
// Only evaluated cells are stored. A dense K·A·I slot array would cost
// 760 MB for LVIS v1 val before a single cell is filled, so the grid keeps
// the evaluated (category, image) pairs category-major (images ascending
// within a category) with per-category offsets, and resolves a slot by a
// binary search inside its category. Memory is proportional to the occupied
// cells plus O(K + I).
//
// Terms: docs/glossary.md
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/base/checked.hpp"
#include "core/src/base/no_init.hpp"
#include "core/src/base/owned_matrix.hpp"

namespace tolmark {

class ThreadPool;

// Bump storage for the cells of one evaluation. Cells are carved from a few
// large chunks, so a grid of a million cells costs a few hundred allocations
// instead of a million, and dropping it frees them at once. Storage handed
// out stays valid as long as the arena, or the arena that adopted its
// chunks, lives.
class CellArena {
 public:
  CellArena() = default;
  CellArena(CellArena&&) noexcept = default;
  CellArena& operator=(CellArena&&) noexcept = default;
  CellArena(const CellArena&) = delete;
  CellArena& operator=(const CellArena&) = delete;

  // `bytes` of uninitialised storage, aligned for double.
  std::byte* allocate(std::size_t bytes) {
    if (bytes <= left_ && bytes > 0) {
      // Keep every block aligned for the leading doubles.
      const std::size_t need = std::min(left_, (bytes + 7) & ~std::size_t{7});
      std::byte* out = next_;
      next_ += need;
      left_ -= need;
      return out;
    }
    return allocate_slow(bytes);
  }
  // Takes over every chunk of `other`, which is left empty.
  void adopt(CellArena&& other);
  // Bytes held in chunks.
  std::size_t capacity_bytes() const { return capacity_; }

 private:
  std::byte* allocate_slow(std::size_t bytes);
  // A chunk's storage: from the heap, or, from kBlockMinBytes on, a mapped
  // block of that many bytes (`mapped`), given back to the block cache.
  struct ChunkRelease {
    std::size_t mapped = 0;
    void operator()(std::byte* p) const noexcept;
  };
  using Chunk = std::unique_ptr<std::byte[], ChunkRelease>;
  static Chunk new_chunk(std::size_t bytes);
  static constexpr std::size_t kFirstChunk = 4096;
  // The chunks double on the heap up to kLastHeapChunk, then are 2 MiB
  // blocks from the block cache: from 256 KiB heap chunks the 80 MB of cells
  // and lists of a bbox call on 8 threads cost one `mprotect` each, and
  // doubling on the heap up to 1 MiB still grows glibc's per-thread heaps by
  // 2 MB for each of the call's 16 arenas.
  static constexpr std::size_t kLastHeapChunk = std::size_t{128} << 10;
  static constexpr std::size_t kMaxChunk = std::size_t{2} << 20;
  // A pool worker's chunks past the heap ones: its pages are faulted in only
  // as they are written, so a longer chunk costs address space, not memory,
  // and spares mappings, each of which holds the address space against the
  // other workers' faults.
  static constexpr std::size_t kWorkerChunk = std::size_t{8} << 20;
  std::vector<Chunk> chunks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_chunk_ = kFirstChunk;
  std::size_t capacity_ = 0;
};

// The standard allocator's behaviour over a CellArena, or over the heap when
// built without one. A worker's per-image lists (the pairs' categories and
// cells) come from its own arena: from the heap they grow glibc's
// per-thread heaps a page at a time, about 4,800 `mprotect` calls a bbox call
// on 8 threads, each holding the address space against the other workers'
// page faults. Arena storage is released with the arena, never one list at a
// time, and a list must not grow once its arena has been handed on (its
// arena pointer is only compared then). Copies live on the heap.
template <class T>
class CellArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  CellArenaAllocator() noexcept = default;
  explicit CellArenaAllocator(CellArena* arena) noexcept : arena_(arena) {}
  template <class U>
  CellArenaAllocator(const CellArenaAllocator<U>& o) noexcept : arena_(o.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    static_assert(alignof(T) <= 8, "the arena aligns its blocks for double");
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return reinterpret_cast<T*>(arena_->allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
  }
  // A copy of a list owns its storage: it may outlive the arena.
  CellArenaAllocator select_on_container_copy_construction() const noexcept { return {}; }

  CellArena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const CellArenaAllocator<U>& o) const noexcept {
    return arena_ == o.arena();
  }

 private:
  CellArena* arena_ = nullptr;
};

template <class T>
using ArenaList = std::vector<T, CellArenaAllocator<T>>;

// One evaluated cell for one area range (T thresholds, D detections in
// descending score order, G ground truths in match order). All four arrays
// live in one block: a grid holds millions of these. The block is the cell's
// own, or lies in a CellArena that outlives the cell (the cells of a grid);
// a copy always owns its block.
class PerImageEval {
 public:
  PerImageEval() = default;
  // Zero-filled cell of the given shape. Throws std::length_error when the
  // byte size overflows (callers check shapes first).
  PerImageEval(std::size_t n_thresholds, std::size_t n_dets, std::size_t n_gts);
  // A cell of the given shape in `arena`, its values unspecified: the caller
  // writes every one of them. Throws like the owning form.
  PerImageEval(std::size_t n_thresholds, std::size_t n_dets, std::size_t n_gts, CellArena& arena);
  ~PerImageEval() { release(); }
  PerImageEval(const PerImageEval& o);
  PerImageEval& operator=(const PerImageEval& o);
  PerImageEval(PerImageEval&& o) noexcept
      : buf_(o.buf_), t_(o.t_), d_(o.d_), g_(o.g_), owned_(o.owned_) {
    o.t_ = o.d_ = o.g_ = 0;
    o.buf_ = nullptr;
    o.owned_ = false;
  }
  PerImageEval& operator=(PerImageEval&& o) noexcept {
    if (this != &o) {
      release();
      t_ = o.t_;
      d_ = o.d_;
      g_ = o.g_;
      buf_ = o.buf_;
      owned_ = o.owned_;
      o.t_ = o.d_ = o.g_ = 0;
      o.buf_ = nullptr;
      o.owned_ = false;
    }
    return *this;
  }

  // Byte size of a cell of this shape, or nullopt when it overflows or a
  // count passes 2^32 - 1 (the counts are kept in 32 bits).
  static std::optional<std::size_t> byte_size(std::size_t t, std::size_t d, std::size_t g) {
    constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
    if (t > kMaxCount || d > kMaxCount || g > kMaxCount) return std::nullopt;
    const auto td2 = checked_product<std::size_t>(std::array<std::size_t, 3>{t, d, 2});
    const auto sc = checked_mul(d, sizeof(double));
    if (!td2 || !sc) return std::nullopt;
    const auto scores_and_flags = checked_add(*sc, g);
    if (!scores_and_flags) return std::nullopt;
    return checked_add(*scores_and_flags, *td2);
  }

  std::size_t n_thresholds() const { return t_; }
  std::size_t n_dets() const { return d_; }
  std::size_t n_gts() const { return g_; }
  // Bytes of the cell's values (in its own block or in its arena).
  std::size_t heap_bytes() const { return std::size_t{d_} * sizeof(double) + g_ + 2 * td(); }

  // f64 × D, descending.
  std::span<double> dt_scores() { return {scores_ptr(), d_}; }
  std::span<const double> dt_scores() const { return {scores_ptr(), d_}; }
  // 0/1 × G, in match order (ground truths that are not ignored first).
  std::span<std::uint8_t> gt_ignore() { return {flags_ptr(), g_}; }
  std::span<const std::uint8_t> gt_ignore() const { return {flags_ptr(), g_}; }
  // 0/1, T × D row-major: row t is threshold t.
  std::span<std::uint8_t> dt_matched() { return {flags_ptr() + g_, td()}; }
  std::span<const std::uint8_t> dt_matched() const { return {flags_ptr() + g_, td()}; }
  std::span<std::uint8_t> dt_ignore() { return {flags_ptr() + g_ + td(), td()}; }
  std::span<const std::uint8_t> dt_ignore() const { return {flags_ptr() + g_ + td(), td()}; }
  std::span<std::uint8_t> dt_matched_row(std::size_t t) { return dt_matched().subspan(t * d_, d_); }
  std::span<const std::uint8_t> dt_matched_row(std::size_t t) const {
    return dt_matched().subspan(t * d_, d_);
  }
  std::span<std::uint8_t> dt_ignore_row(std::size_t t) { return dt_ignore().subspan(t * d_, d_); }
  std::span<const std::uint8_t> dt_ignore_row(std::size_t t) const {
    return dt_ignore().subspan(t * d_, d_);
  }
  bool is_matched(std::size_t t, std::size_t p) const { return dt_matched()[t * d_ + p] != 0; }
  bool is_ignored(std::size_t t, std::size_t p) const { return dt_ignore()[t * d_ + p] != 0; }

  // Same shape and bitwise the same values.
  friend bool operator==(const PerImageEval& a, const PerImageEval& b);

 private:
  void release() noexcept {
    if (owned_) delete[] buf_;
    buf_ = nullptr;
    owned_ = false;
  }
  // Counts checked by byte_size.
  void set_shape(std::size_t t, std::size_t d, std::size_t g) {
    t_ = static_cast<std::uint32_t>(t);
    d_ = static_cast<std::uint32_t>(d);
    g_ = static_cast<std::uint32_t>(g);
  }
  std::size_t td() const { return std::size_t{t_} * d_; }
  double* scores_ptr() const { return reinterpret_cast<double*>(buf_); }
  std::uint8_t* flags_ptr() const { return reinterpret_cast<std::uint8_t*>(buf_) + std::size_t{d_} * sizeof(double); }
  // 24 bytes where size_t counts make 40: a grid holds about a million of
  // these (500,000 detections: 1.08 million), first touched as they are
  // placed and read pair by pair by the accumulation.
  std::byte* buf_ = nullptr;
  std::uint32_t t_ = 0;
  std::uint32_t d_ = 0;
  std::uint32_t g_ = 0;
  bool owned_ = false;
};
static_assert(sizeof(void*) != 8 || sizeof(PerImageEval) == 24, "a grid holds millions of cells");

// Identity data of one cell and area range, kept when the evaluation retains
// metadata. Ids use 0 for "no match", as the reference evaluator does.
struct CellMeta {
  std::vector<std::int64_t> dt_ids;        // D, detection order
  std::vector<std::int64_t> gt_ids;        // G, match order
  OwnedMatrix<std::int64_t> dt_matches;    // T × D
  OwnedMatrix<std::int64_t> gt_matches;    // T × G
  std::int64_t image_id = 0;
  std::int64_t category_id = -1;           // -1 without categories
  double area_lo = 0.0;
  double area_hi = 0.0;
  std::uint64_t max_det = 0;

  friend bool operator==(const CellMeta& a, const CellMeta& b);
};

// The evaluated pairs of one image, ascending by category position, stored
// flat so that an image costs a few allocations, not a few per pair. A grid
// keeps these blocks as they are and points its pairs into them.
struct ImageCells {
  ImageCells() = default;
  ImageCells(ImageCells&&) noexcept = default;
  ImageCells& operator=(ImageCells&&) noexcept = default;
  ImageCells(const ImageCells&) = default;
  // Copy assignment would fill the target's lists from the target's arena,
  // which may be gone by then.
  ImageCells& operator=(const ImageCells&) = delete;
  // Empty lists whose storage comes from `lists` (the heap when null).
  explicit ImageCells(CellArena* lists)
      : categories(CellArenaAllocator<std::uint32_t>(lists)), cells(CellArenaAllocator<PerImageEval>(lists)) {}

  ArenaList<std::uint32_t> categories;         // one per evaluated pair
  ArenaList<PerImageEval> cells;               // A per pair
  std::vector<CellMeta> metas;                 // A per pair when metadata is retained
  std::vector<OwnedMatrix<double>> ious;       // one per pair when IoUs are retained

  void add_iou(OwnedMatrix<double>&& m) { ious.push_back(std::move(m)); }
  std::size_t n_pairs() const { return categories.size(); }
};

// K·A·I, or nullopt when the product overflows.
std::optional<std::size_t> grid_slot_count(std::size_t n_categories, std::size_t n_area_ranges,
                                           std::size_t n_images);

class EvalGridBuilder;

class EvalGrid {
 public:
  EvalGrid() = default;
  EvalGrid(EvalGrid&&) noexcept = default;
  // The blocks go before the arenas that may hold their lists.
  EvalGrid& operator=(EvalGrid&& o) noexcept {
    if (this != &o) {
      std::destroy_at(this);
      std::construct_at(this, std::move(o));
    }
    return *this;
  }
  ~EvalGrid() { blocks_.clear(); }
  // A copy owns copies of the cells; the arena stays with the original.
  EvalGrid(const EvalGrid& o);
  EvalGrid& operator=(const EvalGrid& o);

  std::size_t n_categories() const { return k_; }
  std::size_t n_area_ranges() const { return a_; }
  std::size_t n_images() const { return i_; }
  // K·A·I: the length of the slot axis.
  std::size_t n_slots() const { return k_ * a_ * i_; }
  bool meta_retained() const { return meta_retained_; }
  bool has_retained_ious() const { return retain_iou_; }

  // ---- Slot view (k·A·I + a·I + i). Null means "not evaluated".
  const PerImageEval* eval_img(std::size_t slot) const;
  const PerImageEval* cell(std::size_t k, std::size_t a, std::size_t i) const;
  // Null when metadata was not retained or the slot is empty.
  const CellMeta* meta(std::size_t slot) const;
  const CellMeta* meta(std::size_t k, std::size_t a, std::size_t i) const;
  // The similarity matrix of pair (k, i) (G × D, ground truths in dataset
  // order, detections in score order); null when IoUs were not retained or
  // the pair was not evaluated.
  const OwnedMatrix<double>* retained_iou(std::size_t k, std::size_t i) const;

  // ---- Pair view: the evaluated (category, image) pairs, category-major,
  // images ascending within a category. Pair p holds A cells.
  std::size_t n_pairs() const { return pair_images_.size(); }
  std::size_t pair_begin(std::size_t k) const { return cat_offsets_[k]; }
  std::size_t pair_end(std::size_t k) const { return cat_offsets_[k + 1]; }
  // Image positions evaluated for category k, ascending.
  std::span<const std::uint32_t> category_images(std::size_t k) const {
    return std::span<const std::uint32_t>(pair_images_).subspan(cat_offsets_[k], cat_offsets_[k + 1] - cat_offsets_[k]);
  }
  std::uint32_t pair_image(std::size_t p) const { return pair_images_[p]; }
  std::size_t pair_category(std::size_t p) const;
  const PerImageEval& pair_cell(std::size_t p, std::size_t a) const { return pair_cells_[p][a]; }
  const CellMeta* pair_meta(std::size_t p, std::size_t a) const {
    return meta_retained_ ? &pair_metas_[p][a] : nullptr;
  }
  const OwnedMatrix<double>* pair_iou(std::size_t p) const { return retain_iou_ ? pair_ious_[p] : nullptr; }
  // The pair index of (k, i), or nullopt when the pair was not evaluated.
  std::optional<std::size_t> find_pair(std::size_t k, std::size_t i) const;
  // Moves out the metadata of pair p and area range a (nullopt when metadata
  // was not retained) or the matrix of pair p (nullopt without retained
  // IoUs), leaving an empty record in its place: for a caller that keeps
  // some pairs and drops the grid.
  std::optional<CellMeta> take_pair_meta(std::size_t p, std::size_t a);
  std::optional<OwnedMatrix<double>> take_pair_iou(std::size_t p);
  // Moves out cell a of pair p, leaving an empty cell. Its values do not
  // move: a cell held in the grid's arena stays valid only while that arena
  // lives, so a caller keeping such cells takes the arena too.
  PerImageEval take_pair_cell(std::size_t p, std::size_t a);
  // Moves out the arena that holds the arena-held cells, leaving it empty.
  CellArena take_storage();

  // Visits every filled slot of category k and area range a in image order:
  // fn(image position, const PerImageEval&).
  template <class F>
  void for_each_cell(std::size_t k, std::size_t a, F&& fn) const {
    for (std::size_t p = cat_offsets_[k]; p < cat_offsets_[k + 1]; ++p) fn(std::size_t{pair_images_[p]}, pair_cells_[p][a]);
  }

  // Visits every pair in the order the grid holds its records (image by
  // image for a grid evaluated image by image, category by category for
  // one built pair by pair); within a category the images ascend.
  // fn(category position, image position, the pair's A cells, its A
  // metadata records (null when not retained), its matrix (null when not
  // retained)). A walk over 300,000 pairs in this order reads each
  // structure once, in address order, where the category-major pair view
  // takes a miss per pointer.
  // The records of the pair a few ahead are requested as each is visited.
  template <class F>
  void for_each_stored_pair(F&& fn) const {
    constexpr std::size_t kAhead = 4;
    if (pair_ordered_) {
      const std::size_t n = n_pairs();
      for (std::size_t k = 0; k < k_; ++k) {
        for (std::size_t p = cat_offsets_[k]; p < cat_offsets_[k + 1]; ++p) {
          if (p + kAhead < n) prefetch_records(pair_cells_[p + kAhead], meta_retained_ ? pair_metas_[p + kAhead] : nullptr,
                                               retain_iou_ ? pair_ious_[p + kAhead] : nullptr);
          fn(k, std::size_t{pair_images_[p]}, pair_cells_[p], meta_retained_ ? pair_metas_[p] : nullptr, pair_iou(p));
        }
      }
      return;
    }
    for (std::size_t j = 0; j < blocks_.size(); ++j) {
      const ImageCells& b = blocks_[j];
      const std::size_t image = block_images_[j], np = b.n_pairs();
      if (j + 1 < blocks_.size()) {
        const ImageCells& next = blocks_[j + 1];
        __builtin_prefetch(next.categories.data());
        prefetch_records(next.cells.data(), meta_retained_ ? next.metas.data() : nullptr,
                         retain_iou_ ? next.ious.data() : nullptr);
      }
      for (std::size_t r = 0; r < np; ++r) {
        if (r + kAhead < np)
          prefetch_records(b.cells.data() + (r + kAhead) * a_, meta_retained_ ? b.metas.data() + (r + kAhead) * a_ : nullptr,
                           retain_iou_ ? b.ious.data() + r + kAhead : nullptr);
        fn(std::size_t{b.categories[r]}, image, b.cells.data() + r * a_,
           meta_retained_ ? b.metas.data() + r * a_ : nullptr, retain_iou_ ? &b.ious[r] : nullptr);
      }
    }
  }

  // Same axes, flags and bitwise the same cells, metadata and matrices.
  friend bool operator==(const EvalGrid& a, const EvalGrid& b);

 private:
  friend class EvalGridBuilder;
  static void prefetch_records(const PerImageEval* cells, const CellMeta* metas, const OwnedMatrix<double>* iou) {
    __builtin_prefetch(cells);
    // A metadata record spans three cache lines; its ids and matches
    // headers lie in the first two.
    if (metas != nullptr) {
      __builtin_prefetch(metas);
      __builtin_prefetch(reinterpret_cast<const char*>(metas) + 64);
    }
    if (iou != nullptr) __builtin_prefetch(iou);
  }
  std::size_t k_ = 0, a_ = 0, i_ = 0;
  bool meta_retained_ = false;
  bool retain_iou_ = false;
  std::vector<std::size_t> cat_offsets_ = {0};  // K + 1
  NoInitVector<std::uint32_t> pair_images_;     // one per evaluated pair
  // The A cells (and metadata records) of pair p lie together, at
  // pair_cells_[p] (pair_metas_[p]), inside one of the blocks: the cells
  // arrive image by image from the workers that made them, and only these
  // pointers are put in category-major order.
  NoInitVector<const PerImageEval*> pair_cells_;
  NoInitVector<const CellMeta*> pair_metas_;    // when meta_retained_
  NoInitVector<const OwnedMatrix<double>*> pair_ious_;  // when retain_iou_
  // The records themselves, matrices included. Either one block holding
  // every pair in pair order (pair_ordered_), or blocks of one image each,
  // ascending by image, whose categories list the pairs' categories.
  std::vector<ImageCells> blocks_;
  NoInitVector<std::uint32_t> block_images_;    // one per block unless pair_ordered_
  bool pair_ordered_ = true;
  CellArena storage_;                           // values of the arena-held cells
  CellArena lists_;                             // the blocks' category and cell lists
};

// Builds a grid pair by pair. Pairs must come category-major with images
// ascending within a category (the order of the in-order driver); each
// pair receives exactly A cells (and A metadata records when metadata is
// retained) and, with retained IoUs, one matrix. Order violations are
// internal failures (std::logic_error).
class EvalGridBuilder {
 public:
  // The caller has checked that K·A·I does not overflow (grid_slot_count).
  EvalGridBuilder(std::size_t n_categories, std::size_t n_area_ranges, std::size_t n_images,
                  bool meta_retained, bool retain_iou);

  // Starts pair (k, i); returns its pair index.
  std::size_t begin_pair(std::size_t k, std::size_t i);
  void push_cell(PerImageEval&& cell);
  void push_cell(PerImageEval&& cell, CellMeta&& meta);
  void set_retained_iou(OwnedMatrix<double>&& m);
  // Takes over the arena that holds cells pushed or placed into the grid.
  void adopt_storage(CellArena&& arena);
  // Takes over the arena that holds the placed blocks' lists; it stays with
  // the grid (take_storage leaves it).
  void adopt_lists(CellArena&& arena);
  // Checks the last pair is complete and returns the grid.
  EvalGrid finish() &&;

  // Placement form, for builders that know how many pairs each category
  // holds (the scatter): `cat_offsets` (K + 1, from 0, non-decreasing) fixes
  // the pair ranges and `n_blocks` the number of blocks to come. Each block
  // (the results of one image) is then placed whole, with the pair index of
  // each of its pairs: A cells per pair (and A metadata records when metadata
  // is retained, one matrix per pair when IoUs are), from any thread as long
  // as no two threads place the same block or pair. The cells stay where the
  // block holds them. Not mixed with begin_pair.
  void presize(std::vector<std::size_t> cat_offsets, std::size_t n_blocks);
  void place_block(std::size_t block, std::span<const std::size_t> pairs, std::uint32_t image,
                   std::vector<PerImageEval>&& cells, std::vector<CellMeta>&& metas,
                   std::vector<OwnedMatrix<double>>&& ious);
  // Checks that every pair was placed, with images ascending within each
  // category, and returns the grid.
  EvalGrid finish_presized() &&;

  // Counting-sort form, for drivers that evaluate image by image: block j
  // holds the pairs of image position images[j] (ascending), the blocks form
  // runs of `run` consecutive blocks (the last may be shorter), and
  // run_counts[q·K + k] is the number of pairs of category k in run q. Pair
  // indices follow category-major, run order, so images ascend within a
  // category; each run is placed on `pool` (null: the calling thread), the
  // grid keeps the blocks themselves, and nothing is left to a serial pass.
  // A run whose pairs disagree with its counts, or a malformed block, is an
  // internal failure. Not mixed with the other forms.
  EvalGrid place_counted(ThreadPool* pool, std::vector<ImageCells>&& blocks, std::span<const std::uint32_t> images,
                         std::size_t run, std::span<const std::size_t> run_counts) &&;

 private:
  void close_pair();
  EvalGrid g_;
  ArenaList<PerImageEval> seq_cells_;    // begin_pair form: pair-major, A per pair
  std::vector<CellMeta> seq_metas_;
  std::vector<OwnedMatrix<double>> seq_ious_;
  std::size_t cur_k_ = 0;
  bool open_ = false;
  bool presized_ = false;
  std::vector<std::size_t> block_pairs_;  // placement form: pairs per placed block
  bool iou_set_ = false;
  std::size_t cells_in_pair_ = 0;
};

}  // namespace tolmark
