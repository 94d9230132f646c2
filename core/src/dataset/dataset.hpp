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

// An id that a ground-truth document lists more than once: the positions
// of its first two records in their list.
struct RepeatedId {
  std::int64_t id = 0;
  std::size_t first = 0;
  std::size_t second = 0;
};

// The first category id and the first annotation id that a document
// repeats, in document order (none when each is listed once).
struct RepeatedIds {
  std::optional<RepeatedId> category;
  std::optional<RepeatedId> annotation;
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

  // `from_parts` for the records of a ground-truth document, as the
  // reference's id indexes see them: a category id listed more than once is
  // one category (its last record, in the place of its first); an annotation
  // id listed more than once stands for its last record wherever it is
  // listed, so that record is evaluated once per listing and the earlier
  // ones not at all. The annotations are then put in the order the
  // reference gathers them, by image id and in document order within an
  // image. What was repeated is kept (`repeated_ids`): corrected parity
  // refuses it. Every loader builds its dataset here; errors are
  // `from_parts`' on the records as given.
  static Result<Dataset, EvalError> from_document(std::vector<ImageMeta> images,
                                                  std::vector<CocoAnnotation> annotations,
                                                  std::vector<CategoryMeta> categories,
                                                  ThreadPool* pool = nullptr);

  // Reads a COCO ground-truth document (never with federated metadata).
  // An LVIS document reads as COCO; the dataset says so (`lvis_read_as_coco`).
  static Result<Dataset, EvalError> from_coco_json(std::string_view json);
  // (`load_coco_json` of core/src/json_split is the same read on a pool.)
  // Reads an LVIS v1 ground-truth document and attaches its federated
  // metadata.
  static Result<Dataset, EvalError> from_lvis_json(std::string_view json);

  const std::vector<ImageMeta>& images() const { return *images_; }
  const std::vector<CategoryMeta>& categories() const { return *categories_; }
  const std::vector<CocoAnnotation>& annotations() const { return *annotations_; }

  const ImagePositions& by_image() const { return index_->by_image_category.images(); }
  const ImageCategoryPositions& by_image_category() const { return index_->by_image_category; }

  // The annotation positions of an image, or of an (image, category) pair;
  // empty when there are none. The view lives as long as the dataset.
  std::span<const std::uint64_t> ann_indices(std::int64_t image_id,
                                             std::optional<std::int64_t> category_id) const;

  // What the document repeated (empty for a dataset built by `from_parts`).
  const RepeatedIds& repeated_ids() const;

  bool is_federated() const { return federated_ != nullptr; }
  // The LVIS metadata, or null on a dataset without it.
  const FederatedMeta* federated() const { return federated_.get(); }
  // A COCO loader read this from an LVIS document (a category carried
  // LVIS's `frequency`): its federated metadata was left out.
  bool lvis_read_as_coco() const { return lvis_read_as_coco_; }
  // An annotation has id 0 (the reference's match tables read id 0 as no
  // match).
  bool has_annotation_id_zero() const { return annotation_id_zero_; }

  // The 32-byte fingerprint, computed on the first request.
  const Digest32& dataset_hash() const;
  bool hash_filled() const { return hash_cell_->filled(); }

 private:
  struct Index {
    ImageCategoryPositions by_image_category;
  };
  Dataset() = default;
  // `from_parts`, also finding the first annotation id listed twice when
  // asked (`repeated_annotation`).
  static Result<Dataset, EvalError> build(std::vector<ImageMeta> images, std::vector<CocoAnnotation> annotations,
                                          std::vector<CategoryMeta> categories, ThreadPool* pool,
                                          std::optional<RepeatedId>* repeated_annotation);
  friend struct DatasetBuilderAccess;

  std::shared_ptr<const std::vector<ImageMeta>> images_;
  std::shared_ptr<const std::vector<CategoryMeta>> categories_;
  std::shared_ptr<const std::vector<CocoAnnotation>> annotations_;
  std::shared_ptr<const Index> index_;
  std::shared_ptr<const HashCell> hash_cell_;
  std::shared_ptr<const FederatedMeta> federated_;
  std::shared_ptr<const RepeatedIds> repeated_;  // null: nothing repeated
  bool lvis_read_as_coco_ = false;
  bool annotation_id_zero_ = false;
};

// Corrected parity's refusal of a dataset whose document repeated a
// category or an annotation id (the category first), naming both records.
Status<EvalError> refuse_repeated_ids(const Dataset& dataset);
// Everything corrected parity refuses of a ground truth that strict parity
// evaluates as its reference does: a broken federated rule of an LVIS
// document (LvisFederatedConflict), then the repeated ids above.
Status<EvalError> refuse_for_corrected_parity(const Dataset& dataset);

// The loaders' access to a dataset that nobody else has seen yet.
struct DatasetBuilderAccess {
  static void attach_federated(Dataset& ds, FederatedMeta meta) {
    ds.federated_ = std::make_shared<const FederatedMeta>(std::move(meta));
  }
  static void mark_lvis_read_as_coco(Dataset& ds) { ds.lvis_read_as_coco_ = true; }
};

}  // namespace tolmark
