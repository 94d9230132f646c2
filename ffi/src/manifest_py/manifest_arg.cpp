#include "ffi/src/manifest_py/manifest_arg.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/manifest_py/arrow_manifest.hpp"

namespace tolmark::ffi {

namespace {

using Bytes = std::vector<std::uint8_t>;
using manifest_py::OwnedArray;
using manifest_py::OwnedSchema;

PyError import_failed(const std::string& detail) { return value_error("arrow ffi import failed: " + detail); }

PyResult<Bytes> from_dict(PyObject* dict) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef json, checked(PyImport_ImportModule("json")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef dumps, checked(PyObject_GetAttrString(json.get(), "dumps")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef text, checked(PyObject_CallFunctionObjArgs(dumps.get(), dict, nullptr)));
  if (!PyUnicode_Check(text.get())) return err(type_error(not_instance_message(text.get(), "str")));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) return err(PyError::fetch());
  return Bytes(s, s + n);
}

// The file name's extension (lower-cased), or none.
std::optional<std::string> extension_of(const std::string& path) {
  std::filesystem::path p(path);
  std::string name;
  for (const auto& part : p) {
    const std::string c = part.string();
    if (c.empty() || c == "." || c == "/") continue;
    name = c;
  }
  // A path ending in "..", or only a root or ".", has no file name.
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

PyResult<Bytes> from_path(const std::string& path) {
  const auto ext = extension_of(path);
  if (!ext) return err(value_error("manifest file path is missing an extension; expected .json"));
  if (*ext == "csv")
    return err(value_error(
        "manifest CSV ingest is a follow-up; convert to the canonical JSON shape "
        "(`{{\"manifest_version\": \"1\", \"key_kind\": ..., \"rows\": [...]}}`) for now"));
  if (*ext != "json") return err(value_error("unknown manifest file extension ." + *ext + "; expected .json"));
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec) return err(value_error("manifest file read failed: " + ec.message()));
  // A directory, FIFO or device would block or read without end.
  if (!std::filesystem::is_regular_file(st)) return err(value_error("manifest file read failed: not a regular file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(value_error("manifest file read failed: " + std::error_code(errno, std::generic_category()).message()));
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(value_error("manifest file read failed: read error"));
  return out;
}

// The pointer of a capsule under its own name (any name is accepted).
PyResult<void*> capsule_pointer(PyObject* capsule) {
  if (!PyCapsule_CheckExact(capsule)) return err(type_error(not_instance_message(capsule, "PyCapsule")));
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr && PyErr_Occurred() != nullptr) PyErr_Clear();
  void* p = PyCapsule_GetPointer(capsule, name);
  if (p == nullptr) {
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    return err(value_error("arrow PyCapsule pointer is null; producer is malformed"));
  }
  return p;
}

// Takes a structure over: the capsule keeps its destructor, which frees its
// own block and, finding `release` null, releases nothing.
template <class S>
void take_over(S* from, S* to) {
  *to = *from;
  from->release = nullptr;
}

PyResult<Bytes> transcribe(const ArrowSchema& schema, const std::vector<const ArrowArray*>& batches,
                           const std::string& key_kind) {
  auto r = manifest_py::manifest_from_arrow(schema, batches, key_kind);
  if (!r.ok()) return err(value_error(std::move(r).error()));
  return std::move(r).value();
}

class OwnedStream {
 public:
  OwnedStream() { s_.release = nullptr; }
  ~OwnedStream() {
    if (s_.release != nullptr) s_.release(&s_);
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  ArrowArrayStream* get() { return &s_; }
  std::string last_error(int code) {
    const char* e = s_.get_last_error != nullptr ? s_.get_last_error(&s_) : nullptr;
    if (e != nullptr) return e;
    return std::error_code(code, std::generic_category()).message();
  }

 private:
  ArrowArrayStream s_{};
};

PyResult<Bytes> from_stream(PyObject* method, const std::string& key_kind) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef capsule, checked(PyObject_CallNoArgs(method)));
  TOLMARK_ASSIGN_OR_RETURN(void* stream_pointer, capsule_pointer(capsule.get()));
  auto* producer = static_cast<ArrowArrayStream*>(stream_pointer);
  OwnedStream stream;
  take_over(producer, stream.get());
  ArrowArrayStream* s = stream.get();
  if (s->release == nullptr) return err(value_error("arrow stream import failed: stream is released"));
  if (s->get_schema == nullptr || s->get_next == nullptr)
    return err(value_error("arrow stream import failed: stream callbacks are null"));
  OwnedSchema schema;
  if (int rc = s->get_schema(s, schema.get()); rc != 0)
    return err(value_error("arrow stream import failed: " + stream.last_error(rc)));
  if (std::string e = manifest_py::check_schema(*schema); !e.empty())
    return err(value_error("arrow stream import failed: " + e));
  std::vector<OwnedArray> batches;
  for (;;) {
    OwnedArray next;
    if (int rc = s->get_next(s, next.get()); rc != 0)
      return err(value_error("arrow stream read failed: " + stream.last_error(rc)));
    if (next.released()) break;
    if (std::string e = manifest_py::check_batch(*schema, *next); !e.empty()) return err(import_failed(e));
    batches.push_back(std::move(next));
  }
  std::vector<const ArrowArray*> views;
  for (auto& b : batches) views.push_back(&*b);
  return transcribe(*schema, views, key_kind);
}

PyResult<Bytes> from_array(PyObject* method, const std::string& key_kind) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef pair, checked(PyObject_CallNoArgs(method)));
  if (!PyTuple_Check(pair.get())) return err(type_error(not_instance_message(pair.get(), "PyTuple")));
  const Py_ssize_t n = PyTuple_Size(pair.get());
  if (n != 2)
    return err(value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n)));
  PyObject* schema_cap = PyTuple_GetItem(pair.get(), 0);
  PyObject* array_cap = PyTuple_GetItem(pair.get(), 1);
  if (!PyCapsule_CheckExact(schema_cap)) return err(type_error(not_instance_message(schema_cap, "PyCapsule")));
  if (!PyCapsule_CheckExact(array_cap)) return err(type_error(not_instance_message(array_cap, "PyCapsule")));
  OwnedArray array;
  TOLMARK_ASSIGN_OR_RETURN(void* array_pointer, capsule_pointer(array_cap));
  take_over(static_cast<ArrowArray*>(array_pointer), array.get());
  OwnedSchema schema;
  TOLMARK_ASSIGN_OR_RETURN(void* schema_pointer, capsule_pointer(schema_cap));
  take_over(static_cast<ArrowSchema*>(schema_pointer), schema.get());
  if (std::string e = manifest_py::check_schema(*schema); !e.empty()) return err(import_failed(e));
  if (std::string e = manifest_py::check_batch(*schema, *array); !e.empty()) return err(import_failed(e));
  return transcribe(*schema, {&*array}, key_kind);
}

constexpr const char kNoForm[] =
    "manifest= must be one of: a dict, a file path (str / PathLike), or an object exposing the Arrow "
    "PyCapsule Interface (__arrow_c_array__ / __arrow_c_stream__)";

}  // namespace

PyResult<Bytes> resolve_manifest_arg(PyObject* manifest, const std::string& key_kind) {
  if (PyDict_Check(manifest)) return from_dict(manifest);
  if (PyUnicode_Check(manifest)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(manifest, &n);
    if (s == nullptr) return err(PyError::fetch());
    return from_path(std::string(s, static_cast<std::size_t>(n)));
  }
  {
    TOLMARK_ASSIGN_OR_RETURN(PyRef os, checked(PyImport_ImportModule("os")));
    TOLMARK_ASSIGN_OR_RETURN(PyRef fspath, checked(PyObject_GetAttrString(os.get(), "fspath")));
    PyObject* p = PyObject_CallFunctionObjArgs(fspath.get(), manifest, nullptr);
    if (p == nullptr) {
      PyErr_Clear();
    } else {
      PyRef path = PyRef::steal(p);
      if (PyUnicode_Check(p)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(p, &n);
        if (s == nullptr) return err(PyError::fetch());
        return from_path(std::string(s, static_cast<std::size_t>(n)));
      }
    }
  }
  PyObject* stream = PyObject_GetAttrString(manifest, "__arrow_c_stream__");
  if (stream != nullptr) {
    PyRef m = PyRef::steal(stream);
    return from_stream(m.get(), key_kind);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return err(PyError::fetch());
  PyErr_Clear();
  PyObject* array = PyObject_GetAttrString(manifest, "__arrow_c_array__");
  if (array != nullptr) {
    PyRef m = PyRef::steal(array);
    return from_array(m.get(), key_kind);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return err(PyError::fetch());
  PyErr_Clear();
  return err(type_error(kNoForm));
}

PyResult<std::optional<std::vector<std::vector<std::string>>>> extract_cross_axes_arg(PyObject* value) {
  using Out = std::optional<std::vector<std::vector<std::string>>>;
  if (value == nullptr || value == Py_None) return Out();
  auto r = FromPy<std::vector<std::vector<std::string>>>::convert(value);
  if (!r.ok()) return err(with_note(std::move(r).error(), arg_note("cross_axes")));
  return Out(std::move(r).value());
}

PyStatus warn_missing_manifest_key(const std::vector<std::string>& keys) {
  if (keys.empty()) return Unit{};
  TOLMARK_ASSIGN_OR_RETURN(PyRef warnings, checked(PyImport_ImportModule("warnings")));
  for (const std::string& k : keys) {
    TOLMARK_ASSIGN_OR_RETURN(PyRef warn, checked(PyObject_GetAttrString(warnings.get(), "warn")));
    PyRef msg = new_str("manifest key " + k + " is not present in the dataset; skipping");
    TOLMARK_RETURN_IF_ERROR(checked(PyObject_CallFunctionObjArgs(warn.get(), msg.get(), nullptr)));
  }
  return Unit{};
}

namespace {

constexpr const char* kToJsonNames[] = {"manifest", "key_kind"};
const Params kToJson{"manifest_to_json_bytes", kToJsonNames, 2, 1};

PyResult<PyRef> to_json_bytes(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kToJson, fa));
  TOLMARK_ASSIGN_OR_RETURN(std::string key_kind, arg_or<std::string>(b, 1, "image_id"));
  TOLMARK_ASSIGN_OR_RETURN(Bytes out, resolve_manifest_arg(b[0], key_kind));
  return new_bytes(out.data(), out.size());
}

}  // namespace

namespace manifest_functions {

PyMethodDef manifest_to_json_bytes = fastcall_method<&to_json_bytes>(
    "manifest_to_json_bytes",
    "manifest_to_json_bytes(manifest, key_kind=\"image_id\")\n--\n\n"
    "Build the canonical manifest JSON bytes from any of the inputs\n"
    "`manifest_to_canonical_json` accepts. Exposed so the Python lane\n"
    "can pre-resolve a manifest to bytes for the panoptic / semantic\n"
    "per-slice loop (which needs the image-id assignments but does not\n"
    "go through `evaluate_partitioned`).");

}  // namespace manifest_functions

}  // namespace tolmark::ffi
