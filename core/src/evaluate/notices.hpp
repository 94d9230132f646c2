// What detections name that the ground truth lacks and an evaluation leaves
// out without refusing: categories it does not have (the reference's numbers
// are kept, but a whole result file of 0-based labels scores AP 0 without a
// word), and, under corrected parity, images it does not have; and where
// corrected parity's numbers part from the reference's on this input (a
// ground truth with id 0, keypoints across categories). The interface
// turns a non-empty record into one warning per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/params.hpp"

namespace tolmark {

// Ids the text shows of each kind; the rest are counted only.
inline constexpr std::size_t kNoticeIds = 5;

// The detections of one kind of notice and the smallest kNoticeIds of their
// distinct ids, ascending (so that batches merge into what the whole list
// gives).
struct NoticeIds {
  std::uint64_t detections = 0;
  std::vector<std::int64_t> smallest;
  bool more = false;  // a further distinct id was seen

  void add(std::int64_t id, std::uint64_t n);
  void merge(const NoticeIds& later);
};

struct DetectionNotices {
  // With categories in use: detections whose category the ground truth has
  // no record of, on images it has.
  NoticeIds categories;
  // Every category id of the detections taking part, known or not, is one
  // below (above) a ground-truth category id: labels counted from 0
  // against ids counted from 1 (or the other way round). Only then does
  // shifting every label mend them; the known ids count too, since ids
  // with gaps (1, 3, 18) read as indices (0, 1, 2) put some unknown ids
  // one below known ones while the shift breaks the rest.
  bool one_below_known = true;
  bool one_above_known = true;
  // Corrected parity: detections on images the ground truth lacks (strict
  // parity refuses them).
  NoticeIds images;
  // Corrected parity: the ground truth has an annotation with id 0, whose
  // matches the reference counts as false positives (quirk D7).
  bool gt_id_zero = false;
  // Corrected parity: keypoints with use_cats false, which the reference
  // matches to nothing (quirk F11).
  bool keypoints_across_categories = false;

  bool empty() const {
    return categories.detections == 0 && images.detections == 0 && !gt_id_zero && !keypoints_across_categories;
  }
  // Adds the notices of a later batch of the same stream.
  void merge(const DetectionNotices& later);
  // The warning, empty when there is nothing to say.
  std::string text() const;
};

// One pass over the (image, category) groups of `detections`. `known_image`
// and `known_category` test an id against the ground truth.
template <class KnownImage, class KnownCategory>
DetectionNotices gather_detection_notices(const CocoDetections& detections, ParityMode parity, bool use_cats,
                                          KnownImage&& known_image, KnownCategory&& known_category) {
  DetectionNotices out;
  // Groups come in order of first appearance, mostly image by image: the
  // image test is made once per run of one image.
  bool have_last = false, last_known = true;
  std::int64_t last_image = 0;
  for (const auto& [key, positions] : detections.by_image_category()) {
    if (positions.empty()) continue;
    const std::int64_t image_id = key.first, category_id = key.second;
    if (!have_last || image_id != last_image) {
      last_image = image_id;
      last_known = known_image(image_id);
      have_last = true;
    }
    if (!last_known) {
      // Strict parity refuses these before anything is evaluated.
      if (parity == ParityMode::Corrected) out.images.add(image_id, positions.size());
      continue;
    }
    if (!use_cats) continue;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (out.one_below_known) out.one_below_known = category_id != kMax && known_category(category_id + 1);
    if (out.one_above_known) out.one_above_known = category_id != kMin && known_category(category_id - 1);
    if (!known_category(category_id)) out.categories.add(category_id, positions.size());
  }
  return out;
}

// Notes where corrected parity's numbers part from the COCOeval reference's
// on this input (gt_id_zero, keypoints_across_categories); nothing in strict
// parity. The COCOeval routes call it; the analyses follow their own
// definitions.
void note_corrected_departures(DetectionNotices& notices, const Dataset& dataset, ParityMode parity,
                               bool keypoints, bool use_cats);

// A test of category ids against a sorted id list: a table when the ids
// span a short range (COCO's and LVIS's do), else a binary search.
class CategoryIdTest {
 public:
  explicit CategoryIdTest(std::span<const std::int64_t> sorted_ids);
  bool operator()(std::int64_t id) const;

 private:
  std::span<const std::int64_t> ids_;
  std::int64_t low_ = 0;
  std::vector<std::uint8_t> table_;
};

// The dataset's category ids, ascending and distinct.
std::vector<std::int64_t> sorted_category_ids(const Dataset& dataset);

}  // namespace tolmark
