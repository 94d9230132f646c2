/*
 * Collects what an evaluation should warn about, merges it over the batches of a stream and turns
 * it into one text. Ids are kept as a saturating count plus a short sorted list of the smallest
 * distinct ones, so memory stays bounded and merged batches give what the whole list would. The
 * shift flags are joined with "and", the other flags with "or". The rest supplies the sorted
 * category ids of a dataset and a quick membership test over such a list.
 */
#include "core/src/evaluate/notices.hpp"

#include <algorithm>

#include "core/src/base/checked.hpp"
#include "core/src/dataset/dataset.hpp"

namespace tolmark {

void NoticeIds::add(std::int64_t id, std::uint64_t n) {
  // Counted before the id is looked up, so a repeated id still adds its detections.
  detections = saturating_add(detections, n);
  auto it = std::lower_bound(smallest.begin(), smallest.end(), id);
  if (it != smallest.end() && *it == id) return;
  // With 10, 30, 40, 60, 70 held, adding 50 drops 70 and leaves 10, 30, 40, 50, 60. An id above
  // the largest one held is itself left out. Either way a distinct id goes unshown, which sets the
  // flag.
  if (smallest.size() == kNoticeIds) {
    more = true;
    if (it == smallest.end()) return;
    smallest.pop_back();
  }
  smallest.insert(it, id);
}

// The smallest ids of the union are among the smallest of each side, so merging the two short
// lists loses nothing.
void NoticeIds::merge(const NoticeIds& later) {
  if (later.detections == 0) return;
  const std::uint64_t n = saturating_add(detections, later.detections);
  // A count of 0 leaves the total alone; it was summed once above, since the listed ids do not say
  // how many detections each one had.
  for (std::int64_t id : later.smallest) add(id, 0);
  detections = n;
  more = more || later.more;
}

// The shift flags start out true, so a batch in which no detection took part leaves them as they
// are.
void DetectionNotices::merge(const DetectionNotices& later) {
  // Each batch tested its own ids; the shift mends the whole list only if
  // it mends every batch.
  one_below_known = one_below_known && later.one_below_known;
  one_above_known = one_above_known && later.one_above_known;
  categories.merge(later.categories);
  images.merge(later.images);
  gt_id_zero = gt_id_zero || later.gt_id_zero;
  keypoints_across_categories = keypoints_across_categories || later.keypoints_across_categories;
}

void note_corrected_departures(DetectionNotices& notices, const Dataset& dataset, ParityMode parity,
                               bool keypoints, bool use_cats) {
  if (parity != ParityMode::Corrected) return;
  notices.gt_id_zero = notices.gt_id_zero || dataset.has_annotation_id_zero();
  notices.keypoints_across_categories = notices.keypoints_across_categories || (keypoints && !use_cats);
}

namespace {

std::string count_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " detection names " : " detections name ");
}

std::string ids_text(const NoticeIds& ids) {
  std::string out;
  for (std::size_t j = 0; j < ids.smallest.size(); ++j) {
    if (j > 0) out += ", ";
    out += std::to_string(ids.smallest[j]);
  }
  if (ids.more) out += " and others";
  return out;
}

}  // namespace

std::string DetectionNotices::text() const {
  std::string out;
  if (categories.detections != 0) {
    out = "tolmark: " + count_text(categories.detections) + "a category the ground truth does not have (" +
          (categories.smallest.size() == 1 && !categories.more ? "category_id " : "category_ids ") +
          ids_text(categories) +
          "); such detections match nothing and count nowhere, so the categories they were meant for lose "
          "their recall (the reference's numbers are kept).";
    // Read only when some category is unknown, since the flags are also true when nothing was
    // tested. Both can hold at once: with ground-truth ids 1 and 3, label 2 is next to each, and
    // the first wording is used.
    if (one_below_known)
      out += " The ids look shifted by one: each detection's category_id plus 1 is a ground-truth category id "
             "(labels counted from 0 against ids counted from 1?).";
    else if (one_above_known)
      out += " The ids look shifted by one: each detection's category_id minus 1 is a ground-truth category id.";
  }
  if (images.detections != 0) {
    if (!out.empty()) out += ' ';
    out += "tolmark: " + count_text(images.detections) + "an image the ground truth does not have (" +
           (images.smallest.size() == 1 && !images.more ? "image_id " : "image_ids ") + ids_text(images) +
           "); corrected parity leaves such detections out (strict parity refuses them, as the reference's "
           "loadRes does).";
  }
  auto add = [&](const char* text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  if (gt_id_zero)
    add("tolmark: the ground truth has an annotation with id 0; pycocotools counts a detection matched to it as a "
        "false positive (its match tables read id 0 as no match, quirk D7), corrected parity as a true positive.");
  if (keypoints_across_categories)
    add("tolmark: keypoints with use_cats=False: pycocotools matches nothing there (its OKS table stays empty, quirk "
        "F11), so every detection is a false positive; corrected parity matches keypoints across categories.");
  return out;
}

// Keeps a view, not a copy, so the list must outlive this object. It must be ascending, as its
// ends are taken as the range.
CategoryIdTest::CategoryIdTest(std::span<const std::int64_t> sorted_ids) : ids_(sorted_ids) {
  // A byte per id of the range when it is at most 64 KiB and not much
  // sparser than the list: COCO's 1..90, LVIS's 1..1203.
  if (ids_.empty()) return;
  // Unsigned subtraction gives the right distance even where the signed one would overflow.
  const std::uint64_t span = static_cast<std::uint64_t>(ids_.back()) - static_cast<std::uint64_t>(ids_.front());
  // Ids 1, 3, 18 span 17, within 64 * 3 = 192, and get an 18-byte table. A list reaching from -5
  // to 2^40 is left to the binary search.
  if (span >= (std::uint64_t{1} << 16) || span > 64 * ids_.size()) return;
  low_ = ids_.front();
  table_.assign(static_cast<std::size_t>(span) + 1, 0);
  for (std::int64_t id : ids_) table_[static_cast<std::size_t>(static_cast<std::uint64_t>(id - low_))] = 1;
}

bool CategoryIdTest::operator()(std::int64_t id) const {
  if (!table_.empty()) {
    // An id below low_ wraps to a huge value, so the one comparison with the size rejects ids on
    // both sides of the range: id 0 with low_ 1 becomes 2^64 - 1.
    const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(low_);
    return at < table_.size() && table_[static_cast<std::size_t>(at)] != 0;
  }
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

std::vector<std::int64_t> sorted_category_ids(const Dataset& dataset) {
  std::vector<std::int64_t> ids;
  ids.reserve(dataset.categories().size());
  for (const CategoryMeta& c : dataset.categories()) ids.push_back(c.id);
  std::sort(ids.begin(), ids.end());
  // unique removes only adjacent repeats, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace tolmark
