// Input casting (`cast_inputs=True`) and the texts every ingest message uses:
// the field path of a value and the type name of an offending object.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// The caller's `cast_inputs` flag and the once-per-context warning flag; a
// background evaluator shares one across all its submissions.
struct CastContext {
  bool cast_inputs = false;
  std::atomic<bool> warned{false};
};

// The coercion state of one ingest.
struct CoercionState {
  std::atomic<bool>* warned = nullptr;  // set exactly when arrays are coerced
  PyRef ascontiguousarray;
  PyRef asfortranarray;  // resolved by the first mask that needs it
};

// NumPy's `ascontiguousarray` when `cast_inputs` is true; nothing otherwise.
PyResult<std::optional<PyRef>> import_numpy_for_cast(bool cast_inputs);

// The state an ingest under `ctx` reads; resolves NumPy when casting.
PyResult<CoercionState> make_coercion_state(CastContext& ctx);

// ascontiguousarray(obj, dtype=<dtype>) when casting (warning once per
// context), otherwise `obj` unchanged. Every "int64" column is an id, a
// label, a count or a flag, so its cast is checked: the values must be whole,
// finite and within int64 (float ones within 2^53), or the ValueError of
// `float_id_refusal` names the entry "<field>[i]" and its value.
PyResult<PyRef> cast_array_input(CoercionState& state, PyRef obj, std::string_view field,
                                 std::string_view dtype);

// Why the float `v` cannot be taken as an integer id, after "<where>: ";
// nothing when it is a whole number of at most 2^53 in magnitude (past it
// float64 no longer holds every integer, so the value may already have been
// rounded). `route` completes "... is not an integer; <route> will not
// truncate an id"; `advice` follows the 2^53 refusal.
std::optional<std::string> float_id_refusal(double v, std::string_view route, std::string_view advice);


// "detections[3].segmentation": head, [head_index], tail, [tail_index].
struct FieldPath {
  std::string_view head;
  std::optional<std::size_t> head_index;
  std::string_view tail;
  std::optional<std::size_t> tail_index;

  std::string str() const;
};

// "'<qualname>' object is not an instance of '<target>'", the conversion
// message of the binding layer.
std::string not_instance_message(PyObject* obj, const char* target);

}  // namespace tolmark::ffi
