// Detection records read in the layout of the one before them: a result
// file repeats one layout record after record (the same keys in the same
// order and spacing), so the keys and separators are compared with the
// learned bytes and the numbers converted straight into the validated
// record. Box records and box records with an RLE segmentation of a counts
// string (`"segmentation": {"size": [h, w], "counts": "..."}`, as segm
// results are written) take this path; the counts text is packed into the
// thread's text chunks. Records in any other layout, and every record the general reader
// would refuse or validation would fail, are left to those (nothing
// consumed), so results and error texts are theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/src/dataset/detections.hpp"
#include "core/src/json/reader.hpp"
#include "core/src/json/shape.hpp"

namespace tolmark {

class DetectionLayoutReader {
 public:
  // With `DtIds::Numbered` a record's `id` is read (and must be an integer,
  // as the general reader asks) but not kept: every record takes `next_id`.
  explicit DetectionLayoutReader(DtArea dt_area, DtIds ids = DtIds::Given) : dt_area_(dt_area), ids_(ids) {}
  // The list's rule once its first record has resolved it. Unresolved, a
  // record in a box layout reads as FirstBox asks: it would resolve it so.
  void set_dt_area(DtArea dt_area) { dt_area_ = dt_area; }

  // With `r` at a record's first byte: when the record has the learned
  // layout (learning it from this record when needed), appends it to `out`
  // as `validate_detection` would give it (an id-less record takes
  // `next_id`, which then moves on) and its (image, category) to `keys`,
  // then does the same for the records that follow it in the list, up to
  // `limit` in all, while they have that layout. Returns how many were read,
  // with `r` after the last of them (before the comma that follows); 0 with
  // nothing consumed or appended.
  std::size_t read_run(json::Reader& r, DetectionList& out, DetectionKeys& keys,
                       std::int64_t& next_id, std::size_t limit = static_cast<std::size_t>(-1));
  // The same, writing the records and keys in place into `out[0, limit)` and
  // `keys[0, limit)` (a chunk of a list sized beforehand).
  std::size_t read_run(json::Reader& r, CocoDetection* out, IdPair* keys, std::int64_t& next_id,
                       std::size_t limit);
  // A record read in the layout kept a segmentation (the list then owns
  // something to free).
  bool owns() const { return owns_; }

 private:
  // The run itself; `put(values)` stores the next record.
  template <class Put>
  std::size_t run(json::Reader& r, std::size_t limit, Put&& put);
  // Takes the freshly learned layout when its keys are those of a box
  // detection, with or without an RLE segmentation of a counts string; fixes each value place's conversion.
  bool adopt();
  // The checks a match leaves to the record: a segmentation's size in the
  // range the general reader takes.
  bool acceptable(const json::ObjectShape::Values& v) const;
  void fill(const json::ObjectShape::Values& v, CocoDetection& out, std::int64_t& next_id);
  void fill_segmentation(const json::ObjectShape::Values& v, CocoDetection& out);

  static constexpr int kNone = -1;
  json::ObjectShape shape_;
  DtArea dt_area_;
  DtIds ids_;
  // The place of the id a record keeps: `id_`, or none when numbered.
  int kept_id_ = kNone;
  int id_ = kNone, image_id_ = kNone, category_id_ = kNone, score_ = kNone, box_ = kNone,
      area_ = kNone, segmentation_ = kNone, counts_ = kNone, size_ = kNone;
  bool owns_ = false;
  // Layouts learned in a row without a record matching one; the reader
  // stops learning when they run out, so odd files pay little for it.
  int learn_budget_ = kLearnBudget;
  static constexpr int kLearnBudget = 8;
};

}  // namespace tolmark
