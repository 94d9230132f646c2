// The panoptic Arrow tables: the per-class table of a summary and the slices
// table of a sliced evaluation (also built from Python tuples).
#pragma once

#include <span>

#include "core/src/interop/arrow_array.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/src/panoptic/functions.hpp"

namespace tolmark::ffi {

// Seven non-null columns with the ("panoptic", "pq") slices metadata, as an
// `ArrowRecordBatch`, or ValueError "arrow build failed: {}". Lock held.
PyResult<PyRef> panoptic_slices_object(std::span<const PanopticSliceRow> rows);

}  // namespace tolmark::ffi
