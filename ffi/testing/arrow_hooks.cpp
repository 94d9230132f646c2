// Test hooks of the Arrow export: counts of exported and released C Data
// Interface structures and live buffers, synthetic tables exported through
// the same builders and `ArrowRecordBatch` class as the module's own, and
// releases run on many native threads at once.
#include <algorithm>
#include <array>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/evaluate/entry.hpp"
#include "core/src/interop/arrow_array.hpp"
#include "core/src/interop/arrow_c_data.hpp"
#include "core/src/tables/tables.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/instance/tables.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

#define ARROW_HOOK(name, impl) \
  TOLMARK_TEST_HOOK(name, &::tolmark::ffi::fastcall_entry<impl>, METH_FASTCALL | METH_KEYWORDS)

// arrow_counts() -> (schemas_exported, schemas_released, arrays_exported,
// arrays_released, live_buffers)
PyResult<PyRef> arrow_counts(PyObject*, FastArgs) {
  const arrow::ExportCounts c = arrow::export_counts();
  return tuple_of({new_int(c.schemas_exported), new_int(c.schemas_released), new_int(c.arrays_exported),
                   new_int(c.arrays_released), new_int(arrow::live_buffer_count())});
}
ARROW_HOOK("arrow_counts", &arrow_counts);

PerDetectionTable sample_detections(std::size_t n, bool geometry) {
  PerDetectionTable t;
  if (geometry) t.bbox_xywh.emplace();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    t.detection_id.push_back(static_cast<std::int64_t>(i) + 1);
    t.image_id.push_back(static_cast<std::int64_t>(i / 3));
    t.category_id.push_back(static_cast<std::int64_t>(i % 5));
    t.score.push_back(1.0 - x / static_cast<double>(n));
    t.area.push_back(x * 1.5);
    t.match_status_at_50.push_back(static_cast<std::uint8_t>(i % 3));
    t.matched_gt_id_at_50.push_back(i % 3 == 0 ? std::optional<std::int64_t>(static_cast<std::int64_t>(i) + 100)
                                               : std::nullopt);
    t.best_iou.push_back(i % 4 == 0 ? std::nullopt : std::optional<double>(x / static_cast<double>(n + 1)));
    if (geometry) t.bbox_xywh->push_back({x, x + 1, x + 2, x + 3});
  }
  return t;
}

PerClassTable sample_classes(std::size_t n) {
  PerClassTable t;
  for (std::size_t i = 0; i < n; ++i) {
    t.category_id.push_back(static_cast<std::int64_t>(i));
    t.category_name.push_back("caf\xc3\xa9 " + std::to_string(i));
    for (auto* m : {&t.ap, &t.ap50, &t.ap75, &t.ap_s, &t.ap_m, &t.ap_l, &t.ar_max_1, &t.ar_max_10, &t.ar_max_100})
      m->push_back(i % 2 == 1 ? std::nullopt : std::optional<double>(static_cast<double>(i) / 10.0));
    t.n_gt.push_back(static_cast<std::uint32_t>(i));
    t.n_dt.push_back(static_cast<std::uint32_t>(2 * i));
  }
  return t;
}

constexpr const char* kSampleNames[] = {"table", "n_rows", "metadata"};
const Params kSampleParams{"arrow_sample", kSampleNames, 3, 2};

// arrow_sample(table, n_rows, metadata=True) -> ArrowRecordBatch of a
// synthetic "per_detection", "per_detection_geometry" or "per_class" table
// (see sample_detections / sample_classes for the values).
PyResult<PyRef> arrow_sample(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kSampleParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const std::string table, arg<std::string>(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t n, arg<std::uint64_t>(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(const bool metadata, arg_or<bool>(b, 2, true));
  arrow::ArrowResult<arrow::RecordBatch> batch = err(arrow::Error{"unknown table " + table});
  if (table == "per_detection" || table == "per_detection_geometry")
    batch = per_detection_table(sample_detections(n, table == "per_detection_geometry"));
  else if (table == "per_class")
    batch = per_class_table(sample_classes(n));
  else
    return err(value_error("unknown table " + table));
  if (!batch.ok()) return err(record_batch_build_error(batch.error()));
  arrow::RecordBatch rb = std::move(batch).value();
  if (!metadata) {
    arrow::Schema s = *rb.schema;
    s.metadata.clear();
    rb.schema = std::make_shared<const arrow::Schema>(std::move(s));
  }
  return create_arrow_record_batch_object(rb);
}
ARROW_HOOK("arrow_sample", &arrow_sample);

constexpr const char* kFailNames[] = {"at", "memory"};
const Params kFailParams{"tables_fail_at", kFailNames, 2, 1};

// tables_fail_at(at, memory=False): the at-th result-table batch built from
// here on (1: the next) fails, with an Arrow error or, with memory,
// std::bad_alloc; 0 turns it off. Returns what the previous setting had
// left: 0 once its failure came.
PyResult<PyRef> tables_fail_at(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kFailParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t at, arg<std::uint64_t>(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(const bool memory, arg_or<bool>(b, 1, false));
  tables_detail::fail_with_memory.store(memory, std::memory_order_relaxed);
  const int capped = static_cast<int>(std::min<std::uint64_t>(at, 1000000));
  const int before = tables_detail::fail_at.exchange(capped, std::memory_order_relaxed);
  return new_int(before > 0 ? before : 0);
}
ARROW_HOOK("tables_fail_at", &tables_fail_at);

constexpr const char* kThreadsNames[] = {"batch", "n_threads", "n_exports"};
const Params kThreadsParams{"arrow_release_on_threads", kThreadsNames, 3, 3};

// arrow_release_on_threads(batch, n_threads, n_exports): exports the batch
// n_exports times, then releases the structures from n_threads threads at
// once with the interpreter lock released (children before parents on some
// exports, as a consumer that moved a child out would).
PyResult<PyRef> arrow_release_on_threads(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kThreadsParams, a));
  TOLMARK_ASSIGN_OR_RETURN(PyTypeObject* t, PyArrowRecordBatch::type_object());
  const PyArrowRecordBatch* v = value_if<PyArrowRecordBatch>(b[0], t);
  if (v == nullptr) return err(type_error("batch must be an ArrowRecordBatch of _testhooks"));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t n_threads, arg<std::uint64_t>(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t n, arg<std::uint64_t>(b, 2));
  std::vector<ArrowArray> arrays(n);
  std::vector<ArrowSchema> schemas(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = arrow::export_array(v->data, &arrays[i]);
    if (!e.ok()) return err(value_error(e.error().text()));
    auto s = arrow::export_batch_schema(*v->schema, &schemas[i]);
    if (!s.ok()) return err(value_error(s.error().error.text()));
  }
  {
    ReleaseLock unlocked;
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < n_threads; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = w; i < n; i += n_threads) {
          // A moved-out child: released on its own, before its parent.
          if (i % 2 == 1 && arrays[i].n_children > 0) {
            ArrowArray child = *arrays[i].children[0];
            arrays[i].children[0]->release = nullptr;
            child.release(&child);
          }
          arrays[i].release(&arrays[i]);
          schemas[i].release(&schemas[i]);
        }
      });
    }
    for (std::thread& th : workers) th.join();
  }
  return none_ref();
}
ARROW_HOOK("arrow_release_on_threads", &arrow_release_on_threads);

// arrow_bad_dictionary() raises the record-batch build error of a code
// outside the three-entry match-status dictionary.
PyResult<PyRef> arrow_bad_dictionary(PyObject*, FastArgs) {
  PerDetectionTable t = sample_detections(4, false);
  t.match_status_at_50[2] = 3;
  return record_batch_object(per_detection_table(t));
}
ARROW_HOOK("arrow_bad_dictionary", &arrow_bad_dictionary);

constexpr const char* kMetaNames[] = {"n_pairs", "key_len", "value_len"};
const Params kMetaParams{"arrow_metadata_check", kMetaNames, 3, 3};

// arrow_metadata_check(n_pairs, key_len, value_len) -> the size error's text,
// or None when the sizes fit.
PyResult<PyRef> arrow_metadata_check(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kMetaParams, a));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t n, arg<std::uint64_t>(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t k, arg<std::uint64_t>(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t v, arg<std::uint64_t>(b, 2));
  auto r = arrow::check_metadata_sizes(n, k, v);
  if (r.ok()) return none_ref();
  return new_str("arrow schema metadata failed: " + r.error().text());
}
ARROW_HOOK("arrow_metadata_check", &arrow_metadata_check);

}  // namespace
}  // namespace tolmark::testhooks

namespace tolmark::testhooks {
namespace {

// This thread's CPU time: the machine is shared, and wall time counts the
// time other processes hold the core.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// arrow_time_per_detection(gt_json, dt_json, repeat) -> (core build seconds,
// batch conversion seconds, rows): the per-detection table of a strict bbox
// grid (IoUs retained), best of `repeat` in thread CPU time, for profiling the two halves.
PyResult<PyRef> arrow_time_per_detection(PyObject*, FastArgs a) {
  static const char* const names[] = {"gt_json", "dt_json", "repeat"};
  static const Params params{"arrow_time_per_detection", names, 3, 3};
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(params, a));
  TOLMARK_ASSIGN_OR_RETURN(BytesView gt, arg<BytesView>(b, 0));
  TOLMARK_ASSIGN_OR_RETURN(BytesView dt, arg<BytesView>(b, 1));
  TOLMARK_ASSIGN_OR_RETURN(const std::uint64_t repeat, arg<std::uint64_t>(b, 2));
  auto ds = Dataset::from_coco_json(std::string_view(reinterpret_cast<const char*>(gt.data), gt.size));
  if (!ds.ok()) return err(value_error(ds.error().text()));
  auto dets = load_detections_json(std::string_view(reinterpret_cast<const char*>(dt.data), dt.size), DtArea{});
  if (!dets.ok()) return err(value_error(dets.error().text()));
  const auto areas = default_area_ranges();
  EvaluateParams p;
  p.iou_thresholds = default_iou_thresholds();
  p.area_ranges = areas;
  p.retain_iou = true;
  auto grid = evaluate_bbox(nullptr, *ds, *dets, p, ParityMode::Strict);
  if (!grid.ok()) return err(value_error(grid.error().text()));
  double best_build = 1e30, best_convert = 1e30;
  std::size_t rows = 0;
  for (std::uint64_t r = 0; r < repeat; ++r) {
    const double t0 = cpu_seconds();
    auto t = build_per_detection_table(*grid, *dets, default_iou_thresholds(), true, TableOptions{});
    const double t1 = cpu_seconds();
    if (!t.ok()) return err(value_error(t.error().text()));
    rows = t->size();
    auto batch = per_detection_table(std::move(t).value());
    const double t2 = cpu_seconds();
    if (!batch.ok()) return err(record_batch_build_error(batch.error()));
    best_build = std::min(best_build, t1 - t0);
    best_convert = std::min(best_convert, t2 - t1);
  }
  return tuple_of({new_float(best_build), new_float(best_convert), new_uint(rows)});
}
TOLMARK_TEST_HOOK("arrow_time_per_detection", &::tolmark::ffi::fastcall_entry<&arrow_time_per_detection>,
                  METH_FASTCALL | METH_KEYWORDS);

}  // namespace
}  // namespace tolmark::testhooks
