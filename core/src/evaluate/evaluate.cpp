/*
 * Fixes the axes of an evaluation and finds which category and image cells hold anything to
 * evaluate. make_eval_context runs first: it sorts images and categories by id, and from then on
 * code speaks of positions on those axes, not of ids. The occupancy functions turn a finished
 * context into row lists of such positions, by category or by image. They share no state beyond
 * the context, which they only read.
 */
#include "core/src/evaluate/evaluate.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace tolmark {

Result<EvalContext, EvalError> make_eval_context(const Dataset& dataset, const CocoDetections& detections,
                                                 const EvaluateParams& params, ParityMode parity) {
  EvalContext ctx;
  // The context keeps addresses, not copies, so both the dataset and the detections must outlive
  // it.
  ctx.dataset = &dataset;
  ctx.detections = &detections;
  ctx.params = params;
  ctx.parity = parity;

  const auto& images = dataset.images();
  ctx.image_records.resize(images.size());
  // Sorts record numbers rather than the images themselves: ids {7, 3, 5} give image_records {1,
  // 2, 0} and image_ids {3, 5, 7}. Being stable, the sort keeps equal ids in listing order.
  std::iota(ctx.image_records.begin(), ctx.image_records.end(), std::size_t{0});
  std::stable_sort(ctx.image_records.begin(), ctx.image_records.end(),
                   [&](std::size_t a, std::size_t b) { return images[a].id < images[b].id; });
  ctx.image_ids.reserve(images.size());
  for (std::size_t r : ctx.image_records) ctx.image_ids.push_back(images[r].id);

  for (const auto& c : dataset.categories()) ctx.known_category_ids.push_back(c.id);
  std::sort(ctx.known_category_ids.begin(), ctx.known_category_ids.end());
  if (params.use_cats) {
    for (std::int64_t id : ctx.known_category_ids) ctx.categories.emplace_back(id);
  } else {
    // A single nullopt stands for all categories pooled, so the category axis has length 1.
    ctx.categories.emplace_back(std::nullopt);
  }
  // Duplicates go only after the axis was filled. Ids {3, 1, 2, 2} give the axis 1, 2, 2, 3, with
  // a position for each repeat, but the known ids 1, 2, 3.
  ctx.known_category_ids.erase(std::unique(ctx.known_category_ids.begin(), ctx.known_category_ids.end()),
                               ctx.known_category_ids.end());

  // Tests whether the product could be formed, not its value, so an axis of length zero passes.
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
      // An image needs an entry in both maps, even an empty one, to get federated rules; otherwise
      // its pair of pointers stays null.
      if (neg != nullptr && nel != nullptr) ctx.federated[i] = {neg, nel};
    }
  }
  ctx.strict_area_filter = fed != nullptr && parity == ParityMode::Strict;
  ctx.meta_retained = params.retain_iou || params.retain_meta;
  return ctx;
}

namespace {
CategoryIndex category_index(const EvalContext& ctx) { return CategoryIndex(ctx.categories); }
}  // namespace

CellOccupancy occupancy_by_category(const EvalContext& ctx) {
  CategoryIndex idx = category_index(ctx);
  auto pairs = occupied_cells(std::span<const std::int64_t>(ctx.image_ids), *ctx.dataset, *ctx.detections, idx);
  // The pairs arrive as (image, category) positions; swapping makes the category the row.
  for (auto& [a, b] : pairs) std::swap(a, b);
  return CellOccupancy::from_pairs(ctx.n_categories(), std::move(pairs));
}

CellOccupancy occupancy_by_image(const EvalContext& ctx, const CocoDetections& detections) {
  CategoryIndex idx = category_index(ctx);
  auto pairs = occupied_cells(std::span<const std::int64_t>(ctx.image_ids), *ctx.dataset, detections, idx);
  return CellOccupancy::from_pairs(ctx.n_images(), std::move(pairs));
}

CellOccupancy occupancy_by_image(ThreadPool* pool, const EvalContext& ctx, const CocoDetections& detections) {
  const CategoryIndex idx = category_index(ctx);
  const std::size_t I = ctx.n_images();
  const auto& anns = ctx.dataset->annotations();
  const auto& dets = detections.detections();
  const auto& gt_index = ctx.dataset->by_image();
  const auto& dt_index = detections.by_image();
  // Each image's sorted, distinct category positions, then one concatenation.
  std::vector<std::vector<std::uint32_t>> rows(I);
  // Each index writes only its own rows[i], so the workers need no lock.
  parallel_for(pool, 0, I, 64, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint32_t> row;
    for (std::size_t i = lo; i < hi; ++i) {
      row.clear();
      auto add = [&](std::int64_t category_id) {
        idx.for_each_position(category_id, [&](std::uint32_t k) { row.push_back(k); });
      };
      if (auto it = gt_index.find(ctx.image_ids[i]); it != gt_index.end()) {
        for (auto pos : it->second) {
          if (pos >= anns.size()) throw std::logic_error("occupancy: annotation position beyond the list");
          add(anns[pos].category_id);
        }
      }
      if (auto it = dt_index.find(ctx.image_ids[i]); it != dt_index.end()) {
        for (auto pos : it->second) {
          if (pos >= dets.size()) throw std::logic_error("occupancy: detection position beyond the list");
          add(dets[pos].category_id);
        }
      }
      // unique drops only neighbouring repeats, so the row is sorted first: 2, 0, 2 becomes 0, 2.
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
      rows[i].assign(row.begin(), row.end());
    }
  });
  std::vector<std::uint32_t> offsets(I + 1, 0);
  std::size_t n = 0;
  // Row i spans offsets[i] to offsets[i + 1]: sizes 2, 0, 3 give 0, 2, 2, 5, and an empty image
  // has two equal offsets.
  for (std::size_t i = 0; i < I; ++i) {
    n += rows[i].size();
    offsets[i + 1] = saturate_u32(n);
  }
  std::vector<std::uint32_t> columns;
  columns.reserve(n);
  for (auto& r : rows) columns.insert(columns.end(), r.begin(), r.end());
  return CellOccupancy::from_rows(std::move(offsets), std::move(columns));
}

}  // namespace tolmark
