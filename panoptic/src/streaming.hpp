// Panoptic quality accumulated image by image or batch by batch, finalized
// into a summary or written as a partial blob. Matching always uses the
// IoU threshold 0.5 here. One thread uses an evaluator at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/evaluate/params.hpp"
#include "panoptic/src/drivers.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/image.hpp"
#include "panoptic/src/kernel.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::panoptic {

struct StreamItem {
  std::int64_t image_id = 0;
  PanopticImage gt;
  PanopticImage dt;
};

class StreamingPanopticEvaluator {
 public:
  StreamingPanopticEvaluator(CategoryMap categories, ParityMode parity, bool things_stuff_split,
                             bool retain_per_image_deltas);

  // Both only before the first accepted image; afterwards the evaluator is
  // dropped and the call fails.
  static Result<StreamingPanopticEvaluator, PanopticError> with_rank(
      StreamingPanopticEvaluator&& self, std::uint32_t rank_id);
  static Result<StreamingPanopticEvaluator, PanopticError> with_boundary(
      StreamingPanopticEvaluator&& self, double dilation_ratio);

  // The id is marked seen first: a failed match keeps it seen, so the same
  // id submitted again is a duplicate.
  Status<PanopticError> update(std::int64_t image_id, const PanopticImage& gt,
                               const PanopticImage& dt);
  // A batch: every id checked for duplicates first (nothing changes on a
  // failure), the images matched on the pool (null: this thread), then
  // added in ascending image id.
  Status<PanopticError> evaluate_images_parallel(std::vector<StreamItem> items,
                                                 ThreadPool* pool = nullptr);
  // Many images with the effect of `update` on each in list order: every
  // image fails or counts on its own (a duplicate id, a failed match), the
  // matching runs on the pool, and the counts are added in list order, so
  // neither the pool nor how a stream is cut into batches changes a sum.
  // One entry per item: its failure, or empty.
  std::vector<std::optional<PanopticError>> update_each(std::vector<StreamItem> items,
                                                        ThreadPool* pool = nullptr);

  static Result<PanopticSummary, PanopticError> finalize(StreamingPanopticEvaluator&& self);
  static Result<std::vector<std::uint8_t>, PanopticError> to_partial(
      StreamingPanopticEvaluator&& self);

  // The per-category counts with each IoU sum added in ascending image id,
  // the one-shot's order, whatever order the images came in: a float sum
  // depends on its order (IoUs 1, 2/3 and 7/10 give 2.3666666666666667 one
  // way and 2.3666666666666663 another).
  ClassCountsMap counts() const;
  const ImageIdSet& seen() const { return seen_; }
  // The accepted ground-truth images that disagree with their segments_info
  // (strict parity takes them; corrected parity refuses them).
  const DeclarationNotice& declaration_notice() const { return declaration_notice_; }
  const std::optional<std::vector<PerImageDeltas>>& retained() const { return retained_; }
  const CategoryMap& categories() const { return categories_; }
  std::optional<std::uint32_t> rank_id() const { return rank_id_; }
  bool boundary() const { return boundary_; }
  double dilation_ratio() const { return dilation_ratio_; }
  ParityMode parity() const { return parity_; }
  bool things_stuff_split() const { return things_stuff_split_; }
  bool retain_per_image_deltas() const { return retain_per_image_deltas_; }

  // The merge builds an evaluator from merged state.
  friend Result<StreamingPanopticEvaluator, PanopticError> merge_panoptic_partials_core(
      CategoryMap categories, ParityMode parity, bool things_stuff_split,
      bool retain_per_image_deltas, bool boundary,
      std::span<const std::span<const std::uint8_t>> blobs, double dilation_ratio);

 private:
  ImageJobParams job_params() const;
  void add(PerImageDeltas&& d);

  // One image's IoU sum for one category, kept until the sums are folded.
  struct IouRecord {
    std::int64_t image_id;
    std::int64_t category_id;
    double iou_sum;
  };

  BandScratchPair scratch_;
  std::vector<IouRecord> iou_records_;
  std::optional<std::vector<PerImageDeltas>> retained_;
  std::optional<std::uint32_t> rank_id_;
  double dilation_ratio_ = 0.02;
  bool boundary_ = false;
  // Matched, false and missed counts; the IoU sums only of merged state,
  // the rest waits in iou_records_.
  ClassCountsMap counts_;
  CategoryMap categories_;
  ImageIdSet seen_;
  DeclarationNotice declaration_notice_;
  ParityMode parity_;
  bool things_stuff_split_;
  bool retain_per_image_deltas_;
};

}  // namespace tolmark::panoptic
