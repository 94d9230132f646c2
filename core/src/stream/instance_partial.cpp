/*
 * Converts the body of an instance partial between plain records and one flat byte archive, and
 * digests the evaluation parameters. Writing goes bottom up: values go in first, then the
 * fixed-size records that point to them, and the root last. Reading starts from the root at the
 * end of the bytes and follows those positions back. Writer and reader share no schema, so the
 * byte offsets in a write function and its read counterpart must change together. Failures collect
 * in the Writer or Reader and become the returned error at the end; a cancelled call leaves by
 * exception instead.
 */
#include "core/src/stream/instance_partial.hpp"

#include <type_traits>

#include "core/src/base/cancel.hpp"
#include "core/src/dataset/blake3.hpp"
#include "core/src/stream/archive.hpp"

namespace tolmark {
namespace {

using archive::Reader;
using archive::Writer;

// Where the out-of-record data of one record went.
struct CellPos {
  std::size_t scores, matched, ignore, gt_ignore;
};
// Positions for one meta record. The matrix shapes are not kept here because the record step takes
// them from the item again.
struct MetaPos {
  std::size_t dt_ids, gt_ids, dt_matches, gt_matches;
};
// A position stays 0 when the detection lacks that part; put_detection_record tests the same
// optionals, so such a 0 is never stored.
struct DetPos {
  // One slot is enough, since a segmentation holds exactly one of the three forms.
  std::size_t seg = 0;  // polygon fields, run lengths or string bytes
  std::size_t keypoints = 0;
};

// Copies one vector's elements out of line and returns their position, which the caller later
// stores with put_vec. The alignment has to suit the reader: read_run asks for alignof(T), hence 8
// for doubles and 64-bit ids, 4 for run lengths and 1 for flags.
template <class T>
std::size_t write_values(Writer& w, const std::vector<T>& v, std::size_t alignment) {
  return w.array<T>(std::span<const T>(v), alignment);
}

// Fills a 16-byte matrix field: rows, cols, then an 8-byte reference to the data. The count is the
// real data length, not rows x cols, so a mismatched shape survives archiving and flat_shape_error
// can still report it.
void put_flat(Writer& w, std::size_t field, std::size_t target, std::uint32_t rows, std::uint32_t cols,
              std::size_t count) {
  w.put<std::uint32_t>(field, rows);
  w.put<std::uint32_t>(field + 4, cols);
  w.put_vec(field + 8, target, count);
}

// Fixed-size records after their out-of-record values, the layout of every
// record list of the body: `values(item)` writes an item's values and
// returns where they went, then `record(item, where, at)` fills its record
// at `at`; the records start at the returned position, aligned to `align`.
template <class Item, class Values, class Record>
std::size_t write_records(Writer& w, const std::vector<Item>& items, std::size_t record_size, std::size_t align,
                          Values values, Record record) {
  // A look every 4,096 records written: a million cells' records take half
  // a second.
  CheckpointCountdown countdown(kCheckWork);
  // The values of the whole list are written before its first record, so their positions have to
  // be remembered between the two passes.
  std::vector<std::invoke_result_t<Values&, const Item&>> pos;
  pos.reserve(items.size());
  for (const Item& x : items) {
    countdown.spend(kRecordWork);
    pos.push_back(values(x));
  }
  // Flag arrays can end at any byte. Two cells with 3 scores and flag arrays of 6, 6 and 2 bytes,
  // starting at 0, fill 0 to 38 and 40 to 78; aligning to 4 puts the records at 80 and 140.
  w.align(align);
  // One reservation keeps the records adjacent, which the reader relies on when it finds record j
  // at start + j * size.
  const std::size_t at = w.reserve(items.size() * record_size);
  for (std::size_t j = 0; j < items.size(); ++j) {
    countdown.spend(kRecordWork / 4);
    record(items[j], pos[j], at + j * record_size);
  }
  return at;
}

// The record is 12 bytes of indices, 8 for the scores, two 16-byte matrices and 8 for gt_ignore,
// 60 in total. It has no 8-byte scalar, so alignment 4 is enough. Both read_cell and
// read_cell_view depend on these offsets.
std::size_t write_cells(Writer& w, const std::vector<PartialCellRecord>& cells) {
  auto values = [&](const PartialCellRecord& c) {
    CellPos p;
    p.scores = write_values(w, c.dt_scores, 8);
    p.matched = write_values(w, c.dt_matched.data, 1);
    p.ignore = write_values(w, c.dt_ignore.data, 1);
    p.gt_ignore = write_values(w, c.gt_ignore, 1);
    return p;
  };
  auto record = [&](const PartialCellRecord& c, const CellPos& p, std::size_t r) {
    w.put<std::uint32_t>(r + 0, c.k);
    w.put<std::uint32_t>(r + 4, c.a);
    w.put<std::uint32_t>(r + 8, c.i);
    w.put_vec(r + 12, p.scores, c.dt_scores.size());
    put_flat(w, r + 20, p.matched, c.dt_matched.rows, c.dt_matched.cols, c.dt_matched.data.size());
    put_flat(w, r + 36, p.ignore, c.dt_ignore.rows, c.dt_ignore.cols, c.dt_ignore.data.size());
    w.put_vec(r + 52, p.gt_ignore, c.gt_ignore.size());
  };
  return write_records(w, cells, CELL_RECORD_SIZE, 4, values, record);
}

// Bytes 12 to 15 stay unwritten so that image_id starts at a multiple of 8. The size of 104 is
// also a multiple of 8, which keeps the 64-bit fields aligned in every record of the list.
std::size_t write_cell_metas(Writer& w, const std::vector<PartialCellMetaRecord>& metas) {
  auto values = [&](const PartialCellMetaRecord& m) {
    MetaPos p;
    p.dt_ids = write_values(w, m.dt_ids, 8);
    p.gt_ids = write_values(w, m.gt_ids, 8);
    p.dt_matches = write_values(w, m.dt_matches.data, 8);
    p.gt_matches = write_values(w, m.gt_matches.data, 8);
    return p;
  };
  auto record = [&](const PartialCellMetaRecord& m, const MetaPos& p, std::size_t r) {
    w.put<std::uint32_t>(r + 0, m.k);
    w.put<std::uint32_t>(r + 4, m.a);
    w.put<std::uint32_t>(r + 8, m.i);
    w.put<std::int64_t>(r + 16, m.image_id);
    w.put<std::int64_t>(r + 24, m.category_id);
    w.put<double>(r + 32, m.area_lo);
    w.put<double>(r + 40, m.area_hi);
    w.put<std::uint64_t>(r + 48, m.max_det);
    w.put_vec(r + 56, p.dt_ids, m.dt_ids.size());
    w.put_vec(r + 64, p.gt_ids, m.gt_ids.size());
    put_flat(w, r + 72, p.dt_matches, m.dt_matches.rows, m.dt_matches.cols, m.dt_matches.data.size());
    put_flat(w, r + 88, p.gt_matches, m.gt_matches.rows, m.gt_matches.cols, m.gt_matches.data.size());
  };
  return write_records(w, metas, CELL_META_RECORD_SIZE, 8, values, record);
}

// With a single matrix per record, the values step returns a bare position instead of a struct.
std::size_t write_retained_ious(Writer& w, const std::vector<PartialIouRecord>& ious) {
  auto values = [&](const PartialIouRecord& m) { return write_values(w, m.retained_iou.data, 8); };
  auto record = [&](const PartialIouRecord& m, std::size_t values_at, std::size_t r) {
    w.put<std::uint32_t>(r + 0, m.k);
    w.put<std::uint32_t>(r + 4, m.i);
    put_flat(w, r + 8, values_at, m.retained_iou.rows, m.retained_iou.cols, m.retained_iou.data.size());
  };
  return write_records(w, ious, IOU_RECORD_SIZE, 4, values, record);
}

// A detection's segmentation (polygon fields, run lengths or string bytes)
// and keypoints.
DetPos write_detection_values(Writer& w, const PartialDetectionRecord& d) {
  DetPos p;
  if (d.segmentation) {
    if (const auto* polys = std::get_if<std::vector<std::vector<double>>>(&*d.segmentation)) {
      // Polygons need two levels: the coordinates of each one, then a table of 8-byte references
      // to them. Polygons of 6 and 8 values written from position 0 take 48 and 64 bytes, so the
      // table occupies 112 to 128 and p.seg is 112, the table's position rather than the
      // coordinates'.
      std::vector<std::size_t> at;
      at.reserve(polys->size());
      for (const auto& poly : *polys) at.push_back(write_values(w, poly, 8));
      w.align(4);
      p.seg = w.reserve(polys->size() * 8);
      for (std::size_t q = 0; q < polys->size(); ++q) w.put_vec(p.seg + q * 8, at[q], (*polys)[q].size());
    } else {
      const auto& rle = std::get<PartialRle>(*d.segmentation);
      if (const auto* runs = std::get_if<std::vector<std::uint32_t>>(&rle.counts))
        p.seg = write_values(w, *runs, 4);
      else
        p.seg = w.string_bytes(std::get<std::string>(rle.counts));
    }
  }
  if (d.keypoints) p.keypoints = write_values(w, *d.keypoints, 8);
  return p;
}

// Fills the 120-byte record from the positions write_detection_values returned for the same
// detection. Both functions must branch on the variants in the same way, because p.seg means
// something different in each branch.
void put_detection_record(Writer& w, const PartialDetectionRecord& d, const DetPos& p, std::size_t r) {
  w.put<std::int64_t>(r + 0, d.id);
  w.put<std::int64_t>(r + 8, d.image_id);
  w.put<std::int64_t>(r + 16, d.category_id);
  w.put<double>(r + 24, d.score);
  w.put(r + 32, d.bbox);
  w.put<double>(r + 64, d.area);
  // Byte 72 marks presence and byte 76 the kind. The kinds share the bytes from 80: polygons store
  // one reference there, while run-length stores height and width, the counts kind at 88 and the
  // counts at 92. An absent part writes nothing at all, so absence depends on reserved bytes
  // reading as zero.
  if (d.segmentation) {
    w.put<std::uint8_t>(r + 72, 1);
    if (const auto* polys = std::get_if<std::vector<std::vector<double>>>(&*d.segmentation)) {
      w.put<std::uint8_t>(r + 76, 0);
      w.put_vec(r + 80, p.seg, polys->size());
    } else {
      const auto& rle = std::get<PartialRle>(*d.segmentation);
      w.put<std::uint8_t>(r + 76, 1);
      w.put<std::uint32_t>(r + 80, rle.height);
      w.put<std::uint32_t>(r + 84, rle.width);
      if (const auto* runs = std::get_if<std::vector<std::uint32_t>>(&rle.counts)) {
        w.put<std::uint8_t>(r + 88, 1);
        w.put_vec(r + 92, p.seg, runs->size());
      } else {
        w.put<std::uint8_t>(r + 88, 0);
        w.put_string(r + 92, std::get<std::string>(rle.counts), p.seg);
      }
    }
  }
  if (d.keypoints) {
    w.put<std::uint8_t>(r + 100, 1);
    w.put_vec(r + 104, p.keypoints, d.keypoints->size());
  }
  if (d.num_keypoints) {
    w.put<std::uint8_t>(r + 112, 1);
    w.put<std::uint32_t>(r + 116, *d.num_keypoints);
  }
}

std::size_t write_detections(Writer& w, const std::vector<PartialDetectionRecord>& dets) {
  return write_records(
      w, dets, DETECTION_RECORD_SIZE, 8, [&](const PartialDetectionRecord& d) { return write_detection_values(w, d); },
      [&](const PartialDetectionRecord& d, const DetPos& p, std::size_t r) { put_detection_record(w, d, p, r); });
}

}  // namespace

// Lists may be written in any order as far as the reader is concerned, since it finds them through
// the root; only the root's place is fixed.
Result<std::vector<std::uint8_t>, std::string> archive_instance_body(const InstancePartialBody& b) {
  Writer w;
  const std::size_t image_ids_at = write_values(w, b.image_ids, 8);
  const std::size_t cells_at = write_cells(w, b.cells);
  // The 0 for an absent list is a placeholder: the root stores a position only under the same
  // condition, together with its tag. A present but empty list still gets its tag, so it reads
  // back as empty rather than absent.
  const std::size_t meta_at = b.cell_meta ? write_cell_metas(w, *b.cell_meta) : 0;
  const std::size_t ious_at = b.retained_ious ? write_retained_ious(w, *b.retained_ious) : 0;
  const std::size_t dets_at = b.detections ? write_detections(w, *b.detections) : 0;

  // Nothing may be written after the root, because access_body locates it by counting
  // BODY_ROOT_SIZE back from the end. Its last field ends at 68; the size of 72 keeps it a
  // multiple of 8.
  w.align(8);
  const std::size_t root = w.reserve(BODY_ROOT_SIZE);
  w.put<std::uint64_t>(root + 0, b.detections_seen);
  w.put<std::int64_t>(root + 8, b.detection_tally);
  w.put_vec(root + 16, image_ids_at, b.image_ids.size());
  w.put_vec(root + 24, cells_at, b.cells.size());
  if (b.cell_meta) {
    w.put<std::uint8_t>(root + 32, 1);
    w.put_vec(root + 36, meta_at, b.cell_meta->size());
  }
  if (b.retained_ious) {
    w.put<std::uint8_t>(root + 44, 1);
    w.put_vec(root + 48, ious_at, b.retained_ious->size());
  }
  if (b.detections) {
    w.put<std::uint8_t>(root + 56, 1);
    w.put_vec(root + 60, dets_at, b.detections->size());
  }
  // The one place where writing errors are looked at, so the steps above run on after a failure
  // and the bytes are dropped here.
  if (w.failed()) return err(w.error());
  return w.take();
}

namespace {

// Counterpart of put_flat. The shape is taken as declared, without comparing it with the data
// length.
template <class T>
FlatMatrix<T> read_flat(Reader& r, std::size_t field, const char* what) {
  FlatMatrix<T> m;
  m.rows = r.get<std::uint32_t>(field);
  m.cols = r.get<std::uint32_t>(field + 4);
  m.data = r.vec_copy<T>(field + 8, what);
  return m;
}

void read_cell(Reader& r, std::size_t at, PartialCellRecord& c) {
  c.k = r.get<std::uint32_t>(at + 0);
  c.a = r.get<std::uint32_t>(at + 4);
  c.i = r.get<std::uint32_t>(at + 8);
  c.dt_scores = r.vec_copy<double>(at + 12, "dt_scores");
  c.dt_matched = read_flat<std::uint8_t>(r, at + 20, "dt_matched");
  c.dt_ignore = read_flat<std::uint8_t>(r, at + 36, "dt_ignore");
  c.gt_ignore = r.vec_copy<std::uint8_t>(at + 52, "gt_ignore");
}

// Leaves the elements in the archive and returns a pointer and count into it, so the result must
// not outlive the bytes given to the Reader.
template <class T>
ArchivedRun<T> read_run(Reader& r, std::size_t field, const char* what) {
  const Reader::Span s = r.vec(field, sizeof(T), alignof(T), what);
  // The span of a failed check must not be turned into a pointer; an empty run is returned
  // instead.
  if (!r.ok()) return {};
  return ArchivedRun<T>{r.bytes_at(s), s.count};
}

template <class T>
FlatView<T> read_flat_view(Reader& r, std::size_t field, const char* what) {
  FlatView<T> m;
  m.rows = r.get<std::uint32_t>(field);
  m.cols = r.get<std::uint32_t>(field + 4);
  m.data = read_run<T>(r, field + 8, what);
  return m;
}

// Reads the same fields in the same order as read_cell, with the same names, so that a damaged
// archive gives the same error through either overload of access_instance_body.
void read_cell_view(Reader& r, std::size_t at, PartialCellView& c) {
  c.k = r.get<std::uint32_t>(at + 0);
  c.a = r.get<std::uint32_t>(at + 4);
  c.i = r.get<std::uint32_t>(at + 8);
  c.dt_scores = read_run<double>(r, at + 12, "dt_scores");
  c.dt_matched = read_flat_view<std::uint8_t>(r, at + 20, "dt_matched");
  c.dt_ignore = read_flat_view<std::uint8_t>(r, at + 36, "dt_ignore");
  c.gt_ignore = read_run<std::uint8_t>(r, at + 52, "gt_ignore");
}

void read_meta(Reader& r, std::size_t at, PartialCellMetaRecord& m) {
  m.k = r.get<std::uint32_t>(at + 0);
  m.a = r.get<std::uint32_t>(at + 4);
  m.i = r.get<std::uint32_t>(at + 8);
  m.image_id = r.get<std::int64_t>(at + 16);
  m.category_id = r.get<std::int64_t>(at + 24);
  m.area_lo = r.get<double>(at + 32);
  m.area_hi = r.get<double>(at + 40);
  m.max_det = r.get<std::uint64_t>(at + 48);
  m.dt_ids = r.vec_copy<std::int64_t>(at + 56, "dt_ids");
  m.gt_ids = r.vec_copy<std::int64_t>(at + 64, "gt_ids");
  m.dt_matches = read_flat<std::int64_t>(r, at + 72, "dt_matches");
  m.gt_matches = read_flat<std::int64_t>(r, at + 88, "gt_matches");
}

// Counterpart of put_detection_record. After a failure `d` may be partly filled, which does no
// harm because access_body then returns the error and not the body.
void read_detection(Reader& r, std::size_t at, PartialDetectionRecord& d) {
  d.id = r.get<std::int64_t>(at + 0);
  d.image_id = r.get<std::int64_t>(at + 8);
  d.category_id = r.get<std::int64_t>(at + 16);
  d.score = r.get<double>(at + 24);
  d.bbox = r.get<std::array<double, 4>>(at + 32);
  d.area = r.get<double>(at + 64);
  if (r.tag(at + 72, "segmentation")) {
    const std::uint8_t kind = r.discriminant(at + 76, 2, "segmentation kind");
    // Without a valid kind there is no telling how the bytes from 80 are to be read.
    if (!r.ok()) return;
    if (kind == 0) {
      const Reader::Span outer = r.vec(at + 80, 8, 4, "polygons");
      std::vector<std::vector<double>> polys;
      if (r.ok()) {
        polys.reserve(outer.count);
        // Each table entry is an 8-byte reference to one polygon's coordinates. The loop ends at
        // the first bad entry, so a long table is not walked after an error.
        for (std::uint32_t q = 0; q < outer.count && r.ok(); ++q)
          polys.push_back(r.vec_copy<double>(outer.start + std::size_t{q} * 8, "polygon"));
      }
      d.segmentation = std::move(polys);
    } else {
      PartialRle rle;
      rle.height = r.get<std::uint32_t>(at + 80);
      rle.width = r.get<std::uint32_t>(at + 84);
      if (r.discriminant(at + 88, 2, "counts kind") == 1)
        rle.counts = r.vec_copy<std::uint32_t>(at + 92, "counts");
      else if (r.ok())
        rle.counts = r.str(at + 92, "counts");
      d.segmentation = std::move(rle);
    }
  }
  if (r.tag(at + 100, "keypoints")) d.keypoints = r.vec_copy<double>(at + 104, "keypoints");
  if (r.tag(at + 112, "num_keypoints")) d.num_keypoints = r.get<std::uint32_t>(at + 116);
}

// Into `out`, whose storage a caller may reuse from archive to archive.
// Records read between two looks at a stop of the call: a blob of a
// hundred megabytes holds millions of them.
constexpr std::uint32_t kRecordsPerCheck = 4096;

// Replaces the contents of `out` with the records of the list at `field`. The caller has to check
// the Reader before using them, since a failure midway leaves the records read so far, the last
// one perhaps incomplete.
template <class Rec, class F>
void read_records_into(Reader& r, std::size_t field, std::size_t size, std::size_t alignment, const char* what,
                       std::vector<Rec>& out, F&& read_one) {
  const Reader::Span s = r.vec(field, size, alignment, what);
  out.clear();
  // Returning before the reserve means a rejected count never sizes an allocation.
  if (!r.ok()) return;
  // Each record made just before it is read, not all of them zeroed first
  // (for the cells of a large blob, a pass over tens of MB).
  out.reserve(s.count);
  for (std::uint32_t j = 0; j < s.count && r.ok(); ++j) {
    // The first look comes before the record at index 4095, so a list of fewer than 4,096 records
    // has none.
    if (j % kRecordsPerCheck == kRecordsPerCheck - 1) throw_if_cancelled();
    read_one(r, s.start + std::size_t{j} * size, out.emplace_back());
  }
}

template <class Rec, class F>
std::vector<Rec> read_records(Reader& r, std::size_t field, std::size_t size, std::size_t alignment,
                              const char* what, F&& read_one) {
  std::vector<Rec> out;
  read_records_into(r, field, size, alignment, what, out, read_one);
  return out;
}

}  // namespace

namespace {

// Shared by both overloads, which differ in the cell type and its reader. Cells go to the caller's
// vector and b.cells stays empty; the vector's contents count only when the result is ok.
template <class Cell, class ReadCell>
Result<InstancePartialBody, std::string> access_body(std::span<const std::uint8_t> bytes, std::vector<Cell>& cells,
                                                     ReadCell read_one_cell) {
  Reader r(bytes);
  // Must come before the subtraction below, which would wrap around for an input shorter than the
  // root.
  if (bytes.size() < BODY_ROOT_SIZE)
    return err("body of " + std::to_string(bytes.size()) + " bytes is shorter than its " +
               std::to_string(BODY_ROOT_SIZE) + "-byte root");
  const std::size_t root = bytes.size() - BODY_ROOT_SIZE;
  if (!r.record(root, BODY_ROOT_SIZE, 8, "root")) return err(r.error());
  InstancePartialBody b;
  b.detections_seen = r.get<std::uint64_t>(root + 0);
  b.detection_tally = r.get<std::int64_t>(root + 8);
  b.image_ids = r.vec_copy<std::int64_t>(root + 16, "image_ids");
  read_records_into(r, root + 24, CELL_RECORD_SIZE, 4, "cells", cells, read_one_cell);
  if (r.tag(root + 32, "cell_meta"))
    b.cell_meta = read_records<PartialCellMetaRecord>(r, root + 36, CELL_META_RECORD_SIZE, 8,
                                                      "cell_meta", read_meta);
  if (r.tag(root + 44, "retained_ious"))
    b.retained_ious = read_records<PartialIouRecord>(
        r, root + 48, IOU_RECORD_SIZE, 4, "retained_ious", [](Reader& rr, std::size_t at, PartialIouRecord& m) {
          m.k = rr.get<std::uint32_t>(at + 0);
          m.i = rr.get<std::uint32_t>(at + 4);
          m.retained_iou = read_flat<double>(rr, at + 8, "retained_iou");
        });
  if (r.tag(root + 56, "detections"))
    b.detections = read_records<PartialDetectionRecord>(r, root + 60, DETECTION_RECORD_SIZE, 8,
                                                        "detections", read_detection);
  // Covers the reads since the root check. An error in an early list is still reported here, as
  // the later steps do not clear it.
  if (!r.ok()) return err(r.error());
  return b;
}

}  // namespace

Result<InstancePartialBody, std::string> access_instance_body(std::span<const std::uint8_t> bytes) {
  std::vector<PartialCellRecord> cells;
  auto b = access_body(bytes, cells, read_cell);
  // The cells were read beside the body and join it only on success.
  if (b.ok()) b->cells = std::move(cells);
  return b;
}

// The views in cells_out point into `bytes`, so the caller keeps those bytes alive for as long as
// it uses the cells.
Result<InstancePartialBody, std::string> access_instance_body(std::span<const std::uint8_t> bytes,
                                                              std::vector<PartialCellView>& cells_out) {
  return access_body(bytes, cells_out, read_cell_view);
}

// Drops how the rule was chosen and keeps what it measures: an explicit Bbox and a strict run
// whose first record had a box both give Box, and so the same byte in the parameter archive.
PartialAreaRule partial_area_rule(DtArea resolved) {
  switch (resolved) {
    case DtArea::Bbox:
    case DtArea::FirstBox:
      return PartialAreaRule::Box;
    case DtArea::Mask:
    case DtArea::FirstMask:
      return PartialAreaRule::Mask;
    case DtArea::Supplied:
      return PartialAreaRule::Supplied;
    case DtArea::FirstKeypoints:
      return PartialAreaRule::Keypoints;
    // Leaves the switch for the shared return. With no default label, compilers can warn when a
    // new DtArea value is not handled.
    case DtArea::FirstRecord:
      break;
  }
  return PartialAreaRule::NoRecords;
}

const char* partial_area_rule_text(PartialAreaRule rule) {
  switch (rule) {
    case PartialAreaRule::Box:
      return "box width x height";
    case PartialAreaRule::Mask:
      return "the mask's pixel count";
    case PartialAreaRule::Supplied:
      return "the record's own `area`";
    case PartialAreaRule::Keypoints:
      return "the keypoints' extent";
    case PartialAreaRule::NoRecords:
      break;
  }
  // Also reached by a value outside the enumeration, so the result is a string literal in every
  // case and needs no freeing.
  return "none (no detections)";
}

// These bytes are hashed, so any change of order, width or padding changes the digest of unchanged
// parameters. With 10 thresholds and 4 area ranges, the thresholds take 0 to 80, the ranges 80 to
// 176 and the root 176 to 200.
std::vector<std::uint8_t> instance_params_archive(const OwnedEvaluateParams& p, PartialAreaRule rule) {
  Writer w;
  const std::size_t iou_at = write_values(w, p.iou_thresholds, 8);
  w.align(8);
  const std::size_t ranges_at = w.reserve(p.area_ranges.size() * 24);
  for (std::size_t j = 0; j < p.area_ranges.size(); ++j) {
    const AreaRange& a = p.area_ranges[j];
    const std::size_t r = ranges_at + j * 24;
    // The index takes 4 bytes and the next 4 stay unwritten so that `lo` is aligned. That gap is
    // hashed as well, so its content has to be the same on every run.
    w.put<std::uint32_t>(r + 0, static_cast<std::uint32_t>(a.index));
    w.put<double>(r + 8, a.lo);
    w.put<double>(r + 16, a.hi);
  }
  w.align(8);
  const std::size_t root = w.reserve(24);
  w.put_vec(root + 0, iou_at, p.iou_thresholds.size());
  w.put_vec(root + 8, ranges_at, p.area_ranges.size());
  w.put<std::uint32_t>(root + 16, static_cast<std::uint32_t>(p.max_dets_per_image));
  w.put<std::uint8_t>(root + 20, p.use_cats ? 1 : 0);
  w.put<std::uint8_t>(root + 21, p.retain_iou ? 1 : 0);
  // The rule's numeric value goes into the digest, so renumbering PartialAreaRule would change
  // existing hashes.
  w.put<std::uint8_t>(root + 22, static_cast<std::uint8_t>(rule));
  return w.take();
}

Digest32 instance_params_hash(const OwnedEvaluateParams& params, PartialAreaRule rule) {
  return blake3_digest(instance_params_archive(params, rule));
}

// For 80 categories, 4 area ranges, 5,000 images and retained IoUs the result is {80, 4, 5000, 1}.
// The casts are explicit because braced initialization rejects implicit narrowing.
ShapeFingerprint instance_shape_fingerprint(std::uint64_t n_categories, std::uint64_t n_area_ranges,
                                            std::uint64_t n_images, bool retain_iou) {
  return {static_cast<std::uint32_t>(n_categories), static_cast<std::uint32_t>(n_area_ranges),
          static_cast<std::uint32_t>(n_images), retain_iou ? 1u : 0u};
}

// Copies the cell's arrays, so the record stays valid after the cell is gone. k, a and i come from
// the caller and are stored as given.
PartialCellRecord cell_record(std::uint32_t k, std::uint32_t a, std::uint32_t i, const PerImageEval& cell) {
  PartialCellRecord c;
  c.k = k;
  c.a = a;
  c.i = i;
  c.dt_scores.assign(cell.dt_scores().begin(), cell.dt_scores().end());
  // One T x D shape serves both flag matrices: 10 thresholds and 3 detections make two matrices of
  // 10 rows and 3 columns.
  const auto t = static_cast<std::uint32_t>(cell.n_thresholds());
  const auto d = static_cast<std::uint32_t>(cell.n_dets());
  c.dt_matched = {t, d, std::vector<std::uint8_t>(cell.dt_matched().begin(), cell.dt_matched().end())};
  c.dt_ignore = {t, d, std::vector<std::uint8_t>(cell.dt_ignore().begin(), cell.dt_ignore().end())};
  c.gt_ignore.assign(cell.gt_ignore().begin(), cell.gt_ignore().end());
  return c;
}

// Takes the grid position from the caller and the rest from the stored meta, leaving `m`
// unchanged.
PartialCellMetaRecord cell_meta_record(std::uint32_t k, std::uint32_t a, std::uint32_t i, const CellMeta& m) {
  PartialCellMetaRecord r;
  r.k = k;
  r.a = a;
  r.i = i;
  r.image_id = m.image_id;
  r.category_id = m.category_id;
  r.area_lo = m.area_lo;
  r.area_hi = m.area_hi;
  r.max_det = m.max_det;
  r.dt_ids = m.dt_ids;
  r.gt_ids = m.gt_ids;
  // Each matrix brings its own shape, since dt_matches has a column per detection and gt_matches
  // one per ground truth.
  auto flat = [](const OwnedMatrix<std::int64_t>& x) {
    return FlatMatrix<std::int64_t>{static_cast<std::uint32_t>(x.rows()), static_cast<std::uint32_t>(x.cols()),
                                    std::vector<std::int64_t>(x.values().begin(), x.values().end())};
  };
  r.dt_matches = flat(m.dt_matches);
  r.gt_matches = flat(m.gt_matches);
  return r;
}

// There is no area index, unlike in a cell record: one matrix stands for a (k, i) pair across the
// area ranges.
PartialIouRecord iou_record(std::uint32_t k, std::uint32_t i, const OwnedMatrix<double>& m) {
  return PartialIouRecord{k, i,
                          FlatMatrix<double>{static_cast<std::uint32_t>(m.rows()), static_cast<std::uint32_t>(m.cols()),
                                             std::vector<double>(m.values().begin(), m.values().end())}};
}

}  // namespace tolmark
