// A named OS thread that can be joined, tested for having ended, or
// detached. Unlike std::thread, dropping a handle never terminates the
// process: it detaches. An exception that leaves the body ends the thread
// and is reported by `join` as a panic.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/src/base/result.hpp"

namespace tolmark::background {

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(WorkerThread&& o) noexcept;
  WorkerThread& operator=(WorkerThread&& o) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { detach(); }

  // Starts `body` on a new thread with the default stack size, named `name`
  // (cut to the 15 bytes Linux keeps), or the system's error text.
  static Result<WorkerThread, std::string> start(std::string name, std::function<void()> body);

  explicit operator bool() const { return attached_; }
  // The body has returned (a join cannot wait).
  bool finished() const;
  // Waits for the thread; true when its body ended by an exception.
  bool join();
  void detach();

 private:
  struct Shared {
    std::function<void()> body;
    std::string name;
    std::atomic<bool> finished{false};
    bool panicked = false;  // written before `finished`
  };
  static void* trampoline(void* arg);

  pthread_t tid_{};
  std::shared_ptr<Shared> shared_;
  bool attached_ = false;
};

}  // namespace tolmark::background
