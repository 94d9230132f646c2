// One lazily created value per thread, owned by a table and dropped with it.
// A thread finds its value again through a thread-local memo, so only the
// first request of each thread takes the table's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tolmark {

template <class T>
class PerThread {
 public:
  PerThread() : serial_(next_serial()) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's value, created on its first request.
  T& local() {
    Memo& m = memo();
    if (m.serial == serial_) return *m.value;
    std::lock_guard lock(mu_);
    const std::thread::id self = std::this_thread::get_id();
    T* found = nullptr;
    for (auto& [id, v] : values_)
      if (id == self) found = v.get();
    if (found == nullptr) {
      values_.emplace_back(self, std::make_unique<T>());
      found = values_.back().second.get();
    }
    m.serial = serial_;
    m.value = found;
    return *found;
  }

  // How many threads have a value.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  struct Memo {
    std::uint64_t serial = 0;
    T* value = nullptr;
  };
  // Serials are never reused, so a memo left by a dropped table never
  // matches a later one at the same address.
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> n{0};
    return n.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static Memo& memo() {
    thread_local Memo m;
    return m;
  }

  const std::uint64_t serial_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<T>>> values_;
};

// A workspace with an exclusive-use mark: taking a slot that is already in
// use (a nested call on one thread) is an internal failure.
template <class T>
struct ScratchSlot {
  T value;
  bool in_use = false;

  class Lease {
   public:
    explicit Lease(ScratchSlot& s) : s_(s) {
      if (s_.in_use) throw std::logic_error("similarity scratch already in use on this thread");
      s_.in_use = true;
    }
    ~Lease() { s_.in_use = false; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& get() { return s_.value; }

   private:
    ScratchSlot& s_;
  };
};

}  // namespace tolmark
