// Semantic label maps from Python: NumPy arrays in dicts keyed by image id,
// the predicted-class remap, and the path dicts of the PNG function.
//
// A label-map dict is read in two steps. `scan_semantic_label_maps` checks
// every entry (key, dtype, rank, bounds, duplicate ids) and keeps a reference
// to each array without copying it; the pairs are then copied batch by batch
// (`for_each_pair_batch`) just before they are counted, so a call holds at
// most one batch of pixel copies at a time: 2,000 maps of 512 x 512 would
// otherwise be 1 GB of copies beside the caller's arrays. Every copy is
// owned, so counting runs with the interpreter lock released and never
// touches NumPy memory. All of this runs with the lock held unless noted.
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

  SemanticError::Shape shape() const { return {height, width}; }
};
using LabelMapRefs = std::unordered_map<std::int64_t, LabelMapRef, IdHash>;

// uint32, uint16 or uint8 in native byte order, exactly two dimensions, each
// within u32; ValueError naming the side and the image otherwise.
PyResult<LabelMapRef> check_semantic_label_map(PyObject* array, std::string_view side, std::int64_t image_id);
// The checks above, then a row-major copy of the pixels in their own width.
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
  while (next < pairs.size()) {
    batch.clear();
    std::size_t bytes = 0;
    while (next < pairs.size() && (batch.empty() || (batch.size() < max_pairs &&
                                                     bytes + pair_bytes(pairs[next]) <= kPairBatchBytes))) {
      bytes += pair_bytes(pairs[next]);
      TOLMARK_ASSIGN_OR_RETURN(IngestedPair p, copy_pair(pairs[next]));
      batch.push_back(std::move(p));
      ++next;
    }
    if (remap) {
      ReleaseLock unlocked;
      for (IngestedPair& p : batch) apply_label_remap(p.dt, *remap);
    }
    TOLMARK_RETURN_IF_ERROR(count(batch));
  }
  return Unit{};
}

}  // namespace tolmark::ffi
