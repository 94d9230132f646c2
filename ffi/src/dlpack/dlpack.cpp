/*
 * Turns a Python object that speaks DLPack into a typed run of elements over its producer's
 * memory. Each reader takes the same path: import_dlpack_capsule asks for the device, then fetches
 * and opens the capsule and parses the tensor record; the reader checks dtype and layout, and
 * slice_of moves the capsule reference into the result. The move comes last because the checks
 * still read the DlpackTensor. Layout failures arrive as DlIssue and become Python errors through
 * py_issue, while failures of the producer's own methods go through protocol_error, so that the
 * message names the field.
 */
#include "ffi/src/dlpack/dlpack.hpp"

#include <limits>

#include "ffi/src/lib/capsule.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/handled_errors.hpp"

namespace tolmark::ffi {
namespace {

// A kind other than Type falls through to ValueError, and so would a kind added later.
PyError py_issue(DlIssue issue) {
  return issue.kind == DlIssue::Kind::Type ? type_error(issue.text())
                                           : value_error(issue.text());
}

// Carries a core Result over to a PyResult, so that a reader can pass a layout failure straight up
// with the propagation macros.
template <class T>
PyResult<T> lift(Result<T, DlIssue> r) {
  TOLMARK_RETURN_IF_ERROR(r, py_issue);
  return std::move(r).value();
}

// Subclasses of cls match too; an error that holds no exception object matches nothing.
bool is_a(const PyError& e, PyObject* cls) {
  return e.exception() != nullptr && PyErr_GivenExceptionMatches(e.exception(), cls) != 0;
}

// A protocol method's failure as the TypeError "{field}{what}{error}";
// an interrupt or an exit request (no Exception) passes through as it is.
PyError protocol_error(std::string_view field, const std::string& what, PyError e) {
  return replaced(std::move(e), [&](const std::string& why) {
    return type_error(field_text(field, what + why));
  });
}

// The protocol method `name` of `obj`; a missing one says so.
PyResult<PyRef> protocol_method(PyObject* obj, const char* name, std::string_view field) {
  PyRef fn = PyRef::steal(PyObject_GetAttrString(obj, name));
  // Every failure of the lookup lands here, including an exception thrown by a property, which is
  // why the original error text is appended.
  if (!fn)
    return err(protocol_error(
        field, std::string(": object does not support DLPack (no ") + name + " method): ", PyError::fetch()));
  return fn;
}

// `__dlpack__` of `obj`. A producer that cannot signal a read-only array
// in the unversioned capsule of the plain call refuses it there with a
// BufferError (NumPy does for np.frombuffer, memory maps, broadcast views
// and arrays set unwriteable); the versioned capsule of
// `__dlpack__(max_version=(1, 0))` carries that flag, and this module only
// reads.
PyResult<PyRef> dlpack_capsule_of(PyObject* obj, std::string_view field) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef fn, protocol_method(obj, "__dlpack__", field));
  PyRef r = PyRef::steal(PyObject_CallNoArgs(fn.get()));
  if (r) return r;
  // Taken out of the interpreter before the retry, since Python code must not be called with an
  // exception pending; it is also quoted if the retry fails.
  PyError plain = PyError::fetch();
  // Only a BufferError earns the second call; another exception would not be cured by asking for a
  // versioned capsule.
  if (!is_a(plain, PyExc_BufferError)) return err(protocol_error(field, ": __dlpack__() failed: ", std::move(plain)));
  // PyObject_Call wants a real tuple even when there are no positional arguments.
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:(ii)}", "max_version", 1, 0));
  if (!args || !kwargs) return err(PyError::fetch());
  r = PyRef::steal(PyObject_Call(fn.get(), args.get(), kwargs.get()));
  if (r) return r;
  PyError versioned = PyError::fetch();
  // An interrupt during the retry leaves unchanged instead of being folded into the message about
  // two refusals.
  if (!is_exception(versioned)) return err(std::move(versioned));
  TOLMARK_ASSIGN_OR_RETURN(const std::string first, exception_text(plain));
  return err(protocol_error(
      field, ": __dlpack__() refused the array (" + first + "), and so did __dlpack__(max_version=(1, 0)): ",
      std::move(versioned)));
}

// Checks nothing itself: the caller must have matched the dtype to T and obtained count, in
// elements of T, from a layout check. An empty tensor may carry a null data pointer, so a
// placeholder that is never read replaces it.
template <class T>
TensorSlice<T> slice_of(DlpackTensor&& t, std::size_t count) {
  TensorSlice<T> s;
  s.count = count;
  s.data = count == 0 ? dl_dangling() : t.data;
  s.capsule = std::move(t.capsule);
  return s;
}

}  // namespace

PyError gpu_tensor_error(std::string_view field, std::int32_t device_type) {
  return type_error(dl_gpu_message(field, device_type));
}

// The device is settled before __dlpack__ is called, so a tensor on a GPU is refused without being
// exported.
PyResult<DlpackTensor> import_dlpack_capsule(PyObject* obj, std::string_view field) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef device_fn, protocol_method(obj, "__dlpack_device__", field));
  PyRef dev = PyRef::steal(PyObject_CallNoArgs(device_fn.get()));
  if (!dev) return err(protocol_error(field, ": __dlpack_device__() failed: ", PyError::fetch()));
  PyObject* tup = dev.get();
  if (!PyTuple_Check(tup))
    return err(type_error(
        field_text(field, ": __dlpack_device__ did not return a tuple: " + not_instance_message(tup, "tuple"))));
  // Borrowed from the tuple, which dev keeps alive. An empty tuple fails here with an IndexError;
  // items after the first are not looked at.
  PyObject* item0 = PyTuple_GetItem(tup, 0);
  if (item0 == nullptr) return err(PyError::fetch());
  long long device_type = PyLong_AsLongLong(item0);
  // -1 is both a possible value and the failure signal, so only a pending exception tells them
  // apart.
  if (device_type == -1 && PyErr_Occurred()) return err(PyError::fetch());
  // Must precede the narrowing cast below, which would otherwise report a different device number
  // than the producer gave.
  if (device_type < std::numeric_limits<std::int32_t>::min() ||
      device_type > std::numeric_limits<std::int32_t>::max())
    return err(PyError::deferred(overflow_error_class,
                                 "out of range integral type conversion attempted"));
  // CUDA host memory is pinned but lives in ordinary RAM, so the CPU can read it like a plain CPU
  // tensor.
  if (device_type != dl::kCpu && device_type != dl::kCudaHost)
    return err(gpu_tensor_error(field, static_cast<std::int32_t>(device_type)));

  // Holds the reference while the opened pointer and the tensor record are in use; both point into
  // memory the capsule owns.
  auto cap = dlpack_capsule_of(obj, field);
  TOLMARK_RETURN_IF_ERROR(cap);
  PyObject* capsule = cap->get();
  if (Py_TYPE(capsule) != &PyCapsule_Type)
    return err(type_error(
        field_text(field, ": __dlpack__ did not return a PyCapsule: " + not_instance_message(capsule, "PyCapsule"))));
  // The name that matched decides the struct: index 0 is the unversioned record, any other the
  // versioned one.
  TOLMARK_ASSIGN_OR_RETURN(const OpenedCapsule opened, open_capsule(capsule, kDlpackCapsule, field_text(field, ": ")));
  // A versioned tensor's record follows its version, manager context,
  // deleter and flags.
  const dl::Tensor* tensor = opened.name_index == 0
                                 ? &static_cast<dl::ManagedTensor*>(opened.pointer)->dl_tensor
                                 : &static_cast<dl::ManagedTensorVersioned*>(opened.pointer)->dl_tensor;

  auto layout = read_dl_tensor(*tensor, field);
  TOLMARK_RETURN_IF_ERROR(layout, py_issue);
  DlpackTensor out;
  static_cast<DlLayout&>(out) = std::move(layout).value();
  // Handed over only after the layout has been read. From here the result's data pointer is valid
  // as long as this reference lives.
  out.capsule = std::move(cap).value();
  return out;
}

PyStatus check_ndim(const DlpackTensor& t, std::string_view field, std::size_t expected) {
  return lift(dl_check_ndim(t, field, expected));
}

namespace {

// How to make `obj` an array of `want`, in its producer's spelling.
PyResult<std::string> dtype_fix(PyObject* obj, const std::string& want, bool castable) {
  TOLMARK_ASSIGN_OR_RETURN(const std::string module, type_module(obj));
  std::string convert;
  if (module == "torch" || module.starts_with("torch.")) {
    convert = want == "float64" ? "call .double() (or .to(torch.float64))"
              : want == "int64" ? "call .long() (or .to(torch.int64))"
                                : "call .to(torch." + want + ")";
  } else if (module == "numpy") {
    convert = "call .astype(np." + want + ")";
  } else {
    convert = "convert it to a " + want + " array";
  }
  return " (fix: " + std::string(castable ? "pass cast_inputs=True or " : "") + convert + ")";
}

}  // namespace

PyStatus dtype_mismatch_error(PyObject* obj, const DlpackTensor& t, std::string_view field, std::uint8_t code,
                              std::uint8_t bits, bool castable) {
  // A matching dtype returns success, so readers call this unconditionally; the hint, which
  // inspects the object's type, is built only on a mismatch.
  auto checked = dl_check_dtype(t, field, code, bits);
  if (checked.ok()) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(const std::string fix, dtype_fix(obj, DlDtype::fmt(code, bits), castable));
  return err(type_error(std::move(checked).error().text() + fix));
}

namespace {

// The caller must keep T, code and bits in agreement, because the slice is read as T on the
// strength of this dtype check. Dtype is tested before rank, so an array wrong in both reports its
// dtype.
template <class T>
PyResult<TensorSlice<T>> read_typed(PyObject* obj, std::string_view field, std::uint8_t code,
                                    std::uint8_t bits, std::size_t ndim, bool castable) {
  TOLMARK_ASSIGN_OR_RETURN(DlpackTensor t, import_dlpack_capsule(obj, field));
  TOLMARK_RETURN_IF_ERROR(dtype_mismatch_error(obj, t, field, code, bits, castable));
  TOLMARK_RETURN_IF_ERROR(check_ndim(t, field, ndim));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t count, lift(dl_contiguous_count(t, field, sizeof(T))));
  return slice_of<T>(std::move(t), count);
}

}  // namespace

PyResult<TensorSlice<double>> read_f64_vector(PyObject* obj, std::string_view field) {
  return read_typed<double>(obj, field, dl::kFloat, 64, 1, true);
}

PyResult<TensorSlice<std::int64_t>> read_i64_vector(PyObject* obj, std::string_view field) {
  return read_typed<std::int64_t>(obj, field, dl::kInt, 64, 1, true);
}

PyResult<TensorSlice<std::uint32_t>> read_u32_vector(PyObject* obj, std::string_view field) {
  // Not castable, so the error does not offer cast_inputs=True.
  return read_typed<std::uint32_t>(obj, field, dl::kUInt, 32, 1, false);
}

// The result is a flat slice that does not record the column count; the caller has to remember it.
PyResult<TensorSlice<double>> read_f64_matrix(PyObject* obj, std::string_view field,
                                              std::size_t columns) {
  TOLMARK_ASSIGN_OR_RETURN(DlpackTensor t, import_dlpack_capsule(obj, field));
  TOLMARK_RETURN_IF_ERROR(dtype_mismatch_error(obj, t, field, dl::kFloat, 64, true));
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t count, lift(dl_f64_matrix_count(t, field, columns)));
  return slice_of<double>(std::move(t), count);
}

PyResult<KeypointsSlice> read_keypoints_tensor(PyObject* obj, std::string_view field) {
  TOLMARK_ASSIGN_OR_RETURN(DlpackTensor t, import_dlpack_capsule(obj, field));
  TOLMARK_RETURN_IF_ERROR(dtype_mismatch_error(obj, t, field, dl::kFloat, 64, true));
  TOLMARK_ASSIGN_OR_RETURN(const DlKeypoints k, lift(dl_keypoints_layout(t, field)));
  // k travels beside the values because the flat slice has lost the shape.
  return KeypointsSlice{slice_of<double>(std::move(t), k.count), k.k};
}

// Two element types are acceptable, so dl_flag_layout picks instead of a single dtype check. Only
// the slice named by kind is filled; the other stays empty with a null pointer.
PyResult<FlagVector> read_flag_vector(PyObject* obj, std::string_view field) {
  TOLMARK_ASSIGN_OR_RETURN(DlpackTensor t, import_dlpack_capsule(obj, field));
  TOLMARK_ASSIGN_OR_RETURN(const DlFlags f, lift(dl_flag_layout(t, field)));
  FlagVector out;
  if (f.int64) {
    out.kind = FlagVector::Kind::Int64;
    out.int64 = slice_of<std::int64_t>(std::move(t), f.count);
  } else {
    out.kind = FlagVector::Kind::Bytes;
    out.bytes = slice_of<std::uint8_t>(std::move(t), f.count);
  }
  return out;
}

PyResult<BitmaskView> read_bitmask(PyObject* obj, std::string_view field) {
  TOLMARK_ASSIGN_OR_RETURN(DlpackTensor t, import_dlpack_capsule(obj, field));
  TOLMARK_ASSIGN_OR_RETURN(const DlBitmask m, lift(dl_bitmask_layout(t, field)));
  BitmaskView v;
  v.height = m.height;
  v.width = m.width;
  // Pixels stay in the producer's order, so whoever reads them must honour this flag.
  v.fortran_order = m.fortran_order;
  v.pixels = slice_of<std::uint8_t>(std::move(t), m.count);
  return v;
}

}  // namespace tolmark::ffi
