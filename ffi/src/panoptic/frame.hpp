// The call frame of the panoptic entry points: the parity word, the error
// mapping of the panoptic core, the boundary ratio check and the pool
// failure that some entries carry as a partial wire error. Lock held.
#pragma once

#include <optional>
#include <string>

#include "core/src/evaluate/params.hpp"
#include "ffi/src/lib/py.hpp"
#include "panoptic/src/error.hpp"
#include "panoptic/src/image.hpp"

namespace tolmark::ffi {

// "strict" or "corrected", exactly; anything else is a ValueError that names
// the panoptic entry points (the semantic ones use the instance parser).
PyResult<ParityMode> parse_panoptic_parity_mode(const std::string& text);

// The partial kinds become the five partial exceptions with their
// attributes, a shape mismatch DimensionMismatchError and a repeated image
// InvalidAnnotationError, as on the instance paths; every other kind a
// ValueError with its text.
PyError panoptic_error_to_pyerr(const panoptic::PanopticError& error);

// With the boundary variant on, the ratio must be finite and above 0.
PyStatus check_boundary_dilation_ratio(bool boundary, double ratio);

// A match threshold, when given, is finite and in [0, 1): a pair passes
// when its IoU (at most 1) is above it, so NaN would match nothing, 1 or
// more nothing, and a negative one every overlap. InvalidConfigError naming
// the value otherwise.
PyStatus check_pq_iou_threshold(std::optional<double> threshold);

// Strict parity's warning of ground-truth images that disagree with their
// segments_info, once per call; nothing when there are none. Lock held.
PyStatus warn_declaration_notice(const panoptic::DeclarationNotice& notice);

}  // namespace tolmark::ffi
