// The panoptic result classes: `PanopticSummary` (the summary of an
// evaluation, frozen), `ClassPanopticStats` and `GroupPanopticStats` (row
// objects holding their own copies). Lock held throughout.
#pragma once

#include <string>

#include "ffi/src/lib/py.hpp"
#include "panoptic/src/summary.hpp"

namespace tolmark::ffi {

struct PyPanopticSummary {
  panoptic::PanopticSummary summary;
  static PyResult<PyTypeObject*> type_object();
  // Moves `summary` into a new `PanopticSummary` object.
  static PyResult<PyRef> create_object(panoptic::PanopticSummary summary);
};

struct PyClassPanopticStats {
  panoptic::ClassPanopticStats stats;
  static PyResult<PyTypeObject*> type_object();
};

struct PyGroupPanopticStats {
  panoptic::GroupPanopticStats stats;
  static PyResult<PyTypeObject*> type_object();
};

// The summary of a `PanopticSummary` argument (borrowed for the call), or
// the conversion TypeError naming `name`.
PyResult<const panoptic::PanopticSummary*> extract_panoptic_summary_arg(PyObject* obj, const char* name);

}  // namespace tolmark::ffi
