// `PanopticDataset` and `PanopticPredictions`: immutable handles over decoded
// panoptic images, shared by reference with the evaluations that read them,
// and the per-image builders that the distributed path and the background
// evaluator reuse. Everything here runs with the lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/base/result.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/interop/int_pixels.hpp"
#include "ffi/src/lib/py.hpp"
#include "panoptic/src/drivers.hpp"
#include "panoptic/src/image.hpp"

namespace tolmark::ffi {

struct PyPanopticDataset {
  std::shared_ptr<const panoptic::PanopticGroundTruth> value;
  static PyResult<PyTypeObject*> type_object();
};

struct PyPanopticPredictions {
  std::shared_ptr<const panoptic::ImageMap> images;
  static PyResult<PyTypeObject*> type_object();
};

// Releases a held buffer (with the lock held).
struct BufferRelease {
  void operator()(Py_buffer* view) const;
};

// One label map of a NumPy array or a DLPack producer's tensor. A uint32 map
// is read where it lies: the array's buffer (or the tensor's capsule) is held
// until the image is built from `view`, so its pixels are read once, by the
// coding, and never copied whole. A map of another integer type is widened
// to u32 ids into `owned`, each value checked, and `view` reads that.
struct LabelMapData {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  panoptic::LabelView view;
  std::unique_ptr<Py_buffer, BufferRelease> buffer;
  PyRef capsule;
  std::vector<std::uint32_t> owned;
};

// Why an object is not a usable label map: `text` says what was found; a
// shape beyond u32 has its own message, hence `too_large` and the shape.
struct LabelMapProblem {
  std::string text;
  bool too_large = false;
  std::uint64_t rows = 0, cols = 0;
  // A value no segment id can be (negative, or past 2^32 - 1).
  std::optional<ValueBeyondU32> bad_value{};
};

// Takes a 2-D ndarray of an 8- to 64-bit integer dtype in this machine's
// byte order (any strides), or a CPU tensor of such integers from any DLPack
// producer; the bytes of another byte order would read as other ids, so
// such arrays are refused like other dtypes. The outer error is a Python
// failure.
PyResult<Result<LabelMapData, LabelMapProblem>> read_u32_label_map(PyObject* obj);

using LabelMaps = std::unordered_map<std::int64_t, LabelMapData, IdHash>;

// The `label_maps` dict: integer keys, 2-D uint32 ndarray values, each
// checked and held.
PyResult<LabelMaps> ingest_label_maps(PyObject* dict);

// One image from its label map and its segments_info JSON array; "dt"
// recounts the areas from the pixels. Its codes are taken from `slab`
// (none: the heap).
PyResult<panoptic::PanopticImage> parse_segments_info(std::int64_t image_id, LabelMapData map,
                                                      std::string_view json, std::string_view side,
                                                      const std::shared_ptr<panoptic::LabelSlab>& slab = nullptr);
// The same from an array object, refused with a TypeError unless it is a
// 2-D native uint32 ndarray; a map of more than a megapixel is coded
// without the lock, where Ctrl-C can stop it.
PyResult<panoptic::PanopticImage> parse_segments_info(std::int64_t image_id, PyObject* array,
                                                      std::string_view json, std::string_view side);
// The segments of one image whose label map a PNG will give.
PyResult<std::vector<panoptic::SegmentInfo>> parse_segments_info_for_png(std::int64_t image_id,
                                                                         std::string_view json);

// The TypeError for an object that is not a 2-D integer array, or the
// ValueError naming the image and the value of a map that holds no id.
PyError label_map_type_error(PyObject* obj, const LabelMapProblem& problem, std::int64_t image_id);

// The categories JSON as a category map, its error through the panoptic mapping.
PyResult<panoptic::CategoryMap> categories_arg(std::string_view json);

// Handle arguments: the shared value, or the conversion TypeError naming `name`.
PyResult<std::shared_ptr<const panoptic::PanopticGroundTruth>> extract_panoptic_dataset_arg(PyObject* obj,
                                                                                           const char* name);
PyResult<std::shared_ptr<const panoptic::ImageMap>> extract_panoptic_predictions_arg(PyObject* obj,
                                                                                    const char* name);

// Segments over all images, and over the images of `ids` (each id once).
std::uint64_t count_segments(const panoptic::ImageMap& images);
std::uint64_t count_segments(const panoptic::ImageMap& images, const panoptic::ImageIdSet& ids);

}  // namespace tolmark::ffi
