#include "background/src/worker_thread.hpp"

#include "core/src/base/cancel.hpp"

#include <cstring>
#include <utility>

namespace tolmark::background {

WorkerThread::WorkerThread(WorkerThread&& o) noexcept
    : tid_(o.tid_), shared_(std::move(o.shared_)), attached_(std::exchange(o.attached_, false)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& o) noexcept {
  if (this != &o) {
    detach();
    tid_ = o.tid_;
    shared_ = std::move(o.shared_);
    attached_ = std::exchange(o.attached_, false);
  }
  return *this;
}

void* WorkerThread::trampoline(void* arg) {
  // The thread keeps its own share of the record: it may outlive the handle.
  std::shared_ptr<Shared>* boxed = static_cast<std::shared_ptr<Shared>*>(arg);
  std::shared_ptr<Shared> s = std::move(*boxed);
  delete boxed;
  if (!s->name.empty()) pthread_setname_np(pthread_self(), s->name.c_str());
  // The test hooks may hold a worker at its checkpoints (it works for no
  // call, so nothing else stops there).
  cancel_detail::tl_holdable = true;
  try {
    s->body();
  } catch (...) {
    s->panicked = true;
  }
  // The body's captures go before the thread counts as finished.
  s->body = nullptr;
  s->finished.store(true, std::memory_order_release);
  return nullptr;
}

Result<WorkerThread, std::string> WorkerThread::start(std::string name, std::function<void()> body) {
  auto shared = std::make_shared<Shared>();
  shared->body = std::move(body);
  if (name.size() > 15) name.resize(15);
  shared->name = std::move(name);
  auto* boxed = new std::shared_ptr<Shared>(shared);
  pthread_t tid;
  const int rc = pthread_create(&tid, nullptr, &WorkerThread::trampoline, boxed);
  if (rc != 0) {
    delete boxed;
    return err(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  WorkerThread t;
  t.tid_ = tid;
  t.shared_ = std::move(shared);
  t.attached_ = true;
  return t;
}

bool WorkerThread::finished() const {
  return shared_ != nullptr && shared_->finished.load(std::memory_order_acquire);
}

bool WorkerThread::join() {
  if (!attached_) return false;
  pthread_join(tid_, nullptr);
  attached_ = false;
  return shared_->panicked;
}

void WorkerThread::detach() {
  if (!attached_) return;
  pthread_detach(tid_);
  attached_ = false;
}

}  // namespace tolmark::background
