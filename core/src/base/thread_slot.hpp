// A per-thread object reached through a pthread key instead of `thread_local`.
//
// glibc registers a thread_local's destructor on the thread's first use of it,
// with a small calloc, and ends the process ("failed to register TLS
// destructor: out of memory") when that fails, as it can under an
// address-space limit once stacks and arenas have taken the room. A key's value
// needs no registration; making the value is an ordinary allocation that
// throws std::bad_alloc. The module's remaining thread_locals are plain values
// in initial-exec storage (top-level CMakeLists.txt), which a thread gets with
// its stack.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

namespace tolmark {

template <class T>
class ThreadSlot {
 public:
  ThreadSlot() noexcept : ok_(pthread_key_create(&key_, &destroy) == 0) {}
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  // The key is never deleted: threads may still hold values when a static
  // slot would be destroyed at exit.
  ~ThreadSlot() = default;

  // The calling thread's value, made on its first request; std::bad_alloc
  // when it cannot be made or kept.
  T& get() {
    if (ok_)
      if (void* p = pthread_getspecific(key_)) return *static_cast<T*>(p);
    return make();
  }

 private:
  T& make() {
    if (!ok_) throw std::bad_alloc();
    auto t = std::make_unique<T>();
    if (pthread_setspecific(key_, t.get()) != 0) throw std::bad_alloc();
    return *t.release();
  }
  static void destroy(void* p) noexcept { delete static_cast<T*>(p); }

  pthread_key_t key_{};
  bool ok_;
};

}  // namespace tolmark
