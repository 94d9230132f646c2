// Accumulation: evaluated grid cells -> precision, recall and score tensors.
//
// Reproduces the reference evaluator's accumulate step to the bit: the stable
// descending order of the concatenated scores, cumulative true/false positive
// counts, the precision envelope and the left-sided search of the recall
// thresholds. The parity mode plays a part only for an unsorted list of
// recall thresholds (`stop_at_first_unreached`).
//
// Terms: docs/glossary.md
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/src/accumulate/accumulate_cells.hpp"
#include "core/src/base/result.hpp"

namespace tolmark {

class ThreadPool;

// Borrowed parameters of one accumulation.
struct AccumulateParams {
  std::span<const double> iou_thresholds;     // T (only the count is read)
  std::span<const double> recall_thresholds;  // R, in the order given
  std::span<const std::size_t> max_dets;      // M, the ladder of per-image caps
  std::size_t n_categories = 0;               // K
  std::size_t n_area_ranges = 0;              // A
  std::size_t n_images = 0;                   // I
  // The reference evaluator's fill (strict parity): going through the
  // recall thresholds in the order given, the first one a curve never
  // reaches leaves it and every later one at 0, even where a later one is
  // reached (only an unsorted list tells). Otherwise each threshold is
  // looked up on its own.
  bool stop_at_first_unreached = false;
  // False leaves the scores tensor empty (no shape, no values): for callers
  // that read only precision and recall, as a summary does, which then
  // spares a tensor as large as precision.
  bool with_scores = true;
};

// The elements of a tensor: resize() without a value leaves new elements
// unset; assign() and resize(n, v) set them. Big tensors come from the
// block cache: the 7.8 MB precision and score tensors of a COCO-sized
// accumulation reuse blocks released earlier in the call or by an earlier
// call, instead of fresh pages that the category tasks, each writing a
// slice a row apart through the whole tensor, fault in on all workers at
// once (8-thread bbox, medians of 16 and 12: 154.6 to
// 137.7 ms and 146.3 to 139.9 ms; 6,000 faults fewer).
using F64Buffer = BlockNoInitVector<double>;

// A dense row-major f64 tensor.
struct F64Tensor {
  std::vector<std::size_t> shape;
  F64Buffer data;
};

// precision and scores are [T, R, K, A, M], recall [T, K, A, M]; -1.0 marks
// entries without data.
struct Accumulated {
  F64Tensor precision;
  F64Tensor recall;
  F64Tensor scores;
};

// The error of a slot count that is not K·A·I: "eval_imgs len N !=
// n_categories(K) * n_area_ranges(A) * n_images(I) = P", the product exact.
EvalError slot_count_mismatch(std::size_t n_slots, std::size_t n_categories, std::size_t n_area_ranges,
                              std::size_t n_images);

// The shape checks of an accumulation.
Status<EvalError> validate_eval_imgs(const CellSource& cells, std::size_t n_iou,
                                     std::size_t n_categories, std::size_t n_area_ranges,
                                     std::size_t n_images);

// Spreads the categories over `pool` (null: the calling thread), and within
// a large category its area ranges and ladder positions. The result does not
// depend on the pool or its size.
Result<Accumulated, EvalError> accumulate(const CellSource& cells, const AccumulateParams& params,
                                          ThreadPool* pool = nullptr);

// The same over the cells of an evaluation grid (K, A and I of `params` must
// be the grid's).
Result<Accumulated, EvalError> accumulate(const EvalGrid& grid, const AccumulateParams& params,
                                          ThreadPool* pool = nullptr);

// Accumulates the grid's cells and, for each image subset, the cells of the
// subset's images alone (positions on the grid's image axis; duplicates and
// positions past the axis are ignored), on the calling thread. Each
// (category, area range) is read from the grid and sorted once; its
// entries are then handed to the subsets that hold their images, so a
// subset costs what its own detections do. `consume(kWholeGrid, acc)` gets
// the whole grid's tensors (all three), then `consume(j, acc)` those of
// subset j in order (precision and recall; scores left empty). The tensors
// are reused once `consume` returns; its first error ends the call. Each
// result equals `accumulate` over the same cells, bit for bit.
inline constexpr std::size_t kWholeGrid = static_cast<std::size_t>(-1);
Status<EvalError> accumulate_image_subsets(
    const EvalGrid& grid, const AccumulateParams& params, std::span<const std::vector<std::uint64_t>> subsets,
    const std::function<Status<EvalError>(std::size_t, const Accumulated&)>& consume);

// The sorted preparation of every (category, area range) of one
// accumulation, kept to accumulate lists that share most of its cells.
struct PreparedCells;
struct PreparedCellsDeleter {
  void operator()(PreparedCells* p) const;
};
using KeptPreparation = std::unique_ptr<PreparedCells, PreparedCellsDeleter>;

// `accumulate`, keeping its preparation in `kept` (reset on failure). The
// preparation points into the cells' storage.
Result<Accumulated, EvalError> accumulate_keeping(const CellSource& cells, const AccumulateParams& params,
                                                  KeptPreparation& kept, ThreadPool* pool = nullptr);

// `accumulate` of a list that shares cells with a kept one: a cell that is
// the very storage of a kept cell of its (category, area range) brings its
// detections in their kept order, so only the other cells' detections are
// sorted and merged in. Bit for bit what `accumulate` gives. The kept
// cells' storage must be alive and unchanged.
Result<Accumulated, EvalError> accumulate_reusing(const PreparedCells& kept, const CellSource& cells,
                                                  const AccumulateParams& params, ThreadPool* pool = nullptr);

// One cell of a list that patches a kept one: kept cell `kept` of its
// (category, area range) (its index among that preparation's cells, which
// are in image order) with the detections whose ranks `drop` flags left out
// (null: none), or, when `kept` is kNewCell, the new cell `*view` (kept
// alive by the source). Small, as a list names every cell of a category.
struct PatchedCell {
  static constexpr std::uint32_t kNewCell = 0xFFFFFFFFu;
  std::uint32_t kept = kNewCell;
  const std::uint8_t* drop = nullptr;  // one flag per rank of the kept cell
  const CellView* view = nullptr;
};

// The cells of a patched list, per (category, area range) in image order.
class PatchedCellSource {
 public:
  virtual ~PatchedCellSource() = default;
  virtual void gather(std::size_t k, std::size_t a, std::vector<PatchedCell>& out) const = 0;
};

// `accumulate` of a list made from a kept one by leaving out cells and
// detections of cells and adding new cells, for the categories that
// `categories` flags (the others' entries are -1.0; an empty span flags
// all). The carried detections keep their kept order and only the new
// cells' are sorted and merged in, so a fix that touches most cells of a
// category costs a walk of its kept order rather than a fresh preparation
// (on the 1,000-image generated set about 1 ms against 7). Leaving a
// detection out must change nothing else of its cell (no other detection's
// flags, none from beyond the cap coming in): the caller sees to it. Bit for
// bit what `accumulate` of the patched cells gives. `params` must be those
// the preparation was kept with, and the kept cells' storage alive and
// unchanged. NaN scores are refused (InvalidConfig).
Result<Accumulated, EvalError> accumulate_patched(const PreparedCells& kept, const PatchedCellSource& cells,
                                                  std::span<const std::uint8_t> categories,
                                                  const AccumulateParams& params, ThreadPool* pool = nullptr);

// Mutable views of one category's slices of the three tensors: element
// (t, r, a, m) of precision/scores lives at
// base + (t * R + r) * rk_stride + a * M + m, recall (t, a, m) at
// base + t * tk_stride + a * M + m.
struct CategoryViews {
  double* precision;
  double* scores;
  double* recall;
  std::size_t rk_stride;  // K * A * M
  std::size_t tk_stride;  // K * A * M
};

// The scratch of one accumulation: buffers its tasks borrow and give back,
// and the first validation failure; opaque to callers.
struct AccumulateScratch;
struct AccumulateScratchDeleter {
  void operator()(AccumulateScratch* s) const;
};

// The per-category kernel. Writes nothing outside `views`. The cells of
// category k are checked as they are read: a failure is recorded in
// `scratch` (the lowest (category, area range) wins) and the category is
// left unfinished. Its area ranges and ladder positions are spread over
// `pool` when they hold enough work (null: this thread).
void accumulate_category(const CellSource& cells, const AccumulateParams& params, std::size_t k,
                         const CategoryViews& views, AccumulateScratch& scratch, ThreadPool* pool);

}  // namespace tolmark
