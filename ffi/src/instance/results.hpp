// The result classes of instance evaluation: `Summary`, `EvalGrid` and
// `Accumulated`. Each object owns its native value and never changes it;
// every tensor read returns a new NumPy array holding a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/accumulate/accumulate.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/summarize/summarize.hpp"
#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PySummary {
  Summary summary;
  static PyResult<PyTypeObject*> type_object();
};

struct PyEvalGrid {
  EvalGrid grid;
  std::vector<double> iou_thresholds;
  std::vector<double> recall_thresholds;
  PyDataset dataset;
  std::optional<CocoDetections> retained_detections;
  std::size_t num_threads = 0;
  ParityMode parity = ParityMode::Strict;
  std::uint64_t max_dets_per_image = 100;  // the cap the cells were evaluated with
  std::vector<std::string> area_labels;    // one per area range
  bool use_cats = true;                    // false: one pooled category

  static PyResult<PyTypeObject*> type_object();
};

struct PyAccumulated {
  std::vector<std::uint64_t> max_dets;
  std::vector<std::string> area_labels;  // of the grid, one per area range
  std::vector<double> iou_thresholds;
  Accumulated accumulated;
  ParityMode parity = ParityMode::Strict;
  bool use_cats = true;  // of the grid
  // The ground truth the grid was evaluated against.
  std::shared_ptr<const Dataset> dataset;

  static PyResult<PyTypeObject*> type_object();
};

PyResult<PyRef> create_summary_object(Summary summary);
PyResult<PyRef> create_eval_grid_object(PyEvalGrid value);

// The grid of an `EvalGrid` argument (borrowed for the call), or the
// argument-conversion TypeError naming `grid`.
PyResult<const PyEvalGrid*> extract_eval_grid_arg(PyObject* obj);

// A new C-ordered NumPy array of `dtype` ("float64", "int64", "uint8") and
// `shape`, filled with a copy of `data` (row-major, `itemsize` bytes each).
PyResult<PyRef> new_numpy_array(const char* dtype, std::span<const std::size_t> shape, const void* data,
                                std::size_t itemsize);

}  // namespace tolmark::ffi
