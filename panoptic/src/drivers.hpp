// The per-image drivers: the kernel once per ground-truth image (ascending
// id), each image's counts kept as a record, the records folded per
// category and summarized. A null pool runs on the calling thread; any pool
// gives the same records in the same order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/evaluate/params.hpp"
#include "panoptic/src/boundary.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/image.hpp"
#include "panoptic/src/kernel.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::panoptic {

using ImageMap = std::unordered_map<std::int64_t, PanopticImage, IdHash>;
using ImageIdSet = std::unordered_set<std::int64_t, IdHash>;

struct PanopticGroundTruth {
  ImageMap images;
  CategoryMap categories;
};

struct PerImageDeltas {
  std::int64_t image_id = 0;
  ClassCountsMap counts;
  friend bool operator==(const PerImageDeltas&, const PerImageDeltas&) = default;
};

inline constexpr double DEFAULT_PQ_IOU_THRESHOLD = 0.5;

struct PanopticEvalOptions {
  std::optional<double> pq_iou_threshold;  // absent: 0.5
  double dilation_ratio = 0.02;
  bool boundary = false;
  std::optional<CategoryMap> categories;  // replaces the ground truth's
  PanopticSummaryOptions summary;
};

// How one image pair is matched and counted.
struct ImageJobParams {
  double threshold = DEFAULT_PQ_IOU_THRESHOLD;
  bool boundary = false;
  double dilation_ratio = 0.02;
  ParityMode parity = ParityMode::Strict;
  // The taxonomy every segment's category must belong to; null: unchecked.
  const CategoryMap* categories = nullptr;
};

// The two band workspaces one thread reuses across images.
struct BandScratchPair {
  BandScratch gt, dt;
};

// Matching and counting of one image pair. Under corrected parity a ground
// truth that disagrees with its segments_info fails first (after the shape
// check), with declaration_fault_error. With a taxonomy, a segment of
// either image whose category it does not declare fails next, with
// InvalidInput naming the image and the segment: its class would count in
// no thing or stuff average yet in "all" (a list of no categories would
// give PQ 1.0 over the classes it lacks).
Result<PerImageDeltas, PanopticError> evaluate_image_job(std::int64_t image_id,
                                                         const PanopticImage& gt,
                                                         const PanopticImage& dt,
                                                         const ImageJobParams& params,
                                                         BandScratchPair& scratch);

// One record per ground-truth image, ascending id (signed); predictions of
// other images are ignored. A ground-truth image without a prediction fails
// with MissingPrediction before any image is matched.
Result<std::vector<PerImageDeltas>, PanopticError> evaluate_per_image(
    const PanopticGroundTruth& gt, const ImageMap& dt, ParityMode parity,
    const PanopticEvalOptions& options, ThreadPool* pool = nullptr);

// The ground-truth images that disagree with their segments_info: what
// strict parity warns of once per call.
DeclarationNotice declaration_notice(const ImageMap& gt);

// The records' counts summed per category in record order, only those of
// `filter`'s images when given.
ClassCountsMap fold_per_image_deltas(const std::vector<PerImageDeltas>& deltas,
                                     const ImageIdSet* filter = nullptr);

// evaluate_per_image, fold, summarize_panoptic with the category map in force.
Result<PanopticSummary, PanopticError> evaluate_and_summarize(const PanopticGroundTruth& gt,
                                                              const ImageMap& dt,
                                                              ParityMode parity,
                                                              bool things_stuff_split,
                                                              const PanopticEvalOptions& options,
                                                              ThreadPool* pool = nullptr);

// Runs job(scratch, i) for i in [0, n) with one BandScratchPair per piece of
// work, results in index order; the failure of the lowest index wins, so the
// outcome never depends on the worker count.
template <class Job>
auto map_images(ThreadPool* pool, std::size_t n, Job&& job)
    -> Result<std::vector<PerImageDeltas>, PanopticError> {
  std::vector<std::optional<PerImageDeltas>> slots(n);
  std::atomic<std::size_t> first_bad{n};
  std::optional<PanopticError> error;
  std::mutex err_mu;
  // One piece on the calling thread, so its scratch serves every image.
  const bool sequential = pool == nullptr || pool->num_threads() < 2;
  parallel_for(pool, 0, n, sequential ? std::max<std::size_t>(n, 1) : 1, [&](std::size_t lo, std::size_t hi) {
    BandScratchPair scratch;
    for (std::size_t i = lo; i < hi; ++i) {
      throw_if_cancelled();
      if (i > first_bad.load(std::memory_order_relaxed)) return;
      auto r = job(scratch, i);
      if (!r.ok()) {
        std::lock_guard<std::mutex> g(err_mu);
        if (i < first_bad.load(std::memory_order_relaxed)) {
          first_bad.store(i, std::memory_order_relaxed);
          error.emplace(std::move(r).error());
        }
        return;
      }
      slots[i].emplace(std::move(r).value());
    }
  });
  if (first_bad.load() < n) return err(std::move(*error));
  std::vector<PerImageDeltas> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace tolmark::panoptic
