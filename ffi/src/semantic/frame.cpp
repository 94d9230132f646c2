/*
 * Turns Python arguments into native values for the semantic entry points, and native errors and
 * skipped-pixel counts back into Python exceptions and warnings. An entry point converts its
 * arguments first, then resolves its worker count and may build a pool from it, and ends by
 * mapping an error or issuing the warning. Failures travel as returned results, and the pool is
 * built with the lock released.
 */
#include "ffi/src/semantic/frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <utility>

#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/threads.hpp"

namespace tolmark::ffi {

PyError semantic_error_to_pyerr(const SemanticError& error) {
  using K = SemanticError::Kind;
  using F = EvalError::Kind;
  switch (error.kind()) {
    // The partial error is wrapped inside this kind, so it is unwrapped and mapped by its own
    // function; get_if cannot be null once the kind has matched.
    case K::Partial:
      return partial_error_to_pyerr(error.get_if<SemanticError::Partial>()->error);
    case K::ShapeMismatch:
      return fault_error(F::DimensionMismatch, error.text());
    case K::InvalidConfig:
      return fault_error(F::InvalidConfig, error.text());
    case K::DuplicateImageId:
      return fault_error(F::InvalidAnnotation, error.text());
    // A kind added to SemanticError without a case here becomes a ValueError silently.
    default:
      return value_error(error.text());
  }
}

PyStatus warn_skipped_pixels(const SkippedPixels& skipped, std::uint32_t n_classes) {
  if (!skipped.any()) return Unit{};
  const std::string n = std::to_string(n_classes);
  auto pixels = [](std::uint64_t k) { return std::to_string(k) + (k == 1 ? " pixel" : " pixels"); };
  std::string text = "semantic evaluation left out ";
  // With 1 prediction, 5 ground truths and n_classes 19 this gives "left out 1 pixel predicted at
  // or above n_classes=19 and 5 pixels whose ground truth is at or above n_classes=19".
  if (skipped.prediction != 0) text += pixels(skipped.prediction) + " predicted at or above n_classes=" + n;
  if (skipped.prediction != 0 && skipped.ground_truth != 0) text += " and ";
  if (skipped.ground_truth != 0)
    text += pixels(skipped.ground_truth) + " whose ground truth is at or above n_classes=" + n +
            " and not ignore_label";
  text += "; they count in no class (map predictions to class ids with label_remap; give a void ground-truth "
          "value as ignore_label)";
  return warn_user(text);
}

PyResult<PyObject*> dict_arg(const BoundArgs& b, std::size_t i) { return mapping_arg(b, i); }

PyResult<PyObject*> optional_dict_arg(const BoundArgs& b, std::size_t i) {
  // The null is a successful result, so callers can tell an absent argument from a failed
  // conversion.
  if (!b.given(i) || b[i] == Py_None) return static_cast<PyObject*>(nullptr);
  return dict_arg(b, i);
}

namespace {

PyResult<SemanticClassGroup> group_of(PyObject* obj) {
  if (!PyTuple_Check(obj)) return err(type_error(not_instance_message(obj, "tuple")));
  const Py_ssize_t n = PyTuple_Size(obj);
  // Also guards the two item reads below, which rely on both positions being there.
  if (n != 2)
    return err(value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n)));
  TOLMARK_ASSIGN_OR_RETURN(std::string label, FromPy<std::string>::convert(PyTuple_GetItem(obj, 0)));
  TOLMARK_ASSIGN_OR_RETURN(std::vector<std::uint32_t> ids,
                           FromPy<std::vector<std::uint32_t>>::convert(PyTuple_GetItem(obj, 1)));
  return SemanticClassGroup{std::move(label), std::move(ids)};
}

}  // namespace

PyResult<std::optional<std::vector<SemanticClassGroup>>> class_grouping_arg(const BoundArgs& b, std::size_t i) {
  using Out = std::optional<std::vector<SemanticClassGroup>>;
  if (!b.given(i) || b[i] == Py_None) return Out();
  PyObject* obj = b[i];
  auto fail = [&](PyError e) { return err(with_note(std::move(e), arg_note(b.name(i)))); };
  ArgumentScope scope;
  // Checked before the sequence is read, because iterating a dict would yield only its keys.
  if (auto slip = refuse_grouping_mapping(obj); !slip.ok()) return fail(std::move(slip).error());
  auto groups = read_sequence<SemanticClassGroup>(obj, group_of);
  if (!groups.ok()) return fail(std::move(groups).error());
  return Out(std::move(groups).value());
}

PyResult<std::size_t> resolve_workers(std::optional<std::uint64_t> num_threads) {
  std::optional<std::size_t> n;
  // Clamped, not just cast: with a 32-bit size_t, 4294967297 would otherwise wrap to 1 worker.
  if (num_threads)
    n = static_cast<std::size_t>(std::min<std::uint64_t>(*num_threads, std::numeric_limits<std::size_t>::max()));
  return resolve_num_threads(n);
}

PyResult<std::unique_ptr<ThreadPool>> build_call_pool(std::size_t workers) {
  if (workers < 2) return std::unique_ptr<ThreadPool>();
  std::unique_ptr<ThreadPool> pool;
  std::string failure;
  // Only the message is kept here; the ValueError is made once the lock is held again.
  auto native = [&] {
    auto built = build_thread_pool(workers);
    if (built.ok())
      pool = std::move(built).value();
    else
      failure = std::move(built).error();
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!pool) return err(value_error(std::move(failure)));
  return pool;
}

}  // namespace tolmark::ffi
