// The `manifest` and `cross_axes` arguments of the partitioned functions,
// `manifest_to_json_bytes`, and the warning for manifest keys the dataset
// lacks. Lock held throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// Manifest JSON bytes from a dict, a JSON file path (str or PathLike) or an
// object with `__arrow_c_stream__` / `__arrow_c_array__`.
PyResult<std::vector<std::uint8_t>> resolve_manifest_arg(PyObject* manifest, const std::string& key_kind);

// None (or absent) is no cross axes; otherwise a sequence of sequences of str.
PyResult<std::optional<std::vector<std::vector<std::string>>>> extract_cross_axes_arg(PyObject* value);

// One UserWarning per key, in order; the first failure is returned.
PyStatus warn_missing_manifest_key(const std::vector<std::string>& keys);

namespace manifest_functions {
extern PyMethodDef manifest_to_json_bytes;
}

}  // namespace tolmark::ffi
