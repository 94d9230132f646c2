#include "ffi/src/dlpack/dlpack.hpp"

#include <limits>

#include "core/src/base/text.hpp"
#include "ffi/src/array_ingest/cast.hpp"

namespace tolmark::ffi {
namespace {

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::string dtype_name(const DlDtype& d) {
  std::string s = DlDtype::fmt(d.code, d.bits);
  if (d.lanes != 1) s += " (lanes=" + std::to_string(d.lanes) + ")";
  return s;
}

// A dangling, aligned, non-null pointer for tensors without elements.
const unsigned char* dangling() {
  alignas(16) static const unsigned char kAnchor[16] = {};
  return kAnchor;
}

PyResult<PyRef> call_method0(PyObject* obj, const char* name) {
  PyRef fn = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!fn) return err(PyError::fetch());
  PyRef r = PyRef::steal(PyObject_CallNoArgs(fn.get()));
  if (!r) return err(PyError::fetch());
  return r;
}

PyResult<std::size_t> element_count(const DlpackTensor& t, std::string_view field) {
  std::size_t n = 1;
  for (std::int64_t e : t.shape) {
    if (e < 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(e), &n))
      return err(value_error(cat(field, ": shape product overflows usize")));
  }
  return n;
}

// The byte-element and u32 readers' layout and count steps.
template <class T>
PyResult<TensorSlice<T>> copy_tensor_data(DlpackTensor&& t, std::string_view field) {
  if (!dlpack_is_contiguous(t, false))
    return err(type_error(cat(field,
                              ": array is not C-contiguous (fix: np.ascontiguousarray(arr), or "
                              "arr.contiguous() for a torch tensor)")));
  auto count = element_count(t, field);
  TOLMARK_RETURN_IF_ERROR(count);
  if (sizeof(T) != 1 && static_cast<std::size_t>(t.dtype.bits / 8) != sizeof(T))
    return err(value_error(cat(field, ": internal dtype size mismatch (" + std::to_string(sizeof(T)) +
                                          " vs " + std::to_string(t.dtype.bits / 8) + ")")));
  TensorSlice<T> s;
  s.count = *count;
  s.data = s.count == 0 ? dangling() : t.data;
  s.capsule = std::move(t.capsule);
  return s;
}

}  // namespace

std::string DlDtype::fmt(std::uint8_t code, std::uint8_t bits) {
  switch (code) {
    case dl::kInt: return "int" + std::to_string(bits);
    case dl::kUInt: return "uint" + std::to_string(bits);
    case dl::kFloat: return "float" + std::to_string(bits);
    case dl::kBool: return "bool";
    default:
      return "dtype(code=" + std::to_string(code) + ", bits=" + std::to_string(bits) + ")";
  }
}

PyError gpu_tensor_error(std::string_view field, std::int32_t device_type) {
  return type_error(
      "tolmark-0030 does not accept GPU-resident detections; move to CPU with .cpu() or "
      ".to('cpu') (field " +
      std::string(field) + ", device_type=" + std::to_string(device_type) + ")");
}

PyResult<DlpackTensor> import_dlpack_capsule(PyObject* obj, std::string_view field) {
  auto dev = call_method0(obj, "__dlpack_device__");
  if (!dev.ok())
    return err(type_error(cat(field, ": object does not support DLPack (no __dlpack_device__ method): " +
                                         python_error_text(dev.error()))));
  PyObject* tup = dev->get();
  if (!PyTuple_Check(tup))
    return err(type_error(
        cat(field, ": __dlpack_device__ did not return a tuple: " + not_instance_message(tup, "tuple"))));
  PyObject* item0 = PyTuple_GetItem(tup, 0);
  if (item0 == nullptr) return err(PyError::fetch());
  long long device_type = PyLong_AsLongLong(item0);
  if (device_type == -1 && PyErr_Occurred()) return err(PyError::fetch());
  if (device_type < std::numeric_limits<std::int32_t>::min() ||
      device_type > std::numeric_limits<std::int32_t>::max())
    return err(PyError::deferred(overflow_error_class,
                                 "out of range integral type conversion attempted"));
  if (device_type != dl::kCpu && device_type != dl::kCudaHost)
    return err(gpu_tensor_error(field, static_cast<std::int32_t>(device_type)));

  auto cap = call_method0(obj, "__dlpack__");
  if (!cap.ok())
    return err(type_error(cat(field, ": object does not support DLPack (no __dlpack__ method): " +
                                         python_error_text(cap.error()))));
  PyObject* capsule = cap->get();
  if (Py_TYPE(capsule) != &PyCapsule_Type)
    return err(type_error(
        cat(field, ": __dlpack__ did not return a PyCapsule: " + not_instance_message(capsule, "PyCapsule"))));
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr) {
    if (PyErr_Occurred()) return err(PyError::fetch());
    return err(type_error(cat(field, ": DLPack capsule has no name (corrupt producer?)")));
  }
  const std::string_view name_sv(name);
  const dl::Tensor* tensor = nullptr;
  if (name_sv == "dltensor") {
    auto* mt = static_cast<dl::ManagedTensor*>(PyCapsule_GetPointer(capsule, name));
    if (mt == nullptr) return err(PyError::fetch());
    tensor = &mt->dl_tensor;
  } else if (name_sv == "dltensor_versioned") {
    auto* mt = static_cast<dl::ManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, name));
    if (mt == nullptr) return err(PyError::fetch());
    tensor = &mt->dl_tensor;
  } else if (name_sv == "used_dltensor") {
    return err(type_error(cat(field, ": DLPack capsule has already been consumed")));
  } else {
    return err(type_error(cat(field, ": unexpected DLPack capsule name " + debug_quoted(name_sv))));
  }

  if (tensor->device.device_type != dl::kCpu && tensor->device.device_type != dl::kCudaHost)
    return err(gpu_tensor_error(field, tensor->device.device_type));
  const auto ndim_u = static_cast<std::uint32_t>(tensor->ndim);
  if (ndim_u > 8)
    return err(value_error(cat(field, ": implausible ndim " + std::to_string(tensor->ndim))));
  DlpackTensor out;
  out.dtype = DlDtype{tensor->dtype.code, tensor->dtype.bits, tensor->dtype.lanes};
  if (ndim_u > 0 && tensor->shape == nullptr)
    return err(value_error(cat(field, ": shape pointer is null for ndim " + std::to_string(ndim_u))));
  out.shape.assign(tensor->shape, tensor->shape + ndim_u);
  for (std::size_t i = 0; i < out.shape.size(); ++i) {
    if (out.shape[i] < 0)
      return err(value_error(cat(field, ": shape[" + std::to_string(i) + "] is negative (" +
                                            std::to_string(out.shape[i]) + ")")));
  }
  if (tensor->strides != nullptr) out.strides.emplace(tensor->strides, tensor->strides + ndim_u);
  const auto base = reinterpret_cast<std::uintptr_t>(tensor->data);
  std::uint64_t addr = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(base), tensor->byte_offset, &addr))
    return err(value_error(cat(field, ": byte_offset overflow")));
  bool empty = false;
  for (std::int64_t e : out.shape) empty = empty || e == 0;
  if (tensor->data == nullptr) {
    if (!empty) return err(value_error(cat(field, ": data pointer is null")));
    out.data = dangling();
  } else {
    out.data = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(addr));
  }
  out.capsule = std::move(cap).value();
  return out;
}

bool dlpack_is_contiguous(const DlpackTensor& t, bool fortran) {
  for (std::int64_t e : t.shape)
    if (e == 0) return true;
  if (!t.strides) {
    if (!fortran) return true;
    int not_one = 0;
    for (std::int64_t e : t.shape) not_one += e != 1;
    return not_one <= 1;
  }
  const std::size_t n = t.shape.size();
  if (n == 0) return true;
  std::int64_t expected = 1;
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t axis = fortran ? step : n - 1 - step;
    const std::int64_t extent = t.shape[axis];
    if (extent == 1) continue;
    if ((*t.strides)[axis] != expected) return false;
    if (__builtin_mul_overflow(expected, extent, &expected)) return false;
  }
  return true;
}

PyStatus check_ndim(const DlpackTensor& t, std::string_view field, std::size_t expected) {
  if (t.shape.size() == expected) return Unit{};
  return err(value_error(cat(field, ": expected " + std::to_string(expected) + "-D array, got " +
                                        std::to_string(t.shape.size()) + "-D (shape " +
                                        shape_text(t.shape) + ")")));
}

PyStatus dtype_mismatch_error(const DlpackTensor& t, std::string_view field, std::uint8_t code,
                              std::uint8_t bits) {
  if (t.dtype.code == code && t.dtype.bits == bits && t.dtype.lanes == 1) return Unit{};
  const std::string want = DlDtype::fmt(code, bits);
  return err(type_error(cat(field, ": expected " + want + ", got " + dtype_name(t.dtype) +
                                       " (fix: pass cast_inputs=True at construction or call "
                                       ".astype(np." +
                                       want + "))")));
}

namespace {

template <class T>
PyResult<TensorSlice<T>> read_typed(PyObject* obj, std::string_view field, std::uint8_t code,
                                    std::uint8_t bits, std::size_t ndim) {
  auto t = import_dlpack_capsule(obj, field);
  TOLMARK_RETURN_IF_ERROR(t);
  TOLMARK_RETURN_IF_ERROR(dtype_mismatch_error(*t, field, code, bits));
  TOLMARK_RETURN_IF_ERROR(check_ndim(*t, field, ndim));
  return copy_tensor_data<T>(std::move(t).value(), field);
}

}  // namespace

PyResult<TensorSlice<double>> read_f64_vector(PyObject* obj, std::string_view field) {
  return read_typed<double>(obj, field, dl::kFloat, 64, 1);
}

PyResult<TensorSlice<std::int64_t>> read_i64_vector(PyObject* obj, std::string_view field) {
  return read_typed<std::int64_t>(obj, field, dl::kInt, 64, 1);
}

PyResult<TensorSlice<std::uint32_t>> read_u32_vector(PyObject* obj, std::string_view field) {
  return read_typed<std::uint32_t>(obj, field, dl::kUInt, 32, 1);
}

PyResult<TensorSlice<double>> read_f64_matrix(PyObject* obj, std::string_view field,
                                              std::size_t columns) {
  auto t = import_dlpack_capsule(obj, field);
  TOLMARK_RETURN_IF_ERROR(t);
  TOLMARK_RETURN_IF_ERROR(dtype_mismatch_error(*t, field, dl::kFloat, 64));
  TOLMARK_RETURN_IF_ERROR(check_ndim(*t, field, 2));
  if (t->shape[1] != static_cast<std::int64_t>(columns))
    return err(value_error(cat(field, ": expected shape (N, " + std::to_string(columns) + "), got (" +
                                          std::to_string(t->shape[0]) + ", " +
                                          std::to_string(t->shape[1]) + ")")));
  return copy_tensor_data<double>(std::move(t).value(), field);
}

PyResult<KeypointsSlice> read_keypoints_tensor(PyObject* obj, std::string_view field) {
  auto t = import_dlpack_capsule(obj, field);
  TOLMARK_RETURN_IF_ERROR(t);
  TOLMARK_RETURN_IF_ERROR(dtype_mismatch_error(*t, field, dl::kFloat, 64));
  TOLMARK_RETURN_IF_ERROR(check_ndim(*t, field, 3));
  if (t->shape[2] != 3)
    return err(value_error(cat(field, ": expected shape (N, K, 3), got (" + std::to_string(t->shape[0]) +
                                          ", " + std::to_string(t->shape[1]) + ", " +
                                          std::to_string(t->shape[2]) + ")")));
  const auto k = static_cast<std::size_t>(t->shape[1]);
  auto s = copy_tensor_data<double>(std::move(t).value(), field);
  TOLMARK_RETURN_IF_ERROR(s);
  return KeypointsSlice{std::move(s).value(), k};
}

PyResult<FlagVector> read_flag_vector(PyObject* obj, std::string_view field) {
  auto t = import_dlpack_capsule(obj, field);
  TOLMARK_RETURN_IF_ERROR(t);
  TOLMARK_RETURN_IF_ERROR(check_ndim(*t, field, 1));
  const DlDtype d = t->dtype;
  FlagVector out;
  if (d.lanes == 1 && d.bits == 8 && (d.code == dl::kBool || d.code == dl::kUInt)) {
    auto s = copy_tensor_data<std::uint8_t>(std::move(t).value(), field);
    TOLMARK_RETURN_IF_ERROR(s);
    out.kind = FlagVector::Kind::Bytes;
    out.bytes = std::move(s).value();
    return out;
  }
  if (d.lanes == 1 && d.bits == 64 && d.code == dl::kInt) {
    auto s = copy_tensor_data<std::int64_t>(std::move(t).value(), field);
    TOLMARK_RETURN_IF_ERROR(s);
    out.kind = FlagVector::Kind::Int64;
    out.int64 = std::move(s).value();
    return out;
  }
  return err(type_error(cat(field, ": expected a 1-D bool, uint8 or int64 array, got " + dtype_name(d) +
                                       "; int64 is the spelling that can also carry \"absent\" (a "
                                       "negative entry)")));
}

PyResult<BitmaskView> read_bitmask(PyObject* obj, std::string_view field) {
  auto t = import_dlpack_capsule(obj, field);
  TOLMARK_RETURN_IF_ERROR(t);
  const DlDtype d = t->dtype;
  if (!(d.lanes == 1 && d.bits == 8 && (d.code == dl::kBool || d.code == dl::kUInt)))
    return err(type_error(cat(field, ": expected 2-D bool or uint8 array, got " + dtype_name(d))));
  TOLMARK_RETURN_IF_ERROR(check_ndim(*t, field, 2));
  bool fortran = false;
  if (!dlpack_is_contiguous(*t, false)) {
    if (!dlpack_is_contiguous(*t, true))
      return err(type_error(cat(field,
                                ": array is not contiguous (fix: np.ascontiguousarray(arr) / "
                                "np.asfortranarray(arr), or arr.contiguous() for a torch tensor)")));
    fortran = true;
  }
  constexpr std::int64_t kMaxU32 = 4294967295LL;
  if (t->shape[0] > kMaxU32)
    return err(value_error(cat(field, ": height " + std::to_string(t->shape[0]) + " does not fit in u32")));
  if (t->shape[1] > kMaxU32)
    return err(value_error(cat(field, ": width " + std::to_string(t->shape[1]) + " does not fit in u32")));
  auto count = element_count(*t, field);
  TOLMARK_RETURN_IF_ERROR(count);
  BitmaskView v;
  v.height = static_cast<std::uint32_t>(t->shape[0]);
  v.width = static_cast<std::uint32_t>(t->shape[1]);
  v.fortran_order = fortran;
  v.pixels.count = *count;
  v.pixels.data = *count == 0 ? dangling() : t->data;
  v.pixels.capsule = std::move(t->capsule);
  return v;
}

}  // namespace tolmark::ffi
