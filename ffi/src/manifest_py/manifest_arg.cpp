/*
 * Reads the manifest argument of a partitioned call in whichever form it comes, and resolves it to
 * a partition over the dataset's images. Each form is first reduced to JSON bytes, which are then
 * indexed and checked, and the index is later matched against the images. Reading Python objects
 * and issuing warnings happen with the interpreter lock held; file reading, indexing, matching and
 * canonical writing run with it released, their results handed back through optionals that the
 * native lambdas fill. The same reading step serves the function that returns the canonical bytes,
 * which is why the document can be kept on request.
 */
#include "ffi/src/manifest_py/manifest_arg.hpp"

#include <filesystem>
#include <optional>

#include "core/src/base/file_read.hpp"
#include "core/src/interop/arrow_manifest.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/capsule.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/paths.hpp"

namespace tolmark::ffi {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The largest manifest file read: a row of an image id and a few short axis
// values takes some 50 bytes, so tens of millions of images fit, and what
// its check keeps of a row takes a third of that. A bigger file is refused
// before a byte of it is read, as every reader of a file path does.
constexpr std::uint64_t kMaxManifestFileBytes = std::uint64_t{1} << 30;

// Goes through Python's own json.dumps, so what that refuses, such as a value it cannot serialise,
// comes back as the Python error it raised.
PyResult<Bytes> from_dict(PyObject* dict) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef json, checked(PyImport_ImportModule("json")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef dumps, checked(PyObject_GetAttrString(json.get(), "dumps")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef text, checked(PyObject_CallFunctionObjArgs(dumps.get(), dict, nullptr)));
  if (!PyUnicode_Check(text.get())) return err(type_error(not_instance_message(text.get(), "str")));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) return err(PyError::fetch());
  // The UTF-8 buffer belongs to the str object, so it is copied before text drops its reference.
  return Bytes(s, s + n);
}

// The file name's extension (lower-cased), or none.
std::optional<std::string> extension_of(const std::string& path) {
  std::filesystem::path p(path);
  std::string name;
  for (const auto& part : p) {
    const std::string c = part.string();
    // Skips the root, "." and the empty part that a trailing slash leaves, so "runs/m.json/" still
    // yields m.json as its name.
    if (c.empty() || c == "." || c == "/") continue;
    name = c;
  }
  // A path ending in "..", or only a root or ".", has no file name.
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot alone starts a hidden file's name, not an extension: ".json" has none, while
  // "m.JSON" gives "json". A name ending in a dot gives an empty extension, which the caller
  // refuses as unknown.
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
  // With the lock released and a stop looked for between blocks: a big file
  // on a slow disk takes long to read.
  Bytes out;
  std::optional<Status<std::string>> read;
  auto native = [&] { read.emplace(read_bounded_file(path, kMaxManifestFileBytes, "a manifest", out)); };
  // An error from the unlocked run returns before the read's own status is looked at, since that
  // optional is filled only by the lambda.
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!read->ok()) return err(value_error("manifest file read failed: " + read->error()));
  return out;
}

// Turns the importer's result into a Python one; the fault's own flag chooses between TypeError
// and ValueError.
PyResult<Bytes> from_capsules(arrow::ManifestBytes r) {
  if (!r.ok()) {
    arrow::CapsuleFault f = std::move(r).error();
    return err(f.type_error ? type_error(f.text()) : value_error(f.text()));
  }
  return std::move(r).value();
}

// The capsule reference is held until the import returns, because the view was taken from that
// object.
PyResult<Bytes> from_stream(PyObject* method, const std::string& key_kind) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef capsule, checked(PyObject_CallNoArgs(method)));
  TOLMARK_ASSIGN_OR_RETURN(const CapsuleView stream, capsule_view(capsule.get()));
  return from_capsules(arrow::import_stream_capsule(stream, key_kind));
}

PyResult<Bytes> from_array(PyObject* method, const std::string& key_kind) {
  TOLMARK_ASSIGN_OR_RETURN(PyRef pair, checked(PyObject_CallNoArgs(method)));
  if (!PyTuple_Check(pair.get())) return err(type_error(not_instance_message(pair.get(), "PyTuple")));
  const Py_ssize_t n = PyTuple_Size(pair.get());
  // Checked before the items are taken, so neither lookup below can go out of range. Both items
  // are borrowed references, kept alive by pair until the import is done.
  if (n != 2)
    return err(value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n)));
  TOLMARK_ASSIGN_OR_RETURN(const CapsuleView schema, capsule_view(PyTuple_GetItem(pair.get(), 0)));
  TOLMARK_ASSIGN_OR_RETURN(const CapsuleView array, capsule_view(PyTuple_GetItem(pair.get(), 1)));
  return from_capsules(arrow::import_array_capsules(schema, array, key_kind));
}

constexpr const char kNoForm[] =
    "manifest= must be one of: a dict, a file path (str / PathLike), or an object exposing the Arrow "
    "PyCapsule Interface (__arrow_c_array__ / __arrow_c_stream__)";

// A manifest refused as its fault's kind, behind "manifest resolution failed: ".
PyError resolution_failed(EvalError e) {
  // The text is built before e is moved into the conversion below.
  std::string text = "manifest resolution failed: " + e.text();
  return eval_error_to_pyerr(std::move(e), std::move(text));
}

}  // namespace

constexpr std::string_view kPathWhat = "manifest file path";

// The forms are tried in a fixed order: dict, other mapping, str path, path-like object, Arrow
// stream, Arrow array. The first that fits decides, and its failure is the call's error, with no
// later form tried; an object offering both Arrow methods is thus read as a stream.
PyResult<Bytes> resolve_manifest_arg(PyObject* manifest, const std::string& key_kind) {
  if (PyDict_Check(manifest)) return from_dict(manifest);
  if (!PyUnicode_Check(manifest)) {
    // Any other Mapping reads as a dict of its items.
    TOLMARK_ASSIGN_OR_RETURN(const PyRef copy, dict_of_mapping(manifest));
    // An empty reference without an error means the object is not a mapping, and the search goes
    // on.
    if (copy) return from_dict(copy.get());
  }
  if (PyUnicode_Check(manifest)) {
    TOLMARK_ASSIGN_OR_RETURN(const std::string path, path_from_str(manifest, kPathWhat));
    return from_path(path);
  }
  TOLMARK_ASSIGN_OR_RETURN(const std::optional<std::string> path, path_from_fspath(manifest, kPathWhat));
  if (path) return from_path(*path);
  PyObject* stream = PyObject_GetAttrString(manifest, "__arrow_c_stream__");
  if (stream != nullptr) {
    PyRef m = PyRef::steal(stream);
    return from_stream(m.get(), key_kind);
  }
  // Only a missing attribute moves on to the next form. Any other exception raised by the lookup,
  // a KeyboardInterrupt for instance, is passed to the caller, and the indicator is cleared before
  // more Python calls are made.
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
  // The note is attached to the conversion error so that the user can tell which argument was
  // wrong.
  if (!r.ok()) return err(with_note(std::move(r).error(), arg_note("cross_axes")));
  return Out(std::move(r).value());
}

// One warning for the whole call, not one a key: a manifest of 200,000 keys
// the dataset lacks would give 200,000 warnings, 400,000 lines on stderr.
PyStatus warn_missing_manifest_keys(const std::vector<std::string>& keys) {
  if (keys.empty()) return Unit{};
  std::string text;
  if (keys.size() == 1) {
    text = "manifest key " + keys[0] + " is not present in the dataset; skipping";
  } else {
    constexpr std::size_t kShown = 5;
    // Seven keys read "7 manifest keys ... (first 5: a, b, c, d, e)"; three are listed in full
    // without the "first" part.
    text = std::to_string(keys.size()) + " manifest keys are not present in the dataset; skipping them (";
    text += keys.size() > kShown ? "first " + std::to_string(kShown) + ": " : "";
    for (std::size_t i = 0; i < keys.size() && i < kShown; ++i) text += (i ? ", " : "") + keys[i];
    text += ")";
  }
  TOLMARK_ASSIGN_OR_RETURN(PyRef warnings, checked(PyImport_ImportModule("warnings")));
  TOLMARK_ASSIGN_OR_RETURN(PyRef warn, checked(PyObject_GetAttrString(warnings.get(), "warn")));
  PyRef msg = new_str(text);
  // With no category given, warnings.warn issues a UserWarning. Under a filter that turns warnings
  // into errors, the exception is returned and ends the call.
  TOLMARK_RETURN_IF_ERROR(checked(PyObject_CallFunctionObjArgs(warn.get(), msg.get(), nullptr)));
  return Unit{};
}

PyResult<PartitionManifest> read_partition_manifest(PyObject* manifest, const std::string& key_kind,
                                                    std::optional<std::vector<std::vector<std::string>>> cross_axes,
                                                    bool keep_bytes) {
  PartitionManifest out;
  TOLMARK_ASSIGN_OR_RETURN(out.bytes, resolve_manifest_arg(manifest, key_kind));
  std::optional<Result<ManifestIndex, EvalError>> checked_doc;
  auto native = [&] {
    checked_doc.emplace(index_partition_manifest(out.text()));
    // Swapping with an empty vector gives the memory back, which clear() would not do. It comes
    // after indexing, which reads the same bytes; from then on text() is empty.
    if (!keep_bytes) std::vector<std::uint8_t>().swap(out.bytes);
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!checked_doc->ok()) return err(resolution_failed(std::move(*checked_doc).error()));
  out.index = std::move(*checked_doc).value();
  out.cross_axes = std::move(cross_axes).value_or(std::vector<std::vector<std::string>>{});
  return out;
}

// Makes no Python calls of its own for the warning: the missing keys stay in the partition for a
// caller that holds the lock.
PyResult<Partition> partition_of(const PartitionManifest& manifest, const ImageIndex& images) {
  auto part = resolve_partition(manifest.index, images, manifest.cross_axes);
  if (!part.ok()) return err(resolution_failed(std::move(part).error()));
  return std::move(part).value();
}

PyResult<Partition> resolve_partition_arg(const PartitionManifest& manifest, const ImageIndex& images) {
  std::optional<PyResult<Partition>> part;
  // The whole result, error included, is made inside the unlocked run and inspected once the lock
  // is back, when the warning can be issued.
  auto native = [&] { part.emplace(partition_of(manifest, images)); };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  if (!part->ok()) return err(std::move(*part).error());
  TOLMARK_RETURN_IF_ERROR(warn_missing_manifest_keys((*part)->missing_keys));
  return std::move(*part).value();
}

namespace {

constexpr const char* kToJsonNames[] = {"manifest", "key_kind"};
const Params kToJson{"manifest_to_json_bytes", kToJsonNames, 2, 1};

// Checked as a partitioned call checks its manifest, then written in the
// canonical form: the bytes any partitioned call reads as the same rows.
PyResult<PyRef> to_json_bytes(PyObject*, FastArgs fa) {
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kToJson, fa));
  TOLMARK_ASSIGN_OR_RETURN(std::string key_kind, arg_or<std::string>(b, 1, "image_id"));
  // The bytes are kept here because the canonical form is written from text(), not from the index.
  // No cross axes apply to this function.
  TOLMARK_ASSIGN_OR_RETURN(const PartitionManifest manifest, read_partition_manifest(b[0], key_kind, std::nullopt, true));
  std::optional<Result<std::string, JsonError>> canonical;
  auto native = [&] { canonical.emplace(canonical_manifest_json(manifest.text())); };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  // Wrapped as an evaluation error so that it takes the same "manifest resolution failed: " prefix
  // as a fault found while indexing.
  if (!canonical->ok()) return err(resolution_failed(EvalError::json(std::move(*canonical).error())));
  const std::string& out = canonical->value();
  return new_bytes(out.data(), out.size());
}

}  // namespace

namespace manifest_functions {

PyMethodDef manifest_to_json_bytes = fastcall_method<&to_json_bytes>(
    "manifest_to_json_bytes",
    "manifest_to_json_bytes(manifest, key_kind=\"image_id\")\n--\n\n"
    "The canonical manifest JSON bytes of any form the `evaluate_*_partitioned` functions take\n"
    "as `manifest` (a dict, a .json path, or an Arrow table or array of keys), checked as they\n"
    "check it: a manifest they refuse is refused here with the same error. `key_kind` is the\n"
    "key kind written for an Arrow manifest. Resolve a manifest once with it and pass the\n"
    "bytes' parsed dict to several calls.");

}  // namespace manifest_functions

}  // namespace tolmark::ffi
