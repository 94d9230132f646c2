// Validated detections: finite scores, ids assigned where absent (or to
// every record, as strict parity numbers a list), areas resolved by a
// `DtArea` rule, and lookups by (image, category) and by image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/base/block_cache.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/boxed.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/dataset/id_hash.hpp"
#include "core/src/dataset/position_index.hpp"
#include "core/src/dataset/records.hpp"

namespace tolmark {

// How a detection's area is resolved.
enum class DtArea : std::uint8_t {
  Bbox = 0,      // "bbox": box width x height (the default)
  Supplied = 1,  // "supplied": the record's `area`, else as Bbox
  Mask = 2,      // "mask": pixel area of the record's run-length segmentation
  // Strict parity's "bbox": as the reference's result loader, which reads a
  // whole list the way its first record asks (`resolve_dt_area`). Bbox lets
  // each record without a box derive one for itself.
  FirstRecord = 3,
  // What FirstRecord resolves to. The first record has a box: every record
  // needs one, its area is width x height.
  FirstBox = 4,
  // No box but a segmentation: every record needs an RLE segmentation, its
  // area is the mask's pixel count (given boxes kept, missing ones derived).
  FirstMask = 5,
  // Neither, but keypoints: every record needs keypoints, its box and area
  // are their extent's (a given box is replaced).
  FirstKeypoints = 6,
};

// How a list's detection ids are read. Given: a record keeps its own id,
// and one without an id takes the next number of a running count. Numbered:
// every record takes the next number, whatever id it carries, as the
// reference's result loader numbers a result list (1..N in list order);
// strict parity reads results so.
enum class DtIds : std::uint8_t { Given = 0, Numbered = 1 };

// The rule for a list whose first record is `first`: FirstRecord resolved
// to FirstBox, FirstMask or FirstKeypoints; any other rule unchanged.
DtArea resolve_dt_area(DtArea rule, const DetectionInput& first);

struct CocoDetection {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  double score = 0.0;
  Bbox bbox{};
  double area = 0.0;
  // Out of line: most detections carry neither, and a list of half a million
  // is built, touched and freed on every load.
  Boxed<Segmentation> segmentation{};
  Boxed<std::vector<double>> keypoints{};
  std::optional<std::uint32_t> num_keypoints{};
};

// The detection list. Its storage comes from the block cache: a list of
// half a million records (48 MB) is built and dropped on every load, and a
// fresh one costs a fault and a kernel zeroing on each of its 12,000 pages.
using DetectionList = std::vector<CocoDetection, BlockAllocator<CocoDetection>>;
// The (image, category) pairs a loader gathers beside the list (8 MB for
// that file), likewise.
using DetectionKeys = std::vector<IdPair, BlockAllocator<IdPair>>;

class CocoDetections {
 public:
  CocoDetections() : CocoDetections(DetectionList{}) {}
  // Takes over the validated list and builds both lookups (with a pool, on
  // it).
  explicit CocoDetections(DetectionList detections, ThreadPool* pool = nullptr);
  // The same with each detection's (image_id, category_id) gathered by the
  // caller, in list order.
  CocoDetections(DetectionList detections, std::span<const IdPair> keys,
                 ThreadPool* pool = nullptr);
  // The same for a list in which no record has a segmentation or keypoints
  // (`plain`, the caller's word for it): its records are later released
  // without a walk over them.
  CocoDetections(DetectionList detections, std::span<const IdPair> keys, ThreadPool* pool, bool plain);

  const DetectionList& detections() const { return *detections_; }
  std::size_t size() const { return detections_->size(); }
  bool empty() const { return detections_->empty(); }

  const ImageCategoryPositions& by_image_category() const { return index_->by_image_category; }
  const ImagePositions& by_image() const { return index_->by_image_category.images(); }

  // Detection positions of an (image, category) pair, or of an image; empty
  // when there are none. The view lives as long as these detections.
  std::span<const std::uint64_t> det_indices(std::int64_t image_id,
                                             std::optional<std::int64_t> category_id) const;

 private:
  struct Index {
    ImageCategoryPositions by_image_category;
  };
  std::shared_ptr<const DetectionList> detections_;
  std::shared_ptr<const Index> index_;
};

// Room for `n` records in `out` and their (image, category) pairs in
// `keys`. Big lists are put on huge pages where the system grants them on
// request: their first touches then fault once per 2 MiB instead of once per
// 4 KiB page.
void reserve_detection_lists(DetectionList& out, DetectionKeys& keys, std::size_t n);

// Reads detection-result JSON (an array of result records) and validates it.
// Records without an id (with `DtIds::Numbered`, every record) are numbered
// in list order from 1, or, given `next_auto_id`, from its value, which a
// success leaves at the next free number (a stream of batches is then
// numbered as their concatenation).
Result<CocoDetections, EvalError> load_detections_json(std::string_view json, DtArea dt_area,
                                                       std::int64_t* next_auto_id = nullptr,
                                                       DtIds ids = DtIds::Given);

// The rule a loadRes-shaped array is read by under FirstRecord, from its
// first record alone: none for an empty array or text whose first element
// does not read as a record (the loader then gives its own error).
std::optional<DtArea> first_record_rule(std::string_view json);

// Validates submitted records (taken over) into `CocoDetections`, their ids
// numbered as `load_detections_json` numbers them.
Result<CocoDetections, EvalError> validate_detections(std::vector<DetectionInput> inputs,
                                                      DtArea dt_area, std::int64_t* next_auto_id = nullptr,
                                                      DtIds ids = DtIds::Given);

// Validates one submitted record into `out` (default-constructed by the
// caller), taking over its segmentation and keypoints; a record without an
// id gets `auto_id`. `scratch` holds decoded runs between calls. A list
// resolves FirstRecord from its first record beforehand; given here, the
// record decides for itself. `index` is the record's position in its
// result list, which a refused score names (none for array rows, which are
// no list of records).
Status<EvalError> validate_detection(DetectionInput& in, DtArea dt_area, std::int64_t auto_id,
                                     CocoDetection& out, std::vector<std::uint32_t>& scratch,
                                     std::optional<std::size_t> index = std::nullopt);

// The refusal of a NaN or infinite score: "detections[{index}].score:
// non-finite value in detection score ({score}) on image {image_id}", the
// same on every route.
EvalError non_finite_score(std::size_t index, double score, std::int64_t image_id);

// Pixel area of a run-length segmentation (the foreground runs' sum), or none
// for polygons.
Result<std::optional<std::uint64_t>, EvalError> segmentation_rle_area(const Segmentation& seg);

// The tight box [x, y, w, h] of a run-length mask of h rows and w columns,
// as the reference's `toBbox` gives it.
Bbox rle_tight_box(std::span<const std::uint32_t> runs, std::uint32_t h, std::uint32_t w);

// Keeps, on every image, the `cap` highest-scoring detections across its
// categories: images in ascending id, scores descending, ties in input order.
// A negative cap returns the detections unchanged. With `DtIds::Numbered`
// the kept detections are numbered 1..N as the LVIS API's result loader
// numbers the list it keeps: images in the order of their first detection,
// an image's detections in input order, or, when it has more than `cap`, its
// kept ones by descending score (ties in input order).
CocoDetections limit_detections_per_image(const CocoDetections& dets, std::int64_t cap,
                                          DtIds ids = DtIds::Given);

// Stable sort of positions by descending score.
void sort_by_score_desc(std::span<std::uint64_t> positions,
                        const DetectionList& detections);

}  // namespace tolmark
