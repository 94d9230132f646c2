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

struct BothLoads {
  std::optional<Result<Dataset, EvalError>> gt;
  std::optional<Result<CocoDetections, EvalError>> dt;
};

BothLoads load_both(std::string_view gt, std::string_view dt, std::size_t threads) {
  BothLoads out;
  if (threads < 2) {
    out.gt.emplace(Dataset::from_coco_json(gt));
    out.dt.emplace(load_detections_json(dt, DtArea::Bbox));
    return out;
  }
  ThreadPool pool(threads, [](std::size_t i) {
    std::string name = "tolmark-hook-";
    name += std::to_string(i);
    return name;
  });
  pool.join([&] { out.gt.emplace(Dataset::from_coco_json_parallel(gt, threads)); },
            [&] { out.dt.emplace(load_detections_json_parallel(dt, threads, DtArea::Bbox)); });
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
  if (!r.gt->ok()) {
    PyErr_SetString(PyExc_ValueError, r.gt->error().fmt().c_str());
    return nullptr;
  }
  if (!r.dt->ok()) {
    PyErr_SetString(PyExc_ValueError, r.dt->error().fmt().c_str());
    return nullptr;
  }
  return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(r.gt->value().images().size()),
                       static_cast<Py_ssize_t>(r.gt->value().annotations().size()),
                       static_cast<Py_ssize_t>(r.dt->value().size()));
}
TOLMARK_TEST_HOOK("bench_load_parallel", hook_bench_load_parallel, METH_VARARGS);

}  // namespace
}  // namespace tolmark::testhooks
