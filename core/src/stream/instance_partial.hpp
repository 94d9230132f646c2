// The body of an instance partial: the state of one rank's streaming
// evaluator as plain records, written in the aligned archive layout and read
// back with every offset, count, alignment, tag and string checked.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/base/gradual_free.hpp"
#include "core/src/base/result.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/grid.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/stream/partial_error.hpp"

namespace tolmark {

// A rows × cols array, row-major. A reader keeps the declared shape as it
// is; the merge checks it against the data length.
template <class T>
struct FlatMatrix {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::vector<T> data;
  friend bool operator==(const FlatMatrix&, const FlatMatrix&) = default;
};

struct PartialCellRecord {
  std::uint32_t k = 0, a = 0, i = 0;
  std::vector<double> dt_scores;
  FlatMatrix<std::uint8_t> dt_matched;  // T × D
  FlatMatrix<std::uint8_t> dt_ignore;   // T × D
  std::vector<std::uint8_t> gt_ignore;  // G
  friend bool operator==(const PartialCellRecord&, const PartialCellRecord&) = default;
};

struct PartialCellMetaRecord {
  std::uint32_t k = 0, a = 0, i = 0;
  std::int64_t image_id = 0;
  std::int64_t category_id = -1;
  double area_lo = 0.0;
  double area_hi = 0.0;
  std::uint64_t max_det = 0;
  std::vector<std::int64_t> dt_ids;
  std::vector<std::int64_t> gt_ids;
  FlatMatrix<std::int64_t> dt_matches;  // T × D
  FlatMatrix<std::int64_t> gt_matches;  // T × G
  friend bool operator==(const PartialCellMetaRecord&, const PartialCellMetaRecord&) = default;
};

struct PartialIouRecord {
  std::uint32_t k = 0, i = 0;
  FlatMatrix<double> retained_iou;  // ground truths × detections
  friend bool operator==(const PartialIouRecord&, const PartialIouRecord&) = default;
};

struct PartialRle {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  // A compressed counts string, or the run lengths.
  std::variant<std::string, std::vector<std::uint32_t>> counts;
  friend bool operator==(const PartialRle&, const PartialRle&) = default;
};

// Polygons (x0, y0, x1, y1, …), or run-length.
using PartialSegmentation = std::variant<std::vector<std::vector<double>>, PartialRle>;

struct PartialDetectionRecord {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  double score = 0.0;
  std::array<double, 4> bbox{};
  double area = 0.0;
  std::optional<PartialSegmentation> segmentation;
  std::optional<std::vector<double>> keypoints;
  std::optional<std::uint32_t> num_keypoints;
  friend bool operator==(const PartialDetectionRecord&, const PartialDetectionRecord&) = default;
};

struct InstancePartialBody {
  std::uint64_t detections_seen = 0;
  std::int64_t detection_tally = 1;
  std::vector<std::int64_t> image_ids;   // ascending
  std::vector<PartialCellRecord> cells;  // ascending by (k, a, i)
  std::optional<std::vector<PartialCellMetaRecord>> cell_meta;  // ascending by (k, a, i)
  std::optional<std::vector<PartialIouRecord>> retained_ious;   // ascending by (k, i)
  std::optional<std::vector<PartialDetectionRecord>> detections;  // submission order
  friend bool operator==(const InstancePartialBody&, const InstancePartialBody&) = default;

  InstancePartialBody() = default;
  InstancePartialBody(const InstancePartialBody&) = default;
  InstancePartialBody(InstancePartialBody&&) noexcept = default;
  InstancePartialBody& operator=(const InstancePartialBody&) = default;
  InstancePartialBody& operator=(InstancePartialBody&&) noexcept = default;
  // The records' small vectors freed a piece at a time (free_gradually).
  ~InstancePartialBody() {
    free_gradually(cells);
    if (cell_meta) free_gradually(*cell_meta);
    if (retained_ious) free_gradually(*retained_ious);
    if (detections) free_gradually(*detections);
  }
};

// Byte sizes of the archived records.
inline constexpr std::size_t BODY_ROOT_SIZE = 72;
inline constexpr std::size_t CELL_RECORD_SIZE = 60;
inline constexpr std::size_t CELL_META_RECORD_SIZE = 104;
inline constexpr std::size_t IOU_RECORD_SIZE = 24;
inline constexpr std::size_t DETECTION_RECORD_SIZE = 120;

// Elements of T that stay in an archive's bytes, which may be unaligned in
// memory; valid while those bytes are.
template <class T>
struct ArchivedRun {
  const std::uint8_t* bytes = nullptr;
  std::uint32_t count = 0;
  std::size_t size() const { return count; }
  T operator[](std::size_t j) const {
    T v;
    std::memcpy(&v, bytes + j * sizeof(T), sizeof v);
    return v;
  }
};

template <class T>
struct FlatView {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  ArchivedRun<T> data;
};

// A cell record read in place: what a merge copies into its own cell once,
// without a vector per field on the way (four allocations a cell).
struct PartialCellView {
  std::uint32_t k = 0, a = 0, i = 0;
  ArchivedRun<double> dt_scores;
  FlatView<std::uint8_t> dt_matched;
  FlatView<std::uint8_t> dt_ignore;
  ArchivedRun<std::uint8_t> gt_ignore;
};

// Archives the body (root last). The error is the archive layer's failure
// text (a string too long to archive, an offset beyond the i32 range).
Result<std::vector<std::uint8_t>, std::string> archive_instance_body(const InstancePartialBody& body);
// Reads and validates a whole body archive; the error is the archive layer's
// failure text. Matrix shapes are not compared with their data here.
Result<InstancePartialBody, std::string> access_instance_body(std::span<const std::uint8_t> bytes);
// The same checks in the same order, with the cells left in `bytes`: the
// body's `cells` stay empty and `cells_out` receives the records (its
// storage reused).
Result<InstancePartialBody, std::string> access_instance_body(std::span<const std::uint8_t> bytes,
                                                              std::vector<PartialCellView>& cells_out);

// How a rank's detections got their areas (`DtArea` as resolved), kept in a
// byte of the parameter archive that holds 0 in blobs of writers without
// it: the box rule, which those writers read by.
enum class PartialAreaRule : std::uint8_t {
  Box = 0,        // box width x height ("bbox"; strict: the first record has a box)
  Mask = 1,       // the mask's pixel count ("mask"; strict: the first record has no box)
  Supplied = 2,   // the record's `area` ("supplied")
  Keypoints = 3,  // the keypoints' extent (strict: the first record has neither)
  NoRecords = 4,  // strict, and no record to decide: agrees with any rule
};
inline constexpr std::uint8_t PARTIAL_AREA_RULE_COUNT = 5;
// FirstRecord (nothing resolved it: no record) is NoRecords.
PartialAreaRule partial_area_rule(DtArea resolved);
// "box width x height", "the mask's pixel count", …: the rule in words.
const char* partial_area_rule_text(PartialAreaRule rule);

// The archive of the parameters that instance_params_hash digests:
// 8n + 24m + 24 bytes for n IoU thresholds and m area ranges.
std::vector<std::uint8_t> instance_params_archive(const OwnedEvaluateParams& params,
                                                  PartialAreaRule rule = PartialAreaRule::Box);

// BLAKE3 of instance_params_archive: the params_hash of instance partials.
// It covers the IoU thresholds, the area ranges, the detection cap, use_cats,
// retain_iou and the area rule; the parity mode and the similarity kind
// travel in the header, and recall thresholds, ladder, sigmas and dilation
// are not covered.
Digest32 instance_params_hash(const OwnedEvaluateParams& params, PartialAreaRule rule = PartialAreaRule::Box);

// K, A, I (low 32 bits each) and retain_iou as 0 or 1.
ShapeFingerprint instance_shape_fingerprint(std::uint64_t n_categories, std::uint64_t n_area_ranges,
                                            std::uint64_t n_images, bool retain_iou);

// Record conversions of the stored cell state.
PartialCellRecord cell_record(std::uint32_t k, std::uint32_t a, std::uint32_t i,
                              const PerImageEval& cell);
PartialCellMetaRecord cell_meta_record(std::uint32_t k, std::uint32_t a, std::uint32_t i,
                                       const CellMeta& meta);
PartialIouRecord iou_record(std::uint32_t k, std::uint32_t i, const OwnedMatrix<double>& m);

// "{name} shape {rows}x{cols} doesn't match data len {len}" when rows × cols
// differs from the data length.
template <class Matrix>
std::optional<std::string> flat_shape_error(const char* name, const Matrix& m) {
  if (std::uint64_t{m.rows} * m.cols == m.data.size()) return std::nullopt;
  return std::string(name) + " shape " + std::to_string(m.rows) + "x" + std::to_string(m.cols) +
         " doesn't match data len " + std::to_string(m.data.size());
}

}  // namespace tolmark
