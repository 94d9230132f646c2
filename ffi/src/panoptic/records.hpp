// The two JSON record formats of the panoptic interface and their readers:
// segments_info (one array of segment records per image, keyed by image id)
// and the category list. No Python objects are touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/json/json_error.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/image.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::ffi {

// One segments_info entry; `iscrowd` already read by the flag rule.
struct SegmentInfoJson {
  std::uint32_t id = 0;
  std::int64_t category_id = 0;
  bool iscrowd = false;
  std::uint64_t area = 0;
};

// A category's `isthing`: 0, 1, true or false; any other value is kept as
// written (shortened) for the refusal.
struct IsThingJson {
  bool value = false;
  std::optional<std::string> invalid;
};

// One categories entry.
struct CategoryMetaJson {
  std::int64_t id = 0;
  IsThingJson isthing;
};

// Image id -> its segments, ascending id.
using SegmentsById = std::vector<std::pair<std::int64_t, std::vector<panoptic::SegmentInfo>>>;

// One JSON object of arrays of segment records, keys decimal image ids. A
// key written twice keeps its later array; two different spellings of one
// id ("7", "+7", "007") are refused, since keeping either would silently drop
// the other's segments.
Result<SegmentsById, panoptic::PanopticError> ingest_segments_info(std::string_view doc);

// One JSON array of category records; a repeated id keeps the later flag.
// An `isthing` other than 0, 1, true or false is refused (InvalidInput
// naming the record): the reference tests `isthing == 1`, so a 2 or a "1"
// would have been read one way here and another way there.
Result<panoptic::CategoryMap, panoptic::PanopticError> parse_category_meta_list(std::string_view doc);

// One JSON array of segment records (one image's segments_info).
Result<std::vector<panoptic::SegmentInfo>, JsonError> parse_segment_list(std::string_view doc);

// A decimal signed 64-bit integer: an optional sign, then digits only.
bool parse_image_id_key(std::string_view key, std::int64_t& out);

}  // namespace tolmark::ffi
