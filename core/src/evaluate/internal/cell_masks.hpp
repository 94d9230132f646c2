// The masks of one evaluated cell: every ground truth and every kept
// detection of a (category, image) pair as a run-length mask at the size of
// the pair's image, for the mask and boundary similarity kinds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/dataset/records.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/mask/rle.hpp"
#include "core/src/similarity/segm.hpp"

namespace tolmark {

using similarity::MaskRow;

// The mask of `seg` at height x width. Polygons are rasterized at that size;
// a run-length segmentation must declare exactly that size ("segmentation
// declares size [{}, {}] but image is [{}, {}]"); a run list is shared, not
// copied. Mask failures come back as EvalError::Mask. The runs' total is
// not looked at here: the rows below refuse, in corrected parity, runs that
// do not add up to height x width (InvalidAnnotation naming the record), and
// in strict parity are marked to be read past the image as they stand.
Result<mask::Rle, EvalError> check_segmentation_size(const Segmentation& seg, std::uint32_t height,
                                                     std::uint32_t width);
// The same, a compressed string decoded into `runs` (when not null), which
// the mask borrows: it is valid while `runs` holds those runs.
Result<mask::Rle, EvalError> check_segmentation_size(const Segmentation& seg, std::uint32_t height,
                                                     std::uint32_t width, mask::RunArray* runs);

// A detection's row. Without a segmentation, strict parity scores the
// rectangle of its box (as the reference does); corrected parity refuses it.
Result<MaskRow, EvalError> dt_segmentation_to_rle(const CocoDetection& d, const ImageMeta& image,
                                                  ParityMode parity, mask::RunArray* runs = nullptr);
// A ground truth's row, positioned at `position` (its place in the dataset's
// annotation list, the key of the ground-truth caches). A ground truth
// without a segmentation is refused in both parity modes.
Result<MaskRow, EvalError> gt_segmentation_to_rle(const CocoAnnotation& a, std::uint64_t position,
                                                  const ImageMeta& image, ParityMode parity);

// The rows of the listed detections / ground truths, in list order, into
// `out` (emptied first, capacity kept). The first failure is returned and
// `out` is left empty.
Status<EvalError> cell_dt_rles(const DetectionList& dets, std::span<const std::size_t> positions,
                               const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out);
// The same, the detections' compressed strings decoded into `runs` (one
// array per listed detection, their capacity reused from cell to cell; a
// result's strings are decoded once, here, so this saves two allocations a
// detection): the rows borrow them and are valid until `runs` is used again.
Status<EvalError> cell_dt_rles(const DetectionList& dets, std::span<const std::size_t> positions,
                               const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out,
                               std::vector<mask::RunArray>& runs);
// The checks of cell_dt_rles alone, for a cell whose detections' masks are
// not needed (it has no ground truth to compare them with): the same first
// failure, or none. Compressed strings are decoded into `scratch`, which
// only grows.
Status<EvalError> check_cell_dts(const DetectionList& dets, std::span<const std::size_t> positions,
                                 const ImageMeta& image, ParityMode parity, mask::RunArray& scratch);
Status<EvalError> cell_gt_rles(const std::vector<CocoAnnotation>& anns, std::span<const std::uint64_t> positions,
                               const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out);
// The same rows for the mask IoU kernel alone: a ground truth of one polygon
// on an image of at most 2^32 - 1 pixels (where its rasterising cannot fail)
// is only validated, its row left to rasterise (MaskRow::polygon); the same
// first failure, or none.
Status<EvalError> cell_gt_segm_rows(const std::vector<CocoAnnotation>& anns, std::span<const std::uint64_t> positions,
                                    const ImageMeta& image, ParityMode parity, std::vector<MaskRow>& out);

}  // namespace tolmark
