// How the ground-truth and detection records are read from JSON: their
// descriptions for the typed JSON reader, the readers of the untagged and
// COCO-specific values, and whole-document entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/json/json_error.hpp"
#include "core/src/dataset/records.hpp"
#include "core/src/json/record.hpp"

namespace tolmark {

// Whole documents: the value, with only whitespace around it.
Result<CocoJson, JsonError> read_coco_json(std::string_view doc);
Result<LvisJson, JsonError> read_lvis_json(std::string_view doc);
Result<std::vector<DetectionInput>, JsonError> read_detections_json(std::string_view doc);

// One record (object or array form) starting at byte `pos` of `doc`, leading
// whitespace skipped, bytes from `limit` on never read; `depth` is the number
// of arrays and objects that enclose it in the document, so nesting limits
// count from the document. On success `end` is the offset after the record.
template <class T>
Result<T, JsonError> read_record_at(std::string_view doc, std::size_t pos, std::size_t limit,
                                    std::uint32_t depth, std::size_t& end) {
  return json::read_value_at<T>(doc, pos, limit, depth, end);
}

// Records of a list read one at a time as the list readers read them: those
// of the long lists (annotations, images) first in the layout learned from
// the records before them, the rest, and any record that leaves the layout,
// by the general reader, which alone gives the errors. One per run of
// records; not shared between threads.
template <class T>
inline constexpr bool kLearnsLayout = std::is_same_v<T, CocoAnnotation> || std::is_same_v<T, ImageMeta>;

template <class T, bool = kLearnsLayout<T>>
class ListRecordReader {
 public:
  json::Status read(json::Reader& r, T& out) { return json::read_into(r, out); }
};

template <class T>
class ListRecordReader<T, true> {
 public:
  ListRecordReader();
  ~ListRecordReader();
  ListRecordReader(const ListRecordReader&) = delete;
  ListRecordReader& operator=(const ListRecordReader&) = delete;
  // `out` comes default-constructed; it holds the record read, or leftovers
  // on an error.
  json::Status read(json::Reader& r, T& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Field readers of the COCO booleans: `iscrowd` (a `BoolOrInt`: true, false,
// the integers 0 and 1, or the floats 0.0 and 1.0 a float array writes) and
// `ignore` (`read_coco_bool`: null gives none, else as `iscrowd`). Any other
// float is refused as a named error (the field and record by their path).
json::Status read_bool_or_int(json::Reader& r, bool& out);
json::Status read_coco_bool(json::Reader& r, std::optional<bool>& out);
// `segmentation`: null gives none; else polygons, else a run-length mask.
json::Status read_segmentation(json::Reader& r, std::optional<Segmentation>& out);
// `frequency`: null gives none; else one of the strings "r", "c", "f".
json::Status read_lvis_frequency(json::Reader& r, std::optional<LvisFrequency>& out);
// Whether the JSON text of category records holds LVIS's `frequency` as a
// key (an escaped quote cannot close the key's spelling, so a string value
// never passes for one).
bool names_lvis_frequency(std::string_view text);

}  // namespace tolmark

namespace tolmark::json {
template <>
inline constexpr bool kIsRecord<ImageMeta> = true;
template <>
inline constexpr bool kIsRecord<CategoryMeta> = true;
template <>
inline constexpr bool kIsRecord<CocoAnnotation> = true;
template <>
inline constexpr bool kIsRecord<CocoJson> = true;
template <>
inline constexpr bool kIsRecord<LvisImageRaw> = true;
template <>
inline constexpr bool kIsRecord<LvisCategoryRaw> = true;
template <>
inline constexpr bool kIsRecord<LvisJson> = true;
template <>
inline constexpr bool kIsRecord<DetectionInput> = true;
template <>
inline constexpr bool kIsRecord<SegmentationRle> = true;

template <>
const RecordDesc& record_desc<ImageMeta>();
template <>
const RecordDesc& record_desc<CategoryMeta>();
template <>
const RecordDesc& record_desc<CocoAnnotation>();
template <>
const RecordDesc& record_desc<CocoJson>();
template <>
const RecordDesc& record_desc<LvisImageRaw>();
template <>
const RecordDesc& record_desc<LvisCategoryRaw>();
template <>
const RecordDesc& record_desc<LvisJson>();
template <>
const RecordDesc& record_desc<DetectionInput>();
template <>
const RecordDesc& record_desc<SegmentationRle>();
}  // namespace tolmark::json
