// The call frame every analysis function follows: its arguments converted in
// signature order, the kind's checks, then both payloads parsed in place and the analysis run on the calling thread with the lock
// released. Every error, of the parse or of the analysis, raises its fault's
// class through the one mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/base/result.hpp"
#include "core/src/dataset/dataset.hpp"
#include "core/src/dataset/detections.hpp"
#include "core/src/errors/eval_error.hpp"
#include "core/src/evaluate/kernel_kind.hpp"
#include "core/src/evaluate/params.hpp"
#include "core/src/similarity/oks.hpp"
#include "ffi/src/dataset/coco_dataset.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/json_documents.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi::analysis {

// Strict type tests of the frame: `bytes` (or a subclass), `str`, `bool`
// (a NumPy bool scalar too), `dict`; a failure names the parameter.
PyResult<BytesView> bytes_arg(const BoundArgs& b, std::size_t i);
PyResult<std::string> str_arg(const BoundArgs& b, std::size_t i);
PyResult<bool> bool_arg(const BoundArgs& b, std::size_t i);
PyResult<similarity::SigmaTable> sigmas_arg(const BoundArgs& b, std::size_t i);

// The first three parameters of every analysis function.
struct Head {
  BytesView gt;
  BytesView dt;
  std::string parity_text;
};
PyResult<Head> head_args(const BoundArgs& b);

// The kind's value checks in frame order: the dilation ratio (boundary
// only) before the parity mode is parsed.
PyResult<ParityMode> check_kind_and_parity(KernelKind kind, double dilation_ratio, const std::string& parity);

// The thresholds of an analysis are refused before any work, as
// InvalidConfigError naming the parameter and the value: `t_f`, `t_b` and
// `iou_threshold` must be finite and lie in [0, 1] ("{name} must be a
// finite float in [0, 1], got {}"), or in (0, 1] with `zero_allowed` false.
PyStatus check_unit_threshold(const char* name, double value, bool zero_allowed = true);
// `tp_threshold` and the values of a non-empty `tau_grid` with the LRP
// core's own texts; an empty grid is the core's to report, after the parse.
PyStatus check_lrp_thresholds(double tp_threshold, std::span<const double> tau_grid);

// Releases the lock, parses the ground truth and then the detections, and
// runs `work(dataset, detections)` (returning Result<T, EvalError>); the
// parsed inputs are dropped before the lock is retaken. Ground truth read
// from an LVIS document is warned of on success. The payloads are read
// in place: bytes never change, and the references taken here keep them
// alive while the lock is released (a copy would be a serial pass over 12 MB,
// about 2 ms of a 1,000-image decomposition).
template <class T, class Work>
PyResult<T> run_analysis(const Head& head, ParityMode parity, Work&& work) {
  const PyRef gt_ref = PyRef::borrow(head.gt.obj);
  const PyRef dt_ref = PyRef::borrow(head.dt.obj);
  const std::string_view gt(reinterpret_cast<const char*>(head.gt.data), head.gt.size);
  const std::string_view dt(reinterpret_cast<const char*>(head.dt.data), head.dt.size);
  std::optional<PyResult<T>> out;
  bool lvis_read_as_coco = false;
  auto native = [&] {
    auto dataset = Dataset::from_coco_json(gt);
    if (!dataset.ok()) {
      out.emplace(err(json_argument_error(std::move(dataset).error(), gt, "gt_bytes", JsonDocument::GroundTruth)));
    } else {
      lvis_read_as_coco = dataset->lvis_read_as_coco();
      // Strict: numbered 1..N as the reference's result loader numbers
      // them, so that a refusal names the detection by the number strict
      // shows.
      auto detections = load_detections_json(dt, DtArea::Bbox, nullptr,
                                             parity == ParityMode::Strict ? DtIds::Numbered : DtIds::Given);
      if (!detections.ok()) {
        out.emplace(err(json_argument_error(std::move(detections).error(), dt, "dt_bytes", JsonDocument::Results)));
      } else {
        Result<T, EvalError> r = work(*dataset, *detections);
        if (!r.ok())
          out.emplace(err(eval_error_to_pyerr(std::move(r).error())));
        else
          out.emplace(std::move(r).value());
      }
    }
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (out->ok()) TOLMARK_RETURN_IF_ERROR(warn_lvis_read_as_coco(lvis_read_as_coco));
  return std::move(*out);
}

}  // namespace tolmark::ffi::analysis
