#include "core/src/tide/confusion.hpp"

#include <algorithm>
#include <string>

namespace tolmark {

CategoryIndex::CategoryIndex(const Dataset& dataset) {
  ids_.reserve(dataset.categories().size());
  for (const auto& c : dataset.categories()) ids_.push_back(c.id);
  std::sort(ids_.begin(), ids_.end());
}

std::ptrdiff_t CategoryIndex::find(std::int64_t category_id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), category_id);
  return it != ids_.end() && *it == category_id ? it - ids_.begin() : -1;
}

Result<std::size_t, EvalError> unknown_category_error(const CategoryIndex& index, std::int64_t category_id,
                                                      std::string_view side, std::int64_t annotation_id,
                                                      std::int64_t image_id) {
  const std::ptrdiff_t k = index.find(category_id);
  if (k >= 0) return static_cast<std::size_t>(k);
  return err(EvalError::invalid_annotation(
      std::string(side) + " id=" + std::to_string(annotation_id) + " on image " + std::to_string(image_id) +
      " references category_id=" + std::to_string(category_id) +
      " not present in the GT dataset's category list; the cross-class IoU side pass needs every "
      "annotation's category to be known."));
}

}  // namespace tolmark
