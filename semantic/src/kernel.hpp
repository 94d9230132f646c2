// Confusion counting: the n x n matrix of (ground truth, prediction) pixel
// counts that every semantic metric is derived from, and the kernels that
// fill it from label maps of 8-, 16- and 32-bit class ids.
//
// The rule, for each pixel pair (g, d): skipped when g is the ignore label,
// skipped when g >= n or d >= n, else counts[g * n + d] += 1. Pixel values
// never cause an error here; the pixels skipped for a value out of range are
// counted beside the matrix, so that the callers can refuse or report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "semantic/src/error.hpp"

namespace tolmark {

// 2^26 counters (512 MiB of u64, n_classes <= 8192): several matrices are
// alive at once in a parallel fold, and the partial body counts them in a u32.
inline constexpr std::uint64_t MAX_CONFUSION_COUNTERS = std::uint64_t{1} << 26;

// InvalidConfig unless 1 <= n_classes and n_classes^2 <= MAX_CONFUSION_COUNTERS.
Status<SemanticError> check_n_classes(std::uint32_t n_classes);

// Pixels the rule skipped for a value at or above n_classes, counted in the
// pass that counts the matrix: `prediction`, a prediction out of range under
// a ground-truth class; `ground_truth`, a ground truth out of range that is
// not the ignore label (whatever its prediction).
struct SkippedPixels {
  std::uint64_t prediction = 0;
  std::uint64_t ground_truth = 0;

  bool any() const { return prediction != 0 || ground_truth != 0; }
  friend bool operator==(const SkippedPixels&, const SkippedPixels&) = default;
};

struct ConfusionAccumulator {
  std::vector<std::uint64_t> counts;  // row-major, row = ground truth
  std::uint32_t n_classes = 0;
  SkippedPixels skipped;

  ConfusionAccumulator() = default;
  // Zeroed; `n_classes` must have passed check_n_classes.
  explicit ConfusionAccumulator(std::uint32_t n)
      : counts(std::size_t{n} * n, 0), n_classes(n) {}
  // Zeroed, after check_n_classes.
  static Result<ConfusionAccumulator, SemanticError> create(std::uint32_t n_classes);

  std::uint64_t at(std::uint32_t g, std::uint32_t d) const {
    return counts[std::size_t{g} * n_classes + d];
  }
  // Element-wise sum (the skipped pixels too); both have the same n_classes.
  void merge(const ConfusionAccumulator& other);
  // Takes back what merge(other) added.
  void subtract(const ConfusionAccumulator& other);

  friend bool operator==(const ConfusionAccumulator&, const ConfusionAccumulator&) = default;
};

// A borrowed flat label map of one pixel width.
using LabelView =
    std::variant<std::span<const std::uint8_t>, std::span<const std::uint16_t>,
                 std::span<const std::uint32_t>>;

// An owned label map: a width tag (the alternative) and flat row-major pixels.
struct SemanticLabelMap {
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::uint32_t>>
      pixels;

  // 8, 16 or 32.
  unsigned bits() const { return 8u << pixels.index(); }
  std::size_t size() const;
  LabelView view() const;
};

inline unsigned label_bits(const LabelView& v) { return 8u << v.index(); }
inline std::size_t label_size(const LabelView& v) {
  return std::visit([](auto s) { return s.size(); }, v);
}

// Which code the u8 counting, the pair copies and the narrowing run: the
// machine's best (AVX2 where the processor has it, chosen once) or the
// portable one (SSE2 or plain). Both give the same counts; tests run both on
// one machine.
enum class KernelChoice : std::uint8_t { Best, Portable };

// 8-bit maps a 64-bit word at a time; an ignore label of 256 or more ignores
// nothing here. Counts the positions below the shorter length.
void accumulate_confusion_u8(std::span<const std::uint8_t> gt, std::span<const std::uint8_t> dt,
                             std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc,
                             KernelChoice kernels = KernelChoice::Best);
// Below this many pixels the u8 kernel counts straight into the matrix;
// from it on through a table of narrow counters (set up, summed and cleared
// once a call).
std::size_t u8_table_min_pixels(std::uint32_t n_classes);
// The narrow counters are summed into the matrix every this many pixels,
// before any can wrap.
inline constexpr std::size_t U8_CHUNK_PIXELS = std::size_t{1} << 31;
// accumulate_confusion_u8 with the summing interval given (tests take it
// small to cross it).
void accumulate_confusion_u8_chunked(std::span<const std::uint8_t> gt, std::span<const std::uint8_t> dt,
                                     std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc,
                                     std::size_t chunk, KernelChoice kernels = KernelChoice::Best);
// Counts 8-bit pairs into narrow counters kept from call to call and added
// into `acc` by finish() (and before any counter can wrap): for callers that
// count many maps, or one map in pieces, into one matrix. add() counts the
// positions below `len`; `acc` must outlive the counter.
class U8Counter {
 public:
  U8Counter(ConfusionAccumulator& acc, std::optional<std::uint32_t> ignore_label,
            std::size_t chunk = U8_CHUNK_PIXELS, KernelChoice kernels = KernelChoice::Best);
  // From now on a predicted byte v counts as the class value_of[v] (a remap
  // of 8-bit predictions at no cost a pixel). Only for n_classes <= 256.
  void count_predictions_as(std::span<const std::uint32_t, 256> value_of);
  void add(const std::uint8_t* gt, const std::uint8_t* dt, std::size_t len);
  // add() of pairs copied by copy_byte_pairs, with the masks it wrote.
  void add_with_starts(const std::uint8_t* gt, const std::uint8_t* dt, const std::uint64_t* starts,
                       std::size_t len);
  // add() of pairs copied by copy_pairs_as_cells with this counter's code
  // (pair_cell_code of its class count and ignore label; no
  // count_predictions_as).
  void add_cells(const std::uint16_t* cells, const std::uint64_t* starts, std::size_t len);
  void finish();

 private:
  ConfusionAccumulator* acc_;
  std::vector<std::uint32_t> table_;
  std::uint32_t row_[256];
  std::uint32_t col_[256];
  std::uint32_t m_ = 0;
  std::size_t cells_ = 0, copies_ = 1, chunk_ = 1, pending_ = 0;
  KernelChoice kernels_ = KernelChoice::Best;
};

// Copies `n` pixel pairs and writes, for the counter's add_with_starts, where
// the pair changes: one 64-bit mask per 64 pixels from the second pixel on
// (byte_pair_start_words(n) of them).
void copy_byte_pairs(const std::uint8_t* gt, const std::uint8_t* dt, std::size_t n, std::uint8_t* gt_out,
                     std::uint8_t* dt_out, std::uint64_t* starts, KernelChoice kernels = KernelChoice::Best);
inline constexpr std::size_t byte_pair_start_words(std::size_t n) { return n == 0 ? 0 : (n - 1) / 64; }

// Pixel pairs as cells of the counter's table, row[g] + col[d] in 16 bits:
// for n_classes up to MAX_CELL_CLASSES ((n + 2) x (n + 1) cells: a row for
// the ground truths out of range and one for the ignored ones) and no remap
// of the predictions. The ignore label is compared with the value before it
// is clamped, so that it is told from the other values out of range.
inline constexpr std::uint32_t MAX_CELL_CLASSES = 254;
struct PairCellCode {
  std::uint32_t m;
  std::uint32_t ignore;
  bool has_ignore;
};
// The code of a U8Counter made with these, or none past MAX_CELL_CLASSES.
std::optional<PairCellCode> pair_cell_code(std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label);
// The cells of `n` pixel pairs of any two widths (values clamped, as the
// narrowing does), and where the cell changes as copy_byte_pairs writes it
// (byte_pair_start_words(n) masks).
template <class G, class D>
void copy_pairs_as_cells(const G* gt, const D* dt, std::size_t n, PairCellCode code, std::uint16_t* cells,
                         std::uint64_t* starts, KernelChoice kernels = KernelChoice::Best);

// The rule pixel by pixel, values taken as u32.
void accumulate_confusion_u16(std::span<const std::uint16_t> gt, std::span<const std::uint16_t> dt,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc);
void accumulate_confusion_u32(std::span<const std::uint32_t> gt, std::span<const std::uint32_t> dt,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc);

// Any two widths, values taken as u32; with n_classes <= MAX_NARROW_CLASSES
// both sides are narrowed a block at a time and counted as bytes.
void accumulate_confusion(const LabelView& gt, const LabelView& dt,
                          std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc,
                          KernelChoice kernels = KernelChoice::Best);

// Wide class ids narrowed to bytes count the same for n_classes up to this:
// min(v, 255) is at or above n exactly when v is, and equals the ignore
// label exactly when v does for an ignore label below 255 (narrowed_gt_exact).
inline constexpr std::uint32_t MAX_NARROW_CLASSES = 255;
// Whether ground truth of `bits` narrowed to bytes keeps the ignored pixels
// apart from those out of range (a label of 255 or more would meet every
// value past 254 narrowed to 255).
inline bool narrowed_gt_exact(unsigned bits, std::optional<std::uint32_t> ignore_label) {
  return bits == 8 || !ignore_label || *ignore_label < 255;
}

// The refusal of an image with predictions at or above n_classes under a
// ground-truth class: its first such value and how many pixels it has. An
// error path: the counting passes find that there is one (skipped pixels),
// this scan names it.
std::optional<SemanticError> prediction_out_of_range(std::int64_t image_id, const LabelView& gt,
                                                     const LabelView& dt,
                                                     std::optional<std::uint32_t> ignore_label,
                                                     std::uint32_t n_classes);
// out[i] = min(in[i], 255) for the `n` values from `in`.
void narrow_labels(const std::uint16_t* in, std::size_t n, std::uint8_t* out,
                   KernelChoice kernels = KernelChoice::Best);
void narrow_labels(const std::uint32_t* in, std::size_t n, std::uint8_t* out,
                   KernelChoice kernels = KernelChoice::Best);

// Zero-extended copy.
std::vector<std::uint32_t> widen_label_map(const LabelView& map);

// Sequences of one width for a fold.
template <class T>
struct PairItem {
  std::span<const T> gt;
  std::span<const T> dt;
};
template <class T>
struct BatchItem {
  std::int64_t image_id;
  std::span<const T> gt;
  std::span<const T> dt;
};
struct CollectItem {
  std::int64_t image_id;
  LabelView gt;
  LabelView dt;
};

// The folds below split their items over `pool` (null: the calling thread);
// each split counts into its own matrix and the matrices are summed at the
// joins, so the counts never depend on the worker count. `n_classes` must
// have passed check_n_classes.
ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint8_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes);
ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint16_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes);
ConfusionAccumulator confusion_pair_fold(ThreadPool* pool, std::span<const PairItem<std::uint32_t>> items,
                                         std::optional<std::uint32_t> ignore_label,
                                         std::uint32_t n_classes);

// The u32 pair fold, added into `acc`.
void count_confusion_parallel(ThreadPool* pool, std::span<const PairItem<std::uint32_t>> items,
                              std::optional<std::uint32_t> ignore_label, ConfusionAccumulator& acc);

// The first item (in order) whose two sequences differ in length, as a
// ShapeMismatch with (1, length) shapes.
template <class T>
Status<SemanticError> validate_batch(std::span<const BatchItem<T>> items) {
  for (const auto& it : items)
    if (it.gt.size() != it.dt.size())
      return err(SemanticError::flat_shape_mismatch(it.image_id, it.gt.size(), it.dt.size()));
  return Unit{};
}

// Counts every item (positions below the shorter length).
ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint8_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes);
ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint16_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes);
ConfusionAccumulator count_batch(ThreadPool* pool, std::span<const BatchItem<std::uint32_t>> items,
                                 std::optional<std::uint32_t> ignore_label, std::uint32_t n_classes);

// One (image id, matrix) per item, in input order.
std::vector<std::pair<std::int64_t, ConfusionAccumulator>> collect_confusion(
    ThreadPool* pool, std::span<const CollectItem> items, std::optional<std::uint32_t> ignore_label,
    std::uint32_t n_classes);

// How many splits a fold over `n_items` uses: enough for stealing to even
// out uneven images, few enough that the per-split matrices stay within
// 1 GiB beside the caller's.
std::size_t fold_splits(const ThreadPool* pool, std::size_t n_items, std::uint32_t n_classes);

// Folds items [0, n) in contiguous splits: each split gets a fresh state
// from init() and fold(state, i) per item in order; split states are
// combined left to right by combine(left, right_moved).
template <class Init, class Fold, class Combine>
auto fold_in_splits(ThreadPool* pool, std::size_t n, std::size_t splits, Init&& init, Fold&& fold,
                    Combine&& combine) -> decltype(init()) {
  using State = decltype(init());
  if (pool == nullptr || pool->num_threads() < 2 || splits <= 1 || n <= 1) {
    State s = init();
    for (std::size_t i = 0; i < n; ++i) {
      throw_if_cancelled();
      fold(s, i);
    }
    return s;
  }
  auto run = [&](auto& self, std::size_t lo, std::size_t hi, std::size_t parts) -> State {
    if (parts <= 1 || hi - lo <= 1) {
      State s = init();
      for (std::size_t i = lo; i < hi; ++i) {
        throw_if_cancelled();
        fold(s, i);
      }
      return s;
    }
    const std::size_t left_parts = parts / 2;
    const std::size_t mid = lo + (hi - lo) * left_parts / parts;
    std::optional<State> left, right;
    pool->join([&] { left.emplace(self(self, lo, mid, left_parts)); },
               [&] { right.emplace(self(self, mid, hi, parts - left_parts)); });
    combine(*left, std::move(*right));
    return std::move(*left);
  };
  return pool->install([&] { return run(run, 0, n, splits); });
}

}  // namespace tolmark
