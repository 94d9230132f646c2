// The in-memory form of one annotated panoptic image: a row-major map of
// segment ids (0 = void) and the segments the image declares.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "panoptic/src/error.hpp"

namespace tolmark::panoptic {

struct SegmentInfo {
  std::uint32_t id = 0;
  std::int64_t category_id = 0;
  bool iscrowd = false;
  // Declared for ground truth; recounted from the pixels for predictions.
  std::uint64_t area = 0;
  friend bool operator==(const SegmentInfo&, const SegmentInfo&) = default;
};

using SegmentMap = std::unordered_map<std::uint32_t, SegmentInfo, IdHash>;

// Only the exact side text "dt" selects the prediction checks.
inline bool is_prediction_side(std::string_view side) { return side == "dt"; }

class PanopticImage {
 public:
  PanopticImage() = default;

  // Builds an image from a decoded label map. Checks, in order: the map
  // holds height*width ids; no id is declared twice; and on the "dt" side,
  // every non-zero pixel is declared and every declared id has a pixel.
  static Result<PanopticImage, PanopticError> from_label_map(std::int64_t image_id,
                                                             std::uint32_t height,
                                                             std::uint32_t width,
                                                             std::vector<std::uint32_t> label_map,
                                                             std::vector<SegmentInfo> segments,
                                                             std::string_view side);

  std::uint32_t height() const { return height_; }
  std::uint32_t width() const { return width_; }
  std::uint64_t pixel_count() const { return std::uint64_t{height_} * width_; }
  const std::vector<std::uint32_t>& label_map() const { return label_map_; }
  const SegmentMap& segments() const { return segments_; }
  // The declared ids, ascending.
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  const SegmentInfo* find(std::uint32_t id) const {
    auto it = segments_.find(id);
    return it == segments_.end() ? nullptr : &it->second;
  }

  // Every segment's area becomes its pixel count (ids no segment declares
  // are ignored). Run on predictions right after construction.
  friend void recompute_segment_areas(PanopticImage& image);

  // Assembles an image whose invariants the caller has already established
  // (the PNG decoder checks while it decodes).
  static PanopticImage assemble(std::uint32_t height, std::uint32_t width,
                                std::vector<std::uint32_t> label_map, SegmentMap segments);

 private:
  std::vector<std::uint32_t> label_map_;
  SegmentMap segments_;
  std::vector<std::uint32_t> ids_;
  std::uint32_t height_ = 0;
  std::uint32_t width_ = 0;
};

void recompute_segment_areas(PanopticImage& image);

// Inserts the declared segments in order; the first id declared twice fails
// with DuplicateSegmentId on `side`.
Result<SegmentMap, PanopticError> index_segments(std::int64_t image_id,
                                                 std::vector<SegmentInfo> segments,
                                                 std::string_view side);

}  // namespace tolmark::panoptic
