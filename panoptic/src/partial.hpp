// The panoptic partial blob: its header values, its two hashes and its body,
// and the merge of the blobs of every rank into one evaluator.
//
// Body (little-endian; arrays 8-aligned, one after another, no gaps):
//   class counts     40-byte records, ascending category id
//   per-image counts (retained deltas only) each image's records
//   delta entries    (retained deltas only) 16 bytes: image id i64,
//                    i32 offset to its records from entry + 8, u32 count
//   image ids        every seen id, i64 ascending
//   root (32 bytes)  +0 i32/u32 class counts, +8 u8 deltas retained,
//                    +12 i32/u32 delta entries, +20 i32/u32 image ids,
//                    +28 u32 seen images; each offset counts from its field
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/stream/partial_frame.hpp"
#include "panoptic/src/drivers.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/streaming.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::panoptic {

inline constexpr std::size_t CLASS_COUNT_RECORD_SIZE = 40;
inline constexpr std::size_t DELTA_ENTRY_SIZE = 16;
inline constexpr std::size_t PANOPTIC_ROOT_SIZE = 32;

// The hash inputs: the category count (u32), then per category in ascending
// id its id (i64) and isthing (u8).
std::vector<std::uint8_t> panoptic_dataset_hash_input(const CategoryMap& categories);
// parity, things_stuff_split, retain_per_image_deltas; with the boundary
// variant on, 0x01 and dilation_ratio (f64).
std::vector<std::uint8_t> panoptic_params_hash_input(ParityMode parity, bool things_stuff_split,
                                                     bool retain_per_image_deltas, bool boundary,
                                                     double dilation_ratio);
Digest32 panoptic_dataset_hash(const CategoryMap& categories);
Digest32 panoptic_params_hash(ParityMode parity, bool things_stuff_split,
                              bool retain_per_image_deltas, bool boundary, double dilation_ratio);

// What a writer reads of an evaluator.
struct PanopticPartialState {
  const CategoryMap* categories = nullptr;
  const ClassCountsMap* counts = nullptr;
  const ImageIdSet* seen = nullptr;
  const std::vector<PerImageDeltas>* retained = nullptr;  // null: not retaining
  std::optional<std::uint32_t> rank_id;
  bool boundary = false;
  double dilation_ratio = 0.0;
  ParityMode parity = ParityMode::Strict;
  bool things_stuff_split = false;
  bool retain_per_image_deltas = false;
};

struct ClassCountRecord {
  std::int64_t category_id = 0;
  PanopticClassCounts counts;
  friend bool operator==(const ClassCountRecord&, const ClassCountRecord&) = default;
};

// A body as read back, every bound and order checked.
struct PanopticBody {
  std::vector<ClassCountRecord> totals;
  bool has_deltas = false;
  std::vector<PerImageDeltas> deltas;
  std::vector<std::int64_t> image_ids;
  std::uint32_t seen_count = 0;
};

Result<std::vector<std::uint8_t>, PanopticError> archive_panoptic_body(
    const PanopticPartialState& state);
// The failure text says what was wrong.
Result<PanopticBody, std::string> access_panoptic_body(std::span<const std::uint8_t> body);

Result<std::vector<std::uint8_t>, PanopticError> write_panoptic_partial(
    const PanopticPartialState& state);

// Validates each blob against this configuration (frame, header, strict rank
// uniqueness, body, image overlap across blobs) and merges them into a new
// evaluator; the first failing blob ends the merge. With retained deltas the
// totals are added image by image in ascending id, so they do not depend on
// how images were spread over ranks.
Result<StreamingPanopticEvaluator, PanopticError> merge_panoptic_partials_core(
    CategoryMap categories, ParityMode parity, bool things_stuff_split,
    bool retain_per_image_deltas, bool boundary,
    std::span<const std::span<const std::uint8_t>> blobs, double dilation_ratio);
Result<StreamingPanopticEvaluator, PanopticError> merge_panoptic_partials_core(
    CategoryMap categories, ParityMode parity, bool things_stuff_split,
    bool retain_per_image_deltas, bool boundary,
    const std::vector<std::vector<std::uint8_t>>& blobs, double dilation_ratio);

}  // namespace tolmark::panoptic
