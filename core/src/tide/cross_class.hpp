// The cross-category similarity pass: for every image, each of its capped
// detections (all categories, score order) against each of its ground truths
// (all categories, dataset order), with the analysed kind's similarity.
// Images run on `pool` (null: the calling thread); the first failing image in
// id order is the error reported, whatever the worker count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/tide/types.hpp"

namespace tolmark {

// The dataset's image ids in ascending order (stable): an image's rank is
// its key into CrossClassIous.
std::vector<std::int64_t> tide_image_order(const Dataset& dataset);

Result<CrossClassIous, EvalError> cross_class_ious_bbox(const Dataset& dataset, const CocoDetections& detections,
                                                        std::size_t max_dets_per_image, ThreadPool* pool = nullptr);
// How a crowd ground truth's mask enters the mask kinds: as a plain overlap
// (the error labels), or in the crowd form, intersection over the
// detection's area (the confusion pairing; boxes always use it).
enum class CrowdForm : std::uint8_t { Plain, Crowd };

Result<CrossClassIous, EvalError> cross_class_ious_segm(const Dataset& dataset, const CocoDetections& detections,
                                                        ParityMode parity, std::size_t max_dets_per_image,
                                                        ThreadPool* pool = nullptr,
                                                        CrowdForm crowd = CrowdForm::Plain);
Result<CrossClassIous, EvalError> cross_class_ious_boundary(const Dataset& dataset,
                                                            const CocoDetections& detections, double dilation_ratio,
                                                            ParityMode parity, std::size_t max_dets_per_image,
                                                            ThreadPool* pool = nullptr,
                                                            CrowdForm crowd = CrowdForm::Plain);

}  // namespace tolmark
