#include "core/src/dataset/dataset.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/src/base/checked.hpp"
#include "core/src/dataset/fingerprint.hpp"

namespace tolmark {

namespace {

// The ids of the image or category records, asked once per annotation.
// Ids that lie close together (COCO's run 1 to n) are one bit each over
// their range, tested without hashing; scattered ids go to a hash set. The
// hash probes for all ids cost 3% of a 36,000-annotation load.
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

// Annotation ids met so far, asked once per annotation in the pass that
// checks its references (a pass of its own over 400,000 records costs
// 16 ms of memory traffic). Ids within a window around the median of five
// spread over the list, where COCO's run 1 to n lies, are one bit each (8
// bytes per annotation); the rest, such as COCO's crowd ids near 9e11, go
// to an open-addressing table (std::unordered_set takes 110 ms for
// 400,000 scattered ids).
class SeenIds {
 public:
  explicit SeenIds(const std::vector<CocoAnnotation>& anns) {
    const std::size_t n = anns.size();
    if (n == 0) return;
    std::int64_t sample[5] = {anns[0].id, anns[n / 4].id, anns[n / 2].id, anns[n / 4 * 3].id, anns[n - 1].id};
    std::nth_element(sample, sample + 2, sample + 5);
    const std::size_t words = n + 64;
    // Two's-complement: the window starts half its width below the median.
    lo_ = static_cast<std::uint64_t>(sample[2]) - std::uint64_t{32} * words;
    bits_.assign(words, 0);
  }

  // False when `id` was met before.
  bool insert(std::int64_t id) {
    const std::uint64_t k = static_cast<std::uint64_t>(id) - lo_;
    if (k / 64 < bits_.size()) {
      std::uint64_t& word = bits_[k / 64];
      const std::uint64_t bit = std::uint64_t{1} << (k % 64);
      if ((word & bit) != 0) return false;
      word |= bit;
      return true;
    }
    return insert_far(static_cast<std::uint64_t>(id));
  }

 private:
  bool insert_far(std::uint64_t id) {
    if (id == kEmpty) {
      const bool fresh = !empty_met_;
      empty_met_ = true;
      return fresh;
    }
    if (2 * (held_ + 1) > table_.size()) grow();
    std::uint64_t& slot = find(table_, id);
    if (slot == id) return false;
    slot = id;
    ++held_;
    return true;
  }

  // The slot of `id`, or the empty one where it goes.
  static std::uint64_t& find(std::vector<std::uint64_t>& table, std::uint64_t id) {
    const std::size_t mask = table.size() - 1;
    std::size_t i = mix_id(id) & mask;
    while (table[i] != id && table[i] != kEmpty) i = (i + 1) & mask;
    return table[i];
  }

  // Four times the room (1,024 slots to start), so that a list of scattered
  // ids rehashes little: 400,000 take 10 ms, 25 when doubling.
  void grow() {
    std::vector<std::uint64_t> bigger(table_.empty() ? 1024 : 4 * table_.size(), kEmpty);
    for (std::uint64_t id : table_)
      if (id != kEmpty) find(bigger, id) = id;
    table_ = std::move(bigger);
  }

  // The slot mark; the id with these bits is kept aside.
  static constexpr std::uint64_t kEmpty = std::uint64_t{1} << 63;
  std::uint64_t lo_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> table_;  // a power of two long, at most half full
  std::size_t held_ = 0;
  bool empty_met_ = false;
};

std::optional<RepeatedId> first_repeated_category(const std::vector<CategoryMeta>& categories) {
  std::unordered_map<std::int64_t, std::size_t, IdHash> first;
  first.reserve(categories.size());
  for (std::size_t p = 0; p < categories.size(); ++p) {
    const auto [it, fresh] = first.try_emplace(categories[p].id, p);
    if (!fresh) return RepeatedId{categories[p].id, it->second, p};
  }
  return std::nullopt;
}

// One record per category id: the last one listed, in the place of the
// first (as a dictionary keyed by id keeps them).
std::vector<CategoryMeta> one_per_id(const std::vector<CategoryMeta>& categories) {
  std::vector<CategoryMeta> out;
  std::unordered_map<std::int64_t, std::size_t, IdHash> place;
  place.reserve(categories.size());
  for (const CategoryMeta& c : categories) {
    const auto [it, fresh] = place.try_emplace(c.id, out.size());
    if (fresh)
      out.push_back(c);
    else
      out[it->second] = c;
  }
  return out;
}

// The annotations as the reference gathers them when its index by id holds
// one record per id: images by ascending id, each image's listings in
// document order, each listing the last record with its id. A record then
// sits in its own (image, category) cell once per listing of its id.
std::vector<CocoAnnotation> as_gathered(const Dataset& ds) {
  const std::vector<CocoAnnotation>& anns = ds.annotations();
  std::unordered_map<std::int64_t, std::size_t, IdHash> last;
  last.reserve(anns.size());
  for (std::size_t p = 0; p < anns.size(); ++p) last[anns[p].id] = p;
  std::vector<std::int64_t> image_ids;
  image_ids.reserve(ds.images().size());
  for (const ImageMeta& im : ds.images()) image_ids.push_back(im.id);
  std::sort(image_ids.begin(), image_ids.end());
  image_ids.erase(std::unique(image_ids.begin(), image_ids.end()), image_ids.end());
  std::vector<CocoAnnotation> out;
  out.reserve(anns.size());
  for (std::int64_t image : image_ids)
    for (std::uint64_t p : ds.ann_indices(image, std::nullopt)) out.push_back(anns[last.at(anns[p].id)]);
  return out;
}

std::string repeated_text(const RepeatedId& r, std::string_view kind, std::string_view list,
                          std::string_view strict) {
  return std::string(kind) + " id=" + std::to_string(r.id) + " is listed more than once in the ground truth (" +
         std::string(list) + "[" + std::to_string(r.first) + "] and " + std::string(list) + "[" +
         std::to_string(r.second) + "]); corrected parity refuses duplicate " + std::string(kind) + " ids, strict " +
         std::string(strict);
}

}  // namespace

Result<Dataset, EvalError> Dataset::from_parts(std::vector<ImageMeta> images,
                                               std::vector<CocoAnnotation> annotations,
                                               std::vector<CategoryMeta> categories,
                                               ThreadPool* pool) {
  return build(std::move(images), std::move(annotations), std::move(categories), pool, nullptr);
}

Result<Dataset, EvalError> Dataset::build(std::vector<ImageMeta> images, std::vector<CocoAnnotation> annotations,
                                          std::vector<CategoryMeta> categories, ThreadPool* pool,
                                          std::optional<RepeatedId>* repeated_annotation) {
  const IdMembership image_ids(images);
  const IdMembership category_ids(categories);
  std::optional<SeenIds> seen;
  if (repeated_annotation != nullptr) seen.emplace(annotations);
  std::size_t repeat_at = 0;  // the first annotation whose id came before; 0 for none
  bool id_zero = false;

  for (std::size_t p = 0; p < annotations.size(); ++p) {
    const CocoAnnotation& a = annotations[p];
    if (seen && !seen->insert(a.id) && repeat_at == 0) repeat_at = p;
    id_zero = id_zero || a.id == 0;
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
  if (repeat_at != 0) {
    const std::int64_t id = annotations[repeat_at].id;
    std::size_t q = 0;
    while (annotations[q].id != id) ++q;
    *repeated_annotation = RepeatedId{id, q, repeat_at};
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
  ds.annotation_id_zero_ = id_zero;
  return ds;
}

Result<Dataset, EvalError> Dataset::from_document(std::vector<ImageMeta> images,
                                                  std::vector<CocoAnnotation> annotations,
                                                  std::vector<CategoryMeta> categories, ThreadPool* pool) {
  RepeatedIds repeated;
  repeated.category = first_repeated_category(categories);
  // Built as given first, so that a reference error names the record the
  // document lists first.
  TOLMARK_ASSIGN_OR_RETURN(Dataset ds, build(std::move(images), std::move(annotations), std::move(categories), pool,
                                             &repeated.annotation));
  if (!repeated.category && !repeated.annotation) return ds;
  if (repeated.annotation) {
    std::vector<CocoAnnotation> gathered = as_gathered(ds);
    TOLMARK_ASSIGN_OR_RETURN(ds, from_parts(ds.images(), std::move(gathered), ds.categories(), pool));
  }
  if (repeated.category)
    ds.categories_ = std::make_shared<const std::vector<CategoryMeta>>(one_per_id(ds.categories()));
  ds.repeated_ = std::make_shared<const RepeatedIds>(repeated);
  return ds;
}

const RepeatedIds& Dataset::repeated_ids() const {
  static const RepeatedIds kNone;
  return repeated_ != nullptr ? *repeated_ : kNone;
}

Status<EvalError> refuse_repeated_ids(const Dataset& dataset) {
  const RepeatedIds& r = dataset.repeated_ids();
  if (r.category)
    return err(EvalError::invalid_annotation(
        repeated_text(*r.category, "category", "categories", "evaluates each id once")));
  if (r.annotation)
    return err(EvalError::invalid_annotation(repeated_text(*r.annotation, "annotation", "annotations",
                                                           "evaluates the last record with the id wherever the id "
                                                           "is listed")));
  return Unit{};
}

Status<EvalError> refuse_for_corrected_parity(const Dataset& dataset) {
  if (const FederatedMeta* fed = dataset.federated(); fed != nullptr && fed->conflict) {
    const FederatedConflict& c = *fed->conflict;
    return err(EvalError::lvis_federated_conflict(c.image_id, c.category_id, c.reason));
  }
  return refuse_repeated_ids(dataset);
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
