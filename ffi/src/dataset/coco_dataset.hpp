// `CocoDataset`: a parsed-once ground truth with its two ground-truth caches.
// The handle is frozen; only the caches (behind their own locks) fill up.
#pragma once

#include <memory>
#include <string_view>

#include "core/src/dataset/dataset.hpp"
#include "core/src/similarity/boundary.hpp"
#include "core/src/similarity/segm.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct PyDataset {
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<similarity::BoundaryGtCache> boundary_cache;
  std::shared_ptr<similarity::SegmGtCache> segm_cache;

  // A handle with two new, empty caches.
  static PyDataset from_dataset(Dataset ds);
  static PyResult<PyTypeObject*> type_object();
  static PyResult<PyRef> create_object(PyDataset value);
};

// The `PyDataset` of a `CocoDataset` argument (borrowed for the call), or the
// argument-conversion TypeError naming `name`.
PyResult<const PyDataset*> extract_coco_dataset_arg(PyObject* obj, const char* name);

// Whether two datasets are one ground truth: the same object, or equal
// fingerprints (each computed once per dataset; the caller releases the
// lock, as on an LVIS-sized dataset the first walk costs about an ingest).
bool same_ground_truth(const Dataset& a, const Dataset& b);

// The warning of a route that read ground-truth JSON bytes as COCO when they
// held an LVIS document (`Dataset::lvis_read_as_coco`); nothing otherwise.
// Lock held.
PyStatus warn_lvis_read_as_coco(const Dataset& dataset);
PyStatus warn_lvis_read_as_coco(bool lvis_read_as_coco);

// The warning of a COCO route (`route`, as the user called it) given a
// handle read by `from_lvis_json`: it applies the federated rules but not
// LVIS's per-image cap over all categories, which only the grid-with-dataset
// route applies, so its numbers are neither LVIS's nor COCO's. Nothing when
// the dataset has no federated metadata (`federated` false). Lock held.
PyStatus warn_lvis_handle_on_coco_route(bool federated, std::string_view route);

}  // namespace tolmark::ffi
