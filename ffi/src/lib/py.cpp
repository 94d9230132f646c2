#include "ffi/src/lib/py.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "ffi/src/lib/interrupt.hpp"

namespace tolmark::ffi {

namespace {

// > 0: attached with the lock held; 0: not attached (or lock released);
// < 0: attaching is forbidden on this thread.
thread_local long tl_attached = 0;

// The queue is never destroyed: threads still running native work at
// interpreter exit (a detached background worker's submitter, say) may drop
// references while the process runs its static destructors.
std::mutex& pending_mu = *new std::mutex;
std::vector<PyObject*>& pending = *new std::vector<PyObject*>;
std::atomic<std::size_t> pending_n{0};
// Set by the module's atexit hook: from then on a thread that finishes
// native work never retakes the lock (under 3.11 a daemon thread that does
// so during finalization exits through a forced unwind, which a destructor
// cannot pass), it waits for the process to end instead.
std::atomic<bool> exiting{false};
// The thread that ran the hook (it goes on finalizing and must not park).
std::atomic<pthread_t> exit_thread{};
// Threads between their look at `exiting` and the end of their retake of
// the lock: the hook lets them through before finalization begins.
std::atomic<int> retaking{0};

// fork() copies the queue's mutex as it stands: taken by a thread that does
// not exist in the child, whose every entry would then wait for good. The
// forking thread holds it across the fork instead, so both processes go on
// with a whole queue; the child releases the references queued before the
// fork, which its copy of the objects still counts. The child's only thread
// is retaking nothing.
void lock_queue_for_fork() { pending_mu.lock(); }
void unlock_queue_in_parent() { pending_mu.unlock(); }
void unlock_queue_in_child() {
  pending_mu.unlock();
  retaking.store(0);
}
[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork(&lock_queue_for_fork, &unlock_queue_in_parent, &unlock_queue_in_child);

[[noreturn]] void trap(const char* what) {
  std::fprintf(stderr, "tolmark: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

bool lock_held() { return tl_attached > 0; }

void mark_interpreter_exiting() noexcept {
  exit_thread.store(pthread_self(), std::memory_order_relaxed);
  exiting.store(true);
  // A thread that saw the flag clear may be waiting for the lock, which the
  // hook holds: let it in now, while finalization has not begun (it would
  // exit the thread from inside our frames afterwards). Later arrivals park.
  // At most a second, so that a stuck thread cannot stop the exit.
  for (int i = 0; i < 1000 && retaking.load() > 0; ++i) {
    PyThreadState* st = PyEval_SaveThread();
    timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
    PyEval_RestoreThread(st);
  }
}

void park_until_exit() noexcept {
  for (;;) pause();
}

Attached::Attached() {
  if (tl_attached < 0) trap("uncaught panic at ffi boundary: attaching is forbidden on this thread");
  ++tl_attached;
  release_pending();
}

Attached::~Attached() { --tl_attached; }

ReleaseLock::ReleaseLock() : saved_(tl_attached) {
  interrupt_detail::handler_waits();
  tl_attached = 0;
  state_ = PyEval_SaveThread();
}

ReleaseLock::~ReleaseLock() {
  // Sequentially consistent with the hook: either this thread sees the flag
  // or the hook sees it counted.
  retaking.fetch_add(1);
  if (exiting.load() && !pthread_equal(exit_thread.load(std::memory_order_relaxed), pthread_self())) {
    retaking.fetch_sub(1);
    park_until_exit();
  }
  PyEval_RestoreThread(state_);
  retaking.fetch_sub(1);
  tl_attached = saved_;
  release_pending();
}

void drop_reference(PyObject* obj) noexcept {
  if (lock_held()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard<std::mutex> g(pending_mu);
  pending.push_back(obj);
  pending_n.fetch_add(1, std::memory_order_release);
}

void release_pending() noexcept {
  if (pending_n.load(std::memory_order_acquire) == 0) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> g(pending_mu);
    batch.swap(pending);
    pending_n.store(0, std::memory_order_release);
  }
  // A release may run a destructor that queues again; those wait for the next turn.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

std::size_t pending_count() noexcept { return pending_n.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------

PyError PyError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) throw Panic("a Python error was reported without an exception set");
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  Py_XDECREF(type);
  if (value == nullptr) throw Panic("a Python exception could not be normalised");
  return materialised(PyRef::steal(value));
}

namespace {

// Calls `exc.add_note(note)`; false (the error set) when the call fails.
bool add_note(PyObject* exc, const std::string& note) {
  PyRef text = new_str(note);
  PyRef name = new_str("add_note");
  PyObject* r = PyObject_CallMethodObjArgs(exc, name.get(), text.get(), nullptr);
  if (r == nullptr) return false;
  Py_DECREF(r);
  return true;
}

}  // namespace

PyRef PyError::materialise() const {
  PyRef out = exc_;
  if (!out) {
    PyObject* cls = cls_ != nullptr ? cls_() : PyExc_RuntimeError;
    PyRef msg = new_str(message_);
    PyObject* exc = PyObject_CallFunctionObjArgs(cls, msg.get(), nullptr);
    if (exc == nullptr) return PyError::fetch().exc_;
    out = PyRef::steal(exc);
    if (set_attributes_ && !set_attributes_(out.get())) return PyError::fetch().exc_;
  }
  if (!note_.empty() && !add_note(out.get(), note_)) return PyError::fetch().exc_;
  return out;
}

void PyError::restore() const {
  if (!note_.empty() || (!exc_ && set_attributes_)) {
    PyRef exc = materialise();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return;
  }
  if (exc_) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc_.get())), exc_.get());
    return;
  }
  PyObject* cls = cls_ != nullptr ? cls_() : PyExc_RuntimeError;
  PyRef msg = new_str(message_);
  PyErr_SetObject(cls, msg.get());
}

PyResult<PyRef> checked(PyObject* obj) {
  if (obj == nullptr) return err(PyError::fetch());
  return PyRef::steal(obj);
}

PyObject* type_error_class() { return PyExc_TypeError; }
PyObject* value_error_class() { return PyExc_ValueError; }
PyObject* runtime_error_class() { return PyExc_RuntimeError; }
PyObject* overflow_error_class() { return PyExc_OverflowError; }
PyObject* not_implemented_error_class() { return PyExc_NotImplementedError; }
PyObject* attribute_error_class() { return PyExc_AttributeError; }

PyError with_note(PyError error, const std::string& note) {
  PyRef exc = error.materialise();
  if (!add_note(exc.get(), note)) return PyError::fetch();
  return PyError::materialised(std::move(exc));
}

// ---------------------------------------------------------------------------

namespace {
PyRef must(PyObject* obj, const char* what) {
  if (obj == nullptr) {
    const bool no_memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
    PyErr_Clear();
    if (no_memory) throw std::bad_alloc();
    throw Panic(what);
  }
  return PyRef::steal(obj);
}
}  // namespace

PyRef new_str(std::string_view s) {
  const auto n = static_cast<Py_ssize_t>(s.size());
  PyObject* str = PyUnicode_DecodeUTF8(s.data(), n, nullptr);
  if (str == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    str = PyUnicode_DecodeUTF8(s.data(), n, "backslashreplace");
  }
  return must(str, "failed to allocate a Python str");
}
PyObject* interned_key(const char* literal) {
  // A handful of call sites, each passing its own literal: found by address.
  struct Entry {
    const char* literal;
    PyObject* str;
  };
  static Entry table[32];
  static std::size_t used = 0;
  for (std::size_t i = 0; i < used; ++i)
    if (table[i].literal == literal) return table[i].str;
  PyObject* str = PyUnicode_InternFromString(literal);
  if (str == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (used == std::size(table)) {
    Py_DECREF(str);
    return nullptr;
  }
  table[used++] = Entry{literal, str};
  return str;
}

PyRef new_int(std::int64_t v) { return must(PyLong_FromLongLong(v), "failed to allocate a Python int"); }
PyRef new_uint(std::uint64_t v) {
  return must(PyLong_FromUnsignedLongLong(v), "failed to allocate a Python int");
}
PyRef new_float(double v) { return must(PyFloat_FromDouble(v), "failed to allocate a Python float"); }
PyRef new_bytes(const void* data, std::size_t n) {
  return must(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n)),
              "failed to allocate a Python bytes object");
}
PyRef new_bool(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
PyRef none_ref() { return PyRef::borrow(Py_None); }

PyRef new_list() { return must(PyList_New(0), "failed to allocate a Python list"); }

PyStatus list_append(PyObject* list, PyRef value) {
  if (PyList_Append(list, value.get()) < 0) return err(PyError::fetch());
  return Unit{};
}

PyRef tuple_of(std::initializer_list<PyRef> items) {
  PyRef t = must(PyTuple_New(static_cast<Py_ssize_t>(items.size())), "failed to allocate a Python tuple");
  Py_ssize_t i = 0;
  for (const PyRef& item : items) {
    // PyTuple_SetItem steals: hand it a reference of its own.
    PyTuple_SetItem(t.get(), i++, PyRef(item).release());
  }
  return t;
}

PyRef new_dict() { return must(PyDict_New(), "failed to allocate a Python dict"); }

PyStatus dict_set(PyObject* dict, std::string_view key, PyRef value) {
  PyRef k = new_str(key);
  if (PyDict_SetItem(dict, k.get(), value.get()) < 0) return err(PyError::fetch());
  return Unit{};
}

namespace {
std::atomic<PyObject*> panic_class{nullptr};
}

PyObject* panic_exception_class() {
  if (PyObject* c = panic_class.load(std::memory_order_acquire)) return c;
  // Created under the interpreter lock, so no two threads race here.
  PyObject* c = PyErr_NewExceptionWithDoc(
      "tolmark._core.PanicException",
      "An internal failure of the native module; derives from BaseException so that\n"
      "handlers for Exception do not catch it.",
      PyExc_BaseException, nullptr);
  if (c == nullptr) return nullptr;
  panic_class.store(c, std::memory_order_release);
  return c;
}

void raise_panic(const char* message) noexcept {
  PyObject* cls = panic_exception_class();
  if (cls == nullptr) trap("uncaught panic at ffi boundary");
  PyObject* msg = PyUnicode_FromString(message);
  if (msg == nullptr) {
    // Not valid UTF-8 text: say so rather than lose the failure.
    PyErr_Clear();
    msg = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)),
                               "replace");
  }
  if (msg == nullptr) trap("uncaught panic at ffi boundary");
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

void raise_memory_error(const char* message) noexcept {
  // PyErr_SetString falls back to the interpreter's preallocated
  // MemoryError when the message itself cannot be allocated.
  PyErr_SetString(PyExc_MemoryError, message);
}

std::string utf8_text(PyObject* str, std::string_view fallback) {
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(str, &n);
  if (c == nullptr) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(c, static_cast<std::size_t>(n));
}

std::string type_name(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (name == nullptr) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  std::string out = s != nullptr ? std::string(s, static_cast<std::size_t>(n)) : std::string("object");
  if (s == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

std::string fixed4(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // %.4f of the largest double needs 309 digits before the point.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

}  // namespace tolmark::ffi
