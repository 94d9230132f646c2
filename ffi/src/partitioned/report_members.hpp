// Members both partitioned report classes share: the per-kind entries, the
// two dataset counts, the slice count, the repr and the slices export. `T` has `overall_n_images`,
// `overall_n_detections` and `slices`. Lock held.
#pragma once

#include <string>

#include "core/src/evaluate/kernel_kind.hpp"
#include "ffi/src/arrow/record_batch.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi::partitioned_report {

// The fastcall entry of one kernel kind: `Fn<Kind>::call` under the
// function's Python name "evaluate_{kind}_{Stem}", made once.
template <template <KernelKind> class Fn, KernelKind Kind, const char* Stem>
PyResult<PyRef> kind_entry(PyObject* self, FastArgs a) {
  static const std::string name = "evaluate_" + std::string(kernel_kind_name(Kind)) + "_" + Stem;
  return Fn<Kind>::call(self, a, name.c_str());
}

template <class T>
PyResult<PyRef> n_images(PyObject* self) {
  return new_uint(value_of<T>(self).overall_n_images);
}
template <class T>
PyResult<PyRef> n_detections(PyObject* self) {
  return new_uint(value_of<T>(self).overall_n_detections);
}
template <class T>
PyResult<PyRef> n_slices(PyObject* self) {
  return new_uint(value_of<T>(self).slices.size());
}

// "{cls}(overall_n_images=…, overall_n_detections=…, n_slices=…)".
template <class T>
PyResult<PyRef> repr(PyObject* self, const char* cls) {
  const T& v = value_of<T>(self);
  return new_str(std::string(cls) + "(overall_n_images=" + std::to_string(v.overall_n_images) +
                 ", overall_n_detections=" + std::to_string(v.overall_n_detections) +
                 ", n_slices=" + std::to_string(v.slices.size()) + ")");
}

// The slices table built by `Table(const T&)`, fresh on every call.
template <class T, auto Table>
PyResult<PyRef> slices_capsule(PyObject* self) {
  auto batch = Table(value_of<T>(self));
  if (!batch.ok()) return err(value_error("arrow build failed: " + batch.error().text()));
  return create_arrow_record_batch_object(batch.value());
}

}  // namespace tolmark::ffi::partitioned_report
