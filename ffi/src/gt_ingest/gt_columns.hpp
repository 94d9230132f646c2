// Ground truth from columns (`CocoDataset.from_arrays`): images and
// annotations as dicts of equal-length columns, categories as a list of
// dicts. Everything kept is copied, so the lock can be released afterwards.
#pragma once

#include <vector>

#include "core/src/dataset/records.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

struct GtColumns {
  std::vector<ImageMeta> images;
  std::vector<CocoAnnotation> annotations;
  std::vector<CategoryMeta> categories;
};

PyResult<GtColumns> ingest_gt_columns(PyObject* images, PyObject* annotations, PyObject* categories,
                                      CoercionState& state);

}  // namespace tolmark::ffi
