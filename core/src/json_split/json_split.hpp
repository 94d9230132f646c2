// Parallel loading of ground-truth and detection JSON documents: the byte
// scanners find the elements of the big arrays, consecutive elements are
// grouped into chunks of about equal byte size, and the pool reads the chunks
// into records at once. Any document off the regular layout, and any record
// that fails to read, goes whole to the sequential loader, so results and
// error texts never depend on the worker count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/json/json_error.hpp"
#include "core/src/dataset/records.hpp"
#include "core/src/json_split/scanners.hpp"

namespace tolmark {

// Reads a COCO ground-truth document on `pool` (null, or a single thread:
// on the calling thread); the result is `Dataset::from_coco_json`'s.
Result<Dataset, EvalError> load_coco_json(std::string_view json, ThreadPool* pool);

// Reads a detection document (one array of result records) on `pool` (null,
// or a single thread: on the calling thread) and validates it; the result is
// `load_detections_json`'s.
// `next_auto_id` and `ids` as there.
Result<CocoDetections, EvalError> load_results_json(std::string_view json, DtArea dt_area, ThreadPool* pool,
                                                    std::int64_t* next_auto_id = nullptr, DtIds ids = DtIds::Given);

// About `chunk_count` chunks of about equal byte size, covering every
// element in order; a chunk closes at the element that brings it to the
// target size.
std::vector<ElementChunk> chunk_elements(std::span<const ElementRange> elements,
                                         std::size_t chunk_count);

// The records of one chunk, in text order. Ground-truth elements sit two
// levels deep in their document, detections one; nesting limits count from
// the document.
Result<std::vector<ImageMeta>, JsonError> parse_images_chunk(std::string_view doc,
                                                             const ElementChunk& chunk);
Result<std::vector<CocoAnnotation>, JsonError> parse_annotations_chunk(std::string_view doc,
                                                                       const ElementChunk& chunk);
Result<std::vector<CategoryMeta>, JsonError> parse_categories_chunk(std::string_view doc,
                                                                    const ElementChunk& chunk);
Result<std::vector<DetectionInput>, JsonError> parse_detections_chunk(std::string_view doc,
                                                                      const ElementChunk& chunk);

// The records of all `elements`, in document order, read chunk by chunk on
// `pool` (null: on the calling thread); the first failure stops the reading.
template <class T>
Result<std::vector<T>, JsonError> parse_elements(ThreadPool* pool, std::string_view doc,
                                                 std::span<const ElementRange> elements, std::size_t chunk_count);

}  // namespace tolmark
