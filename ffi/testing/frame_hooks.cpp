// Test hooks of the module frame: entries, argument reader, heap types,
// error mappers, warnings and worker counts, driven from pytest.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/src/base/pool.hpp"
#include "core/src/errors/eval_error.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/exceptions.hpp"
#include "ffi/src/lib/py.hpp"
#include "ffi/src/lib/threads.hpp"
#include "ffi/src/module/module.hpp"
#include "ffi/testing/hooks.hpp"

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

// The implementation is a template argument of fastcall_entry, so it must be a function with a
// fixed address, not a lambda held in a variable. The two flags go together: CPython then passes
// positional and keyword values in one array, which bind_args sorts out by name.
#define FASTCALL_HOOK(name, impl) \
  TOLMARK_TEST_HOOK(name, &::tolmark::ffi::fastcall_entry<impl>, METH_FASTCALL | METH_KEYWORDS)

// Hands the exception back as a normal return value instead of raising it, so a test can look at
// its class and attributes without catching it.
PyResult<PyRef> error_object(const PyError& e) { return e.materialise(); }

// ---------------------------------------------------------------------------
// Exception classes: use the ones tolmark._core registered.

const char* const kAdoptNames[] = {"module"};
// The last two numbers are how many parameters may be given by position and how many are required.
// Names past the first number can be passed by keyword only, as offset is in kScaledParams.
const Params kAdoptParams{"frame_adopt", kAdoptNames, 1, 1};

// Looks up each ExcKind by its exception_name on the given module and makes that class the one
// used here. It stops at the first missing name or failed check, and the kinds handled before that
// stay adopted.
PyResult<PyRef> frame_adopt(PyObject*, FastArgs a) {
  auto bound = bind_args(kAdoptParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  PyObject* module = (*bound)[0];
  for (std::size_t k = 0; k < kExcKindCount; ++k) {
    auto kind = static_cast<ExcKind>(k);
    auto cls = checked(PyObject_GetAttrString(module, exception_name(kind)));
    TOLMARK_RETURN_IF_ERROR(cls);
    adopt_exception_class(kind, cls->get());
    // Compares object identity, not names: a class of the same name from another copy of the
    // module would not be caught by an except clause that names this one.
    if (exception_type_object(kind) != cls->get()) return err(value_error("class not adopted"));
  }
  return none_ref();
}
FASTCALL_HOOK("frame_adopt", &frame_adopt);

// ---------------------------------------------------------------------------
// Entries and panics.

const char* const kPanicNames[] = {"how"};
const Params kPanicParams{"frame_panic", kPanicNames, 1, 1};

// Leaves by C++ exceptions rather than by an error result, so fastcall_entry has to deal with
// them. The three cases differ in kind: a standard exception with a text, a thrown int that
// carries no text at all, and the library's own Panic. Any other word returns None.
PyResult<PyRef> frame_panic(PyObject*, FastArgs a) {
  auto bound = bind_args(kPanicParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto how = arg<std::string>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(how);
  if (*how == "text") throw std::runtime_error("index 7 out of range for length 3");
  if (*how == "opaque") throw 42;
  if (*how == "panic") throw Panic("failed to allocate a Python str");
  return none_ref();
}
FASTCALL_HOOK("frame_panic", &frame_panic);

// ---------------------------------------------------------------------------
// The argument reader over a typical evaluation signature.

const char* const kReadNames[] = {"gt_json", "dt",          "parity_mode", "max_dets",
                                  "use_cats", "cast_inputs", "num_threads", "rank_id"};
// Eight names, seven of them positional, so rank_id is keyword only. The first five are required,
// while cast_inputs, num_threads and rank_id may be left out.
const Params kReadParams{"frame_read_args", kReadNames, 7, 5};

// Converts the arguments one by one in signature order and returns at the first failure, so with
// two bad arguments the earlier one is reported. The result tuple echoes what was read, in the
// same order.
PyResult<PyRef> frame_read_args(PyObject*, FastArgs a) {
  auto bound = bind_args(kReadParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  const BoundArgs& b = *bound;
  auto gt = arg<BytesView>(b, 0);
  TOLMARK_RETURN_IF_ERROR(gt);
  auto dt = arg<PyObject*>(b, 1);
  TOLMARK_RETURN_IF_ERROR(dt);
  auto parity = arg<std::string>(b, 2);
  TOLMARK_RETURN_IF_ERROR(parity);
  // The element type is unsigned and 64 bits wide, so each entry of the list has to fit that range
  // to come through.
  auto max_dets = arg<std::vector<std::uint64_t>>(b, 3);
  TOLMARK_RETURN_IF_ERROR(max_dets);
  auto use_cats = arg<bool>(b, 4);
  TOLMARK_RETURN_IF_ERROR(use_cats);
  // An omitted cast_inputs reads as false. The five arguments above use arg without a fallback
  // because binding already requires them.
  auto cast = arg_or<bool>(b, 5, false);
  TOLMARK_RETURN_IF_ERROR(cast);
  auto threads = arg<std::optional<std::uint64_t>>(b, 6);
  TOLMARK_RETURN_IF_ERROR(threads);
  auto rank = arg<std::optional<std::uint32_t>>(b, 7);
  TOLMARK_RETURN_IF_ERROR(rank);

  PyRef dets = checked(PyList_New(0)).value();
  // PyList_Append takes its own reference, so the temporary integer must keep and drop its own.
  // Calling release here would leak one integer per entry.
  for (auto v : *max_dets) PyList_Append(dets.get(), new_uint(v).get());
  PyRef out = checked(PyTuple_New(8)).value();
  // PyTuple_SetItem takes over the reference it is given, hence release on each value. Only the
  // length of the buffer is reported, not its bytes.
  PyTuple_SetItem(out.get(), 0, new_uint(gt->size).release());
  // The tuple needs a reference of its own because dt still belongs to the caller. Borrow adds one
  // and release passes it on.
  PyTuple_SetItem(out.get(), 1, PyRef::borrow(*dt).release());
  PyTuple_SetItem(out.get(), 2, new_str(*parity).release());
  PyTuple_SetItem(out.get(), 3, dets.release());
  PyTuple_SetItem(out.get(), 4, new_bool(*use_cats).release());
  PyTuple_SetItem(out.get(), 5, new_bool(*cast).release());
  // There are two layers to unwrap: the first star opens the conversion result, the second the
  // optional inside it. An empty optional shows up as None, which keeps it apart from a given 0.
  PyTuple_SetItem(out.get(), 6, threads->has_value() ? new_uint(**threads).release() : none_ref().release());
  PyTuple_SetItem(out.get(), 7, rank->has_value() ? new_uint(**rank).release() : none_ref().release());
  return out;
}
FASTCALL_HOOK("frame_read_args", &frame_read_args);

const char* const kIdsNames[] = {"ids"};
const Params kIdsParams{"frame_ids", kIdsNames, 1, 1};

// Sends the argument through extract_ids_arg and returns the ids as a list of Python ints in the
// order they were extracted, or passes on the extraction error.
PyResult<PyRef> frame_ids(PyObject*, FastArgs a) {
  auto bound = bind_args(kIdsParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto ids = extract_ids_arg((*bound)[0]);
  TOLMARK_RETURN_IF_ERROR(ids);
  PyRef out = checked(PyList_New(0)).value();
  for (auto v : *ids) PyList_Append(out.get(), new_int(v).get());
  return out;
}
FASTCALL_HOOK("frame_ids", &frame_ids);

// ---------------------------------------------------------------------------
// A test class built with the heap-type machinery.

struct Probe {
  std::int64_t value;
  std::string label;
  // When set, destroying the probe throws, which lets a test see what the type's dealloc does with
  // a failing destructor.
  bool fail_on_drop;
  Probe(std::int64_t v, std::string l, bool f) : value(v), label(std::move(l)), fail_on_drop(f) {}
  // Moving takes the flag away from the source, so only the last holder throws. For Probe{7, "a",
  // true} moved into a Python object, the temporary ends with false and dies quietly, while the
  // object keeps true.
  Probe(Probe&& o) noexcept
      : value(o.value), label(std::move(o.label)), fail_on_drop(std::exchange(o.fail_on_drop, false)) {}
  // Destructors are noexcept by default, and a throw from one would end the process through
  // std::terminate. The noexcept(false) lets the exception travel to the caller.
  ~Probe() noexcept(false) {
    if (fail_on_drop) throw std::runtime_error("probe refused to drop");
  }
};

PyResult<PyTypeObject*> probe_type();

PyResult<PyRef> probe_value(PyObject* self) { return new_int(value_of<Probe>(self).value); }
PyResult<PyRef> probe_label(PyObject* self) { return new_str(value_of<Probe>(self).label); }
PyResult<PyRef> probe_repr(PyObject* self) {
  return new_str("FrameProbe(value=" + std::to_string(value_of<Probe>(self).value) + ")");
}

const char* const kSameNames[] = {"other"};
const Params kSameParams{"same", kSameNames, 1, 1};

const char* const kScaledNames[] = {"factor", "offset"};
// One positional and one required parameter out of two names, which matches the star before offset
// in the method's signature text.
const Params kScaledParams{"scaled", kScaledNames, 1, 1};

// An object of another type gives a null pointer from value_if and so the answer False, not a
// TypeError. The null test must come before the value is read. Labels are not compared.
PyResult<PyRef> probe_same(PyObject* self, FastArgs a) {
  auto bound = bind_args(kSameParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  Probe* other = value_if<Probe>((*bound)[0], Py_TYPE(self));
  return new_bool(other != nullptr && other->value == value_of<Probe>(self).value);
}

// With value 7, factor 3 and offset 1 the result is 7 * 3 + 1 = 22. Without offset it is 21, as
// the fallback is 0.
PyResult<PyRef> probe_scaled(PyObject* self, FastArgs a) {
  auto bound = bind_args(kScaledParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto factor = arg<std::int64_t>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(factor);
  auto offset = arg_or<std::int64_t>(*bound, 1, 0);
  TOLMARK_RETURN_IF_ERROR(offset);
  return new_int(value_of<Probe>(self).value * *factor + *offset);
}

PyResult<PyRef> probe_explode(PyObject*) { throw std::runtime_error("probe exploded"); }

// Describes the type for TypeCell. In the method texts, the part up to the line with two dashes is
// what CPython serves as the text signature, and the rest is the docstring, so that layout has to
// be kept.
ClassDef probe_def() {
  ClassDef d;
  d.name = "FrameProbe";
  d.doc = "A test-only class built like the module's result classes.";
  // The size covers the whole Instance<Probe>, not just a Python object header, because the C++
  // value is stored along with it. It must name the same type as the dealloc below.
  d.basicsize = sizeof(Instance<Probe>);
  d.dealloc = &dealloc_instance<Probe>;
  d.methods = {
      fastcall_method<&probe_scaled>("scaled", "scaled($self, factor, *, offset=0)\n--\n\nvalue * factor + offset."),
      fastcall_method<&probe_same>("same", "same($self, other)\n--\n\nWhether other is a probe of the same value."),
      noargs_method<&probe_explode>("explode", "explode($self)\n--\n\nFails inside native code."),
  };
  d.getters = {getter_def("value", &probe_value), getter_def("label", &probe_label)};
  d.repr = &repr_entry<&probe_repr>;
  return d;
}

// The function-local static is set up once, on the first call, so probes from separate calls share
// one type object. The type test in probe_same depends on that.
PyResult<PyTypeObject*> probe_type() {
  static TypeCell cell(&probe_def);
  return cell.get();
}

const char* const kProbeNames[] = {"value", "label", "fail_on_drop"};
const Params kProbeParams{"frame_probe", kProbeNames, 3, 2};

PyResult<PyRef> frame_probe(PyObject*, FastArgs a) {
  auto bound = bind_args(kProbeParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto value = arg<std::int64_t>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(value);
  auto label = arg<std::string>(*bound, 1);
  TOLMARK_RETURN_IF_ERROR(label);
  auto fail = arg_or<bool>(*bound, 2, false);
  TOLMARK_RETURN_IF_ERROR(fail);
  PyTypeObject* tp = probe_type().value();
  // The temporary Probe carries the drop flag until it is moved into the instance, so the move
  // constructor has to clear it or this statement itself could throw.
  return make_instance(tp, Probe{*value, *label, *fail});
}
FASTCALL_HOOK("frame_probe", &frame_probe);

// ---------------------------------------------------------------------------
// Queued references.

const char* const kPendingNames[] = {"obj"};
const Params kPendingParams{"frame_pending", kPendingNames, 1, 1};

// Drops a new reference to `obj` with the lock released; returns the queue
// length seen while released and after the lock came back.
PyResult<PyRef> frame_pending(PyObject*, FastArgs a) {
  auto bound = bind_args(kPendingParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  // Takes a reference in addition to the caller's, so there is one to give up on the other thread
  // while the object itself stays alive.
  PyRef ref = PyRef::borrow((*bound)[0]);
  std::size_t while_released = 0;
  {
    // The inner block ends the unlocked stretch before the second count is read. Python objects
    // must not be touched inside it.
    ReleaseLock unlocked;
    // The reference is moved into the thread and dies there as gone, on a thread that does not
    // hold the lock. The outer ref is left empty and drops nothing later. Joining first makes sure
    // the drop has happened before the count is read.
    std::thread([r = std::move(ref)]() mutable { PyRef gone = std::move(r); }).join();
    while_released = pending_count();
  }
  std::size_t after = pending_count();
  PyRef out = checked(PyTuple_New(2)).value();
  PyTuple_SetItem(out.get(), 0, new_uint(while_released).release());
  PyTuple_SetItem(out.get(), 1, new_uint(after).release());
  return out;
}
FASTCALL_HOOK("frame_pending", &frame_pending);

// A deferred error made on another thread without the lock, raised here.
PyResult<PyRef> frame_deferred_from_thread(PyObject*, FastArgs) {
  // Declared outside the unlocked block so that the error outlives both the thread that makes it
  // and the block, and is returned only once the lock is held again.
  std::optional<PyError> made;
  {
    ReleaseLock unlocked;
    std::thread([&] { made.emplace(value_error("made without the lock")); }).join();
  }
  return err(std::move(*made));
}
FASTCALL_HOOK("frame_deferred_from_thread", &frame_deferred_from_thread);

// ---------------------------------------------------------------------------
// Partial and queue errors.

const char* const kPartialNames[] = {"variant", "a", "b", "c"};
const Params kPartialParams{"frame_partial_error", kPartialNames, 4, 1};

// Fixed samples, one per wire error, shared by frame_partial_error and sample_eval_error. Index 9
// and anything above it give the Internal error.
PartialWireError wire_variant(std::uint64_t index) {
  switch (index) {
    case 0: return PartialWireError::TooShort{5, 13};
    case 1: return PartialWireError::WrongMagic{{0x00, 0x01, 0xab, 0xff}};
    case 2: return PartialWireError::WrongVersion{2, 7};
    case 3: return PartialWireError::Crc{};
    case 4: return PartialWireError::ParadigmMismatch{0, 2};
    case 5: return PartialWireError::KernelMismatch{0, 3};
    // The two shapes differ in the last dimension only, 4 against 5, so a message that dropped or
    // reordered dimensions would stand out.
    case 6: return PartialWireError::shape_mismatch({1, 2, 3, 4}, {1, 2, 3, 5});
    case 7: return PartialWireError::ParityMismatch{0, 1};
    case 8: return PartialWireError::ArchiveDecode{"bad root"};
    default: return PartialWireError::Internal{"pool failed"};
  }
}

// The length is checked first because the copy reads exactly 32 bytes. A shorter buffer would be
// read past its end, and a longer one would be cut without notice.
PyResult<Digest32> digest_arg(const BoundArgs& b, std::size_t i) {
  auto v = arg<BytesView>(b, i);
  TOLMARK_RETURN_IF_ERROR(v);
  if (v->size != 32) return err(value_error("a digest has 32 bytes"));
  Digest32 d{};
  std::copy(v->data, v->data + 32, d.begin());
  return d;
}

// (variant, a, b, c) -> the merge error through partial_error_to_pyerr, as
// (exception, the error's own message).
PyResult<PyRef> frame_partial_error(PyObject*, FastArgs a) {
  auto bound = bind_args(kPartialParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  const BoundArgs& b = *bound;
  auto variant = arg<std::string>(b, 0);
  TOLMARK_RETURN_IF_ERROR(variant);
  std::optional<PartialMergeError> e;
  if (*variant == "wire") {
    // For the wire variant, a is the index into wire_variant, and b and c are not read.
    e.emplace(wire_variant(arg<std::uint64_t>(b, 1).value()));
  } else if (*variant == "dataset" || *variant == "params") {
    auto x = digest_arg(b, 1);
    TOLMARK_RETURN_IF_ERROR(x);
    auto y = digest_arg(b, 2);
    TOLMARK_RETURN_IF_ERROR(y);
    if (*variant == "dataset")
      e.emplace(PartialMergeError::DatasetHashMismatch{*x, *y});
    else
      e.emplace(PartialMergeError::ParamsHashMismatch{*x, *y});
  } else if (*variant == "overlap") {
    e.emplace(PartialMergeError::PartitionOverlap{arg<std::uint32_t>(b, 1).value(),
                                                   arg<std::uint32_t>(b, 2).value(),
                                                   arg<std::int64_t>(b, 3).value()});
  } else {
    // Any variant word not matched above lands here, including a misspelt one, and uses a as the
    // rank.
    e.emplace(PartialMergeError::RankCollision{arg<std::uint32_t>(b, 1).value()});
  }
  // The error is passed without a move because its own text is read again below.
  PyError mapped = partial_error_to_pyerr(*e);
  PyRef exc = mapped.materialise();
  PyRef out = checked(PyTuple_New(2)).value();
  PyTuple_SetItem(out.get(), 0, exc.release());
  PyTuple_SetItem(out.get(), 1, new_str(e->text()).release());
  return out;
}
FASTCALL_HOOK("frame_partial_error", &frame_partial_error);

const char* const kQueueNames[] = {"capacity", "secs", "nanos"};
const Params kQueueParams{"frame_queue_full", kQueueNames, 3, 3};

// All three values are converted before any is checked, so a bad one of any kind gives the same
// TypeError instead of its own conversion message.
PyResult<PyRef> frame_queue_full(PyObject*, FastArgs a) {
  auto bound = bind_args(kQueueParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto cap = arg<std::uint64_t>(*bound, 0);
  auto secs = arg<std::uint64_t>(*bound, 1);
  auto nanos = arg<std::uint32_t>(*bound, 2);
  if (!cap.ok() || !secs.ok() || !nanos.ok()) return err(type_error("bad arguments"));
  return error_object(queue_full_error(*cap, Timeout{*secs, *nanos}));
}
FASTCALL_HOOK("frame_queue_full", &frame_queue_full);

// The parts add up to the first figure, 1000 + 300 + 200 = 1500, against the second figure of
// 1000.
PyResult<PyRef> frame_out_of_budget(PyObject*, FastArgs) {
  return error_object(eval_error_to_pyerr(
      EvalError::out_of_budget(1500, 1000, {{"cells_store", 1000}, {"scores", 300}, {"match_flags", 200}})));
}
FASTCALL_HOOK("frame_out_of_budget", &frame_out_of_budget);

// ---------------------------------------------------------------------------
// Warnings and worker counts.

const char* const kWarnNames[] = {"message"};
const Params kWarnParams{"frame_warn", kWarnNames, 1, 1};

// None when the warning was issued, else the exception warn_user returned.
PyResult<PyRef> frame_warn(PyObject*, FastArgs a) {
  auto bound = bind_args(kWarnParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto msg = arg<std::string>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(msg);
  auto s = warn_user(*msg);
  if (s.ok()) return none_ref();
  return s.error().materialise();
}
FASTCALL_HOOK("frame_warn", &frame_warn);

const char* const kResolveNames[] = {"num_threads"};
// No parameter is required, so a call without num_threads is accepted. The worker variant below
// binds with this entry too.
const Params kResolveParams{"frame_resolve", kResolveNames, 1, 0};

PyResult<PyRef> frame_resolve(PyObject*, FastArgs a) {
  auto bound = bind_args(kResolveParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto n = arg<std::optional<std::uint64_t>>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(n);
  TOLMARK_ASSIGN_OR_RETURN(const std::size_t workers, resolve_num_threads(*n));
  return new_uint(workers);
}
FASTCALL_HOOK("frame_resolve", &frame_resolve);

// resolve_num_threads called on a worker of a per-call pool of 2 threads;
// returns the counts of two such calls.
PyResult<PyRef> frame_resolve_in_worker(PyObject*, FastArgs a) {
  auto bound = bind_args(kResolveParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto n = arg<std::optional<std::uint64_t>>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(n);
  auto pool = build_thread_pool(2);
  if (!pool.ok()) return err(value_error(pool.error()));
  // The value 99 is a marker: if it comes back, the assignment on the worker never ran.
  std::size_t first = 99, second = 99;
  {
    // This thread waits in install while the worker asks for the interpreter lock. If the lock
    // were kept here, each would wait for the other forever.
    ReleaseLock unlocked;
    (*pool)->install([&] {
      // A pool thread was not started by Python, so it needs a thread state and the lock before it
      // can make any Python call.
      PyGILState_STATE g = PyGILState_Ensure();
      {
        Attached attached;
        // No signal handler runs on a worker: nothing can fail here.
        first = resolve_num_threads(*n).value();
        // The repeat runs on the same worker straight after the first, so a result that depends on
        // an earlier call would show as two different counts.
        second = resolve_num_threads(*n).value();
      }
      // Comes after the inner block so that attached is destroyed while the lock is still held.
      PyGILState_Release(g);
    });
  }
  PyRef out = checked(PyTuple_New(2)).value();
  PyTuple_SetItem(out.get(), 0, new_uint(first).release());
  PyTuple_SetItem(out.get(), 1, new_uint(second).release());
  return out;
}
FASTCALL_HOOK("frame_resolve_in_worker", &frame_resolve_in_worker);

const char* const kEnvNames[] = {"raw"};
const Params kEnvParams{"frame_parse_env", kEnvNames, 1, 1};

PyResult<PyRef> frame_parse_env(PyObject*, FastArgs a) {
  auto bound = bind_args(kEnvParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto raw = arg<BytesView>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(raw);
  // The view is built from pointer and length, so zero bytes and bytes that are not valid UTF-8
  // reach the parser unchanged. It points into the caller's buffer, which raw keeps in reach for
  // the whole call.
  auto v = parse_num_threads_env(
      std::string_view(reinterpret_cast<const char*>(raw->data), raw->size));
  return v.has_value() ? new_uint(*v) : none_ref();
}
FASTCALL_HOOK("frame_parse_env", &frame_parse_env);

// Reads the names from Linux's /proc, one directory per thread. Where that directory can't be
// opened the list is empty. A thread that ends between the listing and the read adds an empty
// name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    // Skips the entries for the directory itself and its parent; the others are thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    names.push_back(name);
  }
  closedir(d);
  return names;
}

const char* const kPoolNames[] = {"n"};
const Params kPoolParams{"frame_build_pool", kPoolNames, 1, 1};

// Builds a per-call pool of n threads: the names of the process's threads
// that start with "tolmark-" while it lives, or the failure text. The
// thread that runs the main thread's interruptible calls ("tolmark-call",
// kept once an earlier call started it) belongs to no pool.
PyResult<PyRef> frame_build_pool(PyObject*, FastArgs a) {
  auto bound = bind_args(kPoolParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto n = arg<std::uint64_t>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(n);
  auto pool = build_thread_pool(*n);
  // A failure comes back as a str and a success as a list, so the caller can tell them apart by
  // type.
  if (!pool.ok()) return new_str(pool.error());
  // Workers name themselves as they start: wait (bounded) until all have.
  std::vector<std::string> ours;
  // At most 500 rounds of 10 ms, about five seconds of sleep. After that, the names found so far
  // are returned, even if there are fewer than n.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Each round lists all threads afresh, so names kept from the round before would be counted
    // twice.
    ours.clear();
    for (const auto& name : thread_names())
      if (name.rfind("tolmark-", 0) == 0 && name != "tolmark-call") ours.push_back(name);
    if (ours.size() >= *n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PyRef out = checked(PyList_New(0)).value();
  for (const auto& name : ours) PyList_Append(out.get(), new_str(name).get());
  return out;
}
FASTCALL_HOOK("frame_build_pool", &frame_build_pool);

// Binds with the parameters of frame_queue_full, so capacity has to be passed although only secs
// and nanos are read.
PyResult<PyRef> frame_duration(PyObject*, FastArgs a) {
  auto bound = bind_args(kQueueParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto secs = arg<std::uint64_t>(*bound, 1);
  auto nanos = arg<std::uint32_t>(*bound, 2);
  if (!secs.ok() || !nanos.ok()) return err(type_error("bad arguments"));
  return new_str(format_duration(Timeout{*secs, *nanos}));
}
FASTCALL_HOOK("frame_duration", &frame_duration);

}  // namespace
}  // namespace tolmark::testhooks

// ---------------------------------------------------------------------------
// EvalError mappers.

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

// One fixed error per tag, with 15 and above giving the rank collision. Only tags 6 and 11 look at
// sub: the first chooses between two budget errors, the second passes it to wire_variant.
EvalError sample_eval_error(std::uint64_t tag, std::uint64_t sub) {
  Digest32 zero{}, ramp{};
  // Fills the bytes 224 to 255, and 224 + 31 = 255 just fits. All have the high bit set, so a
  // mix-up with signed chars would show in the printed digest.
  for (std::size_t i = 0; i < 32; ++i) ramp[i] = static_cast<std::uint8_t>(224 + i);
  switch (tag) {
    case 0: return EvalError::dimension_mismatch("iou matrix is 2x3, expected 3x3");
    case 1: return EvalError::invalid_annotation("annotation id=4 references unknown image_id=9");
    case 2: return EvalError::json(JsonError{"expected value", 3, 14});
    case 3: return EvalError::mask(std::string("counts"), "malformed RLE counts string: bad");
    case 4: return EvalError::non_finite("detection score");
    case 5: return EvalError::invalid_config("");
    case 6:
      if (sub == 1) return EvalError::out_of_budget(0, 0);
      return EvalError::out_of_budget(1500, 1000, {{"cells_store", 1000}, {"scores", 300}, {"match_flags", 200}});
    case 7: return EvalError::not_implemented("retain_iou for this kind");
    case 8: return EvalError::per_pair_overflow(20, 10);
    case 9: return EvalError::lvis_federated_conflict(1, 2, "category has GT on image but is also in neg_category_ids");
    case 10: return EvalError::lvis_missing_frequency({3, -12});
    case 11: return EvalError::partial_wire_format(wire_variant(sub));
    case 12: return EvalError::partial_dataset_mismatch(zero, ramp);
    // The two digests are in the opposite order to the dataset case above, so swapped sides can be
    // told apart in the message.
    case 13: return EvalError::partial_params_mismatch(ramp, zero);
    // 4294967295 is the largest unsigned 32-bit value and would print as -1 if it passed through a
    // signed type, while the last argument really is -1.
    case 14: return EvalError::partial_partition_overlap(7, 4294967295u, -1);
    default: return EvalError::partial_rank_collision(4294967295u);
  }
}

const char* const kEvalNames[] = {"mapper", "tag", "sub"};
const Params kEvalParams{"frame_eval_error", kEvalNames, 3, 2};

// (mapper, tag, sub) -> (exception, the error's text). Mapper "eval" runs
// eval_error_to_pyerr here, "thread" on another thread with the lock
// released.
PyResult<PyRef> frame_eval_error(PyObject*, FastArgs a) {
  auto bound = bind_args(kEvalParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  auto mapper = arg<std::string>(*bound, 0);
  TOLMARK_RETURN_IF_ERROR(mapper);
  auto tag = arg<std::uint64_t>(*bound, 1);
  TOLMARK_RETURN_IF_ERROR(tag);
  auto sub = arg_or<std::uint64_t>(*bound, 2, 0);
  TOLMARK_RETURN_IF_ERROR(sub);
  EvalError e = sample_eval_error(*tag, *sub);
  // The text must be taken now, since both branches below move the error away.
  const std::string text = e.text();
  std::optional<PyError> mapped;
  if (*mapper == "eval") {
    mapped.emplace(eval_error_to_pyerr(std::move(e)));
  } else {
    ReleaseLock unlocked;
    // The lambda works on e and mapped by reference, so the join is what keeps them alive long
    // enough and makes the result visible here.
    std::thread([&] { mapped.emplace(eval_error_to_pyerr(std::move(e))); }).join();
    // Still inside the unlocked block: the mapping must have held back from creating Python
    // objects. That step is left to the materialise call below, where the lock is held again.
    if (!mapped->is_deferred()) throw Panic("a deferred error was materialised without the lock");
  }
  PyRef exc = mapped->materialise();
  PyRef out = checked(PyTuple_New(2)).value();
  PyTuple_SetItem(out.get(), 0, exc.release());
  PyTuple_SetItem(out.get(), 1, new_str(text).release());
  return out;
}
FASTCALL_HOOK("frame_eval_error", &frame_eval_error);

}  // namespace
}  // namespace tolmark::testhooks

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

const char* const kExcNames[] = {"index"};
const Params kExcParams{"frame_exception_class", kExcNames, 1, 1};

// This copy's class object for ExcKind `index` (created on first use).
PyResult<PyRef> frame_exception_class(PyObject*, FastArgs a) {
  auto bound = bind_args(kExcParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  TOLMARK_ASSIGN_OR_RETURN(auto index, arg<std::uint64_t>(*bound, 0));
  // The cast to ExcKind does no range check, so the index is compared with the number of kinds
  // first.
  if (index >= kExcKindCount) return err(value_error("no such exception class"));
  return PyRef::borrow(exception_type_object(static_cast<ExcKind>(index)));
}
FASTCALL_HOOK("frame_exception_class", &frame_exception_class);

}  // namespace
}  // namespace tolmark::testhooks

namespace tolmark::testhooks {
namespace {

using namespace tolmark::ffi;

const char* const kAddNames[] = {"module", "name", "value"};
const Params kAddParams{"frame_module_add", kAddNames, 3, 3};

// The module add behind every registration, applied to any module object.
PyResult<PyRef> frame_module_add(PyObject*, FastArgs a) {
  auto bound = bind_args(kAddParams, a);
  TOLMARK_RETURN_IF_ERROR(bound);
  TOLMARK_ASSIGN_OR_RETURN(auto name, arg<std::string>(*bound, 1));
  // The value is passed with a new reference, so the caller's own is untouched. The name's
  // characters belong to the local string, which outlives the call.
  TOLMARK_RETURN_IF_ERROR(module_add((*bound)[0], name.c_str(), PyRef::borrow((*bound)[2])));
  return none_ref();
}
FASTCALL_HOOK("frame_module_add", &frame_module_add);

}  // namespace
}  // namespace tolmark::testhooks
