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

namespace tolmark::panoptic {

// A flag that must be 0, 1, true or false (a category's `isthing`, a
// segment's `iscrowd`); any other value is kept as written (shortened) for
// the refusal. The reference tests `flag == 1`, so a 2, a 1.0 or a "1" would
// be read one way here and another way there.
struct ZeroOneFlag {
  bool value = false;
  std::optional<std::string> invalid;
};

// One segments_info entry; an absent or null `iscrowd` is not crowd.
struct SegmentInfoJson {
  std::uint32_t id = 0;
  std::int64_t category_id = 0;
  ZeroOneFlag iscrowd;
  std::uint64_t area = 0;
};

// One categories entry.
struct CategoryMetaJson {
  std::int64_t id = 0;
  ZeroOneFlag isthing;
};

// Image id -> its segments, ascending id.
using SegmentsById = std::vector<std::pair<std::int64_t, std::vector<panoptic::SegmentInfo>>>;

// The segments_info readers of every panoptic route: the handles' object of
// arrays and one image's array (the background evaluators, the partial and
// the partitioned items) convert their records through one rule and refuse
// alike. An `iscrowd` other than 0, 1, true, false or null is refused
// (InvalidInput naming the record and its image).

// One JSON object of arrays of segment records, keys decimal image ids. An
// image named twice, by one spelling or two ("7", "+7", "007"), is refused,
// since keeping either list would silently drop the other's segments.
Result<SegmentsById, panoptic::PanopticError> ingest_segments_info(std::string_view doc);

// One JSON array of category records; a repeated id keeps the later flag.
// An `isthing` other than 0, 1, true or false is refused (InvalidInput
// naming the record): the reference tests `isthing == 1`, so a 2 or a "1"
// would have been read one way here and another way there.
Result<panoptic::CategoryMap, panoptic::PanopticError> parse_category_meta_list(std::string_view doc);

// One JSON array of segment records (image `image_id`'s segments_info); a
// JSON error reads "segments_info JSON for image_id={} is invalid: {}".
Result<std::vector<panoptic::SegmentInfo>, panoptic::PanopticError> parse_segment_list(std::int64_t image_id,
                                                                                      std::string_view doc);

// A decimal signed 64-bit integer: an optional sign, then digits only.
bool parse_image_id_key(std::string_view key, std::int64_t& out);

}  // namespace tolmark::panoptic
