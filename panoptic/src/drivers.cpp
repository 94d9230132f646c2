/*
 * Scores each ground-truth image against its prediction and reduces the results to one summary.
 * evaluate_and_summarize calls evaluate_per_image, which pairs the images, sorts them by id and
 * sends each pair through map_images to evaluate_image_job; the resulting records are then folded
 * by category and summarized. Failures travel back as Result values, so a failing step ends the
 * run. The jobs share the pairs and parameters read-only, while band scratch belongs to one piece
 * of work.
 */
#include "panoptic/src/drivers.hpp"

#include <algorithm>
#include <string>

#include "core/src/base/cancel.hpp"

namespace tolmark::panoptic {
namespace {

// The first segment, in ascending id, of a category `categories` lacks.
Status<PanopticError> check_categories(std::int64_t image_id, const PanopticImage& image, const char* side,
                                       const CategoryMap& categories) {
  for (std::uint32_t id : image.ids()) {
    // The ids come from this same image, so the lookup is dereferenced without a null check.
    const std::int64_t category = image.find(id)->category_id;
    if (!categories.contains(category))
      return err(PanopticError(PanopticError::InvalidInput{
          "image_id=" + std::to_string(image_id) + ": " + side + " segment id " + std::to_string(id) +
          " has category_id=" + std::to_string(category) + ", which the " + std::to_string(categories.size()) +
          " categories do not declare"}));
  }
  return Unit{};
}

}  // namespace

Result<PerImageDeltas, PanopticError> evaluate_image_job(std::int64_t image_id,
                                                         const PanopticImage& gt,
                                                         const PanopticImage& dt,
                                                         const ImageJobParams& params,
                                                         BandScratchPair& scratch) {
  // Only the boundary branch uses scratch and dilation_ratio. A failed match returns here, before
  // the counting below can run.
  TOLMARK_ASSIGN_OR_RETURN(SegmentMatching m,
                           params.boundary ? match_segments_boundary(image_id, gt, dt, scratch.gt, scratch.dt,
                                                                     params.threshold, params.dilation_ratio)
                                           : match_segments(image_id, gt, dt, nullptr, nullptr, params.threshold));
  // After the match, whose shape check comes before anything else.
  if (params.parity == ParityMode::Corrected && gt.declaration_fault())
    return err(declaration_fault_error(image_id, *gt.declaration_fault()));
  // Ground truth goes first: when both sides hold an undeclared category, the error names the gt
  // segment.
  if (params.categories != nullptr) {
    TOLMARK_RETURN_IF_ERROR(check_categories(image_id, gt, "gt", *params.categories));
    TOLMARK_RETURN_IF_ERROR(check_categories(image_id, dt, "dt", *params.categories));
  }
  return PerImageDeltas{image_id, image_class_counts(gt, dt, m, params.parity)};
}

Result<std::vector<PerImageDeltas>, PanopticError> evaluate_per_image(
    const PanopticGroundTruth& gt, const ImageMap& dt, ParityMode parity,
    const PanopticEvalOptions& options, ThreadPool* pool) {
  // Points into the caller's two maps, which must stay unchanged until the jobs end; dt is null
  // until the lookup loop fills it.
  struct Pair {
    std::int64_t id;
    const PanopticImage* gt;
    const PanopticImage* dt;
  };
  std::vector<Pair> pairs;
  pairs.reserve(gt.images.size());
  for (const auto& [id, img] : gt.images) pairs.push_back(Pair{id, &img, nullptr});
  // The map iterates in no fixed order. Sorting makes index order equal id order (5, -3, 0 becomes
  // -3, 0, 5), so the lowest failing index in map_images is also the lowest failing id.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.id < b.id; });
  // With -3 and 5 both missing, the sorted walk reports -3.
  for (Pair& p : pairs) {
    auto it = dt.find(p.id);
    if (it == dt.end()) return err(PanopticError(PanopticError::MissingPrediction{p.id}));
    p.dt = &it->second;
  }
  ImageJobParams params;
  params.threshold = options.pq_iou_threshold.value_or(DEFAULT_PQ_IOU_THRESHOLD);
  params.boundary = options.boundary;
  params.dilation_ratio = options.dilation_ratio;
  params.parity = parity;
  // Presence decides, not size: an empty map in the options still replaces the ground truth's.
  params.categories = options.categories ? &*options.categories : &gt.categories;
  return map_images(pool, pairs.size(), [&](BandScratchPair& scratch, std::size_t i) {
    return evaluate_image_job(pairs[i].id, *pairs[i].gt, *pairs[i].dt, params, scratch);
  });
}

DeclarationNotice declaration_notice(const ImageMap& gt) {
  DeclarationNotice out;
  for (const auto& [id, image] : gt)
    if (image.declaration_fault()) out.add(id, *image.declaration_fault());
  return out;
}

ClassCountsMap fold_per_image_deltas(const std::vector<PerImageDeltas>& deltas,
                                     const ImageIdSet* filter) {
  ClassCountsMap out;
  // A slice's fold of 300,000 images' counts takes tens of milliseconds: a
  // look every 4,096 images.
  CheckpointCountdown countdown(kCheckWork);
  for (const PerImageDeltas& d : deltas) {
    // Charged before the filter, so a filter that rejects every record still reaches the
    // cancellation checks.
    countdown.spend(kRecordWork + d.counts.size());
    if (filter != nullptr && !filter->contains(d.image_id)) continue;
    // Adding in record order fixes the floating-point rounding of the sums, whichever pool made
    // the records.
    for (const auto& [cat, c] : d.counts) out[cat] += c;
  }
  return out;
}

Result<PanopticSummary, PanopticError> evaluate_and_summarize(const PanopticGroundTruth& gt,
                                                              const ImageMap& dt,
                                                              ParityMode parity,
                                                              bool things_stuff_split,
                                                              const PanopticEvalOptions& options,
                                                              ThreadPool* pool) {
  TOLMARK_ASSIGN_OR_RETURN(const std::vector<PerImageDeltas> deltas,
                           evaluate_per_image(gt, dt, parity, options, pool));
  const ClassCountsMap counts = fold_per_image_deltas(deltas);
  // Must choose as evaluate_per_image does, or segments would be checked against one taxonomy and
  // averaged under another.
  const CategoryMap& categories = options.categories ? *options.categories : gt.categories;
  return summarize_panoptic(counts, categories, parity, things_stuff_split, options.summary);
}

}  // namespace tolmark::panoptic
