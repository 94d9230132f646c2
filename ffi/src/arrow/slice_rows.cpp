/*
 * Reads one Python slice tuple into a row's counts and metrics, stopping at the first bad item,
 * and turns a built slices table into its Python object or a ValueError.
 */
#include "ffi/src/arrow/slice_rows.hpp"

#include <string>
#include <utility>

#include "ffi/src/lib/cast.hpp"

namespace tolmark::ffi {

PyStatus read_slice_tuple(PyObject* obj, SliceCounts& counts, std::span<double> metrics) {
  if (!PyTuple_Check(obj)) return err(type_error(not_instance_message(obj, "tuple")));
  // Four leading items plus the metrics: three metrics need a tuple of 7. Checking the length
  // first keeps each index used below in range.
  const Py_ssize_t want = static_cast<Py_ssize_t>(4 + metrics.size());
  const Py_ssize_t len = PyTuple_Size(obj);
  if (len != want)
    return err(value_error("expected tuple of length " + std::to_string(want) + ", but got tuple of length " +
                           std::to_string(len)));
  for (int k = 0; k < 2; ++k) {
    // A borrowed reference, kept alive by the tuple.
    PyObject* s = PyTuple_GetItem(obj, k);
    if (!PyUnicode_Check(s)) return err(type_error(not_instance_message(s, "str")));
    TOLMARK_ASSIGN_OR_RETURN(std::string text, FromPy<std::string>::convert(s));
    (k == 0 ? counts.axis : counts.value) = std::move(text);
  }
  // A failure from here on leaves `counts` partly filled; `read_slice_rows` returns the error
  // instead of that row.
  TOLMARK_ASSIGN_OR_RETURN(counts.n_images, FromPy<std::uint64_t>::convert(PyTuple_GetItem(obj, 2)));
  TOLMARK_ASSIGN_OR_RETURN(counts.n_detections, FromPy<std::uint64_t>::convert(PyTuple_GetItem(obj, 3)));
  for (std::size_t m = 0; m < metrics.size(); ++m) {
    TOLMARK_ASSIGN_OR_RETURN(metrics[m], FromPy<double>::convert(PyTuple_GetItem(obj, static_cast<Py_ssize_t>(4 + m))));
  }
  return Unit{};
}

PyResult<PyRef> slices_batch_object(arrow::ArrowResult<arrow::RecordBatch> batch) {
  if (!batch.ok()) return err(value_error("arrow build failed: " + batch.error().text()));
  return create_arrow_record_batch_object(batch.value());
}

}  // namespace tolmark::ffi
