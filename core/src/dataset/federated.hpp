// LVIS federated metadata of a dataset: per image the positive, negative and
// not-exhaustive category-id sets, per category its frequency letter. Built
// once by the LVIS loader and never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/dataset/id_hash.hpp"
#include "core/src/dataset/records.hpp"

namespace tolmark {

using IdSet = std::unordered_set<std::int64_t, IdHash>;
using ImageIdSets = std::unordered_map<std::int64_t, IdSet, IdHash>;

// The first federated rule an image record breaks (a negative category with
// ground truth on the image, or a not-exhaustive one without): the LVIS
// evaluator reads such a file as it is, so strict parity evaluates it;
// corrected parity refuses it.
struct FederatedConflict {
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  std::string_view reason;  // static text
};

struct FederatedMeta {
  ImageIdSets pos_category_ids;
  ImageIdSets neg_category_ids;
  ImageIdSets not_exhaustive_category_ids;
  std::unordered_map<std::int64_t, LvisFrequency, IdHash> category_frequency;
  std::optional<FederatedConflict> conflict;

  // The set of `image_id` in `map`, or null when the image is not a key.
  static const IdSet* find(const ImageIdSets& map, std::int64_t image_id) {
    auto it = map.find(image_id);
    return it == map.end() ? nullptr : &it->second;
  }
  // Whether `category_id` is a member of the set of `image_id` in `map`.
  static bool contains(const ImageIdSets& map, std::int64_t image_id, std::int64_t category_id) {
    const IdSet* s = find(map, image_id);
    return s != nullptr && s->count(category_id) != 0;
  }
  bool is_negative(std::int64_t image_id, std::int64_t category_id) const {
    return contains(neg_category_ids, image_id, category_id);
  }
  const LvisFrequency* frequency(std::int64_t category_id) const {
    auto it = category_frequency.find(category_id);
    return it == category_frequency.end() ? nullptr : &it->second;
  }
};

// One map entry as (image id, its members ascending).
std::pair<std::int64_t, std::vector<std::int64_t>> sorted_id_sets(
    const std::pair<const std::int64_t, IdSet>& entry);

}  // namespace tolmark
