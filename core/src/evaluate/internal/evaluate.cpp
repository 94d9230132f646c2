/*
 * Turns a dataset, detections and parameters into the context that the drivers and similarity
 * kinds read, then derives from it which cells are worth visiting. Images are put in id order with
 * one record per id, and categories become the grid's rows. The grid's size is checked before the
 * federated sets and the parity flags are filled in. The context points at the dataset and
 * detections instead of copying them, so both must outlive it.
 */
#include "core/src/evaluate/internal/evaluate.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "core/src/base/stable_order.hpp"

namespace tolmark {

namespace {

// An image id listed more than once: the reference indexes its images by id,
// so it evaluates each id once, with the last record listed (strict keeps
// that); corrected parity refuses the list. `records` is sorted stably by id.
Status<EvalError> keep_one_record_per_image(const std::vector<ImageMeta>& images, ParityMode parity,
                                            std::vector<std::size_t>& records) {
  std::size_t out = 0;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::int64_t id = images[records[r]].id;
    // Equal ids are adjacent after the sort, so looking one ahead is enough. If records {4, 7, 9}
    // have ids {5, 5, 8}, record 4 is skipped, 7 and 9 move to slots 0 and 1, and the list shrinks
    // to {7, 9}.
    if (r + 1 < records.size() && images[records[r + 1]].id == id) {
      if (parity == ParityMode::Corrected)
        return err(EvalError::invalid_annotation(
            "image id=" + std::to_string(id) + " is listed more than once in the ground truth (images[" +
            std::to_string(records[r]) + "] and images[" + std::to_string(records[r + 1]) +
            "]); corrected parity refuses duplicate image ids, strict evaluates each id once"));
      continue;
    }
    records[out++] = records[r];
  }
  records.resize(out);
  return Unit{};
}

}  // namespace

Result<EvalContext, EvalError> make_eval_context(const Dataset& dataset, const CocoDetections& detections,
                                                 const EvaluateParams& params, ParityMode parity) {
  EvalContext ctx;
  ctx.dataset = &dataset;
  ctx.detections = &detections;
  ctx.params = params;
  ctx.parity = parity;

  const auto& images = dataset.images();
  ctx.image_records = argsort_by_id(images);
  TOLMARK_RETURN_IF_ERROR(keep_one_record_per_image(images, parity, ctx.image_records));
  ctx.image_ids.reserve(ctx.image_records.size());
  // Built after duplicates are dropped, so position i names the same image in `image_ids` and
  // `image_records`.
  for (std::size_t r : ctx.image_records) ctx.image_ids.push_back(images[r].id);

  for (const auto& c : dataset.categories()) ctx.known_category_ids.push_back(c.id);
  std::sort(ctx.known_category_ids.begin(), ctx.known_category_ids.end());
  if (params.use_cats) {
    for (std::int64_t id : ctx.known_category_ids) ctx.categories.emplace_back(id);
    // Copied before the `unique` below, so a category id listed twice keeps two rows here and in
    // `categories`, while `known_category_ids` ends up sorted and distinct.
    ctx.category_ids = ctx.known_category_ids;
  } else {
    // With categories pooled, a single row without an id stands for all of them.
    ctx.categories.emplace_back(std::nullopt);
  }
  ctx.known_category_ids.erase(std::unique(ctx.known_category_ids.begin(), ctx.known_category_ids.end()),
                               ctx.known_category_ids.end());

  if (!grid_slot_count(ctx.n_categories(), ctx.n_area_ranges(), ctx.n_images())) {
    return err(EvalError::invalid_config("grid of " + std::to_string(ctx.n_categories()) + " categories x " +
                                         std::to_string(ctx.n_area_ranges()) + " area ranges x " +
                                         std::to_string(ctx.n_images()) + " images cannot be addressed"));
  }

  const FederatedMeta* fed = dataset.federated();
  if (fed != nullptr && params.use_cats) {
    ctx.federated.assign(ctx.n_images(), {nullptr, nullptr});
    for (std::size_t i = 0; i < ctx.n_images(); ++i) {
      const IdSet* neg = FederatedMeta::find(fed->neg_category_ids, ctx.image_ids[i]);
      const IdSet* nel = FederatedMeta::find(fed->not_exhaustive_category_ids, ctx.image_ids[i]);
      // An image gets its pair only when both sets are found; with just one, both pointers stay
      // null.
      if (neg != nullptr && nel != nullptr) ctx.federated[i] = {neg, nel};
    }
  }
  ctx.strict_area_filter = fed != nullptr && parity == ParityMode::Strict;
  ctx.crowd_unread = ctx.strict_area_filter;
  ctx.meta_retained = params.retain_iou || params.retain_meta;
  return ctx;
}

namespace {
CategoryIndex category_index(const EvalContext& ctx) { return CategoryIndex(ctx.categories); }
}  // namespace

CellOccupancy occupancy_by_category(const EvalContext& ctx) {
  CategoryIndex idx = category_index(ctx);
  auto pairs = occupied_cells(std::span<const std::int64_t>(ctx.image_ids), *ctx.dataset, *ctx.detections, idx);
  // `from_pairs` is given the category count as its rows, so the category has to come first in
  // each pair.
  for (auto& [a, b] : pairs) std::swap(a, b);
  return CellOccupancy::from_pairs(ctx.n_categories(), std::move(pairs));
}

}  // namespace tolmark
