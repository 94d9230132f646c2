// The fast-call argument reader and the argument converters.
//
// A function declares its parameters once (`Params`), binds the fast-call
// vector to them (`bind_args`), then converts each value with `arg<T>`. A
// conversion failure keeps its exception type and message and receives the
// note "while processing '<name>'" through the exception's `add_note`.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/py.hpp"

namespace tolmark::ffi {

// A parameter list: `names` in order; the first `positional` may be passed by
// position (the rest are keyword-only); the first `required` have no default.
struct Params {
  const char* function;  // for messages: "<function>() ..."
  std::span<const char* const> names;
  std::size_t positional;
  std::size_t required;
};

// The values bound to a parameter list (borrowed; null where not given).
class BoundArgs {
 public:
  BoundArgs(const Params& params, std::vector<PyObject*> values)
      : params_(&params), values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  PyObject* operator[](std::size_t i) const { return values_[i]; }
  bool given(std::size_t i) const { return values_[i] != nullptr; }
  const char* name(std::size_t i) const { return params_->names[i]; }
  const char* function() const { return params_->function; }
  // Keeps `obj` alive as long as the bound values (a copy made of one of
  // them); returns it borrowed.
  PyObject* keep(PyRef obj) const {
    kept_.push_back(std::move(obj));
    return kept_.back().get();
  }

 private:
  const Params* params_;
  std::vector<PyObject*> values_;
  mutable std::vector<PyRef> kept_;
};

// Binds positional and keyword values to `params`; TypeError for too many
// positional values, an unknown or repeated keyword, or a missing required one.
// An unknown keyword is answered with the accepted one it stands for: the
// spelling of pycocotools or torchmetrics (maxDets, ignore_index), or a close
// misspelling of an accepted name.
PyResult<BoundArgs> bind_args(const Params& params, FastArgs args);

// How a call fills a parameter.
enum class Filled : std::uint8_t { No, ByPosition, ByKeyword };

// The text appended to the refusal of `keyword` by `params`: "" when no
// accepted name or other function is known for it. `filled` (by parameter,
// as the call fills them) makes a name the call already fills "already
// given" rather than offered.
std::string keyword_hint(const Params& params, std::string_view keyword, std::span<const Filled> filled = {});

// What a type refusal of the argument called `name` adds, for the arguments
// whose type alone leaves the user stuck (parity_mode=None): "" for others.
std::string argument_type_hint(std::string_view name);

// A `CocoDataset` given where JSON bytes go: the refusal, naming the
// function of the same route that takes the dataset. None for other values.
std::optional<PyError> dataset_slip(const BoundArgs& args, std::size_t i, const char* target);

// Argument `i` as a dict: a dict itself, or a copy of any other
// collections.abc.Mapping (read once, here: its methods may run Python code),
// kept alive with `args`. TypeError for anything else.
PyResult<PyObject*> mapping_arg(const BoundArgs& args, std::size_t i);
// The same for an argument keyed by image id (label maps, paths): its refusal
// of a list, a (B, H, W) batch or a single map or path (`items` "maps" or
// "paths") says how to key them.
PyResult<PyObject*> keyed_by_image_arg(const BoundArgs& args, std::size_t i, std::string_view items);
// The same for a value that is not a bound argument, the copy kept in `hold`.
PyResult<PyObject*> mapping_value(PyObject* obj, PyRef& hold);

// `obj` as a dict: itself when it is one, a copy when it is another
// collections.abc.Mapping (read once: its methods may run Python code), and
// null for anything else.
PyResult<PyRef> dict_of_mapping(PyObject* obj);

// A dict (or other mapping) of groups where a list of (label, [class ids])
// pairs goes: refused, saying how to turn one into the other.
PyStatus refuse_grouping_mapping(PyObject* obj);

// A bool (Python's or NumPy's) where an integer key or id is read: refused
// with "<what> must be <kind>, not a bool (got True)"; `Unit` for other values.
PyStatus refuse_bool_key(PyObject* obj, const std::string& what, const char* kind);

// The note added to every argument conversion error.
std::string arg_note(const char* name);

// What to pass instead, for the values given by mistake where JSON bytes
// are expected (a path, a str, a parsed dict or list, a bytearray): "" for
// any other value, else the text to append to the refusal.
std::string bytes_slip_hint(PyObject* obj);

// Refusals of a value that its type admits but an argument does not take (a
// bool for a number, NaN, an integer out of range). The converters make them
// before they know the argument: the text names its subject "value", which a
// sequence turns into "value[i]" and `extract` into the argument's name, so
// every argument reports itself the same way. InvalidConfigError, or
// OverflowError for a range, whose text keeps the interpreter's "out of
// range integral type conversion attempted" in front.
PyError argument_value_error(std::string predicate);
PyError argument_range_error(PyObject* value, const char* lo, const char* hi);
// The refusal with its subject extended by `[index]`; other errors unchanged.
PyError at_item(PyError error, std::size_t index);
// The refusal with its subject renamed to `name`; other errors unchanged.
PyError naming_argument(PyError error, std::string_view name);

// A Python bool or a NumPy bool scalar (its type is numpy.bool, numpy.bool_
// before NumPy 2; told apart without importing NumPy): not a number to an
// argument. A metaclass's `__module__` may run: what it raises but an
// Exception is returned.
PyResult<bool> is_bool_value(PyObject* obj);

// A read-only view of a bytes object's buffer (valid while the object lives).
struct BytesView {
  PyObject* obj;
  const std::uint8_t* data;
  std::size_t size;
};

// Converters from a borrowed Python object. Errors are the interpreter's own
// where it has one (integer conversion), TypeError otherwise.
template <class T>
struct FromPy;

template <>
struct FromPy<PyObject*> {
  static PyResult<PyObject*> convert(PyObject* obj) { return obj; }
};
template <>
struct FromPy<bool> {
  static PyResult<bool> convert(PyObject* obj);
};
template <>
struct FromPy<std::int64_t> {
  static PyResult<std::int64_t> convert(PyObject* obj);
};
template <>
struct FromPy<std::uint64_t> {
  static PyResult<std::uint64_t> convert(PyObject* obj);
};
template <>
struct FromPy<std::uint32_t> {
  static PyResult<std::uint32_t> convert(PyObject* obj);
};
template <>
struct FromPy<double> {
  static PyResult<double> convert(PyObject* obj);
};
template <>
struct FromPy<std::string> {
  static PyResult<std::string> convert(PyObject* obj);
};
template <>
struct FromPy<BytesView> {
  static PyResult<BytesView> convert(PyObject* obj);
};

// None reads as absent.
template <class T>
struct FromPy<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* obj) {
    if (obj == Py_None) return std::optional<T>();
    auto r = FromPy<T>::convert(obj);
    TOLMARK_RETURN_IF_ERROR(r);
    return std::optional<T>(std::move(r).value());
  }
};

// Checks that `obj` may be read as a sequence of values: a str is refused, as
// is anything without the sequence protocol. Returns the length hint.
PyResult<std::size_t> check_sequence(PyObject* obj);

// The items of a sequence (a str is refused), in order, each read by
// `read_item(PyObject*) -> PyResult<T>`. The length hint is reserved up front,
// at most `reserve_cap` slots of it (an impossible hint is a MemoryError).
template <class T, class ReadItem>
PyResult<std::vector<T>> read_sequence(PyObject* obj, ReadItem&& read_item,
                                       std::size_t reserve_cap = static_cast<std::size_t>(-1)) {
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t hint, check_sequence(obj));
  std::vector<T> out;
  out.reserve(std::min(hint, reserve_cap));
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return err(PyError::fetch());
  PyRef iter = PyRef::steal(it);
  while (PyObject* item = PyIter_Next(iter.get())) {
    PyRef owned = PyRef::steal(item);
    TOLMARK_ASSIGN_OR_RETURN(T v, read_item(item));
    out.push_back(std::move(v));
  }
  if (PyErr_Occurred() != nullptr) return err(PyError::fetch());
  return out;
}

// Any sequence of convertible items, in order (a str is refused).
template <class T>
struct FromPy<std::vector<T>> {
  static PyResult<std::vector<T>> convert(PyObject* obj) {
    std::size_t index = 0;
    return read_sequence<T>(obj, [&index](PyObject* item) -> PyResult<T> {
      auto r = FromPy<T>::convert(item);
      if (!r.ok()) return err(at_item(std::move(r).error(), index));
      ++index;
      return r;
    });
  }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// NaN in a number argument (or an item of one) compares false with
// everything, so every threshold or bound it reaches silently reads as
// "never" or "always"; no argument takes it. Values read out of results
// (a NaN PQ of an empty class) go through `FromPy` alone.
template <class T>
std::optional<PyError> nan_refusal(const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    if (std::isnan(v)) return argument_value_error("must be a number, got NaN");
  } else if constexpr (is_optional_v<T>) {
    if (v) return nan_refusal(*v);
  } else if constexpr (is_vector_v<T>) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto e = nan_refusal(v[i])) return at_item(std::move(*e), i);
  }
  return std::nullopt;
}

// Marks the conversion of an argument on this thread: the numeric
// converters refuse bools only then, since rows of data read back from
// tables (an `n_images` of True) keep Python's reading of True as 1.
class ArgumentScope {
 public:
  ArgumentScope();
  ~ArgumentScope();
  ArgumentScope(const ArgumentScope&) = delete;
  ArgumentScope& operator=(const ArgumentScope&) = delete;
};

// NaN in a number argument is refused here unless the function's own check
// refuses it with a text that names the accepted range.
enum class NanRule { Refused, CheckedByCaller };

// A TypeError with `argument_type_hint(name)` appended; others unchanged.
PyError with_type_hint(PyError error, std::string_view name);

// Converts one named value, adding the argument note to a failure.
template <class T>
PyResult<T> extract(PyObject* obj, const char* name, NanRule nan = NanRule::Refused) {
  ArgumentScope scope;
  auto r = FromPy<T>::convert(obj);
  if (r.ok() && nan == NanRule::Refused) {
    if (auto e = nan_refusal(*r)) r = err(std::move(*e));
  }
  if (!r.ok())
    return err(with_note(with_type_hint(naming_argument(std::move(r).error(), name), name), arg_note(name)));
  return r;
}

template <class T>
inline constexpr bool is_bytes_v = std::is_same_v<T, BytesView> || std::is_same_v<T, std::optional<BytesView>>;

// Converts bound argument `i`. One that was not given reads as absent for an
// optional type; for any other type the parameter list must make it required.
template <class T>
PyResult<T> arg(const BoundArgs& args, std::size_t i, NanRule nan = NanRule::Refused) {
  if (!args.given(i)) {
    if constexpr (is_optional_v<T>) {
      return T();
    } else {
      throw Panic(std::string("argument '") + args.name(i) + "' has no value and no default");
    }
  }
  if constexpr (is_bytes_v<T>) {
    if (auto e = dataset_slip(args, i, "' object cannot be converted to 'bytes'")) return err(std::move(*e));
  }
  return extract<T>(args[i], args.name(i), nan);
}

// Converts bound argument `i`, or gives `fallback` when it was not given.
template <class T>
PyResult<T> arg_or(const BoundArgs& args, std::size_t i, T fallback, NanRule nan = NanRule::Refused) {
  if (!args.given(i)) return fallback;
  return arg<T>(args, i, nan);
}

// The position of the parameter called `name`; a list without it is a fault
// of the caller (Panic).
std::size_t arg_position(const BoundArgs& args, std::string_view name);

// `arg` and `arg_or` of the parameter called `name`.
template <class T>
PyResult<T> named_arg(const BoundArgs& args, std::string_view name, NanRule nan = NanRule::Refused) {
  return arg<T>(args, arg_position(args, name), nan);
}
template <class T>
PyResult<T> named_arg_or(const BoundArgs& args, std::string_view name, T fallback) {
  return arg_or<T>(args, arg_position(args, name), std::move(fallback));
}

// Argument `i` as an optional unsigned 64-bit count (None or absent: none);
// a negative value, or one past 64 bits, is refused with the range the
// user is told of, from 0 to `hi_text`, where a larger count within 64 bits
// is refused later, in the words of what it is too large for.
PyResult<std::optional<std::uint64_t>> count_arg(const BoundArgs& args, std::size_t i, const char* hi_text);

// `max_dets` of a route that summarizes, a list of caps: a single number is
// refused with the ladder of the summary it gives, [1, 10, 100] (COCO's 12
// lines) or [20] (keypoints).
PyResult<std::vector<std::uint64_t>> ladder_arg(const BoundArgs& args, std::size_t i, bool keypoints);
// The same, None or absent giving none.
PyResult<std::optional<std::vector<std::uint64_t>>> optional_ladder_arg(const BoundArgs& args, std::size_t i,
                                                                        bool keypoints);

// The `ids` argument of the panoptic handles: a sequence of 64-bit image ids.
PyResult<std::vector<std::int64_t>> extract_ids_arg(PyObject* obj);

}  // namespace tolmark::ffi
