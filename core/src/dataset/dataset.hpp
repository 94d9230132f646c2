// Dataset: the parsed ground truth. Three record lists kept as received, the
// annotation lookups by image and by (image, category), optional LVIS
// federated metadata and a lazily computed fingerprint. Immutable once built
// and cheap to copy: copies share everything, the fingerprint cell included.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/dataset/federated.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/dataset/position_index.hpp"
#include "core/src/dataset/records.hpp"

namespace tolmark {


// The fingerprint cell: filled once, shared by every copy of a dataset.
class HashCell {
 public:
  template <class F>
  const Digest32& get_or_fill(F&& compute) const {
    std::call_once(once_, [&] {
      value_ = compute();
      filled_.store(true, std::memory_order_release);
    });
    return value_;
  }
  bool filled() const { return filled_.load(std::memory_order_acquire); }

 private:
  mutable std::once_flag once_;
  mutable Digest32 value_{};
  mutable std::atomic<bool> filled_{false};
};

class Dataset {
 public:
  // Takes over the three lists (images, annotations, categories, in this
  // order), checks that every annotation names a known image and category,
  // and builds the lookups (on `pool` when given).
  static Result<Dataset, EvalError> from_parts(std::vector<ImageMeta> images,
                                               std::vector<CocoAnnotation> annotations,
                                               std::vector<CategoryMeta> categories,
                                               ThreadPool* pool = nullptr);

  // Reads a COCO ground-truth document (never with federated metadata).
  static Result<Dataset, EvalError> from_coco_json(std::string_view json);
  // (`load_coco_json` of core/src/json_split is the same read on a pool.)
  // Reads an LVIS v1 ground-truth document and attaches its federated
  // metadata.
  static Result<Dataset, EvalError> from_lvis_json(std::string_view json);

  const std::vector<ImageMeta>& images() const { return *images_; }
  const std::vector<CategoryMeta>& categories() const { return *categories_; }
  const std::vector<CocoAnnotation>& annotations() const { return *annotations_; }
  const std::shared_ptr<const std::vector<ImageMeta>>& shared_images() const { return images_; }
  const std::shared_ptr<const std::vector<CategoryMeta>>& shared_categories() const {
    return categories_;
  }
  const std::shared_ptr<const std::vector<CocoAnnotation>>& shared_annotations() const {
    return annotations_;
  }

  const ImagePositions& by_image() const { return index_->by_image_category.images(); }
  const ImageCategoryPositions& by_image_category() const { return index_->by_image_category; }

  // The annotation positions of an image, or of an (image, category) pair;
  // empty when there are none. The view lives as long as the dataset.
  std::span<const std::uint64_t> ann_indices(std::int64_t image_id,
                                             std::optional<std::int64_t> category_id) const;

  bool is_federated() const { return federated_ != nullptr; }
  // The LVIS metadata, or null on a dataset without it.
  const FederatedMeta* federated() const { return federated_.get(); }

  // The 32-byte fingerprint, computed on the first request.
  const Digest32& dataset_hash() const;
  bool hash_filled() const { return hash_cell_->filled(); }

 private:
  struct Index {
    ImageCategoryPositions by_image_category;
  };
  Dataset() = default;
  friend struct DatasetBuilderAccess;

  std::shared_ptr<const std::vector<ImageMeta>> images_;
  std::shared_ptr<const std::vector<CategoryMeta>> categories_;
  std::shared_ptr<const std::vector<CocoAnnotation>> annotations_;
  std::shared_ptr<const Index> index_;
  std::shared_ptr<const HashCell> hash_cell_;
  std::shared_ptr<const FederatedMeta> federated_;
};

// The loaders' access to a dataset that nobody else has seen yet.
struct DatasetBuilderAccess {
  static void attach_federated(Dataset& ds, FederatedMeta meta) {
    ds.federated_ = std::make_shared<const FederatedMeta>(std::move(meta));
  }
};

}  // namespace tolmark
