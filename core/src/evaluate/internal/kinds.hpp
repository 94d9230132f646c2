// The similarity kinds of the evaluation driver (see pair.hpp for the
// policy each implements) and their sequential and parallel entry points.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/internal/pair.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/bbox.hpp"
#include "core/src/similarity/matrix.hpp"
#include "core/src/similarity/oks.hpp"

namespace tolmark {

using similarity::SigmaTable;

// "iou scratch view: {}": the similarity buffer could not be viewed as G × D.
inline Result<similarity::MatrixView, EvalError> scratch_view(std::span<double> buf, std::size_t g,
                                                              std::size_t d) {
  if (buf.size() != g * d)
    return err(EvalError::dimension_mismatch("iou scratch view: buffer of " + std::to_string(buf.size()) +
                                             " values cannot be shaped " + std::to_string(g) + "x" +
                                             std::to_string(d)));
  return similarity::MatrixView::row_major(buf.data(), g, d);
}

// Box IoU.
struct BboxKind {
  struct Scratch {
    std::vector<similarity::BoxRow> gt, dt;
  };
  bool extra_gt_ignore(const CocoAnnotation&) const { return false; }
  Status<EvalError> similarity(Scratch& s, const PairInput& in, std::span<double> buf) const;
};

// Object keypoint similarity with the evaluation's own sigma table.
struct KeypointsKind {
  const SigmaTable* sigmas = nullptr;
  struct Scratch {
    std::vector<similarity::KeypointRecord> gt, dt;
  };
  // A ground truth without visible keypoints is ignored.
  bool extra_gt_ignore(const CocoAnnotation& a) const;
  Status<EvalError> similarity(Scratch& s, const PairInput& in, std::span<double> buf) const;
  // Strict without categories: the reference keeps its keypoint
  // similarities under the category ids, and with categories pooled looks
  // them up under none, so its table is empty and nothing matches.
  bool has_table(const EvalContext& ctx) const {
    return ctx.params.use_cats || ctx.parity != ParityMode::Strict;
  }
};

Result<similarity::KeypointRecord, EvalError> gt_keypoint_record(const CocoAnnotation& a);
Result<similarity::KeypointRecord, EvalError> dt_keypoint_record(const CocoDetection& d);

}  // namespace tolmark
