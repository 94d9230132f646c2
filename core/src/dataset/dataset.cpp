#include "core/src/dataset/dataset.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/src/base/checked.hpp"
#include "core/src/dataset/fingerprint.hpp"

namespace tolmark {

namespace {

// The ids of the image or category records, asked once per annotation.
// Ids that lie close together (COCO's run 1 to n) are one bit each over
// their range, tested without hashing; scattered ids go to a hash set. The
// hash probes had cost 3% of a 36,000-annotation load.
class IdMembership {
 public:
  template <class Records>
  explicit IdMembership(const Records& records) {
    if (records.empty()) return;
    std::int64_t lo = records.front().id, hi = lo;
    for (const auto& r : records) {
      lo = std::min(lo, r.id);
      hi = std::max(hi, r.id);
    }
    const auto span = checked_sub_as<std::uint64_t>(hi, lo);
    if (span && *span / 8 <= records.size() + 1024) {
      lo_ = lo;
      span_ = *span;
      bits_.assign(*span / 64 + 1, 0);
      for (const auto& r : records) {
        const std::uint64_t k = static_cast<std::uint64_t>(r.id) - static_cast<std::uint64_t>(lo);
        bits_[k / 64] |= std::uint64_t{1} << (k % 64);
      }
      return;
    }
    hashed_.reserve(records.size());
    for (const auto& r : records) hashed_.insert(r.id);
  }

  bool contains(std::int64_t id) const {
    if (bits_.empty()) return hashed_.count(id) != 0;
    // Two's-complement distance: ids below the range wrap past it.
    const std::uint64_t k = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(lo_);
    return k <= span_ && ((bits_[k / 64] >> (k % 64)) & 1u) != 0;
  }

 private:
  std::int64_t lo_ = 0;
  std::uint64_t span_ = 0;
  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::int64_t, IdHash> hashed_;
};

}  // namespace

Result<Dataset, EvalError> Dataset::from_parts(std::vector<ImageMeta> images,
                                               std::vector<CocoAnnotation> annotations,
                                               std::vector<CategoryMeta> categories,
                                               ThreadPool* pool) {
  const IdMembership image_ids(images);
  const IdMembership category_ids(categories);

  for (std::size_t p = 0; p < annotations.size(); ++p) {
    const CocoAnnotation& a = annotations[p];
    if (!image_ids.contains(a.image_id)) {
      return err(EvalError::invalid_annotation("annotation id=" + std::to_string(a.id) +
                                               " references unknown image_id=" +
                                               std::to_string(a.image_id)));
    }
    if (!category_ids.contains(a.category_id)) {
      return err(EvalError::invalid_annotation("annotation id=" + std::to_string(a.id) +
                                               " references unknown category_id=" +
                                               std::to_string(a.category_id)));
    }
  }
  auto index = std::make_shared<Index>();
  index->by_image_category = ImageCategoryPositions::build(annotations.size(), [&](std::size_t p) {
    return IdPair{annotations[p].image_id, annotations[p].category_id};
  }, pool);

  Dataset ds;
  ds.images_ = std::make_shared<const std::vector<ImageMeta>>(std::move(images));
  ds.annotations_ = std::make_shared<const std::vector<CocoAnnotation>>(std::move(annotations));
  ds.categories_ = std::make_shared<const std::vector<CategoryMeta>>(std::move(categories));
  ds.index_ = std::move(index);
  ds.hash_cell_ = std::make_shared<const HashCell>();
  return ds;
}

std::span<const std::uint64_t> Dataset::ann_indices(
    std::int64_t image_id, std::optional<std::int64_t> category_id) const {
  if (category_id) return index_->by_image_category.positions(IdPair{image_id, *category_id});
  return index_->by_image_category.images().positions(image_id);
}

const Digest32& Dataset::dataset_hash() const {
  return hash_cell_->get_or_fill([this] { return compute_dataset_hash(*this); });
}

}  // namespace tolmark
