// Segmentation ingest: an RLE dict, a polygon list or a dense 2-D mask from
// Python into a `Segmentation` record. Only the form is checked here; counts
// are decoded and polygons rasterized when the evaluation needs the mask.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/src/dataset/records.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// `result_route` false: the columnar `rles` field (bytes or uint32 counts, or
// a mask); true: result dicts and ground-truth entries (also str counts and
// lists of run lengths).
PyResult<SegmentationRle> ingest_segmentation(PyObject* obj, const FieldPath& path,
                                              CoercionState& state, bool result_route);

// The `segmentation` of entry `index` of `base` ("detections", "annotations"):
// an RLE dict, a mask or polygons.
PyResult<Segmentation> ingest_result_segmentation(PyObject* obj, std::string_view base,
                                                  std::size_t index, CoercionState& state);

PyError segmentation_form_error(const FieldPath& path, PyObject* obj);

// list/tuple (or subclasses) or a collections.abc.Sequence instance.
PyResult<bool> is_sequence(PyObject* obj);

// The integer protocol into a u32, with Python's own error on failure.
PyResult<std::uint32_t> to_u32(PyObject* obj);

}  // namespace tolmark::ffi
