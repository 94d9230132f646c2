#include "core/src/dataset/dataset.hpp"

#include <string>
#include <unordered_set>

#include "core/src/dataset/fingerprint.hpp"

namespace tolmark {

Result<Dataset, EvalError> Dataset::from_parts(std::vector<ImageMeta> images,
                                               std::vector<CocoAnnotation> annotations,
                                               std::vector<CategoryMeta> categories,
                                               ThreadPool* pool) {
  std::unordered_set<std::int64_t, IdHash> image_ids;
  image_ids.reserve(images.size());
  for (const ImageMeta& im : images) image_ids.insert(im.id);
  std::unordered_set<std::int64_t, IdHash> category_ids;
  category_ids.reserve(categories.size());
  for (const CategoryMeta& c : categories) category_ids.insert(c.id);

  for (std::size_t p = 0; p < annotations.size(); ++p) {
    const CocoAnnotation& a = annotations[p];
    if (!image_ids.count(a.image_id)) {
      return err(EvalError::invalid_annotation("annotation id=" + std::to_string(a.id) +
                                               " references unknown image_id=" +
                                               std::to_string(a.image_id)));
    }
    if (!category_ids.count(a.category_id)) {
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
