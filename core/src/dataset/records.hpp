// The records in which COCO and LVIS ground truth and detection results
// arrive: plain data, as read from JSON or built by the Python ingest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/dataset/rle_text.hpp"
#include "core/src/mask/polygon_list.hpp"

namespace tolmark {

// Run lengths of a mask, shared and never changed, so copies of a record
// share one array.
using RunList = std::shared_ptr<const std::vector<std::uint32_t>>;

// `counts` of a run-length segmentation: a COCO compressed counts string or
// a list of run lengths (the first run is background).
struct SegmentationRleCounts {
  std::variant<RleText, RunList> value;

  const RleText* compressed() const { return std::get_if<RleText>(&value); }
  const RunList* runs() const { return std::get_if<RunList>(&value); }
};

struct SegmentationRle {
  std::array<std::uint32_t, 2> size{};  // height, width
  SegmentationRleCounts counts;
};

// Polygons, each flat x0, y0, x1, y1, …, in one shared block.
using PolygonList = mask::PolygonList;
// One polygon as built by hand (a list of them converts to a PolygonList).
using Polygon = std::vector<double>;

struct Segmentation {
  std::variant<PolygonList, SegmentationRle> value;

  const PolygonList* polygons() const { return std::get_if<PolygonList>(&value); }
  const SegmentationRle* rle() const { return std::get_if<SegmentationRle>(&value); }
};

using Bbox = std::array<double, 4>;  // x, y, width, height

struct ImageMeta {
  std::int64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> file_name;
};

struct CategoryMeta {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> supercategory;
};

struct CocoAnnotation {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  double area = 0.0;
  bool iscrowd = false;
  std::optional<bool> ignore;
  Bbox bbox{};
  std::optional<Segmentation> segmentation;
  std::optional<std::vector<double>> keypoints;
  std::optional<std::uint32_t> num_keypoints;
};

struct CocoJson {
  std::vector<ImageMeta> images;
  std::vector<CocoAnnotation> annotations;
  std::vector<CategoryMeta> categories;
  // Not a field: a category record carried LVIS's `frequency` key, which
  // this document's records leave unread.
  bool lvis_frequency_seen = false;
};

// The LVIS frequency group of a category, declared r, c, f.
enum class LvisFrequency : std::uint8_t { R = 0, C = 1, F = 2 };

inline char lvis_frequency_letter(LvisFrequency f) {
  switch (f) {
    case LvisFrequency::R:
      return 'r';
    case LvisFrequency::C:
      return 'c';
    case LvisFrequency::F:
      return 'f';
  }
  return '?';
}

struct LvisImageRaw {
  std::int64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> file_name;
  std::optional<std::vector<std::int64_t>> neg_category_ids;
  std::optional<std::vector<std::int64_t>> not_exhaustive_category_ids;
};

struct LvisCategoryRaw {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> supercategory;
  std::optional<LvisFrequency> frequency;
};

struct LvisJson {
  std::vector<LvisImageRaw> images;
  std::vector<CocoAnnotation> annotations;
  std::vector<LvisCategoryRaw> categories;
};

// One detection as submitted. `bbox` is absent only when the record can
// derive it (an RLE `segmentation` or `keypoints`), as the reference's result
// loader does; validation fills it in.
struct DetectionInput {
  std::optional<std::int64_t> id;
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  double score = 0.0;
  std::optional<Bbox> bbox;
  std::optional<double> area;
  std::optional<Segmentation> segmentation;
  std::optional<std::vector<double>> keypoints;
  std::optional<std::uint32_t> num_keypoints;
  // The box's width and height, or the keypoints, came as float32 numbers
  // (NumPy arrays or scalars): under the reference's reading the area, and
  // the keypoints' extent, are then computed in float32 as NumPy computes
  // them (`DtArea::FirstBox`, `DtArea::FirstKeypoints`).
  bool float32_box = false;
  bool float32_keypoints = false;
};

}  // namespace tolmark
