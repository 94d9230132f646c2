// Semantic label maps from Python: NumPy arrays in dicts keyed by image id,
// the predicted-class remap, and the path dicts of the PNG function.
//
// A label-map dict is read in two steps. `scan_semantic_label_maps` checks
// every entry (key, dtype, rank, bounds, duplicate ids) and keeps a reference
// to each array without copying it; the pairs are then copied batch by batch
// just before they are counted, so a call holds at most a bounded batch of
// pixel copies at a time: 2,000 maps of 512 x 512 would otherwise be 1 GB of
// copies beside the caller's arrays. Every copy is owned, so counting runs
// with the interpreter lock released and never touches NumPy memory. Two
// forms: `for_each_pair_batch` hands whole ingested pairs to its caller (the
// rank and partitioned paths); `OpenLabelMap` copies any stretch of one map,
// converted on the way, for the pipelined count of counting.hpp. All of this
// runs with the lock held unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/dataset/id_hash.hpp"
#include "core/src/interop/int_pixels.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/py.hpp"
#include "semantic/src/kernel.hpp"
#include "semantic/src/png_labels.hpp"

namespace tolmark::ffi {

inline constexpr std::string_view kSemanticGtSide = "semantic gt";
inline constexpr std::string_view kSemanticDtSide = "semantic dt";

struct IngestedLabelMap {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  SemanticLabelMap pixels;

  SemanticError::Shape shape() const { return {height, width}; }
};

// A checked label map not yet copied: the array is kept alive by the
// reference.
struct LabelMapRef {
  PyRef array;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  unsigned bits = 8;

  SemanticError::Shape shape() const { return {height, width}; }
};
using LabelMapRefs = std::unordered_map<std::int64_t, LabelMapRef, IdHash>;

// A NumPy array of a signed or unsigned 8- to 64-bit integer dtype in native
// byte order, or a CPU tensor of such integers from any DLPack producer;
// exactly two dimensions, each within u32; ValueError naming the side and
// the image otherwise. `bits` of the result is the width the pixels are
// counted in (32 for the checked types).
PyResult<LabelMapRef> check_semantic_label_map(PyObject* array, std::string_view side, std::int64_t image_id);
// The checks above, then a row-major copy of the pixels in their own width
// (u32 for the checked types, a value out of range refused naming the image,
// the value and where it is).
PyResult<IngestedLabelMap> ingest_semantic_label_map(PyObject* array, std::string_view side, std::int64_t image_id);
// Every entry of the dict in dict order, checked; the first failing entry
// decides the error.
PyResult<LabelMapRefs> scan_semantic_label_maps(PyObject* dict, std::string_view side);

using LabelRemap = std::unordered_map<std::uint32_t, std::uint32_t>;
// Null gives absent.
PyResult<std::optional<LabelRemap>> extract_label_remap(PyObject* dict);
// The map as u32 pixels with each value that is a key replaced once.
// Touches no Python object.
void apply_label_remap(IngestedLabelMap& map, const LabelRemap& remap);

// A remap as a table over the values below its size (every value of 8- and
// 16-bit maps) and the map itself above, each result stored as D: u8
// narrowed (the counting then takes bytes) or u32.
template <class D>
class RemapTable {
 public:
  RemapTable(const LabelRemap& remap, std::size_t size);
  D operator()(std::uint32_t v) const {
    if (v < lut_.size()) return lut_[v];
    if (v > max_key_) return convert(v);
    auto it = remap_->find(v);
    return convert(it == remap_->end() ? v : it->second);
  }
  // The table: every value below 65536 has its entry.
  const D* table() const { return lut_.data(); }
  std::size_t table_size() const { return lut_.size(); }
  static D convert(std::uint32_t v) {
    if constexpr (sizeof(D) == 1)
      return static_cast<D>(v < 255 ? v : 255);
    else
      return v;
  }

 private:
  std::vector<D> lut_;
  const LabelRemap* remap_;
  std::uint32_t max_key_ = 0;
};

class BufferView;

// A checked label map whose buffer is held open, so that its memory and
// shape stay as checked between batches; opened and released with the lock
// held.
class OpenLabelMap {
 public:
  // The checks of check_semantic_label_map, run again on the array.
  static PyResult<OpenLabelMap> open(PyObject* array, std::string_view side, std::int64_t image_id);
  OpenLabelMap(OpenLabelMap&&) noexcept;
  OpenLabelMap& operator=(OpenLabelMap&&) noexcept;
  ~OpenLabelMap();

  // 8, 16 or 32: the width the pixels are read in (32 for the checked types).
  unsigned bits() const { return bits_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t width() const { return width_; }
  SemanticError::Shape shape() const { return {height_, width_}; }
  // The pixels of a C-contiguous 8-bit map, null for any other: read only
  // while the lock is held, as copy().
  const std::uint8_t* contiguous_bytes() const {
    return bits_ == 8 && elem_.native() && contiguous_ ? reinterpret_cast<const std::uint8_t*>(base_) : nullptr;
  }
  // The pixels of a C-contiguous map of any width (bits() tells which),
  // null for any other; read as contiguous_bytes().
  const void* contiguous_pixels() const { return contiguous_ && elem_.native() ? base_ : nullptr; }

  // After the copies of a checked map: the ValueError of its first value
  // that no class id can be, if a copy met one (lock held).
  PyStatus check_copied() const;

  // Pixels [lo, hi) in row-major order into `out`, narrowed to bytes
  // (min(v, 255)) or widened, through `remap` when given. Reads the array's
  // memory, so it runs only while the lock is held (on any thread), and
  // calls no Python function.
  void copy(std::uint64_t lo, std::uint64_t hi, std::uint8_t* out, const RemapTable<std::uint8_t>* remap) const;
  void copy(std::uint64_t lo, std::uint64_t hi, std::uint32_t* out, const RemapTable<std::uint32_t>* remap) const;

 private:
  OpenLabelMap() = default;
  template <class D, class R>
  void copy_as(std::uint64_t lo, std::uint64_t hi, D* out, const R* remap) const;

  std::unique_ptr<BufferView> view_;
  const char* base_ = nullptr;
  Py_ssize_t s0_ = 0, s1_ = 0;
  IntElem elem_;
  unsigned bits_ = 8;
  std::uint32_t height_ = 0, width_ = 0;
  bool contiguous_ = true;
  std::string_view side_;
  std::int64_t image_id_ = 0;
};

// MissingPrediction for a ground-truth id without a predicted map.
PyStatus check_predictions(const LabelMapRefs& gt, const LabelMapRefs& dt);

// One image to count: both maps checked and of one shape.
struct PairRef {
  std::int64_t image_id;
  const LabelMapRef* gt;
  const LabelMapRef* dt;
};
// The ground-truth ids ascending, each with its prediction (MissingPrediction
// otherwise). Predictions without ground truth are left out.
PyResult<std::vector<PairRef>> pair_up(const LabelMapRefs& gt, const LabelMapRefs& dt);
// The first pair, in order, whose two maps differ in (height, width).
PyStatus check_pair_shapes(std::span<const PairRef> pairs);
// pair_up, then check_pair_shapes.
PyResult<std::vector<PairRef>> sorted_pairs(const LabelMapRefs& gt, const LabelMapRefs& dt);

struct IngestedPair {
  std::int64_t image_id;
  IngestedLabelMap gt;
  IngestedLabelMap dt;
};

// 32 MiB of pixel copies per batch: enough pairs to keep a pool busy (64
// pairs of 512 x 512 uint8 maps), small beside the inputs.
inline constexpr std::size_t kPairBatchBytes = std::size_t{32} << 20;

// Copies the pairs in order, in batches of at most `kPairBatchBytes` of
// pixels and `max_pairs` pairs (at least one pair each), applies `remap` to
// the predictions with the lock released, and calls `count(batch)` with the
// lock held; `count` releases it for its work. A map changed by another
// thread since it was checked is checked again and raised as it would have
// been then.
template <class Count>
PyStatus for_each_pair_batch(std::span<const PairRef> pairs, const std::optional<LabelRemap>& remap,
                             std::size_t max_pairs, Count&& count);

// The PNG function's path dicts: (id, path) in dict order. Two keys that
// convert to one image id are refused.
PyResult<SemanticPngList> extract_png_paths(PyObject* dict, std::string_view side);

// ---------------------------------------------------------------------------

PyResult<IngestedPair> copy_pair(const PairRef& pair);
std::size_t pair_bytes(const PairRef& pair);

template <class Count>
PyStatus for_each_pair_batch(std::span<const PairRef> pairs, const std::optional<LabelRemap>& remap,
                             std::size_t max_pairs, Count&& count) {
  std::size_t next = 0;
  std::vector<IngestedPair> batch;
  LockedStops stops;
  while (next < pairs.size()) {
    batch.clear();
    std::size_t bytes = 0;
    while (next < pairs.size() && (batch.empty() || (batch.size() < max_pairs &&
                                                     bytes + pair_bytes(pairs[next]) <= kPairBatchBytes))) {
      bytes += pair_bytes(pairs[next]);
      TOLMARK_RETURN_IF_ERROR(stops.record());
      TOLMARK_ASSIGN_OR_RETURN(IngestedPair p, copy_pair(pairs[next]));
      batch.push_back(std::move(p));
      ++next;
    }
    if (remap) {
      auto native = [&] {
        for (IngestedPair& p : batch) apply_label_remap(p.dt, *remap);
      };
      TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
    }
    TOLMARK_RETURN_IF_ERROR(count(batch));
  }
  return Unit{};
}

}  // namespace tolmark::ffi
