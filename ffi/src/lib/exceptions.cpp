/*
 * Builds the module's Python exception classes when they are first needed, and issues user
 * warnings. Each kind has a row in a constant table, a slot for the finished class and a mutex,
 * its cell. A request reads the slot first; if that is empty it enters the cell, looks again,
 * creates the class from the row and stores it. A class created elsewhere can fill an empty slot
 * instead, and whichever comes first stays.
 */
#include "ffi/src/lib/exceptions.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

namespace tolmark::ffi {

namespace {

struct ExcInfo {
  const char* qualified;
  PyObject* (*base)();
  const char* doc;
};

// The PyExc_ pointers are variables of the interpreter, so the table holds functions that read
// them when a class is created, not when the table is initialised.
PyObject* base_runtime() { return PyExc_RuntimeError; }
PyObject* base_value() { return PyExc_ValueError; }
PyObject* base_user_warning() { return PyExc_UserWarning; }

// Indexed by the value of ExcKind, so the rows must keep the enum's order: QueueFullError is 1 and
// takes the second row. A row left out at the end would still compile, with null pointers in it.
const ExcInfo kExcInfo[kExcKindCount] = {
    {"tolmark._core.OutOfBudgetError", base_runtime,
     "The evaluator's state outgrew its memory budget (`memory_budget_bytes`).\n\n"
     "Attributes: used_bytes, budget_bytes, breakdown."},
    {"tolmark._core.QueueFullError", base_runtime,
     "Background evaluator's submit queue was full.\n\n"
     "Attributes: queue_capacity, timeout."},
    {"tolmark._core.MemoryBudgetWarning", base_user_warning,
     "The evaluation's memory use crossed the soft-warn threshold, 80% of `memory_budget_bytes`."},
    {"tolmark._core.InvalidAnnotationError", base_value,
     "Annotation could not be parsed or references an unknown image_id / category_id."},
    {"tolmark._core.NonFiniteError", base_value,
     "A NaN or infinity reached arithmetic that cannot tolerate it (e.g., a detection score)."},
    {"tolmark._core.DimensionMismatchError", base_value,
     "Two annotations or two RLEs disagree on dimensions in a way that makes the operation "
     "undefined."},
    {"tolmark._core.InvalidConfigError", base_value,
     "Caller-supplied evaluation parameters are inconsistent with the data they are being "
     "applied to."},
    {"tolmark._core.PartialFormatMismatch", base_runtime,
     "Distributed-eval partial blob is malformed or of another kind than the merge (its magic,\n"
     "version, checksum, kind, iou_type, parity_mode, retain_iou, grid dimensions or encoding).\n\n"
     "Attributes: kind (the check that failed: 'too_short', 'wrong_magic', 'wrong_version', 'crc',\n"
     "'paradigm_mismatch', 'kernel_mismatch', 'grid_mismatch', 'parity_mismatch', 'aligned_decode'\n"
     "or 'internal')."},
    {"tolmark._core.PartialDatasetMismatch", base_runtime,
     "Distributed-eval partial was computed against a different dataset than the receiving "
     "evaluator.\n\n"
     "Attributes: expected (bytes), actual (bytes)."},
    {"tolmark._core.PartialParamsMismatch", base_runtime,
     "Distributed-eval partial was computed against different evaluation params than the "
     "receiving evaluator.\n\n"
     "Attributes: expected (bytes), actual (bytes)."},
    {"tolmark._core.PartialPartitionOverlap", base_runtime,
     "Two distributed-eval partials cover the same image_id (sampler bug).\n\n"
     "Attributes: rank_a, rank_b, image_id."},
    {"tolmark._core.PartialRankCollision", base_runtime,
     "Two strict-mode distributed-eval partials share a rank_id.\n\n"
     "Attributes: rank_id."},
};

// Null until the class is created or adopted, then never changed. A filled slot owns one reference
// that is never released, which is what keeps the borrowed pointers handed out valid.
std::atomic<PyObject*> slots[kExcKindCount];
std::mutex cells[kExcKindCount];

// A child made by fork() starts with fresh cells: a thread that held one
// there (waiting for the interpreter lock to create its class, which the
// forking thread held) does not exist in the child. Taking the cells before
// the fork instead could wait for good on that very thread. A class it had
// not yet stored is created again by the child's first user.
void fresh_cells_in_child() {
  // Constructed over the old mutex without destroying it first, as destroying a mutex that may be
  // held is undefined.
  for (std::mutex& m : cells) new (&m) std::mutex;
}
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &fresh_cells_in_child);

// Takes the pending error off the interpreter and returns its str(). The text is empty when there
// is no value or str() fails, and no error is left set either way.
std::string describe_current_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  std::string out;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) out = c;
      Py_DECREF(s);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

}  // namespace

const char* exception_name(ExcKind kind) {
  const char* q = kExcInfo[static_cast<std::size_t>(kind)].qualified;
  // sizeof counts the terminating NUL, hence the -1: 14 characters are skipped, and
  // "tolmark._core.QueueFullError" gives "QueueFullError". The result points into the table's
  // literal, so nobody frees it.
  return q + sizeof("tolmark._core.") - 1;
}

PyObject* exception_type_object(ExcKind kind) {
  const std::size_t k = static_cast<std::size_t>(kind);
  if (PyObject* c = slots[k].load(std::memory_order_acquire)) return c;
  // The cell is entered without the interpreter lock, so a thread waiting here
  // never blocks the one creating the class.
  PyObject* created = nullptr;
  std::string failure;
  bool failed = false;
  PyThreadState* ts = PyEval_SaveThread();
  std::unique_lock<std::mutex> cell(cells[k]);
  // Another thread may have stored the class while this one waited for the cell; without this
  // second look it would be created twice.
  if (slots[k].load(std::memory_order_acquire) == nullptr) {
    // The creator retakes the lock inside the cell and keeps it.
    PyEval_RestoreThread(ts);
    const ExcInfo& info = kExcInfo[k];
    created = PyErr_NewExceptionWithDoc(info.qualified, info.doc, info.base(), nullptr);
    if (created == nullptr) {
      failed = true;
      // Read here because it calls into Python, which needs the interpreter lock. The slot stays
      // null, so a later call tries again.
      failure = describe_current_error();
    } else {
      slots[k].store(created, std::memory_order_release);
    }
    cell.unlock();
  } else {
    // The cell is left before the interpreter lock is retaken: waiting for that lock with the cell
    // held would hold up other threads for a class that is already there.
    cell.unlock();
    PyEval_RestoreThread(ts);
  }
  if (failed) {
    std::string msg = "Failed to initialize new exception type.";
    if (!failure.empty()) msg += ": " + failure;
    throw Panic(msg);
  }
  return slots[k].load(std::memory_order_acquire);
}

void adopt_exception_class(ExcKind kind, PyObject* cls) {
  const std::size_t k = static_cast<std::size_t>(kind);
  std::lock_guard<std::mutex> cell(cells[k]);
  if (slots[k].load(std::memory_order_acquire) != nullptr) return;
  // The slot's own reference; the caller keeps its own. When the slot was already filled, no
  // reference is taken.
  Py_INCREF(cls);
  slots[k].store(cls, std::memory_order_release);
}

PyStatus warn_user(std::string_view message) {
  PyRef text = new_str(message);
  PyObject* warnings = PyImport_ImportModule("warnings");
  if (warnings == nullptr) return err(PyError::fetch());
  PyRef mod = PyRef::steal(warnings);
  PyObject* warn = PyObject_GetAttrString(mod.get(), "warn");
  if (warn == nullptr) return err(PyError::fetch());
  PyRef fn = PyRef::steal(warn);
  PyObject* r = PyObject_CallFunctionObjArgs(fn.get(), text.get(), PyExc_UserWarning, nullptr);
  // Null also when a warnings filter turns the warning into an exception, which then becomes this
  // call's error.
  if (r == nullptr) return err(PyError::fetch());
  Py_DECREF(r);
  return Unit{};
}

}  // namespace tolmark::ffi
