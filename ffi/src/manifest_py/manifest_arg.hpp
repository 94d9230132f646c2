// The `manifest` and `cross_axes` arguments of the partitioned functions,
// `manifest_to_json_bytes`, and the warning for manifest keys the dataset
// lacks. Lock held throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/partition/partition.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// Manifest JSON bytes from a dict, a JSON file path (str or PathLike) or an
// object with `__arrow_c_stream__` / `__arrow_c_array__`.
PyResult<std::vector<std::uint8_t>> resolve_manifest_arg(PyObject* manifest, const std::string& key_kind);

// None (or absent) is no cross axes; otherwise a sequence of sequences of str.
PyResult<std::optional<std::vector<std::vector<std::string>>>> extract_cross_axes_arg(PyObject* value);

// The manifest of a partitioned call, read and its document checked before
// anything is parsed or evaluated, so that an unusable one ends the call
// at once. The rows are kept as their resolution reads them; the document's
// bytes only when `keep_bytes` (they take about three times as much).
struct PartitionManifest {
  ManifestIndex index;
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::string>> cross_axes;
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};
PyResult<PartitionManifest> read_partition_manifest(PyObject* manifest, const std::string& key_kind,
                                                    std::optional<std::vector<std::vector<std::string>>> cross_axes,
                                                    bool keep_bytes = false);

// The slices over the images, or the text of the ValueError. Needs no lock.
PyResult<Partition> partition_of(const PartitionManifest& manifest, const ImageIndex& images);

// partition_of, then the warning for the keys the images lack.
PyResult<Partition> resolve_partition_arg(const PartitionManifest& manifest, const ImageIndex& images);

// One UserWarning for all the keys: the count and the first few.
PyStatus warn_missing_manifest_keys(const std::vector<std::string>& keys);

namespace manifest_functions {
extern PyMethodDef manifest_to_json_bytes;
}

}  // namespace tolmark::ffi
