// Test hooks for the parallel JSON loaders: both loads at once on one
// per-call pool, as the evaluation entry points run them.
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/pool.hpp"
#include "core/src/json_split/json_split.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

// What the benchmark reports of both loads: the sizes, or the text of the
// first failure.
struct BothLoads {
  std::size_t images = 0, annotations = 0, detections = 0;
  std::optional<std::string> error;
};

template <class G, class D>
BothLoads outcome(const G& gt, const D& dt) {
  BothLoads out;
  if (!gt.ok()) {
    out.error = gt.error().text();
  } else if (!dt.ok()) {
    out.error = dt.error().text();
  } else {
    out.images = gt.value().images().size();
    out.annotations = gt.value().annotations().size();
    out.detections = dt.value().size();
  }
  return out;
}

// The results are dropped inside the call, as a pooled entry point drops its
// inputs: on one thread serially, on a pool both at once.
BothLoads load_both(std::string_view gt, std::string_view dt, std::size_t threads) {
  if (threads < 2) {
    auto g = Dataset::from_coco_json(gt);
    auto d = load_detections_json(dt, DtArea::Bbox);
    return outcome(g, d);
  }
  ThreadPool pool(threads, [](std::size_t i) {
    std::string name = "tolmark-hook-";
    name += std::to_string(i);
    return name;
  });
  std::optional<Result<Dataset, EvalError>> g;
  std::optional<Result<CocoDetections, EvalError>> d;
  pool.join([&] { g.emplace(load_coco_json(gt, &pool)); },
            [&] { d.emplace(load_results_json(dt, DtArea::Bbox, &pool)); });
  BothLoads out = outcome(*g, *d);
  pool.join([&] { g.reset(); }, [&] { d.reset(); });
  return out;
}

// bench_load_parallel(gt: bytes, dt: bytes, threads) -> (images, annotations,
// detections), with the interpreter lock released; ValueError with the text
// of the first failure.
PyObject* hook_bench_load_parallel(PyObject*, PyObject* args) {
  Py_buffer gv, dv;
  Py_ssize_t threads = 1;
  if (!PyArg_ParseTuple(args, "y*y*|n", &gv, &dv, &threads)) return nullptr;
  std::string_view gt(static_cast<const char*>(gv.buf), static_cast<std::size_t>(gv.len));
  std::string_view dt(static_cast<const char*>(dv.buf), static_cast<std::size_t>(dv.len));
  BothLoads r;
  Py_BEGIN_ALLOW_THREADS
  r = load_both(gt, dt, threads < 0 ? 0 : static_cast<std::size_t>(threads));
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&gv);
  PyBuffer_Release(&dv);
  if (r.error) {
    PyErr_SetString(PyExc_ValueError, r.error->c_str());
    return nullptr;
  }
  return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(r.images), static_cast<Py_ssize_t>(r.annotations),
                       static_cast<Py_ssize_t>(r.detections));
}
TOLMARK_TEST_HOOK("bench_load_parallel", hook_bench_load_parallel, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
