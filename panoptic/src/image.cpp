#include "panoptic/src/image.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace tolmark::panoptic {

Result<SegmentMap, PanopticError> index_segments(std::int64_t image_id,
                                                 std::vector<SegmentInfo> segments,
                                                 std::string_view side) {
  SegmentMap map;
  map.reserve(segments.size());
  for (const SegmentInfo& s : segments)
    if (!map.emplace(s.id, s).second)
      return err(PanopticError(
          PanopticError::DuplicateSegmentId{std::string(side), image_id, s.id}));
  return map;
}

PanopticImage PanopticImage::assemble(std::uint32_t height, std::uint32_t width,
                                      std::vector<std::uint32_t> label_map, SegmentMap segments) {
  PanopticImage img;
  img.height_ = height;
  img.width_ = width;
  img.label_map_ = std::move(label_map);
  img.segments_ = std::move(segments);
  img.ids_.reserve(img.segments_.size());
  for (const auto& [id, s] : img.segments_) img.ids_.push_back(id);
  std::sort(img.ids_.begin(), img.ids_.end());
  return img;
}

Result<PanopticImage, PanopticError> PanopticImage::from_label_map(
    std::int64_t image_id, std::uint32_t height, std::uint32_t width,
    std::vector<std::uint32_t> label_map, std::vector<SegmentInfo> segments,
    std::string_view side) {
  const std::uint64_t expected = std::uint64_t{height} * width;
  if (label_map.size() != expected)
    return err(PanopticError(PanopticError::InvalidInput{
        "image_id=" + std::to_string(image_id) + ": label_map.len()=" +
        std::to_string(label_map.size()) + " but height*width=" + std::to_string(expected)}));
  TOLMARK_ASSIGN_OR_RETURN(SegmentMap map, index_segments(image_id, std::move(segments), side));
  if (is_prediction_side(side)) {
    std::unordered_set<std::uint32_t, IdHash> unseen;
    unseen.reserve(map.size());
    for (const auto& [id, s] : map) unseen.insert(id);
    // Segments are spatially coherent: most pixels repeat their left
    // neighbour, so one remembered id skips most lookups.
    std::uint32_t last = 0;
    for (std::uint32_t v : label_map) {
      if (v == 0 || v == last) continue;
      if (!map.contains(v))
        return err(PanopticError(PanopticError::UnknownSegmentId{image_id, v}));
      unseen.erase(v);
      last = v;
    }
    if (!unseen.empty()) {
      // Name the smallest missing id so the message is reproducible.
      const std::uint32_t missing = *std::min_element(unseen.begin(), unseen.end());
      return err(PanopticError(PanopticError::DeclaredSegmentMissing{image_id, missing}));
    }
  }
  return assemble(height, width, std::move(label_map), std::move(map));
}

void recompute_segment_areas(PanopticImage& image) {
  for (auto& [id, s] : image.segments_) s.area = 0;
  SegmentInfo* last = nullptr;
  std::uint32_t last_id = 0;
  for (std::uint32_t v : image.label_map_) {
    if (v == 0) continue;
    if (v != last_id || last == nullptr) {
      auto it = image.segments_.find(v);
      last_id = v;
      last = it == image.segments_.end() ? nullptr : &it->second;
      if (last == nullptr) continue;
    }
    ++last->area;
  }
}

}  // namespace tolmark::panoptic
