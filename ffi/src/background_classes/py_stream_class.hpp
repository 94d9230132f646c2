// The Python side that the panoptic and semantic background classes share:
// their running state, the start of the worker, the send of one update, the
// finalize requests, the shutdown and the getters. A kind `K` gives:
//   K::W                      the worker kind (stream_worker.hpp);
//   K::kClass                 the class name;
//   K::kUnreachable, K::kFinalized  the two texts of its own conditions
//                             (a worker lost, use after finalize);
//   K::to_pyerr(error)        the kind's error as a Python error (lock held);
//   K::Summary, K::summary_object(summary)  the finalize result and its object;
//   K::summary_warnings(summary)  a callable that raises the result's
//                             warnings once its object is kept.
// Methods that wait release the interpreter lock before they take the state
// mutex and retake it after letting go; the getters read atomics and take no
// mutex, so no thread waits for the state mutex holding the lock.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "background/src/instance_worker.hpp"
#include "background/src/stream_worker.hpp"
#include "background/src/worker_thread.hpp"
#include "ffi/src/background_classes/py_worker_common.hpp"
#include "ffi/src/lib/args.hpp"
#include "ffi/src/lib/classes.hpp"
#include "ffi/src/lib/entry.hpp"
#include "ffi/src/lib/errors.hpp"
#include "ffi/src/lib/interrupt.hpp"
#include "ffi/src/lib/py.hpp"

// What the next call does, after each way a finalize of class `cls` (a
// string literal) can end.
#define TOLMARK_STREAM_FINALIZE_AGAIN_DOC(cls)                                                        \
  "\n\nOnce a finalize has returned its result, every finalize and submit raise\n"                    \
  "InvalidConfigError \"" cls " has already been finalized\". A finalize that raises\n"               \
  "leaves the evaluator open with every image accepted when an image submitted earlier was\n"        \
  "refused or it was interrupted while the queue drained: call a finalize again. One that raises\n"   \
  "after its result was made (Ctrl-C at its end, a warning turned into an error) keeps the result:\n" \
  "the same call returns it, and the other finalize is refused with a note naming that call. Any\n"  \
  "other failure (an error of the evaluation, a worker that is gone) leaves the evaluator finalized."

namespace tolmark::ffi::bgs {

template <class W>
struct StreamRunning {
  background::WorkerOptions options;
  background::Sender<typename W::Message> tx;
  std::shared_ptr<background::StreamWorkerShared<typename W::Error>> shared;
  background::WorkerThread handle;
};

template <class W>
struct StreamNative {
  std::timed_mutex state_mu;  // timed: a stopped call stops waiting for it
  std::optional<StreamRunning<W>> state;  // empty once finalized
  // The running state's record and whether it is still there, for the
  // getters: they read without the state mutex, which a submit waiting for
  // room or a finalize holds for as long as the worker takes.
  std::shared_ptr<background::StreamWorkerShared<typename W::Error>> shared;
  std::atomic<bool> running{true};
  // The process that started the worker: a forked child inherits the object
  // but neither the thread nor a consistent state mutex.
  pid_t owner_pid = 0;
  // A committed finalize's result not handed over yet (lock held).
  std::optional<bg::KeptResult> kept;
  bool forked() const { return getpid() != owner_pid; }
};

// Starts the worker thread on `evaluator` and waits briefly for its report.
template <class K>
PyResult<std::unique_ptr<StreamNative<typename K::W>>> start_stream_worker(typename K::W::Evaluator evaluator,
                                                                           background::WorkerOptions options) {
  using W = typename K::W;
  auto shared = std::make_shared<background::StreamWorkerShared<typename W::Error>>();
  shared->n_images.store(W::n_images(evaluator), std::memory_order_relaxed);
  auto [tx, rx] = background::make_channel<typename W::Message>(options.queue_capacity);
  auto start = std::make_shared<background::StreamWorkerStart<W>>(background::StreamWorkerStart<W>{
      background::StreamWorkerSettings{options.affinity, options.pool_threads, options.nice}, std::move(rx),
      std::move(evaluator), shared});
  auto thread = background::WorkerThread::start(background::kStreamWorkerName, [start] { start->run(); });
  if (!thread.ok())
    return err(PyError::deferred(runtime_error_class, "failed to spawn background worker: " + thread.error()));
  auto native = std::make_unique<StreamNative<W>>();
  native->owner_pid = getpid();
  native->shared = shared;
  native->state.emplace(
      StreamRunning<W>{std::move(options), std::move(tx), std::move(shared), std::move(thread).value()});
  // A failure from here drops the running state: the queue closes and the
  // worker, detached, ends on its own. Nobody else sees the object yet.
  auto& report = native->shared->report;
  TOLMARK_RETURN_IF_ERROR(
      bg::wait_for_scheduling_report(K::kClass, [&]() -> PyResult<std::optional<background::SchedulingReport>> {
        return report.take();
      }));
  return native;
}

struct QueueFull {
  std::uint64_t capacity;
  bg::Span timeout;
};

// Use after finalize: a call that finds the running state gone.
struct AlreadyFinalized {};
// The worker ended, or the queue closed, before it answered.
struct WorkerLost {};

template <class K>
using StreamFailure = std::variant<AlreadyFinalized, WorkerLost, bg::CallFailure<typename K::W::Error>>;

// The class's own two conditions raise what the instance class raises for
// them, so that one `except` serves the three classes.
template <class K>
PyError finalized_error() {
  return bg::finalized_error(K::kFinalized);
}

template <class K>
PyError unreachable_error() {
  return bg::worker_lost_error(K::kUnreachable);
}

template <class K>
PyError failure_to_pyerr(bg::CallFailure<typename K::W::Error> f) {
  return bg::call_failure_to_pyerr(std::move(f), [](const typename K::W::Error& e) { return K::to_pyerr(e); });
}

template <class K>
PyError failure_to_pyerr(StreamFailure<K> f) {
  if (std::holds_alternative<AlreadyFinalized>(f)) return finalized_error<K>();
  if (std::holds_alternative<WorkerLost>(f)) return unreachable_error<K>();
  return failure_to_pyerr<K>(std::get<bg::CallFailure<typename K::W::Error>>(std::move(f)));
}

// Sends one update (lock held on entry and on return): a stored worker error
// first, then the message with back-pressure. Interruptible while it waits
// for the state or for room; nothing is queued then.
template <class K>
PyResult<PyRef> send_update(StreamNative<typename K::W>& n, typename K::W::Message msg,
                            std::optional<bg::Span> timeout) {
  using Failure = bg::CallFailure<typename K::W::Error>;
  if (n.forked()) return err(bg::forked_error(K::kUnreachable));
  std::variant<std::monostate, QueueFull, StreamFailure<K>> outcome;
  auto send = [&] {
    auto g = lock_cancellable(n.state_mu);
    if (!n.state) {
      outcome = StreamFailure<K>(AlreadyFinalized{});
    } else if (auto e = bg::take_stored_error(*n.state->shared)) {
      outcome = StreamFailure<K>(Failure::refused(std::move(*e), bg::kEarlierSubmitOnSubmit));
    } else {
      const auto s = bg::send_leg(n.state->tx, msg, timeout, n.state->shared->queue_depth);
      if (s == bg::SendStatus::Gone) outcome = StreamFailure<K>(WorkerLost{});
      if (s == bg::SendStatus::Full) outcome = QueueFull{n.state->options.queue_capacity, *timeout};
    }
    // An unsent message and its images go here, without the lock.
    msg.value.template emplace<typename K::W::Message::Shutdown>();
  };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(send));
  if (auto* full = std::get_if<QueueFull>(&outcome))
    return err(queue_full_error(full->capacity, Timeout{full->timeout.secs, full->timeout.nanos}));
  if (auto* f = std::get_if<StreamFailure<K>>(&outcome)) return err(failure_to_pyerr<K>(std::move(*f)));
  return none_ref();
}

// Takes the running state out of `n` (the object reads as finalized from
// here on). State mutex held.
template <class W>
StreamRunning<W> take_running(StreamNative<W>& n) {
  StreamRunning<W> st = std::move(*n.state);
  n.state.reset();
  n.running.store(false, std::memory_order_relaxed);
  return st;
}

// Lets the worker apply every update queued so far; an error it stored
// for one of them is raised and the evaluator stays running, so nothing
// accepted is dropped without a word. Otherwise takes the running state
// (leaving the object finalized whatever follows), sends the request made
// by `make_request(reply)`, waits for the reply and joins the worker. Lock
// released inside. Interruptible until the queue is drained (the long
// part: the finalize itself sums what the updates kept), the evaluator
// then left open with everything submitted; an interrupt after that is
// raised by the finalize once its result is kept (bg::hand_over).
template <class K, class T, class MakeRequest>
Result<T, StreamFailure<K>> finalize_steps(StreamNative<typename K::W>& n, MakeRequest& make_request) {
  using Error = typename K::W::Error;
  using Failure = bg::CallFailure<Error>;
  auto g = lock_cancellable(n.state_mu);
  if (!n.state) return err(StreamFailure<K>(AlreadyFinalized{}));
  const bool drained = background::drain_queue(n.state->tx);
  commit_call();
  if (drained) {
    if (auto e = n.state->shared->take_error()) return err(Failure::refused(std::move(*e), bg::kEarlierSubmitOnFinalize));
  }
  StreamRunning<typename K::W> st = take_running(n);
  // Returning early drops `st`: the queue closes and the worker, detached,
  // ends.
  if (!drained) {
    if (auto e = st.shared->take_error()) return err(Failure::refused(std::move(*e), bg::kEarlierSubmit));
    return err(StreamFailure<K>(WorkerLost{}));
  }
  auto [reply, slot] = background::ReplySlot<Result<T, Error>>::make();
  typename K::W::Message msg = make_request(std::move(reply));
  if (st.tx.send(msg) == bg::SendStatus::Gone) return err(StreamFailure<K>(WorkerLost{}));
  std::optional<Result<T, Error>> got = slot->recv();
  background::WorkerThread handle = std::move(st.handle);
  if (handle) (void)handle.join();  // a panic after the reply leaves it in force
  if (!got) return err(StreamFailure<K>(WorkerLost{}));
  if (!got->ok()) return err(Failure{std::move(*got).error()});
  bg::committed_checkpoint();
  return std::move(*got).value();
}

template <class K, class T, class MakeRequest>
PyResult<T> finalize_stream(StreamNative<typename K::W>& n, MakeRequest make_request) {
  if (n.forked()) return err(bg::forked_error(K::kUnreachable));
  std::optional<Result<T, StreamFailure<K>>> out;
  auto steps = [&] { out.emplace(finalize_steps<K, T>(n, make_request)); };
  TOLMARK_RETURN_IF_ERROR(run_unlocked(steps));
  if (!out->ok()) return err(failure_to_pyerr<K>(std::move(*out).error()));
  return std::move(*out).value();
}

// __exit__ and __del__: best-effort shutdown of a running evaluator.
template <class K>
void shutdown_stream(StreamNative<typename K::W>& n) {
  if (n.forked()) return;
  ReleaseLock unlocked;
  std::lock_guard<std::timed_mutex> g(n.state_mu);
  if (!n.state) return;
  StreamRunning<typename K::W> st = take_running(n);
  bg::shutdown_worker(st.tx, std::move(st.handle), st.options.shutdown_timeout);
}

// n_images and queue_depth: 0 once finalized (and in a forked child).
// Advisory: read without the state mutex.
template <class W, std::atomic<std::uint64_t> background::StreamWorkerShared<typename W::Error>::*Field>
std::uint64_t stream_counter(StreamNative<W>& n) {
  if (n.forked() || !n.running.load(std::memory_order_relaxed)) return 0;
  return ((*n.shared).*Field).load(std::memory_order_relaxed);
}

// Deallocation with the state still running drops it: nobody can ask for
// the results any more, so the queue is abandoned and the worker, detached,
// drops what is queued and ends. A forked child leaves the native half
// alone.
template <class Native>
void release_native(std::unique_ptr<Native>& native) {
  if (native && native->forked()) (void)native.release();
  if (native && native->state) native->state->tx.abandon();
  native.reset();
}

// The methods that read nothing but the running state, for a class whose
// instance value `Object` holds it as `native`.
template <class K, class Object>
struct StreamMethods {
  using W = typename K::W;
  using Message = typename W::Message;

  static StreamNative<W>& native_of(PyObject* self) { return *value_of<Object>(self).native; }

  // The finalize `call`'s result when it was kept for it (bg::take_kept).
  static std::optional<PyResult<PyRef>> take_kept(StreamNative<W>& n, std::string_view call) {
    return bg::take_kept(n.kept, call, [] { return finalized_error<K>(); });
  }

  // A worker whose finalize request carries notes (`Message::FinalizeNotes`)
  // writes them before it replies; `K::finalize_notes(notes)` reports them
  // once the result is kept.
  static PyResult<PyRef> finalize(PyObject* self) {
    StreamNative<W>& n = native_of(self);
    if (auto kept = take_kept(n, "finalize()")) return std::move(*kept);
    if constexpr (requires { typename Message::FinalizeNotes; }) {
      auto notes = std::make_shared<typename Message::FinalizeNotes>();
      auto r = finalize_stream<K, typename K::Summary>(n, [&](auto reply) {
        return Message{typename Message::Finalize{std::move(reply), notes}};
      });
      if (!r.ok()) return err(std::move(r).error());
      TOLMARK_ASSIGN_OR_RETURN(PyRef out, K::summary_object(std::move(r).value()));
      return bg::hand_over(n.kept, "finalize()", std::move(out), [&] { return K::finalize_notes(*notes); });
    } else {
      auto r = finalize_stream<K, typename K::Summary>(
          n, [](auto reply) { return Message{typename Message::Finalize{std::move(reply)}}; });
      if (!r.ok()) return err(std::move(r).error());
      typename K::Summary summary = std::move(r).value();
      auto warnings = K::summary_warnings(summary);
      TOLMARK_ASSIGN_OR_RETURN(PyRef out, K::summary_object(std::move(summary)));
      return bg::hand_over(n.kept, "finalize()", std::move(out), warnings);
    }
  }

  // A worker whose request carries notes (`Message::PartialNotes`) writes
  // them before it replies; `K::partial_notes(notes)` reports them.
  static PyResult<PyRef> finalize_to_partial(PyObject* self) {
    StreamNative<W>& n = native_of(self);
    if (auto kept = take_kept(n, "finalize_to_partial()")) return std::move(*kept);
    auto blob_object = [](PyResult<std::vector<std::uint8_t>> r) -> PyResult<PyRef> {
      if (!r.ok()) return err(std::move(r).error());
      const std::vector<std::uint8_t> blob = std::move(r).value();
      return new_bytes(blob.data(), blob.size());
    };
    if constexpr (requires { typename Message::PartialNotes; }) {
      auto notes = std::make_shared<typename Message::PartialNotes>();
      TOLMARK_ASSIGN_OR_RETURN(PyRef out, blob_object(finalize_stream<K, std::vector<std::uint8_t>>(n, [&](auto reply) {
                                 return Message{typename Message::FinalizeToPartial{std::move(reply), notes}};
                               })));
      return bg::hand_over(n.kept, "finalize_to_partial()", std::move(out), [&] { return K::partial_notes(*notes); });
    } else {
      TOLMARK_ASSIGN_OR_RETURN(PyRef out, blob_object(finalize_stream<K, std::vector<std::uint8_t>>(n, [](auto reply) {
                                 return Message{typename Message::FinalizeToPartial{std::move(reply)}};
                               })));
      return bg::hand_over(n.kept, "finalize_to_partial()", std::move(out), [] { return PyStatus(Unit{}); });
    }
  }

  static PyResult<PyRef> enter(PyObject* self) { return PyRef::borrow(self); }

  static PyResult<PyRef> exit(PyObject* self, FastArgs fa) {
    static constexpr const char* kNames[] = {"exc_type", "exc", "tb"};
    static const Params kParams{"__exit__", kNames, 3, 0};
    TOLMARK_ASSIGN_OR_RETURN(BoundArgs b, bind_args(kParams, fa));
    (void)b;
    shutdown_stream<K>(native_of(self));
    return none_ref();
  }

  static PyResult<PyRef> del(PyObject* self) {
    shutdown_stream<K>(native_of(self));
    return none_ref();
  }

  static PyResult<PyRef> n_images(PyObject* self) {
    return new_uint(stream_counter<W, &background::StreamWorkerShared<typename W::Error>::n_images>(native_of(self)));
  }
  static PyResult<PyRef> queue_depth(PyObject* self) {
    return new_uint(
        stream_counter<W, &background::StreamWorkerShared<typename W::Error>::queue_depth>(native_of(self)));
  }

  static void dealloc(PyObject* self) noexcept {
    run_dealloc([&] {
      Object& o = value_of<Object>(self);
      release_native(o.native);
      o.~Object();
    });
    free_instance(self);
  }

  // finalize, finalize_to_partial, __enter__, __exit__, __del__ with their
  // docstrings, after the class's own methods.
  static void add_methods(ClassDef& d, const char* finalize_doc, const char* partial_doc) {
    static constexpr const char kEnterDoc[] = "__enter__($self)\n--\n\nContext-manager entry.";
    static constexpr const char kExitDoc[] =
        "__exit__($self, exc_type=None, exc=None, tb=None)\n--\n\nContext-manager exit: best-effort shutdown; "
        "updates still queued are dropped unevaluated.";
    static constexpr const char kDelDoc[] =
        "__del__($self)\n--\n\nBest-effort shutdown of an evaluator dropped without `finalize()` or `__exit__`; "
        "updates still queued are dropped unevaluated.";
    d.dealloc = &dealloc;
    d.methods.push_back(noargs_method<&finalize>("finalize", finalize_doc));
    d.methods.push_back(noargs_method<&finalize_to_partial>("finalize_to_partial", partial_doc));
    d.methods.push_back(noargs_method<&enter>("__enter__", kEnterDoc));
    d.methods.push_back(fastcall_method<&exit>("__exit__", kExitDoc));
    d.methods.push_back(noargs_method<&del>("__del__", kDelDoc));
  }
};

}  // namespace tolmark::ffi::bgs
