// `EvalCells`: an owned, immutable copy of the per-image cells of one
// instance evaluation (scores and the matched / ignored flags at every IoU
// threshold), with the thresholds, K, A and the parity mode, over which the
// score calibration runs.
//
// Only populated slots are stored, with their slot indices ascending: an
// LVIS-sized grid has tens of millions of slots and a few hundred thousand
// cells, so copying its cells costs what the cells hold, not K·A·I.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct EvalCells {
  std::uint64_t n_slots = 0;          // K·A·I as the source laid it out
  std::vector<std::uint64_t> slots;   // ascending slot of each populated cell
  std::vector<PerImageEval> cells;    // owned copies, one per entry of `slots`
  std::vector<double> iou_thresholds;
  std::uint64_t n_categories = 0;
  std::uint64_t n_area_ranges = 0;
  ParityMode parity_mode = ParityMode::Strict;

  // The cell of `slot`, or null when that slot is empty.
  const PerImageEval* cell(std::uint64_t slot) const;
};

struct PyEvalCells {
  EvalCells value;
  static PyResult<PyTypeObject*> type_object();
};

// A new `EvalCells` object owning `value`. Lock held.
PyResult<PyRef> create_eval_cells_object(EvalCells value);

// The store of an evaluated grid's cells (deep copies of every populated
// slot); the grid is left unchanged.
EvalCells cells_of_grid(const EvalGrid& grid, std::vector<double> iou_thresholds, ParityMode parity);

// f64 in the shortest form that reads back, with a fractional digit, and in
// exponent form below 1e-4 or from 1e16 up in magnitude: 0.5, 1.0, 1e-5.
std::string format_f64_debug(double v);

namespace instance_functions {
extern PyMethodDef cells_from_grid;
}

}  // namespace tolmark::ffi
