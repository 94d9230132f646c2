// The per-slice rows of the panoptic and semantic sliced evaluations, read
// from Python tuples or filled by a report, and their slices table. A
// paradigm differs only in its metrics: their names, and which one the
// table's metadata names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/src/partition/partition.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// The slice and its counts.
struct SliceCounts {
  std::string axis;
  std::string value;
  std::uint64_t n_images = 0;
  std::uint64_t n_detections = 0;
};

// A row: the counts, then the paradigm's N metrics in the order of its names.
template <std::size_t N>
struct SliceRow : SliceCounts {
  std::array<double, N> metrics{};
};

// What a paradigm's slices table is called and holds.
template <std::size_t N>
struct SliceTableSpec {
  const char* paradigm;                // "panoptic", "semantic"
  const char* metric;                  // the metric the metadata names
  std::array<const char*, N> metrics;  // the metric columns, in order
};

// A row per slice of `partition`, in its order, metrics 0: `n_detections`
// is called with each slice.
template <std::size_t N, class CountDetections>
std::vector<SliceRow<N>> partition_slice_rows(const Partition& partition, CountDetections&& n_detections) {
  std::vector<SliceRow<N>> rows;
  rows.reserve(partition.slices.size());
  for (const PartitionSlice& slice : partition.slices) {
    SliceRow<N> row;
    row.axis = slice.axis;
    row.value = slice.value;
    row.n_images = slice.image_ids.size();
    row.n_detections = n_detections(slice);
    rows.push_back(std::move(row));
  }
  return rows;
}

// One (axis, value, n_images, n_detections, metric...) tuple of exactly
// 4 + metrics.size() items: two str, two non-negative ints, the floats.
PyStatus read_slice_tuple(PyObject* obj, SliceCounts& counts, std::span<double> metrics);

// A sequence of such tuples. Its length is only a hint: a huge one reserves
// no more than 4096 rows.
template <std::size_t N>
PyResult<std::vector<SliceRow<N>>> read_slice_rows(PyObject* obj) {
  return read_sequence<SliceRow<N>>(
      obj,
      [](PyObject* item) -> PyResult<SliceRow<N>> {
        SliceRow<N> r;
        TOLMARK_RETURN_IF_ERROR(read_slice_tuple(item, r, r.metrics));
        return r;
      },
      4096);
}

// A slices table as an `ArrowRecordBatch`; one that could not be assembled
// is a ValueError "arrow build failed: {}". Lock held.
PyResult<PyRef> slices_batch_object(arrow::ArrowResult<arrow::RecordBatch> batch);

// The slices table of the rows (SliceColumns' columns and metadata).
template <std::size_t N>
PyResult<PyRef> slices_table_object(std::span<const SliceRow<N>> rows, const SliceTableSpec<N>& spec) {
  SliceColumns t(std::span<const char* const>(spec.metrics));
  for (const SliceRow<N>& r : rows)
    t.add(r.axis, r.value, r.n_images, r.n_detections, std::span<const double>(r.metrics));
  return slices_batch_object(std::move(t).batch(spec.paradigm, spec.metric));
}

}  // namespace tolmark::ffi
