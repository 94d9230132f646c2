// The streaming semantic evaluator, its partial blob and the merge of the
// blobs of several ranks.
//
// Body of a semantic partial (little-endian, offsets from the body start):
//   0        8 n^2   confusion counts, index g * n + d
//   8 n^2    8 m     image ids, ascending
//   R        20      root: i32 offset to the counts (-R), u32 n^2,
//                    u32 update count (low 32 bits), i32 offset to the ids
//                    (from R + 12), u32 m
// with R = 8 n^2 + 8 m; the body is R + 20 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/src/dataset/id_hash.hpp"
#include "core/src/stream/partial_frame.hpp"
#include "semantic/src/summarize.hpp"

namespace tolmark {

// BLAKE3 of n_classes (u32 LE), then 0x01 and the ignore label (u32 LE), or 0x00.
Digest32 semantic_dataset_hash(std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label);
// BLAKE3 of the one parity byte.
Digest32 semantic_params_hash(ParityMode parity);
// The header values a semantic partial carries (the rank aside).
PartialExpectation semantic_partial_expectation(std::uint32_t n_classes,
                                                std::optional<std::uint32_t> ignore_label,
                                                ParityMode parity);

struct SemanticPartialBody {
  std::vector<std::uint64_t> counts;
  std::uint32_t n_updates = 0;
  std::vector<std::int64_t> image_ids;
};
// The archived body; the error is the archive writer's reason.
Result<std::vector<std::uint8_t>, std::string> write_semantic_partial_body(
    std::span<const std::uint64_t> counts, std::span<const std::int64_t> image_ids,
    std::uint32_t n_updates);
// Checks the root and both arrays (bounds, alignment, order) before copying
// them out; the error says what was wrong.
Result<SemanticPartialBody, std::string> read_semantic_partial_body(std::span<const std::uint8_t> body);

class StreamingSemanticEvaluator {
 public:
  // InvalidConfig when n_classes is 0 or its n^2 counters cannot be held.
  static Result<StreamingSemanticEvaluator, SemanticError> create(
      std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label, ParityMode parity);
  // Sets the rank; after an update the evaluator is dropped and the
  // result is a partial error.
  static Result<StreamingSemanticEvaluator, SemanticError> with_rank(
      StreamingSemanticEvaluator&& self, std::uint32_t rank_id);

  // One image: ShapeMismatch (flat shapes) when the lengths differ, and the
  // evaluator is unchanged. An image id seen before is counted again. Under
  // the corrected parity an image with predictions at or above n_classes
  // under a ground-truth class is refused (PredictionOutOfRange), the
  // evaluator unchanged; under the strict one their pixels are skipped and
  // counted in confusion().skipped.
  Status<SemanticError> update_u8(std::int64_t image_id, std::span<const std::uint8_t> gt,
                                  std::span<const std::uint8_t> dt);
  Status<SemanticError> update_u16(std::int64_t image_id, std::span<const std::uint16_t> gt,
                                   std::span<const std::uint16_t> dt);
  Status<SemanticError> update_u32(std::int64_t image_id, std::span<const std::uint32_t> gt,
                                   std::span<const std::uint32_t> dt);
  // Many images, counted on `pool` (null: the calling thread); all lengths
  // are checked first, the first mismatch fails and nothing is counted; the
  // refusal of one image (first in item order) refuses the batch.
  Status<SemanticError> update_batch(ThreadPool* pool, std::span<const BatchItem<std::uint8_t>> items);
  Status<SemanticError> update_batch(ThreadPool* pool, std::span<const BatchItem<std::uint16_t>> items);
  Status<SemanticError> update_batch(ThreadPool* pool, std::span<const BatchItem<std::uint32_t>> items);

  SemanticSummary finalize() &&;
  Result<std::vector<std::uint8_t>, SemanticError> to_partial() &&;

  const ConfusionAccumulator& confusion() const { return confusion_; }
  std::optional<std::uint32_t> ignore_label() const { return ignore_label_; }
  std::optional<std::uint32_t> rank_id() const { return rank_id_; }
  std::uint64_t n_updates() const { return n_updates_; }
  const std::unordered_set<std::int64_t, IdHash>& seen_image_ids() const { return seen_; }
  ParityMode parity() const { return parity_; }

 private:
  friend Result<StreamingSemanticEvaluator, SemanticError> merge_semantic_partials_core(
      std::uint32_t, std::optional<std::uint32_t>, ParityMode,
      std::span<const std::span<const std::uint8_t>>);
  StreamingSemanticEvaluator(std::uint32_t n, std::optional<std::uint32_t> ignore, ParityMode parity)
      : confusion_(n), ignore_label_(ignore), parity_(parity) {}
  template <class T>
  Status<SemanticError> update_one(std::int64_t image_id, std::span<const T> gt,
                                   std::span<const T> dt);
  template <class T>
  Status<SemanticError> update_many(ThreadPool* pool, std::span<const BatchItem<T>> items);

  ConfusionAccumulator confusion_;
  std::optional<std::uint32_t> ignore_label_;
  std::optional<std::uint32_t> rank_id_;
  std::unordered_set<std::int64_t, IdHash> seen_;
  std::uint64_t n_updates_ = 0;
  ParityMode parity_ = ParityMode::Strict;
};

// Checks every blob in list order (frame, header against these arguments,
// strict-parity rank uniqueness, body, image overlap, count length, then the
// counts' values: none in the ignore label's row, and all of them together
// within 2^64 - 1) and sums them into a fresh evaluator without a rank. The
// update total saturates at 2^32 - 1.
Result<StreamingSemanticEvaluator, SemanticError> merge_semantic_partials_core(
    std::uint32_t n_classes, std::optional<std::uint32_t> ignore_label, ParityMode parity,
    std::span<const std::span<const std::uint8_t>> blobs);

}  // namespace tolmark
