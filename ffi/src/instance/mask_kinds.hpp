// The mask similarity kinds of the evaluation driver (segm: mask IoU;
// boundary: Boundary IoU), with the ground-truth caches of a dataset handle.
// Each cell's ground truths and kept detections are turned into run-length
// masks at the size of the cell's image, ground truths first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/pair.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/segm.hpp"
#include "mask/src/rle.hpp"

namespace tolmark::ffi {

// The mask of a segmentation at h × w: polygons are rasterized there, an RLE
// must declare exactly that size.
Result<mask::Rle, EvalError> check_segmentation_size(const Segmentation& seg, std::uint32_t h, std::uint32_t w);

// A ground truth's row; one without a segmentation is an error in both modes.
Result<similarity::MaskRow, EvalError> gt_segmentation_to_rle(const CocoAnnotation& a, std::uint64_t position,
                                                              const ImageMeta& image);
// A detection's row; one without a segmentation gets its box rectangle in
// strict parity (as the reference evaluator does) and is an error otherwise.
Result<similarity::MaskRow, EvalError> dt_segmentation_to_rle(const CocoDetection& d, const ImageMeta& image,
                                                              ParityMode parity);

struct SegmKind {
  similarity::SegmGtCache* cache = nullptr;
  struct Scratch {
    std::vector<similarity::MaskRow> gt, dt;
    similarity::SegmScratch segm;
  };
  bool extra_gt_ignore(const CocoAnnotation&) const { return false; }
  Status<EvalError> similarity(Scratch& s, const PairInput& in, std::span<double> buf) const;
};

struct BoundaryKind {
  double dilation_ratio = 0.02;
  similarity::BoundaryGtCache* cache = nullptr;
  struct Scratch {
    std::vector<similarity::MaskRow> gt, dt;
    similarity::BoundaryScratch boundary;
  };
  bool extra_gt_ignore(const CocoAnnotation&) const { return false; }
  Status<EvalError> similarity(Scratch& s, const PairInput& in, std::span<double> buf) const;
};

// Sequential on the calling thread when `pool` is null.
Result<EvalGrid, EvalError> evaluate_segm(ThreadPool* pool, const Dataset& dataset, const CocoDetections& detections,
                                          const EvaluateParams& params, ParityMode parity,
                                          similarity::SegmGtCache* cache);
// A cache whose recorded ratio differs is emptied first.
Result<EvalGrid, EvalError> evaluate_boundary(ThreadPool* pool, const Dataset& dataset,
                                              const CocoDetections& detections, const EvaluateParams& params,
                                              ParityMode parity, double dilation_ratio,
                                              similarity::BoundaryGtCache* cache);

}  // namespace tolmark::ffi
