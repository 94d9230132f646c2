// Partition resolution: a manifest and a dataset's image axis become an
// ordered list of at most 256 slices (one per axis value, one per value
// combination of each cross tuple, and an unassigned slice per axis and per
// tuple), each holding its image ids and grid image positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/dataset/records.hpp"
#include "core/src/manifest/manifest.hpp"

namespace tolmark {

inline constexpr std::size_t SLICES_CAP = 256;

// Image id -> position on the grid's image axis (ascending ids).
using ImageIndex = std::unordered_map<std::int64_t, std::uint64_t, IdHash>;
using ImagePositionSet = std::unordered_set<std::uint64_t, IdHash>;

struct PartitionSlice {
  std::string axis;   // "a", or "a::b" for a cross slice
  std::string value;  // "x", "x::y", or "__unassigned__"
  ImageIdSet image_ids;
  ImagePositionSet image_indices;
};

struct Partition {
  std::vector<PartitionSlice> slices;
  std::vector<std::string> missing_keys;
};

inline constexpr std::string_view kUnassignedValue = "__unassigned__";

ImageIndex image_index_map(std::span<const ImageMeta> images);

// The manifest document checked on its own, before any dataset is at hand:
// everything resolve_partition refuses that does not depend on the images.
Status<EvalError> check_partition_manifest(std::string_view manifest_bytes);
// The same check, its rows kept as their resolution reads them.
Result<ManifestIndex, EvalError> index_partition_manifest(std::string_view manifest_bytes);

// The partition of a checked manifest: the slices resolve_partition gives
// for its document, and its refusals of axis values.
Result<Partition, EvalError> resolve_partition(const ManifestIndex& manifest, const ImageIndex& image_index,
                                               std::span<const std::vector<std::string>> cross_axes);

Result<Partition, EvalError> resolve_partition(std::string_view manifest_bytes,
                                               const ImageIndex& image_index,
                                               std::span<const std::vector<std::string>> cross_axes);

Result<std::vector<PartitionSlice>, EvalError> expand_partition(
    const std::unordered_map<std::string, AxisValueIds>& by_axis, const ImageIdSet& known_image_ids,
    const ImageIndex& image_index, std::span<const std::vector<std::string>> cross_axes);

PartitionSlice build_slice(std::string_view axis, std::string_view value, ImageIdSet ids,
                           const ImageIndex& image_index);

// A copy of `slice`, its sets built with a look at a stop every few
// thousand ids (a copy of a slice of 300,000 images takes 30 ms).
PartitionSlice copy_slice(const PartitionSlice& slice);

}  // namespace tolmark
