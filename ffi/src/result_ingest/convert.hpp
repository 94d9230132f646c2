// The second half of detections ingest, run after the interpreter lock is
// released. Errors are deferred Python errors (built without the lock).
#pragma once

#include <cstddef>

#include "core/src/base/pool.hpp"
#include "core/src/dataset/detections.hpp"
#include "ffi/src/result_ingest/detections.hpp"

namespace tolmark::ffi {

// JSON errors map to their typed exceptions; record errors become ValueError
// "detections array ingest: ..." (NonFiniteError for a NaN or an infinity). JSON is parsed on `pool` (null: the
// calling thread), its errors noted with the argument's name, `arg`. Records without an id are numbered as the
// loaders say (`next_auto_id`; with `DtIds::Numbered`, every record).
PyResult<CocoDetections> into_coco_detections(DetectionsSource source, DtArea dt_area,
                                              ThreadPool* pool = nullptr, std::int64_t* next_auto_id = nullptr,
                                              const char* arg = "dt", DtIds ids = DtIds::Given);

// The rule `dt_area` resolves to for this source: FirstRecord read from its
// first record (a batch route keeps it for the batches after), FirstRecord
// still when there is none; any other rule as it is.
DtArea resolve_source_dt_area(const DetectionsSource& source, DtArea dt_area);

}  // namespace tolmark::ffi
