/*
 * Adds up panoptic results image by image, or batch by batch on a thread pool, and ends in a
 * summary or a serialized partial state. Each image id is checked against seen_ before it is
 * evaluated, then its deltas go through add(). Integer counts are summed at once, while IoU sums
 * are kept per image and added in id order when counts() is called, so the totals do not depend on
 * arrival order. Rank and boundary settings must come before the first update, and both ending
 * calls consume the evaluator.
 */
#include "panoptic/src/streaming.hpp"

#include <algorithm>

#include "core/src/base/gradual_free.hpp"
#include "panoptic/src/partial.hpp"

namespace tolmark::panoptic {

StreamingPanopticEvaluator::StreamingPanopticEvaluator(CategoryMap categories, ParityMode parity,
                                                       bool things_stuff_split,
                                                       bool retain_per_image_deltas)
    : categories_(std::move(categories)),
      parity_(parity),
      things_stuff_split_(things_stuff_split),
      retain_per_image_deltas_(retain_per_image_deltas) {
  // Whether retained_ holds a vector is the switch that add() and to_partial() test; an empty
  // vector still means retention is on.
  if (retain_per_image_deltas_) retained_.emplace();
}

Result<StreamingPanopticEvaluator, PanopticError> StreamingPanopticEvaluator::with_rank(
    StreamingPanopticEvaluator&& self, std::uint32_t rank_id) {
  StreamingPanopticEvaluator e = std::move(self);
  // The evaluator has already been moved from at this point, so a refusal also gives up the
  // caller's object.
  if (!e.seen_.empty())
    return err(PanopticError::archive_decode("with_rank must be called before the first update()"));
  e.rank_id_ = rank_id;
  return e;
}

Result<StreamingPanopticEvaluator, PanopticError> StreamingPanopticEvaluator::with_boundary(
    StreamingPanopticEvaluator&& self, double dilation_ratio) {
  StreamingPanopticEvaluator e = std::move(self);
  // Images evaluated with and without the boundary setting would otherwise end up in the same
  // totals.
  if (!e.seen_.empty())
    return err(
        PanopticError::archive_decode("with_boundary must be called before the first update()"));
  e.boundary_ = true;
  e.dilation_ratio_ = dilation_ratio;
  return e;
}

ImageJobParams StreamingPanopticEvaluator::job_params() const {
  ImageJobParams p;
  p.threshold = DEFAULT_PQ_IOU_THRESHOLD;
  p.boundary = boundary_;
  p.dilation_ratio = dilation_ratio_;
  p.parity = parity_;
  // A pointer into this object: the parameters are valid only while the evaluator stays in place,
  // so they are built anew for each call.
  p.categories = &categories_;
  return p;
}

void StreamingPanopticEvaluator::add(PerImageDeltas&& d) {
  for (const auto& [cat, c] : d.counts) {
    // Creates a zero entry on first sight of a category. iou_sum is left out here on purpose of
    // the ordering; counts() fills it in.
    PanopticClassCounts& total = counts_[cat];
    total.n_tp += c.n_tp;
    total.n_fp += c.n_fp;
    total.n_fn += c.n_fn;
    // Adding 0.0 leaves a sum of IoUs (never -0.0) as it is: only matches
    // need a record.
    if (c.iou_sum != 0.0) iou_records_.push_back(IouRecord{d.image_id, cat, c.iou_sum});
  }
  // This comes last because it moves d away, and the loop above still reads it.
  if (retained_) retained_->push_back(std::move(d));
}

// Works on a copy of the totals, so it can be called repeatedly without adding the IoU sums twice.
// Order matters because double addition rounds: 0.1 + 0.2 + 0.3 gives 0.6000000000000001, while
// 0.3 + 0.2 + 0.1 gives 0.6.
ClassCountsMap StreamingPanopticEvaluator::counts() const {
  ClassCountsMap out = counts_;
  std::vector<const IouRecord*> order;
  order.reserve(iou_records_.size());
  for (const IouRecord& r : iou_records_) order.push_back(&r);
  // Image ids are unique, so one image's records never interleave with
  // another's and a stable sort on the id alone gives the one-shot's order.
  std::stable_sort(order.begin(), order.end(),
                   [](const IouRecord* a, const IouRecord* b) { return a->image_id < b->image_id; });
  for (const IouRecord* r : order) out[r->category_id].iou_sum += r->iou_sum;
  return out;
}

Status<PanopticError> StreamingPanopticEvaluator::update(std::int64_t image_id,
                                                         const PanopticImage& gt,
                                                         const PanopticImage& dt) {
  throw_if_cancelled();  // before anything changes
  // Checking and recording the id are one step. The id stays recorded if the evaluation then
  // fails, so a second call with it is a duplicate.
  if (!seen_.insert(image_id).second)
    return err(PanopticError(PanopticError::DuplicateImageId{image_id}));
  TOLMARK_ASSIGN_OR_RETURN(PerImageDeltas d, evaluate_image_job(image_id, gt, dt, job_params(), scratch_));
  add(std::move(d));
  if (gt.declaration_fault()) declaration_notice_.add(image_id, *gt.declaration_fault());
  return Unit{};
}

// All or nothing for returned errors: ids, totals and notices change only after each image of the
// batch has succeeded.
Status<PanopticError> StreamingPanopticEvaluator::evaluate_images_parallel(
    std::vector<StreamItem> items, ThreadPool* pool) {
  ImageIdSet local;
  local.reserve(items.size());
  for (const StreamItem& it : items)
    if (!local.insert(it.image_id).second || seen_.contains(it.image_id))
      return err(PanopticError(PanopticError::DuplicateImageId{it.image_id}));
  const ImageJobParams params = job_params();
  // Faults are collected before the evaluation because the jobs empty the images, and in a local
  // notice so that a failed batch leaves none behind.
  DeclarationNotice notice;
  for (const StreamItem& it : items)
    if (it.gt.declaration_fault()) notice.add(it.image_id, *it.gt.declaration_fault());
  TOLMARK_ASSIGN_OR_RETURN(
      std::vector<PerImageDeltas> deltas, map_images(pool, items.size(), [&](BandScratchPair& scratch, std::size_t i) {
        StreamItem& it = items[i];
        auto r = evaluate_image_job(it.image_id, it.gt, it.dt, params, scratch);
        // The images are done with; free them while the batch goes on.
        it.gt = PanopticImage{};
        it.dt = PanopticImage{};
        return r;
      }));
  // Gives add() the batch in ascending id, which fixes the order of the retained deltas within it.
  std::sort(deltas.begin(), deltas.end(),
            [](const PerImageDeltas& a, const PerImageDeltas& b) { return a.image_id < b.image_id; });
  for (PerImageDeltas& d : deltas) {
    seen_.insert(d.image_id);
    add(std::move(d));
  }
  declaration_notice_.merge(notice);
  return Unit{};
}

// Unlike evaluate_images_parallel, one bad item does not hold back the rest: errors[i] belongs to
// items[i] and is empty where that item was added.
std::vector<std::optional<PanopticError>> StreamingPanopticEvaluator::update_each(
    std::vector<StreamItem> items, ThreadPool* pool) {
  std::vector<std::optional<PanopticError>> errors(items.size());
  // Positions of the items to evaluate. Ids 4, 4, 9 give run = {0, 2} and a duplicate error at 1,
  // so k = 1 below stands for items[2].
  std::vector<std::size_t> run;
  run.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (seen_.insert(items[i].image_id).second)
      run.push_back(i);
    else
      errors[i].emplace(PanopticError::DuplicateImageId{items[i].image_id});
  }
  const ImageJobParams params = job_params();
  std::vector<std::optional<DeclarationFault>> faults(run.size());
  for (std::size_t k = 0; k < run.size(); ++k) faults[k] = items[run[k]].gt.declaration_fault();
  // Sized up front so that each job writes its own slot and the threads need no lock.
  std::vector<std::optional<Result<PerImageDeltas, PanopticError>>> out(run.size());
  auto job = [&](BandScratchPair& scratch, std::size_t k) {
    throw_if_cancelled();
    StreamItem& it = items[run[k]];
    out[k].emplace(evaluate_image_job(it.image_id, it.gt, it.dt, params, scratch));
    it.gt = PanopticImage{};
    it.dt = PanopticImage{};
  };
  if (pool == nullptr || pool->num_threads() < 2) {
    for (std::size_t k = 0; k < run.size(); ++k) job(scratch_, k);
  } else {
    parallel_for(pool, 0, run.size(), 1, [&](std::size_t lo, std::size_t hi) {
      // Each range gets its own scratch, since the member scratch_ can serve one thread at a time.
      BandScratchPair scratch;
      for (std::size_t k = lo; k < hi; ++k) job(scratch, k);
    });
  }
  // Totals are updated on the calling thread after the jobs are done, in item order.
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (out[k]->ok()) {
      add(std::move(*out[k]).value());
      if (faults[k]) declaration_notice_.add(items[run[k]].image_id, *faults[k]);
    } else {
      errors[run[k]].emplace(std::move(*out[k]).error());
    }
  }
  return errors;
}

Result<PanopticSummary, PanopticError> StreamingPanopticEvaluator::finalize(
    StreamingPanopticEvaluator&& self) {
  const StreamingPanopticEvaluator e = std::move(self);
  return summarize_panoptic(e.counts(), e.categories_, e.parity_, e.things_stuff_split_,
                            PanopticSummaryOptions{});
}

Result<std::vector<std::uint8_t>, PanopticError> StreamingPanopticEvaluator::to_partial(
    StreamingPanopticEvaluator&& self) {
  StreamingPanopticEvaluator e = std::move(self);
  // s holds plain pointers to this map and to members of e, so both must outlive the write below.
  const ClassCountsMap counts = e.counts();
  PanopticPartialState s;
  s.categories = &e.categories_;
  s.counts = &counts;
  s.seen = &e.seen_;
  s.retained = e.retained_ ? &*e.retained_ : nullptr;
  s.rank_id = e.rank_id_;
  s.boundary = e.boundary_;
  s.dilation_ratio = e.dilation_ratio_;
  s.parity = e.parity_;
  s.things_stuff_split = e.things_stuff_split_;
  s.retain_per_image_deltas = e.retain_per_image_deltas_;
  // Written before the retained deltas are freed, because s.retained points at them.
  auto blob = write_panoptic_partial(s);
  // The per-image maps of 300,000 images are a million small blocks.
  if (e.retained_) free_gradually(*e.retained_);
  return blob;
}

}  // namespace tolmark::panoptic
