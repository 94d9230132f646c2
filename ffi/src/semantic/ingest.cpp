#include "ffi/src/semantic/ingest.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/src/base/cpu_features.hpp"
#include "ffi/src/dlpack/int_matrix.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/handled_errors.hpp"
#include "ffi/src/lib/locked_stops.hpp"
#include "ffi/src/lib/numpy.hpp"
#include "ffi/src/lib/paths.hpp"
#include "ffi/src/semantic/frame.hpp"

namespace tolmark::ffi {

// A strided read-only view of a checked map (a NumPy array's buffer, or a
// DLPack producer's tensor with its capsule held), released on scope exit.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  PyStatus open_buffer(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) return err(PyError::fetch());
    held_ = true;
    return Unit{};
  }
  const Py_buffer& buffer() const { return view_; }

  // The first element, the byte steps between rows and between columns,
  // whether the rows follow each other without gaps, and the element.
  const char* base = nullptr;
  Py_ssize_t s0 = 0, s1 = 0;
  bool c_contiguous = false;
  IntElem elem;
  PyRef capsule;
  // Set by a copy that met a value no class id can be (a checked element
  // type); read once the copies are done.
  mutable std::atomic<bool> out_of_range{false};

 private:
  Py_buffer view_{};
  bool held_ = false;
};

namespace {

// numpy.ndarray and the accepted dtypes, resolved once per process: the
// unsigned 8-, 16- and 32-bit ids read as they are, and the integer types
// read with a check (a negative value or one past u32 is refused).
constexpr int kDtypes = 8;
constexpr const char* kDtypeNames[kDtypes] = {"uint32", "uint16", "uint8", "int64", "int32", "int16", "int8", "uint64"};
constexpr IntElem kDtypeElems[kDtypes] = {{4, false}, {2, false}, {1, false}, {8, true},
                                            {4, true},  {2, true},  {1, true},  {8, false}};

struct NumpyTypes {
  PyObject* ndarray = nullptr;
  PyObject* dtypes[kDtypes] = {};
};

PyResult<const NumpyTypes*> numpy_types() {
  static NumpyTypes types;
  if (types.ndarray != nullptr) return &types;
  TOLMARK_ASSIGN_OR_RETURN(PyRef ndarray, numpy_attr("ndarray"));
  TOLMARK_ASSIGN_OR_RETURN(PyRef dtype_fn, numpy_attr("dtype"));
  NumpyTypes made;
  for (int k = 0; k < kDtypes; ++k) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef d, checked(PyObject_CallFunction(dtype_fn.get(), "s", kDtypeNames[k])));
    made.dtypes[k] = d.release();
  }
  made.ndarray = ndarray.release();
  types = made;
  return &types;
}

std::string map_label(std::string_view side, std::int64_t image_id) {
  std::string s(side);
  s += " label_maps[";
  s += std::to_string(image_id);
  s += ']';
  return s;
}

// `what` says what was given: "a 2-D ndarray of float32", "a 3-D Tensor of
// uint8", "a list".
PyError not_label_map(std::string_view side, std::int64_t image_id, const std::string& what) {
  return value_error(map_label(side, image_id) +
                     " must be a 2-D array or CPU tensor of 8- to 64-bit integers (signed or unsigned); got " + what);
}

// An ndarray subclass's properties and their str() are Python code: a
// Ctrl-C in them is passed on, not described.
PyResult<std::string> describe_ndarray(PyObject* array) {
  PyRef ndim = PyRef::steal(PyObject_GetAttrString(array, "ndim"));
  PyRef dtype = ndim ? PyRef::steal(PyObject_GetAttrString(array, "dtype")) : PyRef();
  if (!dtype) {
    TOLMARK_RETURN_IF_ERROR(clear_exception());
    return std::string("an ndarray");
  }
  TOLMARK_ASSIGN_OR_RETURN(const std::string dims, str_text(ndim.get(), "?"));
  TOLMARK_ASSIGN_OR_RETURN(const std::string type, str_text(dtype.get(), "?"));
  return "a " + dims + "-D ndarray of " + type;
}

// The element of a matching dtype (native byte order only: NumPy's
// equality), none for any other.
PyResult<std::optional<IntElem>> ndarray_elem(PyObject* array, const NumpyTypes* np) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef dtype, checked(PyObject_GetAttrString(array, "dtype")));
  for (int k = 0; k < kDtypes; ++k) {
    const int eq = PyObject_RichCompareBool(dtype.get(), np->dtypes[k], Py_EQ);
    if (eq < 0) return err(PyError::fetch());
    if (eq == 1) return std::optional<IntElem>(kDtypeElems[k]);
  }
  return std::optional<IntElem>();
}

struct CheckedView {
  IntElem elem;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
};

PyError bounds_error(std::string_view side, std::int64_t image_id, std::uint64_t d0, std::uint64_t d1) {
  return value_error(map_label(side, image_id) + " shape (" + std::to_string(d0) + ", " + std::to_string(d1) +
                     ") has a side past 4294967295");
}

// A DLPack producer's 2-D integer tensor, any strides.
PyResult<CheckedView> check_dlpack(PyObject* obj, BufferView& view, std::string_view side, std::int64_t image_id) {
  std::string what;
  TOLMARK_ASSIGN_OR_RETURN(std::optional<IntMatrix> m, read_int_matrix(obj, map_label(side, image_id), what));
  if (!m) return err(not_label_map(side, image_id, what));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (m->rows > kMax || m->cols > kMax) return err(bounds_error(side, image_id, m->rows, m->cols));
  view.base = m->base;
  view.s0 = m->row_step;
  view.s1 = m->col_step;
  view.c_contiguous = m->c_contiguous;
  view.elem = m->elem;
  view.capsule = std::move(m->capsule);
  return CheckedView{view.elem, static_cast<std::uint32_t>(m->rows), static_cast<std::uint32_t>(m->cols)};
}

PyResult<CheckedView> check_view(PyObject* array, BufferView& view, std::string_view side, std::int64_t image_id) {
  TOLMARK_ASSIGN_OR_RETURN(const bool have_numpy, numpy_imported());
  const NumpyTypes* np = nullptr;
  if (have_numpy) {
    TOLMARK_ASSIGN_OR_RETURN(np, numpy_types());
  }
  const int is_array = np != nullptr ? PyObject_IsInstance(array, np->ndarray) : 0;
  if (is_array < 0) return err(PyError::fetch());
  if (is_array == 0) {
    // A wrapper's `__getattr__` or a `__dlpack__` property runs here.
    TOLMARK_ASSIGN_OR_RETURN(const bool dlpack, has_attribute(array, "__dlpack__"));
    if (dlpack) return check_dlpack(array, view, side, image_id);
    return err(not_label_map(side, image_id, "a " + type_name(array)));
  }
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<IntElem> elem, ndarray_elem(array, np));
  if (!elem) {
    TOLMARK_ASSIGN_OR_RETURN(const std::string what, describe_ndarray(array));
    return err(not_label_map(side, image_id, what));
  }
  TOLMARK_RETURN_IF_ERROR(view.open_buffer(array));
  const Py_buffer& v = view.buffer();
  if (v.ndim != 2 || v.shape == nullptr || v.itemsize != static_cast<Py_ssize_t>(elem->bytes)) {
    TOLMARK_ASSIGN_OR_RETURN(const std::string what, describe_ndarray(array));
    return err(not_label_map(side, image_id, what));
  }
  const std::uint64_t d0 = static_cast<std::uint64_t>(v.shape[0]);
  const std::uint64_t d1 = static_cast<std::uint64_t>(v.shape[1]);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (d0 > kMax || d1 > kMax) return err(bounds_error(side, image_id, d0, d1));
  view.base = static_cast<const char*>(v.buf);
  view.s0 = v.strides != nullptr ? v.strides[0] : static_cast<Py_ssize_t>(d1) * v.itemsize;
  view.s1 = v.strides != nullptr ? v.strides[1] : v.itemsize;
  view.c_contiguous = PyBuffer_IsContiguous(&v, 'C') != 0;
  view.elem = *elem;
  return CheckedView{*elem, static_cast<std::uint32_t>(d0), static_cast<std::uint32_t>(d1)};
}

template <class S>
S load_pixel(const char* p) {
  S v;
  std::memcpy(&v, p, sizeof(S));
  return v;
}

// The first value of a checked map that no class id can be, as the
// ValueError naming the image, the value and where it is: an error path.
// A contiguous run of a checked type as ids (narrowed to bytes as
// narrow_labels does, or u32), and the OR of what lies past u32: one pass,
// vectorized (AVX2 where the machine has it: int64 argmax maps take 3.7 ns a
// pixel pair through the plain loop).
template <class S, class D>
[[gnu::always_inline]] inline std::uint64_t checked_loop(const char* src, std::size_t k, D* dst) {
  std::uint64_t beyond = 0;
  for (std::size_t i = 0; i < k; ++i) {
    S v;
    std::memcpy(&v, src + i * sizeof(S), sizeof(S));
    beyond |= beyond_u32(v);
    const auto x = static_cast<std::uint32_t>(v);
    if constexpr (sizeof(D) == 1)
      dst[i] = static_cast<std::uint8_t>(x < 255 ? x : 255);
    else
      dst[i] = x;
  }
  return beyond;
}
template <class S, class D>
std::uint64_t checked_base(const char* src, std::size_t k, D* dst) {
  return checked_loop<S, D>(src, k, dst);
}
#if defined(__x86_64__)
template <class S, class D>
__attribute__((target("avx2"), flatten)) std::uint64_t checked_avx2(const char* src, std::size_t k, D* dst) {
  return checked_loop<S, D>(src, k, dst);
}
#endif
template <class S, class D>
std::uint64_t checked_run(const char* src, std::size_t k, D* dst) {
#if defined(__x86_64__)
  if (cpu_features().avx2) return checked_avx2<S, D>(src, k, dst);
#endif
  return checked_base<S, D>(src, k, dst);
}

PyError value_out_of_range(const BufferView& v, std::uint32_t height, std::uint32_t width, std::string_view side,
                           std::int64_t image_id) {
  const auto bad = first_beyond_u32(StridedInts{v.base, v.s0, v.s1, height, width, v.elem});
  if (!bad) return value_error(map_label(side, image_id) + " changed while it was read");
  return value_error(map_label(side, image_id) + " holds " + bad->where() + ": a class id is from 0 to 4294967295");
}

// Row-major pixels of a native map (the element type is T), or of a checked
// one widened to u32 (T is u32); a checked value out of range is reported.
// The layouts and widths are crossed on the routes that copy whole maps
// (partitioned, rank partials, background) by tests/test_semantic_crossings.py.
template <class T>
PyResult<std::vector<T>> copy_pixels(const BufferView& v, std::uint32_t height, std::uint32_t width,
                                     std::string_view side, std::int64_t image_id) {
  const std::size_t n = std::size_t{height} * width;
  std::vector<T> out;
  if (n == 0) return out;
  // One map can be gigabytes (24000 x 24000 pixels of int32 take seconds),
  // copied with the lock held: in pieces with a look between them.
  LockedStops stops;
  if (!v.elem.native()) {
    if constexpr (sizeof(T) == 4) {
      TOLMARK_ASSIGN_OR_RETURN(const bool fits,
                               widen_to_u32_looking(StridedInts{v.base, v.s0, v.s1, height, width, v.elem}, out,
                                                    stops));
      if (!fits) return err(value_out_of_range(v, height, width, side, image_id));
    }
    return out;
  }
  // Filled from the source rather than zeroed first: a zeroed buffer is a
  // second pass over fresh pages.
  out.reserve(n);
  if (v.c_contiguous) {
    const T* src = reinterpret_cast<const T*>(v.base);
    constexpr std::size_t kPiece = static_cast<std::size_t>(LockedStops::kBudget) / sizeof(T);
    for (std::size_t at = 0; at < n; at += kPiece) {
      const std::size_t k = std::min(kPiece, n - at);
      out.insert(out.end(), src + at, src + at + k);
      TOLMARK_RETURN_IF_ERROR(stops.bytes(k * sizeof(T)));
    }
    return out;
  }
  // Any other layout (Fortran order, steps, negative strides, broadcasts):
  // element by element in row-major order of the logical shape.
  for (std::uint32_t r = 0; r < height; ++r) {
    const char* row = v.base + static_cast<Py_ssize_t>(r) * v.s0;
    for (std::uint32_t c = 0; c < width; ++c) out.push_back(load_pixel<T>(row + static_cast<Py_ssize_t>(c) * v.s1));
    TOLMARK_RETURN_IF_ERROR(stops.bytes(std::size_t{width} * sizeof(T)));
  }
  return out;
}

// Python's integer conversion of a dict key; the error as "Type: message".
PyResult<std::int64_t> key_to_i64(PyObject* key) {
  PyObject* idx = PyNumber_Index(key);
  if (idx == nullptr) return err(PyError::fetch());
  PyRef owned = PyRef::steal(idx);
  const long long v = PyLong_AsLongLong(idx);
  if (v == -1 && PyErr_Occurred() != nullptr) return err(PyError::fetch());
  return static_cast<std::int64_t>(v);
}

// Walks a dict's items in dict order with strong references to each key and
// value. A key's __index__ may run Python code that changes the dict; the
// walk then stops with Python's own RuntimeError, as a for loop over the
// dict would.
template <class F>
PyStatus for_each_item(PyObject* dict, F&& f) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0, seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  LockedStops stops;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    TOLMARK_RETURN_IF_ERROR(stops.record());
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    TOLMARK_RETURN_IF_ERROR(f(k.get(), v.get()));
    ++seen;
    if (PyDict_Size(dict) != size) return err(PyError::deferred(runtime_error_class, "dictionary changed size during iteration"));
  }
  // Keys replaced at an unchanged size: the walk may have skipped or
  // repeated some.
  if (seen != size) return err(PyError::deferred(runtime_error_class, "dictionary keys changed during iteration"));
  return Unit{};
}

PyResult<std::uint32_t> remap_u32(PyObject* obj, const char* what) {
  TOLMARK_RETURN_IF_ERROR(
      refuse_bool_key(obj, std::string("label_remap ") + what, "a class id from 0 to 4294967295"));
  auto v = FromPy<std::uint32_t>::convert(obj);
  if (!v.ok()) return err(replaced(v.error(), [&](const std::string& why) {
    return value_error(std::string("label_remap ") + what + " must be a class id from 0 to 4294967295: " + why);
  }));
  return *v;
}

// os.fspath of a path value, which must give a str; the TypeError of
// anything else, to be worded by the caller.
PyResult<PyRef> fs_path_str(PyObject* value) {
  PyObject* p = PyOS_FSPath(value);
  if (p == nullptr) return err(PyError::fetch());
  PyRef path = PyRef::steal(p);
  if (!PyUnicode_Check(path.get()))
    return err(type_error("expected str or os.PathLike object, not " + type_name(path.get())));
  return path;
}

}  // namespace

PyResult<LabelMapRef> check_semantic_label_map(PyObject* array, std::string_view side, std::int64_t image_id) {
  BufferView view;
  TOLMARK_ASSIGN_OR_RETURN(const CheckedView c, check_view(array, view, side, image_id));
  return LabelMapRef{PyRef::borrow(array), c.height, c.width, c.elem.native() ? 8u * c.elem.bytes : 32u};
}

PyResult<IngestedLabelMap> ingest_semantic_label_map(PyObject* array, std::string_view side, std::int64_t image_id) {
  BufferView view;
  TOLMARK_ASSIGN_OR_RETURN(const CheckedView c, check_view(array, view, side, image_id));
  IngestedLabelMap out;
  out.height = c.height;
  out.width = c.width;
  // Native ids in their own width; other integers checked and widened to u32.
  if (c.elem.native() && c.elem.bytes == 1) {
    TOLMARK_ASSIGN_OR_RETURN(out.pixels.pixels, copy_pixels<std::uint8_t>(view, c.height, c.width, side, image_id));
  } else if (c.elem.native() && c.elem.bytes == 2) {
    TOLMARK_ASSIGN_OR_RETURN(out.pixels.pixels, copy_pixels<std::uint16_t>(view, c.height, c.width, side, image_id));
  } else {
    TOLMARK_ASSIGN_OR_RETURN(out.pixels.pixels, copy_pixels<std::uint32_t>(view, c.height, c.width, side, image_id));
  }
  return out;
}

PyResult<LabelMapRefs> scan_semantic_label_maps(PyObject* dict, std::string_view side) {
  LabelMapRefs out;
  out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(PyDict_Size(dict), 0)));
  TOLMARK_RETURN_IF_ERROR(for_each_item(dict, [&](PyObject* key, PyObject* value) -> PyStatus {
    TOLMARK_RETURN_IF_ERROR(refuse_bool_key(key, std::string(side) + " label_maps key", "an integer image id"));
    auto id = key_to_i64(key);
    if (!id.ok())
      return err(replaced(id.error(), [&](const std::string& why) {
        return value_error(std::string(side) + " label_maps dict key must be an integer image id: " + why);
      }));
    TOLMARK_ASSIGN_OR_RETURN(LabelMapRef ref, check_semantic_label_map(value, side, *id));
    if (!out.emplace(*id, std::move(ref)).second)
      return err(value_error(std::string(side) + " label_maps has duplicate image_id=" + std::to_string(*id)));
    return Unit{};
  }));
  return out;
}

PyResult<std::optional<LabelRemap>> extract_label_remap(PyObject* dict) {
  if (dict == nullptr) return std::optional<LabelRemap>();
  LabelRemap out;
  out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(PyDict_Size(dict), 0)));
  TOLMARK_RETURN_IF_ERROR(for_each_item(dict, [&](PyObject* key, PyObject* value) -> PyStatus {
    TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t k, remap_u32(key, "key"));
    TOLMARK_ASSIGN_OR_RETURN(const std::uint32_t v, remap_u32(value, "value"));
    out[k] = v;
    return Unit{};
  }));
  return std::optional<LabelRemap>(std::move(out));
}

template <class D>
RemapTable<D>::RemapTable(const LabelRemap& remap, std::size_t size) : remap_(&remap) {
  lut_.resize(size);
  for (std::size_t v = 0; v < size; ++v) lut_[v] = convert(static_cast<std::uint32_t>(v));
  for (const auto& [k, v] : remap) {
    max_key_ = std::max(max_key_, k);
    if (k < size) lut_[k] = convert(v);
  }
}
template class RemapTable<std::uint8_t>;
template class RemapTable<std::uint32_t>;

void apply_label_remap(IngestedLabelMap& map, const LabelRemap& remap) {
  std::visit(
      [&](const auto& px) {
        using T = typename std::decay_t<decltype(px)>::value_type;
        const RemapTable<std::uint32_t> table(remap, sizeof(T) == 1 ? 256 : 65536);
        std::vector<std::uint32_t> wide;
        wide.reserve(px.size());
        for (const T v : px) wide.push_back(table(v));
        map.pixels.pixels = std::move(wide);
      },
      map.pixels.pixels);
}

PyResult<OpenLabelMap> OpenLabelMap::open(PyObject* array, std::string_view side, std::int64_t image_id) {
  auto view = std::make_unique<BufferView>();
  TOLMARK_ASSIGN_OR_RETURN(const CheckedView c, check_view(array, *view, side, image_id));
  OpenLabelMap m;
  m.base_ = view->base;
  m.s0_ = view->s0;
  m.s1_ = view->s1;
  m.elem_ = c.elem;
  m.bits_ = c.elem.native() ? 8u * c.elem.bytes : 32u;
  m.height_ = c.height;
  m.width_ = c.width;
  m.side_ = side;
  m.image_id_ = image_id;
  // A misaligned buffer (a view at an odd offset) is read pixel by pixel as
  // a strided one is: the contiguous copies load whole elements.
  const bool aligned = reinterpret_cast<std::uintptr_t>(view->base) % c.elem.bytes == 0;
  m.contiguous_ = view->c_contiguous && aligned;
  m.view_ = std::move(view);
  return m;
}

OpenLabelMap::OpenLabelMap(OpenLabelMap&&) noexcept = default;
OpenLabelMap& OpenLabelMap::operator=(OpenLabelMap&&) noexcept = default;
OpenLabelMap::~OpenLabelMap() = default;

PyStatus OpenLabelMap::check_copied() const {
  if (!view_->out_of_range.load(std::memory_order_relaxed)) return Unit{};
  return err(value_out_of_range(*view_, height_, width_, side_, image_id_));
}

// The branches go by element type, layout and remap; each is taken by some
// drawn map of tests/test_semantic_paths.py, which holds the counts of every
// copy path against the rule.
template <class D, class R>
void OpenLabelMap::copy_as(std::uint64_t lo, std::uint64_t hi, D* out, const R* remap) const {
  if (hi <= lo) return;
  auto typed = [&](auto zero) {
    using S = decltype(zero);
    // A stretch of `k` pixels `step` bytes apart from `src`.
    auto run = [&](const char* src, Py_ssize_t step, std::size_t k, D* dst) {
      if constexpr (std::is_signed_v<S> || sizeof(S) == 8) {
        // Checked: read as u32 with a flag for values that are none, in the
        // same pass (the loop vectorizes with the flag as an OR).
        std::uint64_t beyond = 0;
        if (remap == nullptr && step == static_cast<Py_ssize_t>(sizeof(S))) {
          beyond = checked_run<S>(src, k, dst);
          if (beyond != 0) view_->out_of_range.store(true, std::memory_order_relaxed);
          return;
        }
        for (std::size_t i = 0; i < k; ++i) {
          const S v = load_pixel<S>(src + static_cast<Py_ssize_t>(i) * step);
          beyond |= beyond_u32(v);
          const auto x = static_cast<std::uint32_t>(v);
          dst[i] = remap != nullptr ? (*remap)(x) : R::convert(x);
        }
        if (beyond != 0) view_->out_of_range.store(true, std::memory_order_relaxed);
        return;
      } else if (step == static_cast<Py_ssize_t>(sizeof(S))) {
        const S* s = reinterpret_cast<const S*>(src);
        if (remap != nullptr && sizeof(S) <= 2 && remap->table_size() >= (std::size_t{1} << (8 * sizeof(S)))) {
          // Every value has its entry; locals, since stores through `dst`
          // may alias anything.
          const auto* lut = remap->table();
          for (std::size_t i = 0; i < k; ++i) dst[i] = lut[s[i]];
        } else if (remap != nullptr) {
          for (std::size_t i = 0; i < k; ++i) dst[i] = (*remap)(s[i]);
        } else if constexpr (sizeof(D) == 1 && sizeof(S) == 1) {
          std::memcpy(dst, s, k);
        } else if constexpr (sizeof(D) == 1) {
          narrow_labels(s, k, dst);
        } else {
          for (std::size_t i = 0; i < k; ++i) dst[i] = s[i];
        }
        return;
      }
      for (std::size_t i = 0; i < k; ++i) {
        const S v = load_pixel<S>(src + static_cast<Py_ssize_t>(i) * step);
        dst[i] = remap != nullptr ? (*remap)(v) : R::convert(v);
      }
    };
    if (contiguous_) {
      run(base_ + static_cast<std::ptrdiff_t>(lo * sizeof(S)), sizeof(S), hi - lo, out);
      return;
    }
    std::uint64_t r = lo / width_, c = lo % width_;
    while (lo < hi) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(width_ - c, hi - lo));
      run(base_ + static_cast<Py_ssize_t>(r) * s0_ + static_cast<Py_ssize_t>(c) * s1_, s1_, k, out);
      out += k;
      lo += k;
      ++r;
      c = 0;
    }
  };
  with_int_type(elem_, typed);
}

void OpenLabelMap::copy(std::uint64_t lo, std::uint64_t hi, std::uint8_t* out,
                        const RemapTable<std::uint8_t>* remap) const {
  copy_as(lo, hi, out, remap);
}
void OpenLabelMap::copy(std::uint64_t lo, std::uint64_t hi, std::uint32_t* out,
                        const RemapTable<std::uint32_t>* remap) const {
  copy_as(lo, hi, out, remap);
}

PyStatus check_predictions(const LabelMapRefs& gt, const LabelMapRefs& dt) {
  for (const auto& [id, ref] : gt)
    if (!dt.contains(id)) return err(semantic_error_to_pyerr(SemanticError::MissingPrediction{id}));
  return Unit{};
}

PyResult<std::vector<PairRef>> pair_up(const LabelMapRefs& gt, const LabelMapRefs& dt) {
  std::vector<PairRef> pairs;
  pairs.reserve(gt.size());
  for (const auto& [id, ref] : gt) {
    auto it = dt.find(id);
    if (it == dt.end()) return err(semantic_error_to_pyerr(SemanticError::MissingPrediction{id}));
    pairs.push_back(PairRef{id, &ref, &it->second});
  }
  std::sort(pairs.begin(), pairs.end(), [](const PairRef& a, const PairRef& b) { return a.image_id < b.image_id; });
  return pairs;
}

PyStatus check_pair_shapes(std::span<const PairRef> pairs) {
  for (const PairRef& p : pairs)
    if (p.gt->shape() != p.dt->shape())
      return err(semantic_error_to_pyerr(SemanticError::ShapeMismatch{p.image_id, p.gt->shape(), p.dt->shape()}));
  return Unit{};
}

PyResult<std::vector<PairRef>> sorted_pairs(const LabelMapRefs& gt, const LabelMapRefs& dt) {
  TOLMARK_ASSIGN_OR_RETURN(std::vector<PairRef> pairs, pair_up(gt, dt));
  TOLMARK_RETURN_IF_ERROR(check_pair_shapes(pairs));
  return pairs;
}

std::size_t pair_bytes(const PairRef& pair) {
  // The width is read again at copy time; 4 bytes a pixel bounds it.
  return std::size_t{pair.gt->height} * pair.gt->width * 8;
}

PyResult<IngestedPair> copy_pair(const PairRef& pair) {
  TOLMARK_ASSIGN_OR_RETURN(IngestedLabelMap gt,
                           ingest_semantic_label_map(pair.gt->array.get(), kSemanticGtSide, pair.image_id));
  TOLMARK_ASSIGN_OR_RETURN(IngestedLabelMap dt,
                           ingest_semantic_label_map(pair.dt->array.get(), kSemanticDtSide, pair.image_id));
  if (gt.shape() != dt.shape())
    return err(semantic_error_to_pyerr(SemanticError::ShapeMismatch{pair.image_id, gt.shape(), dt.shape()}));
  return IngestedPair{pair.image_id, std::move(gt), std::move(dt)};
}

PyResult<SemanticPngList> extract_png_paths(PyObject* dict, std::string_view side) {
  SemanticPngList out;
  std::unordered_map<std::int64_t, bool, IdHash> seen;
  TOLMARK_RETURN_IF_ERROR(for_each_item(dict, [&](PyObject* key, PyObject* value) -> PyStatus {
    TOLMARK_RETURN_IF_ERROR(refuse_bool_key(key, std::string(side) + " paths key", "an integer image id"));
    auto id = key_to_i64(key);
    if (!id.ok())
      return err(replaced(id.error(), [&](const std::string& why) {
        return value_error(std::string(side) + ": image_id keys must be int: " + why);
      }));
    auto text = fs_path_str(value);
    if (!text.ok())
      return err(replaced(text.error(), [&](const std::string& why) {
        return value_error(std::string(side) + ": values must be str or os.PathLike: " + why);
      }));
    auto path = path_from_str(text->get(), std::string(side) + ": image_id=" + std::to_string(*id) + " path");
    TOLMARK_RETURN_IF_ERROR(path);
    // Two keys spelling one id would evaluate (or look up) one image twice;
    // the arrays path refuses them the same way.
    if (!seen.emplace(*id, true).second)
      return err(value_error(std::string(side) + ": duplicate image_id=" + std::to_string(*id)));
    out.emplace_back(*id, std::move(path).value());
    return Unit{};
  }));
  return out;
}

}  // namespace tolmark::ffi
