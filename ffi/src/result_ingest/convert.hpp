// The second half of detections ingest, run after the interpreter lock is
// released. Errors are deferred Python errors (built without the lock).
#pragma once

#include <cstddef>

#include "core/src/dataset/detections.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {

// JSON errors map to their typed exceptions; record errors become ValueError
// "detections array ingest: ...".
PyResult<CocoDetections> into_coco_detections(DetectionsSource source, DtArea dt_area);
// The same, parsing JSON on the pool of the call (a worker of it, or one of
// `num_threads` built for the purpose).
PyResult<CocoDetections> into_coco_detections_parallel(DetectionsSource source, DtArea dt_area,
                                                       std::size_t num_threads);

}  // namespace tolmark::ffi
