// Detections ingest: the five accepted Python forms of `dt` into a
// `DetectionsSource`, read with the interpreter lock held and converted into
// validated `CocoDetections` after it is released.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "core/src/dataset/records.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// Read-only JSON bytes and their owner (a Python bytes object, or a shared
// native buffer).
struct JsonSource {
  const char* data = nullptr;
  std::size_t size = 0;
  PyRef py_owner;
  std::shared_ptr<const std::vector<char>> native_owner;
};

struct DetectionsSource {
  std::variant<JsonSource, std::vector<DetectionInput>> value;

  bool is_json() const { return value.index() == 0; }
};

PyResult<DetectionsSource> ingest_detections(PyObject* obj, KernelKind iou_type, CastContext& cast);

// True for a COCO result dict, false for a `Detections` dict of columns.
PyResult<bool> classify_detections_dict(PyObject* dict);

PyResult<std::vector<DetectionInput>> ingest_result_dicts(const std::vector<PyObject*>& dicts,
                                                          KernelKind iou_type, CoercionState& state);

// The column routes: `Detections` dicts and the (N, 7) array.
PyResult<std::vector<DetectionInput>> ingest_detections_dicts(const std::vector<PyObject*>& dicts,
                                                              bool indexed, KernelKind iou_type,
                                                              CoercionState& state);
PyResult<std::vector<DetectionInput>> ingest_detections_array(PyObject* obj, CoercionState& state);

// An id column value of the (N, 7) array as an integer id.
PyResult<std::int64_t> float_to_id(std::size_t column, std::size_t row, double value);

}  // namespace tolmark::ffi
