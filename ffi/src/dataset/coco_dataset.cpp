/*
 * Builds the Python CocoDataset handle from COCO JSON, LVIS JSON or columns, and offers its
 * counts, federated metadata, fingerprint and cache controls to Python. Each constructor reads its
 * Python arguments under the interpreter lock, builds the native Dataset with the lock released,
 * and passes the outcome through wrap, which either maps the error or creates the handle. The
 * dataset is shared and const, while the two caches beside it can still be cleared through the
 * handle. The last functions serve other entry points: they unpack a handle argument, compare two
 * ground truths, and warn when LVIS data meets a route that does not score it as LVIS does.
 */
#include "ffi/src/dataset/coco_dataset.hpp"

#include <string>

#include "ffi/src/array_ingest/segmentation.hpp"
#include "ffi/src/gt_ingest/gt_columns.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/cast.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/json_documents.hpp"

namespace tolmark::ffi {
namespace {

// Borrows the handle's contents from the Python object; the reference holds only while self is
// alive.
const PyDataset& self_value(PyObject* self) { return value_of<PyDataset>(self); }

// `doc` is the JSON the handle was read from (none for columns).
PyResult<PyRef> wrap(Result<Dataset, EvalError> r, bool lvis, std::string_view doc) {
  // Only JSON errors need the document again, so they take a path of their own, with lvis choosing
  // which kind of document the message is about. Every other error goes through the common
  // mapping. This runs with the lock held, since it creates Python objects.
  if (!r.ok()) {
    EvalError e = std::move(r).error();
    if (e.kind() == EvalError::Kind::Json)
      return err(json_argument_error(std::move(e), doc, "gt_json",
                                     lvis ? JsonDocument::LvisGroundTruth : JsonDocument::GroundTruth));
    return err(eval_error_to_pyerr(std::move(e)));
  }
  return PyDataset::create_object(PyDataset::from_dataset(std::move(r).value()));
}

// One name list serves both JSON constructors; the separate Params let each report errors under
// its own function name.
const char* const kJsonNames[] = {"gt_json"};
const Params kFromJson{"from_json", kJsonNames, 1, 1};
const Params kFromLvisJson{"from_lvis_json", kJsonNames, 1, 1};

// The gt_json argument's bytes, read in place (the caller's bytes object
// outlives the call).
PyResult<std::string_view> json_document(const Params& params, FastArgs a) {
  // The returned view does not own its bytes and must not be kept after the call. The cast only
  // changes the pointer type; no byte is copied or checked as text at this point.
  TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(params, a));
  TOLMARK_ASSIGN_OR_RETURN(BytesView bytes, arg<BytesView>(b, 0));
  return std::string_view(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

// Parses without the lock, then wraps, then warns. The order matters: a document that fails to
// parse reports its own error and never the LVIS warning.
PyResult<PyRef> from_json(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(const std::string_view doc, json_document(kFromJson, a));
  // The result is filled inside the lambda but used after it, and the optional lets it exist
  // before there is a value. If run_unlocked returns an error, the function leaves before the
  // optional is read.
  std::optional<Result<Dataset, EvalError>> ds;
  auto parse = [&] { ds.emplace(Dataset::from_coco_json(doc)); };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(parse));
  // Has to be read now, because the next line moves the dataset out of ds.
  const bool lvis_fields = ds->ok() && ds->value().lvis_read_as_coco();
  TOLMARK_ASSIGN_OR_RETURN(PyRef handle, wrap(std::move(*ds), false, doc));
  // A warning filter can turn this warning into an exception. The call then fails, and the
  // finished handle is released by its PyRef on the way out.
  if (lvis_fields)
    TOLMARK_RETURN_IF_ERROR(warn_user(
        "tolmark: CocoDataset.from_json read an LVIS ground truth (its categories carry `frequency`) and left "
        "out its federated metadata (neg_category_ids, not_exhaustive_category_ids, frequency), so its "
        "evaluations apply no federated rules; load it with CocoDataset.from_lvis_json for LVIS evaluation"));
  return handle;
}

// Differs from from_json in the parser and in the error wording; there is no warning, because the
// federated metadata is kept.
PyResult<PyRef> from_lvis_json(PyObject*, FastArgs a) {
  TOLMARK_ASSIGN_OR_RETURN(const std::string_view doc, json_document(kFromLvisJson, a));
  std::optional<Result<Dataset, EvalError>> ds;
  auto parse = [&] { ds.emplace(Dataset::from_lvis_json(doc)); };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(parse));
  return wrap(std::move(*ds), true, doc);
}

// Fixes the indexes read below: 0 to 2 are the three tables, and 3 is cast_inputs, which is false
// when absent.
const char* const kArraysNames[] = {"images", "annotations", "categories", "cast_inputs"};
const Params kFromArrays{"from_arrays", kArraysNames, 3, 3};

// Works in two stages. Reading the Python columns needs the lock, so ingest_gt_columns runs first
// and leaves native columns; building the dataset from those needs no Python object and runs
// unlocked.
PyResult<PyRef> from_arrays(PyObject*, FastArgs a) {
  auto b = bind_args(kFromArrays, a);
  TOLMARK_RETURN_IF_ERROR(b);
  auto cast = arg_or<bool>(*b, 3, false);
  TOLMARK_RETURN_IF_ERROR(cast);
  CastContext ctx;
  ctx.cast_inputs = *cast;
  auto state = make_coercion_state(ctx);
  TOLMARK_RETURN_IF_ERROR(state);
  auto cols = ingest_gt_columns((*b)[0], (*b)[1], (*b)[2], *state);
  TOLMARK_RETURN_IF_ERROR(cols);
  std::optional<Result<Dataset, EvalError>> ds;
  auto native = [&] {
    // The columns are moved, so cols is spent once the lambda has run and must not be read
    // afterwards.
    ds.emplace(Dataset::from_document(std::move(cols->images), std::move(cols->annotations),
                                      std::move(cols->categories)));
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  return wrap(std::move(*ds), false, {});
}

PyResult<PyRef> int_of(std::size_t n) { return new_int(static_cast<std::int64_t>(n)); }

PyResult<PyRef> num_images(PyObject* self) { return int_of(self_value(self).dataset->images().size()); }
PyResult<PyRef> num_annotations(PyObject* self) { return int_of(self_value(self).dataset->annotations().size()); }
PyResult<PyRef> num_categories(PyObject* self) { return int_of(self_value(self).dataset->categories().size()); }

// The first call may have to walk the whole dataset, hence the released lock. Only the address of
// the digest is taken in the lambda; it stays valid because the handle keeps the dataset alive.
// The bytes object is made after the lock is back.
PyResult<PyRef> dataset_hash(PyObject* self) {
  const Dataset& ds = *self_value(self).dataset;
  const Digest32* digest = nullptr;
  auto native = [&] {
    digest = &ds.dataset_hash();
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(native));
  return new_bytes(digest->data(), digest->size());
}

PyResult<PyRef> is_federated(PyObject* self) { return new_bool(self_value(self).dataset->is_federated()); }

// Turns a map of image id to category ids into a dict of frozensets. A null map gives None, which
// tells a dataset without federated metadata from one whose map is empty, which gives an empty
// dict.
PyResult<PyRef> category_sets_to_dict(const ImageIdSets* map) {
  if (map == nullptr) return none_ref();
  auto d = checked(PyDict_New());
  TOLMARK_RETURN_IF_ERROR(d);
  for (const auto& [image_id, set] : *map) {
    auto tup = checked(PyTuple_New(static_cast<Py_ssize_t>(set.size())));
    TOLMARK_RETURN_IF_ERROR(tup);
    Py_ssize_t k = 0;
    // PyTuple_SetItem takes over the reference, which is why release() is used; passing get()
    // would leave two owners for one reference. The tuple was created with exactly set.size()
    // slots, so k stays in range and no slot is left empty.
    for (std::int64_t cat : set) PyTuple_SetItem(tup->get(), k++, new_int(cat).release());
    auto fs = checked(PyFrozenSet_New(tup->get()));
    TOLMARK_RETURN_IF_ERROR(fs);
    // PyDict_SetItem adds its own references, unlike the tuple call above, so key and fs keep
    // theirs and drop them at the end of the pass.
    PyRef key = new_int(image_id);
    if (PyDict_SetItem(d->get(), key.get(), fs->get()) < 0) return err(PyError::fetch());
  }
  return std::move(d).value();
}

// The member to read is a template argument, so the per-image getters share this body and each
// still has the plain function address that the getter table needs.
template <ImageIdSets FederatedMeta::*Map>
PyResult<PyRef> federated_sets(PyObject* self) {
  const FederatedMeta* meta = self_value(self).dataset->federated();
  // The null test must come first, since applying ->* to a null meta would be undefined.
  return category_sets_to_dict(meta == nullptr ? nullptr : &(meta->*Map));
}

// The metadata is tested before the dict is made, so a dataset without it returns None and not an
// empty dict.
PyResult<PyRef> category_frequency(PyObject* self) {
  const FederatedMeta* meta = self_value(self).dataset->federated();
  if (meta == nullptr) return none_ref();
  auto d = checked(PyDict_New());
  TOLMARK_RETURN_IF_ERROR(d);
  for (const auto& [cat, freq] : meta->category_frequency) {
    const char letter = lvis_frequency_letter(freq);
    PyRef key = new_int(cat);
    // The view covers exactly one character and needs no terminating zero. It points at the local
    // letter, which outlives the call.
    PyRef val = new_str(std::string_view(&letter, 1));
    if (PyDict_SetItem(d->get(), key.get(), val.get()) < 0) return err(PyError::fetch());
  }
  return std::move(d).value();
}

PyResult<PyRef> segm_cache_len(PyObject* self) { return int_of(self_value(self).segm_cache->size()); }
PyResult<PyRef> boundary_cache_len(PyObject* self) { return int_of(self_value(self).boundary_cache->size()); }

// The handle is const here, but that does not extend to the caches behind its pointers, so they
// can be emptied. The dataset stays as it is.
PyResult<PyRef> clear_cache(PyObject* self) {
  self_value(self).boundary_cache->clear();
  self_value(self).segm_cache->clear();
  return none_ref();
}

// A federated dataset with 2 images, 5 annotations and 1 category prints as CocoDataset(images=2,
// annotations=5, categories=1, federated=True); the last part is left out otherwise.
PyResult<PyRef> repr(PyObject* self) {
  const Dataset& ds = *self_value(self).dataset;
  std::string s = "CocoDataset(images=" + std::to_string(ds.images().size()) +
                  ", annotations=" + std::to_string(ds.annotations().size()) +
                  ", categories=" + std::to_string(ds.categories().size());
  if (ds.is_federated()) s += ", federated=True";
  s += ")";
  return new_str(s);
}

// Describes the class to the type cell. The constructors are static methods, so the functions
// above ignore their first parameter.
ClassDef make_def() {
  ClassDef d;
  d.name = "CocoDataset";
  d.doc = "Parsed-once COCO ground-truth dataset.\n\n"
          "Build one with `from_json`, `from_lvis_json` or `from_arrays` and pass it to the\n"
          "evaluation functions that take a ready dataset; the handle keeps the ground-truth\n"
          "mask and boundary derivations of the segm and boundary evaluations for reuse.";
  d.basicsize = sizeof(Instance<PyDataset>);
  d.dealloc = &dealloc_instance<PyDataset>;
  d.methods = {
      fastcall_method<&from_json>("from_json",
                                  "from_json(gt_json)\n--\n\nParses COCO ground-truth JSON bytes. An LVIS file loads "
                                  "without its\nfederated metadata, with a UserWarning naming from_lvis_json. "
                                  "Integer fields (ids,\nsizes, iscrowd, ignore, num_keypoints) take integral "
                                  "floats such as 640.0, as\npycocotools does; any other float is refused naming "
                                  "the field and record\n(\"images[3].width: ...\").",
                                  METH_STATIC),
      fastcall_method<&from_arrays>(
          "from_arrays",
          "from_arrays(images, annotations, categories, *, cast_inputs=False)\n--\n\n"
          "Builds the dataset from columns: `images` and `annotations` as dicts of equal-length\n"
          "columns, `categories` as a list of dicts with `id`, `name` and optional `supercategory`.\n"
          "`cast_inputs=True` converts columns of another dtype; an integer column (ids, sizes,\n"
          "flags) takes only whole, finite values, never truncated.",
          METH_STATIC),
      fastcall_method<&from_lvis_json>(
          "from_lvis_json",
          "from_lvis_json(gt_json)\n--\n\nParses LVIS v1 ground-truth JSON bytes with its federated metadata. "
          "Federated\nlists that break LVIS's rules load (strict parity evaluates them as the LVIS API "
          "does);\ncorrected parity refuses such a dataset. Integer fields, the id lists included, take\n"
          "integral floats as from_json does.",
          METH_STATIC),
      noargs_method<&clear_cache>(
          "clear_cache",
          "clear_cache($self)\n--\n\nDrops every cached ground-truth derivation, as a reset point between\n"
          "long training cycles without dropping the dataset."),
  };
  d.getters = {
      getter_def("pos_category_ids", &federated_sets<&FederatedMeta::pos_category_ids>,
                 "Per-image positive-category sets derived from the ground truth at load; None when the\n"
                 "dataset was not loaded with `from_lvis_json`."),
      getter_def("neg_category_ids", &federated_sets<&FederatedMeta::neg_category_ids>,
                 "Per-image negative-category sets; None when the dataset is not federated."),
      getter_def("not_exhaustive_category_ids", &federated_sets<&FederatedMeta::not_exhaustive_category_ids>,
                 "Per-image not-exhaustive category sets; None when the dataset is not federated."),
      getter_def("category_frequency", &category_frequency,
                 "Category id to its LVIS frequency letter (\"r\", \"c\" or \"f\"); None when not federated."),
      getter_def("is_federated", &is_federated, "True when the dataset carries LVIS federated metadata."),
      getter_def("dataset_hash", &dataset_hash,
                 "The 32-byte fingerprint: equal for two handles exactly when they carry the same images,\n"
                 "categories, annotations and federated metadata, independent of input order."),
      getter_def("num_annotations", &num_annotations, "Number of ground-truth annotations."),
      getter_def("num_images", &num_images, "Number of images."),
      getter_def("num_categories", &num_categories, "Number of categories."),
      getter_def("boundary_cache_len", &boundary_cache_len,
                 "Ground-truth annotations whose boundary band is cached (for observation only)."),
      getter_def("segm_cache_len", &segm_cache_len,
                 "Ground-truth annotations whose mask derivation is cached (for observation only)."),
  };
  d.repr = &repr_entry<&repr>;
  return d;
}

}  // namespace

// The caches are created together with the dataset and never null, which lets the getters and
// clear_cache use them without a test. Copies of a PyDataset share all three objects, so clearing
// a cache through one copy is seen by the others.
PyDataset PyDataset::from_dataset(Dataset ds) {
  return PyDataset{std::make_shared<const Dataset>(std::move(ds)), std::make_shared<similarity::BoundaryGtCache>(),
                   std::make_shared<similarity::SegmGtCache>()};
}

PyResult<PyTypeObject*> PyDataset::type_object() {
  static TypeCell cell(&make_def);
  return cell.get();
}

// Moves the value into a new Python instance. If the type itself cannot be had, its error is
// returned and the value is dropped.
PyResult<PyRef> PyDataset::create_object(PyDataset value) {
  auto t = type_object();
  TOLMARK_RETURN_IF_ERROR(t);
  return make_instance(*t, std::move(value));
}

// The returned pointer points into obj and takes no reference, so the caller must keep obj alive
// while using it. The note added to the TypeError says which argument was wrong.
PyResult<const PyDataset*> extract_coco_dataset_arg(PyObject* obj, const char* name) {
  auto t = PyDataset::type_object();
  TOLMARK_RETURN_IF_ERROR(t);
  if (const PyDataset* v = value_if<PyDataset>(obj, *t)) return v;
  return err(with_note(type_error(not_instance_message(obj, "CocoDataset")), arg_note(name)));
}

// The address test comes first, so comparing a dataset with itself never triggers the fingerprint
// walk.
bool same_ground_truth(const Dataset& a, const Dataset& b) {
  return &a == &b || a.dataset_hash() == b.dataset_hash();
}

// Takes the bare flag so that a caller can read it early and warn later, after the dataset has
// been moved into an evaluator. An error result means the warning could not be issued or was
// raised as an exception, and callers should return it.
PyStatus warn_lvis_read_as_coco(bool lvis_read_as_coco) {
  if (!lvis_read_as_coco) return Unit{};
  return warn_user(
      "tolmark: the ground-truth JSON bytes hold an LVIS ground truth (its categories carry `frequency`), read "
      "as COCO without its federated metadata (neg_category_ids, not_exhaustive_category_ids, frequency), so "
      "this evaluation applies no federated rules; for LVIS evaluation load it with CocoDataset.from_lvis_json "
      "and pass that handle to evaluate_bbox_grid_with_dataset or evaluate_segm_grid_with_dataset, then "
      "summarize_lvis");
}

PyStatus warn_lvis_read_as_coco(const Dataset& dataset) { return warn_lvis_read_as_coco(dataset.lvis_read_as_coco()); }

// The route is copied into a string because a string_view cannot be joined with + to a literal
// here. The message is built only when the handle is federated.
PyStatus warn_lvis_handle_on_coco_route(bool federated, std::string_view route) {
  if (!federated) return Unit{};
  return warn_user(
      "tolmark: " + std::string(route) +
      " was given a CocoDataset read by from_lvis_json: it applies LVIS's federated rules (neg_category_ids, "
      "not_exhaustive_category_ids) but not LVIS's per-image cap (each image's top detections by score over all "
      "categories together, up to the largest max_dets entry), so its numbers are neither LVISEval's nor "
      "COCOeval's; for LVIS's numbers pass that handle to evaluate_bbox_grid_with_dataset or "
      "evaluate_segm_grid_with_dataset, then summarize_lvis");
}

}  // namespace tolmark::ffi
