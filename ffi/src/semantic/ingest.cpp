#include "ffi/src/semantic/ingest.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/paths.hpp"
#include "ffi/src/semantic/frame.hpp"

namespace tolmark::ffi {

// A strided read-only view of a checked array, released on scope exit.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  PyStatus open(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) return err(PyError::fetch());
    held_ = true;
    return Unit{};
  }
  const Py_buffer& get() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

namespace {

// numpy.ndarray and the three accepted dtypes, resolved once per process.
struct NumpyTypes {
  PyObject* ndarray = nullptr;
  PyObject* dtypes[3] = {nullptr, nullptr, nullptr};  // uint32, uint16, uint8
};

PyResult<const NumpyTypes*> numpy_types() {
  static NumpyTypes types;
  if (types.ndarray != nullptr) return &types;
  TOLMARK_ASSIGN_OR_RETURN(PyRef np, checked(PyImport_ImportModule("numpy")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef ndarray, checked(PyObject_GetAttrString(np.get(), "ndarray")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef dtype_fn, checked(PyObject_GetAttrString(np.get(), "dtype")));
  const char* names[3] = {"uint32", "uint16", "uint8"};
  NumpyTypes made;
  for (int k = 0; k < 3; ++k) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef d, checked(PyObject_CallFunction(dtype_fn.get(), "s", names[k])));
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

PyError not_label_map(std::string_view side, std::int64_t image_id) {
  return value_error(map_label(side, image_id) + " must be a 2-D uint8/uint16/uint32 ndarray");
}

// 32, 16 or 8 for a matching dtype, 0 for none.
PyResult<unsigned> matching_bits(PyObject* array) {
  TOLMARK_ASSIGN_OR_RETURN(const NumpyTypes* np, numpy_types());
  const int is_array = PyObject_IsInstance(array, np->ndarray);
  if (is_array < 0) return err(PyError::fetch());
  if (is_array == 0) return 0u;
  TOLMARK_ASSIGN_OR_RETURN(PyRef dtype, checked(PyObject_GetAttrString(array, "dtype")));
  const unsigned bits[3] = {32, 16, 8};
  for (int k = 0; k < 3; ++k) {
    const int eq = PyObject_RichCompareBool(dtype.get(), np->dtypes[k], Py_EQ);
    if (eq < 0) return err(PyError::fetch());
    if (eq == 1) return bits[k];
  }
  return 0u;
}

struct CheckedView {
  unsigned bits = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
};

PyResult<CheckedView> check_view(PyObject* array, BufferView& view, std::string_view side, std::int64_t image_id) {
  TOLMARK_ASSIGN_OR_RETURN(const unsigned bits, matching_bits(array));
  if (bits == 0) return err(not_label_map(side, image_id));
  TOLMARK_RETURN_IF_ERROR(view.open(array));
  const Py_buffer& v = view.get();
  if (v.ndim != 2 || v.shape == nullptr || v.itemsize != static_cast<Py_ssize_t>(bits / 8))
    return err(not_label_map(side, image_id));
  const std::uint64_t d0 = static_cast<std::uint64_t>(v.shape[0]);
  const std::uint64_t d1 = static_cast<std::uint64_t>(v.shape[1]);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (d0 > kMax || d1 > kMax)
    return err(value_error(map_label(side, image_id) + " shape (" + std::to_string(d0) + ", " + std::to_string(d1) +
                           ") exceeds u32 bounds"));
  return CheckedView{bits, static_cast<std::uint32_t>(d0), static_cast<std::uint32_t>(d1)};
}

template <class S>
S load_pixel(const char* p) {
  S v;
  std::memcpy(&v, p, sizeof(S));
  return v;
}

template <class T>
std::vector<T> copy_pixels(const Py_buffer& v, std::uint32_t height, std::uint32_t width) {
  const std::size_t n = std::size_t{height} * width;
  std::vector<T> out;
  if (n == 0) return out;
  // Filled from the source rather than zeroed first: a zeroed buffer was a
  // second pass over fresh pages.
  out.reserve(n);
  if (PyBuffer_IsContiguous(&v, 'C')) {
    const T* src = static_cast<const T*>(v.buf);
    out.insert(out.end(), src, src + n);
    return out;
  }
  // Any other layout (Fortran order, steps, negative strides, broadcasts):
  // element by element in row-major order of the logical shape.
  const auto* base = static_cast<const char*>(v.buf);
  const Py_ssize_t s0 = v.strides[0];
  const Py_ssize_t s1 = v.strides[1];
  for (std::uint32_t r = 0; r < height; ++r) {
    const char* row = base + static_cast<Py_ssize_t>(r) * s0;
    for (std::uint32_t c = 0; c < width; ++c) {
      T x;
      std::memcpy(&x, row + static_cast<Py_ssize_t>(c) * s1, sizeof(T));
      out.push_back(x);
    }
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
  while (PyDict_Next(dict, &pos, &key, &value)) {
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
  auto v = FromPy<std::uint32_t>::convert(obj);
  if (!v.ok()) return err(value_error(std::string("label_remap ") + what + " must be uint32: " +
                                      python_error_text(v.error())));
  return *v;
}

// os.fspath of a path value, which must give a str; the TypeError of
// anything else, to be worded by the caller.
PyResult<PyRef> fs_path_str(PyObject* value) {
  PyObject* p = PyOS_FSPath(value);
  if (p == nullptr) return err(PyError::fetch());
  PyRef path = PyRef::steal(p);
  if (!PyUnicode_Check(path.get()))
    return err(type_error("expected str or os.PathLike object, not " + type_name_for_message(path.get())));
  return path;
}

}  // namespace

PyResult<LabelMapRef> check_semantic_label_map(PyObject* array, std::string_view side, std::int64_t image_id) {
  BufferView view;
  TOLMARK_ASSIGN_OR_RETURN(const CheckedView c, check_view(array, view, side, image_id));
  return LabelMapRef{PyRef::borrow(array), c.height, c.width, c.bits};
}

PyResult<IngestedLabelMap> ingest_semantic_label_map(PyObject* array, std::string_view side, std::int64_t image_id) {
  BufferView view;
  TOLMARK_ASSIGN_OR_RETURN(const CheckedView c, check_view(array, view, side, image_id));
  IngestedLabelMap out;
  out.height = c.height;
  out.width = c.width;
  switch (c.bits) {
    case 8: out.pixels.pixels = copy_pixels<std::uint8_t>(view.get(), c.height, c.width); break;
    case 16: out.pixels.pixels = copy_pixels<std::uint16_t>(view.get(), c.height, c.width); break;
    default: out.pixels.pixels = copy_pixels<std::uint32_t>(view.get(), c.height, c.width); break;
  }
  return out;
}

PyResult<LabelMapRefs> scan_semantic_label_maps(PyObject* dict, std::string_view side) {
  LabelMapRefs out;
  out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(PyDict_Size(dict), 0)));
  TOLMARK_RETURN_IF_ERROR(for_each_item(dict, [&](PyObject* key, PyObject* value) -> PyStatus {
    auto id = key_to_i64(key);
    if (!id.ok())
      return err(value_error(std::string(side) + " label_maps dict key must be an integer image id: " +
                             python_error_text(id.error())));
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
  const Py_buffer& v = view->get();
  m.base_ = static_cast<const char*>(v.buf);
  m.s0_ = v.strides != nullptr ? v.strides[0] : 0;
  m.s1_ = v.strides != nullptr ? v.strides[1] : 0;
  m.bits_ = c.bits;
  m.height_ = c.height;
  m.width_ = c.width;
  // A misaligned buffer (a view at an odd offset) is read pixel by pixel as
  // a strided one is: the contiguous copies load whole elements.
  const bool aligned = reinterpret_cast<std::uintptr_t>(v.buf) % (c.bits / 8) == 0;
  m.contiguous_ = PyBuffer_IsContiguous(&v, 'C') != 0 && aligned;
  m.view_ = std::move(view);
  return m;
}

OpenLabelMap::OpenLabelMap(OpenLabelMap&&) noexcept = default;
OpenLabelMap& OpenLabelMap::operator=(OpenLabelMap&&) noexcept = default;
OpenLabelMap::~OpenLabelMap() = default;

template <class D, class R>
void OpenLabelMap::copy_as(std::uint64_t lo, std::uint64_t hi, D* out, const R* remap) const {
  if (hi <= lo) return;
  auto typed = [&](auto zero) {
    using S = decltype(zero);
    // A stretch of `k` pixels `step` bytes apart from `src`.
    auto run = [&](const char* src, Py_ssize_t step, std::size_t k, D* dst) {
      if (step == static_cast<Py_ssize_t>(sizeof(S))) {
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
  switch (bits_) {
    case 8: typed(std::uint8_t{}); break;
    case 16: typed(std::uint16_t{}); break;
    default: typed(std::uint32_t{}); break;
  }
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
    auto id = key_to_i64(key);
    if (!id.ok())
      return err(value_error(std::string(side) + ": image_id keys must be int: " + python_error_text(id.error())));
    auto text = fs_path_str(value);
    if (!text.ok())
      return err(value_error(std::string(side) + ": values must be str or os.PathLike: " +
                             python_error_text(text.error())));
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
