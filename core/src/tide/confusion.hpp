// The category index of the cross-category analyses: every detection and
// ground truth they visit must name a category of the dataset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/errors/eval_error.hpp"

namespace tolmark {

// The dataset's category ids, ascending; an id's position is its index.
class CategoryIndex {
 public:
  explicit CategoryIndex(const Dataset& dataset);
  // The position of `category_id`, or -1 when it is not a dataset category.
  std::ptrdiff_t find(std::int64_t category_id) const;
  std::size_t size() const { return ids_.size(); }

 private:
  std::vector<std::int64_t> ids_;
};

// The position of `category_id`, or the InvalidAnnotation error naming the
// record: `side` is "DT" for a detection and "GT" for a ground truth.
Result<std::size_t, EvalError> unknown_category_error(const CategoryIndex& index, std::int64_t category_id,
                                                      std::string_view side, std::int64_t annotation_id,
                                                      std::int64_t image_id);

}  // namespace tolmark
